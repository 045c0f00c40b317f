// The virtual drive's folder as the drive reaches it: each folder on its way is held
// before the next is looked up, and one that another user owns, or may write without
// the sticky bit (and so could put a folder of its own under the drive folder's name),
// is refused, naming it, before any file of the drive is opened or made. One drive is
// one identity and one serial number however its folder is spelt, so that every job and
// reader of the drive meets at one lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/scsi/VirtualTapeDrive.h"
#include "tests/support/OtherUser.h"
#include "tests/support/VirtualTapeFixture.h"

using ::testing::HasSubstr;
using vh::scsi::VirtualTapeDrive;

namespace {

bool DriveFolderHas(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(VirtualTapeDriveFolder, AFolderOnTheWayThatAnotherUserMayRearrangeIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    const struct Case {
        const char* name;
        bool theirs;   // the folder on the way belongs to `nobody`
        mode_t mode;
        const char* says;  // "" : the drive opens
    } cases[] = {
        {"own", false, 0700, ""},
        {"own-readable", false, 0755, ""},
        {"sticky-shared", false, 01777, ""},
        {"shared", false, 0777, "may be written by other users (mode 0777)"},
        {"others-write", false, 0703, "may be written by other users (mode 0703)"},
        {"theirs", true, 0755, "belongs to another user"},
        {"theirs-sticky", true, 01777, "belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.theirs && !nobody.unavailable.empty()) continue;
        vh::test::TempSite site;
        const std::string way = site.path(std::string("way-") + c.name);
        const std::string folder = way + "/drive";
        ASSERT_EQ(0, ::mkdir(way.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        if (c.theirs) {
            ASSERT_EQ(0, ::chown(way.c_str(), nobody.uid, nobody.gid));
        }
        ASSERT_EQ(0, ::chmod(way.c_str(), c.mode));
        std::string error;
        std::shared_ptr<VirtualTapeDrive> drive = VirtualTapeDrive::Open(folder, error);
        if (*c.says == '\0') {
            EXPECT_TRUE(drive) << error;
            continue;
        }
        EXPECT_FALSE(drive) << "the drive was opened below " << way;
        EXPECT_THAT(error, HasSubstr("the virtual tape drive folder \"" + folder + "\" is not used"));
        EXPECT_THAT(error, HasSubstr("\"" + way + "\" " + c.says)) << error;
        EXPECT_FALSE(DriveFolderHas(folder + "/" + VirtualTapeDrive::kStateFile)) << "the drive made its state there";
        EXPECT_FALSE(DriveFolderHas(folder + "/" + VirtualTapeDrive::kImageFile)) << "the drive made its medium there";
    }
}

// The drive folder named through links: a link is followed only when no other user can
// have planted it or can point it elsewhere between jobs, by the rule a restore's target
// follows: the link is the running user's (or root's) and lies in a folder no other user
// owns or may write (a sticky folder of root's aside). Otherwise the drive is refused,
// naming the link, before any file of the drive is opened or made, and whatever folder
// the link leads to.
TEST(VirtualTapeDriveFolder, ALinkAnotherUserCouldHavePlantedIsNotFollowed) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    struct Link {
        const char* at;   // the link, in the test's folder
        const char* to;   // where it leads ("drive": the drive folder)
        bool theirs;      // the link belongs to `nobody`
    };
    struct Folder {
        const char* name;
        mode_t mode;
        bool theirs;
    };
    const struct Case {
        const char* name;
        std::vector<Folder> folders;  // made before the links, in this order
        std::vector<Link> links;      // the first is the one the drive is named by
        const char* refused;          // the link the refusal names ("" : the drive opens)
        const char* says;
    } cases[] = {
        {"own link in own folder", {{"mine", 0755, false}}, {{"mine/L", "drive", false}}, "", ""},
        {"own link in a sticky shared folder", {{"sticky", 01777, false}}, {{"sticky/L", "drive", false}}, "", ""},
        {"their link in their folder",
         {{"theirs", 0755, true}},
         {{"theirs/L", "drive", true}},
         "theirs/L",
         "owns: a link of another user is not followed"},
        {"own link in a shared folder without the sticky bit",
         {{"shared", 0777, false}},
         {{"shared/L", "drive", false}},
         "shared/L",
         "in a folder others may change"},
        {"their link in a sticky shared folder",
         {{"sticky", 01777, false}},
         {{"sticky/L", "drive", true}},
         "sticky/L",
         "owns: a link of another user is not followed"},
        {"a chain of own links",
         {{"mine", 0755, false}},
         {{"mine/L1", "mine/L2", false}, {"mine/L2", "drive", false}},
         "",
         ""},
        {"a chain through their link in a sticky shared folder",
         {{"mine", 0755, false}, {"sticky", 01777, false}},
         {{"mine/L1", "sticky/L2", false}, {"sticky/L2", "drive", true}},
         "sticky/L2",
         "owns: a link of another user is not followed"},
        {"a chain through own link in a shared folder",
         {{"mine", 0755, false}, {"shared", 0777, false}},
         {{"mine/L1", "shared/L2", false}, {"shared/L2", "drive", false}},
         "shared/L2",
         "in a folder others may change"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool needsNobody = false;
        for (const Folder& f : c.folders) needsNobody = needsNobody || f.theirs;
        for (const Link& l : c.links) needsNobody = needsNobody || l.theirs;
        if (needsNobody && !nobody.unavailable.empty()) continue;
        vh::test::TempSite site;
        const std::string drive = site.path("drive");
        ASSERT_EQ(0, ::mkdir(drive.c_str(), 0700));
        for (const Folder& f : c.folders) {
            const std::string path = site.path(f.name);
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
            if (f.theirs) {
                ASSERT_EQ(0, ::chown(path.c_str(), nobody.uid, nobody.gid));
            }
            ASSERT_EQ(0, ::chmod(path.c_str(), f.mode));
        }
        for (const Link& l : c.links) {
            const std::string path = site.path(l.at);
            ASSERT_EQ(0, ::symlink(site.path(l.to).c_str(), path.c_str())) << path;
            if (l.theirs) {
                ASSERT_EQ(0, ::lchown(path.c_str(), nobody.uid, nobody.gid));
            }
        }
        const std::string named = site.path(c.links.front().at);
        std::string error;
        std::shared_ptr<VirtualTapeDrive> opened = VirtualTapeDrive::Open(named, error);
        if (*c.refused == '\0') {
            ASSERT_TRUE(opened) << error;
            char real[PATH_MAX];
            ASSERT_NE(nullptr, ::realpath(drive.c_str(), real));
            EXPECT_EQ("vtape:" + std::string(real), opened->Identity());
            continue;
        }
        EXPECT_FALSE(opened) << "the drive was opened through " << site.path(c.refused);
        EXPECT_THAT(error, HasSubstr("the virtual tape drive folder \"" + named + "\" is not used"));
        EXPECT_THAT(error, HasSubstr("passes the link " + site.path(c.refused))) << error;
        EXPECT_THAT(error, HasSubstr(c.says)) << error;
        EXPECT_FALSE(DriveFolderHas(drive + "/" + VirtualTapeDrive::kStateFile)) << "the drive made its state there";
        EXPECT_FALSE(DriveFolderHas(drive + "/" + VirtualTapeDrive::kImageFile)) << "the drive made its medium there";
    }
}

// Another user who may write the folder the drive's folder lies in swaps the drive
// folder's name with a folder of its own, over and over, while root opens the drive: no
// open may ever land in that user's folder (its files stay untouched and unmade).
TEST(VirtualTapeDriveFolder, AFolderSwappedUnderTheDriveIsNeverUsed) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::TempSite site;
    ASSERT_EQ(0, ::chmod(site.folder().c_str(), 0711));
    const std::string way = site.path("shared");
    const std::string folder = way + "/drive";
    const std::string theirs = way + "/theirs";
    ASSERT_EQ(0, ::mkdir(way.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(way.c_str(), 0777));
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody.gid) != 0 || ::setuid(nobody.uid) != 0) ::_exit(125);
        if (::mkdir(theirs.c_str(), 0777) != 0) ::_exit(124);
        for (;;) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE);
    }
    int opened = 0;
    for (int k = 0; k < 400; ++k) {
        std::string error;
        if (VirtualTapeDrive::Open(folder, error)) ++opened;
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    // Whichever name it has now, the folder nobody made holds nothing of the drive.
    for (const std::string& f : {folder, theirs}) {
        struct stat st;
        ASSERT_EQ(0, ::stat(f.c_str(), &st));
        if (st.st_uid != nobody.uid) continue;
        EXPECT_FALSE(DriveFolderHas(f + "/" + VirtualTapeDrive::kStateFile)) << "the drive made its state in " << f;
        EXPECT_FALSE(DriveFolderHas(f + "/" + VirtualTapeDrive::kImageFile)) << "the drive made its medium in " << f;
    }
    EXPECT_EQ(0, opened) << "the drive was opened in a folder others may write";
}

// Every spelling of one drive folder (absolute, relative, with dots, through a link)
// gives one identity and one serial number; two folders give two.
TEST(VirtualTapeDriveFolder, OneFolderIsOneDriveWhateverItsSpelling) {
    vh::test::TempSite site;
    const std::string folder = site.path("drv");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(site.path("sub").c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(site.path("other").c_str(), 0700));
    ASSERT_EQ(0, ::symlink(folder.c_str(), site.path("link").c_str()));
    char here[PATH_MAX];
    ASSERT_NE(nullptr, ::getcwd(here, sizeof here));
    ASSERT_EQ(0, ::chdir(site.folder().c_str()));
    struct Seen {
        std::string identity, serial;
    };
    auto see = [](const std::string& spelling) {
        Seen s;
        std::string error;
        auto drive = VirtualTapeDrive::Open(spelling, error);
        EXPECT_TRUE(drive) << spelling << ": " << error;
        if (drive) s.identity = drive->Identity();
        UXScsiTarget target("vtape:" + spelling);
        EXPECT_TRUE(target.isOpen()) << spelling;
        if (target.isOpen()) {
            TlTapePT tape(target);
            s.serial = tape.getSerialNumber();
        }
        return s;
    };
    const Seen first = see(folder);
    const Seen other = see("other");
    for (const std::string& spelling : {std::string("drv"), std::string("./drv"), std::string("sub/../drv"),
                                       std::string("link"), site.path("./drv/"), site.path("link")}) {
        SCOPED_TRACE(spelling);
        const Seen s = see(spelling);
        EXPECT_EQ(first.identity, s.identity);
        EXPECT_EQ(first.serial, s.serial);
    }
    EXPECT_NE(first.identity, other.identity);
    EXPECT_NE(first.serial, other.serial);
    ASSERT_EQ(0, ::chdir(here));
}

}  // namespace
