// The deduplicating mover's write entry points and per-tag step: what is refused before
// anything reaches a block (access mode, pairs that are not where their buffer says,
// sizes, archive files the chunk does not hold) and the sticky failure after it; then
// the stream through the block ring into the chunk metadata file and its index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/TlByteOrder.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SourceDedupClient.h"
#include "tests/support/StreamBuilder.h"

using vh::test::DedupTestMover;
using vh::test::LogContains;
using vh::test::StreamBuilder;

namespace {

constexpr int kDedupWrittenAf = 41;

void PutNext(std::vector<char>& buffer, size_t pairOffset, uint32_t next) {
    const uint32_t net = htonl(next);
    std::memcpy(buffer.data() + pairOffset + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), &net, sizeof net);
}

class DedupMoverRefusalTest : public vh::test::DedupMoverTest {
protected:
    std::vector<int> PendingCodes() {
        std::vector<int> codes;
        for (const auto& p : site->PendingCauses(kJobId)) codes.push_back(p.code);
        return codes;
    }

    int WriteBuffer(DedupTestMover& mover, std::vector<char>& buffer, int length) {
        bool chunkClosed = false;
        unsigned long long offset = 0;
        int flags = 0;
        return mover.WritePipeLineBuffer(0, kDedupWrittenAf, buffer.data(), length, chunkClosed, offset, flags,
                                         nullptr);
    }
};

// ---------------------------------------------------------------------------------
// Access mode

TEST_F(DedupMoverRefusalTest, WriteToAReaderFails) {
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    std::vector<char> buffer = StreamBuilder(kDedupWrittenAf).Data(100).Buffer();
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kDedupWrittenAf;
    int flags = 0;
    EXPECT_EQ(-1, mover.Write(afId, buffer.data(), chunkClosed, written, 0, flags, nullptr));
    EXPECT_EQ(30006, mover.getErrorCode());
    EXPECT_TRUE(LogContains("is not open for writing"));
    EXPECT_THAT(PendingCodes(), ::testing::Contains(0x28000015));
    EXPECT_EQ(0, written.physicalBytesWritten);
    EXPECT_TRUE(mover.m_bErrorOccured);
    EXPECT_EQ(-1, WriteBuffer(mover, buffer, static_cast<int>(buffer.size())));
}

// ---------------------------------------------------------------------------------
// Write takes one pair

TEST_F(DedupMoverRefusalTest, WriteTakesOnlyTheFirstPairWhateverItsNextOffsetSays) {
    // Write ignores the next-pair offset (even one that points back), so only the
    // archive-file check fails here: no archive file was created.
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    std::vector<char> buffer = StreamBuilder(kDedupWrittenAf).Data(100, 1).Data(200, 2).Buffer();
    PutNext(buffer, 0, 0);
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kDedupWrittenAf;
    int flags = 0;
    EXPECT_EQ(-1, mover.Write(afId, buffer.data(), chunkClosed, written, 0, flags, nullptr));
    EXPECT_FALSE(LogContains("the next tag would start"));
    EXPECT_TRUE(LogContains("Unable to get archive file object for afid [41]"));
}

// ---------------------------------------------------------------------------------
// Sizes

TEST_F(DedupMoverRefusalTest, DataSizeAboveTheTagLimitFails) {
    for (size_t dataSize : {size_t(65440), size_t(65441)}) {
        SCOPED_TRACE(dataSize);
        vh::test::ClearCapturedLog();
        DedupTestMover mover;
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        std::vector<char> buffer = StreamBuilder(kDedupWrittenAf).Data(dataSize).Buffer();
        EXPECT_EQ(-1, WriteBuffer(mover, buffer, static_cast<int>(buffer.size())));
        if (dataSize == 65440) {
            // A pair of exactly 65,536 bytes passes the size check and stops at the
            // archive file, which this mover was never given.
            EXPECT_NE(0x7542, mover.getErrorCode());
            EXPECT_TRUE(LogContains("Unable to get archive file object for afid [41]"));
        } else {
            EXPECT_EQ(0x7542, mover.getErrorCode());
            EXPECT_TRUE(LogContains("Tag header received. ArvhiveFile 41 has invalid buffer size [65441]"));
            EXPECT_THAT(PendingCodes(), ::testing::Contains(0x2800001D));
        }
        mover.Destroy(nullptr);
    }
}

// ---------------------------------------------------------------------------------
// A failed mover fails every later call

TEST_F(DedupMoverRefusalTest, FailureIsStickyForBothEntryPoints) {
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    std::vector<char> bad = StreamBuilder(kDedupWrittenAf).Data(100).Buffer();
    ASSERT_EQ(-1, WriteBuffer(mover, bad, 50));
    ASSERT_TRUE(mover.m_bErrorOccured);
    vh::test::ClearCapturedLog();

    std::vector<char> good = StreamBuilder(kDedupWrittenAf).Data(100).Buffer();
    EXPECT_EQ(-1, WriteBuffer(mover, good, static_cast<int>(good.size())));
    EXPECT_TRUE(LogContains("DataMoverSingleInstancer for MediaGroupId = " +
                            std::to_string(dedup.group.mediaGroupId) +
                            " has already encountered an error. Failing this current thread also.."));
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kDedupWrittenAf;
    int flags = 0;
    EXPECT_EQ(-1, mover.Write(afId, good.data(), chunkClosed, written, 0, flags, nullptr));
    EXPECT_TRUE(LogContains("DataMoverBase for MediaGroupId = " + std::to_string(dedup.group.mediaGroupId) +
                            " has already encountered an error. Failing this current thread also.."));
}

// ---------------------------------------------------------------------------------
// The write path through the block ring into the chunk's files

using vh::test::SignatureOptions;
using vh::test::TagOptions;

// One stored tag of the chunk metadata file and where it stands in the file.
struct WrittenMetaTag {
    uint64_t at = 0;
    _PIPE_LINE_TAG_HEADER header;
    std::vector<char> data;
};

// What a finished backup left: the chunk's folder and files.
struct WrittenChunkFiles {
    int64_t chunkId = 0;
    std::string metaFile;
    int blockSize = 0;
};

class DedupMoverWritePathTest : public DedupMoverRefusalTest {
protected:
    void Start(DedupTestMover& mover, const std::vector<int>& afIds, bool dedupStream = true) {
        DMInitParams params = Params(true);
        if (!dedupStream) params.dedupDeviceParam = 0;
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        for (int af : afIds) {
            RecordArchiveFiles({static_cast<uint32_t>(af)});
            DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(af));
            ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        }
        ASSERT_NE(nullptr, mover.m_pSIFS);
    }

    int Send(DedupTestMover& mover, std::vector<char> buffer, int afId = kDedupWrittenAf,
             unsigned long long* offset = nullptr) {
        bool chunkClosed = false;
        unsigned long long local = 0;
        int flags = 0;
        return mover.WritePipeLineBuffer(0, afId, buffer.data(), static_cast<int>(buffer.size()), chunkClosed,
                                         offset != nullptr ? *offset : local, flags, nullptr);
    }

    // Closes the archive files and the mover; the files of the (one) chunk written.
    WrittenChunkFiles Finish(DedupTestMover& mover, const std::vector<int>& afIds) {
        WrittenChunkFiles files;
        files.chunkId = mover.GetChunkId();
        files.metaFile = mover.m_pSIFS->GetMetaDataFileName();
        files.blockSize = mover.m_blockSize;
        for (int af : afIds) EXPECT_EQ(0, mover.Close(af, nullptr)) << mover.getErrorString();
        EXPECT_EQ(0, mover.Destroy(nullptr));
        return files;
    }

    // The tags of the metadata file behind its chunk header, back to back.
    static std::vector<WrittenMetaTag> MetaTags(const WrittenChunkFiles& files) {
        std::vector<WrittenMetaTag> out;
        const std::vector<char> bytes = vh::test::ReadWholeFile(files.metaFile);
        EXPECT_GE(bytes.size(), static_cast<size_t>(files.blockSize)) << files.metaFile;
        if (bytes.size() < static_cast<size_t>(files.blockSize)) return out;
        uint64_t at = static_cast<uint64_t>(files.blockSize);
        const int walked = vh::test::WalkConcatenatedTags(
            bytes.data() + files.blockSize, bytes.size() - static_cast<size_t>(files.blockSize),
            [&](const _PIPE_LINE_TAG_HEADER& h, const char* data) {
                WrittenMetaTag t;
                t.at = at;
                t.header = h;
                const uint32_t n = TagDataSize(h);
                t.data.assign(data, data + n);
                out.push_back(t);
                at += PIPE_LINE_TAG_HEADER_SIZE + n;
                return true;
            });
        EXPECT_GE(walked, 0) << "the metadata file holds tags back to back";
        return out;
    }

    static std::vector<uint32_t> Types(const std::vector<WrittenMetaTag>& tags) {
        std::vector<uint32_t> out;
        for (const WrittenMetaTag& t : tags) out.push_back(t.header.buf_type);
        return out;
    }

    // The entries of the chunk metadata index.
    static std::vector<SChunkMetaDataIndexEntry> IndexEntries(const WrittenChunkFiles& files) {
        std::vector<SChunkMetaDataIndexEntry> out;
        CFSInitParams params;
        params.host.sPath = "/";
        CChunkMetaDataIndexFile idx(nullptr, &params);
        if (idx.Open(files.metaFile + ".idx", 1).IsError()) {
            ADD_FAILURE() << "no chunk metadata index";
            return out;
        }
        SChunkMetaDataIndexEntry e;
        int64_t pos = 0;
        CKoError err = idx.GetFirstEntry(&pos, &e);
        while (!err.IsError() && pos != -1) {
            out.push_back(e);
            err = idx.GetNextEntry(&pos, &e);
        }
        idx.Close();
        return out;
    }
};

TEST_F(DedupMoverWritePathTest, PairsLandInStreamOrderWithEachObjectAsOneLink) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    TagOptions zeroAf;
    zeroAf.afileId = 0;
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader(0, 0, "f1").Text("plain one", zeroAf).DedupObject(3000, 7, 2).Text("plain two");
    unsigned long long offset = 0;
    ASSERT_EQ(0, Send(mover, s.Buffer(), kDedupWrittenAf, &offset)) << mover.getErrorString();
    // The archive file advanced by every tag but the signature.
    EXPECT_EQ(s.PhysicalSize() - s.Tags()[s.Objects()[0].signatureTag].PhysicalSize(), offset);
    const WrittenChunkFiles files = Finish(mover, {kDedupWrittenAf});

    const std::vector<WrittenMetaTag> tags = MetaTags(files);
    ASSERT_THAT(Types(tags), ::testing::ElementsAre(PL_FS_HDR, PL_DATA, PL_DM_SI_LINK, PL_DATA));
    EXPECT_EQ(s.Tags()[0].data, tags[0].data);
    EXPECT_EQ(s.Tags()[1].data, tags[1].data);
    EXPECT_EQ(static_cast<uint32_t>(kDedupWrittenAf), tags[1].header.afile_id) << "archive file 0 is filled in";
    EXPECT_EQ(208u, tags[2].data.size());
    EXPECT_EQ(s.Tags().back().data, tags[3].data);
    for (const WrittenMetaTag& t : tags) EXPECT_EQ(static_cast<uint32_t>(kDedupWrittenAf), t.header.afile_id);
}

TEST_F(DedupMoverWritePathTest, WriteTakesOnlyTheFirstPairOfItsBuffer) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    std::vector<char> header = StreamBuilder(kDedupWrittenAf).FileHeader().Buffer();
    std::vector<char> two = StreamBuilder(kDedupWrittenAf).Text("first").Text("second").Buffer();
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kDedupWrittenAf;
    int flags = 0;
    ASSERT_EQ(0, mover.Write(afId, header.data(), chunkClosed, written, 0, flags, nullptr));
    written = DMDataWritten();
    ASSERT_EQ(0, mover.Write(afId, two.data(), chunkClosed, written, 0, flags, nullptr));
    EXPECT_EQ(96 + 5, written.physicalBytesWritten);
    const std::vector<WrittenMetaTag> tags = MetaTags(Finish(mover, {kDedupWrittenAf}));
    ASSERT_THAT(Types(tags), ::testing::ElementsAre(PL_FS_HDR, PL_DATA));
    EXPECT_EQ(std::string("first"), std::string(tags[1].data.begin(), tags[1].data.end()));
}

