// Readless copy: the reading mover asks the destination's deduplication database about
// every link it meets instead of reading the link's object, and hands the writing mover
// a reference to what the destination already holds.
//
// Through the link-check ring each link becomes one asynchronous question on a
// database client of the ring's own, connected to the destination store. The tag loop
// submits links as it meets them and serves the answers strictly in the order the links
// were met: a held object goes out as the link itself, carrying the destination's
// primary record (the writer adds a reference for it); an object the destination lacks
// is opened and read as in any restore. Through the signature query (the other file of
// readless copy) the answers come in the same message type and are served here too:
// held objects as signature tags, missing ones as their data closed by a signature tag.
//
// Every wait for an answer is bounded: a question the database does not answer within
// the wait fails the read, so a copy never hangs on a lost answer, and an answer that
// carries a database error fails it too, so no object is silently left out.
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/util/Clock.h"

namespace {

constexpr int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kSignatureDataSize = static_cast<int>(sizeof(SPlSignatureBuffer));
constexpr int kClientSignatureDataSize = static_cast<int>(sizeof(SIDBQueryAndInsertSignaturesResponseParam));
// Job mode bit: the chunk is read to rebuild the deduplication database.
constexpr uint32_t kJobModeDDBReconstruction = 0x1;
// Offset of the time word in a primary record.
constexpr size_t kPrimaryTimeWord = offsetof(CPrimaryRecord, BackupTime);
static_assert(kPrimaryTimeWord == 12, "time word of the primary record");
// The mover's error when the destination's database fails a link check.
constexpr int kErrLinkCheck = 0x4b4;

// The bytes a held object stands for: its data and the headers of its tags.
uint64_t SavedBytesOf(const CPrimaryRecord& hostOrder) {
    return hostOrder.Size + 96ull * hostOrder.TagHdrs;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The ring

int DataMoverSingleInstancer::InitLinkCheckQueue() {
    static const char* const kFn = "DataMoverSingleInstancer::OpenChunkSpecific";
    // Made and connected once per mover; later chunks ask on the same connection.
    if (m_pLinkCheckQ != nullptr) return 0;
    m_pLinkCheckQ = new (std::nothrow) CAsyncMsgQueue<CAsyncLinkCheckMsg>();
    if (m_pLinkCheckQ == nullptr) {
        DMLOG_AS(kFn, 1, "%s: Cannot allocate memory for link checker object.", kFn);
        return -1;
    }
    if ((m_eJobMode & kJobModeDDBReconstruction) != 0) {
        DMLOG_AS(kFn, 1, "%s: Avoid initializing  CAsyncMsgQueue for Reconstruction", kFn);
        return 0;
    }
    if (m_bNewReadless && InitializeSignatureQuery(m_bNewReadless) != 0) {
        DMLOG_AS(kFn, 1, "%s:[ERROR] Cannot initialize deduplication module.", kFn);
        // The next chunk open tries again rather than reading without its questions.
        delete m_pLinkCheckQ;
        m_pLinkCheckQ = nullptr;
        return -1;
    }
    if (m_bNewReadless) return 0;
    DMLOG_AS(kFn, 1, "%s: initializing  CAsyncMsgQueue", kFn);
    const unsigned slots = m_uLookAheadLinkSlots > 0 ? static_cast<unsigned>(m_uLookAheadLinkSlots) : 1u;
    const int rc = m_pLinkCheckQ->Initialize(static_cast<unsigned>(m_nSecondCopyId), m_uCurEngineId, slots);
    if (rc != 0) {
        DMLOG_AS(kFn, 1, "%s: Cannot initialize the link checker object.", kFn);
        delete m_pLinkCheckQ;
        m_pLinkCheckQ = nullptr;
        SetPendingReasonReadless(rc);
        char text[200];
        std::snprintf(text, sizeof(text),
                      "**ERROR** Readless copy: cannot connect to the destination's deduplication database "
                      "(copy %d, store %u). Error [%d]",
                      static_cast<int>(m_nSecondCopyId), m_uCurEngineId, rc);
        SetErrorString(text);
        setErrorCode(rc);
        return -1;
    }
    return 0;
}

int DataMoverSingleInstancer::SubmitLinkForChecking(char* tagNBO, char* linkNBO) {
    static const char* const kFn = "DataMoverSingleInstancer::SubmitLinkForChecking";
    // The question carries the time it was asked.
    TlStoreBE32(linkNBO + offsetof(SILinkHdr, Primary) + kPrimaryTimeWord, static_cast<uint32_t>(vh::clk::Now()));
    if (m_bNewReadless) {
        if (SubmitLinkForSignatureQuery(tagNBO, reinterpret_cast<SILinkHdr*>(linkNBO)) != 0) {
            DMLOG_AS(kFn, 1, "%s: [ERROR] SubmitLinkForSignatureQuery failed", kFn);
            return -1;
        }
        return 0;
    }
    m_bLinkCheckFlush = false;
    CAsyncLinkCheckMsg* msg = m_pLinkCheckQ != nullptr ? m_pLinkCheckQ->AllocateMsg() : nullptr;
    if (msg == nullptr) {
        DMLOG_AS(kFn, 1, "%s: Cannot allocate context for checking link information. Pending links [%d]", kFn,
                 m_pLinkCheckQ != nullptr ? static_cast<int>(m_pLinkCheckQ->GetPendingCount()) : 0);
        ReportReadlessFailure(false, 0, "**ERROR** Readless copy: no room to ask about a link.", kErrLinkCheck);
        return -1;
    }
    std::memcpy(&msg->m_TagHdr, tagNBO, kTagHeaderSize);
    std::memcpy(&msg->m_LinkHdr, linkNBO, sizeof(SILinkHdr));
    const int rc = m_pLinkCheckQ->Submit(msg);
    if (rc != 0) {
        DMLOG_AS(kFn, 1, "%s: Cannot send message to SIDB to verify link information. retCode [%d]", kFn, rc);
        char text[160];
        std::snprintf(text, sizeof(text),
                      "**ERROR** Readless copy: a link could not be sent to the destination's database. Error [%d]",
                      rc);
        ReportReadlessFailure(true, rc, text, rc);
        return -1;
    }
    return 0;
}

int DataMoverSingleInstancer::CheckAsyncLinkCheckQueue(CAsyncLinkCheckMsg*& msg) {
    static const char* const kFn = "DataMoverSingleInstancer::CheckAsyncLinkCheckQueue";
    if (m_bNewReadless) return CheckSignatureQueryresponse(msg);
    if (!m_bReadlessMode) return 0;
    msg = nullptr;
    if (m_pLinkCheckQ == nullptr || m_pLinkCheckQ->GetPendingCount() == 0) return 0;

    // Without the flush mark the oldest answer is only polled; the ring itself waits
    // when all its slots are taken, as a new question needs one.
    const bool waited = m_bLinkCheckFlush || m_pLinkCheckQ->IsFull();
    CAsyncLinkCheckMsg* answer = nullptr;
    const int rc = m_pLinkCheckQ->GetResponse(answer, m_bLinkCheckFlush ? static_cast<int>(kSIDBMaxWaitSec) : 0);
    if (rc == 0) {
        if (answer == nullptr) return 0;
        if (answer->m_iError == 0) {
            msg = answer;
            return 1;
        }
        SILinkHdr link = answer->m_LinkHdr;
        ConvertByteOrder(&link.Primary);
        DMLOG_AS(kFn, 1, "%s: SIDB returned error code [%d] while checking for a link. Primary Id [%llu]", kFn,
                 answer->m_iError, static_cast<unsigned long long>(link.Primary.Id));
        return FailLinkCheck(answer->m_iError, link.Primary.Id);
    }
    if (rc == kSIDBErrNotReady && !waited) return 0;
    SILinkHdr link = answer != nullptr ? answer->m_LinkHdr : SILinkHdr();
    ConvertByteOrder(&link.Primary);
    DMLOG_AS(kFn, 1, "%s: GetResponse Failed iRet = %d, Pnding Count = %u", kFn, rc, m_pLinkCheckQ->GetPendingCount());
    return FailLinkCheck(rc, link.Primary.Id);
}

int DataMoverSingleInstancer::FailLinkCheck(int code, uint64_t primaryId) {
    char text[240];
    if (code == kSIDBErrNotReady) {
        // The whole wait passed: the answer is not coming, and reading on without it
        // would leave the link's object out of the copy.
        std::snprintf(text, sizeof(text),
                      "**ERROR** Readless copy: the destination's database did not answer a link check within %u "
                      "seconds. Primary Id [%llu]",
                      kSIDBMaxWaitSec, static_cast<unsigned long long>(primaryId));
    } else {
        std::snprintf(text, sizeof(text),
                      "**ERROR** Readless copy: the destination's database failed a link check. Error [%d] [%s] "
                      "Primary Id [%llu]",
                      code, CSIDBClientApi::GetErrorString(code), static_cast<unsigned long long>(primaryId));
    }
    ReportReadlessFailure(true, code, text, code);
    return -1;
}

// ---------------------------------------------------------------------------------
// Failures met off the mover's thread

namespace {
// The capture open on this thread; null: failures go to the mover at once.
thread_local SReadlessFailure* t_pReadlessCapture = nullptr;
}  // namespace

DataMoverSingleInstancer::CReadlessFailureCapture::CReadlessFailureCapture(SReadlessFailure* sink)
    : m_pPrev(t_pReadlessCapture) {
    t_pReadlessCapture = sink;
}

DataMoverSingleInstancer::CReadlessFailureCapture::~CReadlessFailureCapture() { t_pReadlessCapture = m_pPrev; }

void DataMoverSingleInstancer::ReportReadlessFailure(bool pendingReason, int pendingCode, const char* text,
                                                     int errorCode) {
    SReadlessFailure failure;
    failure.set = true;
    failure.pendingReason = pendingReason;
    failure.pendingCode = pendingCode;
    failure.errorCode = errorCode;
    if (text != nullptr) failure.text = text;
    if (t_pReadlessCapture != nullptr) {
        // The first failure is the cause; what follows from it is not.
        if (!t_pReadlessCapture->set) *t_pReadlessCapture = failure;
        return;
    }
    ApplyReadlessFailure(failure);
}

void DataMoverSingleInstancer::ApplyReadlessFailure(const SReadlessFailure& failure) {
    if (!failure.set) return;
    if (failure.pendingReason) SetPendingReasonReadless(failure.pendingCode);
    if (!failure.text.empty()) SetErrorString(failure.text.c_str());
    setErrorCode(failure.errorCode);
}

bool DataMoverSingleInstancer::MarkAsyncLinkCheckQueueForFlush() {
    if (m_bNewReadless) return MarkSignatureQueryForFlush();
    if (m_bReadlessMode && IsPendingLinkChecks()) {
        m_bLinkCheckFlush = true;
        return true;
    }
    return false;
}

bool DataMoverSingleInstancer::IsPendingLinkChecks() {
    if (m_bNewReadless) return m_uPendingSigQueries > 0 || !m_lstSigResponses.empty();
    return m_pLinkCheckQ != nullptr && m_pLinkCheckQ->GetPendingCount() > 0;
}

int DataMoverSingleInstancer::CleanupAsyncLinkCheckQueue() {
    if (!m_bReadlessMode) return 0;
    m_bLinkCheckFlush = false;
    if (m_bNewReadless) return CleanupSignatureQuery();
    return m_pLinkCheckQ != nullptr ? m_pLinkCheckQ->DiscardAll() : 0;
}

// ---------------------------------------------------------------------------------
// Serving answers

int DataMoverSingleInstancer::ServeLinkCheckAnswer(CAsyncLinkCheckMsg* msg, char* header, tag_header_t& host) {
    static const char* const kFn = "DataMoverSingleInstancer::ReadTagHeader";
    // The link as it was met, under the archive file being read (a reader of every
    // archive file asked for: the link's own).
    const uint32_t linkAfId = TlLoadBE32(reinterpret_cast<const char*>(&msg->m_TagHdr) +
                                         offsetof(_PIPE_LINE_TAG_HEADER, afile_id));
    const int afId = HandsOutEveryArchFile() && linkAfId != 0 ? static_cast<int>(linkAfId) : m_nOpenArchFileId;
    m_nWholeChunkLinkArchFileId = afId;
    m_pCurLinkCheckMsg = msg;
    std::memcpy(header, &msg->m_TagHdr, kTagHeaderSize);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), static_cast<uint32_t>(afId));
    char* data = ReadBuffer(SI_LINK_RECORD_SIZE);
    std::memcpy(data, &msg->m_LinkHdr, SI_LINK_RECORD_SIZE);
    if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, kFn, afId) != 0) {
        m_pCurLinkCheckMsg = nullptr;
        return -1;
    }

    if (msg->uExists == 0) {
        // The destination lacks the object: it is read as in any restore. The ring's
        // message is done with; the signature query's stays, for the signature tag
        // that closes the object.
        if (m_bNewReadless) {
            m_ullReadlessLinkSize = 0;
        } else {
            m_pCurLinkCheckMsg = nullptr;
        }
        if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, header, kTagHeaderSize);
        if (!OnPlSiLink(&host, data)) return -1;
        m_bObjectOpenedInChunk = true;
        return 0;
    }

    if (m_bNewReadless) {
        // A held object goes out as a signature tag the signature query builds.
        if (m_pSignatureQuery == nullptr ||
            m_pSignatureQuery->BuildSignatureTagHeader(static_cast<uint32_t>(afId), header) != 0) {
            DMLOG_AS(kFn, 1, "%s: [ERROR] Cannot build the signature tag of a held link", kFn);
            SetErrorString("**ERROR** Readless copy: the signature tag of a held object could not be built.");
            setErrorCode(kErrLinkCheck);
            m_pCurLinkCheckMsg = nullptr;
            return -1;
        }
        if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, kFn, afId) != 0) {
            m_pCurLinkCheckMsg = nullptr;
            return -1;
        }
    } else {
        // The held object goes out as its link carrying the destination's record. The
        // link changed, so a header that carries a data CRC gets the CRC of the link
        // it now announces; the writer checks it as it checks any tag.
        msg->m_LinkHdr.Primary = msg->m_QueryRec;
        ConvertByteOrder(&msg->m_LinkHdr.Primary);
        if (StoredTagCrc32(header) != 0) CalcAndStoreCrc32(header, &msg->m_LinkHdr);
    }
    if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, header, kTagHeaderSize);
    ++m_ullReadlessLinks;
    m_ullReadlessBytesSaved += SavedBytesOf(msg->m_QueryRec);
    m_nReaderState = eReadFromLinkedData;
    return 1;
}

