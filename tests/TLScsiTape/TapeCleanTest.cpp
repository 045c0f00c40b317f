// The cleaning wait and raw commands through the adapter. The drive's answers to TEST
// UNIT READY are scripted poll by poll; the clock stands still, so the seconds of the
// wait are counted on it rather than waited out.
#include <gmock/gmock.h>

#include <functional>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/UXScsiSense.h"
#include "platform/site/Site.h"
#include "tests/TLScsiTape/TapeControlFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::CountCommands;

namespace {

// These texts are looked up in the captured log, both to be found once and to be absent, so a
// change of wording in the adapter has to be made here too; otherwise the absence checks would
// pass without testing anything.
const char kAboutToFinish[] = "Cleaning operation is about to finish.";
const char kUnloaded[] = "Cleaning operation finished and the media has been unloaded";
const char kFinished[] = "Sense info: ASC = 0x3a, ASCQ = 0x04, Cleaning operation has finished successfully!!";
const char kDataCartridge[] =
    "Cleaning operation detected that a data Cartridge is loaded in the drive instead of Cleaning Media.";
const char kExpired[] = "The cleaning tape has expired";

class TapeCleanTest : public vh::test::TapeControlTest {
protected:
    // Counts from the drive's command log, so the log has to be cleared after the cartridge goes
    // in and before the wait starts.
    size_t Polls() const { return CountCommands(drive, vh::scsi::kTestUnitReady); }
    // The pauses in milliseconds and in order, which shows the state the wait was in after a poll:
    // 1000 between ordinary polls, 5000 after a finished cleaning, 15000 when it is about to
    // finish.
    std::vector<unsigned long> Sleeps() const {
        std::vector<unsigned long> out;
        for (const auto& s : vh::KoSleepCalls()) out.push_back(s.ms);
        return out;
    }
    // A cartridge goes in: its answers start from the top, and the drive's news of the
    // change is taken by a command of our own before the wait begins.
    void PutCartridgeIn() {
        drive.Insert(false);
        auto tape = drive.Open();
        // The first rewind may throw because it is the one told of the medium change, so a second
        // follows; neither failure matters here. A TEST UNIT READY in its place would use up the
        // first scripted answer.
        for (int i = 0; i < 2; ++i) {
            try {
                tape->rewind();
            } catch (const TlException&) {
            }
        }
        TakeAttentions(drive.path());  // the adapter's own "medium may have changed"
    }
};

// One row per course of the wait. A false result goes with a nonzero error, and the timeout is in
// seconds while the sleeps are in milliseconds.
struct CleanCase {
    const char* name;
    const char* script;  // the cleaning cartridge's answers; "" : a data cartridge
    const char* alerts;
    unsigned long timeout;
    bool result;
    unsigned long error;
    size_t polls;                    // the final check's included
    std::vector<unsigned long> sleeps;
    std::vector<const char*> lines;  // logged, each once
};

TEST_F(TapeCleanTest, TheWaitFollowsTheCleaningStatesToItsVerdict) {
    // In the second row 30/03 marks the cartridge as cleaning (sleep 1000), 3a/00 then means about
    // to finish (15000), the next poll finds it unloaded (1000), and the final check makes four
    // polls. In the third row the leading 04/01 comes before 30/03 and so costs just an ordinary
    // second. Running out of time while cleaning still returns true: 60 seconds give 60 sleeps
    // and, with the final check, 61 polls.
    const CleanCase cases[] = {
        {"finished with the medium's memory readable", "2/30/03,2/30/03,2/3a/04", "", 1800, true, 0, 4,
         {1000, 1000, 5000}, {kFinished}},
        {"about to finish, then unloaded", "2/30/03,2/3a/00", "", 1800, true, 0, 4, {1000, 15000, 1000},
         {kAboutToFinish, kUnloaded}},
        {"becoming ready before the cartridge is known changes nothing", "2/04/01,2/30/03,2/04/01,2/04/02", "",
         1800, true, 0, 5, {1000, 1000, 15000, 1000}, {kAboutToFinish, kUnloaded}},
        {"unit attention and other sense while cleaning", "6/28/00,2/30/03,2/4/3,2/3a/04", "", 1800, true, 0, 5,
         {1000, 1000, 1000, 5000}, {kFinished}},
        {"the time runs out while cleaning", "2/30/03", "", 60, true, 0, 61, std::vector<unsigned long>(60, 1000),
         {}},
        {"no time at all: only the final check", "2/30/03", "", 0, true, 0, 1, {}, {}},
        {"an expired cleaning cartridge", "2/30/03,2/3a/04", "22", 1800, false, 46007, 3, {1000, 5000},
         {kFinished, kExpired}},
        {"other alerts are no verdict", "2/30/03,2/3a/04", "11,20", 1800, true, 0, 3, {1000, 5000}, {kFinished}},
        {"a data cartridge in the drive", "", "", 5, false, 46008, 6, std::vector<unsigned long>(5, 1000),
         {kDataCartridge}},
    };
    for (const CleanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty script stands for a data cartridge; the setting has to be removed in that case
        // because the drive is shared by the rows and still carries it from the row before.
        if (*c.script) {
            drive.Set("cleaning", 1);
            drive.Set("cleaning_tur", c.script);
        } else {
            drive.Unset("cleaning");
        }
        // Set even when empty, so that the alert 22 of one row does not fail the next.
        drive.Set("tape_alerts", c.alerts);
        // Created inside the loop, so it releases the drive's lock before the next row builds its
        // own adapter.
        auto adapter = Adapter();
        PutCartridgeIn();
        // The counters are reset after the cartridge is in, which keeps the preparing rewinds out
        // of the expected polls, sleeps and log lines.
        drive.ClearLog();
        vh::KoSleepClear();
        log.clear();
        const int64_t start = vh::clk::MonotonicMs();

        EXPECT_EQ(adapter->CleanDrive(c.timeout), c.result);
        EXPECT_EQ(LastError(*adapter), c.error);
        EXPECT_EQ(Polls(), c.polls);
        EXPECT_EQ(Sleeps(), c.sleeps);
        // The clock may move by the sleeps and nothing else: the first row must take exactly 1000
        // + 1000 + 5000 = 7000 ms.
        int64_t slept = 0;
        for (unsigned long ms : c.sleeps) slept += int64_t(ms);
        EXPECT_EQ(vh::clk::MonotonicMs() - start, slept);
        EXPECT_TRUE(Logged("TLUnixTapeImpl::CleanDrive() called"));
        for (const char* line : c.lines) EXPECT_EQ(log.count(line), 1u) << line;
        // The verdict lines a row does not name must be absent, so that a wait cannot report two
        // outcomes.
        for (const char* line : {kAboutToFinish, kUnloaded, kFinished, kDataCartridge, kExpired}) {
            bool wanted = false;
            // Compared as strings, since comparing the pointers would test addresses instead of
            // text.
            for (const char* l : c.lines) wanted |= std::string(l) == line;
            if (!wanted) {
                EXPECT_FALSE(Logged(line)) << line;
            }
        }
    }
}

// A new sense is compared with the last one logged, not the last one seen: 1/17/01 shares its ASCQ
// with the skipped 0/11/01, yet is logged because it differs from 0/0/0 in key, ASC and ASCQ.
TEST_F(TapeCleanTest, ASenseIsLoggedOnceUntilOneDifferingInEveryPartComes) {
    drive.Set("cleaning", 1);
    // Key 0 twice, then one sharing its key, then one differing in every part.
    drive.Set("cleaning_tur", "0/0/0,0/0/0,0/11/01,1/17/01,2/30/03,2/3a/04");
    auto adapter = Adapter();
    PutCartridgeIn();
    log.clear();
    EXPECT_TRUE(adapter->CleanDrive(1800));
    // Eighteen zero bytes give the same text as the scripted 0/0/0, which came twice and is logged
    // once.
    const UXScsiSense ready(std::vector<uint8_t>(18, 0));
    EXPECT_EQ(log.count(ready.toString()), 1u);
    const UXScsiSense recovered(vh::test::VirtualTape::FixedSense(1, 0x17, 0x01));
    EXPECT_EQ(log.count(recovered.toString()), 1u);
    const UXScsiSense sameKey(vh::test::VirtualTape::FixedSense(0, 0x11, 0x01));
    EXPECT_EQ(log.count(sameKey.toString()), 0u);
}

// Covers both a missing tape object and a command that cannot be delivered; the inner scope ends
// the first adapter before the second is built.
TEST_F(TapeCleanTest, FailuresBecomeErrorOneHundredOneWithTheExceptionsText) {
    {
        auto adapter = WithoutTape();
        EXPECT_FALSE(adapter->CleanDrive(1800));
        EXPECT_EQ(LastError(*adapter), 101u);
        EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("TlTape object has not been initialized yet."));
        EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("TLUnixTapeImpl::CleanDrive"));
    }
    drive.Set("cleaning", 1);
    auto adapter = Adapter();
    drive.Fail(vh::scsi::kTestUnitReady, ScsiFaultKind::kTransportFailure, 2);
    log.clear();
    EXPECT_FALSE(adapter->CleanDrive(1800));
    EXPECT_EQ(LastError(*adapter), 101u);
    EXPECT_THAT(LastErrorText(*adapter), testing::HasSubstr("TEST UNIT READY"));
    // The text kept as the last error must also reach the log in full.
    EXPECT_TRUE(Logged(LastErrorText(*adapter)));
}