TEST_F(DedupMoverWritePathTest, FileHeaderIndexEntriesPointAtTheirTagsWhileBlocksArePending) {
    // Replies held back: the file headers arrive while earlier blocks are still pending.
    vh::site::DedupLatency latency;
    latency.fixedMs = 50;
    vh::site::SetDedupLatency(*site, kEngineId, latency);
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader(0, 0, "f1").DedupObject(2000, 1).FileHeader(0, 0, "f2").Text("between").DedupObject(2500, 2);
    s.DedupData(StreamBuilder::PatternBytes(700, 3));  // no signature: stored as it came
    s.FileHeader(0, 0, "f3").Text("last");
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const WrittenChunkFiles files = Finish(mover, {kDedupWrittenAf});

    const std::vector<WrittenMetaTag> tags = MetaTags(files);
    ASSERT_THAT(Types(tags), ::testing::ElementsAre(PL_FS_HDR, PL_DM_SI_LINK, PL_FS_HDR, PL_DATA, PL_DM_SI_LINK,
                                                    PL_DATA, PL_FS_HDR, PL_DATA));
    EXPECT_EQ(1u, tags[5].header.flags & 1u) << "the dedup-able tag without signature is kept as it came";
    EXPECT_EQ(s.Tags()[7].data, tags[5].data);

    // Archive-file offsets of the three headers: every tag before them but signatures.
    std::vector<uint64_t> headerOffsets;
    uint64_t afOffset = 0;
    for (const auto& t : s.Tags()) {
        if (t.header.buf_type == PL_FS_HDR) headerOffsets.push_back(afOffset);
        if (t.header.buf_type != PL_FS_SIGNATURE) afOffset += t.PhysicalSize();
    }
    const std::vector<uint64_t> headerAt = {tags[0].at, tags[2].at, tags[6].at};
    const std::vector<SChunkMetaDataIndexEntry> index = IndexEntries(files);
    ASSERT_EQ(3u, index.size());
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headerOffsets[i], index[i].AFileOffset);
        EXPECT_EQ(headerAt[i], index[i].MetaOffset);
    }
}

// A file header whose index entry the chunk's index refuses fails the buffer, and the
// mover's error text says which entry and why, for the host to show.
TEST_F(DedupMoverWritePathTest, RefusedIndexEntryFailsWithItsCauseInTheErrorText) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    ASSERT_EQ(0, Send(mover, StreamBuilder(kDedupWrittenAf).FileHeader(0, 0, "f1").Text("first file").Buffer()));
    // The index already holds a later offset than the next header's.
    SChunkMetaDataIndexEntry later;
    later.AFileOffset = 1u << 30;
    ASSERT_EQ(0, mover.m_pSIFS->AddChunkMetaDataIndexEntry(later));
    EXPECT_EQ(-1, Send(mover, StreamBuilder(kDedupWrittenAf, 2).FileHeader(0, 0, "f2").Buffer()));
    const std::string text = mover.getErrorString();
    EXPECT_THAT(text, ::testing::HasSubstr("Cannot add the chunk metadata index entry of archive file " +
                                           std::to_string(kDedupWrittenAf) + " at offset ["));
    EXPECT_THAT(text, ::testing::HasSubstr("Key is not sorted"));
    EXPECT_NE(0, mover.getErrorCode());
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

