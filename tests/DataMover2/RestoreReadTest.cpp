// The restore read path inside one chunk: Read hands back the open archive file's tags
// as the backup wrote them (stamped with the chunk they came from), leaves out the tags of
// other archive files, checks the data's CRC, and fails loudly on damaged or cut chunks:
// a size read from media never sizes a read beyond one largest tag, and a chunk that ends
// before the archive file's part in it is an error, not the end of the restore.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/TlByteOrder.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/ReaderFixture.h"
#include "tests/support/LogCapture.h"

using vh::test::BuiltTag;
using vh::test::HostHeader;
using vh::test::LogContains;
using vh::test::ReaderMidChunkTest;
using vh::test::StreamBuilder;
using vh::test::TagOptions;

namespace {

const int kRestoredAf = 41;
const int kOther = 42;
const int kRestoreTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

// Each tag of the builder with its stored CRC, back to back.
std::vector<char> WithCrc(const StreamBuilder& b) {
    std::vector<char> out;
    for (const BuiltTag& t : b.Tags()) {
        std::vector<char> one = StreamBuilder::Serialize(t, 0);
        CalcAndStoreCrc32(one.data());
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

class RestoreRead : public ReaderMidChunkTest {
protected:
    // Loads the builder's tags as the only archive file of the chunk.
    void LoadSingle(const StreamBuilder& b) {
        std::vector<char> bytes = OnMedia(b);
        LoadChunk(bytes, {{kRestoredAf, 0, static_cast<int64_t>(bytes.size())}}, kRestoredAf);
    }
};

// Each tag comes back as it was written, one per call; only chunk_id (the chunk it came
// from, flag 0x40), flag 0x2 and next_offset differ. The logical position counts the data
// bytes of data tags only, as the backup did: no pad and no file header.
TEST_F(RestoreRead, TagsComeBackAsWrittenAndStamped) {
    TagOptions flagged;
    flagged.flags = PL_TAG_FLAG_CLEARED_ON_RESTORE | 0x1;
    StreamBuilder b(kRestoredAf);
    b.FileHeader(0, 0, "a.txt").Data(3000, 1, flagged).Pad(500).Text("tail");
    LoadSingle(b);

    int64_t logical = 0;
    for (const BuiltTag& want : b.Tags()) {
        std::vector<char> got;
        DMReadParams params;
        ASSERT_EQ(0, ReadTag(got, params));
        ASSERT_EQ(static_cast<int>(want.PhysicalSize()), params.physicalBytesRead);
        EXPECT_EQ(static_cast<int>(want.data.size()), params.logicalBytesRead);
        EXPECT_EQ(kRestoredAf, params.archFileId);

        _PIPE_LINE_TAG_HEADER h = HostHeader(got.data());
        EXPECT_EQ(77u, h.chunk_id);
        EXPECT_EQ((want.header.flags & ~PL_TAG_FLAG_CLEARED_ON_RESTORE) | PL_TAG_FLAG_CHUNK_ID_SET, h.flags);
        EXPECT_EQ(0u, h.next_offset);
        // Everything else of the header is what the backup wrote.
        std::vector<char> wire = StreamBuilder::Serialize(want, 0);
        for (size_t i = 0; i < static_cast<size_t>(kRestoreTagHdr); ++i) {
            if (i >= offsetof(_PIPE_LINE_TAG_HEADER, chunk_id) && i < offsetof(_PIPE_LINE_TAG_HEADER, seq_no)) continue;
            if (i >= offsetof(_PIPE_LINE_TAG_HEADER, flags) && i < offsetof(_PIPE_LINE_TAG_HEADER, flags) + 4) continue;
            EXPECT_EQ(wire[i], got[i]) << "header byte " << i;
        }
        EXPECT_EQ(0, std::memcmp(want.data.data(), got.data() + kRestoreTagHdr, want.data.size()));
        logical += static_cast<int64_t>(want.LogicalSize());  // data bytes, as the backup counted them
    }
    EXPECT_EQ(static_cast<int64_t>(b.PhysicalSize()), mover->GetCurrentArchiveFileOffset(false));
    EXPECT_EQ(logical, mover->GetCurrentArchiveFileOffset(true));
    EXPECT_TRUE(mover->IsEndOfChunkReached());
}

// In a multiplexed chunk only the open archive file's tags come back, in order, with or
// without their data; its read position moves only by its own tags.
TEST_F(RestoreRead, MultiplexedChunkReturnsOnlyTheOpenArchiveFile) {
    for (bool readData : {true, false}) {
        SCOPED_TRACE(readData ? "header and data" : "headers only");
        MakeMover();
        PrepareReader();
        StreamBuilder b(kRestoredAf);
        b.Data(100, 1).ArchiveFile(kOther).Data(700, 2).ArchiveFile(kRestoredAf).Data(200, 3);
        b.ArchiveFile(kOther).Data(50, 4).ArchiveFile(kRestoredAf).Data(300, 5);
        std::vector<char> bytes = OnMedia(b);
        const int64_t mine = 3 * kRestoreTagHdr + 600;
        LoadChunk(bytes, {{kRestoredAf, 1000, mine}, {kOther, 5000, 2 * kRestoreTagHdr + 750}}, kRestoredAf);

        std::vector<size_t> expected = {100, 200, 300};
        for (size_t i = 0; i < expected.size(); ++i) {
            std::vector<char> got;
            DMReadParams params;
            ASSERT_EQ(0, ReadTag(got, params, readData));
            _PIPE_LINE_TAG_HEADER h = HostHeader(got.data());
            EXPECT_EQ(static_cast<uint32_t>(kRestoredAf), h.afile_id);
            ASSERT_EQ(expected[i], h.buf_size);
            if (readData) {
                EXPECT_EQ(static_cast<int>(kRestoreTagHdr + expected[i]), params.physicalBytesRead);
                EXPECT_EQ(0, std::memcmp(got.data() + kRestoreTagHdr,
                                         StreamBuilder::PatternBytes(expected[i], 2 * i + 1).data(), expected[i]));
            } else {
                EXPECT_EQ(kRestoreTagHdr, params.physicalBytesRead);
                EXPECT_EQ(0, params.logicalBytesRead);
                DMReadParams data;
                data.readTagHeader = false;
                data.physicalBytesToBeRead = static_cast<int>(expected[i]);
                data.logicalBytesToBeRead = static_cast<int>(expected[i]);
                ASSERT_EQ(0, mover->Read(got.data() + kRestoreTagHdr, data, true));
                EXPECT_EQ(static_cast<int>(expected[i]), data.physicalBytesRead);
                EXPECT_EQ(0, std::memcmp(got.data() + kRestoreTagHdr,
                                         StreamBuilder::PatternBytes(expected[i], 2 * i + 1).data(), expected[i]));
            }
        }
        EXPECT_EQ(1000 + mine, Record(kRestoredAf).PhysicalReadOffset);
        EXPECT_EQ(600, Record(kRestoredAf).LogicalReadOffset);
        EXPECT_EQ(0, Record(kOther).PhysicalReadOffset - 5000) << "the other archive file was not read";
    }
}

// A tag without an archive file id belongs to the archive file being restored.
TEST_F(RestoreRead, TagWithoutArchiveFileIdCountsAsTheOpenOne) {
    TagOptions zero;
    zero.afileId = 0;
    StreamBuilder b(kRestoredAf);
    b.Data(64, 1, zero);
    LoadSingle(b);
    std::vector<char> got;
    DMReadParams params;
    ASSERT_EQ(0, ReadTag(got, params));
    EXPECT_EQ(kRestoreTagHdr + 64, params.physicalBytesRead);
    EXPECT_EQ(kRestoreTagHdr + 64, Record(kRestoredAf).PhysicalReadOffset);
}

// With CRCs on media, the data is checked against the CRC stored in its header: a good
// chunk reads whole, one altered byte is a verification failure that sticks.
TEST_F(RestoreRead, CrcOnMediaCatchesAnAlteredByte) {
    StreamBuilder b(kRestoredAf);
    b.Data(1000, 1).Data(2000, 2);
    std::vector<char> bytes = WithCrc(b);
    bytes[kRestoreTagHdr + 1000 + kRestoreTagHdr + 1234] ^= 0x10;  // in the second tag's data
    LoadChunk(bytes, {{kRestoredAf, 0, static_cast<int64_t>(bytes.size())}}, kRestoredAf);
    mover->m_bCrc32OnMedia = true;

    std::vector<char> got;
    DMReadParams params;
    ASSERT_EQ(0, ReadTag(got, params)) << "the first tag is intact";
    EXPECT_EQ(-1, ReadTag(got, params));
    EXPECT_EQ(-1, params.physicalBytesRead);
    EXPECT_EQ(30074, mover->getErrorCode());
    EXPECT_EQ(0x3E00058D, mover->m_nPendingReason);
    EXPECT_TRUE(mover->m_bErrorOccured);
    EXPECT_TRUE(mover->IsChunkCorrupted());
    EXPECT_TRUE(LogContains("CRC verification on the data failed."));
    EXPECT_TRUE(LogContains("Marked Job as verification Failed."));
    EXPECT_EQ(-1, ReadTag(got, params)) << "the failure sticks";
}

// Sizes in a tag header come from the media and are bounded before they size a read; a
// header that is not a tag header at all is a verification failure too.
TEST_F(RestoreRead, DamagedTagHeadersFailWithoutOverrun) {
    struct Case {
        const char* name;
        uint32_t storedSize;
        uint32_t bufSize;
        bool breakMagic;
    };
    const Case cases[] = {
        {"stored size beyond a tag", 65441, 10, false},
        {"huge stored size", 0x7FFFFFFFu, 10, false},
        {"huge buffer size", 0, 0xFFFFFFF0u, false},
        {"no tag magic", 0, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeMover();
        PrepareReader();
        StreamBuilder b(kRestoredAf);
        b.Data(10, 1);
        std::vector<char> bytes = OnMedia(b);
        bytes.resize(bytes.size() + 70000, 'x');
        TlStoreBE32(&bytes[offsetof(_PIPE_LINE_TAG_HEADER, stored_size)], c.storedSize);
        TlStoreBE32(&bytes[offsetof(_PIPE_LINE_TAG_HEADER, buf_size)], c.bufSize);
        if (c.breakMagic) bytes[0] = 'X';
        LoadChunk(bytes, {{kRestoredAf, 0, static_cast<int64_t>(bytes.size())}}, kRestoredAf);

        std::vector<char> got;
        DMReadParams params;
        EXPECT_EQ(-1, ReadTag(got, params));
        EXPECT_EQ(30017, mover->getErrorCode());
        EXPECT_EQ(0x28000020, mover->m_nPendingReason);
        EXPECT_TRUE(mover->IsChunkCorrupted());
        EXPECT_EQ(kRestoreTagHdr, static_cast<int>(mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()))
            << "no data was read for the bad header";
    }
}

// A chunk file shorter than the archive manager says fails the read, whether it is cut
// inside a tag or between two tags; the restore never ends short in silence.
TEST_F(RestoreRead, CutChunkFileIsAnError) {
    StreamBuilder b(kRestoredAf);
    b.Data(500, 1).Data(500, 2).Data(500, 3);
    const std::vector<char> whole = OnMedia(b);
    for (size_t cut :
         {static_cast<size_t>(2 * (kRestoreTagHdr + 500)), static_cast<size_t>(2 * (kRestoreTagHdr + 500) + 40),
          static_cast<size_t>(2 * (kRestoreTagHdr + 500) + kRestoreTagHdr + 100)}) {
        SCOPED_TRACE(cut);
        MakeMover();
        PrepareReader();
        std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
        LoadChunk(bytes, {{kRestoredAf, 0, static_cast<int64_t>(whole.size())}}, kRestoredAf, 77,
                  static_cast<int64_t>(whole.size()));
        std::vector<char> got;
        DMReadParams params;
        ASSERT_EQ(0, ReadTag(got, params));
        ASSERT_EQ(0, ReadTag(got, params));
        EXPECT_EQ(-1, ReadTag(got, params));
        EXPECT_EQ(-1, params.physicalBytesRead);
        EXPECT_EQ(2 * (kRestoreTagHdr + 500), Record(kRestoredAf).PhysicalReadOffset)
            << "positions stay at the last whole tag";
    }
}

// A failed media read takes the media object's error number and reports it; without
// retries allowed the read ends there.
TEST_F(RestoreRead, FailedMediaReadReportsTheMediaError) {
    StreamBuilder b(kRestoredAf);
    b.Data(100, 1);
    LoadSingle(b);
    mover->m_nMaxReadRetries = 0;
    media->readScript.push_back(-1);
    // Drop what the chunk open left buffered so that the next read goes to the media.
    MediaFSArchiveFileId_t id;
    id.type = 4;
    id.fileMark = static_cast<int64_t>(media->files.size()) - 1;
    id.formatVersion = 3;
    id.physicalSize = static_cast<int64_t>(b.PhysicalSize());
    ASSERT_EQ(0, media->Open(&id, false));

    std::vector<char> got;
    DMReadParams params;
    EXPECT_EQ(-1, ReadTag(got, params));
    EXPECT_EQ(979, mover->getErrorCode());
    EXPECT_TRUE(mover->m_bErrorOccured);
    EXPECT_TRUE(LogContains("Failed to read the Chunk Id = 77"));
}

// ReadOneTagHeaderAndData returns the size of header and data.
TEST_F(RestoreRead, OneTagHeaderAndData) {
    StreamBuilder b(kRestoredAf);
    b.Data(123, 1);
    LoadSingle(b);
    std::vector<char> buffer(65536);
    EXPECT_EQ(kRestoreTagHdr + 123, mover->ReadOneTagHeaderAndData(buffer.data()));
}

// ---------------------------------------------------------------------------------
// Seek inside the current chunk

// A physical seek to the start of a later tag reads the tags in between; the next Read
// returns the tag at the offset. An offset inside a tag fails with 30025.
TEST_F(RestoreRead, PhysicalSeekLandsOnTagStartsOnly) {
    StreamBuilder b(kRestoredAf);
    b.Data(100, 1, TagOptions()).Data(200, 2).Data(300, 3).ArchiveFile(kOther).Data(40, 9)
        .ArchiveFile(kRestoredAf).Data(400, 4);
    std::vector<char> bytes = OnMedia(b);
    LoadChunk(bytes, {{kRestoredAf, 0, 4 * kRestoreTagHdr + 1000}, {kOther, 0, kRestoreTagHdr + 40}}, kRestoredAf);

    ASSERT_EQ(0, mover->Seek(2 * kRestoreTagHdr + 300, false));
    std::vector<char> got;
    DMReadParams params;
    ASSERT_EQ(0, ReadTag(got, params));
    EXPECT_EQ(300u, HostHeader(got.data()).buf_size);

    EXPECT_EQ(-1, mover->Seek(3 * kRestoreTagHdr + 600 + 10, false)) << "inside the last tag";
    EXPECT_EQ(30025, mover->getErrorCode());
    EXPECT_EQ(0x2800001F, mover->m_nPendingReason);
    EXPECT_FALSE(mover->IsChunkCorrupted());
}

// A logical seek into the middle of a tag's data stops there: the next Read returns that
// whole tag, and the bytes before the offset are counted, not dropped. The replayed
// header is not counted twice, so the chunk's part still ends where it does.
TEST_F(RestoreRead, LogicalSeekIntoATagReturnsThatWholeTag) {
    StreamBuilder b(kRestoredAf);
    b.Data(1000, 1).Data(1000, 2).Data(1000, 3);
    std::vector<char> bytes = OnMedia(b);
    LoadChunk(bytes, {{kRestoredAf, 0, static_cast<int64_t>(bytes.size()), 0, 3000}}, kRestoredAf);

    ASSERT_EQ(0, mover->Seek(1500, true));
    EXPECT_EQ(500, mover->m_nSeekDiscardBytes);
    EXPECT_TRUE(LogContains("Seek discard bytes [500]"));
    std::vector<char> got;
    DMReadParams params;
    ASSERT_EQ(0, ReadTag(got, params));
    EXPECT_EQ(kRestoreTagHdr + 1000, params.physicalBytesRead);
    EXPECT_EQ(0, std::memcmp(got.data() + kRestoreTagHdr, StreamBuilder::PatternBytes(1000, 2).data(), 1000));
    ASSERT_EQ(0, ReadTag(got, params));
    EXPECT_EQ(0, std::memcmp(got.data() + kRestoreTagHdr, StreamBuilder::PatternBytes(1000, 3).data(), 1000));
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), Record(kRestoredAf).PhysicalReadOffset);
    EXPECT_TRUE(mover->IsEndOfChunkReached());
}

// While seeking no CRC test runs (the data read to skip is not handed out).
TEST_F(RestoreRead, SeekSkipsTheCrcCheck) {
    StreamBuilder b(kRestoredAf);
    b.Data(100, 1).Data(100, 2);
    std::vector<char> bytes = WithCrc(b);
    bytes[kRestoreTagHdr + 5] ^= 0x01;  // the first tag, which the seek passes over
    LoadChunk(bytes, {{kRestoredAf, 0, static_cast<int64_t>(bytes.size())}}, kRestoredAf);
    mover->m_bCrc32OnMedia = true;
    ASSERT_EQ(0, mover->Seek(kRestoreTagHdr + 100, false));
    std::vector<char> got;
    DMReadParams params;
    EXPECT_EQ(0, ReadTag(got, params));
}

// ---------------------------------------------------------------------------------
// Open

TEST_F(RestoreRead, OpenNeedsAMoverInitialisedForReading) {
    DMOpenArchiveParams p;
    p.archFileId = kRestoredAf;
    mover->m_eMode = DM_MODE_WRITE;
    EXPECT_EQ(5010, mover->Open(p));
    EXPECT_EQ(30006, mover->getErrorCode());
    EXPECT_EQ(0x28000015, mover->m_nPendingReason);
    EXPECT_TRUE(LogContains("**ERROR** Invalid Operation on Non Initialized object."));
}

// Open names the archive file and forgets the current chunk; no media access happens.
TEST_F(RestoreRead, OpenResetsTheChunk) {
    StreamBuilder b(kRestoredAf);
    b.Data(100, 1);
    LoadSingle(b);
    mover->SetState(DM_INITIALIZED);
    DMOpenArchiveParams p;
    p.archFileId = kOther;
    p.archiveGroupId = 5;
    p.copyId = 6;
    p.quenfieldId = 2;
    const size_t callsBefore = media->calls.size();
    ASSERT_EQ(0, mover->Open(p));
    EXPECT_EQ(kOther, mover->m_nOpenArchFileId);
    EXPECT_EQ(0, mover->GetChunkId());
    EXPECT_EQ(CHUNK_INFO_STATE_CLOSED, mover->m_chunkInfo.getChunkInfoState());
    EXPECT_EQ(6, mover->m_chunkInfo.getCopyId());
    EXPECT_EQ(5, mover->m_chunkInfo.getArchGroupid());
    EXPECT_EQ(0, Record(kRestoredAf).PhysicalSizeInChunk);
    EXPECT_EQ(callsBefore, media->calls.size());
}

}  // namespace
