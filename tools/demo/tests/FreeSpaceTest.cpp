// The demo site on a small file system: the disk media keep their reserve on the file
// system itself, not only within each mount path's room. Backups go on until the file
// system (or the rooms) have no more than the reserve free; a volume without room is
// marked full and the next backup goes to another mount path, or waits and fails with
// a clear error; every backup that succeeded restores byte for byte; once room comes
// back on the file system, prune gives the volumes back and the site backs up again.
// A chunk that the disk ran out under is never committed.
//
// The file system is the site folder standing in for one of a chosen size
// (vh::fs::SetFileSystemSize), so that no real small disk is needed; one case runs on
// a real tmpfs when this process may mount one.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/FSInterface.h"
#include "platform/fs/FSPathOps.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MediaManager.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

namespace vh {
namespace demo {
namespace test {
namespace {

constexpr int64_t kMB = 1048576;
constexpr int64_t kReserve = vh::site::kDiskMediaReserveBytes;

struct SpaceCase {
    const char* name;
    int64_t fsMB;      // the file system that holds the site
    int64_t roomMB;    // --mount-path-mb
    int chunkMB;       // --chunk-mb
    int mountPaths;    // --mount-paths
    bool dedup;        // to the deduplicated library
    int64_t sourceMB;  // each backup's tree (a fresh one each time)
    bool roomsFirst;   // the mount paths' rooms run out before the file system does
};
void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

// What the file system a path lies on has free, as the disk media see it.
uint64_t FreeOf(const std::string& path) {
    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
    uint64_t total = 0, freeBytes = 0;
    EXPECT_FALSE(fs->GetSpace(path.c_str(), total, freeBytes).IsError()) << path;
    return freeBytes;
}

class DemoFreeSpace : public DemoBackupRestore {
protected:
    // What the disk media may write past the reserve: the last look's step, a block, the
    // chunk map trailer, and the site's own records and log growing meanwhile.
    static constexpr int64_t kSlack = 3 * kMB;

    void SetUp() override {
        vh::fs::ClearFileSystemSizes();
        DemoBackupRestore::SetUp();
    }
    void TearDown() override {
        vh::fs::ClearFileSystemSizes();
        vh::fs::ClearFaults();
        DemoBackupRestore::TearDown();
    }

    // The site is made by the fixture; the small file system is set on its folder.
    void OnFileSystemOf(int64_t bytes) { vh::fs::SetFileSystemSize(site.folder, static_cast<uint64_t>(bytes)); }

    bool BackupOf(const std::string& source, bool dedup, BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 2;
        req.dedup = dedup;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }

    // Backs up fresh trees until a backup fails (at most `most`); the backups that
    // succeeded, with their sources, and the first failure's text.
    struct Done {
        int number;
        std::string source;
    };
    std::vector<Done> BackUpUntilFull(int64_t sourceMB, bool dedup, int most, std::string& failure) {
        std::vector<Done> done;
        for (int k = 0; k < most; ++k) {
            const std::string source = "tree" + std::to_string(next);
            GeneratedTree t;
            std::string why;
            EXPECT_TRUE(GenerateTree(source, sourceMB, 100 + next++, t, why)) << why;
            BackupResult r;
            const bool ok = BackupOf(source, dedup, r, why);
            // Whatever the outcome, the file system keeps its reserve.
            EXPECT_GE(static_cast<int64_t>(FreeOf(site.folder)), kReserve - kSlack) << "after backup " << k;
            if (!ok) {
                failure = why;
                break;
            }
            done.push_back({r.backup.number, source});
        }
        return done;
    }

    void ExpectRestores(const std::vector<Done>& done) {
        for (const Done& d : done) {
            RestoreResult r;
            std::string why;
            const std::string target = "restored" + std::to_string(d.number);
            ASSERT_TRUE(Restore(target, r, why, d.number)) << why;
            EXPECT_TRUE(Snapshot(d.source) == Snapshot(target)) << "backup " << d.number;
        }
    }

    // The volumes of the library a backup of this case writes to.
    std::vector<vh::site::VolumeRecord> Volumes(bool dedup) {
        if (!dedup) return site.site->Volumes(site.mediaGroupId);
        DedupLibraryInfo info;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), info, chosen, why)) << why;
        return site.site->Volumes(info.mediaGroupId);
    }

