// The demo host's deduplicated backups: the first backup of a tree stores it in the
// store's containers, a second backup of the same tree adds (almost) nothing, the
// catalog and the listing tell both, and the latest backup restores byte for byte from
// the deduplicated library while the disk library stays untouched.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/demo/List.h"
#include "tools/demo/tests/DemoFixture.h"

namespace vh {
namespace demo {
namespace test {
namespace {

class DedupDemo : public DemoBackupRestore {
protected:
    // Room for the tree on each mount path: a deduplicated backup does not span here.
    SiteLayout Layout() const override {
        SiteLayout layout = DemoBackupRestore::Layout();
        layout.mountPathRoomMB = 32;
        return layout;
    }

    bool DedupBackup(BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = 3;
        req.dedup = true;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
};

TEST_F(DedupDemo, SecondBackupAddsNoContainerBytesAndTheLatestRestores) {
    BackupResult first, second;
    std::string why;
    ASSERT_TRUE(DedupBackup(first, why)) << why;
    EXPECT_FALSE(first.digestChosen.empty()) << "the first backup makes the library and says which digest won";
    EXPECT_TRUE(first.backup.dedup);
    EXPECT_GE(first.backup.containerBytes, tree.bytes) << "all-new objects are stored whole";
    ASSERT_TRUE(DedupBackup(second, why)) << why;
    EXPECT_TRUE(second.digestChosen.empty()) << "the digest is chosen once per site";
    EXPECT_EQ(first.digest, second.digest);
    EXPECT_LT(second.backup.containerBytes * 100, first.backup.containerBytes);

    // Nothing went to the disk library.
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) EXPECT_EQ(0, v.numFiles) << "volume " << v.id;

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    EXPECT_NE(std::string::npos, listing.str().find("deduplicated: ")) << listing.str();
    EXPECT_NE(std::string::npos, listing.str().find("deduplicated library (signed with " + first.digest))
        << listing.str();

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_EQ(second.backup.number, restored.backup.number);
    EXPECT_EQ(tree.bytes, restored.bytes);
    EXPECT_EQ(Snapshot("source"), Snapshot("restored"));
}

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh
