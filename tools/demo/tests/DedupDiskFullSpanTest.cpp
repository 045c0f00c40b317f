// A mount path of the deduplicated library filled by another program while a backup
// writes (the file system answers a chunk folder's write with ENOSPC, before the store's
// look at the free space saw it coming) is a volume that reached its end: the backup goes
// on on the next volume with room, ends well and every byte comes back; a later backup
// deduplicates against what was written and restores too. With no volume left the backup
// fails naming the operating system's cause and the mount path.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/mm/MediaManager.h"
#include "tools/demo/Prune.h"
#include "tools/demo/PruneAccounts.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

// Where the room of a filled mount path ends: the files of a volume folder that find no
// room, the matching writes that pass first, and (ErrorAt) the file offset where it ends.
struct NoRoomCase {
    const char* what;
    const char* file;
    vh::fs::FsFaultKind kind;
    int skip;
    int64_t atByte;
};

// Every write of a file whose path holds `pathPart` finds no room, as `c` says.
int InjectNoRoom(const NoRoomCase& c, const std::string& pathPart) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Write;
    f.kind = c.kind;
    f.pathPart = pathPart;
    f.skip = c.skip;
    f.atByte = c.atByte;
    f.errNo = ENOSPC;
    f.times = -1;
    return vh::fs::InjectFault(f);
}

class DedupDiskFullSpan : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }
    // A first backup makes the deduplicated library, with room on both mount paths.
    void SetUp() override {
        DemoBackupRestore::SetUp();
        std::string why;
        BackupResult r;
        ASSERT_TRUE(DedupBackup("source", r, why)) << why;
    }
    void TearDown() override {
        vh::fs::ClearFaults();
        DemoBackupRestore::TearDown();
    }

    bool DedupBackup(const std::string& source, BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 2;
        req.dedup = true;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
    std::vector<vh::site::VolumeRecord> DedupVolumes() {
        DedupLibraryInfo info;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), info, chosen, why)) << why;
        return site.site->Volumes(info.mediaGroupId);
    }
    std::string VolumeFolder(const vh::site::VolumeRecord& v) {
        return vh::site::Site::DiskVolumeFolder(site.site->MountPath(v.mountPathId).path, v.id);
    }
    // The entries of a volume folder named CHUNK_<id> (the chunk folders).
    static std::vector<std::string> ChunkFolders(const std::string& folder) {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strncmp(e->d_name, "CHUNK_", 6) == 0) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
};

