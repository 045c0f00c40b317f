// Archive-file records of a chunk: adding, finding, updating and removing the records of
// the chunk's archive-file map, and the tag-header sequence rule.
#include "DataMover2/ChunkInfo.h"

// Keeps the chunk's archive-file map, where each record is stored under its archive file id, and
// answers lookups from it. New records pass through this method, whether they start as a bare id
// or as an entry of an opened chunk's list, so the rule that the first record wins holds for both.
// A job id goes to AddJobIdToList only when a record was really inserted, and the single and
// committed deletes hand it back through RemoveJobIdFromList. The result is true for a duplicate
// too, so it does not tell whether the map changed.
bool ChunkInfo::addArchFileInfoToMap(const CDMArchFileInfo& info) {
    auto inserted = m_archFileInfoMap.emplace(info.ArchFileId, info);
    if (inserted.second) {
        TLlog(m_pLogDef, 2, "Added the arch file info to Map. Archive file id = %d", info.ArchFileId);
        AddJobIdToList(info.JobId);
    } else {
        // The first record stays: a second Create of the same archive file must not
        // reset what the chunk already holds for it.
        TLlog(m_pLogDef, 1, "Archive File Id = %d already exists in Map", info.ArchFileId);
    }
    printToLog();
    return true;
}

// Makes a record that holds nothing but the id, with the other fields at the defaults of
// CDMArchFileInfo. An id already in the map keeps its fuller record, because the overload it calls
// never overwrites.
bool ChunkInfo::addArchFileInfoToMap(const int& afId) {
    CDMArchFileInfo info;
    info.ArchFileId = afId;
    return addArchFileInfoToMap(info);
}

// Switches this object to another chunk: the old records go, the chunk-wide fields are taken from
// args, and one record is built per list entry. If an entry is refused, false is returned at once,
// but the new chunk fields and the records added before it stay in place. An archive file listed
// twice keeps its first entry.
bool ChunkInfo::addArchFilesToMap(const DmAuxCopyOpenChunkArgs& args, std::list<AuxCopyDataInfo>& list) {
    // Must be read before the clear below, which would make it false every time. It decides
    // whether the read offsets are checked in the loop.
    const bool hadRecords = !m_archFileInfoMap.empty();
    m_archFileInfoMap.clear();
    m_llChunkId = args.chunkId;
    m_nVolumeId = static_cast<int32_t>(args.volumeId);
    m_nFileNumber = static_cast<int32_t>(args.fileNumber);
    m_nChunkHeaderVersion = static_cast<int32_t>(args.chunkHeaderVersion);
    m_llTotalPhysicalSize = args.physicalSize;
    m_llTotalLogicalSize = args.logicalSize;
    // The amounts read are counted per chunk, so they start again at zero along with the new
    // totals.
    m_llPhysicalSizeRead = 0;
    m_llLogicalSizeRead = 0;
    setReadChunkCRC32Checked((args.chunkFlags & CHUNK_FLAG_CRC32) != 0);
    TLlog(m_pLogDef, 1,
          "Got new Chunk Info. ChunkId [%lld], QuenfieldId [%d], CopyId[%d], VolumeId [%d], FileNumber [%d], "
          "NumberOfArchFiles [%d]",
          static_cast<long long>(m_llChunkId), static_cast<int>(m_lQuenfieldId), m_nCopyId, m_nVolumeId,
          m_nFileNumber, static_cast<int>(list.size()));
    for (const AuxCopyDataInfo& el : list) {
        CDMArchFileInfo r;
        r.ArchFileId = static_cast<int32_t>(el.archFileId);
        r.PhysicalSizeInChunk = el.physicalSizeInChunk;
        r.LogicalSizeInChunk = el.logicalSizeInChunk;
        r.PhysicalOffsetForChunk = el.physicalStartOffset;
        // The read position begins at the archive file's start in the chunk, so both offsets get
        // the same value. The separate read start offset below comes from its own field of the
        // entry.
        r.PhysicalReadOffset = el.physicalStartOffset;
        r.LogicalOffsetForChunk = el.logicalStartOffset;
        r.LogicalReadOffset = el.logicalStartOffset;
        r.PhysicalReadStartOffset = el.physicalReadStartOffset;
        r.LogicalReadStartOffset = el.logicalReadStartOffset;
        r.ChunkSeqNumber = el.chunkSeqNumber;
        r.CreateJobId = static_cast<int64_t>(el.backupJobId);
        // Tested only when the map was empty on entry. The read start may equal the start offset
        // or lie beyond it, but not before it: a start of 4096 with a read start of 1024 is
        // refused, while 4096 with 8192 passes.
        if (!hadRecords && el.physicalStartOffset > el.physicalReadStartOffset) {
            TLlog(m_pLogDef, 1,
                  "Failed to insert New Chunk Info: Invalid ReadStartOffset received for Archive FileId [%d]. "
                  "PhysicalSizeInCurrChunk [%lld], LogicalSizeInCurrChunk [%lld], PhysicalStartOffset "
                  "[%lld],LogicalStartOffset [%lld], PhysicalReadStartOffset [%lld],LogicalReadStartOffset [%lld].",
                  r.ArchFileId, static_cast<long long>(el.physicalSizeInChunk),
                  static_cast<long long>(el.logicalSizeInChunk), static_cast<long long>(el.physicalStartOffset),
                  static_cast<long long>(el.logicalStartOffset), static_cast<long long>(el.physicalReadStartOffset),
                  static_cast<long long>(el.logicalReadStartOffset));
            return false;
        }
        if (!addArchFileInfoToMap(r)) {
            TLlog(m_pLogDef, 1,
                  "Failed to insert New Chunk Info: Archive FileId [%d], PhysicalSizeInCurrChunk [%lld], "
                  "LogicalSizeInCurrChunk [%lld], PhysicalStartOffset [%lld],LogicalStartOffset [%lld]",
                  r.ArchFileId, static_cast<long long>(el.physicalSizeInChunk),
                  static_cast<long long>(el.logicalSizeInChunk), static_cast<long long>(el.physicalStartOffset),
                  static_cast<long long>(el.logicalStartOffset));
            return false;
        }
    }
    printToLog();
    return true;
}

