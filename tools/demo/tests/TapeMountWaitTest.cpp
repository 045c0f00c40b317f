// A tape backup that finds every medium of its site full waits in the mover's mount retry
// for minutes at a time before it fails. Meanwhile it keeps no restore of the site away
// from the tapes: a restore started during the wait runs at once and brings its backup
// back. The wait's first line says that every medium is full and what the user can do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

TEST_F(TapeMountWait, ABackupWaitingForAFullSitesMediaKeepsNoRestoreOut) {
    ASSERT_TRUE(site.tape);
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;
    // A backup larger than the room the tapes have left fills them as it goes (one whose
    // tapes are all full before it begins fails at once: WaitWaysOutTest).
    GeneratedTree big;
    ASSERT_TRUE(GenerateTree("big", 12, 5, big, why)) << why;

    // The mover's 120 s pauses, a fortieth of it here: three pauses of 3 s.
    vh::KoSleepClear();
    vh::clk::SetScale(0.025);
    ::testing::internal::CaptureStderr();
    std::atomic<bool> backupEnded{false};
    bool backedUp = true;
    std::string backupWhy;
    std::thread backup([&] {
        BackupResult r;
        backedUp = Backup(r, backupWhy, "big");
        backupEnded = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!MountRetryPauseSeen() && !backupEnded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool waited = MountRetryPauseSeen();

    // A restore of the site in a process of its own, during the wait.
    const vh::test::ProgramRun restore = vh::test::RunProgram(
        vh::demo::test::DemoBinary(), {"restore", "--site", "site", "--target", "restored"}, 60000);
    const bool restoredDuringTheWait = !backupEnded;
    backup.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    vh::clk::SetScale(0);

    ASSERT_TRUE(waited) << "the backup did not wait: " << backupWhy << "\n" << err;
    EXPECT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_EQ(std::string::npos, restore.output.find("waits for another job")) << restore.output;
    EXPECT_TRUE(restoredDuringTheWait) << "the restore waited for the backup to give up:\n" << restore.output;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
    EXPECT_FALSE(backedUp) << "every medium is full";

    // The first wait line: every medium is full, and what the user can do.
    const size_t line = err.find("demo: backup waits for ");
    ASSERT_NE(std::string::npos, line) << err;
    const std::string text = err.substr(line, err.find('\n', line) - line);
    EXPECT_NE(std::string::npos, text.find("every one of the site's 2 tape media is full")) << text;
    EXPECT_NE(std::string::npos, text.find("back up to a new site")) << text;
    EXPECT_NE(std::string::npos, text.find("Restores of this site run meanwhile")) << text;
}

}  // namespace
