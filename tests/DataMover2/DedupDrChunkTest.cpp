// The deduplicating mover's disaster-recovery walk over deduplicated volume folders laid
// out by hand (what each step reports for chunk headers of each version, chunk map
// trailers, damaged and vanished files, and that no key reaches the log), and its chunk
// reads over a real backup (the buffer it needs, a close after a failed open). The story
// over a whole backup is tests/e2e/DedupDrReaderTest.cpp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeraviRecords.h"
#include "include/PipeLineTagHeader.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::LogContains;

namespace {

constexpr int kDedupDrDisk = 10001;
constexpr int kDedupDrBlockKB = 4;
constexpr size_t kDedupDrBlock = kDedupDrBlockKB * 1024;
constexpr int kBufferSize = PIPE_LINE_TAG_HEADER_SIZE + PIPE_LINE_TAG_MAX_SIZE;

// Key material planted in the trailers; none of it may reach the log.
const char kDedupDrDriveKey[] = "DEDUPDRDRIVEKEY9b14e2";
const char kDedupDrDataKey[] = "DEDUPDRDATAKEY0c77f1";
const char kDedupDrRsaKey[] = "DEDUPDRRSAKEY61ad3e";

const char kBefore59[] =
    "Single instance diVeravi read a chunk which was created before 5.9Single instanced data feature was introduces "
    "only in 5.9 and hence this chunk is invalid";

void WriteVolumeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string Blocks(std::string text, char fill) {
    text.resize((text.size() + kDedupDrBlock - 1) / kDedupDrBlock * kDedupDrBlock, fill);
    return text;
}

// The start of a chunk metadata file: a chunk header of `version`.
std::string MetadataFile(int version) {
    char text[1100];
    if (version == 2) {
        std::snprintf(text, sizeof text,
                      "CHUNK_HEADER_VERSION 2 HeaderSize 1024 FileId 11 FileSeqNo 1 ChunkSeqNo 4 ChunkVol 6 ChunkVolFM 3 "
                      "TagHeaderOffset 0 CHUNK_HEADER_END 2");
    } else {
        std::snprintf(text, sizeof text,
                      "CHUNK_HEADER_VERSION %d \n HeaderSize 1024 \n FileId 11 \n FileSeqNo 1 \n ChunkSeqNo 4 \n "
                      "ChunkVol 6 \n ChunkVolFM 3 \n CHUNK_HEADER_END %d \n",
                      version, version);
    }
    std::string header(text);
    header.resize(1024, ' ');
    return Blocks(header, '0');
}

struct Part {
    int afId;
    int appType;
    const char* name;  // "" for an archive file without a name
    long long chunkSeq;
};

// A chunk map trailer of version 5 with one block per archive file, in the given order;
// `damage` replaces the first occurrence of one text with another.
std::string Trailer(long long chunkId, const std::vector<Part>& parts,
                    const std::pair<std::string, std::string>& damage = {}) {
    const size_t size = (2048 + parts.size() * 10240 + kDedupDrBlock - 1) / kDedupDrBlock * kDedupDrBlock;
    std::string out(size, '0');
    char header[2048];
    const int n = std::snprintf(header, sizeof header,
                                "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize %zu\nNumberOfArchFilesInChunk %zu\n"
                                "QuenfieldId 2\nChunkId %lld\nArchGroupId 1\nCopyId 4\nStreamId 7\nMediaGroupId 3\n"
                                "FileMarkNumber 0\nVolumeId 6\nTotalPhysicalChunkSize 5000\nTotalLogicalChunkSize "
                                "4000\nMeridelVersion 11.0\nuniqueMediaIdString none\nHwEncKey %s\nSIDBEngineId 7\n"
                                "VarnholdVersion 11.0\n",
                                size, parts.size(), chunkId, kDedupDrDriveKey);
    out.replace(0, static_cast<size_t>(n) + 1, std::string(header, static_cast<size_t>(n)) + '\0');
    for (size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        char block[10240];
        const int m = std::snprintf(
            block, sizeof block,
            "ArchiveFileVersion 2\nArchFileId %d\nIsArchFileClosed 1\nAppId 5\nJobId 1001\nCreateJobId 1001\n"
            "AppType %d\nBackupLevel 1\nBackupTime 1700000000\nFileType 1\nFileSeqNo 1\nClientName vhclient\n"
            "ArchiveFileName %s\nChunkSeqNumber %lld\nPhysicalSizeInChunk 1000\nLogicalSizeInChunk 800\n"
            "PhysicalOffsetForChunk 0\nLogicalOffsetForChunk 0\nEncryptionType 3\nNeedPassPhrase 0\n"
            "DataEncKey %s%d\nRsaPriKey %s%d\nObjNameForNAS N/A\nObjNameVersionForNAS 0\n",
            p.afId, p.appType, p.name, p.chunkSeq, kDedupDrDataKey, p.afId, kDedupDrRsaKey, p.afId);
        out.replace(2048 + k * 10240, static_cast<size_t>(m) + 1, std::string(block, static_cast<size_t>(m)) + '\0');
    }
    if (!damage.first.empty()) {
        const size_t at = out.find(damage.first);
        if (at != std::string::npos) out.replace(at, damage.first.size(), damage.second);
    }
    return out;
}

void ExpectNoKeyInTheLog() {
    for (const vh::test::LogLine& line : vh::test::CapturedLog()) {
        for (const char* key : {kDedupDrDriveKey, kDedupDrDataKey, kDedupDrRsaKey}) {
            EXPECT_EQ(std::string::npos, line.text.find(key)) << line.text;
        }
    }
}

// A deduplicating mover in the stand-alone reader's hands; with `waive` false it waives
// no error but the end of the walk, so that a step's own result shows.
class WalkMover : public DataMoverSingleInstancer {
public:
    WalkMover() : DataMoverSingleInstancer(true, false) {}
    bool DiVeraviIgnoreError(bool& end) override {
        const bool waived = DataMoverSingleInstancer::DiVeraviIgnoreError(end);
        return waive || end ? waived : false;
    }
    bool waive = true;
    using DataMoverBase::m_chunkInfo;
};

// Starts the walk of `volume` on `mover`: what the stand-alone reader does before its
// first step.
void StartWalk(WalkMover& mover, const std::string& volume, int blockKB) {
    mover.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_TOOL);
    DMInitParams params;
    params.writeMode = false;
    params.quenfieldId = 2;
    ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
    std::vector<char> path(volume.begin(), volume.end());
    path.push_back('\0');
    mover.DiVeraviSetAccessPath(path.data());
    mover.DiVeraviSetMediaType(kDedupDrDisk);
    ASSERT_EQ(0, mover.DiVeraviInitRestoreMedia()) << mover.getErrorString();
    ASSERT_EQ(0, mover.DiVeraviSetVolumeBlockSize(blockKB));
    ASSERT_EQ(0, mover.DiVeraviInitCatalogOperation(0)) << mover.getErrorString();
}

