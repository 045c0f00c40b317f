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
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

using vh::test::DedupRestored;
using vh::test::ExpectRestoredAsSent;
using vh::test::PipelineBuffer;
using vh::test::RestoreDedupArchiveFile;
using vh::test::SentDedupTags;
using vh::test::StreamBuilder;

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;

class DedupRestore : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    // Objects of 20 to 60 KB in one to three tags, each followed by a plain tag, with a
    // file header now and then; equal seeds make equal objects, in any archive file.
    static StreamBuilder MakeStream(uint32_t afId, const std::vector<uint32_t>& seeds) {
        StreamBuilder s(afId);
        s.FileHeader(0, 0, "file-0");
        for (size_t i = 0; i < seeds.size(); ++i) {
            const uint32_t seed = seeds[i];
            s.DedupObject(20000 + (seed * 7919u) % 40000, seed, 1 + seed % 3);
            s.Data(100 + (i * 37) % 900, afId * 1000 + static_cast<uint32_t>(i));
            if (i % 10 == 9) s.FileHeader(0, 0, "file-" + std::to_string(i));
        }
        return s;
    }

    // Backs the buffers up in a child process; the archive files must be recorded.
    void BackupInChild(const std::vector<PipelineBuffer>& buffers, const std::vector<uint32_t>& afIds) {
        RecordArchiveFiles(afIds);
        const vh::test::ChildResult child = vh::test::RunInChild([&](std::string& report) {
            DataMoverSingleInstancer mover(true, false);
            const DMInitParams params = Params(true);
            if (mover.Init(params, nullptr) != 0) {
                report = std::string("init: ") + mover.getErrorString();
                return 1;
            }
            for (uint32_t af : afIds) {
                DMArchiveFileInit init = Job().CreateParams(af);
                if (mover.Create(params, init, nullptr) != 0) {
                    report = std::string("create: ") + mover.getErrorString();
                    return 2;
                }
            }
            if (vh::test::SendBuffers(mover, buffers) != 0) {
                report = std::string("write: ") + mover.getErrorString();
                return 3;
            }
            for (uint32_t af : afIds) {
                if (mover.Close(static_cast<int>(af), nullptr) != 0) {
                    report = std::string("close: ") + mover.getErrorString();
                    return 4;
                }
            }
            mover.Destroy(nullptr);
            return 0;
        });
        ASSERT_TRUE(child.Ok()) << child.Describe();
    }

    DedupRestored Restore(uint32_t afId) { return RestoreDedupArchiveFile(Params(false), Job().OpenParams(afId)); }
};

// The streams cut into pipeline buffers of about `bytes` that end only behind an
// object's signature tag (an object is never split between buffers), one buffer of
// each archive file in turn, each out of step with the others.
std::vector<PipelineBuffer> ObjectWiseInterleaved(const std::map<uint32_t, StreamBuilder>& streams, size_t bytes) {
    std::map<uint32_t, std::vector<PipelineBuffer>> per;
    for (const auto& entry : streams) {
        std::vector<std::vector<vh::test::BuiltTag>> groups(1);
        size_t size = 0;
        for (const auto& t : entry.second.Tags()) {
            groups.back().push_back(t);
            size += t.PhysicalSize();
            if (t.header.buf_type == PL_FS_SIGNATURE && size >= bytes + entry.first % 3 * 20000) {
                groups.emplace_back();
                size = 0;
            }
        }
        for (const auto& g : groups) {
            if (g.empty()) continue;
            PipelineBuffer b;
            b.afileId = entry.first;
            for (size_t k = 0; k < g.size(); ++k) {
                const uint32_t next = k + 1 < g.size() ? static_cast<uint32_t>(b.bytes.size() + g[k].PhysicalSize()) : 0;
                const std::vector<char> one = StreamBuilder::Serialize(g[k], next);
                b.bytes.insert(b.bytes.end(), one.begin(), one.end());
            }
            per[entry.first].push_back(std::move(b));
        }
    }
    std::vector<PipelineBuffer> out;
    for (size_t round = 0;; ++round) {
        bool any = false;
        for (auto& entry : per) {
            if (round < entry.second.size()) {
                out.push_back(entry.second[round]);
                any = true;
            }
        }
        if (!any) return out;
    }
}

}  // namespace

