// The mover's job-manager services, its settings, chunk retention, drive keys and the
// archive-file tests.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/TLPI.h"
#include "platform/base/Tlc.h"
#include "platform/jm/JobManager.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MoverSiteTest;
using vh::test::TestMover;

// ---------------------------------------------------------------------------------
// Pending reasons and job states

class DataMoverBasePendingReason : public MoverSiteTest {
protected:
    // The base SetUp must run first, since it prepares the site used here. The mover gets a job
    // client and a mounting job, and job 2002 exists on the site so that a test can put a second
    // job on the chunk.
    void SetUp() override {
        MoverSiteTest::SetUp();
        ASSERT_TRUE(mover.CreateJobClient());
        mover.m_jobContext.jobId = kJobId;
        vh::site::JobSpec other;
        other.jobId = 2002;
        site->AddJob(other);
    }
    // As a member it is constructed before SetUp runs, so its constructor cannot see anything that
    // SetUp arranges.
    TestMover mover;
};

TEST_F(DataMoverBasePendingReason, IndexRestoreNoticeLeavesTheMoverValid) {
    mover.SetJobPendingReason(0x28000010, 300, 0, nullptr);
    // The first reason fails the mover. Clearing that flag makes the IsValid check below speak
    // about the second call alone.
    mover.resetErrorOccuredFlag();
    mover.SetJobPendingReason(0x2800003B, 300, 0, nullptr);
    EXPECT_TRUE(mover.IsValid());
    EXPECT_EQ(0x28000010, mover.m_nPendingReason) << "the notice is not kept";
    EXPECT_EQ((std::vector<int>{0x28000010, 0x2800003B}), PendingCodes(kJobId)) << "but it is recorded";
}

// Code 0 still fails the mover, but it does not overwrite the stored reason, so the last real
// cause stays readable.
TEST_F(DataMoverBasePendingReason, CodeZeroFailsTheMoverButKeepsTheLastCode) {
    mover.SetJobPendingReason(0x28000013, 200, 0, nullptr);
    mover.resetErrorOccuredFlag();
    mover.SetJobPendingReason(0, 300, 0, nullptr);
    EXPECT_FALSE(mover.IsValid());
    EXPECT_EQ(0x28000013, mover.m_nPendingReason);
}

TEST_F(DataMoverBasePendingReason, JobsConcerned) {
    // A given job alone, even when the chunk carries others.
    mover.m_chunkInfo.AddJobIdToList(2002);
    // An explicit job id wins over the chunk's list: job 2002 is on the chunk and still gets
    // nothing.
    mover.SetJobPendingReason(0x28000017, 300, kJobId, nullptr);
    EXPECT_EQ(1u, site->PendingCauses(kJobId).size());
    EXPECT_TRUE(site->PendingCauses(2002).empty());
    // Job 0: the chunk's running jobs.
    mover.SetJobPendingReason(0x28000016, 300, 0, nullptr);
    ASSERT_EQ(1u, site->PendingCauses(2002).size());
    EXPECT_EQ(0x28000016, site->PendingCauses(2002)[0].code);
    // The count is still 1 from the first call. While the chunk has a running job of its own, the
    // mounting job is not told.
    EXPECT_EQ(1u, site->PendingCauses(kJobId).size());
    // No running job: the mounting job.
    mover.m_chunkInfo.RemoveJobIdFromList(2002);
    // A negative id is handled like 0. With the chunk's list empty again, the cause falls back to
    // the mounting job, whose count goes from 1 to 2.
    mover.SetJobPendingReason(0x28000015, 300, -5, nullptr);
    EXPECT_EQ(2u, site->PendingCauses(kJobId).size());
}

TEST_F(DataMoverBasePendingReason, ArgumentsTravelWithTheCause) {
    ArgumentInfo args;
    args << "filer1" << "mediaserver";
    mover.SetJobPendingReason(0x2800002A, 300, kJobId, &args);
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(1u, causes.size());
    // The texts are searched for rather than compared, so the test does not depend on how the
    // arguments are joined.
    EXPECT_NE(std::string::npos, causes[0].args.find("filer1"));
    EXPECT_NE(std::string::npos, causes[0].args.find("mediaserver"));
}

// Failing to record the cause must not hide the failure itself: the mover still becomes invalid
// and keeps the code, just as when the Job Manager accepts it.
TEST_F(DataMoverBasePendingReason, RefusedCauseIsLoggedAndTheMoverFailsAsUsual) {
    site->SetFault("jm.setPendingCause", 1);
    mover.SetJobPendingReason(0x28000017, 300, kJobId, nullptr);
    EXPECT_TRUE(LogContains("ERROR! could not set the job pending reason"));
    EXPECT_FALSE(mover.IsValid());
    EXPECT_EQ(0x28000017, mover.m_nPendingReason);
}

TEST_F(DataMoverBasePendingReason, InlineAuxCopyWriterCompletesItsStream) {
    mover.setDmAsInlineAuxCopyWriter(true);
    // The reservation id identifies the stream to complete, and it must come back in the
    // completion record below.
    mover.m_jobContext.reservationId = 31;
    mover.SetJobPendingReason(0x28000017, 300, kJobId, nullptr);
    // 671088663 is 0x28000017 in decimal.
    EXPECT_TRUE(LogContains("IAC Failed with job pending reason to 671088663. Pending reason will be set using RCID"));
    auto done = site->StreamCompletions(kJobId);
    ASSERT_EQ(1u, done.size());
    EXPECT_EQ(31, done[0].resvId);
    EXPECT_EQ(2, done[0].status);
    EXPECT_EQ(0, mover.m_pJobClient->getJobID());
}

// An auxiliary-copy reader puts the details into its job client's argument list. Both the
// application type and the read mode are set for this. The order of the arguments is part of the
// contract, because they are read back by position.
TEST_F(DataMoverBasePendingReason, AuxCopyReaderFillsTheEventInsteadOfRecording) {
    mover.m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    mover.m_eMode = DM_MODE_READ;
    mover.m_nMediaType = 10001;
    mover.m_sAccessPath = "/mp1";
    mover.m_nPendingReason = 0x3E0001D5;
    mover.setErrorCode(0x1D5);  // its event id is 0x3E0001D5 too
    CDMArchFileInfo af;
    af.ArchFileId = 5;
    af.CreateJobId = 900;
    // The archive file's creating job, 900, comes back as argument 7, written with a blank in
    // front.
    mover.m_chunkInfo.addArchFileInfoToMap(af);
    ArgumentInfo extra;
    extra << "extra";
    mover.SetJobPendingReason(0x28000020, 300, 0, &extra);
    EXPECT_TRUE(site->PendingCauses(0).empty());
    const auto& a = mover.m_pJobClient->arguments();
    // Fatal, because the checks below index up to a[10].
    ASSERT_EQ(11u, a.size());
    EXPECT_EQ(EV_ARG_INT64, a[0].kind);
    EXPECT_EQ(" ", a[1].asText()) << "no media details";
    EXPECT_EQ("/mp1", a[5].asText()) << "a disk mount path is the drive text";
    EXPECT_EQ(" 900", a[7].asText());
    // The new code follows the fixed details, then come the caller's own arguments, and the
    // earlier error's event id closes the list. A further caller argument would therefore move the
    // last position.
    EXPECT_EQ(0x28000020, a[8].asInt32());
    EXPECT_EQ("extra", a[9].asText());
    EXPECT_EQ(0x3E0001D5, a[10].asInt32());
    EXPECT_EQ(kJobId, mover.m_pJobClient->getJobID());
}

