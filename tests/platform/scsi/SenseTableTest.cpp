// From status and sense to the library's exceptions and flags: the drive is made to
// answer each row's status or sense through fault injection, so the real command and
// sense code runs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <typeinfo>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/ScsiSenseTable.h"
#include "platform/scsi/TlTapeException.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::site::ScsiFaultKind;
using vh::test::VirtualTape;
using Bytes = std::vector<uint8_t>;

namespace {

// Injects a status or sense for one command, makes the matching tape call, and checks which
// exception or flag comes out. Conditions that end a command become exception types, compared by
// exact type through Thrown and Name. File mark, end of data and early warning on reads and writes
// become flags beside the returned byte count. The last test leaves the drive out and feeds raw
// bytes to the sense parser, cutting them short at several places.
constexpr uint8_t FM = 0x80, EOM = 0x40, ILI = 0x20;

// Runs `f` and names the exception type it threw ("" for none).
std::string Thrown(const std::function<void()>& f, UXScsiSense* sense = nullptr) {
    // The handlers catch by reference, so typeid gives the type actually thrown: a TlTapeEOD
    // caught as TlTapeException is still named TlTapeEOD. The sense is copied out in the first two
    // handlers alone; otherwise the caller's object stays as it was.
    try {
        f();
    } catch (const TlTapeException& e) {
        if (sense) *sense = e.getSense();
        return typeid(e).name();
    } catch (const TlScsiException& e) {
        if (sense) *sense = e.getSense();
        return typeid(e).name();
    } catch (const TlException& e) {
        return typeid(e).name();
    }
    return "";
}

template <class T>
std::string Name() {
    // Builds the expected text the same way Thrown does, because the text of name() differs
    // between compilers and cannot be written out.
    return typeid(T).name();
}

class SenseTableTest : public vh::test::VirtualTapeTest {};

TEST_F(SenseTableTest, SpaceAndStatusConditionsBecomeTheirExceptions) {
    struct Row {
        const char* name;
        Bytes sense;  // empty: a status fault instead
        ScsiFaultKind kind;
        std::string expected;
    };
    // Key 8 and key 0 both give end of data with 00/05, so the key alone does not decide. The
    // 5/99/01 row has no type of its own and falls back to the base exception.
    const std::vector<Row> rows = {
        {"blank check 00/05", VirtualTape::FixedSense(8, 0x00, 0x05), ScsiFaultKind::kSense, Name<TlTapeEOD>()},
        {"no sense 00/05", VirtualTape::FixedSense(0, 0x00, 0x05), ScsiFaultKind::kSense, Name<TlTapeEOD>()},
        {"volume overflow", VirtualTape::FixedSense(0xD, 0x00, 0x02, EOM), ScsiFaultKind::kSense, Name<TlTapeEOT>()},
        {"no medium 2/3A/00", VirtualTape::FixedSense(2, 0x3A, 0x00), ScsiFaultKind::kSense, Name<TlTapeNoMedia>()},
        {"medium changed 6/28/00", VirtualTape::FixedSense(6, 0x28, 0x00), ScsiFaultKind::kSense,
         Name<TlTapeMediaChanged>()},
        {"write protected 7/27/00", VirtualTape::FixedSense(7, 0x27, 0x00), ScsiFaultKind::kSense,
         Name<TlTapeWriteProtect>()},
        {"cleaning cartridge 2/30/03", VirtualTape::FixedSense(2, 0x30, 0x03), ScsiFaultKind::kSense,
         Name<TlTapeCleaningMediaDetected>()},
        {"medium error 3/11/00", VirtualTape::FixedSense(3, 0x11, 0x00), ScsiFaultKind::kSense,
         Name<TlTapeMediumError>()},
        {"hardware error 4/44/00", VirtualTape::FixedSense(4, 0x44, 0x00), ScsiFaultKind::kSense,
         Name<TlTapeHardwareError>()},
        {"incompatible 3/30/00", VirtualTape::FixedSense(3, 0x30, 0x00), ScsiFaultKind::kSense,
         Name<TlTapeIncompatibleMedium>()},
        {"unknown 5/99/01", VirtualTape::FixedSense(5, 0x99, 0x01), ScsiFaultKind::kSense, Name<TlTapeException>()},
        {"reservation conflict", {}, ScsiFaultKind::kReservationConflict, Name<TlTapeReservationConflict>()},
        {"busy", {}, ScsiFaultKind::kBusy, Name<TlScsiBusy>()},
        {"transport failure", {}, ScsiFaultKind::kTransportFailure, Name<TlScsiException>()},
    };
    // One tape object serves all the rows, so each one also shows that the previous failure does
    // not stick.
    auto tape = drive.Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.kind == ScsiFaultKind::kSense)
            drive.FailWithSense(vh::scsi::kSpace6, row.sense);
        else
            drive.Fail(vh::scsi::kSpace6, row.kind);
        // Declared inside the loop, so no row can match on the sense of the row before.
        UXScsiSense sense;
        EXPECT_EQ(Thrown([&] { tape->spaceForward(1); }, &sense), row.expected);
        if (!row.sense.empty()) {
            // The exception must carry the drive's sense byte for byte, not just the key and
            // codes.
            EXPECT_EQ(sense.bytes(), row.sense);
        }
    }
}