    int next = 1;
};

class DemoFreeSpaceTable : public DemoFreeSpace, public ::testing::WithParamInterface<SpaceCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = GetParam().mountPaths;
        layout.mountPathRoomMB = GetParam().roomMB;
        layout.chunkSizeMB = GetParam().chunkMB;
        return layout;
    }
    int64_t SourceMB() const override { return 1; }
};

TEST_P(DemoFreeSpaceTable, BackupsKeepTheReserveSpanTheVolumesAndPruneGivesThemBack) {
    const SpaceCase& c = GetParam();
    // Another tenant of the file system holds part of it; it goes away later.
    const std::string other = site.folder + "/other-tenant";
    {
        std::ofstream out(other, std::ios::binary);
        out << std::string(static_cast<size_t>(4 * kMB), 'o');
    }
    OnFileSystemOf(c.fsMB * kMB);

    std::string failure;
    const std::vector<Done> done = BackUpUntilFull(c.sourceMB, c.dedup, 12, failure);
    ASSERT_FALSE(failure.empty()) << "the backups never ran out of room";
    EXPECT_FALSE(done.empty()) << "the first backup had room: " << failure;
    EXPECT_NE(std::string::npos, failure.find("no volume of the media group has free space left")) << failure;
    EXPECT_EQ(std::string::npos, failure.find("(error 767")) << "the disk itself filled up: " << failure;

    // Every volume is full, for lack of space; the backups spread over every mount path.
    std::set<int> used;
    const std::vector<vh::site::VolumeRecord> volumes = Volumes(c.dedup);
    ASSERT_EQ(static_cast<size_t>(c.mountPaths), volumes.size());
    for (const auto& v : volumes) {
        EXPECT_TRUE(v.full) << "volume " << v.id;
        EXPECT_EQ(MM_FULL_REASON_SPACE, v.fullReason) << "volume " << v.id;
    }
    for (const auto& chunk : site.site->Chunks(0)) {
        if (chunk.phase == 2) used.insert(static_cast<int>(chunk.volumeId));
    }
    // With room of their own used up one after the other, the backups went on to the
    // next mount path; with the shared file system full, the others were full at once.
    if (c.roomsFirst) {
        EXPECT_EQ(static_cast<size_t>(c.mountPaths), used.size());
    }
    EXPECT_GE(used.size(), 1u);
    ExpectRestores(done);

    // The other tenant leaves. Where the file system was what ran out, prune gives the
    // volumes back and the site backs up again; where the rooms did, only the room that
    // the chunks of the backup that failed held comes back, on either library.
    ASSERT_EQ(0, ::unlink(other.c_str()));
    PruneResult pruned;
    std::string why;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    if (c.roomsFirst) {
        EXPECT_EQ(pruned.unfinishedBytes + pruned.dedupBytes == 0, pruned.volumesWithRoomAgain.empty());
        if (c.dedup) {
            EXPECT_EQ(0u, pruned.unfinishedBytes) << "the disk library held no backup";
        }
    } else {
        EXPECT_FALSE(pruned.volumesWithRoomAgain.empty());
    }
    std::string again;
    const std::vector<Done> more = BackUpUntilFull(1, c.dedup, 1, again);
    // What the failed backup held is less than a backup of 1 MB needs.
    ASSERT_EQ(c.roomsFirst ? 0u : 1u, more.size()) << again;
    ExpectRestores(more);
}

INSTANTIATE_TEST_SUITE_P(
    SizesRoomsChunksPaths, DemoFreeSpaceTable,
    ::testing::Values(
        // The file system is smaller than the rooms together: it runs out first.
        SpaceCase{"Fs62MbRoom200MbChunk2MbThreePaths", 62, 200, 2, 3, false, 3, false},
        SpaceCase{"Fs62MbRoom100MbChunk1MbOnePath", 62, 100, 1, 1, false, 2, false},
        SpaceCase{"Fs64MbRoom50MbChunk4MbTwoPaths", 64, 50, 4, 2, false, 3, false},
        // The rooms run out first, one after the other, then the file system.
        SpaceCase{"Fs70MbRoom3MbChunk1MbThreePaths", 70, 3, 1, 3, false, 2, true},
        // The deduplicated library keeps the same reserve.
        SpaceCase{"DedupFs62MbRoom200MbChunk2MbTwoPaths", 62, 200, 2, 2, true, 3, false},
        SpaceCase{"DedupFs80MbRoom4MbChunk1MbThreePaths", 80, 4, 1, 3, true, 2, true}),
    [](const ::testing::TestParamInfo<SpaceCase>& info) { return std::string(info.param.name); });

// ---- the disk runs out under a chunk

// Someone else fills the disk while a chunk grows: the write fails with a full disk at
// one byte of a chunk file, in whichever chunk of the backup it falls first: in a
// chunk's first block, at a block boundary, in mid-block, or in the last, part-filled
// block that the chunk's close writes.
struct RunsOutCase {
    const char* name;
    int chunkMB;                  // --chunk-mb
    std::vector<int64_t> atByte;  // one backup for each, with prune between
};
void PrintTo(const RunsOutCase& c, std::ostream* os) { *os << c.name; }

class DemoDiskRunsOut : public DemoFreeSpace, public ::testing::WithParamInterface<RunsOutCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 20;
        layout.chunkSizeMB = GetParam().chunkMB;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }

    // What the site keeps agrees with what the volumes hold: every file of a chunk on a
    // volume is a committed chunk recorded on that volume (no part of a chunk that
    // moved on is left where the disk filled up, nor a chunk that was never committed);
    // a job that finished keeps at most one chunk record not committed, the id the close
    // of its last chunk handed out for a chunk after it, which holds no part and no file.
    void ExpectTheAccountsAgree() {
        std::map<int64_t, vh::site::ChunkRecord> records;
        std::map<int64_t, int> uncommittedOfJob;
        for (const vh::site::ChunkRecord& c : site.site->Chunks(0)) {
            records[c.id] = c;
            if (c.phase != 2) {
                ++uncommittedOfJob[c.jobId];
                EXPECT_TRUE(site.site->ChunkArchiveFiles(c.id).empty()) << "chunk " << c.id;
            }
        }
        for (const auto& job : uncommittedOfJob) EXPECT_LE(job.second, 1) << "job " << job.first;
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
            const std::string folder =
                vh::site::Site::DiskVolumeFolder(site.site->MountPath(v.mountPathId).path, v.id);
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
                const std::string name = e.path().filename().string();
                std::string id;
                if (name.compare(0, 6, "CHUNK_") == 0) id = name.substr(6);
                if (name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0) id = name.substr(17);
                if (id.empty()) continue;
                const auto rec = records.find(std::stoll(id));
                ASSERT_TRUE(rec != records.end()) << folder << "/" << name << " has no chunk record";
                EXPECT_EQ(2, rec->second.phase) << folder << "/" << name << " is of a chunk never committed";
                EXPECT_EQ(v.id, rec->second.volumeId) << folder << "/" << name << " is of a chunk recorded elsewhere";
            }
        }
    }
};

TEST_P(DemoDiskRunsOut, AChunkTheDiskRanOutUnderGoesOnToTheMountPathWithRoom) {
    // The other mount path has room, so the chunk goes on there and the backup
    // completes; the volume the disk filled up on is marked full until prune finds room
    // on it again.
    for (const int64_t at : GetParam().atByte) {
        SCOPED_TRACE(at);
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.pathPart = "/CHUNK_";
        f.kind = vh::fs::FsFaultKind::ErrorAt;
        f.atByte = at;
        f.errNo = ENOSPC;
        f.skip = 0;
        f.times = 1;
        const int fault = vh::fs::InjectFault(f);
        BackupResult r;
        std::string why;
        EXPECT_TRUE(Backup(r, why)) << why;
        EXPECT_EQ(1u, vh::fs::FaultHits(fault)) << "the disk never ran out";
        vh::fs::ClearFaults();
        ExpectTheAccountsAgree();
        bool anyFull = false;
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) anyFull = anyFull || v.full;
        EXPECT_TRUE(anyFull) << "the volume the disk filled up on is marked full";
        RestoreResult restored;
        ASSERT_TRUE(Restore("restored-" + std::to_string(at), restored, why)) << why;
        EXPECT_EQ(r.backup.number, restored.backup.number);
        EXPECT_TRUE(Snapshot("source") == Snapshot("restored-" + std::to_string(at)));

        PruneResult pruned;
        ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
        EXPECT_FALSE(pruned.volumesWithRoomAgain.empty());
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) EXPECT_FALSE(v.full) << "volume " << v.id;
        ExpectTheAccountsAgree();
    }
    // The site backs up again, and every backup it reported restores.
    BackupResult r;
    std::string why;
    ASSERT_TRUE(Backup(r, why)) << why;
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_EQ(r.backup.number, restored.backup.number);
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
    ExpectTheAccountsAgree();
}

INSTANTIATE_TEST_SUITE_P(
    ChunkSizesAndOffsets, DemoDiskRunsOut,
    ::testing::Values(
        // In the first block's second half; then in the last, part-filled block of a
        // chunk that an archive file's end closed early (written by the close).
        RunsOutCase{"Chunk2Mb", 2, {70000, 1 * kMB + 12345}},
        RunsOutCase{"Chunk2MbFirstBlockAndBoundaries", 2, {0, 65536, 2 * 65536}},
        RunsOutCase{"Chunk1Mb", 1, {70000, 1 * kMB + 12345, 1 * kMB - 1000}}),
    [](const ::testing::TestParamInfo<RunsOutCase>& info) { return std::string(info.param.name); });

// The last, part-filled block of a chunk is written by the chunk's close. When that write
// fails for good (the disk answers with an I/O error, or no volume has room to take the
// chunk on), the backup fails, and its text keeps what the file system said behind the
// close's own words.
class DemoChunkCloseFails : public DemoFreeSpace {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 20;
        layout.chunkSizeMB = 2;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }
};

TEST_F(DemoChunkCloseFails, TheFailureNamesTheFileSystemsCause) {
    for (const int errNo : {EIO, ENOSPC}) {
        SCOPED_TRACE(std::strerror(errNo));
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) site.site->SetVolumeFull(v.id, false);
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.pathPart = "/CHUNK_";
        f.kind = vh::fs::FsFaultKind::ErrorAt;
        f.atByte = 1 * kMB + 12345;  // in the block the close of the second chunk writes
        f.errNo = errNo;
        f.times = -1;
        vh::fs::InjectFault(f);
        BackupResult r;
        std::string why;
        EXPECT_FALSE(Backup(r, why));
        vh::fs::ClearFaults();
        EXPECT_NE(std::string::npos, why.find("Failed to close chunk for the ArchiveFile=")) << why;
        EXPECT_NE(std::string::npos, why.find(std::strerror(errNo))) << why;
    }
}

// ---- a real small file system

class DemoOnTmpfs : public DemoFreeSpace {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 3;
        layout.mountPathRoomMB = 200;
        layout.chunkSizeMB = 4;
        return layout;
    }
    void SetUp() override {
        vh::clk::SetScale(0);
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        mountPoint = std::string(cwd) + "/small";
        ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0700));
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64m,mode=0700") != 0) {
            const int err = errno;
            mountPoint.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(err);
        }
        std::string why;
        ASSERT_TRUE(OpenDemoSite(mountPoint + "/site", true, Layout(), site, why)) << why;
    }
    void TearDown() override {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
        if (!mountPoint.empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
    }
    std::string mountPoint;
};

TEST_F(DemoOnTmpfs, ThreeMountPathsOfRoomOnA64MbFileSystemKeepTheReserve) {
    std::string failure;
    const std::vector<Done> done = BackUpUntilFull(4, false, 8, failure);
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(done.empty());
    struct statvfs st;
    ASSERT_EQ(0, ::statvfs(mountPoint.c_str(), &st));
    const int64_t realFree = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    EXPECT_GE(realFree, kReserve - kSlack);
    EXPECT_LE(realFree, kReserve + 5 * kMB) << "the room above the reserve was used";
    ExpectRestores(done);
}

// The deduplicated library on a real small file system keeps the same reserve: its
// store closes the chunk it was writing once it sees the reserve, and the data blocks
// its mover had queued, which that chunk still takes, must not take the file system
// below the reserve. Each case fills a real file system twice over (about 10 s on an
// idle machine): the queue shows only against the free space a file system reports.
struct DedupTmpfsCase {
    const char* name;
    int64_t fsMB;
    int chunkMB;
    int64_t sourceMB;  // each backup's tree
};
void PrintTo(const DedupTmpfsCase& c, std::ostream* os) { *os << c.name; }

class DemoDedupOnTmpfs : public DemoOnTmpfs, public ::testing::WithParamInterface<DedupTmpfsCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 3;
        layout.mountPathRoomMB = 0;  // the file system's free space
        layout.chunkSizeMB = GetParam().chunkMB;
        return layout;
    }
    void SetUp() override {
        vh::clk::SetScale(0);
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        mountPoint = std::string(cwd) + "/small";
        ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0700));
        const std::string options = "size=" + std::to_string(GetParam().fsMB) + "m,mode=0700";
        if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            const int err = errno;
            mountPoint.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(err);
        }
        std::string why;
        ASSERT_TRUE(OpenDemoSite(mountPoint + "/site", true, Layout(), site, why)) << why;
    }
};

TEST_P(DemoDedupOnTmpfs, DeduplicatedBackupsKeepTheReserve) {
    std::string failure;
    const std::vector<Done> done = BackUpUntilFull(GetParam().sourceMB, true, 8, failure);
    EXPECT_FALSE(failure.empty()) << "the backups never ran out of room";
    EXPECT_GE(done.size(), 1u) << failure;
    struct statvfs st;
    ASSERT_EQ(0, ::statvfs(mountPoint.c_str(), &st));
    const int64_t realFree = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    EXPECT_GE(realFree, kReserve - kSlack);
    EXPECT_LE(realFree, kReserve + (GetParam().chunkMB + 8) * kMB) << "the room above the reserve was not used";
    ExpectRestores(done);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystemsAndChunks, DemoDedupOnTmpfs,
    ::testing::Values(DedupTmpfsCase{"Fs120MbChunk8Mb", 120, 8, 30}, DedupTmpfsCase{"Fs90MbChunk2Mb", 90, 2, 15}),
    [](const ::testing::TestParamInfo<DedupTmpfsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh

// ---- two backups started together fill a small file system

namespace vh {
namespace demo {
namespace test {
namespace {

// Bytes that the chunk files and folders in the volume folders below `siteFolder` hold
// for chunks of jobs no catalog line names (or of no chunk the site records).
uint64_t BytesOfChunksNoCatalogLineNames(const std::string& siteFolder) {
    namespace fs = std::filesystem;
    std::vector<CatalogBackup> catalog;
    std::string why;
    EXPECT_TRUE(LoadCatalog(siteFolder, catalog, why)) << why;
    std::set<int64_t> named;
    for (const CatalogBackup& b : catalog) named.insert(b.jobId);
    vh::site::Site site(siteFolder);
    uint64_t bytes = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(siteFolder)) {
        int64_t id = 0;
        const std::string parent = e.path().parent_path().filename().string();
        if (parent.compare(0, 2, "V_") != 0 || !ChunkIdOfFileName(e.path().filename().string(), id)) continue;
        vh::site::ChunkRecord rec;
        if (site.Chunk(id, rec) && named.count(rec.jobId) != 0) continue;
        if (e.is_regular_file()) bytes += e.file_size();
        if (!e.is_directory()) continue;
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(e.path()))
            if (f.is_regular_file()) bytes += f.file_size();
    }
    return bytes;
}

// Two backups of 80 MB started at once on a file system of 200 MB (the disk media keep
// 50 MB of it free; either backup fits alone): each in a process of its own, they fill
// the room between them, and whichever fails leaves chunks the archive manager committed.
// Prune gives all of that back, so the file system then holds only what the backups
// that finished hold, and the next backup fits and restores byte for byte. Slow (some
// 160 MB written, about 20 s on a busy machine): it is the case in which the room was
// lost for good. On the deduplicated library the two trees share no object, so nothing a
// finished backup links to is in the failed one's chunks.
void TwoBackupsFillTheFileSystemAndPruneGivesTheRoomBack(bool dedup) {
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    const std::string small = std::string(cwd) + "/small";
    ASSERT_EQ(0, ::mkdir(small.c_str(), 0700));
    if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=200m,mode=0700") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    // The children's mount retries wait no real time.
    ::setenv("VARNHOLD_CLOCK_SCALE", "0", 1);
    struct ClockBack {
        ~ClockBack() { ::unsetenv("VARNHOLD_CLOCK_SCALE"); }
    } clockBack;
    GeneratedTree t;
    std::string why;
    ASSERT_TRUE(GenerateTree("first", 80, 21, t, why)) << why;
    ASSERT_TRUE(GenerateTree("second", 80, 22, t, why)) << why;
    const std::string siteFolder = small + "/site";
    const std::vector<std::string> layout = {"--mount-paths", "1", "--mount-path-mb", "0", "--chunk-mb", "4"};
    const auto backupOf = [&](const std::string& source) {
        std::vector<std::string> args = {"backup", "--site", siteFolder, "--source", source};
        if (dedup) args.push_back("--dedup");
        return args;
    };
    // The site (and its library) is made first, so that the two backups share it.
    {
        GeneratedTree tiny;
        ASSERT_TRUE(GenerateTree("tiny", 1, 23, tiny, why)) << why;
        std::vector<std::string> args = backupOf("tiny");
        args.insert(args.end(), layout.begin(), layout.end());
        ASSERT_EQ(0, RunDemo(args).exitCode);
    }
    const std::vector<vh::test::ProgramRun> runs = RunDemosAtOnce({backupOf("first"), backupOf("second")});
    int failed = 0;
    for (const vh::test::ProgramRun& r : runs) failed += r.exitCode != 0 ? 1 : 0;
    ASSERT_GE(failed, 1) << "160 MB fitted in the 150 MB of room";

    const vh::test::ProgramRun prune = RunDemo({"prune", "--site", siteFolder});
    EXPECT_EQ(0, prune.exitCode) << prune.output;
    EXPECT_TRUE(Contains(prune.output, dedup ? "chunks of deduplicated backups that did not finish"
                                             : "committed chunks of backups that did not finish"))
        << prune.output;
    EXPECT_FALSE(Contains(prune.output, "kept: chunk")) << prune.output;
    // What is left on the volume is what the finished backups hold (on the deduplicated
    // library their objects with their tag headers, links and indexes, some 10 % more).
    EXPECT_EQ(0u, BytesOfChunksNoCatalogLineNames(siteFolder)) << "the failed backups still hold room";
    uint64_t finished = 0;
    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(siteFolder, catalog, why)) << why;
    for (const CatalogBackup& b : catalog) finished += b.bytes;
    if (dedup) finished += finished / 8;
    EXPECT_EQ(static_cast<size_t>(3 - failed), catalog.size());
    struct statvfs st;
    ASSERT_EQ(0, ::statvfs(small.c_str(), &st));
    const uint64_t used = (st.f_blocks - st.f_bfree) * st.f_frsize;
    EXPECT_LT(used, finished + 12 * static_cast<uint64_t>(kMB)) << "the failed backups still hold room";
    // With the room back, the next backup fits and restores byte for byte: where both
    // failed either tree fits again; where one finished, a tree of 20 MB (the room
    // left beside it, had prune not freed the failed one's, was under the reserve).
    std::string next = "first";
    if (failed != 2) {
        next = "third";
        ASSERT_TRUE(GenerateTree(next, 20, 24, t, why)) << why;
    }
    const vh::test::ProgramRun again = RunDemo(backupOf(next));
    ASSERT_EQ(0, again.exitCode) << again.output;
    const std::string target = std::string(cwd) + "/restored";
    const vh::test::ProgramRun restore = RunDemo({"restore", "--site", siteFolder, "--target", target});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    EXPECT_TRUE(Snapshot(next) == Snapshot(target));
}

TEST(DemoProcessesOnTmpfs, TwoBackupsThatFillTheFileSystemTogetherGiveTheirRoomBack) {
    TwoBackupsFillTheFileSystemAndPruneGivesTheRoomBack(false);
}

TEST(DemoProcessesOnTmpfs, TwoDeduplicatedBackupsThatFillTheFileSystemTogetherGiveTheirRoomBack) {
    TwoBackupsFillTheFileSystemAndPruneGivesTheRoomBack(true);
}

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh
