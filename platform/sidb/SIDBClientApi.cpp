#include "platform/sidb/SIDBClientApi.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "platform/base/EvDebug.h"
#include "platform/perf/JobPerfCounters.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;
using vh::site::SiteDbError;

namespace {

// Flag of a primary record of the container layout.
constexpr uint32_t kPrimaryFlagContainer = 0x40;

// Job performance counters of the client are texts shown as they are.
constexpr uint32_t kSIDBPerfTextCounterType = 10002;

// The store's work, inside one write transaction of the site so that clients in
// several processes see one another's inserts and commits at once.

struct Found {
    uint64_t id = 0;
    CPrimaryRecord record;
};

// The oldest committed, good primary with the signature.
bool findVisible(SiteDb& db, uint32_t engine, const std::string& sig, Found& out) {
    DbRow r;
    if (!db.QueryOne("SELECT id, record FROM sidb_primaries WHERE engine_id = ? AND signature = ? AND committed = 1 "
                     "AND bad = 0 ORDER BY seq LIMIT 1",
                     {engine, sig}, r))
        return false;
    out.id = static_cast<uint64_t>(r.i(0));
    return vh::site::DedupRecordFromText(r.s(1), out.record);
}

// State of a primary by id: 0 good and committed, else the code that refuses it.
int primaryState(SiteDb& db, uint32_t engine, uint64_t id, Found& out) {
    DbRow r;
    if (!db.QueryOne("SELECT record, committed, bad FROM sidb_primaries WHERE engine_id = ? AND id = ?", {engine, id},
                     r))
        return kSIDBErrUnknownPrimary;
    vh::site::DedupRecordFromText(r.s(0), out.record);
    out.id = id;
    if (r.i(2) != 0) return kSIDBErrPrimaryBad;
    if (r.i(1) == 0) return kSIDBErrPrimaryNotCommitted;
    return 0;
}

uint64_t addReference(SiteDb& db, uint32_t engine, uint64_t primaryId, uint32_t afileId, uint64_t afileOffset,
                      const char* how) {
    db.Exec("INSERT INTO sidb_references (engine_id, primary_id, afile_id, afile_offset, how) VALUES (?, ?, ?, ?, ?)",
            {engine, primaryId, afileId, afileOffset, how});
    return static_cast<uint64_t>(db.LastInsertId());
}

void fillSecondary(CSecondaryRecord& sec, uint64_t secondaryId, const CPrimaryRecord& stored, uint32_t afileId,
                   uint64_t afileOffset) {
    sec = CSecondaryRecord();
    sec.SecondaryId = secondaryId;
    sec.PrimaryId = stored.Id;
    sec.AFileId = afileId;
    sec.AFileOffset = afileOffset;
    sec.ObjectOffset = stored.ObjectOffset;
}

int storeQueryAndInsert(SiteDb& db, uint32_t engine, uint32_t mode, CPrimaryRecord& pri, CSecondaryRecord& sec,
                        bool& inserted) {
    SiteDb::Tx tx(db);
    const std::string sig = vh::site::DedupSignatureText(pri.Signature);
    Found f;
    inserted = false;
    if (findVisible(db, engine, sig, f)) {
        uint64_t ref = addReference(db, engine, f.id, pri.AFileId, pri.AFileOffset, "query");
        fillSecondary(sec, ref, f.record, pri.AFileId, pri.AFileOffset);
        pri = f.record;
        tx.Commit();
        return 0;
    }
    if (mode == kSIDBModeQueryOnly) return kSIDBErrSignatureNotFound;
    DbRow s;
    int splits = 1;
    if (db.QueryOne("SELECT num_splits FROM sidb_stores WHERE engine_id = ?", {engine}, s))
        splits = static_cast<int>(s.i(0));
    const uint64_t split = splits > 1 ? pri.Signature[0] % static_cast<unsigned>(splits) : 0;
    db.Exec("INSERT INTO sidb_primaries (engine_id, signature, vol, chunk_id, record) VALUES (?, ?, ?, ?, '')",
            {engine, sig, pri.Vol, pri.ChunkId});
    const uint64_t seq = static_cast<uint64_t>(db.LastInsertId());
    pri.Id = split << 60 | seq;
    db.Exec("UPDATE sidb_primaries SET id = ?, record = ? WHERE seq = ?",
            {pri.Id, vh::site::DedupRecordToText(pri), seq});
    uint64_t ref = addReference(db, engine, pri.Id, pri.AFileId, pri.AFileOffset, "insert");
    fillSecondary(sec, ref, pri, pri.AFileId, pri.AFileOffset);
    inserted = true;
    tx.Commit();
    return 0;
}

int storeLinkCheck(SiteDb& db, uint32_t engine, CPrimaryRecord& pri, bool& exists) {
    Found f;
    exists = findVisible(db, engine, vh::site::DedupSignatureText(pri.Signature), f);
    if (exists) pri = f.record;
    return 0;
}

int storeAddReference(SiteDb& db, uint32_t engine, CPrimaryRecord& pri, CSecondaryRecord& sec) {
    SiteDb::Tx tx(db);
    Found f;
    int rc = primaryState(db, engine, pri.Id, f);
    if (rc != 0) return rc;
    uint64_t ref = addReference(db, engine, f.id, sec.AFileId, sec.AFileOffset, "addReference");
    const uint32_t afile = sec.AFileId;
    const uint64_t offset = sec.AFileOffset;
    fillSecondary(sec, ref, f.record, afile, offset);
    pri = f.record;
    tx.Commit();
    return 0;
}

// Commits pending primaries: all of the list or none.
int storeCommit(SiteDb& db, uint32_t engine, const std::vector<SIDBCommitPrimaryData>& list) {
    SiteDb::Tx tx(db);
    for (const SIDBCommitPrimaryData& c : list) {
        DbRow r;
        if (!db.QueryOne("SELECT record, committed, bad FROM sidb_primaries WHERE engine_id = ? AND id = ?",
                         {engine, c.Id}, r))
            return kSIDBErrUnknownPrimary;
        // A primary without a location would send later readers to nothing.
        if (c.ObjectOffset == 0) return kSIDBErrInvalidArgument;
        if (r.i(2) != 0) return kSIDBErrPrimaryBad;
        CPrimaryRecord rec;
        vh::site::DedupRecordFromText(r.s(0), rec);
        if (r.i(1) != 0) {
            if (rec.ObjectOffset != c.ObjectOffset) return kSIDBErrInvalidArgument;
            continue;  // committed again with the same location: nothing changes
        }
        rec.ObjectOffset = c.ObjectOffset;
        db.Exec("UPDATE sidb_primaries SET committed = 1, record = ? WHERE engine_id = ? AND id = ?",
                {vh::site::DedupRecordToText(rec), engine, c.Id});
        db.Exec("INSERT INTO sidb_commits (engine_id, primary_id, object_offset) VALUES (?, ?, ?)",
                {engine, c.Id, c.ObjectOffset});
    }
    tx.Commit();
    return 0;
}

// Commits client-side primaries: the source inserted each one before its data had a
// place, so the committed record is the one the writer built (its location), under
// the id the store gave it. All of the list or none.
int storeCommitAndUpdate(SiteDb& db, uint32_t engine, const SIDBCommitAndUpdateRecordsRequestParam* recs,
                         uint32_t count) {
    SiteDb::Tx tx(db);
    std::vector<SIDBCommitPrimaryData> list;
    for (uint32_t i = 0; i < count; ++i) {
        const CPrimaryRecord& p = recs[i].Primary;
        if (recs[i].Commit == 0) continue;
        const uint64_t where = p.ObjectOffset != 0 ? p.ObjectOffset : recs[i].Secondary.ObjectOffset;
        DbRow r;
        if (!db.QueryOne("SELECT committed FROM sidb_primaries WHERE engine_id = ? AND id = ?", {engine, p.Id}, r))
            return kSIDBErrUnknownPrimary;
        if (r.i(0) == 0 && where != 0) {
            CPrimaryRecord rec = p;
            rec.ObjectOffset = where;
            db.Exec("UPDATE sidb_primaries SET record = ?, vol = ?, chunk_id = ? WHERE engine_id = ? AND id = ?",
                    {vh::site::DedupRecordToText(rec), rec.Vol, rec.ChunkId, engine, p.Id});
        }
        list.push_back({p.Id, where});
    }
    int rc = storeCommit(db, engine, list);
    if (rc != 0) return rc;
    tx.Commit();
    return 0;
}

int storeAlternates(SiteDb& db, uint32_t engine, const CPrimaryRecord& pri, std::vector<CPrimaryRecord>& out) {
    out.clear();
    // A copy is left out only when it was marked bad itself (its own proof failed, or the
    // file that held it is gone). One marked with its chunk or volume is still offered,
    // behind the unmarked ones: the reader proves every copy it reads, and such a copy may
    // be the only good one left of an object.
    for (const DbRow& r : db.Query("SELECT record FROM sidb_primaries p WHERE engine_id = ? AND signature = ? AND "
                                   "committed = 1 AND id <> ? AND NOT EXISTS (SELECT 1 FROM sidb_bad_marks m WHERE "
                                   "m.engine_id = p.engine_id AND m.kind = 'primary' AND m.value = p.id) "
                                   "ORDER BY bad, seq",
                                   {engine, vh::site::DedupSignatureText(pri.Signature), pri.Id})) {
        CPrimaryRecord rec;
        if (vh::site::DedupRecordFromText(r.s(0), rec)) out.push_back(rec);
    }
    return 0;
}

int storeBad(SiteDb& db, uint32_t engine, const std::vector<uint32_t>* vols, const std::vector<uint64_t>* chunks,
             const std::vector<uint64_t>* prims) {
    SiteDb::Tx tx(db);
    // Volumes sent together with chunks name the volumes those chunks lie on (a chunk that
    // could not be opened comes with the volume it was read from): only the chunks are
    // bad. A volume list alone marks every primary of its volumes.
    const bool volumesLocateChunks = chunks != nullptr && !chunks->empty();
    if (vols)
        for (uint32_t v : *vols) {
            db.Exec("INSERT INTO sidb_bad_marks (engine_id, kind, value) VALUES (?, 'volume', ?)", {engine, v});
            if (!volumesLocateChunks)
                db.Exec("UPDATE sidb_primaries SET bad = 1 WHERE engine_id = ? AND vol = ?", {engine, v});
        }
    if (chunks)
        for (uint64_t c : *chunks) {
            db.Exec("INSERT INTO sidb_bad_marks (engine_id, kind, value) VALUES (?, 'chunk', ?)", {engine, c});
            db.Exec("UPDATE sidb_primaries SET bad = 1 WHERE engine_id = ? AND chunk_id = ?", {engine, c});
        }
    if (prims)
        for (uint64_t p : *prims) {
            db.Exec("INSERT INTO sidb_bad_marks (engine_id, kind, value) VALUES (?, 'primary', ?)", {engine, p});
            db.Exec("UPDATE sidb_primaries SET bad = 1 WHERE engine_id = ? AND id = ?", {engine, p});
            // A copy that is not what was written says the same of the file around it:
            // its container's other objects are proven before anything links to them.
            Found f;
            if (primaryState(db, engine, p, f) == kSIDBErrUnknownPrimary) continue;
            if ((f.record.Flags & kPrimaryFlagContainer) == 0 || f.record.Object == 0 || f.record.ChunkId == 0) continue;
            db.Exec("INSERT INTO sidb_containers (engine_id, chunk_id, container, vol, damaged) VALUES (?, ?, ?, ?, 1) "
                    "ON CONFLICT (engine_id, chunk_id, container) DO UPDATE SET damaged = 1",
                    {engine, f.record.ChunkId, static_cast<uint32_t>(f.record.ObjectOffset >> 32), f.record.Vol});
        }
    tx.Commit();
    return 0;
}

// Notes beside a chunk's 'chunk' mark that the mark came of its metadata file found not as
// the store recorded it, the one cause a later proof of that file refutes. Only a chunk
// that carries a mark gets a note.
int storeNoteChunkMetadataMismatch(SiteDb& db, uint32_t engine, uint64_t chunk) {
    SiteDb::Tx tx(db);
    DbRow any;
    if (!db.QueryOne("SELECT 1 FROM sidb_bad_marks WHERE engine_id = ? AND kind = 'chunk' AND value = ? LIMIT 1",
                     {engine, chunk}, any)) {
        tx.Commit();
        return 0;
    }
    db.Exec("INSERT INTO sidb_bad_marks (engine_id, kind, value) VALUES (?, 'chunk metadata', ?)", {engine, chunk});
    tx.Commit();
    return 0;
}

// Lifts the 'chunk' marks of `chunk` after a read proved the chunk's metadata file
// against the store's record, when every one of them came of that file found not as
// recorded (a note beside each): a mark for any other cause (a tag found damaged, a
// chunk that was not closed, a link that names no place) is not refuted by the proof and
// keeps the chunk marked. The chunk's primaries go good again except those with damage of
// their own: a 'primary' mark, a damaged container, a mark of their volume. `lifted` is
// false, and nothing is written, when the chunk stays marked or carries no mark.
int storeLiftChunkMark(SiteDb& db, uint32_t engine, uint64_t chunk, bool& lifted, uint32_t& madeGood,
                       uint32_t& keptBad) {
    lifted = false;
    madeGood = keptBad = 0;
    // The one query a proven read pays when its chunk is not marked.
    DbRow any;
    if (!db.QueryOne("SELECT 1 FROM sidb_bad_marks WHERE engine_id = ? AND kind = 'chunk' AND value = ? LIMIT 1",
                     {engine, chunk}, any))
        return 0;
    SiteDb::Tx tx(db);
    DbRow counts;
    if (!db.QueryOne("SELECT COALESCE(SUM(kind = 'chunk'), 0), COALESCE(SUM(kind = 'chunk metadata'), 0) FROM "
                     "sidb_bad_marks WHERE engine_id = ? AND value = ? AND kind IN ('chunk', 'chunk metadata')",
                     {engine, chunk}, counts) ||
        counts.i(0) == 0 || counts.i(1) < counts.i(0)) {
        tx.Commit();  // nothing written: the chunk stays marked
        return 0;
    }
    std::set<uint32_t> markedVols;
    for (const DbRow& r : db.Query("SELECT value FROM sidb_bad_marks WHERE engine_id = ? AND kind = 'volume'", {engine}))
        markedVols.insert(static_cast<uint32_t>(r.i(0)));
    std::set<uint32_t> damaged;
    for (const DbRow& r : db.Query("SELECT container FROM sidb_containers WHERE engine_id = ? AND chunk_id = ? AND "
                                   "damaged = 1",
                                   {engine, chunk}))
        damaged.insert(static_cast<uint32_t>(r.i(0)));
    std::set<uint64_t> ownPrimaries;
    for (const DbRow& r : db.Query("SELECT value FROM sidb_bad_marks WHERE engine_id = ? AND kind = 'primary'", {engine}))
        ownPrimaries.insert(static_cast<uint64_t>(r.i(0)));

    for (const DbRow& r : db.Query("SELECT id, vol, record, bad FROM sidb_primaries WHERE engine_id = ? AND chunk_id = ?",
                                   {engine, chunk})) {
        const uint64_t id = static_cast<uint64_t>(r.i(0));
        CPrimaryRecord rec;
        // A record that cannot be read back says nothing of where it lies: it stays as it is.
        const bool known = vh::site::DedupRecordFromText(r.s(2), rec);
        const bool own = !known || ownPrimaries.count(id) != 0 ||
                         markedVols.count(static_cast<uint32_t>(r.i(1))) != 0 ||
                         damaged.count(static_cast<uint32_t>(rec.ObjectOffset >> 32)) != 0;
        if (own) {
            keptBad += r.i(3) != 0 ? 1 : 0;
            continue;
        }
        if (r.i(3) == 0) continue;
        db.Exec("UPDATE sidb_primaries SET bad = 0 WHERE engine_id = ? AND id = ? AND chunk_id = ?", {engine, id, chunk});
        ++madeGood;
    }
    db.Exec("DELETE FROM sidb_bad_marks WHERE engine_id = ? AND kind IN ('chunk', 'chunk metadata') AND value = ?",
            {engine, chunk});
    db.Exec("INSERT INTO sidb_calls (engine_id, pid, call, detail) VALUES (?, ?, ?, ?)",
            {engine, static_cast<int64_t>(::getpid()), "liftChunkMark",
             "chunk " + std::to_string(chunk) + " primaries made good " + std::to_string(madeGood) + " kept bad " +
                 std::to_string(keptBad)});
    tx.Commit();
    lifted = true;
    return 0;
}

int storeRecordContainers(SiteDb& db, uint32_t engine, const std::vector<SIDBContainerState>& list) {
    SiteDb::Tx tx(db);
    for (const SIDBContainerState& c : list)
        db.Exec("INSERT INTO sidb_containers (engine_id, chunk_id, container, vol, recorded, bytes, inode, mtime_ns, "
                "ctime_ns) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?) ON CONFLICT (engine_id, chunk_id, container) DO UPDATE "
                "SET vol = excluded.vol, recorded = 1, bytes = excluded.bytes, inode = excluded.inode, "
                "mtime_ns = excluded.mtime_ns, ctime_ns = excluded.ctime_ns",
                {engine, c.ChunkId, c.Container, c.Vol, c.Bytes, c.Inode, c.MtimeNs, c.CtimeNs});
    tx.Commit();
    return 0;
}


// Runs one store operation against the current site; a site failure becomes the
// client's database error.
template <class F>
int withSite(F f) {
    auto site = vh::site::CurrentSite();
    if (!site) return kSIDBErrStoreNotFound;
    try {
        return f(*site);
    } catch (const SiteDbError&) {
        return kSIDBErrDatabase;
    }
}

std::string hexId(uint64_t v) { return std::to_string(v); }

// Requests a client accepts wait, at most this many, for one transaction between them.
constexpr size_t kMaxBatchedRequests = 128;

// The clients of the process, for the read-back that does every client's requests
// first. Taken before a client's own lock, never after it.
std::mutex g_clientsMutex;
std::set<CSIDBClientApi*>& Clients() {
    static std::set<CSIDBClientApi*> clients;
    return clients;
}

// One write transaction of the current site around a store operation and its line in
// the call log: an object's question costs one commit, not two. Null when there is no
// site or the transaction cannot begin (the operation then reports the site's failure
// itself). The store operations it wraps change nothing before they refuse.
std::unique_ptr<SiteDb::Tx> callTransaction() {
    auto site = vh::site::CurrentSite();
    if (!site) return nullptr;
    try {
        return std::unique_ptr<SiteDb::Tx>(new SiteDb::Tx(site->db()));
    } catch (const SiteDbError&) {
        return nullptr;
    }
}

// False when the transaction did not commit: the operation's answer is then not the
// store's, and the caller reports the database's failure instead.
bool commitCall(std::unique_ptr<SiteDb::Tx>& tx) {
    if (!tx) return true;
    bool ok = true;
    try {
        tx->Commit();
    } catch (const SiteDbError&) {
        ok = false;
    }
    tx.reset();
    return ok;
}

}  // namespace

