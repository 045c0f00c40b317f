// Fuzz target: the tape media object's reading of a chunk map trailer block taken from
// tape (the last value is cut in the '0' filler, then the header values are parsed); it
// must stay inside the block it was given and leave its text fields terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MediaFileSystem/nttape.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

// A tape media object without a drive: the block reader needs none.
class NoDrive : public TapeMediaFs {
public:
    NoDrive() : TapeMediaFs(nullptr, 1, "", nt_fs_tape::kPolicy) {}
    using TapeMediaFs::parseTrailerBlock;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NoDrive* media = new NoDrive();
    if (size > (1u << 20)) return 0;
    // One volume block as read from tape; the object's buffers hold one byte more.
    media->SetVolBlockSize(static_cast<unsigned long>(size));
    std::vector<char> block(data, data + size);
    block.push_back('\0');
    ChunkMapTrailerInfo info;
    if (media->parseTrailerBlock(block.data(), info)) {
        if (std::memchr(info.MeridelVersion, 0, sizeof info.MeridelVersion) == nullptr ||
            std::memchr(info.uniqueMediaIdString, 0, sizeof info.uniqueMediaIdString) == nullptr)
            std::abort();
    }
    return 0;
}
