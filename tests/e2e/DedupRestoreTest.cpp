// A deduplicated backup restored in another process: a child process backs archive
// files up through a deduplicating mover, the way a backup job does; this process then
// restores each of them through a deduplicating mover of its own, the way a host does
// (one tag header per Read, its data by the next), and compares what came back with
// what was sent.
//
// Links never reach the host: every object comes back as its own tags, read from its
// container, in the place of its link, whichever archive file stored it first. The only
// differences a restore may make are the ones the read path owns: the archive-file id
// at offset 44, the chunk id at 8 with flag 0x40, flag 0x2 cleared and the archive-file
// id at 80 of unencrypted tags. With CRC on media the data of every tag still verifies
// against the CRC word the backup stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

using vh::test::DedupRestored;
using vh::test::ExpectRestoredAsSent;
using vh::test::PipelineBuffer;
using vh::test::SentDedupTags;

namespace {

constexpr int kDedupRestoreHdr = PIPE_LINE_TAG_HEADER_SIZE;

class DedupRestore : public vh::test::DedupRestoreFixture {};

}  // namespace

TEST_F(DedupRestore, ArchiveFileSpanningChunksComesBackByteForByte) {
    const uint32_t af = 131;
    const vh::test::RestoreScenario scenario = vh::test::SpanningChunksScenario(af);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(af, dedup.group.copyId).size(), 2u) << "1 MB chunks";

    const DedupRestored r = Restore(af);
    ExpectRestoredAsSent(SentDedupTags(scenario.buffers, af), r, af);
    EXPECT_GE(r.chunkIds.size(), 2u);
}

// The archive files share chunks: those keep no chunk metadata index, and each restore
// passes over the other archive files' tags.
TEST_F(DedupRestore, FourMultiplexedArchiveFilesWithDelayedDatabaseReplies) {
    vh::site::DedupLatency latency;
    latency.fixedMs = 1;
    latency.jitterMs = 30;
    latency.seed = 31;
    vh::site::SetDedupLatency(*site, kEngineId, latency);
    const std::vector<uint32_t> afs = {141, 142, 143, 144};
    const vh::test::RestoreScenario scenario = vh::test::MultiplexedScenario(afs);
    const std::vector<PipelineBuffer>& buffers = scenario.buffers;
    BackupInChild(buffers, afs);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t af : afs) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        ExpectRestoredAsSent(SentDedupTags(buffers, af), Restore(af), af);
    }
}

TEST_F(DedupRestore, CrcOfEveryRestoredTagStillVerifies) {
    site->SetHostAttribute(kClient, 0x200);   // CRC on media
    const uint32_t af = 151;
    BackupInChild(vh::test::RepeatsScenario(af));
    ASSERT_FALSE(HasFatalFailure());

    const DedupRestored r = Restore(af);
    ASSERT_EQ(0, r.rc) << r.text;
    size_t checked = 0;
    for (size_t i = 0; i < r.tags.size(); ++i) {
        if (r.tags[i].size() == static_cast<size_t>(kDedupRestoreHdr)) continue;
        // The read path wrote the archive-file id at 80, beside the CRC word.
        EXPECT_EQ(af, TlLoadBE32(r.tags[i].data() + 80)) << "tag " << i;
        EXPECT_NE(0u, StoredTagCrc32(r.tags[i].data())) << "tag " << i;
        EXPECT_EQ(0, CalcAndCheckCrc32(r.tags[i].data(), nullptr, true)) << "tag " << i;
        ++checked;
    }
    EXPECT_GT(checked, 40u);
}

// Mount paths with room for about 2 MB each: an archive file of about 3 MB closes chunks
// on the first volume until it is full and goes on on the second. Its restore reads
// chunks from both volumes, and objects stored on the first volume are read through
// links written on the second.
class DedupRestoreAcrossVolumes : public vh::test::DedupRestoreAcrossVolumesFixture {};

TEST_F(DedupRestoreAcrossVolumes, ArchiveFileSpanningVolumesComesBackByteForByte) {
    // Objects of the first volume's chunks again, near the end of the stream.
    const uint32_t af = 161;
    const vh::test::RestoreScenario scenario = vh::test::LateRepeatsScenario(af);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<int64_t> volumes;
    for (const auto& part : site->ArchiveFileChunks(af, dedup.group.copyId)) {
        vh::site::ChunkRecord c;
        ASSERT_TRUE(site->Chunk(part.chunkId, c));
        if (volumes.empty() || volumes.back() != c.volumeId) volumes.push_back(c.volumeId);
    }
    ASSERT_EQ(2u, volumes.size()) << "the backup spans from the first volume to the second";

    const DedupRestored r = Restore(af);
    ExpectRestoredAsSent(SentDedupTags(scenario.buffers, af), r, af);
}
