// The disaster-recovery reader over volume folders laid out by hand: what each walk step
// reports for each kind of file (chunk header, chunk map trailer, version-1 chunk,
// unrecognised or damaged files), reading a chunk back, the errors the walk waives, the
// front end's file-mark bounds on tape, the reader types, and key material kept out of
// the log. The end-to-end story over a real backup is tests/e2e/DrReaderTest.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviMask.h"
#include "DataMover2/DiVeraviRecords.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/DataMover2/DrOlderRecords.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::LogContains;
using vh::test::StreamBuilder;

namespace {

constexpr int kDisk = 10001;
constexpr int kBlockKB = 4;
constexpr size_t kDrBlock = kBlockKB * 1024;
constexpr int kDrTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

// Key material planted in the chunk map trailers below; none of it may reach the log.
const char kDriveKey[] = "WRAPPEDDRIVEKEY0123456789ABCDEF";
const char kDataKey[] = "DATAKEYSECRET7f3a9c";
const char kRsaKey[] = "RSAPRIVATEKEYSECRET55e1";

std::string Padded(const std::string& text, size_t size, char fill) {
    std::string out = text;
    if (out.size() < size) out.append(size - out.size(), fill);
    return out;
}

// A 1,024-byte chunk header of version 3 (or 1).
std::string ChunkHeader(int version, uint64_t fileId, uint64_t chunkSeqNo, uint64_t volume) {
    char text[1100];
    std::snprintf(text, sizeof text,
                  "CHUNK_HEADER_VERSION %d \n HeaderSize 1024 \n FileId %llu \n FileSeqNo 1 \n ChunkSeqNo %llu \n "
                  "ChunkVol %llu \n ChunkVolFM 3 \n CHUNK_HEADER_END %d \n",
                  version, static_cast<unsigned long long>(fileId), static_cast<unsigned long long>(chunkSeqNo),
                  static_cast<unsigned long long>(volume), version);
    return Padded(text, 1024, ' ');
}

// One archive file's block of a chunk map trailer.
struct TrailerPart {
    int afId;
    long long chunkSeq, physical, logical, physicalOffset, logicalOffset;
    bool closed;
};

// A chunk map trailer of version 5 in whole blocks, as the close path writes it.
std::string ChunkMapTrailer(long long chunkId, int volumeId, long long physical, long long logical,
                            const std::vector<TrailerPart>& parts, const char* driveKey = kDriveKey) {
    const size_t bytes = 2048 + parts.size() * 10240;
    const size_t size = (bytes + kDrBlock - 1) / kDrBlock * kDrBlock;
    std::string out(size, '0');
    char header[2048];
    const int n = std::snprintf(header, sizeof header,
                                "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize %zu\nNumberOfArchFilesInChunk %zu\n"
                                "QuenfieldId 2\nChunkId %lld\nArchGroupId 1\nCopyId 4\nStreamId 7\nMediaGroupId 3\n"
                                "FileMarkNumber 0\nVolumeId %d\nTotalPhysicalChunkSize %lld\nTotalLogicalChunkSize "
                                "%lld\nMeridelVersion 11.0\nuniqueMediaIdString none\nHwEncKey %s\nSIDBEngineId 0\n"
                                "VarnholdVersion 11.0\n",
                                size, parts.size(), chunkId, volumeId, physical, logical, driveKey);
    out.replace(0, static_cast<size_t>(n) + 1, std::string(header, static_cast<size_t>(n)) + '\0');
    for (size_t k = 0; k < parts.size(); ++k) {
        const TrailerPart& p = parts[k];
        char block[10240];
        const int m = std::snprintf(
            block, sizeof block,
            "ArchiveFileVersion 2\nArchFileId %d\nIsArchFileClosed %d\nAppId 5\nJobId 1001\nCreateJobId 1001\n"
            "AppType 33\nBackupLevel 1\nBackupTime 1700000000\nFileType 1\nFileSeqNo 1\nClientName vhclient\n"
            "ArchiveFileName afile%d\nChunkSeqNumber %lld\nPhysicalSizeInChunk %lld\nLogicalSizeInChunk %lld\n"
            "PhysicalOffsetForChunk %lld\nLogicalOffsetForChunk %lld\nEncryptionType 3\nNeedPassPhrase 0\n"
            "DataEncKey %s\nRsaPriKey %s\nObjNameForNAS N/A\nObjNameVersionForNAS 0\n",
            p.afId, p.closed ? 1 : 0, p.afId, p.chunkSeq, p.physical, p.logical, p.physicalOffset, p.logicalOffset,
            kDataKey, kRsaKey);
        out.replace(2048 + k * 10240, static_cast<size_t>(m) + 1, std::string(block, static_cast<size_t>(m)) + '\0');
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string TagBytesOf(const StreamBuilder& s) {
    const std::vector<char> bytes = s.Concatenated();
    return std::string(bytes.begin(), bytes.end());
}

// A chunk as the write path leaves it: header, tags, '0' up to a whole block.
std::string ChunkFile(int version, uint64_t fileId, const std::string& tags) {
    const std::string body = ChunkHeader(version, fileId, 1, 6) + tags;
    return Padded(body, (body.size() + kDrBlock - 1) / kDrBlock * kDrBlock, '0');
}

// A volume folder in the test's working directory and a reader over it.
class DrReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        volume = std::string(cwd) + "/V_6";
        ASSERT_EQ(0, ::mkdir(volume.c_str(), 0755));
    }

    // A reader of kind `type` over the volume folder, walk started.
    void StartWalk(int type = DIVERAVI_READER_REGULAR) {
        reader.reset(new DiVeraviHesk);
        reader->SetAccessPath(volume.c_str());
        reader->SetMediaType(kDisk);
        reader->SetReadBlockSize(kBlockKB);
        ASSERT_EQ(0, reader->InitDiVeravi(type));
        ASSERT_EQ(0, reader->InitRestoreMedia(2)) << Mover()->getErrorString();
        ASSERT_EQ(0, reader->StartCatalogOperation(0));
    }

    // Walks to the end; every step's record by the file it read, in walk order.
    std::vector<std::unique_ptr<DiVeraviMetaData>> WalkAll() {
        std::vector<std::unique_ptr<DiVeraviMetaData>> steps;
        for (int guard = 0; guard < 100; ++guard) {
            std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
            bool done = false;
            EXPECT_EQ(0, reader->GetChunkInformation(*meta, done)) << Mover()->getErrorString();
            if (done) return steps;
            steps.push_back(std::move(meta));
        }
        ADD_FAILURE() << "the walk did not end";
        return steps;
    }

    static const DiVeraviMetaData* OfType(const std::vector<std::unique_ptr<DiVeraviMetaData>>& steps, int type) {
        for (const auto& s : steps) {
            if (s->MetaDataType == type) return s.get();
        }
        return nullptr;
    }

    DataMoverBase* Mover() { return reader->GetDataMover(); }

    std::string volume;
    std::unique_ptr<DiVeraviHesk> reader;
};

// The tags of archive file 11 in chunk 5: a file header and data of several sizes.
StreamBuilder ChunkFiveStream() {
    StreamBuilder s(11);
    s.FileHeader(0, 0, "a-file");
    s.Data(3000, 1).Data(1, 2).Data(65536 - kDrTagHdr, 3).Data(500, 4);
    return s;
}

TEST_F(DrReaderTest, WalkReportsEachFileOfTheVolumeFolderForWhatItIs) {
    const StreamBuilder stream = ChunkFiveStream();
    const std::string tags = TagBytesOf(stream);
    WriteFile(volume + "/CHUNK_5", ChunkFile(3, 11, tags));
    WriteFile(volume + "/CHUNKMAP_TRAILER_5",
              ChunkMapTrailer(5, 6, static_cast<long long>(tags.size()), 70000,
                              {{11, 2, static_cast<long long>(tags.size()), 69000, 4096, 4000, true}}));
    WriteFile(volume + "/CHUNK_JUNK", std::string(2048, 'x'));      // not a record
    WriteFile(volume + "/CHUNK_TINY", "CHUNK_HEADER_VERSION 3");     // shorter than any record
    // A trailer whose size no trailer can have.
    WriteFile(volume + "/CHUNKMAP_TRAILER_9",
              Padded("CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 2000000000\n", kDrBlock, '0'));
    WriteFile(volume + "/MEDIA_TRAILER", Padded("MEDIA_TRAILER", 1024, ' '));  // not listed by the scan

    StartWalk();
    const auto steps = WalkAll();
    std::map<int, int> types;
    for (const auto& s : steps) ++types[s->MetaDataType];
    EXPECT_EQ((std::map<int, int>{{DR_METADATA_NONE, 3},
                                  {DR_METADATA_CHUNK_MAP_TRAILER, 1},
                                  {DR_METADATA_CHUNK_HEADER_OTHER, 1}}),
              types);

    const DiVeraviMetaData* header = OfType(steps, DR_METADATA_CHUNK_HEADER_OTHER);
    ASSERT_NE(nullptr, header);
    EXPECT_EQ(3, header->ChunkDetails.ChunkHeaderVersion);
    EXPECT_EQ(6, header->ChunkDetails.VolumeId);
    EXPECT_TRUE(header->ArchiveInfoList.empty());
    EXPECT_TRUE(LogContains("Chunk contains regular data. Not skipping next filemark."));

    const DiVeraviMetaData* trailer = OfType(steps, DR_METADATA_CHUNK_MAP_TRAILER);
    ASSERT_NE(nullptr, trailer);
    const _DiVeraviChunkInfo& c = trailer->ChunkDetails;
    EXPECT_EQ(5, c.ChunkId);
    EXPECT_EQ(6, c.VolumeId);
    EXPECT_EQ(2, c.QuenfieldId);
    EXPECT_EQ(5, c.TrailerVersion);
    EXPECT_EQ(static_cast<int64_t>(tags.size()), c.PhysicalChunkSize);
    EXPECT_EQ(70000, c.LogicalChunkSize);
    EXPECT_STREQ(kDriveKey, c.HwEncKey);
    EXPECT_EQ(2, c.ChunkSeqNo);
    ASSERT_EQ(1u, trailer->ArchiveInfoList.size());
    const DiVeraviArchiveInfo& a = trailer->ArchiveInfoList.front();
    EXPECT_EQ(11, a.ArchFileId);
    EXPECT_EQ(2, a.FileSeqNo);
    EXPECT_EQ(5, a.AppId);
    EXPECT_EQ(33, a.AppType);
    EXPECT_STREQ("vhclient", a.ClientName);
    EXPECT_STREQ("afile11", a.ArchiveFileName);
    EXPECT_STREQ("11.0", a.MeridelVersion);
    EXPECT_EQ(1001, a.JobId);
    EXPECT_EQ(4, a.CopyId);
    EXPECT_EQ(1, a.ArchGroupId);
    EXPECT_EQ(7, a.StreamId);
    EXPECT_EQ(static_cast<int64_t>(tags.size()), a.PhysicalSizeInChunk);
    EXPECT_EQ(69000, a.LogicalSizeInChunk);
    EXPECT_EQ(4096, a.PhysicalOffsetForChunk);
    EXPECT_EQ(4000, a.LogicalOffsetForChunk);
    EXPECT_TRUE(a.IsArchFileClosed);
    EXPECT_EQ(3, a.EncryptionType);
    EXPECT_STREQ(kDataKey, a.DataEncKey);
    EXPECT_STREQ(kRsaKey, a.RsaPriKey);

    // The three files that hold no record were waived one by one; the walk went on.
    EXPECT_TRUE(LogContains("Ignoring the error [30060]"));
    EXPECT_TRUE(LogContains("Ignoring the error [30059]"));
    // The end of the scan ended the walk.
    EXPECT_TRUE(LogContains("Ignoring the error [30055]"));
}

TEST_F(DrReaderTest, KeyMaterialOfChunkMapTrailersNeverReachesTheLog) {
    const std::string tags = TagBytesOf(ChunkFiveStream());
    WriteFile(volume + "/CHUNKMAP_TRAILER_5",
              ChunkMapTrailer(5, 6, static_cast<long long>(tags.size()), 1000,
                              {{11, 1, static_cast<long long>(tags.size()), 900, 0, 0, true}}));
    // A trailer that announces an archive-file block it does not hold: logged as a parse
    // failure, with its text.
    std::string broken = ChunkMapTrailer(8, 6, 10, 10, {{12, 1, 10, 10, 0, 0, false}});
    broken.replace(broken.find("NumberOfArchFilesInChunk 1"), 26, "NumberOfArchFilesInChunk 4");
    WriteFile(volume + "/CHUNKMAP_TRAILER_8", broken);

    StartWalk();
    const auto steps = WalkAll();
    ASSERT_NE(nullptr, OfType(steps, DR_METADATA_CHUNK_MAP_TRAILER));
    EXPECT_TRUE(LogContains("Found the chunk map trailer"));
    EXPECT_TRUE(LogContains("Failed to parse the header for header data type [4]"));
    EXPECT_TRUE(LogContains("HwEncKey ********"));
    for (const char* secret : {kDriveKey, kDataKey, kRsaKey}) {
        EXPECT_FALSE(LogContains(secret)) << secret << " was logged";
    }
}

TEST_F(DrReaderTest, ChunkReadsBackTagByTagStampedWithItsChunkUntilItsEnd) {
    const StreamBuilder stream = ChunkFiveStream();
    const std::string tags = TagBytesOf(stream);
    WriteFile(volume + "/CHUNK_5", ChunkFile(3, 11, tags));
    WriteFile(volume + "/CHUNKMAP_TRAILER_5",
              ChunkMapTrailer(5, 6, static_cast<long long>(tags.size()), 1000,
                              {{11, 1, static_cast<long long>(tags.size()), 900, 0, 0, true}}));
    StartWalk();
    auto steps = WalkAll();
    DiVeraviMetaData* trailer = nullptr;
    for (auto& s : steps) {
        if (s->MetaDataType == DR_METADATA_CHUNK_MAP_TRAILER) trailer = s.get();
    }
    ASSERT_NE(nullptr, trailer);
    // The walk ended on the end of the scan; reading a chunk starts without that error.
    EXPECT_EQ(30055, Mover()->getErrorCode());
    ASSERT_EQ(0, reader->SetRestoreChunkInformation(*trailer)) << Mover()->getErrorString();
    EXPECT_EQ(0, Mover()->getErrorCode());

    std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE);
    size_t i = 0;
    bool end = false;
    while (!end) {
        DMReadParams params;
        _PIPE_LINE_TAG_HEADER tag;
        ASSERT_EQ(0, reader->ReadDataFromChunk(buffer.data(), params, end, tag)) << Mover()->getErrorString();
        if (end) {
            EXPECT_EQ(0, params.physicalBytesRead);
            break;
        }
        ASSERT_LT(i, stream.Tags().size());
        const vh::test::BuiltTag& want = stream.Tags()[i++];
        EXPECT_EQ(11, params.archFileId);
        EXPECT_EQ(static_cast<int>(want.PhysicalSize()), params.physicalBytesRead);
        EXPECT_EQ(want.header.buf_type, tag.buf_type);
        EXPECT_EQ(want.header.seq_no, tag.seq_no);
        EXPECT_EQ(5u, tag.chunk_id);
        EXPECT_NE(0u, tag.flags & PL_TAG_FLAG_CHUNK_ID_SET);
        EXPECT_EQ(0, std::memcmp(want.data.data(), buffer.data() + kDrTagHdr, want.data.size())) << "tag " << i;
    }
    EXPECT_EQ(stream.Tags().size(), i);
}

