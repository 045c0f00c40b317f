// The virtual drive's contract as the tape layer relies on it: records, file marks and
// end of data, positions, block modes, the read guards, and a drive shared by two
// processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <fstream>
#include <functional>
#include <list>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "platform/util/Clock.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::VirtualTape;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes DriveRecord(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

int Position(TlTapePT& t) {
    int p = -2;
    t.readPosition(p);
    return p;
}

// Runs `body` in a child process; answers its exit code (0: the child's checks held).
int InChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class VirtualTapeDriveTest : public vh::test::VirtualTapeTest {};

TEST_F(VirtualTapeDriveTest, RecordsFileMarksAndEndOfDataReadBackInOrder) {
    auto tape = drive.Open();
    const Bytes a = DriveRecord(300, 1), b = DriveRecord(70, 2), c = DriveRecord(5000, 3);
    tape->write(a.data(), int(a.size()));
    tape->write(b.data(), int(b.size()));
    tape->writeFileMark();
    tape->write(c.data(), int(c.size()));
    tape->writeFileMark();
    EXPECT_EQ(Position(*tape), 5);
    tape->rewind();
    EXPECT_EQ(Position(*tape), 0);
    Bytes buf(8000);
    ASSERT_EQ(tape->read(buf.data(), 8000), 300);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 300), a);
    ASSERT_EQ(tape->read(buf.data(), 8000), 70);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 70), b);
    EXPECT_EQ(tape->read(buf.data(), 8000), 0);
    EXPECT_TRUE(tape->isEOF());
    ASSERT_EQ(tape->read(buf.data(), 8000), 5000);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5000), c);

    // Spacing: forward over marks, backward stops on the beginning-of-tape side.
    tape->rewind();
    tape->spaceForward(1);
    EXPECT_EQ(Position(*tape), 3);
    tape->spaceForward(1);
    EXPECT_EQ(Position(*tape), 5);
    tape->spaceBackward(1);
    EXPECT_EQ(Position(*tape), 4);  // before the second mark
    EXPECT_EQ(tape->read(buf.data(), 8000), 0);
    EXPECT_TRUE(tape->isEOF());
    tape->spaceBackward(2);
    EXPECT_EQ(Position(*tape), 2);  // before the first mark
    tape->spaceToEOD();
    EXPECT_EQ(Position(*tape), 5);
    EXPECT_THROW(tape->spaceForward(1), TlTapeEOD);
    EXPECT_TRUE(tape->isEOD());
    tape->rewind();
    EXPECT_THROW(tape->spaceBackward(1), TlTapeException);
    tape->rewind();
    EXPECT_THROW(tape->spaceForward(3), TlTapeEOD);
    EXPECT_EQ(Position(*tape), 5);
}

TEST_F(VirtualTapeDriveTest, WritingInMidTapeEndsTheMediumThere) {
    auto tape = drive.Open();
    const Bytes a = DriveRecord(100, 1), b = DriveRecord(100, 2), n = DriveRecord(40, 9);
    tape->write(a.data(), 100);
    tape->writeFileMark();
    tape->write(b.data(), 100);
    tape->writeFileMark();
    tape->rewind();
    tape->spaceForward(1);
    tape->write(n.data(), 40);
    tape->rewind();
    Bytes buf(200);
    EXPECT_EQ(tape->read(buf.data(), 200), 100);
    EXPECT_EQ(tape->read(buf.data(), 200), 0);
    EXPECT_TRUE(tape->isEOF());
    ASSERT_EQ(tape->read(buf.data(), 200), 40);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 40), n);
    EXPECT_EQ(tape->read(buf.data(), 200), 0);
    EXPECT_TRUE(tape->isEOD());  // the second record and mark are gone
}

