// What each library call puts on the wire, read back from the virtual drive's command
// log: the tape object's calls in a table, each with the command block it must send.
#include <gtest/gtest.h>

#include <functional>
#include <list>

#include "platform/scsi/TlTapeException.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::test::VirtualTape;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the bytes that leave the tape object rather than what the drive does with them. One table
// runs single calls through Sent, which opens a tape object on the shared drive, empties the log,
// makes the call and hands back what was logged. Persistent reserve out gets its own test because
// its keys travel in the data sent after the command block. The last test turns the log round: a
// refused argument must leave it empty.
class CommandBlockTest : public vh::test::VirtualTapeTest {
protected:
    // Runs `call` and answers the command blocks it sent (after the tape object's own
    // INQUIRY at construction).
    std::vector<Bytes> Sent(const std::function<void(TlTapePT&)>& call) {
        // The tape object is new for each call, but the drive is the fixture's and keeps its
        // state, so rows are not independent: the variable-length rows stand before those that set
        // a block size of 512.
        auto tape = drive.Open();
        drive.ClearLog();
        call(*tape);
        return drive.CommandBlocks();
    }
};

struct CdbRow {
    const char* name;
    std::function<void(TlTapePT&)> call;
    Bytes expected;  // the last command block the call sent
};

// Numbers lie high byte first in bytes 2 to 4: 70000 is 0x011170, and a backward count goes out as
// 24-bit two's complement, so 2 back is FF FF FE. In fixed mode the count is in blocks: 1536 / 512
// = 3. The spacing rows swallow the exceptions they may meet, as only the block sent matters.
TEST_F(CommandBlockTest, EachCallSendsItsStandardCommandBlock) {
    // Spacing needs file marks to cross: write 524290 file marks would be slow, so the
    // large counts are checked on a drive that simply reports end of data.
    const std::vector<CdbRow> rows = {
        {"rewind", [](TlTapePT& t) { t.rewind(); }, {0x01, 0, 0, 0, 0, 0}},
        {"space forward 5", [](TlTapePT& t) { try { t.spaceForward(5); } catch (const TlTapeEOD&) {} },
         {0x11, 0x01, 0x00, 0x00, 0x05, 0}},
        {"space backward 2", [](TlTapePT& t) { try { t.spaceBackward(2); } catch (const TlTapeException&) {} },
         {0x11, 0x01, 0xFF, 0xFF, 0xFE, 0}},
        {"space forward 0", [](TlTapePT& t) { t.spaceForward(0); }, {0x11, 0x01, 0, 0, 0, 0}},
        {"space forward 524287", [](TlTapePT& t) { try { t.spaceForward(524287); } catch (const TlTapeEOD&) {} },
         {0x11, 0x01, 0x07, 0xFF, 0xFF, 0}},
        {"space to end of data", [](TlTapePT& t) { t.spaceToEOD(); }, {0x11, 0x03, 0, 0, 0, 0}},
        {"file mark, not synchronous", [](TlTapePT& t) { t.writeFileMark(); }, {0x10, 0x01, 0, 0, 1, 0}},
        {"file mark, synchronous", [](TlTapePT& t) { t.setSyncWFM(true); t.writeFileMark(); },
         {0x10, 0x00, 0, 0, 1, 0}},
        {"variable write of 1000 bytes", [](TlTapePT& t) { Bytes b(1000, 7); t.write(b.data(), 1000); },
         {0x0A, 0x00, 0x00, 0x03, 0xE8, 0}},
        {"variable read of 70000 bytes",
         [](TlTapePT& t) { Bytes b(70000); t.read(b.data(), 70000); }, {0x08, 0x00, 0x01, 0x11, 0x70, 0}},
        {"fixed write of 3 blocks of 512",
         [](TlTapePT& t) { t.setBlockSize(512); Bytes b(1536, 1); t.write(b.data(), 1536); },
         {0x0A, 0x01, 0, 0, 3, 0}},
        {"fixed read of 2 blocks of 512",
         [](TlTapePT& t) { t.setBlockSize(512); Bytes b(1024); t.read(b.data(), 1024); }, {0x08, 0x01, 0, 0, 2, 0}},
        {"reserve", [](TlTapePT& t) { t.ReserveDrive(); }, {0x16, 0, 0, 0, 0, 0}},
        {"release", [](TlTapePT& t) { t.ReleaseDrive(); }, {0x17, 0, 0, 0, 0, 0}},
        {"serial number", [](TlTapePT& t) { t.getSerialNumber(); }, {0x12, 0x01, 0x80, 0x00, 0xFF, 0}},
        {"unload", [](TlTapePT& t) { t.unload(); }, {0x1B, 0, 0, 0, 0, 0}},
        {"load", [](TlTapePT& t) { t.load(); }, {0x1B, 0, 0, 0, 1, 0}},
        {"read position", [](TlTapePT& t) { int p; t.readPosition(p); }, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"read keys",
         [](TlTapePT& t) { uint64_t g; std::list<std::string> k; std::list<unsigned char> b;
                           // The four results are thrown away; the row pins the allocation length
                           // in bytes 7 and 8, 0x2000 = 8192.
                           t.persistReserveIn(true, g, k, b); },
         {0x5E, 0x00, 0, 0, 0, 0, 0, 0x20, 0x00, 0}},
    };
    for (const CdbRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<Bytes> sent = Sent(row.call);
        // Must stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(sent.empty());
        // Earlier blocks are not compared, so a call may send others first.
        EXPECT_EQ(sent.back(), row.expected);
    }
}

TEST_F(CommandBlockTest, PersistentReserveOutCarriesTypeThreeAndBothKeys) {
    auto tape = drive.Open();
    // Another initiator's registration for the preempt to name.
    drive.Open("iqn.other")->persistentReserveOut("", "abc", TlTapePT::PR_REGISTER, TlTapePT::PR_EXCLUSIVE_ACCESS);
    // Cleared after the other registration, so that the log holds just the three commands below.
    drive.ClearLog();
    // The order matters: a key has to be registered before a reserve or a preempt can name it as
    // its own.
    tape->persistentReserveOut("", "1122334455667788", TlTapePT::PR_REGISTER_IGNORE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    tape->persistentReserveOut("1122334455667788", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS);
    tape->persistentReserveOut("1122334455667788", "abc", TlTapePT::PR_PREEMPT, TlTapePT::PR_EXCLUSIVE_ACCESS);
    const auto log = drive.Commands();
    ASSERT_EQ(log.size(), 3u);
    // Byte 1 is the service action (6, 1, 4), byte 2 the type and byte 8 the length of the
    // parameter list.
    const Bytes cdbs[3] = {{0x5F, 0x06, 0x03, 0, 0, 0, 0, 0, 24, 0},
                           {0x5F, 0x01, 0x03, 0, 0, 0, 0, 0, 24, 0},
                           {0x5F, 0x04, 0x03, 0, 0, 0, 0, 0, 24, 0}};
    const Bytes key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    // A short key is right-aligned: "abc" is 0x0ABC, so six zero bytes come before 0A BC.
    const Bytes zero(8, 0), abc = {0, 0, 0, 0, 0, 0, 0x0A, 0xBC};
    // Each pair is the reservation key, then the service action key; an empty text travels as
    // eight zero bytes.
    const Bytes keys[3][2] = {{zero, key}, {key, zero}, {key, abc}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log[i].cdb, cdbs[i]);
        ASSERT_EQ(log[i].dataOutLength, 24u);
        ASSERT_EQ(log[i].dataOut.size(), 24u);
        EXPECT_EQ(Bytes(log[i].dataOut.begin(), log[i].dataOut.begin() + 8), keys[i][0]);
        EXPECT_EQ(Bytes(log[i].dataOut.begin() + 8, log[i].dataOut.begin() + 16), keys[i][1]);
        EXPECT_EQ(Bytes(log[i].dataOut.begin() + 16, log[i].dataOut.end()), Bytes(8, 0));
    }
}

TEST_F(CommandBlockTest, CountsThatDoNotFitTheirFieldAreRefusedBeforeAnythingIsSent) {
    auto tape = drive.Open();
    drive.ClearLog();
    // One more than the largest signed 24-bit count, 0x7FFFFF; in the field it would read as a
    // negative one.
    EXPECT_THROW(tape->spaceForward(0x800000), TlTapeException);
    EXPECT_THROW(tape->spaceForward(-1), TlTapeException);
    // Seventeen digits, one more than eight bytes can hold.
    EXPECT_THROW(tape->persistentReserveOut("12345678901234567", "", TlTapePT::PR_RESERVE,
                                            TlTapePT::PR_EXCLUSIVE_ACCESS),
                 TlTapeException);
    EXPECT_THROW(tape->persistentReserveOut("not-hexadecimal", "", TlTapePT::PR_RESERVE, TlTapePT::PR_EXCLUSIVE_ACCESS),
                 TlTapeException);
    Bytes big(16);
    // The buffer is real, so the length alone is at fault.
    EXPECT_THROW(tape->write(big.data(), -1), TlTapeInvalidBufferLength);
    EXPECT_TRUE(drive.CommandBlocks().empty());
}

}  // namespace