TEST_F(DedupRestore, ArchiveFileSpanningChunksComesBackByteForByte) {
    // Repeats within the backup are links to objects stored earlier in it.
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 60; ++i) seeds.push_back(i);
    seeds.insert(seeds.begin() + 40, {3, 5, 3});
    const uint32_t af = 131;
    std::map<uint32_t, StreamBuilder> streams;
    streams.emplace(af, MakeStream(af, seeds));
    const std::vector<PipelineBuffer> buffers = vh::test::RoundRobinBuffers(streams, 256 * 1024);
    BackupInChild(buffers, {af});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(af, dedup.group.copyId).size(), 2u) << "1 MB chunks";

    const DedupRestored r = Restore(af);
    ExpectRestoredAsSent(SentDedupTags(buffers, af), r, af);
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
    // Every archive file shares some objects with the others, so that restores read
    // objects stored by another archive file.
    std::map<uint32_t, StreamBuilder> streams;
    const std::vector<uint32_t> afs = {141, 142, 143, 144};
    for (uint32_t af : afs) {
        std::vector<uint32_t> seeds;
        for (uint32_t i = 0; i < 18; ++i) seeds.push_back(i % 3 == 0 ? 500 + i : af * 100 + i);
        streams.emplace(af, MakeStream(af, seeds));
    }
    const std::vector<PipelineBuffer> buffers = ObjectWiseInterleaved(streams, 64 * 1024);
    BackupInChild(buffers, afs);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t af : afs) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        ExpectRestoredAsSent(SentDedupTags(buffers, af), Restore(af), af);
    }
}

TEST_F(DedupRestore, CrcOfEveryRestoredTagStillVerifies) {
    site->SetHostAttribute(kClient, 0x200);   // CRC on media
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 20; ++i) seeds.push_back(i % 5 == 0 ? 1 : i);
    const uint32_t af = 151;
    std::map<uint32_t, StreamBuilder> streams;
    streams.emplace(af, MakeStream(af, seeds));
    const std::vector<PipelineBuffer> buffers = vh::test::RoundRobinBuffers(streams, 256 * 1024);
    BackupInChild(buffers, {af});
    ASSERT_FALSE(HasFatalFailure());

    const DedupRestored r = Restore(af);
    ASSERT_EQ(0, r.rc) << r.text;
    size_t checked = 0;
    for (size_t i = 0; i < r.tags.size(); ++i) {
        if (r.tags[i].size() == static_cast<size_t>(kHdr)) continue;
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
class DedupRestoreAcrossVolumes : public DedupRestore {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupRestore::DedupSpec();
        spec.disk.volumesPerMountPath = 1;
        spec.disk.capacityBytes = vh::site::kDiskMediaReserveBytes + 2LL * 1048576;
        // The store leaves the reserve free: a chunk is not started below it.
        spec.minSpaceMB = vh::site::kDiskMediaReserveBytes / 1048576;
        return spec;
    }
};

TEST_F(DedupRestoreAcrossVolumes, ArchiveFileSpanningVolumesComesBackByteForByte) {
    std::vector<uint32_t> seeds;
    for (uint32_t i = 1; i <= 70; ++i) seeds.push_back(i);
    // Objects of the first volume's chunks again, near the end of the stream.
    seeds.insert(seeds.end() - 3, {2, 4, 6, 8});
    const uint32_t af = 161;
    std::map<uint32_t, StreamBuilder> streams;
    streams.emplace(af, MakeStream(af, seeds));
    const std::vector<PipelineBuffer> buffers = vh::test::RoundRobinBuffers(streams, 256 * 1024);
    BackupInChild(buffers, {af});
    ASSERT_FALSE(HasFatalFailure());
    std::vector<int64_t> volumes;
    for (const auto& part : site->ArchiveFileChunks(af, dedup.group.copyId)) {
        vh::site::ChunkRecord c;
        ASSERT_TRUE(site->Chunk(part.chunkId, c));
        if (volumes.empty() || volumes.back() != c.volumeId) volumes.push_back(c.volumeId);
    }
    ASSERT_EQ(2u, volumes.size()) << "the backup spans from the first volume to the second";

    const DedupRestored r = Restore(af);
    ExpectRestoredAsSent(SentDedupTags(buffers, af), r, af);
}
