// When the mover stands still or fails, the user is told why: a wait in the mount retry
// policy shows what it waits for and when it tries again, and a failure names the
// operating system's cause beside the mover's error number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/mm/MediaManager.h"
#include "tools/demo/MountWait.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;

namespace {

class MoverTrouble : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 2; }
    void TearDown() override {
        vh::fs::ClearFaults();
        DemoBackupRestore::TearDown();
    }
};

TEST_F(MoverTrouble, AWaitForAVolumeIsToldWithWhenTheMoverTriesAgain) {
    // The first mount is refused: the mover waits its 120 s (a hundredth of it here)
    // before it tries again, and then goes on.
    vh::clk::SetScale(0.01);
    site.site->SetFault("mm.mountActiveVol", vh::site::kMMErrNoSpareMedia, /*after=*/0, /*times=*/1);
    ::testing::internal::CaptureStderr();
    std::string why;
    BackupResult r;
    const bool ok = Backup(r, why);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << why;
    EXPECT_THAT(err, ::testing::ContainsRegex("demo: backup waits for a volume to mount; next try in [0-9]+ s"));

    // With every volume full, the wait says so.
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) site.site->SetVolumeFull(v.id, true);
    const std::string reason = MountWaitReason(site);
    EXPECT_EQ(0u, reason.find("a volume with free space (all 2 volumes of the media group are full)")) << reason;
}

// What a backup that cannot mount waits for, as the site's records and mount paths show
// it: a mount path that is missing is named missing (not counted among full volumes); a
// wait for room says how long it lasts and what ends it.
TEST_F(MoverTrouble, AWaitNamesAMissingMountPathAndSaysWhatEndsAWaitForRoom) {
    const std::vector<vh::site::MountPathRecord> mps = site.site->MountPaths();
    const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
    ASSERT_EQ(2u, mps.size());
    ASSERT_EQ(2u, volumes.size());
    const struct {
        const char* what;
        bool secondAway;       // the second mount path's folder renamed away
        bool secondMarked;     // its volume marked full for being out of reach, the path offline
        std::vector<std::string> said;
        std::vector<std::string> notSaid;
    } cases[] = {
        {"both volumes full for room", false, false,
         {"all 2 volumes of the media group are full", "3 times", "120 s", "prune", "new site"}, {"missing"}},
        {"the second mount path went missing during a backup", true, true,
         {"mount path " + mps[1].path + " is missing", "the other volume is full"}, {"all 2 volumes"}},
        {"the second mount path missing, nothing marked", true, false,
         {"mount path " + mps[1].path + " is missing", "the other volume is full"}, {"all 2 volumes"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        site.site->SetVolumeFull(volumes[0].id, true, MM_FULL_REASON_SPACE);
        site.site->SetVolumeFull(volumes[1].id, c.secondAway ? c.secondMarked : true,
                                 c.secondMarked ? MM_FULL_REASON_PATH_OFFLINE : MM_FULL_REASON_SPACE);
        site.site->SetMountPathOffline(mps[1].id, c.secondMarked, 1);
        if (c.secondAway) {
            ASSERT_EQ(0, std::rename(mps[1].path.c_str(), (mps[1].path + ".away").c_str()));
        }
        const std::string reason = MountWaitReason(site);
        if (c.secondAway) {
            ASSERT_EQ(0, std::rename((mps[1].path + ".away").c_str(), mps[1].path.c_str()));
        }
        for (const std::string& text : c.said) EXPECT_NE(std::string::npos, reason.find(text)) << reason;
        for (const std::string& text : c.notSaid) EXPECT_EQ(std::string::npos, reason.find(text)) << reason;
    }
}

TEST_F(MoverTrouble, AFailureOnTheMountPathNamesTheOperatingSystemsCause) {
    struct Case {
        vh::fs::FsOp op;
        int errNo;
        const char* number;
    };
    for (const Case& c : {Case{vh::fs::FsOp::Write, ENOSPC, "(error 767: "}, Case{vh::fs::FsOp::Open, EROFS, "(error 996: "}}) {
        // Each case on volumes with room (the full disks of the one before leave every
        // volume marked full).
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) site.site->SetVolumeFull(v.id, false);
        vh::fs::FsFault f;
        f.op = c.op;
        f.pathPart = "CHUNK_";
        f.errNo = c.errNo;
        f.times = -1;
        vh::fs::InjectFault(f);
        std::string why;
        BackupResult r;
        EXPECT_FALSE(Backup(r, why));
        vh::fs::ClearFaults();
        EXPECT_NE(std::string::npos, why.find(c.number)) << why;
        EXPECT_NE(std::string::npos, why.find(std::strerror(c.errNo))) << why;
    }
}

// One mount path refuses writes (a disk remounted read-only) while the other has room:
// the backup is written to the other one, as when a mount path is missing, and the
// refusing one's volume is not marked full for good: once it takes writes again, the
// next mount tries it again. Every backup restores.
TEST_F(MoverTrouble, AMountPathThatRefusesWritesIsPassedOverAndTriedAgainLater) {
    const std::vector<vh::site::MountPathRecord> mps = site.site->MountPaths();
    ASSERT_EQ(2u, mps.size());
    for (const int errNo : {EROFS, EACCES}) {
        SCOPED_TRACE(std::strerror(errNo));
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Open;
        f.pathPart = mps[0].path + "/TL_MAGNETIC/";
        f.errNo = errNo;
        f.times = -1;
        const int fault = vh::fs::InjectFault(f);
        std::string why;
        BackupResult first;
        ASSERT_TRUE(Backup(first, why)) << why;
        EXPECT_GE(vh::fs::FaultHits(fault), 1u) << "the refusing mount path was tried";
        vh::fs::ClearFaults();
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
            if (v.mountPathId != mps[0].id) continue;
            // Marked, at the most, as out of reach, which the next job looks at again.
            EXPECT_TRUE(!v.full || v.fullReason == MM_FULL_REASON_PATH_OFFLINE) << v.fullReason;
        }
        // Writable again: the next backup writes to it.
        const size_t before = site.site->Chunks(0).size();
        BackupResult second;
        ASSERT_TRUE(Backup(second, why)) << why;
        bool onFirst = false;
        const std::vector<vh::site::ChunkRecord> chunks = site.site->Chunks(0);
        for (size_t k = before; k < chunks.size(); ++k)
            for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId))
                onFirst = onFirst || (v.id == chunks[k].volumeId && v.mountPathId == mps[0].id);
        EXPECT_TRUE(onFirst) << "the mount path that takes writes again is written to";
        for (const vh::site::MountPathRecord& m : site.site->MountPaths()) EXPECT_FALSE(m.offline) << m.path;
        for (const BackupResult* b : {&first, &second}) {
            RestoreResult r;
            const std::string target = "restored-" + std::to_string(errNo) + "-" + std::to_string(b->backup.number);
            ASSERT_TRUE(Restore(target, r, why, b->backup.number)) << why;
            EXPECT_TRUE(vh::demo::test::Snapshot("source") == vh::demo::test::Snapshot(target));
        }
    }
}

