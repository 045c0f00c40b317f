// The site's database waits for a lock another connection holds (another process, or
// here another connection of the test, whose locks SQLite keeps apart just the same):
// opening a new site while another reads it, opening and writing while another writes.
// SQLite's busy handler covers some of these and not others: the switch of a new file
// to the write-ahead log while another connection writes it comes back at once as
// "database is locked" (the switch reads first, and a reader is not made to wait for a
// writer).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/site/SiteDb.h"
#include "tests/support/TempSite.h"

namespace {

using vh::site::SiteDb;

enum class LockWaitHeld { kReadOfANewFile, kWriteOfANewFile, kExclusiveOfANewFile, kWriteOfASite };

struct LockWaitCase {
    const char* name;
    LockWaitHeld held;
};

class SiteLockWait : public ::testing::TestWithParam<LockWaitCase> {};

// Runs `sql` on a connection of its own, keeps what it locked for `holdMs` on another
// thread, then ends its transaction and closes.
class LockWaitHolder {
public:
    LockWaitHolder(const std::string& path, const char* sql, int holdMs) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &m_db));
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(m_db, sql, nullptr, nullptr, &err)) << (err ? err : "");
        sqlite3_free(err);
        m_thread = std::thread([this, holdMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(m_db);
        });
    }
    ~LockWaitHolder() { m_thread.join(); }

private:
    sqlite3* m_db = nullptr;
    std::thread m_thread;
};

TEST_P(SiteLockWait, OpeningAndWritingWaitForTheOtherConnection) {
    vh::test::TempSite temp;
    const std::string path = temp.path("locked.db");
    if (GetParam().held == LockWaitHeld::kWriteOfASite) {
        SiteDb made(path);
        made.Exec("INSERT INTO meta (name, value) VALUES ('made', '1')");
    }
    const char* sql = "";
    switch (GetParam().held) {
    case LockWaitHeld::kReadOfANewFile: sql = "BEGIN; SELECT COUNT(*) FROM sqlite_master"; break;
    case LockWaitHeld::kWriteOfANewFile: sql = "BEGIN IMMEDIATE"; break;
    case LockWaitHeld::kExclusiveOfANewFile: sql = "BEGIN EXCLUSIVE"; break;
    case LockWaitHeld::kWriteOfASite: sql = "BEGIN IMMEDIATE; UPDATE meta SET value = '2' WHERE name = 'made'"; break;
    }
    {
        LockWaitHolder holder(path, sql, 300);
        try {
            SiteDb db(path);
            SiteDb::Tx tx(db);
            db.Exec("INSERT OR REPLACE INTO meta (name, value) VALUES ('after', '1')");
            tx.Commit();
        } catch (const vh::site::SiteDbError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Both connections' writes are in.
    SiteDb db(path);
    vh::site::DbRow r;
    ASSERT_TRUE(db.QueryOne("SELECT value FROM meta WHERE name = 'after'", {}, r));
    EXPECT_EQ("1", r.s(0));
    if (GetParam().held == LockWaitHeld::kWriteOfASite) {
        ASSERT_TRUE(db.QueryOne("SELECT value FROM meta WHERE name = 'made'", {}, r));
        EXPECT_EQ("2", r.s(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Locks, SiteLockWait,
                         ::testing::Values(LockWaitCase{"ReadOfANewFile", LockWaitHeld::kReadOfANewFile},
                                           LockWaitCase{"WriteOfANewFile", LockWaitHeld::kWriteOfANewFile},
                                           LockWaitCase{"ExclusiveOfANewFile", LockWaitHeld::kExclusiveOfANewFile},
                                           LockWaitCase{"WriteOfASite", LockWaitHeld::kWriteOfASite}),
                         [](const ::testing::TestParamInfo<LockWaitCase>& info) { return std::string(info.param.name); });

}  // namespace