TEST_F(DedupMoverWritePathTest, DedupDataWithoutSignatureBeforeAFileHeaderIsStoredPlain) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader(0, 0, "f1").DedupData(StreamBuilder::PatternBytes(900, 1)).DedupData(StreamBuilder::PatternBytes(80, 2));
    s.FileHeader(0, 0, "f2");
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const WrittenChunkFiles files = Finish(mover, {kDedupWrittenAf});
    const std::vector<WrittenMetaTag> tags = MetaTags(files);
    ASSERT_THAT(Types(tags), ::testing::ElementsAre(PL_FS_HDR, PL_DATA, PL_DATA, PL_FS_HDR));
    EXPECT_EQ(s.Tags()[1].data, tags[1].data);
    EXPECT_EQ(s.Tags()[2].data, tags[2].data);
    const std::vector<SChunkMetaDataIndexEntry> index = IndexEntries(files);
    ASSERT_EQ(2u, index.size());
    EXPECT_EQ(tags[3].at, index[1].MetaOffset);
    EXPECT_TRUE(vh::site::DedupPrimaries(*site, kEngineId).empty()) << "nothing was asked of the database";
}

TEST_F(DedupMoverWritePathTest, SignatureWithoutDedupDataFailsTheBuffer) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    std::array<unsigned char, 64> sig{};
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader().Text("plain").Tag(PL_FS_SIGNATURE, StreamBuilder::SignatureBuffer(0, 1, 5, sig));
    EXPECT_EQ(-1, Send(mover, s.Buffer()));
    EXPECT_TRUE(mover.m_bErrorOccured);
    EXPECT_TRUE(LogContains("Received a PL_FS_SIGNATURE without dedup data before it"));
    mover.Destroy(nullptr);
}

TEST_F(DedupMoverWritePathTest, StreamWithoutDedupIsWrittenUnchangedAndRefusesSignatures) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf}, false);
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader(0, 0, "f1").DedupData(StreamBuilder::PatternBytes(500, 4)).Text("x").FileHeader(0, 0, "f2");
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    std::vector<char> sig = StreamBuilder(kDedupWrittenAf).DedupObject(100, 5).Buffer();
    EXPECT_EQ(-1, Send(mover, sig));
    EXPECT_TRUE(LogContains("Received a PL_FS_SIGNATURE when none was expected. AfId [41]"));
    // What was written before the signature stays whole, the object's dedup-able tag
    // included as a plain tag; the failed chunk's file is read only that far.
    const WrittenChunkFiles files = Finish(mover, {});
    const std::vector<WrittenMetaTag> tags = MetaTags(files);
    ASSERT_GE(tags.size(), 5u);
    const std::vector<uint32_t> types = Types(tags);
    EXPECT_THAT(std::vector<uint32_t>(types.begin(), types.begin() + 5),
                ::testing::ElementsAre(PL_FS_HDR, PL_DATA, PL_DATA, PL_FS_HDR, PL_DATA));
    EXPECT_EQ(StreamBuilder::PatternBytes(100, 5), tags[4].data);
    EXPECT_EQ(static_cast<uint32_t>(kDedupWrittenAf), tags[1].header.afile_id) << "a plain stream has no objects";
    EXPECT_EQ(2u, IndexEntries(files).size());
    EXPECT_TRUE(vh::site::DedupPrimaries(*site, kEngineId).empty());
}

TEST_F(DedupMoverWritePathTest, SkippedFileIsNeitherWrittenNorCounted) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader(ZN_FH_FLAG_SKIP_DATA, 0, "skipped").Text("a").DedupObject(400, 9).FileHeader(0, 0, "kept").Text("b");
    unsigned long long offset = 0;
    ASSERT_EQ(0, Send(mover, s.Buffer(), kDedupWrittenAf, &offset)) << mover.getErrorString();
    ASSERT_EQ(6u, s.Tags().size());
    EXPECT_EQ(s.Tags()[4].PhysicalSize() + s.Tags()[5].PhysicalSize(), offset);
    EXPECT_EQ(offset, mover.m_ullChunkPhysicalBytes);
    const std::vector<WrittenMetaTag> tags = MetaTags(Finish(mover, {kDedupWrittenAf}));
    ASSERT_THAT(Types(tags), ::testing::ElementsAre(PL_FS_HDR, PL_DATA));
    EXPECT_EQ(s.Tags()[4].data, tags[0].data);
    EXPECT_EQ(s.Tags()[5].data, tags[1].data);
    EXPECT_TRUE(vh::site::DedupPrimaries(*site, kEngineId).empty()) << "the skipped object was not looked up";
}

