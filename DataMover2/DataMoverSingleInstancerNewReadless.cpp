// New readless copy: the reading mover of an auxiliary copy asks the destination's
// deduplication store, through the signature query library, whether it holds each link's
// object, and serves the answers to its tag reader as link-check messages, so the reader
// treats them as it treats the answers of the link-check ring. Also the host's questions
// (may this copy be readless, is it on) and the reporter of readless failures.
//
// Every link the reader submits gets exactly one answer: while no query is ready (a
// synthetic full, or an initialisation that failed) a link is answered at once as "not
// held", so its data is read and nothing waits for an answer that cannot come.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlByteOrder.h"
#include "platform/jm/JobManager.h"
#include "platform/mm/MMDedupInfoRecords.h"
#include "platform/mm/MediaManager.h"
#include "platform/sidb/SignatureQuery.h"

namespace {

constexpr int kReadlessMsgBase = 0x52000000;
constexpr EvMessageType kReadlessEventType = 300;

struct ReadlessReason {
    int error;
    int msg;     // message id - 0x52000000
    bool db;     // a failure of the deduplication database itself
};

// Job message of each error number of the signature query and the database.
const ReadlessReason kReadlessReasons[] = {
    {53001, 172, true}, {53002, 173, true}, {53004, 174, true}, {53005, 175, true}, {53006, 176, true},
    {53007, 178, true}, {53008, 179, true}, {53010, 180, true}, {53011, 181, true}, {53013, 177, true},
    {53021, 182, true}, {53023, 183, true}, {53030, 205, true}, {53036, 184, true}, {53037, 198, true},
    {53038, 199, true}, {53039, 200, true}, {53040, 201, true}, {53041, 202, true}, {53042, 203, true},
    {53043, 204, true}, {53044, 205, true}, {53045, 206, true}, {53046, 207, true}, {53047, 208, true},
    {53048, 209, true}, {53049, 210, true}, {53090, 211, true}, {53200, 185, false}, {53201, 186, false},
    {53202, 187, false}, {53203, 188, false}, {53204, 189, false}, {53205, 190, false}, {53206, 191, false},
    {53207, 192, false}, {53208, 193, false}, {53209, 194, false}, {53219, 195, false},
};

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

void readlessPendingReasonOf(int error, int& msgId, bool& dbError) {
    for (const ReadlessReason& r : kReadlessReasons) {
        if (r.error == error) {
            msgId = kReadlessMsgBase + r.msg;
            dbError = r.db;
            return;
        }
    }
    if (error >= 53001 && error <= 53199) {
        msgId = kReadlessMsgBase + 163;
        dbError = true;
    } else if (error >= 53200 && error <= 53224) {
        msgId = kReadlessMsgBase + 161;
        dbError = false;
    } else {
        msgId = kReadlessMsgBase + 147;
        dbError = false;
    }
}

}  // namespace

bool DataMoverSingleInstancer::IsReadlessEnabled() { return m_bReadlessMode; }

int DataMoverSingleInstancer::useReadlessDedupe(uint32_t jobId, int32_t copyId, int32_t streamReaderId,
                                                bool& useReadless, uint32_t& cacheDBSize, bool& highLatency,
                                                uint32_t& propertyWord) {
    static const char* const kTag = "DataMoverSingleInstancer::useReadlessDedupe";
    useReadless = false;
    MLMMessageInstance channel(static_cast<int64_t>(jobId));
    if (channel.Init(2) != 0) {
        TLlog(m_pLogDef, 1, "%s:[error]MM-Connection failed", kTag);
        return -1;
    }
    TLMMIdxSIDBStoreInfo mm(&channel);
    MMIdxSIDBPropertiesReq req;
    req.copyId = static_cast<uint32_t>(copyId);
    req.jobId = jobId;
    req.streamReaderId = static_cast<uint32_t>(streamReaderId);
    MMIdxSIDBPropertiesResp resp;
    if (mm.getDedupInfo(req, resp) != 0) {
        TLlog(m_pLogDef, 1, "%s:[error]Get SIDB Info failed for CopyId - %u jobId - %u streamReaderId - %u", kTag,
              static_cast<unsigned>(copyId), jobId, static_cast<unsigned>(streamReaderId));
        return -1;
    }
    const uint32_t options = resp.OptionWord();
    propertyWord = resp.PropertyWord();
    cacheDBSize = resp.CacheDBSize();
    highLatency = (options & kMMDedupOptHighLatency) != 0;
    bool useCacheDB = false;
    if ((options & kMMDedupOptReadlessOff) == 0) {
        useReadless = (options & kMMDedupOptReadless) != 0;
        useCacheDB = (options & kMMDedupOptCacheDB) != 0;
    }
    if (!useReadless) {
        useCacheDB = false;
        highLatency = false;
    }
    if (!useCacheDB)
        cacheDBSize = 0;
    else if (cacheDBSize < 1024)
        cacheDBSize = 1024;
    TLlog(m_pLogDef, 1, "%s:[bUseReadless - %s] [USe CacheDb - %s] [Cache-DB size - %u] [Highlatency - %s]", kTag,
          yesNo(useReadless), yesNo(useCacheDB), cacheDBSize, yesNo(highLatency));
    return 0;
}

int DataMoverSingleInstancer::InitializeSignatureQuery(bool& newReadless) {
    static const char* const kTag = "DataMoverSingleInstancer::InitializeSignatureQuery";
    const int jobType = GetJobType(m_jobContext.jobId);
    if (jobType == 14 || jobType == 114) {
        TLlog(m_pLogDef, 1, "%s[called for Synthfull. nothing to do, returnig....]", kTag);
        return 0;
    }
    TLlog(m_pLogDef, 1, "%s[initializing] [Restore Type - %u]", kTag, static_cast<unsigned>(m_nRestoreTypeIndex));
    // A query left from an earlier call is not reused: it is released first.
    UninitializeSignatureQuery();
    {
        // A quit may come from another thread at any time: it finds the query, or none.
        TlCriticalSectionLock lock(&m_csSigQuery);
        TlCriticalSectionLock object(&m_csSigQueryObject);
        m_pSignatureQuery = GetSignatureQuery();
        if (m_pSignatureQuery != nullptr && CheckQuitFlag()) m_pSignatureQuery->SetQuitFlag();
    }
    if (m_pSignatureQuery == nullptr) {
        TLlog(m_pLogDef, 1, "%s:[ERROR] CSignatureQuery instantiation failed. ", kTag);
        return -1;
    }
    m_bSigQueryFlush = false;
    if (m_bHighLatency && !m_bUseCacheDB) {
        TLlog(m_pLogDef, 1,
              "%s: Found High-latency is enabled and Cache-DB is disabled.  [ Invalid combination. So Disbling "
              "High-latency]",
              kTag);
        m_bHighLatency = false;
    }
    _stSQueryInitParameters params;
    if (m_bHighLatency) {
        unsigned long threshold = 0;
        if (getNumberFromReg("Varnhold", "CLDEDUPSIDBCommitThreshold", threshold) && threshold != 0)
            m_uHLCommitThreshold = static_cast<uint32_t>(threshold);
        TLlog(m_pLogDef, 1, "%s: Disabling SIDB-Lookup and setting SIDBCommitThreshold [ %u ]", kTag,
              m_uHLCommitThreshold);
        m_uHLCommitThreshold += 100;
        params.CommitThreshold = m_uHLCommitThreshold;
    }
    std::vector<unsigned char> scratch(kSigQueryScratchSize);
    params.Word0 = 0;
    params.ClientName = m_sVarnholdClientName.c_str();
    params.UseCacheDB = m_bUseCacheDB ? 1 : 0;
    params.DBLookup = m_bHighLatency ? 0 : 1;
    params.CacheDBSize = m_uCacheDBSize;
    params.CopyId = static_cast<uint32_t>(m_nSecondCopyId);
    params.JobId = m_jobContext.jobId;
    params.StreamId = m_jobContext.RCID;
    params.Word9 = 0;
    params.TimeoutSec = 1800;
    params.EngineId = m_uCurEngineId;
    params.Scratch = scratch.data();
    m_bSigQueryReady = false;
    const int rc = m_pSignatureQuery->Initialize(&params);
    if (rc == 0) {
        m_uPendingSigQueries = 0;
        m_uNextSigQueryId = 0;
        m_bSigQueryReady = true;
        return 0;
    }
    // The query is of no further use either way: it is deleted now rather than kept
    // unreleased until the mover goes.
    {
        TlCriticalSectionLock lock(&m_csSigQuery);
        TlCriticalSectionLock object(&m_csSigQueryObject);
        delete m_pSignatureQuery;
        m_pSignatureQuery = nullptr;
    }
    if (rc == kSigQueryNotAvailable) {
        TLlog(m_pLogDef, 1, "New-Readless is disabled here... ");
        newReadless = false;
        return 0;
    }
    TLlog(m_pLogDef, 1, "[ERROR]Iitializing CSignatureQuery Failed. ");
    setErrorCode(rc);
    return -1;
}

