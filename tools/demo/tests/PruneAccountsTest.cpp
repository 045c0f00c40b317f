// `prune` destroys a chunk only when every account the site keeps of it says it is
// garbage: the site's database, the catalog, the chunk map trailers on the volumes and
// every volume folder of the site, each looked into. Records put back from a copy taken
// while a backup wrote its last chunk (the database alone, or the whole site folder with
// its catalog) show a backup that exited 0 as one that did not finish; the catalog or the
// trailer that closes its archive file says otherwise, and prune keeps its chunks and
// names them. With the records brought back together, the backup restores whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/site/SiteDedup.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/PruneAccounts.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

namespace pafs = std::filesystem;

// Every file below the site's mount paths, with its size.
std::map<std::string, uintmax_t> PruneAccountsMediaFiles(const std::string& siteFolder) {
    std::map<std::string, uintmax_t> out;
    std::error_code ec;
    for (pafs::recursive_directory_iterator it(siteFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        if (path.find("/TL_MAGNETIC/") != std::string::npos && it->is_regular_file(ec)) out[path] = it->file_size(ec);
    }
    return out;
}

std::string PruneAccountsNotes(const PruneResult& r) {
    std::string all;
    for (const std::string& n : r.notes) all += n + "\n";
    return all;
}

// Which records are older than the volumes.
struct PruneAccountsCase {
    const char* name;
    bool catalogOlder;  // the catalog too (the whole site folder was copied)
    int mountPaths;
    int64_t sourceMB;
    bool trailerDamaged = false;  // the trailers of backup 2's chunks do not parse
};
void PrintTo(const PruneAccountsCase& c, std::ostream* os) { *os << c.name; }

class PruneAccountsPlain : public DemoBackupRestore, public ::testing::WithParamInterface<PruneAccountsCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = GetParam().mountPaths;
        layout.mountPathRoomMB = 50;
        layout.chunkSizeMB = 2;
        return layout;
    }
    int64_t SourceMB() const override { return 1; }

    bool OneFileBackup(const std::string& source, CatalogBackup& b, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 1;
        BackupResult r;
        if (!RunBackup(site, req, r, why)) return false;
        b = r.backup;
        return true;
    }
    std::vector<int64_t> ChunksOfJob(int64_t job) {
        std::vector<int64_t> out;
        for (const auto& c : site.site->Chunks(0))
            if (c.jobId == job) out.push_back(c.id);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The records as a copy taken the moment the job's last chunk file appeared holds
    // them: that chunk opened and not committed, the job's archive files open, no backup
    // number recorded for it.
    void RollBackToLastChunkOpened(int64_t job, int64_t lastChunk) {
        site.site->db().Exec("UPDATE chunks SET phase = 0 WHERE id = ?", {lastChunk});
        site.site->db().Exec("DELETE FROM meta WHERE name = ?", {"demo.backupOfJob." + std::to_string(job)});
        site.site->db().Exec(
            "UPDATE afile_copies SET closed = 0 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    }
    void BringRecordsTogether(int64_t job, int number, int64_t lastChunk) {
        site.site->db().Exec("UPDATE chunks SET phase = 2 WHERE id = ?", {lastChunk});
        RecordBackupNumber(site, job, number);
        site.site->db().Exec(
            "UPDATE afile_copies SET closed = 1 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    }
    bool HasChunkFile(int64_t id) {
        for (const auto& f : PruneAccountsMediaFiles(site.folder))
            if (f.first.substr(f.first.rfind('/') + 1) == "CHUNK_" + std::to_string(id)) return true;
        return false;
    }
    std::string Catalog() const { return site.folder + "/demo-catalog"; }
};

TEST_P(PruneAccountsPlain, KeepsTheChunksOfABackupTheCatalogOrATrailerShowsFinished) {
    const PruneAccountsCase& c = GetParam();
    std::string why;
    CatalogBackup first, second;
    ASSERT_TRUE(OneFileBackup("source", first, why)) << why;
    pafs::copy_file(Catalog(), "catalog-after-1");
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", c.sourceMB, 12, tree2, why)) << why;
    ASSERT_TRUE(OneFileBackup("tree2", second, why)) << why;
    pafs::copy_file(Catalog(), "catalog-after-2");
    const std::vector<int64_t> chunks = ChunksOfJob(second.jobId);
    ASSERT_GE(chunks.size(), 2u) << "backup 2 spans chunks";
    // The last chunk backup 2 wrote a file of (the mover may have opened one more).
    int64_t last = 0;
    for (int64_t id : chunks)
        if (HasChunkFile(id)) last = id;
    ASSERT_NE(0, last);

    RollBackToLastChunkOpened(second.jobId, last);
    if (c.catalogOlder) pafs::copy_file("catalog-after-1", Catalog(), pafs::copy_options::overwrite_existing);
    std::vector<std::string> trailers;
    for (const auto& f : PruneAccountsMediaFiles(site.folder))
        for (int64_t id : chunks)
            if (f.first.substr(f.first.rfind('/') + 1) == "CHUNKMAP_TRAILER_" + std::to_string(id))
                trailers.push_back(f.first);
    ASSERT_FALSE(trailers.empty());
    if (c.trailerDamaged) {
        for (size_t k = 0; k < trailers.size(); ++k) {
            pafs::copy_file(trailers[k], "trailer-whole-" + std::to_string(k));
            pafs::resize_file(trailers[k], 100);  // its header cut short
        }
    }
    const std::map<std::string, uintmax_t> before = PruneAccountsMediaFiles(site.folder);

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = PruneAccountsNotes(pruned);
    EXPECT_EQ(0u, pruned.files) << notes;
    EXPECT_EQ(0u, pruned.unfinishedFiles) << notes;
    EXPECT_EQ(0u, pruned.unfinishedChunks) << notes;
    EXPECT_TRUE(before == PruneAccountsMediaFiles(site.folder)) << "prune removed files of backup 2\n" << notes;
    EXPECT_NE(std::string::npos, notes.find("kept:")) << notes;
    EXPECT_NE(std::string::npos, notes.find(std::to_string(last))) << "the chunk kept is not named\n" << notes;
    EXPECT_NE(std::string::npos, notes.find(!c.catalogOlder    ? "the catalog names"
                                            : c.trailerDamaged ? "cannot be read"
                                                               : "chunk map trailers"))
        << notes;
    for (int64_t id : chunks) {
        vh::site::ChunkRecord rec;
        EXPECT_TRUE(site.site->Chunk(id, rec)) << "chunk " << id << " left the site's records";
    }

    // The newer records back: backup 2 restores whole.
    for (size_t k = 0; c.trailerDamaged && k < trailers.size(); ++k)
        pafs::copy_file("trailer-whole-" + std::to_string(k), trailers[k], pafs::copy_options::overwrite_existing);
    pafs::copy_file("catalog-after-2", Catalog(), pafs::copy_options::overwrite_existing);
    BringRecordsTogether(second.jobId, second.number, last);
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored2", restored, why, second.number)) << why;
    EXPECT_TRUE(Snapshot("tree2") == Snapshot("restored2")) << "backup 2 came back otherwise";
}

INSTANTIATE_TEST_SUITE_P(Records, PruneAccountsPlain,
                         ::testing::Values(PruneAccountsCase{"SiteDbOlder", false, 1, 6},
                                           PruneAccountsCase{"SiteFolderOlder", true, 1, 6},
                                           PruneAccountsCase{"SiteDbOlderTwoMountPaths", false, 2, 9},
                                           PruneAccountsCase{"SiteFolderOlderTwoMountPaths", true, 2, 9},
                                           PruneAccountsCase{"SiteFolderOlderTrailerDamaged", true, 1, 6, true}),
                         [](const ::testing::TestParamInfo<PruneAccountsCase>& info) {
                             return std::string(info.param.name);
                         });

// Two mount paths; the records put back (the whole site folder) were copied when backup 2
// opened its first chunk on the second mount path, and then that mount path's volume
// folder cannot be looked into: the files there that would show the records older than
// the volumes are out of sight. Prune frees nothing of backup 2 and names the folder;
// with the folder and the records back, backup 2 restores whole.
enum class PruneAccountsUnseen { Missing, FileInItsPlace };
struct PruneAccountsUnseenCase {
    const char* name;
    PruneAccountsUnseen how;
};
void PrintTo(const PruneAccountsUnseenCase& c, std::ostream* os) { *os << c.name; }

class PruneAccountsUnseenFolder : public DemoBackupRestore,
                                  public ::testing::WithParamInterface<PruneAccountsUnseenCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 6;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 1; }
};

TEST_P(PruneAccountsUnseenFolder, FreesNothingOfAJobTheRecordsDoNotShowFinished) {
    std::string why;
    BackupRequest req;
    req.source = "source";
    req.archiveFiles = 1;
    BackupResult first, second;
    ASSERT_TRUE(RunBackup(site, req, first, why)) << why;
    const std::string catalog = site.folder + "/demo-catalog";
    pafs::copy_file(catalog, "catalog-after-1");
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 9, 31, tree2, why)) << why;
    req.source = "tree2";
    ASSERT_TRUE(RunBackup(site, req, second, why)) << why;
    pafs::copy_file(catalog, "catalog-after-2");
    const int64_t job = second.backup.jobId;

    // Which volume folder each of backup 2's chunks went to; the second mount path's
    // volume is the one its last chunk went to.
    std::map<int64_t, int> volumeOf;
    for (const auto& c : site.site->Chunks(0))
        if (c.jobId == job) volumeOf[c.id] = static_cast<int>(c.volumeId);
    ASSERT_GE(volumeOf.size(), 3u);
    int lastVolume = 0;
    for (const auto& c : volumeOf)
        if (pafs::exists(site.site->Volume(c.second).mountPoint + "/CHUNK_" + std::to_string(c.first)))
            lastVolume = c.second;
    int64_t firstThere = 0;
    std::set<int64_t> elsewhere;
    for (const auto& c : volumeOf) {
        if (c.second == lastVolume && firstThere == 0) firstThere = c.first;
        if (c.second != lastVolume && pafs::exists(site.site->Volume(c.second).mountPoint + "/CHUNK_" +
                                                   std::to_string(c.first)))
            elsewhere.insert(c.first);
    }
    ASSERT_NE(0, firstThere);
    ASSERT_FALSE(elsewhere.empty()) << "backup 2 wrote to one volume only";

    // The records as copied when that chunk was opened: the later chunks unknown to them
    // (kept aside, to be put back), that one opened, the job unfinished, the catalog older.
    auto& db = site.site->db();
    db.Exec("CREATE TABLE pa_held_chunks AS SELECT * FROM chunks WHERE job_id = ? AND id > ?", {job, firstThere});
    db.Exec("CREATE TABLE pa_held_afiles AS SELECT * FROM chunk_afiles WHERE chunk_id IN "
            "(SELECT id FROM pa_held_chunks)", {});
    db.Exec("DELETE FROM chunk_afiles WHERE chunk_id IN (SELECT id FROM pa_held_chunks)", {});
    db.Exec("DELETE FROM chunks WHERE id IN (SELECT id FROM pa_held_chunks)", {});
    db.Exec("UPDATE chunks SET phase = 0 WHERE id = ?", {firstThere});
    db.Exec("DELETE FROM meta WHERE name = ?", {"demo.backupOfJob." + std::to_string(job)});
    db.Exec("UPDATE afile_copies SET closed = 0 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    pafs::copy_file("catalog-after-1", catalog, pafs::copy_options::overwrite_existing);

    const std::string unseen = site.site->Volume(lastVolume).mountPoint;
    pafs::rename(unseen, unseen + ".away");
    if (GetParam().how == PruneAccountsUnseen::FileInItsPlace) std::ofstream(unseen) << "not a folder";
    const std::map<std::string, uintmax_t> before = PruneAccountsMediaFiles(site.folder);

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = PruneAccountsNotes(pruned);
    EXPECT_EQ(0u, pruned.files) << notes;
    EXPECT_EQ(0u, pruned.unfinishedFiles) << notes;
    EXPECT_EQ(0u, pruned.unfinishedChunks) << notes;
    EXPECT_TRUE(before == PruneAccountsMediaFiles(site.folder)) << "prune removed files of backup 2\n" << notes;
    EXPECT_NE(std::string::npos, notes.find("kept:")) << notes;
    EXPECT_NE(std::string::npos, notes.find(unseen + ":")) << "the folder is not named\n" << notes;
    for (int64_t id : elsewhere) {
        vh::site::ChunkRecord rec;
        EXPECT_TRUE(site.site->Chunk(id, rec)) << "chunk " << id << " left the site's records";
    }

    // The folder and the newer records back: backup 2 restores whole.
    if (GetParam().how == PruneAccountsUnseen::FileInItsPlace) pafs::remove(unseen);
    pafs::rename(unseen + ".away", unseen);
    db.Exec("INSERT INTO chunks SELECT * FROM pa_held_chunks", {});
    db.Exec("INSERT INTO chunk_afiles SELECT * FROM pa_held_afiles", {});
    db.Exec("UPDATE chunks SET phase = 2 WHERE id = ?", {firstThere});
    RecordBackupNumber(site, job, second.backup.number);
    db.Exec("UPDATE afile_copies SET closed = 1 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    pafs::copy_file("catalog-after-2", catalog, pafs::copy_options::overwrite_existing);
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored2", restored, why, second.backup.number)) << why;
    EXPECT_TRUE(Snapshot("tree2") == Snapshot("restored2")) << "backup 2 came back otherwise";
}

INSTANTIATE_TEST_SUITE_P(Folders, PruneAccountsUnseenFolder,
                         ::testing::Values(PruneAccountsUnseenCase{"Missing", PruneAccountsUnseen::Missing},
                                           PruneAccountsUnseenCase{"FileInItsPlace",
                                                                   PruneAccountsUnseen::FileInItsPlace}),
                         [](const ::testing::TestParamInfo<PruneAccountsUnseenCase>& info) {
                             return std::string(info.param.name);
                         });

// The deduplicated library, one mount path.
class PruneAccountsDedupSite : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 1; }
    bool DedupBackup(const std::string& source, BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 1;
        req.dedup = true;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
    DedupLibraryInfo Library() {
        DedupLibraryInfo info;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), info, chosen, why)) << why;
        return info;
    }
    // The chunks of the job in the library's records; with `written`, only those it
    // made a folder of (the mover may have opened one more).
    std::vector<int64_t> DedupChunksOfJob(int64_t job, bool written = false) {
        std::vector<int64_t> out;
        const DedupLibraryInfo lib = Library();
        for (const auto& c : site.site->Chunks(lib.copyId)) {
            if (c.jobId != job) continue;
            bool there = !written;
            for (const std::string& mp : lib.mountPaths)
                there = there || pafs::exists(vh::site::Site::DiskVolumeFolder(mp, static_cast<int>(c.volumeId)) +
                                              "/CHUNK_" + std::to_string(c.id));
            if (there) out.push_back(c.id);
        }
        return out;
    }
    std::string Catalog() const { return site.folder + "/demo-catalog"; }
    void ExpectRestores(int number, const std::string& source) {
        RestoreResult r;
        std::string why;
        const std::string target = "restored" + std::to_string(number);
        ASSERT_TRUE(Restore(target, r, why, number)) << why;
        EXPECT_TRUE(Snapshot(source) == Snapshot(target)) << "backup " << number;
    }
};

