// Backups started at once on a site whose library does not exist yet, each `demo
// backup` a process of its own: they make one library between them (no library, mount
// path or drive recorded twice), every backup that reports success restores byte for
// byte, and the site backs up again afterwards. Disk, deduplicated and virtual-tape
// sites (one drive, which the jobs take in turn), two and three processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "platform/site/Site.h"
#include "tools/demo/Generate.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::RunDemo;
using vh::demo::test::RunDemosAtOnce;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

// The backup number a successful `demo backup` reports ("backup N: ..."); 0 when none.
int BackupNumber(const std::string& output) {
    std::smatch m;
    return std::regex_search(output, m, std::regex("(^|\n)backup ([0-9]+): ")) ? std::atoi(m[2].str().c_str()) : 0;
}

// What the site recorded more than once that it must hold once.
std::vector<std::string> RecordedTwice(const std::string& siteFolder) {
    std::vector<std::string> out;
    vh::site::Site site(siteFolder);
    const struct {
        const char* what;
        const char* sql;
    } checks[] = {
        {"library", "SELECT name FROM libraries GROUP BY name HAVING COUNT(*) > 1"},
        {"mount path", "SELECT path FROM mount_paths GROUP BY path HAVING COUNT(*) > 1"},
        {"drive", "SELECT path FROM drives WHERE path != '' GROUP BY path HAVING COUNT(*) > 1"},
    };
    for (const auto& c : checks) {
        for (const vh::site::DbRow& r : site.db().Query(c.sql)) out.push_back(std::string(c.what) + " " + r.s(0));
    }
    return out;
}

struct SetUpCase {
    const char* name;
    std::vector<std::string> options;  // of every backup (drives are folders below the test's)
    int processes;
    bool allSucceed;  // else one may fail, saying why, as long as one succeeds
};

TEST(ConcurrentSetUp, BackupsStartedAtOnceOnANewSiteMakeOneLibraryAndRestore) {
    const std::string here = TestFolder();
    const std::string source = here + "/source";
    vh::demo::GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(vh::demo::GenerateTree(source, 3, 7, tree, why)) << why;
    const auto expected = Snapshot(source);
    const SetUpCase cases[] = {
        {"disk", {"--chunk-mb", "1"}, 2, true},
        {"disk", {"--chunk-mb", "1"}, 3, true},
        {"dedup", {"--dedup", "--chunk-mb", "1"}, 2, true},
        {"dedup", {"--dedup", "--chunk-mb", "1"}, 3, true},
        {"tape", {"--chunk-mb", "1", "--tape", "vtape:DRIVE", "--tape-mb", "64"}, 2, true},
        {"tape", {"--chunk-mb", "1", "--tape", "vtape:DRIVE", "--tape-mb", "64"}, 3, true},
    };
    int n = 0;
    for (const SetUpCase& c : cases) {
        const std::string folder = here + "/" + c.name + "-" + std::to_string(c.processes) + "-" + std::to_string(++n);
        SCOPED_TRACE(folder);
        const std::string site = folder + "/site";
        std::vector<std::string> args = {"backup", "--site", site, "--source", source};
        for (const std::string& o : c.options) args.push_back(o == "vtape:DRIVE" ? "vtape:" + folder + "/drive" : o);
        const std::vector<vh::test::ProgramRun> runs =
            RunDemosAtOnce(std::vector<std::vector<std::string>>(static_cast<size_t>(c.processes), args));

        EXPECT_EQ(std::vector<std::string>(), RecordedTwice(site));
        int succeeded = 0;
        for (const vh::test::ProgramRun& run : runs) {
            if (run.exitCode != 0) {
                EXPECT_FALSE(c.allSucceed) << run.output;
                EXPECT_EQ(1, run.exitCode) << run.output;
                EXPECT_NE(std::string::npos, run.output.find("demo: backup failed: ")) << run.output;
                continue;
            }
            ++succeeded;
            const int number = BackupNumber(run.output);
            ASSERT_GT(number, 0) << run.output;
            const std::string target = folder + "/restored-" + std::to_string(number);
            const vh::test::ProgramRun restore =
                RunDemo({"restore", "--site", site, "--target", target, "--backup", std::to_string(number)});
            EXPECT_EQ(0, restore.exitCode) << "backup " << number << " reported success:\n"
                                           << run.output << "its restore:\n"
                                           << restore.output;
            if (restore.exitCode == 0) {
                EXPECT_TRUE(expected == Snapshot(target)) << "backup " << number;
            }
        }
        EXPECT_GE(succeeded, 1);
        // Nothing was left that keeps the site from backing up again (a tape marked full).
        const vh::test::ProgramRun again = RunDemo({"backup", "--site", site, "--source", source});
        EXPECT_EQ(0, again.exitCode) << again.output;
    }
}

}  // namespace