CSIDBClientApi::CSIDBClientApi() { registerClient(); }
CSIDBClientApi::CSIDBClientApi(EvDebug* log) : m_log(log) { registerClient(); }
CSIDBClientApi::CSIDBClientApi(const CDBConfig& config) : m_config(config), m_connected(true) { registerClient(); }

CSIDBClientApi::~CSIDBClientApi() {
    {
        std::lock_guard<std::mutex> g(g_clientsMutex);
        Clients().erase(this);
    }
    runPending();
}

void CSIDBClientApi::registerClient() {
    static const bool runnerSet = [] {
        vh::site::SetDedupPendingRunner(&CSIDBClientApi::RunEveryPendingRequest);
        return true;
    }();
    (void)runnerSet;
    m_ownerPid = static_cast<int>(::getpid());
    std::lock_guard<std::mutex> g(g_clientsMutex);
    Clients().insert(this);
}

void CSIDBClientApi::RunEveryPendingRequest() {
    std::lock_guard<std::mutex> g(g_clientsMutex);
    const int pid = static_cast<int>(::getpid());
    for (CSIDBClientApi* c : Clients())
        if (c->m_ownerPid == pid) c->runPending();
}

size_t CSIDBClientApi::OutstandingCount() const {
    std::lock_guard<std::mutex> g(m_requestsMutex);
    return m_outstanding.size();
}

void CSIDBClientApi::runPending() {
    std::lock_guard<std::mutex> g(m_requestsMutex);
    runPendingLocked();
}

void CSIDBClientApi::runPendingLocked() {
    if (m_pending.empty()) return;
    std::vector<Pending> batch;
    batch.swap(m_pending);
    // One transaction for the batch, the call log's lines in it. A failure of the site
    // in any request undoes the batch: every request of it answers the database's
    // failure, none half done.
    std::unique_ptr<SiteDb::Tx> tx = callTransaction();
    bool failed = false;
    for (const Pending& p : batch) {
        Outstanding& o = m_outstanding[p.handle];
        const char* name = "queryAndInsertAsync";
        o.reply.code = withSite([&](Site& site) {
            switch (p.kind) {
            case AsyncKind::QueryAndInsert:
                return storeQueryAndInsert(site.db(), p.engineId, p.mode, o.reply.primary, o.reply.secondary,
                                           o.reply.inserted);
            case AsyncKind::LinkCheck:
                name = "linkCheckAsync";
                return storeLinkCheck(site.db(), p.engineId, o.reply.primary, o.reply.exists);
            case AsyncKind::AddReference:
                name = "addReferenceAsync";
                if (int fault = vh::site::Fault("sidb.addReference")) return fault;
                return storeAddReference(site.db(), p.engineId, o.reply.primary, o.reply.secondary);
            }
            return kSIDBErrInvalidArgument;
        });
        if (o.reply.code == kSIDBErrDatabase) {
            failed = true;
            break;
        }
        if (m_engineId == p.engineId)
            logCall(name, "handle " + std::to_string(p.handle) + " rc " + std::to_string(o.reply.code));
    }
    if (failed) {
        tx.reset();  // rolls the batch back
    } else if (commitCall(tx)) {
        return;
    }
    for (const Pending& p : batch) {
        Outstanding& o = m_outstanding[p.handle];
        o.reply.code = kSIDBErrDatabase;
        o.reply.inserted = false;
        o.reply.exists = false;
    }
}

