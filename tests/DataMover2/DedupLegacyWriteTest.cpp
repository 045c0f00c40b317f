// The deduplicating mover on a store that is not in dedup-device mode: each run of
// dedup-able data tags becomes an object in a data file of its own, and the chunk
// metadata file keeps every tag header, a start and an end reference header around each
// object and an offset tag before each file header. The bytes are checked against the
// hand-made legacy layout of tests/support/SILegacyLayout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SILegacyLayout.h"
#include "tests/support/StreamBuilder.h"

using vh::test::DedupTestMover;
using vh::test::LogContains;
using vh::test::StreamBuilder;
using vh::test::TagOptions;

namespace {

constexpr int kLegacyAf = 41;

// One tag of a legacy metadata file: where it stands (counted from the end of the chunk
// header), its header in host order and its stored bytes (header and, where the file
// holds it, data).
struct LegacyTag {
    uint64_t at = 0;
    _PIPE_LINE_TAG_HEADER header;
    std::string raw;
    std::string Data() const { return raw.substr(PIPE_LINE_TAG_HEADER_SIZE); }
    // The data file a reference header names.
    std::string DataFileName() const { return std::string(raw.c_str() + PIPE_LINE_TAG_HEADER_SIZE); }
};

struct LegacyChunk {
    std::vector<LegacyTag> tags;
    std::string tail;  // what follows the last tag
    size_t size = 0;
};

// Inside an object (between 0x8B and 0x8C) every tag's header stands alone: its data is
// in the object's data file.
LegacyChunk ParseLegacyMetadata(const std::vector<char>& file, size_t blockSize) {
    LegacyChunk out;
    out.size = file.size();
    if (file.size() < blockSize) {
        ADD_FAILURE() << "no chunk header";
        return out;
    }
    size_t pos = blockSize;
    bool inObject = false;
    while (file.size() - pos >= PIPE_LINE_TAG_HEADER_SIZE && std::memcmp(&file[pos], "TAGHD01", 8) == 0) {
        LegacyTag t;
        t.at = pos - blockSize;
        t.header = vh::test::HostHeader(&file[pos]);
        const uint32_t type = t.header.buf_type;
        if (type == PL_DM_SI_METADATA_REF_HDR_START) inObject = true;
        if (type == PL_DM_SI_METADATA_REF_HDR_END) inObject = false;
        const bool headerOnly = inObject && type != PL_DM_SI_METADATA_REF_HDR_START;
        const size_t n = PIPE_LINE_TAG_HEADER_SIZE + (headerOnly ? 0 : TagDataSize(t.header));
        if (pos + n > file.size()) {
            ADD_FAILURE() << "tag at " << pos << " runs past the file";
            break;
        }
        t.raw.assign(&file[pos], n);
        out.tags.push_back(t);
        pos += n;
    }
    out.tail.assign(file.begin() + static_cast<long>(pos), file.end());
    return out;
}

std::vector<uint32_t> Types(const LegacyChunk& c) {
    std::vector<uint32_t> out;
    for (const LegacyTag& t : c.tags) out.push_back(t.header.buf_type);
    return out;
}

std::string Str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

std::string FileText(const std::string& path) { return Str(vh::test::ReadWholeFile(path)); }

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the writer must produce for a reference header naming `dataFile`: the first 288
// bytes of the 496-byte record, version 0, no records.
std::string ExpectedRefHeader(uint32_t type, const std::string& dataFile) {
    vh::test::LegacyRefHeader h;
    h.type = type;
    h.dataFileName = dataFile;
    h.version = 0;
    h.recordsWord = 0;
    h.isPrimary = 0;
    return vh::test::LegacyRefHeaderBytes(h).substr(0, vh::test::kLegacyRefHeaderTagSize);
}

class DedupLegacyWriteTest : public vh::test::DedupMoverTest {
protected:
    void Start(DedupTestMover& mover) {
        DMInitParams params = Params(true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        RecordArchiveFiles({static_cast<uint32_t>(kLegacyAf)});
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(kLegacyAf));
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        ASSERT_NE(nullptr, mover.m_pSIFS);
        ASSERT_FALSE(mover.m_bDedupDeviceMode);
    }

    int Send(DedupTestMover& mover, const std::vector<char>& buffer, unsigned long long* offset = nullptr) {
        return vh::test::WriteOneBuffer(mover, kLegacyAf, buffer, offset);
    }

