// Deduplication database client. A client connects to one deduplication store of the
// site (by engine id, by a storage copy of the store or by a volume of it) and asks it
// synchronously or through asynchronous messages (SIDBAsyncMsg.h):
//   - QueryAndInsert: a committed, good primary with the same signature comes back
//     (inserted false, a reference counted); otherwise the signature is inserted as a
//     new, pending primary (inserted true) whose id carries its split in the top 4
//     bits; in query-only mode (2) an absent signature answers 53047 and nothing is
//     inserted. Pending primaries are invisible: the same signature sent again before
//     its commit becomes a second primary.
//   - CommitPrimaryRecords / CommitAndUpdateRecords: pending primaries get their
//     location and become visible; a commit never gives a primary an object offset of
//     0, so no answer ever carries one.
//   - AddReference / GetAddReferenceResp: a reference to a committed, good primary,
//     answered later; QueryAlternatePrimaries: the other committed, good primaries of
//     a signature; StoreBadChunkInfo: bad volumes, chunks and primaries (a primary of
//     the container layout marked bad marks its container damaged too).
//   - RecordContainers / QueryContainer: the writer's record of each container file it
//     filled, and the damage reads found in it (SIDBContainerState).
//   - RecordChunkMetadata / QueryChunkMetadata: the length and digest of each committed
//     chunk's metadata file (SIDBChunkMetadataRecord); NoteChunkMetadataMismatch /
//     LiftChunkMark: a chunk marked bad for its metadata file found not as recorded,
//     unmarked once a later read proves the file against that record.
// The stores live in the site (platform/site/SiteDedup.h), so several processes share
// them. Asynchronous answers come back in submission order per client, after a latency
// (fixed, or random from a seed) on the process clock; a receive that is given too
// little time answers 53013 and the request stays outstanding. Asynchronous requests
// are done in batches, one write transaction of the site each (their lines of the call
// log in it): a client's requests are done in the order they came, before the answer
// to any of them is taken, before any other call on the client, when the batch is full
// and when the client goes; the store's read-back (platform/site/SiteDedup.h) does
// every request of the process first, so that it shows all that was asked.
// A connect refused by an injected fault still takes the store's configuration
// (GetConfig), as a client that knows the database but cannot reach it.
// Fault injection through the site: "sidb.connect", "sidb.submit" (a submit is
// refused), "sidb.reply" (the code replaces the answer of a delivered reply: after=k-1
// fails the k-th), "sidb.queryAndInsert", "sidb.addReference", "sidb.commit",
// "sidb.alternates", "sidb.storeBad", "sidb.recordContainers", "sidb.queryContainer",
// "sidb.recordChunkMetadata", "sidb.queryChunkMetadata", "sidb.noteChunkMetadataMismatch",
// "sidb.liftChunkMark".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/sidb/SIDBRecords.h"

struct _JobPerfCounterCollection;

class EvDebug;

// Result codes. The mover tests the first five by value.
constexpr int kSIDBErrNothingPending = 53012;    // an asynchronous ring has nothing pending
constexpr int kSIDBErrNotReady = 53013;          // the answer is not in within the wait
constexpr int kSIDBErrCorrupted = 53042;         // the database is corrupted
constexpr int kSIDBErrSignatureNotFound = 53047; // query only: the signature is not held
constexpr int kSIDBErrPathNotMounted = 53090;    // the database's path device is not mounted
constexpr int kSIDBErrNotConnected = 53101;
constexpr int kSIDBErrStoreNotFound = 53102;
constexpr int kSIDBErrUnknownPrimary = 53103;
constexpr int kSIDBErrPrimaryNotCommitted = 53104;
constexpr int kSIDBErrPrimaryBad = 53105;
constexpr int kSIDBErrInvalidArgument = 53106;
constexpr int kSIDBErrUnknownRequest = 53107;
constexpr int kSIDBErrDatabase = 53108;

// Modes of QueryAndInsert.
constexpr uint32_t kSIDBModeQueryAndInsert = 0;
constexpr uint32_t kSIDBModeQueryOnly = 2;

// The wait every caller of the database is bounded by.
constexpr uint32_t kSIDBMaxWaitSec = 3600;

// One group of the database: the client (media server) that hosts its partition.
class CDBGroupConfig {
public:
    explicit CDBGroupConfig(std::string clientName) : m_clientName(std::move(clientName)) {}
    const char* GetClientName() const { return m_clientName.c_str(); }

private:
    std::string m_clientName;
};