void CSIDBClientApi::logCall(const char* call, const std::string& detail) {
    if (m_engineId == 0) return;
    auto site = vh::site::CurrentSite();
    if (!site) return;
    try {
        site->db().Exec("INSERT INTO sidb_calls (engine_id, pid, call, detail) VALUES (?, ?, ?, ?)",
                        {m_engineId, static_cast<int64_t>(::getpid()), call, detail});
    } catch (const SiteDbError&) {
        // The call log is for tests to read; losing a line must not fail the call.
    }
}

int CSIDBClientApi::connectTo(uint32_t engineId, const char* how, int64_t key) {
    runPending();  // the requests sent before it are done before it
    m_connected = false;
    m_engineId = 0;
    const int fault = vh::site::Fault("sidb.connect");
    int rc = withSite([&](Site& site) {
        uint32_t engine = engineId;
        if (std::strcmp(how, "copy") == 0) engine = vh::site::DedupStoreOfCopy(site, static_cast<int>(key));
        if (std::strcmp(how, "volume") == 0) engine = vh::site::DedupStoreOfVolume(site, static_cast<int>(key));
        vh::site::DedupStoreSpec spec;
        vh::site::DedupLatency latency;
        if (engine == 0 || !vh::site::FindDedupStore(site, engine, spec, latency))
            return fault != 0 ? fault : kSIDBErrStoreNotFound;
        // The store's configuration (its groups and splits) is known from its
        // registration, so a client whose connect is refused can still name the media
        // servers of the database in its caller's report.
        std::vector<int64_t> splits;
        for (int i = 0; i < spec.numSplits; ++i) splits.push_back(static_cast<int64_t>(engine) * 100 + i);
        m_config = CDBConfig(splits, spec.groupClients);
        if (fault != 0) return fault;
        m_version = spec.version;
        m_latencyMs = latency.fixedMs;
        m_jitterMs = latency.jitterMs;
        m_random.seed(latency.seed);
        m_engineId = engine;
        m_connected = true;
        logCall("connect", std::string(how) + " " + std::to_string(key));
        return 0;
    });
    if (rc != 0 && fault != 0 && m_log)
        m_log->DebugLvl(1, "CSIDBClientApi", "Connect %s [%lld] refused: %d", how, static_cast<long long>(key), fault);
    return rc;
}

int CSIDBClientApi::ConnectByCopyId(uint32_t copyId) { return connectTo(0, "copy", copyId); }
int CSIDBClientApi::ConnectByVolumeId(uint32_t volumeId) { return connectTo(0, "volume", volumeId); }
int CSIDBClientApi::ConnectByEngineId(uint32_t engineId, uint32_t /*timeoutSec*/) {
    return connectTo(engineId, "engine", engineId);
}

int CSIDBClientApi::QueryAndInsert(CPrimaryRecord* pri, CSecondaryRecord* sec, uint32_t mode, bool& inserted,
                                   uint32_t& value) {
    runPending();  // the requests sent before it are done before it
    inserted = false;
    value = 0;
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (pri == nullptr || sec == nullptr) return kSIDBErrInvalidArgument;
    if (int fault = vh::site::Fault("sidb.queryAndInsert")) return fault;
    std::unique_ptr<SiteDb::Tx> tx = callTransaction();
    int rc = withSite([&](Site& site) { return storeQueryAndInsert(site.db(), m_engineId, mode, *pri, *sec, inserted); });
    logCall("queryAndInsert", "mode " + std::to_string(mode) + " rc " + std::to_string(rc) + " id " + hexId(pri->Id));
    if (!commitCall(tx)) {
        inserted = false;
        return kSIDBErrDatabase;
    }
    return rc;
}

