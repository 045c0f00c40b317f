// A tape mount hands the drive over ready: the "medium may have changed" that a drive
// gives every initiator of this host after a load, and a drive still becoming ready, are
// waited out by the mount with TEST UNIT READY, so that the first command of a mover on
// this host meets the medium as mounted.
#include <gtest/gtest.h>

#include <memory>

#include "platform/mm/MediaManager.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/util/Clock.h"
#include "tests/support/TapeSiteFixture.h"
#include "tests/support/VirtualTapeScript.h"

namespace vh {
namespace test {
namespace {

class TapeMountReadyTest : public TapeSiteFixture {
protected:
    void TearDown() override {
        vh::clk::Reset();
        TapeSiteFixture::TearDown();
    }
    // The answer of the drive to one TEST UNIT READY of this host: sense key, or 0 when ready.
    static int FirstAnswer(const VirtualTape& drive) {
        auto tape = drive.Open();
        unsigned char sense[32] = {};
        if (tape->testUnitReady(sense, sizeof sense) == 0) return 0;
        return sense[2] & 0x0F;
    }
};

TEST_F(TapeMountReadyTest, TheDriveIsReadyForThisHostAfterEveryMount) {
    const int v0 = lib.tape.volumeIds[0];
    auto mount = MountActive();
    ASSERT_EQ(0, FirstAnswer(Drive(0))) << "first mount";
    ASSERT_EQ(0, mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
    // The drive now knows this host: loading the medium again gives it a unit attention,
    // which the mount takes.
    Drive(0).ClearLog();
    mount = MountActive();
    EXPECT_EQ(v0, mount->getVolumeID());
    EXPECT_GE(CountCommands(Drive(0), vh::scsi::kTestUnitReady), 2u);
    EXPECT_EQ(0, FirstAnswer(Drive(0))) << "second mount";
}

TEST_F(TapeMountReadyTest, ADriveBecomingReadyIsWaitedFor) {
    vh::clk::SetScale(0);
    VirtualTape drive = Drive(0);
    ScriptTestUnitReady(drive, {{2, 0x04, 0x01, 3}});
    const int64_t before = vh::clk::NowMs();
    auto mount = MountActive();
    EXPECT_GE(vh::clk::NowMs() - before, 3000) << "a pause after each not-ready answer";
    EXPECT_EQ(0, FirstAnswer(Drive(0)));
}

TEST_F(TapeMountReadyTest, ADriveThatNeverBecomesReadyLeavesTheMountToTheMover) {
    vh::clk::SetScale(0);
    VirtualTape drive = Drive(0);
    ScriptTestUnitReady(drive, {{2, 0x04, 0x01, -1}});
    auto mount = MountActive();
    EXPECT_EQ(lib.tape.volumeIds[0], mount->getVolumeID()) << "the mount itself succeeds";
    EXPECT_EQ(32u, CountCommands(Drive(0), vh::scsi::kTestUnitReady)) << "a bounded wait";
}

}  // namespace
}  // namespace test
}  // namespace vh
