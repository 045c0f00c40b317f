// The site's SQLite database: one connection per open site, shared by the threads of
// the process (serialised by a recursive lock) and by other processes (WAL journal,
// busy timeout). Every value reaches SQLite as a bound parameter: no text from a
// caller is ever pasted into a statement.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vh {
namespace site {

// A database failure (busy beyond the timeout, disk full, a damaged file). The
// stand-ins turn it into their own error number at their boundary.
class SiteDbError : public std::runtime_error {
public:
    // A failure of a full disk is noted for the process (DiskFullSeen).
    explicit SiteDbError(const std::string& what, int code = 0);
    // SQLite's result code of the failure (0 when it is none of SQLite's).
    int code() const { return m_code; }
    // Another connection (another process) held a lock the call needed for longer than
    // the site waits: nothing is wrong with the site.
    bool busy() const;
    // The disk that holds the database had no room for what was to be written (SQLite's
    // "database or disk is full"): the records are as the last commit left them, and
    // room made on that disk is the way on; nothing is damaged.
    bool full() const;
    // Whether a database failure of this process so far was a full disk: the error of
    // a step that met it may reach the user through layers that kept only their own
    // words, and the user is to be told what the cause was.
    static bool DiskFullSeen();

private:
    int m_code;
};

using DbValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One parameter of a statement; integers of any width, texts and null.
struct DbParam {
    DbValue v;
    DbParam(std::nullptr_t) : v(nullptr) {}
    DbParam(int x) : v(static_cast<int64_t>(x)) {}
    DbParam(unsigned x) : v(static_cast<int64_t>(x)) {}
    DbParam(long x) : v(static_cast<int64_t>(x)) {}
    DbParam(unsigned long x) : v(static_cast<int64_t>(x)) {}
    DbParam(long long x) : v(static_cast<int64_t>(x)) {}
    DbParam(unsigned long long x) : v(static_cast<int64_t>(x)) {}
    DbParam(bool x) : v(static_cast<int64_t>(x ? 1 : 0)) {}
    DbParam(double x) : v(x) {}
    DbParam(const char* s) : v(s ? DbValue(std::string(s)) : DbValue(nullptr)) {}
    DbParam(const std::string& s) : v(s) {}
};

struct DbRow {
    std::vector<DbValue> cols;
    int64_t i(size_t k) const;          // integer (0 for null)
    std::string s(size_t k) const;      // text ("" for null)
    bool isNull(size_t k) const { return std::holds_alternative<std::nullptr_t>(cols.at(k)); }
};

// The format of the site's records this build reads and writes, recorded in the
// database's user_version. A database made before formats were recorded carries 0 and
// is taken on as this format when it holds every table of it (see SiteDb).
constexpr int kSiteDbFormat = 1;

// How a site's database is opened: to write (made with its schema when the file is new),
// or to read only, changing nothing in the site's folder.
enum class SiteDbAccess { kWrite, kReadOnly };

// Whether the write-ahead log at `path` holds a whole frame (a page and its frame
// header past the log's own header): only a frame carries a record, and a log cut
// before its first frame ends (its header alone, as a process killed while it wrote the
// log's first sync leaves) holds none. A log that is no regular file, or whose header
// gives no page size, counts as holding one once it is long enough for the smallest
// page: nothing is taken for empty that this cannot read. False when there is no log.
bool WriteAheadLogHoldsAFrame(const std::string& path);

class SiteDb {
public:
    // Opens the database file; kWrite creates it (and its schema) when absent. Either
    // refuses, changing nothing, a database of another format: one recording a format
    // this build does not know, or lacking a table of its format (named). A database
    // that recorded no format and holds every table of the format is recorded as it
    // when opened to write. kReadOnly refuses too a file that is empty or holds no
    // site records, and one SQLite finds damaged (its own words, e.g. "file is not a
    // database", "database disk image is malformed").
    //
    // kReadOnly makes no file beside the database when it has no write-ahead log: the
    // database then holds every record (no log to recover from), and it is read as a file
    // no one writes, without the log and its index that SQLite otherwise makes for a
    // reader. A command that writes the site meanwhile may change it under the reader:
    // ChangedSinceOpen then tells, and what was read is to be read again.
    explicit SiteDb(const std::string& path, SiteDbAccess access = SiteDbAccess::kWrite);
    bool readOnly() const { return m_readOnly; }
    // True when the database was read without its log's index and its file changed
    // since it was opened (its size, times or inode): what was read may be torn.
    bool ChangedSinceOpen() const;
    ~SiteDb();
    SiteDb(const SiteDb&) = delete;
    SiteDb& operator=(const SiteDb&) = delete;

    std::vector<DbRow> Query(const char* sql, std::initializer_list<DbParam> params = {});
    // First row, or false when there is none.
    bool QueryOne(const char* sql, std::initializer_list<DbParam> params, DbRow& row);
    // Runs a statement; returns the rows changed.
    int64_t Exec(const char* sql, std::initializer_list<DbParam> params = {});
    int64_t LastInsertId();

    // Makes every commit of this connection so far outlive a power cut (one sync of the
    // write-ahead log); inside a transaction, when the outermost one commits. Commits
    // themselves do not reach the disk: the steps that must call this.
    void Flush();

    // A write transaction (BEGIN IMMEDIATE) that holds the process lock for its life;
    // rolled back unless Commit is called.
    class Tx {
    public:
        explicit Tx(SiteDb& db);
        ~Tx();
        void Commit();
        // Commits and then flushes (see Flush): what a power cut must not take back.
        void CommitDurable();
        Tx(const Tx&) = delete;
        Tx& operator=(const Tx&) = delete;

    private:
        SiteDb& m_db;
        std::unique_lock<std::recursive_mutex> m_lock;
        bool m_done = false;
        bool m_outer = false;
    };

    std::recursive_mutex& mutex() { return m_mutex; }

private:
    void execRaw(const char* sql);
    void setUp();
    std::vector<DbRow> queryOnce(const char* sql, std::initializer_list<DbParam> params);
    int64_t execOnce(const char* sql, std::initializer_list<DbParam> params);
    void createSchema();
    // Holds the database against the format (see the constructor); true when it holds no
    // table of the site at all (a new file).
    bool checkFormat();
    void checkReadable();
    // Opens the file (see the constructor); `lockless` reads it as a file no one writes.
    void open(bool lockless);
    void flushLog();
    // The statement of `sql`, prepared once per connection and kept: most of the site's
    // statements run thousands of times in a backup, and parsing them again each time
    // cost more than running them. Bounded: past the bound the kept ones are dropped.
    sqlite3_stmt* prepared(const char* sql);
    void dropPrepared();
    // Closes the connection, with the statements kept on it.
    void closeDb();

    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> m_prepared;
    bool m_lockless = false;
    std::string m_openedAs;  // the file's identity and times when a lockless read began
    std::recursive_mutex m_mutex;
    int m_txDepth = 0;
    std::string m_path;
    bool m_readOnly = false;
    bool m_flushAtCommit = false;
};

}  // namespace site
}  // namespace vh
