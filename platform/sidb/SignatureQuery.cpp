/*
 * Keeps a first-in, first-out queue of question handles over a database client and turns each
 * reply into a response record or tag bytes. Initialize must connect the client first;
 * QuerySignaturesAsync then fills the queue, and take, behind both ways of fetching answers,
 * empties it from the front. One object's calls are serialized by m_cs, while the quit flag has
 * its own mutex so it can be set during a wait. Batching settings and statistics are shared by the
 * whole process under g_mutex, which is taken briefly, sometimes while m_cs is held. The tag
 * builders touch no object state and work without Initialize.
 */
#include "platform/sidb/SignatureQuery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/TlByteOrder.h"
#include "platform/perf/JobPerfCounters.h"
#include "platform/site/Site.h"
#include "platform/util/Clock.h"

namespace {

// Job performance counters of the library are texts shown as they are.
constexpr uint32_t kSigQueryPerfTextCounterType = 10002;

struct Batching {
    uint32_t maxBatch = 0;
    // Read once, when an object is made, so a new seed does not affect existing objects; maxBatch
    // and random are read again at each take of ready answers.
    uint64_t seed = 0;
    bool random = false;
};

std::mutex g_mutex;
Batching g_batching;
vh::sidb::SignatureQueryStats g_stats;

// Runs f with g_mutex held. The mutex is not recursive, so f must not call batching() or the
// public statistics functions.
template <class F>
void stats(F f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    f(g_stats);
}

Batching batching() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_batching;
}

// The tag header of a client-side signature tag, in the pipeline's layout: magic at 0,
// buffer type at 32, buffer size at 36, archive file at 48; big-endian words.
constexpr size_t kTagHeaderSize = 96;
constexpr uint32_t kCLDedupTagType = 0x142;
constexpr size_t kAnswerSize = sizeof(SIDBQueryAndInsertSignaturesResponseParam);
// Step of a wait for every answer: the clock is read again after each.
constexpr int64_t kWaitStepMs = 50;

void put32(unsigned char* p, uint32_t v) {
    const uint32_t n = TlHostToNet32(v);
    std::memcpy(p, &n, sizeof(n));
}

// Swaps every multi-byte field in place. Inserted, Status and the byte arrays have no byte order
// and stay as they are. A second call would undo the first, so call it once, just before the bytes
// are copied out.
void toNetworkOrder(SIDBQueryAndInsertSignaturesResponseParam& r) {
    ConvertByteOrder(&r.Primary);
    ConvertByteOrder(&r.Secondary);
    r.ModeAndFlags = TlHostToNet32(r.ModeAndFlags);
    r.CommitValue = TlHostToNet64(r.CommitValue);
    r.CommitThreshold = TlHostToNet32(r.CommitThreshold);
    r.CommitWord = TlHostToNet32(r.CommitWord);
    r.CommitWord2 = TlHostToNet32(r.CommitWord2);
}

}  // namespace

CSignatureQuery::CSignatureQuery() : m_client(new CSIDBClientApi()) {
    Batching b = batching();
    m_random.seed(b.seed);
    stats([](vh::sidb::SignatureQueryStats& s) {
        ++s.alive;
        ++s.made;
    });
}

CSignatureQuery::~CSignatureQuery() {
    stats([](vh::sidb::SignatureQueryStats& s) { --s.alive; });
}

// Settings are stored and m_initialized is set only after the connection succeeds, so a failed
// first call leaves the object refusing questions.
int CSignatureQuery::Initialize(_stSQueryInitParameters* params) {
    TlCriticalSectionLock lock(&m_cs);
    if (params == nullptr) return kSigQueryNotInitialized;
    if (int fault = vh::site::Fault("sigquery.init")) return fault;
    int rc = m_client->ConnectByEngineId(params->EngineId);
    if (rc != 0) return rc;
    m_client->SetJobId(params->JobId);
    m_engineId = params->EngineId;
    m_commitThreshold = params->CommitThreshold;
    m_initialized = true;
    stats([](vh::sidb::SignatureQueryStats& s) { ++s.initialized; });
    return 0;
}

// Queued handles belong to the old client, so queue and client go together. The question and
// answer totals survive, and a new Initialize is needed before asking again.
int CSignatureQuery::Release() {
    TlCriticalSectionLock lock(&m_cs);
    // Outstanding answers are dropped: a fresh client forgets them.
    m_outstanding.clear();
    m_client.reset(new CSIDBClientApi());
    m_initialized = false;
    stats([](vh::sidb::SignatureQueryStats& s) { ++s.released; });
    return 0;
}

