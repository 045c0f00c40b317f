// A volume's count of files (`list`'s "N files") follows what prune removes from its
// folder, as its size does: after prune, each volume counts the chunk files and chunk
// map trailers its folder holds, never fewer than none.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/fs/FaultInjection.h"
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

// However a deduplicated backup ends before its end is recorded, prune gives back to each
// volume of the deduplicated library the files the store counted of what it removes: the
// store counts a chunk folder once, as it closes it, and its trailer once. Before, prune
// took off every file of each folder it freed, and a few failed backups took a volume's
// count to none. A folder that a failure (not a kill) closed before its close was asked
// of the archive manager may stay counted: never below what was counted before.
enum class FailedHow { kCommitRefused, kWriteError, kKilled };
struct CountCase {
    const char* name;
    bool dedup;
    FailedHow how;
};

class PruneGivesBackWhatWasCounted : public PruneFileCounts, public ::testing::WithParamInterface<CountCase> {
protected:
    BackupRequest Request(const std::string& source) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 2;
        req.dedup = GetParam().dedup;
        req.layout = Layout();
        return req;
    }
    int MediaGroup() {
        if (!GetParam().dedup) return site.mediaGroupId;
        DedupLibraryInfo lib;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
        return lib.mediaGroupId;
    }
    std::map<int, vh::site::VolumeRecord> Volumes() {
        std::map<int, vh::site::VolumeRecord> out;
        for (const vh::site::VolumeRecord& v : site.site->Volumes(MediaGroup())) out[v.id] = v;
        return out;
    }
    // A backup of `source` that fails the case's way, in the middle of its second chunk.
    void FailedBackup(const std::string& source) {
        const char* chunkFile = GetParam().dedup ? "/SFILE_CONTAINER_0" : "/CHUNK_";
        std::string why;
        BackupResult r;
        switch (GetParam().how) {
        case FailedHow::kCommitRefused:
            site.site->SetFault("am.closeChunk", 1, /*after=*/1, /*times=*/-1);
            EXPECT_FALSE(RunBackup(site, Request(source), r, why));
            site.site->ClearFaults();
            break;
        case FailedHow::kWriteError: {
            vh::fs::FsFault f;
            f.op = vh::fs::FsOp::Write;
            f.pathPart = chunkFile;
            f.skip = 6;
            f.errNo = EIO;
            f.times = -1;
            vh::fs::InjectFault(f);
            EXPECT_FALSE(RunBackup(site, Request(source), r, why));
            vh::fs::ClearFaults();
            break;
        }
        case FailedHow::kKilled: {
            const pid_t child = ::fork();
            if (child == 0) {
                vh::fs::FsFault f;
                f.op = vh::fs::FsOp::Write;
                f.pathPart = chunkFile;
                f.kind = vh::fs::FsFaultKind::Kill;
                f.skip = 6;
                f.times = 1;
                vh::fs::InjectFault(f);
                vh::site::Site::CloseCurrent();
                DemoSite own;
                std::string error;
                if (!OpenDemoSite(site.folder, false, Layout(), own, error)) ::_exit(4);
                RunBackup(own, Request(source), r, error);
                ::_exit(3);
            }
            ASSERT_GE(child, 0);
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the backup was not killed: " << status;
            vh::site::Site::CloseCurrent();
            std::string error;
            ASSERT_TRUE(OpenDemoSite(site.folder, false, Layout(), site, error)) << error;
            break;
        }
        }
    }
};

TEST_P(PruneGivesBackWhatWasCounted, AVolumesFiguresAfterPruneAreThoseBeforeTheFailedBackups) {
    std::string why;
    BackupResult kept;
    ASSERT_TRUE(RunBackup(site, Request("source"), kept, why)) << why;
    const std::map<int, vh::site::VolumeRecord> before = Volumes();
    GeneratedTree t;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const std::string source = "new" + std::to_string(k);
        ASSERT_TRUE(GenerateTree(source, 4, 500 + k, t, why)) << why;
        FailedBackup(source);
    }
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    ASSERT_GT(pruned.files + pruned.unfinishedFiles + pruned.dedupFiles, 0u) << "prune freed nothing";
    for (const auto& after : Volumes()) {
        SCOPED_TRACE("volume " + std::to_string(after.first));
        const auto was = before.find(after.first);
        const int64_t files = was == before.end() ? 0 : was->second.numFiles;
        const int64_t bytes = was == before.end() ? 0 : was->second.physicalBytes;
        if (GetParam().dedup) {
            // A folder a failure closed before its close was asked of the archive
            // manager may stay counted: never below what was counted before. (The
            // bytes of a folder a kill left open are given back although never
            // counted: the README says so.)
            EXPECT_GE(after.second.numFiles, files);
            EXPECT_LE(after.second.numFiles, files + 1);
        } else {
            EXPECT_EQ(files, after.second.numFiles);
            EXPECT_EQ(bytes, after.second.physicalBytes);
        }
    }
    if (!GetParam().dedup) ExpectCountsMatchFolders("after prune");
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, kept.backup.number)) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PruneGivesBackWhatWasCounted,
    ::testing::Values(CountCase{"DiskCommitRefused", false, FailedHow::kCommitRefused},
                      CountCase{"DedupCommitRefused", true, FailedHow::kCommitRefused},
                      CountCase{"DedupWriteError", true, FailedHow::kWriteError},
                      CountCase{"DedupKilled", true, FailedHow::kKilled}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

}  // namespace
