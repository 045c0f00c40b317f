// What a wait for a drive relies on: how a RESERVE that meets a busy drive answers, a
// READ POSITION that does not know the position, and TEST UNIT READY answers scripted
// poll by poll.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/UXScsiSense.h"
#include "tests/support/VirtualTapeScript.h"

using vh::site::ScsiFaultKind;
using vh::test::TurAnswer;
using vh::test::VirtualTape;

namespace {

// Scripts the virtual drive's answers and checks that the tape object passes on the differences a
// polling caller needs. Busy status, a drive becoming ready and success each come out of a reserve
// differently. Injected faults are used up by the commands they hit, after which the drive answers
// for itself.
class ReadinessAnswersTest : public vh::test::VirtualTapeTest {};

TEST_F(ReadinessAnswersTest, ReserveTellsABusyStatusFromADriveBecomingReady) {
    auto tape = drive.Open();
    drive.Fail(vh::scsi::kReserve6, ScsiFaultKind::kBusy);
    EXPECT_EQ(tape->ReserveDrive(), 0);
    drive.FailWithSense(vh::scsi::kReserve6, VirtualTape::FixedSense(2, 0x04, 0x01));
    EXPECT_THROW(tape->ReserveDrive(), TlScsiBusy);
    // Both faults are spent, so the drive itself grants the reserve.
    EXPECT_EQ(tape->ReserveDrive(), 1);
}

TEST_F(ReadinessAnswersTest, ReadPositionReportsAnUnknownPositionAsMinusOne) {
    auto tape = drive.Open();
    const char rec[16] = {};
    tape->write(rec, 16);
    int position = 0;
    tape->readPosition(position);
    EXPECT_EQ(position, 1);
    // Position 1 was read just before, so -1 cannot be a leftover value.
    drive.Set("position_unknown", 1);
    tape->readPosition(position);
    EXPECT_EQ(position, -1);
}

TEST_F(ReadinessAnswersTest, ScriptedTestUnitReadyAnswersComeInOrderThenTheDriveAnswers) {
    // The fourth number is how many polls get that answer, one if left out: 2 + 1 + 1 + 1 = 5.
    vh::test::ScriptTestUnitReady(drive, {{2, 0x04, 0x01, 2}, {0, 0, 0, 1}, {6, 0x29, 0x00}, {1, 0x17, 0x01}});
    auto tape = drive.Open();
    struct Want {
        int key, asc, ascq;
    };
    const Want wants[] = {{2, 0x04, 0x01}, {2, 0x04, 0x01}, {0, 0, 0}, {6, 0x29, 0x00}, {1, 0x17, 0x01}, {0, 0, 0}};
    int poll = 0;
    for (const Want& w : wants) {
        unsigned char sense[64];
        // Filled afresh, so an earlier poll's sense cannot pass for this one's.
        std::memset(sense, 0xAB, sizeof sense);
        tape->testUnitReady(sense, 64);
        const UXScsiSense s(sense, 64);
        EXPECT_EQ(s.key(), w.key) << "poll " << poll;
        EXPECT_EQ(s.asc(), w.asc) << "poll " << poll;
        EXPECT_EQ(s.ascq(), w.ascq) << "poll " << poll;
        ++poll;
    }
    // Five scripted polls and one real: no call polled twice.
    EXPECT_EQ(vh::test::CountCommands(drive, vh::scsi::kTestUnitReady), 6u);
}

}  // namespace