TEST_F(VirtualTapeDriveTest, ReadHandsOutNothingBeyondTheRecordItStoppedAt) {
    auto tape = drive.Open();
    const Bytes shortRec = DriveRecord(10, 1), next = DriveRecord(50, 2);
    tape->write(shortRec.data(), 10);
    tape->write(next.data(), 50);
    tape->rewind();
    drive.ClearLog();
    Bytes buf(100, 0xEE);
    // Shorter record: ILI with the residue; the rest of the buffer is untouched.
    EXPECT_EQ(tape->read(buf.data(), 100), 10);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), shortRec);
    EXPECT_EQ(Bytes(buf.begin() + 10, buf.end()), Bytes(90, 0xEE));
    // Longer record than asked: refused, and only the asked bytes were written.
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_THROW(tape->read(buf.data(), 20), TlTapeInvalidBufferLength);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), Bytes(next.begin(), next.begin() + 20));
    EXPECT_EQ(Bytes(buf.begin() + 20, buf.end()), Bytes(80, 0xEE));
    // A length beyond the caller's buffer never reaches the drive.
    const size_t sent = drive.CommandBlocks().size();
    EXPECT_THROW(tape->read(buf.data(), 101, buf.size()), TlTapeInvalidBufferLength);
    EXPECT_THROW(tape->read(buf.data(), -1), TlTapeInvalidBufferLength);
    EXPECT_EQ(drive.CommandBlocks().size(), sent);
}

TEST_F(VirtualTapeDriveTest, FixedBlocksAndTheBlockLimits) {
    drive.Set("max_block", 4096);
    auto tape = drive.Open();
    int lo = 0, hi = 0;
    tape->readBlockLimits(lo, hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 4096);
    EXPECT_THROW(tape->setBlockSize(8192), TlTapeUnSupportedBlockSize);
    EXPECT_THROW(tape->setBlockSize(-1), TlTapeInvalidBlockSize);
    tape->setBlockSize(512);
    EXPECT_EQ(tape->getBlockSize(), 512);
    const Bytes data = DriveRecord(1536, 4);
    EXPECT_THROW(tape->write(data.data(), 1000), TlTapeInvalidBlockSize);
    EXPECT_EQ(tape->write(data.data(), 1536), 1536);
    EXPECT_EQ(Position(*tape), 3);  // three records of one block each
    tape->rewind();
    Bytes buf(2048);
    EXPECT_EQ(tape->read(buf.data(), 2048), 1536);
    EXPECT_TRUE(tape->isEOD());
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 1536), data);
    // Variable again; a record of another size in fixed mode ends the transfer.
    tape->rewind();
    tape->setBlockSize(0);
    tape->write(data.data(), 100);
    tape->rewind();
    tape->setBlockSize(512);
    EXPECT_EQ(tape->read(buf.data(), 1024), 0);
    tape->setCompression(false);
    tape->setCompression(true);
}

TEST_F(VirtualTapeDriveTest, LoadUnloadAndMediumChanges) {
    auto tape = drive.Open();
    auto other = drive.Open("iqn.other");
    tape->unload();
    EXPECT_THROW(tape->rewind(), TlTapeNoMedia);
    tape->load();
    EXPECT_THROW(other->rewind(), TlTapeMediaChanged);  // the other initiator learns once
    other->rewind();
    drive.Eject();
    EXPECT_THROW(tape->load(), TlTapeNoMedia);
    drive.Insert(true);
    EXPECT_THROW(tape->rewind(), TlTapeMediaChanged);
    tape->rewind();
    int mediaType = -1;
    drive.Set("medium_type", 0x58);
    tape->getMediaType(mediaType);
    EXPECT_EQ(mediaType, 0x58);
}

// A medium loaded again is told once to each initiator that missed it, however many
// loads it missed; and the drive does not keep every initiator it ever met (each job is
// one): past a bound it forgets those that hold nothing, first those with nothing
// pending, never a reservation's holder or a registrant.
TEST_F(VirtualTapeDriveTest, UnitAttentionsAreOnePerConditionAndIdleInitiatorsAreForgotten) {
    auto tape = drive.Open();
    auto other = drive.Open("iqn.other");
    other->rewind();
    for (int load = 0; load < 5; ++load) {
        drive.Eject();
        drive.Insert(false);
    }
    EXPECT_THROW(other->rewind(), TlTapeMediaChanged);
    other->rewind();  // the five loads were one condition

    auto registrant = drive.Open("iqn.registrant");
    registrant->persistentReserveOut("", "r1", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    auto holder = drive.Open("iqn.holder");
    EXPECT_EQ(holder->ReserveDrive(), 1);
    for (int job = 0; job < 200; ++job) {
        auto t = drive.Open("iqn.job-" + std::to_string(job));
        unsigned char sense[64];
        try {
            t->testUnitReady(sense, sizeof sense);  // refused: the holder has the drive
        } catch (const TlTapeReservationConflict&) {
        }
    }
    std::ifstream state(drive.folder() + "/" + vh::scsi::VirtualTapeDrive::kStateFile);
    size_t known = 0;
    bool holderKnown = false, registrantKnown = false;
    for (std::string line; std::getline(state, line);) {
        if (line.compare(0, 10, "attention ") != 0) continue;
        ++known;
        holderKnown |= line.find(vh::scsi::Hex(reinterpret_cast<const uint8_t*>("iqn.holder"), 10)) != std::string::npos;
        registrantKnown |=
            line.find(vh::scsi::Hex(reinterpret_cast<const uint8_t*>("iqn.registrant"), 14)) != std::string::npos;
    }
    EXPECT_LE(known, vh::scsi::VirtualTapeDrive::kKnownInitiators + 1);
    EXPECT_TRUE(holderKnown);
    EXPECT_TRUE(registrantKnown);
    holder->ReleaseDrive();
    // The holder still learns of the next medium.
    drive.Eject();
    drive.Insert(false);
    EXPECT_THROW(holder->rewind(), TlTapeMediaChanged);
}

TEST_F(VirtualTapeDriveTest, IdentityFromInquiryAndSettings) {
    drive.Set("vendor", "ACME");
    drive.Set("model", "ULTRA 9");
    drive.Set("serial", "SN000123");
    auto tape = drive.Open();
    EXPECT_EQ(tape->getVendor(), "ACME");
    EXPECT_EQ(tape->getModel(), "ULTRA 9");
    EXPECT_EQ(tape->getSerialNumber(), "SN000123");
    EXPECT_TRUE(tape->getTarget().isOpen());
    EXPECT_EQ(tape->getTarget().getLun(), 0);
    drive.Unset("serial");
    EXPECT_EQ(tape->getSerialNumber().substr(0, 2), "VT");
}

TEST_F(VirtualTapeDriveTest, PathsWithoutADriveGiveNoDevice) {
    UXScsiTarget none("vtape:" + site.path("nothing-here"), false);
    EXPECT_FALSE(none.isOpen());
    EXPECT_THROW(TlTapePT(none, 0), TlScsiNoDevice);
    UXScsiTarget unknown("/dev/nonexistent-tape", false);
    EXPECT_FALSE(unknown.isOpen());
    std::string out;
    EXPECT_EQ(UXScsi::convertToLegato(drive.path(), out), 0);
    EXPECT_EQ(out, drive.path());
    EXPECT_EQ(UXScsi::convertToLegato("/dev/nst97", out), -1);
    EXPECT_EQ(out, "/dev/nst97");
}

TEST_F(VirtualTapeDriveTest, WriteProtectAndWormRefuseChanges) {
    auto tape = drive.Open();
    const Bytes r = DriveRecord(64, 1);
    tape->write(r.data(), 64);
    tape->writeFileMark();
    drive.Set("write_protect", 1);
    EXPECT_THROW(tape->write(r.data(), 64), TlTapeWriteProtect);
    EXPECT_THROW(tape->writeFileMark(), TlTapeWriteProtect);
    drive.Set("write_protect", 0);

    int worm = -1;
    EXPECT_FALSE(tape->isLTOWormCartridge(worm));
    EXPECT_EQ(worm, 0);
    drive.Set("worm", 1);
    // All five tests read the medium configuration page.
    for (auto test : {&TlTapePT::isAITWormCartridge, &TlTapePT::is3592WormCartridge,
                      &TlTapePT::isSTKVolSafeWormCartridge, &TlTapePT::isDLTWormCartridge,
                      &TlTapePT::isLTOWormCartridge}) {
        worm = -1;
        EXPECT_TRUE(((*tape).*test)(worm));
        EXPECT_EQ(worm, 1);
    }
    EXPECT_FALSE(tape->convertToDLTWormCartridge(203));
    // Append only: at end of data it writes, before it nothing may be overwritten.
    EXPECT_EQ(tape->write(r.data(), 64), 64);
    tape->rewind();
    EXPECT_THROW(tape->write(r.data(), 64), TlTapeWriteProtect);
    EXPECT_THROW(tape->erase(true), TlTapeWriteProtect);
    tape->spaceToEOD();
    tape->writeFileMark();
}

TEST_F(VirtualTapeDriveTest, ScsiTwoReservationIsPerInitiatorAcrossProcesses) {
    auto tape = drive.Open("iqn.host-a");
    EXPECT_EQ(tape->ReserveDrive(), 1);
    EXPECT_EQ(tape->ReserveDrive(), 1);  // again by the holder
    const std::string path = drive.path();
    // Another process, another initiator: refused while held.
    EXPECT_EQ(InChild([&] {
                  UXScsiTarget t(path, false);
                  t.setInitiator("iqn.host-b");
                  TlTapePT other(t, 0);
                  unsigned char sense[64];
                  int checks = 0;
                  try {
                      other.ReserveDrive();
                  } catch (const TlTapeReservationConflict&) {
                      ++checks;
                  }
                  try {
                      other.testUnitReady(sense, 64);
                  } catch (const TlTapeReservationConflict&) {
                      ++checks;
                  }
                  other.ReleaseDrive();  // changes nothing for a non-holder
                  return checks == 2 ? 0 : 1;
              }),
              0);
    tape->rewind();  // still ours
    tape->ReleaseDrive();
    // Another initiator takes it (of a process that lives on: the reservation of one
    // that ended goes with it, see below).
    auto other = drive.Open("iqn.host-b");
    EXPECT_EQ(other->ReserveDrive(), 1);
    EXPECT_THROW(tape->rewind(), TlTapeReservationConflict);
    // A device reset drops it.
    tape->ResetDrive();
    tape->rewind();
}

// A process that reserved the drive and died (a job or a reader killed) has lost its
// connection, and with it its SCSI-2 reservation; a persistent reservation outlives it.
TEST_F(VirtualTapeDriveTest, TheReservationOfAProcessThatDiedIsFreedItsPersistentOneStays) {
    const std::string path = drive.path();
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent ? "persistent" : "SCSI-2");
        EXPECT_EQ(InChild([&] {
                      UXScsiTarget t(path, false);
                      t.setInitiator("iqn.killed-job");
                      TlTapePT killed(t, 0);
                      if (!persistent) return killed.ReserveDrive() == 1 ? 0 : 1;
                      killed.persistentReserveOut("", "k1", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
                      killed.persistentReserveOut("k1", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);
                      return 0;
                  }),
                  0);
        auto next = drive.Open("iqn.next-job");
        if (!persistent) {
            EXPECT_EQ(next->ReserveDrive(), 1);
            next->rewind();
            next->ReleaseDrive();
        } else {
            EXPECT_THROW(next->rewind(), TlTapeReservationConflict);
        }
    }
}