// A client link or client-side signature that names nothing the database holds fails:
// the link when its reference is refused (at the latest when the chunk closes), the
// signature at once with the pending reason of a signature the database misses.
TEST_F(DedupMoverWritePathTest, ClientLinksAndClientSignaturesNamingNothingFailClearly) {
    for (uint32_t type : {PL_DM_SI_LINK, PL_FS_SIGNATURE_2}) {
        SCOPED_TRACE(type);
        vh::test::ClearCapturedLog();
        DedupTestMover mover;
        Start(mover, {kDedupWrittenAf});
        StreamBuilder s(kDedupWrittenAf);
        s.FileHeader().Tag(type, std::vector<char>(type == PL_DM_SI_LINK ? 208 : 240, 0));
        if (type == PL_DM_SI_LINK) {
            EXPECT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
            EXPECT_NE(0, mover.Close(kDedupWrittenAf, nullptr));
            EXPECT_TRUE(LogContains("Failed to get response from SIDB. iRet [53103]"));
        } else {
            EXPECT_EQ(-1, Send(mover, s.Buffer()));
            EXPECT_TRUE(mover.m_bErrorOccured);
            EXPECT_TRUE(LogContains("Signature found in Client-cache is missed In SIDB"));
            bool missed = false;
            for (const auto& p : site->PendingCauses(kJobId)) missed = missed || p.code == 0x2800006E;
            EXPECT_TRUE(missed);
        }
        mover.Destroy(nullptr);
    }
}

TEST_F(DedupMoverWritePathTest, PairsOutsideTheBufferFailAsInvalidInput) {
    // Two pairs of 196 and 296 bytes: the second starts at 196. Pairs are followed
    // forward and inside the buffer only.
    const std::vector<char> good =
        StreamBuilder(kDedupWrittenAf).Text(std::string(100, 'a')).Text(std::string(200, 'b')).Buffer();
    ASSERT_EQ(196u + 296u, good.size());
    const int all = static_cast<int>(good.size());
    struct Case {
        const char* name;
        int length;                  // the length the host claims
        size_t pairAt;               // the pair whose next offset is changed
        int next;                    // -1: as built
        const char* log;
    };
    const Case cases[] = {
        {"first header cut", 50, 0, -1, "the tag header reaches past the end of the buffer"},
        {"first data cut", 150, 0, -1, "its data reaches past the end of the buffer"},
        {"second starts inside the first", all, 0, 100, "the next tag would start inside or before this one"},
        {"second starts in the first's header", all, 0, 1, "the next tag would start inside or before this one"},
        {"second header cut", 250, 0, -1, "the tag header reaches past the end of the buffer"},
        {"second data cut", 400, 0, -1, "its data reaches past the end of the buffer"},
        {"third points back at the first", all, 196, 1, "the next tag would start inside or before this one"},
        {"third points into the second", all, 196, 300, "the next tag would start inside or before this one"},
        {"third beyond the buffer", all, 196, 5000, "the tag header reaches past the end of the buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::test::ClearCapturedLog();
        DedupTestMover mover;
        Start(mover, {kDedupWrittenAf});
        std::vector<char> buffer = good;
        if (c.next >= 0) PutNext(buffer, c.pairAt, static_cast<uint32_t>(c.next));
        bool chunkClosed = false;
        unsigned long long offset = 0;
        int flags = 0;
        EXPECT_EQ(-1, mover.WritePipeLineBuffer(0, kDedupWrittenAf, buffer.data(), c.length, chunkClosed, offset, flags,
                                                nullptr));
        EXPECT_EQ(30017, mover.getErrorCode());
        EXPECT_TRUE(LogContains(c.log));
        EXPECT_THAT(PendingCodes(), ::testing::Contains(0x2800001C));
        EXPECT_TRUE(mover.m_bErrorOccured);
        mover.Destroy(nullptr);
    }
}

// A store whose dedup block (and so its metadata block) is smaller than a large tag.
class DedupMoverSmallBlockTest : public DedupMoverWritePathTest {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverWritePathTest::DedupSpec();
        spec.dedupBlockSize = 4096;
        return spec;
    }
};

TEST_F(DedupMoverSmallBlockTest, PlainTagLargerThanAMetadataBlockFailsWithAnError) {
    DedupTestMover mover;
    Start(mover, {kDedupWrittenAf});
    ASSERT_EQ(4096u, mover.m_uMinDedupBlkSize);
    // An object's tag of the same size fits its dedup block (up to 4096 + 2 MiB).
    StreamBuilder s(kDedupWrittenAf);
    s.FileHeader().DedupObject(5000, 1);
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    std::vector<char> big = StreamBuilder(kDedupWrittenAf).Data(5000).Buffer();
    EXPECT_EQ(-1, Send(mover, big));
    EXPECT_EQ(0x7542, mover.getErrorCode());
    EXPECT_TRUE(LogContains("takes [5096] bytes, more than a metadata block of [4096] bytes holds"));
    EXPECT_TRUE(mover.m_bErrorOccured);
    mover.Destroy(nullptr);
}

// The numbers of the tags a restore holds in order (the stream's own tags in the
// metadata file, and each object's link, which carries its signature tag's number) are
// held at write to the same rule: each archive file's numbers rise within a chunk, gaps
// allowed, 0 counting from 0 again. An object's own tags go into a container and are not
// counted; dedup data that no signature closes is stored as plain tags and is. The link
// of an answer a source sends for an object it asked the database about carries that
// answer's number as a signature's link does. In the older layout (no block ring, each
// object in a data file of its own) every tag header stays in the metadata file, an
// object's tags among them, and all of them are counted; signatures are not stored. A
// stream the restore would refuse fails the write naming the tag.

// One tag of a case: 'H' file header, 'T' plain text, 'D' dedup data, 'S' the signature
// that closes the dedup data before it, 'C' a new object as a source sends it after
// asking the database (its one dedup-able tag, numbered 0, then the database's answer,
// numbered as given); and its number.
struct DedupNumbered {
    char kind;
    uint64_t seq;
};

struct DedupNumberCase {
    const char* name;
    std::vector<DedupNumbered> tags;
    int refused;  // index of the tag refused; -1: none
    uint64_t after = 0;
    bool olderLayout = false;
};

void PrintTo(const DedupNumberCase& c, std::ostream* os) { *os << c.name; }

class DedupWrittenTagNumbers : public DedupMoverWritePathTest,
                               public ::testing::WithParamInterface<DedupNumberCase> {};