struct Step {
    int rc;
    int kind;
    int error;
    std::unique_ptr<DiVeraviMetaData> meta;
};

// Walks to the end; each step's result, and that each step moved on by one file.
std::vector<Step> WalkAll(WalkMover& mover) {
    std::vector<Step> steps;
    for (int guard = 0; guard < 50; ++guard) {
        Step s;
        s.meta.reset(new DiVeraviMetaData);
        bool done = false;
        const int before = mover.m_chunkInfo.getFileNumber();
        s.rc = mover.DiVeraviGetChunkInformation(*s.meta, done, true);
        EXPECT_EQ(before + 1, mover.m_chunkInfo.getFileNumber()) << "step " << steps.size();
        if (done) return steps;
        s.kind = s.meta->MetaDataType;
        s.error = mover.getErrorCode();
        steps.push_back(std::move(s));
    }
    ADD_FAILURE() << "the walk did not end";
    return steps;
}

class DedupDrWalk : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        root = cwd;
    }
    // A fresh volume folder with the marker of the container layout.
    std::string Volume(const std::string& name) {
        const std::string v = root + "/" + name;
        EXPECT_EQ(0, ::mkdir(v.c_str(), 0755));
        WriteVolumeFile(v + "/.tlsivolume", "");
        return v;
    }
    // Puts `bytes` as `file` into the chunk folder of `chunkId`.
    static void PutChunkFile(const std::string& volume, int chunkId, const std::string& file, const std::string& bytes) {
        const std::string folder = volume + "/CHUNK_" + std::to_string(chunkId);
        ::mkdir(folder.c_str(), 0755);
        WriteVolumeFile(folder + "/" + file, bytes);
    }
    std::string root;
};