// An all-duplicate backup (its one chunk holds links only) whose end the records put
// back do not hold, with the catalog of that moment: the chunk map trailer of its chunk
// closes its archive file, so prune keeps the chunk and the store's records of it.
struct PruneAccountsDedupCase {
    const char* name;
    int phase;  // of the backup's chunk in the records put back
};
void PrintTo(const PruneAccountsDedupCase& c, std::ostream* os) { *os << c.name; }

class PruneAccountsDedupRecords : public PruneAccountsDedupSite,
                                  public ::testing::WithParamInterface<PruneAccountsDedupCase> {};

TEST_P(PruneAccountsDedupRecords, KeepsABackupWhoseTrailersCloseItsArchiveFiles) {
    std::string why;
    BackupResult b1, b2, b3;
    ASSERT_TRUE(DedupBackup("source", b1, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 1, 41, tree2, why)) << why;
    ASSERT_TRUE(DedupBackup("tree2", b2, why)) << why;
    pafs::copy_file(Catalog(), "catalog-after-2");
    ASSERT_TRUE(DedupBackup("source", b3, why)) << why;
    pafs::copy_file(Catalog(), "catalog-after-3");
    const int64_t job = b3.backup.jobId;
    const std::vector<int64_t> chunks = DedupChunksOfJob(job, true);
    ASSERT_EQ(1u, chunks.size()) << "an all-duplicate backup writes one chunk";

    auto& db = site.site->db();
    db.Exec("UPDATE chunks SET phase = ? WHERE id = ?", {static_cast<int64_t>(GetParam().phase), chunks[0]});
    db.Exec("DELETE FROM meta WHERE name = ?", {"demo.backupOfJob." + std::to_string(job)});
    db.Exec("UPDATE afile_copies SET closed = 0 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    pafs::copy_file("catalog-after-2", Catalog(), pafs::copy_options::overwrite_existing);
    const std::map<std::string, uintmax_t> before = PruneAccountsMediaFiles(site.folder);

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = PruneAccountsNotes(pruned);
    EXPECT_EQ(0u, pruned.dedupChunks) << notes;
    EXPECT_EQ(0u, pruned.dedupPrimaries) << notes;
    EXPECT_TRUE(before == PruneAccountsMediaFiles(site.folder)) << "prune removed files of backup 3\n" << notes;
    EXPECT_NE(std::string::npos, notes.find("kept:")) << notes;
    EXPECT_NE(std::string::npos, notes.find(std::to_string(chunks[0]))) << notes;
    EXPECT_NE(std::string::npos, notes.find("chunk map trailers")) << notes;
    vh::site::ChunkRecord rec;
    EXPECT_TRUE(site.site->Chunk(chunks[0], rec)) << "the chunk left the site's records";

    // The newer records back: backup 3 restores, and so do the backups it links into.
    pafs::copy_file("catalog-after-3", Catalog(), pafs::copy_options::overwrite_existing);
    db.Exec("UPDATE chunks SET phase = 2 WHERE id = ?", {chunks[0]});
    RecordBackupNumber(site, job, b3.backup.number);
    db.Exec("UPDATE afile_copies SET closed = 1 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    ExpectRestores(b3.backup.number, "source");
    ExpectRestores(b1.backup.number, "source");
    ExpectRestores(b2.backup.number, "tree2");
}

INSTANTIATE_TEST_SUITE_P(Records, PruneAccountsDedupRecords,
                         ::testing::Values(PruneAccountsDedupCase{"ChunkOpened", 0},
                                           PruneAccountsDedupCase{"ChunkCommitted", 2}),
                         [](const ::testing::TestParamInfo<PruneAccountsDedupCase>& info) {
                             return std::string(info.param.name);
                         });

// The deduplicated library's mount path (or its volume folder) missing, with the chunks
// of a failed backup to free: a missing folder is not an empty one. Prune frees nothing,
// drops none of the store's or the site's records, and names the folder; with it back,
// prune frees the failed backup's chunks and the site backs up and restores.
enum class PruneAccountsGone { MountPath, VolumeFolder };
struct PruneAccountsGoneCase {
    const char* name;
    PruneAccountsGone what;
};
void PrintTo(const PruneAccountsGoneCase& c, std::ostream* os) { *os << c.name; }

class PruneAccountsDedupGone : public PruneAccountsDedupSite,
                               public ::testing::WithParamInterface<PruneAccountsGoneCase> {};

TEST_P(PruneAccountsDedupGone, AMissingFolderIsNotAnEmptyOne) {
    std::string why;
    BackupResult b1, failed;
    ASSERT_TRUE(DedupBackup("source", b1, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 2, 43, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(DedupBackup("tree2", failed, why));
    site.site->ClearFaults();
    const std::set<int64_t> jobs = FailedBackupJobs(site);
    ASSERT_EQ(1u, jobs.size()) << "the failed backup is not recorded as failed";
    const std::vector<int64_t> chunks = DedupChunksOfJob(*jobs.begin());
    ASSERT_FALSE(chunks.empty());

    const DedupLibraryInfo lib = Library();
    ASSERT_EQ(1u, lib.mountPaths.size());
    const std::vector<vh::site::VolumeRecord> volumes = site.site->Volumes(lib.mediaGroupId);
    ASSERT_EQ(1u, volumes.size());
    const std::string gone = GetParam().what == PruneAccountsGone::MountPath
                                 ? lib.mountPaths[0]
                                 : vh::site::Site::DiskVolumeFolder(lib.mountPaths[0], volumes[0].id);
    const size_t primariesBefore = vh::site::DedupPrimaries(*site.site, lib.engineId).size();
    pafs::rename(gone, gone + ".away");

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = PruneAccountsNotes(pruned);
    EXPECT_EQ(0u, pruned.dedupChunks) << notes;
    EXPECT_EQ(0u, pruned.dedupPrimaries) << notes;
    EXPECT_EQ(primariesBefore, vh::site::DedupPrimaries(*site.site, lib.engineId).size()) << notes;
    for (int64_t id : chunks) {
        vh::site::ChunkRecord rec;
        EXPECT_TRUE(site.site->Chunk(id, rec)) << "chunk " << id << " left the site's records\n" << notes;
    }
    EXPECT_NE(std::string::npos, notes.find("kept:")) << notes;
    EXPECT_NE(std::string::npos, notes.find(vh::site::Site::DiskVolumeFolder(lib.mountPaths[0], volumes[0].id)))
        << "the folder is not named\n" << notes;

    // The folder back: the failed backup's chunks go, and no prune after holds back.
    pafs::rename(gone + ".away", gone);
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(chunks.size(), pruned.dedupChunks) << PruneAccountsNotes(pruned);
    BackupResult b3;
    ASSERT_TRUE(DedupBackup("tree2", b3, why)) << why;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_TRUE(pruned.notes.empty()) << PruneAccountsNotes(pruned);
    ExpectRestores(b1.backup.number, "source");
    ExpectRestores(b3.backup.number, "tree2");
}

INSTANTIATE_TEST_SUITE_P(Folders, PruneAccountsDedupGone,
                         ::testing::Values(PruneAccountsGoneCase{"MountPath", PruneAccountsGone::MountPath},
                                           PruneAccountsGoneCase{"VolumeFolder", PruneAccountsGone::VolumeFolder}),
                         [](const ::testing::TestParamInfo<PruneAccountsGoneCase>& info) {
                             return std::string(info.param.name);
                         });

// Another user who may rename inside a volume folder (one made 0777) swaps the name of a
// finished backup's chunk (its folder on the deduplicated library, its file on the disk
// library) with that of a chunk of a failed backup, which prune frees. Prune frees only
// what holds the chunk its name says: the finished backup's chunk stays, named, and with
// the names put back it restores whole.
struct PruneAccountsSwapCase {
    const char* name;
    bool dedup;
};
void PrintTo(const PruneAccountsSwapCase& c, std::ostream* os) { *os << c.name; }

class PruneAccountsSwapped : public PruneAccountsDedupSite,
                             public ::testing::WithParamInterface<PruneAccountsSwapCase> {
protected:
    bool AnyBackup(const std::string& source, BackupResult& r, std::string& why) {
        if (GetParam().dedup) return DedupBackup(source, r, why);
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 1;
        return RunBackup(site, req, r, why);
    }
    // Where the chunk's folder or file is, "" when nowhere.
    std::string ChunkPath(const vh::site::ChunkRecord& c) {
        std::vector<std::string> mountPaths;
        if (GetParam().dedup) {
            mountPaths = Library().mountPaths;
        } else {
            for (const auto& m : site.site->MountPaths()) mountPaths.push_back(m.path);
        }
        for (const std::string& mp : mountPaths) {
            const std::string path = vh::site::Site::DiskVolumeFolder(mp, static_cast<int>(c.volumeId)) + "/CHUNK_" +
                                     std::to_string(c.id);
            if (pafs::exists(path)) return path;
        }
        return std::string();
    }
    std::string FirstChunkPathOfJob(int64_t job, bool committed) {
        for (const auto& c : site.site->Chunks(0)) {
            if (c.jobId != job || (committed && c.phase != 2)) continue;
            const std::string path = ChunkPath(c);
            if (!path.empty()) return path;
        }
        return std::string();
    }
};

TEST_P(PruneAccountsSwapped, FreesOnlyWhatHoldsTheChunkItsNameSays) {
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(AnyBackup("source", kept, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 3, 47, tree2, why)) << why;
    site.site->SetFault(GetParam().dedup ? "am.closeAfile" : "am.closeChunk", 1, GetParam().dedup ? 0 : 1, -1);
    ASSERT_FALSE(AnyBackup("tree2", failed, why));
    site.site->ClearFaults();
    const std::set<int64_t> failedJobs = FailedBackupJobs(site);
    ASSERT_EQ(1u, failedJobs.size());

    const std::string keptChunk = FirstChunkPathOfJob(kept.backup.jobId, true);
    const std::string failedChunk = FirstChunkPathOfJob(*failedJobs.begin(), true);
    ASSERT_FALSE(keptChunk.empty());
    ASSERT_FALSE(failedChunk.empty());
    ASSERT_EQ(0, std::rename(keptChunk.c_str(), (keptChunk + ".swap").c_str()));
    ASSERT_EQ(0, std::rename(failedChunk.c_str(), keptChunk.c_str()));
    ASSERT_EQ(0, std::rename((keptChunk + ".swap").c_str(), failedChunk.c_str()));

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = PruneAccountsNotes(pruned);
    EXPECT_TRUE(pafs::exists(failedChunk)) << "the kept backup's chunk, under the failed one's name, was freed\n"
                                           << notes;
    EXPECT_TRUE(pafs::exists(keptChunk)) << notes;
    EXPECT_NE(std::string::npos, notes.find("left alone: " + failedChunk)) << notes;
    EXPECT_NE(std::string::npos, notes.find("not what its name says")) << notes;

    // The names put back: the kept backup restores whole.
    ASSERT_EQ(0, std::rename(keptChunk.c_str(), (keptChunk + ".swap").c_str()));
    ASSERT_EQ(0, std::rename(failedChunk.c_str(), keptChunk.c_str()));
    ASSERT_EQ(0, std::rename((keptChunk + ".swap").c_str(), failedChunk.c_str()));
    ExpectRestores(kept.backup.number, "source");
}

// A committed chunk's folder whose metadata file names the chunk but no longer holds the
// bytes the store recorded of it as it closed is not that chunk: prune leaves it, naming
// it, and frees it once the bytes are back.
TEST_F(PruneAccountsDedupSite, AChunkFolderWhoseMetadataIsNotWhatTheStoreRecordedIsLeftAlone) {
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(DedupBackup("source", kept, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 3, 53, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(DedupBackup("tree2", failed, why));
    site.site->ClearFaults();
    const std::set<int64_t> failedJobs = FailedBackupJobs(site);
    ASSERT_EQ(1u, failedJobs.size());
    std::string folder, metadata;
    for (const auto& c : site.site->Chunks(0)) {
        if (c.jobId != *failedJobs.begin() || c.phase != 2) continue;
        for (const std::string& mp : Library().mountPaths) {
            const std::string path = vh::site::Site::DiskVolumeFolder(mp, static_cast<int>(c.volumeId)) + "/CHUNK_" +
                                     std::to_string(c.id);
            if (pafs::exists(path)) {
                folder = path;
                metadata = path + "/CHUNK_META_DATA_" + std::to_string(c.id);
            }
        }
        if (!folder.empty()) break;
    }
    ASSERT_FALSE(folder.empty()) << "the failed backup committed no chunk";
    const uintmax_t size = pafs::file_size(metadata);
    ASSERT_GT(size, 0u);

    // One byte at its end changed, its header and length as they were.
    char was = 0;
    {
        std::fstream f(metadata, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(size - 1));
        f.get(was);
        f.seekp(static_cast<std::streamoff>(size - 1));
        f.put(static_cast<char>(was ^ 0x5a));
    }
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    std::string notes = PruneAccountsNotes(pruned);
    EXPECT_TRUE(pafs::exists(metadata)) << notes;
    EXPECT_NE(std::string::npos, notes.find("left alone: " + folder)) << notes;
    EXPECT_NE(std::string::npos, notes.find("is not what the store recorded of chunk")) << notes;

    // The recorded bytes back: it is that chunk, and the failed backup's chunk goes.
    {
        std::fstream f(metadata, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 1));
        f.put(was);
    }
    PruneResult again;
    ASSERT_TRUE(RunPrune(site, again, why)) << why;
    notes = PruneAccountsNotes(again);
    EXPECT_FALSE(pafs::exists(folder)) << notes;
    ExpectRestores(kept.backup.number, "source");
}

// A backup of one or two files with three archive files: one archive file (or two) gets
// no data, so no chunk map trailer closes it. With its records put back from a copy taken
// while it ran (its chunk opened, or committed, and the job not ended), the trailers
// still close every archive file that holds a chunk: prune keeps the backup and names it,
// and with the newer records back it restores whole.
struct PruneAccountsFewFilesCase {
    const char* name;
    bool dedup;
    bool allDuplicate;  // the backup's data was all backed up before
    int files;
    int phase;          // of the backup's chunks in the records put back
};
void PrintTo(const PruneAccountsFewFilesCase& c, std::ostream* os) { *os << c.name; }

class PruneAccountsFewFiles : public DemoBackupRestore,
                              public ::testing::WithParamInterface<PruneAccountsFewFilesCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 1; }
    bool BackupOf(const std::string& source, BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.dedup = GetParam().dedup;
        req.layout = Layout();
        return RunBackup(site, req, r, why);  // three archive files, as a user's backup has
    }
    static void WriteFewFiles(const std::string& folder, int files, unsigned seed) {
        pafs::create_directories(folder);
        std::srand(seed);
        for (int f = 0; f < files; ++f) {
            std::ofstream out(folder + "/file" + std::to_string(f), std::ios::binary);
            for (int k = 0; k < 96 * 1024; ++k) out.put(static_cast<char>(std::rand() & 0xff));
        }
    }
    std::string Catalog() const { return site.folder + "/demo-catalog"; }
    void ReopenWith(const std::string& database) {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink(("site/site.db" + std::string(suffix)).c_str());
        pafs::copy_file(database, "site/site.db");
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", false, Layout(), site, why)) << why;
    }
};

TEST_P(PruneAccountsFewFiles, KeepsABackupWhoseTrailersCloseEveryArchiveFileThatHoldsData) {
    const PruneAccountsFewFilesCase& c = GetParam();
    std::string why;
    WriteFewFiles("few", c.files, 7);
    BackupResult b1, b2;
    ASSERT_TRUE(BackupOf(c.allDuplicate ? "few" : "source", b1, why)) << why;
    pafs::copy_file(Catalog(), "catalog-after-1");
    ASSERT_TRUE(BackupOf("few", b2, why)) << why;
    pafs::copy_file(Catalog(), "catalog-after-2");
    const int64_t job = b2.backup.jobId;
    auto& db = site.site->db();
    {
        vh::site::DbRow row;
        ASSERT_TRUE(db.QueryOne("SELECT COUNT(*) FROM archive_files WHERE job_id = ?", {job}, row));
        ASSERT_EQ(3, row.i(0));
    }
    std::set<int64_t> chunks;
    for (const auto& ch : site.site->Chunks(0))
        if (ch.jobId == job) chunks.insert(ch.id);
    ASSERT_FALSE(chunks.empty());
    ::unlink("newer.db");
    db.Exec("VACUUM INTO 'newer.db'");

    // The records as the copy taken while the backup ran hold them.
    db.Exec("UPDATE chunks SET phase = ? WHERE job_id = ?", {static_cast<int64_t>(c.phase), job});
    if (c.phase == 0) db.Exec("DELETE FROM chunk_afiles WHERE job_id = ?", {job});
    db.Exec("DELETE FROM meta WHERE name = ?", {"demo.backupOfJob." + std::to_string(job)});
    db.Exec("UPDATE afile_copies SET closed = 0 WHERE afile_id IN (SELECT id FROM archive_files WHERE job_id = ?)",
            {job});
    pafs::copy_file("catalog-after-1", Catalog(), pafs::copy_options::overwrite_existing);
    const std::map<std::string, uintmax_t> before = PruneAccountsMediaFiles(site.folder);

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = PruneAccountsNotes(pruned);
    EXPECT_EQ(0u, pruned.unfinishedFiles + pruned.files + pruned.dedupChunks + pruned.dedupPrimaries) << notes;
    EXPECT_TRUE(before == PruneAccountsMediaFiles(site.folder)) << "prune removed files of backup 2\n" << notes;
    EXPECT_NE(std::string::npos, notes.find("kept:")) << notes;
    EXPECT_NE(std::string::npos, notes.find("of job " + std::to_string(job))) << notes;
    EXPECT_NE(std::string::npos, notes.find("chunk map trailers")) << notes;
    for (int64_t id : chunks) {
        vh::site::ChunkRecord rec;
        EXPECT_TRUE(site.site->Chunk(id, rec)) << "chunk " << id << " left the site's records";
    }

    ::unlink("older.db");
    db.Exec("VACUUM INTO 'older.db'");

    // With the newer records back, backup 2 restores whole.
    pafs::copy_file("catalog-after-2", Catalog(), pafs::copy_options::overwrite_existing);
    ReopenWith("newer.db");
    if (HasFatalFailure()) return;
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why, b2.backup.number)) << why;
    EXPECT_TRUE(Snapshot("few") == Snapshot("restored")) << "backup 2 came back otherwise";

    // Where the older records hold the site's own record that the job failed, its
    // chunks are garbage after all.
    pafs::copy_file("catalog-after-1", Catalog(), pafs::copy_options::overwrite_existing);
    ReopenWith("older.db");
    if (HasFatalFailure()) return;
    RecordFailedBackupJob(site, job);
    PruneResult failedPrune;
    ASSERT_TRUE(RunPrune(site, failedPrune, why)) << why;
    EXPECT_EQ(std::string::npos, PruneAccountsNotes(failedPrune).find("kept:")) << PruneAccountsNotes(failedPrune);
    EXPECT_FALSE(before == PruneAccountsMediaFiles(site.folder)) << "prune freed nothing of the failed job";
}

INSTANTIATE_TEST_SUITE_P(
    Backups, PruneAccountsFewFiles,
    ::testing::Values(PruneAccountsFewFilesCase{"DiskNewOneFile", false, false, 1, 0},
                      PruneAccountsFewFilesCase{"DiskNewTwoFiles", false, false, 2, 2},
                      PruneAccountsFewFilesCase{"DiskAllDuplicateOneFile", false, true, 1, 2},
                      PruneAccountsFewFilesCase{"DiskAllDuplicateTwoFiles", false, true, 2, 0},
                      PruneAccountsFewFilesCase{"DedupNewOneFile", true, false, 1, 2},
                      PruneAccountsFewFilesCase{"DedupNewTwoFiles", true, false, 2, 0},
                      PruneAccountsFewFilesCase{"DedupAllDuplicateOneFile", true, true, 1, 0},
                      PruneAccountsFewFilesCase{"DedupAllDuplicateTwoFiles", true, true, 2, 2}),
    [](const ::testing::TestParamInfo<PruneAccountsFewFilesCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Libraries, PruneAccountsSwapped,
                         ::testing::Values(PruneAccountsSwapCase{"Deduplicated", true},
                                           PruneAccountsSwapCase{"Disk", false}),
                         [](const ::testing::TestParamInfo<PruneAccountsSwapCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
