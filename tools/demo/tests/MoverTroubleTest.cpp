// When the mover stands still or fails, the user is told why: a wait in the mount retry
// policy shows what it waits for and when it tries again, and a failure names the
// operating system's cause beside the mover's error number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs/FaultInjection.h"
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
    EXPECT_EQ("a volume with free space (all 2 volumes of the media group are full)", MountWaitReason(site));
}

TEST_F(MoverTrouble, AFailureOnTheMountPathNamesTheOperatingSystemsCause) {
    struct Case {
        vh::fs::FsOp op;
        int errNo;
        const char* number;
    };
    for (const Case& c : {Case{vh::fs::FsOp::Write, ENOSPC, "(error 767: "}, Case{vh::fs::FsOp::Open, EROFS, "(error 996: "}}) {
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

TEST_F(MoverTrouble, AMountPathWithoutRoomIsNamed) {
    // Room used up by something other than the site's chunks.
    const vh::site::MountPathRecord mp = site.site->MountPaths().front();
    site.site->SetMountPathCapacity(mp.id, vh::site::kDiskMediaReserveBytes);
    const std::string cause = MountPathCause(site);
    EXPECT_NE(std::string::npos, cause.find("mount path " + mp.path + ": its room")) << cause;
    EXPECT_EQ(std::string::npos, cause.find(site.site->MountPaths().back().path)) << "the other one has room: " << cause;
}

}  // namespace
