// A backup that cannot go on names only ways out that work. Prune does not run beside a
// backup, so a wait for room on disk sends the user to stop the backup before prune, not
// to prune beside it; a tape site whose every medium is full for good (nothing frees a
// tape, and a site takes no tape after it is made) fails the backup at once instead of
// waiting out the mover's mount retries, and says what to do; a tape marked full for a
// reason that passes is a wait that the user's hand ends.
#include <gtest/gtest.h>

#include <string>

#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tools/demo/MountWait.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;

namespace {

bool WaitTextSays(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class DiskWaitWaysOut : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 1; }
};

// The wait for room names prune as a step after the backup is stopped, and prune run
// beside the waiting backup is indeed refused.
TEST_F(DiskWaitWaysOut, AWaitForRoomNamesPruneOnlyAfterTheBackupIsStopped) {
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;
    for (const auto& v : site.site->Volumes(site.mediaGroupId))
        site.site->SetVolumeFull(v.id, true, MM_FULL_REASON_SPACE);
    const std::string reason = MountWaitReason(site);
    EXPECT_FALSE(WaitTextSays(reason, "`demo prune` of the site (which frees what failed or killed backups left)"))
        << reason;
    EXPECT_FALSE(WaitTextSays(reason, "prune ends the wait")) << reason;
    const size_t stop = reason.find("Ctrl-C");
    const size_t prune = reason.find("demo prune --site " + site.folder);
    ASSERT_NE(std::string::npos, stop) << reason;
    ASSERT_NE(std::string::npos, prune) << reason;
    EXPECT_LT(stop, prune) << "prune is named before the backup is stopped: " << reason;
    EXPECT_TRUE(WaitTextSays(reason, "room made on the mount paths")) << reason;

    // The way named last is the only one that does not work beside a backup.
    BackupLock backup(site.folder, false);
    ASSERT_TRUE(backup.held());
    PruneResult pruned;
    EXPECT_FALSE(RunPrune(site, pruned, why));
    EXPECT_TRUE(WaitTextSays(why, "a backup is running on the site")) << why;
}

class TapeWaitWaysOut : public DemoBackupRestore {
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

bool WaitWaysOutRetryPauseSeen() {
    for (const vh::KoSleepCall& c : vh::KoSleepCalls())
        if (c.file.find("DataMoverBaseMountRetry.cpp") != std::string::npos) return true;
    return false;
}

// Every tape full for good, whatever the reason the media gave (room, an end marker): the
// backup fails before its job starts, without a mount retry, and says what to do; a
// restore of the site still runs. A wait on a tape full for a reason that passes says how
// it ends.
TEST_F(TapeWaitWaysOut, EveryTapeFullForGoodFailsTheBackupAtOnce) {
    ASSERT_TRUE(site.tape);
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;
    for (const int reason : {MM_FULL_REASON_SPACE, MM_FULL_REASON_FILEMARKER}) {
        SCOPED_TRACE(reason);
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) site.site->SetVolumeFull(v.id, true, reason);
        const size_t jobsBefore = site.site->db().Query("SELECT id FROM jobs", {}).size();
        vh::KoSleepClear();
        BackupResult r;
        EXPECT_FALSE(Backup(r, why));
        EXPECT_FALSE(WaitWaysOutRetryPauseSeen()) << "the backup waited for a tape nothing can give";
        EXPECT_EQ(jobsBefore, site.site->db().Query("SELECT id FROM jobs", {}).size()) << "a job was started";
        EXPECT_TRUE(WaitTextSays(why, "every one of the site's 2 tape media is full")) << why;
        EXPECT_TRUE(WaitTextSays(why, "back up to a new site")) << why;
        EXPECT_TRUE(WaitTextSays(why, "--tape-mb")) << why;
        EXPECT_FALSE(WaitTextSays(why, "Ctrl-C")) << why;
        RestoreResult restored;
        ASSERT_TRUE(Restore("restored" + std::to_string(reason), restored, why)) << why;
    }
    // One of them write protected: the user's hand ends that, and prune hands it out again.
    site.site->SetVolumeFull(site.site->Volumes(site.mediaGroupId).front().id, true, 766);
    const std::string wait = MountWaitReason(site);
    EXPECT_TRUE(WaitTextSays(wait, "Ctrl-C")) << wait;
    EXPECT_TRUE(WaitTextSays(wait, "demo prune --site " + site.folder)) << wait;
    EXPECT_LT(wait.find("Ctrl-C"), wait.find("demo prune")) << wait;
}

// A backup that fills the last tape while it runs: no tape can be given (every other one
// is full for good, and a site takes no tape after it is made), so the backup fails at
// once, without waiting out the mover's mount retries, and says what to do; the backups
// before it still restore.
TEST_F(TapeWaitWaysOut, ABackupThatFillsTheLastTapeFailsAtOnce) {
    ASSERT_TRUE(site.tape);
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;
    GeneratedTree big;
    ASSERT_TRUE(GenerateTree("big", 12, 5, big, why)) << why;
    // Should it wait, its three pauses take 9 s rather than 6 minutes.
    vh::clk::SetScale(0.025);
    vh::KoSleepClear();
    BackupResult r;
    const bool backedUp = Backup(r, why, "big");
    vh::clk::SetScale(0);
    EXPECT_FALSE(backedUp) << "the tapes hold 10 MB";
    EXPECT_FALSE(WaitWaysOutRetryPauseSeen()) << "the backup waited for a tape nothing can give: " << why;
    EXPECT_TRUE(WaitTextSays(why, "every one of the site's 2 tape media is full")) << why;
    EXPECT_TRUE(WaitTextSays(why, "back up to a new site")) << why;
    EXPECT_TRUE(WaitTextSays(why, "--tape-mb")) << why;
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, first.number)) << why;
    EXPECT_TRUE(vh::demo::test::Snapshot("source") == vh::demo::test::Snapshot("restored"));
}

}  // namespace
