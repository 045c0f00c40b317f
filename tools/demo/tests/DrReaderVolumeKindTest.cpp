// drreader reads a volume folder as the kind it is told: `--dedup` on a folder that
// holds no marker of a deduplicated volume (a plain volume folder) is said on stderr,
// not passed over without a word; a deduplicated volume read without `--dedup` stays
// refused.
#include <gtest/gtest.h>

#include <string>

#include "platform/site/SiteDedup.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::RunDrReader;
using vh::demo::test::ToolRun;

namespace {

// One mount path with 64 MB of room and a 2 MB source keep the site small. The test passes the
// same Layout() when it opens the deduplicated library.
class DrReaderVolumeKind : public DemoBackupRestore {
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

// Backs the same source up twice into one site, plainly and then deduplicated, so that both kinds
// of volume folder exist, and runs drreader over each folder with and without the option.
TEST_F(DrReaderVolumeKind, DedupOnAPlainVolumeFolderIsSaid) {
    std::string why;
    BackupRequest req;
    req.source = "source";
    BackupResult plain, dedup;
    ASSERT_TRUE(RunBackup(site, req, plain, why)) << why;
    req.dedup = true;
    ASSERT_TRUE(RunBackup(site, req, dedup, why)) << why;
    DedupLibraryInfo lib;
    std::string chosen;
    ASSERT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
    std::string plainVolume, dedupVolume;
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        // A store id other than 0 marks a volume of a deduplication store; skipping those leaves
        // the plain ones, the last of which is kept.
        if (vh::site::DedupStoreOfVolume(*site.site, v.id) != 0) continue;
        plainVolume = vh::site::Site::DiskVolumeFolder(site.site->MountPath(v.mountPathId).path, v.id);
    }
    // Guards the [0] below, which would read past the end of an empty list.
    ASSERT_FALSE(site.site->Volumes(lib.mediaGroupId).empty());
    dedupVolume = vh::site::Site::DiskVolumeFolder(lib.mountPaths.at(0), site.site->Volumes(lib.mediaGroupId)[0].id);
    ASSERT_FALSE(plainVolume.empty());

    const std::string noMarker = "holds no .tlsivolume marker";
    // Only the first row expects the notice, and with exit code 0: the mismatch is reported but
    // the listing still succeeds. The reverse mismatch, in the last row, must fail with 1.
    const struct {
        const char* what;
        std::string volume;
        bool dedupOption;
        int exitCode;
        const char* said;     // on stderr ("" for nothing to look for)
        bool saysNoMarker;
    } cases[] = {
        {"a plain volume read with --dedup", plainVolume, true, 0, "it may be no deduplicated volume folder", true},
        {"a plain volume read plainly", plainVolume, false, 0, "", false},
        {"a deduplicated volume read with --dedup", dedupVolume, true, 0, "", false},
        {"a deduplicated volume read plainly", dedupVolume, false, 1, "is a deduplicated volume", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The digest comes from the opened library and goes along only with --dedup; the quotes
        // keep a folder name with spaces in one argument.
        const ToolRun run = RunDrReader("list --volume '" + c.volume + "'" +
                                        (c.dedupOption ? " --dedup --digest " + lib.digest : std::string()));
        EXPECT_EQ(c.exitCode, run.exitCode) << run.err;
        if (*c.said != '\0') {
            EXPECT_NE(std::string::npos, run.err.find(c.said)) << run.err;
        }
        // Compared both ways, so a notice on a row that expects none fails too.
        EXPECT_EQ(c.saysNoMarker, run.err.find(noMarker) != std::string::npos) << run.err;
    }
}

}  // namespace
