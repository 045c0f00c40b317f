// The restore's side of look-ahead reading: with the mover's look-ahead switch on, a
// look-ahead link reader reads the chunk metadata file ahead of the mover on a thread of
// its own, resolves every link to a block of its container and starts reading that
// block. When the tag loop meets a link it takes the next prepared link from the reader
// (SyncWithReadAheadThread), makes sure it is the link the mover stands at, waits for the
// block, and then serves the object's bytes from the block (ReadDataFromLookAheadLink)
// instead of opening the container itself. Whenever the mover's position stops following
// the reader (a seek, links of other archive files, a reader that ran dry) the reader is
// stopped; the links it already prepared are searched for the mover's link, and the
// reader is resumed behind it or started again where the mover stands.
//
// Primary ids are compared in host order on both sides: the link bytes the tag loop read
// are in network order, the reader's block carries the id in host order.
//
// A mover made for a host never takes this path: its media object's creation clears the
// switch. Tests and benchmarks turn it on with SetLookAheadForTest before Init.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "DataMover2/CounterRun.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

const char kSyncTag[] = "SyncWithReadAheadThread";
const char kReadTag[] = "ReadDataFromLookAheadLink";

constexpr int kLinkUnitSize = 304;              // tag header + link record
// Link errors the reader hands over in the link.
constexpr int kLinkErrSfileMissing = 11;
constexpr int kLinkErrCheckFailed = 12;
constexpr int kLinkErrNoData = 13;
// Media-manager numbers of the failures this side reports.
constexpr int kMMErrSfileMissing = 1005;
constexpr int kMMErrWaitFailed = 1006;
constexpr int kMMErrChunkGone = 68013;
// Tag-CRC bit of a tag header's flags.
constexpr uint32_t kTagFlagCrc = 0x2;

uint64_t PrimaryIdOfLinkNBO(const char* link) {
    return TlLoadBE64(link + offsetof(SILinkHdr, Primary) + offsetof(CPrimaryRecord, Id));
}

}  // namespace

// ---------------------------------------------------------------------------------
// The switch and the reader's life

void DataMoverSingleInstancer::SetLookAheadForTest(bool on) { m_bLookAheadForTest = on; }

CAvgRateCounter* DataMoverSingleInstancer::LookAheadCounter(int index) {
    return m_vCtrs.size() > static_cast<size_t>(index) ? m_vCtrs[static_cast<size_t>(index)].get() : nullptr;
}

int DataMoverSingleInstancer::InitLookAheadReader() {
    if (m_pLookAheadReader == nullptr) {
        m_pLookAheadReader.reset(new CLookAheadLinkReader(this));
        // A reader whose Initialize failed is kept and never initialised again: it
        // refuses every start, and this chunk open fails.
        if (m_pLookAheadReader->Initialize(static_cast<uint32_t>(m_uLookAheadLinkSlots)) != 0) {
            DMLOG(1, "%s: Cannot initialize the Look ahead link reader module.",
                  "DataMoverSingleInstancer::OpenChunkSpecific");
            return -1;
        }
    }
    ReleaseCurLookAheadLink();
    m_pLookAheadReader->StopReadAhead(CLookAheadLinkReader::LA_STOP_CHUNK_OPEN);
    return 0;
}

void DataMoverSingleInstancer::ReleaseCurLookAheadLink() {
    if (m_pCurLookAheadLink != nullptr && m_pLookAheadReader != nullptr) m_pLookAheadReader->ReleaseLink(m_pCurLookAheadLink);
    m_pCurLookAheadLink = nullptr;
    m_pCurIoSlot = nullptr;
    m_nSlotOffset = 0;
}

int DataMoverSingleInstancer::StopLookAheadReader(int reason) {
    if (m_pLookAheadReader == nullptr) return 0;
    ReleaseCurLookAheadLink();
    return m_pLookAheadReader->StopReadAhead(reason);
}

int DataMoverSingleInstancer::DestroyMediaObjectSpecific() {
    if (m_bUseLookAhead && m_pLookAheadReader != nullptr && StopLookAheadReader(CLookAheadLinkReader::LA_STOP_MEDIA_DESTROYED) != 0) {
        DMLOG(1, "%s: Cannot instruct the read ahead thread to stop reading.", "DestroyMediaObjectSpecific");
    }
    // The base deletes the media object right after this hook: nothing may read as its
    // users any longer.
    ForgetObjectPlaces();
    m_pSIFS = nullptr;
    return 0;
}

bool DataMoverSingleInstancer::StopLookAheadAtChunkClose() {
    if (!m_bUseLookAhead || m_pLookAheadReader == nullptr) return true;
    if (StopLookAheadReader(CLookAheadLinkReader::LA_STOP_CHUNK_CLOSE) != 0) {
        DMLOG(1, "%s: Cannot instruct the read ahead thread to stop reading.", "DataMoverSingleInstancer::CloseChunkSpecific");
        return false;
    }
    return true;
}

void DataMoverSingleInstancer::ReportLookAheadCounters() {
    if (m_nLookAheadOutOfSyncCount != 0) {
        DMLOG(1, "%s [%d]: DataMover out of sync with LookAhead count [%u]", "DataMoverSingleInstancer::CloseChunkSpecific",
              __LINE__, m_nLookAheadOutOfSyncCount);
    }
    if (m_pLookAheadReader != nullptr) m_pLookAheadReader->LogCounters();
}

// ---------------------------------------------------------------------------------
// Facts of the held link

uint64_t DataMoverSingleInstancer::LookAheadLinkId(const LookAheadLink* link) const {
    if (link->pSfileBlock != nullptr) return link->pSfileBlock->m_ullPrimaryId;
    // A link without a block carries the link record in its check message (network
    // order there): the database answered it, or it is of a layout without containers,
    // which the mover opens itself.
    return PrimaryIdOfLinkNBO(reinterpret_cast<const char*>(&link->LinkCheckMsg.m_LinkHdr));
}

unsigned long long DataMoverSingleInstancer::LookAheadChunkId() const {
    if (m_pCurLookAheadLink == nullptr || m_pCurLookAheadLink->pSfileBlock == nullptr) return 0;
    return m_pCurLookAheadLink->pSfileBlock->GetChunkId();
}

// The chunk-bad decision for a failure of the held link's container: `path` is the
// container's, `line` the caller's when it reports one.
void DataMoverSingleInstancer::LookAheadChunkBadDecision(int mmError, const std::string& path, bool withLine) {
    CFSInitParams params = m_pSIFS != nullptr ? m_pSIFS->GetFileInitParams() : CFSInitParams();
    int line = 0;
    if (IsMarkChunkBadMMError(mmError, &params, path, withLine ? &line : nullptr)) {
        MarkSfileChunkBad();
        LogPrimaryFileDetails();
        return;
    }
    if (withLine) {
        DMLOG(1, "%s IsMarkChunkBadMMError returned false for Err [%d], Line [%d], Path [%s].", kSyncTag, mmError, line,
              path.c_str());
    } else {
        DMLOG(1, "%s IsMarkChunkBadMMError returned false for Err [%d], Path [%s].", kReadTag, mmError, path.c_str());
    }
}

// ---------------------------------------------------------------------------------
// SyncWithReadAheadThread

int DataMoverSingleInstancer::StartLookAheadAtLink(const char* header) {
    CLookAheadLinkReader::SOffset pos;
    const long long md = m_pSIFS != nullptr ? m_pSIFS->GetMetaDataFileOffset() : -1;
    pos.MdOffset = md >= kLinkUnitSize ? static_cast<uint64_t>(md - kLinkUnitSize) : CLookAheadLinkReader::SOffset::kUnset;
    const int afId = static_cast<int>(TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id)));
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId != 0 ? afId : m_nOpenArchFileId);
    if (af != nullptr) pos.AfOffset = static_cast<uint64_t>(af->PhysicalReadOffset);
    if (m_pOffsetQ != nullptr && m_pOffsetQ->InUse()) {
        pos.FsOffset = m_pOffsetQ->FirstOffset();
        m_pOffsetQ->Resync();
    }
    const int rc = m_pLookAheadReader->StartReadAhead(pos);
    if (rc != 0) DMLOG(1, "%s: Cannot start the read ahead thread. RetCode [%d]", kSyncTag, rc);
    return rc;
}

LookAheadLink* DataMoverSingleInstancer::TakeLookAheadLink() {
    CAvgRateCounterRun timed(LookAheadCounter(CTR_GET_LINK));
    return m_pLookAheadReader->GetLink();
}

int DataMoverSingleInstancer::FailLookAheadLink() {
    LookAheadLink* link = m_pCurLookAheadLink;
    DMLOG(1, "Read ahead link Error [%d], MMErr [%d]", link->iError, link->iMMError);
    const uint64_t id = LookAheadLinkId(link);
    if (link->iError == kLinkErrCheckFailed) {
        // The destination's database could not be asked about the link: the read-ahead
        // thread recorded how the check failed, and it is reported here, on the mover's
        // thread.
        if (link->ReadlessFailure.set) {
            ApplyReadlessFailure(link->ReadlessFailure);
        } else {
            FailLinkCheck(link->iMMError != 0 ? link->iMMError : SI_ERR_LOOK_AHEAD_OUT_OF_STEP, id);
        }
    } else if (link->iError == LookAheadLink::LINK_ERROR_OUT_OF_BOUNDS) {
        setErrorCode(link->iMMError);
        SILinkHdr record;
        std::memcpy(&record, &link->LinkCheckMsg.m_LinkHdr, sizeof record);
        ConvertByteOrder(&record);
        char text[300];
        std::snprintf(text, sizeof text,
                      "**ERROR** The link of primary [%llu] is damaged: it names an object of %llu bytes in %u tags, "
                      "more than a backup writes (%llu bytes at most).",
                      static_cast<unsigned long long>(id), static_cast<unsigned long long>(record.Primary.Size),
                      static_cast<unsigned>(record.Primary.TagHdrs), static_cast<unsigned long long>(kSILinkMaxObjectSize));
        SetErrorString(text);
    } else {
        setErrorCode(link->iMMError);
        char text[200];
        std::snprintf(text, sizeof text, "**ERROR** The look-ahead reader failed the link of primary [%llu]. Error [%d] [%d]",
                      static_cast<unsigned long long>(id), link->iError, link->iMMError);
        SetErrorString(text);
    }
    if (link->iError == kLinkErrSfileMissing || link->iMMError == kMMErrChunkGone) {
        if (link->iError == kLinkErrSfileMissing) setErrorCode(kMMErrSfileMissing);
        const std::string path =
            link->pSfileBlock != nullptr ? link->pSfileBlock->GetSFileInfo()->m_sSfilePath : std::string();
        LookAheadChunkBadDecision(getErrorCode(), path, true);
    }
    ReleaseCurLookAheadLink();
    return -1;
}

int DataMoverSingleInstancer::SyncWithReadAheadThread(char* header, char* link) {
    if (!m_bUseLookAhead) return 0;
    if (m_pLookAheadReader == nullptr) {
        DMLOG(1, "%s: Cannot get link from lookahead thread.", kSyncTag);
        return -1;
    }
    CAvgRateCounterRun timed(LookAheadCounter(CTR_SYNC_READ_AHEAD));
    ReleaseCurLookAheadLink();
    const uint64_t wanted = PrimaryIdOfLinkNBO(link);
    uint32_t mismatches = 0;
    uint32_t restarts = 0;
    bool startedHere = false;
    int result = 0;
    for (;;) {
        if (!m_pLookAheadReader->IsStarted()) {
            if (StartLookAheadAtLink(header) != 0) {
                result = -1;
                break;
            }
            startedHere = true;
        }
        m_pCurLookAheadLink = TakeLookAheadLink();
        if (m_pCurLookAheadLink == nullptr) {
            if (startedHere) {
                DMLOG(1, "%s: Cannot get link from lookahead thread.", kSyncTag);
                result = FailLookAheadNoLink();
                break;
            }
            // The reader ran dry or ended its run: start it again where the mover is.
            if (m_pLookAheadReader->StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK) != 0) {
                DMLOG(1, "%s: Cannot instruct the read ahead thread to stop reading.", kSyncTag);
                return -1;
            }
            continue;
        }
        if (m_pCurLookAheadLink->iError != 0 && m_pCurLookAheadLink->iError != kLinkErrNoData) {
            result = FailLookAheadLink();
            break;
        }
        uint64_t got = LookAheadLinkId(m_pCurLookAheadLink);
        if (got != wanted) {
            ++mismatches;
            const long long md = m_pSIFS != nullptr ? m_pSIFS->GetMetaDataFileOffset() - kLinkUnitSize : -1;
            DMLOG(mismatches == 2 ? 1 : 2,
                  "%s: Stop ReadAhead. LA PrimId [%llu] and CurLink PrimId [%llu] do not match. CMOffset [%llu]", kSyncTag,
                  static_cast<unsigned long long>(got), static_cast<unsigned long long>(wanted),
                  static_cast<unsigned long long>(md));
            if (m_pLookAheadReader->StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH) != 0) {
                DMLOG(1, "%s: Cannot instruct the read ahead thread to stop reading.", kSyncTag);
                result = -1;
                break;
            }
            ReleaseCurLookAheadLink();
            // The links the reader already prepared may hold the mover's: it ran ahead
            // over links the mover passed by (another archive file's, a seek's).
            while ((m_pCurLookAheadLink = TakeLookAheadLink()) != nullptr) {
                got = LookAheadLinkId(m_pCurLookAheadLink);
                if (got == wanted) break;
                ReleaseCurLookAheadLink();
            }
            if (m_pCurLookAheadLink == nullptr) {
                DMLOG(2, "%s: CurLink PrimaryId [%llu] is not found in the pending reader links. Start ReadAhead",
                      kSyncTag, static_cast<unsigned long long>(wanted));
                // A reader started where the mover stands hands over the mover's link
                // first; one that still does not cannot be brought in step, and
                // stopping and starting it again would never end.
                if (restarts == kMaxLookAheadRestarts) {
                    result = FailLookAheadOutOfStep(wanted, got);
                    break;
                }
                ++restarts;
                ++m_nLookAheadRestarts;
                startedHere = false;
                continue;
            }
            DMLOG(2, "%s: CurLink PrimaryId [%llu] found in the pending reader links. Continue LookAhead Reader", kSyncTag,
                  static_cast<unsigned long long>(wanted));
            const int rc = m_pLookAheadReader->ResumeReadAhead();
            if (rc != 0) {
                DMLOG(1, "%s: Cannot continue the read ahead thread. RetCode [%d]", kSyncTag, rc);
                result = -1;
                break;
            }
            if (m_pCurLookAheadLink->iError != 0 && m_pCurLookAheadLink->iError != kLinkErrNoData) {
                result = FailLookAheadLink();
                break;
            }
        }
        result = PrepareLookAheadBlock();
        break;
    }
    m_nLookAheadOutOfSyncCount += mismatches;
    if (result != 0) ReleaseCurLookAheadLink();
    return result;
}

int DataMoverSingleInstancer::FailLookAheadNoLink() {
    // A run started at the mover's own link ended without handing any over: it failed
    // on the metadata file (the link reader's error then says why), or the file holds
    // no link where the mover stands.
    const int quitReason = m_pLookAheadReader->m_nLastQuitReason.load();
    const int mmError = m_pLookAheadReader->m_nLastRunMMError.load();
    char text[400];
    std::snprintf(text, sizeof text,
                  "**ERROR** The look-ahead reader handed over no link at the restore's position in metadata file "
                  "[%s]: its run ended with quit reason [%d], error [%d]",
                  m_pLookAheadReader->m_sMetaDataPath.c_str(), quitReason, mmError);
    SetErrorString(text);
    setErrorCode(mmError != 0 ? mmError : SI_ERR_LOOK_AHEAD_OUT_OF_STEP);
    return -1;
}

int DataMoverSingleInstancer::FailLookAheadOutOfStep(uint64_t wanted, uint64_t got) {
    ReleaseCurLookAheadLink();
    m_pLookAheadReader->StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH);
    char text[240];
    std::snprintf(text, sizeof text,
                  "**ERROR** The look-ahead reader does not hand over the link the restore is at: link of primary [%llu] "
                  "wanted, [%llu] handed over after %u restarts",
                  static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(got),
                  static_cast<unsigned>(kMaxLookAheadRestarts));
    DMLOG(1, "%s", text);
    SetErrorString(text);
    setErrorCode(SI_ERR_LOOK_AHEAD_OUT_OF_STEP);
    return -1;
}

