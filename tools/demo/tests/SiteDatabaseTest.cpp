// The site's database as the demo host's commands meet it when it is not what this
// build made: of another shape or format, cut to nothing, damaged, older than the
// backups, or gone with the rest of the site left behind. Each command run as a user
// runs it (a process of its own); what it must leave is held by the bytes of every file
// of the site folder before and after.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::PathExists;
using vh::demo::test::RunDemo;
using vh::demo::test::Shell;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

// Statements run on a database file as another program (or a hand) would.
void Sql(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &h)) << db;
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    const std::string text = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(SQLITE_OK, rc) << sql << ": " << text;
}

int64_t UserVersion(const std::string& db) {
    sqlite3* h = nullptr;
    int64_t v = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return v;
}

// A copy of `site` in `copy` as a live site leaves it: the database with a write-ahead
// log that holds its last records (and the log's index), taken while a connection that
// wrote them is still open, as a crash or a copy of a running site leaves them.
void CopyWithLog(const std::string& site, const std::string& copy) {
    Shell("cp -a '" + site + "' '" + copy + "'");
    sqlite3* h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((site + "/site.db").c_str(), &h));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(h,
                                      "PRAGMA wal_autocheckpoint=0; INSERT OR REPLACE INTO meta (name, value) "
                                      "VALUES ('test.note', 'in the log');",
                                      nullptr, nullptr, nullptr));
    Shell("cp -a '" + site + "/site.db' '" + site + "/site.db-wal' '" + site + "/site.db-shm' '" + copy + "/'");
    sqlite3_close(h);
}

void Overwrite(const std::string& path, long offset, size_t bytes, unsigned seed) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << path;
    f.seekp(offset);
    std::srand(seed);
    for (size_t k = 0; k < bytes; ++k) f.put(static_cast<char>(std::rand() & 0xff));
}

// Every file of the folder with its bytes, but for the index of the write-ahead log
// ("-shm"), which SQLite rebuilds from the log in any reader: only that it is there.
std::map<std::string, std::string> SiteFiles(const std::string& folder) {
    std::map<std::string, std::string> files = Snapshot(folder);
    for (auto& f : files)
        if (f.first.size() > 4 && f.first.compare(f.first.size() - 4, 4, "-shm") == 0) f.second = "(index)";
    return files;
}

void ExpectSameFiles(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
                     const std::string& what) {
    for (const auto& f : before) {
        auto it = after.find(f.first);
        if (it == after.end()) {
            ADD_FAILURE() << what << ": " << f.first << " is gone";
        } else if (it->second != f.second) {
            ADD_FAILURE() << what << ": " << f.first << " changed";
        }
    }
    for (const auto& f : after) {
        // An empty log and its index are what SQLite keeps beside any database it read.
        const bool scratch = (Contains(f.first, "site.db-wal") && f.second.empty()) || Contains(f.first, "site.db-shm");
        if (before.count(f.first) == 0 && !scratch) ADD_FAILURE() << what << ": " << f.first << " was made";
    }
}

class SiteDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        here = TestFolder();
        std::string why;
        GeneratedTree t;
        ASSERT_TRUE(GenerateTree(here + "/source", 3, 5, t, why)) << why;
    }
    // A site with one backup (exit 0 asserted), made by the host.
    void MakeSite(const std::string& site, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"backup", "--site", site, "--source", here + "/source", "--chunk-mb", "2",
                                         "--mount-paths", "2", "--mount-path-mb", "64"};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto run = RunDemo(args);
        ASSERT_EQ(0, run.exitCode) << run.output;
    }
    std::vector<std::vector<std::string>> Commands(const std::string& site) {
        return {{"list", "--site", site},
                {"restore", "--site", site, "--target", here + "/restored-" + std::to_string(++targets)},
                {"backup", "--site", site, "--source", here + "/source"},
                {"prune", "--site", site}};
    }

    std::string here;
    int targets = 0;
};

struct ShapeCase {
    const char* name;
    const char* sql;     // what was done to the database
    const char* said;    // what every command says of it
};

