// The reservation monitor: its life and thread, the check of every registered
// reservation (teardown of movers whose reservation is gone, the stuck-mover report),
// and the mover's registration with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverBaseMonitor.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlFaults.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverSiteTest.h"

namespace vh {
namespace test {
namespace {

constexpr uint64_t kNoLimit = 0xFFFFFFFFull;
// The value counts minutes. A monitor reads it when it is created, so a test has to set it before
// the first GetMonitor() or registration; a running monitor keeps the period it started with.
constexpr const char* kPeriodSetting = "DataMoverMonitorThreadSleepValueMins";

// A mover whose monitor side the tests look at. It records the monitor's teardown
// calls and can hold one at its start until the test lets it go on.
class MonitoredMover : public TestMover {
public:
    using DataMoverBase::m_bCloseChunkArgsFlag;
    using DataMoverBase::m_bInvalidated;
    using DataMoverBase::m_bRegisteredWithMonitor;
    using DataMoverBase::m_csDataMoverMonitor;
    using DataMoverBase::m_pDataWriterMonitor;

    // Runs on whichever thread does the check, so the bookkeeping is done under m_mu. The call is
    // counted and announced before the possible wait, which lets WaitEntered() return while the
    // teardown is still held at its start.
    int InvalidDataWriterAndReleaseMediaResource(int reason) override {
        {
            std::unique_lock<std::mutex> lk(m_mu);
            ++m_invalidCalls;
            m_lastReason = reason;
            m_entered = true;
            m_cv.notify_all();
            // The wait gives up m_mu while it sleeps, so the test can still call Let() and the
            // reading methods. With m_hold false it passes straight through.
            m_cv.wait(lk, [&] { return !m_hold; });
        }
        // Called after the block above has dropped m_mu: a long teardown must not block the
        // reading methods, and Note() takes the same non-recursive mutex afterwards.
        const int rc = DataMoverBase::InvalidDataWriterAndReleaseMediaResource(reason);
        // Written once the base teardown has returned, so its place in the sequence tells whether
        // another step waited for the teardown or overtook it.
        Note("teardown finished");
        return rc;
    }

    // Has to be called before the check starts; a teardown that is already past its wait is not
    // stopped.
    void Hold() {
        std::lock_guard<std::mutex> g(m_mu);
        m_hold = true;
    }
    void Let() {
        std::lock_guard<std::mutex> g(m_mu);
        m_hold = false;
        m_cv.notify_all();
    }
    // m_entered is not reset, so after the first teardown this returns at once. It suits one
    // teardown per mover.
    void WaitEntered() {
        std::unique_lock<std::mutex> lk(m_mu);
        m_cv.wait(lk, [&] { return m_entered; });
    }
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> g(m_mu);
        m_sequence.push_back(what);
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads may
    // still add notes.
    std::vector<std::string> Sequence() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_sequence;
    }
    int InvalidCalls() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_invalidCalls;
    }
    int LastReason() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_lastReason;
    }

private:
    // Guards all the fields below. Check threads write them while the test thread reads.
    std::mutex m_mu;
    std::condition_variable m_cv;
    int m_invalidCalls = 0;
    int m_lastReason = 0;
    bool m_entered = false;
    bool m_hold = false;
    std::vector<std::string> m_sequence;
};

// Tests either call CheckReservations() on a monitor they built themselves, which has no thread
// and makes the outcome depend on no timing, or use the shared monitor with its own thread.
class MonitorTest : public MoverSiteTest {
protected:
    // The thread and semaphore faults and the clock are global to the process. They are reset here
    // as well as in the tests, because a failed ASSERT leaves a test early and would pass them on
    // to the next one.
    void TearDown() override {
        vh::base::SetThreadCreateFault(false);
        vh::base::SetBodyFault(vh::base::BodyKind::kSemaphore, false);
        vh::clk::Reset();
        MoverSiteTest::TearDown();
    }

    // A reader holding a reservation of volume `index` of the library; its reservation id.
    int Reserve(MonitoredMover& mover, int index) {
        // EXPECT is used throughout because the ASSERT macros cannot stand in a function that
        // returns a value.
        EXPECT_EQ(0, mover.Init(Params(false), nullptr));
        const int volumeId = lib.volumeIds[index];
        EXPECT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.drivePoolId, volumeId, 1));
        mover.m_nVolumeId = volumeId;
        mover.m_bVolumeReserved = 1;
        // The id is copied by hand into the job context, which is the mover's own record of it. A
        // teardown sets it back to 0.
        mover.m_jobContext.reservationId = mover.m_tlmmReserveMount->getReservationId();
        EXPECT_NE(0, mover.m_jobContext.reservationId);
        return mover.m_jobContext.reservationId;
    }

    // Reads the site's side of the matter, so a test can tell a reservation that was really given
    // back from one that the mover merely forgot.
    std::vector<int> ReservationIds() {
        std::vector<int> ids;
        for (const auto& r : site->Reservations()) ids.push_back(r.id);
        return ids;
    }

    // Picks out one event code. The site keeps its events through a test, so a caller that loops
    // has to compare with an earlier count.
    std::vector<vh::site::EventRecord> StuckEvents() {
        std::vector<vh::site::EventRecord> out;
        for (const auto& e : site->Events(0)) {
            if (e.code == DM_EVENT_MOVER_STATE_STUCK) out.push_back(e);
        }
        return out;
    }

    static std::string CtimeText(int64_t seconds) {
        char text[64] = {};
        // ctime_r needs room for 26 characters and ends the text with a newline, which the log
        // line does not have; it is cut off below.
        const time_t when = static_cast<time_t>(seconds);
        ::ctime_r(&when, text);
        std::string s(text);
        if (!s.empty()) s.pop_back();
        return s;
    }
};

// ---------------------------------------------------------------------------------
// The monitor's life: one instance and one thread while it has users

TEST_F(MonitorTest, UsersShareOneThreadUntilTheLastRelease) {
    // Every successful GetMonitor() counts one use and needs one ReleaseMonitor(). The first use
    // makes the instance and its thread, and the last release ends both.
    DataMoverBaseMonitor* first = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(nullptr, first);
    DataMoverBaseMonitor* second = DataMoverBaseMonitor::GetMonitor();
    EXPECT_EQ(first, second);
    // A count of one shows that the second call joined the running monitor and started no further
    // thread.
    EXPECT_EQ(1u, LogCount("Going to start monitoring thread. Check period set to [10] minutes"));

    EXPECT_EQ(0, DataMoverBaseMonitor::ReleaseMonitor(first));
    // One of two uses is left, so the quit message must not have been sent yet.
    EXPECT_FALSE(LogContains("Going to ask reservation monitoring thread to beat it."));
    EXPECT_EQ(0, DataMoverBaseMonitor::ReleaseMonitor(second));
    // The quit message ends the wait of the period at once; the thread is joined.
    EXPECT_TRUE(LogContains("MonitorThread: Reservation monitoring thread started."));
    EXPECT_TRUE(LogContains("MonitorThread: Got quit message."));
    EXPECT_TRUE(LogContains("MonitorThread: Reservation monitoring thread stopped."));

    // A later user gets a new instance with a new thread.
    DataMoverBaseMonitor* third = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(nullptr, third);
    // The log is not cleared in this test, so the counts include the first monitor: two starts
    // here and two stops after the next release.
    EXPECT_EQ(2u, LogCount("Going to start monitoring thread."));
    DataMoverBaseMonitor::ReleaseMonitor(third);
    EXPECT_EQ(2u, LogCount("Reservation monitoring thread stopped."));
    for (const LogLine& line : CapturedLog()) {
        if (line.text.find("monitoring thread") != std::string::npos) {
            // The trailing blank belongs to the module name as it is logged.
            EXPECT_EQ("DM_MONITOR ", line.module);
        }
    }
}

// The setting is read as a signed 32-bit number, and values below 1 fall back to 10 minutes. So 3
// stays 3, while 0 and 0xFFFFFFFF, which reads as -1, both give 10.
TEST_F(MonitorTest, CheckPeriodComesFromTheSetting) {
    struct Case {
        bool present;
        uint64_t value;
        int32_t period;
    };
    const Case cases[] = {
        {false, 0, 10},
        {true, 3, 3},
        {true, 0, 10},           // no time between checks would ask without pause
        {true, 0xFFFFFFFFu, 10}, // negative as a 32-bit number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        if (c.present) {
            temp->SetNumber("Varnhold", kPeriodSetting, c.value);
        } else {
            temp->Remove("Varnhold", kPeriodSetting);
        }
        // Several rows expect the same text with 10, so an earlier row's line must not count for
        // this one.
        ClearCapturedLog();
        DataMoverBaseMonitor* monitor = DataMoverBaseMonitor::GetMonitor();
        ASSERT_NE(nullptr, monitor);
        EXPECT_EQ(c.period, monitor->GetCheckPeriodMins());
        EXPECT_TRUE(LogContains("Check period set to [" + std::to_string(c.period) + "] minutes"));
        // Without this release the next round would join the running monitor and see its old
        // period.
        DataMoverBaseMonitor::ReleaseMonitor(monitor);
    }
}

// A failed GetMonitor() returns null and counts no use, so it must not be paired with a release.
// The one release at the end proves it: it already stops the thread, which it could not do if a
// failed call had left a use behind.
TEST_F(MonitorTest, FailedStartLeavesNoMonitorAndTheNextCallTriesAgain) {
    vh::base::SetThreadCreateFault(true);
    EXPECT_EQ(nullptr, DataMoverBaseMonitor::GetMonitor());
    EXPECT_TRUE(LogContains("DataMoverBaseMonitor::Initialize: Error starting monitoring thread. Ret [-11]"));
    vh::base::SetThreadCreateFault(false);

    // A semaphore that cannot be made fails the construction; no exception leaves.
    vh::base::SetBodyFault(vh::base::BodyKind::kSemaphore, true);
    EXPECT_EQ(nullptr, DataMoverBaseMonitor::GetMonitor());
    vh::base::SetBodyFault(vh::base::BodyKind::kSemaphore, false);

    DataMoverBaseMonitor* monitor = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(nullptr, monitor);
    DataMoverBaseMonitor::ReleaseMonitor(monitor);
    EXPECT_TRUE(LogContains("Reservation monitoring thread stopped."));
}

TEST_F(MonitorTest, ReleaseWithAnotherPointerIsReportedAndCountsNothing) {
    DataMoverBaseMonitor* monitor = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(nullptr, monitor);
    // The failure counter runs on for the whole process, so the test compares with its value from
    // before.
    const uint64_t before = vh::base::TlAssertFailureCount();
    // Built directly, so it is not the shared instance. Releasing it raises one assertion and
    // still returns 0, and the real user's count stays as it was.
    DataMoverBaseMonitor other;
    EXPECT_EQ(0, DataMoverBaseMonitor::ReleaseMonitor(&other));
    EXPECT_EQ(before + 1, vh::base::TlAssertFailureCount());
    EXPECT_FALSE(LogContains("Going to ask reservation monitoring thread to beat it."));

    // The real user's release is still the last one.
    DataMoverBaseMonitor::ReleaseMonitor(monitor);
    EXPECT_TRUE(LogContains("Reservation monitoring thread stopped."));
}

TEST_F(MonitorTest, OtherMessagesOnlyWakeTheThread) {
    DataMoverBaseMonitor* monitor = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(nullptr, monitor);
    SMonitorMessage wake;
    // A type other than quit. The thread has to go back to waiting and still take the quit message
    // that the release sends next.
    wake.m_nType = 7;
    EXPECT_EQ(0, monitor->SendMessage(&wake));
    DataMoverBaseMonitor::ReleaseMonitor(monitor);
    // Woken twice (the message, then quit) inside one period: no check ran.
    EXPECT_EQ(1u, LogCount("Got quit message."));
    EXPECT_FALSE(LogContains("Checking ["));
}

TEST_F(MonitorTest, ThreadChecksEveryPeriodAndAsksNothingWithoutMovers) {
    // With one minute as the period, each check is preceded by 60 seconds on the test clock.
    temp->SetNumber("Varnhold", kPeriodSetting, 1);
    // Makes a validity request fail with a log line. If the checks sent one without registered
    // movers, that line would appear, so its absence proves that they asked nothing.
    site->SetFault("mm.isReservationValidForResvOrRCIDList", 979, 0, -1);
    // Set before the monitor exists, so the thread's first wait already runs on the controlled
    // clock.
    vh::clk::SetScale(0);
    const int64_t start = vh::clk::NowMs();
    DataMoverBaseMonitor* monitor = DataMoverBaseMonitor::GetMonitor();
    ASSERT_NE(nullptr, monitor);
    // Waits for the count that the thread itself raises and not for a length of time, so a slow
    // machine does not change the result.
    ASSERT_TRUE(monitor->WaitForCheckCount(3, kNoLimit));
    // The clock stands still but for the waits: three checks took three whole periods.
    EXPECT_GE(vh::clk::NowMs() - start, 3 * 60 * 1000);
    DataMoverBaseMonitor::ReleaseMonitor(monitor);
    EXPECT_FALSE(LogContains("Checking ["));
    EXPECT_FALSE(LogContains("Unable to talk to the QH"));
}

