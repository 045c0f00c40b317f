// A chunk that finds no room on its volume moves on to the next one; the part it wrote on
// the full volume is removed once the chunk is whole elsewhere. When the move itself
// fails (no volume has room) the mover removes the parts it holds just the same; when the
// backup dies between the copy and the removal (a kill, a Ctrl-C) the part stays, and the
// next prune frees it as what a failed move left: a chunk file whose header names its own
// folder's volume and an archive file of the chunk's job, while the chunk's records name
// another volume. Nothing else goes: a backup that exited 0 keeps every file and restores.
// The removal of a moved part is made durable (its folder synced), so that a power cut
// after the backup does not bring the part back.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/Prune.h"
#include "tools/demo/StopSignals.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

// How the move of a chunk off its full volume ends.
enum class MoveEnd {
    kNoRoom,   // the other volume is full too: the backup fails in the mover
    kKilled,   // the backup is killed between the copy and the removal
    kStopped,  // the backup is stopped by SIGINT there
};

struct MoveOnRow {
    const char* name;
    MoveEnd end;
    unsigned skip;  // writes of chunk files on the first volume that pass before its room ends
};
void PrintTo(const MoveOnRow& row, std::ostream* os) { *os << row.name; }

// Every regular file of the volume folders: path -> size.
std::map<std::string, int64_t> VolumeFiles(vh::site::Site& site, int mediaGroupId) {
    std::map<std::string, int64_t> out;
    for (const vh::site::VolumeRecord& v : site.Volumes(mediaGroupId)) {
        DIR* d = ::opendir(v.mountPoint.c_str());
        if (d == nullptr) continue;
        while (dirent* e = ::readdir(d)) {
            const std::string path = v.mountPoint + "/" + e->d_name;
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[path] = st.st_size;
        }
        ::closedir(d);
    }
    return out;
}

// The user's Ctrl-C as the mover reaches the removal: the mover goes no further, and the
// process ends as the host ends it on SIGINT.
void InterruptAtRemoval(const std::string& step) {
    if (step != "chunk-moved-on") return;
    ::kill(::getpid(), SIGINT);
    for (;;) ::pause();
}

class MoveOnLeftover : public DemoBackupRestore, public ::testing::WithParamInterface<MoveOnRow> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 32;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 3; }
    void SetUp() override {
        DemoBackupRestore::SetUp();
        volumes = site.site->Volumes(site.mediaGroupId);
        ASSERT_EQ(2u, volumes.size());
    }
    void TearDown() override {
        vh::fs::SetPointHook(nullptr);
        vh::fs::CallLog::Enable(false);
        vh::fs::ClearFaults();
        DemoBackupRestore::TearDown();
    }

    // Chunk files of volume `index` find no room, after `skip` writes of them.
    static void NoRoomOn(const std::string& folder, unsigned skip) {
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.pathPart = folder + "/CHUNK_";
        f.skip = skip;
        f.errNo = ENOSPC;
        f.times = -1;
        vh::fs::InjectFault(f);
    }

    // Runs the row's backup: in this process for kNoRoom (false: it failed), in a child
    // otherwise, which dies (kKilled) or is stopped by SIGINT (kStopped) at the mover's
    // step between the copy of the chunk and the removal of its part. `status` is the
    // child's wait status.
    void RunRow(const MoveOnRow& row, int& status) {
        const std::string first = volumes[0].mountPoint;
        if (row.end == MoveEnd::kNoRoom) {
            NoRoomOn(first, row.skip);
            NoRoomOn(volumes[1].mountPoint, 0);
            BackupResult r;
            std::string why;
            EXPECT_FALSE(Backup(r, why)) << "a backup with no volume of room left ended well";
            vh::fs::ClearFaults();
            status = 0;
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            vh::site::Site::CloseCurrent();
            DemoSite own;
            std::string why;
            if (!OpenDemoSite(site.folder, false, Layout(), own, why)) ::_exit(5);
            if (row.end == MoveEnd::kStopped) WatchStopSignals("backup", nullptr);
            NoRoomOn(first, row.skip);
            if (row.end == MoveEnd::kKilled) {
                vh::fs::FsFault at;
                at.op = vh::fs::FsOp::Point;
                at.pathPart = "chunk-moved-on";
                at.kind = vh::fs::FsFaultKind::Kill;
                vh::fs::InjectFault(at);
            } else {
                vh::fs::SetPointHook(InterruptAtRemoval);
            }
            BackupRequest req;
            req.source = "source";
            req.archiveFiles = 3;
            BackupResult r;
            ::_exit(RunBackup(own, req, r, why) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        if (row.end == MoveEnd::kStopped) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << "the backup was not killed between the copy and the removal: " << status;
        }
    }

    // The chunk files of the volume folders whose chunk the records place on another
    // volume: the parts a move left.
    std::vector<std::string> PartsLeftByAMove() {
        std::vector<std::string> out;
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
            DIR* d = ::opendir(v.mountPoint.c_str());
            if (d == nullptr) continue;
            while (dirent* e = ::readdir(d)) {
                int64_t id = 0;
                const std::string name = e->d_name;
                if (name.compare(0, 6, "CHUNK_") != 0 || !ChunkIdOfFileName(name, id)) continue;
                vh::site::ChunkRecord c;
                if (site.site->Chunk(id, c) && c.volumeId != v.id) out.push_back(v.mountPoint + "/" + name);
            }
            ::closedir(d);
        }
        return out;
    }

    std::vector<vh::site::VolumeRecord> volumes;
};

TEST_P(MoveOnLeftover, PruneFreesWhatAFailedMoveLeftAndNothingElse) {
    const MoveOnRow& row = GetParam();
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    const std::map<std::string, int64_t> keptFiles = VolumeFiles(*site.site, site.mediaGroupId);
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) ASSERT_FALSE(v.full);

    int status = 0;
    RunRow(row, status);
    if (HasFatalFailure()) return;
    const std::vector<std::string> leftovers = PartsLeftByAMove();
    if (row.end == MoveEnd::kNoRoom) {
        EXPECT_TRUE(leftovers.empty()) << "the failed move left " << leftovers.front();
    } else {
        ASSERT_FALSE(leftovers.empty()) << "the backup died before its chunk moved on";
    }

    // What prune is to free: every file the failed backup left; what it keeps: every file
    // of the backup that exited 0.
    const std::map<std::string, int64_t> before = VolumeFiles(*site.site, site.mediaGroupId);
    uint64_t files = 0, bytes = 0;
    for (const auto& f : before) {
        if (keptFiles.count(f.first) != 0) continue;
        ++files;
        bytes += static_cast<uint64_t>(f.second);
    }
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    for (const std::string& note : pruned.notes)
        EXPECT_EQ(std::string::npos, note.find("left alone")) << note;
    EXPECT_EQ(files, pruned.files + pruned.unfinishedFiles) << ::testing::PrintToString(pruned.notes);
    EXPECT_EQ(bytes, pruned.bytes + pruned.unfinishedBytes);
    EXPECT_EQ(keptFiles, VolumeFiles(*site.site, site.mediaGroupId)) << "prune removed too much, or too little";
    for (const std::string& part : leftovers) {
        bool named = false;
        for (const std::string& note : pruned.notes)
            named = named || (note.find(part) != std::string::npos && note.find("failed move") != std::string::npos);
        EXPECT_TRUE(named) << part << " is not named as what a failed move left: "
                           << ::testing::PrintToString(pruned.notes);
    }

    // The volumes count what their folders hold, and a second prune finds nothing.
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        int64_t held = 0;
        for (const auto& f : keptFiles) held += f.first.compare(0, v.mountPoint.size() + 1, v.mountPoint + "/") == 0;
        EXPECT_EQ(held, v.numFiles) << "volume " << v.id;
    }
    PruneResult again;
    ASSERT_TRUE(RunPrune(site, again, why)) << why;
    EXPECT_EQ(0u, again.files + again.unfinishedFiles);

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, kept.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
}

// 16 blocks of 64 KB to a chunk of 1 MB: the fifth block of the first chunk, or of the third.
INSTANTIATE_TEST_SUITE_P(Ends, MoveOnLeftover,
                         ::testing::Values(MoveOnRow{"NoRoomFirstChunk", MoveEnd::kNoRoom, 4},
                                           MoveOnRow{"NoRoomLaterChunk", MoveEnd::kNoRoom, 36},
                                           MoveOnRow{"KilledFirstChunk", MoveEnd::kKilled, 4},
                                           MoveOnRow{"KilledLaterChunk", MoveEnd::kKilled, 36},
                                           MoveOnRow{"StoppedFirstChunk", MoveEnd::kStopped, 4},
                                           MoveOnRow{"StoppedLaterChunk", MoveEnd::kStopped, 36}),
                         [](const ::testing::TestParamInfo<MoveOnRow>& info) { return std::string(info.param.name); });

// What the full volume's folder held when the mover reached its removal of the part.
std::string g_fullFolder;
std::set<std::string> g_atRemoval;

void NoteFolderAtRemoval(const std::string& step) {
    if (step != "chunk-moved-on") return;
    if (DIR* d = ::opendir(g_fullFolder.c_str())) {
        while (dirent* e = ::readdir(d)) g_atRemoval.insert(e->d_name);
        ::closedir(d);
    }
}

class MoveOnPowerCut : public MoveOnLeftover {};

