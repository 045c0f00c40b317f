// A tape read that fails during a restore: the mover re-initialises the tape media
// (a new drive object, the drive set up again), opens the chunk again, reads forward to
// where the failed read began and reads again. A drive that fails once costs nothing;
// a drive that keeps failing ends the restore with the media error and a text that
// names the chunk, after the configured number of tries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::FirstDifference;
using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::RestoreOutcome;
using vh::test::StreamSpec;
using vh::test::VirtualTape;

namespace {

constexpr uint32_t kRetryAf = 401;
constexpr uint8_t kRetryRead6 = 0x08;

class TapeRestoreRetryTest : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), {kRetryAf});
        const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec());
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
    }
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 91;
        spec.archiveFiles = {kRetryAf};
        spec.bytesPerArchiveFile = 2 * 1048576;
        return spec;
    }
    // A restore during which the drive answers `times` reads, from the `after`+1st on,
    // with an unrecovered read error.
    RestoreOutcome RestoreWithReadErrors(int after, int times) {
        vh::test::RestoreOptions options;
        // Whichever library drive the restore mounts the tape in.
        options.beforeOpen = [&](DataMoverBase&) {
            for (size_t d = 0; d < 2; ++d)
                Drive(d).FailWithSense(kRetryRead6, VirtualTape::FixedSense(3, 0x11, 0x00), after, times);
        };
        vh::test::ClearCapturedLog();
        return vh::test::RestoreArchiveFile(Job(), kRetryAf, options);
    }
};

// One failed read, in the first chunk and then in the second: the media is set up anew,
// the chunk reopened and the restore whole.
TEST_F(TapeRestoreRetryTest, ATransientReadFailureIsRetriedAndTheRestoreIsWhole) {
    for (int after : {6, 22}) {
        SCOPED_TRACE("reads before the failure: " + std::to_string(after));
        const RestoreOutcome got = RestoreWithReadErrors(after, 1);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(vh::test::GenerateStreams(Spec()).at(kRetryAf).Tags(), got));
        EXPECT_EQ(1u, LogCount("Successfully re-initialized the scsi tape drive object"));
        EXPECT_TRUE(LogContains("Successfully positioned the media to the original position"));
    }
}

// A drive that fails every read from some point on: the restore ends in a failed read
// with the media error and the chunk named, after a bounded number of tries.
TEST_F(TapeRestoreRetryTest, APersistentReadFailureEndsTheRestoreWithTheMediaError) {
    const RestoreOutcome got = RestoreWithReadErrors(6, 1000);
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ("read", got.failedStep) << got.Describe();
    EXPECT_NE(0, got.errorCode) << got.Describe();
    EXPECT_NE(std::string::npos, got.errorText.find("Chunk Id")) << got.errorText;
    const size_t reinitialised = LogCount("Successfully re-initialized the scsi tape drive object");
    EXPECT_GE(reinitialised, 1u);
    EXPECT_LE(reinitialised, 3u) << "no more tries than DataMoverMaxReadRetryValue";
}

}  // namespace