// ---------------------------------------------------------------------------------
// One check, run directly on a monitor without a thread

TEST_F(MonitorTest, RevokedReservationFailsAndReleasesItsMoverOnce) {
    MonitoredMover revoked, healthy;
    const int revokedId = Reserve(revoked, 0);
    const int healthyId = Reserve(healthy, 1);
    // Declared after the movers, so it is destroyed before them and does not outlive the pointers
    // it holds.
    DataMoverBaseMonitor monitor;
    monitor.RegisterDataWriter(&revoked, revokedId);
    monitor.RegisterDataWriter(&healthy, healthyId);
    TLMMreserveMount handle(2);

    // Withdrawn on the site alone; neither mover is told. The check is the first to find out.
    site->SetReservationValid(revokedId, false);
    ClearCapturedLog();
    monitor.CheckReservations(&handle);
    EXPECT_TRUE(LogContains("MonitorThread: Checking [2] reservations for validity"));
    EXPECT_TRUE(LogContains("MonitorThread: Reservation Id [" + std::to_string(revokedId) +
                            "] is invalid. Releasing DataMover resources."));
    EXPECT_EQ(1, revoked.InvalidCalls());
    // The monitor passes this reason to the teardown, and the same code turns up below among the
    // job's pending causes.
    EXPECT_EQ(0x28000037, revoked.LastReason());
    EXPECT_TRUE(revoked.m_bInvalidated);
    EXPECT_FALSE(revoked.IsValid());
    EXPECT_EQ(0, revoked.m_bVolumeReserved);
    // Together with the cleared volume flag and the site's list below, this shows a complete
    // release: the mover has forgotten the reservation and the site no longer holds it.
    EXPECT_EQ(0, revoked.getReservationId());
    const std::vector<int> codes = PendingCodes(kJobId);
    EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 0x28000037));
    EXPECT_EQ(std::vector<int>{healthyId}, ReservationIds());

    EXPECT_EQ(0, healthy.InvalidCalls());
    EXPECT_TRUE(healthy.IsValid());

    // The released entry stays registered but is asked about no more.
    EXPECT_EQ(2u, monitor.GetRegisteredCount());
    // Cleared so that the count in brackets must come from the second check. It falls from 2 to 1
    // although two entries are registered, and the released mover is not torn down again.
    ClearCapturedLog();
    monitor.CheckReservations(&handle);
    EXPECT_TRUE(LogContains("Checking [1] reservations for validity"));
    EXPECT_EQ(1, revoked.InvalidCalls());
}

// Follows one monitor through four states: no entries, an entry with a failing request, the same
// entry with a working request, and finally a released entry alone.
TEST_F(MonitorTest, RequestGoesOutOnlyForUnreleasedEntriesAndItsFailureTouchesNoMover) {
    DataMoverBaseMonitor monitor;
    TLMMreserveMount handle(2);
    site->SetFault("mm.isReservationValidForResvOrRCIDList", 979, 0, -1);
    monitor.CheckReservations(&handle);
    EXPECT_FALSE(LogContains("Checking ["));
    EXPECT_FALSE(LogContains("Unable to talk to the QH"));

    MonitoredMover mover;
    const int id = Reserve(mover, 0);
    monitor.RegisterDataWriter(&mover, id);
    // The reservation is already invalid while the request fails. A check that took the failure
    // for an answer would tear the mover down here; a failed request says nothing about a
    // reservation, so the mover has to stay as it is.
    site->SetReservationValid(id, false);
    monitor.CheckReservations(&handle);
    EXPECT_TRUE(LogContains("Unable to talk to the QH to check validity of reservations. Ret [-1]"));
    EXPECT_EQ(0, mover.InvalidCalls());
    EXPECT_TRUE(mover.IsValid());

    site->ClearFault("mm.isReservationValidForResvOrRCIDList");
    // The same entry is asked about again, so one failed request does not drop it from later
    // checks.
    monitor.CheckReservations(&handle);
    EXPECT_EQ(1, mover.InvalidCalls());

    // Only a released entry is left: no request at all (the fault would show one).
    site->SetFault("mm.isReservationValidForResvOrRCIDList", 979, 0, -1);
    ClearCapturedLog();
    monitor.CheckReservations(&handle);
    EXPECT_FALSE(LogContains("Checking ["));
    EXPECT_FALSE(LogContains("Unable to talk to the QH"));
}