TEST_F(DedupDrWalk, OnlyAVersionThreeChunkHeaderIsAChunkOfADeduplicatedStore) {
    const struct {
        int version;
        bool waive;
        int rc;
        int kind;
        bool before59;
    } cases[] = {
        {3, true, 0, DR_METADATA_CHUNK_HEADER_OTHER, false},
        {3, false, 0, DR_METADATA_CHUNK_HEADER_OTHER, false},
        {2, false, -1, DR_METADATA_NONE, true},
        {1, false, -1, DR_METADATA_NONE, true},
        // The walk waives it: the step reports nothing and the walk goes on.
        {2, true, 0, DR_METADATA_NONE, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + (c.waive ? ", waived" : ""));
        vh::test::ClearCapturedLog();
        const std::string volume = Volume("V_" + std::to_string(++n));
        PutChunkFile(volume, 5, "CHUNK_META_DATA_5", MetadataFile(c.version));
        WalkMover mover;
        mover.waive = c.waive;
        StartWalk(mover, volume, kDedupDrBlockKB);
        const std::vector<Step> steps = WalkAll(mover);
        ASSERT_EQ(1u, steps.size());
        EXPECT_EQ(c.rc, steps[0].rc);
        EXPECT_EQ(c.kind, steps[0].kind);
        EXPECT_EQ(c.before59, LogContains(kBefore59));
        if (c.before59) {
            EXPECT_EQ(30060, steps[0].error);
        } else {
            EXPECT_EQ(3, steps[0].meta->ChunkDetails.ChunkHeaderVersion);
            EXPECT_EQ(6, steps[0].meta->ChunkDetails.VolumeId);
            EXPECT_EQ(4, steps[0].meta->ChunkDetails.ChunkSeqNo);
        }
        mover.Destroy(nullptr);
    }
}

TEST_F(DedupDrWalk, ChunkMapTrailerGivesEveryArchiveFileInTrailerOrderAndNoKeyToTheLog) {
    const std::string volume = Volume("V_6");
    // Type 78 without a name is a Sharepoint database (69); with a name it stays 78.
    PutChunkFile(volume, 9, "CHUNKMAP_TRAILER_9",
                 Trailer(9, {{40, 78, "", 7}, {10, 78, "sp-site", 8}, {30, 33, "afile30", 9}, {20, 78, "", 12}}));
    vh::test::ClearCapturedLog();
    WalkMover mover;
    StartWalk(mover, volume, kDedupDrBlockKB);
    const std::vector<Step> steps = WalkAll(mover);
    ASSERT_EQ(1u, steps.size());
    EXPECT_EQ(0, steps[0].rc) << mover.getErrorString();
    ASSERT_EQ(DR_METADATA_CHUNK_MAP_TRAILER, steps[0].kind);
    const DiVeraviMetaData& meta = *steps[0].meta;
    EXPECT_EQ(9, meta.ChunkDetails.ChunkId);
    EXPECT_EQ(6, meta.ChunkDetails.VolumeId);
    EXPECT_EQ(12, meta.ChunkDetails.ChunkSeqNo) << "the last archive file's sequence number";
    EXPECT_STREQ(kDedupDrDriveKey, meta.ChunkDetails.HwEncKey);

    const int ids[] = {40, 10, 30, 20};
    const int types[] = {69, 78, 33, 69};
    ASSERT_EQ(4u, meta.ArchiveInfoList.size());
    int k = 0;
    for (const DiVeraviArchiveInfo& a : meta.ArchiveInfoList) {
        EXPECT_EQ(ids[k], a.ArchFileId) << k;
        EXPECT_EQ(types[k], a.AppType) << k;
        EXPECT_EQ(kDedupDrDataKey + std::to_string(ids[k]), std::string(a.DataEncKey)) << k;
        EXPECT_EQ(kDedupDrRsaKey + std::to_string(ids[k]), std::string(a.RsaPriKey)) << k;
        EXPECT_EQ(4, a.CopyId);
        EXPECT_EQ(7, a.StreamId);
        ++k;
    }
    EXPECT_EQ(2u, vh::test::LogCount("setting the app type to Sharepoint DB"));
    EXPECT_TRUE(LogContains("Found the chunk map trailer"));
    ExpectNoKeyInTheLog();
    mover.Destroy(nullptr);
}