TEST_F(VirtualTapeDriveTest, PersistentReservationsKeysGenerationHolderAndPreempt) {
    auto a = drive.Open("iqn.host-a");
    auto b = drive.Open("iqn.host-b");
    uint64_t gen = 0;
    std::list<std::string> keys;
    std::list<unsigned char> bytes;
    a->persistentReserveOut("", "aaaa", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    b->persistentReserveOut("", "bbbb", TlTapePT::PR_REGISTER, TlTapePT::PR_EXCLUSIVE_ACCESS);
    a->persistReserveIn(true, gen, keys, bytes);
    EXPECT_EQ(gen, 2u);
    EXPECT_EQ(keys, (std::list<std::string>{"000000000000aaaa", "000000000000bbbb"}));
    // REGISTER with a wrong reservation key is a conflict.
    EXPECT_THROW(b->persistentReserveOut("1234", "cccc", TlTapePT::PR_REGISTER, TlTapePT::PR_EXCLUSIVE_ACCESS),
                 TlTapeReservationConflict);

    a->persistentReserveOut("aaaa", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    keys.clear();
    b->persistReserveIn(false, gen, keys, bytes);
    EXPECT_EQ(keys, (std::list<std::string>{"000000000000aaaa"}));
    EXPECT_EQ(bytes, (std::list<unsigned char>{3}));
    // Exclusive access: the other initiator may ask but not move the tape.
    EXPECT_THROW(b->rewind(), TlTapeReservationConflict);
    unsigned char sense[64];
    EXPECT_EQ(b->testUnitReady(sense, 64), 0);
    EXPECT_THROW(b->persistentReserveOut("bbbb", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS),
                 TlTapeReservationConflict);

    // Preempt: b takes the reservation; a's registration goes and a is told once.
    b->persistentReserveOut("bbbb", "aaaa", TlTapePT::PR_PREEMPT, TlTapePT::PR_EXCLUSIVE_ACCESS);
    try {
        a->testUnitReady(sense, 64);
        UXScsiSense s(sense, 64);
        EXPECT_EQ(s.key(), 6);
        EXPECT_EQ(s.asc(), 0x2A);
        EXPECT_EQ(s.ascq(), 0x03);
    } catch (const TlException& e) {
        ADD_FAILURE() << e.getMessage();
    }
    EXPECT_THROW(a->rewind(), TlTapeReservationConflict);
    keys.clear();
    bytes.clear();
    a->persistReserveIn(false, gen, keys, bytes);
    EXPECT_EQ(keys, (std::list<std::string>{"000000000000bbbb"}));
    b->rewind();
    // Release, then clear: everything goes.
    b->persistentReserveOut("bbbb", "", TlTapePT::PR_RELEASE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    b->persistentReserveOut("bbbb", "", TlTapePT::PR_CLEAR, TlTapePT::PR_EXCLUSIVE_ACCESS);
    keys.clear();
    b->persistReserveIn(true, gen, keys, bytes);
    EXPECT_TRUE(keys.empty());
}

TEST_F(VirtualTapeDriveTest, PersistentReservationSeenByAnotherProcess) {
    auto a = drive.Open("iqn.host-a");
    a->persistentReserveOut("", "a1", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    a->persistentReserveOut("a1", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    const std::string path = drive.path();
    // Settings and faults live in the site: the child's drive obeys them too.
    drive.Set("serial", "CHILD-SEES-ME");
    drive.Fail(vh::scsi::kLoadUnload, ScsiFaultKind::kBusy);
    EXPECT_EQ(InChild([&] {
                  UXScsiTarget t(path, false);
                  t.setInitiator("iqn.host-b");
                  TlTapePT b(t, 0);
                  uint64_t gen = 0;
                  std::list<std::string> keys;
                  std::list<unsigned char> bytes;
                  b.persistReserveIn(false, gen, keys, bytes);
                  if (keys != std::list<std::string>{"00000000000000a1"}) return 1;
                  if (b.getSerialNumber() != "CHILD-SEES-ME") return 3;
                  try {
                      b.load();
                      return 4;
                  } catch (const TlScsiBusy&) {
                  }
                  try {
                      b.rewind();
                      return 2;
                  } catch (const TlTapeReservationConflict&) {
                  }
                  return 0;
              }),
              0);
}

TEST_F(VirtualTapeDriveTest, TapeAlertsFromTheLogPage) {
    auto tape = drive.Open();
    EXPECT_TRUE(TlTapeAlert::areAlertsSupported(tape->getTarget()));
    {
        TlTapeAlert none(tape->getTarget());
        EXPECT_FALSE(none.isSet());
        EXPECT_STREQ(none.getMessage(), "");
    }
    drive.Set("tape_alerts", "11,22");
    TlTapeAlert alert(tape->getTarget());
    EXPECT_TRUE(alert.isSet());
    EXPECT_TRUE(alert.isSet(22));
    EXPECT_TRUE(alert.isSet(11));
    EXPECT_FALSE(alert.isSet(20));
    EXPECT_STREQ(alert.getMessage(), "TapeAlert 11: Cleaning media\nTapeAlert 22: Expired cleaning media");
    drive.Set("tape_alert_support", 0);
    EXPECT_FALSE(TlTapeAlert::areAlertsSupported(tape->getTarget()));
    drive.Set("tape_alert_support", 1);
    drive.ClearLog();
    TlTapeAlert::disableTapeAlert = true;
    EXPECT_FALSE(TlTapeAlert::areAlertsSupported(tape->getTarget()));
    EXPECT_FALSE(TlTapeAlert(tape->getTarget()).isSet());
    EXPECT_TRUE(drive.CommandBlocks().empty());
    TlTapeAlert::disableTapeAlert = false;
}

TEST_F(VirtualTapeDriveTest, CleaningCartridgeAnswersItsScriptedSequence) {
    drive.Set("cleaning", 1);
    drive.Set("cleaning_tur", "2/30/03,2/30/03,2/4/1,2/3a/0,0/0/0");
    auto tape = drive.Open();
    unsigned char sense[64];
    const int expected[][3] = {{2, 0x30, 3}, {2, 0x30, 3}, {2, 4, 1}, {2, 0x3A, 0}, {0, 0, 0}, {0, 0, 0}};
    for (const auto& e : expected) {
        tape->testUnitReady(sense, 64);
        UXScsiSense s(sense, 64);
        EXPECT_EQ(s.key(), e[0]);
        EXPECT_EQ(s.asc(), e[1]);
        EXPECT_EQ(s.ascq(), e[2]);
    }
    Bytes buf(10);
    EXPECT_THROW(tape->read(buf.data(), 10), TlTapeCleaningMediaDetected);
}

TEST_F(VirtualTapeDriveTest, FaultsFireAfterKSuccessesForNTimesAndOnlyOnTheirPage) {
    auto tape = drive.Open();
    drive.Fail(vh::scsi::kRewind, ScsiFaultKind::kBusy, 2, 2);
    tape->rewind();
    tape->rewind();
    EXPECT_THROW(tape->rewind(), TlScsiBusy);
    EXPECT_THROW(tape->rewind(), TlScsiBusy);
    tape->rewind();
    // By service action: READ KEYS fails, READ RESERVATION does not.
    drive.Fail(vh::scsi::kPersistentReserveIn, ScsiFaultKind::kReservationConflict, 0, -1, vh::scsi::kPrReadKeys);
    uint64_t gen;
    std::list<std::string> keys;
    std::list<unsigned char> bytes;
    EXPECT_THROW(tape->persistReserveIn(true, gen, keys, bytes), TlTapeReservationConflict);
    tape->persistReserveIn(false, gen, keys, bytes);
    EXPECT_THROW(tape->persistReserveIn(true, gen, keys, bytes), TlTapeReservationConflict);
    // A short transfer: the count tells, and the bytes not transferred are not handed out.
    const Bytes r = DriveRecord(100, 3);
    tape->write(r.data(), 100);
    tape->rewind();
    drive.Fail(vh::scsi::kRead6, ScsiFaultKind::kShortTransfer, 0, 1, -1, 30);
    Bytes buf(100, 0xEE);
    EXPECT_EQ(tape->read(buf.data(), 100), 70);
    EXPECT_EQ(Bytes(buf.begin() + 70, buf.end()), Bytes(30, 0xEE));
    drive.Fail(vh::scsi::kWrite6, ScsiFaultKind::kShortTransfer, 0, 1, -1, 10);
    EXPECT_EQ(tape->write(r.data(), 100), 90);
}

TEST_F(VirtualTapeDriveTest, EveryCommandEndsWithinItsTimeLimitOnTheClock) {
    auto tape = drive.Open();
    vh::clk::SetScale(0.01);  // a minute of waiting passes in well under a real second
    {
        VirtualTape::Busy busy(drive);
        tape->setCommandTimeout(60000);
        const int64_t start = vh::clk::NowMs();
        try {
            tape->rewind();
            ADD_FAILURE() << "a held drive answered";
        } catch (const TlScsiException& e) {
            EXPECT_EQ(e.getScsiStatus(), -1);
            EXPECT_NE(std::string(e.getMessage()).find("timed out"), std::string::npos);
        }
        EXPECT_GE(vh::clk::NowMs() - start, 60000);
        EXPECT_LT(vh::clk::NowMs() - start, 120000);
        tape->setCommandTimeout(50);
        unsigned char sense[64];
        EXPECT_THROW(tape->testUnitReady(sense, 64), TlScsiException);
        unsigned char cdb[6] = {0, 0, 0, 0, 0, 0};
        EXPECT_THROW(tape->sendSCSI(cdb, 6, nullptr, 0, false, false, sense, 64, 20), TlScsiException);
    }
    vh::clk::Reset();
    tape->setCommandTimeout(0);
    tape->rewind();
}

// A command another process is running on the drive goes at the real pace whatever the
// test clock's scale: a fast clock must not turn that short real wait into a time-out
// (two jobs sharing a drive failed with "did not answer within 10000 ms" when the
// clock ran 50,000 times faster). A drive held past the command's time limit still
// times out.
struct HeldDriveCase {
    const char* name;
    double scale;
    int holdMs;       // real milliseconds the drive is held
    int timeoutMs;    // the command's time limit
    bool answered;
};
void PrintTo(const HeldDriveCase& c, std::ostream* os) { *os << c.name; }

class VirtualTapeHeldDrive : public vh::test::VirtualTapeTest,
                             public ::testing::WithParamInterface<HeldDriveCase> {};

TEST_P(VirtualTapeHeldDrive, ACommandWaitsForTheOtherToEndAtTheRealPace) {
    const HeldDriveCase& c = GetParam();
    auto tape = drive.Open();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        VirtualTape::Busy busy(drive);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vh::clk::SetScale(c.scale);
    tape->setCommandTimeout(c.timeoutMs);
    bool answered = true;
    std::string why;
    try {
        tape->rewind();
    } catch (const TlScsiException& e) {
        answered = false;
        why = e.getMessage();
    }
    holder.join();
    vh::clk::Reset();
    EXPECT_EQ(c.answered, answered) << why;
    if (!c.answered) {
        EXPECT_NE(std::string::npos, why.find("timed out")) << why;
    }
    tape->setCommandTimeout(0);
    tape->rewind();
}

INSTANTIATE_TEST_SUITE_P(
    Scales, VirtualTapeHeldDrive,
    ::testing::Values(HeldDriveCase{"Scale0_00002Held100Ms", 0.00002, 100, 10000, true},
                      HeldDriveCase{"Scale0_001Held100Ms", 0.001, 100, 10000, true},
                      HeldDriveCase{"Scale0_01Held100Ms", 0.01, 100, 60000, true},
                      HeldDriveCase{"RealPaceHeld100Ms", 1.0, 100, 10000, true},
                      HeldDriveCase{"RealPaceHeldPastTheLimit", 1.0, 2000, 100, false},
                      HeldDriveCase{"FastClockHeldPastTheRealFloor", 0.00002, 2500, 10000, false}),
    [](const ::testing::TestParamInfo<HeldDriveCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualTapeDriveTest, RawCommandsLeaveTheirSense) {
    auto tape = drive.Open();
    unsigned char sense[64];
    unsigned char bad[6] = {0xC7, 0, 0, 0, 0, 0};
    EXPECT_EQ(tape->sendSCSI(bad, 6, nullptr, 0, false, false, sense, 64, 1000), 0);
    EXPECT_EQ(UXScsiSense(sense, 64).key(), 5);
    EXPECT_EQ(UXScsiSense(sense, 64).asc(), 0x20);
    unsigned char erase[6] = {0x19, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(tape->sendSCSI(erase, 6, nullptr, 0, false, false, sense, 64, 43200000), 0);
    EXPECT_EQ(UXScsiSense(sense, 64).key(), 0);
    drive.Fail(vh::scsi::kErase6, ScsiFaultKind::kBusy);
    EXPECT_EQ(tape->sendSCSI(erase, 6, nullptr, 0, false, false, sense, 64, 1000), 8);
}

}  // namespace

namespace {

std::vector<std::string> g_logLines;
void KeepLine(int level, const char* text) { g_logLines.push_back(std::to_string(level) + " " + text); }

TEST_F(VirtualTapeDriveTest, DualPathTakesTheOtherPathWhenOneFailsAndTheLogHookSeesIt) {
    UXScsi::qSetLogCallBack(&KeepLine);
    TlTapeDual dual(drive.Target(), 0);
    dual.addPath(drive.Target());
    drive.Fail(vh::scsi::kRewind, ScsiFaultKind::kTransportFailure);
    dual.rewind();  // the first path loses it, the second carries it
    drive.Fail(vh::scsi::kRewind, ScsiFaultKind::kTransportFailure, 0, 2);
    EXPECT_THROW(dual.rewind(), TlScsiException);
    UXScsi::qSetLogCallBack(nullptr);
    bool notDelivered = false, tried = false;
    for (const std::string& l : g_logLines) {
        notDelivered |= l.rfind("1 ", 0) == 0 && l.find(": 010000000000 not delivered") != std::string::npos;
        tried |= l.find("trying the path") != std::string::npos;
    }
    EXPECT_TRUE(notDelivered);
    EXPECT_TRUE(tried);
}

}  // namespace

// Where a job counts a tape file (a file mark written, or the records flushed) and
// where a medium leaves the drive, the image and the drive's state reach the disk
// before the drive answers; records alone do not sync.
namespace {

struct VtSyncCase {
    const char* name;
    std::function<void(TlTapePT&, VirtualTape&)> step;
    bool syncs;
};

}  // namespace

TEST_F(VirtualTapeDriveTest, TapeFilesAndUnloadsReachTheDiskRecordsAloneDoNot) {
    const Bytes rec = DriveRecord(4000, 9);
    const VtSyncCase cases[] = {
        {"a record", [&](TlTapePT& t, VirtualTape&) { t.write(rec.data(), int(rec.size())); }, false},
        {"a file mark", [](TlTapePT& t, VirtualTape&) { t.writeFileMark(); }, true},
        {"a flush without marks",
         [](TlTapePT& t, VirtualTape&) {
             unsigned char flush[6] = {0x10, 0, 0, 0, 0, 0};
             unsigned char sense[64];
             EXPECT_EQ(0, t.sendSCSI(flush, 6, nullptr, 0, false, false, sense, 64, 60000));
         },
         true},
        {"an unload", [](TlTapePT& t, VirtualTape&) { t.unload(); }, true},
        {"a medium put into its slot",
         [](TlTapePT&, VirtualTape& d) {
             std::string error;
             auto drive = vh::scsi::VirtualTapeDrive::Open(d.folder(), error);
             ASSERT_TRUE(drive && drive->OperatorUnloadTo(d.folder() + "/../slot.img", error)) << error;
         },
         true},
    };
    for (const VtSyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto tape = drive.Open();
        try {
            tape->rewind();
        } catch (const TlTapeMediaChanged&) {  // the medium the case before put in
            tape->rewind();
        }
        tape->write(rec.data(), int(rec.size()));
        const uint64_t before = vh::scsi::VirtualTapeDrive::Syncs();
        c.step(*tape, drive);
        if (c.syncs)
            EXPECT_LT(before, vh::scsi::VirtualTapeDrive::Syncs());
        else
            EXPECT_EQ(before, vh::scsi::VirtualTapeDrive::Syncs());
        tape.reset();
        drive.Insert(true);
    }
}