// The time in a state has to exceed the period of 600 seconds. The checks come at 600, 601 and 661
// seconds: the first reports nothing, the other two each give a warning, and also an event unless
// the suppress flag is set.
TEST_F(MonitorTest, MoverStuckInOneStateForMoreThanAPeriodIsReported) {
    struct Case {
        std::vector<int64_t> jobs;
        bool suppress;
        std::string jobText;  // empty: nothing is reported
        bool event;
    };
    const Case cases[] = {
        {{101, 102}, false, "101, 102", true},
        {{101}, true, "101", false},  // the suppress flag keeps the event back, not the warning
        {{}, false, "", false},       // a mover without jobs is never reported
    };
    // Stops the clock between the explicit steps, so the time in the state is exactly the sum of
    // the Advance() calls.
    vh::clk::SetScale(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jobText);
        ClearCapturedLog();
        // Events of earlier rows are still in the site, so each row checks the increase and not
        // the total.
        const size_t eventsBefore = StuckEvents().size();
        MonitoredMover mover;
        const int id = Reserve(mover, 0);
        for (int64_t job : c.jobs) mover.m_chunkInfo.AddJobIdToList(job);
        mover.m_bCloseChunkArgsFlag = c.suppress;
        // Starts the time in the state, so it has to come before the clock is moved. The entry
        // time is kept for the text of the warning.
        mover.SetState(DM_WRITE);
        const int64_t entered = mover.m_tStateChangeTime;
        DataMoverBaseMonitor monitor;  // period 10 minutes
        monitor.RegisterDataWriter(&mover, id);
        TLMMreserveMount handle(2);

        // Exactly one period in the state is not yet stuck.
        vh::clk::Advance(600 * 1000);
        monitor.CheckReservations(&handle);
        EXPECT_FALSE(LogContains("Warning: DataMover"));

        vh::clk::Advance(1000);
        monitor.CheckReservations(&handle);
        vh::clk::Advance(60 * 1000);
        monitor.CheckReservations(&handle);
        // Job ids are joined by a comma and a blank, and the state appears both as a number and as
        // a name. The time is when the state was entered, not when the check ran.
        const std::string warning = "Warning: DataMover for the jobs [" + c.jobText +
                                    "] is in state [6][DM_WRITE]. State change time [" + CtimeText(entered) + "]";
        if (c.jobText.empty()) {
            EXPECT_FALSE(LogContains("Warning: DataMover"));
        } else {
            // Repeated at every check while the state stays.
            EXPECT_EQ(2u, LogCount(warning));
        }
        const auto events = StuckEvents();
        // An ASSERT, because the lines below take the last event and need the list to be
        // non-empty.
        ASSERT_EQ(eventsBefore + (c.event ? 2u : 0u), events.size());
        if (c.event) {
            EXPECT_EQ(0, events.back().jobId);
            // For the first row this gives "11:101, 102|6:536871264", where the last number is
            // 0x20000160 in decimal.
            EXPECT_EQ("11:" + c.jobText + "|6:" + std::to_string(0x20000160), events.back().args);
        }
        // A stuck mover is only reported; its reservation is still valid, so the monitor leaves it
        // alone.
        EXPECT_EQ(0, mover.InvalidCalls());
        monitor.UnRegisterDataWriter(&mover);
        EXPECT_EQ(0u, monitor.GetRegisteredCount());
    }
}

// A mover may be destroyed once it has unregistered, so unregistering must not return while the
// monitor is still inside that mover's teardown.
TEST_F(MonitorTest, UnregisteringWaitsForATeardownInProgress) {
    MonitoredMover mover;
    const int id = Reserve(mover, 0);
    DataMoverBaseMonitor monitor;
    monitor.RegisterDataWriter(&mover, id);
    site->SetReservationValid(id, false);

    // Set before the check thread starts; otherwise the teardown could be over before the
    // unregistration begins.
    mover.Hold();
    std::thread check([&] {
        // The check thread has a request handle of its own and shares none with the test thread.
        TLMMreserveMount handle(2);
        monitor.CheckReservations(&handle);
    });
    // Makes sure that the teardown has begun and is held before the second thread starts, which
    // fixes the order of the two.
    mover.WaitEntered();
    std::thread unregister([&] {
        monitor.UnRegisterDataWriter(&mover);
        mover.Note("unregistered");
    });
    // The entry has left the map: the unregistration now waits on the entry.
    while (monitor.GetRegisteredCount() != 0) std::this_thread::yield();
    // Let go after the entry has left the map. Earlier, the teardown could finish before the
    // unregistration had started, and the order checked below would prove nothing.
    mover.Let();
    unregister.join();
    check.join();
    EXPECT_EQ((std::vector<std::string>{"teardown finished", "unregistered"}), mover.Sequence());
}

// Entries are found by reservation id, so one id has one mover at a time and the last registration
// takes it over.
TEST_F(MonitorTest, RegisteringAnIdAgainDetachesTheEarlierMover) {
    MonitoredMover first, second;
    const int id = Reserve(first, 0);
    // Gives the second mover a reservation of its own to release; its id is not used. It is
    // registered below under the first mover's id.
    Reserve(second, 1);
    DataMoverBaseMonitor monitor;
    monitor.RegisterDataWriter(&first, id);
    monitor.RegisterDataWriter(&first, id);  // the same mover again changes nothing
    EXPECT_EQ(1u, monitor.GetRegisteredCount());
    monitor.RegisterDataWriter(&second, id);
    EXPECT_EQ(1u, monitor.GetRegisteredCount());

    site->SetReservationValid(id, false);
    TLMMreserveMount handle(2);
    monitor.CheckReservations(&handle);
    // The earlier mover must be left alone although the invalid id was once its own, since the
    // monitor no longer holds it.
    EXPECT_EQ(0, first.InvalidCalls());
    EXPECT_EQ(1, second.InvalidCalls());
    // The earlier mover is not found any more; unregistering it is harmless.
    EXPECT_EQ(0, monitor.UnRegisterDataWriter(&first));
    EXPECT_EQ(1u, monitor.GetRegisteredCount());
}

// ---------------------------------------------------------------------------------
// The mover's registration

TEST_F(MonitorTest, MoverRegistersOnlyWhileItsVolumeIsReserved) {
    // Goes through the three outcomes in turn. Without a reservation the call succeeds and does
    // nothing, with one it registers, and a second registration fails.
    MonitoredMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_EQ(0, mover.RegisterWithMonitoringThread());
    EXPECT_TRUE(LogContains("Not starting the reservation monitoring thread as the media has not been reserved."));
    EXPECT_FALSE(mover.m_bRegisteredWithMonitor);
    // No monitor was asked for, so this mover holds no use that it would have to release.
    EXPECT_EQ(nullptr, mover.m_pDataWriterMonitor);
    EXPECT_FALSE(LogContains("Going to start monitoring thread."));

    const int volumeId = lib.volumeIds[0];
    // Repeats the steps of Reserve() by hand, because that helper also calls Init, which this
    // mover already had.
    ASSERT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.drivePoolId, volumeId, 1));
    mover.m_nVolumeId = volumeId;
    mover.m_bVolumeReserved = 1;
    mover.m_jobContext.reservationId = mover.m_tlmmReserveMount->getReservationId();
    const int id = mover.getReservationId();
    EXPECT_EQ(0, mover.RegisterWithMonitoringThread());
    EXPECT_TRUE(LogContains("Registered RID [" + std::to_string(id) + "] with the monitoring thread."));
    EXPECT_TRUE(mover.m_bRegisteredWithMonitor);
    ASSERT_NE(nullptr, mover.m_pDataWriterMonitor);
    // Checked before the refused call below, which must leave the monitor running and start no
    // second one.
    EXPECT_EQ(1u, mover.m_pDataWriterMonitor->GetRegisteredCount());

    EXPECT_EQ(-1, mover.RegisterWithMonitoringThread());
    EXPECT_TRUE(LogContains(
        "There is a monitoring thread already running. we are trying to start one more. This is an error"));
    EXPECT_EQ(1u, LogCount("Going to start monitoring thread."));

    // Teardown unregisters, and the last user stops the monitor.
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_TRUE(LogContains("Successfully unregistered from the monitoring thread"));
    EXPECT_FALSE(mover.m_bRegisteredWithMonitor);
    EXPECT_EQ(nullptr, mover.m_pDataWriterMonitor);
    EXPECT_TRUE(LogContains("Reservation monitoring thread stopped."));
}