int CSignatureQuery::QuerySignaturesAsync(const std::vector<SIDBQueryAndInsertSignaturesRequestParam>& requests) {
    TlCriticalSectionLock lock(&m_cs);
    if (!m_initialized) return kSigQueryNotInitialized;
    if (int fault = vh::site::Fault("sigquery.query")) return fault;
    std::vector<Question> sent;
    for (const SIDBQueryAndInsertSignaturesRequestParam& r : requests) {
        Question q;
        q.requestId = r.RequestId;
        q.asked = r.Primary;
        int rc = m_client->SubmitAsync(CSIDBClientApi::AsyncKind::LinkCheck, r.Primary, CSecondaryRecord(), 0,
                                      q.handle);
        if (rc != 0) return rc;
        sent.push_back(q);
    }
    // Questions join the queue only once all submissions were accepted, so a refused one leaves
    // the queue and totals unchanged.
    for (const Question& q : sent) m_outstanding.push_back(q);
    m_questions += sent.size();
    const int n = static_cast<int>(sent.size());
    stats([n](vh::sidb::SignatureQueryStats& s) { s.questions += n; });
    return 0;
}

// Valid only for a reply that was received with code 0. The secondary record and commit fields
// keep their zero defaults in both cases, and a question not held gets back its own record, which
// is why Question keeps a copy.
_SignatureRespParam CSignatureQuery::answerOf(const Question& q, const SIDBAsyncReply& reply) const {
    _SignatureRespParam a;
    a.SetRequestId(q.requestId);
    if (reply.exists) {
        a.Inserted = 0;
        a.Status = kSigQueryStatusHeld;
        a.Primary = reply.primary;
    } else {
        a.Inserted = 1;
        a.Status = 0;
        a.Primary = q.asked;
    }
    return a;
}

int CSignatureQuery::take(std::vector<_SignatureRespParam>& answers, bool all, const char* fault) {
    TlCriticalSectionLock lock(&m_cs);
    if (!m_initialized) return kSigQueryNotInitialized;
    if (int rc = vh::site::Fault(fault)) return rc;
    size_t limit = m_outstanding.size();
    if (!all) {
        Batching b = batching();
        if (b.random) {
            // Draws from 0 to top inclusive: maxBatch 4 gives 0 to 4, and maxBatch 0 with 3
            // outstanding gives 0 to 3. The limit counts outstanding questions, so fewer answers
            // come out when the front one is not ready.
            const uint64_t top = b.maxBatch != 0 ? b.maxBatch : limit;
            limit = static_cast<size_t>(m_random() % (top + 1));
        } else if (b.maxBatch != 0 && b.maxBatch < limit) {
            limit = b.maxBatch;
        }
    }
    // Taking every answer waits for them, within the bound of every wait for the
    // store, in steps so that a quit ends the wait.
    const int64_t deadline = vh::clk::NowMs() + static_cast<int64_t>(kSIDBMaxWaitSec) * 1000;
    int taken = 0;
    int rc = 0;
    while (!m_outstanding.empty() && static_cast<size_t>(taken) < limit) {
        Question q = m_outstanding.front();
        SIDBAsyncReply reply;
        // Polls without waiting, and only the front question: a later one that is ready stays
        // behind it, which keeps the answers in order.
        int r = m_client->ReceiveAsync(q.handle, 0, reply);
        if (r == kSIDBErrNotReady) {
            // Leaves with rc still 0, so a caller sees a quit as success with fewer answers; the
            // unanswered questions stay queued.
            if (!all || quitting()) break;
            const int64_t left = deadline - vh::clk::NowMs();
            if (left <= 0) {
                rc = r;   // not in within the bounded wait
                break;
            }
            // The last step is shortened to the time left: with 20 ms remaining it waits 20, not
            // 50.
            if (waitUnlessQuit(static_cast<uint64_t>(std::min<int64_t>(left, kWaitStepMs)))) break;
            continue;
        }
        // A received reply uses up its question even when it carries an error. The answers
        // appended before that error stay in the caller's vector and are still counted.
        m_outstanding.pop_front();
        if (r != 0) {
            rc = r;
            break;
        }
        answers.push_back(answerOf(q, reply));
        ++taken;
    }
    m_answers += static_cast<uint64_t>(taken);
    stats([taken](vh::sidb::SignatureQueryStats& s) { s.answers += taken; });
    return rc;
}

int CSignatureQuery::GetQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers) {
    return take(answers, false, "sigquery.response");
}

int CSignatureQuery::GetPendingQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers) {
    return take(answers, true, "sigquery.pending");
}

int CSignatureQuery::QuerySignatures(const SIDBQueryAndInsertSignaturesRequestParam& request,
                                     _SignatureRespParam& answer) {
    // The calls below take m_cs again on the same thread, so this relies on the lock being
    // re-entrant. Holding it throughout keeps another thread's question from slipping in between.
    TlCriticalSectionLock lock(&m_cs);
    // Answers leave in order: this one would wait behind every outstanding question.
    if (m_initialized && !m_outstanding.empty()) return kSIDBErrInvalidArgument;
    int rc = QuerySignaturesAsync({request});
    if (rc != 0) return rc;
    std::vector<_SignatureRespParam> answers;
    rc = take(answers, true, "sigquery.pending");
    if (rc != 0) return rc;
    // Reached when a quit ended the wait; the question is then still outstanding.
    if (answers.empty()) return kSIDBErrNotReady;
    answer = answers.front();
    return 0;
}