TEST_P(DedupWrittenTagNumbers, NumbersTheRestoreRefusesFailTheWriteNamingTheTag) {
    const DedupNumberCase& c = GetParam();
    StreamBuilder s(kDedupWrittenAf);
    vh::test::SourceDedupClient client(kEngineId);
    uint32_t seed = 1;
    for (const DedupNumbered& t : c.tags) {
        switch (t.kind) {
        case 'H': s.FileHeader(0, 0, "f" + std::to_string(seed++)); break;
        case 'T': s.Text("plain " + std::to_string(seed++)); break;
        case 'D': s.DedupData(StreamBuilder::PatternBytes(900, seed++)); break;
        case 'C': ASSERT_TRUE(client.Object(s, kDedupWrittenAf, 900, 100 + seed++).inserted); break;
        default: s.Signature(); break;
        }
    }
    std::vector<char> buffer = s.Buffer();
    // The numbers as the case gives them, header by header along the buffer's chain.
    size_t at = 0;
    auto number = [&buffer, &at](uint64_t seq) {
        TlStoreBE64(buffer.data() + at + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), seq);
        at = TlLoadBE32(buffer.data() + at + offsetof(_PIPE_LINE_TAG_HEADER, next_offset));
    };
    for (const DedupNumbered& t : c.tags) {
        if (t.kind == 'C') number(0);
        number(t.seq);
    }
    DedupTestMover mover(!c.olderLayout);
    Start(mover, {kDedupWrittenAf});
    ASSERT_EQ(c.olderLayout, !mover.m_bDedupDeviceMode);
    const int rc = Send(mover, buffer);
    if (c.refused < 0) {
        ASSERT_EQ(0, rc) << mover.getErrorString();
        const WrittenChunkFiles files = Finish(mover, {kDedupWrittenAf});
        if (c.olderLayout) return;
        // Each link carries the number of the signature or answer it stands for.
        std::vector<uint64_t> signatures, links;
        for (const DedupNumbered& t : c.tags)
            if (t.kind == 'S' || t.kind == 'C') signatures.push_back(t.seq);
        for (const WrittenMetaTag& t : MetaTags(files))
            if (t.header.buf_type == PL_DM_SI_LINK) links.push_back(t.header.seq_no);
        EXPECT_EQ(signatures, links);
        return;
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(30017, mover.getErrorCode());
    EXPECT_THAT(PendingCodes(), ::testing::Contains(0x2800001C));
    const std::string text = mover.getErrorString();
    EXPECT_NE(std::string::npos,
              text.find("the tag numbered " + std::to_string(c.tags[c.refused].seq) + " of archive file " +
                        std::to_string(kDedupWrittenAf)))
        << text;
    EXPECT_NE(std::string::npos, text.find("follows its tag numbered " + std::to_string(c.after))) << text;
    mover.Destroy(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DedupWrittenTagNumbers,
    ::testing::Values(
        DedupNumberCase{"Sound", {{'H', 0}, {'T', 1}, {'D', 0}, {'S', 2}, {'T', 3}}, -1},
        DedupNumberCase{"GapsAndAStartAgain", {{'H', 4}, {'T', 9}, {'D', 0}, {'S', 12}, {'T', 0}, {'T', 1}}, -1},
        DedupNumberCase{"ObjectTagsNumberedAnyhow", {{'H', 0}, {'T', 5}, {'D', 9}, {'D', 3}, {'S', 6}, {'T', 7}}, -1},
        DedupNumberCase{"LinkBehindItsTag", {{'H', 0}, {'T', 2}, {'D', 0}, {'S', 1}}, 3, 2},
        DedupNumberCase{"PlainTagRepeatsTheLinks", {{'H', 0}, {'D', 0}, {'S', 1}, {'T', 1}}, 3, 1},
        DedupNumberCase{"PlainTagsSwapped", {{'H', 0}, {'T', 2}, {'T', 1}}, 2, 2},
        DedupNumberCase{"DataWithoutSignatureStoredPlain", {{'H', 0}, {'T', 5}, {'D', 2}, {'H', 6}}, 2, 5},
        DedupNumberCase{"SourceAnswersInOrder", {{'H', 0}, {'T', 1}, {'C', 2}, {'C', 4}, {'T', 5}}, -1},
        DedupNumberCase{"SourceAnswerBehindItsTag", {{'H', 0}, {'T', 2}, {'C', 1}}, 2, 2},
        DedupNumberCase{"PlainTagRepeatsASourceAnswer", {{'H', 0}, {'C', 3}, {'T', 3}}, 2, 3},
        DedupNumberCase{"OlderLayoutSound", {{'H', 0}, {'T', 1}, {'D', 2}, {'D', 3}, {'S', 9}, {'T', 4}}, -1, 0, true},
        DedupNumberCase{"OlderLayoutGapsAndAStartAgain", {{'H', 4}, {'T', 9}, {'D', 0}, {'D', 1}, {'S', 0}, {'T', 2}},
                        -1, 0, true},
        DedupNumberCase{"OlderLayoutObjectTagsCounted", {{'H', 0}, {'T', 5}, {'D', 3}, {'S', 6}}, 2, 5, true},
        DedupNumberCase{"OlderLayoutObjectTagsSwapped", {{'H', 0}, {'D', 2}, {'D', 1}, {'S', 3}}, 2, 2, true},
        DedupNumberCase{"OlderLayoutPlainTagsSwapped", {{'H', 0}, {'T', 2}, {'T', 1}}, 2, 2, true},
        DedupNumberCase{"OlderLayoutFileHeaderRepeats", {{'H', 3}, {'T', 4}, {'H', 4}}, 2, 4, true}),
    [](const ::testing::TestParamInfo<DedupNumberCase>& info) { return std::string(info.param.name); });

}  // namespace
