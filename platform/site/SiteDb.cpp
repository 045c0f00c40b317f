#include "platform/site/SiteDb.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "platform/site/SiteTapeLibrary.h"

namespace vh {
namespace site {

namespace {

// A site shared by a backup in one process and a restore in another waits this long
// for the other's write transaction before it reports a failure.
constexpr int kBusyTimeoutMs = 30000;

// The write-ahead log's size at which it is copied into the database file.
constexpr int64_t kLogCheckpointBytes = 4 << 20;

// SQLite's code of a failure on `db`, a write the disk had no room for counted as a
// full disk whatever step met it (the growth of the log's index fails as an I/O error).
int FailureCode(sqlite3* db, int rc) {
    if (db != nullptr && (rc & 0xff) == SQLITE_IOERR) {
        const int err = sqlite3_system_errno(db);
        if (err == ENOSPC || err == EDQUOT) return SQLITE_FULL;
    }
    return rc;
}

bool IsBusyCode(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// SQLite waits (its busy handler, up to the timeout) for most locks of another
// connection, but not for all: a reader meeting a log being recovered, the switch of a
// new file to the write-ahead log while another process writes it, a reader upgrading
// its lock to write. Those come back at once as "database is locked"; they are retried here,
// on the same bound. Beyond it the failure says that another process holds the site.
template <class F>
auto WaitingOutLocks(const std::string& path, F f) -> decltype(f()) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned attempt = 0;; ++attempt) {
        try {
            return f();
        } catch (const SiteDbError& e) {
            if (!IsBusyCode(e.code())) throw;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start).count();
            if (waited >= kBusyTimeoutMs) {
                throw SiteDbError("site database " + path + ": another process has held its lock for " +
                                      std::to_string(waited / 1000) + " s (" + e.what() + ")",
                                  e.code());
            }
            // Real time, whatever clock the host runs on: the other process's lock is.
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 20 ? 1 + attempt : 20));
        }
    }
}

const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS libraries (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, kind INTEGER NOT NULL,
  alias TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS mount_paths (
  id INTEGER PRIMARY KEY AUTOINCREMENT, library_id INTEGER NOT NULL, path TEXT NOT NULL,
  capacity INTEGER NOT NULL DEFAULT -1, type INTEGER NOT NULL DEFAULT 0,
  attributes INTEGER NOT NULL DEFAULT 0, offline INTEGER NOT NULL DEFAULT 0,
  offline_reason INTEGER NOT NULL DEFAULT 0, user_name TEXT NOT NULL DEFAULT '',
  device_type INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS media_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, library_id INTEGER NOT NULL,
  chunk_size_mb INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS copies (
  id INTEGER PRIMARY KEY AUTOINCREMENT, media_group_id INTEGER NOT NULL,
  retention_days INTEGER NOT NULL DEFAULT 30, retention_cycles INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS media (
  id INTEGER PRIMARY KEY AUTOINCREMENT, barcode TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '', container TEXT NOT NULL DEFAULT '', media_type INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS volumes (
  id INTEGER PRIMARY KEY AUTOINCREMENT, media_id INTEGER NOT NULL, media_group_id INTEGER NOT NULL DEFAULT 0,
  mount_path_id INTEGER NOT NULL DEFAULT 0, library_id INTEGER NOT NULL, media_type INTEGER NOT NULL,
  block_size_kb INTEGER NOT NULL, num_files INTEGER NOT NULL DEFAULT 0,
  file_marker INTEGER NOT NULL DEFAULT 0, used_bytes INTEGER NOT NULL DEFAULT 0,
  logical_bytes INTEGER NOT NULL DEFAULT 0, physical_bytes INTEGER NOT NULL DEFAULT 0,
  free_mb INTEGER NOT NULL DEFAULT -1, volume_size_mb INTEGER NOT NULL DEFAULT -1,
  write_time INTEGER NOT NULL DEFAULT 0, stream_id INTEGER NOT NULL DEFAULT -1,
  full INTEGER NOT NULL DEFAULT 0, full_reason INTEGER NOT NULL DEFAULT 0,
  cached_fm INTEGER NOT NULL DEFAULT -1, cached_fm_kind INTEGER NOT NULL DEFAULT 0,
  hw_encrypted_trailers INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS drive_pools (
  id INTEGER PRIMARY KEY AUTOINCREMENT, library_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS drives (
  id INTEGER PRIMARY KEY AUTOINCREMENT, library_id INTEGER NOT NULL, drive_pool_id INTEGER NOT NULL,
  path TEXT NOT NULL DEFAULT '', alias TEXT NOT NULL DEFAULT '', media_type INTEGER NOT NULL DEFAULT 0,
  attributes INTEGER NOT NULL DEFAULT 0, read_retries INTEGER NOT NULL DEFAULT 0,
  needs_cleaning INTEGER NOT NULL DEFAULT 0, mb_written INTEGER NOT NULL DEFAULT 0,
  mb_read INTEGER NOT NULL DEFAULT 0, seconds INTEGER NOT NULL DEFAULT 0,
  hw_compression INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS reservations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, rcid INTEGER NOT NULL DEFAULT 0, job_id INTEGER NOT NULL DEFAULT 0,
  client TEXT NOT NULL DEFAULT '', media_group_id INTEGER NOT NULL DEFAULT 0,
  volume_id INTEGER NOT NULL DEFAULT 0, drive_id INTEGER NOT NULL DEFAULT 0,
  drive_pool_id INTEGER NOT NULL DEFAULT 0, mounted INTEGER NOT NULL DEFAULT 0,
  valid INTEGER NOT NULL DEFAULT 1, pid INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS archive_files (
  id INTEGER PRIMARY KEY, arch_group_id INTEGER NOT NULL DEFAULT 0, quenfield_id INTEGER NOT NULL DEFAULT 0,
  job_id INTEGER NOT NULL DEFAULT 0, client_id INTEGER NOT NULL DEFAULT 0, app_id INTEGER NOT NULL DEFAULT 0,
  file_type INTEGER NOT NULL DEFAULT 1, name TEXT NOT NULL DEFAULT '', nas_name TEXT NOT NULL DEFAULT 'N/A',
  nas_version INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL DEFAULT 0, backup_time INTEGER NOT NULL DEFAULT 0,
  backup_level INTEGER NOT NULL DEFAULT 1, client_name TEXT NOT NULL DEFAULT '',
  key_kind INTEGER NOT NULL DEFAULT 0, enc_type INTEGER NOT NULL DEFAULT 0,
  data_key TEXT NOT NULL DEFAULT '', private_key TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS afile_copies (
  afile_id INTEGER NOT NULL, copy_id INTEGER NOT NULL, closed INTEGER NOT NULL DEFAULT 0,
  last_chunk INTEGER NOT NULL DEFAULT 0, tot_physical INTEGER NOT NULL DEFAULT 0,
  tot_logical INTEGER NOT NULL DEFAULT 0, used_indexing INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (afile_id, copy_id));
CREATE TABLE IF NOT EXISTS afile_keys (
  afile_id INTEGER NOT NULL, copy_id INTEGER NOT NULL, cipher_type INTEGER NOT NULL,
  key_length INTEGER NOT NULL, wrapped_key TEXT NOT NULL, PRIMARY KEY (afile_id, copy_id));
CREATE TABLE IF NOT EXISTS chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, copy_id INTEGER NOT NULL DEFAULT 0,
  quenfield_id INTEGER NOT NULL DEFAULT 0, volume_id INTEGER NOT NULL DEFAULT 0,
  file_marker INTEGER NOT NULL DEFAULT 0, hdr_version INTEGER NOT NULL DEFAULT 0,
  physical_size INTEGER NOT NULL DEFAULT 0, logical_size INTEGER NOT NULL DEFAULT 0,
  write_time INTEGER NOT NULL DEFAULT 0, flags INTEGER NOT NULL DEFAULT 0,
  drive_pool_id INTEGER NOT NULL DEFAULT 0, phase INTEGER NOT NULL DEFAULT 0,
  job_id INTEGER NOT NULL DEFAULT 0, afile_id INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS chunk_drive_keys (
  chunk_id INTEGER PRIMARY KEY, wrapped_key TEXT NOT NULL, client_name TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS chunk_afiles (
  chunk_id INTEGER NOT NULL, afile_id INTEGER NOT NULL, copy_id INTEGER NOT NULL,
  seq_no INTEGER NOT NULL DEFAULT 0, physical_offset INTEGER NOT NULL DEFAULT 0,
  logical_offset INTEGER NOT NULL DEFAULT 0, physical_size INTEGER NOT NULL DEFAULT 0,
  logical_size INTEGER NOT NULL DEFAULT 0, uncomp_size INTEGER NOT NULL DEFAULT 0,
  flags INTEGER NOT NULL DEFAULT 0, is_last INTEGER NOT NULL DEFAULT 0,
  job_id INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (chunk_id, afile_id));
CREATE INDEX IF NOT EXISTS chunk_afiles_by_afile ON chunk_afiles (afile_id, copy_id, physical_offset);
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY, op_type INTEGER NOT NULL DEFAULT 1, state INTEGER NOT NULL DEFAULT 0,
  client TEXT NOT NULL DEFAULT '', token TEXT NOT NULL DEFAULT '', info TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS pending_causes (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, code INTEGER NOT NULL,
  type INTEGER NOT NULL, args TEXT NOT NULL DEFAULT '', with_event INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, code INTEGER NOT NULL,
  type INTEGER NOT NULL, severity INTEGER NOT NULL DEFAULT 0, args TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS chunk_commits (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, chunk_id INTEGER NOT NULL,
  afile_id INTEGER NOT NULL DEFAULT 0, physical_size INTEGER NOT NULL DEFAULT 0,
  logical_size INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS stream_completions (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, resv_id INTEGER NOT NULL,
  status INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS job_updates (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, job_id INTEGER NOT NULL, afile_id INTEGER NOT NULL DEFAULT 0,
  physical_bytes INTEGER NOT NULL DEFAULT 0, logical_bytes INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS xml_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, request TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS faults (
  op TEXT PRIMARY KEY, code INTEGER NOT NULL, after INTEGER NOT NULL, times INTEGER NOT NULL,
  calls INTEGER NOT NULL DEFAULT 0, fired INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS retry_advice (
  kind INTEGER NOT NULL, error INTEGER NOT NULL, PRIMARY KEY (kind, error));
CREATE TABLE IF NOT EXISTS drive_offline_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, drive_id INTEGER NOT NULL, reservation_id INTEGER NOT NULL,
  volume_id INTEGER NOT NULL, reason INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS volume_calls (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, volume_id INTEGER NOT NULL, call TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS host_attributes (client TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS client_ids (name TEXT PRIMARY KEY, id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS inline_aux_copies (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, source_copy_id INTEGER NOT NULL, media_group_id INTEGER NOT NULL,
  copy_id INTEGER NOT NULL, stream_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS app_params (
  app_type INTEGER PRIMARY KEY, chunk_size_mb INTEGER NOT NULL DEFAULT 0,
  update_interval_sec INTEGER NOT NULL DEFAULT 0);
)SQL";

// The database and its journals are owner-only from the first byte: the site's key and
// the network password pass through the WAL. SQLite gives "-wal", "-shm" and "-journal"
// the permission bits of the database file, so the file is made here, 0600, before
// SQLite opens it; a umask (process-wide, shared by every thread) is never touched. Files
// left with wider bits by an older site are narrowed before SQLite reads them. A name
// that is not a regular file (a planted link) is refused.
void prepareOwnerOnly(const std::string& path, bool create) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (!create && errno == ENOENT) return;
        throw SiteDbError("cannot open site database file " + path + ": " + std::strerror(errno));
    }
    struct stat st;
    std::string problem;
    if (::fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        problem = std::string("cannot make it owner-only: ") + std::strerror(errno);
    }
    ::close(fd);
    if (!problem.empty()) throw SiteDbError("site database file " + path + ": " + problem);
}

}  // namespace

namespace {
std::atomic<bool> g_diskFullSeen{false};
}  // namespace

SiteDbError::SiteDbError(const std::string& what, int code) : std::runtime_error(what), m_code(code) {
    if (full()) g_diskFullSeen.store(true);
}

bool SiteDbError::busy() const { return IsBusyCode(m_code); }

bool SiteDbError::full() const { return (m_code & 0xff) == SQLITE_FULL; }

bool SiteDbError::DiskFullSeen() { return g_diskFullSeen.load(); }

int64_t DbRow::i(size_t k) const {
    const DbValue& v = cols.at(k);
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) return std::stoll(*p);
    return 0;
}

std::string DbRow::s(size_t k) const {
    const DbValue& v = cols.at(k);
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
    if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
    return std::string();
}

namespace {

// The tables of the site's format: those its schema makes, read from the schema itself
// (made once in memory), so that the list cannot fall behind it.
// Tables of the format that a site made before formats were recorded does not hold: it
// is taken on all the same, and gets them made by its first writing command.
const std::set<std::string>& TablesAddedSinceUnversioned() {
    static const std::set<std::string> tables = {"tape_chunk_openings"};
    return tables;
}

const std::set<std::string>& FormatTables() {
    static const std::set<std::string> tables = [] {
        std::set<std::string> names;
        sqlite3* mem = nullptr;
        if (sqlite3_open(":memory:", &mem) == SQLITE_OK) {
            for (const char* schema : {kSchema, DedupSchema(), DedupLibrarySchema(), TapeLibrarySchema()})
                sqlite3_exec(mem, schema, nullptr, nullptr, nullptr);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(mem, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr) ==
                SQLITE_OK) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                    if (name.compare(0, 7, "sqlite_") != 0) names.insert(name);
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(mem);
        return names;
    }();
    return tables;
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// The write-ahead log's layout: a header of 32 bytes (its magic number and the page
// size, both big-endian, at offsets 0 and 8), then frames of a 24-byte header and a page.
constexpr int64_t kLogHeaderBytes = 32;
constexpr int64_t kLogFrameHeaderBytes = 24;
constexpr int64_t kSmallestPage = 512;

uint32_t BigEndian32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// What is looked at before SQLite opens the file, because SQLite would act on it: it
// deletes the write-ahead log of an empty database file (read-only or not), which holds
// every record of a site whose database file was cut to nothing; and a file that is no
// database is not to be handed to it for writing.
void CheckFileBeforeOpen(const std::string& path, bool readOnly) {
    const int64_t size = FileSize(path);
    if (size < 0) {
        if (readOnly) throw SiteDbError("site database " + path + ": " + std::strerror(errno));
        return;  // made below
    }
    if (size == 0) {
        // A log that holds no frame holds no record: SQLite may drop it.
        const int64_t wal = FileSize(path + "-wal");
        if (WriteAheadLogHoldsAFrame(path + "-wal")) {
            throw SiteDbError("site database " + path + ": the file is empty (0 bytes) while its write-ahead log " +
                              path + "-wal holds " + std::to_string(wal) + " bytes of its records");
        }
        if (readOnly) throw SiteDbError("site database " + path + ": the file is empty (0 bytes): it holds no site records");
        return;
    }
    static const char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    char head[sizeof kMagic] = {};
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw SiteDbError("site database " + path + ": " + std::strerror(errno));
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0)
        throw SiteDbError("site database " + path + ": file is not a database");
}

// What a lockless reader holds the file to: any write to it changes its size or times.
std::string FileMarkOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "gone";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The file as an SQLite URI that reads it without locks or the log's index: every byte
// but the unreserved ones escaped, so that no '?' or '#' of the path is taken for a
// parameter.
std::string LocklessUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

bool WriteAheadLogHoldsAFrame(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Absent: no log. Present but not to be opened here (a link, no access): taken
        // as holding records.
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    struct stat st;
    unsigned char head[kLogHeaderBytes] = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int64_t size = regular ? static_cast<int64_t>(st.st_size) : 0;
    const bool headRead = regular && size >= kLogHeaderBytes &&
                          ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
    ::close(fd);
    if (!regular) return true;
    if (size < kLogHeaderBytes + kLogFrameHeaderBytes + kSmallestPage) return false;
    int64_t page = 0;
    const uint32_t magic = headRead ? BigEndian32(head) : 0;
    if (magic == 0x377f0682u || magic == 0x377f0683u) {
        const uint32_t given = BigEndian32(head + 8);
        // 1 stands for 65536, which 16 bits do not hold; a page size is a power of two.
        const int64_t bytes = given == 1 ? 65536 : static_cast<int64_t>(given);
        if (bytes >= kSmallestPage && bytes <= 65536 && (bytes & (bytes - 1)) == 0) page = bytes;
    }
    if (page == 0) return true;  // a header this does not read
    return size >= kLogHeaderBytes + kLogFrameHeaderBytes + page;
}

SiteDb::SiteDb(const std::string& path, SiteDbAccess access)
    : m_path(path), m_readOnly(access == SiteDbAccess::kReadOnly) {
    CheckFileBeforeOpen(path, m_readOnly);
    if (!m_readOnly) {
        prepareOwnerOnly(path, true);
        for (const char* journal : {"-wal", "-shm", "-journal"}) prepareOwnerOnly(path + journal, false);
    }
    // Nothing to recover beside the file (no write-ahead log, nor a rollback journal a
    // database of another journal mode would leave): the file alone holds the records.
    const auto absent = [&path](const char* journal) {
        struct stat st;
        return ::lstat((path + journal).c_str(), &st) != 0 && errno == ENOENT;
    };
    const bool lockless = m_readOnly && absent("-wal") && absent("-journal");
    try {
        open(lockless);
    } catch (const SiteDbError&) {
        // A command that wrote the file meanwhile may have torn what was read: read again,
        // through the log it made.
        if (!lockless || !ChangedSinceOpen()) throw;
        open(false);
    }
}

bool SiteDb::ChangedSinceOpen() const { return m_lockless && FileMarkOf(m_path) != m_openedAs; }

void SiteDb::open(bool lockless) {
    const std::string& path = m_path;
    m_lockless = lockless;
    if (lockless) m_openedAs = FileMarkOf(path);
    const int flags = (m_readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_FULLMUTEX | (lockless ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(lockless ? LocklessUri(path).c_str() : path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = "cannot open site database " + path + ": " +
                          (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        closeDb();
        throw SiteDbError(msg, FailureCode(m_db, rc));
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    try {
        WaitingOutLocks(path, [&] { setUp(); });
    } catch (...) {
        closeDb();
        throw;
    }
}

void SiteDb::setUp() {
    const std::string& path = m_path;
    // Held against the format before anything is written: a database of another
    // shape is refused as it is found.
    const bool fresh = checkFormat();
    if (m_readOnly) {
        if (fresh) throw SiteDbError("site database " + path + ": it holds no site records");
        checkReadable();
        return;
    }
    // A new file gets small pages: the log is checkpointed by its count of pages (each
    // checkpoint syncs the log and the database file, and the log once more as it
    // starts over), and a small transaction, as most of the site's are, writes as
    // many pages whatever their size. Small pages make the checkpoints as rare for the
    // same bytes of log (see below). A site made with larger pages keeps them.
    if (fresh) execRaw("PRAGMA page_size=1024");
    execRaw("PRAGMA journal_mode=WAL");
    // Commits go to the write-ahead log without a flush of their own; the steps a
    // power cut must not undo (a chunk's commit, an archive file's close, a job's
    // end) flush the log once (Flush, Tx::CommitDurable), which carries every
    // commit of the connection before them. A cut between flushes loses only whole
    // transactions after the last one, never the database's consistency.
    execRaw("PRAGMA synchronous=NORMAL");
    // A checkpoint once the log holds 4 MB, whatever the page size: the room the site's
    // folder needs beside its records stays what it was.
    {
        DbRow r;
        const int64_t pageSize = QueryOne("PRAGMA page_size", {}, r) && r.i(0) > 0 ? r.i(0) : 4096;
        execRaw(("PRAGMA wal_autocheckpoint=" + std::to_string(kLogCheckpointBytes / pageSize)).c_str());
    }
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    execRaw("BEGIN IMMEDIATE");
    try {
        // Again under the write lock: another process may have made the site since.
        checkFormat();
        createSchema();
        execRaw(("PRAGMA user_version=" + std::to_string(kSiteDbFormat)).c_str());
        execRaw("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool SiteDb::checkFormat() {
    int64_t version = 0;
    std::set<std::string> present;
    try {
        DbRow r;
        if (QueryOne("PRAGMA user_version", {}, r)) version = r.i(0);
        for (const DbRow& t : Query("SELECT name FROM sqlite_master WHERE type = 'table'")) present.insert(t.s(0));
    } catch (const SiteDbError& e) {
        throw SiteDbError("site database " + m_path + ": " + sqlite3_errmsg(m_db), e.code());
    }
    if (version != 0 && version != kSiteDbFormat) {
        throw SiteDbError("site database " + m_path + ": it records format " + std::to_string(version) +
                          ", which this build does not know (it reads format " + std::to_string(kSiteDbFormat) +
                          "): it was made by another version of the demo host");
    }
    std::string missing;
    size_t lacking = 0;
    for (const std::string& t : FormatTables()) {
        if (present.count(t) != 0) continue;
        // A site of the builds before formats were recorded lacks the tables added since;
        // its first writing command makes them.
        if (version == 0 && TablesAddedSinceUnversioned().count(t) != 0) continue;
        missing += (missing.empty() ? "" : ", ") + t;
        ++lacking;
    }
    // A new file (no table at all) is the only one that gets the schema made.
    size_t others = 0;
    for (const std::string& t : present)
        if (t.compare(0, 7, "sqlite_") != 0) ++others;
    if (version == 0 && others == 0) return true;
    if (!missing.empty()) {
        throw SiteDbError("site database " + m_path + ": it lacks the table" + (lacking > 1 ? "s " : " ") +
                          missing + " of the site's format " + std::to_string(kSiteDbFormat) +
                          ": it was made by another version of the demo host, or changed by hand");
    }
    return false;
}

// A reader finds out now, and in SQLite's words, whether the file is whole, rather than
// halfway through a listing.
void SiteDb::checkReadable() {
    std::vector<DbRow> rows;
    try {
        rows = Query("PRAGMA quick_check(1)");
    } catch (const SiteDbError& e) {
        throw SiteDbError("site database " + m_path + ": " + sqlite3_errmsg(m_db), e.code());
    }
    if (rows.empty() || rows.front().s(0) != "ok") {
        throw SiteDbError("site database " + m_path + ": database disk image is malformed (" +
                          (rows.empty() ? std::string("no answer") : rows.front().s(0)) + ")");
    }
}

SiteDb::~SiteDb() { closeDb(); }

void SiteDb::dropPrepared() {
    for (auto& kept : m_prepared) sqlite3_finalize(kept.second);
    m_prepared.clear();
}

void SiteDb::closeDb() {
    dropPrepared();
    if (m_db) sqlite3_close(m_db);
    m_db = nullptr;
}

sqlite3_stmt* SiteDb::prepared(const char* sql) {
    auto kept = m_prepared.find(sql);
    if (kept != m_prepared.end()) return kept->second;
    // Statements built from names (a table's, a pragma's value) are few; a bound keeps
    // a caller that builds many from growing the connection without end.
    if (m_prepared.size() >= 256) dropPrepared();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        const SiteDbError error(std::string("site database prepare: ") + sqlite3_errmsg(m_db),
                                sqlite3_extended_errcode(m_db));
        sqlite3_finalize(st);
        throw error;
    }
    m_prepared.emplace(sql, st);
    return st;
}

void SiteDb::execRaw(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = std::string("site database: ") + (err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        throw SiteDbError(msg, FailureCode(m_db, sqlite3_extended_errcode(m_db)));
    }
}

void SiteDb::createSchema() {
    execRaw(kSchema);
    execRaw(DedupSchema());
    execRaw(DedupLibrarySchema());
    execRaw(TapeLibrarySchema());
}

namespace {

// A kept statement in use: reset as the call leaves, whatever way, so that it holds no
// lock and no row of the database between calls, and keeps no bound text.
struct StmtGuard {
    sqlite3_stmt* st = nullptr;
    ~StmtGuard() {
        if (st) {
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
};

void bindAll(sqlite3* db, sqlite3_stmt* st, std::initializer_list<DbParam> params) {
    int idx = 1;
    for (const DbParam& p : params) {
        int rc = SQLITE_OK;
        if (auto i = std::get_if<int64_t>(&p.v)) {
            rc = sqlite3_bind_int64(st, idx, *i);
        } else if (auto d = std::get_if<double>(&p.v)) {
            rc = sqlite3_bind_double(st, idx, *d);
        } else if (auto s = std::get_if<std::string>(&p.v)) {
            rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
        } else {
            rc = sqlite3_bind_null(st, idx);
        }
        if (rc != SQLITE_OK) throw SiteDbError(std::string("site database bind: ") + sqlite3_errmsg(db));
        ++idx;
    }
}

}  // namespace

std::vector<DbRow> SiteDb::Query(const char* sql, std::initializer_list<DbParam> params) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    // Outside a transaction a statement that met another process's lock is run again;
    // inside one, the transaction already holds what it needs.
    if (m_txDepth == 0) return WaitingOutLocks(m_path, [&] { return queryOnce(sql, params); });
    return queryOnce(sql, params);
}

std::vector<DbRow> SiteDb::queryOnce(const char* sql, std::initializer_list<DbParam> params) {
    StmtGuard sg;
    sg.st = prepared(sql);
    bindAll(m_db, sg.st, params);
    std::vector<DbRow> rows;
    for (;;) {
        int rc = sqlite3_step(sg.st);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW)
            throw SiteDbError(std::string("site database step: ") + sqlite3_errmsg(m_db), FailureCode(m_db, rc));
        DbRow row;
        int n = sqlite3_column_count(sg.st);
        row.cols.reserve(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) {
            switch (sqlite3_column_type(sg.st, c)) {
            case SQLITE_INTEGER: row.cols.emplace_back(static_cast<int64_t>(sqlite3_column_int64(sg.st, c))); break;
            case SQLITE_FLOAT: row.cols.emplace_back(sqlite3_column_double(sg.st, c)); break;
            case SQLITE_NULL: row.cols.emplace_back(nullptr); break;
            default: {
                const unsigned char* t = sqlite3_column_text(sg.st, c);
                int len = sqlite3_column_bytes(sg.st, c);
                row.cols.emplace_back(std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(len)));
            }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

bool SiteDb::QueryOne(const char* sql, std::initializer_list<DbParam> params, DbRow& row) {
    std::vector<DbRow> rows = Query(sql, params);
    if (rows.empty()) return false;
    row = std::move(rows.front());
    return true;
}

int64_t SiteDb::Exec(const char* sql, std::initializer_list<DbParam> params) {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_txDepth == 0) return WaitingOutLocks(m_path, [&] { return execOnce(sql, params); });
    return execOnce(sql, params);
}

int64_t SiteDb::execOnce(const char* sql, std::initializer_list<DbParam> params) {
    StmtGuard sg;
    sg.st = prepared(sql);
    bindAll(m_db, sg.st, params);
    int rc = sqlite3_step(sg.st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw SiteDbError(std::string("site database step: ") + sqlite3_errmsg(m_db), FailureCode(m_db, rc));
    return sqlite3_changes(m_db);
}

int64_t SiteDb::LastInsertId() {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    return sqlite3_last_insert_rowid(m_db);
}

void SiteDb::Flush() {
    std::lock_guard<std::recursive_mutex> g(m_mutex);
    if (m_readOnly) return;
    // Inside a transaction the flush waits for its commit: what is flushed now is not
    // yet the step's.
    if (m_txDepth > 0) {
        m_flushAtCommit = true;
        return;
    }
    flushLog();
}

void SiteDb::flushLog() {
    m_flushAtCommit = false;
    sqlite3_mutex_enter(sqlite3_db_mutex(m_db));
    sqlite3_file* log = nullptr;
    int rc = sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    // Every commit of this connection is in the log or, checkpointed, in the database
    // file, which the checkpoint synced: syncing the log makes all of them durable. A
    // connection without an open log has committed nothing that is not on disk.
    if (rc == SQLITE_OK && log != nullptr && log->pMethods != nullptr) rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    const std::string why = rc == SQLITE_OK ? std::string() : sqlite3_errstr(rc);
    sqlite3_mutex_leave(sqlite3_db_mutex(m_db));
    if (rc != SQLITE_OK) throw SiteDbError("site database " + m_path + ": cannot flush its write-ahead log to disk: " + why);
}

SiteDb::Tx::Tx(SiteDb& db) : m_db(db), m_lock(db.m_mutex) {
    m_outer = (m_db.m_txDepth == 0);
    if (m_outer) WaitingOutLocks(m_db.m_path, [&] { m_db.execOnce("BEGIN IMMEDIATE", {}); });
    ++m_db.m_txDepth;
}

void SiteDb::Tx::Commit() {
    if (m_done) return;
    // A commit that meets a lock stays open and is tried again.
    if (m_outer) WaitingOutLocks(m_db.m_path, [&] { m_db.execOnce("COMMIT", {}); });
    m_done = true;
    --m_db.m_txDepth;
    if (m_outer && m_db.m_flushAtCommit) m_db.flushLog();
}

void SiteDb::Tx::CommitDurable() {
    if (m_done) return;
    m_db.m_flushAtCommit = true;
    Commit();
}

SiteDb::Tx::~Tx() {
    if (m_done) return;
    --m_db.m_txDepth;
    // A nested scope that did not commit makes the whole transaction roll back.
    if (m_db.m_txDepth == 0) {
        sqlite3_exec(m_db.m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_db.m_flushAtCommit = false;
    }
}

}  // namespace site
}  // namespace vh
