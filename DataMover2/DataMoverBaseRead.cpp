// The restore read path of the data mover: Open names the archive file, Read hands back
// one tag header and its data per call across the chunks and volumes that hold it, and
// ReadData takes every byte of every read path off the media object (saved header
// replay, chunk stamping, CRC check, short reads at the end of a chunk, read retries).
// Seek lives in DataMoverBaseSeek.cpp, the whole-chunk readers in
// DataMoverBaseChunkRead.cpp.
//
// Every size that comes from media is bounded before it sizes a read: a tag's data must
// fit behind its header in one largest tag (PIPE_LINE_TAG_MAX_SIZE), so that a damaged
// or hostile chunk fails the restore instead of overrunning a buffer.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;

// The logical bytes a tag stands for, counted exactly as the backup write path counted
// them into the archive manager's offsets: the client's data bytes of data tags only.
// Counting any other tag (file headers above all) would move the read position away
// from the offsets a restore seeks to and the chunk boundaries the archive manager gives.
int64_t TagLogicalBytes(const _PIPE_LINE_TAG_HEADER& host) {
    return (host.buf_type == PL_DATA || host.buf_type == PL_COUNTED_DATA_9D) ? host.buf_size : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Open

int DataMoverBase::Open(const DMOpenArchiveParams& params) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    const int stateAtEntry = m_eState;
    DMStateStack stateGuard(this, DM_OPEN);
    InitCounters();
    CAverageCounter* counter = m_vOpCounters.empty() ? nullptr : m_vOpCounters[0];  // "DMBaseOpen"
    if (counter != nullptr) counter->Start();

    if (m_eMode != DM_MODE_READ || stateAtEntry <= DM_MOUNTING) {
        ReportFailure(DM_ERR_CREATE_IN_READ_MODE, "**ERROR** Invalid Operation on Non Initialized object.",
                      DM_JPR_INVALID_OPERATION, DM_MSG_TYPE_FAILURE, 0);
        return DM_RESULT_OPEN_FAILED;
    }

    m_nOpenArchFileId = params.archFileId;
    if (!m_chunkInfo.isValidArchFile(params.archFileId) && !m_chunkInfo.addArchFileInfoToMap(params.archFileId)) {
        setErrorCode(DM_ERR_OPEN_AFILE);
        SetErrorString("**ERROR** Failed to open archfile for restore.");
        return DM_RESULT_OPEN_FAILED;
    }

    DMLOG(1, "Resetting the current chunk and setting the chunk id to zero ");
    m_chunkInfo.ResetChunkInfo();
    m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CLOSED);
    m_chunkInfo.setChunkId(0);
    m_chunkInfo.setArchGroupId(static_cast<int>(params.archiveGroupId));
    m_chunkInfo.setCopyId(params.copyId);
    m_chunkInfo.setQuenfieldId(static_cast<long>(params.quenfieldId));
    // Nothing of an earlier restore on this mover carries over.
    m_bSavedTagHeader = false;
    m_lastTagSeqNoInChunk = 0;
    m_partialBytesRead = -1;
    m_partialBytesIndex = 0;
    m_residualBytesToRead = 0;

    if (OpenArchFileSpecific() != 0) return DM_RESULT_OPEN_FAILED;

    if (counter != nullptr) counter->Stop();
    return 0;
}

// ---------------------------------------------------------------------------------
// Read

