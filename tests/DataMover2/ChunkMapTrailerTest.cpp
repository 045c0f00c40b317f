// The chunk map trailer: sizes, byte layout, round trip, the cleaning of texts, the
// bounded name-value splitter and the parser's edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SiteFixture.h"

using vh::test::LogContains;

namespace {

// A record with known values in which just the id and the sizes vary. The logical size is half the
// physical one, so 500 gives 250, and a size of 0 stands for an archive file without data in the
// chunk.
CDMArchFileInfo File(int afId, int64_t physical) {
    CDMArchFileInfo r;
    r.ArchFileId = afId;
    r.AppId = 5;
    r.JobId = 1001;
    r.CreateJobId = 1000;
    r.AppType = 13;
    r.BackupLevel = 1;
    r.BackupTime = 1700000000;
    r.FileType = 2;
    r.ClientName = "client-a";
    r.ArchiveFileName = "AF " + std::to_string(afId);
    // The NAS test sets the file type and this number to 1 to get a lookup; the values here leave
    // the NAS fields as they are given.
    r.ChunkSeqNumber = 2;
    r.PhysicalSizeInChunk = physical;
    r.LogicalSizeInChunk = physical / 2;
    r.PhysicalOffsetForChunk = 8000;
    r.LogicalOffsetForChunk = 4000;
    r.DataEncKey = "0A0B";
    r.ObjNameForNAS = "N/A";
    r.ObjNameVersionForNAS = 3;
    return r;
}

// A chunk being closed with its identity set.
struct ClosingChunk : ::testing::Test {
    ChunkInfo chunk;
    // The numeric ids all differ, so two fields swapped in the trailer would show up in the layout
    // and round trip tests.
    void SetUp() override {
        DMInitParams p;
        p.streamId = 4;
        p.mediaGroupId = 9;
        p.archiveGroupId = 3;
        p.copyId = 6;
        p.quenfieldId = 2;
        chunk.Init(p);
        chunk.setChunkId(55);
        chunk.setFileNumber(8);
        chunk.setVolumeId(17);
        chunk.setQHVersion("11.80.1");
        chunk.setVHVersion("11.80.2");
        chunk.setUniqueMediaIdString("M-0001");
        chunk.setSIDBEngineId(12);
        // Called last: the ids and texts set above survive it and appear in the trailer.
        chunk.CreateNewChunkInfo();
    }
    std::string Build(int blockSize, int& size) {
        char* buf = nullptr;
        EXPECT_TRUE(chunk.prepareChunkMapTrailer(blockSize, buf, size));
        if (buf == nullptr) return std::string();
        // Copies by size, because the trailer has NUL bytes inside and a plain C text copy would
        // end at the first one.
        std::string out(buf, static_cast<size_t>(size));
        // The buffer belongs to the caller once it is built and goes back through the chunk, which
        // also clears the pointer.
        chunk.freeChunkMapTrailer(buf);
        EXPECT_EQ(nullptr, buf);
        return out;
    }
};

// The size is 2,048 bytes for the header, 10,240 for each archive file and the metadata texts,
// rounded up to whole blocks. One file gives 12,288, which is exactly 24 blocks of 512; two give
// 22,528.
TEST_F(ClosingChunk, SizeIsWholeBlocks) {
    struct Case {
        int blockSize, files;
        // Each text counts with one byte more than its length, for the newline behind it.
        std::list<std::string> meta;
        bool ok;
        int size;
    } cases[] = {
        {512, 1, {}, true, 12288},
        {65536, 0, {}, true, 65536},
        {512, 2, {}, true, 22528},
        {1000, 0, {"a", "bc"}, true, 3000},  // 2048 + 2 + 3 = 2053 -> 3 blocks
        {0, 1, {}, false, 0},
        {-5, 1, {}, false, 0},
    };
    for (auto& c : cases) {
        // A new object for each row, hiding the fixture's chunk, so the metadata texts of one row
        // do not count in the next.
        ChunkInfo chunk;
        chunk.SetMetaDataString(c.meta);
        // Starts at -1 so that the 0 expected for a refused block size must have been written by
        // the call.
        int size = -1;
        int blockSize = c.blockSize;
        EXPECT_EQ(c.ok, chunk.calculateMaxChunkMapTrailerSize(blockSize, size, c.files)) << c.blockSize;
        EXPECT_EQ(c.size, size) << c.blockSize << "/" << c.files;
    }
    EXPECT_TRUE(LogContains("Failed create chunk map trailer. Invalid block size recieved."));
}

TEST_F(ClosingChunk, LayoutOfHeaderAndBlocks) {
    chunk.addArchFileInfoToMap(File(30, 0));    // no data in this chunk: no block
    chunk.addArchFileInfoToMap(File(31, 0));
    // Turns IsArchFileClosed into 1 in the block below; a record without a pending close gives 0.
    chunk.setArchFileClosePending(31);
    // Archive file 31 was added with size 0 and gets its block through this call, while 30 stays
    // at 0 and gets none. The totals in the header come to the same 500 and 250.
    chunk.incrementSize(31, 500, 250, 0, false, false);
    int size = 0;
    const std::string t = Build(512, size);
    ASSERT_EQ(12288, size);
    const std::string header =
        "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 12288\nNumberOfArchFilesInChunk 1\nQuenfieldId 2\nChunkId "
        "55\nArchGroupId 3\nCopyId 6\nStreamId 4\nMediaGroupId 9\nFileMarkNumber 8\nVolumeId "
        "17\nTotalPhysicalChunkSize 500\nTotalLogicalChunkSize 250\nMeridelVersion 11.80.1\nuniqueMediaIdString "
        "M-0001\nHwEncKey \nSIDBEngineId 12\nVarnholdVersion 11.80.2\n";
    EXPECT_EQ(header, t.substr(0, header.size()));
    // One NUL ends the text, then '0' characters fill the area up to byte 2,048, where the first
    // block starts. Each block is closed and filled in the same way over its 10,240 bytes.
    EXPECT_EQ('\0', t[header.size()]);
    for (size_t i = header.size() + 1; i < 2048; ++i) ASSERT_EQ('0', t[i]) << i;
    const std::string block =
        "ArchiveFileVersion 2\nArchFileId 31\nIsArchFileClosed 1\nAppId 5\nJobId 1001\nCreateJobId 1000\nAppType "
        "13\nBackupLevel 1\nBackupTime 1700000000\nFileType 2\nFileSeqNo 0\nClientName client-a\nArchiveFileName AF "
        "31\nChunkSeqNumber 2\nPhysicalSizeInChunk 500\nLogicalSizeInChunk 250\nPhysicalOffsetForChunk "
        "8000\nLogicalOffsetForChunk 4000\nEncryptionType 0\nNeedPassPhrase 0\nDataEncKey 0A0B\nRsaPriKey "
        "\nObjNameForNAS N/A\nObjNameVersionForNAS 3\n";
    EXPECT_EQ(block, t.substr(2048, block.size()));
    EXPECT_EQ('\0', t[2048 + block.size()]);
    for (size_t i = 2048 + block.size() + 1; i < t.size(); ++i) ASSERT_EQ('0', t[i]) << i;
}

TEST_F(ClosingChunk, MetadataTextsFollowTheLastBlockThenNulBytes) {
    chunk.addArchFileInfoToMap(File(31, 500));
    chunk.SetMetaDataString({"a", "bc"});
    int size = 0;
    const std::string t = Build(512, size);
    ASSERT_EQ(12800, size);  // 12288 + 5 rounds up to 25 blocks
    EXPECT_EQ("a\nbc\n", t.substr(2048 + 10240, 5));
    // Behind the metadata texts the rest is NUL bytes, here 507 of them from 12,293 to 12,799, and
    // not the '0' fill of the areas before.
    for (size_t i = 2048 + 10240 + 5; i < t.size(); ++i) ASSERT_EQ('\0', t[i]) << i;
}

TEST_F(ClosingChunk, RoundTrip) {
    chunk.addArchFileInfoToMap(File(31, 500));
    chunk.addArchFileInfoToMap(File(32, 0));
    chunk.addArchFileInfoToMap(File(33, 700));
    chunk.setHardwareEncryptionKeyAndClientNameUsed("K", "TRAILERKEY", "cl", "pw", false);
    int size = 0;
    std::string t = Build(4096, size);
    ChunkMapTrailerInfo info;
    // This value and the text below are set beforehand to show that the parser leaves alone what
    // it does not read.
    info.SIDBEngineId = 77;
    std::strcpy(info.VarnholdVersion, "before");
    ASSERT_EQ(0, chunk.parseChunkMapTrailer(&t[0], size, info));
    EXPECT_EQ(5, info.Version);
    EXPECT_EQ(size, info.TrailerSize);
    // Three records were added, but the one of size 0 gets no block and is not counted.
    EXPECT_EQ(2, info.NumberOfArchFilesInChunk);
    EXPECT_EQ(2, info.QuenfieldId);
    EXPECT_EQ(55, info.ChunkId);
    EXPECT_EQ(3, info.ArchGroupId);
    EXPECT_EQ(6, info.CopyId);
    EXPECT_EQ(4, info.StreamId);
    EXPECT_EQ(9, info.MediaGroupId);
    EXPECT_EQ(8, info.FileMarkNumber);
    EXPECT_EQ(17, info.VolumeId);
    EXPECT_STREQ("11.80.1", info.MeridelVersion);
    EXPECT_STREQ("M-0001", info.uniqueMediaIdString);
    EXPECT_STREQ("TRAILERKEY", info.HwEncKey);
    // The header ends at HwEncKey: the lines after it are not taken.
    EXPECT_EQ(77u, info.SIDBEngineId);
    EXPECT_STREQ("before", info.VarnholdVersion);
    ASSERT_EQ(2u, info.ArchFileList.size());
    const CDMArchFileInfo& a = info.ArchFileList.front();
    const CDMArchFileInfo& b = info.ArchFileList.back();
    EXPECT_EQ(31, a.ArchFileId);
    EXPECT_EQ(33, b.ArchFileId);  // 32 had no data: 33 took its place
    EXPECT_EQ(700, b.PhysicalSizeInChunk);
    EXPECT_EQ(350, b.LogicalSizeInChunk);
    EXPECT_EQ(8000, b.PhysicalOffsetForChunk);
    EXPECT_EQ(1001, a.JobId);
    EXPECT_EQ(1000, a.CreateJobId);
    EXPECT_EQ("client-a", a.ClientName);
    // The blank inside the name survives, since a value runs up to the newline and just the first
    // blank of a line separates.
    EXPECT_EQ("AF 31", a.ArchiveFileName);
    EXPECT_EQ("0A0B", a.DataEncKey);
    EXPECT_EQ("N/A", a.ObjNameForNAS);
    EXPECT_EQ(3u, a.ObjNameVersionForNAS);
    EXPECT_EQ(2, a.ChunkSeqNumber);
    EXPECT_EQ(0, a.CloseState);
}

// Pairs are separated by newlines, so a newline inside a value would start a pair of its own.
// Control characters become '_' one for one when the trailer is built.
TEST_F(ClosingChunk, ControlCharactersInNamesCannotAddPairs) {
    CDMArchFileInfo r = File(31, 500);
    r.ClientName = "evil\nPhysicalSizeInChunk 1";
    r.ArchiveFileName = "tab\there\rcr";
    chunk.addArchFileInfoToMap(r);
    chunk.setQHVersion("11\nChunkId 999");
    int size = 0;
    std::string t = Build(512, size);
    // A pair of this kind would come after the true ChunkId 55 and could replace it when the
    // trailer is parsed.
    EXPECT_EQ(std::string::npos, t.find("\nChunkId 999"));
    EXPECT_NE(std::string::npos, t.find("MeridelVersion 11_ChunkId 999\n"));
    EXPECT_NE(std::string::npos, t.find("ClientName evil_PhysicalSizeInChunk 1\n"));
    EXPECT_NE(std::string::npos, t.find("ArchiveFileName tab_here_cr\n"));
    ChunkMapTrailerInfo info;
    ASSERT_EQ(0, chunk.parseChunkMapTrailer(&t[0], size, info));
    EXPECT_EQ(55, info.ChunkId);
    ASSERT_EQ(1u, info.ArchFileList.size());
    EXPECT_EQ(500, info.ArchFileList.front().PhysicalSizeInChunk);
    EXPECT_EQ("evil_PhysicalSizeInChunk 1", info.ArchFileList.front().ClientName);
}

TEST_F(ClosingChunk, TextsTooLongForTheirAreaRefuseTheTrailer) {
    CDMArchFileInfo r = File(31, 500);
    // This value alone is as long as a whole block, so with the other pairs it cannot fit. The
    // trailer is refused rather than cut short.
    r.RsaPriKey.assign(10240, 'k');
    chunk.addArchFileInfoToMap(r);
    // A pointer that is neither null nor usable shows that a refusal sets it to null, which leaves
    // nothing for the caller to free.
    char* buf = reinterpret_cast<char*>(1);
    int size = -1;
    EXPECT_FALSE(chunk.prepareChunkMapTrailer(512, buf, size));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0, size);
    EXPECT_TRUE(LogContains("the block of archive file [31]"));

