// The backup write path on a mover mid-chunk: the staging buffer and its block writes,
// the checks and changes a tag header gets on its way to media, dropped and skipped
// tags, counted bytes, CRC on media, encrypted file headers, the restart offset and the
// failures that stop a job.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/AfKeys.h"
#include "DataMover2/DataMoverBase.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/Tlc.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/TestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::BuiltTag;
using vh::test::LogContains;
using vh::test::StreamBuilder;
using vh::test::TagOptions;
using vh::test::TestMedia;
using vh::test::TestMover;

namespace {

// Staging buffer and media block have this same size, so a full buffer makes exactly one block
// write. Sizes in the tests follow from the 96-byte tag header: a tag with 10 bytes of data takes
// 106.
constexpr int kBlock = 65536;
constexpr int kAf = 41;
// Lives in the same chunk as kAf, so a test can show that sizes and flags kept for one archive
// file leave the other's alone.
constexpr int kOtherAf = 42;

// The in-memory medium with the room it reports and its flush answer under control.
class WriteMedia : public TestMedia {
public:
    explicit WriteMedia(_JobContext* ctx) : TestMedia(ctx) {}
    // Far more room than the tests write, so lack of space does not disturb them.
    long long remaining = 1LL << 40;
    bool flushBuffer = true;
    long long GetRemainingSpace() override { return remaining; }
    bool shouldFlushBuffer() override { return flushBuffer; }
    // Needs an entry in files, which SetUp pushes. The reference is to the medium's own string, so
    // it shows later writes too and ends with the medium.
    const std::string& OnMedia() const { return files[0].bytes; }
};

// Gives a single tag an archive file id other than the StreamBuilder's. With 0 the tag names no
// archive file, and the mover has to supply the id.
TagOptions ForArchiveFile(int32_t afId) {
    TagOptions o;
    o.afileId = afId;
    return o;
}

// A mover whose lazy archive-file creation (the auxiliary-copy writer's) a test decides.
class WriteMover : public TestMover {
public:
    // While this is false the real LazyCreate runs. Once it is true, nothing is created: the id is
    // recorded and lazyCreateResult returned, which is enough for a write because SetUp has
    // already put both archive files in the chunk.
    bool lazyCreateTakesOver = false;
    int lazyCreateResult = 0;
    // Ids in the order LazyCreate was asked for them, repeats included.
    std::vector<int> lazyCreated;
    int LazyCreate(const int& afId, _JobContext* ctx) override {
        if (!lazyCreateTakesOver) return TestMover::LazyCreate(afId, ctx);
        lazyCreated.push_back(afId);
        return lazyCreateResult;
    }
};

// A mover in write mode, mid-chunk: a staging buffer of one 64 KB block, a chunk in the
// CREATED state holding archive files kAf and kOtherAf, and an in-memory medium.
class WritePathTest : public vh::test::MoverSiteTest {
protected:
    // Puts the mover into mid-chunk state field by field instead of through Init, so buffer, block
    // size, chunk limit and medium have to agree with one another here.
    void SetUp() override {
        MoverSiteTest::SetUp();
        vh::clk::SetScale(0);
        mover.reset(new WriteMover);
        ASSERT_TRUE(mover->CreateJobClient());
        mover->m_jobContext.jobId = kJobId;
        media = new WriteMedia(&mover->m_jobContext);
        media->SetVolBlockSize(kBlock);
        // Writes go to the file with index `writing`. It is 0 here because OnMedia() reads file 0.
        media->files.push_back(TestMedia::MediaFile());
        media->writing = 0;
        // The mover owns the medium from here on; `media` is only a second pointer to it, for
        // scripting answers and reading counters.
        mover->m_MediaObject = media;
        mover->m_eMode = DM_MODE_WRITE;
        mover->m_blockSize = kBlock;
        // The mover owns this array too. It must come from new[], since a test that takes it away
        // releases it with delete[].
        mover->m_pWriteBuffer = new char[kBlock];
        mover->m_nWriteBufferSize = kBlock;
        // The encryption tests depend on this 2: it is the first part of the key cache lookup and
        // appears in the message about missing keys.
        mover->m_chunkInfo.setQuenfieldId(2);
        // A limit of 1 TiB keeps the chunk from closing for its size in the middle of a test.
        mover->m_chunkInfo.setMaxChunkSize(1LL << 40);
        mover->m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CREATED);
        AddArchiveFile(kAf);
        AddArchiveFile(kOtherAf);
    }
    void TearDown() override {
        // The mover goes first, while the site it works against still stands. It takes the medium
        // with it, so `media` must not be used after this.
        mover.reset();
        // Undoes the SetScale(0) of SetUp, which is not part of the mover and would otherwise
        // carry over to the next test.
        vh::clk::Reset();
        MoverSiteTest::TearDown();
    }

    void AddArchiveFile(int id) { ASSERT_TRUE(mover->TrackArchiveFile(id, kJobId)); }
    // Returns a copy, so call it again after each write to see new counts. An id that is not in
    // the chunk fails the test, but a default record still comes back.
    CDMArchFileInfo Record(int id) {
        CDMArchFileInfo r;
        EXPECT_TRUE(mover->m_chunkInfo.getArchFileInfoFromMap(id, r));
        return r;
    }

    // The buffer is handed over writable and the mover may change the tag headers in it. A test
    // that needs the bytes as sent should take a copy first.
    int WritePLB(std::vector<char>& buffer, int afId = kAf, int copyId = 0) {
        unsigned long long unusedBytes = 0;
        int unusedFlags = 0;
        return mover->WritePipeLineBuffer(copyId, afId, buffer.data(), static_cast<int>(buffer.size()), chunkClosed,
                                          unusedBytes, unusedFlags, nullptr);
    }

    // What went to media and what waits in the staging buffer, in order.
    std::string Written() const {
        // Joining both parts hides the block boundary: after 65600 bytes, 65536 come from the
        // medium and 64 from the staging buffer, and a tag split between them is whole again. The
        // staging buffer must not be null.
        return media->OnMedia() + std::string(mover->m_pWriteBuffer, static_cast<size_t>(mover->m_writeOffset));
    }
    // The tags of Written(), headers in host order.
    std::vector<BuiltTag> WrittenTags() const {
        // Use this before a flush, not after one: the flush fills the block with plain characters
        // that are not tags, and the walk would run into them.
        const std::string bytes = Written();
        std::vector<BuiltTag> tags;
        const int n = vh::test::WalkConcatenatedTags(
            bytes.data(), bytes.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                BuiltTag t;
                t.header = h;
                t.data.assign(data, data + TagDataSize(h));
                tags.push_back(t);
                return true;
            });
        EXPECT_EQ(static_cast<int>(tags.size()), n) << "the written bytes are whole tags";
        return tags;
    }
    // Resets the three fields that a failure leaves behind. Without it the next write fails at
    // once, whatever its input, and a table of cases would stop testing after its first refusal.
    // Sizes and staged bytes stay, so the callers compare with a value taken before the write.
    void ClearError() {
        mover->m_bErrorOccured = false;
        mover->setErrorCode(0);
        mover->m_nPendingReason = 0;
    }

    std::unique_ptr<WriteMover> mover;
    WriteMedia* media = nullptr;  // owned by the mover
    bool chunkClosed = false;
};

// ---------------------------------------------------------------------------------
// Staging buffer

TEST_F(WritePathTest, StagingBufferGoesToMediaBlockByBlockAndFlushFillsWithZeroCharacters) {
    StreamBuilder sb(kAf);
    // Each tag takes 96 + 4 = 100 bytes, so 656 of them make 65600, one block plus 64 bytes. The
    // last tag starts at 65500: 36 of its bytes end the first block and 64 begin the next.
    for (int i = 0; i < 656; ++i) sb.Data(4, static_cast<uint32_t>(i));
    std::vector<char> buffer = sb.Buffer();
    ASSERT_EQ(65600u, buffer.size());

    ASSERT_EQ(0, WritePLB(buffer));
    EXPECT_EQ(1, media->writeCalls);
    EXPECT_EQ(static_cast<size_t>(kBlock), media->OnMedia().size());
    EXPECT_EQ(64, mover->m_writeOffset);
    EXPECT_EQ(0, mover->m_nFlushedOffset);
    EXPECT_EQ(kBlock - 64, mover->GetFreeSpaceinStagingBuffer());
    EXPECT_EQ(65600, mover->m_chunkInfo.getTotalPhysicalSize());
    // Logical size counts the data alone, 2624 bytes; physical size adds the 656 headers.
    EXPECT_EQ(656 * 4, mover->m_chunkInfo.getTotalLogicalSize());
    EXPECT_EQ(65600, Record(kAf).PhysicalSizeInChunk);

    // Blocks go to media whole, so the 64 waiting bytes are topped up with 65472 fill characters
    // and written as a second block.
    ASSERT_EQ(0, mover->FlushDataBuffer());
    EXPECT_EQ(2, media->writeCalls);
    const std::string& onMedia = media->OnMedia();
    ASSERT_EQ(static_cast<size_t>(2 * kBlock), onMedia.size());
    // The tags exactly as sent, then the fill of the last block.
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), onMedia.substr(0, buffer.size()));
    // The fill is the character '0', not the zero byte.
    EXPECT_EQ(std::string(kBlock - 64, '0'), onMedia.substr(kBlock + 64));
    EXPECT_EQ(0, mover->m_writeOffset);
    EXPECT_EQ(0, mover->m_nFlushedOffset);
}

TEST_F(WritePathTest, FlushWritesNothingWhenEmptyOrWhenTheMediaSaysNot) {
    // With nothing staged, a flush succeeds without a media write; otherwise it would put a block
    // of pure fill on the medium.
    EXPECT_EQ(0, mover->FlushDataBuffer());
    EXPECT_EQ(0, media->writeCalls);

    std::vector<char> buffer = StreamBuilder(kAf).Data(10).Buffer();
    ASSERT_EQ(0, WritePLB(buffer));
    media->flushBuffer = false;
    // The medium may decline a flush. That counts as success, and the 106 bytes stay staged for a
    // later one, so a return of 0 does not prove that the data reached media.
    EXPECT_EQ(0, mover->FlushDataBuffer());
    EXPECT_TRUE(LogContains("buffer is NOT flushed"));
    EXPECT_EQ(0, media->writeCalls);
    EXPECT_EQ(106, mover->m_writeOffset);

    media->flushBuffer = true;
    delete[] mover->m_pWriteBuffer;
    // Set to null after the release so that the mover does not free the array a second time. The
    // 106 bytes are still counted as staged, which makes the missing buffer an error here rather
    // than an empty flush.
    mover->m_pWriteBuffer = nullptr;
    EXPECT_EQ(-1, mover->FlushDataBuffer());
    EXPECT_TRUE(LogContains("WriteBuffer is NULL"));
}

TEST_F(WritePathTest, FlushFailureOfTheBlockWriteFails) {
    std::vector<char> buffer = StreamBuilder(kAf).Data(10).Buffer();
    ASSERT_EQ(0, WritePLB(buffer));
    // Scripted only after the write: those 106 bytes do not fill a block, so the first media
    // write, and the one that takes this answer, is the flush's.
    media->writeScript.push_back([](const char*, long, int*) { return -1L; });
    EXPECT_EQ(-1, mover->FlushDataBuffer());
    EXPECT_TRUE(LogContains("Failed to Flush data buffer for MediaGroup="));
}

TEST_F(WritePathTest, MediaWriteOutsideWriteModeTouchesNeitherBufferNorMedia) {
    for (int mode : {DM_MODE_READ, DM_MODE_NONE}) {
        SCOPED_TRACE(mode);
        mover->m_eMode = mode;
        // Without this the second mode could pass on the line logged for the first.
        vh::test::ClearCapturedLog();
        // A whole block, which in write mode would go to the medium at once; a missing mode check
        // would therefore show in writeCalls as well.
        const char bytes[kBlock] = {};
        EXPECT_EQ(-1, mover->MediaWrite(bytes, kBlock, DM_DATA_TYPE_PIPELINE_DATA));
        EXPECT_TRUE(LogContains("OOOOPPSSSSSSS....We are trying to write to the tape during READ..Exiting "));
        EXPECT_EQ(0, mover->m_writeOffset);
        EXPECT_EQ(0, media->writeCalls);
    }
}

TEST_F(WritePathTest, MediaWriteOfSeveralBlocksAtOnceWritesEachWholeBlock) {
    std::vector<char> bytes(3 * kBlock + 10);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    // The return value is the number of bytes taken, staged ones included: 196618 bytes give three
    // block writes and leave 10 in the staging buffer.
    EXPECT_EQ(static_cast<int>(bytes.size()),
              mover->MediaWrite(bytes.data(), static_cast<int>(bytes.size()), DM_DATA_TYPE_PIPELINE_DATA));
    EXPECT_EQ(3, media->writeCalls);
    EXPECT_EQ(10, mover->m_writeOffset);
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), Written());
}

// A disk that is full in mid-chunk (error 767) fails the job: the error number, its
// event as pending reason, and every later call fails at once.
TEST_F(WritePathTest, BlockWriteFailureInMidChunkFailsTheJobWithTheMediaError) {
    // This tag takes 40096 bytes and stays staged. The second brings the sum to 80192, crosses
    // 65536 and so triggers the block write that fails.
    std::vector<char> first = StreamBuilder(kAf).Data(40000).Buffer();
    ASSERT_EQ(0, WritePLB(first));
    WriteMedia* m = media;
    media->writeScript.push_back([m](const char*, long, int*) {
        // The medium's last error has to be set before the -1 is returned, because the mover takes
        // the job's error number from it.
        m->MediaFSSetLastError(767);
        return -1L;
    });
    std::vector<char> second = StreamBuilder(kAf, 1).Data(40000).Buffer();
    EXPECT_EQ(-1, WritePLB(second));
    EXPECT_EQ(767, mover->getErrorCode());
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(767), mover->m_nPendingReason);
    EXPECT_FALSE(mover->IsValid());
    EXPECT_TRUE(LogContains("Failed to write data for archiveFile 41"));
    // Checks that the reason also reached the job at the site and was not just kept in the mover's
    // own field.
    const std::vector<int> codes = PendingCodes(kJobId);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(767), codes.back());
    EXPECT_EQ(40096, mover->m_chunkInfo.getTotalPhysicalSize()) << "only the first tag counts";

    std::vector<char> third = StreamBuilder(kAf, 2).Data(10).Buffer();
    EXPECT_EQ(-1, WritePLB(third));
    EXPECT_TRUE(LogContains("has already encountered an error"));
}