int DataMoverSingleInstancer::SubmitLinkForSignatureQuery(char* tagNBO, SILinkHdr* link) {
    static const char* const kTag = "DataMoverSingleInstancer::SubmitLinkForSignatureQuery";
    TlCriticalSectionLock lock(&m_csSigQuery);
    _QueryMessageProp prop;
    prop.RequestId = m_uNextSigQueryId++;
    std::memcpy(&prop.TagHdr, tagNBO, sizeof(prop.TagHdr));
    std::memcpy(&prop.LinkHdr, link, sizeof(prop.LinkHdr));

    CPrimaryRecord linkPrimary = link->Primary;
    ConvertToHostByteOrder(&linkPrimary);
    if (!m_bSigQueryReady) {
        // Nobody can answer: the link is answered here as not held, so the reader reads
        // its data, in its turn among the links before and after it.
        _SignatureRespParam answer;
        answer.SetRequestId(prop.RequestId);
        answer.Inserted = 1;
        answer.Status = 0;
        answer.Primary = linkPrimary;
        m_lstQueryProps.push_back(prop);
        m_lstSigResponses.push_back(answer);
        return 0;
    }

    SIDBQueryAndInsertSignaturesRequestParam req;
    req.RequestId = prop.RequestId;
    req.Primary.Flags = (linkPrimary.Flags & 0xF) | 0x40;
    req.Primary.BackupTime = static_cast<uint32_t>(std::time(nullptr));
    std::memcpy(req.Primary.Signature, linkPrimary.Signature, sizeof(req.Primary.Signature));
    req.Primary.AFileId = static_cast<uint32_t>(m_iCurArchFileId);
    req.Primary.TagHdrs = linkPrimary.TagHdrs;
    req.Primary.LogicalSize = linkPrimary.LogicalSize;
    req.Primary.Size = linkPrimary.Size;
    req.Tail[0] = 1;
    const int rc = m_pSignatureQuery->QuerySignaturesAsync({req});
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s:[ERROR]QuerySignaturesAsync Failed (%u)", kTag, static_cast<unsigned>(rc));
        char text[200];
        std::snprintf(text, sizeof(text),
                      "**ERROR** Readless copy: a link could not be sent to the destination's database. Error [%d]", rc);
        ReportReadlessFailure(true, rc, text, rc);
        return -1;
    }
    m_lstQueryProps.push_back(prop);
    ++m_uPendingSigQueries;
    return 0;
}

int DataMoverSingleInstancer::collectSignatureAnswers(bool all, const char* tag) {
    if (!m_bSigQueryReady || m_pSignatureQuery == nullptr) return 0;
    std::vector<_SignatureRespParam> answers;
    const int rc = all ? m_pSignatureQuery->GetPendingQuerySignaturesResponse(answers)
                       : m_pSignatureQuery->GetQuerySignaturesResponse(answers);
    // Answers taken before a failure are kept: they belong to links already submitted.
    for (const _SignatureRespParam& a : answers) m_lstSigResponses.push_back(a);
    const uint32_t n = static_cast<uint32_t>(answers.size());
    m_uPendingSigQueries = n < m_uPendingSigQueries ? m_uPendingSigQueries - n : 0;
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "[%s][ERROR] Get Query Signatures Response failed [%d]", tag, rc);
        char text[200];
        std::snprintf(text, sizeof(text),
                      "**ERROR** Readless copy: the answers of the destination's database could not be taken. Error [%d]",
                      rc);
        ReportReadlessFailure(true, rc, text, rc);
        return rc;
    }
    if (all && m_uPendingSigQueries != 0) return failAnswersOutstanding(tag);
    return 0;
}

