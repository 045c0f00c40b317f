// An older copy of a mount path's disk put in its place is known by what the last
// finished backup left there, whole: its last chunk's bytes and its chunk map trailer,
// wherever the records hold later chunks of backups that did not finish. A copy taken
// while that chunk was written holds its name but not its bytes, or not its trailer; a
// killed backup may have committed hundreds of chunks after it; a deduplicated backup
// that started again on another mount path leaves the filled disk's records naming chunks
// an older copy lacks, committed ones or, where it stopped at its first chunk there, the
// folder of the chunk it only opened. Each such copy takes no writes, prune neither hands
// it out again nor drops records on its word, and once the right disk is back every
// backup restores. The right disk itself is never taken for such a copy.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/mm/MountPathPresence.h"
#include "platform/site/SiteDedup.h"
#include "tools/demo/Backup.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::Shell;
using vh::demo::test::Snapshot;

namespace {

enum class Cut {
    ChunkBytes,         // the last finished chunk's name is on the copy, its bytes only in part
    Trailer,            // the last finished chunk whole, its chunk map trailer not yet written
    KilledAfter,        // a copy from before the last backup, and a killed backup's 300 chunks after it
    RestartElsewhere,   // a deduplicated backup that filled the disk started again on the other mount path
    // The disk fills as the next backup's first chunk folder appears there (or its first
    // container file): that backup commits nothing on it, and starts again on the other
    // mount path. The copy, taken before, lacks only the stopped chunk's folder.
    StopAtChunkFolder,
    StopAtContainer,
    // The disk fills as the stopped chunk's folder, or its metadata file, is made: the
    // store takes the folder away again, and the backup starts again elsewhere.
    FolderRefused,
    MetadataRefused,
};

struct CopyCase {
    const char* name;
    bool dedup;
    Cut cut;
};
void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class OlderCopy : public ::testing::TestWithParam<CopyCase> {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        static int tests = 0;
        here = AbsolutePath("older-copy-" + std::to_string(++tests));
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700)) << here;
        std::string why;
        GeneratedTree t;
        for (int k = 1; k <= 4; ++k)
            ASSERT_TRUE(GenerateTree(here + "/source" + std::to_string(k), 3, 60 + k, t, why)) << why;
        ASSERT_TRUE(OpenDemoSite(here + "/site", true, Layout(), site, why)) << why;
    }
    void TearDown() override {
        vh::fs::ClearFaults();
        vh::site::Site::SetIdStepForTest(0);
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }
    bool StartsAgain() const {
        const Cut cut = GetParam().cut;
        return cut == Cut::RestartElsewhere || cut == Cut::StopAtChunkFolder || cut == Cut::StopAtContainer ||
               cut == Cut::FolderRefused || cut == Cut::MetadataRefused;
    }
    SiteLayout Layout() const {
        SiteLayout layout;
        layout.mountPaths = StartsAgain() ? 2 : 1;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
    bool Backup(int k, std::string& why) {
        BackupRequest req;
        req.source = here + "/source" + std::to_string(k);
        req.archiveFiles = 2;
        req.dedup = GetParam().dedup;
        req.layout = Layout();
        BackupResult r;
        const bool ok = RunBackup(site, req, r, why);
        if (ok) numberOfSource[r.backup.number] = k;
        said = r.notices;
        return ok;
    }
    void RestoresExactly(int number) {
        const std::string target = here + "/restored-" + std::to_string(number) + "-" + std::to_string(++restores);
        std::string why;
        ASSERT_TRUE(vh::demo::test::RestoreBackupNumber(site, number, target, why)) << "backup " << number << ": " << why;
        EXPECT_TRUE(Snapshot(here + "/source" + std::to_string(numberOfSource[number])) == Snapshot(target))
            << "backup " << number;
    }
    // The volume the backups of the site go to first (the deduplicated library's own).
    vh::site::VolumeRecord FirstVolume() {
        for (const vh::site::VolumeRecord& v : site.site->Volumes())
            if (v.mountPathId != 0 && (GetParam().dedup == (vh::site::DedupStoreOfVolume(*site.site, v.id) != 0)))
                return v;
        ADD_FAILURE() << "no volume";
        return vh::site::VolumeRecord();
    }
    std::string MountPathOf(const vh::site::VolumeRecord& v) { return site.site->MountPath(v.mountPathId).path; }
    // What the volume's disk is named: what a mount for writing is told of it (the
    // catalog answering which jobs finished, as for a backup), or for a volume marked
    // full what it lacks of the records' last chunk on it.
    std::string Refusal(const vh::site::VolumeRecord& v) {
        const CatalogAnswersForJobs answers(site.folder, site.siteId);
        const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
        const std::string older = vh::mm::VolumeAgeRefusal(*site.site, m.path, m.type, v.id);
        if (!older.empty() || !site.site->Volume(v.id).full) return older;
        return vh::mm::VolumeLastChunkRefusal(*site.site, m.path, m.type, v.id);
    }
    int64_t LastCommittedChunk(int volumeId) {
        vh::site::DbRow r;
        EXPECT_TRUE(site.site->db().QueryOne("SELECT MAX(id) FROM chunks WHERE volume_id = ? AND phase = 2",
                                             {volumeId}, r));
        return r.i(0);
    }
    // Every record of a chunk on the volume, committed or only opened.
    int64_t RecordedChunks(int volumeId) {
        vh::site::DbRow r;
        EXPECT_TRUE(site.site->db().QueryOne("SELECT COUNT(*) FROM chunks WHERE volume_id = ?", {volumeId}, r));
        return r.i(0);
    }
    // The id the next backup's first chunk gets, with the ids' random step fixed at 1.
    int64_t NextChunkId() {
        vh::site::DbRow r;
        EXPECT_TRUE(site.site->db().QueryOne(
            "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'chunks'), 0), "
            "COALESCE((SELECT MAX(id) FROM chunks), 0)) + 1",
            {}, r));
        return r.i(0);
    }
    int64_t CommittedChunks(int volumeId) {
        vh::site::DbRow r;
        EXPECT_TRUE(site.site->db().QueryOne("SELECT COUNT(*) FROM chunks WHERE volume_id = ? AND phase = 2",
                                             {volumeId}, r));
        return r.i(0);
    }

    std::string here;
    std::vector<std::string> said;  // the notices of the last backup
    DemoSite site;
    std::map<int, int> numberOfSource;  // backup number -> source tree
    int restores = 0;
};