int DataMoverSingleInstancer::ReadAnswerData(char* buffer, int count) {
    if (!m_bNewReadless) return ReadLinkInfo(buffer, count);
    if (m_LastTagheaderHBO.buf_type == PL_FS_SIGNATURE_2) return ReadCLDedupInfo(buffer, count);
    if (m_LastTagheaderHBO.buf_type == PL_FS_SIGNATURE) {
        return ConstructSignatureTagDataNBO(m_pCurLinkCheckMsg, buffer, count);
    }
    // Not an answer's tag: the message has nothing to give for it.
    m_pCurLinkCheckMsg = nullptr;
    return -1;
}

int DataMoverSingleInstancer::ReadLinkInfo(char* buffer, int count) {
    static const char* const kFn = "DataMoverSingleInstancer::ReadLinkInfo";
    if (!TlAssertCheck(m_LastTagheaderHBO.buf_type == PL_DM_SI_LINK, "m_LastTagheaderHBO.buf_type == 0x8D",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kFn, __LINE__) ||
        !TlAssertCheck(m_pCurLinkCheckMsg != nullptr, "m_pCurLinkCheckMsg != __null",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kFn, __LINE__) ||
        !TlAssertCheck(m_pCurLinkCheckMsg->uExists != 0, "m_pCurLinkCheckMsg->uExists != 0",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kFn, __LINE__) ||
        !TlAssertCheck(count == SI_LINK_RECORD_SIZE, "sizeof(m_pCurLinkCheckMsg->LinkNBO) == iReadSize",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kFn, __LINE__)) {
        return -1;
    }
    // The destination's record went into the link when its header was served.
    std::memcpy(buffer, &m_pCurLinkCheckMsg->m_LinkHdr, SI_LINK_RECORD_SIZE);
    m_pCurLinkCheckMsg = nullptr;
    m_nReaderState = eReadFromMetaDataAfterObject;
    return SI_LINK_RECORD_SIZE;
}

