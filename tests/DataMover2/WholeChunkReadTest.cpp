// Whole-chunk readers: ReadChunk returns every tag of the archive files the chunk state
// lists, numbered per archive file from their read start offset; the index-free reader
// returns header and data in two calls with the tag's offset. A tag cut by the end of a
// chunk file is held and joined with the residual bytes that the next chunk's open reads.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/TlByteOrder.h"
#include "tests/support/ReaderFixture.h"
#include "tests/support/LogCapture.h"

using vh::test::HostHeader;
using vh::test::LogContains;
using vh::test::ReaderMidChunkTest;
using vh::test::StreamBuilder;
using vh::test::TagOptions;

namespace {

const int kWholeAfA = 61;
const int kWholeAfB = 62;
const int kWholeTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

class WholeChunkRead : public ReaderMidChunkTest {
protected:
    // What the next chunk's open does with a cut tag: reads the residual bytes (the
    // start of `next`) into the held area behind the held bytes.
    void ReadResidualFrom(const std::vector<char>& next) {
        ASSERT_GE(mover->m_partialBytesRead, 0);
        std::memcpy(mover->m_pReadDiscardBuffer + mover->m_partialBytesRead, next.data(),
                    static_cast<size_t>(mover->m_residualBytesToRead));
    }
};

// Only listed archive files come back; tags up to the read start offset are dropped;
// sequence numbers start at 0 from there; the chunk ends with end set and 0 bytes.
TEST_F(WholeChunkRead, ReadChunkReturnsListedTagsFromTheirStartOffset) {
    StreamBuilder b(kWholeAfA);
    b.Data(100, 1).ArchiveFile(kWholeAfB).Data(50, 2).ArchiveFile(kWholeAfA).Data(200, 3).Data(300, 4);
    std::vector<char> bytes = OnMedia(b);
    Part a{kWholeAfA, 0, 3 * kWholeTagHdr + 600};
    a.readStartOffset = kWholeTagHdr + 100;  // the first tag of A ends there
    LoadChunk(bytes, {a}, kWholeAfA);
    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;

    std::vector<char> buffer(65536);
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> seqs;
    for (;;) {
        DMReadParams params;
        bool end = false;
        ASSERT_EQ(0, mover->ReadChunk(buffer.data(), params, end));
        if (end) {
            EXPECT_EQ(0, params.physicalBytesRead);
            break;
        }
        _PIPE_LINE_TAG_HEADER h = HostHeader(buffer.data());
        EXPECT_EQ(static_cast<uint32_t>(kWholeAfA), h.afile_id);
        EXPECT_EQ(static_cast<int>(kWholeTagHdr + h.buf_size), params.physicalBytesRead);
        sizes.push_back(h.buf_size);
        seqs.push_back(h.seq_no);
    }
    EXPECT_EQ((std::vector<uint32_t>{200, 300}), sizes);
    EXPECT_EQ((std::vector<uint64_t>{0, 1}), seqs);
    EXPECT_TRUE(LogContains("Reached the AuxCopy Read Start Physical Offset for archiveFileId [61]"));
    EXPECT_TRUE(mover->IsEndOfChunkReached()) << "B's tags count in the chunk's read counter";
}

// A tag without an archive file id takes the lone archive file's id; in a multiplexed
// chunk it is an error.
TEST_F(WholeChunkRead, ZeroArchiveFileIdTakesTheLoneArchiveFile) {
    for (bool multiplexed : {false, true}) {
        SCOPED_TRACE(multiplexed ? "multiplexed" : "one archive file");
        MakeMover();
        PrepareReader();
        TagOptions zero;
        zero.afileId = 0;
        StreamBuilder b(kWholeAfA);
        b.Data(10, 1, zero);
        std::vector<char> bytes = OnMedia(b);
        std::vector<Part> parts = {{kWholeAfA, 0, static_cast<int64_t>(bytes.size())}};
        if (multiplexed) parts.push_back({kWholeAfB, 0, 0});
        LoadChunk(bytes, parts, kWholeAfA);
        std::vector<char> buffer(65536);
        DMReadParams params;
        bool end = false;
        if (multiplexed) {
            EXPECT_EQ(-1, mover->ReadChunk(buffer.data(), params, end));
            EXPECT_TRUE(LogContains("Read a tag header with arch file id = 0 in a multiplexed chunk"));
        } else {
            ASSERT_EQ(0, mover->ReadChunk(buffer.data(), params, end));
            EXPECT_EQ(static_cast<uint32_t>(kWholeAfA), HostHeader(buffer.data()).afile_id);
            EXPECT_EQ(kWholeAfA, params.archFileId);
        }
    }
}

// A tag cut by the end of the chunk during an auxiliary copy: the call ends the chunk
// with 0 bytes and holds what arrived; after the next chunk's open has read the rest,
// the joined tag comes back as header and data of the right sizes. Cuts inside the
// header and inside the data.
TEST_F(WholeChunkRead, TagCutByTheChunkEndIsJoined) {
    StreamBuilder b(kWholeAfA);
    b.Data(100, 1).Data(1000, 2);
    const std::vector<char> whole = OnMedia(b);
    const size_t second = kWholeTagHdr + 100;
    for (size_t cutInTag : {static_cast<size_t>(40), static_cast<size_t>(kWholeTagHdr + 300)}) {
        SCOPED_TRACE(cutInTag);
        MakeMover();
        PrepareReader();
        mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        std::vector<char> first(whole.begin(), whole.begin() + static_cast<long>(second + cutInTag));
        std::vector<char> rest(whole.begin() + static_cast<long>(second + cutInTag), whole.end());
        Part a{kWholeAfA, 0, static_cast<int64_t>(whole.size())};
        LoadChunk(first, {a}, kWholeAfA, 77, static_cast<int64_t>(whole.size()));

        std::vector<char> buffer(65536);
        DMReadParams params;
        bool end = false;
        ASSERT_EQ(0, mover->ReadChunk(buffer.data(), params, end));
        ASSERT_FALSE(end);
        ASSERT_EQ(0, mover->ReadChunk(buffer.data(), params, end));
        ASSERT_TRUE(end);
        EXPECT_EQ(0, params.physicalBytesRead);
        EXPECT_EQ(static_cast<int>(cutInTag), mover->m_partialBytesRead);
        // The residual bytes are the rest of what was being read: the header, or the data.
        const size_t residual =
            cutInTag < static_cast<size_t>(kWholeTagHdr) ? kWholeTagHdr - cutInTag : kWholeTagHdr + 1000 - cutInTag;
        EXPECT_EQ(static_cast<int>(residual), mover->m_residualBytesToRead);
        ReadResidualFrom(rest);
        // The next chunk's record starts where the cut is in the archive file.
        const int64_t before = Record(kWholeAfA).PhysicalReadOffset;
        mover->m_chunkInfo.getArchFilePtrFromMap(kWholeAfA)->PhysicalReadOffset =
            before + static_cast<int64_t>(cutInTag);

        if (cutInTag < static_cast<size_t>(kWholeTagHdr)) {
            // The header call returns the whole header; the data then lies whole in the
            // next chunk, read by the next call there.
            DMReadParams h;
            h.readTagHeader = true;
            h.physicalBytesToBeRead = kWholeTagHdr;
            ASSERT_EQ(0, mover->ReadChunk(buffer.data(), h, end));
            EXPECT_EQ(kWholeTagHdr, h.physicalBytesRead);
            EXPECT_EQ(0, std::memcmp(buffer.data(), whole.data() + second, kWholeTagHdr));
            continue;
        }
        DMReadParams h;
        h.readTagHeader = true;
        h.physicalBytesToBeRead = kWholeTagHdr;
        ASSERT_EQ(0, mover->ReadChunk(buffer.data(), h, end));
        DMReadParams d;
        d.readTagHeader = false;
        d.physicalBytesToBeRead = 1000;
        ASSERT_EQ(0, mover->ReadChunk(buffer.data() + kWholeTagHdr, d, end));
        EXPECT_EQ(1000, d.physicalBytesRead);
        EXPECT_EQ(kWholeAfA, d.archFileId);
        EXPECT_EQ(1000u, HostHeader(buffer.data()).buf_size);
        EXPECT_EQ(0, std::memcmp(buffer.data() + kWholeTagHdr, whole.data() + second + kWholeTagHdr, 1000));
        EXPECT_EQ(-1, mover->m_partialBytesRead) << "nothing is held once the tag is handed out";
        EXPECT_EQ(before + kWholeTagHdr + 1000, Record(kWholeAfA).PhysicalReadOffset)
            << "the whole tag beyond where it began";
    }
}

// Asking for more than is held, or calling without held bytes, fails.
TEST_F(WholeChunkRead, PartialBytesMisuseFails) {
    std::vector<char> buffer(65536);
    DMReadParams params;
    bool end = false;
    unsigned long long off = 0;
    EXPECT_EQ(-1, mover->ProcessPartialBytes(buffer.data(), params, end, off));
    EXPECT_TRUE(LogContains("Invalide function call: ProcessPartialBytes()"));

    StreamBuilder b(kWholeAfA);
    b.Data(10, 1);
    std::vector<char> tag = OnMedia(b);
    ASSERT_EQ(0, mover->UndoReadTagHeader(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(tag.data())));
    params.readTagHeader = true;
    params.physicalBytesToBeRead = kWholeTagHdr + 10 + 1;
    EXPECT_EQ(-1, mover->ProcessPartialBytes(buffer.data(), params, end, off));
}

// A header put back with UndoReadTagHeader is what the next 96-byte read returns.
TEST_F(WholeChunkRead, UndoneHeaderIsReadAgain) {
    StreamBuilder b(kWholeAfA);
    b.Data(10, 1).Data(20, 2);
    std::vector<char> bytes = OnMedia(b);
    LoadChunk(bytes, {{kWholeAfA, 0, static_cast<int64_t>(bytes.size())}}, kWholeAfA);
    ASSERT_EQ(0, mover->UndoReadTagHeader(reinterpret_cast<_PIPE_LINE_TAG_HEADER*>(bytes.data() + kWholeTagHdr + 10)));
    EXPECT_EQ(20, mover->m_residualBytesToRead);
    std::vector<char> buffer(65536);
    DMReadParams params;
    params.readTagHeader = true;
    params.physicalBytesToBeRead = kWholeTagHdr;
    bool end = false;
    ASSERT_EQ(0, mover->ReadChunk(buffer.data(), params, end));
    EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + kWholeTagHdr + 10, kWholeTagHdr));
}