    ChunkInfo other;
    // The same limit for the header: 2,048 characters fill its area before any other line is
    // counted.
    other.setUniqueMediaIdString(std::string(2048, 'u').c_str());
    EXPECT_FALSE(other.prepareChunkMapTrailer(512, buf, size));
    EXPECT_TRUE(LogContains("the header text"));
}

TEST_F(ClosingChunk, EmptyChunkTrailerParsesWithoutBlocks) {
    int size = 0;
    std::string t = Build(65536, size);
    ASSERT_EQ(65536, size);
    ChunkMapTrailerInfo info;
    ASSERT_EQ(0, chunk.parseChunkMapTrailer(&t[0], size, info));
    EXPECT_EQ(0, info.NumberOfArchFilesInChunk);
    EXPECT_TRUE(info.ArchFileList.empty());
    int found = 0;
    // Built anew, because the parser was given the first text as a writable buffer.
    std::string again = Build(65536, size);
    EXPECT_TRUE(chunk.GetChunkMapTrailerSize(&again[0], size, found));
    EXPECT_EQ(65536, found);
}

// The version decides which name ends the header: version 1 ends at uniqueMediaIdString, version 5
// at HwEncKey. A version 5 text without HwEncKey runs out before its end and fails.
TEST(ChunkMapTrailerParseTest, HeaderEndsAndFailures) {
    const std::string v1 =
        "CHUNK_MAP_TRAILER_VERSION 1\nTrailerSize 2048\nNumberOfArchFilesInChunk 0\nChunkId 5\nuniqueMediaIdString "
        "U1\n";
    const std::string v5NoKey =
        "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 2048\nNumberOfArchFilesInChunk 0\nChunkId 5\nuniqueMediaIdString "
        "U1\nSIDBEngineId 0\n";
    const std::string badChunkId = "CHUNK_MAP_TRAILER_VERSION 5\nChunkId x5\nHwEncKey \n";
    const std::string badEngine = "CHUNK_MAP_TRAILER_VERSION 5\nSIDBEngineId none\nHwEncKey \n";
    // Here the engine id stands before HwEncKey and is therefore read; in a trailer as built it
    // stands behind and is passed over. Lines such as ChunkId may be missing without a failure.
    const std::string engineFirst = "CHUNK_MAP_TRAILER_VERSION 5\nSIDBEngineId 44\nHwEncKey K\n";
    struct Case {
        std::string text;
        int rc;
    } cases[] = {{v1, 0}, {v5NoKey, -1}, {badChunkId, -1}, {badEngine, -1}, {engineFirst, 0}};
    for (auto& c : cases) {
        ChunkInfo chunk;
        ChunkMapTrailerInfo info;
        std::string t = c.text;
        EXPECT_EQ(c.rc, chunk.parseChunkMapTrailer(&t[0], static_cast<int>(t.size()), info)) << c.text;
        if (c.text == engineFirst) {
            EXPECT_EQ(44u, info.SIDBEngineId);
        }
        if (c.text == v1) {
            EXPECT_STREQ("U1", info.uniqueMediaIdString);
        }
    }
    EXPECT_TRUE(LogContains("Incorrect engine id [none]"));
    EXPECT_TRUE(LogContains("**ERROR** Could not Parse Chunk Map trailer"));
    ChunkInfo chunk;
    ChunkMapTrailerInfo info;
    // A null text is refused before the size of 10 is put to use.
    EXPECT_EQ(-1, chunk.parseChunkMapTrailer(nullptr, 10, info));
    EXPECT_TRUE(LogContains("Failed to parseChunkMapTrailer(). charChunkMapTrailer recieved is NULL."));
}

