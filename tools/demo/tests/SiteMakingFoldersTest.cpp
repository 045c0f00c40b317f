// The folders a backup finds in place when it makes a site or one of its libraries:
// - a mount-path folder there already (a file system mounted there, whose root everyone
//   may write) is held to the rule every later command holds the site's mount paths to,
//   and refused with their words before anything of the site or library is recorded;
// - empty volume folders that no record names, which a making stopped by a power cut
//   leaves (made before the records naming them reached the disk), are the making's own
//   leftovers: the next backup makes the site. A volume folder that holds anything is
//   never taken for one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tests/support/OtherUser.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Shell;
using vh::demo::test::TestFolder;

namespace {

// What follows "<command> failed: " in a run's output, to the end of that line.
std::string Refusal(const std::string& output, const std::string& command) {
    const std::string head = "demo: " + command + " failed: ";
    const size_t at = output.find(head);
    if (at == std::string::npos) return std::string();
    const size_t end = output.find('\n', at);
    return output.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// The mount paths the site's database records whose path ends in `tail`.
int RecordedMountPaths(const std::string& site, const std::string& tail) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2((site + "/site.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT count(*) FROM mount_paths WHERE path LIKE '%" + tail + "'";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            count = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
}

enum class Making {
    kDiskSite,       // a backup makes the site: its disk library's mount path mp1
    kDedupSite,      // a deduplicated backup makes the site: its deduplicated mount path dmp1
    kLaterDedupLib,  // the first deduplicated backup of a site with backups: dmp1
};

TEST(SiteMakingFolders, AMountPathFolderOthersMayWriteIsRefusedByTheMakingAsByEveryLaterCommand) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    const std::string here = TestFolder();
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/src", "--size", "1"}).exitCode);
    struct Row {
        const char* what;
        Making making;
        mode_t mode;
        bool otherGroup;  // the folder's group is another user's
        bool refused;
    } rows[] = {
        {"the root of a fresh memory file system", Making::kDiskSite, 01777, false, true},
        {"open to all", Making::kDiskSite, 0777, false, true},
        {"writable by another user's group", Making::kDiskSite, 0775, true, true},
        {"readable by all, written by its owner", Making::kDiskSite, 0755, false, false},
        {"the root of a fresh memory file system", Making::kDedupSite, 01777, false, true},
        {"readable by all, written by its owner", Making::kDedupSite, 0755, false, false},
        {"the root of a fresh memory file system", Making::kLaterDedupLib, 01777, false, true},
        {"writable by another user's group", Making::kLaterDedupLib, 0775, true, true},
        {"readable by all, written by its owner", Making::kLaterDedupLib, 0755, false, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string site = here + "/site" + std::to_string(++n);
        const bool dedup = row.making != Making::kDiskSite;
        const std::string mpName = dedup ? "dmp1" : "mp1";
        const std::string mp = site + "/" + mpName;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
        SCOPED_TRACE(std::string(row.what) + ", mode " + mode + ", " + mpName +
                     (row.making == Making::kLaterDedupLib ? " of a library made later" : " of a new site"));
        if (row.otherGroup && !nobody.unavailable.empty()) {
            std::printf("row skipped (needs a second user: %s)\n", nobody.unavailable.c_str());
            continue;
        }
        std::vector<std::string> backup = {"backup", "--site", site, "--source", here + "/src", "--mount-paths", "1"};
        if (row.making == Making::kLaterDedupLib) {
            const auto first = RunDemo(backup);
            ASSERT_EQ(0, first.exitCode) << first.output;
        } else {
            ASSERT_EQ(0, ::mkdir(site.c_str(), 0700));
        }
        if (dedup) backup.push_back("--dedup");
        ASSERT_EQ(0, ::mkdir(mp.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(mp.c_str(), row.mode));
        if (row.otherGroup) {
            ASSERT_EQ(0, ::chown(mp.c_str(), static_cast<uid_t>(-1), nobody.gid));
        }
        const std::vector<std::string> before = Names(site);

        const auto making = RunDemo(backup);
        if (!row.refused) {
            EXPECT_EQ(0, making.exitCode) << making.output;
            const auto list = RunDemo({"list", "--site", site});
            EXPECT_EQ(0, list.exitCode) << list.output;
            continue;
        }
        ASSERT_EQ(1, making.exitCode) << making.output;
        const std::string said = Refusal(making.output, "backup");
        EXPECT_TRUE(Contains(said, "the mount path " + mp + " of the site in " + site +
                                       " can be written by other users (mode " + mode + ")"))
            << making.output;
        EXPECT_TRUE(Contains(said, "chmod go-w " + mp)) << said;
        // Nothing of the making is recorded: a new site's folder is as it was (no
        // database, settings or locks), a site's records name no library on the folder.
        if (row.making == Making::kLaterDedupLib) {
            EXPECT_EQ(0, RecordedMountPaths(site, "/dmp1"));
            const auto list = RunDemo({"list", "--site", site});
            EXPECT_EQ(0, list.exitCode) << list.output;
        } else {
            EXPECT_EQ(before, Names(site));
        }

        // Once the others' write permission is taken away, the backup makes it; given
        // back, every later command refuses the site in the words the making used.
        ASSERT_EQ(0, ::chmod(mp.c_str(), 0755));
        const auto again = RunDemo(backup);
        ASSERT_EQ(0, again.exitCode) << again.output;
        ASSERT_EQ(0, ::chmod(mp.c_str(), row.mode));
        for (const std::string command : {"list", "prune", "backup"}) {
            SCOPED_TRACE(command);
            std::vector<std::string> args = {command, "--site", site};
            if (command == "backup") args = backup;
            const auto later = RunDemo(args);
            EXPECT_EQ(1, later.exitCode) << later.output;
            EXPECT_EQ(said, Refusal(later.output, command));
        }
    }
}

TEST(SiteMakingFolders, EmptyVolumeFoldersNoRecordNamesAreTheLeftoversOfAMakingCutShort) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/src", "--size", "1"}).exitCode);
    struct Row {
        const char* what;
        bool emptyDatabase;    // else there is none
        const char* inVolume;  // a file in the first mount path's volume folder ("": none)
    } rows[] = {
        {"beside a database without records", true, ""},
        {"without a database", false, ""},
        {"one holding a file, beside a database without records", true, "notes.txt"},
    };
    const std::string first = "/mp1/TL_MAGNETIC/V_983942475", second = "/mp2/TL_MAGNETIC/V_983942476";
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string site = here + "/site" + std::to_string(++n);
        // What a power cut left of a making: the site's folders, and volume folders of
        // ids that its lost records had drawn.
        Shell("mkdir -m 700 -p '" + site + "/locks' '" + site + "/registry' '" + site + first + "' '" + site + second +
              "'");
        if (row.emptyDatabase) Shell(": > '" + site + "/site.db'");
        const bool held = *row.inVolume != '\0';
        if (held) Shell("echo kept > '" + site + first + "/" + row.inVolume + "'");

        const auto backup = RunDemo({"backup", "--site", site, "--source", here + "/src", "--mount-paths", "2"});
        ASSERT_EQ(0, backup.exitCode) << backup.output;
        EXPECT_FALSE(vh::demo::test::PathExists(site + second));
        // A folder that holds anything stays as it is (and its mount path is passed over).
        EXPECT_EQ(held, vh::demo::test::PathExists(site + first + "/" + row.inVolume));
        if (held) {
            EXPECT_TRUE(Contains(backup.output, "holds the volume folder V_983942475, which is no volume of this site"))
                << backup.output;
        } else {
            EXPECT_FALSE(vh::demo::test::PathExists(site + first));
        }
        const auto list = RunDemo({"list", "--site", site});
        EXPECT_EQ(0, list.exitCode) << list.output;
        EXPECT_TRUE(Contains(list.output, "backup 1")) << list.output;
        const auto next = RunDemo({"backup", "--site", site, "--source", here + "/src"});
        EXPECT_EQ(0, next.exitCode) << next.output;
    }
}

}  // namespace