bool ChunkInfo::deleteArchFileInfoFromMap(int afId) {
    auto it = m_archFileInfoMap.find(afId);
    if (it == m_archFileInfoMap.end()) return false;
    // Copied first, because the erase destroys the record that holds it.
    const int64_t jobId = it->second.JobId;
    m_archFileInfoMap.erase(it);
    RemoveJobIdFromList(jobId);
    printToLog();
    return true;
}

// Removes the records whose CloseState is DM_AF_CLOSED and leaves the others. The result is true
// even when no record was closed.
bool ChunkInfo::deleteCommitedArchFilesFromMap() {
    for (auto it = m_archFileInfoMap.begin(); it != m_archFileInfoMap.end();) {
        if (it->second.CloseState == DM_AF_CLOSED) {
            const int64_t jobId = it->second.JobId;
            // Erasing invalidates the iterator, so the loop goes on from the one erase returns and
            // advances by itself only past records it keeps.
            it = m_archFileInfoMap.erase(it);
            RemoveJobIdFromList(jobId);
        } else {
            ++it;
        }
    }
    printToLog();
    return true;
}

void ChunkInfo::DeleteAllArchFilesFromMap() { m_archFileInfoMap.clear(); }

// Resets sizes, offsets and the close state but keeps the records themselves, with their ids, job
// and client fields. Lookups by archive file or job therefore still succeed afterwards.
void ChunkInfo::ClearAllArchiveFileInfoFromMap() {
    for (auto& entry : m_archFileInfoMap) {
        CDMArchFileInfo& r = entry.second;
        r.PhysicalSizeInChunk = 0;
        r.LogicalSizeInChunk = 0;
        r.UncompSizeInChunk = 0;
        r.PhysicalOffsetForChunk = 0;
        r.LogicalOffsetForChunk = 0;
        r.PhysicalReadOffset = 0;
        r.LogicalReadOffset = 0;
        r.PhysicalReadStartOffset = 0;
        r.LogicalReadStartOffset = 0;
        r.RestartOffset = 0;
        r.CloseState = DM_AF_OPEN;
    }
}