// Step after a matching link: the link-check message, the block's container and the
// first slot or the container reader's position. 0 when the object can be read (or goes
// without its data), -1 otherwise.
int DataMoverSingleInstancer::PrepareLookAheadBlock() {
    LookAheadLink* link = m_pCurLookAheadLink;
    if (m_bCrc32OnMedia) {
        // No tag CRC is verified against the link tag: its data was read before the sync.
        char* flags = m_LastTagHeaderNBO + offsetof(_PIPE_LINE_TAG_HEADER, flags);
        TlStoreBE32(flags, TlLoadBE32(flags) & ~kTagFlagCrc);
    }
    m_pCurLinkCheckMsg = nullptr;
    if (m_bReadlessMode) {
        // The answer is served from a copy of the mover's own: the link goes back to the
        // reader, which reuses it at once, before the answer is done with (a held
        // object's answer is its data, and through the signature query the answer on an
        // object the destination lacks becomes the signature tag that ends it).
        m_LookAheadAnswer = link->LinkCheckMsg;
        m_pCurLinkCheckMsg = &m_LookAheadAnswer;
        // The destination holds the object: nothing was read for it.
        if (link->iError == kLinkErrNoData) return 0;
    }
    SSfileBlock* blk = link->pSfileBlock;
    if (blk == nullptr) {
        // A link of a layout without containers: the reader passes it on unread and the
        // mover opens its object itself.
        ReleaseCurLookAheadLink();
        return 0;
    }
    SFileInfoCached* entry = blk->GetSFileInfo();
    const int error = entry->m_iError != 0 ? entry->m_iError : blk->m_iBlkError;
    const int mmError = entry->m_iMMError != 0 ? entry->m_iMMError : blk->m_iBlkMMError;
    if (error != 0 || mmError != 0) {
        DMLOG(1, "%s: Error found while reading Sfile %u for Link Chnk [%u, %u, %llu]. Err=%d, MMErr=%d", kSyncTag,
              static_cast<unsigned>(entry->m_iSfileNum), entry->m_uMountPathId, entry->m_uVolumeId, entry->m_ullChunkId,
              error, mmError);
        setErrorCode(mmError);
        LookAheadChunkBadDecision(mmError, entry->m_sSfilePath, true);
        return -1;
    }
    if (!blk->UseAIO()) {
        if (blk->GetSIFile()->Seek(blk->m_ullLogicalOffset & 0xFFFFFFFFull) != 0) {
            DMLOG(1, "%s: Cannot wait for the I/O to complete.", kSyncTag);
            setErrorCode(MMS2BaseError::ConvertToMMError(blk->GetSIFile()->GetLastError()));
            return -1;
        }
        return 0;
    }
    if (blk->m_vSlots.empty()) {
        DMLOG(1, "%s: Cannot wait for the I/O to complete. iRet [%d], LastError [%s]", kSyncTag, -1, "no slot");
        setErrorCode(kMMErrWaitFailed);
        return -1;
    }
    m_uCurSlotIdx = 0;
    m_pCurIoSlot = blk->m_vSlots.front();
    if (WaitForCurIoSlot() != 0) {
        DMLOG(1, "%s: Cannot wait for the I/O to complete. iRet [%d], LastError [%s]", kSyncTag, -1,
              m_pCurIoSlot->status.AsString().c_str());
        const int mm = MMS2BaseError::ConvertToMMError(m_pCurIoSlot->status);
        setErrorCode(m_pCurIoSlot->status.IsError() && mm != 0 ? mm : kMMErrWaitFailed);
        return -1;
    }
    m_nSlotOffset = static_cast<uint32_t>((blk->m_ullPhysicalOffset - m_pCurIoSlot->llOffset) & 0xFFFFFFFFull);
    return 0;
}

int DataMoverSingleInstancer::WaitForCurIoSlot() {
    CAvgRateCounterRun timed(LookAheadCounter(CTR_IO));
    const int rc = m_pCurIoSlot->WaitForIO(true);
    const uint64_t bytes = m_pCurIoSlot->llBytesRead > 0 ? static_cast<uint64_t>(m_pCurIoSlot->llBytesRead) : 0;
    timed.Stop(bytes);
    if (rc != 0 || m_pCurIoSlot->status.IsError()) return rc != 0 ? rc : -1;
    CAvgRateCounter* raw = LookAheadCounter(CTR_RAW_IO);
    if (raw != nullptr) raw->AddSample(m_pCurIoSlot->tiElapsed.AsSeconds(), bytes);
    return 0;
}