int DataMoverBase::OpenNextChunkForRead(int afId, DMReadParams& params) {
    if (openNewChunk(afId, 0, false, false, 0, nullptr) != 0) {
        DMLOG(1, "Read():Failed to openNewChunk.Archive File= %d", afId);
        return -1;
    }
    // No further chunk: the archive file has been read to its end. For an archive file
    // that received no data this is the first read, before any volume was mounted, and
    // its end is a clean read of nothing as for any other.
    if (m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED) {
        DMLOG(1, "Nothing more to read for the Archive File= %d. Last Read ChunkId= (%lld)", afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        return 1;
    }
    return 0;
}

int DataMoverBase::Read(char* buffer, DMReadParams& params, bool readData) {
    params.physicalBytesRead = -1;
    params.logicalBytesRead = -1;
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;
    DMStateStack stateGuard(this, DM_READ);
    params.archFileId = m_nOpenArchFileId;

    const int afId = m_nOpenArchFileId;
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(afId);
    if (record == nullptr) {
        char text[160];
        std::snprintf(text, sizeof(text), "**ERROR** Could not find the archive file info in map for arch file id %d",
                      afId);
        SetErrorString(text);
        setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
        return -1;
    }

    if (m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_OPENED ||
        record->PhysicalReadOffset >= record->PhysicalOffsetForChunk + record->PhysicalSizeInChunk) {
        const int next = OpenNextChunkForRead(afId, params);
        if (next != 0) return next < 0 ? -1 : 0;
        // The chunk open may have replaced the record.
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) {
            char text[160];
            std::snprintf(text, sizeof(text),
                          "**ERROR** Could not find the archive file info in map for arch file id %d", afId);
            SetErrorString(text);
            setErrorCode(DM_ERR_AFILE_NOT_IN_MAP);
            return -1;
        }
    }

    if (m_MediaObject == nullptr) {
        char text[160];
        std::snprintf(text, sizeof(text), "Read(): Media Object is not initialized for arch file id %d", afId);
        SetErrorString(text);
        return -1;
    }

    if (record->PhysicalSizeInChunk == 0) {
        DMLOG(1, "Nothing more to read for the Archive File= %d. Last Read ChunkId= (%lld)", afId,
              static_cast<long long>(m_chunkInfo.getChunkId()));
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        return 0;
    }

    if (!params.readTagHeader) {
        const int n = params.physicalBytesToBeRead;
        if (ReadData(buffer, n, DM_READ_TAG_DATA, afId) != n) return -1;
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) return -1;
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        record->PhysicalReadOffset += ReadIncrement(n, false, n);
        record->LogicalReadOffset += params.logicalBytesToBeRead;
        params.physicalBytesRead = n;
        params.logicalBytesRead = n;
        return 0;
    }

    for (;;) {
        // A header saved by a logical seek was counted when the seek read it.
        const bool replayed = m_bSavedTagHeader;
        const int got = ReadData(buffer, kTagHeaderSize, DM_READ_TAG_HEADER, afId);
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) return -1;
        if (got == 0) {
            // The media ran out. That is the end only when the archive file's part of
            // this chunk has been read whole; anything else is a chunk cut short.
            const int64_t partEnd = record->PhysicalOffsetForChunk + record->PhysicalSizeInChunk;
            if (record->PhysicalReadOffset < partEnd) {
                char text[320];
                std::snprintf(text, sizeof(text),
                              "Read(): The chunk ended before the data of the archive file in it. "
                              "ChunkId= (%lld) Archive File=%d expected up to offset %lld, read up to %lld",
                              static_cast<long long>(m_chunkInfo.getChunkId()), afId, static_cast<long long>(partEnd),
                              static_cast<long long>(record->PhysicalReadOffset));
                ReportFailure(DM_ERR_BAD_TAG_ON_MEDIA, TagDamageText(text).c_str(), DM_JPR_BAD_TAG_ON_READ,
                              DM_MSG_TYPE_FAILURE, 0);
                MarkJobAsVerificationFailed();
                return -1;
            }
            params.physicalBytesRead = 0;
            params.logicalBytesRead = 0;
            return 0;
        }
        if (got != kTagHeaderSize) return -1;

        if (!replayed) m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        _PIPE_LINE_TAG_HEADER host;
        if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(buffer), 2,
                                       "DataMoverBase::Read", afId) != 0) {
            MarkJobAsVerificationFailed();
            return -1;
        }
        const uint32_t dataSize = TagDataSize(host);
        if (!CheckTagDataSizeFromMedia(dataSize, "DataMoverBase::Read")) return -1;
        const int n = static_cast<int>(dataSize);
        const bool ours = static_cast<int>(host.afile_id) == afId || host.afile_id == 0;
        // A header replayed after a seek was held against its place when the seek read it.
        if (ours && !replayed && !TagFollowsInChunk(host.seq_no, m_lastTagSeqNoInChunk, afId)) return -1;

        if (ours && !readData) {
            if (!replayed) record->PhysicalReadOffset += ReadIncrement(kTagHeaderSize, true, n);
            params.physicalBytesRead = kTagHeaderSize;
            params.logicalBytesRead = 0;
            return 0;
        }

        // Another archive file's data (a multiplexed chunk) is passed over in the media
        // object's buffer rather than copied out, unless its CRC is to be checked.
        const bool passOver = !ours && !m_bCrc32OnMedia;
        char* dataTarget = passOver ? nullptr : readData ? buffer + kTagHeaderSize : m_pReadDiscardBuffer;
        if (dataTarget == nullptr && !passOver) return -1;
        if (ReadData(dataTarget, n, DM_READ_TAG_DATA, afId) != n) return -1;
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        if (!ours) continue;  // another archive file's tag of a multiplexed chunk

        // The header counts only with its data: a failed read leaves the position where
        // the last whole tag left it.
        record = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (record == nullptr) return -1;
        if (!replayed) record->PhysicalReadOffset += ReadIncrement(kTagHeaderSize, true, n);
        record->PhysicalReadOffset += ReadIncrement(n, false, n);
        record->LogicalReadOffset += TagLogicalBytes(host);
        TlStoreBE32(buffer + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0);
        params.physicalBytesRead = n + kTagHeaderSize;
        params.logicalBytesRead = n;
        return 0;
    }
}

int DataMoverBase::ReadOneTagHeaderAndData(char* buffer) {
    DMReadParams params;
    params.physicalBytesToBeRead = -1;
    params.physicalBytesRead = 0;
    params.logicalBytesToBeRead = 0;
    params.logicalBytesRead = 0;
    params.readTagHeader = true;
    params.archFileId = 0;
    if (Read(buffer, params, true) != 0) return -1;
    return params.physicalBytesRead;
}

// ---------------------------------------------------------------------------------
// ReadData

int DataMoverBase::ReadData(char* buffer, int count, DMDataType kind, int archFileId) {
    if (count < 0) {
        DMLOG(1, "ReadData(): INVALID numberOfBytesToRead= %d for Archive File= %d in ChunkId= (%lld)", count,
              archFileId, static_cast<long long>(m_chunkInfo.getChunkId()));
        return -1;
    }
    // Tag data may be read with no buffer: the media object passes it over uncopied.
    if (buffer == nullptr && count > 0 && kind != DM_READ_TAG_DATA) return -1;

    int failures = 0;
    for (;;) {
        long long got;
        if (kind == DM_READ_TAG_HEADER && m_bSavedTagHeader && count == kTagHeaderSize) {
            std::memcpy(buffer, m_savedTagHeader, kTagHeaderSize);
            m_bSavedTagHeader = false;
            got = kTagHeaderSize;
        } else if (m_MediaObject == nullptr) {
            got = -1;
        } else {
            got = m_MediaObject->Read(buffer, static_cast<unsigned long>(count));
        }

        if (got == count) {
            if (kind == DM_READ_TAG_HEADER) {
                TlAssertCheck(count == kTagHeaderSize, "CurrentReadSize == sizeof (tag_header_t)",
                              "../DataMover2/DataMoverBase.cpp", "DataMoverBase::ReadData", __LINE__);
                if (count >= kTagHeaderSize) {
                    if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, buffer, kTagHeaderSize);
                    const int64_t chunkId = m_chunkInfo.getChunkId();
                    char* flagsAt = buffer + offsetof(_PIPE_LINE_TAG_HEADER, flags);
                    uint32_t flags = TlLoadBE32(flagsAt);
                    if (chunkId != 0) {
                        TlStoreBE64(buffer + offsetof(_PIPE_LINE_TAG_HEADER, chunk_id), static_cast<uint64_t>(chunkId));
                        flags |= PL_TAG_FLAG_CHUNK_ID_SET;
                    }
                    flags &= ~PL_TAG_FLAG_CLEARED_ON_RESTORE;
                    TlStoreBE32(flagsAt, flags);
                }
            } else if (kind == DM_READ_TAG_DATA && m_bCrc32OnMedia && !m_bSeeking) {
                if (!CheckDataCrc(buffer, count)) return -1;
            }
            return count;
        }

        if (kind == DM_READ_TAG_HEADER && got == 0) {
            DMLOG(1, "ReadData(): CurrentReadSize=0 for ArchFile [%d] in ChunkId= (%lld)", archFileId,
                  static_cast<long long>(m_chunkInfo.getChunkId()));
            return 0;
        }

        if (got >= 0 && got < count) {
            const int residual = count - static_cast<int>(got);
            if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
                m_partialBytesRead = static_cast<int32_t>(got);
                m_partialBytesIndex = 0;
                m_residualBytesToRead = residual;
                char text[320];
                std::snprintf(text, sizeof(text),
                              "Tag header/Data is spanned across chunks. CurrentReadSize = (%lld), ResidualBytes = "
                              "%d, chunk Id= (%lld)  VolId= %d for the Archive File=%d",
                              got, residual, static_cast<long long>(m_chunkInfo.getChunkId()),
                              m_chunkInfo.getVolumeId(), archFileId);
                SetErrorString(text);
                return static_cast<int>(got);
            }
            const int rc = ReadResidualData(buffer != nullptr ? buffer + got : m_pReadDiscardBuffer, residual);
            if (rc != 0) {
                char text[256];
                std::snprintf(text, sizeof(text),
                              "Failed to read tag header for chunk Id= (%lld)  VolId= %d for the Archive File=%d",
                              static_cast<long long>(m_chunkInfo.getChunkId()), m_chunkInfo.getVolumeId(),
                              archFileId);
                SetErrorString(text);
                return rc;
            }
            return count;
        }

        // The media read failed.
        {
            char text[320];
            std::snprintf(text, sizeof(text),
                          "Failed to read the Chunk Id = %lld  VolId= %d for the Archive File=%d. Bytes Expected = "
                          "%d, Bytes Read = %lld",
                          static_cast<long long>(m_chunkInfo.getChunkId()), m_chunkInfo.getVolumeId(), archFileId,
                          count, got);
            SetErrorString(text);
            const int mediaError =
                m_MediaObject != nullptr ? static_cast<int>(m_MediaObject->MediaFSGetLastError()) : 0;
            setErrorCode(mediaError);
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0, nullptr);
        }
        ++failures;
        if (failures >= m_nMaxReadRetries) return -1;
        if (m_bInvalidated) {
            DMLOG(1, "%s : The current job is either killed or stopped; Ending the Retry on SCSI Failure",
                  "DataMoverBase::ReadData");
            return -1;
        }
        DMLOG(1, "IsNasToVhMoved [%s]", m_bReadDataFlag ? "true" : "false");
        {
            unsigned long value = 0;
            if (getNumberFromReg("Varnhold", "nMarkMediaAsNasToVhMoved", value)) {
                m_bReadDataFlag = value != 0;
                DMLOG(1, "nMarkMediaAsNasToVhMoved registry key is set to [%s]", m_bReadDataFlag ? "true" : "false");
            }
        }
        if (m_bReadDataFlag && m_MediaObject != nullptr) {
            const int error = getErrorCode();
            if ((error == 5 || error == 763) && m_MediaObject->GetVolBlockSize() > 65536) {
                m_MediaObject->SetVolBlockSize(65536);
            }
        }
        if (RetrySCSIFailure() != 0) return -1;
        DMLOG(1,
              "%s : Successfully positioned the media to the original position Retrying the read.... Current Retry "
              "Count = %dMax Failure Retry Value = %d ",
              "DataMoverBase::ReadData", failures, m_nMaxReadRetries);
        m_bErrorOccured = false;
    }
}

// The CRC of a tag's data against the one stored in its header when the backup kept
// CRCs on media. The header is the copy ReadData took as it came off the media.
bool DataMoverBase::CheckDataCrc(const char* data, int count, bool linkedObject, bool objectHasCrcs) {
    int afId = static_cast<int>(TlLoadBE32(m_LastTagHeaderNBO + offsetof(_PIPE_LINE_TAG_HEADER, afile_id)));
    // A tag without an archive file id belongs to the archive file being read.
    if (afId == 0) afId = m_nOpenArchFileId;
    // A stored object keeps the archive-file id of the backup that wrote it first, which
    // a later backup's chunk does not know: its tags are checked all the same, or every
    // object reached through a later backup's link would go unchecked.
    if (!linkedObject && m_chunkInfo.getArchFilePtrFromMap(afId) == nullptr) return true;
    const bool whole = TlAssertCheck(TagDataSizeNBO(m_LastTagHeaderNBO) == static_cast<uint32_t>(count),
                                     "TagDataSizeNBO (m_LastTagHeaderNBO) == CurrentReadSize",
                                     "../DataMover2/DataMoverBase.cpp", "DataMoverBase::ReadData", __LINE__);
    // Only the whole data of the tag can be checked against its CRC.
    if (!whole) return true;
    if (CalcAndCheckCrc32(m_LastTagHeaderNBO, data, false) == 0) return true;
    // A chunk written while CRC on media was off carries no CRCs: its tags' CRC words are
    // 0, as the pipeline sent them. Whether CRCs are checked follows today's setting, not
    // the one the backup ran with, so such a chunk must not fail as corrupted once the
    // setting is switched on. A chunk written with CRCs (chunk flag 0x10) has a CRC in
    // every tag: there a 0 word is damage like any other mismatch. (A tag whose real CRC
    // is 0 passed above.) A linked object may lie in a chunk written with other settings
    // than the chunk being read: one backup writes it whole, so its tags all carry a CRC
    // or none, and its own earlier tags tell.
    const bool crcsExpected = linkedObject ? objectHasCrcs : m_chunkInfo.isChunkCRC32Checked();
    if (StoredTagCrc32(m_LastTagHeaderNBO) == 0 && !crcsExpected) {
        DMLOG(5, "%s: no CRC stored with the tag of archive file %d; nothing to verify.", "DataMoverBase::ReadData",
              afId);
        return true;
    }

    m_bErrorOccured = true;
    setErrorCode(DM_ERR_CRC_ON_MEDIA);
    if (linkedObject) {
        // The damage lies in the container that holds the object: it is named, with its
        // chunk, not the chunk whose link led there.
        SetErrorString(TagDamageText("CRC failure on the data").c_str());
    } else {
        // The damage lies in the chunk being read: its file is named.
        const std::string why = "CRC failure on the data of " + ChunkPlaceName() + " (chunk " +
                                std::to_string(static_cast<long long>(m_chunkInfo.getChunkId())) + ", archive file " +
                                std::to_string(afId) + ")";
        SetErrorString(why.c_str());
    }
    SetJobPendingReason(DM_JPR_CRC_ON_MEDIA, DM_MSG_TYPE_CRC_FAILURE, 0, nullptr);
    DMLOG(1, "%s: CRC verification on the data failed.", "DataMoverBase::ReadData");
    // Damage inside a linked object lies in the chunk whose container holds it, which the
    // deduplicating reader marks; the chunk being read only holds the link.
    if (!linkedObject) MarkJobAsVerificationFailed();
    return false;
}