TEST_F(ClosingChunk, BadBlockFailsAfterTheBlocksBefore) {
    chunk.addArchFileInfoToMap(File(31, 500));
    CDMArchFileInfo r = File(32, 600);
    chunk.addArchFileInfoToMap(r);
    int size = 0;
    std::string t = Build(512, size);
    // The search starts behind the header and the first block, so it finds the JobId of the second
    // record.
    const size_t pos = t.find("JobId 1001", 2048 + 10240);
    ASSERT_NE(std::string::npos, pos);
    // The new text has the same length, so everything behind it keeps its place and the bad number
    // is the sole damage.
    t.replace(pos, 10, "JobId x001");
    ChunkMapTrailerInfo info;
    EXPECT_EQ(-1, chunk.parseChunkMapTrailer(&t[0], size, info));
    EXPECT_TRUE(LogContains("**ERROR** Could not Parse Chunk Map trailer- Archive File Information"));
    // Records are added to the list as they are parsed, so the caller sees the good ones even when
    // the result is -1.
    ASSERT_EQ(1u, info.ArchFileList.size());
    EXPECT_EQ(31, info.ArchFileList.front().ArchFileId);
}

TEST_F(ClosingChunk, ParserHonoursItsSize) {
    chunk.addArchFileInfoToMap(File(31, 500));
    int size = 0;
    std::string t = Build(512, size);
    // Announcing more blocks than the text holds fails instead of reading past it.
    const size_t pos = t.find("NumberOfArchFilesInChunk 1");
    t.replace(pos, 26, "NumberOfArchFilesInChunk 9");
    // Holds exactly the bytes of the trailer with no NUL behind them, so nothing past the end
    // could stop a parser that ignored its size.
    std::vector<char> exact(t.begin(), t.end());
    ChunkMapTrailerInfo info;
    EXPECT_EQ(-1, chunk.parseChunkMapTrailer(exact.data(), size, info));
    // The one true block is parsed before the second of the nine is found missing.
    EXPECT_EQ(1u, info.ArchFileList.size());
    // A size that stops inside the first block fails that block.
    std::string t2 = Build(512, size);
    ChunkMapTrailerInfo info2;
    EXPECT_EQ(-1, chunk.parseChunkMapTrailer(&t2[0], 2048 + 100, info2));
    // A size that stops inside the header fails the header.
    std::string t3 = Build(512, size);
    ChunkMapTrailerInfo info3;
    // The first line takes 28 bytes and "TrailerSize " 12 more, so 40 cuts the header right before
    // a value.
    EXPECT_EQ(-1, chunk.parseChunkMapTrailer(&t3[0], 40, info3));
}

