// Signature query library: asks a deduplication store, asynchronously and in batches,
// whether it already holds objects with given signatures. A readless copy sends one
// question per link and serves the answers in the order they come back.
//
// This in-process library answers from the store of the site that the initialisation
// names by engine id (platform/site/SiteDedup.h), through its own database client, so
// the store's latency (SetDedupLatency) holds back every answer on the process clock.
// A question only looks: nothing is inserted and no reference is counted.
//   - Answers leave in the order the questions came. Taking the ready answers gives a
//     batch of random size (0 up to every ready one, at most the batch limit) drawn from
//     a seeded generator (SetSignatureQueryBatching), so callers see answers trickle in.
//     Taking the pending answers waits for all of them, until SetQuitFlag (from any
//     thread) ends the wait with what is ready.
//   - An answer: request id in the first word, inserted byte 0 and status byte 3 with
//     the store's primary record when held; inserted 1, status 0 and the question's
//     record when not held. Records in host order.
// Fault injection through the site (vh::site::Site::SetFault): "sigquery.create" (the
// factory answers null, whatever the code), "sigquery.init" (the initialisation answers
// the code; 12 means the library is not available here), "sigquery.query" (a sending is
// refused), "sigquery.response" and "sigquery.pending" (taking answers fails; the
// answers stay outstanding).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/base/TlCriticalSection.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBRecords.h"

struct _JobPerfCounterCollection;

// The initialisation answers this when the library cannot serve this host; the caller
// then asks the store another way.
constexpr int kSigQueryNotAvailable = 12;
constexpr int kSigQueryNotInitialized = 53106;   // (the client's invalid-argument code)

// What the initialisation is given, in the order the caller fills it.
struct _stSQueryInitParameters {
    uint64_t Word0 = 0;
    const char* ClientName = nullptr;
    uint8_t UseCacheDB = 0;
    uint8_t DBLookup = 1;            // ask the database (off in high-latency mode)
    uint32_t CacheDBSize = 0;
    uint32_t CopyId = 0;             // the copy whose store is asked
    uint64_t JobId = 0;
    int32_t StreamId = 0;
    uint32_t Word9 = 0;
    uint32_t CommitThreshold = 0;    // high-latency mode only; else 0
    uint32_t TimeoutSec = 1800;
    uint32_t EngineId = 0;           // the store to ask
    void* Scratch = nullptr;         // caller's scratch area, valid for the call only
};

// Size of the scratch area the caller lends the initialisation.
constexpr size_t kSigQueryScratchSize = 7848;

// One answer: laid out as the store's 240-byte signature response, whose first word
// carries the request id of the question.
struct _SignatureRespParam : SIDBQueryAndInsertSignaturesResponseParam {
    _SignatureRespParam() : SIDBQueryAndInsertSignaturesResponseParam() {}
    uint32_t RequestId() const { return ModeAndFlags; }
    void SetRequestId(uint32_t id) { ModeAndFlags = id; }
};
static_assert(sizeof(_SignatureRespParam) == 240, "an answer is 240 bytes");

// Status byte of a held answer.
constexpr uint8_t kSigQueryStatusHeld = 3;

class CSignatureQuery {
public:
    CSignatureQuery();
    virtual ~CSignatureQuery();
    CSignatureQuery(const CSignatureQuery&) = delete;
    CSignatureQuery& operator=(const CSignatureQuery&) = delete;

    // Connects to the store of `params->EngineId`: 0, 12 when not available here, or
    // the store's code.
    virtual int Initialize(_stSQueryInitParameters* params);
    // Drops every outstanding question and disconnects; the object may then be deleted.
    virtual int Release();
    // Sends the questions (each request's RequestId names it): 0, or the code of a
    // refused sending (then none of them is sent).
    virtual int QuerySignaturesAsync(const std::vector<SIDBQueryAndInsertSignaturesRequestParam>& requests);
    // Appends the answers that are ready, oldest first (a batch, possibly none).
    virtual int GetQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers);
    // Appends every outstanding answer, waiting for each.
    virtual int GetPendingQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers);
    // Asks one question and waits for its answer.
    virtual int QuerySignatures(const SIDBQueryAndInsertSignaturesRequestParam& request, _SignatureRespParam& answer);
    // Commits what the library holds for the high-latency mode (nothing here): 0.
    virtual int Commit();
    // The 240-byte data of a client-side signature tag (0x142) for a held link, in
    // network order, from its answer.
    virtual int BuildCLDedupSignatureData(const _SignatureRespParam& answer, char* buffer, uint32_t size);
    // The 96-byte tag header (network order) that replaces a held link or an object's
    // end tag: a client-side signature tag (type 0x142, 240 data bytes) of the archive
    // file `archFileId`.
    virtual int BuildSignatureTagHeader(uint32_t archFileId, char* header);
    // High-latency mode: the 240 data bytes of the first synthetic tag, a signature
    // response that carries only the commit threshold (network order).
    virtual int BuildFirstTagData(uint32_t commitThreshold, char* buffer, uint32_t size);
    // Questions sent and not yet taken.
    virtual uint32_t GetOutstandingCount();
    // Drops every answer that is ready without handing it out: the number dropped.
    virtual uint32_t DiscardReady();
    // Adds the library's job performance counter to `collection` (a text counter with
    // the questions sent and the answers handed out by this object), tagged with the
    // host's `value`: 0, or -1 without a collection.
    virtual int UpdatePerfCounters(_JobPerfCounterCollection* collection, unsigned int value);
    // Stops waiting: a pending take returns at once with what is ready.
    virtual int SetQuitFlag();

    bool IsInitialized() const { return m_initialized; }
    uint32_t EngineId() const { return m_engineId; }
    uint32_t CommitThreshold() const { return m_commitThreshold; }

private:
    struct Question {
        uint32_t requestId = 0;
        uint64_t handle = 0;
        CPrimaryRecord asked;
    };
    int take(std::vector<_SignatureRespParam>& answers, bool all, const char* fault);
    // Waits `ms` of clock time or until a quit: true when quit.
    bool waitUnlessQuit(uint64_t ms);
    bool quitting();
    _SignatureRespParam answerOf(const Question& q, const SIDBAsyncReply& reply) const;

    TlCriticalSection m_cs;       // the library may be called from more than one thread
    std::unique_ptr<CSIDBClientApi> m_client;
    std::deque<Question> m_outstanding;
    std::mt19937_64 m_random;
    bool m_initialized = false;
    // The quit comes from another thread while a take waits under m_cs: it has a lock
    // of its own.
    std::mutex m_quitMutex;
    std::condition_variable m_quitCv;
    bool m_quit = false;
    uint32_t m_engineId = 0;
    uint32_t m_commitThreshold = 0;
    uint64_t m_questions = 0;     // sent by this object
    uint64_t m_answers = 0;       // handed out by this object
};

// The library's factory: a new object (the caller deletes it), or null.
CSignatureQuery* GetSignatureQuery();

namespace vh {
namespace sidb {

// Batching of the answers of every query made after the call: a take of the ready
// answers hands out a random number of them, from 0 up to `maxBatch` (0: no limit),
// drawn from a generator seeded with `seed`. `maxBatch` 0 and `random` false hands out
// every ready answer (the default).
void SetSignatureQueryBatching(uint32_t maxBatch, uint64_t seed, bool random = true);

// The objects alive (made by the factory and not yet deleted) and the calls made on
// all of them, for tests that check that callers release what they made.
struct SignatureQueryStats {
    int alive = 0;
    int made = 0;
    int initialized = 0;
    int released = 0;
    int questions = 0;            // questions sent
    int answers = 0;              // answers handed out
    int quits = 0;
};
SignatureQueryStats GetSignatureQueryStats();
void ResetSignatureQueryStats();

}  // namespace sidb
}  // namespace vh
