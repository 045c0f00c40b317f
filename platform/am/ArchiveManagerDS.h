// Archive manager client: archive-file and chunk identities, chunk close and the chunk
// lookups of a restore. Backed by the site (platform/site): every record survives the
// process, so a restore in another process finds what a backup recorded.
//
// Results: 0 on success; a positive error number of the archive manager on failure
// (kept with GetLastError), AMDS_NO_MORE_CHUNKS from getNextChunk at the end of an
// archive file. Injected faults (vh::site::Faults, operation names "am.<call>") answer
// with their code.
//
// Plain answers of this site where a caller leaves the archive manager's answer open:
// - getNewChunkId gives a new chunk id (append indicator 1) for every call; chunk ids
//   are unique across the site and start at 1.
// - The chunk offsets of an archive file are the sums of its parts in the committed
//   chunks before; closeChunk commits the parts that the close record names.
// - getCloseChunkInfo (phase 1 of an auxiliary copy writer) answers, per archive file
//   of the record, the end of what is committed so far for that archive file in the
//   copy, and close state 1 when the source copy has no further chunk of the archive
//   file after the part being copied.
// - getAgingRule answers the copy's retention configured in the site (default 30 days
//   and 1 cycle).
// - getNextChunk for the first chunk of an archive file that has none answers
//   AMDS_NO_MORE_CHUNKS when a job created the archive file in the copy (and closed it
//   without data, or has committed none yet), else kAMErrNotFound (also in the reply's
//   error code): an archive file the copy never recorded is not an empty one.
// - A chunk lookup reply carries the chunk's flag 0x10 (written with CRC-32 checking)
//   from the chunk's close record.
// - closeChunk keeps the drive key text of the close record (the key wrapped, as the
//   mover gave it) with the chunk, and a chunk lookup reply carries it back (hwEncKey);
//   a close record with the encrypted-trailers flag (0x20) marks the chunk's volume as
//   one with drive-encrypted chunk map trailers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/am/ArMgrRecords.h"

class ArMgrMsgHandler;

class ArchiveManagerDS {
public:
    explicit ArchiveManagerDS(int jobId = 0);
    ~ArchiveManagerDS();
    ArchiveManagerDS(const ArchiveManagerDS&) = delete;
    ArchiveManagerDS& operator=(const ArchiveManagerDS&) = delete;

    int getAfileInfo(GetAfileInfoArgs_t* args, GetAfileInfoRet_t* ret);
    int createAfile(int64_t quenfieldId, int64_t archGroupId, int64_t archFileId, int64_t copyId);
    int getNewChunkId(GetNewChunkIdArgsDS_t* args, GetNewChunkIdRetDS_t* ret);
    int setVolumeIdForChunk(SetVolumeIdForChunkArgsDS_t* args);
    int getCloseChunkInfo(CloseChunkArgsDS_t* args, CloseChunkInfoRetDS_t* ret);
    int closeChunk(CloseChunkArgsDS_t* args, CloseChunkRetDS_t* ret);
    int closeAfile(CloseAfileArgsDS_t* args, void* ret = nullptr);
    int getNextChunk(GetNextChunkArgsDS_t* args, GetChunkRetDS_t* ret);
    int getChunk(GetChunkArgsDS_t* args, GetChunkRetDS_t* ret);
    // The volume that holds a chunk: 0 with volumeId set, else an error number.
    int getVolumeIdForChunk(int64_t chunkId, int64_t& volumeId);
    int getAgingRule(GetAgingRuleArgsDS_t* args, GetAgingRuleRetDS_t* ret);

    // This machine's network password as text; empty when the site has none.
    static std::string getNetworkPassword();
    // For tests of appending backups: the next getNewChunkId of this process answers the
    // committed chunk `chunkId` to be appended to (append indicator 0, the chunk's sizes
    // and the archive file's committed end) instead of a new chunk; its close commits it
    // again with the parts of both. 0 clears the request.
    static void AppendNextChunkTo(int64_t chunkId);

    ArMgrMsgHandler* getMsgHandler();
    int GetLastError(int& errorNumber, char* text, int size) const;
    int getJobId() const { return m_jobId; }

private:
    int fail(int code, const std::string& text);

    int m_jobId;
    int m_lastError = 0;
    std::string m_lastErrorText;
    ArMgrMsgHandler* m_msgHandler = nullptr;
};
