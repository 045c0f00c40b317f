// A mount path filled by another program while a backup writes (the file system answers
// a chunk's write with ENOSPC, before the disk media's look at the free space saw it
// coming) is a volume that reached its end: the chunk goes on on the next volume with
// room, the backup ends well and every byte comes back. With no volume left the backup
// fails naming the operating system's cause and the mount path.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/mm/MediaManager.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

constexpr int64_t kBlock = 64 * 1024;

class DiskFullSpan : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }
    void TearDown() override {
        vh::fs::ClearFaults();
        DemoBackupRestore::TearDown();
    }

    // The files of a volume's folder that are half a chunk: "CHUNK_<id>" without its
    // trailer "CHUNKMAP_TRAILER_<id>", or the trailer without its chunk.
    static std::vector<std::string> ChunksWithoutTrailer(const std::string& folder) {
        std::vector<std::string> names, lone;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
            ::closedir(d);
        }
        const auto has = [&](const std::string& name) {
            for (const std::string& n : names)
                if (n == name) return true;
            return false;
        };
        for (const std::string& n : names) {
            if (n.compare(0, 6, "CHUNK_") == 0 && !has("CHUNKMAP_TRAILER_" + n.substr(6))) lone.push_back(n);
            if (n.compare(0, 17, "CHUNKMAP_TRAILER_") == 0 && !has("CHUNK_" + n.substr(17))) lone.push_back(n);
        }
        return lone;
    }

    // What each volume's folder shows against its records: every chunk map trailer names
    // the volume it lies on (a chunk moved on whole gets a trailer of its new volume: a
    // rebuild from the media places the chunk by it), and the volume counts the chunk
    // files and trailers its folder holds (a chunk closed on a full volume and moved on
    // is counted on the volume it moved to, not on both).
    void ExpectVolumesAgreeWithTheirFolders() {
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
            SCOPED_TRACE("volume " + std::to_string(v.id));
            int64_t files = 0;
            DIR* d = ::opendir(v.mountPoint.c_str());
            ASSERT_NE(nullptr, d) << v.mountPoint;
            while (dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.compare(0, 6, "CHUNK_") == 0) ++files;
                if (name.compare(0, 17, "CHUNKMAP_TRAILER_") != 0) continue;
                ++files;
                std::ifstream in(v.mountPoint + "/" + name, std::ios::binary);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const size_t at = text.find("\nVolumeId ");
                EXPECT_NE(std::string::npos, at) << name;
                if (at != std::string::npos) {
                    EXPECT_EQ(v.id, std::atoi(text.c_str() + at + 10)) << name << " names another volume";
                }
            }
            ::closedir(d);
            EXPECT_EQ(files, v.numFiles) << "the volume's count of files is not what its folder holds";
        }
    }
};

// ENOSPC on the first volume's chunk files at several places of a chunk: the backup goes
// on on the second volume and restores byte for byte; the first volume is full, and holds
// no chunk that was moved away.
TEST_F(DiskFullSpan, AMountPathFilledUnderABackupPassesTheChunkToTheNextVolume) {
    const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
    ASSERT_EQ(2u, volumes.size());
    const std::string first =
        vh::site::Site::DiskVolumeFolder(site.site->MountPath(volumes[0].mountPathId).path, volumes[0].id);
    struct Case {
        const char* what;
        const char* file;  // the files of the first volume that find no room
        vh::fs::FsFaultKind kind;
        int skip;         // chunk writes that pass first
        int64_t atByte;   // ErrorAt: the file offset where the room ends
    } cases[] = {
        {"at a block boundary, in the first chunk", "/CHUNK_", vh::fs::FsFaultKind::Fail, 5, 0},
        {"at a block boundary, in the third chunk", "/CHUNK_", vh::fs::FsFaultKind::Fail, 37, 0},
        // What a short write(2) and then ENOSPC leave: a part of the block on the disk.
        {"in mid-block (a part of the block lands)", "/CHUNK_", vh::fs::FsFaultKind::ErrorAt, 0, 7 * kBlock + 1000},
        {"on the first block of a chunk", "/CHUNK_", vh::fs::FsFaultKind::ErrorAt, 0, 0},
        {"on the chunk map trailer", "/CHUNKMAP_TRAILER_", vh::fs::FsFaultKind::ErrorAt, 0, 0},
        {"on the second chunk's trailer, in mid-block", "/CHUNKMAP_TRAILER_", vh::fs::FsFaultKind::ErrorAt, 1, 100},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) site.site->SetVolumeFull(v.id, false);
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.kind = c.kind;
        f.pathPart = first + c.file;
        f.skip = c.skip;
        f.atByte = c.atByte;
        f.errNo = ENOSPC;
        f.times = -1;
        const int fault = vh::fs::InjectFault(f);
        std::string why;
        BackupResult r;
        const bool ok = Backup(r, why);
        const unsigned hits = vh::fs::FaultHits(fault);
        vh::fs::ClearFaults();
        ASSERT_TRUE(ok) << why;
        EXPECT_GE(hits, 1u) << "the room never ran out";
        EXPECT_TRUE(site.site->Volume(volumes[0].id).full);
        EXPECT_TRUE(ChunksWithoutTrailer(first).empty()) << ChunksWithoutTrailer(first).front();
        ExpectVolumesAgreeWithTheirFolders();
        RestoreResult restored;
        const std::string target = "restored" + std::to_string(round);
        ASSERT_TRUE(Restore(target, restored, why, r.backup.number)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target));
    }
}

// A chunk of many archive files has a trailer of several blocks: the room may end under a
// later block of it, or under the trailer written again on the next volume. The chunk
// moves on whole from the chunk file's own bytes (not counting the trailer's blocks).
TEST_F(DiskFullSpan, ATrailerOfSeveralBlocksMovesItsChunkOnFromWhereverItsRoomEnded) {
    const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(site.mediaGroupId);
    ASSERT_EQ(2u, volumes.size());
    const std::string first =
        vh::site::Site::DiskVolumeFolder(site.site->MountPath(volumes[0].mountPathId).path, volumes[0].id);
    const struct {
        const char* what;
        int skip;
        int64_t atByte;
    } cases[] = {
        {"on the trailer's second block", 0, kBlock + 100},
        {"on the second chunk's trailer, second block", 1, kBlock},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        for (const auto& v : site.site->Volumes(site.mediaGroupId)) site.site->SetVolumeFull(v.id, false);
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.kind = vh::fs::FsFaultKind::ErrorAt;
        f.pathPart = first + "/CHUNKMAP_TRAILER_";
        f.skip = c.skip;
        f.atByte = c.atByte;
        f.errNo = ENOSPC;
        f.times = -1;
        const int fault = vh::fs::InjectFault(f);
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = 24;  // a trailer of 2 KiB and 10 KiB an archive file in the chunk: blocks
        std::string why;
        BackupResult r;
        const bool ok = RunBackup(site, req, r, why);
        const unsigned hits = vh::fs::FaultHits(fault);
        vh::fs::ClearFaults();
        ASSERT_TRUE(ok) << why;
        EXPECT_GE(hits, 1u) << "the room never ran out";
        EXPECT_TRUE(ChunksWithoutTrailer(first).empty()) << ChunksWithoutTrailer(first).front();
        ExpectVolumesAgreeWithTheirFolders();
        RestoreResult restored;
        const std::string target = "restoredwide" + std::to_string(round);
        ASSERT_TRUE(Restore(target, restored, why, r.backup.number)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target));
    }
}

// No volume with room: the backup fails, and says what the file system said and where.
TEST_F(DiskFullSpan, NoVolumeWithRoomNamesTheCauseAndTheMountPath) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Write;
    f.pathPart = "/CHUNK_";
    f.skip = 3;
    f.errNo = ENOSPC;
    f.times = -1;
    vh::fs::InjectFault(f);
    std::string why;
    BackupResult r;
    EXPECT_FALSE(Backup(r, why));
    vh::fs::ClearFaults();
    EXPECT_NE(std::string::npos, why.find(std::strerror(ENOSPC))) << why;
    EXPECT_NE(std::string::npos, why.find("(error 767: ")) << why;
    bool named = false;
    for (const auto& m : site.site->MountPaths()) named = named || why.find(m.path) != std::string::npos;
    EXPECT_TRUE(named) << why;
}

}  // namespace
