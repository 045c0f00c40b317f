// Drive status and medium loading through the tape adapter on the virtual drive: what
// TEST UNIT READY's sense makes of the drive, load and unload with the drive's tape
// alerts, and the medium type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeDrives.h"
#include "tests/support/TapeAdapterFixture.h"
#include "tests/support/TapeFiles.h"

using testing::HasSubstr;
using vh::site::ScsiFaultKind;
using vh::test::LoggedBlocks;
using vh::test::TapeAdapter;
using vh::test::VirtualTape;
namespace cdb = vh::scsi;

namespace {

const char* const kChanged = "Media In drive has changed.";
const char* const kNoMedia = "There is no Media in drive.";

class TapeStatusTest : public vh::test::TapeAdapterTest {
protected:
    size_t LevelOneLines(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : log.matching(needle)) n += l.level == 1 ? 1 : 0;
        return n;
    }
    static void ClearFaults() { vh::site::ClearScsiFaults(*vh::site::Site::Current(), ""); }
};

// Only a non-zero key with 28/00 or 3A/00 is a medium condition; the key's value itself
// is not compared.
TEST_F(TapeStatusTest, TestUnitReadySenseDecidesTheStatus) {
    struct Row {
        int key, asc, ascq;
        bool ok;
        unsigned long number;
        const char* text;
    } rows[] = {
        {6, 0x28, 0x00, false, 768, kChanged},
        {2, 0x28, 0x00, false, 768, kChanged},
        {2, 0x3A, 0x00, false, 770, kNoMedia},
        {6, 0x3A, 0x00, false, 770, kNoMedia},
        {2, 0x3A, 0x01, true, 0, ""},
        {2, 0x3A, 0x02, true, 0, ""},
        {6, 0x28, 0x01, true, 0, ""},
        {2, 0x04, 0x01, true, 0, ""},
        {6, 0x29, 0x00, true, 0, ""},
        {0, 0x28, 0x00, true, 0, ""},
        {0, 0x3A, 0x00, true, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "key " << row.key << " " << std::hex << row.asc << "/" << row.ascq);
        auto a = Adapter();
        drive.FailWithSense(cdb::kTestUnitReady, VirtualTape::FixedSense(row.key, row.asc, row.ascq));
        log.clear();
        EXPECT_EQ(a->DoCheckStatus(0), row.ok);
        std::string text;
        EXPECT_EQ(a->GetLastErrorCode(text), row.number);
        EXPECT_EQ(text, row.text);
        EXPECT_EQ(LevelOneLines(kChanged) + LevelOneLines(kNoMedia), row.ok ? 0u : 1u);
        // The next command is answered afresh: nothing of this sense is left over.
        EXPECT_TRUE(a->DoCheckStatus(0));
        ClearFaults();
    }
}

// A drive that answers with sense too short to hold the codes: what is read in their
// place must not be the codes of the answer before.
TEST_F(TapeStatusTest, ASenseWithoutCodesLeavesNothingOfTheLastAnswer) {
    auto a = Adapter();
    std::vector<uint8_t> keyOnly = VirtualTape::FixedSense(2, 0x3A, 0x00);
    keyOnly.resize(8);
    drive.FailWithSense(cdb::kTestUnitReady, VirtualTape::FixedSense(2, 0x3A, 0x00));
    drive.FailWithSense(cdb::kTestUnitReady, keyOnly, 1, 1);
    EXPECT_FALSE(a->DoCheckStatus(0));
    EXPECT_EQ(a->lastError(), 770u);
    log.clear();
    EXPECT_TRUE(a->DoCheckStatus(0));
    EXPECT_EQ(LevelOneLines(kNoMedia), 0u);
}

// The operator takes the cartridge out and puts one in: the drive itself reports both.
TEST_F(TapeStatusTest, TheOperatorsHandAtTheDrive) {
    auto a = Adapter();
    EXPECT_TRUE(a->DoCheckStatus(0));
    EXPECT_EQ(a->lastError(), 0u);

    drive.Eject();
    EXPECT_FALSE(a->DoCheckStatus(600));
    EXPECT_EQ(a->lastError(), 770u);
    EXPECT_EQ(a->lastErrorText(), kNoMedia);
    EXPECT_EQ(LevelOneLines(kNoMedia), 1u);

    drive.Insert();
    EXPECT_FALSE(a->DoCheckStatus(0));
    EXPECT_EQ(a->lastError(), 768u);
    EXPECT_EQ(a->lastErrorText(), kChanged);
    EXPECT_EQ(LevelOneLines(kChanged), 1u);

    EXPECT_TRUE(a->DoCheckStatus(0)) << "the change is reported once";
    EXPECT_EQ(a->lastError(), 768u) << "a success leaves the earlier error readable";
}

// Failures the library reports by exception go through the map, without the level-1
// line of the sense cases.
TEST_F(TapeStatusTest, TestUnitReadyExceptionsAreMapped) {
    auto a = Adapter();
    drive.Fail(cdb::kTestUnitReady, ScsiFaultKind::kReservationConflict);
    log.clear();
    EXPECT_FALSE(a->DoCheckStatus(0));
    EXPECT_EQ(a->lastError(), 45002u);
    EXPECT_THAT(a->lastErrorText(), HasSubstr("TEST UNIT READY"));
    EXPECT_EQ(LevelOneLines(kNoMedia) + LevelOneLines(kChanged), 0u);

    drive.Fail(cdb::kTestUnitReady, ScsiFaultKind::kTransportFailure);
    EXPECT_FALSE(a->DoCheckStatus(0));
    EXPECT_THAT(a->lastErrorText(), HasSubstr("TEST UNIT READY"));
}