// The index-free reader: header, then data, of listed archive files only; the data
// call reports the same tag offset as its header call.
TEST_F(WholeChunkRead, IndexFreeRestoreReturnsHeaderThenData) {
    StreamBuilder b(kWholeAfA);
    b.Data(100, 1).ArchiveFile(kWholeAfB).Data(70, 2).ArchiveFile(kWholeAfA).Data(200, 3);
    std::vector<char> bytes = OnMedia(b);
    LoadChunk(bytes, {{kWholeAfA, 5000, 2 * kWholeTagHdr + 300}}, kWholeAfA);

    std::vector<char> buffer(65536);
    std::vector<unsigned long long> offsets;
    for (size_t want : {static_cast<size_t>(100), static_cast<size_t>(200)}) {
        DMReadParams h;
        h.readTagHeader = true;
        bool end = false;
        unsigned long long headerOffset = 0;
        ASSERT_EQ(0, mover->ReadChunkForIndexFreeRestore(buffer.data(), h, end, headerOffset));
        ASSERT_FALSE(end);
        EXPECT_EQ(kWholeTagHdr, h.physicalBytesRead);
        EXPECT_EQ(kWholeAfA, h.archFileId);
        ASSERT_EQ(want, HostHeader(buffer.data()).buf_size);

        DMReadParams d;
        d.readTagHeader = false;
        d.physicalBytesToBeRead = static_cast<int>(want);
        unsigned long long dataOffset = 1;
        ASSERT_EQ(0, mover->ReadChunkForIndexFreeRestore(buffer.data() + kWholeTagHdr, d, end, dataOffset));
        EXPECT_EQ(static_cast<int>(want), d.physicalBytesRead);
        EXPECT_EQ(headerOffset, dataOffset);
        offsets.push_back(headerOffset);
    }
    EXPECT_EQ((std::vector<unsigned long long>{5000, 5000 + kWholeTagHdr + 100}), offsets);
    DMReadParams h;
    h.readTagHeader = true;
    bool end = false;
    unsigned long long off = 0;
    ASSERT_EQ(0, mover->ReadChunkForIndexFreeRestore(buffer.data(), h, end, off));
    EXPECT_TRUE(end);
}

// Data sizes in headers read by the whole-chunk readers are bounded as on restore.
TEST_F(WholeChunkRead, OversizedTagFailsBothReaders) {
    for (bool indexFree : {false, true}) {
        SCOPED_TRACE(indexFree ? "index-free" : "ReadChunk");
        MakeMover();
        PrepareReader();
        StreamBuilder b(kWholeAfA);
        b.Data(10, 1);
        std::vector<char> bytes = OnMedia(b);
        bytes.resize(bytes.size() + 70000, 'x');
        TlStoreBE32(&bytes[offsetof(_PIPE_LINE_TAG_HEADER, stored_size)], 0x00100000);
        LoadChunk(bytes, {{kWholeAfA, 0, static_cast<int64_t>(bytes.size())}}, kWholeAfA);
        std::vector<char> buffer(65536);
        DMReadParams params;
        params.readTagHeader = true;
        bool end = false;
        unsigned long long off = 0;
        const int rc = indexFree ? mover->ReadChunkForIndexFreeRestore(buffer.data(), params, end, off)
                                 : mover->ReadChunk(buffer.data(), params, end);
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(30017, mover->getErrorCode());
        EXPECT_TRUE(mover->IsChunkCorrupted());
    }
}

}  // namespace