TEST_F(DrReaderTest, DamagedChunkFailsTheReadInsteadOfOverrunningTheBuffer) {
    // A tag header that claims more data than any tag holds, then a chunk cut inside a
    // tag header.
    StreamBuilder good(11);
    good.Data(1000, 1);
    StreamBuilder small(11);
    small.Data(10, 2);
    std::string huge = TagBytesOf(small);
    const uint32_t claimed = htonl(1u << 30);
    std::memcpy(&huge[offsetof(_PIPE_LINE_TAG_HEADER, stored_size)], &claimed, sizeof claimed);
    const std::string badTags = TagBytesOf(good) + huge;
    WriteFile(volume + "/CHUNK_5", ChunkFile(3, 11, badTags));
    const std::string cutTags = TagBytesOf(good) + TagBytesOf(good).substr(0, 40);
    WriteFile(volume + "/CHUNK_6", ChunkHeader(3, 11, 1, 6) + cutTags);

    struct Case {
        long long chunkId;
        long long size;
        int error;
    } cases[] = {{5, static_cast<long long>(badTags.size()), 30017}, {6, static_cast<long long>(cutTags.size()), 30017}};
    StartWalk();
    for (const Case& c : cases) {
        DiVeraviMetaData meta;
        meta.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
        meta.ChunkDetails.ChunkId = c.chunkId;
        meta.ChunkDetails.ChunkHeaderVersion = 3;
        meta.ChunkDetails.VolumeId = 6;
        meta.ChunkDetails.PhysicalChunkSize = c.size;
        DiVeraviArchiveInfo a;
        std::memset(&a, 0, sizeof a);
        a.ArchFileId = 11;
        a.FileSeqNo = 1;  // the chunk's sequence number, as its header says
        a.PhysicalSizeInChunk = c.size;
        meta.ArchiveInfoList.push_back(a);
        ASSERT_EQ(0, reader->SetRestoreChunkInformation(meta)) << Mover()->getErrorString();

        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE);
        DMReadParams params;
        _PIPE_LINE_TAG_HEADER tag;
        bool end = false;
        ASSERT_EQ(0, reader->ReadDataFromChunk(buffer.data(), params, end, tag)) << "chunk " << c.chunkId;
        EXPECT_EQ(-1, reader->ReadDataFromChunk(buffer.data(), params, end, tag)) << "chunk " << c.chunkId;
        EXPECT_EQ(c.error, Mover()->getErrorCode()) << "chunk " << c.chunkId;
        EXPECT_NE(nullptr, std::strstr(Mover()->getErrorString(), "ERROR")) << "chunk " << c.chunkId;
        Mover()->setErrorCode(0);
    }
}

// A version-1 chunk of older media, with its chunk trailer: one archive-file entry for
// the chunk header's archive file, and the sizes of the tags after the first block.
TEST_F(DrReaderTest, VersionOneChunkIsScannedUpToItsChunkTrailer) {
    StreamBuilder first(9);
    first.Data(kDrBlock - 1024 - kDrTagHdr, 1);  // fills the rest of the first block
    StreamBuilder later(9);
    later.Data(5000, 2).Data(70, 3);
    const std::string trailer = Padded(
        "CHUNK_TRAILER_VERSION 1 \n TrailerSize 1024 \n FileId 9 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol 6 \n "
        "ChunkVolFM 3 \n ChunkLogicalSize 8000 \n ChunkPhysicalSize 9000 \n CHUNK_TRAILER_END 1 \n",
        1024, ' ');
    ASSERT_EQ(0, ::mkdir((volume + "/AF_9").c_str(), 0755));
    WriteFile(volume + "/AF_9/CHUNK_1", ChunkHeader(1, 9, 1, 6) + TagBytesOf(first) + TagBytesOf(later) + trailer);

    StartWalk();
    const auto steps = WalkAll();
    ASSERT_EQ(1u, steps.size());
    const DiVeraviMetaData& m = *steps[0];
    EXPECT_EQ(DR_METADATA_CHUNK_HEADER_V1, m.MetaDataType);
    EXPECT_EQ(1, m.ChunkDetails.ChunkHeaderVersion);
    EXPECT_EQ(0, m.ChunkDetails.ChunkId);
    EXPECT_EQ(1024, m.ChunkDetails.HeaderSize);
    EXPECT_EQ(6, m.ChunkDetails.VolumeId);
    EXPECT_EQ(static_cast<int64_t>(later.PhysicalSize()), m.ChunkDetails.PhysicalChunkSize);
    EXPECT_EQ(5070, m.ChunkDetails.LogicalChunkSize);
    EXPECT_FALSE(m.ChunkDetails.ScanEnded);
    ASSERT_EQ(1u, m.ArchiveInfoList.size());
    EXPECT_EQ(9, m.ArchiveInfoList.front().ArchFileId);
    EXPECT_EQ(static_cast<int64_t>(later.PhysicalSize()), m.ArchiveInfoList.front().PhysicalSizeInChunk);
    EXPECT_EQ(5070, m.ArchiveInfoList.front().LogicalSizeInChunk);
    EXPECT_TRUE(LogContains("Reached the end of chunk and found the chunk trailer"));
    EXPECT_TRUE(LogContains("Calculated Physical chunk size is [5262] Parsed Physical Chunk Size is [9000]"));
}

