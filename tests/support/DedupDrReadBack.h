#pragma once
// An archive file of a deduplicated volume read back by the disaster-recovery reader
// from the chunk map trailers its walk found, as DrReadBack.h does for plain volumes.
// The deduplicating reader returns only the tags of the archive file its chunk record
// names first, so each chunk is opened with a record that names only the wanted archive
// file; the buffer is one whole tag of a deduplicated chunk, and says so.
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

// One tag header and the largest tag data.
constexpr int kDedupDrReadBufferSize = PIPE_LINE_TAG_HEADER_SIZE + PIPE_LINE_TAG_MAX_SIZE;

// The chunk record `meta` naming only archive file `af`.
inline DiVeraviMetaData OnlyArchiveFile(const DiVeraviMetaData& meta, uint32_t af) {
    DiVeraviMetaData one;
    one.MetaDataType = meta.MetaDataType;
    one.ChunkDetails = meta.ChunkDetails;
    for (const DiVeraviArchiveInfo& a : meta.ArchiveInfoList)
        if (static_cast<uint32_t>(a.ArchFileId) == af) one.ArchiveInfoList.push_back(a);
    return one;
}

inline std::vector<char> ReadBackDedupArchiveFile(DiVeraviHesk& reader,
                                                  const std::vector<std::unique_ptr<DiVeraviMetaData>>& trailers,
                                                  uint32_t af) {
    std::multimap<int64_t, DiVeraviMetaData*> parts;
    for (const auto& t : trailers)
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList)
            if (static_cast<uint32_t>(a.ArchFileId) == af) parts.emplace(a.PhysicalOffsetForChunk, t.get());
    std::vector<char> out;
    std::vector<char> buffer(kDedupDrReadBufferSize);
    for (auto& part : parts) {
        const long long chunkId = static_cast<long long>(part.second->ChunkDetails.ChunkId);
        DiVeraviMetaData chunk = OnlyArchiveFile(*part.second, af);
        if (reader.SetRestoreChunkInformation(chunk) != 0) {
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
            if (end) continue;
            EXPECT_EQ(af, tag.afile_id) << "chunk " << chunkId;
            out.insert(out.end(), buffer.begin(), buffer.begin() + params.physicalBytesRead);
        }
        EXPECT_TRUE(end) << "chunk " << chunkId;
    }
    return out;
}

}  // namespace test
}  // namespace vh
