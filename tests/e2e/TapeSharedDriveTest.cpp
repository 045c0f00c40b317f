// Jobs that share a tape drive: backups of a site that already holds a tape, started at
// the same moment in processes of their own, each asking the media manager for the
// group's active volume. While one job holds the drive, the media manager answers the
// others that the drive is in use; they wait for it in the mount retry policy and then
// append in turn. Every backup that reports success restores, none marks a tape full
// that is not full, and the site backs up again afterwards. A restore that finds the
// drive busy with a backup waits for it or says that the drive is in use. On the virtual
// drive, and on tgt's tape over iSCSI.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"
#include "tests/support/ChildrenTogether.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;

namespace {

constexpr int kDriveInUse = vh::site::kMMErrDriveInUse;

template <class Library>
class SharedDrive : public Library {
protected:
    using Library::kClient;
    using Library::kJobId;

    void SetUp() override {
        Library::SetUp();
        if (::testing::Test::IsSkipped()) return;
        // The mount retry waits for the drive: many short waits (two minutes each on the
        // house clock, a few milliseconds here).
        this->temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 5000);
        vh::clk::SetScale(0.00002);
        // An existing tape site: one job on the tape already.
        const vh::test::MoverJob first = JobOf(kJobId);
        vh::test::AddArchiveFiles(*this->site, first, Spec(0, 1).archiveFiles);
        const vh::test::BackupOutcome done = vh::test::RunBackup(first, Spec(0, 1));
        ASSERT_TRUE(done.Ok()) << done.Describe();
    }

    // A job of the test with its own job id (kJobId is the site's own).
    vh::test::MoverJob JobOf(int64_t jobId) {
        vh::test::MoverJob job = this->Job();
        job.jobId = jobId;
        if (jobId != kJobId) {
            vh::site::JobSpec spec;
            spec.jobId = jobId;
            spec.opType = 1;
            spec.client = kClient;
            this->site->AddJob(spec);
        }
        return job;
    }
    static StreamSpec Spec(int k, uint64_t seed) {
        StreamSpec spec;
        spec.seed = seed;
        spec.archiveFiles = {uint32_t(100 * (k + 1) + 1), uint32_t(100 * (k + 1) + 2)};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }

    void ExpectNoTapeMarkedFull() {
        for (int v : this->lib.tape.volumeIds) {
            const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*this->site, v);
            EXPECT_FALSE(facts.full) << "volume " << v << " marked full with reason " << facts.fullReason;
        }
    }

    // Two, then three backups started at once: each takes the drive in turn (or says it
    // is in use), every one that succeeded restores, no tape is marked full, and the
    // site backs up again onto the same tape.
    void BackUpTogether() {
        for (int jobs : {2, 3}) {
            SCOPED_TRACE(std::to_string(jobs) + " backups at once");
            std::vector<vh::test::MoverJob> movers;
            std::vector<StreamSpec> specs;
            std::vector<std::function<int(std::string&)>> bodies;
            for (int k = 1; k <= jobs; ++k) {
                movers.push_back(JobOf(kJobId + 10 * jobs + k));
                specs.push_back(Spec(10 * jobs + k, uint64_t(1000 * jobs + k)));
                vh::test::AddArchiveFiles(*this->site, movers.back(), specs.back().archiveFiles);
            }
            for (int k = 0; k < jobs; ++k) {
                const vh::test::MoverJob job = movers[size_t(k)];
                const StreamSpec spec = specs[size_t(k)];
                bodies.push_back([job, spec](std::string& report) {
                    vh::test::ClearCapturedLog();
                    // Each job holds the drive for a while (real time), so that the jobs
                    // let go together meet each other there.
                    vh::test::BackupHooks hooks;
                    hooks.afterBuffer = [](size_t) {
                        ::usleep(20000);
                        return true;
                    };
                    const vh::test::BackupOutcome outcome = vh::test::RunBackup(job, spec, hooks);
                    report = outcome.Describe();
                    // Whether this job found the drive held and waited for it.
                    if (vh::test::LogContains("returned error [" + std::to_string(kDriveInUse) + "]"))
                        report += " (waited for the drive)";
                    if (outcome.Ok()) return 0;
                    return outcome.errorCode == kDriveInUse ? 1 : 2;
                });
            }
            const std::vector<vh::test::ChildResult> results = vh::test::RunTogetherInChildren(bodies);
            int succeeded = 0, waited = 0;
            for (int k = 0; k < jobs; ++k) {
                const vh::test::ChildResult& r = results[size_t(k)];
                if (r.report.find("(waited for the drive)") != std::string::npos) ++waited;
                SCOPED_TRACE("job " + std::to_string(k + 1) + ": " + r.Describe());
                // Success, or a clear "drive in use" after the waits: nothing else.
                EXPECT_TRUE(r.exited && (r.exitCode == 0 || r.exitCode == 1));
                if (r.Ok()) {
                    ++succeeded;
                    vh::test::ExpectEveryArchiveFileRestores(movers[size_t(k)], specs[size_t(k)]);
                } else {
                    EXPECT_NE(std::string::npos, r.report.find("in use")) << r.report;
                }
            }
            EXPECT_EQ(jobs, succeeded) << "with waits long enough every backup takes the drive in turn";
            // Started together, all but the first to take the drive usually meet it held; on
            // a busy machine a job may start only after another ended, so only more waits
            // than that would be wrong. The waits themselves are shown by the test of a
            // second site that meets the drive in use.
            EXPECT_LE(waited, jobs - 1);
            ExpectNoTapeMarkedFull();
        }
        const vh::test::MoverJob later = JobOf(kJobId + 99);
        vh::test::AddArchiveFiles(*this->site, later, Spec(99, 99).archiveFiles);
        const vh::test::BackupOutcome again = vh::test::RunBackup(later, Spec(99, 99));
        ASSERT_TRUE(again.Ok()) << again.Describe();
        vh::test::ExpectEveryArchiveFileRestores(later, Spec(99, 99));
        EXPECT_EQ(std::vector<int>{this->lib.tape.volumeIds[0]}, vh::test::WrittenTapeVolumes(*this->site, this->lib));
        ExpectNoTapeMarkedFull();
    }
};

