// The mount retry policy: which refused mounts are tried again, how long the mover waits
// first, and when it gives up. Every wait is taken on the scaled clock and read back
// from the sleep record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/MediaMover.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MediaMover;

namespace {

constexpr int kError = 901;  // a refusal that names no special situation

// Drives RetryMount directly: the tests write the mover's mode, limit, sleep and count fields
// themselves, so no real mount has to fail first. What a call did is then read from its answer,
// the sleep record, the captured log and the counters.
class MountRetryTest : public vh::test::MediaMoverTest {
protected:
    void SetUp() override {
        MediaMoverTest::SetUp();
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        // Cleared after Init, so that the exact sleep lists and log counts below hold only what
        // RetryMount itself caused.
        vh::KoSleepClear();
        vh::test::ClearCapturedLog();
    }
    // The mover as a writer or reader with the given limits.
    void AsWriter(int maxRetries, int sleepMinutes) {
        mover.m_eMode = DM_MODE_WRITE;
        mover.m_nMaxMountRetries = maxRetries;
        mover.m_nMountRetrySleep = sleepMinutes;
        // Starting from 0 matters to the tests that loop over cases with one mover: a count left
        // by the previous case would use up the next one's retries. The synthetic full's own
        // counter is not touched here.
        mover.m_nMountRetryCount = 0;
    }
    // Leaves the sleep setting alone; the advised reader tests expect 120 seconds without it.
    void AsReader(int maxRetries) {
        mover.m_eMode = DM_MODE_READ;
        mover.m_nMaxMountRetries = maxRetries;
        mover.m_nMountRetryCount = 0;
    }
    // Makes the mover's job one of the given operation type.
    void JobOfType(int opType) {
        // The id is derived from the type, so type 14 gives job 5014 and type 4 gives job 5004,
        // the numbers the expected log texts carry.
        const int64_t jobId = 5000 + opType;
        vh::site::JobSpec job;
        job.jobId = jobId;
        job.opType = opType;
        job.client = kClient;
        site->AddJob(job);
        mover.m_jobContext.jobId = jobId;
        mover.m_nJobType = 1;  // asked of the job manager again
    }
    // Goes on asking after a refusal, so an expected list can show where the answer turns to
    // false. The default volume 0 serves the tests in which no volume is searched for.
    std::vector<bool> Answers(int error, int times, int volumeId = 0) {
        std::vector<bool> out;
        for (int i = 0; i < times; ++i) out.push_back(mover.RetryMount(error, volumeId));
        return out;
    }

