// A tape backup that fills every medium of its site fails at once rather than wait in the
// mover's mount retry for a tape nothing can give, says what the user can do, and keeps
// no restore of the site away from the tapes.
#include <gtest/gtest.h>

#include <string>

#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/TgtFixture.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

class TapeMountWait : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeDrives = {"vtape:drive1", "vtape:drive2"};
        layout.tapeMB = 5;
        return layout;
    }
    int64_t SourceMB() const override { return 1; }
};

bool MountRetryPauseSeen() {
    for (const vh::KoSleepCall& c : vh::KoSleepCalls())
        if (c.file.find("DataMoverBaseMountRetry.cpp") != std::string::npos) return true;
    return false;
}

TEST_F(TapeMountWait, ABackupThatFillsTheSitesMediaFailsAtOnceAndKeepsNoRestoreOut) {
    ASSERT_TRUE(site.tape);
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;
    // A backup larger than the room the tapes have left fills them as it goes: no tape
    // can be given after that, and the backup fails without waiting (one whose tapes
    // are all full before it begins fails before its job starts: WaitWaysOutTest).
    GeneratedTree big;
    ASSERT_TRUE(GenerateTree("big", 12, 5, big, why)) << why;

    // Should it wait, the mover's 120 s pauses are a fortieth of it here.
    vh::KoSleepClear();
    vh::clk::SetScale(0.025);
    ::testing::internal::CaptureStderr();
    BackupResult r;
    const bool backedUp = Backup(r, why, "big");
    const std::string err = ::testing::internal::GetCapturedStderr();
    vh::clk::SetScale(0);
    EXPECT_FALSE(backedUp) << "every medium is full";
    EXPECT_FALSE(MountRetryPauseSeen()) << why << "\n" << err;
    EXPECT_EQ(std::string::npos, err.find("demo: backup waits for ")) << err;
    EXPECT_NE(std::string::npos, why.find("every one of the site's 2 tape media is full")) << why;
    EXPECT_NE(std::string::npos, why.find("back up to a new site")) << why;

    // A restore of the site in a process of its own brings the first backup back.
    const vh::test::ProgramRun restore = vh::test::RunProgram(
        vh::demo::test::DemoBinary(), {"restore", "--site", "site", "--target", "restored"}, 60000);
    EXPECT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_EQ(std::string::npos, restore.output.find("waits for another job")) << restore.output;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
}

}  // namespace
