// The demo host's command line: each command takes its own options, values come as
// "--name value" or "--name=value", and a wrong command line is refused with a reason.
#include <gtest/gtest.h>

#include <vector>

#include "tools/demo/Options.h"

using vh::demo::Options;
using vh::demo::ParseOptions;

namespace {

// Takes the list by value, so the program name is inserted into a copy and the caller's list stays
// as it was. An empty list still reaches ParseOptions with a count of 1.
bool Parse(std::vector<const char*> args, Options& o, std::string& why) {
    // ParseOptions is handed arguments laid out as main gets them, with the program name in slot
    // 0. Unlike main's argv, the vector has no null pointer after its last entry, so only the
    // count marks the end.
    args.insert(args.begin(), "demo");
    return ParseOptions(static_cast<int>(args.size()), args.data(), o, why);
}

}  // namespace

TEST(Options, CommandsTakeTheirOptions) {
    Options o;
    std::string why;
    // Both value forms are mixed in one line on purpose, and the flag that takes no value comes
    // last, where nothing follows it.
    ASSERT_TRUE(Parse({"backup", "--site", "s", "--source=src", "--archive-files", "5", "--mount-paths=4",
                       "--mount-path-mb", "0", "--chunk-mb", "2", "--log-level", "3", "--progress"},
                      o, why))
        << why;
    EXPECT_EQ("backup", o.command);
    EXPECT_EQ("s", o.site);
    EXPECT_EQ("src", o.source);
    EXPECT_EQ(5, o.archiveFiles);
    EXPECT_EQ(4, o.layout.mountPaths);
    // Zero is a valid room, while the refusal table below has -1 turned down for the same option.
    EXPECT_EQ(0, o.layout.mountPathRoomMB);
    EXPECT_EQ(2, o.layout.chunkSizeMB);
    EXPECT_EQ(3, o.logLevel);
    EXPECT_TRUE(o.progress);
    EXPECT_FALSE(o.dedup);
    ASSERT_TRUE(Parse({"backup", "--site", "s", "--source", "src", "--dedup"}, o, why)) << why;
    EXPECT_TRUE(o.dedup);

    ASSERT_TRUE(Parse({"restore", "--site", "s", "--target", "t", "--backup", "2"}, o, why)) << why;
    EXPECT_EQ(2, o.backupNumber);
    // The same Options object served the first command line, which set level 3 and progress.
    // Finding 1 and false here shows that a parse does not carry over values from an earlier one.
    EXPECT_EQ(1, o.logLevel) << "level 1 by default";
    EXPECT_FALSE(o.progress);
    ASSERT_TRUE(Parse({"list", "--site", "s"}, o, why)) << why;
    ASSERT_TRUE(Parse({"prune", "--site", "s"}, o, why)) << why;
    EXPECT_EQ("prune", o.command);
    ASSERT_TRUE(Parse({"generate", "--target", "t", "--size", "0", "--seed", "7"}, o, why)) << why;
    EXPECT_EQ(0, o.sizeMB);
    EXPECT_EQ(7u, o.seed);
    // Help needs no command, although an empty command line is refused.
    ASSERT_TRUE(Parse({"--help"}, o, why));
    EXPECT_TRUE(o.help);
}

TEST(Options, WrongCommandLinesAreRefused) {
    struct Case {
        std::vector<const char*> args;
        const char* reason;
    };
    // Each row holds a single mistake, so the expected reason does not depend on which check runs
    // first. A new row should keep to that.
    const Case cases[] = {
        {{}, "no command"},
        {{"format", "--site", "s"}, "unknown command"},
        {{"backup", "--site", "s"}, "needs --source"},
        {{"restore", "--site", "s"}, "needs --target"},
        {{"list"}, "needs --site"},
        {{"prune"}, "needs --site"},
        {{"prune", "--site", "s", "--target", "t"}, "takes no option --target"},
        {{"list", "--site"}, "needs a value"},
        {{"list", "--site", ""}, "needs a folder"},
        {{"list", "--site", "s", "--source", "x"}, "takes no option --source"},
        {{"restore", "--site", "s", "--target", "t", "--chunk-mb", "1"}, "takes no option --chunk-mb"},
        {{"backup", "--site", "s", "--source", "x", "--archive-files", "0"}, "from 1 to 64"},
        {{"backup", "--site", "s", "--source", "x", "--chunk-mb", "8MB"}, "not '8MB'"},
        {{"backup", "--site", "s", "--source", "x", "--mount-path-mb", "-1"}, "whole number"},
        {{"list", "--site", "s", "--log-level", "99"}, "from -1 to 10"},
        {{"list", "--site", "s", "--site", "t"}, "given twice"},
        {{"list", "--site", "s", "stray"}, "unexpected argument"},
        {{"list", "--site", "s", "--progress=yes"}, "takes no value"},
        {{"backup", "--site", "s", "--source", "x", "--dedup=1"}, "takes no value"},
        {{"restore", "--site", "s", "--target", "t", "--dedup"}, "takes no option --dedup"},
    };
    for (const Case& c : cases) {
        // Fresh for every row, so that a reason left by an earlier row cannot satisfy the search
        // below.
        Options o;
        std::string why;
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        EXPECT_FALSE(Parse(c.args, o, why)) << line;
        // The reason is matched as a part of the message, so the wording around it may change
        // freely.
        EXPECT_NE(std::string::npos, why.find(c.reason)) << line << "-> " << why;
    }
}