// Without a job client nothing can be recorded or completed, yet the call must return normally,
// log each step and fail the mover, even in the inline-copy role that otherwise reports a stream
// completion.
TEST(DataMoverBasePendingReasonNoClient, IsLoggedAndStillFailsTheMover) {
    TestMover mover;
    mover.setDmAsInlineAuxCopyWriter(true);
    // There is no fixture here to start with a fresh log, so lines left by earlier tests or by the
    // mover's constructor could satisfy the checks below.
    vh::test::ClearCapturedLog();
    mover.SetJobPendingReason(0x28000017, 300, 0, nullptr);
    EXPECT_FALSE(mover.IsValid());
    EXPECT_TRUE(LogContains("Setting the job pending reason to 671088663 "));
    EXPECT_TRUE(LogContains("The jobclient object is not initialized "));
    EXPECT_TRUE(LogContains("IAC Failed with job pending reason"));
}

TEST_F(DataMoverBasePendingReason, JobStatesAroundWaits) {
    mover.SetJobCurrentStateWaiting();
    EXPECT_EQ(3, site->Job(kJobId).state);
    EXPECT_TRUE(LogContains("Setting the Job Id to the mounting job"));
    mover.SetJobCurrentStateRunning();
    EXPECT_EQ(1, site->Job(kJobId).state);
    // The refused change is logged and the wait goes on. The job was set to running just before,
    // so its state must still be 1 rather than 3.
    site->SetFault("jm.setJobState", 1);
    mover.SetJobCurrentStateWaiting();
    EXPECT_TRUE(LogContains("ERROR! Could not Set the job state to waiting.. Will Continue.. "));
    EXPECT_EQ(1, site->Job(kJobId).state);
}

TEST(DataMoverBaseAuxCopyReaderReports, RepeatsWithin30SecondsAreSuppressed) {
    vh::clk::SetScale(0);
    // The function is called without a mover, so the texts it remembers outlive a single object.
    // The time in the text keeps it different from one that an earlier run in the same process has
    // sent.
    const std::string text = "chunk 7 on media X: " + std::to_string(vh::clk::NowMs());
    EXPECT_TRUE(DataMoverBase::ShouldSendAuxCopyReaderJPR(1, text.c_str()));
    vh::clk::Advance(29000);
    EXPECT_FALSE(DataMoverBase::ShouldSendAuxCopyReaderJPR(1, text.c_str()));
    // Exactly 30000 ms after the first send the text goes out again, so the limit itself is no
    // longer suppressed. The refused attempt at 29000 ms did not restart the period.
    vh::clk::Advance(1000);
    EXPECT_TRUE(DataMoverBase::ShouldSendAuxCopyReaderJPR(1, text.c_str())) << "30 s after the first send";
    vh::clk::Advance(29000);
    // 59 s after the first send but 29 s after the second: the period counts from the last report
    // that was sent.
    EXPECT_FALSE(DataMoverBase::ShouldSendAuxCopyReaderJPR(1, text.c_str())) << "the stored time moved";
    EXPECT_TRUE(DataMoverBase::ShouldSendAuxCopyReaderJPR(1, (text + "!").c_str())) << "another text";
    // The clock is shared by the whole process, so it is put back for the tests that follow.
    vh::clk::Reset();
}

// ---------------------------------------------------------------------------------
// Job types

class DataMoverBaseJobType : public MoverSiteTest {};

// The first call stores the type, and the name is then derived from it. The fault set afterwards
// would break a new query, so the second 104 can come from the stored value alone.
TEST_F(DataMoverBaseJobType, AskedOnceFromTheJobManager) {
    vh::site::JobSpec job;
    job.jobId = 3003;
    job.opType = 104;
    site->AddJob(job);
    TestMover mover;
    EXPECT_EQ(104, mover.GetJobType(3003));
    EXPECT_STREQ("Brisk copy", mover.getJobTypeName(3003));
    site->SetFault("jm.getOpTypeForJob", 1, 0, -1);
    EXPECT_EQ(104, mover.GetJobType(3003)) << "answered from the cache";
}

// Both calls answer 1, so the log tells them apart: the first query fails, while the second
// reaches the Job Manager and gets a type that is not usable. A failed answer is therefore not
// stored.
TEST_F(DataMoverBaseJobType, FailedQueryIsAskedAgain) {
    site->SetFault("jm.getOpTypeForJob", 1);
    TestMover mover;
    EXPECT_EQ(1, mover.GetJobType(kJobId));
    EXPECT_TRUE(LogContains(" Failed to get the job type for the job Id = 1001"));
    EXPECT_EQ(1, mover.GetJobType(kJobId));
    EXPECT_TRUE(LogContains("Job Manager did not return the correct job type for the Job Id = 1001 "));
}

// Queries to the Job Manager are made to fail, so the answer has to come from the mover's mode: 4
// for a writer, 5 for a reader.
TEST_F(DataMoverBaseJobType, CloudLaptopClientAnswersLocally) {
    site->SetFault("jm.queryInit", 1, 0, -1);
    for (int mode : {DM_MODE_WRITE, DM_MODE_READ}) {
        // A new mover for each mode, because a type once found is kept.
        TestMover mover;
        mover.m_bCloudLaptopClient = true;
        mover.m_eMode = mode;
        EXPECT_EQ(mode == DM_MODE_WRITE ? 4 : 5, mover.GetJobType(kJobId));
        EXPECT_STREQ(mode == DM_MODE_WRITE ? "Backup" : "Restore", mover.getJobTypeName(kJobId));
    }
}

// Several types share a name: 4, 11 and 18 are all "Backup". Types without a name of their own,
// such as 6 and 1, get the general "Meridel".
TEST(DataMoverBaseJobTypeNames, Table) {
    struct Case {
        int type;
        const char* name;
    };
    const Case cases[] = {{4, "Backup"},          {5, "Restore"},        {11, "Backup"},     {12, "Index restore"},
                          {13, "Auxiliary copy"}, {14, "Synthetic full"}, {18, "Backup"},     {104, "Brisk copy"},
                          {6, "Meridel"},         {1, "Meridel"}};
    for (const Case& c : cases) {
        TestMover mover;
        // With the type already stored, the name is found without asking the Job Manager, so this
        // test needs no site.
        mover.m_nJobType = c.type;
        EXPECT_STREQ(c.name, mover.getJobTypeName(0)) << c.type;
    }
}

// ---------------------------------------------------------------------------------
// Settings

class DataMoverBaseSettings : public MoverSiteTest {};

// These are the values used when the settings can be read but hold nothing. They differ from the
// constructor's values, which WithoutFocusEverythingKeepsItsConstructorValue checks.
TEST_F(DataMoverBaseSettings, DefaultsWithoutValues) {
    TestMover mover;
    mover.GetMountRetryValuesFromRegistry();
    EXPECT_TRUE(mover.m_bStartMonitoringThread);
    EXPECT_EQ(5, mover.m_nMonitorRetryValue);
    EXPECT_EQ(10, mover.m_nMonitorSleepMins);
    EXPECT_FALSE(mover.m_bWriteRetryEnabled);
    EXPECT_EQ(5, mover.m_nMaxWriteRetries);
    EXPECT_TRUE(LogContains("DataMoverMaxMountRetryValue [3] DataMoverMaxMountRetrySleepTime [0]"));
}

TEST_F(DataMoverBaseSettings, ValuesAndTheirBounds) {
    struct Case {
        const char* name;
        uint64_t value;
        // Turns the field under test into an int, so that flags and numbers fit the same table.
        std::function<int(TestMover&)> read;
        int expected;
    };
    // Two switches work by being present, so a value of 0 still enables write retries or stops the
    // monitoring thread. For the monitor and write-retry numbers 0 means the default: 0 gives 5
    // retries, 9 gives 9. Negative values are raised to a lower bound, -1 for the chunk-close time
    // and 0 for the read retries and the mount sleep.
    const std::vector<Case> cases = {
        {"DataMoverMaxEnableWriteRetry", 0, [](TestMover& m) { return m.m_bWriteRetryEnabled ? 1 : 0; }, 1},
        {"DataMoverDoNotStartMonitoringThread", 0, [](TestMover& m) { return m.m_bStartMonitoringThread ? 1 : 0; }, 0},
        {"DataMoverMonitorThreadRetryValue", 0, [](TestMover& m) { return m.m_nMonitorRetryValue; }, 5},
        {"DataMoverMonitorThreadRetryValue", 9, [](TestMover& m) { return m.m_nMonitorRetryValue; }, 9},
        {"DataMoverMaxWriteRetryValue", 0, [](TestMover& m) { return m.m_nMaxWriteRetries; }, 5},
        {"DataMoverMonitorThreadSleepValueMins", 0, [](TestMover& m) { return m.m_nMonitorSleepMins; }, 10},
        {"DataMoverMonitorThreadSleepValueMins", 2, [](TestMover& m) { return m.m_nMonitorSleepMins; }, 2},
        {"DataMoverWaitTimeBeforeChunkCloseInSec", static_cast<uint64_t>(-5),
         [](TestMover& m) { return m.m_nChunkClosePollTime; }, -1},
        {"DataMoverMaxReadRetryValue", static_cast<uint64_t>(-5), [](TestMover& m) { return m.m_nMaxReadRetries; }, 0},
        {"DataMoverMaxMountRetrySleepTime", static_cast<uint64_t>(-5), [](TestMover& m) { return m.m_nMountRetrySleep; }, 0},
        {"DataMoverCloseChunkImmediately", 1, [](TestMover& m) { return m.m_bCloseChunkImmediately ? 1 : 0; }, 1},
    };
    for (const Case& c : cases) {
        // The settings hold unsigned numbers; the cast makes the trace show -5 instead of a
        // 20-digit value.
        SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(static_cast<int64_t>(c.value)));
        temp->SetNumber("Varnhold", c.name, c.value);
        TestMover mover;
        mover.GetMountRetryValuesFromRegistry();
        EXPECT_EQ(c.expected, c.read(mover));
        // Each case must see its own setting alone, and some names occur twice. The check above is
        // non-fatal, so this line is reached even after a mismatch.
        temp->Remove("Varnhold", c.name);
    }
}

TEST_F(DataMoverBaseSettings, ReaderTakesItsOwnMountRetries) {
    {
        TestMover mover;
        mover.m_eMode = DM_MODE_READ;
        mover.GetMountRetryValuesFromRegistry();
        // Without its own setting a reader does not retry mounts at all, whereas the default
        // logged for an ordinary mover is 3.
        EXPECT_EQ(0, mover.m_nMaxMountRetries) << "whatever the settings object answers";
    }
    temp->SetNumber("Varnhold", "DMReadMaxMountRetryVal", 7);
    TestMover mover;
    mover.m_eMode = DM_MODE_READ;
    mover.GetMountRetryValuesFromRegistry();
    EXPECT_EQ(7, mover.m_nMaxMountRetries);
}

