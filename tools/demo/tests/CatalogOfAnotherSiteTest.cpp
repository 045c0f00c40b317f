// The catalog is tied to the site it was written for. When a site's database is lost
// and a new site is made in the same folder, the new site issues the same job and
// archive-file ids, so the old catalog's "backup 1" would name the new site's job 1001:
// a folder that holds a catalog gets no new site, and a catalog of another site put
// back beside a site is refused by every command rather than read against it.
#include <gtest/gtest.h>

#include <regex>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::PathExists;
using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

// The job a backup's summary names: "(job N)".
std::string JobOf(const std::string& output) {
    std::smatch m;
    return std::regex_search(output, m, std::regex("\\(job ([0-9]+)\\)")) ? m[1].str() : std::string();
}

TEST(CatalogOfAnotherSite, ANewSiteInTheFolderNeverRestoresItsDataUnderTheOldCatalog) {
    const std::string here = TestFolder();
    const std::string site = here + "/site";
    const std::string source = here + "/source";
    ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "2", "--seed", "5"}).exitCode);
    const auto first = Snapshot(source);
    vh::test::ProgramRun run = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    const std::string firstJob = JobOf(run.output);
    ASSERT_FALSE(firstJob.empty()) << run.output;

    // The database is lost; the volumes go elsewhere, as the refusal of a new site
    // among them advises. The tree changes without changing any size.
    ASSERT_EQ(0, ::mkdir((here + "/lost").c_str(), 0700));
    for (const char* name : {"site.db", "site.db-wal", "site.db-shm", "mp1", "mp2", "mp3"}) {
        const std::string from = site + "/" + name;
        if (PathExists(from)) {
            ASSERT_EQ(0, std::rename(from.c_str(), (here + "/lost/" + name).c_str())) << name;
        }
    }
    std::string file;
    for (const auto& e : first) {
        if (e.second != "/" && e.second.size() > 100) file = e.first;
    }
    ASSERT_FALSE(file.empty());
    {
        std::fstream f(source + "/" + file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(50);
        f.put('#');
    }
    const auto second = Snapshot(source);
    ASSERT_FALSE(first == second);

    // No new site beside the old catalog: its backups would be taken for the new site's.
    run = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"});
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "holds the catalog [" + site + "/demo-catalog]")) << run.output;
    EXPECT_FALSE(PathExists(site + "/site.db"));

    // With the catalog moved away the new site is made; it numbers its jobs above a base
    // of its own, so its first job is not the old site's first job.
    ASSERT_EQ(0, std::rename((site + "/demo-catalog").c_str(), (here + "/lost/demo-catalog").c_str()));
    run = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "backup 1: ")) << run.output;
    const std::string newJob = JobOf(run.output);
    EXPECT_FALSE(newJob.empty()) << run.output;
    EXPECT_NE(firstJob, newJob) << run.output;

    // The old catalog put back: no command reads it against the new site.
    ASSERT_EQ(0, std::rename((site + "/demo-catalog").c_str(), (here + "/new-catalog").c_str()));
    ASSERT_EQ(0, std::rename((here + "/lost/demo-catalog").c_str(), (site + "/demo-catalog").c_str()));
    const std::vector<std::vector<std::string>> commands = {
        {"restore", "--site", site, "--target", here + "/restored-old", "--backup", "1"},
        {"restore", "--site", site, "--target", here + "/restored-latest"},
        {"list", "--site", site},
        {"backup", "--site", site, "--source", source},
    };
    for (const auto& c : commands) {
        run = RunDemo(c);
        EXPECT_EQ(1, run.exitCode) << c[0] << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, "was written for another site")) << c[0] << "\n" << run.output;
    }
    EXPECT_FALSE(PathExists(here + "/restored-old/" + file)) << "the new site's data came back as the old backup 1";

    // The site's own catalog back in place: its backup restores, as the tree now is.
    ASSERT_EQ(0, std::rename((here + "/new-catalog").c_str(), (site + "/demo-catalog").c_str()));
    run = RunDemo({"restore", "--site", site, "--target", here + "/restored", "--backup", "1"});
    ASSERT_EQ(0, run.exitCode) << run.output;
    EXPECT_TRUE(second == Snapshot(here + "/restored"));
}

// The site line of the catalog: written once before the backups, read back, and held
// against the site a catalog is loaded or added to for; a catalog without one (written
// before sites had ids) is taken, and the next backup ties it to its site.
TEST(CatalogOfAnotherSite, TheSiteLineTiesACatalogToOneSite) {
    const std::string folder = TestFolder();
    ASSERT_EQ(0, ::mkdir((folder + "/locks").c_str(), 0700));
    vh::demo::CatalogBackup b;
    b.jobId = 1001;
    b.source = "/src";
    std::string why;
    ASSERT_TRUE(vh::demo::AppendToCatalog(folder, b, why)) << why;  // no site line yet
    std::vector<vh::demo::CatalogBackup> loaded;
    ASSERT_TRUE(vh::demo::LoadCatalog(folder, "00aa", loaded, why)) << why;
    ASSERT_TRUE(vh::demo::AppendToCatalog(folder, "00aa", b, why)) << why;  // ties it
    EXPECT_TRUE(vh::demo::LoadCatalog(folder, "00aa", loaded, why)) << why;
    EXPECT_EQ(2u, loaded.size());
    EXPECT_FALSE(vh::demo::LoadCatalog(folder, "00bb", loaded, why));
    EXPECT_TRUE(Contains(why, "written for another site (site 00aa)")) << why;
    EXPECT_FALSE(vh::demo::AppendToCatalog(folder, "00bb", b, why));
    ASSERT_TRUE(vh::demo::LoadCatalog(folder, "00aa", loaded, why)) << why;
    EXPECT_EQ(2u, loaded.size()) << "a refused backup adds nothing";

    std::string id;
    ASSERT_TRUE(vh::demo::ParseCatalog(vh::demo::FormatCatalog(loaded, "00aa"), loaded, why, &id)) << why;
    EXPECT_EQ("00aa", id);
    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"site \n", "malformed site record"},
        {"site 00AA\n", "malformed site record"},
        {"site 00aa x\n", "malformed site record"},
        {"site 00aa\nsite 00aa\n", "given twice"},
        {"backup 1 1001 0 0 0 /src\nsite 00aa\n", "after a backup"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(vh::demo::ParseCatalog(c.text, loaded, why, &id)) << c.text;
        EXPECT_TRUE(Contains(why, c.says)) << c.text << " -> " << why;
    }
}

}  // namespace