int DataMoverSingleInstancer::ReadCLDedupInfo(char* buffer, int count) {
    static const char* const kFn = "DataMoverSingleInstancer::ReadCLDedupInfo";
    if (m_LastTagheaderHBO.buf_type != PL_FS_SIGNATURE_2) {
        DMLOG_AS(kFn, 1, "%s: [ERROR] Expected last Buff type [%u (%x)]  Last type [%u (%x)]", kFn, PL_FS_SIGNATURE_2,
                 PL_FS_SIGNATURE_2, m_LastTagheaderHBO.buf_type, m_LastTagheaderHBO.buf_type);
        return -1;
    }
    if (count != kClientSignatureDataSize) {
        DMLOG_AS(kFn, 1, "%s: [ERROR] Expected read size [%u]  requested size [%u]", kFn,
                 static_cast<unsigned>(kClientSignatureDataSize), static_cast<unsigned>(count));
        return -1;
    }
    if (!TlAssertCheck(m_pCurLinkCheckMsg != nullptr, "m_pCurLinkCheckMsg != __null",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kFn, __LINE__)) {
        return -1;
    }
    if (m_pSignatureQuery == nullptr ||
        m_pSignatureQuery->BuildCLDedupSignatureData(m_pCurLinkCheckMsg->m_SigResp, buffer,
                                                     static_cast<uint32_t>(count)) != 0) {
        DMLOG_AS(kFn, 1, "%s: [ERROR] Cannot build the signature data of a held link", kFn);
        return -1;
    }
    m_pCurLinkCheckMsg = nullptr;
    m_nReaderState = eReadFromMetaDataAfterObject;
    return kClientSignatureDataSize;
}

// ---------------------------------------------------------------------------------
// Signature tags

int DataMoverSingleInstancer::ConstructSignatureTagNBO(uint32_t archFileId, char* header) {
    std::memset(header, 0, kTagHeaderSize);
    std::memcpy(header, "TAGHD01", 8);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), PL_FS_SIGNATURE);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size), static_cast<uint32_t>(kSignatureDataSize));
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, stored_size), 0);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, afile_id), archFileId);
    TlStoreBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, flags), 1);
    return 0;
}

int DataMoverSingleInstancer::ConstructSignatureTagDataNBO(CAsyncLinkCheckMsg* msg, char* buffer, int count) {
    static const char* const kFn = "ConstructSignatureTagDataNBO";
    if (count != kSignatureDataSize) {
        DMLOG_AS(kFn, 1, "%s:[ERROR] [expected size - %u]  [Requested size - %u]]", kFn,
                 static_cast<unsigned>(kSignatureDataSize), static_cast<unsigned>(count));
        return -1;
    }
    if (!TlAssertCheck(msg != nullptr && m_pCurLinkCheckMsg != nullptr, "m_pCurLinkCheckMsg != __null",
                       "../DataMover2/DataMoverSingleInstancer.cpp", kFn, __LINE__)) {
        return -1;
    }
    const CPrimaryRecord& p = msg->m_QueryRec;
    std::memset(buffer, 0, kSignatureDataSize);
    TlStoreBE32(buffer + offsetof(SPlSignatureBuffer, Word0), 1);
    TlStoreBE32(buffer + offsetof(SPlSignatureBuffer, SigType), p.Flags & 0xFu);
    TlStoreBE32(buffer + offsetof(SPlSignatureBuffer, TagHdrCount), p.TagHdrs);
    TlStoreBE64(buffer + offsetof(SPlSignatureBuffer, DataSize), p.Size);
    std::memcpy(buffer + offsetof(SPlSignatureBuffer, Signature), p.Signature, SIDB_SIGNATURE_SIZE);
    m_pCurLinkCheckMsg = nullptr;
    m_nReaderState = eReadFromMetaDataAfterObject;
    return kSignatureDataSize;
}

// ---------------------------------------------------------------------------------
// An object read through the signature query because the destination lacked it

int DataMoverSingleInstancer::EndObjectWithSignatureTag(char* endData, char* header, tag_header_t& host) {
    static const char* const kFn = "DataMoverSingleInstancer::ReadTagHeader";
    // The object's own archive file: the one of the link that opened it.
    const int afId = HandsOutEveryArchFile() ? m_nWholeChunkLinkArchFileId : m_nOpenArchFileId;
    CAsyncLinkCheckMsg* msg = m_pCurLinkCheckMsg;
    int rc = 0;
    if (msg->m_SigResp.Status == 0) {
        rc = ConstructSignatureTagNBO(static_cast<uint32_t>(afId), header);
    } else {
        rc = m_pSignatureQuery != nullptr ? m_pSignatureQuery->BuildSignatureTagHeader(static_cast<uint32_t>(afId), header)
                                          : -1;
    }
    if (rc != 0) {
        DMLOG_AS(kFn, 1, "%s: [ERROR] Cannot build the signature tag of an object read", kFn);
        SetErrorString("**ERROR** Readless copy: the signature tag of an object read could not be built.");
        setErrorCode(kErrLinkCheck);
        return -1;
    }
    if (DmConvertFromNtoHTagHeader(&host, reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(header), 2, kFn, afId) != 0) {
        return -1;
    }
    // The data handed out must be the whole object the link names: the signature
    // stands for exactly that many bytes at the destination.
    CPrimaryRecord linkPrimary = msg->m_LinkHdr.Primary;
    ConvertByteOrder(&linkPrimary);
    if (m_ullReadlessLinkSize != 0 && m_ullReadlessLinkSize != linkPrimary.Size) {
        DMLOG_AS(kFn, 1, "[ERROR] Link Size mismatched with actual read size [Link size - %llu] [Read - %llu] [p.id - %llu]",
                 static_cast<unsigned long long>(m_ullReadlessLinkSize), static_cast<unsigned long long>(linkPrimary.Size),
                 static_cast<unsigned long long>(linkPrimary.Id));
        return FailDamagedData("**ERROR** Readless copy: an object's data does not match the size of its link.");
    }
    m_ullReadlessLinkSize = 0;
    if (!OnPlSiEnd(endData)) return -1;
    if (m_bCrc32OnMedia) std::memcpy(m_LastTagHeaderNBO, header, kTagHeaderSize);
    return 0;
}