// ENOSPC on the files of the first volume's chunk folders (or its trailers) at several
// places of a chunk: the backup goes on on the other volume and restores byte for byte;
// a second backup of the same tree deduplicates against it and restores too.
TEST_F(DedupDiskFullSpan, AMountPathFilledUnderADeduplicatedBackupPassesTheBackupToTheNextVolume) {
    const NoRoomCase cases[] = {
        {"on the first write into a chunk folder", "/CHUNK_", vh::fs::FsFaultKind::Fail, 0, 0},
        {"on the second write into a chunk folder", "/CHUNK_", vh::fs::FsFaultKind::Fail, 1, 0},
        {"mid-chunk", "/CHUNK_", vh::fs::FsFaultKind::Fail, 4, 0},
        {"in a later chunk", "/CHUNK_", vh::fs::FsFaultKind::Fail, 12, 0},
        // What a short write(2) and then ENOSPC leave: a part of the block on the disk.
        {"in mid-block", "/CHUNK_", vh::fs::FsFaultKind::ErrorAt, 0, 300000},
        {"on the chunk map trailer", "/CHUNKMAP_TRAILER_", vh::fs::FsFaultKind::Fail, 0, 0},
    };
    int round = 0;
    for (const NoRoomCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        const std::vector<vh::site::VolumeRecord> volumes = DedupVolumes();
        ASSERT_EQ(2u, volumes.size());
        for (const auto& v : volumes) site.site->SetVolumeFull(v.id, false);
        std::string why;
        GeneratedTree t;
        const std::string source = "source" + std::to_string(round);
        ASSERT_TRUE(GenerateTree(source, 3, 40 + round, t, why)) << why;
        const int fault = InjectNoRoom(c, VolumeFolder(volumes[0]) + c.file);
        const size_t failedBefore = FailedBackupJobs(site).size();
        BackupResult r;
        const bool ok = DedupBackup(source, r, why);
        const unsigned hits = vh::fs::FaultHits(fault);
        vh::fs::ClearFaults();
        ASSERT_TRUE(ok) << why;
        EXPECT_GE(hits, 1u) << "the room never ran out";
        // The job that met the full disk is recorded failed (prune frees what it left)
        // and the backup says that it started again, and where.
        EXPECT_EQ(failedBefore + 1, FailedBackupJobs(site).size());
        bool told = false;
        for (const std::string& n : r.notices)
            told = told || (n.find("starts again as a new job") != std::string::npos &&
                            n.find(site.site->MountPath(volumes[1].mountPathId).path) != std::string::npos &&
                            n.find(std::strerror(ENOSPC)) != std::string::npos);
        EXPECT_TRUE(told) << "no note of the new start";
        // Starting again is no entry skipped or changed: `demo backup` counts none.
        EXPECT_TRUE(r.notes.empty()) << r.notes.size() << " entries counted skipped or changed, the first: "
                                     << (r.notes.empty() ? "" : r.notes.front());
        EXPECT_TRUE(site.site->Volume(volumes[0].id).full) << "the filled volume is taken again";
        RestoreResult restored;
        const std::string target = "restored" + std::to_string(round);
        ASSERT_TRUE(Restore(target, restored, why, r.backup.number)) << why;
        EXPECT_TRUE(Snapshot(source) == Snapshot(target));
        // What moved on is what the database points at: the next backup of the tree
        // stores (almost) nothing new and restores from the moved objects.
        BackupResult again;
        ASSERT_TRUE(DedupBackup(source, again, why)) << why;
        EXPECT_LT(again.backup.containerBytes * 100, t.bytes);
        const std::string target2 = target + "again";
        ASSERT_TRUE(Restore(target2, restored, why, again.backup.number)) << why;
        EXPECT_TRUE(Snapshot(source) == Snapshot(target2));
    }
}

}  // namespace

