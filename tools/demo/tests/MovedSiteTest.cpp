// A site folder moved aside, and a new site made at its old path: the moved site's
// records still name its mount paths by their old paths, which are now the new site's.
// The moved site must neither restore the new site's data as its own nor write its
// backups into the new site's volume folders (where the new site's prune would take
// them): it refuses, naming the folder and the site it belongs to. The new site goes on
// as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::Snapshot;

namespace {

class MovedSite : public ::testing::Test {
protected:
    void SetUp() override { vh::clk::SetScale(0); }
    void TearDown() override {
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }

    static SiteLayout Layout() {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 16;
        layout.chunkSizeMB = 1;
        return layout;
    }
    bool Open(const std::string& folder, bool create, DemoSite& site, std::string& why) {
        vh::site::Site::CloseCurrent();
        return OpenDemoSite(folder, create, Layout(), site, why);
    }
    static bool Backup(DemoSite& site, const std::string& source, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 2;
        BackupResult r;
        return RunBackup(site, req, r, why);
    }
    static bool Restore(DemoSite& site, const std::string& target, std::string& why) {
        RestoreRequest req;
        req.target = target;
        RestoreResult r;
        return RunRestore(site, req, r, why);
    }
};

TEST_F(MovedSite, TheMovedSiteRefusesTheNewSitesVolumeFolders) {
    GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(GenerateTree("first", 3, 3, tree, why)) << why;
    ASSERT_TRUE(GenerateTree("second", 3, 4, tree, why)) << why;
    {
        DemoSite site;
        ASSERT_TRUE(Open("site", true, site, why)) << why;
        ASSERT_TRUE(Backup(site, "first", why)) << why;
    }
    vh::site::Site::CloseCurrent();
    ASSERT_EQ(0, std::rename("site", "moved"));
    std::string newSite;
    {
        DemoSite site;
        ASSERT_TRUE(Open("site", true, site, why)) << why;
        newSite = site.folder;
        ASSERT_TRUE(Backup(site, "second", why)) << why;
    }

    DemoSite moved;
    ASSERT_TRUE(Open("moved", false, moved, why)) << why;
    EXPECT_FALSE(Restore(moved, "restored-moved", why)) << "the moved site restored the new site's data";
    EXPECT_NE(std::string::npos, why.find(newSite + "/mp1/TL_MAGNETIC/V_")) << why;
    EXPECT_NE(std::string::npos, why.find("belongs to the site [" + newSite + "]")) << why;

    EXPECT_FALSE(Backup(moved, "first", why)) << "the moved site wrote into the new site's volume folders";
    EXPECT_NE(std::string::npos, why.find("belongs to the site [" + newSite + "]")) << why;

    // The new site is untouched by all this.
    DemoSite site;
    ASSERT_TRUE(Open("site", false, site, why)) << why;
    ASSERT_TRUE(Restore(site, "restored-new", why)) << why;
    EXPECT_TRUE(Snapshot("second") == Snapshot("restored-new"));
}

}  // namespace
