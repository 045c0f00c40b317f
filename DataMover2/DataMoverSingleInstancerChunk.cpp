// The chunk header and the chunk close of a deduplicated chunk.
//
// A writer's close drains the block ring, accounts the chunk's two index files to the
// archive file and flushes and commits everything before the base closes the chunk's
// media file and commits the chunk at the archive manager. Should either of those fail
// after the database commit, the database holds primaries in a chunk the archive
// manager never recorded: the chunk is reported bad so that no later backup links to it.
#include <cstdio>
#include <ctime>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"
#include "platform/util/Clock.h"

namespace {

constexpr int kErrAfileNotInMap = 30024;
constexpr uint32_t kTagFlagDedupable = 0x1;
constexpr time_t kCounterReportSeconds = 600;

}  // namespace

int DataMoverSingleInstancer::WriteChunkHeader(const int& archFileId) {
    int rc = 0;
    if (m_chunkInfo.reuseChunk()) {
        // An appended chunk goes on where it ended: its header is already there.
        if (m_MediaObject != nullptr) m_MediaObject->InitForChunkReuse();
    } else {
        rc = DataMoverBase::WriteChunkHeader(archFileId);
        // The header must lie at the start of the chunk metadata file before any block of
        // the ring reaches it.
        if (rc == 0) rc = DataMoverBase::FlushDataBuffer();
        if (rc != 0) return rc;
    }

    CDMArchFileInfo* afile = m_chunkInfo.getArchFilePtrFromMap(archFileId);
    if (afile == nullptr) {
        char text[2048];
        std::snprintf(text, sizeof text, "**ERROR** Could not find the archive file info in map for arch file id %d",
                      archFileId);
        SetErrorString(text);
        setErrorCode(kErrAfileNotInMap);
        return -1;
    }
    afile->isSingleDataInstance = true;
    if (m_bDedupDeviceMode) afile->isTLSingleInstanced = true;
    if (m_bWebStorage) afile->isTLSIWebStorage = true;
    return rc;
}

bool DataMoverSingleInstancer::CloseChunkForWrite() {
    static const char* const kFn = "DataMoverSingleInstancer::CloseChunkSpecific";
    m_ullChunkPhysicalBytes = 0;
    DMLOG(1, "%s: Entered. TLSIDevice [%s], IsSIData [%s]", kFn, m_bDedupDeviceMode ? "true" : "false",
          m_bIsSIData ? "true" : "false");

    if (m_bDedupDeviceMode) {
        if (m_bIsSIData) {
            // Dedup-able tags that no signature followed reach the metadata file as they are.
            if (m_pCurBlk != nullptr) {
                if (!tlassert(m_pCurBlk->Type == DATA_BLOCK_TYPE_DEDUP)) return false;
                m_pCurBlk->Type = DATA_BLOCK_TYPE_NON_DEDUP;
                m_BytesInMetadataBuf += static_cast<int32_t>(m_pCurBlk->BytesUsed);
            }
            m_bIsSIData = false;
        } else if (m_pCurBlk != nullptr && !tlassert(m_pCurBlk->Type == DATA_BLOCK_TYPE_NON_DEDUP)) {
            return false;
        }

        int rc = SubmitDataBlock();
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s [%d]: SubmitDataBlock failed. iRet [%d]", kFn, __LINE__, rc);
            return false;
        }
        rc = WaitAndProcessAllBlocks();
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s [%d]: WaitAllBlocks failed. iRet [%d]", kFn, __LINE__, rc);
            return false;
        }

        // With multiplexed archive files the last writer may have been closed already
        // (its close closed the chunk it wrote to); the chunk closed now is then not its
        // own, and failing here would fail the close of another archive file.
        CDMArchFileInfo* afile =
            m_iCurArchFileId != 0 ? m_chunkInfo.getArchFilePtrFromMap(m_iCurArchFileId) : nullptr;
        if (m_iCurArchFileId != 0 && afile == nullptr) {
            DMLOG(1, "Cannot find information for archive [%d] in the map. It was closed before this chunk; the "
                     "chunk's index sizes are not accounted to it.",
                  m_iCurArchFileId);
        }
        if (afile != nullptr) {
            unsigned long long metaIdxSize = 0;
            unsigned long long sfileIdxSize = 0;
            if (m_pSIFS == nullptr) return false;
            CKoError err = m_pSIFS->GetChunkMetadataIndexSize(metaIdxSize);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot get the chunk metadata index size, error=%s", kFn,
                      err.GetText().c_str());
                return false;
            }
            err = m_pSIFS->GetSfileContainerIndexSize(sfileIdxSize);
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Cannot get the sfile container index size, error=%s", kFn,
                      err.GetText().c_str());
                return false;
            }
            TLlog(m_pLogDef, 1, "%s: Container metadata index [%llu]. SFile container index size [%llu]", kFn,
                  metaIdxSize, sfileIdxSize);
            afile->primaryMetaDataSize += static_cast<int64_t>(sfileIdxSize);
            afile->secondaryMetaDataSize += static_cast<int64_t>(metaIdxSize);
        }

        rc = FlushAndUpdateDDB();
        if (rc != 0) {
            TLlog(m_pLogDef, 1, "%s: FlushAndCommitPrimaryIds failed. iRet [%d]\n", kFn, rc);
            return false;
        }
    } else if (!CloseLegacyChunkForWrite()) {
        return false;
    }

    if (m_pSIFS != nullptr) {
        TLlog(m_pLogDef, 1, "[DEBUG] chunk physical size [%lld] chunk media size [%lld]",
              static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()),
              static_cast<long long>(m_pSIFS->getTotalBytesWritten()));
    }

    m_ullObjMetaOffset = 0;
    m_ullMetaBytesWritten = 0;
    m_bIsSIData = false;
    m_uObjectCounter = 0;

    if (!tlassert(!m_pCurBlk || m_pCurBlk->BytesUsed == 0)) return false;
    if (!tlassert(m_BytesInMetadataBuf == 0)) return false;

    m_iCurSFileNo = -1;
    m_uCurSFileOffset = 0;
    m_eSIMode = 0;
    return true;
}

