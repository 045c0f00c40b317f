// Volumes for writing: the first mount of the media group's active volume at Init,
// refused mounts retried by the policy, the span to the group's next volume, the staging
// buffer across a span and the silo volume-size settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/MediaMover.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MediaMover;

namespace {

// The code the media manager is made to fail with. The tests expect it back from getErrorCode(),
// and one log check spells it out as the text [901], so the two must change together.
constexpr int kRefused = 901;
// The stream (RCID) of the movers' init parameters.
constexpr int kRcid = 7;

// Every test starts from a group whose active volume is volumeIds[0]. The mover is built with the
// fixture but not initialised, so a test can still set faults, settings and flags that Init is to
// see.
class VolumesTest : public vh::test::MediaMoverTest {
protected:
    void SetUp() override {
        MediaMoverTest::SetUp();
        // Tests index into volumeIds directly; stopping here keeps a library that is too small
        // from turning into reads past the end of the vector.
        ASSERT_GE(lib.volumeIds.size(), 2u);
    }
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = MediaMoverTest::LibrarySpec();
        // Three volumes allow two spans in a row, from volumeIds[0] to [1] to [2].
        // SpanWithoutSpareVolumeFailsAndLeavesNoMedia relies on the same count when it fills the
        // last two to leave no spare.
        spec.volumesPerMountPath = 3;
        return spec;
    }
    // Looks up reasons by job id. A mount refused for good is filed under kRcid instead, so an
    // empty result here does not mean that nothing was reported.
    std::vector<vh::site::PendingCauseRecord> Causes() { return site->PendingCauses(kJobId); }

    MediaMover mover;
};

// ---------------------------------------------------------------------------------
// The first mount

TEST_F(VolumesTest, WriterInitMountsTheFirstVolumeAndBuildsDiskMedia) {
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    const int volumeId = lib.volumeIds[0];
    EXPECT_EQ(volumeId, mover.m_nVolumeId);
    EXPECT_EQ(lib.driveId, mover.m_nDriveId);
    EXPECT_EQ(lib.drivePoolId, mover.m_nDrivePoolId);
    EXPECT_EQ(1, mover.m_bVolumeReserved);
    EXPECT_EQ(volumeId, mover.m_chunkInfo.getVolumeId());

    // One mount must leave exactly one reservation, and its id must be the one the mover holds; a
    // second entry would mean a reservation nobody tracks.
    auto reservations = site->Reservations();
    ASSERT_EQ(1u, reservations.size());
    EXPECT_EQ(volumeId, reservations[0].volumeId);
    EXPECT_EQ(7, reservations[0].rcid) << "the stream's RCID is set on the handle before the mount";
    EXPECT_EQ(reservations[0].id, mover.getReservationId());

    ASSERT_NE(nullptr, mover.m_MediaObject);
    EXPECT_NE(nullptr, dynamic_cast<RealMagneticFS*>(mover.m_MediaObject));
    EXPECT_TRUE(mover.m_MediaObject->isInitialized());
    EXPECT_EQ(volumeId, mover.m_MediaObject->GetVolId());
    EXPECT_EQ(vh::site::Site::DiskVolumeFolder(site->MountPath(lib.mountPathIds[0]).path, volumeId),
              mover.m_sAccessPath);
    EXPECT_EQ(10001, mover.m_nMediaType);
    EXPECT_EQ(DM_NETWORK, mover.m_eState) << "the mounting state lasts only for the mount";
    EXPECT_TRUE(LogContains("Going to mount MediaGroupId = " + std::to_string(group.mediaGroupId) +
                            " for writing, RCID = 7"));
    EXPECT_TRUE(LogContains("Successfully mounted Active volume " + std::to_string(volumeId) + "  MediaGroupId = " +
                            std::to_string(group.mediaGroupId) + " for writing. Reservation id [" +
                            std::to_string(reservations[0].id) + "]"));
    EXPECT_FALSE(LogContains("Going to unregister from the monitoring thread"));
    EXPECT_TRUE(Causes().empty());
}

// Init is left out on purpose, so there is no handle to mount with. The call fails with its own
// error code but the mover stays valid, unlike after a mount refused for good during Init.
TEST_F(VolumesTest, WriterWithoutReservationHandleFailsWithoutReport) {
    EXPECT_EQ(-1, mover.GetMediaToWrite(false));
    EXPECT_EQ(DM_ERR_NOT_INITIALIZED, mover.getErrorCode());
    EXPECT_TRUE(mover.IsValid());
}

// ---------------------------------------------------------------------------------
// Refused mounts

TEST_F(VolumesTest, RefusedMountIsRetriedByTheSettingsAndThenGranted) {
    // Both settings have to be in place before Init, which reads them. The sleep time is in
    // minutes: 5 becomes the 300 seconds expected below.
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 3);
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetrySleepTime", 5);
    // The last argument is the number of calls to refuse. With 2, the first mount and the first
    // retry fail and the second retry is granted, within the three allowed, giving two waits and
    // two error lines.
    site->SetFault("mm.mountActiveVol", kRefused, 0, 2);
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    EXPECT_EQ((std::vector<unsigned long>{300, 300}), SleptSeconds());
    EXPECT_EQ(2u, LogCount("**ERROR** MountActiveVolume Failed to mount volume 0  MediaGroupId = " +
                           std::to_string(group.mediaGroupId)));
    EXPECT_TRUE(LogContains("MediaManager returned error [901], errorString [mm.mountActiveVol: injected failure]"));
    EXPECT_EQ(lib.volumeIds[0], mover.m_nVolumeId);
    EXPECT_NE(nullptr, mover.m_MediaObject);
    EXPECT_TRUE(mover.IsValid());
}

TEST_F(VolumesTest, MountRefusedForGoodFailsInitWithThePendingReason) {
    // A count of -1 keeps the fault on for every call, so the retries run out. One first attempt
    // and three retries make four error lines but three waits, since nothing is waited for after
    // the last failure.
    site->SetFault("mm.mountActiveVol", kRefused, 0, -1);
    EXPECT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
    EXPECT_EQ((std::vector<unsigned long>{120, 120, 120}), SleptSeconds()) << "three retries of 2 minutes by default";
    EXPECT_EQ(4u, LogCount("**ERROR** MountActiveVolume Failed"));
    EXPECT_EQ(kRefused, mover.getErrorCode());
    EXPECT_FALSE(mover.IsValid());
    EXPECT_EQ(nullptr, mover.m_MediaObject);
    EXPECT_EQ(0, mover.m_bVolumeReserved);
    EXPECT_FALSE(LogContains("Replacing the active VolId")) << "no span without the setting";

    EXPECT_TRUE(Causes().empty()) << "not charged to the mover's job";
    auto causes = site->PendingCauses(kRcid);
    ASSERT_EQ(1u, causes.size()) << "reported under the stream's RCID";
    EXPECT_EQ(0x28000073, causes[0].code);
    EXPECT_EQ(200, causes[0].type);
    // The advice text may be null, and building a std::string from a null pointer is undefined, so
    // null is treated as empty text.
    const char* advice = MMS2BaseError::getAdvise(kRefused);
    EXPECT_EQ("11:" + std::string(advice != nullptr ? advice : ""), causes[0].args) << "one text argument";
}

// With the media manager advising a retry, refusals do not use up the counted retries. Six
// refusals would exhaust the default three, yet the seventh call is reached and the counter is
// still 0. Each wait keeps the default of 120 seconds.
TEST_F(VolumesTest, MediaManagerAdviceRetriesWithoutCounting) {
    site->SetRetryAdvice(true, kRefused, true);
    site->SetFault("mm.mountActiveVol", kRefused, 0, 6);
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    // The parentheses matter: they build six elements of 120, while braces would build the two
    // elements 6 and 120.
    EXPECT_EQ(std::vector<unsigned long>(6, 120), SleptSeconds()) << "more than the three counted retries";
    EXPECT_EQ(0, mover.m_nMountRetryCount);
}

TEST_F(VolumesTest, SpanUponErrorReplacesTheActiveVolumeOnce) {
    temp->SetNumber("Varnhold", "EnabledSpanUponError", 1);
    // One retry means two mount calls on the first volume, which uses up the fault's count of 2
    // exactly. A higher retry value would let a retry succeed on volumeIds[0] and no span would
    // happen.
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 1);
    // The first mount and its one retry are refused; the span's mount is granted.
    site->SetFault("mm.mountActiveVol", kRefused, 0, 2);
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    EXPECT_TRUE(LogContains("Going to span to a new active media as EnabledSpanUponError is set by user."));
    // The first volume was never mounted, so a failing unmount is tolerated on this path. In an
    // ordinary span a refused unmount ends the span, as RefusedUnmountEndsTheSpan checks.
    EXPECT_TRUE(LogContains("Ignoring unmountVol failure as we are trying to replace active volume as per user "
                            "selection."));
    EXPECT_EQ(1u, LogCount("Replacing the active VolId"));
    EXPECT_EQ(lib.volumeIds[1], mover.m_nVolumeId) << "the refused volume was replaced";
    EXPECT_TRUE(site->Volume(lib.volumeIds[0]).full);
    EXPECT_TRUE(Causes().empty());
}