namespace {

// No volume with room: the backup fails, and says what the file system said, of which
// file, on which mount path.
TEST_F(DedupDiskFullSpan, NoVolumeWithRoomNamesTheCauseAndTheMountPath) {
    const NoRoomCase cases[] = {
        {"on the first write into a chunk folder", "/CHUNK_", vh::fs::FsFaultKind::Fail, 0, 0},
        {"mid-chunk", "/CHUNK_", vh::fs::FsFaultKind::Fail, 4, 0},
        {"in mid-block", "/CHUNK_", vh::fs::FsFaultKind::ErrorAt, 0, 300000},
        {"on the chunk map trailer", "/CHUNKMAP_TRAILER_", vh::fs::FsFaultKind::Fail, 0, 0},
    };
    int round = 0;
    for (const NoRoomCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        for (const auto& v : DedupVolumes()) site.site->SetVolumeFull(v.id, false);
        std::string why;
        GeneratedTree t;
        const std::string source = "nosource" + std::to_string(round);
        ASSERT_TRUE(GenerateTree(source, 3, 60 + round, t, why)) << why;
        const int fault = InjectNoRoom(c, c.file);
        BackupResult r;
        EXPECT_FALSE(DedupBackup(source, r, why));
        const unsigned hits = vh::fs::FaultHits(fault);
        vh::fs::ClearFaults();
        EXPECT_GE(hits, 1u) << "the room never ran out";
        EXPECT_NE(std::string::npos, why.find(std::strerror(ENOSPC))) << why;
        EXPECT_NE(std::string::npos, why.find("(error 767: ")) << why;
        bool named = false;
        for (const auto& m : site.site->MountPaths()) named = named || why.find(m.path) != std::string::npos;
        EXPECT_TRUE(named) << why;
    }
}

// Every mount path filled by another program: the backup starts again once, as a new
// job on the volume still with room, and fails when that one fills too, naming the file
// system's cause and the mount path; both volumes are marked full and none is taken again
// meanwhile. Once room is made, prune frees what the failed jobs left and lifts the full
// marks, and the next backup goes and restores byte for byte.
TEST_F(DedupDiskFullSpan, EveryMountPathFilledFailsAfterOneNewStartAndRoomMadeLetsTheNextGo) {
    const NoRoomCase cases[] = {
        {"on the first write into a chunk folder", "/CHUNK_", vh::fs::FsFaultKind::Fail, 0, 0},
        {"mid-chunk", "/CHUNK_", vh::fs::FsFaultKind::Fail, 4, 0},
        {"in mid-block", "/CHUNK_", vh::fs::FsFaultKind::ErrorAt, 0, 300000},
        {"on the chunk map trailer", "/CHUNKMAP_TRAILER_", vh::fs::FsFaultKind::Fail, 0, 0},
    };
    int round = 0;
    for (const NoRoomCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        const std::vector<vh::site::VolumeRecord> volumes = DedupVolumes();
        ASSERT_EQ(2u, volumes.size());
        for (const auto& v : volumes) site.site->SetVolumeFull(v.id, false);
        std::string why;
        GeneratedTree t;
        const std::string source = "again" + std::to_string(round);
        ASSERT_TRUE(GenerateTree(source, 3, 80 + round, t, why)) << why;
        std::vector<int> faults;
        for (const auto& v : volumes) {
            faults.push_back(InjectNoRoom(c, VolumeFolder(v) + c.file));
        }
        const size_t failedBefore = FailedBackupJobs(site).size();
        BackupResult r;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DedupBackup(source, r, why));
        const std::string told = ::testing::internal::GetCapturedStderr();
        // The new start is told, and of the volume it goes to no more is said than the
        // library knows: that volume filled too, so it is not called one with room.
        EXPECT_NE(std::string::npos, told.find("the backup starts again as a new job")) << told;
        EXPECT_EQ(std::string::npos, told.find("with room (volume")) << told;
        unsigned hits[2] = {vh::fs::FaultHits(faults[0]), vh::fs::FaultHits(faults[1])};
        vh::fs::ClearFaults();
        EXPECT_GE(hits[0], 1u) << "the backup never met the first filled mount path";
        EXPECT_GE(hits[1], 1u) << "the backup never met the second filled mount path";
        EXPECT_EQ(failedBefore + 2, FailedBackupJobs(site).size()) << "one start and one new start, no more";
        EXPECT_NE(std::string::npos, why.find(std::strerror(ENOSPC))) << why;
        bool named = false;
        for (const auto& m : site.site->MountPaths()) named = named || why.find(m.path) != std::string::npos;
        EXPECT_TRUE(named) << why;
        for (const auto& v : volumes) EXPECT_TRUE(site.site->Volume(v.id).full) << "volume " << v.id;

        // The other program gave its room back: prune frees what the failed jobs left
        // and lifts the full marks, and the next backup goes.
        PruneResult pruned;
        ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
        EXPECT_GE(pruned.dedupChunks + pruned.files + pruned.unfinishedFiles, 1u) << "the failed backups left nothing";
        ASSERT_TRUE(DedupBackup(source, r, why)) << why;
        RestoreResult restored;
        const std::string target = "restoredagain" + std::to_string(round);
        ASSERT_TRUE(Restore(target, restored, why, r.backup.number)) << why;
        EXPECT_TRUE(Snapshot(source) == Snapshot(target));
    }
}

}  // namespace
