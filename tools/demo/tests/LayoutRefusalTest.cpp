// The demo host never leaves an option unused: a layout option that an existing site
// cannot honour (another chunk size, other mount paths or room, tapes for a disk site,
// other drives or media size for a tape site, other mount paths for the deduplicated
// library) is refused with what the site has, and nothing is backed up; options that no
// site could honour together are refused before any site is made or tape labelled.
// The same values as the site's, given again, are no refusal.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::PathExists;
using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::TestFolder;

namespace {

int Backups(const std::string& site) {
    const vh::test::ProgramRun list = RunDemo({"list", "--site", site});
    int n = 0;
    for (size_t at = list.output.find("\nbackup "); at != std::string::npos; at = list.output.find("\nbackup ", at + 1)) ++n;
    return n;
}

struct Case {
    std::string site;                // "disk" or "tape"
    std::vector<std::string> options;
    int exitCode;                    // 0: taken
    std::string says;
};

TEST(LayoutRefusal, OptionsAnExistingSiteCannotHonourAreRefusedWithWhatItHas) {
    const std::string here = TestFolder();
    const std::string source = here + "/source";
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "1"}).exitCode);
    const std::string disk = here + "/disk", tape = here + "/tape", drive = "vtape:" + here + "/drive";
    vh::test::ProgramRun run = RunDemo({"backup", "--site", disk, "--source", source, "--chunk-mb", "1",
                                        "--mount-paths", "2", "--mount-path-mb", "20"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    run = RunDemo({"backup", "--site", disk, "--source", source, "--dedup", "--mount-paths", "2", "--mount-path-mb", "20"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    run = RunDemo({"backup", "--site", tape, "--source", source, "--chunk-mb", "1", "--tape", drive, "--tape-mb", "8"});
    ASSERT_EQ(0, run.exitCode) << run.output;

    const std::string diskHas = "has a disk library of 2 mount paths with 20 MB of room each";
    const std::string tapeHas = "has a tape library of 1 drives (" + drive + ")";
    const Case cases[] = {
        {"disk", {"--chunk-mb", "2"}, 1, "has chunks of 1 MB, and cannot take --chunk-mb 2"},
        {"disk", {"--mount-paths", "3"}, 1, diskHas + ", and cannot take --mount-paths 3"},
        {"disk", {"--mount-path-mb", "0"}, 1, diskHas + ", and cannot take --mount-path-mb 0"},
        {"disk", {"--tape", "vtape:" + here + "/other"}, 1, "keeps its backups on a disk library, not on tapes"},
        {"disk", {"--dedup", "--chunk-mb", "4"}, 1, "has chunks of 1 MB"},
        {"disk", {"--dedup", "--mount-paths", "1"}, 1, "has a deduplicated library of 2 mount paths"},
        {"disk", {"--dedup", "--mount-path-mb", "30"}, 1, "has a deduplicated library of 2 mount paths with 20 MB"},
        {"tape", {"--tape", "vtape:" + here + "/other"}, 1, tapeHas + ", and cannot take --tape vtape:"},
        {"tape", {"--tape", drive, "--tape", "vtape:" + here + "/other"}, 1, tapeHas},
        {"tape", {"--tape", drive, "--tape-mb", "16"}, 1, tapeHas + " with media of 8 MB, and cannot take --tape-mb 16"},
        {"tape", {"--chunk-mb", "2"}, 1, "has chunks of 1 MB"},
        // The site's own values are taken.
        {"disk", {"--chunk-mb", "1", "--mount-paths", "2", "--mount-path-mb", "20"}, 0, "backup "},
        {"disk", {"--dedup", "--chunk-mb", "1", "--mount-paths", "2", "--mount-path-mb", "20"}, 0, "backup "},
        {"tape", {"--chunk-mb", "1", "--tape", drive, "--tape-mb", "8"}, 0, "backup "},
    };
    for (const Case& c : cases) {
        const std::string site = c.site == "disk" ? disk : tape;
        std::vector<std::string> args = {"backup", "--site", site, "--source", source};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string line;
        for (const std::string& a : c.options) line += a + " ";
        SCOPED_TRACE(c.site + " site: " + line);
        const int before = Backups(site);
        run = RunDemo(args);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
        EXPECT_EQ(before + (c.exitCode == 0 ? 1 : 0), Backups(site)) << "a refused backup backs nothing up";
    }
}

// Options that no site could honour together are refused before anything is made: a
// deduplicated backup goes to disk, so --tape with it would label a tape and write to
// disk; --tape-mb sizes only the drives of --tape; a tape site has no mount paths.
TEST(LayoutRefusal, OptionsThatCannotGoTogetherMakeNoSite) {
    const std::string here = TestFolder();
    const std::string source = here + "/source";
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "1"}).exitCode);
    const std::string drive = "vtape:" + here + "/drive";
    const Case cases[] = {
        {"", {"--dedup", "--tape", drive}, 2, "--dedup backs up to the site's deduplicated library, which lies on disk"},
        {"", {"--tape", drive, "--dedup"}, 2, "it takes no --tape"},
        {"", {"--tape-mb", "8"}, 2, "--tape-mb sizes the media of the virtual drives given with --tape"},
        {"", {"--tape", drive, "--mount-paths", "2"}, 2, "--mount-paths lays out a disk library"},
        {"", {"--tape", drive, "--mount-path-mb", "9"}, 2, "--mount-path-mb lays out a disk library"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"backup", "--site", here + "/site", "--source", source};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const vh::test::ProgramRun run = RunDemo(args);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
        EXPECT_FALSE(PathExists(here + "/site")) << run.output;
        EXPECT_FALSE(PathExists(here + "/drive")) << "a tape was labelled";
    }
}

}  // namespace
