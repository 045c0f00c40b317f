#pragma once
// Reads what a backup left on disk volumes, without the data mover: every chunk the
// site's archive manager holds as committed is looked up in its volume folder, its
// header is checked, and its tags are taken apart again. End-to-end tests compare the
// result with the stream they sent, so that the on-media layout and the archive
// manager's records are checked against each other and against the truth.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "platform/site/Site.h"

namespace vh {
namespace test {

// One tag as found on a volume: its header in host order and its data.
struct ScannedTag {
    _PIPE_LINE_TAG_HEADER header;
    std::vector<char> data;
    int64_t at = 0;                         // offset of the header in the chunk file
};

// One committed chunk as found on its volume.
struct ScannedChunk {
    vh::site::ChunkRecord record;
    std::string path;                       // the chunk file
    uint64_t headerFileId = 0;              // FileId of the chunk header
    uint64_t headerVolume = 0;              // ChunkVol of the chunk header
    std::vector<ScannedTag> tags;           // in the order they lie on the volume
    std::map<uint32_t, int64_t> bytesPerArchiveFile;  // tag headers and data, by afile_id
};

struct VolumeScan {
    std::vector<ScannedChunk> chunks;       // committed chunks in id order
    // Everything wrong with the volumes, one line each; empty when they are sound.
    std::vector<std::string> faults;

    // The tags of one archive file across all chunks, padding left out.
    std::vector<ScannedTag> ArchiveFileTags(uint32_t afileId) const;
};

// Scans the committed chunks of a copy. `blockSize` is the volumes' block size.
VolumeScan ScanCommittedChunks(vh::site::Site& site, int64_t copyId, uint32_t blockSize);

// Names of the files in a folder that begin with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix);

}  // namespace test
}  // namespace vh
