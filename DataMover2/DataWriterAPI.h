#pragma once
// The data-writer interface: what a host process of the media server holds of a data
// mover. DataWriterAPI is the root (life cycle), DataWriterQHBasedAPI adds the backup
// entry points. Both are abstract and carry no data; the last error (a media-manager
// error number and its text) is kept by the media error base class.
//
// The order of the virtual operations is part of the interface: hosts and subclasses
// rely on it, so new operations go after the existing ones only.
#include <cstdint>
#include <list>
#include <string>

#include "DataMover2/DMInitParams.h"
#include "include/JobContext.h"
#include "platform/mm/MMS2BaseError.h"

struct _JobPerfCounterCollection;

// Results of Init, Create and the restore Open besides 0 and -1.
enum : int {
    DM_RESULT_NO_MEDIA_TO_WRITE = 5002,
    DM_RESULT_SETUP_FAILED = 5006,
    DM_RESULT_CREATE_FAILED = 5007,
    DM_RESULT_OPEN_FAILED = 5010,
    DM_RESULT_NO_CHUNK = 5011,
};

// The host's parameters of the restore Open.
struct DMOpenArchiveParams {
    int32_t archFileId = 0;
    int64_t archiveGroupId = 0;
    int32_t copyId = 0;
    int64_t quenfieldId = 0;
};

// In/out record of every read call of a mover.
struct DMReadParams {
    int32_t physicalBytesToBeRead = 0;
    int32_t physicalBytesRead = 0;     // -1 after a failed read, 0 at the end
    int32_t logicalBytesToBeRead = 0;
    int32_t logicalBytesRead = 0;
    bool readTagHeader = true;
    int32_t archFileId = 0;
};

// Out record of Write.
struct DMDataWritten {
    int32_t physicalBytesWritten = 0;  // header and data written for the tag
    int32_t logicalBytesWritten = 0;
};

// One inline auxiliary copy fed by a backup (12 bytes).
struct InlineAuxCopyInfo {
    int32_t mediaGroupId;
    int32_t copyId;
    int32_t streamId;
};
static_assert(sizeof(InlineAuxCopyInfo) == 12, "InlineAuxCopyInfo is three 32-bit values");

class DataWriterAPI : public MMS2BaseError {
public:
    DataWriterAPI() = default;
    ~DataWriterAPI() override = default;
    DataWriterAPI(const DataWriterAPI&) = delete;
    DataWriterAPI& operator=(const DataWriterAPI&) = delete;

    virtual int Init(const DMInitParams& params, _JobContext* ctx) = 0;
    virtual bool IsValid() = 0;
    virtual bool IsSingleInstanced() = 0;
    virtual int Destroy(_JobContext* ctx) = 0;
    virtual void EnableMux(bool on) = 0;
    virtual void UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int flags) {
        (void)counters;
        (void)flags;
    }
};

class DataWriterQHBasedAPI : public DataWriterAPI {
public:
    DataWriterQHBasedAPI() = default;
    ~DataWriterQHBasedAPI() override = default;

    virtual int Create(const DMInitParams& params, DMArchiveFileInit& afInit, _JobContext* ctx) = 0;
    virtual int Write(int& archFileId, const char* buffer, bool& chunkClosed, DMDataWritten& written,
                      unsigned long long unused, int& unused2, _JobContext* ctx) = 0;
    virtual int WritePipeLineBuffer(int copyParam, int archFileId, const char* buffer, int size, bool& chunkClosed,
                                    unsigned long long& bytesWritten, int& flags, _JobContext* ctx) = 0;
    virtual int Close(const int& archFileId, _JobContext* ctx) = 0;
    virtual int CommitData(const int& archFileId, _JobContext* ctx) = 0;
    virtual int RegisterForClose(const int& archFileId, bool& closeChunkNow, _JobContext* ctx) = 0;
    virtual int PollForClose(const int& archFileId, bool& closed, _JobContext* ctx) = 0;
    virtual int setRestartOffset(int archFileId, const long long& offset, _JobContext* ctx) = 0;
    virtual int SetDmAsAuxCopyWriter(const DMInitParams& params, _JobContext* ctx) = 0;
    virtual int GetChunkClosePollTimeInSeconds() = 0;
    virtual void removeAllArchFilesMap() {}
    virtual void setDmAsInlineAuxCopyWriter(bool on) = 0;
    virtual bool IsInlineAuxCopyEnabled() = 0;
    virtual int GetInLineAuxCopyInfoList(long long jobId, int hostValue, InlineAuxCopyInfo* infos, int capacity,
                                         int& count, _JobContext* ctx) = 0;
    virtual int GetSizeAndTimeUpdationValues(int archFileId, int& updateSize, int& updateTime,
                                             _JobContext* ctx) = 0;
    virtual int BackupExtents(int archFileId, const unsigned char* extents, unsigned long long& size, bool& done) {
        (void)archFileId;
        (void)extents;
        (void)size;
        (void)done;
        return -1;
    }
    virtual void SetCheckVolumeLock(bool on) { (void)on; }
    virtual int InvalidDataWriterAndReleaseMediaResource(int pendingReason) {
        (void)pendingReason;
        return 0;
    }
    virtual int getReservationId() = 0;
    virtual int SISiloSrcVolChunkSwitch(int archFileId, int sourceVolumeId, long long chunkId) = 0;
    virtual int HandleEverOpenArchFileSize(int archFileId, long long physicalSize, long long logicalSize) = 0;
    virtual long long GetChunkId() = 0;
    virtual void SetMetaDataString(std::list<std::string> texts) = 0;
    virtual void setSIDBStoreId(int storeId) = 0;
};
