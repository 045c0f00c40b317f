#pragma once
// The record of one archive file as far as the current chunk is concerned: who writes
// it, where its part in this chunk begins within the archive file and how large it is,
// how far a restore has read it, its keys and NAS settings, its deduplication counts and
// whether it ends in this chunk. The chunk state keeps one per archive file of the
// chunk; the parsed chunk map trailer holds one per archive-file block.
#include <cstdint>
#include <map>
#include <string>

#define DM_MAX_SUBSTORE_SPLITS 16

// CloseState values.
#define DM_AF_OPEN 0
#define DM_AF_CLOSE_PENDING 1   // ends in the current chunk
#define DM_AF_CLOSED 2          // its close was committed

// Application type of an NDMP backup.
#define DM_APP_TYPE_NDMP 13

struct CDMSubStoreSize {
    uint64_t primary = 0;
    uint64_t secondary = 0;
};

class CDMArchFileInfo {
public:
    CDMArchFileInfo() = default;
    CDMArchFileInfo(const CDMArchFileInfo&) = default;
    CDMArchFileInfo(CDMArchFileInfo&&) = default;
    CDMArchFileInfo& operator=(const CDMArchFileInfo&) = default;
    CDMArchFileInfo& operator=(CDMArchFileInfo&&) = default;
    ~CDMArchFileInfo() = default;

    int32_t ArchFileId = 0;
    int32_t AppId = 0;
    int64_t JobId = 0;
    int64_t CreateJobId = 0;
    std::string JobToken;
    int32_t AppType = 0;
    int32_t BackupLevel = 0;
    int32_t BackupTime = 0;
    int32_t FileType = 0;
    int64_t FileSeqNo = 0;
    bool IsChunkClosed = false;
    int32_t EncryptionType = 0;
    std::string DataEncKey;
    std::string RsaPriKey;
    int32_t NeedPassPhrase = 0;
    int64_t PhysicalSizeInChunk = 0;
    int64_t LogicalSizeInChunk = 0;
    int64_t UncompSizeInChunk = 0;
    int64_t ChunkSeqNumber = 0;
    int64_t PhysicalOffsetForChunk = 0;
    int64_t LogicalOffsetForChunk = 0;
    int64_t PhysicalReadOffset = 0;
    int64_t LogicalReadOffset = 0;
    int64_t PhysicalReadStartOffset = 0;
    int64_t LogicalReadStartOffset = 0;
    int64_t RestartOffset = 0;
    std::string ArchiveFileName;
    std::string ClientName;
    int32_t CloseState = DM_AF_OPEN;
    std::string ObjNameForNAS;
    uint64_t ObjNameVersionForNAS = 0;
    int32_t JmUpdateSize = 0;
    int32_t JmUpdateTime = 0;
    bool isSoftwareCompressed = false;
    bool isSingleDataInstance = false;
    bool isTLSingleInstanced = false;
    bool isTLSIWebStorage = false;
    int64_t TagHeaderSeqNumber = 0;
    bool IsFirstTagHeader = true;
    // A copy's read of the chunk: the number (as the chunk holds it) of this archive
    // file's tag read last, before the copy numbers it anew.
    uint64_t LastTagSeqNoInChunk = 0;
    // The write path's count of the same: the number of this archive file's tag written
    // last in the current chunk, that the next one is held to as a restore will hold it.
    uint64_t LastTagSeqNoWritten = 0;
    int64_t primaryObjects = 0;
    int64_t primaryObjSize = 0;
    int64_t primaryMetaDataSize = 0;
    int64_t secondaryObjects = 0;
    int64_t secondaryObjSize = 0;
    int64_t secondaryMetaDataSize = 0;
    CDMSubStoreSize SubStoreSizes[DM_MAX_SUBSTORE_SPLITS];  // per split of the dedup database
    bool CheckTagHeaderSeqNumber = true;
    int64_t AfileFlags = 0;
    bool isNRS = false;
    bool SkipDataFlag = false;
    std::map<int32_t, int64_t> SiloSrcVolChunks;  // source volume id -> last siloed chunk
    bool UsedIndexing = true;
    bool CountedDataFlag = true;
    bool DedupDataSeen = false;
    bool IsCloudLaptopAF = false;
    bool HasLinks = false;  // a link to deduplicated data of this archive file was read

    // The read side's names of the archive file's part of the current chunk: its bytes and
    // where it begins in the archive file (the same values as the fields above).
    int64_t& PhysicalSizeInCurrChunk() { return PhysicalSizeInChunk; }
    int64_t& LogicalSizeInCurrChunk() { return LogicalSizeInChunk; }
    int64_t& PhysicalStartOffset() { return PhysicalOffsetForChunk; }
    int64_t& LogicalStartOffset() { return LogicalOffsetForChunk; }

    // Clears the six deduplication counters and the split sizes.
    void ClearDedupCounts() {
        primaryObjects = primaryObjSize = primaryMetaDataSize = 0;
        secondaryObjects = secondaryObjSize = secondaryMetaDataSize = 0;
        for (auto& s : SubStoreSizes) s = CDMSubStoreSize();
    }
};
