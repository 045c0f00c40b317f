// A prune cut at every step of its run, by a kill or by a power cut, and the next prune.
// A kill keeps every commit and every removal made before it. A power cut keeps only what
// was synced: the site's records as of their last sync (the tests' SQLite VFS), and a
// removal only when the folder that held the name was synced after it (the file-system
// library's call log shows each folder sync); every other removal is undone. Whatever is
// left, the next prune finishes it: the volumes, the sizes the records give them (what
// `list` shows) and the chunk records come out as one whole prune leaves them, a third
// prune has nothing left to do, and the kept backup restores. The case "after its end"
// cuts once a later commit (the next backup's) has synced the site's records: the
// records of the removals then hold, and so must the removals.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/PowerCutVfs.h"
#include "tools/demo/Prune.h"
#include "tools/demo/PruneIntent.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;
using vh::test::PowerCutVfs;

namespace {

namespace pcfs = std::filesystem;

struct PruneCutStop {};

// kKill stops the prune where it stands, in the process (its transactions open then roll
// back); kChildKilled kills a prune run in a child process (SIGKILL, at the step's point
// of the file-system library's fault injection); kPowerCut is the power cut above.
enum class PruneCutModel { kKill, kChildKilled, kPowerCut };
struct PruneCutCase {
    const char* name;
    bool dedup;
    PruneCutModel model;
};
void PrintTo(const PruneCutCase& c, std::ostream* os) { *os << c.name; }

// An entry below the site's mount paths: a folder, or a file with its size.
struct PruneCutEntry {
    bool folder = false;
    uintmax_t size = 0;
    bool operator==(const PruneCutEntry& o) const { return folder == o.folder && size == o.size; }
};

class PruneCut : public DemoBackupRestore, public ::testing::WithParamInterface<PruneCutCase> {
protected:
    void SetUp() override {
        PowerCutVfs::Install();
        DemoBackupRestore::SetUp();
    }
    void TearDown() override {
        SetPruneStepHookForTest(nullptr);
        vh::fs::CallLog::Enable(false);
        DemoBackupRestore::TearDown();
    }
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 32;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }

    bool BackupOf(const std::string& source, BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 2;
        req.dedup = GetParam().dedup;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
    void CloseSite() {
        site.site.reset();
        vh::site::Site::CloseCurrent();
    }
    void OpenSite() {
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", false, Layout(), site, why)) << why;
    }
    // The site as the template left it, its database watched afresh.
    void SiteFromTemplate() {
        CloseSite();
        pcfs::remove_all("site");
        pcfs::copy("template", "site", pcfs::copy_options::recursive | pcfs::copy_options::copy_symlinks);
        PowerCutVfs::Install();
        OpenSite();
    }
    // Every folder and file below the mount paths of the site in `root`, by its path
    // relative to `root`.
    static std::map<std::string, PruneCutEntry> Media(const std::string& root) {
        std::map<std::string, PruneCutEntry> out;
        std::error_code ec;
        for (pcfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string rel = pcfs::relative(it->path(), root).string();
            if (rel.find("TL_MAGNETIC") == std::string::npos) continue;
            PruneCutEntry e;
            e.folder = it->is_directory(ec);
            if (!e.folder) e.size = it->file_size(ec);
            out[rel] = e;
        }
        return out;
    }
    std::map<int, int64_t> VolumeSizes() {
        std::map<int, int64_t> out;
        for (const auto& v : site.site->Volumes(0)) out[v.id] = v.physicalBytes;
        return out;
    }
    std::set<int64_t> ChunkIds() {
        std::set<int64_t> out;
        for (const auto& c : site.site->Chunks(0)) out.insert(c.id);
        for (const vh::site::DbRow& r : site.site->db().Query("SELECT id FROM chunks", {})) out.insert(r.i(0));
        return out;
    }
    // Undoes what a power cut undoes of the removals (see the top of the file): an entry
    // gone from its folder comes back unless that folder was synced since the prune began.
    void UndoUnsyncedRemovals(const std::map<std::string, PruneCutEntry>& before) {
        std::set<std::string> synced;
        for (const vh::fs::FsCall& c : vh::fs::CallLog::Snapshot(vh::fs::FsOp::SyncFolder))
            synced.insert(pcfs::weakly_canonical(c.path).string());
        const std::map<std::string, PruneCutEntry> now = Media("site");
        for (const auto& e : before) {  // a folder before the entries in it
            if (now.count(e.first) != 0) continue;
            const pcfs::path path = pcfs::path("site") / e.first;
            if (synced.count(pcfs::weakly_canonical(pcfs::absolute(path).parent_path()).string()) != 0) continue;
            if (!pcfs::exists(path.parent_path())) continue;
            if (e.second.folder) {
                pcfs::create_directory(path);
            } else {
                pcfs::copy_file(pcfs::path("template") / e.first, path);
            }
        }
    }
    static std::string Notes(const PruneResult& r) {
        std::string all;
        for (const std::string& n : r.notes) all += n + "\n";
        return all;
    }
};

// The tests of an order run under the models that show it: the order of the syncs under
// the power cut (a kill keeps every write, so it shows nothing of them), the finishing of
// a killed prune's removals under the kill in the process.
class PruneCutSyncOrder : public PruneCut {};
class PruneCutKilledSyncs : public PruneCut {};

TEST_P(PruneCut, TheNextPruneFinishesWhatACutPruneLeft) {
    const PruneCutCase& c = GetParam();
    const bool cut = c.model == PruneCutModel::kPowerCut;
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(BackupOf("source", kept, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 3, 5, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(BackupOf("tree2", failed, why));
    site.site->ClearFaults();
    site.site->db().Flush();
    CloseSite();
    pcfs::copy("site", "template", pcfs::copy_options::recursive | pcfs::copy_options::copy_symlinks);
    PowerCutVfs::Install();
    OpenSite();

    // One whole prune: its steps, and what it leaves.
    std::vector<std::string> steps;
    SetPruneStepHookForTest([&steps](const std::string& at) { steps.push_back(at); });
    PruneResult whole;
    ASSERT_TRUE(RunPrune(site, whole, why)) << why;
    SetPruneStepHookForTest(nullptr);
    ASSERT_GT(whole.unfinishedFiles + whole.files + whole.dedupFiles, 0u) << Notes(whole);
    const std::map<std::string, PruneCutEntry> expectedMedia = Media("site");
    const std::map<int, int64_t> expectedSizes = VolumeSizes();
    const std::set<int64_t> expectedChunks = ChunkIds();

    // Cut at each step; a power cut also once the prune ended and a later commit synced
    // the records.
    const size_t points = steps.size() + (cut ? 1 : 0);
    for (size_t k = 0; k < points; ++k) {
        const std::string at = k < steps.size() ? steps[k] + " #" + std::to_string(k) : "after its end";
        SCOPED_TRACE("cut at " + at);
        SiteFromTemplate();
        if (HasFatalFailure()) return;
        const std::map<std::string, PruneCutEntry> before = Media("site");
        vh::fs::CallLog::Clear();
        vh::fs::CallLog::Enable(true);
        size_t reached = 0;
        SetPruneStepHookForTest([&reached, k, cut](const std::string&) {
            if (reached++ != k) return;
            if (cut) PowerCutVfs::Cut();
            throw PruneCutStop();
        });
        PruneResult stopped;
        if (c.model == PruneCutModel::kChildKilled) {
            SetPruneStepHookForTest(nullptr);
            vh::fs::FsFault kill;
            kill.op = vh::fs::FsOp::Point;
            kill.pathPart = "prune " + steps[k];
            kill.pathEnds = true;
            kill.kind = vh::fs::FsFaultKind::Kill;
            for (size_t j = 0; j < k; ++j) kill.skip += steps[j] == steps[k] ? 1 : 0;
            const pid_t child = ::fork();
            if (child == 0) {
                vh::fs::InjectFault(kill);
                vh::site::Site::CloseCurrent();
                DemoSite own;
                std::string error;
                if (!OpenDemoSite(site.folder, false, Layout(), own, error)) ::_exit(4);
                PruneResult r;
                RunPrune(own, r, error);
                ::_exit(3);
            }
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        } else if (k < steps.size()) {
            EXPECT_THROW(RunPrune(site, stopped, why), PruneCutStop);
        } else {
            SetPruneStepHookForTest(nullptr);
            ASSERT_TRUE(RunPrune(site, stopped, why)) << why;
            site.site->db().Flush();
            PowerCutVfs::Cut();
        }
        SetPruneStepHookForTest(nullptr);
        vh::fs::CallLog::Enable(false);
        CloseSite();
        if (cut) {
            PowerCutVfs::Resume();
            ::unlink("site/site.db-shm");
            UndoUnsyncedRemovals(before);
        }
        OpenSite();
        if (HasFatalFailure()) return;

        PruneResult next;
        ASSERT_TRUE(RunPrune(site, next, why)) << why;
        EXPECT_TRUE(expectedMedia == Media("site")) << "the volumes differ from what one whole prune leaves\n"
                                                    << Notes(next);
        EXPECT_EQ(expectedSizes, VolumeSizes()) << Notes(next);
        EXPECT_EQ(expectedChunks, ChunkIds()) << Notes(next);
        for (const std::string& n : next.notes) {
            EXPECT_EQ(std::string::npos, n.find("left alone")) << n;
            EXPECT_EQ(std::string::npos, n.find("kept:")) << n;
        }
        PruneResult third;
        ASSERT_TRUE(RunPrune(site, third, why)) << why;
        EXPECT_EQ(0u, third.unfinishedFiles + third.files + third.dedupFiles + third.dedupChunks) << Notes(third);
        for (const std::string& n : third.notes) EXPECT_EQ(std::string::npos, n.find("finished what")) << n;
        EXPECT_EQ(expectedSizes, VolumeSizes());
        if (k + 1 == points) {
            RestoreResult r;
            ASSERT_TRUE(Restore("restored", r, why, kept.backup.number)) << why;
            EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
        }
    }
}

// The orders themselves: every removal finds the site's records synced (its intent on
// disk), and by the time the records follow the removals, each folder that lost an entry
// was synced after it.
TEST_P(PruneCutSyncOrder, IntentsAreOnDiskBeforeEachRemovalAndFoldersBeforeTheRecords) {
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(BackupOf("source", kept, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 3, 5, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(BackupOf("tree2", failed, why));
    site.site->ClearFaults();
    const std::map<std::string, PruneCutEntry> before = Media("site");
    const std::string root = pcfs::weakly_canonical("site").string();
    vh::fs::CallLog::Clear();
    vh::fs::CallLog::Enable(true);
    size_t removals = 0, recordSteps = 0;
    SetPruneStepHookForTest([&](const std::string& at) {
        if (at == "removing") {
            ++removals;
            EXPECT_EQ("", PowerCutVfs::Unsynced("site.db")) << "a removal before the records are on disk";
        }
        if (at != "removed" && at != "dedup removed") return;
        ++recordSteps;
        std::set<std::string> synced;
        for (const vh::fs::FsCall& c : vh::fs::CallLog::Snapshot(vh::fs::FsOp::SyncFolder))
            synced.insert(pcfs::weakly_canonical(c.path).string());
        const std::map<std::string, PruneCutEntry> now = Media("site");
        for (const auto& e : before) {
            if (now.count(e.first) != 0) continue;
            const std::string folder = pcfs::weakly_canonical(pcfs::path(root) / e.first).parent_path().string();
            if (now.count(pcfs::relative(folder, root).string()) == 0) continue;  // gone itself
            EXPECT_EQ(1u, synced.count(folder)) << e.first << " is gone and its folder was not synced before " << at;
        }
    });
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    SetPruneStepHookForTest(nullptr);
    vh::fs::CallLog::Enable(false);
    EXPECT_GT(removals, 0u);
    EXPECT_EQ(GetParam().dedup ? 2u : 1u, recordSteps);
    EXPECT_GT(pruned.unfinishedFiles + pruned.files + pruned.dedupFiles, 0u) << Notes(pruned);
}

// A folder sync that fails: prune says so and fails, drops no record of the removals in
// that folder (they are not known to last), and the next prune finishes them.
TEST_P(PruneCutKilledSyncs, AFolderSyncThatFailsKeepsTheRecordsForTheNextPrune) {
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(BackupOf("source", kept, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 3, 5, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(BackupOf("tree2", failed, why));
    site.site->ClearFaults();
    const std::map<int, int64_t> sizesBefore = VolumeSizes();
    const std::set<int64_t> chunksBefore = ChunkIds();
    // The chunks with an entry on the volumes (one that never wrote a file has nothing
    // whose removal must last).
    std::set<int64_t> withEntries;
    for (const auto& e : Media("site")) {
        const std::string name = pcfs::path(e.first).filename().string();
        for (int64_t c : chunksBefore)
            if (name == "CHUNK_" + std::to_string(c) || name == "CHUNKMAP_TRAILER_" + std::to_string(c))
                withEntries.insert(c);
    }

    vh::fs::FsFault fail;
    fail.op = vh::fs::FsOp::SyncFolder;
    fail.pathPart = "/TL_MAGNETIC/";
    fail.times = -1;
    const int id = vh::fs::InjectFault(fail);
    PruneResult stopped;
    const bool ok = RunPrune(site, stopped, why);
    vh::fs::RemoveFault(id);
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, why.find("cannot sync the folder")) << why;
    EXPECT_EQ(sizesBefore, VolumeSizes()) << "sizes dropped for removals not known to last";
    const std::set<int64_t> recordsAfter = ChunkIds();
    for (int64_t c : withEntries)
        EXPECT_EQ(1u, recordsAfter.count(c)) << "chunk " << c << " left the records; its removal is not known to last";

    PruneResult next;
    ASSERT_TRUE(RunPrune(site, next, why)) << why;
    EXPECT_NE(std::string::npos, Notes(next).find("finished what an earlier prune began")) << Notes(next);
    EXPECT_NE(sizesBefore, VolumeSizes());
    EXPECT_NE(chunksBefore, ChunkIds());
    PruneResult third;
    ASSERT_TRUE(RunPrune(site, third, why)) << why;
    EXPECT_EQ(0u, third.unfinishedFiles + third.files + third.dedupFiles + third.dedupChunks) << Notes(third);
    RestoreResult r;
    ASSERT_TRUE(Restore("restored", r, why, kept.backup.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
}

// A prune that removed files and did not sync their folders (stopped before the syncs, or
// its syncs failed): a power cut may still bring the files back. The next prune finishes
// those removals only once it has synced the folders itself; where its own sync fails it
// keeps the intents, the chunk records and the volume sizes, so that a file a power cut
// brings back is one the records know (no later prune is held back by it), and the prune
// after it, with the disk answering, finishes them.
TEST_P(PruneCutKilledSyncs, AKilledPrunesRemovalsAreFinishedOnlyOnceTheirFoldersAreSynced) {
    const bool dedup = GetParam().dedup;
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(BackupOf("source", kept, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 3, 5, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(BackupOf("tree2", failed, why));
    site.site->ClearFaults();
    site.site->db().Flush();
    CloseSite();
    pcfs::copy("site", "template", pcfs::copy_options::recursive | pcfs::copy_options::copy_symlinks);
    PowerCutVfs::Install();
    OpenSite();
    // One whole prune: its steps, and what it leaves.
    std::vector<std::string> steps;
    SetPruneStepHookForTest([&steps](const std::string& at) { steps.push_back(at); });
    PruneResult whole;
    ASSERT_TRUE(RunPrune(site, whole, why)) << why;
    SetPruneStepHookForTest(nullptr);
    const std::map<int, int64_t> expectedSizes = VolumeSizes();
    const std::set<int64_t> expectedChunks = ChunkIds();
    // The last removal of the library's pass, after the others and before any sync of the
    // folders they were in (or of the volume folder the chunk folders were in).
    const std::string removedStep = dedup ? "dedup removed" : "removed";
    size_t lastRemoval = steps.size();
    for (size_t k = 0; k + 1 < steps.size(); ++k)
        if (steps[k] == "removing" && steps[k + 1] == removedStep) lastRemoval = k;
    ASSERT_LT(lastRemoval, steps.size()) << "no removal before " << removedStep;

    // The intents whose file is gone, by path, with the chunk each names.
    const auto goneIntents = [this] {
        std::map<std::string, int64_t> out;
        const std::string prefix = "demo.pruneIntent.file.";
        for (const vh::site::DbRow& r : site.site->db().Query("SELECT name, value FROM meta WHERE substr(name, 1, ?) = ?",
                                                              {static_cast<int64_t>(prefix.size()), prefix})) {
            const std::string path = r.s(0).substr(prefix.size());
            struct stat st;
            if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) continue;
            int volume = 0;
            int64_t chunk = 0;
            std::istringstream(r.s(1)) >> volume >> chunk;
            out[path] = chunk;
        }
        return out;
    };
    const auto failSyncs = [] {
        vh::fs::FsFault fail;
        fail.op = vh::fs::FsOp::SyncFolder;
        fail.pathPart = "/TL_MAGNETIC/";
        fail.times = -1;
        return vh::fs::InjectFault(fail);
    };
    enum class End { kStoppedBeforeSyncs, kSyncsFailed };
    const struct {
        const char* what;
        End end;
    } ends[] = {
        {"stopped after its removals, before its folder syncs", End::kStoppedBeforeSyncs},
        {"its folder syncs failed", End::kSyncsFailed},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        SiteFromTemplate();
        if (HasFatalFailure()) return;
        const std::map<int, int64_t> sizesBefore = VolumeSizes();
        const std::set<int64_t> chunksBefore = ChunkIds();
        PruneResult first;
        if (e.end == End::kStoppedBeforeSyncs) {
            size_t reached = 0;
            SetPruneStepHookForTest([&reached, lastRemoval](const std::string&) {
                if (reached++ == lastRemoval) throw PruneCutStop();
            });
            EXPECT_THROW(RunPrune(site, first, why), PruneCutStop);
            SetPruneStepHookForTest(nullptr);
        } else {
            const int id = failSyncs();
            EXPECT_FALSE(RunPrune(site, first, why));
            vh::fs::RemoveFault(id);
        }
        const std::map<std::string, int64_t> gone = goneIntents();
        ASSERT_FALSE(gone.empty()) << "the first prune removed nothing";
        ASSERT_EQ(sizesBefore, VolumeSizes());

        // The next prune cannot sync those folders: it finishes none of those removals.
        const int id = failSyncs();
        PruneResult held;
        EXPECT_FALSE(RunPrune(site, held, why));
        vh::fs::RemoveFault(id);
        EXPECT_NE(std::string::npos, why.find("cannot sync the folders of")) << why;
        EXPECT_EQ(sizesBefore, VolumeSizes()) << "sizes given back for removals not known to last\n" << Notes(held);
        const std::map<std::string, int64_t> stillGone = goneIntents();
        const std::set<int64_t> records = ChunkIds();
        for (const auto& g : gone) {
            EXPECT_EQ(1u, stillGone.count(g.first)) << "the intent of " << g.first << " was dropped";
            if (chunksBefore.count(g.second) == 0) continue;
            EXPECT_EQ(1u, records.count(g.second))
                << "chunk " << g.second << " left the records before " << g.first << "'s removal was known to last";
        }

        // With the disk answering, the next prune finishes them.
        PruneResult next;
        ASSERT_TRUE(RunPrune(site, next, why)) << why;
        EXPECT_NE(std::string::npos, Notes(next).find("finished what an earlier prune began")) << Notes(next);
        EXPECT_TRUE(goneIntents().empty());
        EXPECT_EQ(expectedSizes, VolumeSizes()) << Notes(next);
        EXPECT_EQ(expectedChunks, ChunkIds()) << Notes(next);
        PruneResult third;
        ASSERT_TRUE(RunPrune(site, third, why)) << why;
        EXPECT_EQ(0u, third.unfinishedFiles + third.files + third.dedupFiles + third.dedupChunks) << Notes(third);
        RestoreResult r;
        const std::string target = std::string("restored-") + (e.end == End::kSyncsFailed ? "failed" : "stopped");
        ASSERT_TRUE(Restore(target, r, why, kept.backup.number)) << why;
        EXPECT_TRUE(Snapshot("source") == Snapshot(target));
    }
}

std::string PruneCutName(const ::testing::TestParamInfo<PruneCutCase>& info) { return info.param.name; }
const PruneCutCase kKilledCuts[] = {{"DiskKilled", false, PruneCutModel::kKill},
                                    {"DedupKilled", true, PruneCutModel::kKill}};
const PruneCutCase kPowerCuts[] = {{"DiskPowerCut", false, PruneCutModel::kPowerCut},
                                   {"DedupPowerCut", true, PruneCutModel::kPowerCut}};

INSTANTIATE_TEST_SUITE_P(Cuts, PruneCut,
                         ::testing::Values(PruneCutCase{"DiskKilled", false, PruneCutModel::kKill},
                                           PruneCutCase{"DiskChildKilled", false, PruneCutModel::kChildKilled},
                                           PruneCutCase{"DedupChildKilled", true, PruneCutModel::kChildKilled},
                                           PruneCutCase{"DiskPowerCut", false, PruneCutModel::kPowerCut},
                                           PruneCutCase{"DedupKilled", true, PruneCutModel::kKill},
                                           PruneCutCase{"DedupPowerCut", true, PruneCutModel::kPowerCut}),
                         PruneCutName);
INSTANTIATE_TEST_SUITE_P(Cuts, PruneCutSyncOrder, ::testing::ValuesIn(kPowerCuts), PruneCutName);
INSTANTIATE_TEST_SUITE_P(Cuts, PruneCutKilledSyncs, ::testing::ValuesIn(kKilledCuts), PruneCutName);

// A power cut while a backup wrote its first chunk: the chunk's file is on the volume and
// the record of its opening is not (it was not yet on disk), nor are the bytes the volume
// counted of it. Prune judges the file by the media's own marks (its header names an
// archive file of a job the records show unfinished, and no trailer closes it) and removes
// it, giving back nothing the records did not count; no later prune is held back, and the
// site backs up and restores. The job's end may be in the records (the backup saw a
// failure first) or not (the cut took it).
struct CutChunkCase {
    const char* name;
    bool failureRecorded;
    bool dedup;
};
void PrintTo(const CutChunkCase& c, std::ostream* os) { *os << c.name; }

class PruneCutChunk : public DemoBackupRestore, public ::testing::WithParamInterface<CutChunkCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 32;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }
    static std::string Notes(const PruneResult& r) {
        std::string all;
        for (const std::string& n : r.notes) all += n + "\n";
        return all;
    }
    bool BackupOf(const std::string& source, BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.dedup = GetParam().dedup;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
    // What a power cut takes with a chunk's opening: every record made after it of the
    // chunk, the store's too.
    void ForgetChunkAsACutWould(int64_t id) {
        auto& db = site.site->db();
        db.Exec("DELETE FROM chunks WHERE id = ?", {id});
        db.Exec("DELETE FROM chunk_afiles WHERE chunk_id = ?", {id});
        for (const vh::site::DbRow& r : db.Query("SELECT engine_id, id FROM sidb_primaries WHERE chunk_id = ?", {id})) {
            db.Exec("DELETE FROM sidb_commits WHERE engine_id = ? AND primary_id = ?", {r.i(0), r.i(1)});
            db.Exec("DELETE FROM sidb_references WHERE engine_id = ? AND primary_id = ?", {r.i(0), r.i(1)});
        }
        db.Exec("DELETE FROM sidb_primaries WHERE chunk_id = ?", {id});
        db.Exec("DELETE FROM sidb_containers WHERE chunk_id = ?", {id});
        db.Exec("DELETE FROM sidb_chunk_metadata WHERE chunk_id = ?", {id});
    }
};

TEST_P(PruneCutChunk, AChunkFileNoRecordNamesIsJudgedByItsHeader) {
    std::string why;
    BackupResult kept, failed;
    ASSERT_TRUE(BackupOf("source", kept, why)) << why;
    std::map<int, int64_t> sizesBefore;
    for (const auto& v : site.site->Volumes(0)) sizesBefore[v.id] = v.physicalBytes;
    std::set<int64_t> chunksBefore;
    for (const auto& c : site.site->Chunks(0)) chunksBefore.insert(c.id);
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 2, 9, tree2, why)) << why;
    site.site->SetFault("am.closeChunk", 1, 0, -1);
    ASSERT_FALSE(BackupOf("tree2", failed, why));
    site.site->ClearFaults();
    // The records as the cut left them: the chunks the backup opened, and the bytes the
    // volumes counted of them, gone.
    std::set<int64_t> opened;
    for (const auto& c : site.site->Chunks(0))
        if (chunksBefore.count(c.id) == 0) opened.insert(c.id);
    ASSERT_FALSE(opened.empty());
    auto& db = site.site->db();
    for (int64_t id : opened) ForgetChunkAsACutWould(id);
    for (const auto& v : sizesBefore)
        db.Exec("UPDATE volumes SET physical_bytes = ?, used_bytes = ? WHERE id = ?",
                {v.second, v.second, static_cast<int64_t>(v.first)});
    if (!GetParam().failureRecorded) db.Exec("DELETE FROM meta WHERE name LIKE 'demo.failedBackupJob.%'");
    size_t leftFiles = 0;
    for (const auto& e : pcfs::recursive_directory_iterator("site"))
        for (int64_t id : opened)
            leftFiles += e.path().filename() == "CHUNK_" + std::to_string(id) ? 1 : 0;
    ASSERT_GT(leftFiles, 0u) << "the failed backup left no chunk file";

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    const std::string notes = Notes(pruned);
    EXPECT_EQ(std::string::npos, notes.find("older than its volumes")) << notes;
    EXPECT_EQ(std::string::npos, notes.find("left alone")) << notes;
    EXPECT_NE(std::string::npos, notes.find("in no record of the site")) << notes;
    for (const auto& e : pcfs::recursive_directory_iterator("site"))
        for (int64_t id : opened)
            EXPECT_NE(e.path().filename(), "CHUNK_" + std::to_string(id)) << e.path() << " is left";
    for (const auto& v : site.site->Volumes(0)) EXPECT_EQ(sizesBefore[v.id], v.physicalBytes) << "volume " << v.id;

    PruneResult again;
    ASSERT_TRUE(RunPrune(site, again, why)) << why;
    EXPECT_TRUE(again.notes.empty()) << Notes(again);
    BackupResult next;
    ASSERT_TRUE(BackupOf("tree2", next, why)) << why;
    for (const auto& b : {std::make_pair(kept.backup.number, std::string("source")),
                          std::make_pair(next.backup.number, std::string("tree2"))}) {
        RestoreResult r;
        const std::string target = "restored" + std::to_string(b.first);
        ASSERT_TRUE(Restore(target, r, why, b.first)) << why;
        EXPECT_TRUE(Snapshot(b.second) == Snapshot(target)) << "backup " << b.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, PruneCutChunk,
                         ::testing::Values(CutChunkCase{"FailureRecorded", true, false},
                                           CutChunkCase{"CutBeforeItsEnd", false, false},
                                           CutChunkCase{"DedupFailureRecorded", true, true},
                                           CutChunkCase{"DedupCutBeforeItsEnd", false, true}),
                         [](const ::testing::TestParamInfo<CutChunkCase>& info) {
                             return std::string(info.param.name);
                         });

// The deduplicated store's records of chunk folders a prune removed, put back without the
// folders (a prune of a build that did not make its removals' records last before a power
// cut): a later backup links to objects in them. Prune keeps those chunks, as the store
// and the volumes disagree, and says that their folders are gone and what to do.
class PruneCutStoreRecordsBack : public DemoBackupRestore {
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
};

TEST_F(PruneCutStoreRecordsBack, ChunksWhoseFoldersAreGoneAreNamedSo) {
    std::string why;
    BackupResult first, failed, later;
    ASSERT_TRUE(DedupBackup("source", first, why)) << why;
    GeneratedTree tree2;
    ASSERT_TRUE(GenerateTree("tree2", 2, 13, tree2, why)) << why;
    site.site->SetFault("am.closeAfile", 1, 0, -1);
    ASSERT_FALSE(DedupBackup("tree2", failed, why));
    site.site->ClearFaults();
    ::unlink("before-prune.db");
    site.site->db().Exec("VACUUM INTO 'before-prune.db'");
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    ASSERT_GT(pruned.dedupChunks, 0u);

    site.site.reset();
    vh::site::Site::CloseCurrent();
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink(("site/site.db" + std::string(suffix)).c_str());
    pcfs::copy_file("before-prune.db", "site/site.db");
    ASSERT_TRUE(OpenDemoSite("site", false, Layout(), site, why)) << why;
    ASSERT_TRUE(DedupBackup("tree2", later, why)) << why;

    PruneResult again;
    ASSERT_TRUE(RunPrune(site, again, why)) << why;
    std::string notes;
    for (const std::string& n : again.notes) notes += n + "\n";
    EXPECT_NE(std::string::npos, notes.find("backup " + std::to_string(later.backup.number) + " links")) << notes;
    EXPECT_NE(std::string::npos, notes.find("its folder is on none of the library's mount paths")) << notes;
    EXPECT_NE(std::string::npos, notes.find("back up the sources of those backups again")) << notes;
}

}  // namespace
