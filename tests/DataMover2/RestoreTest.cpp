// Restore end to end on a disk library: a backup through one mover (Init for writing,
// Create, WritePipeLineBuffer, Close, Destroy), then a restore through a second mover
// (Init for reading, Open, Read until zero bytes), compared tag by tag. Archive files
// span chunks; a seek lands in the middle; a damaged or cut chunk file fails the
// restore with an error instead of handing back less, or other, data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"
#include "platform/sidb/DataTransferCrc.h"

using vh::test::BuiltTag;
using vh::test::HostHeader;
using vh::test::LogContains;
using vh::test::StreamBuilder;
using vh::test::TestMover;

namespace {

constexpr int kEndToEndAf = 71;
constexpr int kEndToEndTagHdr = PIPE_LINE_TAG_HEADER_SIZE;
// Small chunks so that a few dozen kilobytes span several of them.
constexpr int64_t kSmallChunk = 40000;

// A stream of data tags of varied sizes (file headers between them), no pad tags: the
// write path pads with tags of its own, which a restore hands back too.
StreamBuilder SampleStream(int tags) {
    StreamBuilder b(kEndToEndAf);
    for (int i = 0; i < tags; ++i) {
        if (i % 7 == 0) b.FileHeader(0, 0, "file" + std::to_string(i));
        b.Data(static_cast<size_t>(1000 + (i * 977) % 6000), static_cast<uint32_t>(i));
    }
    return b;
}

}  // namespace

class RestoreSite : public vh::test::MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        QuietMovers();
    }
    void TearDown() override {
        reader.reset();
        MoverSiteTest::TearDown();
    }

    // Backs the stream up as archive file kEndToEndAf; chunks of at most `maxChunk` bytes.
    void Backup(const StreamBuilder& stream, int64_t maxChunk, bool crc = false) {
        std::unique_ptr<TestMover> writer(new TestMover);
        ASSERT_EQ(0, writer->Init(Params(true), nullptr));
        if (crc) writer->m_bCrc32OnMedia = true;
        ASSERT_EQ(0, CreateArchiveFile(*writer, kEndToEndAf));
        if (maxChunk > 0) writer->m_chunkInfo.setMaxChunkSize(maxChunk);
        for (const std::vector<char>& buffer : stream.Buffers(9000)) {
            bool closed = false;
            unsigned long long bytes = 0;
            int flags = 0;
            ASSERT_EQ(0, writer->WritePipeLineBuffer(0, kEndToEndAf, buffer.data(), static_cast<int>(buffer.size()),
                                                     closed, bytes, flags, nullptr));
        }
        ASSERT_EQ(0, writer->Close(kEndToEndAf, nullptr));
        ASSERT_EQ(0, writer->Destroy(nullptr));
    }

    void OpenReader(bool crc = false) {
        reader.reset(new TestMover);
        ASSERT_EQ(0, reader->Init(Params(false), nullptr));
        if (crc) reader->m_bCrc32OnMedia = true;
        DMOpenArchiveParams p;
        p.archFileId = kEndToEndAf;
        p.archiveGroupId = 1;
        p.copyId = group.copyId;
        p.quenfieldId = 2;
        ASSERT_EQ(0, reader->Open(p));
    }

    // Reads until the end; the tags come back in `out` (pad tags of the mover left
    // out). Returns the last result (0 at a clean end).
    int ReadAll(std::vector<std::vector<char>>& out, std::vector<int64_t>* chunkIds = nullptr) {
        std::vector<char> buffer(65536);
        for (int guard = 0; guard < 100000; ++guard) {
            const int n = reader->ReadOneTagHeaderAndData(buffer.data());
            if (n <= 0) return n;
            _PIPE_LINE_TAG_HEADER h = HostHeader(buffer.data());
            if (h.buf_type == PL_SDM_PADDING) continue;
            out.emplace_back(buffer.begin(), buffer.begin() + n);
            if (chunkIds != nullptr) chunkIds->push_back(static_cast<int64_t>(h.chunk_id));
        }
        return -2;
    }

    // A restored tag against the one backed up: the header is the same but for the
    // chunk stamp (chunk_id, flags 0x40 and 0x2), next_offset and the stored CRC.
    static void ExpectSameTag(const BuiltTag& want, const std::vector<char>& got) {
        ASSERT_EQ(want.PhysicalSize(), got.size());
        const std::vector<char> wire = StreamBuilder::Serialize(want, 0);
        _PIPE_LINE_TAG_HEADER h = HostHeader(got.data());
        EXPECT_NE(0u, h.chunk_id);
        EXPECT_EQ((want.header.flags & ~PL_TAG_FLAG_CLEARED_ON_RESTORE) | PL_TAG_FLAG_CHUNK_ID_SET, h.flags);
        EXPECT_EQ(0u, h.next_offset);
        for (size_t i = 0; i < static_cast<size_t>(kEndToEndTagHdr); ++i) {
            const bool stamped = (i >= offsetof(_PIPE_LINE_TAG_HEADER, chunk_id) && i < offsetof(_PIPE_LINE_TAG_HEADER, seq_no)) ||
                                 (i >= offsetof(_PIPE_LINE_TAG_HEADER, next_offset) && i < offsetof(_PIPE_LINE_TAG_HEADER, compenc)) ||
                                 (i >= offsetof(_PIPE_LINE_TAG_HEADER, flags) && i < offsetof(_PIPE_LINE_TAG_HEADER, enc_param2)) ||
                                 (i >= kTagDataCrcOffset && i < kTagDataCrcOffset + 4);
            if (!stamped) {
                ASSERT_EQ(wire[i], got[i]) << "header byte " << i;
            }
        }
        EXPECT_EQ(0, std::memcmp(want.data.data(), got.data() + kEndToEndTagHdr, want.data.size()));
    }

    std::vector<vh::site::ChunkAfileRecord> Chunks() { return site->ArchiveFileChunks(kEndToEndAf, group.copyId); }
    std::string ChunkFile(int64_t chunkId) {
        vh::site::ChunkRecord c;
        EXPECT_TRUE(site->Chunk(chunkId, c));
        return site->Volume(static_cast<int>(c.volumeId)).mountPoint + "/CHUNK_" + std::to_string(chunkId);
    }

    std::unique_ptr<TestMover> reader;
};

