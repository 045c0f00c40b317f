#pragma once
// The host's parameter records of Init, Create and SetDmAsAuxCopyWriter (one per
// stream) and of Create (one per archive file).
#include <cstdint>

class COffsetQueue;

#define DM_JOB_TOKEN_SIZE 64
#define DM_CLIENT_NAME_SIZE 257

struct DMInitParams {
    int32_t mediaGroupId = 0;      // at least 1 in write mode
    int64_t quenfieldId = 0;       // backup-domain id
    int64_t appId = 0;
    int32_t streamId = 0;          // RCID of the stream
    int64_t archiveGroupId = 0;
    int32_t copyId = 0;
    int32_t secondCopyId = 0;      // -1 when there is none
    bool writeMode = true;         // false for restore and auxiliary-copy reading
    bool spareFlag = false;
    int64_t jobId = 0;
    bool isAuxCopyWriter = false;
    bool isAuxCopy = false;
    char jobToken[DM_JOB_TOKEN_SIZE] = {};
    bool closeChunkArgsFlag = false;   // the NRS switch
    int64_t appType = 0;
    char varnholdClientName[DM_CLIENT_NAME_SIZE] = {};
    int64_t dedupDeviceParam = 0;
    int64_t readAheadParam = 0;
    bool openChunkFlag = true;
    int32_t initParamFlags = 0;
    int32_t spareInt = 0;
    bool checkCloudMountPath = false;
    // A partial restore's wanted offsets, owned by the host; null for a whole restore.
    COffsetQueue* offsetQueue = nullptr;
};

struct DMArchiveFileInit {
    int32_t archFileId = 0;
    int32_t archFileSeqNo = 0;
    int32_t firstChunkSeqNo = 0;
    int64_t logicalOffset = 0;     // where writing starts (restart)
    int64_t physicalOffset = 0;
    int32_t maxChunkSizeHint = 0;
    int32_t updateTimeHint = 0;
    char clientName[DM_CLIENT_NAME_SIZE] = {};   // empty: the application manager is asked
    bool recordFlag = true;        // check the tag-header sequence numbers
    int64_t backupTime = 0;        // out
    int64_t nasObjNameVersion = 0; // out
    bool usedIndexing = true;
};
