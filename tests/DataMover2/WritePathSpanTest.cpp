// The write path against a whole site: a mover initialised for writing on a disk library
// of two mount paths, one volume each, with little room. Chunks close and the next ones
// start when the chunk or the volume has no room, the mover spans to the next volume, full
// disks in mid-chunk on every volume fail the job, and the archive-file limit closes
// chunks early.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/util/Clock.h"
#include "tests/support/ChunkLifeFixture.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::LogContains;
using vh::test::StreamBuilder;
using vh::test::TestMover;

namespace {

constexpr int kSpanAf = 51;
constexpr int kSpanAf2 = 52;
// Room for data on each mount path, beyond what the disk media keep free: less than
// the disk media write between two looks at the free space (25 MB).
constexpr int64_t kRoomBytes = 20LL * 1048576;

// One pipeline buffer holding one data tag of `dataBytes`, sequence number `seq`.
int WriteOneTag(TestMover& mover, int afId, uint64_t seq, size_t dataBytes, bool& closed) {
    std::vector<char> buffer =
        StreamBuilder(static_cast<uint32_t>(afId), seq).Data(dataBytes, static_cast<uint32_t>(seq)).Buffer();
    unsigned long long unusedBytes = 0;
    int unusedFlags = 0;
    closed = false;
    return mover.WritePipeLineBuffer(0, afId, buffer.data(), static_cast<int>(buffer.size()), closed, unusedBytes,
                                     unusedFlags, nullptr);
}

}  // namespace

class WritePathSiteTest : public vh::test::MoverSiteTest {
protected:
    int MountPathCount() override { return 2; }
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = MoverSiteTest::LibrarySpec();
        spec.volumesPerMountPath = 1;
        spec.capacityBytes = vh::site::kDiskMediaReserveBytes + kRoomBytes;
        return spec;
    }

    void SetUp() override {
        MoverSiteTest::SetUp();
        QuietMovers();
        mover.reset(new TestMover);
        ASSERT_EQ(0, mover->Init(Params(true), nullptr));
        firstVolume = mover->m_nVolumeId;
        ASSERT_EQ(lib.volumeIds[0], firstVolume);
        CreateArchiveFile(kSpanAf);
    }
    void TearDown() override {
        mover.reset();
        MoverSiteTest::TearDown();
    }

    void CreateArchiveFile(int afId) { ASSERT_EQ(0, MoverSiteTest::CreateArchiveFile(*mover, afId)); }

    // One buffer holding one data tag of `dataBytes`.
    int WriteTag(size_t dataBytes, int afId = kSpanAf) { return WriteOneTag(*mover, afId, seq++, dataBytes, closed); }

    // Committed chunk sizes of an archive file at the archive manager, by chunk.
    int64_t CommittedPhysical(int afId) {
        int64_t total = 0;
        for (const auto& part : site->ArchiveFileChunks(afId, group.copyId)) total += part.physicalSize;
        return total;
    }

    std::unique_ptr<TestMover> mover;
    int firstVolume = 0;
    uint64_t seq = 0;
    bool closed = false;
};

// A write larger than the room left in the chunk closes the chunk, reports it closed,
// starts the next chunk on the same volume and lands there.
TEST_F(WritePathSiteTest, WriteBeyondTheChunksRoomClosesItAndStartsTheNext) {
    ASSERT_EQ(0, WriteTag(1000));
    const int64_t firstChunk = mover->GetChunkId();
    const int64_t before = mover->m_chunkInfo.getTotalPhysicalSize();
    mover->m_chunkInfo.setMaxChunkSize(before + 150);

    ASSERT_EQ(0, WriteTag(200 - 96));
    EXPECT_TRUE(closed);
    EXPECT_NE(firstChunk, mover->GetChunkId());
    EXPECT_EQ(firstVolume, mover->m_nVolumeId);
    EXPECT_EQ(200, mover->m_chunkInfo.getTotalPhysicalSize()) << "the tag is in the new chunk";
    vh::site::ChunkRecord c;
    ASSERT_TRUE(site->Chunk(firstChunk, c));
    EXPECT_EQ(before, c.physicalSize);
    EXPECT_EQ(firstVolume, c.volumeId);

    // The tag that fits does not close anything.
    mover->m_chunkInfo.setMaxChunkSize(1LL << 40);
    ASSERT_EQ(0, WriteTag(10));
    EXPECT_FALSE(closed);
}

