// Names from the source reach the terminal and the log only escaped: a FIFO named to
// clear the screen and forge a line, and a source folder whose own name holds escape
// bytes, go through backup, list and restore without one control byte on the host's
// output or in demo.log, and every line there is one the host wrote.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first control byte of `text` other than a line break ("" when there is none),
// and whether any line begins with `forged`.
void ExpectClean(const std::string& what, const std::string& text, const std::string& forged) {
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\n') || b == 0x7F || b == 0x9B) {
            ADD_FAILURE() << what << " holds the control byte " << static_cast<int>(b) << ":\n" << text;
            break;
        }
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(0u, line.rfind(forged, 0)) << what << " holds a forged line:\n" << text;
    }
}

TEST(DemoUnsafeNames, NamesFromTheSourceReachTheTerminalAndTheLogEscaped) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    const std::string source = "src\x1b]0;owned\x07\xff";  // sets a terminal's title; no UTF-8
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "1", "--seed", "3"}).exitCode);
    const struct {
        std::string name;
        std::string forged;  // what a line would begin with if the name broke it
    } fifos[] = {
        {"evil\x1b[2J\nforged line", "forged line"},
        {"carriage\rforged too", "forged too"},
        {"csi\xc2\x9b" "2J\nforged as well", "forged as well"},
    };
    for (const auto& f : fifos) ASSERT_EQ(0, ::mkfifo((source + "/" + f.name).c_str(), 0600));

    std::vector<std::string> outputs;  // each command's
    const vh::test::ProgramRun backup = RunDemo({"backup", "--site", "site", "--source", source, "--chunk-mb", "1"});
    ASSERT_EQ(0, backup.exitCode) << backup.output;
    EXPECT_TRUE(Contains(backup.output, "3 entries skipped")) << backup.output;
    EXPECT_TRUE(Contains(backup.output, "/evil\\x1B[2J\\nforged line: not a regular file or folder"))
        << backup.output;
    outputs.push_back(backup.output);
    const vh::test::ProgramRun list = RunDemo({"list", "--site", "site"});
    ASSERT_EQ(0, list.exitCode) << list.output;
    EXPECT_TRUE(Contains(list.output, "src\\x1B]0;owned\\x07\\xFF")) << list.output;
    outputs.push_back(list.output);
    const vh::test::ProgramRun restore = RunDemo({"restore", "--site", "site", "--target", "restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    outputs.push_back(restore.output);
    // A failure names its paths the same way.
    const vh::test::ProgramRun failed = RunDemo({"restore", "--site", "site", "--target", "restored"});
    EXPECT_EQ(1, failed.exitCode) << failed.output;
    outputs.push_back(failed.output);

    const std::string log = ReadAll("site/logs/demo.log");
    EXPECT_TRUE(Contains(log, "evil\\x1B[2J\\nforged line")) << log;
    for (const auto& f : fifos) {
        SCOPED_TRACE(f.forged);
        for (const std::string& out : outputs) ExpectClean("the host's output", out, f.forged);
        ExpectClean("demo.log", log, f.forged);
    }
    for (const auto& f : fifos) ASSERT_EQ(0, ::unlink((source + "/" + f.name).c_str()));
    EXPECT_TRUE(Snapshot(source) == Snapshot("restored"));
}

}  // namespace