// ---------------------------------------------------------------------------------
// ReadDataFromLookAheadLink

int DataMoverSingleInstancer::ReadDataFromLookAheadLink(char* buffer, int count) {
    if (!TlAssertCheck(m_pCurLookAheadLink != nullptr, "m_pCurLookAheadLink != __null",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kReadTag, __LINE__)) {
        return -1;
    }
    if (!m_bNewReadless && !TlAssertCheck(m_pCurLinkCheckMsg == nullptr, "m_pCurLinkCheckMsg == __null",
                                          "../DataMover2/DataMoverSingleInstancer.cpp", kReadTag, __LINE__)) {
        return -1;
    }
    SSfileBlock* blk = m_pCurLookAheadLink->pSfileBlock;
    if (blk == nullptr) {
        DMLOG(1, "%s: The read ahead link carries no data block.", kReadTag);
        return -1;
    }
    SFileInfoCached* entry = blk->GetSFileInfo();
    if (!blk->UseAIO()) {
        const unsigned int got = blk->GetSIFile()->ReadData(buffer, static_cast<unsigned int>(count));
        if (got == static_cast<unsigned int>(count)) return count;
        const int n = static_cast<int>(got);   // 0xFFFFFFFF / 0xFFFFFFFE are -1 / -2
        if (!entry->HasError()) {
            DMLOG(1, "%s: Cannot read [%d] bytes. Read [%d]", kReadTag, count, n);
            return n;
        }
        setErrorCode(entry->m_iMMError);
        DMLOG(1, "%s: Error found while reading Sfile %u for Link Chnk [%u, %u, %llu]. Err=%d, MMErr=%d", kReadTag,
              static_cast<unsigned>(entry->m_iSfileNum), entry->m_uMountPathId, entry->m_uVolumeId, entry->m_ullChunkId,
              entry->m_iError, entry->m_iMMError);
        CFSInitParams params = m_pSIFS != nullptr ? m_pSIFS->GetFileInitParams() : CFSInitParams();
        if (IsMarkChunkBadMMError(entry->m_iMMError, &params, entry->m_sSfilePath, nullptr)) {
            MarkSfileChunkBad();
            LogPrimaryFileDetails();
            return -1;
        }
        DMLOG(1, "%s IsMarkChunkBadMMError returned false for Err [%d], Path [%s].", kReadTag, entry->m_iMMError,
              entry->m_sSfilePath.c_str());
        return -2;
    }

    int left = count;
    while (left > 0) {
        IoSlot* slot = m_pCurIoSlot;
        if (slot->llBytesRead <= 0) {
            DMLOG(1, "Read operation returned 0 bytes. File [%s], Offset [%llu], Error [%s], Transferred [%lu]. Is EOF [%d]",
                  entry->m_sSfilePath.c_str(), slot->llOffset, slot->status.AsString().c_str(),
                  static_cast<unsigned long>(slot->llBytesRead > 0 ? slot->llBytesRead : 0), slot->bEof ? 1 : 0);
            CFSInitParams params = m_pSIFS != nullptr ? m_pSIFS->GetFileInitParams() : CFSInitParams();
            return IsMarkChunkBadMMError(MMS2BaseError::ConvertToMMError(slot->status), &params, entry->m_sSfilePath,
                                         nullptr)
                       ? -1
                       : -2;
        }
        if (static_cast<long long>(m_nSlotOffset) >= slot->llBytesRead) {
            if (m_uCurSlotIdx + 1 >= blk->m_vSlots.size()) {
                DMLOG(1,
                      "Reached the end. Link Chnk [%u, %u, %llu], Slots %u, iReadSize [%d], CurSlotOffset=%u, "
                      "TransSize=%u",
                      entry->m_uMountPathId, entry->m_uVolumeId, entry->m_ullChunkId,
                      static_cast<unsigned>(blk->m_vSlots.size()), count, m_nSlotOffset,
                      static_cast<unsigned>(slot->llBytesRead));
                return -1;
            }
            ++m_uCurSlotIdx;
            m_pCurIoSlot = blk->m_vSlots[m_uCurSlotIdx];
            m_nSlotOffset = 0;
            const int rc = WaitForCurIoSlot();
            if (rc != 0) {
                slot = m_pCurIoSlot;
                DMLOG(1,
                      "Read operation did not return data. iRet [%d], File %s, Offset [%llu], Error [%s], Transferred "
                      "[%lu]. Is EOF [%s]",
                      rc, entry->m_sSfilePath.c_str(), slot->llOffset, slot->status.AsString().c_str(),
                      static_cast<unsigned long>(slot->llBytesRead > 0 ? slot->llBytesRead : 0),
                      slot->bEof ? "true" : "false");
                const int mm = MMS2BaseError::ConvertToMMError(slot->status);
                CFSInitParams params = m_pSIFS != nullptr ? m_pSIFS->GetFileInitParams() : CFSInitParams();
                if (IsMarkChunkBadMMError(mm, &params, entry->m_sSfilePath, nullptr)) return -1;
                DMLOG(1, " %s IsMarkChunkBadMMError returned false for Err [%d], Path [%s].", kReadTag, mm,
                      entry->m_sSfilePath.c_str());
                return -2;
            }
            continue;
        }
        const int take = static_cast<int>(
            std::min<long long>(left, slot->llBytesRead - static_cast<long long>(m_nSlotOffset)));
        std::memcpy(buffer, slot->pBuffer + m_nSlotOffset, static_cast<size_t>(take));
        m_nSlotOffset += static_cast<uint32_t>(take);
        buffer += take;
        left -= take;
    }
    return count;
}

// ---------------------------------------------------------------------------------
// Facts of the held link for the other read operations

void DataMoverSingleInstancer::LogLookAheadLinkDetails() {
    const LookAheadLink* link = m_pCurLookAheadLink;
    if (link->pSfileBlock == nullptr) {
        DMLOG(1, "Using look ahead. Status [%d]. ", link->iError);
        return;
    }
    const SSfileBlock* blk = link->pSfileBlock;
    if (!blk->UseAIO()) {
        DMLOG(1, "Using look ahead. Status [%d]. ", link->iError);
        blk->GetSIFile()->ToString();
        return;
    }
    DMLOG(1, "Using look ahead. Status [%d]. Using AIO for data file [%s]. Offset [%llu]", link->iError,
          blk->GetSFileInfo()->m_sSfilePath.c_str(), blk->m_ullPhysicalOffset);
}

bool DataMoverSingleInstancer::LookAheadLinkChunk(uint32_t& mountPathId, uint32_t& volumeId,
                                                  unsigned long long& chunkId) const {
    if (m_pCurLookAheadLink == nullptr || m_pCurLookAheadLink->pSfileBlock == nullptr) return false;
    const SFileInfoCached* entry = m_pCurLookAheadLink->pSfileBlock->GetSFileInfo();
    mountPathId = entry->m_uMountPathId;
    volumeId = entry->m_uVolumeId;
    chunkId = m_pCurLookAheadLink->pSfileBlock->GetChunkId();
    return true;
}

// ---------------------------------------------------------------------------------
// Readless copy through the look-ahead reader

bool DataMoverSingleInstancer::IsLookAheadLinkHeldAtDestination() const {
    return m_bReadlessMode && m_pCurLookAheadLink != nullptr && m_pCurLookAheadLink->iError == kLinkErrNoData;
}

int DataMoverSingleInstancer::ServeLookAheadAnswer(char* header, tag_header_t& host) {
    // The sync kept the answer in a copy: the link has nothing more to give.
    ReleaseCurLookAheadLink();
    return ServeLinkCheckAnswer(&m_LookAheadAnswer, header, host);
}

bool DataMoverSingleInstancer::KeepLookAheadAnswerForObject() {
    // Through the signature query an object the destination lacks is handed on as its
    // data closed by a signature tag built from the answer, as without look-ahead; the
    // link-check ring's answer is done with once the object is opened.
    if (m_bNewReadless && m_pCurLinkCheckMsg == &m_LookAheadAnswer) {
        m_ullReadlessLinkSize = 0;
        return true;
    }
    return false;
}
