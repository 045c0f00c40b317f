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

// The link rule: another user's link in a folder others may write (sticky or not, or
// writable by another group) is refused; the running user's own link there, another
// user's link in a folder only its owner may write, and a link of the folder's own
// owner are followed.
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
        {"open-own-link", 0777, false, false, false, true},
        {"private", 0755, false, false, true, true},
        {"theirs-open", 0777, true, false, true, true},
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
        std::string why;
        const int fd = vh::OpenFolderByWalk(link, false, O_PATH, why);
        if (c.followed) {
            EXPECT_TRUE(HeldPathSameFolder(fd, "dest")) << why;
        } else {
            EXPECT_EQ(-1, fd);
            EXPECT_NE(std::string::npos, why.find("the link " + link + ", which user " + std::to_string(nobody.uid) +
                                                  " owns in a folder others may write"))
                << why;
        }
        if (fd >= 0) ::close(fd);
    }
}

}  // namespace
