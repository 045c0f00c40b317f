// A prune stopped after it removed files, before the site's records caught up with the
// removals (the volumes' sizes, the records of the freed chunks): the next prune finishes
// what it began, and the sizes `list` shows and the chunk records come out as one whole
// prune leaves them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tools/demo/List.h"
#include "tools/demo/Progress.h"
#include "tools/demo/Prune.h"
#include "tools/demo/PruneIntent.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

// What the hook throws to stop a prune where a kill would.
struct PruneKilledStop {};

// Pairs the failure that leaves chunks behind with the step at which the prune over them is cut
// off, so one test body covers each combination listed at the end.
struct PruneKilledCase {
    const char* name;
    const char* fault;  // the archive manager call that fails the backup
    int after;          // calls let through first
    const char* step;   // where the prune is stopped
};
// Found by gtest through argument-dependent lookup; without it a failing case would be printed as
// raw bytes.
void PrintTo(const PruneKilledCase& c, std::ostream* os) { *os << c.name; }

class PruneKilled : public DemoBackupRestore, public ::testing::WithParamInterface<PruneKilledCase> {
protected:
    // A 2 MB source cut into 1 MB chunks makes one backup close several chunks, which the cases
    // that let one or two closes through depend on. The room per mount path leaves the injected
    // fault, not a full disk, to fail the backup.
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 8;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }
    // The hook is not tied to the fixture, so it is cleared here too: left set, it would throw
    // into the prune of a later test.
    void TearDown() override {
        SetPruneStepHookForTest(nullptr);
        DemoBackupRestore::TearDown();
    }

    // Counts every file Snapshot returns, not just chunks; callers use only differences between
    // two readings, so files that stay cancel out.
    static uint64_t PruneKilledBytesIn(const std::string& folder) {
        uint64_t bytes = 0;
        for (const auto& e : Snapshot(folder)) bytes += e.second.size();
        return bytes;
    }
};

TEST_P(PruneKilled, TheNextPruneFinishesWhatTheStoppedOneBegan) {
    const PruneKilledCase& c = GetParam();
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    // With `after` 1 the first call succeeds and the second fails, so a chunk is already committed
    // when the backup breaks off.
    site.site->SetFault(c.fault, 1, c.after, -1);
    BackupResult failed;
    ASSERT_FALSE(Backup(failed, why));
    site.site->ClearFaults();
    // Collected before any prune, because the records that identify these chunks are what the
    // prunes must drop. Phase 2 means committed.
    std::set<int64_t> leftCommitted;
    for (const auto& chunk : site.site->Chunks(0))
        if (chunk.phase == 2 && chunk.jobId != kept.jobId) leftCommitted.insert(chunk.id);
    std::map<int, std::pair<int64_t, uint64_t>> before;  // volume: recorded, in its folder
    for (const auto& v : site.site->Volumes(site.mediaGroupId))
        before[v.id] = {v.physicalBytes, PruneKilledBytesIn(v.mountPoint)};

    const std::string step = c.step;
    // Throwing unwinds RunPrune, so destructors still run, which a real kill would not allow.
    SetPruneStepHookForTest([step](const std::string& at) {
        if (at == step) throw PruneKilledStop();
    });
    PruneResult stopped;
    // Also fails if the prune never reaches the named step, so a renamed step cannot pass
    // unnoticed.
    EXPECT_THROW(RunPrune(site, stopped, why), PruneKilledStop);
    SetPruneStepHookForTest(nullptr);
    uint64_t removed = 0;
    for (const auto& v : site.site->Volumes(site.mediaGroupId))
        removed += before[v.id].second - PruneKilledBytesIn(v.mountPoint);
    // Had nothing been removed, the next prune would have no half-done work and the checks below
    // would prove little.
    ASSERT_GT(removed, 0u) << "the stopped prune removed nothing";

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    bool noted = false;
    for (const std::string& n : pruned.notes) noted |= n.find("finished what an earlier prune began") != std::string::npos;
    EXPECT_TRUE(noted) << ::testing::PrintToString(pruned.notes);

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) {
        // Spans both prunes. If a folder went from 3100 bytes to 1100 and the record said 3000,
        // 2000 were freed and the record must now say 1000.
        const uint64_t freed = before[v.id].second - PruneKilledBytesIn(v.mountPoint);
        EXPECT_EQ(before[v.id].first - static_cast<int64_t>(freed), v.physicalBytes)
            << "volume " << v.id << " recorded " << before[v.id].first << " bytes; the prunes freed " << freed;
        // The trailing spaces keep volume 1 from matching the line of volume 12.
        const std::string line = "  volume " + std::to_string(v.id) + "  ";
        const size_t at = listing.str().find(line);
        ASSERT_NE(std::string::npos, at) << listing.str();
        const std::string shown = listing.str().substr(at, listing.str().find('\n', at) - at);
        EXPECT_NE(std::string::npos, shown.find(FormatMB(static_cast<uint64_t>(v.physicalBytes)))) << shown;
    }
    for (int64_t id : leftCommitted) {
        vh::site::ChunkRecord rec;
        EXPECT_FALSE(site.site->Chunk(id, rec)) << "chunk " << id << " is still in the site's records";
    }

    // A third prune has nothing left to finish, and the finished backup restores.
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    // `pruned` still held the second prune's note, so this also needs RunPrune to start the notes
    // afresh.
    for (const std::string& n : pruned.notes) EXPECT_EQ(std::string::npos, n.find("finished what")) << n;
    RestoreResult r;
    ASSERT_TRUE(Restore("restored", r, why, kept.number)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PruneKilled,
                         ::testing::Values(PruneKilledCase{"NotClosedStoppedAfterRemovals", "am.closeAfile", 0, "removed"},
                                           PruneKilledCase{"NotCommittedStoppedAfterRemovals", "am.closeChunk", 1,
                                                           "removed"},
                                           PruneKilledCase{"NotClosedStoppedBeforeForgetting", "am.closeAfile", 0,
                                                           "forgetting"},
                                           PruneKilledCase{"NotCommittedStoppedBeforeForgetting", "am.closeChunk", 2,
                                                           "forgetting"}),
                         [](const ::testing::TestParamInfo<PruneKilledCase>& info) {
                             // gtest accepts only letters, digits and underscores here, and each
                             // name must be unique.
                             return std::string(info.param.name);
                         });

}  // namespace
