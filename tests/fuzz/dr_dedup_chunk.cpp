// Fuzz target: the disaster-recovery reader over a damaged deduplicated volume folder.
// The input is the chunk metadata file of the folder's one chunk. The deduplicating
// reader walks the folder (telling from the file's first bytes what record it begins
// with, parsing it, refusing chunk headers older than a deduplicated store writes), then
// reads the file back as the chunk of an archive file through the restore's tag loop
// (tag headers, links, object framing, reference headers). Nothing may be read or
// written outside the buffers, whatever the file holds.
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
#include "DataMover2/DiVeraviRecords.h"
#include "include/PipeLineTagHeader.h"

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A scratch working directory with a deduplicated volume folder and its one chunk
// folder; removed when the process ends.
struct Setup {
    std::string root;
    std::string volume;
    std::string file;
    Setup() {
        char tmpl[] = "/tmp/vh_fuzz_drdedup_XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        if (dir == nullptr || ::chdir(dir) != 0) std::abort();
        root = dir;
        volume = root + "/V_1";
        ::mkdir(volume.c_str(), 0700);
        ::mkdir((volume + "/CHUNK_1").c_str(), 0700);
        FILE* marker = std::fopen((volume + "/.tlsivolume").c_str(), "wb");
        if (marker == nullptr) std::abort();
        std::fclose(marker);
        file = volume + "/CHUNK_1/CHUNK_META_DATA_1";
    }
    ~Setup() {
        if (::chdir("/") == 0) ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    FILE* f = std::fopen(setup.file.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);

    DiVeraviHesk reader;
    reader.SetAccessPath(setup.volume.c_str());
    reader.SetMediaType(10001);
    reader.SetReadBlockSize(64);
    if (reader.InitDiVeravi(DIVERAVI_READER_SINGLE_INSTANCE) != 0 || reader.InitRestoreMedia(0) != 0 ||
        reader.StartCatalogOperation(0) != 0) {
        std::abort();
    }
    for (int step = 0; step < 4; ++step) {
        DiVeraviMetaData meta;
        bool done = false;
        reader.GetChunkInformation(meta, done);
        if (done) break;
    }

    // The file read as chunk 1 of archive file 1.
    DiVeraviMetaData chunk;
    chunk.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
    chunk.ChunkDetails.ChunkId = 1;
    chunk.ChunkDetails.VolumeId = 1;
    chunk.ChunkDetails.ChunkHeaderVersion = 3;
    chunk.ChunkDetails.PhysicalChunkSize = static_cast<int64_t>(size) * 4;
    DiVeraviArchiveInfo entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ArchFileId = 1;
    entry.PhysicalSizeInChunk = static_cast<int64_t>(size) * 4;
    chunk.ArchiveInfoList.push_back(entry);
    if (reader.SetRestoreChunkInformation(chunk) == 0) {
        std::vector<char> buffer(PIPE_LINE_TAG_HEADER_SIZE + PIPE_LINE_TAG_MAX_SIZE);
        for (int tag = 0; tag < 1000; ++tag) {
            DMReadParams params;
            params.physicalBytesToBeRead = static_cast<int32_t>(buffer.size());
            _PIPE_LINE_TAG_HEADER header;
            bool end = false;
            if (reader.ReadDataFromChunk(buffer.data(), params, end, header) != 0 || end) break;
        }
    }
    reader.Destroy();
    return 0;
}
