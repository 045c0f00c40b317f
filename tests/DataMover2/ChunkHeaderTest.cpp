// The chunk header: byte layout of what is written, and parsing of versions 1 to 3.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "DataMover2/ChunkInfo.h"
#include "tests/support/LogCapture.h"

namespace {

// Checks the chunk header as bytes: GetChunkHeader builds it from the stored record of an archive
// file plus the volume id and file number of the chunk, and ParseHeader reads such bytes back into
// a ChunkHeaderOnMedia. The fixture puts one record, id 42 with chunk sequence number 3, into the
// chunk before each of its tests, so headers asked for 42 have known values. The parsing tests use
// a bare ChunkInfo, since reading needs no stored record. The pointer handed back leads into a
// buffer of the chunk that later calls use again, so a header must be checked before the next one
// is built.
struct ChunkWithFile : ::testing::Test {
    ChunkInfo chunk;
    void SetUp() override {
        CDMArchFileInfo r;
        r.ArchFileId = 42;
        r.ChunkSeqNumber = 3;
        chunk.addArchFileInfoToMap(r);
        chunk.setVolumeId(7);
        chunk.setFileNumber(12);
    }
};

// The expected text for id 42 and file sequence number 1, without the blanks that fill up the
// header. It doubles as input for the parsing tests.
const char kV3[] =
    "CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 42 \n FileSeqNo 1 \n ChunkSeqNo 3 \n ChunkVol 7 \n "
    "ChunkVolFM 12 \n CHUNK_HEADER_END 3 \n";

TEST_F(ChunkWithFile, Version3IsTextNulThenBlanksTo1024) {
    struct Case {
        bool giveSize;
        unsigned long asked;
    } cases[] = {{false, 0}, {true, 512}, {true, 1024}};
    for (const auto& c : cases) {
        // A null size pointer and a request of 512 both end at 1024, the smallest header. The
        // raised size is written back through the pointer.
        unsigned long size = c.asked;
        char* h = chunk.GetChunkHeader(42, 1, false, 0, c.giveSize ? &size : nullptr);
        ASSERT_NE(nullptr, h);
        if (c.giveSize) {
            EXPECT_EQ(1024ul, size);
        }
        const size_t len = std::strlen(kV3);
        EXPECT_EQ(std::string(kV3), std::string(h, len));
        EXPECT_EQ('\0', h[len]);
        for (size_t i = len + 1; i < 1024; ++i) ASSERT_EQ(' ', h[i]) << i;
        // The byte after the header is a NUL too, so the buffer must hold at least size + 1 bytes.
        EXPECT_EQ('\0', h[1024]);
    }
}

TEST_F(ChunkWithFile, LargerSizesStayAsAsked) {
    unsigned long size = 4096;
    char* h = chunk.GetChunkHeader(42, 1, false, 0, &size);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(4096ul, size);
    EXPECT_EQ(4096, chunk.getChunkHeaderSize());
    EXPECT_NE(nullptr, std::strstr(h, "HeaderSize 4096 \n"));
    EXPECT_EQ(' ', h[4095]);

    size = 65536;
    h = chunk.GetChunkHeader(42, 1, true, 0, &size);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(65536ul, size);
    // Version 2 separates its fields with single blanks. The NUL directly after the text ends the
    // comparison here, and the filling blanks are looked at separately.
    EXPECT_STREQ(
        "CHUNK_HEADER_VERSION 2 HeaderSize 65536 FileId 42 FileSeqNo 1 ChunkSeqNo 3 ChunkVol 7 ChunkVolFM 12 "
        "TagHeaderOffset 0 CHUNK_HEADER_END 2",
        h);
    EXPECT_EQ(' ', h[65535]);
    EXPECT_EQ('\0', h[65536]);
    // A smaller header later reuses the grown buffer.
    size = 0;
    h = chunk.GetChunkHeader(42, 1, false, 0, &size);
    // A size of 0 is raised just as 512 is, and the closing NUL now sits at byte 1024 instead of
    // 65536.
    EXPECT_EQ(1024ul, size);
    EXPECT_EQ('\0', h[1024]);
}

TEST_F(ChunkWithFile, MissingArchiveFileGivesNoHeader) {
    EXPECT_EQ(nullptr, chunk.GetChunkHeader(43, 1, false, 0, nullptr));
    EXPECT_TRUE(vh::test::LogContains(
        "**ERROR** Could not create chunk header for archive file id = 43 as this archFile is not found in the chunk "
        "map."));
}

TEST_F(ChunkWithFile, WrittenHeadersParseBack) {
    for (bool v2 : {false, true}) {
        unsigned long size = 2048;
        // 2048 lies above the minimum, so the size asked for must come back unchanged as the
        // parsed HeaderSize in both versions.
        char* h = chunk.GetChunkHeader(42, 1, v2, 0, &size);
        ASSERT_NE(nullptr, h);
        ChunkHeaderOnMedia p;
        ASSERT_EQ(0, chunk.ParseHeader(h, size, p));
        EXPECT_EQ(v2 ? 2 : 3, p.version);
        EXPECT_EQ(2048u, p.HeaderSize);
        EXPECT_EQ(42u, p.FileId);
        EXPECT_EQ(1u, p.FileSeqNo);
        EXPECT_EQ(3u, p.ChunkSeqNo);
        EXPECT_EQ(7, p.ChunkVol);
        EXPECT_EQ(12u, p.ChunkVolFM);
        EXPECT_EQ(v2, p.hasTagHeaderOffset);
        // ParseHeader fills the caller's structure and also keeps the result in the chunk.
        EXPECT_EQ(p.FileId, chunk.getChunkHeaderOnMedia().FileId);
    }
}

TEST(ChunkHeaderParseTest, Versions) {
    struct Case {
        const char* text;
        int rc, version;
        uint64_t tagHeaderOffset;
        int32_t vol;
    } cases[] = {
        {kV3, 0, 3, 0, 7},
        {"CHUNK_HEADER_VERSION 1 \n HeaderSize 1024 \n FileId 42 \n FileSeqNo 1 \n ChunkSeqNo 3 \n ChunkVol 7 \n "
         "ChunkVolFM 12 \n CHUNK_HEADER_END 1 \n",
         0, 1, 0, 7},
        {"CHUNK_HEADER_VERSION 2 HeaderSize 1024 FileId 42 FileSeqNo 1 ChunkSeqNo 3 ChunkVol 7 ChunkVolFM 12 "
         "TagHeaderOffset 96 CHUNK_HEADER_END 2",
         0, 2, 96, 7},
        // Single blanks instead of blank-newline-blank.
        {"CHUNK_HEADER_VERSION 3 HeaderSize 1024 FileId 42 FileSeqNo 1 ChunkSeqNo 3 ChunkVol 7 ChunkVolFM 12 "
         "CHUNK_HEADER_END 3",
         0, 3, 0, 7},
        // The end marker is not checked.
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 42 \n FileSeqNo 1 \n ChunkSeqNo 3 \n ChunkVol 7 \n "
         "ChunkVolFM 12 \n",
         0, 3, 0, 7},
        // ChunkVol above 32 bits keeps its low 32 bits.
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 42 \n FileSeqNo 1 \n ChunkSeqNo 3 \n ChunkVol "
         "4294967303 \n ChunkVolFM 12 \n",
         0, 3, 0, 7},
        {"CHUNK_HEADER_VERSION 4 \n HeaderSize 1024 \n FileId 42 \n FileSeqNo 1 \n ChunkSeqNo 3 \n ChunkVol 7 \n "
         "ChunkVolFM 12 \n CHUNK_HEADER_END 4 \n",
         -1, 0, 0, 0},
        // A value missing before the last key.
        {"CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 42 \n FileSeqNo 1 \n ChunkSeqNo x \n", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        ChunkInfo chunk;
        ChunkHeaderOnMedia p;
        // 999 marks the output, so a failed parse that still wrote to it would show.
        p.FileId = 999;
        EXPECT_EQ(c.rc, chunk.ParseHeader(c.text, p)) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(999u, p.FileId);  // unchanged
            continue;
        }
        EXPECT_EQ(c.version, p.version) << c.text;
        EXPECT_EQ(c.version == 2, p.hasTagHeaderOffset);
        EXPECT_EQ(c.tagHeaderOffset, p.TagHeaderOffset);
        // In the wide case 4294967303 is 2^32 + 7, which leaves 7.
        EXPECT_EQ(c.vol, p.ChunkVol);
        EXPECT_EQ(42u, p.FileId);
        EXPECT_EQ(12u, p.ChunkVolFM);
    }
}

TEST(ChunkHeaderParseTest, SizedFormReadsNothingBeyondItsBytes) {
    ChunkInfo chunk;
    ChunkHeaderOnMedia p;
    const std::string text(kV3);
    // Cut inside the last value: only five values are in the given bytes.
    const size_t cut = text.find("ChunkVolFM 12") + std::strlen("ChunkVolFM ");
    // The length stops right behind "ChunkVolFM ", so the digits 12 are in memory but not in the
    // given bytes. Two more bytes bring in both digits, and the same text parses.
    EXPECT_EQ(-1, chunk.ParseHeader(text.data(), cut, p));
    EXPECT_EQ(0, chunk.ParseHeader(text.data(), cut + 2, p));
    EXPECT_EQ(12u, p.ChunkVolFM);
    // Bytes from media without any NUL byte.
    std::string blanks(text);
    // Blanks take the place of the NUL that a written header has after its text, so only the size
    // given bounds the scan.
    blanks.resize(1024, ' ');
    EXPECT_EQ(0, chunk.ParseHeader(blanks.data(), blanks.size(), p));
    EXPECT_EQ(-1, chunk.ParseHeader(nullptr, p));
}

}  // namespace
