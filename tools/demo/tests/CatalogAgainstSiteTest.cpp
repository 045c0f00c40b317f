// The restore holds the catalog, a text file anyone can edit, against the archive
// manager's records in the site before it reads anything: a catalog that lost or changed
// a line fails the restore with a clear reason and writes nothing, instead of making a
// short restore that looks whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;

namespace {

class CatalogAgainstSite : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 3; }
    void SetUp() override {
        DemoBackupRestore::SetUp();
        std::string why;
        ASSERT_TRUE(Backup(first, why)) << why;
        ASSERT_TRUE(Backup(second, why)) << why;
        ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
        ASSERT_EQ(2u, catalog.size());
    }
    void WriteCatalog(const std::vector<CatalogBackup>& c) {
        std::ofstream(site.folder + "/demo-catalog", std::ios::trunc) << FormatCatalog(c);
    }

    CatalogBackup first, second;
    std::vector<CatalogBackup> catalog;
};

TEST_F(CatalogAgainstSite, ACatalogThatLostOrChangedALineFailsTheRestoreBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(std::vector<CatalogBackup>&)> edit;
        const char* reason;
    };
    const int64_t foreignAf = first.archiveFiles[0].id;
    const Case cases[] = {
        {"an archive file line lost",
         [](std::vector<CatalogBackup>& c) {
             const CatalogArchiveFile lost = c[1].archiveFiles.back();
             c[1].archiveFiles.pop_back();
             c[1].entries -= lost.entries;
             c[1].bytes -= lost.bytes;
         },
         "lacks archive file"},
        {"an archive file of another backup",
         [foreignAf](std::vector<CatalogBackup>& c) { c[1].archiveFiles[0].id = foreignAf; }, "which belongs to job"},
        {"an archive file the site does not hold", [](std::vector<CatalogBackup>& c) { c[1].archiveFiles[0].id = 9999; },
         "which the site does not hold"},
        {"a job that is no backup",
         // Above the site's latest job, so that it is no older backup the catalog lost.
         [](std::vector<CatalogBackup>& c) { c[1].jobId += 77777; }, "no backup job"},
        {"bytes of an archive file",
         [](std::vector<CatalogBackup>& c) {
             c[1].archiveFiles[2].bytes -= 10;
             c[1].bytes -= 10;
         },
         "its committed chunks hold"},
        {"the backup's totals", [](std::vector<CatalogBackup>& c) { c[1].entries += 1; }, "counts"},
        {"an archive file named twice",
         [](std::vector<CatalogBackup>& c) { c[1].archiveFiles.push_back(c[1].archiveFiles[0]); }, "twice"},
    };
    for (const Case& c : cases) {
        std::vector<CatalogBackup> edited = catalog;
        c.edit(edited);
        WriteCatalog(edited);
        std::string why;
        RestoreResult r;
        EXPECT_FALSE(Restore("restored", r, why)) << c.name;
        EXPECT_NE(std::string::npos, why.find("the catalog disagrees with the site's records: backup 2"))
            << c.name << ": " << why;
        EXPECT_NE(std::string::npos, why.find(c.reason)) << c.name << ": " << why;
        EXPECT_FALSE(PathExists("restored")) << c.name << ": nothing is written";
    }

    // The catalog as the backups wrote it restores both.
    WriteCatalog(catalog);
    for (int n : {1, 2}) {
        std::string why;
        RestoreResult r;
        const std::string target = "restored" + std::to_string(n);
        ASSERT_TRUE(Restore(target, r, why, n)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target));
    }
}

TEST_F(CatalogAgainstSite, ALostLatestBackupIsNotTakenForAnOlderOne) {
    catalog.pop_back();
    WriteCatalog(catalog);
    std::string why;
    RestoreResult r;
    EXPECT_FALSE(Restore("restored", r, why));
    EXPECT_NE(std::string::npos, why.find("holds a finished backup (job " + std::to_string(second.jobId) + ")")) << why;
    // Named, the older one restores.
    ASSERT_TRUE(Restore("restored1", r, why, 1)) << why;
    EXPECT_EQ(1, r.backup.number);
}