// The result tells whether the command was delivered, not whether the drive accepted it: a check
// condition and a busy drive both give true. Where no sense could be read, key, asc and ascq are
// 0xff.
struct RawCase {
    const char* name;
    unsigned direction;
    std::function<void(vh::test::VirtualTape&)> arrange;
    bool result;
    int key, asc, ascq;
    bool dataOut;
};

TEST_F(TapeCleanTest, ARawCommandHandsBackTheDrivesSense) {
    const RawCase cases[] = {
        {"good", 1, [](vh::test::VirtualTape&) {}, true, 0, 0, 0, false},
        {"check condition", 1,
         [](vh::test::VirtualTape& d) {
             d.FailWithSense(vh::scsi::kModeSelect6, vh::test::VirtualTape::FixedSense(5, 0x26, 0x00));
         },
         true, 5, 0x26, 0x00, false},
        {"busy: no sense to read", 1,
         [](vh::test::VirtualTape& d) { d.Fail(vh::scsi::kModeSelect6, ScsiFaultKind::kBusy); }, true, 0xff, 0xff,
         0xff, false},
        {"not delivered", 1,
         [](vh::test::VirtualTape& d) { d.Fail(vh::scsi::kModeSelect6, ScsiFaultKind::kTransportFailure); }, false,
         0xff, 0xff, 0xff, false},
        {"direction 2 sends the data", 2, [](vh::test::VirtualTape&) {}, true, 0, 0, 0, true},
        {"direction 0 does not", 0, [](vh::test::VirtualTape&) {}, true, 0, 0, 0, false},
        {"direction 3 does not", 3, [](vh::test::VirtualTape&) {}, true, 0, 0, 0, false},
    };
    auto adapter = Adapter();
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults left from the row before are removed first, and before this row plants its own,
        // or they could answer the wrong command.
        vh::site::ClearScsiFaults(*vh::site::Site::Current(), drive.folder());
        c.arrange(drive);
        drive.ClearLog();
        // MODE SELECT(6) with a header only: the drive changes nothing.
        unsigned char cdb[6] = {vh::scsi::kModeSelect6, 0x10, 0, 0, 4, 0};
        // Four bytes, matching the parameter list length in the fifth byte of the command block.
        unsigned char data[4] = {0, 0, 0x10, 0};
        // Preset to 1, a value no row expects in all three, so that an output left unwritten shows
        // up.
        unsigned char key = 1, asc = 1, ascq = 1;
        EXPECT_EQ(adapter->SendSCSICommand(c.direction, 10000, cdb, 6, data, 4, key, asc, ascq), c.result);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(asc, c.asc);
        EXPECT_EQ(ascq, c.ascq);
        const auto sent = drive.Commands();
        if (!c.result) {  // the command never reached the drive
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // Exactly one command, so neither busy nor a check condition leads to a repeat; the
        // assertion also guards the access to the first entry below.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].cdb, std::vector<uint8_t>(cdb, cdb + 6));
        // Direction 2 alone sends the buffer; the others pass the same four bytes and none may go
        // out.
        EXPECT_EQ(sent[0].dataOutLength, c.dataOut ? 4u : 0u);
    }
}

// Unlike the cleaning wait, which reports 101 without a tape object, a raw command reports 40012;
// the sense bytes are still overwritten with 0xff, so a caller does not read its own old values as
// an answer.
TEST_F(TapeCleanTest, ARawCommandWithoutATapeObjectFailsWithItsSenseUnread) {
    auto adapter = WithoutTape();
    drive.ClearLog();
    unsigned char cdb[6] = {vh::scsi::kTestUnitReady, 0, 0, 0, 0, 0};
    unsigned char key = 1, asc = 1, ascq = 1;
    EXPECT_FALSE(adapter->SendSCSICommand(1, 10000, cdb, 6, nullptr, 0, key, asc, ascq));
    EXPECT_EQ(LastError(*adapter), 40012u);
    EXPECT_EQ(key, 0xff);
    EXPECT_EQ(asc, 0xff);
    EXPECT_EQ(ascq, 0xff);
    EXPECT_TRUE(drive.CommandBlocks().empty());
}

}  // namespace