TEST_F(TapeStatusTest, UnloadAndLoadAgain) {
    vh::test::TapeFiles::Write(drive, {{100}}, true);
    auto a = Adapter();
    ASSERT_TRUE(a->DoForwardFileMark(1, 0));

    EXPECT_TRUE(a->DoUnload(0));
    EXPECT_FALSE(a->DoCheckStatus(0));
    EXPECT_EQ(a->lastError(), 770u) << "nothing loaded";

    drive.ClearLog();
    EXPECT_TRUE(a->DoLoad(0));
    EXPECT_EQ(LoggedBlocks(drive, cdb::kLoadUnload).size(), 1u);
    int position = -1;
    ASSERT_TRUE(a->DoReadTapePosition(position));
    EXPECT_EQ(position, 0);
    EXPECT_EQ(log.count("call TLUnixTapeImpl::DoLoad()."), 1u);
    EXPECT_EQ(log.count("call TLUnixTapeImpl::DoUnload()."), 1u);

    drive.Eject();
    EXPECT_FALSE(a->DoLoad(0));
    EXPECT_EQ(a->lastError(), 770u);
}

// DoLoad asks the drive whether it supports TapeAlert, every time; only then are the
// alerts read (at unload and after short transfers).
TEST_F(TapeStatusTest, LoadRecordsTheDrivesTapeAlertSupport) {
    auto a = Adapter();
    drive.Set("tape_alerts", "20");
    const std::string banner = "##########TAPE ALERT##############";

    drive.Set("tape_alert_support", 0);
    ASSERT_TRUE(a->DoLoad(0));
    EXPECT_FALSE(a->alertsSupported());
    drive.ClearLog();
    ASSERT_TRUE(a->DoUnload(0));
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kLogSense).empty()) << "no alerts read from a drive without them";
    EXPECT_EQ(log.count(banner), 0u);

    drive.Set("tape_alert_support", 1);
    ASSERT_TRUE(a->DoLoad(0));
    EXPECT_TRUE(a->alertsSupported());
    log.clear();
    ASSERT_TRUE(a->DoUnload(0));
    EXPECT_EQ(log.count(banner), 1u);
    EXPECT_EQ(log.count("TapeAlert 20: Clean now"), 1u);
    EXPECT_EQ(log.count("##########END OF TAPE ALERT##############"), 1u);

    drive.Set("tape_alert_support", 0);
    ASSERT_TRUE(a->DoLoad(0));
    EXPECT_FALSE(a->alertsSupported()) << "follows the drive's answer at each load";
}

TEST_F(TapeStatusTest, TapeAlertsSwitchedOffForTheWholeProcess) {
    auto a = Adapter();
    TLScsiTapeDrive::m_giFlag = TLScsiTapeDrive::kFlagTapeAlertsOff;
    drive.ClearLog();
    ASSERT_TRUE(a->DoLoad(0));
    EXPECT_TRUE(TlTapeAlert::disableTapeAlert);
    EXPECT_FALSE(a->alertsSupported());
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kLogSense).empty());

    TLScsiTapeDrive::m_giFlag = 0;
    ASSERT_TRUE(a->DoLoad(0));
    EXPECT_TRUE(TlTapeAlert::disableTapeAlert) << "never switched back on";
}

TEST_F(TapeStatusTest, FailuresAroundTheAlertQueries) {
    auto a = Adapter();
    // The support query fails: no load, the flag as it was.
    a->setAlertsSupported(true);
    ASSERT_TRUE(a->DoUnload(0));
    drive.ClearLog();
    drive.FailWithSense(cdb::kLogSense, VirtualTape::FixedSense(4, 0x44, 0x00));
    EXPECT_FALSE(a->DoLoad(0));
    EXPECT_NE(a->lastError(), 0u);
    EXPECT_THAT(a->lastErrorText(), HasSubstr("LOG SENSE"));
    EXPECT_TRUE(LoggedBlocks(drive, cdb::kLoadUnload).empty());
    EXPECT_TRUE(a->alertsSupported());
    ClearFaults();

    // The unload succeeds but reading the alerts fails: false, yet the medium is out.
    ASSERT_TRUE(a->DoLoad(0));
    ASSERT_TRUE(a->alertsSupported());
    drive.FailWithSense(cdb::kLogSense, VirtualTape::FixedSense(4, 0x44, 0x00));
    EXPECT_FALSE(a->DoUnload(0));
    EXPECT_THAT(a->lastErrorText(), HasSubstr("LOG SENSE"));
    ClearFaults();
    EXPECT_FALSE(a->DoCheckStatus(0));
    EXPECT_EQ(a->lastError(), 770u);
}

TEST_F(TapeStatusTest, MediaType) {
    drive.Set("medium_type", 0x42);
    auto a = Adapter();
    int type = 0;
    EXPECT_TRUE(a->GetMediaType(type));
    EXPECT_EQ(type, 0x42);
    EXPECT_EQ(log.count("call TLUnixTapeImpl::GetMediaType()."), 1u);

    drive.FailWithSense(cdb::kModeSense6, VirtualTape::FixedSense(4, 0x44, 0x00));
    EXPECT_FALSE(a->GetMediaType(type));
    EXPECT_THAT(a->lastErrorText(), HasSubstr("MODE SENSE"));

    auto none = Adapter(2);
    ASSERT_FALSE(none->IsValid());
    type = 77;
    EXPECT_FALSE(none->GetMediaType(type));
    EXPECT_EQ(type, 77);
    EXPECT_EQ(none->lastError(), 40012u);
    EXPECT_EQ(none->lastErrorText(), "TlTape object has not been initialized yet.");
}

}  // namespace
