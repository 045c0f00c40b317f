// `demo COMMAND --help` prints that command's synopsis, each option it takes and its
// exit statuses, and nothing of the other commands; `demo --help` every synopsis.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;

namespace {

TEST(DemoCommandHelp, EachCommandTellsItsOwnSynopsisOptionsAndExitStatuses) {
    const struct {
        const char* command;
        std::vector<const char*> options;  // every option of its own
        std::vector<const char*> statuses;
    } cases[] = {
        {"backup",
         {"--site DIR", "--source DIR", "--archive-files N", "--dedup", "--mount-paths N", "--mount-path-mb MB",
          "--chunk-mb MB", "--tape DRIVE", "--tape-mb MB"},
         {"exit status: 0", "; 3 it completed without", "; 1 it failed", "2 a wrong command line", "128 + the signal"}},
        {"restore", {"--site DIR", "--target DIR", "--backup N"}, {"exit status: 0", "; 1 it failed", "128 + the signal"}},
        {"list", {"--site DIR"}, {"exit status: 0", "; 1 it failed", "2 a wrong command line"}},
        {"prune", {"--site DIR"}, {"exit status: 0", "; 1 it failed", "2 a wrong command line"}},
        {"generate", {"--target DIR", "--size MB", "--seed N"}, {"exit status: 0", "; 1 it failed"}},
    };
    const char* const commands[] = {"backup", "restore", "list", "prune", "generate"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto run = RunDemo({c.command, "--help"});
        EXPECT_EQ(0, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, std::string("usage: demo ") + c.command + " ")) << run.output;
        for (const char* option : c.options) EXPECT_TRUE(Contains(run.output, std::string("  ") + option)) << option;
        for (const char* status : c.statuses) EXPECT_TRUE(Contains(run.output, status)) << status;
        for (const char* common : {"--log-level N", "--progress", "--help"})
            EXPECT_TRUE(Contains(run.output, common)) << common;
        for (const char* other : commands) {
            if (std::string(other) == c.command) continue;
            EXPECT_FALSE(Contains(run.output, std::string("demo ") + other + " ")) << other << ":\n" << run.output;
        }
    }
    // Without a command, every synopsis and where to read more.
    const auto run = RunDemo({"--help"});
    EXPECT_EQ(0, run.exitCode) << run.output;
    for (const char* command : commands) EXPECT_TRUE(Contains(run.output, std::string("demo ") + command + " "));
    EXPECT_TRUE(Contains(run.output, "demo COMMAND --help")) << run.output;
}

}  // namespace