using TapeSharedDriveTest = SharedDrive<vh::test::TapeMoverTest>;
using TgtSharedDriveTest = SharedDrive<vh::test::TgtTapeMoverTest>;

TEST_F(TapeSharedDriveTest, BackupsStartedTogetherTakeTheDriveInTurnAndAllRestore) { BackUpTogether(); }

TEST_F(TgtSharedDriveTest, BackupsStartedTogetherTakeTheDriveInTurnAndAllRestore) { BackUpTogether(); }

TEST_F(TapeSharedDriveTest, WithoutWaitsALaterBackupEndsWithDriveInUse) {
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 0);
    const vh::test::MoverJob holder = JobOf(kJobId + 1), other = JobOf(kJobId + 2);
    vh::test::AddArchiveFiles(*site, holder, Spec(1, 11).archiveFiles);
    vh::test::AddArchiveFiles(*site, other, Spec(2, 12).archiveFiles);
    bool tried = false;
    vh::test::BackupHooks hooks;
    hooks.afterBuffer = [&](size_t sent) {
        if (sent != 3 || tried) return true;
        tried = true;
        const vh::test::ChildResult r = vh::test::RunBackupInChild(other, Spec(2, 12));
        EXPECT_FALSE(r.Ok()) << r.Describe();
        EXPECT_NE(std::string::npos, r.report.find("error " + std::to_string(kDriveInUse))) << r.report;
        EXPECT_NE(std::string::npos, r.report.find("in use")) << r.report;
        // A restore of the site's first job meets the same busy drive.
        const vh::test::ChildResult restore = vh::test::RunInChild([&](std::string& report) {
            const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(JobOf(kJobId), Spec(0, 1).archiveFiles[0]);
            report = got.Describe();
            return got.Ok() ? 0 : (got.errorCode == kDriveInUse ? 1 : 2);
        });
        EXPECT_TRUE(restore.exited && restore.exitCode == 1) << restore.Describe();
        EXPECT_NE(std::string::npos, restore.report.find("in use")) << restore.report;
        return true;
    };
    const vh::test::BackupOutcome held = vh::test::RunBackup(holder, Spec(1, 11), hooks);
    ASSERT_TRUE(tried);
    ASSERT_TRUE(held.Ok()) << held.Describe();
    vh::test::ExpectEveryArchiveFileRestores(holder, Spec(1, 11));
    ExpectNoTapeMarkedFull();
    // Once the holder is done, the other backup takes the drive.
    const vh::test::BackupOutcome after = vh::test::RunBackup(other, Spec(2, 12));
    ASSERT_TRUE(after.Ok()) << after.Describe();
    vh::test::ExpectEveryArchiveFileRestores(other, Spec(2, 12));
}

}  // namespace
