// The demo host end to end in one process: a generated tree goes through the mover to
// a fresh demo site (many chunks, spanning volumes) and comes back byte for byte into
// another folder. A failing mover fails the backup with its error and leaves the
// catalog alone; a restore that gets less than the backup sent fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/util/Clock.h"
#include "tests/support/LogCapture.h"
#include "tools/demo/Backup.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/Generate.h"
#include "tools/demo/List.h"
#include "tools/demo/Restore.h"

using namespace vh::demo;

namespace {

// Every file and folder below `root`: relative path -> contents ("/" for a folder).
void Snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    const std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR* dir = ::opendir(dirPath.c_str());
    ASSERT_NE(nullptr, dir) << dirPath;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& n : names) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        ASSERT_EQ(0, ::lstat((root + "/" + r).c_str(), &st));
        if (S_ISDIR(st.st_mode)) {
            out[r] = "/";
            Snapshot(root, r, out);
        } else {
            std::ifstream in(root + "/" + r, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[r] = ss.str();
        }
    }
}

class DemoBackupRestore : public ::testing::Test {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 5;
        layout.chunkSizeMB = 1;
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, layout, site, why)) << why;
        GeneratedTree t;
        ASSERT_TRUE(GenerateTree("source", 8, 3, t, why)) << why;
    }
    void TearDown() override {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }

    bool Backup(CatalogBackup& b, std::string& why) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = 3;
        double seconds = 0;
        return RunBackup(site, req, b, seconds, why);
    }

    DemoSite site;
};

}  // namespace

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

    RestoreRequest req;
    req.target = "restored";
    CatalogBackup restored;
    double seconds = 0;
    ASSERT_TRUE(RunRestore(site, req, restored, seconds, why)) << why;
    EXPECT_EQ(b.number, restored.number);

    std::map<std::string, std::string> want, got;
    Snapshot("source", "", want);
    Snapshot("restored", "", got);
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
    // The catalog claims one more entry in the second archive file than was sent.
    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
    catalog[0].archiveFiles[1].entries += 1;
    std::ofstream(site.folder + "/demo-catalog") << FormatCatalog(catalog);

    RestoreRequest req;
    req.target = "restored";
    CatalogBackup restored;
    double seconds = 0;
    EXPECT_FALSE(RunRestore(site, req, restored, seconds, why));
    EXPECT_NE(std::string::npos, why.find("archive file " + std::to_string(b.archiveFiles[1].id))) << why;
    EXPECT_NE(std::string::npos, why.find("the backup sent")) << why;
}

TEST_F(DemoBackupRestore, ASourceHoldingTheSiteIsRefused) {
    for (const char* source : {".", "./", "", "site/..//", "site", "/"}) {
        BackupRequest req;
        req.source = source;
        CatalogBackup b;
        double seconds = 0;
        std::string why;
        EXPECT_FALSE(RunBackup(site, req, b, seconds, why)) << "'" << source << "'";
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

    RestoreRequest req;
    req.target = "restored";
    CatalogBackup restored;
    double seconds = 0;
    EXPECT_FALSE(RunRestore(site, req, restored, seconds, why));
    EXPECT_NE(std::string::npos, why.find("reading failed")) << why;
}
