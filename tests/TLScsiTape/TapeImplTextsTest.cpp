// The implementation base's texts: sense codes as operators read them in error messages,
// the TapeAlert causes and recommendations, the last error and the log line.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TapeAdapterFixture.h"

namespace {

// Checks the text side of the tape adapter by passing codes, flags and messages in as arguments
// and comparing the strings that come back. Each test builds its own adapter and shares nothing
// with the others but what the fixture offers: Adapter(), the drive and the captured log. The log
// collects the lines of every call made in a test, so it is cleared right before the calls whose
// lines are counted or read.
class TapeImplTextsTest : public vh::test::TapeAdapterTest {};

// The complete text is compared, so a change of padding, hex case or separator fails here just
// like a change of wording. The numbers print as two lowercase hex digits: 10, 0x3B, 0x0E becomes
// 0x0a, 0x3b, 0x0e. A pair without a description still gets the name of its key and ends in a
// colon and a space, as 15, 0x99, 0x01 does.
TEST_F(TapeImplTextsTest, SenseCodesReadAsPrefixKeyNameAndDescription) {
    struct Row {
        // The key is what the text labels Status. For ASC 0x40 the qualifier decides the
        // description: 0x00 has a fixed text, while 0x85 is put into the text as the component
        // number, in hex.
        int key, asc, ascq;
        const char* text;
    } rows[] = {
        {3, 0x11, 0x00, "Sense Code: Status = 0x03, ASC = 0x11, ASCQ = 0x00 - Medium Error: UNRECOVERED READ ERROR"},
        {15, 0x99, 0x01, "Sense Code: Status = 0x0f, ASC = 0x99, ASCQ = 0x01 - Reserved: "},
        {4, 0x40, 0x85, "Sense Code: Status = 0x04, ASC = 0x40, ASCQ = 0x85 - Hardware Error: "
                        "DIAGNOSTIC FAILURE ON COMPONENT 85"},
        {4, 0x40, 0x00, "Sense Code: Status = 0x04, ASC = 0x40, ASCQ = 0x00 - Hardware Error: RAM FAILURE"},
        {2, 0x3A, 0x00, "Sense Code: Status = 0x02, ASC = 0x3a, ASCQ = 0x00 - Not Ready: MEDIUM NOT PRESENT"},
        {6, 0x29, 0x00, "Sense Code: Status = 0x06, ASC = 0x29, ASCQ = 0x00 - Unit Attention: "
                        "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
        {8, 0x00, 0x05, "Sense Code: Status = 0x08, ASC = 0x00, ASCQ = 0x05 - Blank Check: END-OF-DATA DETECTED"},
        {10, 0x3B, 0x0E, "Sense Code: Status = 0x0a, ASC = 0x3b, ASCQ = 0x0e - Copy Aborted.: "
                         "MEDIUM SOURCE ELEMENT EMPTY"},
        {14, 0x1D, 0x00, "Sense Code: Status = 0x0e, ASC = 0x1d, ASCQ = 0x00 - Miscompare: "
                         "MISCOMPARE DURING VERIFY OPERATION"},
        {0, 0x11, 0x0D, "Sense Code: Status = 0x00, ASC = 0x11, ASCQ = 0x0d - No Sense: "},  // past the listed run
        // The texts of our own.
        {1, 0x00, 0x17, "Sense Code: Status = 0x01, ASC = 0x00, ASCQ = 0x17 - Recovered Error: CLEANING REQUIRED"},
        {2, 0x04, 0x00, "Sense Code: Status = 0x02, ASC = 0x04, ASCQ = 0x00 - Not Ready: "
                        "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE / UNLOADING"},
        {2, 0x04, 0x02, "Sense Code: Status = 0x02, ASC = 0x04, ASCQ = 0x02 - Not Ready: "
                        "LOGICAL UNIT NOT READY, INITIALIZING command REQUIRED"},
        {5, 0x20, 0x00, "Sense Code: Status = 0x05, ASC = 0x20, ASCQ = 0x00 - Illegal Request: "
                        "INVALID command OPERATION CODE"},
        {6, 0x28, 0x00, "Sense Code: Status = 0x06, ASC = 0x28, ASCQ = 0x00 - Unit Attention: "
                        "NOT READY TO READY TRANSITION(MEDIUM MAY HAVE CHANGED)"},
        {6, 0x2A, 0x11, "Sense Code: Status = 0x06, ASC = 0x2a, ASCQ = 0x11 - Unit Attention: "
                        "Data encryption parameters changed by another I_T nexus"},
        {6, 0x2A, 0x13, "Sense Code: Status = 0x06, ASC = 0x2a, ASCQ = 0x13 - Unit Attention: "
                        "Data encryption key instance counter changed"},
        {5, 0x2C, 0x00, "Sense Code: Status = 0x05, ASC = 0x2c, ASCQ = 0x00 - Illegal Request: command SEQUENCE ERROR"},
        {6, 0x2F, 0x00, "Sense Code: Status = 0x06, ASC = 0x2f, ASCQ = 0x00 - Unit Attention: "
                        "commandS CLEARED BY ANOTHER INITIATOR"},
        {3, 0x31, 0x01, "Sense Code: Status = 0x03, ASC = 0x31, ASCQ = 0x01 - Medium Error: FORMAT command FAILED"},
        {11, 0x4A, 0x00, "Sense Code: Status = 0x0b, ASC = 0x4a, ASCQ = 0x00 - Command Aborted: command PHASE ERROR"},
        {3, 0x74, 0x01, "Sense Code: Status = 0x03, ASC = 0x74, ASCQ = 0x01 - Medium Error: Unable to decrypt data"},
        {3, 0x74, 0x02, "Sense Code: Status = 0x03, ASC = 0x74, ASCQ = 0x02 - Medium Error: "
                        "Unencrypted data encountered while decrypting"},
        {7, 0x74, 0x03, "Sense Code: Status = 0x07, ASC = 0x74, ASCQ = 0x03 - Data Protect: "
                        "Incorrect data encryption key"},
        {3, 0x74, 0x04, "Sense Code: Status = 0x03, ASC = 0x74, ASCQ = 0x04 - Medium Error: "
                        "Cryptographic integrity validation failed"},
    };
    auto a = Adapter();
    // A mismatch does not end the loop, so one run shows every row that differs. The expected text
    // contains the three codes and so identifies its row.
    for (const Row& row : rows) EXPECT_EQ(a->GetSCSIErrorCode(row.key, row.asc, row.ascq), row.text);
}

TEST_F(TapeImplTextsTest, TapeAlertTextsExistForTheStandardsFlagsOnly) {
    auto a = Adapter();
    for (unsigned flag = 0; flag <= 64; ++flag) {
        SCOPED_TRACE(flag);
        const std::string cause = a->getAlertString(flag);
        const std::string recommendation = a->getAlertRecString(flag);
        // Texts exist for 1 to 46 and 50 to 54, which makes 51 flags. Both lookups must agree on
        // this, so a flag that has a cause but no recommendation fails.
        const bool empty = flag == 0 || (flag >= 47 && flag <= 49) || flag >= 55;
        if (empty) {
            EXPECT_EQ(cause, "");
            EXPECT_EQ(recommendation, "");
            continue;
        }
        // These two must stop the test, because back() on an empty string is undefined.
        ASSERT_FALSE(cause.empty());
        ASSERT_FALSE(recommendation.empty());
        EXPECT_EQ(cause.back(), '\n');
        // The recommendation of flag 29 is the one that has no closing line break, and adding one
        // would fail here.
        EXPECT_EQ(recommendation.back() == '\n', flag != 29) << recommendation;
        EXPECT_NE(cause, recommendation);
    }
    EXPECT_EQ(a->getAlertString(10), "Manual or meridel unload attempted when prevent media removal on.\n");
    EXPECT_EQ(a->getAlertString(1000), "");
    // The loop above has already asked for 65 causes, whose log lines must not enter the count
    // below.
    log.clear();
    a->getAlertString(5);
    a->getAlertRecString(5);
    EXPECT_EQ(log.count("call TLScsiTapeDrive::getAlertString()."), 1u) << "only the cause logs its call";
}

TEST_F(TapeImplTextsTest, TheLastErrorAndTheLogLineKeepWhatTheyAreGiven) {
    auto a = Adapter();
    // With a 64-bit unsigned long this sets all 64 bits, so a code cut to 32 bits on its way
    // through the adapter would come back as 0xFFFFFFFF.
    a->SetErrorCode(static_cast<unsigned long>(-1L), "widened");
    std::string text = "old";
    EXPECT_EQ(a->GetLastErrorCode(text), 0xFFFFFFFFFFFFFFFFul);
    EXPECT_EQ(text, "widened");

    // The log line carries the text as it is, never as a format.
    log.clear();
    // Used as a printf format, %s would read and %n would write through arguments that nobody
    // passed.
    a->LogEventMessage(2, "100%s done %n");
    const auto lines = log.lines();
    // The checks below index the first line, so the test must end here if there is none.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Device [" + drive.path() + "] - 100%s done %n");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].jobId, kJob);
}

}  // namespace
