// Fuzz target: the disaster-recovery reader over a damaged volume folder. The input is
// the one file of the folder. The reader walks the folder (recognising and parsing
// whatever record the file begins with, scanning a version-1 chunk, telling regular
// data from NAS data), then reads the file back as a chunk of every size up to the
// input's, and masks the input as a log line would. Nothing may be read or written
// outside the buffers, whatever the file holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviMask.h"
#include "DataMover2/DiVeraviRecords.h"
#include "include/PipeLineTagHeader.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A scratch working directory with a volume folder; removed when the process ends.
struct Setup {
    std::string root;
    std::string volume;
    Setup() {
        char tmpl[] = "/tmp/vh_fuzz_drreader_XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr || ::chdir(dir) != 0) std::abort();
        root = dir;
        volume = root + "/V_1";
        ::mkdir(volume.c_str(), 0700);
    }
    ~Setup() {
        if (::chdir("/") == 0) ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    const std::string file = setup.volume + "/CHUNK_1";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    (void)DiVeraviMaskKeyMaterial(reinterpret_cast<const char*>(data), size);

    DiVeraviHesk reader;
    reader.SetAccessPath(setup.volume.c_str());
    reader.SetMediaType(10001);
    reader.SetReadBlockSize(4);
    if (reader.InitDiVeravi(DIVERAVI_READER_REGULAR) != 0 || reader.InitRestoreMedia(0) != 0 ||
        reader.StartCatalogOperation(0) != 0) {
        std::abort();
    }
    for (int step = 0; step < 4; ++step) {
        DiVeraviMetaData meta;
        bool done = false;
        reader.GetChunkInformation(meta, done);
        if (done) break;
    }

    // The file read as chunk 1 of an archive file.
    DiVeraviMetaData chunk;
    chunk.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
    chunk.ChunkDetails.ChunkId = 1;
    chunk.ChunkDetails.ChunkHeaderVersion = 3;
    chunk.ChunkDetails.PhysicalChunkSize = static_cast<int64_t>(size);
    DiVeraviArchiveInfo entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ArchFileId = 1;
    entry.PhysicalSizeInChunk = static_cast<int64_t>(size);
    chunk.ArchiveInfoList.push_back(entry);
    if (reader.SetRestoreChunkInformation(chunk) == 0) {
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE);
        for (int tag = 0; tag < 1000; ++tag) {
            DMReadParams params;
            _PIPE_LINE_TAG_HEADER header;
            bool end = false;
            if (reader.ReadDataFromChunk(buffer.data(), params, end, header) != 0 || end) break;
        }
    }
    reader.Destroy();
    return 0;
}
