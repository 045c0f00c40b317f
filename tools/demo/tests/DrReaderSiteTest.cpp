// drreader with a site at hand (VARNHOLD_SITE) reads the site and never writes it: a
// healthy site keeps every byte of its database and its log (only SQLite's index of the
// log, site.db-shm, is a reader's to make or rebuild), and a site.db that is empty or damaged is
// refused by list and extract alike, naming what to put back, left exactly as it was (no
// new site made in it, no log beside it), so that the demo host afterwards still says
// to put back a whole copy rather than that a backup makes one.
#include <gtest/gtest.h>

#include <glob.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Shell;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

std::string OnlyMatch(const std::string& pattern) {
    glob_t g;
    std::string out;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc == 1) out = g.gl_pathv[0];
    ::globfree(&g);
    return out;
}

// drreader with VARNHOLD_SITE naming `site`.
vh::test::ProgramRun RunDrReaderWithSite(const std::string& site, const std::vector<std::string>& args) {
    const std::string tool = vh::test::TestBinaryDir() + "/../drreader/drreader";
    ::setenv("VARNHOLD_SITE", site.c_str(), 1);
    vh::test::ProgramRun run = vh::test::RunProgram(tool, args, vh::demo::test::kDemoCommandTimeoutMs);
    ::unsetenv("VARNHOLD_SITE");
    EXPECT_TRUE(run.started) << tool;
    return run;
}

TEST(DrReaderSite, ASiteAtHandIsReadAndNeverWritten) {
    const std::string here = TestFolder();
    const std::string source = here + "/source";
    const std::string site = here + "/site";
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "2", "--seed", "88"}).exitCode);
    const vh::test::ProgramRun backup = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"});
    ASSERT_EQ(0, backup.exitCode) << backup.output;
    const std::string volume = OnlyMatch(site + "/mp1/TL_MAGNETIC/V_*");
    ASSERT_FALSE(volume.empty());
    const vh::test::ProgramRun listed = RunDrReaderWithSite(site, {"list", "--volume", volume});
    ASSERT_EQ(0, listed.exitCode) << listed.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed.output, m, std::regex("Archive file ([0-9]+):"))) << listed.output;
    const std::string af = m[1];
    ASSERT_TRUE(vh::demo::test::PathExists(site + "/site.db-wal")) << "the scene needs a site with its log beside";

    const struct Case {
        const char* what;
        const char* database;  // nullptr: the site as the backup left it
    } cases[] = {
        {"a healthy site", nullptr},
        {"an empty site.db", ""},
        {"a site.db that is no database", "this is no database, only text where the records were\n"},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = here + "/site" + std::to_string(k++);
        Shell("cp -a '" + site + "' '" + copy + "'");
        if (c.database != nullptr) {
            Shell("rm -f '" + copy + "/site.db-wal' '" + copy + "/site.db-shm'");
            std::ofstream(copy + "/site.db", std::ios::binary | std::ios::trunc) << c.database;
        }
        std::map<std::string, std::string> before = Snapshot(copy);
        const std::string out = here + "/out" + std::to_string(k) + ".bin";
        const std::vector<std::vector<std::string>> commands = {
            {"list", "--volume", copy + volume.substr(site.size())},
            {"extract", "--volume", copy + volume.substr(site.size()), "--archive-file", af, "--out", out},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command[0]);
            const vh::test::ProgramRun run = RunDrReaderWithSite(copy, command);
            std::map<std::string, std::string> after = Snapshot(copy);
            if (c.database == nullptr) {
                EXPECT_EQ(0, run.exitCode) << run.output;
                // SQLite's index of the log is made or rebuilt by any reader of a site
                // whose log lies beside it (as the demo host's list makes it); it holds no record.
                before.erase("site.db-shm");
                after.erase("site.db-shm");
            } else {
                EXPECT_EQ(1, run.exitCode) << run.output;
                EXPECT_TRUE(Contains(run.output, "the site " + copy + " cannot be opened (site database " + copy + "/site.db")) << run.output;
                EXPECT_TRUE(Contains(run.output, "put back a whole copy of the site")) << run.output;
                EXPECT_FALSE(vh::demo::test::PathExists(out)) << "an extract refused for its site wrote its output";
            }
            EXPECT_TRUE(before == after) << "drreader changed the site in " << copy;
        }
        if (c.database != nullptr) {
            const vh::test::ProgramRun list = RunDemo({"list", "--site", copy});
            EXPECT_NE(0, list.exitCode) << list.output;
            EXPECT_TRUE(Contains(list.output, "Put back a whole copy of the site")) << list.output;
            EXPECT_FALSE(Contains(list.output, "a backup makes one")) << list.output;
        }
    }
}

}  // namespace
