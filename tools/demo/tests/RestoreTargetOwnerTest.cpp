// Whose the restore's target is, on a machine with another user: an existing target that
// another user owns or may write is refused, naming it; a target moved aside and replaced
// while the restore writes is not reported as restored (the tree it wrote stays private
// where it was moved); and a link another user planted on the way to the target, in a
// folder others may write, is not followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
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

mode_t TargetOwnerModeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

uid_t TargetOwnerUidOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
}

// Writes one folder and one file with its bytes into `w`: "" or the first refusal.
std::string TargetOwnerFeed(RestoreWriter& w) {
    std::string why;
    FileRecord folder;
    folder.path = "sub";
    folder.kind = EntryKind::Directory;
    folder.mode = 0755;
    FileRecord file;
    file.path = "sub/secret";
    file.kind = EntryKind::File;
    file.mode = 0644;
    file.size = 6;
    for (const FileRecord& rec : {folder, file}) {
        const std::vector<char> header = EncodeFileRecord(rec);
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        h.buf_type = PL_FS_HDR;
        h.buf_size = static_cast<uint32_t>(header.size());
        if (!w.Tag(h, header.data(), header.size(), why)) return why;
    }
    _PIPE_LINE_TAG_HEADER h;
    std::memset(&h, 0, sizeof h);
    h.buf_type = PL_DATA;
    h.buf_size = 6;
    if (!w.Tag(h, "secret", 6, why) || !w.EndArchiveFile(why)) return why;
    return "";
}

class TargetOwnerRestore : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 1; }
};

// An empty folder as the target that another user owns, or that others may write, is
// refused, naming it, and gets nothing; one of root's own that only root may write is
// restored into.
TEST_F(TargetOwnerRestore, AnExistingTargetAnotherUserOwnsOrMayWriteIsRefused) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    ASSERT_EQ(0, ::mkdir("pub", 0755));
    const struct Case {
        const char* name;
        mode_t mode;
        bool theirs;      // owned by the other user
        bool theirGroup;  // of the other user's group
        const char* says;  // "" when the restore goes ahead
    } cases[] = {
        {"theirs-open", 0777, true, false, "belongs to another user"},
        {"theirs-private", 0700, true, false, "belongs to another user"},
        {"root-open", 0777, false, false, "may be written by other users (mode 0777)"},
        {"root-sticky", 01777, false, false, "may be written by other users (mode 1777)"},
        {"root-group", 0770, false, true, "may be written by other users (mode 0770)"},
        {"root-own", 0755, false, false, ""},
        {"root-group-read", 0750, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = AbsolutePath(std::string("pub/") + c.name);
        ASSERT_EQ(0, ::mkdir(target.c_str(), 0700));
        ASSERT_EQ(0, ::chown(target.c_str(), c.theirs ? nobody.uid : 0, c.theirGroup ? nobody.gid : 0));
        ASSERT_EQ(0, ::chmod(target.c_str(), c.mode));
        RestoreResult r;
        const bool done = Restore(target, r, why);
        if (*c.says == '\0') {
            EXPECT_TRUE(done) << why;
            continue;
        }
        EXPECT_FALSE(done);
        EXPECT_NE(std::string::npos, why.find("the target folder " + target + " " + c.says)) << why;
        EXPECT_TRUE(Snapshot(target).empty()) << "the refused target got files";
    }
}

// Another user who may write the folder the target is made in moves root's new target
// aside and puts a folder (or a link) of their own in its place: the restore writes on
// into the folder it made, held by its handle, and then fails instead of reporting the
// name as restored; the tree it wrote stays private where it was moved, and the other
// user's folder gets nothing.
TEST(TargetOwnerWriter, ATargetMovedAsideAndReplacedIsNotReportedAsRestored) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    ASSERT_EQ(0, ::mkdir("pub", 0777));
    ASSERT_EQ(0, ::chmod("pub", 0777));
    const std::string pub = AbsolutePath("pub");
    enum class Put { Folder, Link, Nothing };
    const struct Case {
        const char* name;
        Put put;
    } cases[] = {{"rt-folder", Put::Folder}, {"rt-link", Put::Link}, {"rt-gone", Put::Nothing}};
    ASSERT_EQ(0, vh::test::AsUser(nobody, [&] { return ::mkdir((pub + "/theirs").c_str(), 0777) == 0 ? 0 : 1; }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = pub + "/" + c.name;
        const std::string aside = target + "-aside";
        RestoreWriter w(target);
        w.SetTargetRecord(0755, 1650000000);
        std::string why;
        ASSERT_TRUE(w.Open(why)) << why;
        ASSERT_EQ(0, vh::test::AsUser(nobody, [&] {
                      if (::rename(target.c_str(), aside.c_str()) != 0) return 1;
                      if (c.put == Put::Folder) return ::mkdir(target.c_str(), 0777) == 0 ? 0 : 2;
                      if (c.put == Put::Link) return ::symlink((pub + "/theirs").c_str(), target.c_str()) == 0 ? 0 : 3;
                      return 0;
                  }));
        EXPECT_FALSE(w.StillAtTarget());
        why = TargetOwnerFeed(w);
        ASSERT_EQ("", why);
        EXPECT_FALSE(w.Finish(why));
        EXPECT_NE(std::string::npos, why.find("the target folder " + target + " no longer leads to the folder the restore wrote into"))
            << why;
        EXPECT_EQ(0700u, TargetOwnerModeOf(aside)) << "the tree was opened up where it was moved";
        EXPECT_EQ(0700u, TargetOwnerModeOf(aside + "/sub"));
        EXPECT_EQ(0u, TargetOwnerUidOf(aside));
        if (c.put == Put::Folder) {
            EXPECT_TRUE(Snapshot(target).empty()) << "the other user's folder got files";
        }
    }
    EXPECT_TRUE(Snapshot(pub + "/theirs").empty()) << "the other user's folder got files";
}

// A link on the way to the target is followed only when root (the user restoring) owns
// it and no other user owns or may write the folder it lies in, whatever the kernel's own
// settings: another user's link anywhere (in a folder of their own, 0755 or 0777, too), and
// root's own link in a folder another user owns or others may write without the sticky
// bit, are refused, naming the link, and the tree does not land in the folder it leads
// to. Root's own link in root's private or sticky folder is followed.
TEST(TargetOwnerWriter, ALinkAnotherUserPlantedOnTheWayIsNotFollowed) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    ASSERT_EQ(0, ::mkdir("roots", 0700));
    const std::string roots = AbsolutePath("roots");
    const struct Case {
        const char* folder;
        mode_t mode;
        bool theirFolder;
        bool theirLink;
        bool followed;
    } cases[] = {
        {"open", 0777, false, true, false},
        {"sticky", 01777, false, true, false},
        {"group", 0770, false, true, false},
        {"theirs-private", 0755, true, true, false},
        {"theirs-open", 0777, true, true, false},
        {"theirs-root-link", 0755, true, false, false},
        {"open-own", 0777, false, false, false},
        {"sticky-own", 01777, false, false, true},
        {"private-own", 0755, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = AbsolutePath(c.folder);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chown(folder.c_str(), c.theirFolder ? nobody.uid : 0, c.mode == 0770 ? nobody.gid : 0));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        const std::string link = folder + "/x";
        if (c.theirLink) {
            ASSERT_EQ(0, vh::test::AsUser(nobody, [&] { return ::symlink(roots.c_str(), link.c_str()) == 0 ? 0 : 1; }));
        } else {
            ASSERT_EQ(0, ::symlink(roots.c_str(), link.c_str()));
        }
        const std::string restored = std::string("restored-") + c.folder;
        for (const std::string& target : {link + "/" + restored, link + "/deeper/" + restored}) {
            RestoreWriter w(target);
            std::string why;
            const bool opened = w.Open(why);
            if (!c.followed) {
                EXPECT_FALSE(opened) << target;
                EXPECT_NE(std::string::npos,
                          why.find(c.theirLink ? "the link " + link + ", which user " + std::to_string(nobody.uid) + " owns"
                                               : "the link " + link + " in a folder others may change"))
                    << why;
                continue;
            }
            ASSERT_TRUE(opened) << why;
            ASSERT_EQ("", TargetOwnerFeed(w));
            ASSERT_TRUE(w.Finish(why)) << why;
        }
        EXPECT_EQ(c.followed, PathExists(roots + "/" + restored));
        EXPECT_EQ(c.followed, PathExists(roots + "/deeper/" + restored));
    }
}

// The folders the restore makes on the way to a target in a folder others may write
// (/tmp, sticky, or one without the sticky bit) are its own: one another user made there
// first, under the name the restore was to make, is refused, naming it, and nothing is
// written into it; made by the restore, they take the tree.
TEST(TargetOwnerWriter, AParentAnotherUserMadeFirstInAFolderOthersMayWriteIsRefused) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    const struct Case {
        const char* folder;
        mode_t mode;
        bool theirsFirst;
        mode_t theirMode;
    } cases[] = {
        {"sticky-theirs", 01777, true, 0755},
        {"sticky-theirs-open", 01777, true, 0777},
        {"open-theirs", 0777, true, 0755},
        {"sticky-made", 01777, false, 0},
        {"open-made", 0777, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = AbsolutePath(c.folder);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        const std::string parent = folder + "/parent";
        if (c.theirsFirst) {
            ASSERT_EQ(0, vh::test::AsUser(nobody, [&] {
                          return ::mkdir(parent.c_str(), 0700) == 0 && ::chmod(parent.c_str(), c.theirMode) == 0 ? 0 : 1;
                      }));
        }
        const std::string target = parent + "/deeper/restored";
        RestoreWriter w(target);
        std::string why;
        const bool opened = w.Open(why);
        if (c.theirsFirst) {
            EXPECT_FALSE(opened);
            EXPECT_NE(std::string::npos, why.find("the path passes the folder " + parent + " belongs to another user"))
                << why;
            EXPECT_FALSE(PathExists(parent + "/deeper")) << "a folder was made inside the other user's";
            continue;
        }
        ASSERT_TRUE(opened) << why;
        ASSERT_EQ("", TargetOwnerFeed(w));
        ASSERT_TRUE(w.Finish(why)) << why;
        EXPECT_EQ(0u, TargetOwnerUidOf(parent));
        EXPECT_TRUE(PathExists(target + "/sub/secret"));
    }
}

}  // namespace