    // Closes the archive file and the mover; the chunk's metadata file parsed.
    LegacyChunk Finish(DedupTestMover& mover) {
        const std::string metaFile = mover.m_pSIFS->GetMetaDataFileName();
        blockSize = static_cast<size_t>(mover.m_blockSize);
        EXPECT_EQ(0, mover.Close(kLegacyAf, nullptr)) << mover.getErrorString();
        EXPECT_EQ(0, mover.Destroy(nullptr));
        chunkFolder = metaFile.substr(0, metaFile.rfind('/'));
        return ParseLegacyMetadata(vh::test::ReadWholeFile(metaFile), blockSize);
    }

    // The data bytes of tags `first` .. `last` of `s`, back to back.
    static std::string DataOf(const StreamBuilder& s, size_t first, size_t last) {
        std::string out;
        for (size_t i = first; i <= last; ++i) out += Str(s.Tags()[i].data);
        return out;
    }

    // The archive-file offset of tag `index` of `s`: every tag before it but signatures.
    static uint64_t AfOffsetOf(const StreamBuilder& s, size_t index) {
        uint64_t at = 0;
        for (size_t i = 0; i < index; ++i) {
            const uint32_t type = s.Tags()[i].header.buf_type;
            if (type != PL_FS_SIGNATURE && type != PL_FS_SIGNATURE_2) at += s.Tags()[i].PhysicalSize();
        }
        return at;
    }

    // The metadata file after its tags holds only the '0' of the closing pad, up to a
    // whole volume block.
    void ExpectPaddedToBlocks(const LegacyChunk& c) {
        EXPECT_EQ(0u, c.size % blockSize) << "whole volume blocks";
        EXPECT_EQ(std::string(c.tail.size(), '0'), c.tail);
    }

    size_t blockSize = 0;
    std::string chunkFolder;
};

TEST_F(DedupLegacyWriteTest, ObjectBetweenReferenceHeadersWithItsDataInItsOwnFile) {
    DedupTestMover mover(false);
    Start(mover);
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1");
    s.DedupData(StreamBuilder::PatternBytes(1000, 1))
        .DedupData(StreamBuilder::PatternBytes(2000, 2))
        .DedupData(StreamBuilder::PatternBytes(300, 3));
    s.Text("plain after the object");
    unsigned long long offset = 0;
    ASSERT_EQ(0, Send(mover, s.Buffer(), &offset)) << mover.getErrorString();
    EXPECT_EQ(s.PhysicalSize(), offset) << "the archive file counts the stream, not the layout's own tags";
    const LegacyChunk c = Finish(mover);

    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, PL_DATA, PL_DATA, 0x8Cu, PL_DATA));
    EXPECT_EQ(vh::test::LegacyOffsetTagBytes(0), c.tags[0].raw);
    EXPECT_EQ(0u, c.tags[0].at);
    EXPECT_EQ(Str(s.Tags()[0].data), c.tags[1].Data());

    // Both reference headers name the object's data file, which is named after the file
    // header's archive-file offset and the metadata offset of its offset tag.
    const std::string dataFile = c.tags[2].DataFileName();
    EXPECT_EQ(chunkFolder + "/FILE_1_0-0", dataFile);
    EXPECT_EQ(ExpectedRefHeader(0x8B, dataFile), c.tags[2].raw);
    EXPECT_EQ(ExpectedRefHeader(0x8C, dataFile), c.tags[6].raw);

    // Inside the object: each header as it came (archive file filled in), data elsewhere.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PIPE_LINE_TAG_HEADER_SIZE, c.tags[3 + i].raw.size());
        EXPECT_EQ(s.Tags()[1 + i].data.size(), c.tags[3 + i].header.buf_size);
        EXPECT_EQ(static_cast<uint32_t>(kLegacyAf), c.tags[3 + i].header.afile_id);
    }
    EXPECT_EQ(DataOf(s, 1, 3), FileText(dataFile)) << "data bytes only, in stream order";
    EXPECT_EQ(Str(s.Tags()[4].data), c.tags[7].Data());
    ExpectPaddedToBlocks(c);
}