// A power cut keeps a removal only once its folder is synced after it: every name the
// move took from the full volume's folder is followed by a sync of that folder, so that a
// cut after the backup ended does not bring the part back.
TEST_F(MoveOnPowerCut, TheRemovalOfAMovedPartOutlivesAPowerCut) {
    std::string why;
    g_fullFolder = volumes[0].mountPoint;
    g_atRemoval.clear();
    vh::fs::SetPointHook(NoteFolderAtRemoval);
    vh::fs::CallLog::Clear();
    vh::fs::CallLog::Enable(true);
    NoRoomOn(g_fullFolder, 20);
    BackupResult r;
    const bool ok = Backup(r, why);
    vh::fs::CallLog::Enable(false);
    vh::fs::ClearFaults();
    vh::fs::SetPointHook(nullptr);
    ASSERT_TRUE(ok) << why;
    ASSERT_FALSE(g_atRemoval.empty()) << "the chunk never moved on";

    std::set<std::string> now;
    if (DIR* d = ::opendir(g_fullFolder.c_str())) {
        while (dirent* e = ::readdir(d)) now.insert(e->d_name);
        ::closedir(d);
    }
    std::vector<std::string> removed;
    for (const std::string& name : g_atRemoval)
        if (now.count(name) == 0) removed.push_back(name);
    ASSERT_FALSE(removed.empty()) << "the move removed no part of the chunk";
    // The call log after the step: the folder is synced there.
    bool atStep = false, synced = false;
    for (const vh::fs::FsCall& c : vh::fs::CallLog::Snapshot()) {
        if (c.op == vh::fs::FsOp::Point && c.path == "chunk-moved-on") atStep = true;
        if (atStep && c.op == vh::fs::FsOp::SyncFolder && c.path == g_fullFolder) synced = true;
    }
    EXPECT_TRUE(atStep);
    EXPECT_TRUE(synced) << "a power cut brings back " << removed.front() << ": its folder was not synced after it went";

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, r.backup.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
}

// What the mover removed, as it lay at the step before the removal.
std::string g_keptPart;
std::string g_keptBytes;

void CopyThePartAtRemoval(const std::string& step) {
    if (step != "chunk-moved-on") return;
    // The part is the chunk file without a trailer beside it: the chunks closed there
    // before have theirs.
    std::set<std::string> names;
    if (DIR* d = ::opendir(g_fullFolder.c_str())) {
        while (dirent* e = ::readdir(d)) names.insert(e->d_name);
        ::closedir(d);
    }
    {
        for (const std::string& name : names) {
            if (name.compare(0, 6, "CHUNK_") != 0 || names.count("CHUNKMAP_TRAILER_" + name.substr(6)) != 0) continue;
            const std::string path = g_fullFolder + "/" + name;
            std::ifstream in(path, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            g_keptPart = path;
            g_keptBytes = bytes.str();
        }
    }
}

// A part whose removal a power cut undid (its folder not synced after it) comes back once
// the chunk is committed whole on the next volume, and the backup is in the catalog:
// prune frees it as what the move left, and nothing of the backup, which still restores.
TEST_F(MoveOnPowerCut, APartAPowerCutBroughtBackIsFreedOnceItsChunkIsWholeElsewhere) {
    std::string why;
    g_fullFolder = volumes[0].mountPoint;
    g_keptPart.clear();
    vh::fs::SetPointHook(CopyThePartAtRemoval);
    NoRoomOn(g_fullFolder, 20);
    BackupResult r;
    const bool ok = Backup(r, why);
    vh::fs::ClearFaults();
    vh::fs::SetPointHook(nullptr);
    ASSERT_TRUE(ok) << why;
    ASSERT_FALSE(g_keptPart.empty()) << "the chunk never moved on";
    int64_t id = 0;
    ASSERT_TRUE(ChunkIdOfFileName(g_keptPart.substr(g_keptPart.rfind('/') + 1), id));
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site.site->Chunk(id, chunk));
    ASSERT_EQ(2, chunk.phase) << "the chunk that moved on is not committed";
    ASSERT_EQ(volumes[1].id, chunk.volumeId);
    const std::map<std::string, int64_t> backedUp = VolumeFiles(*site.site, site.mediaGroupId);
    {
        std::ofstream back(g_keptPart, std::ios::binary);
        back << g_keptBytes;
    }
    ASSERT_TRUE(static_cast<bool>(std::ifstream(g_keptPart))) << "the part could not be put back";

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(1u, pruned.files + pruned.unfinishedFiles) << ::testing::PrintToString(pruned.notes);
    EXPECT_EQ(g_keptBytes.size(), pruned.bytes + pruned.unfinishedBytes);
    EXPECT_EQ(backedUp, VolumeFiles(*site.site, site.mediaGroupId)) << "prune removed too much, or too little";
    bool named = false;
    for (const std::string& note : pruned.notes)
        named = named || (note.find(g_keptPart) != std::string::npos && note.find("failed move") != std::string::npos);
    EXPECT_TRUE(named) << ::testing::PrintToString(pruned.notes);
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        int64_t held = 0;
        for (const auto& f : backedUp) held += f.first.compare(0, v.mountPoint.size() + 1, v.mountPoint + "/") == 0;
        EXPECT_EQ(held, v.numFiles) << "volume " << v.id;
    }
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, r.backup.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
}

}  // namespace
