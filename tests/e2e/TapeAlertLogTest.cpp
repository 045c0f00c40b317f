// TapeAlert flags in a job's log. When the mount asks for TapeAlert (OML option
// 0x80000), a drive failure during a backup or a restore goes into the job's log with
// the sense of the failure and, one line each, the TapeAlert flags the drive raised:
// number, name, cause and recommended action. The flags are read right after the
// failure, also when no load asked the drive before whether it has TapeAlert (a backup
// appends without loading). Without the option, or from a drive without a TapeAlert
// page, no flag is read and none is logged; either way the failure ends as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using ::testing::HasSubstr;
using ::testing::Not;
using vh::test::StreamSpec;
using vh::test::VirtualTape;

namespace {

constexpr uint8_t kAlertRead6 = 0x08;
constexpr uint8_t kAlertWrite6 = 0x0A;
constexpr uint8_t kLogSense = 0x4D;

std::string WholeLog() {
    std::string text;
    for (const vh::test::LogLine& l : vh::test::CapturedLog()) text += l.text + "\n";
    return text;
}

StreamSpec AlertSpec() {
    StreamSpec spec;
    spec.seed = 91;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}

struct AlertRow {
    const char* name;
    bool restore;           // the failure is a read of a restore, else a write of a backup
    bool alertsOption;      // OML option 0x80000
    bool alertPage;         // the drive has a TapeAlert log page
    std::vector<const char*> alertLines;  // what the job's log names; empty: no flag line
};

class TapeAlertLogTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<AlertRow> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), AlertSpec().archiveFiles);
        const AlertRow row = GetParam();
        vh::site::TapeOmlSpec oml;
        oml.flags = row.alertsOption ? uint32_t(TAPEFS_OML_TAPE_ALERTS) : 0u;
        for (int drive : lib.tape.driveIds) vh::site::SetTapeDriveOml(*site, drive, oml);
        for (size_t d = 0; d < 2; ++d) {
            Drive(d).Set("tape_alert_support", row.alertPage ? 1 : 0);
            Drive(d).Set("tape_alerts", "3,6");
        }
    }
    size_t LogSenseCommands() {
        size_t n = 0;
        for (size_t d = 0; d < 2; ++d)
            for (const vh::test::LoggedCommand& c : Drive(d).Commands()) n += !c.cdb.empty() && c.cdb[0] == kLogSense;
        return n;
    }
};

TEST_P(TapeAlertLogTest, AFailureIsLoggedWithTheDrivesTapeAlertFlags) {
    const AlertRow row = GetParam();
    const std::vector<uint8_t> sense = VirtualTape::FixedSense(3, row.restore ? 0x11 : 0x0C, 0x00);
    if (row.restore) {
        const vh::test::ChildResult backup = vh::test::RunBackupInChild(Job(), AlertSpec());
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        // Every read of the restore's drive fails: the restore fails after its retries.
        for (size_t d = 0; d < 2; ++d) Drive(d).FailWithSense(kAlertRead6, sense, 2, 1000);
    } else {
        for (size_t d = 0; d < 2; ++d) Drive(d).FailWithSense(kAlertWrite6, sense, 20, 1);
    }
    for (size_t d = 0; d < 2; ++d) Drive(d).ClearLog();
    vh::test::ClearCapturedLog();
    if (row.restore) {
        const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), 101);
        EXPECT_FALSE(got.Ok());
    } else {
        const vh::test::BackupOutcome failed = vh::test::RunBackup(Job(), AlertSpec());
        EXPECT_FALSE(failed.Ok()) << failed.Describe();
    }

    const std::string log = WholeLog();
    EXPECT_THAT(log, HasSubstr("Sense key 0x3 (MEDIUM ERROR)")) << "the sense of the failure";
    for (const char* line : row.alertLines) EXPECT_THAT(log, HasSubstr(line));
    if (row.alertLines.empty()) {
        EXPECT_THAT(log, Not(HasSubstr("TapeAlert ")));
        if (!row.alertsOption) {
            EXPECT_EQ(0u, LogSenseCommands()) << "no TapeAlert reading without the option";
        }
    }
}

const AlertRow kRows[] = {
    {"WriteFailureWithAlerts", false, true, true,
     {"TapeAlert 3 (Hard error): ", "TapeAlert 6 (Write failure): "}},
    {"ReadFailureWithAlerts", true, true, true, {"TapeAlert 3 (Hard error): ", "TapeAlert 6 (Write failure): "}},
    {"WriteFailureWithoutTheOption", false, false, true, {}},
    {"ReadFailureWithoutTheOption", true, false, true, {}},
    {"DriveWithoutTapeAlert", false, true, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Alerts, TapeAlertLogTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<AlertRow>& info) { return std::string(info.param.name); });

}  // namespace