bool DataMoverSingleInstancer::CloseChunkForRead() {
    static const char* const kFn = "DataMoverSingleInstancer::CloseChunkSpecific";
    m_iLastReadCloseArchFileId = m_iCurArchFileId;
    if (!StopLookAheadAtChunkClose()) return false;
    StopObjectPrefetch();
    m_nFruitlessPrefetchRuns = 0;
    if (!DrainObjectChecks()) return false;
    if (m_bReadlessMode) {
        TLlog(m_pLogDef, 1,
              "%s: [Total Physical bytes read - %llu] Number Of Links Sent in this chunk [%llu], Total bytes [%llu] saved",
              kFn, static_cast<unsigned long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()),
              static_cast<unsigned long long>(m_ullReadlessLinks),
              static_cast<unsigned long long>(m_ullReadlessBytesSaved));
    } else {
        TLlog(m_pLogDef, 1, "%s: [Total Physical bytes read - %llu] ", kFn,
              static_cast<unsigned long long>(m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()));
    }
    // The chunk ended inside dedup-able data whose signature lies beyond its end: the
    // signature query cannot be asked about that block, so readless copying rests until
    // the index-free reader meets a tag outside such data.
    if (m_bReadlessMode && m_bNewReadless && m_LastTagheaderHBO.buf_type == PL_DATA &&
        (m_LastTagheaderHBO.flags & kTagFlagDedupable) != 0) {
        TLlog(m_pLogDef, 1, "%s: Found partial Signature data block at end of chunk. Disabling New-readlss temporarily",
              kFn);
        m_bNewReadless = false;
        m_bReadlessMode = false;
        m_bNewReadlessSuspended = true;
    }
    return true;
}

bool DataMoverSingleInstancer::CloseChunkSpecific() {
    static const char* const kFn = "DataMoverSingleInstancer::CloseChunkSpecific";
    const bool ok = m_eMode == DM_MODE_WRITE ? CloseChunkForWrite() : CloseChunkForRead();

    // The counters go to the log at most once per ten minutes: a restore closes a chunk
    // every few seconds, and a line per chunk would drown the job's log.
    const time_t now = vh::clk::Now();
    if (m_tLastCounterReport == 0) m_tLastCounterReport = m_tConstructed;
    if (now - m_tLastCounterReport > kCounterReportSeconds) {
        m_tLastCounterReport = now;
        ReportLookAheadCounters();
    }
    // A substitution of corrupted bytes by dummy data that has not reached its end
    // would leave the copy short of them.
    if (m_bProcessingCorruptedBytes) {
        TLlog(m_pLogDef, 1, "%s: Found partial corrupted bytes buffer at end of chunk.", kFn);
        return false;
    }
    return ok;
}

void DataMoverSingleInstancer::OnChunkCloseFailedAfterSpecific(long long chunkId) {
    static const char* const kFn = "DataMoverSingleInstancer::OnChunkCloseFailedAfterSpecific";
    if (m_eMode != DM_MODE_WRITE || !m_bDedupDeviceMode) return;
    std::vector<long long> chunkIds(1, chunkId);
    if (StoreBadChunkInfoInDB(nullptr, &chunkIds, nullptr) == 0)
        TLlog(m_pLogDef, 1, "%s: Chunk [%lld] was committed to the DDB but not closed; stored it as bad in DB", kFn,
              chunkId);
    else
        TLlog(m_pLogDef, 1, "%s: Failed to store bad chunks info in DB for chunk [%lld]", kFn, chunkId);
}