bool DataMoverBase::ReportTagOutOfOrder(uint64_t seqNo, uint64_t last, int afId, bool restore) {
    // The tag's header is not counted yet: the read position is where the tag begins.
    const CDMArchFileInfo* record = restore ? m_chunkInfo.getArchFilePtrFromMap(afId) : nullptr;
    char where[80] = "";
    if (record != nullptr) {
        std::snprintf(where, sizeof(where), " (at offset %lld of the archive file)",
                      static_cast<long long>(record->PhysicalReadOffset));
    }
    char text[320];
    std::snprintf(text, sizeof(text),
                  "the tag numbered %" PRIu64 " of archive file %d%s follows its tag numbered %" PRIu64
                  " in the chunk: a tag was moved, or written twice, inside the chunk",
                  seqNo, afId, where, last);
    if (!restore) {
        setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
        SetErrorString(TagDamageText(text).c_str());
        return false;
    }
    ReportFailure(DM_ERR_BAD_TAG_ON_MEDIA, TagDamageText(text).c_str(), DM_JPR_BAD_TAG_ON_READ, DM_MSG_TYPE_FAILURE,
                  0);
    MarkJobAsVerificationFailed();
    return false;
}

// A tag's data size as a tag header on media gives it: it must fit behind its header in
// the largest tag the backup writes, the size of every read buffer of the mover.
bool DataMoverBase::CheckTagDataSizeFromMedia(uint32_t dataSize, const char* caller) {
    if (dataSize <= static_cast<uint32_t>(PIPE_LINE_TAG_MAX_SIZE - PIPE_LINE_TAG_HEADER_SIZE)) return true;
    char text[320];
    std::snprintf(text, sizeof(text),
                  "%s: Tag Data Size to read = [%u]. Such large value indicates Disk Corruption. ChunkId= "
                  "(%lld)",
                  caller, dataSize, static_cast<long long>(m_chunkInfo.getChunkId()));
    ReportFailure(DM_ERR_BAD_TAG_ON_MEDIA, TagDamageText(text).c_str(), DM_JPR_BAD_TAG_ON_READ, DM_MSG_TYPE_FAILURE,
                  0);
    MarkJobAsVerificationFailed();
    return false;
}