TEST_F(VolumesTest, SpanUponErrorWhoseMountFailsTooEndsWithThePendingReason) {
    temp->SetNumber("Varnhold", "EnabledSpanUponError", 1);
    // Without retries each volume gets one attempt: one failure on the first volume, one
    // replacement, one failure on the next. That gives two error lines, but still a single pending
    // reason for the whole Init.
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 0);
    site->SetFault("mm.mountActiveVol", kRefused, 0, -1);
    EXPECT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
    EXPECT_EQ(1u, LogCount("Replacing the active VolId")) << "exactly one span";
    EXPECT_EQ(2u, LogCount("**ERROR** MountActiveVolume Failed"));
    EXPECT_TRUE(Causes().empty());
    auto causes = site->PendingCauses(kRcid);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x28000073, causes[0].code);
}

// ---------------------------------------------------------------------------------
// Spanning

class SpanTest : public VolumesTest {
protected:
    // Brings the mover to the state a span starts from: volumeIds[0] mounted and reserved. The log
    // is cleared last, so that messages of this first mount can neither satisfy nor spoil a test's
    // log checks.
    void SetUp() override {
        VolumesTest::SetUp();
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        firstMedia = mover.m_MediaObject;
        vh::test::ClearCapturedLog();
    }
    media_fs* firstMedia = nullptr;
};

TEST_F(SpanTest, SpanMovesToTheGroupsNextVolume) {
    ASSERT_EQ(0, mover.GetMediaToWrite(true));
    EXPECT_EQ(lib.volumeIds[1], mover.m_nVolumeId);
    EXPECT_EQ(lib.volumeIds[1], mover.m_chunkInfo.getVolumeId());
    EXPECT_EQ(lib.volumeIds[1], mover.m_MediaObject->GetVolId());
    EXPECT_TRUE(site->Volume(lib.volumeIds[0]).full);
    EXPECT_EQ(MM_FULL_REASON_REPLACED, site->Volume(lib.volumeIds[0]).fullReason);
    auto reservations = site->Reservations();
    ASSERT_EQ(1u, reservations.size()) << "the reservation moves with the mover";
    EXPECT_EQ(lib.volumeIds[1], reservations[0].volumeId);
    EXPECT_TRUE(LogContains("Replacing the active VolId= " + std::to_string(lib.volumeIds[0])));
    EXPECT_TRUE(LogContains("Successfully replaced the active volume "));
    EXPECT_TRUE(LogContains("Replace Active Volume : Setting the job Id on the tlmmclient object to 1001 "));

    // A second span starts from the volume the first one moved to, which shows that the mover and
    // the group both advanced and that the full first volume is not picked again.
    ASSERT_EQ(0, mover.GetMediaToWrite(true));
    EXPECT_EQ(lib.volumeIds[2], mover.m_nVolumeId);
}

TEST_F(SpanTest, SpanWithoutSpareVolumeFailsAndLeavesNoMedia) {
    // Filling both remaining volumes leaves the group nothing to replace the active one with, so
    // each attempt to replace it fails.
    site->SetVolumeFull(lib.volumeIds[1], true);
    site->SetVolumeFull(lib.volumeIds[2], true);
    // Set after Init and therefore without effect. If it were read now, two retries would give
    // three error lines; the four expected below are the first attempt plus the default three
    // retries.
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 2);
    EXPECT_EQ(-1, mover.GetMediaToWrite(true));
    EXPECT_EQ(nullptr, mover.m_MediaObject) << "the old media object is given up before the span";
    EXPECT_EQ(vh::site::kMMErrNoSpareMedia, mover.getErrorCode());
    EXPECT_EQ(4u, LogCount("**ERROR** replaceActiveVol failed. Old VolId = " + std::to_string(lib.volumeIds[0])))
        << "the settings were read at Init: three counted retries";
    EXPECT_EQ(1, mover.m_bVolumeReserved) << "a failed span leaves the flag as it was";
}

TEST_F(SpanTest, RefusedUnmountEndsTheSpan) {
    // The old volume is unmounted before it is replaced. A refusal at that point stops the span
    // early, so no replacement is tried and the old volume is not marked full.
    site->SetFault("mm.unmountVol", 902);
    EXPECT_EQ(-1, mover.GetMediaToWrite(true));
    EXPECT_TRUE(LogContains("**ERROR** unmountVol Failed " + std::to_string(lib.volumeIds[0])));
    EXPECT_FALSE(LogContains("replaceActiveVol"));
    EXPECT_EQ(902, mover.getErrorCode());
    EXPECT_FALSE(site->Volume(lib.volumeIds[0]).full);
}

// The staging buffer of one block across a span.
class SpanBufferTest : public SpanTest {
protected:
    void SetUp() override {
        // Must run first: the block size below comes from the media object that Init builds.
        SpanTest::SetUp();
        // As the chunk code leaves it: one block of the first volume.
        mover.m_blockSize = static_cast<int32_t>(mover.m_MediaObject->GetVolBlockSize());
        ASSERT_GT(mover.m_blockSize, 0);
        // The buffer is handed over to the mover; the fixture keeps just the pointer value and
        // does not delete it.
        mover.m_pWriteBuffer = new char[static_cast<size_t>(mover.m_blockSize)];
        mover.m_nWriteBufferSize = mover.m_blockSize;
        // Kept for comparison: an unchanged pointer after the span shows that the buffer was
        // neither replaced nor dropped.
        oldBuffer = mover.m_pWriteBuffer;
        oldBlockSize = mover.m_blockSize;
    }
    // The caller must first give volumeIds[1] another block size, or the buffer is simply kept and
    // the span succeeds. The refusal comes after the new volume is mounted, so the mover ends up
    // on that volume with its old buffer, block size and write offset.
    void ExpectSpanRefused(int writeOffset, int flushedOffset) {
        mover.m_writeOffset = writeOffset;
        mover.m_nFlushedOffset = flushedOffset;
        EXPECT_EQ(-1, mover.GetMediaToWrite(true));
        EXPECT_TRUE(LogContains("All the data in the staging buffer has not been flushed before spanning. Reporting an "
                                "error"));
        EXPECT_EQ(oldBuffer, mover.m_pWriteBuffer) << "nothing of the buffer is lost";
        EXPECT_EQ(oldBlockSize, mover.m_blockSize);
        EXPECT_EQ(writeOffset, mover.m_writeOffset);
        EXPECT_TRUE(Causes().empty()) << "no pending reason here";
        // The mount itself stands: the next volume is reserved with its media object.
        EXPECT_EQ(lib.volumeIds[1], mover.m_nVolumeId);
        EXPECT_NE(nullptr, mover.m_MediaObject);
    }
    char* oldBuffer = nullptr;
    int oldBlockSize = 0;
};

// The next volume has the same block size, so the buffer still fits and its 100 bytes may stay
// where they are. Pending data is an obstacle just when the buffer has to be reallocated.
TEST_F(SpanBufferTest, SameBlockSizeKeepsTheBufferEvenWhenItHoldsData) {
    mover.m_writeOffset = 100;
    ASSERT_EQ(0, mover.GetMediaToWrite(true));
    EXPECT_EQ(oldBuffer, mover.m_pWriteBuffer);
    EXPECT_EQ(100, mover.m_writeOffset);
    EXPECT_TRUE(LogContains("The volume block size of the spanned media is [" + std::to_string(oldBlockSize) + "]"));
}

TEST_F(SpanBufferTest, NewBlockSizeWithUnwrittenDataFails) {
    SetVolumeBlockSizeKB(lib.volumeIds[1], 128);
    ExpectSpanRefused(100, 0);
}

// Here the write offset is 0 and the flushed offset alone is 100. A check of m_writeOffset by
// itself would take the buffer for empty and reallocate it.
TEST_F(SpanBufferTest, NewBlockSizeWithFlushedPartLeftFails) {
    SetVolumeBlockSizeKB(lib.volumeIds[1], 128);
    ExpectSpanRefused(0, 100);
}

TEST_F(SpanBufferTest, NewBlockSizeWithEmptyBufferReallocatesIt) {
    SetVolumeBlockSizeKB(lib.volumeIds[1], 128);
    ASSERT_EQ(0, mover.GetMediaToWrite(true));
    // 128 KB is 128 * 1024 = 131072 bytes. Block size and buffer size must change together,
    // because the buffer holds one block.
    EXPECT_EQ(131072, mover.m_blockSize);
    EXPECT_EQ(131072, mover.m_nWriteBufferSize);
    // Checked for null rather than against oldBuffer, since an allocator may hand out the same
    // address again.
    EXPECT_NE(nullptr, mover.m_pWriteBuffer);
    EXPECT_EQ(0, mover.m_writeOffset);
    EXPECT_EQ(0, mover.m_nFlushedOffset);
    EXPECT_TRUE(LogContains("Reallocating the staging buffer to the new block size [131072]"));
}

// ---------------------------------------------------------------------------------
// Silo volume-size settings of a deduplicating mover

class SiloTest : public VolumesTest {
protected:
    // Stores the flags and sets the mode before Init, which uses both. Null for siloFlags leaves
    // the store untouched.
    int Mount(bool dedupDevice, const char* siloFlags) {
        if (siloFlags != nullptr) site->SetMeta("silo_flags", siloFlags);
        mover.m_bDedupDeviceMode = dedupDevice;
        return mover.Init(Params(true), nullptr);
    }
};

TEST_F(SiloTest, DefaultLimitsFollowTheSiloKind) {
    struct Case {
        const char* flags;
        long long limit;
        bool toCloud;
    };
    // The limits are bytes: 100 * 1048576 = 104857600 for "2", and 10 * 1024 * 1048576 =
    // 10737418240 for "1". With "3" the result is that of "2", so the smaller cloud limit wins.
    for (const Case& c : {Case{"2", 104857600LL, true}, Case{"1", 10737418240LL, false},
                          Case{"3", 104857600LL, true}}) {
        SCOPED_TRACE(c.flags);
        // Each case needs a new mover because one mover reads these settings a single time; the
        // fixture's mover is not used here.
        MediaMover m;
        site->SetMeta("silo_flags", c.flags);
        m.m_bDedupDeviceMode = true;
        ASSERT_EQ(0, m.Init(Params(true), nullptr));
        EXPECT_EQ(c.limit, m.m_llMaxDedupVolSizeForSilo);
        EXPECT_EQ(c.toCloud, m.m_bSiloFlag1);
        EXPECT_TRUE(m.m_bSiloFlag3);
        EXPECT_TRUE(m.m_bSiloFlag4) << "the check is on";
        // 0 is a valid size for an empty folder; -1 is the value that stands for not measured, as
        // the tests below expect.
        EXPECT_GE(m.m_llSiloInitialVolSize, 0) << "the volume folder was measured";
        EXPECT_EQ(0, m.Destroy(nullptr));
    }
}

TEST_F(SiloTest, SettingsGiveTheLimitAndCanTurnTheCheckOff) {
    // These are the names for flags "1"; a silo to cloud has its own pair ending in ToCloud, used
    // in the next test. The size is in MB, so 20 becomes 20971520 bytes.
    temp->SetNumber("Varnhold", "DoNotCheckDedupMagVolSzForSilo", 1);
    temp->SetNumber("Varnhold", "DedupMagVolSzMBForSilo", 20);
    ASSERT_EQ(0, Mount(true, "1"));
    EXPECT_EQ(20LL * 1048576, mover.m_llMaxDedupVolSizeForSilo) << "the limit is set all the same";
    EXPECT_FALSE(mover.m_bSiloFlag4);
    EXPECT_EQ(-1, mover.m_llSiloInitialVolSize) << "no folder is measured without the check";
    EXPECT_TRUE(LogContains("Donot mark DEDUP magnetic volumes FULL based on size for SILO enabled copy."));
    EXPECT_TRUE(LogContains("DEDUP vagnetic volumes size will be approximately [20] MB."));
}

TEST_F(SiloTest, SettingsAreReadOncePerMover) {
    ASSERT_EQ(0, Mount(true, "2"));
    // Changed after the first mount. If the span read them again, the limit would become 7 *
    // 1048576 = 7340032 and the check would be turned off; the old values and the single log line
    // show that it does not.
    temp->SetNumber("Varnhold", "DedupMagVolSzMBForSiloToCloud", 7);
    temp->SetNumber("Varnhold", "DoNotCheckDedupMagVolSzForSiloToCloud", 1);
    ASSERT_EQ(0, mover.GetMediaToWrite(true));
    EXPECT_EQ(104857600LL, mover.m_llMaxDedupVolSizeForSilo);
    EXPECT_TRUE(mover.m_bSiloFlag4);
    EXPECT_EQ(1u, LogCount("Default DEDUP magnetic volumes size will be approximately 100 MB"));
}

// Without deduplication the stored flags are still taken over, but the limit stays 0 and the
// initial size -1, the values of a mover that has not set up the size check.
TEST_F(SiloTest, BaseMoverNeverReadsTheSiloSettings) {
    ASSERT_EQ(0, Mount(false, "2"));
    EXPECT_TRUE(mover.m_bSiloFlag1) << "the flags are taken from the store";
    EXPECT_FALSE(mover.m_bSiloFlag3);
    EXPECT_EQ(0, mover.m_llMaxDedupVolSizeForSilo);
    EXPECT_EQ(-1, mover.m_llSiloInitialVolSize);
}

}  // namespace
