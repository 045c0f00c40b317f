// The per-drive locks live in a folder outside every site (the machine's drive-lock
// folder), where another user may have been first: a lock folder another user owns or
// may write is refused, naming it, and the drive is not used (that user could hold its
// locks for ever, and every job of the site would wait behind them for nothing). A job
// that finds the drive held says so at once on the standard error, naming the holder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/base/MDLock.h"
#include "platform/scsi/ScsiTransport.h"
#include "platform/util/Clock.h"
#include "tests/support/OtherUser.h"
#include "tests/support/TapeAdapterFixture.h"

using ::testing::HasSubstr;

namespace {

class DriveLockFolderTest : public vh::test::TapeAdapterTest {
protected:
    void SetUp() override {
        drive.Set("serial", "LOCKFOLDER1");
        const char* was = std::getenv("VARNHOLD_DRIVE_LOCKS");
        previous = was != nullptr ? was : "";
    }
    void TearDown() override {
        ::setenv("VARNHOLD_DRIVE_LOCKS", previous.c_str(), 1);
        vh::test::TapeAdapterTest::TearDown();
    }
    std::string previous;
};

TEST_F(DriveLockFolderTest, ALockFolderAnotherUserMadeOrMayWriteIsRefused) {
    const vh::test::OtherUser nobody = vh::test::Nobody();
    const struct Case {
        const char* name;
        bool theirs;
        mode_t mode;
        const char* says;  // "" : the lock is taken there
    } cases[] = {
        {"own", false, 0700, ""},
        {"theirs", true, 0700, "belongs to another user (user "},
        {"theirs-open", true, 0777, "belongs to another user (user "},
        {"open", false, 0777, "may be written by other users (mode 0777)"},
        {"sticky", false, 01777, "may be written by other users (mode 1777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.theirs && !nobody.unavailable.empty()) continue;
        const std::string folder = site.path(std::string("locks-") + c.name);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        if (c.theirs) {
            ASSERT_EQ(0, ::chown(folder.c_str(), nobody.uid, nobody.gid));
        }
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.mode));
        ::setenv("VARNHOLD_DRIVE_LOCKS", folder.c_str(), 1);
        auto adapter = Adapter();
        if (*c.says == '\0') {
            EXPECT_TRUE(adapter->IsValid());
            EXPECT_TRUE(adapter->holdsDriveLock());
            continue;
        }
        EXPECT_FALSE(adapter->IsValid()) << "the drive was used under a lock folder another user controls";
        EXPECT_FALSE(adapter->holdsDriveLock());
        EXPECT_THAT(adapter->lastErrorText(), HasSubstr("the lock folder " + folder + " " + c.says))
            << adapter->lastErrorText();
        EXPECT_THAT(adapter->lastErrorText(), HasSubstr("remove it")) << adapter->lastErrorText();
    }
}

// The wait for a drive another job holds is told at once, naming that job; a reader
// that does not wait names it in its refusal.
TEST_F(DriveLockFolderTest, AWaitForTheDriveIsToldAtOnceNamingItsHolder) {
    auto first = Adapter();
    ASSERT_TRUE(first->holdsDriveLock());
    ASSERT_EQ(0, ::symlink(drive.folder().c_str(), site.path("drive-again").c_str()));
    vh::test::VirtualTape again(site.path("drive-again"));
    again.Set("serial", "LOCKFOLDER1");
    vh::clk::SetScale(0.0);
    ::testing::internal::CaptureStderr();
    auto second = Adapter(again.path(), kPassThrough);
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(second->holdsDriveLock());
    EXPECT_THAT(told, HasSubstr("the tape drive " + again.path() + " is in use by job " + std::to_string(kJob) +
                                " (process " + std::to_string(::getpid()) + ")"));
    EXPECT_THAT(told, HasSubstr("waiting for it"));
}

}  // namespace
