// The restore's target folder itself: it comes back with the backed-up folder's own
// permissions and time (a private folder stays private), it is private while the restore
// fills it, a backup that did not keep the folder's record restores as before, and a
// link in the target's own place is refused, naming it, whoever put it there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/OtherUser.h"
#include "tools/demo/FileRecord.h"
#include "tools/demo/Restore.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;
using vh::test::Nobody;
using vh::test::OtherUser;

namespace {

mode_t ModeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

void SetTime(const std::string& path, time_t when) {
    struct timeval tv[2];
    tv[0].tv_sec = when;
    tv[0].tv_usec = 0;
    tv[1] = tv[0];
    ASSERT_EQ(0, ::utimes(path.c_str(), tv)) << path;
}

class RestoreTargetFolder : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 1; }
};

// Each source folder's own mode and time come back on a new target and on an empty one
// that was there; the files in it keep theirs.
TEST_F(RestoreTargetFolder, TheTargetGetsTheSourceFoldersOwnModeAndTime) {
    const struct Case {
        mode_t mode;
        time_t mtime;
        bool existing;  // the target is an empty folder made before (0755)
    } cases[] = {
        {0700, 1600000000, false}, {0700, 1600000000, true}, {0750, 1500000000, false},
        {0711, 1400000000, false}, {0755, 1300000000, true}, {0555, 1200000000, false},
    };
    ::umask(022);
    std::ofstream("source/open-file") << "0644 in a private folder";
    ASSERT_EQ(0, ::chmod("source/open-file", 0644));
    int number = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chmod("source", c.mode));
        SetTime("source", c.mtime);
        BackupResult b;
        std::string why;
        ASSERT_TRUE(Backup(b, why)) << why;
        number = b.backup.number;
        const std::string target = "restored-" + std::to_string(number);
        if (c.existing) {
            ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
        }
        RestoreResult r;
        ASSERT_TRUE(Restore(target, r, why, number)) << why;
        SCOPED_TRACE(target);
        struct stat st;
        ASSERT_EQ(0, ::lstat(target.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777);
        EXPECT_EQ(c.mtime, st.st_mtime);
        EXPECT_EQ(0644u, ModeOf(target + "/open-file"));
        ::chmod(target.c_str(), 0700);  // so the test folder can be removed
        ::chmod("source", 0700);
        EXPECT_TRUE(Snapshot("source") == Snapshot(target));
    }
}

// A backup whose catalog holds no record of the folder itself (made before it was kept)
// restores as it did: a new target is made as any new folder is.
TEST_F(RestoreTargetFolder, ABackupWithoutTheFoldersRecordRestoresAsBefore) {
    ASSERT_EQ(0, ::chmod("source", 0700));
    BackupResult b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    const std::string catalog = site.folder + "/demo-catalog";
    std::ifstream in(catalog);
    std::string line, kept;
    int dropped = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "root ") == 0) {
            ++dropped;
            continue;
        }
        kept += line + "\n";
    }
    in.close();
    EXPECT_EQ(1, dropped) << "the backup kept no record of its folder";
    std::ofstream(catalog, std::ios::trunc) << kept;
    for (const mode_t mask : {022, 027, 077}) {
        ::umask(mask);
        const std::string target = "restored-" + std::to_string(mask);
        RestoreResult r;
        ASSERT_TRUE(Restore(target, r, why)) << why;
        EXPECT_EQ(0755u & ~mask, ModeOf(target)) << target;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target)) << target;
    }
    ::umask(022);
}

// While the restore fills it, a target it made, and every folder in it, is the owner's
// alone; each gets its own mode when nothing more is written into it.
TEST(RestoreTargetFolderWriter, AFolderTheRestoreMakesIsPrivateUntilItIsFinished) {
    ::umask(022);
    const struct Case {
        const char* target;
        uint32_t mode;
    } cases[] = {{"made-0755", 0755}, {"deeper/made-0775", 0775}, {"made-0700", 0700}, {"made-0555", 0555}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RestoreWriter w(c.target);
        w.SetTargetRecord(c.mode, 1650000000);
        std::string why;
        ASSERT_TRUE(w.Open(why)) << why;
        EXPECT_EQ(0700u, ModeOf(c.target));
        FileRecord folder;
        folder.path = "sub";
        folder.kind = EntryKind::Directory;
        folder.mode = 0755;
        folder.mtime = 1650000000;
        const std::vector<char> header = EncodeFileRecord(folder);
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        h.buf_type = PL_FS_HDR;
        h.buf_size = static_cast<uint32_t>(header.size());
        ASSERT_TRUE(w.Tag(h, header.data(), header.size(), why)) << why;
        EXPECT_EQ(0700u, ModeOf(c.target));
        EXPECT_EQ(0700u, ModeOf(std::string(c.target) + "/sub"));
        ASSERT_TRUE(w.EndArchiveFile(why) && w.Finish(why)) << why;
        EXPECT_EQ(c.mode, ModeOf(c.target));
        EXPECT_EQ(0755u, ModeOf(std::string(c.target) + "/sub"));
        ::chmod(c.target, 0700);
    }
}

// A link in the target's own place is refused, naming it, wherever it leads, and
// nothing is written where it leads.
TEST(RestoreTargetFolderWriter, ALinkAsTheTargetIsRefusedNamingIt) {
    ASSERT_EQ(0, ::mkdir("theirs", 0755));
    std::ofstream("a-file") << "x";
    const struct Case {
        const char* link;
        const char* leadsTo;
    } cases[] = {
        {"to-empty-folder", "theirs"},
        {"to-nothing", "no-such-folder"},
        {"to-a-file", "a-file"},
        {"nested/to-empty-folder", "../theirs"},
    };
    ASSERT_EQ(0, ::mkdir("nested", 0755));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(0, ::symlink(c.leadsTo, c.link));
        RestoreWriter w(c.link);
        std::string why;
        EXPECT_FALSE(w.Open(why));
        EXPECT_NE(std::string::npos, why.find(std::string("the target ") + c.link + " is a link (to " + c.leadsTo + ")"))
            << why;
    }
    EXPECT_TRUE(Snapshot("theirs").empty());
    EXPECT_FALSE(PathExists("no-such-folder"));
}

// Another user plants a link as root's restore target in a folder everyone may write
// (as /tmp): root's restore refuses it, and that user's folder gets nothing.
TEST_F(RestoreTargetFolder, ALinkAnotherUserPlantedAsTheTargetIsRefused) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    BackupResult b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    ASSERT_EQ(0, ::mkdir("shared", 01777));
    ASSERT_EQ(0, ::chmod("shared", 01777));
    const std::string shared = AbsolutePath("shared");
    ASSERT_EQ(0, vh::test::AsUser(nobody, [&] {
        if (::mkdir((shared + "/mine").c_str(), 0777) != 0) return 1;
        return ::symlink((shared + "/mine").c_str(), (shared + "/restore").c_str()) == 0 ? 0 : 2;
    }));
    RestoreResult r;
    EXPECT_FALSE(Restore("shared/restore", r, why));
    EXPECT_NE(std::string::npos, why.find("the target " + shared + "/restore is a link (to " + shared + "/mine)"))
        << why;
    EXPECT_TRUE(Snapshot("shared/mine").empty()) << "the tree went where the other user chose";
}

// Files and folders below the backed-up folder come back with their modification times
// to the nanosecond, from the disk library and from the deduplicated one; today only the
// whole seconds come back.
TEST_F(RestoreTargetFolder, FilesAndFoldersKeepTheirModificationTimesToTheNanosecond) {
    const struct {
        const char* path;
        bool folder;
        long nanos;
    } entries[] = {
        {"source/nano-folder", true, 987654321},   {"source/nano-folder/a", false, 1},
        {"source/nano-folder/b", false, 500000000}, {"source/nano-whole", false, 0},
        {"source/nano-last", false, 999999999},
    };
    for (const auto& e : entries) {
        if (e.folder) {
            ASSERT_EQ(0, ::mkdir(e.path, 0750));
        } else {
            std::ofstream(e.path) << e.path;
        }
    }
    // Children first: a file made in a folder changes the folder's time.
    for (size_t k = sizeof entries / sizeof entries[0]; k-- > 0;) {
        const struct timespec times[2] = {{1600000000 + static_cast<time_t>(k), entries[k].nanos},
                                          {1600000000 + static_cast<time_t>(k), entries[k].nanos}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, entries[k].path, times, AT_SYMLINK_NOFOLLOW)) << entries[k].path;
    }
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "deduplicated" : "disk");
        BackupRequest req;
        req.source = "source";
        req.dedup = dedup;
        BackupResult b;
        std::string why;
        ASSERT_TRUE(RunBackup(site, req, b, why)) << why;
        const std::string target = std::string("nano-restored-") + (dedup ? "dedup" : "disk");
        RestoreResult r;
        ASSERT_TRUE(Restore(target, r, why, b.backup.number)) << why;
        for (size_t k = 0; k < sizeof entries / sizeof entries[0]; ++k) {
            SCOPED_TRACE(entries[k].path);
            struct stat st;
            ASSERT_EQ(0, ::lstat((target + (entries[k].path + 6)).c_str(), &st));
            EXPECT_EQ(1600000000 + static_cast<time_t>(k), st.st_mtim.tv_sec);
            EXPECT_EQ(entries[k].nanos, st.st_mtim.tv_nsec);
        }
    }
}

}  // namespace