int DataMoverSingleInstancer::ApplySignatureQueryTagRules(char* header, tag_header_t& host, int afId) {
    static const char* const kFn = "DataMoverSingleInstancer::ReadTagHeader";
    const size_t flagsAt = offsetof(_PIPE_LINE_TAG_HEADER, flags);
    if (m_bProcessingLink && m_pCurLinkCheckMsg != nullptr && !m_bSeekInsideLink) {
        // The writer stores these tags as the data of the signature that follows them.
        if (host.buf_type != PL_DATA) {
            DMLOG_AS(kFn, 1, "[ERROR] expected data tag while processing link but received- %x (%u)]", host.buf_type,
                     host.buf_type);
            return FailDamagedData("**ERROR** Readless copy: an object holds a tag that is not data.");
        }
        m_ullReadlessLinkSize += TagDataSize(host);
        host.flags |= 0x20u;
        TlStoreBE32(header + flagsAt, host.flags);
        return 0;
    }
    // Dedup-able data without its signature: the writer must not gather it for one.
    if (host.buf_type == PL_DATA && (host.flags & 0x5u) != 0) {
        CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(afId);
        if (m_bSeekInsideLink || (af != nullptr && af->HasLinks)) {
            host.flags &= ~0x5u;
            TlStoreBE32(header + flagsAt, host.flags);
        }
    }
    return 0;
}
