// `prune` on a site that failed backups filled: it removes the chunk files no committed
// chunk names, through the disk media's delete, and the site backs up again; it never
// removes a committed chunk's file, follows no link, looks nowhere but in the volume
// folders, and keeps away from a running backup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>

#include "tools/demo/List.h"
#include "tools/demo/Progress.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;

namespace {

class Prune : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 3;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }

    // The files of the site's committed chunks.
    std::set<std::string> CommittedFiles() {
        std::set<std::string> out;
        for (const auto& c : site.site->Chunks(0)) {
            if (c.phase != 2) continue;
            const std::string folder = site.site->Volume(static_cast<int>(c.volumeId)).mountPoint;
            out.insert(folder + "/CHUNK_" + std::to_string(c.id));
            out.insert(folder + "/CHUNKMAP_TRAILER_" + std::to_string(c.id));
        }
        return out;
    }
    bool AnyRoomLeft() {
        for (const auto& m : site.site->MountPaths()) {
            if (site.site->MountPathFreeBytes(m.id) > vh::site::kDiskMediaReserveBytes) return true;
        }
        return false;
    }
    std::string VolumeFolder(size_t k) { return site.site->Volumes(site.mediaGroupId).at(k).mountPoint; }
};

TEST_F(Prune, ASiteThatFailedBackupsFilledBacksUpAgain) {
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    const std::set<std::string> committed = CommittedFiles();
    for (const std::string& f : committed) ASSERT_TRUE(PathExists(f)) << f;

    // Backups whose chunks the archive manager never commits, until the room is gone.
    site.site->SetFault("am.closeChunk", 1, /*after=*/0, /*times=*/-1);
    int failures = 0;
    while (AnyRoomLeft() && failures < 10) {
        BackupResult r;
        EXPECT_FALSE(Backup(r, why));
        ++failures;
    }
    site.site->ClearFaults();
    ASSERT_FALSE(AnyRoomLeft()) << "the failed backups fill the mount paths";
    BackupResult refused;
    ASSERT_FALSE(Backup(refused, why));
    EXPECT_NE(std::string::npos, why.find("no volume of the media group has free space left")) << why;

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_GT(pruned.files, 0u);
    EXPECT_GT(pruned.bytes, 1000000u);
    EXPECT_EQ(2, pruned.volumeFolders);
    for (const std::string& f : committed) EXPECT_TRUE(PathExists(f)) << f << " is a committed chunk's";
    EXPECT_TRUE(AnyRoomLeft());

    BackupResult again;
    ASSERT_TRUE(Backup(again, why)) << why;
    for (int n : {kept.number, again.backup.number}) {
        RestoreResult r;
        const std::string target = "restored" + std::to_string(n);
        ASSERT_TRUE(Restore(target, r, why, n)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target)) << "backup " << n;
    }
    // Nothing left to prune.
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(0u, pruned.files);
}

TEST_F(Prune, FollowsNoLinkAndLooksOnlyInVolumeFolders) {
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    ASSERT_EQ(0, ::mkdir("elsewhere", 0755));
    std::ofstream("elsewhere/CHUNK_7777") << "not the site's";
    const std::string victim = AbsolutePath("elsewhere/CHUNK_7777");
    // A link in a volume folder, named as an uncommitted chunk.
    ASSERT_EQ(0, ::symlink(victim.c_str(), (VolumeFolder(0) + "/CHUNK_7777").c_str()));
    // A chunk-named file beside the volume folders.
    const std::string beside = site.folder + "/mp1/CHUNK_8888";
    std::ofstream(beside) << "not in a volume folder";
    // The second volume folder replaced by a link to a folder outside.
    const std::string second = VolumeFolder(1);
    ASSERT_EQ(0, ::rename(second.c_str(), (second + ".moved").c_str()));
    ASSERT_EQ(0, ::symlink(AbsolutePath("elsewhere").c_str(), second.c_str()));

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(0u, pruned.files);
    EXPECT_TRUE(PathExists(victim));
    EXPECT_TRUE(PathExists(VolumeFolder(0) + "/CHUNK_7777"));
    EXPECT_TRUE(PathExists(beside));
    EXPECT_EQ(1, pruned.volumeFolders);
    EXPECT_EQ(2u, pruned.notes.size()) << ::testing::PrintToString(pruned.notes);
}

TEST_F(Prune, KeepsAwayFromARunningBackup) {
    BackupLock backup(site.folder, false);
    ASSERT_TRUE(backup.held());
    PruneResult pruned;
    std::string why;
    EXPECT_FALSE(RunPrune(site, pruned, why));
    EXPECT_NE(std::string::npos, why.find("a backup is running")) << why;
}