// The job types 104 and 106 come from the site, so the jobs must be registered before a mover asks
// for them.
TEST_F(DataMoverBaseSettings, MoversThatStartWithoutMonitoring) {
    vh::site::JobSpec brisk;
    brisk.jobId = 3104;
    brisk.opType = 104;
    site->AddJob(brisk);
    vh::site::JobSpec j106;
    j106.jobId = 3106;
    j106.opType = 106;
    site->AddJob(j106);

    struct Case {
        const char* name;
        // Runs between construction and the reading of the settings, since the decision depends on
        // the mover's role, job and RCID at that moment.
        std::function<void(TestMover&)> arrange;
        bool monitoring;
    };
    const std::vector<Case> cases = {
        {"reconstruction reader", [](TestMover& m) { m.SetDataMoverJobMode(DM_JOBMODE_DDB_RECON_READER, true); }, false},
        {"brisk copy reader rcid 0",
         [](TestMover& m) {
             m.m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
             m.m_jobContext.jobId = 3104;
         },
         false},
        {"brisk copy rcid 5",
         [](TestMover& m) {
             m.m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
             m.m_jobContext.jobId = 3104;
             // The one difference from the case before: with a RCID other than 0 the same brisk
             // copy starts with monitoring.
             m.m_jobContext.RCID = 5;
         },
         true},
        {"job type 106 aux copy",
         [](TestMover& m) {
             m.m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
             m.m_jobContext.jobId = 3106;
         },
         false},
        {"ordinary backup", [](TestMover&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMover mover;
        c.arrange(mover);
        mover.GetMountRetryValuesFromRegistry();
        EXPECT_EQ(c.monitoring, mover.m_bStartMonitoringThread);
    }
    // This setting wins over the role: the reconstruction reader, which starts without monitoring
    // in the table above, now gets it although the value is 0.
    temp->SetNumber("Varnhold", "DataMoverStartMonitoringThread", 0);
    TestMover mover;
    mover.SetDataMoverJobMode(DM_JOBMODE_DDB_RECON_READER, true);
    mover.GetMountRetryValuesFromRegistry();
    EXPECT_TRUE(mover.m_bStartMonitoringThread) << "present, whatever its value";
}

// An otherwise ordinary mover starts with monitoring, as DefaultsWithoutValues shows, so the
// switch-off here comes from this setting.
TEST_F(DataMoverBaseSettings, CloudLaptopClientStartsWithoutMonitoring) {
    temp->SetNumber("", "bCloudLaptopClient", 1);
    TestMover mover;
    mover.GetMountRetryValuesFromRegistry();
    EXPECT_FALSE(mover.m_bStartMonitoringThread);
}

TEST_F(DataMoverBaseSettings, WithoutFocusEverythingKeepsItsConstructorValue) {
    temp->SetNumber("Varnhold", "DataMoverMaxWriteRetryValue", 9);
    TestMover mover;
    // The fault is process-wide and is taken back right after the call, before any check. Left on,
    // it would make later tests fail to read their settings.
    vh::base::SetFocusFault(true);
    mover.GetMountRetryValuesFromRegistry();
    vh::base::SetFocusFault(false);
    // Neither the stored 9 nor the default 5: the method gives up before it assigns anything, so
    // the 3 from the constructor remains.
    EXPECT_EQ(3, mover.m_nMaxWriteRetries);
    EXPECT_FALSE(mover.m_bStartMonitoringThread);
    EXPECT_TRUE(LogContains("DataMoverBase::GetMountRetryValuesFromRegistry : Failed to Set Varnhold Platform Info focus"));
}

TEST_F(DataMoverBaseSettings, NumberFromSettingsIsZeroWhenAbsent) {
    TestMover mover;
    // A value other than 0 shows that a missing setting overwrites the output. The return value is
    // what tells a missing setting from a stored 0.
    unsigned long value = 42;
    EXPECT_FALSE(mover.getNumberFromReg("Varnhold", "NoSuchValue", value));
    EXPECT_EQ(0u, value);
    temp->SetNumber("Varnhold", "SomeValue", 12);
    EXPECT_TRUE(mover.getNumberFromReg("Varnhold", "SomeValue", value));
    EXPECT_EQ(12u, value);
}

// ---------------------------------------------------------------------------------
// Retention, inline auxiliary copies, drive keys, archive-file tests

class DataMoverBaseRetention : public MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        // Fatal, because these tests need a mover that knows its copy. When SetUp fails this way,
        // the test body is not run.
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    }
    TestMover mover;
};

// Of the two day counts, 30 and 90, the larger one decides. The later change to 1 and 1 is not
// seen, because the first answer is stored in the mover.
TEST_F(DataMoverBaseRetention, LargerDayCountIsTaken) {
    site->SetCopyRetention(group.copyId, 30, 90);
    EXPECT_EQ(90, mover.GetChunkRetentionDays());
    site->SetCopyRetention(group.copyId, 1, 1);
    EXPECT_EQ(90, mover.GetChunkRetentionDays()) << "asked once per mover";
}