// Damaged files are waived one at a time: each step moves on to the next file, the
// trailer that does parse is still found, and the dump of the one that does not keeps
// its keys masked.
TEST_F(DedupDrWalk, WaivedErrorsMoveOnToTheNextFileAndTheParseFailureDumpIsMasked) {
    const std::string volume = Volume("V_6");
    PutChunkFile(volume, 1, "CHUNK_META_DATA_1", Blocks("NOT A RECORD OF ANY KIND", 'x'));
    PutChunkFile(volume, 2, "CHUNKMAP_TRAILER_2",
                 Trailer(2, {{21, 33, "afile21", 1}}, {"ChunkId 2\n", "ChunkId x\n"}));
    PutChunkFile(volume, 3, "CHUNKMAP_TRAILER_3", Trailer(3, {{31, 33, "afile31", 1}}));
    vh::test::ClearCapturedLog();
    WalkMover mover;
    StartWalk(mover, volume, kDedupDrBlockKB);
    const std::vector<Step> steps = WalkAll(mover);
    ASSERT_EQ(3u, steps.size());
    int trailers = 0;
    std::vector<int> waived;
    for (const Step& s : steps) {
        EXPECT_EQ(0, s.rc);
        if (s.kind == DR_METADATA_CHUNK_MAP_TRAILER) {
            ++trailers;
            EXPECT_EQ(3, s.meta->ChunkDetails.ChunkId);
        } else {
            EXPECT_EQ(DR_METADATA_NONE, s.kind);
            waived.push_back(s.error);
        }
    }
    EXPECT_EQ(1, trailers);
    std::sort(waived.begin(), waived.end());
    EXPECT_EQ((std::vector<int>{30060, 30061}), waived);
    EXPECT_TRUE(LogContains("Failed to parse the header for header data type [4]"));
    EXPECT_TRUE(LogContains("HwEncKey ********"));
    EXPECT_EQ(1u, vh::test::LogCount("Ignoring the error [30060]"));
    EXPECT_EQ(1u, vh::test::LogCount("Ignoring the error [30061]"));
    ExpectNoKeyInTheLog();
    mover.Destroy(nullptr);
}

// A file listed by the scan and gone when its step comes: the open fails, the close that
// follows neither fails the walk nor replaces the reason, and the next step reads on.
TEST_F(DedupDrWalk, CloseAfterAFailedOpenKeepsTheStepsErrorAndTheWalkGoesOn) {
    const std::string volume = Volume("V_6");
    PutChunkFile(volume, 3, "CHUNKMAP_TRAILER_3", Trailer(3, {{31, 33, "afile31", 1}}));
    PutChunkFile(volume, 4, "CHUNKMAP_TRAILER_4", Trailer(4, {{41, 33, "afile41", 1}}));
    WalkMover mover;
    mover.waive = false;
    StartWalk(mover, volume, kDedupDrBlockKB);
    ASSERT_EQ(0, ::unlink((volume + "/CHUNK_4/CHUNKMAP_TRAILER_4").c_str()));
    const std::vector<Step> steps = WalkAll(mover);
    ASSERT_EQ(2u, steps.size());
    int failed = 0;
    for (const Step& s : steps) {
        if (s.rc == 0) {
            EXPECT_EQ(DR_METADATA_CHUNK_MAP_TRAILER, s.kind);
            EXPECT_EQ(3, s.meta->ChunkDetails.ChunkId);
            continue;
        }
        ++failed;
        EXPECT_EQ(-1, s.rc);
        EXPECT_NE(0, s.error);
        EXPECT_EQ(DR_METADATA_NONE, s.kind);
    }
    EXPECT_EQ(1, failed);
    EXPECT_TRUE(LogContains("Failed to open the chunks on the media"));
    mover.Destroy(nullptr);
}

// ---------------------------------------------------------------------------------
// Chunk reads over a real backup

class DedupDrRead : public vh::test::DedupMoverTest {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPaths.resize(1);
        return spec;
    }
};

