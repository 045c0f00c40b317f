// The chunk record's side of the archive manager's replies: a chunk to read, a new
// chunk id to write, a new archive file, and the offsets of the first close phase.
#include "DataMover2/ChunkInfo.h"

#include <cstring>

#include "platform/am/ArMgrRecords.h"
#include "platform/am/ArchiveManagerDS.h"

// Carries what the archive manager answers into the chunk's own members and into the records of
// m_archFileInfoMap. For a read, UpdateChunkInfo replaces the chunk's identity and totals and then
// fills in the records that are already in the map; it adds none, so the archive files to read
// must have been added before. For a write, initChunk takes the new chunk's id and, where an
// earlier chunk is continued, its sizes. Offsets and close states stored by
// addArchFileDetailsToMapForAuxcopy are what fillChunkAfileDetails later reports back.
bool ChunkInfo::UpdateChunkInfo(const GetChunkRetDS_t& reply) {
    m_llChunkId = reply.chunkId;
    m_nVolumeId = static_cast<int32_t>(reply.volumeId);
    m_nFileNumber = static_cast<int32_t>(reply.fileMarker);
    m_nChunkHeaderVersion = static_cast<int32_t>(reply.chunkHdrVersion);
    m_llTotalPhysicalSize = reply.totalPhysicalSize;
    m_llTotalLogicalSize = reply.totalLogicalSize;
    // The read counters restart with each chunk because IsEndOfChunkReached compares
    // m_llPhysicalSizeRead with the total taken just above; bytes counted for the previous chunk
    // would put the end in the wrong place.
    m_llPhysicalSizeRead = 0;
    m_llLogicalSizeRead = 0;
    // This sets or clears the flag, so a chunk written without CRC-32 does not inherit the setting
    // of the chunk read before it.
    setReadChunkCRC32Checked((reply.flags & kChunkReplyFlagCrc32) != 0);
    TLlog(m_pLogDef, 1,
          "Got new Chunk Info. ChunkId [%lld], QuenfieldId [%d], CopyId[%d], VolumeId [%d], FileNumber [%d], "
          "NumberOfArchFiles [%d]",
          static_cast<long long>(m_llChunkId), static_cast<int>(m_lQuenfieldId), m_nCopyId, m_nVolumeId,
          m_nFileNumber, static_cast<int>(reply.afiles.size()));
    // All parts are kept, including those of archive files not read here, because the check of the
    // chunk header accepts any part of the chunk. Clearing first keeps the parts of the previous
    // chunk from being accepted.
    m_replyParts.clear();
    for (const MMChunkArchFileMsg_t& el : reply.afiles) m_replyParts.emplace_back(el.archFileId, el.chunkSeqNumber);
    m_replyChunkArchFile = reply.chunkArchFileId;
    // A chunk holds the archive files of every stream its backup multiplexed into it,
    // and a read holds only those it reads: an archive file of the chunk that is not in
    // the map is someone else's, which this read skips. Only a chunk none of whose
    // archive files is read here is wrong.
    size_t updated = 0;
    for (const MMChunkArchFileMsg_t& el : reply.afiles) {
        const int afId = static_cast<int32_t>(el.archFileId);
        CDMArchFileInfo* r = find(afId);
        if (r == nullptr) {
            TLlog(m_pLogDef, 3, "Archive file id = %d of the chunk is not read here: its chunk info is not taken.",
                  afId);
            continue;
        }
        ++updated;
        r->PhysicalSizeInChunk = el.physicalSize;
        r->LogicalSizeInChunk = el.logicalSize;
        // The same offset fills two fields: the fixed start of this archive file's part in the
        // chunk and the read position, which therefore begins at that start.
        r->PhysicalOffsetForChunk = el.physicalOffset;
        r->PhysicalReadOffset = el.physicalOffset;
        r->LogicalOffsetForChunk = el.logicalOffset;
        r->LogicalReadOffset = el.logicalOffset;
        r->PhysicalReadStartOffset = el.physicalReadStartOffset;
        r->LogicalReadStartOffset = el.logicalReadStartOffset;
        r->ChunkSeqNumber = el.chunkSeqNumber;
        // The bit belongs to the reply as a whole, so every record updated from one reply gets the
        // same value.
        r->IsCloudLaptopAF = (reply.flags & 0x1u) != 0;
        TLlog(m_pLogDef, 1,
              "New Chunk Info: archiveFileId [%d], PhysicalSizeInCurrChunk [%lld], LogicalSizeInCurrChunk [%lld], "
              "PhysicalStartOffset [%lld], LogicalStartOffset [%lld], IsCloudLaptopAF [%d]",
              afId, static_cast<long long>(el.physicalSize), static_cast<long long>(el.logicalSize),
              static_cast<long long>(el.physicalOffset), static_cast<long long>(el.logicalOffset),
              r->IsCloudLaptopAF ? 1 : 0);
    }
    // A reply that lists no archive files at all does not count as a mismatch and is not logged
    // here.
    if (updated == 0 && !reply.afiles.empty())
        TLlog(m_pLogDef, 1,
              "**ERROR** Could not update chunk info for any archive file of chunk [%lld]: none of its %d archive files "
              "is found in the chunk map.",
              static_cast<long long>(m_llChunkId), static_cast<int>(reply.afiles.size()));
    return true;
}

// Fails on a null reply, before anything changes, and on a continued chunk whose archive file has
// no record; in that second case the chunk id and the totals have already been taken over.
bool ChunkInfo::initChunk(int afId, GetNewChunkIdRetDS_t* reply) {
    if (reply == nullptr) return false;
    setChunkId(reply->chunkId);
    // An indicator of 0 means that data is appended to an existing chunk. With any other value
    // only the id is taken, and the sizes stay as they are.
    m_bReuseChunk = reply->appendIndicator == 0;
    if (!m_bReuseChunk) return true;
    m_llTotalPhysicalSize = reply->chunkPhysicalSize;
    m_llTotalLogicalSize = reply->chunkLogicalSize;
    m_llTotalUnCompBytesSize = reply->chunkUncompSize;
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        TLlog(m_pLogDef, 1, "%s: AfId [%d] not found in the chunk map.", "initChunk", afId);
        return false;
    }
    // The chunk's whole sizes are booked on this one record, so it starts out equal to the chunk's
    // totals. With chunkPhysicalSize 4096 and physicalOffset 8192, the record ends at 8192 + 4096
    // = 12288, which is the total fillArchivefileCloseArgs would give before more data arrives.
    r->PhysicalSizeInChunk = reply->chunkPhysicalSize;
    r->LogicalSizeInChunk = reply->chunkLogicalSize;
    r->UncompSizeInChunk = reply->chunkUncompSize;
    r->PhysicalOffsetForChunk = reply->physicalOffset;
    r->LogicalOffsetForChunk = reply->logicalOffset;
    TLlog(m_pLogDef, 1, "Going to append data for Chunk [%d] starting at Offset [%llu] . Current Phy Size [%llu]",
          static_cast<int>(reply->chunkId), static_cast<unsigned long long>(reply->physicalOffset),
          static_cast<unsigned long long>(reply->chunkPhysicalSize));
    return true;
}

// Builds a complete record from the job's parameters and the archive manager's reply, then leaves
// the insertion and its result to the overload that takes a finished record.
bool ChunkInfo::addArchFileInfoToMap(const DMInitParams& params, const DMArchiveFileInit& afInit,
                                     const GetAfileInfoRet_t& afInfo, int appType, const std::string& clientName) {
    CDMArchFileInfo r;
    r.ArchFileId = afInit.archFileId;
    r.JobId = params.jobId;
    // The length is bounded by the array, so a token that fills it without a NUL byte is taken
    // whole and nothing behind it is read.
    r.JobToken.assign(params.jobToken, ::strnlen(params.jobToken, sizeof params.jobToken));
    r.isNRS = params.closeChunkArgsFlag;
    r.AppId = static_cast<int32_t>(afInfo.appId);
    r.BackupLevel = static_cast<int32_t>(afInfo.backupLevel);
    r.BackupTime = static_cast<int32_t>(afInfo.backupTime);
    r.FileType = static_cast<int32_t>(afInfo.fileType);
    r.CreateJobId = afInfo.createJobId;
    r.ArchiveFileName = afInfo.afileName;
    r.ObjNameForNAS = afInfo.nasObjName;
    r.ObjNameVersionForNAS = static_cast<uint64_t>(afInfo.nasObjNameVersion);
    r.AfileFlags = afInfo.afileFlags;
    r.AppType = appType;
    r.ClientName = clientName;
    r.IsChunkClosed = false;
    r.CheckTagHeaderSeqNumber = afInit.recordFlag;
    r.UsedIndexing = afInit.usedIndexing;
    // Joining a chunk that is being written: that chunk is the archive file's first.
    r.ChunkSeqNumber = m_nChunkInfoState == CHUNK_INFO_STATE_CREATED ? 1 : 0;
    return addArchFileInfoToMap(r);
}

// Unlike UpdateChunkInfo, an archive file without a record is an error here and ends the loop;
// records handled before it keep their new offsets and states.
bool ChunkInfo::addArchFileDetailsToMapForAuxcopy(CloseChunkInfoRetDS_t& reply) {
    for (const ChunkAfileOffsetEl_t& el : reply.afiles) {
        const int afId = static_cast<int32_t>(el.archFileId);
        CDMArchFileInfo* r = find(afId);
        if (r == nullptr) {
            TLlog(m_pLogDef, 1, "%s : Failed to find the archive File [%d] while updating the archive file info ",
                  "ChunkInfo::addArchFileDetailsToMapForAuxcopy", afId);
            return false;
        }
        r->PhysicalOffsetForChunk = el.physicalOffset;
        r->LogicalOffsetForChunk = el.logicalOffset;
        // Only the value 1 marks the archive file as closing. fillChunkAfileDetails turns that
        // pending state into isLastChunk = 1.
        r->CloseState = el.closeState == 1 ? DM_AF_CLOSE_PENDING : DM_AF_OPEN;
    }
    return true;
}

// Leaves the record untouched when the lookup fails, so the caller goes on with the name it had.
void ChunkInfo::lookUpNasObjectName(CDMArchFileInfo& r, const std::string& host) {
    ArchiveManagerDS am(static_cast<int>(r.JobId));
    GetAfileInfoArgs_t args;
    args.archFileId = r.ArchFileId;
    args.archGroupId = m_nArchGroupId;
    args.quenfieldId = m_lQuenfieldId;
    args.copyId = m_nCopyId;
    args.jobId = r.JobId;
    args.hostName = host;
    args.requestKind = 0;
    GetAfileInfoRet_t ret;
    const int rc = am.getAfileInfo(&args, &ret);
    if (rc != 0) {
        TLlog(m_pLogDef, 1,
              "Unable to determine NDMP backup parameters used for backup to set in chunk trailer. Lookup of "
              "afile:[%lu] failed with code:[%d].",
              static_cast<unsigned long>(static_cast<uint32_t>(r.ArchFileId)), rc);
        return;
    }
    // Name and version change together or not at all; an answer of "N/A" carries no name and must
    // not replace the version either.
    if (ret.nasObjName != "N/A") {
        r.ObjNameForNAS = ret.nasObjName;
        r.ObjNameVersionForNAS = static_cast<uint64_t>(ret.nasObjNameVersion);
    }
}