// 2147483647 is the largest 32-bit int and stands for no limit. It becomes 70 * 365 = 25550 days,
// which still exceeds the other count of 10.
TEST_F(DataMoverBaseRetention, UnlimitedRuleIsSeventyYears) {
    site->SetCopyRetention(group.copyId, 2147483647, 10);
    EXPECT_EQ(25550, mover.GetChunkRetentionDays());
}

// A failed query gives 10 * 365 = 3650 days, and this default is stored like a real answer. Once
// the fault is cleared the site could offer 90 days, but the mover no longer asks.
TEST_F(DataMoverBaseRetention, FailedRuleDefaultsToTenYearsAndIsNotAskedAgain) {
    site->SetFault("am.getAgingRule", 0x10000004);
    EXPECT_EQ(3650, mover.GetChunkRetentionDays());
    site->ClearFaults();
    site->SetCopyRetention(group.copyId, 30, 90);
    EXPECT_EQ(3650, mover.GetChunkRetentionDays());
    EXPECT_TRUE(LogContains("Failed to get the number of retention days for the chunk. Setting by default to Ten years"));
}

TEST_F(DataMoverBaseRetention, InlineAuxiliaryCopies) {
    InlineAuxCopyInfo infos[3];
    // A count that is not 0 shows that the method writes the output itself, also when there is
    // nothing to return.
    int count = 99;
    EXPECT_EQ(0, mover.GetInLineAuxCopyInfoList(kJobId, 0, infos, 3, count, nullptr));
    EXPECT_EQ(0, count);
    // Five inline copies of the mover's copy: the first three fit.
    for (int k = 0; k < 5; ++k) site->AddInlineAuxCopy(group.copyId, 50 + k, 60 + k, 70 + k);
    EXPECT_EQ(0, mover.GetInLineAuxCopyInfoList(kJobId, 0, infos, 3, count, nullptr));
    // Five copies exist and the array holds three, so the list is cut and the call still succeeds.
    // The third entry was added with k = 2, hence 52, 62 and 72.
    ASSERT_EQ(3, count);
    EXPECT_EQ(52, infos[2].mediaGroupId);
    EXPECT_EQ(62, infos[2].copyId);
    EXPECT_EQ(72, infos[2].streamId);
    site->SetFault("mm.getInlineAuxCopyInformation", 5);
    count = 99;
    // The caller gets -1 whatever the error code was, here 5, and the count is cleared so that old
    // entries are not taken for new ones.
    EXPECT_EQ(-1, mover.GetInLineAuxCopyInfoList(kJobId, 0, infos, 3, count, nullptr));
    EXPECT_EQ(0, count);
}

TEST_F(DataMoverBaseRetention, DriveKeyIsUnwrappedAndDecrypted) {
    const unsigned char raw[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // The same source the mover uses, so the key built here can be opened by it.
    const std::string password = ArchiveManagerDS::getNetworkPassword();
    ASSERT_FALSE(password.empty());
    // The text is made by encrypting, wrapping and then writing as hex. getKey has to undo these
    // steps in the reverse order.
    const std::string text =
        Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(raw, sizeof(raw)), password.c_str())));
    TlcBucket key;
    // getKey takes a plain char pointer, so the text is copied into a writable buffer and given
    // its terminator.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    EXPECT_EQ(1, mover.getKey(buf.data(), &key));
    EXPECT_EQ(TlcBucket(raw, sizeof(raw)), key);
    EXPECT_EQ(0, mover.getKey(nullptr, &key));

    // A key wrapped for another password does not decrypt: no key, and no exception.
    const std::string foreign =
        Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(raw, sizeof(raw)), "another password")));
    std::vector<char> fbuf(foreign.begin(), foreign.end());
    fbuf.push_back('\0');
    // A new bucket, so that the isEmpty check below cannot be met or spoilt by the key found
    // before.
    TlcBucket none;
    EXPECT_EQ(0, mover.getKey(fbuf.data(), &none));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(LogContains("Tlc::netDecrypt threw exception... "));
    EXPECT_FALSE(LogContains(password)) << "the network password is never logged";

    // Without a network password there is no key.
    site->SetFault("am.getNetworkPassword", 1);
    // This text gave a key above, so what is missing now is the password. It is fetched again for
    // each key rather than kept in the mover.
    EXPECT_EQ(0, mover.getKey(buf.data(), &none));
}

