#pragma once
// The deduplicated backups that the end-to-end restore tests restore: each scenario is
// the pipeline buffers a host sends and the archive files they belong to; the fixture
// backs them up in a child process, the way a backup job does, and restores them in
// this one.
//
//   class MyTest : public vh::test::DedupRestoreFixture {};
//   TEST_F(MyTest, ...) {
//       const vh::test::RestoreScenario s = vh::test::SpanningChunksScenario(131);
//       BackupInChild(s);
//       ExpectRestoredAsSent(SentDedupTags(s.buffers, 131), Restore(131), 131);
//   }
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

struct RestoreScenario {
    std::vector<PipelineBuffer> buffers;
    std::vector<uint32_t> afIds;
};

// Objects of 20 to 60 KB in one to three tags, each followed by a plain tag, with a file
// header now and then; equal seeds make equal objects, in any archive file.
StreamBuilder RestoreScenarioStream(uint32_t afId, const std::vector<uint32_t>& seeds);

// The streams cut into pipeline buffers of about `bytes` that end only behind an
// object's signature tag (an object is never split between buffers), one buffer of each
// archive file in turn, each out of step with the others.
std::vector<PipelineBuffer> ObjectWiseInterleaved(const std::map<uint32_t, StreamBuilder>& streams, size_t bytes);

// One archive file of 63 objects over several 1 MB chunks; repeats within the backup
// are links to objects stored earlier in it.
RestoreScenario SpanningChunksScenario(uint32_t afId);
// Four archive files sharing chunks (and some objects) in buffers out of step.
RestoreScenario MultiplexedScenario(const std::vector<uint32_t>& afIds);

// One archive file of 20 objects in which every fifth object is the first again.
RestoreScenario RepeatsScenario(uint32_t afId);
// One archive file of about 3 MB whose last objects repeat some of its first ones.
RestoreScenario LateRepeatsScenario(uint32_t afId);

// A DedupMoverTest with 1 MB chunks.
class DedupRestoreFixture : public DedupMoverTest {
protected:
    void SetUp() override;

    // Backs the buffers up in a child process; records the archive files first.
    // `multiplexed`: the mover is told so (EnableMux), as a host that multiplexes does.
    void BackupInChild(const std::vector<PipelineBuffer>& buffers, const std::vector<uint32_t>& afIds,
                       bool multiplexed = false);
    void BackupInChild(const RestoreScenario& scenario) { BackupInChild(scenario.buffers, scenario.afIds); }
    DedupRestored Restore(uint32_t afId) { return RestoreDedupArchiveFile(Params(false), Job().OpenParams(afId)); }
};

// Mount paths with room for about 2 MB each: an archive file of about 3 MB closes chunks
// on the first volume until it is full and goes on on the second.
class DedupRestoreAcrossVolumesFixture : public DedupRestoreFixture {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override;
};

}  // namespace test
}  // namespace vh
