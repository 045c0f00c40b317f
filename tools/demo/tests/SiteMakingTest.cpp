// A site whose database holds no records yet is no site whose records were lost: while a
// backup makes the site, list, restore and prune name it as being made; where a first
// backup stopped before it made the site (its database left at 0 bytes, nothing else of
// a site in the folder), they name a making that never finished, which the next backup
// finishes. Neither advises putting records back; a folder that shows a site was made
// (its catalog, its volumes) still does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/base/MDLock.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Shell;
using vh::demo::test::TestFolder;

namespace {

// What a first backup stopped at once leaves: the site's folder with its lock and
// settings folders and a database file of 0 bytes.
void StoppedBeforeTheSiteWasMade(const std::string& site) {
    ASSERT_EQ(0, ::mkdir(site.c_str(), 0700));
    for (const char* sub : {"/locks", "/registry"}) ASSERT_EQ(0, ::mkdir((site + sub).c_str(), 0700));
    const int fd = ::open((site + "/site.db").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
}

// A write-ahead log as SQLite writes it, of pages of 1024 bytes: its header of 32 bytes,
// then frames of 24 + 1024 bytes (a table made and dropped), written to `log`. Cut to a
// length, it is what a process killed while it wrote the log leaves.
constexpr int kLogHeader = 32;
constexpr int kLogFrame = 24 + 1024;
void WriteLogWithFrames(const std::string& log) {
    const std::string folder = log + ".d";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((folder + "/x.db").c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                      "CREATE TABLE x (a); DROP TABLE x;",
                                      nullptr, nullptr, nullptr));
    // Copied while the connection is open: its close would fold the log into the file.
    Shell("cp '" + folder + "/x.db-wal' '" + log + "'");
    sqlite3_close(db);
    struct stat st;
    ASSERT_EQ(0, ::stat(log.c_str(), &st));
    ASSERT_GE(st.st_size, kLogHeader + 2 * kLogFrame);
}

// The database file as SQLite leaves it once it is set to write-ahead mode, before any
// record: its first page alone.
void MakeEmptyWalDatabase(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db, "PRAGMA page_size=1024; PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

std::vector<std::vector<std::string>> SiteMakingReaders(const std::string& site, const std::string& here) {
    return {{"list", "--site", site}, {"prune", "--site", site}, {"restore", "--site", site, "--target", here + "/t"}};
}

TEST(SiteMaking, ASiteWhoseMakingNeverFinishedIsNamedSoAndTheNextBackupMakesIt) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/src", "--size", "1"}).exitCode);
    const std::string site = here + "/site";
    StoppedBeforeTheSiteWasMade(site);
    for (const auto& command : SiteMakingReaders(site, here)) {
        SCOPED_TRACE(command.front());
        const auto run = RunDemo(command);
        EXPECT_EQ(1, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "the making of the site in " + site + " never finished")) << run.output;
        EXPECT_TRUE(Contains(run.output, "The next backup to it makes the site")) << run.output;
        EXPECT_FALSE(Contains(run.output, "Put back")) << run.output;
        EXPECT_FALSE(Contains(run.output, "drreader")) << run.output;
    }
    const auto backup = RunDemo({"backup", "--site", site, "--source", here + "/src"});
    ASSERT_EQ(0, backup.exitCode) << backup.output;
    const auto list = RunDemo({"list", "--site", site});
    EXPECT_EQ(0, list.exitCode) << list.output;
    EXPECT_TRUE(Contains(list.output, "backup 1")) << list.output;
}