int DataMoverSingleInstancer::failAnswersOutstanding(const char* tag) {
    // The query stopped waiting with questions unanswered, as it does when the mover is
    // told to quit. Serving on would hand out the tag held back behind those links
    // before their objects, and so leave them out of the copy: the read ends here.
    const bool quitting = CheckQuitFlag();
    TLlog(m_pLogDef, 1, "[%s][ERROR] Stopped waiting with [%u] answers outstanding. Quit [%d]", tag,
          m_uPendingSigQueries, quitting ? 1 : 0);
    char text[240];
    std::snprintf(text, sizeof(text),
                  "**ERROR** Readless copy: %s while [%u] answers of the destination's database were outstanding.",
                  quitting ? "the copy was asked to stop" : "the signature query stopped waiting",
                  m_uPendingSigQueries);
    // A quitting mover sets no pending cause: the stop was asked for. Met on the
    // read-ahead thread, the failure travels with the link to the mover's thread.
    ReportReadlessFailure(true, kSIDBErrNotReady, text, kSIDBErrNotReady);
    return kSIDBErrNotReady;
}

int DataMoverSingleInstancer::GetResponseSignatureQuery() {
    TlCriticalSectionLock lock(&m_csSigQuery);
    return collectSignatureAnswers(false, "DataMoverSingleInstancer::GetResponseSignatureQuery");
}

int DataMoverSingleInstancer::GetPendingResponseSignatureQuery() {
    return collectSignatureAnswers(true, "DataMoverSingleInstancer::GetPendingResponseSignatureQuery");
}

int DataMoverSingleInstancer::GetQueryPropFromList(uint32_t requestId, _QueryMessageProp& prop) {
    for (auto it = m_lstQueryProps.begin(); it != m_lstQueryProps.end(); ++it) {
        if (it->RequestId == requestId) {
            prop = *it;
            m_lstQueryProps.erase(it);
            return 0;
        }
    }
    TLlog(m_pLogDef, 1, "[%s] [ERROR] Prop not found in the Msg-Prop list (%u)",
          "DataMoverSingleInstancer::GetQueryPropFromList", requestId);
    return -1;
}

int DataMoverSingleInstancer::CheckSignatureQueryresponse(CAsyncLinkCheckMsg*& msg) {
    static const char* const kTag = "DataMoverSingleInstancer::CheckSignatureQueryresponse";
    if (!m_bReadlessMode) return 0;
    int rc = 0;
    if (!m_bSigQueryFlush && m_uPendingSigQueries < m_uLookAheadLinkSlots) {
        rc = GetResponseSignatureQuery();
    } else {
        rc = GetPendingResponseSignatureQuery();
        m_bSigQueryFlush = false;
    }
    if (rc != 0) {
        msg = nullptr;
        TLlog(m_pLogDef, 1, "%s:[ERROR] Async Link Check failed", kTag);
        return -1;
    }
    if (m_lstSigResponses.empty()) {
        msg = nullptr;
        return 0;
    }
    const _SignatureRespParam answer = m_lstSigResponses.front();
    m_lstSigResponses.pop_front();
    _QueryMessageProp prop;
    if (GetQueryPropFromList(answer.RequestId(), prop) != 0) {
        msg = nullptr;
        TLlog(m_pLogDef, 1, "%s:[ERROR] Query Message detail not found - %u", kTag, answer.RequestId());
        return -1;
    }
    m_SigRespMsg.uExists = (answer.Inserted == 0 || answer.Status == kSigQueryStatusHeld) ? 1 : 0;
    m_SigRespMsg.m_QueryRec = answer.Primary;
    m_SigRespMsg.m_SigResp = answer;
    std::memcpy(&m_SigRespMsg.m_TagHdr, &prop.TagHdr, sizeof(m_SigRespMsg.m_TagHdr));
    std::memcpy(&m_SigRespMsg.m_LinkHdr, &prop.LinkHdr, sizeof(m_SigRespMsg.m_LinkHdr));
    msg = &m_SigRespMsg;
    return 1;
}

bool DataMoverSingleInstancer::MarkSignatureQueryForFlush() {
    // Answers already collected but not yet served count as well: the reader must serve
    // them before it passes on the tag it holds back.
    if (m_bReadlessMode && (m_uPendingSigQueries != 0 || !m_lstSigResponses.empty())) {
        m_bSigQueryFlush = true;
        return true;
    }
    return false;
}

int DataMoverSingleInstancer::CleanupSignatureQuery() {
    if (DiscardSignatureQueryAnswers() != 0) return -1;
    m_pCurLookAheadLink = nullptr;
    return 0;
}

