// A restore whose chunk header read meets a file mark on tape: with "nLOCATECHUNKFM" set
// the mover has the tape object find the chunk again through its chunk map trailer and
// reads the header anew. The relocations of one chunk open are bounded, so a tape that
// keeps meeting file marks, or a tape object that answers "located" without moving,
// ends the open with 30032 instead of going round for ever.
//
// The tapes are made by a real backup of one chunk, then laid down again with empty
// files (a file mark and nothing else) around the chunk, and the chunk's recorded file
// mark moved onto one of them, as a media manager that counted a mark too many would.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StrayMarkTape.h"
#include "tests/support/TapeMediumOnBench.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::FirstDifference;
using vh::test::LogCount;
using vh::test::RestoreOutcome;
using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

constexpr uint32_t kRelocatedAf = vh::test::kStrayMarkAf;
const char* const kRelocated = vh::test::kRelocatedLogLine;

// A tape object whose chunk search is the media default: it answers "located" and does
// not move the tape.
class StandingTape : public nt_fs_tape {
public:
    using nt_fs_tape::nt_fs_tape;
    int LocateChunk(long long chunkId) override {
        ++locateCalls;
        return media_fs::LocateChunk(chunkId);
    }
    static int locateCalls;
};
int StandingTape::locateCalls = 0;

// A reading mover whose tape objects are StandingTape.
class StandingTapeMover : public DataMoverBase {
protected:
    int CreateMediaObjectSpecific(int mediaType) override {
        m_MediaObject = new StandingTape(&m_jobContext, mediaType, m_sAccessPath.c_str());
        return 0;
    }
};

class TapeRelocateTest : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        StandingTape::locateCalls = 0;
        vh::test::BackUpOneChunk(*site, Job(), Spec(), chunk);
        if (HasFatalFailure()) return;
        image = ReadMedium(int(chunk.volumeId));
        ASSERT_EQ(3u, image.size()) << "label, chunk, chunk map trailer";
        vh::test::ClearCapturedLog();
    }
    static StreamSpec Spec() { return vh::test::OneChunkStream(77); }

    // Lays the tape down again: the label, `before` empty files, the chunk, `between`
    // empty files, the chunk map trailer; the chunk is recorded as the tape file
    // `recordedFile` (the label is file 0).
    void Relay(int before, int between, int recordedFile) {
        const int volumeId = int(chunk.volumeId);
        const vh::test::VirtualTape bench = vh::test::LoadMediumOnBench(*site, volumeId, temp->path("bench"));
        auto tape = bench.Open();
        unsigned char sense[32];
        for (int k = 0; k < 3 && tape->testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        vh::test::LayDownWithEmptyFiles(*tape, image, before, between);
        tape.reset();
        vh::test::PutMediumBack(*site, volumeId, bench);
        vh::test::RecordChunkOnFile(*site, chunk.id, recordedFile);
    }
    void ExpectRestoredWhole(const RestoreOutcome& got) {
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", FirstDifference(vh::test::GenerateStreams(Spec()).at(kRelocatedAf).Tags(), got));
    }
    void ExpectOpenFailed(const RestoreOutcome& got) {
        EXPECT_FALSE(got.Ok());
        EXPECT_EQ(30032, got.errorCode) << got.Describe();
    }

    vh::site::ChunkRecord chunk;
    std::vector<TapeFileImage> image;
};

// The chunk was recorded one mark too far, on an empty file right before its trailer:
// without the setting the open fails, with it the trailer leads back to the chunk and
// the restore is whole.
TEST_F(TapeRelocateTest, AHeaderReadThatMeetsAFileMarkFindsTheChunkThroughItsTrailer) {
    Relay(0, 1, 2);
    ExpectOpenFailed(vh::test::RestoreArchiveFile(Job(), kRelocatedAf));
    EXPECT_EQ(0, LogCount(kRelocated));

    temp->SetNumber("Varnhold", "nLOCATECHUNKFM", 1);
    ExpectRestoredWhole(vh::test::RestoreArchiveFile(Job(), kRelocatedAf));
    EXPECT_EQ(1, LogCount(kRelocated));
}

// Four empty files between the chunk and its trailer, the chunk recorded on the last:
// every relocation lands on another empty file, and the open gives up after its bound.
TEST_F(TapeRelocateTest, ATapeThatKeepsMeetingFileMarksEndsTheOpen) {
    Relay(0, 4, 5);
    temp->SetNumber("Varnhold", "nLOCATECHUNKFM", 1);
    ExpectOpenFailed(vh::test::RestoreArchiveFile(Job(), kRelocatedAf));
    EXPECT_EQ(3, LogCount(kRelocated));
}

// A tape object that answers "located" without moving: each header read goes on to
// the next empty file; the open ends after the bound, short of the chunk.
TEST_F(TapeRelocateTest, ALocateThatDoesNotMoveTheTapeEndsTheOpen) {
    Relay(8, 0, 1);
    temp->SetNumber("Varnhold", "nLOCATECHUNKFM", 1);
    StandingTapeMover mover;
    const vh::test::MoverJob job = Job();
    ASSERT_EQ(0, mover.Init(job.InitParams(false), nullptr)) << mover.getErrorString();
    int rc = mover.Open(job.OpenParams(kRelocatedAf));
    if (rc == 0) {
        std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + PIPE_LINE_TAG_HEADER_SIZE);
        DMReadParams params;
        params.physicalBytesToBeRead = -1;
        params.readTagHeader = true;
        rc = mover.Read(buffer.data(), params, true);
        if (rc == 0 && params.physicalBytesRead <= 0) rc = -1;
    }
    EXPECT_NE(0, rc);
    EXPECT_EQ(30032, mover.getErrorCode()) << mover.getErrorString();
    EXPECT_EQ(3, StandingTape::locateCalls);
    EXPECT_EQ(3, LogCount(kRelocated));
    mover.Destroy(nullptr);
}

// The NDMP tape object never claims a chunk it did not find, so the mover does not read
// the same header again on its word.
TEST_F(TapeRelocateTest, TheNdmpTapeObjectAnswersNotLocated) {
    _JobContext ctx;
    ctx.jobId = kJobId;
    ndmp_fs_tape ndmp(&ctx, 1, Drive(0).path().c_str(), "filer1", "", "");
    EXPECT_EQ(0, ndmp.LocateChunk(chunk.id));
}

}  // namespace