// A name may have up to 63 characters and a value up to 4,095; one more of either fails. The blank
// and the closing newline are both required, while an empty value is allowed.
TEST(ChunkMapTrailerSplitTest, NameAndValueLimits) {
    struct Case {
        std::string text;
        int rc;
        std::string name, value;
    } cases[] = {
        {"Key value\nrest", 0, "Key", "value"},
        {"Key \n", 0, "Key", ""},
        {std::string(63, 'n') + " v\n", 0, std::string(63, 'n'), "v"},
        {std::string(64, 'n') + " v\n", -1, "", ""},
        {"K " + std::string(4095, 'v') + "\n", 0, "K", std::string(4095, 'v')},
        {"K " + std::string(4096, 'v') + "\n", -1, "", ""},
        {"NoBlank", -1, "", ""},
        {"Key value-without-newline", -1, "", ""},
    };
    for (auto& c : cases) {
        std::vector<char> buf(c.text.begin(), c.text.end());  // no NUL after the text
        char* cursor = buf.data();
        char* name = nullptr;
        char* value = nullptr;
        EXPECT_EQ(c.rc, ChunkInfo::GetNextNameValue(cursor, buf.data() + buf.size(), name, value)) << c.text.substr(0, 20);
        if (c.rc == 0) {
            // The buffer holds no NUL of its own, so this comparison also shows that the splitter
            // ends the name and the value itself.
            EXPECT_EQ(c.name, name);
            EXPECT_EQ(c.value, value);
        }
    }
    // The C-text form stops at the NUL byte.
    char text[] = "Key val\0ue\n";
    // The newline lies behind the NUL byte, so the form without an end pointer does not reach it
    // and finds an unfinished value.
    char* cursor = text;
    char* name = nullptr;
    char* value = nullptr;
    EXPECT_EQ(-1, ChunkInfo::GetNextNameValue(cursor, name, value));
}