// ---------------------------------------------------------------------------------
// Tags of a pipeline buffer

TEST_F(WritePathTest, ChainedTagsAreWrittenInOrderAndNextOffsetZeroEndsTheBuffer) {
    StreamBuilder sb(kAf);
    sb.Data(100, 1).Text("second").Data(300, 3);
    std::vector<char> buffer = sb.Buffer();
    // Bytes behind the last tag (next_offset 0) are not a tag of this buffer.
    std::vector<char> extra = StreamBuilder(kAf, 9).Data(50).Buffer();
    // The appended bytes are a well-formed tag, so a write path that went by the buffer's length
    // instead of next_offset would write a fourth tag.
    buffer.insert(buffer.end(), extra.begin(), extra.end());

    ASSERT_EQ(0, WritePLB(buffer));
    const std::vector<BuiltTag> tags = WrittenTags();
    ASSERT_EQ(3u, tags.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sb.Tags()[i].data, tags[i].data) << i;
        EXPECT_EQ(sb.Tags()[i].header.seq_no, tags[i].header.seq_no) << i;
    }
    EXPECT_EQ(static_cast<int64_t>(sb.PhysicalSize()), mover->m_chunkInfo.getTotalPhysicalSize());
    EXPECT_EQ(static_cast<int64_t>(sb.LogicalSize()), mover->m_chunkInfo.getTotalLogicalSize());
    EXPECT_EQ(DM_UNINITIALIZED, mover->m_eState) << "the state before the call is back";
}

TEST_F(WritePathTest, TagSizeLimitIsHeaderPlusDataOf65536) {
    // With the 96-byte header, 65440 bytes of data give 65536 and just fit, while 65441 give 65537
    // and do not. The last two rows put the same limit on stored_size, although buf_size is only
    // 10.
    struct Case {
        uint32_t dataBytes;
        bool hasStored;
        uint32_t stored;
        bool accepted;
    } const cases[] = {
        {65440, false, 0, true},
        {65441, false, 0, false},
        {10, true, 65440, true},
        {10, true, 65441, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataBytes + c.stored);
        ClearError();
        TagOptions o;
        o.hasStoredSize = c.hasStored;
        o.storedSize = c.stored;
        // The data is made as long as stored_size claims, so the buffer really holds what the
        // header promises and just buf_size is patched below.
        std::vector<char> buffer = StreamBuilder(kAf).Data(c.hasStored ? c.stored : c.dataBytes, 0, o).Buffer();
        if (c.hasStored) {
            // buf_size stays as the pipeline produced it; stored_size counts.
            const uint32_t bufSize = htonl(c.dataBytes);
            std::memcpy(buffer.data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_size), &bufSize, 4);
        }
        // Accepted cases add to the same chunk, so each case measures its own growth and not the
        // total.
        const int64_t before = mover->m_chunkInfo.getTotalPhysicalSize();
        if (c.accepted) {
            EXPECT_EQ(0, WritePLB(buffer));
            EXPECT_EQ(before + static_cast<int64_t>(buffer.size()), mover->m_chunkInfo.getTotalPhysicalSize());
        } else {
            EXPECT_EQ(-1, WritePLB(buffer));
            EXPECT_EQ(30018, mover->getErrorCode());
            EXPECT_EQ(0x2800001D, mover->m_nPendingReason);
            EXPECT_FALSE(mover->IsValid());
            EXPECT_TRUE(LogContains("has invalid buffer size["));
            // A refused tag must not be counted, or the chunk's size would run ahead of what was
            // written.
            EXPECT_EQ(before, mover->m_chunkInfo.getTotalPhysicalSize());
        }
    }
}

// A header that claims more data than a tag may hold is refused before the CRC or the
// file-header handling read a byte of that data: the buffer here holds the header only.
TEST_F(WritePathTest, OversizedTagIsRefusedBeforeItsDataIsRead) {
    mover->m_bCrc32OnMedia = true;
    // The two large values catch a sum done in 32 bits: 0xFFFFFFC0 + 96 wraps round to 32 and
    // 0xFFFFFFFF + 96 to 95, both of which would look like small, valid tags.
    for (uint32_t storedSize : {1000000u, 0xFFFFFFC0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(storedSize);
        ClearError();
        _PIPE_LINE_TAG_HEADER h{};
        std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
        h.buf_type = PL_FS_HDR;
        // Small on purpose: the refusal has to come from stored_size, since buf_size alone would
        // pass.
        h.buf_size = 16;
        h.stored_size = storedSize;
        h.afile_id = kAf;
        h.compenc = 0x10000;  // encrypted: the header would be decrypted
        _PIPE_LINE_TAG_HEADER net;
        // Swapping byte order is its own inverse, so the function that reads headers from the
        // network also turns this host-order header into the form sent.
        ASSERT_EQ(0, convertFromntohTagHeader(&net, &h));
        std::vector<char> buffer(sizeof net);  // exactly the header: ASan catches any read beyond
        std::memcpy(buffer.data(), &net, sizeof net);

        EXPECT_EQ(-1, WritePLB(buffer));
        EXPECT_EQ(30018, mover->getErrorCode());
        EXPECT_EQ(0x2800001D, mover->m_nPendingReason);
        // The mover stores a CRC in the caller's buffer, so a zero here shows that the size check
        // came first.
        EXPECT_EQ(0u, StoredTagCrc32(buffer.data())) << "no CRC was computed";
        EXPECT_FALSE(mover->m_afKeys) << "no key was asked for";
    }
    // Write is a separate entry point and has to hold the same limit itself, here with a plain
    // data tag.
    _PIPE_LINE_TAG_HEADER h{};
    std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    h.buf_type = PL_DATA;
    h.stored_size = 0xFFFFFFC0u;
    _PIPE_LINE_TAG_HEADER net;
    ASSERT_EQ(0, convertFromntohTagHeader(&net, &h));
    ClearError();
    int afId = kAf;
    DMDataWritten written;
    int unused = 0;
    EXPECT_EQ(-1, mover->Write(afId, reinterpret_cast<const char*>(&net), chunkClosed, written, 0, unused, nullptr));
    EXPECT_EQ(30018, mover->getErrorCode());
    EXPECT_EQ(0, media->writeCalls);
    // Neither part of the test may have staged a byte: the refusal comes before any copying.
    EXPECT_EQ(0, mover->m_writeOffset);
}

TEST_F(WritePathTest, TagThatDoesNotConvertFailsWithItsText) {
    std::vector<char> buffer = StreamBuilder(kAf).Data(10).Buffer();
    // Copies seven letters and their terminating zero over the start of the header. The zero is
    // where the error text below stops quoting.
    std::memcpy(buffer.data(), "BADHDR1", 8);
    EXPECT_EQ(-1, WritePLB(buffer));
    EXPECT_EQ(30017, mover->getErrorCode());
    EXPECT_EQ(0x2800001C, mover->m_nPendingReason);
    EXPECT_STREQ(
        "**ERROR** DataMoverBase::WritePipeLineBuffer: Failed to convert the tag header to Host byte order. Tag "
        "header got = BADHDR1",
        mover->getErrorString());
    EXPECT_EQ(0, mover->m_writeOffset);

    // The reader's direction reports its own reason.
    _PIPE_LINE_TAG_HEADER out;
    _PIPE_LINE_TAG_HEADER in{};
    std::memcpy(&in, "NOTATAG", 8);
    EXPECT_EQ(-1, mover->DmConvertFromNtoHTagHeader(&out, &in, 2, "Reader", kAf));
    EXPECT_EQ(0x28000020, mover->m_nPendingReason);
    EXPECT_TRUE(LogContains("The current Read offset into the chunk Physical 0 Logical 0 "));

    // The bytes that came are any bytes at all: the text carries them escaped, so that
    // printed or logged it cannot clear a screen or break a line.
    const struct {
        const char* got;
        // Printable characters stay as they are, newline and carriage return are shown by their
        // letter, and other bytes as two upper-case hex digits. In the second row the literal is
        // split because the compiler would otherwise read the 0 of "0m" as part of the hex escape
        // before it.
        const char* shown;
    } damaged[] = {
        {"\x1b[2J\nX", "\\x1B[2J\\nX"},
        {"T\xff\x9b" "0m\r", "T\\xFF\\x9B0m\\r"},
    };
    for (const auto& d : damaged) {
        SCOPED_TRACE(d.shown);
        ClearError();
        // Zeroed first, so the quoted text ends where the damaged bytes end.
        _PIPE_LINE_TAG_HEADER bad{};
        std::memcpy(&bad, d.got, std::strlen(d.got));
        EXPECT_EQ(-1, mover->DmConvertFromNtoHTagHeader(&out, &bad, 2, "Reader", kAf));
        EXPECT_EQ("**ERROR** Reader: Failed to convert the tag header to Host byte order. Tag header got = " +
                      std::string(d.shown),
                  mover->getErrorString());
    }
}

// A next_offset that does not point behind its own tag would write the same bytes
// again (or for ever): it is refused.
TEST_F(WritePathTest, NextOffsetThatPointsBackIsRefused) {
    // Both tags are 106 bytes long, so the second starts at 106. An offset of 50 points into the
    // first tag, and 106 points the second tag at itself, which would loop without end.
    for (uint32_t back : {0u, 50u, 106u}) {
        SCOPED_TRACE(back);
        ClearError();
        StreamBuilder sb(kAf);
        sb.Data(10).Data(10);
        std::vector<char> buffer = sb.Buffer();
        // The second tag (at offset 106) points at `back`.
        const uint32_t net = htonl(back);
        // The buffer is already serialised, so the patched value must be in network order.
        std::memcpy(buffer.data() + 106 + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), &net, 4);
        if (back == 0) {
            EXPECT_EQ(0, WritePLB(buffer)) << "0 ends the buffer";
            continue;
        }
        EXPECT_EQ(-1, WritePLB(buffer));
        EXPECT_EQ(30017, mover->getErrorCode());
        EXPECT_EQ(0x2800001C, mover->m_nPendingReason);
    }
}

TEST_F(WritePathTest, MissingArchiveFileIdIsFilledAndAnotherOneIsRefused) {
    // The tag carries id 0, and the id given with the call is written into its header, so that a
    // reader of the medium can tell whose data it is.
    std::vector<char> buffer = StreamBuilder(kAf).Data(10, 0, ForArchiveFile(0)).Buffer();
    ASSERT_EQ(0, WritePLB(buffer));
    std::vector<BuiltTag> tags = WrittenTags();
    ASSERT_EQ(1u, tags.size());
    EXPECT_EQ(static_cast<uint32_t>(kAf), tags[0].header.afile_id);
    EXPECT_EQ(106, Record(kAf).PhysicalSizeInChunk);

    // A tag of another archive file of the chunk, given under kAf.
    std::vector<char> other = StreamBuilder(kOtherAf).Data(10).Buffer();
    // Being in the chunk is not enough: the tag's id must match the id of the call. Otherwise its
    // bytes would be counted for archive file 41 while the header says 42.
    EXPECT_EQ(-1, WritePLB(other, kAf));
    EXPECT_EQ(30019, mover->getErrorCode());
    EXPECT_EQ(0x2800001E, mover->m_nPendingReason);
    EXPECT_TRUE(LogContains("**ERROR**** Invalid Archive File 42 write to media, Expected archive file Id 41"));
    EXPECT_EQ(0, Record(kOtherAf).PhysicalSizeInChunk);
}

TEST_F(WritePathTest, ArchiveFileNotInTheChunkFailsWithoutStoppingTheMover) {
    // Tag and call agree on 77, so the mismatch check passes and the failure comes from the chunk
    // having no record of that archive file.
    std::vector<char> buffer = StreamBuilder(77).Data(10).Buffer();
    EXPECT_EQ(-1, WritePLB(buffer, 77));
    EXPECT_TRUE(LogContains("Unable to get archive file object for afid [77]"));
    // The mover stays usable after this failure, which is why the next write works without
    // ClearError().
    EXPECT_TRUE(mover->IsValid());
    std::vector<char> good = StreamBuilder(kAf).Data(10).Buffer();
    EXPECT_EQ(0, WritePLB(good));
}

TEST_F(WritePathTest, SignatureTagsAreDroppedAndNotCounted) {
    StreamBuilder sb(kAf);
    // The signature tags stand between two data tags, so dropping them must not break the walk to
    // the tag behind them.
    sb.Data(10, 1).Tag(PL_FS_SIGNATURE, std::vector<char>(20, 's')).Tag(PL_FS_SIGNATURE_2, std::vector<char>(30, 't'))
        .Data(10, 2);
    std::vector<char> buffer = sb.Buffer();
    ASSERT_EQ(0, WritePLB(buffer));
    const std::vector<BuiltTag> tags = WrittenTags();
    ASSERT_EQ(2u, tags.size());
    EXPECT_EQ(PL_DATA, tags[0].header.buf_type);
    EXPECT_EQ(PL_DATA, tags[1].header.buf_type);
    // The dropped tags would have added 116 and 126 bytes; the total stays at the two data tags'
    // 212.
    EXPECT_EQ(2 * 106, mover->m_chunkInfo.getTotalPhysicalSize());
}

