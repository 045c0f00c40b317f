// Fuzz target: the deduplicated store's reads of a damaged data file and metadata file.
// The input's first 8 bytes (big-endian) give an object offset, byte 8 how far the second
// offset lies behind it; the rest is the file. The file is opened as a data file of the
// reference-header layout at both offsets (the second time under the same name in another
// letter case, so the open file is reused), each accepted object is read to the end of the
// file, and the same bytes are read as a chunk metadata file in tag-header units with a
// seek to the first offset in between. Nothing may be read outside the caller's buffers,
// and a refused file must leave no file open under a remembered name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/JobContext.h"
#include "include/TLlog.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

class FuzzStore : public SingleInstancer_FS {
public:
    using SingleInstancer_FS::SingleInstancer_FS;
    bool OpenMetaData(const char* path) {
        m_sMetaDataFileName = path;
        return !m_pMetaDataReader->Open(path, O_RDONLY, 0400).IsError();
    }
};

void WriteFile(const char* path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void ReadToEnd(FuzzStore& store) {
    char buffer[700];
    for (int i = 0; i < 4096; ++i) {
        if (store.ReadFromDataFile(buffer, sizeof buffer) <= 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    uint64_t first = 0;
    for (size_t k = 0; k < 8; ++k) first = (first << 8) | data[k];
    const size_t fileSize = size - 9;
    first %= fileSize + 64;
    const uint64_t second = first + data[8] * 16u;
    WriteFile("fuzz.data", data + 9, fileSize);

    _JobContext ctx;
    CFSInitParams params;
    FuzzStore store(&ctx, params, true, 0);
    if (!store.InitFileInterfaceCache()) return 0;
    if (store.OpenDataFile2("fuzz.data", first) == 0) ReadToEnd(store);
    if (store.OpenDataFile2("FUZZ.DATA", second) == 0) ReadToEnd(store);
    if (!store.GetDataFileName().empty() && store.GetDataFileName() != "fuzz.data") std::abort();

    if (store.OpenMetaData("fuzz.data")) {
        char unit[96];
        while (store.ReadFromMetaData(unit, sizeof unit) > 0) {
        }
        if (store.SetSeekOffset2(first, 0) == 0) store.ReadFromMetaData(unit, sizeof unit);
    }
    return 0;
}
