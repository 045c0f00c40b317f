/*
 * Stores and reads a site's deduplication records in SQLite tables, with rows tied to a store by
 * its engine id. Writers bind values into statements and use one transaction where several tables
 * must change together; readers turn rows back into structs by column position. The readers of
 * primaries, references, commits, bad marks, containers and calls first run a registered callback,
 * so that deferred work is recorded before they look, and so does the release of chunks. That
 * callback and the commit hook are process-wide, not per site. Releasing chunks is the most
 * delicate path: it drops a chunk's records once no remaining link needs them.
 */
#include "platform/site/SiteDedup.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/site/Site.h"

namespace vh {
namespace site {

namespace {

// Every statement says IF NOT EXISTS, so running the text again on a database that has the tables
// changes nothing. A copy or volume id is a primary key by itself, so it belongs to at most one
// store. The AUTOINCREMENT seq columns give the order of insertion, which the readers sort by, and
// a number is not used again after its row is deleted.
const char* const kDedupSchema = R"SQL(
CREATE TABLE IF NOT EXISTS sidb_stores (
  engine_id INTEGER PRIMARY KEY, version INTEGER NOT NULL DEFAULT 2, num_splits INTEGER NOT NULL DEFAULT 1,
  latency_ms INTEGER NOT NULL DEFAULT 0, jitter_ms INTEGER NOT NULL DEFAULT 0, seed INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS sidb_store_digests (engine_id INTEGER PRIMARY KEY, digest TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_store_copies (copy_id INTEGER PRIMARY KEY, engine_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_store_volumes (volume_id INTEGER PRIMARY KEY, engine_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_store_groups (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, engine_id INTEGER NOT NULL, client TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_primaries (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, engine_id INTEGER NOT NULL, id INTEGER NOT NULL DEFAULT 0,
  signature TEXT NOT NULL, committed INTEGER NOT NULL DEFAULT 0, bad INTEGER NOT NULL DEFAULT 0,
  vol INTEGER NOT NULL DEFAULT 0, chunk_id INTEGER NOT NULL DEFAULT 0, record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS sidb_primaries_by_signature ON sidb_primaries (engine_id, signature);
CREATE INDEX IF NOT EXISTS sidb_primaries_by_id ON sidb_primaries (engine_id, id);
CREATE TABLE IF NOT EXISTS sidb_references (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, engine_id INTEGER NOT NULL, primary_id INTEGER NOT NULL,
  afile_id INTEGER NOT NULL DEFAULT 0, afile_offset INTEGER NOT NULL DEFAULT 0, how TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_commits (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, engine_id INTEGER NOT NULL, primary_id INTEGER NOT NULL,
  object_offset INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_bad_marks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, engine_id INTEGER NOT NULL, kind TEXT NOT NULL, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sidb_containers (
  engine_id INTEGER NOT NULL, chunk_id INTEGER NOT NULL, container INTEGER NOT NULL,
  vol INTEGER NOT NULL DEFAULT 0, recorded INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0,
  inode INTEGER NOT NULL DEFAULT 0, mtime_ns INTEGER NOT NULL DEFAULT 0, ctime_ns INTEGER NOT NULL DEFAULT 0,
  damaged INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (engine_id, chunk_id, container));
CREATE TABLE IF NOT EXISTS sidb_chunk_metadata (
  engine_id INTEGER NOT NULL, chunk_id INTEGER NOT NULL, bytes INTEGER NOT NULL, digest TEXT NOT NULL,
  PRIMARY KEY (engine_id, chunk_id));
CREATE TABLE IF NOT EXISTS sidb_calls (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, engine_id INTEGER NOT NULL, pid INTEGER NOT NULL,
  call TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '');
)SQL";

// Guards both the pointer below and the hook it owns; hold it for any access to either.
std::mutex g_hookMutex;
// Owned here and null when no hook is set.
DedupCommitHook* g_hook = nullptr;

// Atomic because one thread may set the runner while another is about to read records; null means
// there is nothing to run.
std::atomic<void (*)()> g_pendingRunner{nullptr};

void runPending() {
    // The pointer is loaded once and that same value is tested and called, so a runner cleared by
    // another thread in between cannot lead to a call through null.
    if (void (*runner)() = g_pendingRunner.load()) runner();
}

// Upper case matters: signatures are matched as text in SQL, where "AB" and "ab" differ.
const char kHexDigits[] = "0123456789ABCDEF";

// Two digits a byte, high half first: 0x3F gives 3 and 15, hence "3F". The text keeps leading
// zeros, so its length is exactly 2 * n.
std::string toHex(const unsigned char* p, size_t n) {
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kHexDigits[p[i] >> 4]);
        s.push_back(kHexDigits[p[i] & 0xF]);
    }
    return s;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which callers must test before
// shifting. Lower case is accepted too, although toHex writes upper case.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads columns by position, so the order here and in kPrimaryColumns must change together.
DedupPrimary primaryFromRow(const DbRow& r) {
    DedupPrimary p;
    DedupRecordFromText(r.s(0), p.record);
    p.committed = r.i(1) != 0;
    p.bad = r.i(2) != 0;
    p.references = r.i(3);
    return p;
}

// The reference count is a subquery rather than a join, so a primary with no links still yields a
// row, with 0. The text ends in a blank because callers append their WHERE clause, and that clause
// must use the alias p.
const char* const kPrimaryColumns =
    "SELECT p.record, p.committed, p.bad, (SELECT COUNT(*) FROM sidb_references r WHERE r.engine_id = p.engine_id "
    "AND r.primary_id = p.id) FROM sidb_primaries p ";

}  // namespace

const char* DedupSchema() { return kDedupSchema; }

// Replaces the runner for the whole process; null turns it off.
void SetDedupPendingRunner(void (*runner)()) { g_pendingRunner.store(runner); }

// Converts a copy, since ConvertByteOrder works in place and the caller's record must stay in host
// order. The text is the struct's raw bytes in hex, so a change to the layout or size of
// CPrimaryRecord makes stored records unreadable.
std::string DedupRecordToText(const CPrimaryRecord& hostOrder) {
    CPrimaryRecord n = hostOrder;
    ConvertByteOrder(&n);
    return toHex(reinterpret_cast<const unsigned char*>(&n), sizeof(n));
}

// A text of the wrong length is refused before hostOrder is touched. A bad digit is found midway,
// when earlier bytes are already overwritten and not yet converted, so the record has meaning only
// when this returns true.
bool DedupRecordFromText(const std::string& text, CPrimaryRecord& hostOrder) {
    if (text.size() != 2 * sizeof(CPrimaryRecord)) return false;
    unsigned char* out = reinterpret_cast<unsigned char*>(&hostOrder);
    for (size_t i = 0; i < sizeof(CPrimaryRecord); ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The shift binds tighter than the or: "A7" gives 10 << 4 | 7, which is 167.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    ConvertByteOrder(&hostOrder);
    return true;
}

// The pointer must lead to at least SIDB_SIGNATURE_SIZE bytes; the size is taken on trust and zero
// bytes do not end the signature.
std::string DedupSignatureText(const unsigned char* signature) { return toHex(signature, SIDB_SIGNATURE_SIZE); }

// Adds a store or redefines one, in a single transaction. REPLACE writes the store's row anew, so
// latency, jitter and seed fall back to 0 and SetDedupLatency must be called after this, not
// before. A listed copy or volume that belonged to another store moves to this one.
void AddDedupStore(Site& site, const DedupStoreSpec& spec) {
    SiteDb& db = site.db();
    SiteDb::Tx tx(db);
    // Held to the range 1 to 16: 0 becomes 1, 4 stays 4 and 40 becomes 16.
    int splits = spec.numSplits < 1 ? 1 : (spec.numSplits > 16 ? 16 : spec.numSplits);
    db.Exec("INSERT OR REPLACE INTO sidb_stores (engine_id, version, num_splits) VALUES (?, ?, ?)",
            {spec.engineId, spec.version, splits});
    for (int c : spec.copyIds)
        db.Exec("INSERT OR REPLACE INTO sidb_store_copies (copy_id, engine_id) VALUES (?, ?)", {c, spec.engineId});
    for (int v : spec.volumeIds)
        db.Exec("INSERT OR REPLACE INTO sidb_store_volumes (volume_id, engine_id) VALUES (?, ?)", {v, spec.engineId});
    // Group rows are keyed by a running number, so inserting would add to the old list instead of
    // replacing it; the old rows go first.
    db.Exec("DELETE FROM sidb_store_groups WHERE engine_id = ?", {spec.engineId});
    for (const std::string& client : spec.groupClients)
        db.Exec("INSERT INTO sidb_store_groups (engine_id, client) VALUES (?, ?)", {spec.engineId, client});
    // An empty digest means none was given and leaves a recorded one in place. The call uses the
    // same connection, so its write belongs to this transaction and is rolled back with it.
    if (!spec.digest.empty()) SetDedupStoreDigest(site, spec.engineId, spec.digest);
    tx.Commit();
}

void SetDedupStoreDigest(Site& site, uint32_t engineId, const std::string& digest) {
    site.db().Exec("INSERT OR REPLACE INTO sidb_store_digests (engine_id, digest) VALUES (?, ?)", {engineId, digest});
}

// Returns false and leaves digest as it was when none is recorded.
bool DedupStoreDigest(Site& site, uint32_t engineId, std::string& digest) {
    DbRow r;
    if (!site.db().QueryOne("SELECT digest FROM sidb_store_digests WHERE engine_id = ?", {engineId}, r)) return false;
    digest = r.s(0);
    return true;
}

// An update, not an insert: for an engine id with no store it changes nothing and reports nothing,
// so the store must be added first.
void SetDedupLatency(Site& site, uint32_t engineId, const DedupLatency& latency) {
    site.db().Exec("UPDATE sidb_stores SET latency_ms = ?, jitter_ms = ?, seed = ? WHERE engine_id = ?",
                   {latency.fixedMs, latency.jitterMs, latency.seed, engineId});
}

// When the store is unknown, returns false with spec and latency untouched.
bool FindDedupStore(Site& site, uint32_t engineId, DedupStoreSpec& spec, DedupLatency& latency) {
    SiteDb& db = site.db();
    DbRow r;
    if (!db.QueryOne("SELECT version, num_splits, latency_ms, jitter_ms, seed FROM sidb_stores WHERE engine_id = ?",
                     {engineId}, r))
        return false;
    // Clears what a reused spec held; otherwise the lists below would grow on top of old entries
    // and an old digest would remain when none is recorded.
    spec = DedupStoreSpec();
    spec.engineId = engineId;
    spec.version = static_cast<int>(r.i(0));
    spec.numSplits = static_cast<int>(r.i(1));
    latency.fixedMs = r.i(2);
    latency.jitterMs = r.i(3);
    // SQLite integers are signed, so a seed above the signed range is stored negative and the cast
    // restores it: -1 reads back as 18446744073709551615.
    latency.seed = static_cast<uint64_t>(r.i(4));
    for (const DbRow& c : db.Query("SELECT copy_id FROM sidb_store_copies WHERE engine_id = ? ORDER BY copy_id",
                                   {engineId}))
        spec.copyIds.push_back(static_cast<int>(c.i(0)));
    for (const DbRow& v : db.Query("SELECT volume_id FROM sidb_store_volumes WHERE engine_id = ? ORDER BY volume_id",
                                   {engineId}))
        spec.volumeIds.push_back(static_cast<int>(v.i(0)));
    // Clients come back in the order they were given, unlike copies and volumes, which are sorted
    // by id.
    for (const DbRow& g : db.Query("SELECT client FROM sidb_store_groups WHERE engine_id = ? ORDER BY seq", {engineId}))
        spec.groupClients.push_back(g.s(0));
    DedupStoreDigest(site, engineId, spec.digest);
    return true;
}

// Returns 0 when no store claims the copy, so 0 cannot serve as a real engine id here.
uint32_t DedupStoreOfCopy(Site& site, int copyId) {
    DbRow r;
    return site.db().QueryOne("SELECT engine_id FROM sidb_store_copies WHERE copy_id = ?", {copyId}, r)
               ? static_cast<uint32_t>(r.i(0))
               : 0;
}

uint32_t DedupStoreOfVolume(Site& site, int volumeId) {
    DbRow r;
    return site.db().QueryOne("SELECT engine_id FROM sidb_store_volumes WHERE volume_id = ?", {volumeId}, r)
               ? static_cast<uint32_t>(r.i(0))
               : 0;
}

std::vector<DedupPrimary> DedupPrimaries(Site& site, uint32_t engineId) {
    runPending();
    std::vector<DedupPrimary> out;
    std::string sql = std::string(kPrimaryColumns) + "WHERE p.engine_id = ? ORDER BY p.seq";
    for (const DbRow& r : site.db().Query(sql.c_str(), {engineId})) out.push_back(primaryFromRow(r));
    return out;
}

// Leaves out unchanged when there is no such primary. The id is looked up within one store, since
// another store may use the same number.
bool FindDedupPrimary(Site& site, uint32_t engineId, uint64_t primaryId, DedupPrimary& out) {
    runPending();
    std::string sql = std::string(kPrimaryColumns) + "WHERE p.engine_id = ? AND p.id = ?";
    DbRow r;
    if (!site.db().QueryOne(sql.c_str(), {engineId, primaryId}, r)) return false;
    out = primaryFromRow(r);
    return true;
}

std::vector<DedupReference> DedupReferences(Site& site, uint32_t engineId) {
    runPending();
    std::vector<DedupReference> out;
    for (const DbRow& r : site.db().Query(
             "SELECT seq, primary_id, afile_id, afile_offset, how FROM sidb_references WHERE engine_id = ? ORDER BY seq",
             {engineId})) {
        DedupReference ref;
        // A reference has no id column of its own: its row number serves as the secondary id, and
        // it stays unique even after references are deleted.
        ref.secondaryId = static_cast<uint64_t>(r.i(0));
        ref.primaryId = static_cast<uint64_t>(r.i(1));
        ref.afileId = static_cast<uint32_t>(r.i(2));
        ref.afileOffset = static_cast<uint64_t>(r.i(3));
        ref.how = r.s(4);
        out.push_back(ref);
    }
    return out;
}

std::vector<DedupCommit> DedupCommits(Site& site, uint32_t engineId) {
    runPending();
    std::vector<DedupCommit> out;
    for (const DbRow& r : site.db().Query(
             "SELECT primary_id, object_offset FROM sidb_commits WHERE engine_id = ? ORDER BY seq", {engineId}))
        out.push_back({static_cast<uint64_t>(r.i(0)), static_cast<uint64_t>(r.i(1))});
    return out;
}

std::vector<DedupBadMark> DedupBadMarks(Site& site, uint32_t engineId) {
    runPending();
    std::vector<DedupBadMark> out;
    for (const DbRow& r :
         site.db().Query("SELECT kind, value FROM sidb_bad_marks WHERE engine_id = ? ORDER BY seq", {engineId}))
        out.push_back({r.s(0), static_cast<uint64_t>(r.i(1))});
    return out;
}

namespace {

// containerFromRow reads these columns by position, so a new column belongs at the end of both.
const char* const kContainerColumns =
    "SELECT chunk_id, container, vol, recorded, bytes, inode, mtime_ns, ctime_ns, damaged FROM sidb_containers ";

SIDBContainerState containerFromRow(const DbRow& r) {
    SIDBContainerState c;
    c.ChunkId = static_cast<uint64_t>(r.i(0));
    c.Container = static_cast<uint32_t>(r.i(1));
    c.Vol = static_cast<uint32_t>(r.i(2));
    c.Recorded = r.i(3) != 0;
    c.Bytes = static_cast<uint64_t>(r.i(4));
    c.Inode = static_cast<uint64_t>(r.i(5));
    c.MtimeNs = r.i(6);
    c.CtimeNs = r.i(7);
    c.Damaged = r.i(8) != 0;
    return c;
}

}  // namespace

std::vector<SIDBContainerState> DedupContainers(Site& site, uint32_t engineId) {
    runPending();
    std::vector<SIDBContainerState> out;
    const std::string sql = std::string(kContainerColumns) + "WHERE engine_id = ? ORDER BY chunk_id, container";
    for (const DbRow& r : site.db().Query(sql.c_str(), {engineId})) out.push_back(containerFromRow(r));
    return out;
}

// Takes the database directly and, unlike DedupContainers, does not run pending work first. When
// nothing is recorded it returns false, but out still carries the chunk and container asked for,
// with the other fields at their defaults.
bool FindDedupContainer(SiteDb& db, uint32_t engineId, uint64_t chunkId, uint32_t container, SIDBContainerState& out) {
    out = SIDBContainerState();
    out.ChunkId = chunkId;
    out.Container = container;
    DbRow r;
    const std::string sql = std::string(kContainerColumns) + "WHERE engine_id = ? AND chunk_id = ? AND container = ?";
    if (!db.QueryOne(sql.c_str(), {engineId, chunkId, container}, r)) return false;
    out = containerFromRow(r);
    return true;
}

// Recorded is set only when a row was found, so out alone tells a missing record from one with 0
// bytes. As above, the chunk id is filled in either way and no pending work is run.
bool FindDedupChunkMetadata(SiteDb& db, uint32_t engineId, uint64_t chunkId, SIDBChunkMetadataRecord& out) {
    out = SIDBChunkMetadataRecord();
    out.ChunkId = chunkId;
    DbRow r;
    if (!db.QueryOne("SELECT bytes, digest FROM sidb_chunk_metadata WHERE engine_id = ? AND chunk_id = ?",
                     {engineId, chunkId}, r))
        return false;
    out.Recorded = true;
    out.Bytes = static_cast<uint64_t>(r.i(0));
    out.Digest = r.s(1);
    return true;
}

// A chunk has one metadata row per store; recording again replaces the earlier size and digest.
void RecordDedupChunkMetadata(SiteDb& db, uint32_t engineId, const SIDBChunkMetadataRecord& record) {
    db.Exec("INSERT OR REPLACE INTO sidb_chunk_metadata (engine_id, chunk_id, bytes, digest) VALUES (?, ?, ?, ?)",
            {engineId, record.ChunkId, record.Bytes, record.Digest});
}

// Lists calls in the order they were made, each as its name, followed by a blank and the detail if
// there is one: "open" with detail "7" gives "open 7", and without detail just "open".
std::vector<std::string> DedupCalls(Site& site, uint32_t engineId) {
    runPending();
    std::vector<std::string> out;
    for (const DbRow& r :
         site.db().Query("SELECT call, detail FROM sidb_calls WHERE engine_id = ? ORDER BY seq", {engineId}))
        out.push_back(r.s(1).empty() ? r.s(0) : r.s(0) + " " + r.s(1));
    return out;
}

// Drops the records of those chunks that no link needs any longer, and tells which were dropped
// and which files hold the others. It works on records alone and deletes no container file itself.
DedupChunkRelease ReleaseDedupChunks(Site& site, uint32_t engineId, const std::set<uint64_t>& chunks,
                                     const std::set<int64_t>& goneAfiles) {
    runPending();  // a link asked for before the release counts
    DedupChunkRelease out;
    SiteDb& db = site.db();
    // The write transaction begins before links are examined, so no other connection can add one
    // between the check and the deletes.
    SiteDb::Tx tx(db);
    // Links of files that are gone are removed first; left in place, they would count below and
    // keep their chunks.
    for (int64_t afile : goneAfiles) {
        out.references += static_cast<uint64_t>(
            db.Exec("DELETE FROM sidb_references WHERE engine_id = ? AND afile_id = ?", {engineId, afile}));
    }
    for (uint64_t chunk : chunks) {
        std::set<int64_t> linking;
        for (const DbRow& r : db.Query("SELECT DISTINCT r.afile_id FROM sidb_references r JOIN sidb_primaries p ON "
                                       "p.engine_id = r.engine_id AND p.id = r.primary_id WHERE p.engine_id = ? AND "
                                       "p.chunk_id = ?",
                                       {engineId, chunk}))
            linking.insert(r.i(0));
        // Links to a copy marked bad are read through another committed copy of the same
        // object, wherever it lies: one in this chunk may be the only one.
        std::set<int64_t> throughAlternates;
        // Here p is a good committed copy in this chunk and q a bad copy of the same object. Say
        // file 77 links to primary 5, marked bad, and primary 9 in chunk 12 has the same
        // signature: chunk 12 has no direct link, yet this finds 77 and the chunk is kept.
        for (const DbRow& r : db.Query("SELECT DISTINCT r.afile_id FROM sidb_primaries p JOIN sidb_primaries q ON "
                                       "q.engine_id = p.engine_id AND q.signature = p.signature AND q.id <> p.id "
                                       "JOIN sidb_references r ON r.engine_id = q.engine_id AND r.primary_id = q.id "
                                       "WHERE p.engine_id = ? AND p.chunk_id = ? AND p.committed = 1 AND p.bad = 0 "
                                       "AND q.bad = 1",
                                       {engineId, chunk}))
            throughAlternates.insert(r.i(0));
        // Reported separately as well as in keptFor, which holds both kinds of link together, so a
        // caller can tell why a chunk without direct links stayed.
        if (!throughAlternates.empty()) out.keptForAlternates[chunk] = throughAlternates;
        linking.insert(throughAlternates.begin(), throughAlternates.end());
        if (!linking.empty()) {
            out.keptFor[chunk] = linking;
            // A kept chunk keeps all its primaries, even those without links: a chunk is released
            // whole or not at all.
            continue;
        }
        // Commits and bad marks know a primary by id, not by chunk, so they must go while the
        // primaries are still there to supply the ids. Query returns all rows at once, so deleting
        // inside the loop does not disturb it.
        for (const DbRow& r :
             db.Query("SELECT id FROM sidb_primaries WHERE engine_id = ? AND chunk_id = ?", {engineId, chunk})) {
            db.Exec("DELETE FROM sidb_commits WHERE engine_id = ? AND primary_id = ?", {engineId, r.i(0)});
            db.Exec("DELETE FROM sidb_bad_marks WHERE engine_id = ? AND kind = 'primary' AND value = ?",
                    {engineId, r.i(0)});
        }
        out.primaries += static_cast<uint64_t>(
            db.Exec("DELETE FROM sidb_primaries WHERE engine_id = ? AND chunk_id = ?", {engineId, chunk}));
        // The value column holds a primary id or a chunk id depending on kind. Without the kind
        // test, releasing chunk 12 would also erase the mark of primary 12.
        db.Exec("DELETE FROM sidb_bad_marks WHERE engine_id = ? AND kind IN ('chunk', 'chunk metadata') AND value = ?",
                {engineId, chunk});
        db.Exec("DELETE FROM sidb_containers WHERE engine_id = ? AND chunk_id = ?", {engineId, chunk});
        // A chunk with no records at all also arrives here and counts as dropped.
        out.dropped.insert(chunk);
    }
    // If a statement above throws, the transaction is rolled back and the caller gets no result,
    // so nothing is reported dropped that is still recorded.
    tx.Commit();
    return out;
}

// Takes the place of the earlier hook, which is deleted; an empty hook clears it. A call already
// under way works on its own copy and may still be running when this returns, so what the old hook
// refers to must outlive that call.
void SetDedupCommitHook(DedupCommitHook hook) {
    std::lock_guard<std::mutex> g(g_hookMutex);
    delete g_hook;
    g_hook = hook ? new DedupCommitHook(std::move(hook)) : nullptr;
}

void RunDedupCommitHook(uint32_t engineId, const std::vector<SIDBCommitPrimaryData>& list) {
    // The hook is copied under the lock and called after it is released. The mutex is not
    // recursive, so a hook that itself calls SetDedupCommitHook would otherwise deadlock, and a
    // slow hook would hold up other threads.
    DedupCommitHook hook;
    {
        std::lock_guard<std::mutex> g(g_hookMutex);
        if (g_hook == nullptr) return;
        hook = *g_hook;
    }
    hook(engineId, list);
}

}  // namespace site
}  // namespace vh
