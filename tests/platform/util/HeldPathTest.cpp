// Walking a path one folder at a time: the folder reached is the one the path names,
// links of the running user's own and ".." followed as the kernel follows them, missing
// folders made when asked, and what is no folder, a loop of links, or a link another user
// planted in a folder others may write, refused, naming it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/util/HeldPath.h"
#include "tests/support/OtherUser.h"

namespace {

bool HeldPathSameFolder(int fd, const std::string& path) {
    struct stat a, b;
    return fd >= 0 && ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

TEST(HeldPath, AWalkReachesTheFolderThePathNamesOrSaysWhyNot) {
    ASSERT_EQ(0, ::mkdir("real", 0755));
    ASSERT_EQ(0, ::mkdir("real/inner", 0755));
    ASSERT_EQ(0, ::symlink("real", "to-real"));
    ASSERT_EQ(0, ::symlink("../real/inner", "real/up-and-in"));
    ASSERT_EQ(0, ::symlink("loop-b", "loop-a"));
    ASSERT_EQ(0, ::symlink("loop-a", "loop-b"));
    std::ofstream("a-file") << "x";
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    const std::string here = cwd;
    ASSERT_EQ(0, ::symlink((here + "/real").c_str(), "absolute-to-real"));
    const struct Case {
        std::string path;
        bool create;
        std::string reaches;  // "" : refused
        std::string says;
    } cases[] = {
        {"real/inner", false, "real/inner", ""},
        {"to-real/inner", false, "real/inner", ""},
        {"real/up-and-in", false, "real/inner", ""},
        {"absolute-to-real/./inner/..", false, "real", ""},
        {here + "/to-real//inner/", false, "real/inner", ""},
        {"to-real/made/deeper", true, "real/made/deeper", ""},
        {"real/missing", false, "", "cannot reach the folder real/missing: No such file or directory"},
        {"a-file/below", true, "", "cannot reach the folder a-file: it is not a folder"},
        {"loop-a/x", false, "", "too many links on the way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string why;
        const int fd = vh::OpenFolderByWalk(c.path, c.create, O_RDONLY, why);
        if (c.reaches.empty()) {
            EXPECT_EQ(-1, fd);
            EXPECT_NE(std::string::npos, why.find(c.says)) << why;
            continue;
        }
        EXPECT_TRUE(HeldPathSameFolder(fd, c.reaches)) << why;
        if (fd >= 0) ::close(fd);
    }
}

// The link rule: a link is followed only when the running user (or root) owns it and no
// other user owns or may write the folder it lies in. Another user's link is refused
// wherever it lies (in a folder of the running user's own too: that user may have been
// let in to plant it); so is any link in a folder another user owns (mode 0755, 0777 or
// 1777) or may write (0777, or through a group). Root's own link in root's sticky folder
// is followed: no one else may move it there.
TEST(HeldPath, ALinkAnotherUserMayHavePlantedIsNotFollowed) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    ASSERT_EQ(0, ::mkdir("dest", 0700));
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    const std::string dest = std::string(cwd) + "/dest";
    const struct Case {
        const char* folder;
        mode_t mode;
        bool folderTheirs;
        bool folderGroupTheirs;
        bool linkTheirs;
        bool followed;
    } cases[] = {
        {"open", 0777, false, false, true, false},
        {"sticky", 01777, false, false, true, false},
        {"group", 0775, false, true, true, false},
        {"open-own-link", 0777, false, false, false, false},
        {"sticky-own-link", 01777, false, false, false, true},
        {"private", 0755, false, false, true, false},
        {"theirs-open", 0777, true, false, true, false},
        {"theirs-private", 0755, true, false, true, false},
        {"theirs-own-link", 0755, true, false, false, false},
        {"theirs-sticky-own-link", 01777, true, false, false, false},
        {"own-private-own-link", 0755, false, false, false, true},
        {"own-group-read-own-link", 0750, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        ASSERT_EQ(0, ::mkdir(c.folder, 0700));
        const std::string link = std::string(c.folder) + "/x";
        ASSERT_EQ(0, ::symlink(dest.c_str(), link.c_str()));
        if (c.linkTheirs) {
            ASSERT_EQ(0, ::lchown(link.c_str(), nobody.uid, nobody.gid));
        }
        ASSERT_EQ(0, ::chown(c.folder, c.folderTheirs ? nobody.uid : 0, c.folderGroupTheirs ? nobody.gid : 0));
        ASSERT_EQ(0, ::chmod(c.folder, c.mode));
        for (const vh::WalkRule rule : {vh::WalkRule::kLinks, vh::WalkRule::kOwnWay}) {
            std::string why;
            const int fd = vh::OpenFolderByWalk(link + "/.", false, O_PATH, why, rule);
            if (c.followed) {
                EXPECT_TRUE(HeldPathSameFolder(fd, "dest")) << why;
            } else {
                EXPECT_EQ(-1, fd);
                // With kOwnWay a folder another user owns, or may write without the sticky
                // bit, is refused before its link is looked at.
                const bool byFolder = rule == vh::WalkRule::kOwnWay &&
                                      (c.folderTheirs || ((c.mode & 0022) != 0 && (c.mode & 01000) == 0));
                EXPECT_NE(std::string::npos, why.find(byFolder ? "the path passes the folder " + std::string(c.folder)
                                                               : "the path passes the link " + link))
                    << why;
                if (c.linkTheirs && !byFolder) {
                    EXPECT_NE(std::string::npos, why.find("which user " + std::to_string(nobody.uid) + " owns")) << why;
                }
            }
            if (fd >= 0) ::close(fd);
        }
    }
}

// The folders on the way. In a folder others may write, a folder that another user owns
// or may write (made there before the walk came to make it, or theirs from the start) is
// refused, whether the walk makes the missing folders or not; a sticky folder of root's
// there is not. With WalkRule::kOwnWay every folder passed through must be root's or the
// running user's and closed to others (sticky ones aside), wherever it lies: root's
// folder inside another user's folder is refused, for that user may move it aside and
// put one of theirs in its place.
TEST(HeldPath, AFolderAnotherUserControlsOnTheWayIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    struct Folder {
        bool theirs;
        mode_t mode;
    };
    const struct Case {
        const char* name;
        Folder a, b;         // the path walked is name/a/b/c, c made by the walk
        bool ownWayRefused;  // with kOwnWay
        bool linksRefused;   // with kLinks
        const char* says;    // the folder named, relative to name
    } cases[] = {
        {"root-in-root", {false, 0755}, {false, 0755}, false, false, ""},
        {"root-in-sticky-root", {false, 01777}, {false, 0755}, false, false, ""},
        {"theirs-0755", {true, 0755}, {false, 0755}, true, false, "a belongs to another user"},
        {"theirs-1777", {true, 01777}, {false, 0755}, true, false, "a belongs to another user"},
        {"root-0777", {false, 0777}, {false, 0755}, true, false, "a may be written by other users (mode 0777)"},
        {"theirs-in-sticky-root", {false, 01777}, {true, 0755}, true, true, "a/b belongs to another user"},
        {"theirs-in-open-root", {false, 0777}, {true, 0755}, true, true, "a"},
        {"open-in-sticky-root", {false, 01777}, {false, 0777}, true, true, "a/b may be written by other users"},
        {"sticky-in-sticky-root", {false, 01777}, {false, 01777}, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = c.name;
        ASSERT_EQ(0, ::mkdir(top.c_str(), 0755));
        const std::string a = top + "/a";
        const std::string b = a + "/b";
        ASSERT_EQ(0, ::mkdir(a.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(b.c_str(), 0700));
        for (const auto& f : {std::make_pair(a, c.a), std::make_pair(b, c.b)}) {
            ASSERT_EQ(0, ::chown(f.first.c_str(), f.second.theirs ? nobody.uid : 0, f.second.theirs ? nobody.gid : 0));
            ASSERT_EQ(0, ::chmod(f.first.c_str(), f.second.mode));
        }
        for (const vh::WalkRule rule : {vh::WalkRule::kLinks, vh::WalkRule::kOwnWay}) {
            const bool refused = rule == vh::WalkRule::kOwnWay ? c.ownWayRefused : c.linksRefused;
            std::string why;
            const int fd = vh::OpenFolderByWalk(b + "/c", true, O_PATH, why, rule);
            if (!refused) {
                EXPECT_TRUE(HeldPathSameFolder(fd, b + "/c")) << why;
            } else {
                EXPECT_EQ(-1, fd);
                EXPECT_NE(std::string::npos, why.find("the path passes the folder " + top + "/" + c.says)) << why;
            }
            if (fd >= 0) ::close(fd);
        }
    }
}

// A folder the walk is to make, in a folder others may write, that another user makes
// first, is refused and nothing is made below it.
TEST(HeldPath, AFolderAnotherUserMadeFirstInASharedFolderIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    for (const mode_t shared : {mode_t(01777), mode_t(0777)}) {
        SCOPED_TRACE(shared);
        const std::string folder = "shared" + std::to_string(shared);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), shared));
        const std::string theirs = folder + "/parent";
        ASSERT_EQ(0, vh::test::AsUser(nobody, [&] { return ::mkdir(theirs.c_str(), 0755) == 0 ? 0 : 1; }));
        std::string why;
        const int fd = vh::OpenFolderByWalk(theirs + "/target", true, O_PATH, why);
        EXPECT_EQ(-1, fd);
        EXPECT_NE(std::string::npos, why.find("the path passes the folder " + theirs + " belongs to another user"))
            << why;
        struct stat st;
        EXPECT_NE(0, ::stat((theirs + "/target").c_str(), &st)) << "a folder was made inside another user's";
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace
