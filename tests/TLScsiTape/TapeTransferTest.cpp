// Reads, writes and file marks of the tape adapter on the virtual drive: what a short
// transfer at a file mark, at end of data, at early warning and at the physical end
// gives the caller (number, text, count, bytes in the buffer, where the tape stands),
// and how file marks are written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/site/SiteTapeDrives.h"
#include "tests/support/TapeAdapterFixture.h"
#include "tests/support/TapeFiles.h"

using testing::HasSubstr;
using vh::site::ScsiFaultKind;
using vh::test::Cdb6Count;
using vh::test::LoggedBlocks;
using vh::test::TapeAdapter;
using vh::test::TapeBytes;
using vh::test::TapeFiles;
using vh::test::VirtualTape;
namespace cdb = vh::scsi;

namespace {

constexpr int kBlock = 512;
constexpr uint8_t kFill = 0xEE;             // what the caller's buffer holds before a read
constexpr unsigned long kCallerDone = 7;    // the count the caller passes in

class TapeTransferTest : public vh::test::TapeAdapterTest {
protected:
    // Reads `length` bytes through the adapter into a buffer of kFill.
    struct ReadResult {
        bool ok;
        unsigned long done;
        TapeBytes buffer;
    };
    ReadResult Read(TapeAdapter& a, size_t length) {
        ReadResult r{false, kCallerDone, TapeBytes(length + 16, kFill)};
        r.ok = a.DoRead(r.buffer.data(), length, r.done, 30);
        return r;
    }
    static TapeBytes Filled(size_t n) { return TapeBytes(n, kFill); }
};

// Fixed 512-byte blocks, so that one READ can take several records and stop short at a
// file mark or at end of data. File 0: three blocks and a mark; file 1: two blocks and a
// mark; file 2: one block, then end of data.
TEST_F(TapeTransferTest, ReadsStopAtTheEndOfTheirTapeFile) {
    struct Row {
        const char* what;
        int file, skip, askBlocks;  // start in `file` after `skip` blocks; ask for this many
        bool ok;
        unsigned long number;
        const char* text;
        int gotBlocks;     // blocks of `file` from `skip` on that land in the buffer
        int nextFile;      // the next read's first block is block 0 of this file (-1: not checked)
    } rows[] = {
        {"full read inside a file", 0, 0, 2, true, 0, "", 2, -1},
        {"the whole file, exactly", 1, 0, 2, true, 0, "", 2, -1},
        {"short at the file mark", 0, 1, 4, false, 786, "End of tape file encountered", 2, 1},
        {"short at the file mark, asking far more", 0, 0, 40, false, 786, "End of tape file encountered", 3, 1},
        {"right at the file mark", 0, 3, 1, false, 786, "End of tape file encountered", 0, 1},
        {"short at end of data", 2, 0, 3, false, 773, "End of data encountered", 1, -1},
        {"right at end of data", 2, 1, 1, false, 773, "End of data encountered", 0, -1},
    };
    const TapeFiles files = TapeFiles::Write(drive, {{kBlock, kBlock, kBlock}, {kBlock, kBlock}, {kBlock}}, false,
                                             kBlock);
    auto positioner = drive.Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto a = Adapter();
        ASSERT_TRUE(a->IsValid());
        positioner->rewind();
        positioner->spaceForward(row.file);
        TapeBytes skipped(size_t(kBlock) * 4);
        if (row.skip > 0) {
            ASSERT_EQ(positioner->read(skipped.data(), row.skip * kBlock), row.skip * kBlock);
        }
        drive.ClearLog();

        const size_t length = size_t(row.askBlocks) * kBlock;
        const ReadResult r = Read(*a, length);
        EXPECT_EQ(r.ok, row.ok);
        std::string text;
        EXPECT_EQ(a->GetLastErrorCode(text), row.number);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(r.done, static_cast<unsigned long>(row.gotBlocks * kBlock)) << "the count, even when short";
        // The file's own bytes, then nothing: no byte of the next file in the buffer.
        TapeBytes expect = files.Join(size_t(row.file), size_t(row.skip), size_t(row.skip + row.gotBlocks));
        const TapeBytes rest = Filled(r.buffer.size() - expect.size());
        expect.insert(expect.end(), rest.begin(), rest.end());
        EXPECT_EQ(r.buffer, expect);
        EXPECT_EQ(LoggedBlocks(drive, cdb::kRead6).size(), 1u) << "one READ: never read across a mark";

        if (row.nextFile >= 0) {
            const ReadResult next = Read(*a, kBlock);
            EXPECT_TRUE(next.ok);
            EXPECT_EQ(TapeBytes(next.buffer.begin(), next.buffer.begin() + kBlock),
                      files.records[size_t(row.nextFile)][0]);
        }
    }
}

// Variable blocks: a READ returns one record. A record shorter than asked for stops the
// read with neither flag: the rest is asked for once more, and the read still fails.
TEST_F(TapeTransferTest, AShortReadForNoGivenReasonReadsTheRestOnceAndFails) {
    const TapeFiles files = TapeFiles::Write(drive, {{40, 60, 100, 40}}, true);
    auto a = Adapter();

    ReadResult r = Read(*a, 100);  // 40 + the 60 of the next record
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 764u);
    EXPECT_EQ(a->lastErrorText(), "IO Device Error");
    EXPECT_EQ(r.done, 100u);
    EXPECT_EQ(TapeBytes(r.buffer.begin(), r.buffer.begin() + 100), files.Join(0, 0, 2));
    const auto reads = LoggedBlocks(drive, cdb::kRead6);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(Cdb6Count(reads[0]), 100);
    EXPECT_EQ(Cdb6Count(reads[1]), 60) << "the second read asks for the rest only";

    r = Read(*a, 100);  // the 100-byte record, exactly
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.done, 100u);
    EXPECT_EQ(a->lastError(), 764u) << "a success leaves the earlier error readable";

    // 40 bytes, then the second read meets the file mark: still the first read's error,
    // and the count of the first read.
    r = Read(*a, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 764u);
    EXPECT_EQ(r.done, 40u);
}

// Fixed blocks: the drive moves the blocks but fewer bytes arrive (neither flag set).
TEST_F(TapeTransferTest, TheSecondReadOfAShortReadIsMappedLikeAnyOther) {
    const TapeFiles files = TapeFiles::Write(drive, {{kBlock, kBlock, kBlock}}, true, kBlock);
    auto a = Adapter();
    drive.Fail(cdb::kRead6, ScsiFaultKind::kShortTransfer, 0, 1, -1, kBlock);
    ReadResult r = Read(*a, 2 * kBlock);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 764u);
    EXPECT_EQ(r.done, static_cast<unsigned long>(2 * kBlock));
    EXPECT_EQ(TapeBytes(r.buffer.begin(), r.buffer.begin() + kBlock), files.records[0][0]);
    EXPECT_EQ(TapeBytes(r.buffer.begin() + kBlock, r.buffer.begin() + 2 * kBlock), files.records[0][2]);

    // Now the second read fails: its error replaces the first one's, and the count is
    // left as the caller gave it.
    ASSERT_TRUE(a->DoRewind(0));
    drive.Fail(cdb::kRead6, ScsiFaultKind::kShortTransfer, 0, 1, -1, kBlock);
    drive.FailWithSense(cdb::kRead6, VirtualTape::FixedSense(3, 0x11, 0x00), 1, 1);
    r = Read(*a, 2 * kBlock);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 843u);
    EXPECT_THAT(a->lastErrorText(), HasSubstr("READ(6)"));
    EXPECT_EQ(r.done, kCallerDone);
}

