// The virtual drive in its early-warning zone: every write and file mark there completes
// and reports early warning; with a partial transfer set, a write that reaches the zone
// puts only part of its bytes on the medium and reports the rest as its residue.
#include <gtest/gtest.h>

#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "tests/support/TapeSiteFixture.h"
#include "tests/support/VirtualTapeFixture.h"

using vh::test::TapeFileImage;
using vh::test::VirtualTape;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes WarningRecord(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 5);
    return b;
}

// Every entry on the virtual medium takes 12 bytes besides its data.
constexpr int kEntry = 12;

class VirtualTapeEarlyWarningTest : public vh::test::VirtualTapeTest {};

TEST_F(VirtualTapeEarlyWarningTest, VariableRecordsAreCutAtTheZoneAndTheResidueReported) {
    drive.Set("early_warning", 1000);
    drive.Set("early_warning_partial", 300);
    auto tape = drive.Open();
    tape->setBlockSize(0);
    const Bytes a = WarningRecord(500, 1), b = WarningRecord(600, 2);
    struct Step {
        const char* what;
        const Bytes* data;
        size_t from, length;  // the bytes of `data` handed to the drive
        int written;
        bool logicalEnd;
    } steps[] = {
        {"before the zone: whole", &a, 0, 500, 500, false},
        {"reaching the zone with more than the partial size: its first 300 bytes", &b, 0, 600, 300, true},
        {"the rest, no more than the partial size: whole, early warning again", &b, 300, 300, 300, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(tape->write(s.data->data() + s.from, int(s.length)), s.written);
        EXPECT_EQ(tape->isLogicalEOT(), s.logicalEnd);
    }
    // A file mark in the zone is written and reports early warning, without an exception.
    EXPECT_NO_THROW(tape->writeFileMark());
    EXPECT_TRUE(tape->isLogicalEOT());

    const std::vector<TapeFileImage> files = vh::test::ReadWholeTape(drive);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].marked);
    ASSERT_EQ(files[0].records.size(), 3u);
    EXPECT_EQ(files[0].records[0], a);
    EXPECT_EQ(files[0].records[1], Bytes(b.begin(), b.begin() + 300));
    EXPECT_EQ(files[0].records[2], Bytes(b.begin() + 300, b.end()));
}

TEST_F(VirtualTapeEarlyWarningTest, ARecordLongerThanThePartialSizeIsCutEveryTime) {
    drive.Set("early_warning", 0);
    drive.Set("early_warning_partial", 100);
    auto tape = drive.Open();
    tape->setBlockSize(0);
    const Bytes r = WarningRecord(250, 3);
    EXPECT_EQ(tape->write(r.data(), 250), 100);
    EXPECT_TRUE(tape->isLogicalEOT());
    EXPECT_EQ(tape->write(r.data() + 100, 150), 100) << "a second early warning on the rest";
    EXPECT_TRUE(tape->isLogicalEOT());
    EXPECT_EQ(tape->write(r.data() + 200, 50), 50);
    const std::vector<TapeFileImage> files = vh::test::ReadWholeTape(drive);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].records.size(), 3u);
    EXPECT_EQ(files[0].records[1], Bytes(r.begin() + 100, r.begin() + 200));
}

TEST_F(VirtualTapeEarlyWarningTest, FixedBlocksKeepTheWholeBlocksOfThePartialSize) {
    drive.Set("early_warning", 5 * (100 + kEntry) + 1);
    drive.Set("early_warning_partial", 250);
    auto tape = drive.Open();
    tape->setBlockSize(100);
    Bytes five(500);
    for (size_t i = 0; i < five.size(); ++i) five[i] = uint8_t(i / 100 + 1);
    EXPECT_EQ(tape->write(five.data(), 500), 500);
    EXPECT_FALSE(tape->isLogicalEOT());
    EXPECT_EQ(tape->write(five.data(), 500), 200) << "two whole blocks of the 250 bytes";
    EXPECT_TRUE(tape->isLogicalEOT());
    int position = -1;
    tape->readPosition(position);
    EXPECT_EQ(position, 7);
}

TEST_F(VirtualTapeEarlyWarningTest, WithoutAPartialSizeTheZoneTakesWholeTransfers) {
    drive.Set("early_warning", 0);
    auto tape = drive.Open();
    tape->setBlockSize(0);
    const Bytes r = WarningRecord(4096, 4);
    EXPECT_EQ(tape->write(r.data(), 4096), 4096);
    EXPECT_TRUE(tape->isLogicalEOT());
    drive.Unset("early_warning");
    EXPECT_EQ(tape->write(r.data(), 4096), 4096);
    EXPECT_FALSE(tape->isLogicalEOT());
    tape->writeFileMark();
    EXPECT_FALSE(tape->isLogicalEOT());
}

}  // namespace
