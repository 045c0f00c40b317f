// The tape adapter in the drive's early-warning zone: file marks there are written and
// reported as the logical end of tape (785), as writes there are, and a write the drive
// took only part of reports 785 with the part's count.
#include <gtest/gtest.h>

#include "platform/scsi/ScsiCdb.h"
#include "tests/support/TapeAdapterFixture.h"
#include "tests/support/TapeFiles.h"

using vh::test::LoggedBlocks;
using vh::test::TapeBytes;
namespace cdb = vh::scsi;

namespace {

class TapeEarlyWarningTest : public vh::test::TapeAdapterTest {};

TEST_F(TapeEarlyWarningTest, FileMarksInTheZoneAreWrittenAndReportTheLogicalEnd) {
    auto a = Adapter();
    ASSERT_TRUE(a->DoRewind(0));
    const TapeBytes data = vh::test::TapeRecord(1000, 1, 0);
    unsigned long done = 0;
    ASSERT_TRUE(a->DoWrite(data.data(), data.size(), done, 0));
    ASSERT_TRUE(a->DoWriteFileMark(1, 0, false)) << "before the zone";
    EXPECT_EQ(a->lastError(), 0u);

    drive.Set("early_warning", 0);
    drive.ClearLog();
    EXPECT_FALSE(a->DoWriteFileMark(2, 0, false));
    EXPECT_EQ(a->lastError(), 785u);
    EXPECT_EQ(LoggedBlocks(drive, cdb::kWriteFilemarks6).size(), 2u) << "every mark asked for is written";
    int position = -1;
    ASSERT_TRUE(a->DoReadTapePosition(position));
    EXPECT_EQ(position, 4);
}

TEST_F(TapeEarlyWarningTest, APartialWriteReportsTheLogicalEndWithItsCount) {
    auto a = Adapter();
    ASSERT_TRUE(a->DoRewind(0));
    drive.Set("early_warning", 0);
    drive.Set("early_warning_partial", 600);
    const TapeBytes data = vh::test::TapeRecord(1000, 1, 0);
    unsigned long done = 0;
    EXPECT_FALSE(a->DoWrite(data.data(), data.size(), done, 0));
    EXPECT_EQ(a->lastError(), 785u);
    EXPECT_EQ(done, 600u);
    EXPECT_FALSE(a->DoWrite(data.data() + 600, 400, done, 0));
    EXPECT_EQ(a->lastError(), 785u);
    EXPECT_EQ(done, 400u) << "the rest went on tape whole";
}

}  // namespace