// Hands out a copy, so changes to it do not reach the map. When the id is unknown, out is left as
// it was.
bool ChunkInfo::getArchFileInfoFromMap(int afId, CDMArchFileInfo& out) const {
    const CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return false;
    out = *r;
    return true;
}

// Returns the stored record itself, so writes through the pointer change the map's data, and the
// pointer must not be used after that record is erased. An id of 0 is a request for the first
// record, not a lookup of archive file 0.
CDMArchFileInfo* ChunkInfo::getArchFilePtrFromMap(int afId) {
    if (afId == 0) return m_archFileInfoMap.empty() ? nullptr : &m_archFileInfoMap.begin()->second;
    return find(afId);
}

// Takes the first record without checking that it is the only one, so the answer is unambiguous
// only while the map holds a single archive file. An empty map gives -1.
int ChunkInfo::getLoneArchiveFileId() const {
    return m_archFileInfoMap.empty() ? -1 : m_archFileInfoMap.begin()->second.ArchFileId;
}

int64_t ChunkInfo::getRunningJobId() const {
    return m_archFileInfoMap.empty() ? -1 : m_archFileInfoMap.begin()->second.JobId;
}

// Scans the records and takes the token of the first one that carries the job. An unknown job and
// a record with an empty token both give an empty string.
std::string ChunkInfo::getJobTokenRunningJobId(int64_t jobId) const {
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second.JobId == jobId) return entry.second.JobToken;
    return std::string();
}

bool ChunkInfo::isValidArchFile(int afId) const { return find(afId) != nullptr; }

bool ChunkInfo::isJobRunning(int64_t jobId) const { return jobCarriedByRecord(jobId); }

bool ChunkInfo::jobCarriedByRecord(int64_t jobId) const {
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second.JobId == jobId) return true;
    return false;
}

// The pointer leads into the record's own ClientName, so it must not be kept once the record is
// erased or its name changes. An unknown id gives an empty string rather than null.
const char* ChunkInfo::getClientMachineName(const int& afId) const {
    const CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        TLlog(m_pLogDef, 1,
              "**ERROR** Could not get Client machine name for archive file id = %d as this archFile is not found in "
              "the chunk map.",
              afId);
        return "";
    }
    return r->ClientName.c_str();
}

int ChunkInfo::getChunkClosedState(int afId, bool& closed) const {
    // Set before the lookup, so a caller that ignores the -1 for an unknown id still reads a
    // defined value.
    closed = false;
    const CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return -1;
    closed = r->IsChunkClosed;
    return 0;
}

int ChunkInfo::resetChunkClosedState(int afId) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return -1;
    r->IsChunkClosed = false;
    return 0;
}

// Between calls, TagHeaderSeqNumber holds the number expected next. If the first header carries 7,
// 8 is stored; a header with 8 then passes and stores 9, while one with 10 fails and leaves 9 in
// place.
bool ChunkInfo::checkAndSetTagHeaderSeqNumber(const int& afId, int64_t seqNo) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        TLlog(m_pLogDef, 1,
              "**ERROR** Could not check and set tagheader Sequence Number for archive file id = %d as this archFile "
              "is not found in the chunk map.",
              afId);
        return false;
    }
    // With checking off, every number is accepted and the stored state is not touched.
    if (!r->CheckTagHeaderSeqNumber) return true;
    // The first header sets the starting point, so numbering may begin at any value and the
    // comparison below matches by construction.
    if (r->IsFirstTagHeader) {
        r->TagHeaderSeqNumber = seqNo;
        r->IsFirstTagHeader = false;
    }
    if (seqNo != r->TagHeaderSeqNumber) {
        if (seqNo != 0) {
            TLlog(m_pLogDef, 1,
                  "**ERROR** Tag Header Sequence Number for archive file id = %d does not match. Expected [%lld], Got "
                  "[%lld]",
                  afId, static_cast<long long>(r->TagHeaderSeqNumber), static_cast<long long>(seqNo));
            return false;
        }
        r->TagHeaderSeqNumber = 0;  // a sender that restarts its numbering at 0
    }
    r->TagHeaderSeqNumber += 1;
    return true;
}