int CSignatureQuery::Commit() { return 0; }

int CSignatureQuery::BuildCLDedupSignatureData(const _SignatureRespParam& answer, char* buffer, uint32_t size) {
    if (buffer == nullptr || size < kAnswerSize) return kSIDBErrInvalidArgument;
    // Works on a copy, so the caller's answer stays in host order with its request id.
    SIDBQueryAndInsertSignaturesResponseParam r = answer;
    // The first word carried the request id inside the library; in the tag it is the
    // mode word, which for an answer of the store names no mode.
    r.ModeAndFlags = 0;
    toNetworkOrder(r);
    std::memcpy(buffer, &r, kAnswerSize);
    return 0;
}

// The caller must provide 96 bytes, as no size is passed to check.
int CSignatureQuery::BuildSignatureTagHeader(uint32_t archFileId, char* header) {
    if (header == nullptr) return kSIDBErrInvalidArgument;
    unsigned char* h = reinterpret_cast<unsigned char*>(header);
    std::memset(h, 0, kTagHeaderSize);
    // Seven characters and the terminating zero fill the 8 bytes.
    std::memcpy(h, "TAGHD01", 8);
    put32(h + 32, kCLDedupTagType);
    put32(h + 36, static_cast<uint32_t>(kAnswerSize));
    put32(h + 48, archFileId);
    return 0;
}

int CSignatureQuery::BuildFirstTagData(uint32_t commitThreshold, char* buffer, uint32_t size) {
    if (buffer == nullptr || size < kAnswerSize) return kSIDBErrInvalidArgument;
    // Starts from all-zero defaults, so only the four threshold bytes at offset 216 can be
    // non-zero.
    SIDBQueryAndInsertSignaturesResponseParam r;
    r.CommitThreshold = commitThreshold;
    toNetworkOrder(r);
    std::memcpy(buffer, &r, kAnswerSize);
    return 0;
}

uint32_t CSignatureQuery::GetOutstandingCount() {
    TlCriticalSectionLock lock(&m_cs);
    return static_cast<uint32_t>(m_outstanding.size());
}

uint32_t CSignatureQuery::DiscardReady() {
    TlCriticalSectionLock lock(&m_cs);
    if (!m_initialized) return 0;
    uint32_t n = 0;
    while (!m_outstanding.empty()) {
        SIDBAsyncReply reply;
        // Anything but "not ready" is dropped and counted, failed replies included. These drops do
        // not enter m_answers.
        if (m_client->ReceiveAsync(m_outstanding.front().handle, 0, reply) == kSIDBErrNotReady) break;
        m_outstanding.pop_front();
        ++n;
    }
    return n;
}

int CSignatureQuery::UpdatePerfCounters(_JobPerfCounterCollection* collection, unsigned int value) {
    if (collection == nullptr) return -1;
    TlCriticalSectionLock lock(&m_cs);
    // The fixed text takes 41 characters and two 64-bit numbers at most 20 each, so 82 bytes with
    // the terminator fit.
    char text[96];
    std::snprintf(text, sizeof text, "Signature query: questions [%llu], answers [%llu]",
                  static_cast<unsigned long long>(m_questions), static_cast<unsigned long long>(m_answers));
    return TLJobPerfManager::AddPerfCounter(collection, value, kSigQueryPerfTextCounterType, m_questions, m_answers, 0,
                                            text);
}

// Must not take m_cs, which a pending take holds for its whole wait. Setting the flag under
// m_quitMutex keeps the waiter from missing the notification. Release does not clear the flag, so
// later pending takes do not wait either.
int CSignatureQuery::SetQuitFlag() {
    {
        std::lock_guard<std::mutex> lock(m_quitMutex);
        m_quit = true;
    }
    m_quitCv.notify_all();
    stats([](vh::sidb::SignatureQueryStats& s) { ++s.quits; });
    return 0;
}

bool CSignatureQuery::quitting() {
    std::lock_guard<std::mutex> lock(m_quitMutex);
    return m_quit;
}

bool CSignatureQuery::waitUnlessQuit(uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_quitMutex);
    return vh::clk::WaitFor(lock, m_quitCv, ms, [this] { return m_quit; });
}

CSignatureQuery* GetSignatureQuery() {
    if (vh::site::Fault("sigquery.create")) return nullptr;
    try {
        return new (std::nothrow) CSignatureQuery();
    } catch (const char*) {
        return nullptr;   // its lock body could not be made
    }
}

namespace vh {
namespace sidb {

void SetSignatureQueryBatching(uint32_t maxBatch, uint64_t seed, bool random) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_batching.maxBatch = maxBatch;
    g_batching.seed = seed;
    g_batching.random = random;
}

SignatureQueryStats GetSignatureQueryStats() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_stats;
}

void ResetSignatureQueryStats() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Carried over because destructors still count down: with 2 objects alive, a reset to zero
    // would end at -2 once both are deleted.
    const int alive = g_stats.alive;
    g_stats = SignatureQueryStats();
    g_stats.alive = alive;
}

}  // namespace sidb
}  // namespace vh
