// Positioning through the tape adapter on the virtual drive: rewind, spacing over file
// marks and the drive's position. The front end counts file marks itself, so a true
// answer must mean the tape moved over exactly the marks asked for, in one command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "tests/support/TapeAdapterFixture.h"
#include "tests/support/TapeFiles.h"

using testing::HasSubstr;
using vh::test::Cdb6Count;
using vh::test::LoggedBlocks;
using vh::test::TapeAdapter;
using vh::test::TapeBytes;
using vh::test::TapeFiles;
namespace cdb = vh::scsi;

namespace {

constexpr int kRecord = 100;

class TapePositionTest : public vh::test::TapeAdapterTest {
protected:
    // Three files of three records each, each closed by a file mark. Positions count
    // records and marks: file k begins at 4k.
    void SetUp() override {
        const std::vector<size_t> three(3, kRecord);
        files = TapeFiles::Write(drive, {three, three, three}, true);
    }

    static int Position(TapeAdapter& a) {
        int p = -2;
        EXPECT_TRUE(a.DoReadTapePosition(p));
        return p;
    }
    static TapeBytes ReadRecord(TapeAdapter& a) {
        TapeBytes b(kRecord);
        unsigned long done = 0;
        EXPECT_TRUE(a.DoRead(b.data(), b.size(), done, 0));
        return b;
    }

    TapeFiles files;
};

// What the media layer does to step back and re-read the file it stands in: one mark
// back, one mark forward, and it is at the file's first record.
TEST_F(TapePositionTest, BackOneForwardOneFromInsideAFileEndsAtItsStart) {
    for (int k = 1; k <= 2; ++k) {
        for (int inside = 0; inside <= 3; ++inside) {
            SCOPED_TRACE("file " + std::to_string(k) + ", after " + std::to_string(inside) + " records");
            auto a = Adapter();
            ASSERT_TRUE(a->DoRewind(0));
            ASSERT_TRUE(a->DoForwardFileMark(static_cast<unsigned long>(k), 0));
            for (int r = 0; r < inside; ++r) ReadRecord(*a);
            EXPECT_TRUE(a->DoBackwardFileMark(1, 0));
            EXPECT_EQ(Position(*a), 4 * k - 1) << "on the beginning-of-tape side of the mark";
            EXPECT_TRUE(a->DoForwardFileMark(1, 0));
            EXPECT_EQ(Position(*a), 4 * k);
            EXPECT_EQ(ReadRecord(*a), files.records[size_t(k)][0]);
            EXPECT_EQ(a->lastError(), 0u);
        }
    }
}

// The count reaches the drive whole, in one command, in either direction.
TEST_F(TapePositionTest, CountsPassUnchangedInOneCommand) {
    struct Row {
        const char* what;
        bool forward;
        unsigned long count;
        int startFile;  // rewound, then spaced this many marks by the drive's own object
        int32_t field;  // the SPACE command's count field
        bool ok;
        unsigned long number;
        int position;
    } rows[] = {
        {"forward 0: the tape stays", true, 0, 1, 0, true, 0, 4},
        {"backward 0: the tape stays", false, 0, 1, 0, true, 0, 4},
        {"forward 2", true, 2, 0, 2, true, 0, 8},
        {"backward 2", false, 2, 3, -2, true, 0, 7},
        {"forward 524287: end of data", true, 524287, 0, 524287, false, 773, 12},
        {"backward 524287: beginning of tape", false, 524287, 3, -524287, false, 790, 0},
    };
    auto positioner = drive.Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto a = Adapter();
        positioner->rewind();
        if (row.startFile > 0) positioner->spaceForward(row.startFile);
        drive.ClearLog();
        const bool ok = row.forward ? a->DoForwardFileMark(row.count, 0) : a->DoBackwardFileMark(row.count, 0);
        EXPECT_EQ(ok, row.ok);
        EXPECT_EQ(a->lastError(), row.number);
        const auto spaces = LoggedBlocks(drive, cdb::kSpace6);
        ASSERT_EQ(spaces.size(), 1u);
        EXPECT_EQ(spaces[0][1] & 7, cdb::kSpaceFilemarks);
        EXPECT_EQ(Cdb6Count(spaces[0]), row.field);
        EXPECT_EQ(Position(*a), row.position);
    }
}

TEST_F(TapePositionTest, SpacingIntoEndOfDataFailsWithTheLibrarysText) {
    auto a = Adapter();
    ASSERT_TRUE(a->DoForwardFileMark(3, 0));
    EXPECT_FALSE(a->DoForwardFileMark(1, 0));
    EXPECT_EQ(a->lastError(), 773u);
    EXPECT_THAT(a->lastErrorText(), HasSubstr("SPACE"));

    // A success afterwards leaves the failure readable.
    EXPECT_TRUE(a->DoRewind(0));
    EXPECT_EQ(a->lastError(), 773u);
    EXPECT_EQ(Position(*a), 0);
}

TEST_F(TapePositionTest, RewindWhateverTheTimeAndWithoutAMedium) {
    auto a = Adapter();
    for (unsigned long timeout : {0UL, 1UL, 86400UL, ~0UL}) {
        ASSERT_TRUE(a->DoForwardFileMark(2, 0));
        drive.ClearLog();
        EXPECT_TRUE(a->DoRewind(timeout));
        EXPECT_EQ(LoggedBlocks(drive, cdb::kRewind).size(), 1u);
        EXPECT_EQ(Position(*a), 0);
    }
    EXPECT_EQ(log.count("call TLUnixTapeImpl::DoRewind()."), 4u);

    drive.Eject();
    EXPECT_FALSE(a->DoRewind(0));
    EXPECT_EQ(a->lastError(), 770u);
}

TEST_F(TapePositionTest, PositionOnBothKindsOfTapeObjectAndWithoutOne) {
    constexpr int kDual = 3, kNone = 2;
    for (int type : {kPassThrough, kDual}) {
        SCOPED_TRACE(type);
        auto a = Adapter(type);
        ASSERT_TRUE(a->IsValid());
        ASSERT_TRUE(a->DoRewind(0));
        ASSERT_TRUE(a->DoForwardFileMark(1, 0));
        ReadRecord(*a);
        EXPECT_EQ(Position(*a), 5);
    }

    auto none = Adapter(kNone);
    ASSERT_FALSE(none->IsValid());
    drive.ClearLog();
    int position = 12345;
    EXPECT_FALSE(none->DoReadTapePosition(position));
    EXPECT_EQ(position, 12345);
    EXPECT_EQ(none->lastError(), 40012u);
    EXPECT_EQ(none->lastErrorText(), "TlTape object has not been initialized yet.");
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kReadPosition).empty());
}

}  // namespace