// Archive-file headers and trailers of older media, each a file of its own: each step
// reports the record with one archive-file entry.
TEST_F(DrReaderTest, OlderArchiveFileRecordsAreReportedWithTheirArchiveFile) {
    const struct {
        const char* file;
        int version;
        bool trailer;
    } cases[] = {{"CHUNK_H1", 1, false}, {"CHUNK_H2", 2, false}, {"CHUNK_T1", 1, true}, {"CHUNK_T2", 2, true}};
    for (const auto& c : cases) {
        vh::test::OlderArchiveFile af;
        af.version = c.version;
        af.fileId = 40 + c.version + (c.trailer ? 10 : 0);
        const std::vector<char> block =
            c.trailer ? vh::test::ArchiveFileTrailerBlock(af) : vh::test::ArchiveFileHeaderBlock(af);
        WriteFile(volume + "/" + c.file, std::string(block.begin(), block.end()));
    }
    StartWalk();
    const auto steps = WalkAll();
    ASSERT_EQ(4u, steps.size());
    std::map<int, const DiVeraviMetaData*> byFile;
    for (const auto& s : steps) {
        ASSERT_EQ(1u, s->ArchiveInfoList.size());
        byFile[s->ArchiveInfoList.front().ArchFileId] = s.get();
    }
    for (const auto& c : cases) {
        const int id = 40 + c.version + (c.trailer ? 10 : 0);
        ASSERT_EQ(1u, byFile.count(id)) << c.file;
        const DiVeraviMetaData& m = *byFile[id];
        EXPECT_EQ(c.trailer ? DR_METADATA_ARCHIVE_FILE_TRAILER : DR_METADATA_ARCHIVE_FILE_HEADER, m.MetaDataType)
            << c.file;
        const DiVeraviArchiveInfo& a = m.ArchiveInfoList.front();
        EXPECT_EQ(17, a.AppId) << c.file;
        EXPECT_EQ(c.trailer, a.IsArchFileClosed) << c.file;
        EXPECT_STREQ(c.version == 2 ? "JOB 4242 DATA" : "<unknown archive file name>", a.ArchiveFileName) << c.file;
    }
}

