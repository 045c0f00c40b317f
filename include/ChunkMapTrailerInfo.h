#pragma once
// A chunk map trailer as parsed from media: the chunk's header values and one
// archive-file record per block read, in the order read. Fields are named after the
// trailer's keys.
#include <cstdint>
#include <cstring>
#include <list>

#include "include/DMArchFileInfo.h"

#define CMT_UNIQUE_MEDIA_ID_SIZE 300
#define CMT_VERSION_TEXT_SIZE 128
#define CMT_HW_ENC_KEY_SIZE 1024

struct ChunkMapTrailerInfo {
    ChunkMapTrailerInfo() {
        std::memset(uniqueMediaIdString, 0, sizeof uniqueMediaIdString);
        std::memset(MeridelVersion, 0, sizeof MeridelVersion);
        std::memset(HwEncKey, 0, sizeof HwEncKey);
        std::memset(VarnholdVersion, 0, sizeof VarnholdVersion);
    }

    std::list<CDMArchFileInfo> ArchFileList;
    int32_t Version = 0;                    // CHUNK_MAP_TRAILER_VERSION
    int32_t TrailerSize = 0;
    int64_t QuenfieldId = 0;                // backup-domain id
    int64_t ChunkId = 0;
    int32_t ArchGroupId = 0;
    int32_t CopyId = 0;
    int32_t StreamId = 0;
    int32_t MediaGroupId = 0;
    int32_t FileMarkNumber = 0;
    int32_t NumberOfArchFilesInChunk = 0;
    int32_t VolumeId = 0;
    char uniqueMediaIdString[CMT_UNIQUE_MEDIA_ID_SIZE];
    char MeridelVersion[CMT_VERSION_TEXT_SIZE];     // product version
    int64_t TotalPhysicalChunkSize = 0;
    int64_t TotalLogicalChunkSize = 0;
    char HwEncKey[CMT_HW_ENC_KEY_SIZE];
    uint32_t SIDBEngineId = 0;
    char VarnholdVersion[CMT_VERSION_TEXT_SIZE];    // media-server version
};