// A database of another shape or format is refused by every command, naming why, and
// no command changes a byte of the site: today `list` adds the missing table, `restore`
// blames the catalog and `backup` writes its records into it.
TEST_F(SiteDatabase, OfAnotherShapeOrFormatIsRefusedByEveryCommandChangingNothing) {
    const ShapeCase cases[] = {
        {"a table renamed", "ALTER TABLE chunks RENAME TO chunks_kept", "lacks the table chunks of the site's format"},
        {"two tables dropped", "DROP TABLE tape_labels; DROP TABLE sidb_bad_marks;",
         "lacks the tables sidb_bad_marks, tape_labels"},
        {"a newer format", "PRAGMA user_version = 2", "made by another version of the demo host"},
        {"a format never made", "PRAGMA user_version = -7", "made by another version of the demo host"},
    };
    MakeSite(here + "/site");
    int n = 0;
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string site = here + "/case" + std::to_string(++n);
        Shell("cp -a '" + here + "/site' '" + site + "'");
        Sql(site + "/site.db", c.sql);
        const auto before = SiteFiles(site);
        for (const auto& command : Commands(site)) {
            SCOPED_TRACE(command.front());
            const auto run = RunDemo(command);
            EXPECT_NE(0, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, c.said)) << run.output;
            ExpectSameFiles(before, SiteFiles(site), c.name + std::string(", ") + command.front());
        }
    }
}

// A site made before formats were recorded (every table there, no format) opens for
// every command; a command that only reads leaves it so, one that writes records the
// format.
// A site made by the builds before the format was recorded: every table of its time, none
// of those added since (which its first writing command makes).
TEST_F(SiteDatabase, WithoutAFormatButWithEveryTableIsTakenOnByTheFirstCommandThatWrites) {
    const struct {
        const char* what;
        const char* change;
    } cases[] = {
        {"every table of today's format", "PRAGMA user_version = 0"},
        {"without the tables added since", "PRAGMA user_version = 0; DROP TABLE tape_chunk_openings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string site = here + "/site-" + std::to_string(&c - cases);
        MakeSite(site);
        Sql(site + "/site.db", c.change);
        auto run = RunDemo({"list", "--site", site});
        ASSERT_EQ(0, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "backup 1")) << run.output;
        EXPECT_EQ(0, UserVersion(site + "/site.db"));
        run = RunDemo({"backup", "--site", site, "--source", here + "/source"});
        ASSERT_EQ(0, run.exitCode) << run.output;
        EXPECT_GT(UserVersion(site + "/site.db"), 0) << "no format recorded";
        run = RunDemo({"restore", "--site", site, "--target", here + "/restored-" + std::to_string(&c - cases),
                       "--backup", "1"});
        EXPECT_EQ(0, run.exitCode) << run.output;
    }
}

struct DamageCase {
    const char* name;
    void (*damage)(const std::string& site);
    const char* cause;  // SQLite's words, or what the host found before SQLite looked
};

// `list`, `restore` and `prune` of a site whose database does not open say why in
// SQLite's words and what the user can do, and change nothing of the site: today `list`
// deletes a damaged database's log and its index, and writes a new empty schema into a
// database cut to 0 bytes beside its log (and calls it a site with no backups); `prune`
// writes a new empty site into a database cut to 0 bytes without its log, and runs on a
// database whose tables are damaged.
TEST_F(SiteDatabase, ThatDoesNotOpenIsReportedWithItsCauseByReadersThatChangeNothing) {
    const DamageCase cases[] = {
        {"cut to 0 bytes beside its log", [](const std::string& s) { Shell("truncate -s 0 '" + s + "/site.db'"); },
         "the file is empty (0 bytes) while its write-ahead log"},
        {"its first page and its log overwritten",
         [](const std::string& s) {
             Overwrite(s + "/site.db", 0, 4096, 11);
             Overwrite(s + "/site.db-wal", 0, 2048, 12);
         },
         "file is not a database"},
        {"its tables' pages overwritten",
         [](const std::string& s) {
             struct stat st;
             ASSERT_EQ(0, ::stat((s + "/site.db").c_str(), &st));
             Overwrite(s + "/site.db", 4096, static_cast<size_t>(st.st_size) - 4096, 13);
             Overwrite(s + "/site.db-wal", 32, 4096, 14);
         },
         "database disk image is malformed"},
        {"cut to 0 bytes, its log gone",
         [](const std::string& s) {
             Shell("truncate -s 0 '" + s + "/site.db' && rm -f '" + s + "/site.db-wal' '" + s + "/site.db-shm'");
         },
         "the file is empty (0 bytes): it holds no site records"},
    };
    MakeSite(here + "/site");
    int n = 0;
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string site = here + "/case" + std::to_string(++n);
        CopyWithLog(here + "/site", site);
        c.damage(site);
        const auto before = SiteFiles(site);
        const bool logGone = Contains(c.name, "log gone");
        ASSERT_TRUE(logGone || (before.count("site.db-wal") == 1 && !before.at("site.db-wal").empty()));
        for (const auto& command : Commands(site)) {
            if (command.front() == "backup") continue;
            SCOPED_TRACE(command.front());
            const auto run = RunDemo(command);
            EXPECT_NE(0, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, c.cause)) << run.output;
            EXPECT_TRUE(Contains(run.output, "Put back a whole copy of the site")) << run.output;
            EXPECT_TRUE(Contains(run.output, "drreader reads the volumes without it")) << run.output;
            ExpectSameFiles(before, SiteFiles(site), c.name + std::string(", ") + command.front());
        }
    }
}

// `list` of a site whose database has no write-ahead log beside it (its log taken into
// it, as the last connection to close does, or the database put back alone) makes no
// file in the site: today SQLite makes an empty log and its index for the reader.
TEST_F(SiteDatabase, ListMakesNoFileBesideADatabaseWithoutItsLog) {
    const struct {
        const char* what;
        std::vector<std::string> backup;  // options of the second backup
    } cases[] = {
        {"two disk backups", {}},
        {"a disk and a deduplicated backup", {"--dedup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string site = here + "/list-" + std::to_string(&c - cases);
        MakeSite(site);
        std::vector<std::string> args = {"backup", "--site", site, "--source", here + "/source"};
        args.insert(args.end(), c.backup.begin(), c.backup.end());
        ASSERT_EQ(0, RunDemo(args).exitCode);
        Sql(site + "/site.db", "PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_FALSE(PathExists(site + "/site.db-wal"));
        ASSERT_FALSE(PathExists(site + "/site.db-shm"));
        const auto before = SiteFiles(site);
        const auto run = RunDemo({"list", "--site", site});
        EXPECT_EQ(0, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "backup 2")) << run.output;
        EXPECT_FALSE(PathExists(site + "/site.db-wal")) << "list made the log";
        EXPECT_FALSE(PathExists(site + "/site.db-shm")) << "list made the log's index";
        ExpectSameFiles(before, SiteFiles(site), c.what);
    }
}

// The whole log beside a database cut to nothing is no new site for a backup either.
TEST_F(SiteDatabase, CutToNothingBesideItsLogGetsNoNewSchemaFromABackup) {
    MakeSite(here + "/site");
    const std::string site = here + "/cut";
    CopyWithLog(here + "/site", site);
    Shell("truncate -s 0 '" + site + "/site.db'");
    const auto before = SiteFiles(site);
    const auto run = RunDemo({"backup", "--site", site, "--source", here + "/source"});
    EXPECT_NE(0, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "write-ahead log")) << run.output;
    ExpectSameFiles(before, SiteFiles(site), "backup");
}

// A database put back from before the site's first deduplicated backup: `list` shows
// the disk backups and names the deduplicated one it cannot show; today it fails whole.
TEST_F(SiteDatabase, OlderThanTheDeduplicatedLibraryIsListedAsFarAsItGoes) {
    const std::string site = here + "/site";
    MakeSite(site);
    // The database whole, with its log (a process may leave its last records there).
    Shell("mkdir '" + here + "/before-dedup' && cp -a '" + site + "'/site.db* '" + here + "/before-dedup/'");
    auto run = RunDemo({"backup", "--site", site, "--source", here + "/source", "--dedup"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    run = RunDemo({"backup", "--site", site, "--source", here + "/source"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    Shell("rm -f '" + site + "'/site.db* && cp -a '" + here + "'/before-dedup/site.db* '" + site + "/'");
    run = RunDemo({"list", "--site", site});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "backup 1 ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "backup 2 ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "backup 3 ")) << run.output;
    EXPECT_TRUE(Contains(run.output, "the site's database holds no deduplicated library")) << run.output;
    EXPECT_TRUE(Contains(run.output, "volumes:")) << run.output;
    // Backup 1's archive files are shown with their chunks.
    EXPECT_TRUE(Contains(run.output, "closed")) << run.output;
}

struct RemainsCase {
    const char* name;
    std::vector<std::string> extra;  // options of the site's first backup
    const char* removed;             // what of the site is gone (shell words, in the site folder)
    const char* named;               // what the refusal names
};

// A backup into a folder that holds what is left of a site whose database is gone is
// refused, whatever the medium, and makes nothing: today one in the folder of a lost
// tape site makes a new disk site (exit 0) there.
TEST_F(SiteDatabase, WhatIsLeftOfASiteGetsNoNewSiteOnAnyMedium) {
    const RemainsCase cases[] = {
        {"a tape site", {"--tape", "vtape:DRIVE"}, "site.db* demo-catalog", "tape_media"},
        {"a disk site with its database's log left", {}, "site.db demo-catalog mp1 mp2", "site.db-"},
        {"a disk site of an earlier build, its settings naming its chunk size", {}, "site.db* demo-catalog mp1 mp2",
         "registry/Varnhold"},
    };
    int n = 0;
    for (const RemainsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string site = here + "/site" + std::to_string(++n);
        std::vector<std::string> extra;
        for (std::string e : c.extra) {
            if (e == "vtape:DRIVE") e = "vtape:" + here + "/drive" + std::to_string(n);
            extra.push_back(e);
        }
        if (!c.extra.empty()) {
            // A tape site: no mount-path options.
            const auto run = RunDemo({"backup", "--site", site, "--source", here + "/source", "--chunk-mb", "2",
                                      extra[0], extra[1]});
            ASSERT_EQ(0, run.exitCode) << run.output;
        } else {
            MakeSite(site);
        }
        if (std::string(c.name).find("earlier build") != std::string::npos)
            std::ofstream(site + "/registry/Varnhold", std::ios::app) << "DMMBCHUNKSIZE 2\n";
        if (std::string(c.name).find("log left") != std::string::npos) {
            // The database gone, its log still there (as a copy made while it ran leaves it).
            CopyWithLog(site, site + ".copy");
            Shell("rm -rf '" + site + "' && mv '" + site + ".copy' '" + site + "'");
        }
        Shell("cd '" + site + "' && rm -rf " + c.removed);
        const auto before = SiteFiles(site);
        const auto run = RunDemo({"backup", "--site", site, "--source", here + "/source"});
        EXPECT_NE(0, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.named)) << run.output;
        EXPECT_FALSE(PathExists(site + "/site.db"));
        ExpectSameFiles(before, SiteFiles(site), c.name);
    }
}

// Chunks per backup, from a listing: the "N chunks" of each of its archive files summed.
static std::map<int, int> ChunksPerBackup(const std::string& listing) {
    std::map<int, int> out;
    std::istringstream lines(listing);
    int backup = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 7, "backup ") == 0) backup = std::atoi(line.c_str() + 7);
        const size_t at = line.find(" chunks  ");
        if (line.compare(0, 15, "  archive file ") != 0 || at == std::string::npos) continue;
        const size_t start = line.rfind("  ", at - 1);
        out[backup] += std::atoi(line.c_str() + start + 2);
    }
    return out;
}