TEST_F(DedupDrRead, ReadNeedsABufferForTheLargestTagAndCloseAfterAFailedOpenIsHarmless) {
    vh::test::StreamBuilder stream(41);
    stream.FileHeader(0, 0, "file-0");
    stream.DedupObject(50000, 1, 2);
    stream.Data(65536 - PIPE_LINE_TAG_HEADER_SIZE, 2);
    stream.DedupObject(30000, 3, 1);
    const std::vector<int64_t> chunks = BackUpArchiveFile(41, stream);
    ASSERT_EQ(1u, chunks.size());
    const int volumeId = static_cast<int>(site->Chunks(dedup.group.copyId).front().volumeId);

    WalkMover mover;
    StartWalk(mover, VolumeFolder(volumeId), 64);
    if (HasFatalFailure()) return;
    std::unique_ptr<DiVeraviMetaData> trailer;
    for (Step& s : WalkAll(mover))
        if (s.kind == DR_METADATA_CHUNK_MAP_TRAILER) trailer = std::move(s.meta);
    ASSERT_TRUE(trailer);

    // A chunk that is not on the volume does not open; closing it after that changes
    // nothing, and the next chunk opens and reads.
    DiVeraviMetaData missing;
    missing.ChunkDetails = trailer->ChunkDetails;
    missing.ChunkDetails.ChunkId = 999;
    missing.ArchiveInfoList = trailer->ArchiveInfoList;
    ASSERT_EQ(0, mover.DiVeraviSetRestoreChunkInformation(missing));
    EXPECT_EQ(-1, mover.DiVeraviOpen());
    const int openError = mover.getErrorCode();
    EXPECT_NE(0, openError);
    mover.DiVeraviClose();
    mover.DiVeraviClose();
    EXPECT_EQ(openError, mover.getErrorCode());

    ASSERT_EQ(0, mover.DiVeraviSetRestoreChunkInformation(*trailer));
    ASSERT_EQ(0, mover.DiVeraviOpen()) << mover.getErrorString();

    std::vector<char> buffer(kBufferSize + 16, '\x5a');
    for (int size : {0, PIPE_LINE_TAG_MAX_SIZE, kBufferSize - 1}) {
        DMReadParams params;
        params.physicalBytesToBeRead = size;
        bool end = false;
        _PIPE_LINE_TAG_HEADER tag;
        EXPECT_EQ(-1, mover.DiVeraviReadChunk(buffer.data(), params, end, tag)) << size;
        EXPECT_EQ(-1, params.physicalBytesRead) << size;
        EXPECT_NE(nullptr, std::strstr(mover.getErrorString(), "smaller than one tag")) << mover.getErrorString();
    }
    {
        DMReadParams params;
        params.physicalBytesToBeRead = kBufferSize;
        bool end = false;
        _PIPE_LINE_TAG_HEADER tag;
        EXPECT_EQ(-1, mover.DiVeraviReadChunk(nullptr, params, end, tag));
    }
    EXPECT_EQ('\x5a', buffer[0]) << "a refused read wrote into the buffer";

    // Nothing was consumed by the refusals: the whole stream comes back, links resolved.
    size_t tags = 0;
    size_t bytes = 0;
    bool end = false;
    for (int guard = 0; !end && guard < 1000; ++guard) {
        DMReadParams params;
        params.physicalBytesToBeRead = kBufferSize;
        _PIPE_LINE_TAG_HEADER tag;
        ASSERT_EQ(0, mover.DiVeraviReadChunk(buffer.data(), params, end, tag)) << mover.getErrorString();
        if (end) break;
        EXPECT_NE(PL_DM_SI_LINK, tag.buf_type);
        EXPECT_EQ(41u, tag.afile_id);
        EXPECT_EQ(PIPE_LINE_TAG_HEADER_SIZE + static_cast<int>(TagDataSize(tag)), params.physicalBytesRead);
        EXPECT_EQ(41, params.archFileId);
        ++tags;
        bytes += static_cast<size_t>(params.physicalBytesRead);
    }
    EXPECT_TRUE(end);
    EXPECT_EQ(stream.Tags().size() - 2, tags) << "every tag but the two signature tags";
    EXPECT_GT(bytes, 50000u + 65536u + 30000u);
    mover.DiVeraviClose();
    mover.Destroy(nullptr);
}

}  // namespace