// Each registered mover holds one use of the shared monitor besides its entry, so destroying a
// mover lowers both.
TEST_F(MonitorTest, MoversShareTheMonitorAndTheLastOneStopsIt) {
    MonitoredMover first, second;
    Reserve(first, 0);
    Reserve(second, 1);
    ASSERT_EQ(0, first.RegisterWithMonitoringThread());
    ASSERT_EQ(0, second.RegisterWithMonitoringThread());
    EXPECT_EQ(first.m_pDataWriterMonitor, second.m_pDataWriterMonitor);
    EXPECT_EQ(1u, LogCount("Going to start monitoring thread."));
    EXPECT_EQ(2u, second.m_pDataWriterMonitor->GetRegisteredCount());

    first.Destroy(nullptr);
    // Read through the second mover, because the first one's pointer is no longer set after its
    // Destroy().
    EXPECT_EQ(1u, second.m_pDataWriterMonitor->GetRegisteredCount());
    EXPECT_FALSE(LogContains("Reservation monitoring thread stopped."));
    second.Destroy(nullptr);
    EXPECT_TRUE(LogContains("Reservation monitoring thread stopped."));
}

TEST_F(MonitorTest, MoverWithoutAMonitorFailsWith30005) {
    MonitoredMover mover;
    Reserve(mover, 0);
    vh::base::SetThreadCreateFault(true);
    EXPECT_EQ(-1, mover.RegisterWithMonitoringThread());
    EXPECT_EQ(30005, mover.getErrorCode());
    EXPECT_TRUE(LogContains("Unable to get handle to the DataMoverMonitor object."));
    EXPECT_FALSE(mover.m_bRegisteredWithMonitor);
    EXPECT_EQ(nullptr, mover.m_pDataWriterMonitor);

    vh::base::SetThreadCreateFault(false);
    // The failed attempt left the mover unregistered, so this call is not refused as a second
    // registration.
    EXPECT_EQ(0, mover.RegisterWithMonitoringThread());
    EXPECT_TRUE(mover.m_bRegisteredWithMonitor);
}

// A teardown that the thread has begun waits for the mover's monitor lock while it holds
// the mover's entry; the mover, holding that lock (here twice, as a nested entry point
// does), unregisters. Both must get through.
TEST_F(MonitorTest, UnregisteringUnderTheMonitorLockLetsATeardownInProgressFinish) {
    // Two threads each need what the other holds: the check has the mover's entry and wants the
    // lock, while the mover has the lock and wants the entry. The unregistration solves this by
    // giving up the lock while it waits for the teardown.
    MonitoredMover mover;
    const int id = Reserve(mover, 0);
    ASSERT_EQ(0, mover.RegisterWithMonitoringThread());
    // The test's own use keeps the monitor alive until its check thread is joined.
    DataMoverBaseMonitor* monitor = DataMoverBaseMonitor::GetMonitor();
    ASSERT_EQ(mover.m_pDataWriterMonitor, monitor);
    site->SetReservationValid(id, false);

    // Entered twice by the same thread, so the lock has to be recursive. Both levels must be given
    // up during the wait; with one left, the teardown would stay blocked and neither thread would
    // go on.
    mover.m_csDataMoverMonitor.enter();
    mover.m_csDataMoverMonitor.enter();
    std::thread check([&] {
        TLMMreserveMount handle(2);
        monitor->CheckReservations(&handle);
    });
    // From here on the teardown has begun with the entry in hand. Hold() is not used, so it runs
    // on until it meets the lock.
    mover.WaitEntered();
    EXPECT_EQ(0, mover.UnregisterFromMonitoringThread());
    mover.Note("unregistered");
    // The caller gets the lock back as it had it, which the two leave() calls below rely on.
    EXPECT_TRUE(mover.m_csDataMoverMonitor.locked());
    mover.m_csDataMoverMonitor.leave();
    mover.m_csDataMoverMonitor.leave();
    // Joined before the monitor is released, because the thread still works on the monitor through
    // the plain pointer.
    check.join();
    EXPECT_EQ(0u, monitor->GetRegisteredCount());
    // The mover's own use ended when it unregistered, so this is the last one and it stops the
    // monitor's thread.
    DataMoverBaseMonitor::ReleaseMonitor(monitor);

    EXPECT_EQ((std::vector<std::string>{"teardown finished", "unregistered"}), mover.Sequence());
    EXPECT_FALSE(mover.IsValid());
    EXPECT_TRUE(ReservationIds().empty());
    EXPECT_TRUE(LogContains("Reservation monitoring thread stopped."));
}