// When the volume's free space falls to what one more chunk needs, the room check
// closes the chunk and the mover spans to the next volume; every byte is committed in
// one chunk or the other.
TEST_F(WritePathSiteTest, LowFreeSpaceClosesTheChunkAndSpansToTheNextVolume) {
    const size_t tagData = 65000;
    int64_t written = 0;
    bool spanned = false;
    for (int i = 0; i < 1000 && !spanned; ++i) {
        ASSERT_EQ(0, WriteTag(tagData)) << i;
        written += static_cast<int64_t>(tagData + 96);
        spanned = mover->m_nVolumeId != firstVolume;
        if (spanned) {
            EXPECT_TRUE(closed);
        }
    }
    ASSERT_TRUE(spanned) << "the first volume never ran out of room";
    EXPECT_EQ(lib.volumeIds[1], mover->m_nVolumeId);
    EXPECT_TRUE(mover->IsValid());
    EXPECT_TRUE(site->Volume(firstVolume).full);
    EXPECT_EQ(tagData + 96, static_cast<size_t>(mover->m_chunkInfo.getTotalPhysicalSize()))
        << "the tag that found no room went to the new volume's chunk";

    ASSERT_EQ(0, WriteTag(tagData));
    written += static_cast<int64_t>(tagData + 96);
    ASSERT_EQ(0, mover->CloseChunk(kSpanAf, false, false));
    EXPECT_EQ(written, CommittedPhysical(kSpanAf));
    std::vector<int64_t> volumes;
    for (const auto& part : site->ArchiveFileChunks(kSpanAf, group.copyId)) {
        vh::site::ChunkRecord c;
        ASSERT_TRUE(site->Chunk(part.chunkId, c));
        volumes.push_back(c.volumeId);
    }
    ASSERT_EQ(2u, volumes.size());
    EXPECT_EQ(firstVolume, volumes[0]);
    EXPECT_EQ(lib.volumeIds[1], volumes[1]);
}

// Disks that report themselves full (ENOSPC) in the middle of a chunk, on every volume
// (the chunk moves on from the first and finds no room on the second either), fail the
// job with the media error 767; nothing more is accepted. (One volume full with room on
// another: DiskFullSpanTest of the demo host.)
TEST_F(WritePathSiteTest, DiskFullInMidChunkFailsTheJobWith767) {
    ASSERT_EQ(0, WriteTag(65000));  // the chunk's first block is on disk
    ASSERT_GT(mover->m_writeOffset, 0);
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Write;
    fault.pathPart = "CHUNK_";
    fault.times = -1;
    fault.errNo = ENOSPC;
    vh::fs::InjectFault(fault);

    EXPECT_EQ(-1, WriteTag(65000));  // completes the next block
    EXPECT_EQ(767, mover->getErrorCode());
    EXPECT_FALSE(mover->IsValid());
    const std::vector<int> codes = PendingCodes(kJobId);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(767), codes.back());
    EXPECT_TRUE(site->Volume(firstVolume).full);

    vh::fs::ClearFaults();
    EXPECT_EQ(-1, WriteTag(10)) << "the job stays failed";
}

// The same limit on the in-memory medium of the chunk tests, whose chunk may be counted
// large without being written.
class WritePathChunkMediaTest : public vh::test::ChunkLifeTest {
protected:
    int CreateArchiveFile(int afId) {
        return CreateThroughMover(afId);
    }
    int WriteTag(size_t dataBytes, int afId = kSpanAf) { return WriteOneTag(*mover, afId, seq++, dataBytes, closed); }
    uint64_t seq = 0;
    bool closed = false;
};

// With the archive-file limit reached in a chunk above 100 MiB, the next write closes
// the chunk and starts a new one; when the archive files are still open afterwards the
// limit doubles.
TEST_F(WritePathChunkMediaTest, ArchiveFileLimitClosesALargeChunkEarlyAndDoublesWhenNothingCloses) {
    ASSERT_EQ(0, CreateArchiveFile(kSpanAf));
    ASSERT_EQ(0, CreateArchiveFile(kSpanAf2));
    mover->m_nMaxAFsPerChunk = 2;
    ASSERT_EQ(0, WriteTag(100, kSpanAf2));
    ASSERT_EQ(0, WriteTag(100));
    EXPECT_FALSE(closed) << "a small chunk is not closed early";
    const int64_t firstChunk = mover->GetChunkId();

    // Count the chunk past 100 MiB without writing it (the in-memory medium does not
    // hold the chunk's size against what it has).
    CountData(kSpanAf, 104857600, 0);
    ASSERT_EQ(0, WriteTag(100));
    EXPECT_TRUE(closed);
    EXPECT_NE(firstChunk, mover->GetChunkId());
    EXPECT_EQ(4, mover->m_nMaxAFsPerChunk);
    EXPECT_TRUE(LogContains("has exceeded Predefined limit of 2. So close the chunk and start a new one..."));
    EXPECT_TRUE(LogContains("So increasing Max. Archive file limit per Chunk to 4"));
}