// A mount path that takes the probe of the mount but refuses the chunk (it turned
// read-only, or its permissions changed, in between): the backup fails naming the cause,
// and the volume is marked full only for being out of reach, so that the next backup,
// once the mount path takes writes again, writes to it rather than find it full for good.
TEST_F(MoverTrouble, AVolumeWhoseWriteWasRefusedIsWrittenAgainOnceItTakesWrites) {
    for (const int errNo : {EROFS, EACCES}) {
        SCOPED_TRACE(std::strerror(errNo));
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Open;
        f.pathPart = "/CHUNK_";
        f.errNo = errNo;
        f.times = -1;
        vh::fs::InjectFault(f);
        std::string why;
        BackupResult refused;
        EXPECT_FALSE(Backup(refused, why));
        vh::fs::ClearFaults();
        EXPECT_NE(std::string::npos, why.find("(error 996: ")) << why;
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId))
            EXPECT_TRUE(!v.full || v.fullReason == MM_FULL_REASON_PATH_OFFLINE) << v.id << ": " << v.fullReason;
        BackupResult next;
        ASSERT_TRUE(Backup(next, why)) << why;
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) EXPECT_FALSE(v.full) << v.id;
        for (const vh::site::MountPathRecord& m : site.site->MountPaths()) EXPECT_FALSE(m.offline) << m.path;
    }
}

TEST_F(MoverTrouble, AMountPathWithoutRoomIsNamed) {
    // Room used up by something other than the site's chunks.
    const vh::site::MountPathRecord mp = site.site->MountPaths().front();
    site.site->SetMountPathCapacity(mp.id, vh::site::kDiskMediaReserveBytes);
    const std::string cause = MountPathCause(site);
    EXPECT_NE(std::string::npos, cause.find("mount path " + mp.path + ": its room")) << cause;
    EXPECT_EQ(std::string::npos, cause.find(site.site->MountPaths().back().path)) << "the other one has room: " << cause;
}

}  // namespace