// ---------------------------------------------------------------------------------
// The whole story on the monitor's own thread, with a one-minute period on the clock

TEST_F(MonitorTest, ThreadTearsDownAMoverWhoseReservationWasRevoked) {
    temp->SetNumber("Varnhold", kPeriodSetting, 1);
    // Lets the one-minute waits pass on the test clock instead of in real time; set before the
    // registration starts the thread.
    vh::clk::SetScale(0);
    MonitoredMover mover;
    const int id = Reserve(mover, 0);
    ASSERT_EQ(0, mover.RegisterWithMonitoringThread());
    DataMoverBaseMonitor* monitor = mover.m_pDataWriterMonitor;
    ASSERT_NE(nullptr, monitor);
    EXPECT_EQ(1, monitor->GetCheckPeriodMins());

    site->SetReservationValid(id, false);
    // Two more checks: at least one began after the revocation.
    const uint64_t seen = monitor->GetCheckCount();
    ASSERT_TRUE(monitor->WaitForCheckCount(seen + 2, kNoLimit));
    // Further checks may have run since the revocation, and the count still has to be exactly one.
    EXPECT_EQ(1, mover.InvalidCalls());
    EXPECT_FALSE(mover.IsValid());
    EXPECT_EQ(0, mover.m_bVolumeReserved);
    EXPECT_TRUE(ReservationIds().empty());
    const std::vector<int> codes = PendingCodes(kJobId);
    EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 0x28000037));
    EXPECT_TRUE(LogContains("Reservation Id [" + std::to_string(id) + "] is invalid. Releasing DataMover resources."));
    // The failed mover's next call fails at once on the kept error.
    ClearCapturedLog();
    bool closed = false;
    // The teardown came from another thread, so the mover's caller learns of it here: the call
    // returns -1 because of the error that the monitor left behind.
    EXPECT_EQ(-1, mover.PollForClose(1, closed, nullptr));
    EXPECT_TRUE(LogContains("has already encountered an error. Failing this current thread also.."));

    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_TRUE(LogContains("Reservation monitoring thread stopped."));
}

// Nothing is revoked here. The reservation stays valid, so the long stay in one state is the one
// thing to report.
TEST_F(MonitorTest, ThreadWarnsAboutAMoverStuckInOneState) {
    temp->SetNumber("Varnhold", kPeriodSetting, 1);
    vh::clk::SetScale(0);
    MonitoredMover mover;
    Reserve(mover, 0);
    mover.m_chunkInfo.AddJobIdToList(kJobId);
    // Entered before the registration, so the time in the state is already running when the
    // monitor starts.
    mover.SetState(DM_WRITE);
    ASSERT_EQ(0, mover.RegisterWithMonitoringThread());
    DataMoverBaseMonitor* monitor = mover.m_pDataWriterMonitor;
    ASSERT_NE(nullptr, monitor);
    // Three more checks lie at least two whole periods apart from first to last, that is two
    // minutes on the clock. This exceeds the one-minute limit, whereas a single period would
    // merely equal it.
    ASSERT_TRUE(monitor->WaitForCheckCount(monitor->GetCheckCount() + 3, kNoLimit));

    // The text stops before the time, which depends on when the test ran; the test with explicit
    // clock steps checks that part.
    EXPECT_TRUE(LogContains("Warning: DataMover for the jobs [1001] is in state [6][DM_WRITE]. State change time ["));
    EXPECT_FALSE(StuckEvents().empty());
    EXPECT_EQ(0, mover.InvalidCalls());
    EXPECT_TRUE(mover.IsValid());
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

}  // namespace
}  // namespace test
}  // namespace vh