// A file header whose flags ask to skip data: it and the tags of its archive file are
// dropped until a file header without the flag, across pipeline buffers; other archive
// files are not affected.
TEST_F(WritePathTest, SkipDataFileHeaderDropsItsArchiveFilesTagsUntilTheNextFileHeader) {
    StreamBuilder sb(kAf);
    // Tags by index: 0 is the header that asks to skip, 1 and 3 are kAf data dropped because of
    // it, 2 belongs to kOtherAf and passes, 4 is the header that ends the skipping, 5 is its data.
    // Tags 2, 4 and 5 remain.
    sb.FileHeader(ZN_FH_FLAG_SKIP_DATA, 0, "skipped").Data(100, 1).ArchiveFile(kOtherAf).Data(20, 2)
        .ArchiveFile(kAf).Data(100, 3).FileHeader(0, 0, "kept").Data(50, 4);
    // One buffer per tag, so the skipping has to survive from call to call. It is kept in the
    // archive file's record, not in the call.
    for (std::vector<char>& buffer : sb.TagBuffers()) {
        // The builder's buffers are in network order, so the id must be converted before it is
        // used as the call's argument.
        const int afId = static_cast<int>(ntohl(reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data())->afile_id));
        ASSERT_EQ(0, WritePLB(buffer, afId));
    }
    const std::vector<BuiltTag> tags = WrittenTags();
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(static_cast<uint32_t>(kOtherAf), tags[0].header.afile_id);
    EXPECT_EQ(PL_FS_HDR, tags[1].header.buf_type);
    EXPECT_EQ(sb.Tags()[5].data, tags[2].data);
    EXPECT_FALSE(Record(kAf).SkipDataFlag);
    EXPECT_EQ(static_cast<int64_t>(sb.Tags()[4].PhysicalSize() + sb.Tags()[5].PhysicalSize()),
              Record(kAf).PhysicalSizeInChunk);
}

TEST_F(WritePathTest, FileHeaderAttributesDecideWhetherDataCountsAsUncompressed) {
    struct Case {
        // Any of the bits 0x4, 0x200 and 0x800 turns counting off; 0x1 and 0x400 leave it on.
        uint32_t attr;
        bool counted;
    } const cases[] = {{0, true}, {0x4, false}, {0x200, false}, {0x800, false}, {0x1, true}, {0x400, true}};
    // Runs across the cases because they share one record, whose uncompressed size only grows.
    int64_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr);
        std::vector<char> buffer = StreamBuilder(kAf).FileHeader(0, c.attr).Data(1000).Buffer();
        ASSERT_EQ(0, WritePLB(buffer));
        if (c.counted) expected += 1000;
        // A counted case adds exactly 1000: the file header's own bytes are not uncompressed data.
        EXPECT_EQ(expected, Record(kAf).UncompSizeInChunk);
        EXPECT_EQ(c.counted, Record(kAf).CountedDataFlag);
    }
    // A database header counts again.
    std::vector<char> buffer = StreamBuilder(kAf).FileHeader(0, 0x4).Tag(PL_SQL_DB_HDR, {'d'}).Data(10).Buffer();
    ASSERT_EQ(0, WritePLB(buffer));
    EXPECT_TRUE(Record(kAf).CountedDataFlag);
    // The 0x4 header switched counting off and the database header switched it on again, so just
    // the 10 data bytes behind it are added.
    EXPECT_EQ(expected + 10, Record(kAf).UncompSizeInChunk);
}

TEST_F(WritePathTest, UncompressedBytesCountOnlyForDataTypesOfACountedArchiveFile) {
    // A new record counts by default; the other one has to be switched off by hand.
    CDMArchFileInfo counted;
    CDMArchFileInfo notCounted;
    notCounted.CountedDataFlag = false;
    // For these types the given size comes back unchanged, but only if the record counts. For the
    // types in the second loop the answer is 0 even then, so both conditions have to hold.
    const unsigned int countedTypes[] = {0x2, 0x81, 0x82, 0x86, 0x8D, 0x95, 0x9F, 0x122, 0x13A, 0x142, 0x145, 0x146, 0x147};
    for (unsigned int type : countedTypes) {
        EXPECT_EQ(500u, mover->GetUncompressedBytesForTagHdr(type, 500, &counted)) << std::hex << type;
        EXPECT_EQ(0u, mover->GetUncompressedBytesForTagHdr(type, 500, &notCounted)) << std::hex << type;
    }
    for (unsigned int type : {0x80u, 0x98u, 0x9Du, 0x12Du, 0x140u, 0x1u}) {
        EXPECT_EQ(0u, mover->GetUncompressedBytesForTagHdr(type, 500, &counted)) << std::hex << type;
    }
}

TEST_F(WritePathTest, CrcOnMediaIsStoredInEachWrittenHeader) {
    // The first round writes three tags without a CRC and the second three with one, all into the
    // same stream. The walk below tells them apart by position.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        mover->m_bCrc32OnMedia = on;
        std::vector<char> buffer = StreamBuilder(kAf).Data(333, 5).Data(1, 6).Data(0, 7).Buffer();
        ASSERT_EQ(0, WritePLB(buffer));
    }
    const std::string bytes = Written();
    size_t pos = 0;
    int n = 0;
    // Walks the raw bytes instead of using WrittenTags(), because the CRC functions want the
    // header in network order, as it is on media.
    while (pos < bytes.size()) {
        const char* h = bytes.data() + pos;
        const uint32_t size = TagDataSizeNBO(h);
        if (n >= 3) {
            EXPECT_EQ(0, CalcAndCheckCrc32(h, nullptr, true)) << n;
            if (size > 0) {
                // Asked only of tags with data; no particular value is expected for the empty one.
                EXPECT_NE(0u, StoredTagCrc32(h)) << n;
            }
        } else {
            EXPECT_EQ(0u, StoredTagCrc32(h)) << n;
        }
        pos += PIPE_LINE_TAG_HEADER_SIZE + size;
        ++n;
    }
    // Makes sure that the loop saw both rounds and did not pass by checking too few tags.
    EXPECT_EQ(6, n);
}

TEST_F(WritePathTest, RestartOffsetIsKeptForAnArchiveFileOfTheChunk) {
    EXPECT_EQ(0, mover->setRestartOffset(kAf, 123456789LL, nullptr));
    EXPECT_EQ(123456789LL, Record(kAf).RestartOffset);

    // An offset for an archive file outside the chunk has no record to go to, so the call fails
    // instead of dropping it silently.
    EXPECT_EQ(-1, mover->setRestartOffset(77, 5, nullptr));
    EXPECT_TRUE(LogContains("Failed to set the restart offset for archive fileId= 77"));

    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    EXPECT_EQ(0, mover->setRestartOffset(kAf, 5, nullptr));
    EXPECT_EQ(123456789LL, Record(kAf).RestartOffset) << "an auxiliary-copy writer stores nothing";
}

// A pad tag from the pipeline is never written as it came: a plain mover ignores it,
// an auxiliary-copy writer pads the staging buffer to the end of the block instead.
TEST_F(WritePathTest, PadTagFromThePipelineIsReplacedByTheMoversOwnPadding) {
    std::vector<char> buffer = StreamBuilder(kAf).Data(100, 1).Pad(500).Data(10, 2).Buffer();
    ASSERT_EQ(0, WritePLB(buffer));
    std::vector<BuiltTag> tags = WrittenTags();
    ASSERT_EQ(2u, tags.size());
    EXPECT_EQ(PL_DATA, tags[1].header.buf_type);
    // Only the data tags count, 196 + 106 = 302 bytes; the ignored pad leaves no trace in the
    // size.
    EXPECT_EQ(196 + 106, mover->m_chunkInfo.getTotalPhysicalSize());

    mover->m_bAuxCopyWriter = true;
    // The 500 asked for here has no influence on the result: the mover works out the length from
    // the room left in the block.
    std::vector<char> pad = StreamBuilder(kAf, 3).Pad(500).Buffer();
    ASSERT_EQ(0, WritePLB(pad));
    EXPECT_EQ(0, mover->m_writeOffset) << "the block was filled and written";
    ASSERT_EQ(1, media->writeCalls);
    EXPECT_EQ(static_cast<size_t>(kBlock), media->OnMedia().size());
    _PIPE_LINE_TAG_HEADER net;
    // The pad follows the 302 bytes already staged. Its header takes 96, so 65536 - 302 - 96 =
    // 65138 bytes of padding end exactly at the block's end.
    std::memcpy(&net, media->OnMedia().data() + 196 + 106, sizeof net);
    EXPECT_EQ(PL_SDM_PADDING, ntohl(net.buf_type));
    EXPECT_EQ(static_cast<uint32_t>(kBlock - 196 - 106 - 96), ntohl(net.buf_size));
    // This padding is a tag of its own and counts towards the chunk's physical size, which
    // therefore comes to a whole block.
    EXPECT_EQ(kBlock, mover->m_chunkInfo.getTotalPhysicalSize());
}

// An auxiliary-copy writer creates each archive file on its first tag and writes the
// tag under the tag's own archive file; a failed creation fails the call only.
TEST_F(WritePathTest, AuxiliaryCopyWriterCreatesArchiveFilesLazilyAndWritesUnderTheTagsId) {
    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    mover->lazyCreateTakesOver = true;
    StreamBuilder sb(kAf);
    sb.Data(10, 1).ArchiveFile(kOtherAf).Data(20, 2);
    std::vector<char> buffer = sb.Buffer();
    // The second tag belongs to another archive file than the call names. An ordinary writer
    // refuses that with 30019; this one follows the tag's id.
    ASSERT_EQ(0, WritePLB(buffer, kAf));
    EXPECT_EQ((std::vector<int>{kAf, kOtherAf}), mover->lazyCreated);
    EXPECT_EQ(106, Record(kAf).PhysicalSizeInChunk);
    EXPECT_EQ(116, Record(kOtherAf).PhysicalSizeInChunk);

    // Write takes the id by reference and may change it, so a caller has to pass a variable and
    // read it back.
    int afId = kAf;
    DMDataWritten written;
    int unused = 0;
    std::vector<char> one = StreamBuilder(kOtherAf, 5).Data(30).Buffer();
    ASSERT_EQ(0, mover->Write(afId, one.data(), chunkClosed, written, 0, unused, nullptr));
    EXPECT_EQ(kOtherAf, afId) << "the caller learns the tag's archive file";

    // kAf has been through LazyCreate before, yet the next write asks again and fails on the
    // answer. LazyCreate must therefore cope with archive files that already exist.
    mover->lazyCreateResult = -1;
    std::vector<char> more = StreamBuilder(kAf, 9).Data(10).Buffer();
    EXPECT_EQ(-1, WritePLB(more, kAf));
    EXPECT_EQ(30022, mover->getErrorCode());
    EXPECT_TRUE(LogContains("Failed to create archive file 41 for Aux Copy Write"));
    EXPECT_TRUE(mover->IsValid()) << "the mover goes on";
}

// ---------------------------------------------------------------------------------
// Write: one tag

TEST_F(WritePathTest, WriteStoresOneTagAndReportsItsBytes) {
    StreamBuilder sb(kAf);
    // The first tag names no archive file and points on to a second one, so the test sees both
    // header fields that Write has to settle.
    sb.Data(200, 1, ForArchiveFile(0)).Data(10, 2);
    std::vector<char> buffer = sb.Buffer();  // the first tag's next_offset points on
    int afId = kAf;
    DMDataWritten written;
    int unused = 0;
    ASSERT_EQ(0, mover->Write(afId, buffer.data(), chunkClosed, written, 0, unused, nullptr));
    EXPECT_FALSE(chunkClosed);
    EXPECT_EQ(296, written.physicalBytesWritten);
    EXPECT_EQ(200, written.logicalBytesWritten);
    const std::vector<BuiltTag> tags = WrittenTags();
    ASSERT_EQ(1u, tags.size());
    // Write takes one tag per call and ignores what follows it. The link is cleared because the
    // next tag on media need not be the one from this buffer.
    EXPECT_EQ(0u, tags[0].header.next_offset);
    EXPECT_EQ(static_cast<uint32_t>(kAf), tags[0].header.afile_id);
    EXPECT_EQ(296, Record(kAf).PhysicalSizeInChunk);
    EXPECT_EQ(200, Record(kAf).UncompSizeInChunk);

    // A pad tag is written but has no logical bytes.
    std::vector<char> pad = StreamBuilder(kAf).Pad(32).Buffer();
    // Unlike WritePipeLineBuffer, which drops or replaces pad tags, Write stores this one as
    // given: 96 + 32 = 128 bytes.
    ASSERT_EQ(0, mover->Write(afId, pad.data(), chunkClosed, written, 0, unused, nullptr));
    // The report covers this call alone; the 296 bytes of the first are not added in.
    EXPECT_EQ(128, written.physicalBytesWritten);
    EXPECT_EQ(0, written.logicalBytesWritten);
    EXPECT_EQ(200, mover->m_chunkInfo.getTotalLogicalSize());

    int missing = 77;
    std::vector<char> other = StreamBuilder(77).Data(10).Buffer();
    // For an archive file outside the chunk, Write leaves an error number and a pending reason.
    EXPECT_EQ(-1, mover->Write(missing, other.data(), chunkClosed, written, 0, unused, nullptr));
    EXPECT_EQ(30019, mover->getErrorCode());
    EXPECT_EQ(0x2800001E, mover->m_nPendingReason);
    EXPECT_TRUE(LogContains("**ERROR** Invalid Archive File 77, chunk info does not contain this archive file Id"));
}

TEST_F(WritePathTest, WriteWithoutMediaObjectFailsTheJob) {
    mover->DestroyMediaObject();
    // The medium is gone along with the mover's object, so the fixture's pointer is cleared.
    // OnMedia() and Written() cannot be used after this.
    media = nullptr;
    std::vector<char> buffer = StreamBuilder(kAf).Data(10).Buffer();
    int afId = kAf;
    DMDataWritten written;
    int unused = 0;
    EXPECT_EQ(-1, mover->Write(afId, buffer.data(), chunkClosed, written, 0, unused, nullptr));
    EXPECT_EQ(DM_ERR_NO_MEDIA_OBJECT, mover->getErrorCode());
    EXPECT_FALSE(mover->IsValid());
    EXPECT_TRUE(LogContains("The media object is NULL"));
}

// ---------------------------------------------------------------------------------
// Encrypted file headers

class WritePathKeysTest : public WritePathTest {
protected:
    // The same 32 bytes, the length of an AES-256 key, are stored for the mover by GiveKey and
    // used for encrypting in EncryptedFileHeader. The mover can read the header only if it
    // recovers exactly this key.
    static constexpr unsigned char kKey[32] = {1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

    // Stores the key the way the mover expects to find it: encrypted with the network password,
    // wrapped, then written as hex. The mover has to undo these steps in reverse, so the order
    // matters.
    void GiveKey(int64_t afId) {
        const std::string password = ArchiveManagerDS::getNetworkPassword();
        ASSERT_FALSE(password.empty());
        const std::string wrapped =
            Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(kKey, sizeof(kKey)), password.c_str())));
        site->SetArchiveFileKey(afId, 0, Tlc::CIPHER_AES_256, 32, wrapped);
    }

    // A file-header tag whose data are encrypted with kKey, as a client sends it.
    static std::vector<char> EncryptedFileHeader(uint64_t flags) {
        TagOptions o;
        o.compenc = 0x30000;
        StreamBuilder sb(kAf);
        sb.FileHeader(flags, 0, "secret", o);
        BuiltTag tag = sb.Tags()[0];
        // The parameters must be set before encrypting, because the cipher run below uses them and
        // the receiver takes them from the header to decrypt.
        for (int i = 0; i < 8; ++i) tag.header.enc_param[i] = static_cast<unsigned char>(0xA0 + i);
        for (int i = 0; i < 4; ++i) tag.header.enc_param2[i] = static_cast<unsigned char>(0xB0 + i);
        TlcBlockCipher* c = Tlc::createCipher(Tlc::CIPHER_AES_256);
        c->setKey(TlcBucket(kKey, sizeof(kKey)));
        // Encryption keeps the length, so the sizes already in the header remain right.
        std::vector<char> enc(tag.data.size());
        Tlc::encryptTagData(tag.data.data(), enc.data(), static_cast<unsigned int>(enc.size()), tag.header.enc_param2,
                            tag.header.enc_param, c);
        // createCipher hands the cipher over to the caller, who has to delete it.
        delete c;
        tag.data = enc;
        // Serialised anew from the changed tag, since the builder's own buffer still holds the
        // plain data.
        return StreamBuilder::Serialize(tag, 0);
    }
};

// The array is used through its address, which before C++17 needs this definition outside the
// class.
constexpr unsigned char WritePathKeysTest::kKey[32];

TEST_F(WritePathKeysTest, EncryptedFileHeaderIsReadThroughItsKeyAndWrittenAsReceived) {
    GiveKey(kAf);
    std::vector<char> skip = EncryptedFileHeader(ZN_FH_FLAG_SKIP_DATA);
    // The skip flag lies inside the encrypted data, so dropping the tag proves that the header was
    // decrypted.
    ASSERT_EQ(0, WritePLB(skip));
    EXPECT_TRUE(Record(kAf).SkipDataFlag);
    EXPECT_EQ(0, mover->m_chunkInfo.getTotalPhysicalSize());

    std::vector<char> keep = EncryptedFileHeader(0);
    // Copied before the write, so the comparison is with what was sent and not with what the mover
    // may have changed in the buffer.
    const std::vector<char> sent = keep;
    ASSERT_EQ(0, WritePLB(keep));
    EXPECT_FALSE(Record(kAf).SkipDataFlag);
    EXPECT_EQ(std::string(sent.data(), sent.size()), Written()) << "the tag reaches media encrypted, unchanged";
    ASSERT_TRUE(mover->m_afKeys);
    // Two headers of one archive file leave a single cache entry: the second uses the key fetched
    // for the first.
    EXPECT_EQ(1u, mover->m_afKeys->CachedEntries());
    // A cipher that was not given back would keep its entry in use. The lookup is by the chunk's
    // 2, copy 0 and the archive file.
    EXPECT_EQ(0u, mover->m_afKeys->UseCount(2, 0, kAf)) << "the cipher was given back";
}

TEST_F(WritePathKeysTest, FileHeaderWithoutKeysFailsTheCallButNotTheMover) {
    std::vector<char> header = EncryptedFileHeader(0);
    // No key was stored for this archive file. The mover cannot tell whether the header asks to
    // skip data, so it refuses the tag before staging a byte.
    EXPECT_EQ(-1, WritePLB(header));
    EXPECT_TRUE(LogContains("Failed to decrypt fs hdr."));
    EXPECT_TRUE(LogContains("Cannot get encryption keys for QfId [2]"));
    EXPECT_TRUE(mover->IsValid());
    EXPECT_EQ(0, mover->m_writeOffset);

    std::vector<char> data = StreamBuilder(kAf).Data(10).Buffer();
    // Plain data needs no key, and the failed header left no error standing, so this write
    // succeeds without ClearError().
    EXPECT_EQ(0, WritePLB(data));
}

// ---------------------------------------------------------------------------------
// Silo volume size

TEST_F(WritePathTest, SiloVolumeSizeLimitCountsChunkAndVolumeLessSecondaryObjects) {
    mover->m_bSingleInstanced = true;
    mover->m_bSiloFlag2 = true;
    // Single instancing and the first flag are not enough; the check applies once the second flag
    // is set too.
    EXPECT_FALSE(mover->ShouldCheckDedupVolSizeForSilo());
    mover->m_bSiloFlag4 = true;
    EXPECT_TRUE(mover->ShouldCheckDedupVolSizeForSilo());

    mover->m_llMaxDedupVolSizeForSilo = 1000;
    // Puts 600 bytes in the chunk, the part that is added to the volume's initial size below.
    ASSERT_TRUE(mover->m_chunkInfo.incrementSize(kAf, 600, 0, 0, false, false));
    struct Case {
        int64_t initial;
        bool reached;
    } const cases[] = {{-1, false}, {399, false}, {400, true}, {10000, true}};
    // With a limit of 1000, an initial 399 gives 999 and stays below, while 400 gives exactly 1000
    // and already counts as reached.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initial);
        mover->m_llSiloInitialVolSize = c.initial;
        // Starts as the wrong answer, so a call that returned 0 without setting it would fail the
        // test.
        bool reached = !c.reached;
        EXPECT_EQ(0, mover->IsMaxVolumeSizeReachedForSilo(reached));
        EXPECT_EQ(c.reached, reached);
    }
    // With no archive files left in the chunk, the size of the secondary objects cannot be found,
    // and the call reports an error instead of an answer.
    mover->m_chunkInfo.DeleteAllArchFilesFromMap();
    bool reached = true;
    EXPECT_EQ(-1, mover->IsMaxVolumeSizeReachedForSilo(reached));
    EXPECT_TRUE(LogContains("Failed to get Dedup Secondary Objects Size from Chunk Info Object"));
}

// The numbers a sender gives its tags are held at write to the rule every reader holds
// them to within a chunk: each archive file's numbered tags rise, gaps allowed, and 0 (a
// tag nobody numbered, or numbering started again) counts from 0 again. A stream the
// readers would refuse is refused here, naming the tag, before the tag is written; one
// they read is written whole. Each case through one pipeline buffer, a buffer per tag,
// and Write, which takes one tag a call.

struct NumberedTag {
    int af;
    uint64_t seq;
};

// One row of the table: the tags in sending order and what should become of them.
struct NumberCase {
    const char* name;
    std::vector<NumberedTag> tags;
    int refused;  // index of the tag refused; -1: none
    // The number of the same archive file's previous tag, which the error text must quote. Rows
    // without a refusal leave it at 0, and it is not looked at.
    uint64_t after = 0;
};

// googletest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

// The order must match the names in NumberCaseName, which uses the value as an index.
enum class WriteEntryPoint { OneBuffer, BufferPerTag, WriteCall };

// Builds names such as RepeatedWriteCall. googletest accepts letters, digits and underscores here
// and needs each name to be unique.
std::string NumberCaseName(const ::testing::TestParamInfo<std::tuple<NumberCase, WriteEntryPoint>>& info) {
    static const char* const kEntries[] = {"OneBuffer", "BufferPerTag", "WriteCall"};
    return std::string(std::get<0>(info.param).name) + kEntries[static_cast<int>(std::get<1>(info.param))];
}

class WrittenTagNumbers : public WritePathTest,
                          public ::testing::WithParamInterface<std::tuple<NumberCase, WriteEntryPoint>> {};

TEST_P(WrittenTagNumbers, NumbersTheReadersRefuseFailTheWriteNamingTheTag) {
    const NumberCase& c = std::get<0>(GetParam());
    const WriteEntryPoint entry = std::get<1>(GetParam());
    for (const NumberedTag& t : c.tags) {
        // A pipeline buffer carries one archive file's tags: such a case is not made for it.
        ASSERT_FALSE(entry == WriteEntryPoint::OneBuffer && t.af != kAf) << "a buffer of two archive files";
    }
    StreamBuilder sb(kAf);
    uint32_t seed = 1;
    for (const NumberedTag& t : c.tags) {
        TagOptions o = ForArchiveFile(t.af);
        // Overrides the builder's own numbering, which would not produce the repeats and steps
        // back that the cases need.
        o.hasSeqNo = true;
        o.seqNo = t.seq;
        // Each tag takes 396 bytes and no case has more than five, so everything stays in the
        // staging buffer and WrittenTags() finds whole tags.
        sb.Data(300, seed++, o);
    }
    int rc = 0;
    size_t sent = 0;
    if (entry == WriteEntryPoint::OneBuffer) {
        std::vector<char> buffer = sb.Buffer();
        rc = WritePLB(buffer);
    } else {
        for (std::vector<char> one : sb.TagBuffers()) {
            int afId = c.tags[sent].af;
            ++sent;
            if (entry == WriteEntryPoint::BufferPerTag) {
                rc = WritePLB(one, afId);
            } else {
                DMDataWritten written;
                int flags = 0;
                rc = mover->Write(afId, one.data(), chunkClosed, written, 0, flags, nullptr);
            }
            // Stops at the first refusal: a later call would meet the error left standing, and its
            // result would say nothing about the numbering.
            if (rc != 0) break;
        }
    }
    const std::vector<BuiltTag> written = WrittenTags();
    if (c.refused < 0) {
        ASSERT_EQ(0, rc) << mover->getErrorString();
        ASSERT_EQ(c.tags.size(), written.size());
        return;
    }
    ASSERT_EQ(-1, rc) << "the tag numbered " << c.tags[c.refused].seq << " was taken";
    EXPECT_EQ(30017, mover->getErrorCode());
    // A pipeline buffer's failure leaves the job the reason its error number maps to.
    if (entry == WriteEntryPoint::WriteCall) {
        EXPECT_EQ(0x2800001C, mover->m_nPendingReason);
    }
    const std::string text = mover->getErrorString();
    EXPECT_NE(std::string::npos, text.find("the tag numbered " + std::to_string(c.tags[c.refused].seq) +
                                           " of archive file " + std::to_string(c.tags[c.refused].af)))
        << text;
    EXPECT_NE(std::string::npos, text.find("follows its tag numbered " + std::to_string(c.after))) << text;
    // The tags before it went to media; it did not, nor anything after it.
    ASSERT_EQ(static_cast<size_t>(c.refused), written.size());
    for (size_t k = 0; k < written.size(); ++k) EXPECT_EQ(c.tags[k].seq, written[k].header.seq_no);
}

// Every case through every entry point, but for those of two archive files through one
// pipeline buffer, which carries one archive file's tags: such a row could only be
// skipped, and a skip in the suite is kept to mean something missing on the machine.
std::vector<std::tuple<NumberCase, WriteEntryPoint>> WrittenTagNumberRows() {
    // In Swapped, 11 comes after 12, so index 2 is refused and 12 quoted. In
    // SwappedAcrossAnotherArchiveFile, kAf's 4 is held against its own 5 and not against the 7
    // between them. EachArchiveFileItsOwnCount passes only because the two counts are separate: 7,
    // 8 and 2, 3.
    const NumberCase cases[] = {
        NumberCase{"NumberedFromZero", {{kAf, 0}, {kAf, 1}, {kAf, 2}, {kAf, 3}}, -1},
        NumberCase{"StartingAboveZero", {{kAf, 57}, {kAf, 58}, {kAf, 59}}, -1},
        NumberCase{"NobodyNumbered", {{kAf, 0}, {kAf, 0}, {kAf, 0}}, -1},
        NumberCase{"Gaps", {{kAf, 4}, {kAf, 6}, {kAf, 9}}, -1},
        NumberCase{"StartedAgainAtZero", {{kAf, 5}, {kAf, 6}, {kAf, 0}, {kAf, 1}, {kAf, 2}}, -1},
        NumberCase{"EachArchiveFileItsOwnCount", {{kAf, 7}, {kOtherAf, 2}, {kAf, 8}, {kOtherAf, 3}}, -1},
        NumberCase{"Swapped", {{kAf, 10}, {kAf, 12}, {kAf, 11}, {kAf, 13}}, 2, 12},
        NumberCase{"Repeated", {{kAf, 10}, {kAf, 11}, {kAf, 11}, {kAf, 12}}, 2, 11},
        NumberCase{"StartedAgainAboveZero", {{kAf, 5}, {kAf, 6}, {kAf, 3}, {kAf, 4}}, 2, 6},
        NumberCase{"SwappedAcrossAnotherArchiveFile", {{kAf, 3}, {kOtherAf, 7}, {kAf, 5}, {kAf, 4}}, 3, 5},
        NumberCase{"OtherArchiveFileRepeated", {{kAf, 1}, {kOtherAf, 5}, {kAf, 2}, {kOtherAf, 5}}, 3, 5},
    };
    std::vector<std::tuple<NumberCase, WriteEntryPoint>> rows;
    // Three of the eleven cases use two archive files and go through two entry points, the other
    // eight through three, which makes 30 rows.
    for (const NumberCase& c : cases) {
        bool oneArchiveFile = true;
        for (const NumberedTag& t : c.tags) oneArchiveFile = oneArchiveFile && t.af == kAf;
        for (WriteEntryPoint entry :
             {WriteEntryPoint::OneBuffer, WriteEntryPoint::BufferPerTag, WriteEntryPoint::WriteCall}) {
            if (entry == WriteEntryPoint::OneBuffer && !oneArchiveFile) continue;
            rows.emplace_back(c, entry);
        }
    }
    return rows;
}

// The rows are built when the tests are registered, before any fixture exists, so
// WrittenTagNumberRows must not depend on a mover or a site.
INSTANTIATE_TEST_SUITE_P(Cases, WrittenTagNumbers, ::testing::ValuesIn(WrittenTagNumberRows()), NumberCaseName);

}  // namespace
