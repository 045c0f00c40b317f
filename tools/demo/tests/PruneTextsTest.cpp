// What prune prints is what it did on the site it ran on: on a site with no deduplicated
// library no line about deduplicated backups; on a tape site only that it removes
// nothing from tapes, with no counts of files removed from volume folders it has none of.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::TestFolder;

namespace {

TEST(DemoPruneTexts, PruneTellsOnlyOfWhatTheSiteHas) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/src", "--size", "1"}).exitCode);
    const struct {
        const char* what;
        std::vector<std::string> layout;
        std::vector<std::string> said, notSaid;
    } cases[] = {
        {"a disk site", {"--mount-paths", "1", "--chunk-mb", "1"},
         {"prune: removed 0 files of chunks that were never committed"}, {"deduplicated", "tapes"}},
        {"a disk site with a deduplicated library", {"--dedup", "--mount-paths", "1", "--chunk-mb", "1"},
         {"prune: removed 0 files of chunks that were never committed", "chunks of deduplicated backups"}, {"tapes"}},
        {"a tape site", {"--tape", "vtape:" + here + "/drive", "--tape-mb", "16", "--chunk-mb", "1"},
         {"are tapes: prune removes no files from them"},
         {"removed 0 files", "deduplicated", "volume folders", "committed chunks"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string site = here + "/site" + std::to_string(++n);
        std::vector<std::string> args = {"backup", "--site", site, "--source", here + "/src"};
        args.insert(args.end(), c.layout.begin(), c.layout.end());
        const auto backup = RunDemo(args);
        ASSERT_EQ(0, backup.exitCode) << backup.output;
        const auto prune = RunDemo({"prune", "--site", site});
        EXPECT_EQ(0, prune.exitCode) << prune.output;
        for (const std::string& text : c.said) EXPECT_TRUE(Contains(prune.output, text)) << text << "\n" << prune.output;
        for (const std::string& text : c.notSaid)
            EXPECT_FALSE(Contains(prune.output, text)) << text << "\n" << prune.output;
    }
}

}  // namespace
