// The TapeAlert flags of a failed drive operation, read through the front end: one line
// per flag set (number, name, cause, recommended action), read from the drive right
// after the failure whether or not a load asked the drive before, and never in place of
// the failure: the last error stays the failed operation's. With TapeAlert off for the
// process, or on a drive without a TapeAlert page, no flag is read or named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "tests/support/TapeDriveFixture.h"
#include "tests/support/TapeFiles.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using vh::test::DriveProbe;
using vh::test::LoggedBlocks;
using vh::test::TapeFiles;
using vh::test::VirtualTape;
namespace cdb = vh::scsi;

namespace {

class TapeAlertAfterFailureTest : public vh::test::TapeDriveTest {
protected:
    // A drive object (no load) whose next READ fails with a medium error.
    std::unique_ptr<TLScsiTapeDrive> DriveWithFailedRead() {
        TapeFiles::Write(drive, {{100}}, true);
        auto d = Drive(0, 0);
        drive.FailWithSense(cdb::kRead6, VirtualTape::FixedSense(3, 0x11, 0x00));
        unsigned char buf[100];
        unsigned long got = 0;
        EXPECT_EQ(1, d->read(buf, sizeof buf, got));
        EXPECT_EQ(843, DriveProbe::LastError(*d));
        drive.ClearLog();
        return d;
    }
};

TEST_F(TapeAlertAfterFailureTest, TheFlagsOfTheDriveFollowTheFailureWithoutReplacingIt) {
    drive.Set("tape_alerts", "3,20");
    auto d = DriveWithFailedRead();
    const std::string failure = DriveProbe::LastErrorText(*d);
    std::vector<std::string> lines;
    ASSERT_TRUE(d->readTapeAlertsAfterFailure(lines));
    ASSERT_EQ(2u, lines.size());
    EXPECT_THAT(lines[0], StartsWith("TapeAlert 3 (Hard error): "));
    EXPECT_THAT(lines[1], StartsWith("TapeAlert 20 (Clean now): "));
    for (const std::string& l : lines) EXPECT_EQ(std::string::npos, l.find('\n')) << "one line each";
    EXPECT_EQ(843, DriveProbe::LastError(*d)) << "the failure stays the last error";
    EXPECT_EQ(failure, DriveProbe::LastErrorText(*d));
    // No load asked the drive before: the support query, then the page.
    EXPECT_EQ(2u, LoggedBlocks(drive, cdb::kLogSense).size());

    drive.ClearLog();
    ASSERT_TRUE(d->readTapeAlertsAfterFailure(lines));
    EXPECT_EQ(1u, LoggedBlocks(drive, cdb::kLogSense).size()) << "the drive's answer on support is kept";
}

TEST_F(TapeAlertAfterFailureTest, NothingIsReadWhenTapeAlertIsOffOrMissing) {
    struct Row {
        const char* what;
        bool alertsOff;
        int support;
    };
    const Row rows[] = {{"off for the process", true, 1}, {"no TapeAlert page", false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TLScsiTapeDrive::m_giFlag = row.alertsOff ? TLScsiTapeDrive::kFlagTapeAlertsOff : 0ull;
        TlTapeAlert::disableTapeAlert = false;  // process-wide; the adapter only ever sets it
        drive.Set("tape_alert_support", row.support);
        drive.Set("tape_alerts", "3");
        auto d = DriveWithFailedRead();
        std::vector<std::string> lines{"stale"};
        EXPECT_TRUE(d->readTapeAlertsAfterFailure(lines));
        EXPECT_TRUE(lines.empty());
        EXPECT_EQ(843, DriveProbe::LastError(*d));
        const size_t queries = LoggedBlocks(drive, cdb::kLogSense).size();
        EXPECT_EQ(row.alertsOff ? 0u : 1u, queries) << "at most the support query";
    }
}

TEST_F(TapeAlertAfterFailureTest, AFailedReadingSaysSoAndKeepsTheFailure) {
    auto d = DriveWithFailedRead();
    drive.FailWithSense(cdb::kLogSense, VirtualTape::FixedSense(4, 0x44, 0x00));
    std::vector<std::string> lines;
    EXPECT_FALSE(d->readTapeAlertsAfterFailure(lines));
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], HasSubstr("could not be read"));
    EXPECT_EQ(843, DriveProbe::LastError(*d));
}

}  // namespace
