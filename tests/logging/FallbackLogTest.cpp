// The library's fallback logger: this executable supplies no TLlog of its own, so every
// line goes to "DiVeravi.log" in the test's working directory.
#include "DataMover2/DiVeravi.h"
#include "include/TLlog.h"
#include "platform/util/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const long long kLimit = 5242880;

std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

long long sizeOf(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Sets the file's length (zero bytes are added as a sparse tail).
void setSize(const std::string& name, long long size) {
    if (!exists(name)) std::ofstream(name).close();
    ASSERT_EQ(0, ::truncate(name.c_str(), size));
}

// The last line of a file, without its newline (read from the file's tail: the rotated
// files are over 5 MB).
std::string lastLine(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > 8192 ? size - 8192 : 0;
    in.seekg(from);
    std::string all(static_cast<size_t>(size - from), '\0');
    in.read(&all[0], static_cast<std::streamsize>(all.size()));
    if (!all.empty() && all.back() == '\n') all.pop_back();
    const size_t at = all.rfind('\n');
    return at == std::string::npos ? all : all.substr(at + 1);
}

// The two variants, as a test parameter.
enum class Variant { Plain, Overload };

int logLine(Variant v, const char* text) {
    _TlLogDef def{};
    if (v == Variant::Plain) return TLlog(&def, 1, "%s", text);
    std::string fmt = std::string(text);
    // The overload variant takes the text as its (non-constant) format.
    std::vector<char> buf(fmt.begin(), fmt.end());
    buf.push_back('\0');
    return TLlog(&def, 1, buf.data());
}

std::string generationName(Variant v, int n) {
    return v == Variant::Plain ? "DiVeravi.log." + std::to_string(n) : "DiVeravi_" + std::to_string(n) + ".log";
}

struct FallbackLogTest : ::testing::TestWithParam<Variant> {
    void TearDown() override { vh::clk::Reset(); }
};

TEST_P(FallbackLogTest, LineHasProcessThreadAndLocalTimePrefix) {
    vh::clk::SetScale(0.0);  // the clock stands still: the time in the line is known
    const time_t now = vh::clk::Now();
    ASSERT_EQ(0, logLine(GetParam(), "hello 42"));
    struct tm t;
    localtime_r(&now, &t);
    char expected[256];
    std::snprintf(expected, sizeof expected, "%d/%d: %04d/%02d/%02d %02d:%02d:%02d: hello 42\n", static_cast<int>(getpid()),
                  static_cast<int>(static_cast<uintptr_t>(pthread_self())), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    EXPECT_EQ(expected, readFile("DiVeravi.log"));
}

TEST_P(FallbackLogTest, LinesFromOtherThreadsCarryTheirOwnId) {
    logLine(GetParam(), "main");
    int otherId = 0;
    std::thread th([&] {
        otherId = static_cast<int>(static_cast<uintptr_t>(pthread_self()));
        logLine(GetParam(), "worker");
    });
    th.join();
    const std::string all = readFile("DiVeravi.log");
    const std::string tag = std::to_string(getpid()) + "/" + std::to_string(otherId) + ": ";
    const size_t at = all.find(tag);
    ASSERT_NE(std::string::npos, at) << all;
    EXPECT_NE(std::string::npos, all.find("worker", at));
}

TEST_P(FallbackLogTest, LongMessageIsCutTo4095CharactersPlusNewline) {
    const std::string big(5000, 'x');
    logLine(GetParam(), big.c_str());
    const std::string all = readFile("DiVeravi.log");
    const size_t start = all.find("x");
    ASSERT_NE(std::string::npos, start);
    EXPECT_EQ(std::string(4095, 'x') + "\n", all.substr(start));
}

TEST_P(FallbackLogTest, NewlineIsAddedOnlyWhenMissing) {
    logLine(GetParam(), "one\n");
    logLine(GetParam(), "two");
    logLine(GetParam(), "");
    const std::string all = readFile("DiVeravi.log");
    std::vector<std::string> texts;
    size_t pos = 0;
    while (pos < all.size()) {
        const size_t nl = all.find('\n', pos);
        ASSERT_NE(std::string::npos, nl);
        const std::string l = all.substr(pos, nl - pos);
        int pid = 0, tid = 0, y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = -1;
        ASSERT_EQ(8, std::sscanf(l.c_str(), "%d/%d: %4d/%2d/%2d %2d:%2d:%2d:%n", &pid, &tid, &y, &mo, &d, &h, &mi, &sec, &used))
            << l;
        ASSERT_GT(used, 0);
        ASSERT_EQ(' ', l[static_cast<size_t>(used)]) << l;
        EXPECT_EQ(static_cast<int>(getpid()), pid);
        texts.push_back(l.substr(static_cast<size_t>(used) + 1));
        pos = nl + 1;
    }
    EXPECT_EQ((std::vector<std::string>{"one", "two", ""}), texts);
}

// A line carries names and bytes of media: their control bytes and invalid UTF-8 are
// escaped, so that the log keeps one line per call and a terminal showing it obeys none.
TEST_P(FallbackLogTest, ControlBytesAndInvalidUtf8AreEscaped) {
    logLine(GetParam(), "name evil\x1b[2J\nforged line, tag \xff\x9b" "0m\r\n");
    logLine(GetParam(), "next");
    const std::string all = readFile("DiVeravi.log");
    EXPECT_EQ(std::string::npos, all.find('\x1b')) << all;
    EXPECT_EQ(std::string::npos, all.find('\r')) << all;
    EXPECT_EQ(std::string::npos, all.find("\nforged")) << all;
    EXPECT_NE(std::string::npos, all.find("name evil\\x1B[2J\\nforged line, tag \\xFF\\x9B0m\n")) << all;
    EXPECT_EQ(2, std::count(all.begin(), all.end(), '\n'));
}

TEST_P(FallbackLogTest, FileOfExactlyTheLimitIsKeptOneByteMoreRotates) {
    // Measure one line, then grow the file so that the next line ends exactly at the limit.
    logLine(GetParam(), "measure");
    const long long lineLen = sizeOf("DiVeravi.log");
    ASSERT_GT(lineLen, 0);
    setSize("DiVeravi.log", kLimit - lineLen);
    logLine(GetParam(), "measure");
    EXPECT_EQ(kLimit, sizeOf("DiVeravi.log"));
    EXPECT_FALSE(exists(generationName(GetParam(), 1)));

    // One more line: the file is now above the limit and moves to generation 1 after it.
    logLine(GetParam(), "over");
    EXPECT_FALSE(exists("DiVeravi.log"));
    ASSERT_TRUE(exists(generationName(GetParam(), 1)));
    EXPECT_GT(sizeOf(generationName(GetParam(), 1)), kLimit);
    EXPECT_NE(std::string::npos, lastLine(generationName(GetParam(), 1)).find(": over"));

    // The next line starts a new file.
    logLine(GetParam(), "fresh");
    EXPECT_NE(std::string::npos, readFile("DiVeravi.log").find(": fresh\n"));
    EXPECT_LT(sizeOf("DiVeravi.log"), 200);
}

TEST_P(FallbackLogTest, GenerationsMoveUpAndTheSixthIsLost) {
    for (int g = 1; g <= 7; ++g) {
        setSize("DiVeravi.log", kLimit);
        logLine(GetParam(), ("generation " + std::to_string(g)).c_str());
        ASSERT_FALSE(exists("DiVeravi.log")) << g;
    }
    // Newest in 1: 7, 6, 5, 4, 3; generations 1 and 2 are gone.
    for (int n = 1; n <= 5; ++n) {
        const std::string name = generationName(GetParam(), n);
        ASSERT_TRUE(exists(name)) << name;
        EXPECT_NE(std::string::npos, lastLine(name).find(": generation " + std::to_string(8 - n))) << name;
    }
    EXPECT_FALSE(exists(generationName(GetParam(), 6)));
    // The other variant's names are not used.
    const Variant other = GetParam() == Variant::Plain ? Variant::Overload : Variant::Plain;
    EXPECT_FALSE(exists(generationName(other, 1)));
}

TEST_P(FallbackLogTest, SymbolicLinkInPlaceOfTheLogIsNotFollowed) {
    {
        std::ofstream("victim.txt") << "keep\n";
    }
    ASSERT_EQ(0, ::symlink("victim.txt", "DiVeravi.log"));
    EXPECT_EQ(0, logLine(GetParam(), "must not land in the victim"));
    EXPECT_EQ("keep\n", readFile("victim.txt"));
    // A link to a file that does not exist is not used to create it either.
    ASSERT_EQ(0, ::unlink("DiVeravi.log"));
    ASSERT_EQ(0, ::symlink("created-through-link.txt", "DiVeravi.log"));
    EXPECT_EQ(0, logLine(GetParam(), "nor create"));
    EXPECT_FALSE(exists("created-through-link.txt"));
}

TEST_P(FallbackLogTest, UnwritableLogDropsTheLineAndReturnsZero) {
    ASSERT_EQ(0, ::mkdir("DiVeravi.log", 0755));  // a folder where the file should be
    EXPECT_EQ(0, logLine(GetParam(), "dropped"));
}

INSTANTIATE_TEST_SUITE_P(Variants, FallbackLogTest, ::testing::Values(Variant::Plain, Variant::Overload),
                         [](const ::testing::TestParamInfo<Variant>& i) {
                             return i.param == Variant::Plain ? std::string("Plain") : std::string("Overload");
                         });

TEST(FallbackLogInitTest, InitTLlogKeepsTheNameAndIgnoresItsArguments) {
    _TlLogDef def{};
    EXPECT_EQ(0, InitTLlog(&def, "DM_BASE    ", "nDATAMOVERBASE", 1234));
    TLlog(&def, 1, "first");
    EXPECT_EQ(0, InitTLlog(&def, "MEDIAFS    ", "V_MEDIAFS", 99));
    TLlog(&def, 15, "second");
    char module[] = "OTHER      ";
    char value[] = "nOTHER";
    EXPECT_EQ(0, InitTLlog(&def, module, value, 5, "extra"));
    char fmt[] = "third";
    TLlog(&def, 2, fmt);
    const std::string all = readFile("DiVeravi.log");
    EXPECT_NE(std::string::npos, all.find(": first\n"));
    EXPECT_NE(std::string::npos, all.find(": second\n"));
    EXPECT_NE(std::string::npos, all.find(": third\n"));
    EXPECT_FALSE(exists("DM_BASE    "));
    EXPECT_FALSE(exists("OTHER      "));
    EXPECT_EQ(0, TLlogSetJobID(&def, 77));
    EXPECT_EQ(0, TLlogSetJobContext(&def, nullptr));
}

TEST(FallbackLogInitTest, LibraryCodeLogsIntoTheFallbackFile) {
    _TlLogDef def{};
    DiVeraviLogStart(&def, "reader");
    EXPECT_NE(std::string::npos, readFile("DiVeravi.log").find(": reader: started, process id "));
}

TEST(FallbackLogConcurrencyTest, ConcurrentLinesOfBothVariantsAllArriveWhole) {
    const int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = "t" + std::to_string(t) + " line " + std::to_string(i) + " end";
                logLine(t % 2 == 0 ? Variant::Plain : Variant::Overload, text.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string all = readFile("DiVeravi.log");
    size_t lines = 0;
    for (size_t pos = 0; (pos = all.find(" end\n", pos)) != std::string::npos; ++pos) ++lines;
    EXPECT_EQ(static_cast<size_t>(kThreads * kLines), lines);
}

}  // namespace