// What holds the site is named: a prune started beside another is told that prune is
// running, not that a backup is (today every refusal blames a backup).
TEST_F(Prune, ARefusalNamesWhatHoldsTheSite) {
    const struct {
        const char* what;
        bool exclusive;  // the holder's lock: prune's own (exclusive) or a backup's
        const char* said;
        const char* notSaid;
    } cases[] = {
        {"a backup runs", false, "a backup is running on the site", "prune is running"},
        {"another prune runs", true, "another prune is running on the site", "a backup is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackupLock holder(site.folder, c.exclusive);
        ASSERT_TRUE(holder.held());
        PruneResult pruned;
        std::string why;
        EXPECT_FALSE(RunPrune(site, pruned, why));
        EXPECT_NE(std::string::npos, why.find(c.said)) << why;
        EXPECT_EQ(std::string::npos, why.find(c.notSaid)) << why;
    }
}

// A backup that fails after the archive manager committed some of its chunks leaves them
// committed, and no catalog line names them: prune gives their room back and drops their
// records; the finished backup before it and a backup after it restore whole.
struct FailedBackupCase {
    const char* name;
    const char* fault;  // the archive manager call that fails the backup
    int after;          // calls let through first
};
void PrintTo(const FailedBackupCase& c, std::ostream* os) { *os << c.name; }

class PruneFailedBackups : public Prune, public ::testing::WithParamInterface<FailedBackupCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout = Prune::Layout();
        layout.mountPathRoomMB = 8;
        return layout;
    }
};

TEST_P(PruneFailedBackups, TheCommittedChunksOfAFailedBackupAreGivenBack) {
    const FailedBackupCase& c = GetParam();
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    const std::set<std::string> keptFiles = CommittedFiles();

    site.site->SetFault(c.fault, 1, c.after, -1);
    BackupResult failed;
    ASSERT_FALSE(Backup(failed, why));
    site.site->ClearFaults();
    std::set<int64_t> leftCommitted;
    for (const auto& chunk : site.site->Chunks(0))
        if (chunk.phase == 2 && chunk.jobId != kept.jobId) leftCommitted.insert(chunk.id);
    ASSERT_FALSE(leftCommitted.empty()) << "the case leaves no committed chunk of the failed backup";
    std::set<std::string> failedFiles = CommittedFiles();
    for (const std::string& f : keptFiles) failedFiles.erase(f);

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(leftCommitted.size(), pruned.unfinishedChunks);
    EXPECT_EQ(failedFiles.size(), pruned.unfinishedFiles);
    EXPECT_GT(pruned.unfinishedBytes, 0u);
    for (const std::string& f : failedFiles) EXPECT_FALSE(PathExists(f)) << f;
    for (const std::string& f : keptFiles) EXPECT_TRUE(PathExists(f)) << f << " is the finished backup's";
    for (int64_t id : leftCommitted) {
        vh::site::ChunkRecord rec;
        EXPECT_FALSE(site.site->Chunk(id, rec)) << "chunk " << id << " is still in the site's records";
    }

    BackupResult again;
    ASSERT_TRUE(Backup(again, why)) << why;
    for (int n : {kept.number, again.backup.number}) {
        RestoreResult r;
        const std::string target = "restored" + std::to_string(n);
        ASSERT_TRUE(Restore(target, r, why, n)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target)) << "backup " << n;
    }
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(0u, pruned.unfinishedFiles) << "a finished backup's chunks are never given back";
}

// The size `list` shows of each volume is what the site recorded the media wrote to it:
// the files prune removes no longer count there.
TEST_P(PruneFailedBackups, AVolumesSizeLosesTheBytesPruneFreed) {
    const FailedBackupCase& c = GetParam();
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    site.site->SetFault(c.fault, 1, c.after, -1);
    BackupResult failed;
    ASSERT_FALSE(Backup(failed, why));
    site.site->ClearFaults();

    // Bytes of the chunk files in a volume folder.
    const auto filesIn = [](const std::string& folder) {
        uint64_t bytes = 0;
        for (const auto& e : Snapshot(folder)) bytes += e.second.size();
        return bytes;
    };
    std::map<int, std::pair<int64_t, uint64_t>> before;  // volume: recorded, in its folder
    for (const auto& v : site.site->Volumes(site.mediaGroupId))
        before[v.id] = {v.physicalBytes, filesIn(v.mountPoint)};
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    ASSERT_GT(pruned.bytes + pruned.unfinishedBytes, 0u) << "the case leaves nothing to prune";

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    uint64_t freedInAll = 0;
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) {
        const uint64_t freed = before[v.id].second - filesIn(v.mountPoint);
        freedInAll += freed;
        EXPECT_EQ(before[v.id].first - static_cast<int64_t>(freed), v.physicalBytes)
            << "volume " << v.id << " keeps the size it had before prune freed " << freed << " bytes of it";
        const std::string line = "  volume " + std::to_string(v.id) + "  ";
        const size_t at = listing.str().find(line);
        ASSERT_NE(std::string::npos, at) << listing.str();
        const std::string shown = listing.str().substr(at, listing.str().find('\n', at) - at);
        EXPECT_NE(std::string::npos, shown.find(FormatMB(static_cast<uint64_t>(v.physicalBytes)))) << shown;
    }
    EXPECT_EQ(pruned.bytes + pruned.unfinishedBytes, freedInAll);
}

INSTANTIATE_TEST_SUITE_P(Cases, PruneFailedBackups,
                         ::testing::Values(FailedBackupCase{"ArchiveFilesNotClosed", "am.closeAfile", 0},
                                           FailedBackupCase{"SecondArchiveFileNotClosed", "am.closeAfile", 1},
                                           FailedBackupCase{"SecondChunkNotCommitted", "am.closeChunk", 1},
                                           FailedBackupCase{"ThirdChunkNotCommitted", "am.closeChunk", 2}),
                         [](const ::testing::TestParamInfo<FailedBackupCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