    MediaMover mover;
};

// ---------------------------------------------------------------------------------
// Write mode

TEST_F(MountRetryTest, AdvisedBackupRetryWaits120SecondsEveryTimeWithoutCounting) {
    site->SetRetryAdvice(true, kError, true);
    AsWriter(3, 5);
    // Eight calls go well past the limit of 3, which shows that an advised backup retry is not
    // held to it.
    EXPECT_EQ(std::vector<bool>(8, true), Answers(kError, 8));
    EXPECT_EQ(std::vector<unsigned long>(8, 120), SleptSeconds());
    EXPECT_EQ(0, mover.m_nMountRetryCount);
    EXPECT_EQ(8u, LogCount("The backup mount will be retried for the MediaManager error [901] after sleeping for [120] "
                           "seconds "));
    EXPECT_EQ(8u, LogCount("Setting the job state to waiting "));
}

// No advice is set here, so the mover's own limit decides. With a limit of 3, the fourth call is
// refused without a sleep. A setting of 5 minutes becomes 5 * 60 = 300 seconds, while 0 and -1
// both fall back to 120.
TEST_F(MountRetryTest, UnadvisedBackupRetriesAreCountedAndSleepTheSettingsMinutes) {
    struct Case {
        int sleepMinutes;
        unsigned long seconds;
    };
    for (const Case& c : {Case{5, 300}, Case{0, 120}, Case{-1, 120}}) {
        SCOPED_TRACE(c.sleepMinutes);
        vh::KoSleepClear();
        vh::test::ClearCapturedLog();
        AsWriter(3, c.sleepMinutes);
        EXPECT_EQ((std::vector<bool>{true, true, true, false}), Answers(kError, 4));
        EXPECT_EQ(std::vector<unsigned long>(3, c.seconds), SleptSeconds());
        EXPECT_EQ(3, mover.m_nMountRetryCount);
        // This text counts the retries made before the current one: the third and last retry
        // reports [2] while the counter ends at 3.
        EXPECT_TRUE(LogContains("Going to sleep for [" + std::to_string(c.seconds) +
                                "] seconds before retrying the mount. Already retried mount [2] times Max Retry is [3] "
                                "times "));
        // The give-up answer has no message of its own.
        EXPECT_EQ(3u, LogCount("Going to retry the mount once again... "));
        // The check is logged on every call, the refused one included, hence 4 here against 3 for
        // the retry text.
        EXPECT_EQ(4u, LogCount("Going to check whether the mount should be retried"));
    }
}

// ---------------------------------------------------------------------------------
// Read mode

TEST_F(MountRetryTest, AdvisedRestoreRetryWithoutLimitIsNotCounted) {
    site->SetRetryAdvice(false, kError, true);
    // A maximum of 0 means no limit for an advised restore, not no retries.
    AsReader(0);
    EXPECT_EQ(std::vector<bool>(6, true), Answers(kError, 6));
    EXPECT_EQ(std::vector<unsigned long>(6, 120), SleptSeconds());
    EXPECT_EQ(0, mover.m_nMountRetryCount);
    EXPECT_EQ(6u, LogCount("Going to retry the Restore Mount."));
}

// Unlike an advised backup, an advised restore is counted once a limit is set: with 2, two calls
// sleep and the third is refused at once.
TEST_F(MountRetryTest, AdvisedRestoreRetryStopsAtTheLimit) {
    site->SetRetryAdvice(false, kError, true);
    AsReader(2);
    EXPECT_EQ((std::vector<bool>{true, true, false}), Answers(kError, 3));
    EXPECT_EQ(std::vector<unsigned long>(2, 120), SleptSeconds());
    EXPECT_TRUE(LogContains("after sleeping for [120] seconds. Current Retry Count [1], Max Retry value [2]"));
    // The count here includes the retry under way, so the second retry reads [2] of [2], where the
    // write mode's text would give only the earlier ones.
    EXPECT_TRUE(LogContains("Going to retry the Restore Mount. Current Retry Count [2], Max Retry value [2]"));
    EXPECT_TRUE(LogContains("DataMoverBase::RetryMount : Failing mount after [2] attempts. Max Retry Val [2]"));
}

TEST_F(MountRetryTest, RestoreIsNotRetriedWithoutAdviceOrAfterQuit) {
    // A limit of 5 leaves retries to spare, so the refusal can only come from the lack of advice.
    AsReader(5);
    EXPECT_FALSE(mover.RetryMount(kError, 3));
    EXPECT_TRUE(LogContains("The mount will not be retried for the MediaManager error [901] "));

    // Advice is now in favour of a retry, which leaves the quit flag as the one reason to refuse.
    site->SetRetryAdvice(false, kError, true);
    mover.SetQuitFlag();
    vh::test::ClearCapturedLog();
    EXPECT_FALSE(mover.RetryMount(kError, 3));
    EXPECT_TRUE(LogContains("Quit flag is set. Mount will not be retried for the MediaManager error [901] "));
    EXPECT_FALSE(LogContains("Going to check whether the mount should be retried")) << "the media manager is not asked";
    // The sleep record was not cleared between the two calls, so this covers both refusals.
    EXPECT_TRUE(SleptSeconds().empty());
}

TEST_F(MountRetryTest, MoverNeitherReadingNorWritingGivesUpAndClearsTheCount) {
    mover.m_eMode = DM_MODE_NONE;
    // A count other than 0 is needed to make the reset visible.
    mover.m_nMountRetryCount = 4;
    EXPECT_FALSE(mover.RetryMount(kError, 0));
    EXPECT_EQ(0, mover.m_nMountRetryCount);
    EXPECT_TRUE(LogContains("Mount will not be retried. Returning a mount failure "));
}

// ---------------------------------------------------------------------------------
// Job types and special errors

TEST_F(MountRetryTest, SyntheticFullRetriesSourceInterruptionsFiveTimesThenStartsAgain) {
    JobOfType(14);
    // The general limit is 0, so the five retries come from the synthetic full's own count, kept
    // in m_nSynthFullRetryCount.
    AsWriter(0, 0);
    EXPECT_EQ((std::vector<bool>{true, true, true, true, true, false}), Answers(20005, 6));
    EXPECT_EQ(std::vector<unsigned long>(5, 120), SleptSeconds());
    EXPECT_EQ(0, mover.m_nSynthFullRetryCount) << "given up: the count starts again";
    EXPECT_TRUE(LogContains("Retrying Mount for SynthFull Job 5014 due to Source Media Interruptions "));
    EXPECT_TRUE(LogContains("Failing Mount SynthFull Job 5014 due to Source Media Interruptions after retry"));
    EXPECT_EQ(0u, LogCount("Setting the job state to waiting ")) << "the job state is left alone";
    // Uses 340 instead of 20005: both are taken as source interruptions and share the one count.
    EXPECT_TRUE(mover.RetryMount(340, 0)) << "a later mount starts from 0";
}

TEST_F(MountRetryTest, SyntheticFullIsNotRetriedForAnyOtherError) {
    JobOfType(14);
    AsWriter(3, 0);
    // Error 913 is both advised and, for other jobs, answered with a wait for the media search;
    // the synthetic full rule must come before either.
    site->SetRetryAdvice(true, 913, true);
    for (int error : {913, 273, kError}) {
        SCOPED_TRACE(error);
        EXPECT_FALSE(mover.RetryMount(error, 1));
        EXPECT_TRUE(LogContains("Job 5014 is a syncthetic full job. The mount will not be retried, err: " +
                                std::to_string(error)));
    }
    EXPECT_TRUE(SleptSeconds().empty());
}

TEST_F(MountRetryTest, AuxiliaryCopyMoverDoesNotRetry793ButStillWaitsForTheSearch) {
    mover.m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    AsWriter(3, 0);
    // With this advice a plain backup would be retried, so the refusal below is due to the
    // auxiliary copy setting.
    site->SetRetryAdvice(true, 793, true);
    EXPECT_FALSE(mover.RetryMount(793, 0));
    EXPECT_TRUE(LogContains("Mount for Aux Copy Job will not be retried for the MediaManager error [793] "));
    EXPECT_TRUE(SleptSeconds().empty());

    EXPECT_TRUE(mover.RetryMount(913, lib.volumeIds[0]));
    EXPECT_EQ(std::vector<unsigned long>{60}, SleptSeconds());
}

// Each poll is preceded by a 60 second sleep, so a medium found at the third poll costs three
// sleeps. Code 916 means not found yet and keeps the wait going; 915 ends the search, yet the
// mount is still retried. The wrong-media text is not logged at each poll: 3 polls give one line,
// 12 give two.
TEST_F(MountRetryTest, WrongMediaWaitsForTheInventorySearch) {
    struct Case {
        const char* name;
        int faultCode;
        int failedPolls;
        bool answer;
        size_t wrongMediaLines;
    };
    const Case cases[] = {
        {"found at the first poll", 0, 0, true, 1},
        {"found at the third poll", 916, 2, true, 1},
        {"found at the twelfth poll", 916, 11, true, 2},
        {"search failed", 915, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::KoSleepClear();
        vh::test::ClearCapturedLog();
        site->ClearFaults();
        if (c.faultCode != 0) site->SetFault("mm.checkMediaFound", c.faultCode, 0, c.failedPolls);
        AsWriter(3, 0);
        EXPECT_EQ(c.answer, mover.RetryMount(913, lib.volumeIds[0]));
        // A failed search stops at its first poll, so the general sum, which would give 1 + 1 = 2
        // for that case, does not apply.
        const size_t polls = c.faultCode == 915 ? 1 : static_cast<size_t>(c.failedPolls) + 1;
        EXPECT_EQ(std::vector<unsigned long>(polls, 60), SleptSeconds());
        EXPECT_EQ(c.wrongMediaLines, LogCount("but the mounted media is wrong Now will sleep for [60] seconds"));
        if (c.faultCode == 916) {
            EXPECT_EQ(static_cast<size_t>(c.failedPolls), LogCount("CheckMediaFound failed for volume Id"));
            EXPECT_TRUE(LogContains("Found the media that has required for the job "));
        }
        if (c.faultCode == 915) {
            EXPECT_TRUE(LogContains("Search for Volume [" + std::to_string(lib.volumeIds[0]) +
                                    "] failed due to error [915]"));
            EXPECT_EQ(915, mover.getErrorCode()) << "the search leaves the media manager's error";
        }
    }
}

// The quit is noticed only after the first 60 second sleep, whereas an advised restore with the
// flag set is refused without sleeping.
TEST_F(MountRetryTest, WaitForTheSearchEndsWhenTheMoverIsToldToStop) {
    site->SetFault("mm.checkMediaFound", 916, 0, -1);  // never found
    AsWriter(3, 0);
    mover.SetQuitFlag();
    EXPECT_FALSE(mover.RetryMount(913, lib.volumeIds[0]));
    EXPECT_EQ(std::vector<unsigned long>{60}, SleptSeconds());
    EXPECT_TRUE(LogContains("Quit flag is set. Giving up the wait for the media search of volume"));
}

TEST_F(MountRetryTest, MediaOutsideTheLibraryAsksTheOperatorToImportIt) {
    // The operator message needs the drive pool of a reservation; without this step the mover
    // gives up with only a log line, as the next test shows.
    ASSERT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.drivePoolId, lib.volumeIds[0], 1));
    JobOfType(4);  // a backup
    AsWriter(3, 0);
    for (int error : {273, 20008, 329}) {
        SCOPED_TRACE(error);
        vh::test::ClearCapturedLog();
        // Refused on the first call although the limit is 3: waiting cannot bring the medium into
        // the library, so the operator is asked instead.
        EXPECT_FALSE(mover.RetryMount(error, lib.volumeIds[0]));
        EXPECT_TRUE(LogContains(" Popping up the dialog boxes on Meridel GUI and Locally on Varnhold with the string "
                                "information [The required media \"DiskVolume_"));
        EXPECT_TRUE(LogContains("\" for the Backup job 5004 is not in the Library \"DiskLib1\" on Varnhold \""));
        EXPECT_TRUE(LogContains("Please use this product's import functionality to import the media from the location "
                                "\"-\" container \"-\" into the library \"DiskLib1\".] "));
    }
    EXPECT_TRUE(SleptSeconds().empty());
}

