// The debug log (EvDebug), tlassert and the byte-order helpers.
#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Checks the debug log, tlassert and the byte-order helpers through their visible results: log
// text, failure counts and bytes in memory. EvDebug writes to EvDebug.log in the working directory
// unless an EvDebugCapture is alive, which takes the lines instead; tlassert reports through the
// same log, so a capture sees its messages too. The capture test expects that the file does not
// exist, so it needs a working directory where no other test has left one.
TEST(EvDebugTest, LinesGoToTheFileInTheWorkingDirectory) {
    EvDebug log(1412221247, 0, 0, "");
    // This format has no newline and the one given to DebugLvl below has, yet both lines end in
    // exactly one: the log adds a newline where it is missing.
    log.debug("%s:%d first line", "ReadHeader", 12);
    EvDebug named(0, 0, 55, "CIdx");
    named.DebugLvl(3, "SwitchCompFile", "value %u\n", 7u);
    // The job passed in the call wins over the constructor's 55 for this line, while the name CIdx
    // stays.
    named.debugLvl(-1, 99, "with job");
    // Both log objects are still alive here, so a line has to be readable in the file as soon as
    // its call returns, not when the object goes.
    std::ifstream in("EvDebug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("L1 ReadHeader:12 first line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("L3 [CIdx] [job 55] SwitchCompFile: value 7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("L-1 [CIdx] [job 99] with job\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "a line's own newline is not doubled";
}

TEST(EvDebugTest, CaptureTakesTheLinesInsteadOfTheFile) {
    {
        // The inner block ends the capture before the file is looked at; the line has to be logged
        // while cap is alive.
        vh::base::EvDebugCapture cap;
        EvDebug log;
        log.DebugLvl(1, 42ull, "Tag", "x=%d", 5);
        EXPECT_TRUE(cap.contains("[job 42] Tag: x=5"));
        EXPECT_EQ(cap.count("Tag"), 1u);
    }
    // A stream is good once the file opens, even an empty one, so this proves that the file was
    // not created at all.
    std::ifstream in("EvDebug.log");
    EXPECT_FALSE(in.good()) << "nothing reached the file while captured";
}

TEST(EvDebugTest, LongLinesAreKeptWhole) {
    vh::base::EvDebugCapture cap;
    const std::string big(5000, 'z');
    // The length comes from the argument and not from the format, so the log has to size its text
    // after formatting; a cut or split line fails the two checks below.
    EvDebug().debug("%s", big.c_str());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_NE(cap.lines()[0].find(big), std::string::npos);
}

TEST(TlAssertTest, FailedConditionIsReportedCountedAndAnswersFalse) {
    // The failure count is shared by the whole process, so it is set to zero before exact counts
    // are compared.
    vh::base::ResetTlAssertFailureCount();
    vh::base::EvDebugCapture cap;
    int evaluations = 0;
    // Counts its calls, so a tlassert that used its expression twice, once to test and once to
    // report, would show up as more than 2 evaluations.
    auto check = [&](int v) { ++evaluations; return v == 1; };
    EXPECT_TRUE(tlassert(check(1)));
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 0u);
    EXPECT_TRUE(cap.lines().empty());
    // The number is that of the next line, so the tlassert call must stay directly below; even a
    // comment between the two breaks the line check.
    const int line = __LINE__ + 1;
    const bool r = tlassert(check(2));
    EXPECT_FALSE(r);
    EXPECT_EQ(evaluations, 2) << "the expression is evaluated once per call";
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 1u);
    ASSERT_EQ(cap.lines().size(), 1u);
    const std::string l = cap.lines()[0];
    EXPECT_NE(l.find("Assertion failed: check(2)"), std::string::npos) << l;
    EXPECT_NE(l.find("DebugAndAssertTest.cpp"), std::string::npos) << l;
    EXPECT_NE(l.find("line " + std::to_string(line)), std::string::npos) << l;
    // Calls the function directly with its text, file, function and line spelled out. It hands
    // back the condition and counts the failure like the macro does, which takes the count from 1
    // to 2.
    EXPECT_FALSE(TlAssertCheck(false, "s_pMonitor == pMonitor", "DataMover2/DataMoverBaseMonitor", "ReleaseMonitor", 7));
    EXPECT_TRUE(cap.contains("Assertion failed: s_pMonitor == pMonitor, file DataMover2/DataMoverBaseMonitor, "
                             "function ReleaseMonitor, line 7"));
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 2u);
    vh::base::ResetTlAssertFailureCount();
    EXPECT_EQ(vh::base::TlAssertFailureCount(), 0u);
}