TEST(ChunkMapTrailerSizeTest, TrailerSizeProbe) {
    struct Case {
        std::string text;
        bool found;
        int size;
    } cases[] = {
        {"CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 12288\n", true, 12288},
        {"CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 0\n", false, 0},
        {"CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize -512\n", false, 0},  // never a buffer size
        {"CHUNK_MAP_TRAILER_VERSION 5\nNumberOfArchFilesInChunk 1\n", false, 0},
    };
    for (auto& c : cases) {
        ChunkInfo chunk;
        std::vector<char> buf(c.text.begin(), c.text.end());
        // Every failing row must bring this back to 0, so a caller that ignores the result does
        // not work with a stale size.
        int size = -1;
        EXPECT_EQ(c.found, chunk.GetChunkMapTrailerSize(buf.data(), static_cast<int>(buf.size()), size)) << c.text;
        EXPECT_EQ(c.size, size);
    }
    ChunkInfo chunk;
    int size = -1;
    EXPECT_FALSE(chunk.GetChunkMapTrailerSize(nullptr, size));
    EXPECT_EQ(0, size);
    EXPECT_TRUE(LogContains("Failed to GetChunkMapTrailerSize(). charChunkMapTrailer recieved is NULL."));
}

// The NAS object name of an NDMP archive file is looked up when the trailer is built.
class ChunkMapTrailerNasTest : public vh::test::SiteFixture {};

