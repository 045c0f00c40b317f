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
