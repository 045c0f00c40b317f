// The demo host end to end in one process: a generated tree goes through the mover to
// a fresh demo site (many chunks, spanning volumes) and comes back byte for byte into
// another folder. A failing mover fails the backup with its error and leaves the
// catalog alone; a restore that gets less than the backup sent fails.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/LogCapture.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/List.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

TEST_F(DemoBackupRestore, TreeComesBackByteForByteAcrossChunksAndVolumes) {
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    EXPECT_EQ(1, b.number);
    ASSERT_EQ(3u, b.archiveFiles.size());

    // Many chunks, on both volumes.
    std::set<int64_t> volumes;
    size_t chunks = 0;
    for (const CatalogArchiveFile& af : b.archiveFiles) {
        for (const auto& part : site.site->ArchiveFileChunks(af.id, site.copyId)) {
            vh::site::ChunkRecord c;
            ASSERT_TRUE(site.site->Chunk(part.chunkId, c));
            volumes.insert(c.volumeId);
            ++chunks;
        }
    }
    EXPECT_GE(chunks, 8u);
    EXPECT_EQ(2u, volumes.size()) << "the backup spans to the second volume";

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_EQ(b.number, restored.backup.number);
    // The summary tells what was written.
    EXPECT_EQ(tree.files, restored.files);
    EXPECT_EQ(tree.folders, restored.folders);
    EXPECT_EQ(tree.bytes, restored.bytes);

    std::map<std::string, std::string> want = Snapshot("source"), got = Snapshot("restored");
    ASSERT_EQ(want.size(), got.size());
    for (const auto& w : want) {
        auto it = got.find(w.first);
        ASSERT_NE(got.end(), it) << w.first << " did not come back";
        EXPECT_TRUE(w.second == it->second) << w.first << " differs";
    }
    EXPECT_TRUE(want.count("empty.dat") && want.count("empty-folder"));

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    EXPECT_NE(std::string::npos, listing.str().find("backup 1 ")) << listing.str();
    EXPECT_NE(std::string::npos, listing.str().find("closed")) << listing.str();
    EXPECT_EQ(std::string::npos, listing.str().find("NOT CLOSED")) << listing.str();
}

TEST_F(DemoBackupRestore, AFailingMoverFailsTheBackupAndTheCatalogStaysEmpty) {
    site.site->SetFault("am.closeChunk", 1, /*after=*/2, /*times=*/-1);
    CatalogBackup b;
    std::string why;
    EXPECT_FALSE(Backup(b, why));
    EXPECT_FALSE(why.empty());
    EXPECT_NE(std::string::npos, why.find("(error ")) << "the mover's error number is shown: " << why;
    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
    EXPECT_TRUE(catalog.empty());
}

TEST_F(DemoBackupRestore, RestoreFailsWhenLessComesBackThanTheCatalogSays) {
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    // The catalog claims one more entry in the second archive file than was sent (and
    // counts it in the backup's total, so that only the media can tell).
    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
    catalog[0].archiveFiles[1].entries += 1;
    catalog[0].entries += 1;
    std::ofstream(site.folder + "/demo-catalog") << FormatCatalog(catalog);

    RestoreResult restored;
    EXPECT_FALSE(Restore("restored", restored, why));
    EXPECT_NE(std::string::npos, why.find("archive file " + std::to_string(b.archiveFiles[1].id))) << why;
    EXPECT_NE(std::string::npos, why.find("the backup sent")) << why;
}

TEST_F(DemoBackupRestore, ASourceHoldingTheSiteIsRefused) {
    for (const char* source : {".", "./", "", "site/..//", "site", "/"}) {
        BackupResult r;
        std::string why;
        EXPECT_FALSE(Backup(r, why, source)) << "'" << source << "'";
        EXPECT_NE(std::string::npos, why.find("lies inside the source")) << why;
    }
}

TEST_F(DemoBackupRestore, ASiteIsReopenedFromItsRecordsAndAForeignOneIsRefused) {
    DemoSite again;
    std::string why;
    SiteLayout other;
    other.mountPaths = 5;
    ASSERT_TRUE(OpenDemoSite("site", false, other, again, why)) << why;
    EXPECT_EQ(site.mediaGroupId, again.mediaGroupId);
    EXPECT_EQ(site.copyId, again.copyId);
    EXPECT_EQ(2u, again.site->Volumes(again.mediaGroupId).size()) << "an existing layout is kept";

    DemoSite none;
    EXPECT_FALSE(OpenDemoSite("no-such-site", false, other, none, why));
    EXPECT_NE(std::string::npos, why.find("no site in")) << why;
}

// Bytes damaged on a volume after the backup: the restore fails with the mover's error
// rather than handing back other bytes.
TEST_F(DemoBackupRestore, DamagedChunkOnTheVolumeFailsTheRestore) {
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    const std::vector<vh::site::ChunkAfileRecord> parts = site.site->ArchiveFileChunks(b.archiveFiles[0].id, site.copyId);
    ASSERT_GE(parts.size(), 3u);
    vh::site::ChunkRecord c;
    ASSERT_TRUE(site.site->Chunk(parts[1].chunkId, c));
    const std::string file =
        site.site->Volume(static_cast<int>(c.volumeId)).mountPoint + "/CHUNK_" + std::to_string(c.id);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good()) << file;
        f.seekp(300000);
        const std::string junk(64, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }

    RestoreResult restored;
    EXPECT_FALSE(Restore("restored", restored, why));
    EXPECT_NE(std::string::npos, why.find("reading failed")) << why;
}