int DataMoverBase::ReadResidualData(char*, int) {
    // The base mover cannot supply the missing bytes of a short read.
    return -1;
}

// ---------------------------------------------------------------------------------
// Verification failures and queries

int DataMoverBase::MarkJobAsVerificationFailed() {
    const int64_t chunkId = m_chunkInfo.getChunkId();
    if (chunkId == 0) return 0;
    std::vector<long long> chunkIds(1, static_cast<long long>(chunkId));
    if (StoreBadChunkInfoInDB(nullptr, &chunkIds, nullptr) != 0) {
        DMLOG(1, "%s: Failed to Mark Job as Failed.", "MarkJobAsVerificationFailed");
        return -1;
    }
    DMLOG(1, "%s: Marked Job as verification Failed.", "MarkJobAsVerificationFailed");
    return 0;
}

long long DataMoverBase::GetCurrentArchiveFileOffset(bool logical) {
    CDMArchFileInfo record;
    if (!m_chunkInfo.getArchFileInfoFromMap(m_nOpenArchFileId, record)) return -1;
    return logical ? record.LogicalReadOffset : record.PhysicalReadOffset;
}

bool DataMoverBase::getArchFileInfo(int archFileId, CDMArchFileInfo& out) {
    return m_chunkInfo.getArchFileInfoFromMap(archFileId, out);
}

bool DataMoverBase::IsEndOfChunkReached() {
    if (m_chunkInfo.IsEndOfChunkReached()) return true;
    DMLOG(1, "%s: Entire chunk (EOF) is not read yet. Physical Chunk Size: [%lld], Total Read Size: [%lld].",
          "DataMoverBase::IsEndOfChunkReached()", static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()),
          static_cast<long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()));
    return false;
}

bool DataMoverBase::isDataBadOnMedia() { return MMS2BaseError::IsErrorBadDataOnMedia(getErrorCode(), true); }
