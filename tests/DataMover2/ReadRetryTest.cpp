// A reading mover on in-memory media whose chunk bytes a test lays out itself: the
// chunk open's handling of the bytes after the chunk header (skipped or handed to the
// caller), damaged headers, file-mark relocation and failed media opens; the media read
// retry that re-opens a chunk and skips back to the failed read; and the chunk lookup
// cache on its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/TestMedia.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::TestMedia;
using vh::test::TestMover;

namespace {

constexpr int kRetriedAf = 71;
constexpr long long kChunkId = 11;
constexpr unsigned long kRetryBlock = 65536;

// In-memory media that can be re-initialised and told to locate a chunk.
class RetryMedia : public TestMedia {
public:
    explicit RetryMedia(_JobContext* ctx) : TestMedia(ctx) {}

    std::deque<int> reinitScript;   // results of ReInitializeMedia, front first; then 0
    int reinitCalls = 0;
    int locateResult = 1;
    int locateCalls = 0;
    std::deque<int> openScript;     // results of OpenSpecific, front first; then 0
    long long openError = 0;        // media error of a failed open

    int ReInitializeMedia() override {
        ++reinitCalls;
        int r = 0;
        if (!reinitScript.empty()) {
            r = reinitScript.front();
            reinitScript.pop_front();
        }
        if (r != 0) MediaFSSetLastError(979);
        return r;
    }
    int LocateChunk(long long) override {
        ++locateCalls;
        return locateResult;
    }
    int OpenSpecific(const MediaFSArchiveFileId_t* id) override {
        openResult = 0;
        if (!openScript.empty()) {
            openResult = openScript.front();
            openScript.pop_front();
        }
        if (openResult != 0) MediaFSSetLastError(openError);
        return TestMedia::OpenSpecific(id);
    }
};

// A reader whose chunk-header reads go to the media object (or fail as told) and whose
// bad-chunk and mark-bad hooks are counted.
class RetryMover : public TestMover {
public:
    using DataMoverBase::m_bInvalidated;
    using DataMoverBase::m_chunkRespCache;

    int failHeaderReads = 0;        // header reads that fail with media error 786
    int headerReads = 0;
    int markBadCalls = 0;
    std::vector<long long> badChunks;

    int ReadData(char* buffer, int count, DMDataType, int) override {
        ++headerReads;
        if (failHeaderReads > 0) {
            --failHeaderReads;
            m_MediaObject->MediaFSSetLastError(786);
            return -1;
        }
        return m_MediaObject->Read(buffer, static_cast<unsigned long>(count));
    }
    int MarkChunkBadSpecific() override {
        ++markBadCalls;
        return 0;
    }
    int StoreBadChunkInfoInDB(std::vector<int>*, std::vector<long long>* chunkIds, std::vector<long long>*) override {
        if (chunkIds != nullptr) badChunks.insert(badChunks.end(), chunkIds->begin(), chunkIds->end());
        return 0;
    }
};

// Byte k of a chunk file laid out by the tests (header bytes aside).
char PatternByte(size_t k) { return static_cast<char>('a' + (k * 7) % 23); }

std::string Pattern(size_t from, size_t size) {
    std::string out(size, '\0');
    for (size_t k = 0; k < size; ++k) out[k] = PatternByte(from + k);
    return out;
}

// A chunk header of `unit` bytes, blank filled.
// The volume the chunk headers name: the site's volume the test reads from (its id is
// the site's own, read back in SetUp).
int g_headerVolume = 1;

std::string Header(int version, unsigned long long headerSize, unsigned long long tagHeaderOffset, size_t unit) {
    char text[512];
    if (version == 2) {
        std::snprintf(text, sizeof(text),
                      "CHUNK_HEADER_VERSION 2 HeaderSize %llu FileId 71 FileSeqNo 1 ChunkSeqNo 1 ChunkVol %d ChunkVolFM 0 "
                      "TagHeaderOffset %llu CHUNK_HEADER_END 2",
                      headerSize, g_headerVolume, tagHeaderOffset);
    } else {
        std::snprintf(text, sizeof(text),
                      "CHUNK_HEADER_VERSION 3 \n HeaderSize %llu \n FileId 71 \n FileSeqNo 1 \n ChunkSeqNo 1 \n ChunkVol %d "
                      "\n ChunkVolFM 0 \n CHUNK_HEADER_END 3 \n",
                      headerSize, g_headerVolume);
    }
    std::string out(unit, ' ');
    out.replace(0, std::strlen(text), text);
    return out;
}

class ReadRetryTest : public vh::test::MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        mover.reset(new RetryMover);
        RetryMover& m = *mover;
        WireByHand(m, false, lib.volumeIds[0]);
        ASSERT_FALSE(HasFatalFailure());
        g_headerVolume = lib.volumeIds[0];