// The first record takes the name and version held by the archive manager. The second differs in
// its application type and keeps its own N/A and 3.
TEST_F(ChunkMapTrailerNasTest, NdmpFirstChunkTakesTheNasNameFromTheArchiveManager) {
    vh::site::ArchiveFileSpec spec;
    spec.id = 61;
    spec.jobId = kJobId;
    spec.name = "AF_61";
    spec.nasName = "/vol/vol0";
    spec.nasVersion = 9;
    site->AddArchiveFile(spec);
    ChunkInfo chunk;
    CDMArchFileInfo r = File(61, 500);
    // File type 1 and sequence number 1 together with application type 13 lead to the lookup.
    r.FileType = 1;
    r.ChunkSeqNumber = 1;
    chunk.addArchFileInfoToMap(r);
    CDMArchFileInfo notNdmp = File(62, 500);
    notNdmp.AppType = 4;
    notNdmp.FileType = 1;
    notNdmp.ChunkSeqNumber = 1;
    chunk.addArchFileInfoToMap(notNdmp);
    char* buf = nullptr;
    int size = 0;
    ASSERT_TRUE(chunk.prepareChunkMapTrailer(512, buf, size, kClient));
    std::string t(buf, size);
    chunk.freeChunkMapTrailer(buf);
    EXPECT_NE(std::string::npos, t.find("ObjNameForNAS /vol/vol0\nObjNameVersionForNAS 9\n"));
    EXPECT_NE(std::string::npos, t.find("ObjNameForNAS N/A\nObjNameVersionForNAS 3\n"));

    // Without a host text nothing is asked; a failed ask is logged and the trailer still built.
    site->SetFault("am.getAfileInfo", 77, 0, 5);
    // A new chunk with the same record, so the archive manager is asked again and now answers with
    // the fault.
    ChunkInfo again;
    again.addArchFileInfoToMap(r);
    ASSERT_TRUE(again.prepareChunkMapTrailer(512, buf, size, kClient));
    again.freeChunkMapTrailer(buf);
    EXPECT_TRUE(LogContains("Lookup of afile:[61] failed with code:[77]."));
}