TEST_F(DedupLegacyWriteTest, ObjectsAreNumberedPerFileAndNamedAfterTheirFileHeader) {
    DedupTestMover mover(false);
    Start(mover);
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1");                                                            // 0
    s.DedupData(StreamBuilder::PatternBytes(700, 1)).DedupData(StreamBuilder::PatternBytes(70, 2));  // 1, 2
    s.Text("between");                                                                   // 3
    s.DedupData(StreamBuilder::PatternBytes(900, 3));                                    // 4
    s.FileHeader(0, 0, "f2");                                                            // 5
    s.DedupData(StreamBuilder::PatternBytes(500, 4));                                    // 6
    s.Text("end");                                                                       // 7
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const LegacyChunk c = Finish(mover);

    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, PL_DATA, 0x8Cu, PL_DATA, 0x8Bu,
                                                 PL_DATA, 0x8Cu, 0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, 0x8Cu, PL_DATA));
    const uint64_t secondHeader = AfOffsetOf(s, 5);
    EXPECT_EQ(vh::test::LegacyOffsetTagBytes(secondHeader), c.tags[10].raw);
    const std::vector<std::string> expected = {
        "FILE_1_0-0", "FILE_2_0-0",
        "FILE_1_" + std::to_string(secondHeader) + "-" + std::to_string(c.tags[10].at)};
    const std::vector<std::string> contents = {DataOf(s, 1, 2), DataOf(s, 4, 4), DataOf(s, 6, 6)};
    const std::vector<size_t> starts = {2, 7, 12};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string name = c.tags[starts[i]].DataFileName();
        EXPECT_EQ(expected[i], BaseName(name));
        EXPECT_EQ(name, c.tags[starts[i] + (i == 0 ? 3 : 2)].DataFileName()) << "the end names the same file";
        EXPECT_EQ(contents[i], FileText(name));
    }
    // The plain tag that ended the first object keeps its data in the metadata file.
    EXPECT_EQ("between", c.tags[6].Data());
}

TEST_F(DedupLegacyWriteTest, TagsInsideAnObjectKeepTheirDataInItsFileAndTheTagAfterFollowsItsEnd) {
    // A restore reads the data of every tag between the reference headers from the data
    // file: a dedup-able option header inside the object keeps its data there and does
    // not end the object; a tag of any type that ends it comes after the end.
    DedupTestMover mover(false);
    Start(mover);
    TagOptions dedupable;
    dedupable.flags = vh::test::kDedupableFlag;
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1");                                          // 0
    s.DedupData(StreamBuilder::PatternBytes(800, 1));                  // 1
    s.Tag(PL_FS_OPT_HDR, StreamBuilder::PatternBytes(40, 9), dedupable);  // 2
    s.DedupData(StreamBuilder::PatternBytes(600, 2));                  // 3
    s.Tag(0x77, StreamBuilder::PatternBytes(30, 3));                   // 4: ends the object
    s.DedupData(StreamBuilder::PatternBytes(500, 4));                  // 5
    s.Tag(PL_FS_OPT_HDR_5, {});                                        // 6: ends it, no data
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const LegacyChunk c = Finish(mover);

    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, PL_FS_OPT_HDR, PL_DATA, 0x8Cu,
                                                 0x77u, 0x8Bu, PL_DATA, 0x8Cu, PL_FS_OPT_HDR_5));
    EXPECT_EQ(PIPE_LINE_TAG_HEADER_SIZE, c.tags[4].raw.size());
    EXPECT_EQ(40u, c.tags[4].header.buf_size);
    EXPECT_EQ(DataOf(s, 1, 3), FileText(c.tags[2].DataFileName()));
    EXPECT_EQ(DataOf(s, 4, 4), c.tags[7].Data());
    EXPECT_EQ(DataOf(s, 5, 5), FileText(c.tags[8].DataFileName()));
    EXPECT_EQ(PIPE_LINE_TAG_HEADER_SIZE, c.tags[11].raw.size());
}

TEST_F(DedupLegacyWriteTest, FileHeaderEndsAnObjectWhateverItsFlags) {
    DedupTestMover mover(false);
    Start(mover);
    TagOptions dedupable;
    dedupable.flags = vh::test::kDedupableFlag;
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1").DedupData(StreamBuilder::PatternBytes(700, 1));
    s.FileHeader(0, 0, "f2", dedupable).DedupData(StreamBuilder::PatternBytes(300, 2));
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const LegacyChunk c = Finish(mover);
    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, 0x8Cu, 0x8Au, PL_FS_HDR, 0x8Bu,
                                                 PL_DATA));
    EXPECT_EQ(Str(s.Tags()[2].data), c.tags[6].Data()) << "the header keeps its data in the metadata file";
    EXPECT_EQ(DataOf(s, 3, 3), FileText(c.tags[7].DataFileName()));
}

TEST_F(DedupLegacyWriteTest, ObjectClosedBySignatureIsEndedBeforeTheNextStoredTag) {
    // A signature is not stored; the object it closes still gets its end reference header
    // and its own data file, also when the next object follows at once.
    DedupTestMover mover(false);
    Start(mover);
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1");      // 0
    s.DedupObject(3000, 1, 2);     // 1, 2, signature 3
    s.DedupObject(2000, 2, 1);     // 4, signature 5
    s.FileHeader(0, 0, "f2");      // 6
    s.Text("after");               // 7
    unsigned long long offset = 0;
    ASSERT_EQ(0, Send(mover, s.Buffer(), &offset)) << mover.getErrorString();
    EXPECT_EQ(AfOffsetOf(s, s.Tags().size()), offset) << "signatures are not counted";
    const LegacyChunk c = Finish(mover);

    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, PL_DATA, 0x8Cu, 0x8Bu, PL_DATA,
                                                 0x8Cu, 0x8Au, PL_FS_HDR, PL_DATA));
    EXPECT_EQ("FILE_1_0-0", BaseName(c.tags[2].DataFileName()));
    EXPECT_EQ("FILE_2_0-0", BaseName(c.tags[6].DataFileName()));
    EXPECT_EQ(c.tags[2].DataFileName(), c.tags[5].DataFileName());
    EXPECT_EQ(c.tags[6].DataFileName(), c.tags[8].DataFileName());
    EXPECT_EQ(DataOf(s, 1, 2), FileText(c.tags[2].DataFileName()));
    EXPECT_EQ(DataOf(s, 4, 4), FileText(c.tags[6].DataFileName()));
    EXPECT_EQ(vh::test::LegacyOffsetTagBytes(AfOffsetOf(s, 6)), c.tags[9].raw);
}

TEST_F(DedupLegacyWriteTest, ChunkClosedWhileAnObjectIsOpenKeepsItsDataWithoutAnEnd) {
    DedupTestMover mover(false);
    Start(mover);
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1").Text("before");
    s.DedupData(StreamBuilder::PatternBytes(5000, 1)).DedupData(StreamBuilder::PatternBytes(40000, 2));
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const LegacyChunk c = Finish(mover);

    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, PL_DATA, 0x8Bu, PL_DATA, PL_DATA));
    EXPECT_EQ(DataOf(s, 2, 3), FileText(c.tags[3].DataFileName())) << "the open object's data reached its file";
    ExpectPaddedToBlocks(c);
}

TEST_F(DedupLegacyWriteTest, ReferenceHeadersAndOffsetTagsCarryTheirCrcWhenTagCrcsAreStored) {
    DedupTestMover mover(false);
    Start(mover);
    mover.m_bCrc32OnMedia = true;
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1").DedupData(StreamBuilder::PatternBytes(1200, 1)).Text("plain");
    ASSERT_EQ(0, Send(mover, s.Buffer())) << mover.getErrorString();
    const LegacyChunk c = Finish(mover);

    ASSERT_THAT(Types(c), ::testing::ElementsAre(0x8Au, PL_FS_HDR, 0x8Bu, PL_DATA, 0x8Cu, PL_DATA));
    for (size_t i : {size_t(2), size_t(4)}) {
        SCOPED_TRACE(i);
        const LegacyTag& t = c.tags[i];
        EXPECT_EQ(0, CalcAndCheckCrc32(t.raw.data(), nullptr, true));
        EXPECT_EQ(0u, t.header.flags & 0x2u);
        // The bytes are those of the header without CRC, with its CRC stored.
        std::string expected = ExpectedRefHeader(t.header.buf_type, t.DataFileName());
        ASSERT_EQ(0, CalcAndStoreCrc32(&expected[0]));
        EXPECT_EQ(expected, t.raw);
    }
    EXPECT_EQ(0, CalcAndCheckCrc32(c.tags[5].raw.data(), nullptr, true)) << "stream tags keep theirs";
    // The offset tag is checked on restore like every other stored tag.
    std::string offsetTag = vh::test::LegacyOffsetTagBytes(0);
    ASSERT_EQ(0, CalcAndStoreCrc32(&offsetTag[0]));
    EXPECT_NE(0u, StoredTagCrc32(offsetTag.data()));
    EXPECT_EQ(offsetTag, c.tags[0].raw);
}

TEST_F(DedupLegacyWriteTest, PadTagFailsTheWrite) {
    DedupTestMover mover(false);
    Start(mover);
    StreamBuilder s(kLegacyAf);
    s.FileHeader(0, 0, "f1").Pad(64);
    EXPECT_EQ(-1, Send(mover, s.Buffer()));
    EXPECT_TRUE(LogContains("PL_SDM_PADDING is NOT supported"));
    EXPECT_TRUE(mover.m_bErrorOccured);
    EXPECT_EQ(-1, Send(mover, StreamBuilder(kLegacyAf).Text("later").Buffer())) << "every later write fails";
    mover.Destroy(nullptr);
}

}  // namespace