        media = new RetryMedia(&m.m_jobContext);
        m.m_MediaObject = media;
        ASSERT_EQ(0, media->Init(MediaParamsOf(m, 2), false));
        ASSERT_EQ(kRetryBlock, media->GetVolBlockSize());

        m.m_nOpenArchFileId = kRetriedAf;
        ASSERT_TRUE(m.m_chunkInfo.addArchFileInfoToMap(kRetriedAf));
    }
    void TearDown() override {
        mover.reset();
        MoverSiteTest::TearDown();
    }

    // The chunk as the archive manager would describe it: file 0 of the media, holding
    // `bytes`, with the archive file's part starting at archive-file offset `start`.
    void SetChunk(const std::string& bytes, int headerVersion, int64_t start = 5000) {
        media->files.clear();
        TestMedia::MediaFile f;
        f.type = ARCHIVE_CHUNK;
        f.bytes = bytes;
        f.mark = 7;
        media->files.push_back(f);
        GetChunkRetDS_t reply;
        reply.chunkId = kChunkId;
        reply.volumeId = mover->m_nVolumeId;
        reply.fileMarker = 0;
        reply.chunkHdrVersion = headerVersion;
        reply.totalPhysicalSize = static_cast<int64_t>(bytes.size());
        reply.totalLogicalSize = static_cast<int64_t>(bytes.size());
        MMChunkArchFileMsg_t part;
        part.archFileId = kRetriedAf;
        part.chunkSeqNumber = 1;
        part.physicalOffset = start;
        part.logicalOffset = start;
        part.physicalSize = static_cast<int64_t>(bytes.size());
        part.logicalSize = static_cast<int64_t>(bytes.size());
        reply.afiles.push_back(part);
        ASSERT_TRUE(mover->m_chunkInfo.UpdateChunkInfo(reply));
    }
    // Reads `size` bytes at the media object's position.
    std::string Next(size_t size) {
        std::string out(size, '\0');
        const int got = media->Read(&out[0], static_cast<unsigned long>(size));
        out.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return out;
    }
    CDMArchFileInfo Record() {
        CDMArchFileInfo rec;
        EXPECT_TRUE(mover->m_chunkInfo.getArchFileInfoFromMap(kRetriedAf, rec));
        return rec;
    }

    std::unique_ptr<RetryMover> mover;
    RetryMedia* media = nullptr;   // owned by the mover
};

// ---------------------------------------------------------------- chunk open on media