// A count of archive files that contradicts the records the trailer holds (below zero,
// or short of the records that follow) is damage, named as such; a count that agrees,
// an empty chunk's 0 among them, parses.
TEST(ChunkMapTrailerCountTest, ACountThatLeavesRecordsOutIsDamage) {
    const struct Case {
        int files;          // the records written
        const char* count;  // the count the trailer then says
        int rc;
    } cases[] = {
        {1, "0", -1}, {1, "-5", -1}, {1, "-7", -1}, {3, "0", -1},  {3, "-7", -1},
        {3, "1", -1}, {3, "2", -1},  {1, "1", 0},   {3, "3", 0},   {0, "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " records, count " + c.count);
        ChunkInfo chunk;
        chunk.CreateNewChunkInfo();
        chunk.setChunkId(41);
        // The sizes start at 500, so no record is left out for lack of data and the trailer holds
        // exactly c.files blocks.
        for (int i = 0; i < c.files; ++i) chunk.addArchFileInfoToMap(File(31 + i, 500 + i));
        char* buffer = nullptr;
        int size = 0;
        ASSERT_TRUE(chunk.prepareChunkMapTrailer(512, buffer, size));
        std::string t(buffer, static_cast<size_t>(size));
        chunk.freeChunkMapTrailer(buffer);
        const size_t at = t.find("NumberOfArchFilesInChunk ");
        const size_t end = t.find('\n', at);
        // Joins the text before the count, the new count and the rest of the 2,048-byte header
        // area from the end of that line on.
        std::string header = t.substr(0, at) + "NumberOfArchFilesInChunk " + c.count + t.substr(end, 2048 - end);
        // A count such as -5 is one character longer than the digit it replaces. Cutting the
        // header back to 2,048 takes away one character of the fill and keeps the first block in
        // its place.
        header.resize(2048, '0');
        t.replace(0, 2048, header);
        ChunkMapTrailerInfo info;
        std::string fault;
        EXPECT_EQ(c.rc, chunk.parseChunkMapTrailer(&t[0], size, info, fault));
        if (c.rc == 0) {
            EXPECT_EQ(static_cast<size_t>(c.files), info.ArchFileList.size());
            EXPECT_EQ("", fault);
        } else {
            // The fault text has to begin with the name and the contradicting count, so that the
            // message tells what is damaged.
            EXPECT_EQ(0u, fault.find(std::string("its NumberOfArchFilesInChunk ") + c.count)) << fault;
        }
    }
}

}  // namespace
