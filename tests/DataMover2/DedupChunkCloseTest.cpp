// The close of a deduplicated chunk: a close that fails after the mover committed the
// chunk's records to the deduplication database, but before the archive manager holds
// the chunk, reports the chunk, so that no later backup links to a chunk that was never
// recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/DataMover2/DedupMoverProbe.h"
#include "tests/support/ChunkLifeFixture.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

class DedupChunkClose : public ChunkLifeTest {};

TEST_F(DedupChunkClose, FailureAfterTheDedupCloseIsReported) {
    enum Step { kNone, kMediaClose, kTrailerCreate, kCommit };
    struct Case {
        const char* name;
        Step step;
        bool dedup;
        bool reported;
    };
    const Case cases[] = {
        {"dedup: chunk file does not close", kMediaClose, true, true},
        {"dedup: trailer file cannot be made", kTrailerCreate, true, true},
        {"dedup: archive manager refuses the commit", kCommit, true, true},
        {"dedup: the close succeeds", kNone, true, false},
        {"plain: archive manager refuses the commit", kCommit, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MakeMover();
        ASSERT_EQ(0, CreateThroughMover(41));
        const int64_t chunkId = mover->m_chunkInfo.getChunkId();
        StreamBuilder tags(41);
        tags.Data(500, 1);
        WriteTags(tags);
        mover->m_bSingleInstanced = k.dedup;
        switch (k.step) {
            case kNone: break;
            case kMediaClose: media->closeResult = -1; break;
            case kTrailerCreate: media->createScript.push_back(-1); break;
            case kCommit: site->SetFault("am.closeChunk", 0x10000004); break;
        }
        EXPECT_EQ(k.step == kNone ? 0 : -1, mover->CloseChunk(41, false, false));
        if (k.reported)
            EXPECT_EQ(std::vector<long long>{chunkId}, mover->closeFailedAfterSpecific);
        else
            EXPECT_TRUE(mover->closeFailedAfterSpecific.empty());
        media->closeResult = 0;
    }
}

// The dedup close itself failing is not reported: nothing was committed for the chunk.
TEST_F(DedupChunkClose, FailedDedupCloseIsNotReported) {
    MakeMover();
    ASSERT_EQ(0, CreateThroughMover(41));
    mover->m_bSingleInstanced = true;
    mover->closeSpecificResult = false;
    EXPECT_EQ(-1, mover->CloseChunk(41, false, false));
    EXPECT_TRUE(mover->closeFailedAfterSpecific.empty());
}

// The deduplicating mover reports such a chunk as bad in the database, and only for a
// chunk it wrote in the container layout.
TEST(DedupChunkCloseReport, WriterReportsTheChunkBad) {
    for (bool writing : {true, false}) {
        SCOPED_TRACE(writing ? "writer" : "reader");
        DedupMoverProbe mover;
        mover.m_eMode = writing ? DM_MODE_WRITE : DM_MODE_READ;
        mover.OnChunkCloseFailedAfterSpecific(9001);
        if (writing) {
            ASSERT_EQ(1u, mover.badChunkReports.size());
            EXPECT_EQ(std::vector<long long>{9001}, mover.badChunkReports[0]);
            EXPECT_TRUE(LogContains("Chunk [9001] was committed to the DDB but not closed; stored it as bad in DB"));
        } else {
            EXPECT_TRUE(mover.badChunkReports.empty());
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