// The layout lives with the site's database: random bytes in the settings file neither
// change the chunk size silently nor make the site refuse its own --chunk-mb (today it
// does both); a settings file that names another chunk size than the site records is
// refused.
TEST_F(SiteDatabase, LayoutIsHeldByTheDatabaseNotBySettingsLeftUnchecked) {
    const std::string site = here + "/site";
    std::string why;
    GeneratedTree t;
    ASSERT_TRUE(GenerateTree(here + "/larger", 12, 6, t, why)) << why;
    auto run = RunDemo({"backup", "--site", site, "--source", here + "/larger", "--chunk-mb", "2"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    Overwrite(site + "/registry/Varnhold", 0, 512, 21);
    run = RunDemo({"backup", "--site", site, "--source", here + "/larger", "--chunk-mb", "2"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    run = RunDemo({"list", "--site", site});
    ASSERT_EQ(0, run.exitCode) << run.output;
    const std::map<int, int> chunks = ChunksPerBackup(run.output);
    ASSERT_EQ(2u, chunks.size()) << run.output;
    EXPECT_GE(chunks.at(1), 6) << run.output;  // 12 MB at 2 MB a chunk
    EXPECT_EQ(chunks.at(1), chunks.at(2)) << run.output;
    run = RunDemo({"backup", "--site", site, "--source", here + "/larger", "--chunk-mb", "8"});
    EXPECT_NE(0, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "has chunks of 2 MB")) << run.output;

    std::ofstream(site + "/registry/Varnhold", std::ios::app) << "\nDMMBCHUNKSIZE 8\n";
    run = RunDemo({"backup", "--site", site, "--source", here + "/larger"});
    EXPECT_NE(0, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "records chunks of 2 MB, but its settings file")) << run.output;
}

}  // namespace