TEST(DrReaderErrors, WalkWaivesTheErrorsOfItsOwnRecordsAndEndsAtTheEndOfTheMedium) {
    const struct {
        int error;
        bool waived;
        bool end;
    } cases[] = {
        {786, true, false},   {30059, true, false}, {30060, true, false}, {30061, true, false},
        {773, true, true},    {785, true, true},    {793, true, true},    {797, true, true},
        {30054, true, true},  {30055, true, true},  {0, false, false},    {993, false, false},
        {30017, false, false}, {104, false, false},
    };
    DataMoverBase mover;
    for (const auto& c : cases) {
        mover.setErrorCode(c.error);
        bool end = !c.end;
        EXPECT_EQ(c.waived, mover.DiVeraviIgnoreError(end)) << c.error;
        EXPECT_EQ(c.end, end) << c.error;
    }
}

// On tape the front end bounds the walk by the end file mark: from file mark 2 to 5 the
// type query looks at 2, 3, 4 and 5, and the chunk walk is done on its fourth call.
TEST(DrReaderFrontEnd, EndFileMarkBoundsBothWalksOnTape) {
    DiVeraviHesk reader;
    reader.SetMediaType(8);
    reader.SetStartFileMarker(2);
    reader.SetEndFileMarker(5);
    ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_REGULAR));
    // No tape media object: each step the mover takes fails, and the walk still counts.
    for (int fileMark = 2; fileMark <= 5; ++fileMark) {
        int type = -1;
        bool done = true;
        EXPECT_EQ(-1, reader.FindDataTypeAtCurrentPosition(type, done));
        EXPECT_FALSE(done);
        EXPECT_TRUE(LogContains("Going to determine the data type at filemarker number [" + std::to_string(fileMark) +
                                "]"));
    }
    int type = -1;
    bool done = false;
    EXPECT_EQ(0, reader.FindDataTypeAtCurrentPosition(type, done));
    EXPECT_TRUE(done);
    EXPECT_FALSE(LogContains("Going to determine the data type at filemarker number [6]"));

    reader.SetStartFileMarker(2);
    DiVeraviMetaData meta;
    for (int call = 1; call <= 3; ++call) {
        EXPECT_EQ(-1, reader.GetChunkInformation(meta, done)) << call;
        EXPECT_FALSE(done) << call;
    }
    EXPECT_EQ(0, reader.GetChunkInformation(meta, done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(LogContains("Reached the last filemaker in the give range.."));
}

TEST(DrReaderFrontEnd, TypeQueryIsForTapeOnly) {
    DiVeraviHesk reader;
    reader.SetMediaType(kDisk);
    ASSERT_EQ(0, reader.InitDiVeravi(DIVERAVI_READER_REGULAR));
    int type = -1;
    bool done = false;
    EXPECT_EQ(0, reader.FindDataTypeAtCurrentPosition(type, done));
    EXPECT_TRUE(done);
    EXPECT_TRUE(LogContains("The non-cataloged restore is supported only for tape media"));
}

TEST(DrReaderFrontEnd, ReaderTypeChoosesTheMover) {
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    const std::string plain = std::string(cwd) + "/plain";
    const std::string dedup = std::string(cwd) + "/dedup";
    ASSERT_EQ(0, ::mkdir(plain.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(dedup.c_str(), 0755));
    WriteFile(dedup + "/.tlsivolume", "");

    const struct {
        int type;
        std::string path;
        int result;
        bool singleInstanced;
        bool deviceMode;
    } cases[] = {
        {DIVERAVI_READER_REGULAR, plain, 0, false, false},
        {DIVERAVI_READER_SINGLE_INSTANCE, dedup, 0, true, true},
        {DIVERAVI_READER_SINGLE_INSTANCE, dedup + "/", 0, true, true},
        {DIVERAVI_READER_SINGLE_INSTANCE, plain, 0, true, false},
        {1, plain, -1, false, false},
    };
    for (const auto& c : cases) {
        DiVeraviHesk reader;
        reader.SetAccessPath(c.path.c_str());
        EXPECT_EQ(c.result, reader.InitDiVeravi(c.type)) << c.type << " " << c.path;
        if (c.result != 0) {
            EXPECT_EQ(nullptr, reader.GetDataMover());
            continue;
        }
        ASSERT_NE(nullptr, reader.GetDataMover());
        EXPECT_EQ(c.singleInstanced, reader.GetDataMover()->IsSingleInstanced()) << c.type << " " << c.path;
        EXPECT_EQ(c.deviceMode, reader.GetDataMover()->IsTLSingleInstanced()) << c.type << " " << c.path;
    }
    EXPECT_TRUE(LogContains("The Dr Reader type [1] is not supported"));
}

// The plain reader would take a deduplicated volume's chunk folders and metadata files
// for plain chunks: it refuses the volume with a clear error. The deduplicating reader
// walks it (an empty chunk folder holds nothing to list).
TEST_F(DrReaderTest, DeduplicatedVolumeIsRefusedByThePlainReaderAndWalkedByTheDeduplicatingOne) {
    WriteFile(volume + "/.tlsivolume", "");
    ASSERT_EQ(0, ::mkdir((volume + "/CHUNK_5").c_str(), 0755));

    {
        DiVeraviHesk plain;
        plain.SetAccessPath(volume.c_str());
        plain.SetMediaType(kDisk);
        plain.SetReadBlockSize(kBlockKB);
        ASSERT_EQ(0, plain.InitDiVeravi(DIVERAVI_READER_REGULAR));
        EXPECT_EQ(-1, plain.InitRestoreMedia(2));
        EXPECT_NE(nullptr, std::strstr(plain.GetDataMover()->getErrorString(), "is a deduplicated volume"));
    }

    StartWalk(DIVERAVI_READER_SINGLE_INSTANCE);
    DiVeraviMetaData meta;
    bool done = false;
    EXPECT_EQ(0, reader->GetChunkInformation(meta, done)) << Mover()->getErrorString();
    EXPECT_TRUE(done);
    EXPECT_EQ(DR_METADATA_NONE, meta.MetaDataType);
    EXPECT_NE(30099, Mover()->getErrorCode());
}

// The stand-alone reader has no reservation: the media object is made on the access
// path alone, and nothing asks a reservation handle for anything.
TEST_F(DrReaderTest, StandaloneModeWorksWithoutAReservationHandle) {
    vh::test::TestMover mover;
    mover.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_TOOL);
    DMInitParams params;
    params.writeMode = false;
    params.quenfieldId = 2;
    ASSERT_EQ(0, mover.Init(params, nullptr));
    std::vector<char> path(volume.begin(), volume.end());
    path.push_back('\0');
    mover.DiVeraviSetAccessPath(path.data());
    mover.DiVeraviSetMediaType(kDisk);
    ASSERT_EQ(0, mover.DiVeraviInitRestoreMedia());
    EXPECT_EQ(nullptr, mover.m_tlmmReserveMount);
    ASSERT_NE(nullptr, mover.m_MediaObject);
    EXPECT_FALSE(mover.m_bStartMonitoringThread);
    EXPECT_FALSE(mover.m_bRegisteredWithMonitor);
    EXPECT_EQ(0, mover.m_nVolumeId);
    ASSERT_EQ(0, mover.DiVeraviSetVolumeBlockSize(kBlockKB));
    EXPECT_EQ(static_cast<int>(kDrBlock), mover.m_blockSize);
    ASSERT_EQ(0, mover.DiVeraviInitCatalogOperation(0));

    // Opening a chunk that is not there fails on the media, not on a missing handle.
    DiVeraviMetaData meta;
    meta.ChunkDetails.ChunkId = 77;
    meta.ChunkDetails.ChunkHeaderVersion = 3;
    meta.ChunkDetails.PhysicalChunkSize = 100;
    DiVeraviArchiveInfo a;
    std::memset(&a, 0, sizeof a);
    a.ArchFileId = 3;
    meta.ArchiveInfoList.push_back(a);
    ASSERT_EQ(0, mover.DiVeraviSetRestoreChunkInformation(meta));
    EXPECT_EQ(-1, mover.DiVeraviOpen());
    EXPECT_NE(0, mover.getErrorCode());
    mover.Destroy(nullptr);
}

TEST(DrReaderMover, RestoreMediaAndBlockSizeAreForTheDisasterRecoveryToolOnly) {
    DataMoverBase mover;
    EXPECT_EQ(-1, mover.DiVeraviInitRestoreMedia());
    EXPECT_TRUE(LogContains("function has been called by an application other than Corvale"));
    // Without a media object nothing is set.
    EXPECT_EQ(-1, mover.DiVeraviSetVolumeBlockSize(64));
    EXPECT_EQ(-1, mover.DiVeraviInitCatalogOperation(0));
    DiVeraviMetaData meta;
    bool end = true;
    EXPECT_EQ(-1, mover.DiVeraviGetChunkInformation(meta, end, true));
    EXPECT_FALSE(end);
    int type = 5;
    EXPECT_EQ(-1, mover.DiVeraviGetMetaDataTypeAtFileMarker(3, type, end));
    EXPECT_EQ(0, type);
}

TEST(DrReaderMover, AccessPathIsKeptWithSlashesAndTheCallersTextIsLeftAlone) {
    vh::test::TestMover mover;
    char path[] = "C:\\vol\\V_6";
    mover.DiVeraviSetAccessPath(path);
    EXPECT_EQ("C:/vol/V_6", mover.m_sAccessPath);
    EXPECT_STREQ("C:\\vol\\V_6", path);
    EXPECT_FALSE(mover.m_bStartMonitoringThread);
}

TEST(DrReaderMask, KeyValuesAreMaskedAndTheRestOfTheTextIsKept) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"ChunkId 5\nHwEncKey ABCDEF\nSIDBEngineId 0\n", "ChunkId 5\nHwEncKey ********\nSIDBEngineId 0\n"},
        {"DataEncKey k1 k2\nRsaPriKey r\n", "DataEncKey ********\nRsaPriKey ********\n"},
        {"HwEncKey \nVolumeId 6\n", "HwEncKey \nVolumeId 6\n"},              // an empty key stays empty
        {" \n HwEncKey  X \n FileId 3 \n", " \n HwEncKey  ********\n FileId 3 \n"},  // the value runs to the line end
        {"KeyName visible\nMonkey x\n", "KeyName visible\nMonkey x\n"},      // "Key" must end the name
        {std::string("AB\x01\xff", 4) + "C", "AB..C"},
        {std::string("HwEncKey abc\0HwEncKey hidden", 28), "HwEncKey ********"},  // stops at NUL
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shown, DiVeraviMaskKeyMaterial(c.text.data(), c.text.size())) << c.text;
    }
    // Never beyond the size given.
    const char text[] = "HwEncKey secretsecret";
    EXPECT_EQ("HwEnc", DiVeraviMaskKeyMaterial(text, 5));
    EXPECT_EQ("", DiVeraviMaskKeyMaterial(nullptr, 10));
}

