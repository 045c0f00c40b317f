// The demo host on a tape library: a backup to virtual drives with small media spans
// from the first tape to the second at the drive's early warning, a restore in the same
// site brings the tree back byte for byte, `list` shows each medium's files by file mark
// (the label, each chunk with its chunk map trailer, the media trailer of the full tape),
// and prune leaves tapes alone.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tools/demo/List.h"
#include "tools/demo/Options.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

class TapeDemo : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeDrives = {"vtape:drive1", "vtape:drive2"};
        layout.tapeMB = 5;
        return layout;
    }
    int64_t SourceMB() const override { return 6; }
};

TEST_F(TapeDemo, ABackupSpansTapesAndRestoresByteForByte) {
    ASSERT_TRUE(site.tape);
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    std::set<int64_t> volumes;
    for (const CatalogArchiveFile& af : b.archiveFiles) {
        for (const auto& part : site.site->ArchiveFileChunks(af.id, site.copyId)) {
            vh::site::ChunkRecord c;
            ASSERT_TRUE(site.site->Chunk(part.chunkId, c));
            volumes.insert(c.volumeId);
        }
    }
    EXPECT_EQ(2u, volumes.size()) << "the backup spans to the second tape";

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    const std::string text = listing.str();
    EXPECT_NE(std::string::npos, text.find("tape medium")) << text;
    EXPECT_NE(std::string::npos, text.find("    file 0: label\n")) << text;
    EXPECT_NE(std::string::npos, text.find("    file 1: chunk ")) << text;
    EXPECT_NE(std::string::npos, text.find("    file 2: chunk map trailer of chunk ")) << text;
    EXPECT_NE(std::string::npos, text.find(": media trailer\n")) << "the first tape was closed full:\n" << text;
    EXPECT_EQ(std::string::npos, text.find("file -")) << text;

    PruneResult pruned;
    EXPECT_FALSE(RunPrune(site, pruned, why));
    EXPECT_NE(std::string::npos, why.find("are tapes")) << why;
}

// --tape comes once per drive; a drive that is not a virtual one is refused when the
// site is made.
TEST(TapeDemoOptions, TapeDrivesAreGivenOncePerDriveAndMustBeVirtual) {
    const char* argv[] = {"demo", "backup", "--site", "s", "--source", "src", "--tape", "vtape:a",
                          "--tape=vtape:b", "--tape-mb", "16"};
    Options o;
    std::string why;
    ASSERT_TRUE(ParseOptions(11, argv, o, why)) << why;
    EXPECT_EQ((std::vector<std::string>{"vtape:a", "vtape:b"}), o.layout.tapeDrives);
    EXPECT_EQ(16, o.layout.tapeMB);

    const char* restoreArgv[] = {"demo", "restore", "--site", "s", "--target", "t", "--tape", "vtape:a"};
    EXPECT_FALSE(ParseOptions(8, restoreArgv, o, why));

    SiteLayout layout;
    layout.tapeDrives = {"/dev/nst0"};
    DemoSite s;
    EXPECT_FALSE(OpenDemoSite("othersite", true, layout, s, why));
    EXPECT_NE(std::string::npos, why.find("virtual tape drives only")) << why;
    vh::site::Site::CloseCurrent();
}

}  // namespace
