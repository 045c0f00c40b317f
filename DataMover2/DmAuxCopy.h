#pragma once
// The host's description of one source chunk of an auxiliary copy and of each archive
// file to copy out of it.
#include <cstdint>
#include <list>

struct DmAuxCopyOpenChunkArgs {
    int64_t chunkId = 0;
    int64_t volumeId = 0;            // used as a 32-bit id
    int64_t fileNumber = 0;          // file mark of the chunk on the volume
    int64_t chunkHeaderVersion = 0;
    int64_t physicalSize = 0;
    int64_t logicalSize = 0;
    std::list<int32_t> rcIdList;     // RCIDs to exchange volumes with when spanning
    uint64_t chunkFlags = 0;         // the chunk's flags as the archive manager recorded them
                                     // (0x10: written with CRC-32 checking)
};

struct AuxCopyDataInfo {
    int64_t archFileId = 0;          // used as a 32-bit id
    int64_t spare = 0;               // not read
    int64_t chunkSeqNumber = 0;
    int64_t physicalStartOffset = 0;
    int64_t logicalStartOffset = 0;
    int64_t physicalSizeInChunk = 0;
    int64_t logicalSizeInChunk = 0;
    int64_t physicalReadStartOffset = 0;
    int64_t logicalReadStartOffset = 0;
    int32_t backupJobId = 0;         // becomes the record's CreateJobId
};