// Nothing on the medium says whether a chunk was written with CRCs on media: its tags
// do. Each stored CRC is checked; a chunk whose tags all carry one, or none, reads
// whole (an empty tag's CRC is 0 either way), while one that holds both kinds has lost
// a CRC to damage and fails where that shows.
TEST_F(DrReaderTest, EachTagIsCheckedAgainstItsCrcAndALostCrcIsDamage) {
    auto tag = [](size_t size, uint32_t seed, bool crc) {
        StreamBuilder s(11);
        s.Data(size, seed);
        std::string t = TagBytesOf(s);
        if (crc) {
            EXPECT_EQ(0, CalcAndStoreCrc32(&t[0]));
        }
        return t;
    };
    std::string changed = tag(3000, 1, true);
    changed[kDrTagHdr + 1234] ^= 0x01;
    const struct Case {
        const char* what;
        std::vector<std::string> tags;
        size_t failsAt;   // index of the tag whose read fails; tags.size() when none
    } cases[] = {
        {"every tag with its CRC, an empty one among them",
         {tag(3000, 1, true), tag(0, 2, true), tag(500, 3, true)}, 3},
        {"no tag with a CRC", {tag(3000, 1, false), tag(0, 2, false), tag(500, 3, false)}, 3},
        {"data changed under its CRC", {tag(500, 3, true), changed, tag(500, 4, true)}, 1},
        {"a CRC lost after the first tag", {tag(3000, 1, true), tag(500, 2, false), tag(700, 3, true)}, 1},
        {"a CRC lost in the first tag", {tag(3000, 1, false), tag(0, 2, true), tag(500, 3, true)}, 2},
    };
    StartWalk();
    long long chunkId = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string tags;
        for (const std::string& t : c.tags) tags += t;
        WriteFile(volume + "/CHUNK_" + std::to_string(++chunkId), ChunkFile(3, 11, tags));
        DiVeraviMetaData meta;
        meta.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
        meta.ChunkDetails.ChunkId = chunkId;
        meta.ChunkDetails.ChunkHeaderVersion = 3;
        meta.ChunkDetails.VolumeId = 6;
        meta.ChunkDetails.PhysicalChunkSize = static_cast<long long>(tags.size());
        DiVeraviArchiveInfo a;
        std::memset(&a, 0, sizeof a);
        a.ArchFileId = 11;
        a.FileSeqNo = 1;  // the chunk's sequence number, as its header says
        a.PhysicalSizeInChunk = static_cast<long long>(tags.size());
        meta.ArchiveInfoList.push_back(a);
        ASSERT_EQ(0, reader->SetRestoreChunkInformation(meta)) << Mover()->getErrorString();

        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE);
        size_t read = 0;
        bool end = false;
        int rc = 0;
        while (!end && read <= c.tags.size()) {
            DMReadParams params;
            _PIPE_LINE_TAG_HEADER header;
            rc = reader->ReadDataFromChunk(buffer.data(), params, end, header);
            if (rc != 0) break;
            if (!end) ++read;
        }
        EXPECT_EQ(c.failsAt, read);
        if (c.failsAt == c.tags.size()) {
            EXPECT_EQ(0, rc) << Mover()->getErrorString();
            EXPECT_TRUE(end);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(30074, Mover()->getErrorCode());
            EXPECT_NE(nullptr, std::strstr(Mover()->getErrorString(), "CRC failure on the data"))
                << Mover()->getErrorString();
            EXPECT_TRUE(Mover()->IsChunkCorrupted());
        }
    }
}

}  // namespace