// Without residual bytes, the bytes between a version-2 header's block and the first tag
// header are skipped and counted; with residual bytes they are handed to the caller.
TEST_F(ReadRetryTest, BytesAfterTheHeaderAreSkippedOrHandedToTheCaller) {
    const std::string chunk = Header(2, 1024, 300, 1024) + std::string(kRetryBlock - 1024, '0') + Pattern(0, 2000);

    SetChunk(chunk, 2);
    ASSERT_EQ(0, mover->OpenChunk(kRetriedAf, 0, nullptr));
    EXPECT_TRUE(LogContains("Discarding 300 bytes prior to the first tag header."));
    EXPECT_EQ(5300, Record().PhysicalReadOffset);
    EXPECT_EQ(5300, Record().LogicalReadOffset);
    EXPECT_EQ(300, mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk());
    EXPECT_EQ(Pattern(300, 16), Next(16));
    EXPECT_EQ(CHUNK_INFO_STATE_OPENED, mover->m_chunkInfo.getChunkInfoState());

    SetChunk(chunk, 2);
    std::vector<char> residual(120, 'x');
    ASSERT_EQ(0, mover->OpenChunk(kRetriedAf, 120, residual.data()));
    EXPECT_TRUE(LogContains("Reading 120 residual bytes, tag header offset is 300 bytes."));
    EXPECT_EQ(Pattern(0, 120), std::string(residual.begin(), residual.end()));
    EXPECT_EQ(5000, Record().PhysicalReadOffset);
    EXPECT_EQ(0, mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk());
    EXPECT_EQ(Pattern(120, 8), Next(8));
}

// A version-3 header leaves the media object at byte 1024: nothing to skip.
TEST_F(ReadRetryTest, AVersion3HeaderIsFollowedByTheFirstTag) {
    SetChunk(Header(3, 1024, 0, 1024) + Pattern(0, 500), 3);
    ASSERT_EQ(0, mover->OpenChunk(kRetriedAf, 0, nullptr));
    EXPECT_EQ(5000, Record().PhysicalReadOffset);
    EXPECT_EQ(Pattern(0, 10), Next(10));
    EXPECT_EQ(1, mover->headerReads);
}