TEST_F(TapeTransferTest, ReadsThatThrowOrAskForNothing) {
    TapeFiles::Write(drive, {{100}}, true);
    auto a = Adapter();
    ASSERT_TRUE(a->DoLoad(0));
    a->setAlertsSupported(true);
    drive.Set("tape_alerts", "3");

    drive.ClearLog();
    ReadResult r = Read(*a, 0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.done, 0u);
    EXPECT_TRUE(drive.CommandBlocks().empty()) << "nothing to read, nothing sent";

    drive.FailWithSense(cdb::kRead6, VirtualTape::FixedSense(3, 0x11, 0x00));
    r = Read(*a, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 843u);
    EXPECT_EQ(r.done, kCallerDone);
    EXPECT_EQ(r.buffer, Filled(r.buffer.size()));
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kLogSense).empty()) << "no alert reading after an exception";

    // A record longer than the buffer: refused by the library, mapped.
    r = Read(*a, 50);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 103u);
    EXPECT_EQ(r.done, kCallerDone);
}

// The tape alerts are read only when a transfer came up short, never after a full one.
TEST_F(TapeTransferTest, TapeAlertsAreLoggedAfterShortTransfersOnly) {
    TapeFiles::Write(drive, {{100}}, true);
    drive.Set("tape_alerts", "3,20");
    auto a = Adapter();
    ASSERT_TRUE(a->DoLoad(0));
    ASSERT_TRUE(a->alertsSupported());
    const std::string banner = "##########TAPE ALERT##############";

    drive.ClearLog();
    log.clear();
    ReadResult r = Read(*a, 100);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kLogSense).empty());
    EXPECT_EQ(log.count(banner), 0u);

    r = Read(*a, 100);  // the file mark
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(a->lastError(), 786u);
    EXPECT_EQ(LoggedBlocks(drive, cdb::kLogSense).size(), 1u);
    ASSERT_EQ(log.count(banner), 1u);
    EXPECT_EQ(log.matching(banner)[0].level, 1);
    EXPECT_EQ(log.count("TapeAlert 20: Clean now"), 1u);

    drive.ClearLog();
    log.clear();
    const TapeBytes data = vh::test::TapeRecord(100, 9, 0);
    unsigned long done = 0;
    EXPECT_TRUE(a->DoWrite(data.data(), data.size(), done, 0));
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kLogSense).empty());
    drive.Fail(cdb::kWrite6, ScsiFaultKind::kShortTransfer, 0, 1, -1, 30);
    EXPECT_FALSE(a->DoWrite(data.data(), data.size(), done, 0));
    EXPECT_EQ(LoggedBlocks(drive, cdb::kLogSense).size(), 1u);
    EXPECT_EQ(log.count(banner), 1u);
}

// Writing toward the end of the medium: early warning, then the physical end. Each
// entry on the virtual medium takes 12 bytes besides its data.
TEST_F(TapeTransferTest, WritesNearTheEndOfTheMedium) {
    drive.Set("early_warning", 2000);
    drive.Set("physical_end", 4000);
    auto a = Adapter();
    const TapeBytes data = vh::test::TapeRecord(1000, 1, 0);
    struct Row {
        const char* what;
        bool ok;
        unsigned long number;
        unsigned long done;
    } rows[] = {
        {"before early warning", true, 0, 1000},
        {"reaching early warning: written whole, 785", false, 785, 1000},
        {"past early warning: still written whole, 785", false, 785, 1000},
        {"past the physical end: 974, the caller's count kept", false, 974, kCallerDone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        unsigned long done = kCallerDone;
        EXPECT_EQ(a->DoWrite(data.data(), data.size(), done, 0), row.ok);
        EXPECT_EQ(a->lastError(), row.number);
        EXPECT_EQ(done, row.done);
    }
    EXPECT_THAT(a->lastErrorText(), HasSubstr("WRITE(6)")) << "the exception's own text";

    // Every record reported as written is on the tape.
    auto check = drive.Open();
    check->rewind();
    TapeBytes buf(2000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(check->read(buf.data(), 2000), 1000);
        EXPECT_EQ(TapeBytes(buf.begin(), buf.begin() + 1000), data);
    }
    EXPECT_EQ(check->read(buf.data(), 2000), 0);
    EXPECT_TRUE(check->isEOD());
}

TEST_F(TapeTransferTest, ShortAndRefusedWrites) {
    auto a = Adapter();
    const TapeBytes data = vh::test::TapeRecord(100, 2, 0);
    unsigned long done = kCallerDone;
    drive.Fail(cdb::kWrite6, ScsiFaultKind::kShortTransfer, 0, 1, -1, 60);
    EXPECT_FALSE(a->DoWrite(data.data(), data.size(), done, 0));
    EXPECT_EQ(a->lastError(), 785u);
    EXPECT_EQ(a->lastErrorText(), "Logical EOT encountered");
    EXPECT_EQ(done, 40u) << "the caller writes the rest once more";

    drive.Set("write_protect", 1);
    done = kCallerDone;
    EXPECT_FALSE(a->DoWrite(data.data(), data.size(), done, 0));
    EXPECT_EQ(a->lastError(), 766u);
    EXPECT_EQ(done, kCallerDone);
}

// One WRITE FILEMARKS per mark; synchronous (IMMED clear) only when the caller asks for
// it and the process allows it.
TEST_F(TapeTransferTest, FileMarksOneAtATimeSynchronousOnlyWhenAllowed) {
    struct Row {
        const char* what;
        unsigned long long flags;
        bool sync;
        unsigned long count;
        bool immediate;
        const char* line;
    } rows[] = {
        {"asked and allowed", TLScsiTapeDrive::kFlagSyncFileMarks, true, 3, false,
         "Sync Write filemark has been enabled."},
        {"asked, not allowed", 0, true, 2, true, "Sync Write filemark has been disabled."},
        {"allowed, not asked", TLScsiTapeDrive::kFlagSyncFileMarks, false, 2, true,
         "Sync Write filemark has been disabled."},
        {"other bits set, not allowed", TLScsiTapeDrive::kFlagTapeAlertsOff | TLScsiTapeDrive::kFlagSkipUnloads, true,
         1, true, "Sync Write filemark has been disabled."},
        {"no marks at all", TLScsiTapeDrive::kFlagSyncFileMarks, true, 0, false,
         "Sync Write filemark has been enabled."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TLScsiTapeDrive::m_giFlag = row.flags;
        auto a = Adapter();
        ASSERT_TRUE(a->DoRewind(0));
        int before = -1, after = -1;
        ASSERT_TRUE(a->DoReadTapePosition(before));
        a->tape()->setSyncWFM(row.immediate);  // the opposite of what must follow
        drive.ClearLog();
        log.clear();
        EXPECT_TRUE(a->DoWriteFileMark(row.count, 0, row.sync));
        EXPECT_EQ(a->tape()->getSyncWFM(), !row.immediate) << "written on every call, in either direction";
        const auto marks = LoggedBlocks(drive, cdb::kWriteFilemarks6);
        ASSERT_EQ(marks.size(), row.count);
        for (const auto& m : marks) {
            EXPECT_EQ(Cdb6Count(m), 1);
            EXPECT_EQ((m[1] & 1) != 0, row.immediate);
        }
        ASSERT_EQ(log.count(row.line), 1u);
        EXPECT_EQ(log.matching(row.line)[0].level, 3);
        ASSERT_TRUE(a->DoReadTapePosition(after));
        EXPECT_EQ(after - before, int(row.count));
        EXPECT_EQ(a->lastError(), 0u);
    }
}

TEST_F(TapeTransferTest, AFailedFileMarkEndsTheLoop) {
    auto a = Adapter();
    drive.ClearLog();
    drive.FailWithSense(cdb::kWriteFilemarks6, VirtualTape::FixedSense(7, 0x27, 0x00), 1, 1);
    EXPECT_FALSE(a->DoWriteFileMark(3, 0, true));
    EXPECT_EQ(a->lastError(), 766u);
    EXPECT_EQ(LoggedBlocks(drive, cdb::kWriteFilemarks6).size(), 2u) << "the third mark is not attempted";
    int position = -1;
    ASSERT_TRUE(a->DoReadTapePosition(position));
    EXPECT_EQ(position, 1);
}

}  // namespace