// The archive file spans several chunks; the restore hands back every tag, in order, as
// the backup wrote it, then zero bytes, and zero bytes again.
TEST_F(RestoreSite, ArchiveFileSpanningChunksComesBackWhole) {
    const StreamBuilder stream = SampleStream(40);
    Backup(stream, kSmallChunk);
    ASSERT_GE(Chunks().size(), 3u) << "the archive file spans chunks";

    OpenReader();
    std::vector<std::vector<char>> got;
    std::vector<int64_t> chunkIds;
    ASSERT_EQ(0, ReadAll(got, &chunkIds));
    ASSERT_EQ(stream.Tags().size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSameTag(stream.Tags()[i], got[i]);
    }
    EXPECT_EQ(Chunks().front().chunkId, chunkIds.front());
    EXPECT_EQ(Chunks().back().chunkId, chunkIds.back());
    std::vector<char> buffer(65536);
    EXPECT_EQ(0, reader->ReadOneTagHeaderAndData(buffer.data())) << "the end stays the end";
}

// A physical seek into a later chunk: the next Read returns the tag at the offset, and
// the rest of the archive file follows.
TEST_F(RestoreSite, SeekIntoALaterChunkContinuesFromThere) {
    const StreamBuilder stream = SampleStream(40);
    Backup(stream, kSmallChunk);
    const std::vector<vh::site::ChunkAfileRecord> chunks = Chunks();
    ASSERT_GE(chunks.size(), 3u);

    // The first tag that starts inside the second chunk's part.
    int64_t offset = 0;
    size_t index = 0;
    while (index < stream.Tags().size() && offset < chunks[1].physicalOffset) {
        offset += static_cast<int64_t>(stream.Tags()[index].PhysicalSize());
        ++index;
    }
    // Tags written by the mover (padding) may sit between; look for a tag start.
    OpenReader();
    ASSERT_EQ(0, reader->Seek(offset, false)) << reader->getErrorString();
    std::vector<std::vector<char>> got;
    ASSERT_EQ(0, ReadAll(got));
    ASSERT_EQ(stream.Tags().size() - index, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(index + i);
        ExpectSameTag(stream.Tags()[index + i], got[i]);
    }
}

