#pragma once
// What the fuzz targets of the disaster-recovery reader share: a scratch volume folder
// in a scratch working directory (removed when the process ends), the input written as
// one file of it, and the reader's whole run over the folder: the walk of its files,
// then the file read back as chunk 1 of archive file 1, tag by tag.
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

namespace vh_fuzz {

inline int RemoveScratchEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A scratch working directory named after `prefix` with the volume folder V_1.
struct DrScratchVolume {
    std::string root;
    std::string volume;
    explicit DrScratchVolume(const char* prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        const char* dir = ::mkdtemp(&tmpl[0]);
        if (dir == nullptr || ::chdir(dir) != 0) std::abort();
        root = dir;
        volume = root + "/V_1";
        ::mkdir(volume.c_str(), 0700);
    }
    ~DrScratchVolume() {
        if (::chdir("/") == 0) ::nftw(root.c_str(), RemoveScratchEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    DrScratchVolume(const DrScratchVolume&) = delete;
    DrScratchVolume& operator=(const DrScratchVolume&) = delete;
};

inline void WriteScratchFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// How the reader is run over the folder.
struct DrRun {
    int readerType;           // DIVERAVI_READER_*
    int blockKB;              // the volume's block size
    int64_t chunkSize;        // the physical size the chunk record gives chunk 1
    int volumeId;             // the volume the chunk record names
    size_t bufferSize;        // the read buffer, as its size is given to the reader
};

inline void RunDrReader(const std::string& volume, const DrRun& run) {
    DiVeraviHesk reader;
    reader.SetAccessPath(volume.c_str());
    reader.SetMediaType(10001);
    reader.SetReadBlockSize(run.blockKB);
    if (reader.InitDiVeravi(run.readerType) != 0 || reader.InitRestoreMedia(0) != 0 ||
        reader.StartCatalogOperation(0) != 0) {
        std::abort();
    }
    for (int step = 0; step < 4; ++step) {
        DiVeraviMetaData meta;
        bool done = false;
        reader.GetChunkInformation(meta, done);
        if (done) break;
    }

    DiVeraviMetaData chunk;
    chunk.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
    chunk.ChunkDetails.ChunkId = 1;
    chunk.ChunkDetails.VolumeId = run.volumeId;
    chunk.ChunkDetails.ChunkHeaderVersion = 3;
    chunk.ChunkDetails.PhysicalChunkSize = run.chunkSize;
    DiVeraviArchiveInfo entry;
    std::memset(&entry, 0, sizeof entry);
    entry.ArchFileId = 1;
    entry.PhysicalSizeInChunk = run.chunkSize;
    chunk.ArchiveInfoList.push_back(entry);
    if (reader.SetRestoreChunkInformation(chunk) == 0) {
        std::vector<char> buffer(run.bufferSize);
        for (int tag = 0; tag < 1000; ++tag) {
            DMReadParams params;
            params.physicalBytesToBeRead = static_cast<int32_t>(buffer.size());
            _PIPE_LINE_TAG_HEADER header;
            bool end = false;
            if (reader.ReadDataFromChunk(buffer.data(), params, end, header) != 0 || end) break;
        }
    }
    reader.Destroy();
}

}  // namespace vh_fuzz