// Sizes taken from a damaged header never size a buffer or a skip beyond the chunk: the
// open fails with a header error instead.
TEST_F(ReadRetryTest, DamagedHeaderSizesFailTheOpen) {
    struct Case {
        const char* name;
        unsigned long long headerSize;
        unsigned long long tagHeaderOffset;
    };
    const Case cases[] = {
        {"tag header offset beyond the chunk", 1024, 0xFFFFFFFFFFFFull},
        {"header larger than its block", 0x7FFFFFFFFFFFull, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mover->m_bErrorOccured = false;
        SetChunk(
            Header(2, c.headerSize, c.tagHeaderOffset, 1024) + std::string(kRetryBlock - 1024, '0') + Pattern(0, 100),
            2);
        EXPECT_EQ(-1, mover->OpenChunk(kRetriedAf, 0, nullptr));
        EXPECT_EQ(30032, mover->getErrorCode());
        EXPECT_EQ(0x28000026, PendingCodes(kJobId).back());
        EXPECT_EQ(5000, Record().PhysicalReadOffset);
        EXPECT_EQ(kChunkId, mover->badChunks.back());
    }
}

// A header read that meets a file mark is tried again after the chunk was located, only
// when "nLOCATECHUNKFM" asks for it, and not for ever.
TEST_F(ReadRetryTest, FileMarkMismatchRelocatesOnlyWhenAskedAndNotForEver) {
    const std::string chunk = Header(3, 1024, 0, 1024) + Pattern(0, 100);

    SetChunk(chunk, 3);
    mover->failHeaderReads = 1;
    EXPECT_EQ(-1, mover->OpenChunk(kRetriedAf, 0, nullptr));
    EXPECT_EQ(30032, mover->getErrorCode());
    EXPECT_EQ(0, media->locateCalls);

    temp->SetNumber("Varnhold", "nLOCATECHUNKFM", 1);
    SetChunk(chunk, 3);
    mover->failHeaderReads = 1;
    mover->m_bErrorOccured = false;
    ASSERT_EQ(0, mover->OpenChunk(kRetriedAf, 0, nullptr));
    EXPECT_EQ(1, media->locateCalls);
    EXPECT_TRUE(LogContains("DataMoverBase::OpenChunk: Located chunk after filemark mismatch. Going to read header again"));
    EXPECT_FALSE(mover->m_bErrorOccured);

    SetChunk(chunk, 3);
    media->locateCalls = 0;
    mover->failHeaderReads = 1000;
    EXPECT_EQ(-1, mover->OpenChunk(kRetriedAf, 0, nullptr));
    EXPECT_EQ(30032, mover->getErrorCode());
    EXPECT_EQ(3, media->locateCalls);
}

// A failed media open: the chunk is marked bad only when the open answered -1, error
// 1208 also fails the job's verification, and the media error is reported.
TEST_F(ReadRetryTest, FailedMediaOpen) {
    struct Case {
        int openResult;
        long long mediaError;
        int markBadCalls;
        bool verificationFailed;
    };
    const Case cases[] = {{-1, 979, 1, false}, {5, 979, 0, false}, {-1, 1208, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openResult);
        SCOPED_TRACE(c.mediaError);
        mover->markBadCalls = 0;
        mover->badChunks.clear();
        SetChunk(Header(3, 1024, 0, 1024), 3);
        media->openScript.push_back(c.openResult);
        media->openError = c.mediaError;
        EXPECT_EQ(-1, mover->OpenChunk(kRetriedAf, 0, nullptr));
        EXPECT_EQ(c.mediaError, mover->getErrorCode());
        EXPECT_EQ(c.markBadCalls, mover->markBadCalls);
        EXPECT_EQ(c.verificationFailed, !mover->badChunks.empty());
        EXPECT_TRUE(mover->m_bErrorOccured);
        EXPECT_EQ(0, mover->headerReads) << "no header read after a failed open";
    }
}

// ---------------------------------------------------------------- media read retry

TEST_F(ReadRetryTest, RetryRefusesWhatItCannotReposition) {
    struct Case {
        const char* log;
        int maxRetries;
        int mode;
        int headerVersion;
        bool withRecord;
    };
    const Case cases[] = {
        {"Retry on SCSI failure option is not enabled", 0, DM_MODE_READ, 3, true},
        {"supported only when DataMoverBase is instantiated for read", 2, DM_MODE_WRITE, 3, true},
        {"supported only for regular datamover reads", 2, DM_MODE_READ, 2, true},
        {"Failed to get Archive file info for Id = -1 from Chunk Map.", 2, DM_MODE_READ, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        SetChunk(Header(3, 1024, 0, 1024), c.headerVersion);
        if (!c.withRecord) mover->m_chunkInfo.DeleteAllArchFilesFromMap();
        mover->m_nMaxReadRetries = c.maxRetries;
        mover->m_eMode = c.mode;
        EXPECT_EQ(-1, mover->RetrySCSIFailure());
        EXPECT_TRUE(LogContains(c.log));
        EXPECT_EQ(0, media->reinitCalls);
        if (!c.withRecord) {
            ASSERT_TRUE(mover->m_chunkInfo.addArchFileInfoToMap(kRetriedAf));
        }
    }
}

// The retry re-opens the chunk and skips the header and every byte counted as read, so
// that the media object stands where the failed read began.
TEST_F(ReadRetryTest, RetryRepositionsAtTheFailedRead) {
    for (long long counted : {0LL, 2000000LL}) {
        SCOPED_TRACE(counted);
        const std::string chunk = Header(3, 1024, 0, 1024) + Pattern(0, static_cast<size_t>(counted) + 4096);
        SetChunk(chunk, 3);
        mover->m_chunkInfo.OpenChunkInfo();
        mover->m_chunkInfo.IncrementChunkReadSize2(counted, 0);
        mover->m_nMaxReadRetries = 3;
        media->reinitCalls = 0;
        Next(100);   // the media object is somewhere else when the read fails

        ASSERT_EQ(0, mover->RetrySCSIFailure());
        EXPECT_EQ(1, media->reinitCalls);
        EXPECT_TRUE(LogContains("Going to skip " + std::to_string(1024 + counted) + " bytes within the chunk"));
        EXPECT_EQ(Pattern(static_cast<size_t>(counted), 32), Next(32));
        EXPECT_EQ(counted, mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()) << "state unchanged";
    }
}

// Failed re-initialisations count as attempts: a passing one after them succeeds, and
// when every attempt fails the retry gives up after the configured number.
TEST_F(ReadRetryTest, RetryAttemptsAreBoundedByTheReadRetries) {
    SetChunk(Header(3, 1024, 0, 1024) + Pattern(0, 4096), 3);
    mover->m_chunkInfo.OpenChunkInfo();
    mover->m_nMaxReadRetries = 3;

    media->reinitScript = {-1, 0};
    EXPECT_EQ(0, mover->RetrySCSIFailure());
    EXPECT_EQ(2, media->reinitCalls);

    media->reinitCalls = 0;
    media->reinitScript = {-1, -1, -1, -1};
    EXPECT_EQ(-1, mover->RetrySCSIFailure());
    EXPECT_EQ(3, media->reinitCalls);
    EXPECT_EQ(979, mover->getErrorCode());
    EXPECT_TRUE(mover->m_bErrorOccured);
    EXPECT_TRUE(LogContains("Failed to reinitialize the media while retrying the scsi operation on the media"));

    // A chunk whose bytes are gone cannot be repositioned.
    media->reinitCalls = 0;
    mover->m_chunkInfo.IncrementChunkReadSize2(100000, 0);
    EXPECT_EQ(-1, mover->RetrySCSIFailure());
    EXPECT_EQ(3, media->reinitCalls);
    EXPECT_TRUE(LogContains("Failed to position on the correct offset on the chunk"));
}

// A job stopped while the retry skips ends it at once.
TEST_F(ReadRetryTest, RetryEndsWhenTheJobIsStopped) {
    SetChunk(Header(3, 1024, 0, 1024) + Pattern(0, 4096), 3);
    mover->m_chunkInfo.OpenChunkInfo();
    mover->m_nMaxReadRetries = 3;
    mover->m_bInvalidated = true;
    EXPECT_EQ(-1, mover->RetrySCSIFailure());
    EXPECT_EQ(1, media->reinitCalls);
    EXPECT_TRUE(LogContains("The current job is either killed or stopped. Ending the Retry on SCSI Failure"));
}

// A chunk that was not open yet is only re-opened: its open reads the header itself.
TEST_F(ReadRetryTest, RetryOfAChunkNotYetOpenOnlyReopensIt) {
    SetChunk(Header(3, 1024, 0, 1024) + Pattern(0, 100), 3);
    mover->m_nMaxReadRetries = 1;
    ASSERT_EQ(0, mover->RetrySCSIFailure());
    EXPECT_EQ(Header(3, 1024, 0, 1024).substr(0, 20), Next(20));
}

// ---------------------------------------------------------------- chunk lookup cache

// A reply holding one archive file's part [start, start + size), physical and logical
// ranges given apart.
GetChunkRetDS_t* Reply(long long chunkId, int64_t afId, int64_t pStart, int64_t pSize, int64_t lStart, int64_t lSize) {
    GetChunkRetDS_t* r = new GetChunkRetDS_t();
    r->chunkId = chunkId;
    MMChunkArchFileMsg_t part;
    part.archFileId = afId;
    part.physicalOffset = pStart;
    part.physicalSize = pSize;
    part.logicalOffset = lStart;
    part.logicalSize = lSize;
    r->afiles.push_back(part);
    return r;
}

// A lookup request; its archive-file id list lives inside it, so it is never copied.
struct Lookup {
    int64_t afIds[1];
    GetChunkArgsDS_t args;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    Lookup(int64_t afId, int64_t offset, bool logical, int64_t copyId, int64_t quenfield = 2) {
        afIds[0] = afId;
        args.archFileIds = afIds;
        args.numArchFiles = 1;
        args.quenfieldId = quenfield;
        args.copyId = copyId;
        args.logicalOffsetFlag = logical ? 1 : 0;
        (logical ? args.logicalOffset : args.physicalOffset) = offset;
    }
};

// Keeps a reply asked for archive file 7 of copy 1 in backup domain 2.
bool Add(RetryMover& m, GetChunkRetDS_t* reply) {
    Lookup l(7, 0, false, 1);
    return m.AddToChunkResponseCache(&l.args, reply);
}

GetChunkRetDS_t* Find(RetryMover& m, int64_t afId, int64_t offset, bool logical, int64_t copyId = 1,
                      int64_t quenfield = 2) {
    Lookup l(afId, offset, logical, copyId, quenfield);
    return m.FindInChunkResponseCache(&l.args);
}

TEST_F(ReadRetryTest, CacheAnswersAnOffsetInsideAKeptRangeOfTheSameCopy) {
    mover->m_nChunkRespCacheSize = 10;
    ASSERT_TRUE(Add(*mover, Reply(1, 7, 4096, 1000000, 0, 10)));
    ASSERT_TRUE(Add(*mover, Reply(2, 7, 5001, 1000, 900000, 5000)));

    struct Case {
        const char* name;
        int64_t afId, offset;
        bool logical;
        int64_t copyId, quenfield;
        long long chunk;   // 0: no answer
    };
    const Case cases[] = {
        {"inside the physical range", 7, 5000, false, 1, 2, 1},
        {"at the range's first byte", 7, 4096, false, 1, 2, 1},
        {"at the range's end", 7, 4096 + 1000000, false, 1, 2, 0},
        {"another copy", 7, 5000, false, 2, 2, 0},
        {"another backup domain", 7, 5000, false, 1, 3, 0},
        {"another archive file", 8, 5000, false, 1, 2, 0},
        {"logical offsets against logical ranges", 7, 5000, true, 1, 2, 0},
        {"inside a logical range", 7, 900001, true, 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetChunkRetDS_t* hit = Find(*mover, c.afId, c.offset, c.logical, c.copyId, c.quenfield);
        EXPECT_EQ(c.chunk, hit != nullptr ? hit->chunkId : 0);
    }
    EXPECT_EQ(nullptr, mover->FindInChunkResponseCache(nullptr));
    EXPECT_TRUE(LogContains("Invalid arguments. args = [NULL]"));
}

// Least recently used goes first: a hit makes a reply the newest.
TEST_F(ReadRetryTest, CacheEvictsTheLeastRecentlyUsedReply) {
    mover->m_nChunkRespCacheSize = 2;
    ASSERT_TRUE(Add(*mover, Reply(1, 7, 0, 100, 0, 100)));
    ASSERT_TRUE(Add(*mover, Reply(2, 7, 100, 100, 100, 100)));
    ASSERT_NE(nullptr, Find(*mover, 7, 50, false, 1));
    ASSERT_TRUE(Add(*mover, Reply(3, 7, 200, 100, 200, 100)));

    ASSERT_EQ(2u, mover->m_chunkRespCache.size());
    EXPECT_NE(nullptr, Find(*mover, 7, 50, false, 1));
    EXPECT_EQ(nullptr, Find(*mover, 7, 150, false, 1));
    EXPECT_NE(nullptr, Find(*mover, 7, 250, false, 1));
}

// A cache that is off, or has no room, takes nothing: the caller keeps its reply.
TEST_F(ReadRetryTest, CacheWithoutRoomTakesNothing) {
    for (int capacity : {0, -1, 10}) {
        SCOPED_TRACE(capacity);
        mover->m_nChunkRespCacheSize = capacity;
        mover->m_bChunkRespCacheEnabled = capacity != 10;   // 10: switched off instead
        std::unique_ptr<GetChunkRetDS_t> reply(Reply(1, 7, 0, 100, 0, 100));
        EXPECT_FALSE(Add(*mover, reply.get()));
        EXPECT_TRUE(mover->m_chunkRespCache.empty());
        EXPECT_EQ(nullptr, Find(*mover, 7, 50, false, 1));
        EXPECT_EQ(1, reply->chunkId) << "the reply is still the caller's";
    }
}

}  // namespace