class CDBConfig {
public:
    CDBConfig() = default;
    explicit CDBConfig(std::vector<int64_t> splitIds) : m_splitIds(std::move(splitIds)) {}
    CDBConfig(std::vector<int64_t> splitIds, const std::vector<std::string>& groupClients)
        : m_splitIds(std::move(splitIds)) {
        for (const std::string& c : groupClients) m_groups.emplace_back(c);
    }
    int GetNumSplits() const { return static_cast<int>(m_splitIds.size()); }
    // Substore id of split number i; 0 for a number out of range.
    int64_t GetSplitId(int i) const {
        return (i >= 0 && i < GetNumSplits()) ? m_splitIds[static_cast<size_t>(i)] : 0;
    }
    int GetNumGroups() const { return static_cast<int>(m_groups.size()); }
    // Group number i; null for a number out of range.
    const CDBGroupConfig* GetGroupConfig(int i) const {
        return (i >= 0 && i < GetNumGroups()) ? &m_groups[static_cast<size_t>(i)] : nullptr;
    }

private:
    std::vector<int64_t> m_splitIds;
    std::vector<CDBGroupConfig> m_groups;
};

// What the store answered to one asynchronous request.
struct SIDBAsyncReply {
    int code = 0;
    bool inserted = false;   // query and insert: the signature was new
    bool exists = false;     // link check: the store holds the object
    CPrimaryRecord primary;
    CSecondaryRecord secondary;
};

class CSIDBClientApi {
public:
    CSIDBClientApi();
    explicit CSIDBClientApi(EvDebug* log);
    // A client with a known configuration and no store behind it.
    explicit CSIDBClientApi(const CDBConfig& config);
    // Does the requests not yet done first: a request the store accepted is done.
    virtual ~CSIDBClientApi();
    CSIDBClientApi(const CSIDBClientApi&) = delete;
    CSIDBClientApi& operator=(const CSIDBClientApi&) = delete;

    // ---- connection: 0, or the store's (or an injected) code
    int Connect(int64_t storeId) { return ConnectByEngineId(static_cast<uint32_t>(storeId), kSIDBMaxWaitSec); }
    int ConnectByCopyId(uint32_t copyId);
    int ConnectByVolumeId(uint32_t volumeId);
    int ConnectByEngineId(uint32_t engineId, uint32_t timeoutSec = kSIDBMaxWaitSec);
    bool IsConnected() const { return m_connected; }
    uint32_t GetEngineId() const { return m_engineId; }
    int GetVersion() const { return m_version; }
    const CDBConfig& GetConfig() const { return m_config; }
    void SetJobId(int64_t jobId) { m_jobId = jobId; }
    void SetRCId(int rcId) { m_rcId = rcId; }
    int64_t GetJobId() const { return m_jobId; }
    int GetRCId() const { return m_rcId; }

    // ---- synchronous calls; records in host order
    int QueryAndInsert(CPrimaryRecord* pri, CSecondaryRecord* sec, uint32_t mode, bool& inserted, uint32_t& value);
    // Queues a reference to the primary that `pri` names (its Id); the secondary's
    // AFileId and AFileOffset name the referencing stream. 0 when queued.
    int AddReference(CPrimaryRecord* pri, CSecondaryRecord* sec, uint32_t& requestId);
    // The answer of AddReference, waiting at most `timeoutSec`: 0 with the stored
    // primary and the new secondary, 53013 when not in yet, or the error of the request.
    int GetAddReferenceResp(uint32_t timeoutSec, uint32_t requestId, CPrimaryRecord* pri, CSecondaryRecord* sec);
    int CommitPrimaryRecords(const std::vector<SIDBCommitPrimaryData>& list, bool waitForResponse);
    int CommitAndUpdateRecords(SIDBCommitAndUpdateRecordsRequestParam* first, uint32_t count);
    int QueryAlternatePrimaries(CPrimaryRecord* pri, CSecondaryRecord* sec, uint32_t flags,
                                std::vector<CPrimaryRecord>& alternates);
    // Records bad volumes, chunks and primary records (each list may be null). Volumes
    // given together with chunks only say where the chunks lie: then the chunks' primaries
    // go bad, not every primary of the volumes.
    int StoreBadChunkInfo(const std::vector<uint32_t>* volumeIds, const std::vector<uint64_t>* chunkIds,
                          const std::vector<uint64_t>* primaryIds);
    // Records the files of containers as their writer leaves them (one row per chunk and
    // container; a later record of the same container replaces the file's facts and
    // keeps its damage mark).
    int RecordContainers(const std::vector<SIDBContainerState>& containers);
    // What the store keeps of container `container` of chunk `chunkId`: 0 with `out`
    // filled (Recorded and Damaged false when the store knows nothing of it).
    int QueryContainer(uint64_t chunkId, uint32_t container, SIDBContainerState& out);
    // Every primary the store names in container `container` of chunk `chunkId`
    // (committed or not, bad or not); `bad` gets the ids of those marked bad or not yet
    // committed.
    int QueryContainerPrimaries(uint64_t chunkId, uint32_t container, std::vector<CPrimaryRecord>& out,
                                std::vector<uint64_t>& bad);
    // Records (or replaces) what the store of volume `volumeId` keeps of a committed
    // chunk's metadata file. Asked of the volume's store itself, whatever store a client
    // is connected to: no connection is made (nor counted, nor logged).
    static int RecordChunkMetadata(uint32_t volumeId, const SIDBChunkMetadataRecord& record);
    // 0 with `out` filled (Recorded false when the store keeps nothing of the chunk, or
    // the volume is of no store); kSIDBErrStoreNotFound from the record for the latter.
    static int QueryChunkMetadata(uint32_t volumeId, uint64_t chunkId, SIDBChunkMetadataRecord& out);
    // Notes beside the bad mark of chunk `chunkId` (in the store of volume `volumeId`) that
    // it came of the chunk's metadata file found not as recorded; nothing when the chunk
    // is not marked.
    static int NoteChunkMetadataMismatch(uint32_t volumeId, uint64_t chunkId);
    // After a read proved chunk `chunkId`'s metadata file against the record of the store
    // of volume `volumeId`: when every bad mark of the chunk came of that file found not
    // as recorded, the marks go (in one transaction, logged as "liftChunkMark") and the
    // chunk's primaries go good again but for those with damage of their own (a primary
    // mark, a damaged container, a mark of their volume). `lifted` tells whether marks
    // went; an unmarked chunk costs one query.
    static int LiftChunkMark(uint32_t volumeId, uint64_t chunkId, bool& lifted, uint32_t& madeGood,
                             uint32_t& keptBad);
    static const char* GetErrorString(int code);
    // Adds the client's job performance counter to `collection` (a text counter with the
    // asynchronous requests sent on this connection), tagged with the host's `value`:
    // 0, or an error when not connected or without a collection.
    int UpdatePerfCounters(_JobPerfCounterCollection* collection, unsigned int value);

    // ---- asynchronous requests (the messages of SIDBAsyncMsg.h use these)
    enum class AsyncKind { QueryAndInsert, LinkCheck, AddReference };
    // Sends a request; the store does its work in the client's next batch (see above)
    // and the answer is held back for the latency. 0 with the request's handle, or the
    // code of a refused submit.
    int SubmitAsync(AsyncKind kind, const CPrimaryRecord& pri, const CSecondaryRecord& sec, uint32_t mode,
                    uint64_t& handle);
    // Takes the answer of a request, waiting at most `timeoutSec` of clock time; 53013
    // leaves the request outstanding. The reply's own code is returned (and kept in it).
    int ReceiveAsync(uint64_t handle, uint32_t timeoutSec, SIDBAsyncReply& reply);
    size_t OutstandingCount() const;
    // Does the requests not yet done of every client of the process.
    static void RunEveryPendingRequest();

private:
    struct Outstanding {
        int64_t readyMs = 0;
        SIDBAsyncReply reply;
    };
    struct Pending {
        uint64_t handle = 0;
        AsyncKind kind = AsyncKind::QueryAndInsert;
        uint32_t mode = 0;
        uint32_t engineId = 0;
    };
    void registerClient();
    // Does this client's requests not yet done, in the order they came.
    void runPending();
    void runPendingLocked();
    int connectTo(uint32_t engineId, const char* how, int64_t key);
    int64_t nextLatencyMs();
    void logCall(const char* call, const std::string& detail);

    EvDebug* m_log = nullptr;
    CDBConfig m_config;
    bool m_connected = false;
    uint32_t m_engineId = 0;
    int m_version = 0;
    int64_t m_jobId = 0;
    int m_rcId = 0;
    int64_t m_latencyMs = 0;
    int64_t m_jitterMs = 0;
    std::mt19937_64 m_random;
    uint64_t m_nextHandle = 1;
    int64_t m_lastReadyMs = 0;
    std::map<uint64_t, Outstanding> m_outstanding;
    std::vector<Pending> m_pending;          // accepted, not yet done
    // Guards the two above: the process's read-back may do a client's requests from
    // another thread than the client's.
    mutable std::mutex m_requestsMutex;
    int m_ownerPid = 0;                      // a forked child does not do its parent's requests
    uint64_t m_asyncRequests = 0;            // asynchronous requests sent on this connection
};