int DataMoverSingleInstancer::DiscardSignatureQueryAnswers() {
    TlCriticalSectionLock lock(&m_csSigQuery);
    if (GetPendingResponseSignatureQuery() != 0) {
        TLlog(m_pLogDef, 1, "%s:[ERROR] GetPendingResponseSignatureQuery failed",
              "DataMoverSingleInstancer::CleanupSignatureQuery");
        return -1;
    }
    m_lstSigResponses.clear();
    m_lstQueryProps.clear();
    return 0;
}

int DataMoverSingleInstancer::UninitializeSignatureQuery() {
    TlCriticalSectionLock lock(&m_csSigQuery);
    TlCriticalSectionLock object(&m_csSigQueryObject);
    if (m_pSignatureQuery != nullptr) {
        if (m_bSigQueryReady) m_pSignatureQuery->Release();
        delete m_pSignatureQuery;
        m_pSignatureQuery = nullptr;
    }
    m_bSigQueryReady = false;
    return 0;
}

void DataMoverSingleInstancer::SetPendingReasonReadless(int error) {
    if (CheckQuitFlag()) {
        TLlog(m_pLogDef, 1, "%s: Quiting Data-Mover, Pending cause (error - %u) is not being set ",
              "SetReadlessPendingReason1", static_cast<unsigned>(error));
        return;
    }
    TLlog(m_pLogDef, 1, "%s: Set Pending cause error - %u ", "SetReadlessPendingReason1",
          static_cast<unsigned>(error));
    int msgId = 0;
    bool dbError = false;
    readlessPendingReasonOf(error, msgId, dbError);
    SetPendingReasonReadless(msgId, dbError, dbError ? static_cast<uint32_t>(m_nSecondCopyId) : 0);
}

void DataMoverSingleInstancer::SetPendingReasonReadless(int msgId, bool dbError, uint32_t copyId) {
    static const char* const kTag = "SetReadlessPendingReason";
    if (CheckQuitFlag()) {
        TLlog(m_pLogDef, 1, "%s: Quiting Data-Mover, Pending cause (error - %u) is not being set ", kTag,
              static_cast<unsigned>(msgId));
        return;
    }
    if (!dbError) {
        TLlog(m_pLogDef, 1, "%s: Set Pending cause Cache-DB error - %u (%u)", kTag, static_cast<unsigned>(msgId),
              copyId);
        SetJobPendingReason(msgId, kReadlessEventType, m_jobContext.jobId, nullptr);
        return;
    }
    // A failure of the destination's database fails this mover as any other pending
    // reason does, even when the job manager cannot be told.
    m_bErrorOccured = true;
    m_nPendingReason = msgId;
    char host[1024] = {};
    if (!TLPlatformInfo::getVarnholdQHHostName(host, sizeof(host))) {
        TLlog(m_pLogDef, 1, "%s Set job pending-reason failed [platform tyoe: %u][Msg-ID - %u]", kTag, 2u,
              static_cast<unsigned>(msgId));
        return;
    }
    TLJobClient client;
    if (!client.init(host, TLS_PLATFORMTYPE, m_jobContext.jobId)) {
        TLlog(m_pLogDef, 1, "%s Init JobClient failed[QH - %s][platformType - %u][Job-Id - %llu] [Msg-ID - %u]", kTag,
              host, 2u, static_cast<unsigned long long>(m_jobContext.jobId), static_cast<unsigned>(msgId));
        return;
    }
    TLlog(m_pLogDef, 1, "%s: Set Pending cause SIDBDB error - %u (%u)", kTag, static_cast<unsigned>(msgId), copyId);
    ArgumentInfo args;
    args << std::to_string(m_uCurEngineId).c_str();
    client.AppendArguments(args);
    TLlog(m_pLogDef, 1, "%s Setting job pending reason [Job-Id - %llu] [Msg-ID - %u]", kTag,
          static_cast<unsigned long long>(m_jobContext.jobId), static_cast<unsigned>(msgId));
    if (!client.setPendingCause(msgId, static_cast<const std::vector<long long>*>(nullptr), false, kReadlessEventType,
                                0, 0, 0, false, 0, 0, 0, 0))
        TLlog(m_pLogDef, 1,
              "%s Setting Job-Pending-Cause failed[QH - %s][platformType - %u][Job-Id - %llu] [Msg-ID - %u]", kTag,
              host, 2u, static_cast<unsigned long long>(m_jobContext.jobId), static_cast<unsigned>(msgId));
}