TEST_F(CatalogAgainstSite, AnArchiveFileOfAnUnfinishedBackupIsRefused) {
    // An archive file of the backup's job that never closed, as a backup killed before
    // its end leaves one.
    const std::vector<int64_t> open = AddNewArchiveFiles(site, second.jobId, 1, "unfinished");
    catalog[1].archiveFiles.push_back(CatalogArchiveFile{open[0], 0, 0});
    WriteCatalog(catalog);
    std::string why;
    RestoreResult r;
    EXPECT_FALSE(Restore("restored", r, why));
    EXPECT_NE(std::string::npos, why.find("which was never closed")) << why;
}

// Lines that name another backup's job and archive files, whole and consistent, are no
// record of the backup they are numbered as: the restore of that number fails and
// writes nothing, whether the other backup's own lines are kept, dropped or take the
// first one's number in turn.
TEST_F(CatalogAgainstSite, LinesRewrittenToAnotherBackupsJobFailTheRestore) {
    const auto asSecond = [](const CatalogBackup& b) {
        CatalogBackup copy = b;
        copy.number = 1;
        return copy;
    };
    const struct Case {
        const char* name;
        std::vector<CatalogBackup> lines;
        const char* reason;
    } cases[] = {
        {"backup 1 rewritten to backup 2, which stays", {asSecond(catalog[1]), catalog[1]},
         "which the site records as the job of backup 2"},
        {"backup 1 rewritten to backup 2, whose lines are dropped", {asSecond(catalog[1])},
         "which the site records as the job of backup 2"},
        {"the two swapped", {asSecond(catalog[1]), [&] {
                                 CatalogBackup b = catalog[0];
                                 b.number = 2;
                                 return b;
                             }()},
         "which the site records as the job of backup 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCatalog(c.lines);
        std::string why;
        RestoreResult r;
        EXPECT_FALSE(Restore("restored", r, why, 1));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        EXPECT_FALSE(PathExists("restored")) << "nothing is written";
    }
    WriteCatalog(catalog);
    std::string why;
    RestoreResult r;
    ASSERT_TRUE(Restore("restored", r, why, 1)) << why;
    EXPECT_EQ(first.jobId, r.backup.jobId);
}

// A backup the site records as finished whose lines the catalog lost is named as the
// catalog's loss, with the catalog's path, where `list` says the site records it; a
// number the site never gave is still no backup of the site.
TEST_F(CatalogAgainstSite, ABackupTheCatalogLostIsNamedAsTheCatalogsLoss) {
    const std::string path = site.folder + "/demo-catalog";
    const std::string lacksFirst = "the catalog " + path + " lacks backup 1 (job " + std::to_string(first.jobId) +
                                   "), which the site records as finished";
    const std::string lacksSecond = "the catalog " + path + " lacks backup 2 (job " + std::to_string(second.jobId) +
                                    "), which the site records as finished";
    const struct Case {
        const char* name;
        std::vector<CatalogBackup> lines;
        int number;
        std::string says;
    } cases[] = {
        {"backup 1 lost, asked by number", {catalog[1]}, 1, lacksFirst},
        {"backup 2 lost, asked by number", {catalog[0]}, 2, lacksSecond},
        {"both lost, backup 2 asked by number", {}, 2, lacksSecond},
        {"both lost, the latest asked", {}, 0, "the catalog " + path + " lacks backup 1 (job " +
                                                   std::to_string(first.jobId) + "), backup 2 (job " +
                                                   std::to_string(second.jobId) + ")"},
        {"a number the site never gave", {catalog[0]}, 3, "the site holds no backup 3"},
        {"a number the site never gave, both lost", {}, 7, "the site holds no backup 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteCatalog(c.lines);
        std::string why;
        RestoreResult r;
        EXPECT_FALSE(Restore("restored", r, why, c.number));
        EXPECT_NE(std::string::npos, why.find(c.says)) << why;
        EXPECT_FALSE(PathExists("restored")) << "nothing is written";
    }
}

}  // namespace