// With CRCs on media, one altered byte in a chunk file fails the restore with the CRC
// error; the tags before it come back intact.
TEST_F(RestoreSite, AlteredByteInAChunkFileIsAVerificationFailure) {
    const StreamBuilder stream = SampleStream(20);
    Backup(stream, kSmallChunk, true);
    const std::vector<vh::site::ChunkAfileRecord> chunks = Chunks();
    ASSERT_GE(chunks.size(), 2u);
    {
        std::fstream f(ChunkFile(chunks[1].chunkId), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(f.good());
        f.seekg(1024 + 2 * kEndToEndTagHdr + 500);  // inside the data of the chunk's first tags
        char c = 0;
        f.read(&c, 1);
        c ^= 0x5A;
        f.seekp(1024 + 2 * kEndToEndTagHdr + 500);
        f.write(&c, 1);
    }
    OpenReader(true);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(-1, ReadAll(got));
    EXPECT_LT(got.size(), stream.Tags().size());
    EXPECT_EQ(30074, reader->getErrorCode());
    EXPECT_TRUE(reader->IsChunkCorrupted());
    EXPECT_TRUE(LogContains("CRC verification on the data failed."));
    for (size_t i = 0; i < got.size(); ++i) ExpectSameTag(stream.Tags()[i], got[i]);
}

// A chunk file cut short is an error, never a shorter restore that looks complete.
TEST_F(RestoreSite, CutChunkFileFailsTheRestore) {
    const StreamBuilder stream = SampleStream(20);
    Backup(stream, kSmallChunk);
    const std::vector<vh::site::ChunkAfileRecord> chunks = Chunks();
    ASSERT_GE(chunks.size(), 2u);
    for (int64_t keep : {static_cast<int64_t>(1024 + 3000), static_cast<int64_t>(1024)}) {
        SCOPED_TRACE(keep);
        ASSERT_EQ(0, ::truncate(ChunkFile(chunks[0].chunkId).c_str(), keep));
        OpenReader();
        std::vector<std::vector<char>> got;
        EXPECT_EQ(-1, ReadAll(got));
        EXPECT_LT(got.size(), stream.Tags().size());
    }
}

// A library of two mount paths with one small volume each: a backup larger than the
// first volume's room spans to the second, and the restore follows it there.
class RestoreSpanSite : public RestoreSite {
protected:
    int MountPathCount() override { return 2; }
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = RestoreSite::LibrarySpec();
        spec.volumesPerMountPath = 1;
        spec.capacityBytes = vh::site::kDiskMediaReserveBytes + 20LL * 1048576;
        return spec;
    }
};

TEST_F(RestoreSpanSite, ArchiveFileSpanningVolumesComesBackWhole) {
    // Tags one by one until the writer has moved to the second volume, then a few more.
    StreamBuilder stream(kEndToEndAf);
    {
        std::unique_ptr<TestMover> writer(new TestMover);
        ASSERT_EQ(0, writer->Init(Params(true), nullptr));
        const int firstVolume = writer->m_nVolumeId;
        ASSERT_EQ(0, CreateArchiveFile(*writer, kEndToEndAf));
        int after = -1;
        for (int i = 0; i < 2000 && after != 0; ++i) {
            stream.Data(65000, static_cast<uint32_t>(i));
            const std::vector<char> buffer = StreamBuilder::Serialize(stream.Tags().back(), 0);
            bool closed = false;
            unsigned long long bytes = 0;
            int flags = 0;
            ASSERT_EQ(0, writer->WritePipeLineBuffer(0, kEndToEndAf, buffer.data(), static_cast<int>(buffer.size()),
                                                     closed, bytes, flags, nullptr));
            if (after > 0) --after;
            if (after < 0 && writer->m_nVolumeId != firstVolume) after = 5;
        }
        ASSERT_EQ(0, writer->Close(kEndToEndAf, nullptr));
        ASSERT_EQ(0, writer->Destroy(nullptr));
    }
    std::vector<int64_t> volumes;
    for (const auto& part : Chunks()) {
        vh::site::ChunkRecord c;
        ASSERT_TRUE(site->Chunk(part.chunkId, c));
        if (volumes.empty() || volumes.back() != c.volumeId) volumes.push_back(c.volumeId);
    }
    ASSERT_EQ(2u, volumes.size()) << "the backup spans two volumes";

    OpenReader();
    std::vector<std::vector<char>> got;
    ASSERT_EQ(0, ReadAll(got));
    ASSERT_EQ(stream.Tags().size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSameTag(stream.Tags()[i], got[i]);
    }
}