int CSIDBClientApi::AddReference(CPrimaryRecord* pri, CSecondaryRecord* sec, uint32_t& requestId) {
    requestId = 0;
    if (pri == nullptr || sec == nullptr) return kSIDBErrInvalidArgument;
    uint64_t handle = 0;
    int rc = SubmitAsync(AsyncKind::AddReference, *pri, *sec, 0, handle);
    if (rc == 0) requestId = static_cast<uint32_t>(handle);
    return rc;
}

int CSIDBClientApi::GetAddReferenceResp(uint32_t timeoutSec, uint32_t requestId, CPrimaryRecord* pri,
                                        CSecondaryRecord* sec) {
    SIDBAsyncReply reply;
    int rc = ReceiveAsync(requestId, timeoutSec, reply);
    if (rc == kSIDBErrNotReady) return rc;
    if (rc == 0) {
        if (pri) *pri = reply.primary;
        if (sec) *sec = reply.secondary;
    }
    return rc;
}

int CSIDBClientApi::CommitPrimaryRecords(const std::vector<SIDBCommitPrimaryData>& list, bool /*waitForResponse*/) {
    runPending();  // the requests sent before it are done before it
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    vh::site::RunDedupCommitHook(m_engineId, list);
    if (int fault = vh::site::Fault("sidb.commit")) return fault;
    int rc = withSite([&](Site& site) { return storeCommit(site.db(), m_engineId, list); });
    logCall("commitPrimaryRecords", std::to_string(list.size()) + " rc " + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::CommitAndUpdateRecords(SIDBCommitAndUpdateRecordsRequestParam* first, uint32_t count) {
    runPending();  // the requests sent before it are done before it
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (first == nullptr && count > 0) return kSIDBErrInvalidArgument;
    std::vector<SIDBCommitPrimaryData> list;
    for (uint32_t i = 0; i < count; ++i) {
        const SIDBCommitAndUpdateRecordsRequestParam& p = first[i];
        if (p.Commit == 0) continue;
        list.push_back({p.Primary.Id, p.Primary.ObjectOffset != 0 ? p.Primary.ObjectOffset : p.Secondary.ObjectOffset});
    }
    vh::site::RunDedupCommitHook(m_engineId, list);
    if (int fault = vh::site::Fault("sidb.commit")) return fault;
    int rc = withSite([&](Site& site) { return storeCommitAndUpdate(site.db(), m_engineId, first, count); });
    logCall("commitAndUpdateRecords", std::to_string(count) + " rc " + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::QueryAlternatePrimaries(CPrimaryRecord* pri, CSecondaryRecord* /*sec*/, uint32_t /*flags*/,
                                            std::vector<CPrimaryRecord>& alternates) {
    runPending();  // the requests sent before it are done before it
    alternates.clear();
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (pri == nullptr) return kSIDBErrInvalidArgument;
    if (int fault = vh::site::Fault("sidb.alternates")) return fault;
    int rc = withSite([&](Site& site) { return storeAlternates(site.db(), m_engineId, *pri, alternates); });
    logCall("queryAlternatePrimaries", hexId(pri->Id) + " found " + std::to_string(alternates.size()));
    return rc;
}

int CSIDBClientApi::StoreBadChunkInfo(const std::vector<uint32_t>* volumeIds, const std::vector<uint64_t>* chunkIds,
                                      const std::vector<uint64_t>* primaryIds) {
    runPending();  // the requests sent before it are done before it
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (int fault = vh::site::Fault("sidb.storeBad")) return fault;
    int rc = withSite([&](Site& site) { return storeBad(site.db(), m_engineId, volumeIds, chunkIds, primaryIds); });
    logCall("storeBadChunkInfo", "rc " + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::RecordContainers(const std::vector<SIDBContainerState>& containers) {
    runPending();  // the requests sent before it are done before it
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (containers.empty()) return 0;
    if (int fault = vh::site::Fault("sidb.recordContainers")) return fault;
    int rc = withSite([&](Site& site) { return storeRecordContainers(site.db(), m_engineId, containers); });
    logCall("recordContainers", std::to_string(containers.size()) + " rc " + std::to_string(rc));
    return rc;
}

int CSIDBClientApi::QueryContainer(uint64_t chunkId, uint32_t container, SIDBContainerState& out) {
    runPending();  // the requests sent before it are done before it
    out = SIDBContainerState();
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (int fault = vh::site::Fault("sidb.queryContainer")) return fault;
    return withSite([&](Site& site) {
        vh::site::FindDedupContainer(site.db(), m_engineId, chunkId, container, out);
        return 0;
    });
}

int CSIDBClientApi::QueryContainerPrimaries(uint64_t chunkId, uint32_t container, std::vector<CPrimaryRecord>& out,
                                            std::vector<uint64_t>& bad) {
    runPending();  // the requests sent before it are done before it
    out.clear();
    bad.clear();
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (int fault = vh::site::Fault("sidb.queryContainerPrimaries")) return fault;
    return withSite([&](Site& site) {
        for (const DbRow& r : site.db().Query("SELECT record, bad, committed FROM sidb_primaries WHERE engine_id = ? AND "
                                              "chunk_id = ? ORDER BY seq",
                                              {m_engineId, chunkId})) {
            CPrimaryRecord rec;
            if (!vh::site::DedupRecordFromText(r.s(0), rec)) return kSIDBErrDatabase;
            if (static_cast<uint32_t>(rec.ObjectOffset >> 32) != container) continue;
            // A pending primary has no place yet: it is counted as one that cannot be proven.
            if (r.i(1) != 0 || r.i(2) == 0) bad.push_back(rec.Id);
            out.push_back(rec);
        }
        return 0;
    });
}

int CSIDBClientApi::RecordChunkMetadata(uint32_t volumeId, const SIDBChunkMetadataRecord& record) {
    if (int fault = vh::site::Fault("sidb.recordChunkMetadata")) return fault;
    return withSite([&](Site& site) {
        const uint32_t engine = vh::site::DedupStoreOfVolume(site, static_cast<int>(volumeId));
        if (engine == 0) return kSIDBErrStoreNotFound;
        vh::site::RecordDedupChunkMetadata(site.db(), engine, record);
        return 0;
    });
}

int CSIDBClientApi::QueryChunkMetadata(uint32_t volumeId, uint64_t chunkId, SIDBChunkMetadataRecord& out) {
    out = SIDBChunkMetadataRecord();
    out.ChunkId = chunkId;
    if (int fault = vh::site::Fault("sidb.queryChunkMetadata")) return fault;
    return withSite([&](Site& site) {
        const uint32_t engine = vh::site::DedupStoreOfVolume(site, static_cast<int>(volumeId));
        if (engine == 0) return 0;  // a volume of no store: nothing recorded
        vh::site::FindDedupChunkMetadata(site.db(), engine, chunkId, out);
        return 0;
    });
}

int CSIDBClientApi::LiftChunkMark(uint32_t volumeId, uint64_t chunkId, bool& lifted, uint32_t& madeGood,
                                  uint32_t& keptBad) {
    lifted = false;
    madeGood = keptBad = 0;
    if (int fault = vh::site::Fault("sidb.liftChunkMark")) return fault;
    return withSite([&](Site& site) {
        const uint32_t engine = vh::site::DedupStoreOfVolume(site, static_cast<int>(volumeId));
        if (engine == 0) return 0;  // a volume of no store: nothing is marked
        return storeLiftChunkMark(site.db(), engine, chunkId, lifted, madeGood, keptBad);
    });
}

int CSIDBClientApi::NoteChunkMetadataMismatch(uint32_t volumeId, uint64_t chunkId) {
    if (int fault = vh::site::Fault("sidb.noteChunkMetadataMismatch")) return fault;
    return withSite([&](Site& site) {
        const uint32_t engine = vh::site::DedupStoreOfVolume(site, static_cast<int>(volumeId));
        if (engine == 0) return 0;  // a volume of no store: nothing is marked
        return storeNoteChunkMetadataMismatch(site.db(), engine, chunkId);
    });
}

const char* CSIDBClientApi::GetErrorString(int code) {
    switch (code) {
    case 0: return "Success";
    case kSIDBErrNothingPending: return "No request is pending";
    case kSIDBErrNotReady: return "The response has not arrived yet";
    case kSIDBErrCorrupted: return "The deduplication database is corrupted";
    case kSIDBErrSignatureNotFound: return "The signature is not in the deduplication database";
    case kSIDBErrPathNotMounted: return "The deduplication database path device is not mounted";
    case kSIDBErrNotConnected: return "Not connected to a deduplication database";
    case kSIDBErrStoreNotFound: return "No such deduplication store";
    case kSIDBErrUnknownPrimary: return "Unknown primary record";
    case kSIDBErrPrimaryNotCommitted: return "The primary record is not committed";
    case kSIDBErrPrimaryBad: return "The primary record is marked bad";
    case kSIDBErrInvalidArgument: return "Invalid argument";
    case kSIDBErrUnknownRequest: return "Unknown request";
    case kSIDBErrDatabase: return "The deduplication database failed";
    default: return "Deduplication database error";
    }
}

int CSIDBClientApi::UpdatePerfCounters(_JobPerfCounterCollection* collection, unsigned int value) {
    runPending();  // the requests sent before it are done before it
    if (!m_connected) return kSIDBErrNotConnected;
    if (collection == nullptr) return kSIDBErrInvalidArgument;
    logCall("updatePerfCounters", "requests " + std::to_string(m_asyncRequests) + " " + std::to_string(value));
    char text[96];
    std::snprintf(text, sizeof text, "SIDB engine [%u] asynchronous requests [%llu]", m_engineId,
                  static_cast<unsigned long long>(m_asyncRequests));
    return TLJobPerfManager::AddPerfCounter(collection, value, kSIDBPerfTextCounterType, m_asyncRequests, 0, 0, text);
}

int64_t CSIDBClientApi::nextLatencyMs() {
    int64_t ms = m_latencyMs;
    if (m_jitterMs > 0) ms += static_cast<int64_t>(m_random() % static_cast<uint64_t>(m_jitterMs + 1));
    return ms;
}

int CSIDBClientApi::SubmitAsync(AsyncKind kind, const CPrimaryRecord& pri, const CSecondaryRecord& sec, uint32_t mode,
                                uint64_t& handle) {
    handle = 0;
    if (!m_connected || m_engineId == 0) return kSIDBErrNotConnected;
    if (int fault = vh::site::Fault("sidb.submit")) return fault;
    std::lock_guard<std::mutex> g(m_requestsMutex);
    Outstanding o;
    o.reply.primary = pri;
    o.reply.secondary = sec;
    // Answers leave in the order their requests came: none is ready before the one
    // sent ahead of it.
    const int64_t ready = vh::clk::NowMs() + nextLatencyMs();
    o.readyMs = ready > m_lastReadyMs ? ready : m_lastReadyMs;
    m_lastReadyMs = o.readyMs;
    handle = m_nextHandle++;
    m_outstanding[handle] = o;
    ++m_asyncRequests;
    Pending p;
    p.handle = handle;
    p.kind = kind;
    p.mode = mode;
    p.engineId = m_engineId;
    m_pending.push_back(p);
    if (m_pending.size() >= kMaxBatchedRequests) runPendingLocked();
    return 0;
}

int CSIDBClientApi::ReceiveAsync(uint64_t handle, uint32_t timeoutSec, SIDBAsyncReply& reply) {
    int64_t readyMs = 0;
    {
        std::lock_guard<std::mutex> g(m_requestsMutex);
        auto it = m_outstanding.find(handle);
        if (it == m_outstanding.end()) return kSIDBErrUnknownRequest;
        // Its answer is the store's: the batch it waits in is done now.
        for (const Pending& p : m_pending) {
            if (p.handle != handle) continue;
            runPendingLocked();
            break;
        }
        readyMs = m_outstanding[handle].readyMs;
    }
    const int64_t now = vh::clk::NowMs();
    const int64_t wait = readyMs - now;
    if (wait > 0) {
        const int64_t limit = static_cast<int64_t>(timeoutSec) * 1000;
        // Not in within the wait: the caller's whole wait passes, the request stays.
        if (wait > limit) {
            if (limit > 0) vh::clk::SleepMs(static_cast<uint64_t>(limit));
            return kSIDBErrNotReady;
        }
        vh::clk::SleepMs(static_cast<uint64_t>(wait));
    }
    {
        std::lock_guard<std::mutex> g(m_requestsMutex);
        auto it = m_outstanding.find(handle);
        if (it == m_outstanding.end()) return kSIDBErrUnknownRequest;
        reply = it->second.reply;
        m_outstanding.erase(it);
    }
    if (int fault = vh::site::Fault("sidb.reply")) reply.code = fault;
    return reply.code;
}