// Every write of a file whose path holds `pathPart` finds no room, past the first `skip`.
int FillUnder(const std::string& pathPart, int skip) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Write;
    f.kind = vh::fs::FsFaultKind::Fail;
    f.pathPart = pathPart;
    f.skip = skip;
    f.errNo = ENOSPC;
    f.times = -1;
    return vh::fs::InjectFault(f);
}

// The volume folder's syncs seen before the media marked a volume full, through a fault
// on them that a point hook takes away at the mark.
int g_volumeSyncFault = -1;
int g_syncsBeforeMark = -1;
void AtMarkFull(const std::string& step) {
    if (step != "mm-mark-full" || g_volumeSyncFault < 0) return;
    g_syncsBeforeMark = static_cast<int>(vh::fs::FaultHits(g_volumeSyncFault));
    vh::fs::RemoveFault(g_volumeSyncFault);
    g_volumeSyncFault = -1;
}

}  // namespace

TEST_P(OlderCopy, TakesNoWritesAndNothingIsLostOnceTheRightDiskIsBack) {
    const CopyCase& c = GetParam();
    std::string why;
    ASSERT_TRUE(Backup(1, why)) << why;
    const vh::site::VolumeRecord v = FirstVolume();
    ASSERT_NE(0, v.id);
    const std::string mountPath = MountPathOf(v);
    const std::string copy = here + "/copy", right = here + "/right";
    const std::string folderOf = "/TL_MAGNETIC/V_" + std::to_string(v.id);
    if (c.cut == Cut::KilledAfter || StartsAgain()) Shell("cp -a '" + mountPath + "' '" + copy + "'");

    if (c.cut == Cut::RestartElsewhere) {
        // The disk fills under backup 2 after it committed chunks there: it starts again
        // as a new job on the other mount path, and the filled volume is marked full.
        const int fault = FillUnder(mountPath + folderOf + "/CHUNK_", 12);
        const int64_t before = CommittedChunks(v.id);
        const bool ok = Backup(2, why);
        const unsigned hits = vh::fs::FaultHits(fault);
        vh::fs::ClearFaults();
        ASSERT_TRUE(ok) << why;
        ASSERT_GE(hits, 1u) << "the disk never filled";
        ASSERT_GT(CommittedChunks(v.id), before) << "the stopped job committed nothing on the filled disk";
        ASSERT_TRUE(site.site->Volume(v.id).full);
    }
    std::string stopped;  // the folder of the chunk a stopped backup opened there
    if (c.cut == Cut::StopAtChunkFolder || c.cut == Cut::StopAtContainer) {
        // Every write into the next chunk's folder on this disk, or into its containers,
        // finds no room: the backup stops there having committed nothing on it.
        vh::site::Site::SetIdStepForTest(1);
        stopped = mountPath + folderOf + "/CHUNK_" + std::to_string(NextChunkId()) + "/";
        const int fault = FillUnder(c.cut == Cut::StopAtChunkFolder ? stopped : stopped + "SFILE_CONTAINER_", 0);
        const int64_t committed = CommittedChunks(v.id), records = RecordedChunks(v.id);
        const bool ok = Backup(2, why);
        const unsigned hits = vh::fs::FaultHits(fault);
        vh::fs::ClearFaults();
        ASSERT_TRUE(ok) << why;
        ASSERT_GE(hits, 1u) << "the disk never filled";
        ASSERT_EQ(committed, CommittedChunks(v.id)) << "the stopped job committed a chunk on the filled disk";
        ASSERT_GT(RecordedChunks(v.id), records) << "no record names the stopped chunk on the filled disk";
        ASSERT_TRUE(site.site->Volume(v.id).full);
        struct stat st;
        ASSERT_EQ(0, ::lstat(stopped.c_str(), &st)) << "the stopped chunk's folder is not on the right disk";
    }
    if (!StartsAgain()) {
        ASSERT_TRUE(Backup(2, why)) << why;
    }
    const int64_t last = LastCommittedChunk(v.id);
    ASSERT_GT(last, 0);
    const std::string chunk = "CHUNK_" + std::to_string(last);

    if (c.cut == Cut::KilledAfter) {
        // A killed backup (a job the catalog never names) committed 300 chunks on the
        // right disk after backup 2; the last of them stands for them all.
        vh::site::SiteDb::Tx tx(site.site->db());
        for (int k = 0; k < 300; ++k)
            site.site->db().Exec("INSERT INTO chunks (copy_id, volume_id, phase, job_id) SELECT copy_id, volume_id, 2, "
                                 "900001 FROM chunks WHERE id = ?",
                                 {last});
        tx.Commit();
        const std::string killed = "CHUNK_" + std::to_string(LastCommittedChunk(v.id));
        Shell(std::string(c.dedup ? "mkdir '" : "touch '") + mountPath + folderOf + "/" + killed + "'");
    }
    if (c.cut == Cut::ChunkBytes || c.cut == Cut::Trailer) {
        Shell("cp -a '" + mountPath + "' '" + copy + "'");
        const std::string cut = copy + folderOf + "/" + chunk + (c.dedup ? "/CHUNK_META_DATA_" + std::to_string(last) : "");
        if (c.cut == Cut::ChunkBytes)
            Shell("truncate -s $(( $(stat -c %s '" + cut + "') / 2 )) '" + cut + "'");
        else
            Shell("rm '" + copy + folderOf + "/CHUNKMAP_TRAILER_" + std::to_string(last) + "'");
    }
    Shell("mv '" + mountPath + "' '" + right + "' && mv '" + copy + "' '" + mountPath + "'");
    const auto onCopy = Snapshot(mountPath);

    // Named an older copy, at every look.
    const std::string refusal = Refusal(v);
    EXPECT_TRUE(Contains(refusal, "older than the site's records")) << "[" << refusal << "]";
    EXPECT_TRUE(Contains(refusal, mountPath)) << refusal;

    // Prune neither hands the copy out again nor drops a record of a chunk on its word.
    const int64_t recorded = RecordedChunks(v.id);
    const bool wasFull = site.site->Volume(v.id).full;
    PruneResult pruned;
    RunPrune(site, pruned, why);
    EXPECT_EQ(recorded, RecordedChunks(v.id)) << "prune dropped records of chunks on the copy's word";
    EXPECT_EQ(wasFull, site.site->Volume(v.id).full) << "prune lifted the full mark of the copy";
    bool named = false;
    for (const std::string& note : pruned.notes) named = named || Contains(note, "older than the site's records");
    EXPECT_TRUE(named) << ::testing::PrintToString(pruned.notes);

    // The next backup writes nothing onto the copy: refused with one mount path, passed
    // to the other where there is one.
    const bool wrote = Backup(3, why);
    if (StartsAgain()) {
        EXPECT_TRUE(wrote) << why;
        named = false;
        for (const std::string& notice : said)
            named = named || (Contains(notice, "volume " + std::to_string(v.id) + " is passed over") &&
                              Contains(notice, "older than the site's records"));
        EXPECT_TRUE(named) << "the backup did not say why it passed the copy over: " << ::testing::PrintToString(said);
    } else {
        EXPECT_FALSE(wrote) << "the backup wrote onto the copy";
        EXPECT_TRUE(Contains(why, "older than the site's records")) << why;
    }
    EXPECT_TRUE(onCopy == Snapshot(mountPath)) << "the copy was written to";

    // The right disk back: prune and the next backup go on, and every backup restores.
    Shell("mv '" + mountPath + "' '" + copy + "' && mv '" + right + "' '" + mountPath + "'");
    EXPECT_EQ("", Refusal(v));
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    if (!stopped.empty()) {
        struct stat st;
        EXPECT_NE(0, ::lstat(stopped.c_str(), &st)) << "prune kept the stopped job's chunk folder " << stopped << ": "
                                                    << ::testing::PrintToString(pruned.notes);
    }
    ASSERT_TRUE(Backup(4, why)) << why;
    for (const auto& backup : numberOfSource) RestoresExactly(backup.first);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, OlderCopy,
    ::testing::Values(CopyCase{"DiskChunkCutShort", false, Cut::ChunkBytes},
                      CopyCase{"DiskTrailerMissing", false, Cut::Trailer},
                      CopyCase{"DiskKilledBackupAfter", false, Cut::KilledAfter},
                      CopyCase{"DedupChunkCutShort", true, Cut::ChunkBytes},
                      CopyCase{"DedupTrailerMissing", true, Cut::Trailer},
                      CopyCase{"DedupKilledBackupAfter", true, Cut::KilledAfter},
                      CopyCase{"DedupStartedAgainElsewhere", true, Cut::RestartElsewhere},
                      CopyCase{"DedupStoppedAtItsChunkFolder", true, Cut::StopAtChunkFolder},
                      CopyCase{"DedupStoppedAtItsFirstContainer", true, Cut::StopAtContainer}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

// The right disk of a volume that filled under a deduplicated backup is never taken for an
// older copy: whatever moment of the stopped chunk the disk filled at, the chunk folder
// the records name is on it (made durable before the volume's full mark), or the records
// no longer name it on that volume. Prune frees what the stopped job left there, gives the
// volume back once it has room, and the next backup writes there.
class RightDisk : public OlderCopy {};

TEST_P(RightDisk, AfterAStopIsNeverTakenForAnOlderCopy) {
    const CopyCase& c = GetParam();
    std::string why;
    ASSERT_TRUE(Backup(1, why)) << why;
    const vh::site::VolumeRecord v = FirstVolume();
    const std::string mountPath = MountPathOf(v);
    const std::string volumeFolder = mountPath + "/TL_MAGNETIC/V_" + std::to_string(v.id);
    vh::site::Site::SetIdStepForTest(1);
    const std::string stopped = volumeFolder + "/CHUNK_" + std::to_string(NextChunkId());
    vh::fs::FsFault f;
    f.kind = vh::fs::FsFaultKind::Fail;
    f.errNo = ENOSPC;
    f.times = -1;
    f.pathPart = stopped + "/";
    if (c.cut == Cut::StopAtContainer) f.pathPart += "SFILE_CONTAINER_";
    f.op = vh::fs::FsOp::Write;
    if (c.cut == Cut::FolderRefused) {
        f.op = vh::fs::FsOp::CreateFolder;
        f.pathPart = stopped;
    } else if (c.cut == Cut::MetadataRefused) {
        f.op = vh::fs::FsOp::Open;
        f.pathPart = stopped + "/CHUNK_META_DATA_";
    }
    const int fault = vh::fs::InjectFault(f);
    // Every sync of the volume folder fails until the volume is marked full: counted.
    vh::fs::FsFault sync;
    sync.op = vh::fs::FsOp::SyncFolder;
    sync.pathPart = volumeFolder;
    sync.pathEnds = true;
    sync.times = -1;
    g_volumeSyncFault = vh::fs::InjectFault(sync);
    g_syncsBeforeMark = -1;
    vh::fs::SetPointHook(AtMarkFull);
    const bool ok = Backup(2, why);
    vh::fs::SetPointHook(nullptr);
    const unsigned hits = vh::fs::FaultHits(fault);
    vh::fs::ClearFaults();
    g_volumeSyncFault = -1;
    ASSERT_TRUE(ok) << why;
    ASSERT_GE(hits, 1u) << "the disk never filled";
    ASSERT_TRUE(site.site->Volume(v.id).full);
    struct stat st;
    if (::lstat(stopped.c_str(), &st) == 0) {
        EXPECT_GE(g_syncsBeforeMark, 1) << "the volume was marked full before the stopped chunk's folder was durable";
    }

    // The right disk in place: no look names it older, and prune frees what the stopped
    // job left and hands the volume out again.
    EXPECT_EQ("", Refusal(v));
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why << ::testing::PrintToString(pruned.notes);
    for (const std::string& note : pruned.notes) EXPECT_FALSE(Contains(note, "older than")) << note;
    EXPECT_NE(0, ::lstat(stopped.c_str(), &st)) << "prune kept " << stopped;
    EXPECT_FALSE(site.site->Volume(v.id).full) << "prune kept the right disk's volume marked full";
    ASSERT_TRUE(Backup(3, why)) << why;
    for (const std::string& notice : said) EXPECT_FALSE(Contains(notice, "is passed over")) << notice;
    for (const auto& backup : numberOfSource) RestoresExactly(backup.first);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, RightDisk,
    ::testing::Values(CopyCase{"WritesRefusedInItsChunkFolder", true, Cut::StopAtChunkFolder},
                      CopyCase{"WritesRefusedInItsFirstContainer", true, Cut::StopAtContainer},
                      CopyCase{"ItsChunkFolderRefused", true, Cut::FolderRefused},
                      CopyCase{"ItsMetadataFileRefused", true, Cut::MetadataRefused}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });
