// File-mark bookkeeping of the front end on the virtual drive: which positioning
// commands an absolute seek sends for a trusted and an untrusted position, what a
// failed move, a read over a file mark, written marks and unloads do to the count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "tests/support/TapeDriveFixture.h"
#include "tests/support/TapeFiles.h"

using vh::test::Cdb6Count;
using vh::test::DriveProbe;
using vh::test::TapeFiles;
namespace cdb = vh::scsi;

namespace {

class TapeDrivePositionTest : public vh::test::TapeDriveTest {
protected:
    // Nine files of two records, each closed by a file mark.
    void SetUp() override {
        files = TapeFiles::Write(drive, std::vector<std::vector<size_t>>(9, std::vector<size_t>(2, kRecord)), true);
    }

    // The moving commands the drive received, as "REWIND" and "SPACE <count>", oldest first.
    std::vector<std::string> Moves() const {
        std::vector<std::string> out;
        for (const auto& c : drive.CommandBlocks()) {
            if (c.empty()) continue;
            if (c[0] == cdb::kRewind) out.push_back("REWIND");
            if (c[0] == cdb::kSpace6)
                out.push_back("SPACE " + std::to_string(Cdb6Count(c)) + ((c[1] & 7) == cdb::kSpaceFilemarks ? "" : "?"));
        }
        return out;
    }
    int TapePosition(TLScsiTapeDrive& d) {
        int p = -1;
        EXPECT_EQ(d.ReadTapePosition(p), 0);
        return p;
    }

    static constexpr size_t kRecord = 64;
    TapeFiles files;
};

// A seek from an untrusted position rewinds first; from a trusted one it moves
// relatively, also by zero marks. Each file is two records and a mark.
TEST_F(TapeDrivePositionTest, SeekMovesFromWhatItTrusts) {
    struct Row {
        const char* what;
        long start;  // -1: not trusted (the tape itself stands at the beginning)
        unsigned long target;
        std::vector<std::string> moves;
        int position;  // records and marks from the beginning of tape
    };
    const Row rows[] = {
        {"untrusted", -1, 5, {"REWIND", "SPACE 5"}, 15},
        {"trusted at 7", 7, 5, {"SPACE -2"}, 17},  // backwards the head stops before the mark
        {"trusted at 5", 5, 5, {"SPACE 0"}, 15},
        {"trusted at 2", 2, 6, {"SPACE 4"}, 18},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto d = Drive(0, -1);
        if (row.start >= 0) {
            ASSERT_EQ(d->seekToFileMark(static_cast<unsigned long>(row.start)), 0);
            ASSERT_EQ(DriveProbe::Mark(*d), row.start);
        }
        drive.ClearLog();
        EXPECT_EQ(d->seekToFileMark(row.target), 0);
        EXPECT_EQ(Moves(), row.moves);
        EXPECT_EQ(DriveProbe::Mark(*d), static_cast<long long>(row.target));
        EXPECT_TRUE(DriveProbe::Known(*d));
        EXPECT_EQ(TapePosition(*d), row.position);
    }
}

// Counts of 524288 and more are refused before anything reaches the drive, and leave
// the bookkeeping alone; one less still goes to the drive.
TEST_F(TapeDrivePositionTest, HugeFileMarkCountsAreRefused) {
    auto d = Drive(0, 4);
    drive.ClearLog();
    EXPECT_EQ(d->forwardFileMark(524288), 4);
    EXPECT_EQ(DriveProbe::LastError(*d), 103);
    EXPECT_EQ(DriveProbe::LastErrorText(*d), "TLScsiTapeDrive::forwardFileMark() fileMarkNum is invalid.");
    EXPECT_EQ(d->backwardFileMark(0x7FFFFFFF), 4);
    EXPECT_EQ(DriveProbe::LastErrorText(*d), "TLScsiTapeDrive::backwardFileMark() fileMarkNum is invalid.");
    EXPECT_TRUE(drive.CommandBlocks().empty());
    EXPECT_EQ(DriveProbe::Mark(*d), 4);
    EXPECT_TRUE(DriveProbe::Known(*d));

    EXPECT_NE(d->forwardFileMark(524287), 0) << "beyond the nine marks on the tape";
    EXPECT_EQ(Moves(), std::vector<std::string>{"SPACE 524287"});
    EXPECT_FALSE(DriveProbe::Known(*d));
}

// A move that fails leaves the count untrusted, so the next seek starts from the
// beginning of the tape instead of moving relatively from a wrong number.
TEST_F(TapeDrivePositionTest, FailedMoveMakesTheNextSeekRewind) {
    auto d = Drive(0, -1);
    ASSERT_EQ(d->seekToFileMark(3), 0);
    drive.FailWithSense(cdb::kSpace6, vh::test::VirtualTape::FixedSense(3, 0x3B, 0x00));
    EXPECT_EQ(d->forwardFileMark(2), 1);
    EXPECT_EQ(DriveProbe::LastError(*d), 843);
    EXPECT_FALSE(DriveProbe::Known(*d));
    drive.ClearLog();
    EXPECT_EQ(d->seekToFileMark(4), 0);
    EXPECT_EQ(Moves(), (std::vector<std::string>{"REWIND", "SPACE 4"}));
    EXPECT_EQ(TapePosition(*d), 12);

    // A failing rewind ends the seek with the rewind's error and sends no SPACE.
    DriveProbe::Known(*d) = false;
    drive.FailWithSense(cdb::kRewind, vh::test::VirtualTape::FixedSense(4, 0x44, 0x00));
    drive.ClearLog();
    EXPECT_EQ(d->seekToFileMark(2), 1);
    EXPECT_EQ(DriveProbe::LastError(*d), 764);
    EXPECT_EQ(Moves(), std::vector<std::string>{"REWIND"});
}

// Reading into a file mark counts the mark, trusted or not; written marks count too.
TEST_F(TapeDrivePositionTest, ReadOverMarkAndWrittenMarksAdvanceTheCount) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        auto d = Drive(0, -1);
        ASSERT_EQ(d->seekToFileMark(1), 0);
        DriveProbe::Known(*d) = trusted;
        unsigned char buf[kRecord];
        unsigned long got = 99;
        EXPECT_EQ(d->read(buf, kRecord, got), 0);
        EXPECT_EQ(got, kRecord);
        EXPECT_EQ(d->read(buf, kRecord, got), 0);
        EXPECT_EQ(d->read(buf, kRecord, got), 3) << "the mark after the second record";
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(DriveProbe::LastError(*d), 786);
        EXPECT_EQ(DriveProbe::Mark(*d), 2);
        EXPECT_EQ(DriveProbe::Known(*d), trusted);
    }
    auto d = Drive(0, -1);
    ASSERT_EQ(d->seekToFileMark(9), 0);
    DriveProbe::Known(*d) = false;
    EXPECT_EQ(d->writeFileMark(2), 0);
    EXPECT_EQ(DriveProbe::Mark(*d), 11);
    EXPECT_FALSE(DriveProbe::Known(*d)) << "writing marks does not make the count trusted";
}

// Nothing is logged per block: reads and writes run once per volume block.
TEST_F(TapeDrivePositionTest, TransfersWriteNoCallLine) {
    auto d = Drive(0, -1);
    ASSERT_EQ(d->seekToFileMark(9), 0);
    log.clear();
    const std::vector<unsigned char> block(kRecord, 0x5A);
    unsigned long put = 0;
    EXPECT_EQ(d->write(block.data(), block.size(), put), 0);
    EXPECT_EQ(put, kRecord);
    EXPECT_EQ(log.count("TLScsiTapeDrive::"), 0u);
}

// The skip bit spares the drive an unload; afterwards the count is never trusted.
TEST_F(TapeDrivePositionTest, UnloadSkipBitAndTrust) {
    auto d = Drive(0, 0);
    TLScsiTapeDrive::SetGoblalFlag(TLScsiTapeDrive::kFlagSkipUnloads, true);
    drive.ClearLog();
    EXPECT_EQ(d->unload(), 0);
    EXPECT_TRUE(drive.CommandBlocks().empty());
    EXPECT_EQ(log.count("Skipping unload for the drive..."), 1u);
    EXPECT_FALSE(DriveProbe::Known(*d));

    TLScsiTapeDrive::SetGoblalFlag(TLScsiTapeDrive::kFlagSkipUnloads, false);
    d->SetCurrFileMark(0);
    EXPECT_EQ(d->unload(), 0);
    EXPECT_EQ(vh::test::LoggedBlocks(drive, cdb::kLoadUnload).size(), 1u);
    EXPECT_FALSE(DriveProbe::Known(*d));
    EXPECT_EQ(d->load(), 0);
    EXPECT_TRUE(DriveProbe::Known(*d));
    EXPECT_EQ(DriveProbe::Mark(*d), 0);
}

// The DDS model leaves the listed drives loaded, matching vendor and model exactly.
TEST_F(TapeDrivePositionTest, DdsSkipUnloadList) {
    struct Row {
        const char* vendor;
        const char* model;
        bool unloaded;
    };
    const Row rows[] = {
        {"HP", "C5713A", false},
        {"SEAGATE", "DAT    DAT72-400", false},
        {"SONY", "TSL-9000", false},
        {"hp", "C5713A", true},
        {"HP", "C5713B", true},
        {"SEAGATE", "DAT DAT72-400", true},
    };
    TLScsiTapeDrive::SetGoblalFlag(TLScsiTapeDrive::kFlagSkipUnloads, true);  // not looked at by DDS
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.vendor) + "/" + row.model);
        drive.Set("vendor", row.vendor);
        drive.Set("model", row.model);
        drive.Insert();
        auto d = Drive(61, 0);
        d->load();
        drive.ClearLog();
        EXPECT_EQ(d->unload(), 0);
        EXPECT_EQ(vh::test::LoggedBlocks(drive, cdb::kLoadUnload).size(), row.unloaded ? 1u : 0u);
        EXPECT_FALSE(DriveProbe::Known(*d));
    }
}

// The media type the drive reports replaces the one given; none keeps it.
TEST_F(TapeDrivePositionTest, MediaTypeFromTheDrive) {
    auto d = Drive(141, 0);
    EXPECT_EQ(d->getMediaType(), 141) << "the virtual drive reports type 0 unless told";
    drive.Set("medium_type", 0x58);
    EXPECT_EQ(d->getMediaType(), 0x58);
}

}  // namespace