// Index files are recognised by type alone and always count as hot in this table. A type 1 file
// becomes hot through version 0x20000 or flag 0x8000, either one being enough; the neighbouring
// bits 0x10000 and 0x4000 do not make the type 4 file hot.
TEST(DataMoverBaseArchiveFileTests, IndexAndHotTier) {
    struct Case {
        int fileType;
        uint64_t nasVersion;
        int64_t flags;
        bool index;
        bool hot;
    };
    const Case cases[] = {
        {2, 0, 0, true, true},       {3, 0, 0, true, true},       {6, 0, 0, true, true},
        {7, 0, 0, true, true},       {8, 0, 0, true, true},       {36, 0, 0, true, true},
        {1, 0, 0, false, false},     {1, 0x20000, 0, false, true}, {1, 0, 0x8000, false, true},
        {4, 0x10000, 0x4000, false, false},
    };
    TestMover mover;
    for (const Case& c : cases) {
        CDMArchFileInfo af;
        af.FileType = c.fileType;
        af.ObjNameVersionForNAS = c.nasVersion;
        af.AfileFlags = c.flags;
        EXPECT_EQ(c.index, mover.IsIndexArchFile(&af)) << c.fileType;
        EXPECT_EQ(c.hot, mover.IsHotTierArchFile(&af)) << c.fileType;
    }
    // A null file is answered with false by both tests, so callers need no check of their own.
    EXPECT_FALSE(mover.IsIndexArchFile(nullptr));
    EXPECT_FALSE(mover.IsHotTierArchFile(nullptr));
}

// ---------------------------------------------------------------------------------
// Backup-domain numbers

class DataMoverBaseQuenfieldNumber : public MoverSiteTest {};

TEST_F(DataMoverBaseQuenfieldNumber, AskedOnceAndKept) {
    // A number that needs more than 32 bits, so a narrowing anywhere on the way would show.
    site->SetQuenfieldNumber(2, 0x1122334455667788ULL);
    TestMover mover;
    // The call without an argument takes the id from the chunk. It shares its stored answer with
    // the later call that names id 2.
    mover.m_chunkInfo.setQuenfieldId(2);
    EXPECT_EQ(0x1122334455667788ULL, mover.GetQuenfieldNumber());
    // A later change of the site is not seen: the number is cached for the mover's life.
    site->SetQuenfieldNumber(2, 5);
    EXPECT_EQ(0x1122334455667788ULL, mover.GetQuenfieldNumber(2));
    // Another domain is asked for on its own: without a number of its own it takes the
    // site's default, and without that its id.
    EXPECT_EQ(3u, mover.GetQuenfieldNumber(3));
    site->SetDefaultQuenfieldNumber(77);
    EXPECT_EQ(77u, mover.GetQuenfieldNumber(4));
    // The fallback to the id is stored too: domain 3 was asked for before the default 77 existed
    // and keeps 3, while domain 4, asked for afterwards, gets 77.
    EXPECT_EQ(3u, mover.GetQuenfieldNumber(3));
}

// Unlike the retention default, a failed lookup is not stored. The fault hits the first call, and
// the next one asks again and gets 42, so a passing failure does not fix the number at 0.
TEST_F(DataMoverBaseQuenfieldNumber, FailedLookupAnswersZeroAndIsAskedAgain) {
    site->SetQuenfieldNumber(2, 42);
    site->SetFault("jm.getQuenfieldNumber", 902);
    TestMover mover;
    EXPECT_EQ(0u, mover.GetQuenfieldNumber(2));
    EXPECT_TRUE(LogContains("Could not look up the number of backup domain [2]"));
    EXPECT_EQ(42u, mover.GetQuenfieldNumber(2));
    // Id 0 names no backup domain.
    EXPECT_EQ(0u, mover.GetQuenfieldNumber(0));
}