// What a first backup stopped a moment later leaves beside its database without records:
// the database's own side files, made with it (the rollback journal of the switch to the
// write-ahead log, or the log and its index), and a log that holds no frame: its header
// alone (a backup killed as it synced the log the first time) or a frame cut short. They
// show no site was made, and hold no records to put back.
TEST(SiteMaking, TheDatabasesOwnSideFilesOfAMakingCutShortShowNoSite) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/src", "--size", "1"}).exitCode);
    WriteLogWithFrames(here + "/frames.wal");
    const std::string frames = "'" + here + "/frames.wal'";
    const std::string header = std::to_string(kLogHeader);
    const std::string cutFrame = std::to_string(kLogHeader + kLogFrame - 1);
    struct Row {
        const char* what;
        bool walDatabase;  // the database made empty in write-ahead mode, as SQLite does
        std::string make;  // shell commands run in the site folder then
    } rows[] = {
        {"a rollback journal beside the 0-byte database", false, "head -c 512 /dev/zero > site.db-journal"},
        {"the database in write-ahead mode without records, its log empty", true,
         ": > site.db-wal && head -c 32768 /dev/zero > site.db-shm"},
        {"the database in write-ahead mode, its log the header alone", true,
         "head -c " + header + " " + frames + " > site.db-wal && head -c 32768 /dev/zero > site.db-shm"},
        {"the database in write-ahead mode, its log's first frame cut short", true,
         "head -c " + cutFrame + " " + frames + " > site.db-wal && head -c 32768 /dev/zero > site.db-shm"},
        {"the 0-byte database beside a log of the header alone", false,
         "head -c " + header + " " + frames + " > site.db-wal"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string site = here + "/site" + std::to_string(++n);
        StoppedBeforeTheSiteWasMade(site);
        if (row.walDatabase) MakeEmptyWalDatabase(site + "/site.db");
        Shell("cd '" + site + "' && " + row.make);
        for (const auto& command : SiteMakingReaders(site, here)) {
            SCOPED_TRACE(command.front());
            const auto run = RunDemo(command);
            EXPECT_EQ(1, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, "the making of the site in " + site + " never finished")) << run.output;
            EXPECT_FALSE(Contains(run.output, "Put back")) << run.output;
        }
        const auto backup = RunDemo({"backup", "--site", site, "--source", here + "/src"});
        ASSERT_EQ(0, backup.exitCode) << backup.output;
        const auto list = RunDemo({"list", "--site", site});
        EXPECT_EQ(0, list.exitCode) << list.output;
        EXPECT_TRUE(Contains(list.output, "backup 1")) << list.output;
    }
}

// A log that holds a whole frame beside a database without records holds what was
// written to the site: its records may be lost, and the refusal says how to bring them
// back. The database is left as it was found.
TEST(SiteMaking, ALogHoldingAFrameBesideADatabaseWithoutRecordsIsNoMakingCutShort) {
    const std::string here = TestFolder();
    WriteLogWithFrames(here + "/frames.wal");
    const std::string frames = "'" + here + "/frames.wal'";
    struct Row {
        const char* what;
        bool walDatabase;
        int logBytes;
    } rows[] = {
        {"the database in write-ahead mode, its log one whole frame", true, kLogHeader + kLogFrame},
        {"the database in write-ahead mode, its log a frame and a part of the next", true,
         kLogHeader + kLogFrame + 100},
        {"the 0-byte database beside a log of one whole frame", false, kLogHeader + kLogFrame},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string site = here + "/site" + std::to_string(++n);
        StoppedBeforeTheSiteWasMade(site);
        if (row.walDatabase) MakeEmptyWalDatabase(site + "/site.db");
        Shell("cd '" + site + "' && head -c " + std::to_string(row.logBytes) + " " + frames + " > site.db-wal");
        for (const auto& command : SiteMakingReaders(site, here)) {
            SCOPED_TRACE(command.front());
            const auto run = RunDemo(command);
            EXPECT_EQ(1, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, "Put back a whole copy of the site")) << run.output;
            EXPECT_FALSE(Contains(run.output, "never finished")) << run.output;
        }
        struct stat st;
        ASSERT_EQ(0, ::stat((site + "/site.db-wal").c_str(), &st));
        EXPECT_EQ(row.logBytes, st.st_size) << "the log was changed";
    }
}

TEST(SiteMaking, ASiteBeingMadeIsNamedSo) {
    const std::string here = TestFolder();
    const std::string site = here + "/site";
    StoppedBeforeTheSiteWasMade(site);
    // The making backup's hold on the site's set-up lock.
    MDLock making("demo-site-setup", site + "/locks");
    ASSERT_TRUE(making.set(0));
    for (const auto& command : SiteMakingReaders(site, here)) {
        SCOPED_TRACE(command.front());
        const auto run = RunDemo(command);
        EXPECT_EQ(1, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "the site in " + site + " is being made by a backup at this moment"))
            << run.output;
        EXPECT_FALSE(Contains(run.output, "Put back")) << run.output;
    }
}

// The same database beside the catalog of the site it held: its records are lost, and
// the refusal says how to bring them back.
TEST(SiteMaking, ADatabaseWithoutRecordsBesideASitesCatalogIsALostOne) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/src", "--size", "1"}).exitCode);
    const std::string site = here + "/site";
    ASSERT_EQ(0, RunDemo({"backup", "--site", site, "--source", here + "/src", "--mount-paths", "1"}).exitCode);
    Shell("truncate -s 0 '" + site + "/site.db' && rm -f '" + site + "/site.db-wal' '" + site + "/site.db-shm'");
    for (const auto& command : SiteMakingReaders(site, here)) {
        SCOPED_TRACE(command.front());
        const auto run = RunDemo(command);
        EXPECT_EQ(1, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "Put back a whole copy of the site")) << run.output;
        EXPECT_FALSE(Contains(run.output, "never finished")) << run.output;
    }
}

}  // namespace
