// `demo COMMAND --help` prints that command's synopsis, each option it takes and its
// exit statuses, and nothing of the other commands; `demo --help` every synopsis.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;

namespace {

// Each row runs the program once and checks its output both ways: the command's own text must be
// there, and no other command's may be. All checks are EXPECT, so a failure in one row still lets
// the later rows run.
TEST(DemoCommandHelp, EachCommandTellsItsOwnSynopsisOptionsAndExitStatuses) {
    const struct {
        const char* command;
        std::vector<const char*> options;  // every option of its own
        // Fragments looked for one by one, so neither their order nor the text between them is
        // checked. The restore and generate rows list fewer fragments than the others.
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
    // The absence check below walks this list, so a command added to the table belongs here too;
    // otherwise its synopsis could show up in another command's help unnoticed.
    const char* const commands[] = {"backup", "restore", "list", "prune", "generate"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto run = RunDemo({c.command, "--help"});
        EXPECT_EQ(0, run.exitCode) << run.output;
        // The space after the name ends the word, so a longer name that merely begins with this
        // one does not match.
        EXPECT_TRUE(Contains(run.output, std::string("usage: demo ") + c.command + " ")) << run.output;
        // Two spaces before the option are part of the match: "--site DIR" after a single space,
        // as within a running line, does not count.
        for (const char* option : c.options) EXPECT_TRUE(Contains(run.output, std::string("  ") + option)) << option;
        for (const char* status : c.statuses) EXPECT_TRUE(Contains(run.output, status)) << status;
        for (const char* common : {"--log-level N", "--progress", "--help"})
            EXPECT_TRUE(Contains(run.output, common)) << common;
        for (const char* other : commands) {
            // The std::string makes this compare characters; two const char* would compare
            // addresses.
            if (std::string(other) == c.command) continue;
            EXPECT_FALSE(Contains(run.output, std::string("demo ") + other + " ")) << other << ":\n" << run.output;
        }
    }
    // Without a command, every synopsis and where to read more.
    const auto run = RunDemo({"--help"});
    EXPECT_EQ(0, run.exitCode) << run.output;
    for (const char* command : commands) EXPECT_TRUE(Contains(run.output, std::string("demo ") + command + " "));
    // COMMAND is the literal word here, not a name put in its place.
    EXPECT_TRUE(Contains(run.output, "demo COMMAND --help")) << run.output;
}

}  // namespace

namespace {

// A mistake in one command's line is followed by that command's synopsis alone (and where
// to read more), not by all five; "-h" after a command is its help, as "--help" is.
TEST(DemoCommandHelp, AMistakeIsFollowedByThatCommandsSynopsisAndDashHIsItsHelp) {
    const struct {
        std::vector<std::string> args;
        const char* command;
        const char* said;
    } cases[] = {
        {{"backup", "--site", "s"}, "backup", "'backup' needs --source DIR"},
        {{"backup", "--site", "s", "--source", "x", "--frob", "1"}, "backup", "takes no option --frob"},
        {{"restore", "--site", "s"}, "restore", "'restore' needs --target DIR"},
        {{"list"}, "list", "'list' needs --site DIR"},
        {{"prune", "--site"}, "prune", "--site needs a value"},
        {{"generate", "--target", "t", "--size", "x"}, "generate", "--size needs a whole number"},
    };
    const char* const commands[] = {"backup", "restore", "list", "prune", "generate"};
    for (const auto& c : cases) {
        // args[0] is read unconditionally, so every row needs at least one argument. The expected
        // message tells apart the two backup rows.
        SCOPED_TRACE(c.args[0] + " " + c.said);
        const auto run = RunDemo(c.args);
        // 2 is the status the help text gives for a wrong command line, as against 1 for a command
        // that failed.
        EXPECT_EQ(2, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.said)) << run.output;
        EXPECT_TRUE(Contains(run.output, std::string("usage: demo ") + c.command + " ")) << run.output;
        EXPECT_TRUE(Contains(run.output, std::string("demo ") + c.command + " --help")) << run.output;
        for (const char* other : commands) {
            if (std::string(other) == c.command) continue;
            EXPECT_FALSE(Contains(run.output, std::string("demo ") + other + " ")) << other << ":\n" << run.output;
        }
    }
    // An unknown command: every synopsis.
    const auto unknown = RunDemo({"frob"});
    // "frob" names no command whose synopsis could be picked, yet the status is the same 2 as for
    // a mistake after a known command.
    EXPECT_EQ(2, unknown.exitCode);
    for (const char* command : commands) EXPECT_TRUE(Contains(unknown.output, std::string("demo ") + command + " "));

    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const auto dashH = RunDemo({command, "-h"});
        const auto help = RunDemo({command, "--help"});
        EXPECT_EQ(0, dashH.exitCode) << dashH.output;
        // The whole outputs must match, so for "--help" only the text is compared here; its exit
        // status and content are checked by the first test.
        EXPECT_EQ(help.output, dashH.output);
    }
}

}  // namespace
