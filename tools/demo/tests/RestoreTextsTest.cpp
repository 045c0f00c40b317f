// What a restore says of its target is what the target holds: a failure before anything
// was restored does not call the empty target a partial tree; a target moved away during
// the run is named where it now lies; the restore of a backup the catalog marks
// incomplete says so, as `list` does.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;

namespace {

class RestoreTexts : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 2; }
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
};

// Every chunk file of the backup gone: the restore fails at its first read, before it
// writes anything, into a new folder and into an empty one alike.
TEST_F(RestoreTexts, AFailureBeforeAnythingWasRestoredDoesNotCallTheTargetAPartialTree) {
    std::string why;
    CatalogBackup b;
    ASSERT_TRUE(Backup(b, why)) << why;
    for (const auto& c : site.site->Chunks(0)) {
        const std::string folder = site.site->Volume(static_cast<int>(c.volumeId)).mountPoint;
        std::remove((folder + "/CHUNK_" + std::to_string(c.id)).c_str());
    }
    ASSERT_EQ(0, ::mkdir("empty", 0700));
    for (const char* name : {"new", "empty"}) {
        SCOPED_TRACE(name);
        RestoreResult r;
        ASSERT_FALSE(Restore(name, r, why));
        EXPECT_FALSE(Contains(why, "partial tree")) << why;
        EXPECT_TRUE(Contains(why, "nothing was restored")) << why;
        EXPECT_TRUE(Contains(why, AbsolutePath(name))) << why;
        EXPECT_TRUE(Snapshot(name).empty());
    }
}

// The target renamed while the restore writes: the failure names where the tree lies now.
TEST_F(RestoreTexts, ATargetMovedAwayDuringTheRunIsNamedWhereItLies) {
    const std::string target = AbsolutePath("moving");
    const std::string moved = AbsolutePath("moved-away");
    RestoreWriter w(target);
    std::string why;
    ASSERT_TRUE(w.Open(why)) << why;
    ASSERT_EQ(0, ::rename(target.c_str(), moved.c_str()));
    EXPECT_FALSE(w.Finish(why));
    EXPECT_TRUE(Contains(why, "now lies at " + moved)) << why;
}

TEST_F(RestoreTexts, TheRestoreOfABackupListMarksIncompleteSaysSo) {
    std::string why;
    CatalogBackup b;
    ASSERT_TRUE(Backup(b, why)) << why;
    site.site.reset();
    site = DemoSite();
    vh::site::Site::CloseCurrent();
    // The catalog's mark of a backup that left entries out.
    std::ofstream(AbsolutePath("site/demo-catalog"), std::ios::app) << "incomplete " << b.number << " 2\n";
    const auto list = RunDemo({"list", "--site", "site"});
    ASSERT_TRUE(Contains(list.output, "incomplete: 2 entries not saved whole")) << list.output;
    const auto restore = RunDemo({"restore", "--site", "site", "--target", "restored"});
    EXPECT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Contains(restore.output, "backup " + std::to_string(b.number) + " is incomplete")) << restore.output;
    EXPECT_TRUE(Contains(restore.output, "2 entries")) << restore.output;
}

}  // namespace
