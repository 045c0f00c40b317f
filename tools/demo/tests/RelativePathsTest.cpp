// The first backup of a new site, and the ones after it, with every folder the options
// take given relative to the folder the host starts in (--site, --source, --tape
// vtape:DIR, restore's --target), on disk, on virtual tapes and to the deduplicated
// library: the site is made, takes its own drives and mount paths again, and the
// restore brings the tree back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

TEST(DemoRelativePaths, EveryFolderOptionMayBeRelativeFromTheFirstBackupOn) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, RunDemo({"generate", "--target", "src", "--size", "2", "--seed", "7"}).exitCode);
    const struct Case {
        const char* what;
        std::vector<std::string> layout;  // the options that lay out the new site
    } cases[] = {
        {"a disk library", {"--mount-paths", "2", "--mount-path-mb", "40", "--chunk-mb", "1"}},
        {"virtual tapes", {"--tape", "vtape:drives/d1", "--tape", "vtape:./drives/../drives/d2", "--tape-mb", "16",
                           "--chunk-mb", "1"}},
        {"the deduplicated library", {"--dedup", "--mount-paths", "1", "--chunk-mb", "1"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string site = "site" + std::to_string(++n);
        for (int backup = 1; backup <= 2; ++backup) {
            std::vector<std::string> args = {"backup", "--site", site, "--source", "src"};
            args.insert(args.end(), c.layout.begin(), c.layout.end());
            const vh::test::ProgramRun run = RunDemo(args);
            ASSERT_EQ(0, run.exitCode) << "backup " << backup << ":\n" << run.output;
        }
        const std::string target = "restored" + std::to_string(n);
        const vh::test::ProgramRun restore = RunDemo({"restore", "--site", site, "--target", target});
        ASSERT_EQ(0, restore.exitCode) << restore.output;
        EXPECT_TRUE(Contains(restore.output, here + "/" + target)) << restore.output;
        EXPECT_TRUE(Snapshot("src") == Snapshot(target));
    }
}

}  // namespace
