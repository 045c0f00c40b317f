// The demo host's own log entry points: the library's lines land in
// "<site>/logs/demo.log" (not in the fallback file), lines above the chosen level are
// dropped, and lines from many threads at once each arrive whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DiVeravi.h"
#include "include/TLlog.h"
#include "tools/demo/HostLog.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool Exists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

class DemoHostLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, ::mkdir("site", 0755)); }
    void TearDown() override { vh::demo::CloseHostLog(); }
};

}  // namespace

TEST_F(DemoHostLog, LinesAtOrBelowTheLevelLandInTheSiteLog) {
    std::string why;
    ASSERT_TRUE(vh::demo::OpenHostLog("site", 1, why)) << why;
    EXPECT_EQ("site/logs/demo.log", vh::demo::HostLogPath());
    _TlLogDef def;
    ASSERT_EQ(0, InitTLlog(&def, "DM_BASE    ", "nDATAMOVERBASE", 42));
    EXPECT_STREQ("DM_BASE    ", def.szModule);
    TLlog(&def, -1, "an error line %d", 1);
    TLlog(&def, 1, "a default line\n");
    TLlog(&def, 2, "a chatty line");
    TLlog(nullptr, 0, "no definition");
    DiVeraviLogStart(&def, "demo-test");  // a line the library itself logs
    vh::demo::CloseHostLog();
    TLlog(&def, 0, "after the close");

    const std::vector<std::string> lines = Lines("site/logs/demo.log");
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("DM_BASE     L-1 an error line 1"));
    EXPECT_NE(std::string::npos, lines[1].find("L1 a default line"));
    EXPECT_EQ('e', lines[1].back()) << "the line's own newline is not doubled";
    EXPECT_NE(std::string::npos, lines[2].find("-           L0 no definition"));
    EXPECT_NE(std::string::npos, lines[3].find("demo-test: started"));
    EXPECT_FALSE(Exists("DiVeravi.log"));

    // A second run appends; a higher level keeps the chatty lines.
    ASSERT_TRUE(vh::demo::OpenHostLog("site", 2, why)) << why;
    TLlog(&def, 2, "a chatty line");
    TLlog(&def, 3, "chattier");
    vh::demo::CloseHostLog();
    EXPECT_EQ(5u, Lines("site/logs/demo.log").size());
}

TEST_F(DemoHostLog, LinesFromManyThreadsArriveWhole) {
    std::string why;
    ASSERT_TRUE(vh::demo::OpenHostLog("site", 3, why)) << why;
    const int kThreads = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            _TlLogDef def;
            InitTLlog(&def, "WORKER", "nWORKER", t);
            const std::string pad(200, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) TLlog(&def, 1 + i % 3, "thread %d line %d %s end", t, i, pad.c_str());
        });
    }
    for (std::thread& th : threads) th.join();
    vh::demo::CloseHostLog();
    const std::vector<std::string> lines = Lines("site/logs/demo.log");
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
    for (const std::string& line : lines) {
        ASSERT_EQ(0u, line.compare(line.size() - 4, 4, " end")) << line;
        ASSERT_NE(std::string::npos, line.find("WORKER")) << line;
    }
}

TEST_F(DemoHostLog, AnUnwritableLogFolderIsReportedAndLinesAreDropped) {
    {
        std::ofstream("site-file") << "not a folder";
    }
    std::string why;
    EXPECT_FALSE(vh::demo::OpenHostLog("site-file", 1, why));
    EXPECT_NE(std::string::npos, why.find("site-file/logs")) << why;
    EXPECT_EQ("", vh::demo::HostLogPath());
    _TlLogDef def;
    InitTLlog(&def, "X", "nX", 1);
    EXPECT_EQ(0, TLlog(&def, 0, "dropped"));
    EXPECT_FALSE(Exists("DiVeravi.log"));
}

// The cause of a failure as the log has it: the library's latest lines of the default
// level, as far back as they read as errors (at most three, oldest first), whatever the
// log's level; nothing when the latest line reads as no error; the host's own lines and
// chattier lines do not count.
TEST_F(DemoHostLog, TheCauseIsTheLibrarysLatestErrorLines) {
    std::string why;
    ASSERT_TRUE(vh::demo::OpenHostLog("site", 0, why)) << why;  // level 1 lines not written, still kept
    _TlLogDef lib, host;
    InitTLlog(&lib, "MEDIAFS    ", "nMEDIAFS", 1);
    InitTLlog(&host, "DEMO       ", "nDEMO", 1);
    const struct Step {
        _TlLogDef* def;
        int level;
        const char* line;
        const char* cause;  // RecentLogCause() after the line
    } steps[] = {
        {&lib, 1, "Opened the chunk", ""},
        {&lib, 1, "Cannot add entry into the chunk metadata index file, error=Key is not sorted",
         "Cannot add entry into the chunk metadata index file, error=Key is not sorted"},
        {&lib, 2, "a chatty line", "Cannot add entry into the chunk metadata index file, error=Key is not sorted"},
        {&lib, 1, "Cannot Add the index entry.",
         "Cannot add entry into the chunk metadata index file, error=Key is not sorted / Cannot Add the index entry."},
        {&host, 1, "Backup job 1001 failed: WritePipeLineBuffer failed",
         "Cannot add entry into the chunk metadata index file, error=Key is not sorted / Cannot Add the index entry."},
        {&lib, 1, "Read(): Media Object is not initialised for arch file id 102",
         "Cannot add entry into the chunk metadata index file, error=Key is not sorted / Cannot Add the index entry. / "
         "Read(): Media Object is not initialised for arch file id 102"},
        {&lib, -1, "CRC failure on the data",
         "Cannot Add the index entry. / Read(): Media Object is not initialised for arch file id 102 / CRC failure on "
         "the data"},
        {&lib, 1, "Destroyed the mover", ""},
    };
    for (const Step& s : steps) {
        TLlog(s.def, s.level, "%s", s.line);
        EXPECT_EQ(s.cause, vh::demo::RecentLogCause()) << "after: " << s.line;
    }
    TLlog(&lib, 1, "%s", (std::string("cannot ") + std::string(1000, 'x')).c_str());
    EXPECT_EQ(300u, vh::demo::RecentLogCause().size()) << "a long line is cut";
}

// A line carries names and bytes of media: it stays one line of the log, its control
// bytes and invalid UTF-8 escaped, and the cause a failure later quotes is escaped too.
TEST_F(DemoHostLog, ControlBytesAndInvalidUtf8AreEscapedIntoOneLine) {
    std::string why;
    ASSERT_TRUE(vh::demo::OpenHostLog("site", 1, why)) << why;
    _TlLogDef def;
    ASSERT_EQ(0, InitTLlog(&def, "DM_BASE    ", "nDATAMOVERBASE", 42));
    TLlog(&def, 1, "cannot open evil\x1b[2J\nforged line: error \xff\x9b" "0m");
    vh::demo::CloseHostLog();
    const std::vector<std::string> lines = Lines("site/logs/demo.log");
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("cannot open evil\\x1B[2J\\nforged line: error \\xFF\\x9B0m"))
        << lines[0];
    EXPECT_NE(std::string::npos, vh::demo::RecentLogCause().find("evil\\x1B[2J\\nforged"))
        << vh::demo::RecentLogCause();
}
