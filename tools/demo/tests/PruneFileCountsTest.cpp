// A volume's count of files (`list`'s "N files") follows what prune removes from its
// folder, as its size does: after prune, each volume counts the chunk files and chunk
// map trailers its folder holds, never fewer than none.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>

#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;

namespace {

int64_t ChunkFilesIn(const std::string& folder) {
    int64_t n = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    while (const struct dirent* e = ::readdir(dir)) {
        int64_t id = 0;
        if (ChunkIdOfFileName(e->d_name, id)) ++n;
    }
    ::closedir(dir);
    return n;
}

class PruneFileCounts : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 12;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }
    void ExpectCountsMatchFolders(const char* when) {
        SCOPED_TRACE(when);
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId))
            EXPECT_EQ(ChunkFilesIn(v.mountPoint), v.numFiles) << "volume " << v.id << " at " << v.mountPoint;
    }
};

TEST_F(PruneFileCounts, AVolumesFileCountLosesTheFilesPruneRemoved) {
    std::string why;
    for (const int failedBackups : {1, 3}) {
        SCOPED_TRACE(failedBackups);
        CatalogBackup kept;
        ASSERT_TRUE(Backup(kept, why)) << why;
        ExpectCountsMatchFolders("after a backup");
        site.site->SetFault("am.closeChunk", 1, /*after=*/0, /*times=*/-1);
        for (int k = 0; k < failedBackups; ++k) {
            BackupResult r;
            EXPECT_FALSE(Backup(r, why));
        }
        site.site->ClearFaults();
        PruneResult pruned;
        ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
        ASSERT_GT(pruned.files + pruned.unfinishedFiles, 0u);
        ExpectCountsMatchFolders("after prune");
    }
}

}  // namespace
