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
#include <variant>
#include <vector>

struct sqlite3;

namespace vh {
namespace site {

// A database failure (busy beyond the timeout, disk full, a damaged file). The
// stand-ins turn it into their own error number at their boundary.
class SiteDbError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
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

class SiteDb {
public:
    // Opens or creates the database file and its schema.
    explicit SiteDb(const std::string& path);
    ~SiteDb();
    SiteDb(const SiteDb&) = delete;
    SiteDb& operator=(const SiteDb&) = delete;

    std::vector<DbRow> Query(const char* sql, std::initializer_list<DbParam> params = {});
    // First row, or false when there is none.
    bool QueryOne(const char* sql, std::initializer_list<DbParam> params, DbRow& row);
    // Runs a statement; returns the rows changed.
    int64_t Exec(const char* sql, std::initializer_list<DbParam> params = {});
    int64_t LastInsertId();

    // A write transaction (BEGIN IMMEDIATE) that holds the process lock for its life;
    // rolled back unless Commit is called.
    class Tx {
    public:
        explicit Tx(SiteDb& db);
        ~Tx();
        void Commit();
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
    void createSchema();

    sqlite3* m_db = nullptr;
    std::recursive_mutex m_mutex;
    int m_txDepth = 0;
    std::string m_path;
};

}  // namespace site
}  // namespace vh
