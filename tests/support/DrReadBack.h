#pragma once
// An archive file read back by the disaster-recovery reader from the chunk map trailers
// its walk found: the chunks that hold a part of it, in the order of the parts' offsets,
// each opened and read to its end; the archive file's tags kept as a restore hands them
// out (network-order header with next_offset 0, then the data). A chunk that does not
// open or read fails the test and ends the read-back. Plain and deduplicated volumes
// alike: a chunk's tags come back each under its own archive file (those of a
// multiplexed chunk too), into a buffer that holds one tag header and the largest tag
// data, as the buffer's size says.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "include/PipeLineTagHeader.h"

namespace vh {
namespace test {

inline std::vector<char> ReadBackArchiveFile(DiVeraviHesk& reader,
                                             const std::vector<std::unique_ptr<DiVeraviMetaData>>& trailers,
                                             uint32_t af) {
    std::multimap<int64_t, DiVeraviMetaData*> parts;
    for (const auto& t : trailers)
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList)
            if (static_cast<uint32_t>(a.ArchFileId) == af) parts.emplace(a.PhysicalOffsetForChunk, t.get());
    std::vector<char> out;
    std::vector<char> buffer(PIPE_LINE_TAG_HEADER_SIZE + PIPE_LINE_TAG_MAX_SIZE);
    for (auto& part : parts) {
        const long long chunkId = static_cast<long long>(part.second->ChunkDetails.ChunkId);
        if (reader.SetRestoreChunkInformation(*part.second) != 0) {
            ADD_FAILURE() << "chunk " << chunkId << " does not open: " << reader.GetDataMover()->getErrorString();
            return out;
        }
        bool end = false;
        for (int guard = 0; !end && guard < 100000; ++guard) {
            DMReadParams params;
            params.physicalBytesToBeRead = static_cast<int32_t>(buffer.size());
            _PIPE_LINE_TAG_HEADER tag;
            if (reader.ReadDataFromChunk(buffer.data(), params, end, tag) != 0) {
                ADD_FAILURE() << "chunk " << chunkId << " does not read: " << reader.GetDataMover()->getErrorString();
                return out;
            }
            if (end || tag.afile_id != af) continue;
            std::memset(buffer.data() + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0, 4);
            out.insert(out.end(), buffer.begin(), buffer.begin() + params.physicalBytesRead);
        }
        EXPECT_TRUE(end) << "chunk " << chunkId;
    }
    return out;
}

}  // namespace test
}  // namespace vh