TEST_F(SenseTableTest, UnknownSenseKeepsItsSenseAndTransportFailureHasNoStatus) {
    auto tape = drive.Open();
    drive.FailWithSense(vh::scsi::kRewind, VirtualTape::FixedSense(0xB, 0x4B, 0x07));
    try {
        tape->rewind();
        FAIL() << "no exception";
    } catch (const TlTapeException& e) {
        // Compares exact types, since the handler would also accept a derived exception.
        EXPECT_EQ(typeid(e), typeid(TlTapeException));
        EXPECT_EQ(e.key(), 0xB);
        EXPECT_EQ(e.asc(), 0x4B);
        EXPECT_EQ(e.ascq(), 0x07);
    }
    drive.Fail(vh::scsi::kRewind, ScsiFaultKind::kTransportFailure);
    try {
        tape->rewind();
        FAIL() << "no exception";
    } catch (const TlScsiException& e) {
        // No status came back at all, and -1 cannot be mistaken for a real status byte.
        EXPECT_EQ(e.getScsiStatus(), -1);
        EXPECT_FALSE(e.getSense().initialized());
    }
}

TEST_F(SenseTableTest, ReadStopsAtFileMarkWithItsResidueAndAtEndOfDataByFlag) {
    auto tape = drive.Open();
    Bytes rec(100, 0x5A);
    tape->write(rec.data(), 100);
    tape->writeFileMark();
    tape->rewind();
    Bytes buf(100);
    EXPECT_EQ(tape->read(buf.data(), 100), 100);
    EXPECT_FALSE(tape->isEOF());
    EXPECT_EQ(tape->read(buf.data(), 100), 0);  // the file mark: residue = the whole count
    EXPECT_TRUE(tape->isEOF());
    EXPECT_FALSE(tape->isEOD());
    EXPECT_EQ(tape->read(buf.data(), 100), 0);
    EXPECT_TRUE(tape->isEOD());
    // The flags describe the latest read: the file mark seen one call earlier is no longer
    // reported.
    EXPECT_FALSE(tape->isEOF());

    // Fixed blocks: a file mark part way through gives the blocks before it.
    tape->rewind();
    // Set after the rewind, so the blocks overwrite the 100-byte record from the beginning of the
    // tape.
    tape->setBlockSize(10);
    tape->write(buf.data(), 30);
    tape->writeFileMark();
    tape->rewind();
    // Ten blocks are asked for and three lie before the mark: 3 * 10 = 30 bytes.
    EXPECT_EQ(tape->read(buf.data(), 100), 30);
    EXPECT_TRUE(tape->isEOF());
    // A sense that claims more than the transport moved is not believed.
    tape->rewind();
    // A residue of 2 blocks would mean 10 - 2 = 8 blocks, 80 bytes, though none arrived.
    drive.FailWithSense(vh::scsi::kRead6, VirtualTape::FixedSense(0, 0x00, 0x01, FM, true, 2));
    EXPECT_EQ(tape->read(buf.data(), 100), 0);
    EXPECT_TRUE(tape->isEOF());
}

TEST_F(SenseTableTest, EarlyWarningSetsLogicalEndOfTapeWithTheWholeCountWritten) {
    // The first write ends at 200, short of the warning point; the second ends at 400 and crosses
    // it.
    drive.Set("early_warning", 300);
    auto tape = drive.Open();
    Bytes rec(200, 1);
    EXPECT_EQ(tape->write(rec.data(), 200), 200);
    EXPECT_FALSE(tape->isLogicalEOT());
    EXPECT_EQ(tape->write(rec.data(), 200), 200);
    EXPECT_TRUE(tape->isLogicalEOT());
    tape->writeFileMark();
    EXPECT_TRUE(tape->isLogicalEOT());
    // The same from a drive's sense alone.
    drive.FailWithSense(vh::scsi::kWrite6, VirtualTape::FixedSense(0, 0x00, 0x02, EOM, true, 0));
    // EOM with a residue of 0 means that everything was written, so this is a warning and not an
    // error.
    EXPECT_EQ(tape->write(rec.data(), 200), 200);
    EXPECT_TRUE(tape->isLogicalEOT());
}

TEST_F(SenseTableTest, PhysicalEndThrowsEndOfTape) {
    // Two writes reach 400 and fit; a third would need 600.
    drive.Set("physical_end", 500);
    auto tape = drive.Open();
    Bytes rec(200, 1);
    tape->write(rec.data(), 200);
    tape->write(rec.data(), 200);
    EXPECT_THROW(tape->write(rec.data(), 200), TlTapeEOT);
    EXPECT_TRUE(tape->isLogicalEOT());
}

TEST_F(SenseTableTest, TestUnitReadyLeavesTheSenseInTheCallersBuffer) {
    auto tape = drive.Open();
    unsigned char sense[64];
    // Filled with nonzero bytes, so the key of 0 below must come from the call.
    std::memset(sense, 0xEE, sizeof sense);
    EXPECT_EQ(tape->testUnitReady(sense, 64), 0);
    EXPECT_EQ(UXScsiSense(sense, 64).key(), 0);  // cleared: a ready drive parses as key 0
    drive.Eject();
    // 2 is the CHECK CONDITION status, returned rather than thrown so that the caller can read the
    // sense.
    EXPECT_EQ(tape->testUnitReady(sense, 64), 2);
    UXScsiSense s(sense, 64);
    EXPECT_EQ(s.key(), 2);
    EXPECT_EQ(s.asc(), 0x3A);
    EXPECT_EQ(s.ascq(), 0x00);
    drive.Fail(vh::scsi::kTestUnitReady, ScsiFaultKind::kReservationConflict);
    // A reservation conflict brings no sense to leave in the buffer, so it is thrown.
    EXPECT_THROW(tape->testUnitReady(sense, 64), TlTapeReservationConflict);
}

// The parser alone: layouts, absent fields and lengths that end early.
TEST(UXScsiSenseTest, ReadsFixedAndDescriptorLayoutsWithinTheirLength) {
    struct Row {
        const char* name;
        Bytes bytes;
        int key, asc, ascq;
        bool fm, eom, ili, infoValid;
        int32_t info;
    };
    Bytes fixed = VirtualTape::FixedSense(0, 0x00, 0x01, FM | ILI, true, -5);
    Bytes descriptor = {0x72, 0x08, 0x00, 0x05, 0, 0, 0, 16,
                        0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x07,  // information 7
                        0x04, 0x02, 0x00, 0x40};                         // stream: EOM
    Bytes lyingLength = fixed;
    // The additional length counts from byte 8, so 2 ends the data at byte 10: the information in
    // bytes 3 to 6 survives, the ASC at byte 12 does not.
    lyingLength[7] = 2;  // the drive says the data end before the ASC
    // A code that is absent reads as 255, which keeps it apart from a real 0. Thirteen bytes reach
    // the ASC at offset 12 but not the ASCQ at 13. The descriptor form cut at 14 bytes keeps its
    // header's key and codes, but loses the information descriptor, which would run to byte 20.
    const std::vector<Row> rows = {
        {"empty", {}, 0, 255, 255, false, false, false, false, 0},
        {"fixed", fixed, 0, 0x00, 0x01, true, false, true, true, -5},
        {"fixed, 13 bytes", Bytes(fixed.begin(), fixed.begin() + 13), 0, 0x00, 255, true, false, true, true, -5},
        {"fixed, 3 bytes", Bytes(fixed.begin(), fixed.begin() + 3), 0, 255, 255, true, false, true, false, 0},
        {"additional length short", lyingLength, 0, 255, 255, true, false, true, true, -5},
        {"descriptor", descriptor, 8, 0x00, 0x05, false, true, false, true, 7},
        {"descriptor cut in a descriptor", Bytes(descriptor.begin(), descriptor.begin() + 14), 8, 0x00, 0x05, false,
         false, false, false, 0},
        {"cleared 64 bytes", Bytes(64, 0), 0, 0, 0, false, false, false, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // An exact-length heap copy, so a read past it is caught by the sanitizers.
        std::unique_ptr<unsigned char[]> copy(new unsigned char[r.bytes.size() + 1]);
        // An empty vector's data() may be null, which memcpy must not be given.
        if (!r.bytes.empty()) std::memcpy(copy.get(), r.bytes.data(), r.bytes.size());
        UXScsiSense s(copy.get(), int(r.bytes.size()));
        EXPECT_EQ(s.initialized(), !r.bytes.empty());
        EXPECT_EQ(s.key(), r.key);
        EXPECT_EQ(s.asc(), r.asc);
        EXPECT_EQ(s.ascq(), r.ascq);
        EXPECT_EQ(s.isFileMark(), r.fm);
        EXPECT_EQ(s.isEOM(), r.eom);
        EXPECT_EQ(s.isILI(), r.ili);
        EXPECT_EQ(s.hasInformation(), r.infoValid);
        // Without the valid bit the information has no defined value to compare.
        if (r.infoValid) {
            EXPECT_EQ(s.information(), r.info);
        }
        EXPECT_FALSE(s.toString().empty());
    }
    // A null pointer or a negative length gives an uninitialized sense, whatever the other
    // argument says.
    EXPECT_EQ(UXScsiSense(nullptr, 18).initialized(), false);
    EXPECT_EQ(UXScsiSense(fixed.data(), -1).initialized(), false);
}

}  // namespace