TEST(ByteOrderTest, NetworkAndLittleEndianLayouts) {
    unsigned char buf[8];
    TlStoreBE16(buf, 0x0102);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    TlStoreBE32(buf, 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("\x01\x02\x03\x04", 4));
    TlStoreBE64(buf, 0x0102030405060708ull);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // The three loads read what the 64-bit store left in buf. Its first four bytes are 01 02 03
    // 04, so the 32-bit load gives 0x01020304 and the 16-bit load 0x0102.
    EXPECT_EQ(TlLoadBE64(buf), 0x0102030405060708ull);
    EXPECT_EQ(TlLoadBE32(buf), 0x01020304u);
    EXPECT_EQ(TlLoadBE16(buf), 0x0102u);

    TlStoreLE32(buf, 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(TlLoadLE32(buf), 0x01020304u);
    TlStoreLE64(buf, 0x0102030405060708ull);
    EXPECT_EQ(buf[0], 0x08);
    EXPECT_EQ(TlLoadLE64(buf), 0x0102030405060708ull);

    // Through memory: the network form of a value has its most significant byte first.
    const uint32_t n32 = TlHostToNet32(0xA1B2C3D4u);
    // Copying the bytes out shows the value as it lies in memory, so the check holds whatever the
    // byte order of the host.
    std::memcpy(buf, &n32, 4);
    EXPECT_EQ(buf[0], 0xA1);
    EXPECT_EQ(TlNetToHost32(n32), 0xA1B2C3D4u);
    const uint64_t n64 = TlHostToNet64(0x1122334455667788ull);
    std::memcpy(buf, &n64, 8);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[7], 0x88);
    EXPECT_EQ(TlNetToHost64(n64), 0x1122334455667788ull);
    const uint16_t n16 = TlHostToNet16(0xBEEF);
    std::memcpy(buf, &n16, 2);
    EXPECT_EQ(buf[0], 0xBE);

    // As 32 bits, -2 is 0xFFFFFFFE; with the least significant byte first that is FE FF FF FF.
    const int le = littleEndianInt(-2);
    std::memcpy(buf, &le, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), std::string("\xFE\xFF\xFF\xFF", 4));
    const long long le64 = littleEndianLongLong(0x0102030405060708ll);
    std::memcpy(buf, &le64, 8);
    EXPECT_EQ(buf[0], 0x08);
    EXPECT_EQ(littleEndianLongLong(le64), 0x0102030405060708ll) << "its own inverse";
}

}  // namespace

namespace {

TEST(EvDebugTest, TheFileIsRotatedWhenItGrowsLarge) {
    {
        std::ofstream big("EvDebug.log");
        // 5242880 is 5 * 1024 * 1024, and the newline makes the file one byte longer. The block
        // closes the stream, so the full size is on disk before the log looks at it.
        big << std::string(5242880, 'x') << "\n";
    }
    EvDebug().debug("after the limit");
    std::ifstream old("EvDebug.log.1");
    EXPECT_TRUE(old.good());
    EvDebug().debug("fresh file");
    std::ifstream cur("EvDebug.log");
    std::stringstream ss;
    ss << cur.rdbuf();
    EXPECT_NE(ss.str().find("fresh file"), std::string::npos);
    // The old file holds more than 5 million bytes, so a size under 1000 shows that the log began
    // a new file and did not append.
    EXPECT_LT(ss.str().size(), 1000u);
}

}  // namespace