TEST_F(MountRetryTest, MediaOutsideTheLibraryWithoutADrivePoolGivesUpQuietly) {
    AsWriter(3, 0);
    EXPECT_FALSE(mover.RetryMount(273, lib.volumeIds[0]));
    EXPECT_TRUE(LogContains("Failed to get the reserved drive pool id to put the pop up for media outside library "));
}

// These job types get no operator message for 273; the refusal falls through to the counted write
// mode rules. With a limit of 1 the first call is granted and the second refused.
TEST_F(MountRetryTest, MediaOutsideTheLibraryForCopyAndIndexingJobsFollowsTheModeRules) {
    for (int opType : {13, 104, 53}) {
        SCOPED_TRACE(opType);
        JobOfType(opType);
        // Sets the count back to 0 for each type; otherwise the second type would start with its
        // only retry already used.
        AsWriter(1, 0);
        vh::test::ClearCapturedLog();
        EXPECT_TRUE(mover.RetryMount(273, lib.volumeIds[0]));
        EXPECT_FALSE(LogContains("Popping up the dialog boxes"));
        EXPECT_FALSE(mover.RetryMount(273, lib.volumeIds[0])) << "counted like any other refusal";
    }
}

// Needs neither the fixture nor Init: the answer is false on a newly constructed mover.
TEST(MountRetryObject, LocalMessageBoxIsAlwaysCancelled) {
    MediaMover mover;
    char text[] = "Insert the medium";
    EXPECT_FALSE(mover.PopUpMessageLocally(text));
}

}  // namespace
