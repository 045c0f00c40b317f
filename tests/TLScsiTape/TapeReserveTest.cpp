// SCSI-2 reservation through the adapter: the reserve that waits for a drive becoming
// ready, polling it with TEST UNIT READY on the process clock, and the release.
#include <gmock/gmock.h>

#include <functional>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/site/Site.h"
#include "tests/TLScsiTape/TapeControlFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::CountCommands;
using vh::test::TurAnswer;

namespace {

// Checks how ReserveDrive() turns a refused RESERVE into a bounded wait. A refusal starts polls
// with a pause for each, and a second RESERVE follows unless a reservation conflict has ended the
// attempt. The tests inject faults into the shared virtual drive, run the adapter, then compare
// the command log, the recorded pauses and the stored error. The adapter is opened before the log
// is cleared, so that only the commands of the call under test are counted.
class TapeReserveTest : public vh::test::TapeControlTest {
protected:
    size_t Polls() const { return CountCommands(drive, vh::scsi::kTestUnitReady); }
    size_t Reserves() const { return CountCommands(drive, vh::scsi::kReserve6); }
};

// The first RESERVE meets a busy drive; the drive then answers the polls as scripted.
struct ReadinessCase {
    const char* name;
    // Each answer is sense key, ASC, ASCQ and how often it is given: once if left out, endlessly
    // for -1. After the script the drive answers ready, so an answer given 4 times makes 5 polls.
    std::vector<TurAnswer> script;
    size_t polls;
    // Set only for 3A/00. The neighbouring qualifiers 3A/01 and 3A/02 count as still waiting and
    // log no such line.
    bool noMediumLine;
};

// How the wait ends does not decide the result. Even after 40 unready polls or a medium error the
// second RESERVE is sent, and as it meets no fault here, every row answers true.
TEST_F(TapeReserveTest, TheReadinessWaitPollsUntilTheDriveIsReadyOrTwoMinutesHavePassed) {
    const ReadinessCase cases[] = {
        {"not ready in every poll", {{2, 0x04, 0x01, -1}}, 40, false},
        {"ready at the first poll", {}, 1, false},
        {"becoming ready, then ready", {{2, 0x04, 0x01, 4}}, 5, false},
        {"unit attention and recovered error go on waiting", {{6, 0x29, 0x00}, {1, 0x17, 0x01}}, 3, false},
        {"no medium ends the wait", {{2, 0x04, 0x01, 2}, {2, 0x3A, 0x00, -1}}, 3, true},
        {"another medium qualifier goes on waiting", {{2, 0x3A, 0x01, 2}, {2, 0x3A, 0x02}}, 4, false},
        {"medium error ends the wait", {{3, 0x11, 0x00, -1}}, 1, false},
        {"hardware error ends the wait", {{4, 0x44, 0x00, -1}}, 1, false},
        {"illegal request ends the wait", {{5, 0x20, 0x00, -1}}, 1, false},
    };
    for (const ReadinessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one drive, so faults left from one row must be gone before the next row
        // sets up its own.
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder());
        drive.Fail(vh::scsi::kReserve6, ScsiFaultKind::kBusy);
        vh::test::ScriptTestUnitReady(drive, c.script);
        auto adapter = Adapter();
        drive.ClearLog();
        vh::KoSleepClear();
        log.clear();
        const int64_t start = vh::clk::MonotonicMs();

        EXPECT_TRUE(adapter->ReserveDrive());
        EXPECT_EQ(Polls(), c.polls);
        EXPECT_EQ(Reserves(), 2u);
        EXPECT_EQ(LastError(*adapter), 0u);  // a plain refusal stores nothing
        const auto sleeps = vh::KoSleepCalls();
        // One pause belongs to each poll, including the last, so a drive that is ready at the
        // first poll still costs 3000 ms.
        ASSERT_EQ(sleeps.size(), c.polls);
        for (const auto& s : sleeps) EXPECT_EQ(s.ms, 3000u);
        // The exact comparison holds because only the recorded pauses move this clock: 40 polls
        // give 120000 ms, the two minutes of the limit.
        EXPECT_EQ(vh::clk::MonotonicMs() - start, int64_t(3000 * c.polls));
        EXPECT_EQ(log.count("ReserveDrive() -- No media in the drive."), c.noMediumLine ? 1u : 0u);
        // Gives the reservation back so that the next row starts with an unreserved drive.
        adapter->ReleaseDrive();
    }
}

TEST_F(TapeReserveTest, AFirstReserveThatSucceedsNeitherPollsNorPauses) {
    auto adapter = Adapter();
    drive.ClearLog();
    EXPECT_TRUE(adapter->ReserveDrive());
    EXPECT_EQ(Reserves(), 1u);
    EXPECT_EQ(Polls(), 0u);
    EXPECT_EQ(vh::KoSleepCount(), 0u);
    EXPECT_TRUE(Logged("call TLUnixTapeImpl::ReserveDrive()."));
}

TEST_F(TapeReserveTest, ADriveBecomingReadyIsWaitedForAndItsBusyNumberStaysAfterSuccess) {
    // Unlike the plain busy status of the table test, this refusal carries sense data, and that
    // does store an error number.
    drive.FailWithSense(vh::scsi::kReserve6, vh::test::VirtualTape::FixedSense(2, 0x04, 0x01));
    vh::test::ScriptTestUnitReady(drive, {{2, 0x04, 0x01, 2}});
    auto adapter = Adapter();
    drive.ClearLog();
    EXPECT_TRUE(adapter->ReserveDrive());
    EXPECT_EQ(Polls(), 3u);
    // Success does not reset the stored error, so a caller has to go by the return value and read
    // the number only after false.
    EXPECT_EQ(LastError(*adapter), unsigned(MM_ERR_TAPE_BUSY));
}

TEST_F(TapeReserveTest, AnotherInitiatorsReservationEndsAtOnceWithTheConflict) {
    // A separate initiator name makes this a foreign reservation, which the adapter's RESERVE then
    // collides with.
    auto other = drive.Open("iqn.2026-01.test:other");
    ASSERT_EQ(other->ReserveDrive(), 1);
    auto adapter = Adapter();
    drive.ClearLog();
    EXPECT_FALSE(adapter->ReserveDrive());
    EXPECT_EQ(LastError(*adapter), unsigned(MM_ERR_TAPE_RESERVATION_CONFLICT));
    EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("reservation conflict"));
    EXPECT_EQ(Reserves(), 1u);
    // Waiting could not clear a conflict that another initiator holds, so there is neither a poll
    // nor a second RESERVE.
    EXPECT_EQ(Polls(), 0u);
    EXPECT_EQ(vh::KoSleepCount(), 0u);
}

// A conflict stored by some earlier operation is no answer of this reserve's own: a
// refusal after it still waits for the drive and tries again.
TEST_F(TapeReserveTest, AnOlderConflictDoesNotStopTheWait) {
    auto adapter = Adapter();
    drive.Fail(vh::scsi::kPersistentReserveOut, ScsiFaultKind::kReservationConflict);
    EXPECT_FALSE(adapter->Register_PR("ab12", true));
    // The test proves something only if the old conflict number is really stored when
    // ReserveDrive() starts, hence the assertion.
    ASSERT_EQ(LastError(*adapter), unsigned(MM_ERR_TAPE_RESERVATION_CONFLICT));
    drive.Fail(vh::scsi::kReserve6, ScsiFaultKind::kBusy);
    drive.ClearLog();
    EXPECT_TRUE(adapter->ReserveDrive());
    EXPECT_EQ(Polls(), 1u);
    EXPECT_EQ(Reserves(), 2u);
}

struct FailedWaitCase {
    const char* name;
    // Runs after the adapter is opened, so that opening it cannot use up the planned faults.
    std::function<void(vh::test::VirtualTape&)> arrange;
    size_t reserves;
    // The number stored at the end. 0 means that plain busy refusals alone leave no error behind,
    // even though the call answers false.
    unsigned long error;
};

TEST_F(TapeReserveTest, FailuresDuringTheWaitOrOfTheFinalAttemptAnswerFalse) {
    const FailedWaitCase cases[] = {
        {"the final attempt is refused too",
         [](vh::test::VirtualTape& d) { d.Fail(vh::scsi::kReserve6, ScsiFaultKind::kBusy, 0, 2); }, 2, 0},
        {"the final attempt meets a conflict",
         [](vh::test::VirtualTape& d) {
             d.Fail(vh::scsi::kReserve6, ScsiFaultKind::kBusy, 0, 1);
             // The last two arguments are how many commands to let pass and how many to hit: the
             // first RESERVE gets busy, the second the conflict.
             d.Fail(vh::scsi::kReserve6, ScsiFaultKind::kReservationConflict, 1, 1);
         },
         2, MM_ERR_TAPE_RESERVATION_CONFLICT},
        {"a poll meets a conflict: no final attempt",
         [](vh::test::VirtualTape& d) {
             d.Fail(vh::scsi::kReserve6, ScsiFaultKind::kBusy);
             // The conflict comes from the poll itself, so the wait is given up and the count of
             // RESERVE commands stays at 1.
             d.Fail(vh::scsi::kTestUnitReady, ScsiFaultKind::kReservationConflict);
         },
         1, MM_ERR_TAPE_RESERVATION_CONFLICT},
    };
    for (const FailedWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder());
        // A new adapter for each row starts without a stored error, which the row expecting 0
        // depends on.
        auto adapter = Adapter();
        c.arrange(drive);
        drive.ClearLog();
        EXPECT_FALSE(adapter->ReserveDrive());
        EXPECT_EQ(Reserves(), c.reserves);
        EXPECT_EQ(LastError(*adapter), c.error);
    }
}

TEST_F(TapeReserveTest, ReleaseAnswersTrueUnlessTheCommandFails) {
    auto adapter = Adapter();
    ASSERT_TRUE(adapter->ReserveDrive());
    EXPECT_TRUE(adapter->ReleaseDrive());
    EXPECT_TRUE(adapter->ReleaseDrive());  // nothing held: still no failure
    drive.Fail(vh::scsi::kRelease6, ScsiFaultKind::kTransportFailure);
    EXPECT_FALSE(adapter->ReleaseDrive());
    EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("RELEASE(6)"));
    // A later success leaves the failure readable.
    EXPECT_TRUE(adapter->ReleaseDrive());
    EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("RELEASE(6)"));
}

TEST_F(TapeReserveTest, WithoutATapeObjectNeitherWaitsNorSendsAnything) {
    auto adapter = WithoutTape();
    drive.ClearLog();
    EXPECT_FALSE(adapter->ReserveDrive());
    EXPECT_EQ(LastError(*adapter), 40012u);
    EXPECT_EQ(LastErrorText(*adapter), "TlTape object has not been initialized yet.");
    EXPECT_FALSE(adapter->ReleaseDrive());
    EXPECT_EQ(LastError(*adapter), 40012u);
    // The missing object is noticed before the first command, so the failure is not taken for a
    // refusal worth waiting on.
    EXPECT_EQ(vh::KoSleepCount(), 0u);
    EXPECT_TRUE(drive.CommandBlocks().empty());
}

}  // namespace
