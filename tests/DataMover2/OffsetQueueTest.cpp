// The queue of wanted offsets of a partial restore: the host pushes and pops at the
// front, the read-ahead side walks its own cursor ahead and is pulled along when the host
// overtakes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "DataMover2/OffsetQueue.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr uint64_t kNone = ~uint64_t(0);

// Pushes offsets first, first + step, ... (count of them) as one seek array.
void Push(COffsetQueue& q, uint64_t first, uint32_t count, uint64_t step = 100) {
    std::vector<FSRSeekArchive> records(count);
    for (uint32_t i = 0; i < count; ++i) records[i].afileOffset = first + i * step;
    FSRSeekArchiveArray array;
    array.count = count;
    array.records = records.data();
    q.PushBack(&array);
}

uint64_t Peek(COffsetQueue& q) {
    uint64_t offset = kNone;
    return q.PeekNextOffset(offset) ? offset : kNone;
}

TEST(OffsetQueue, ANewQueueIsEmptyAndNotInUseUntilTheFirstPush) {
    COffsetQueue q(nullptr);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.InUse());
    EXPECT_EQ(kNone, q.FirstOffset());
    EXPECT_EQ(kNone, Peek(q));
    Push(q, 0, 0);
    EXPECT_TRUE(q.InUse()) << "an empty seek array still marks the queue in use";
    EXPECT_TRUE(q.IsEmpty());
}

TEST(OffsetQueue, OffsetsComeOutInOrderAcrossPages) {
    COffsetQueue q(nullptr);
    Push(q, 1000, 130);   // pages of 64, 64 and 2
    EXPECT_EQ(1000u, q.FirstOffset());
    EXPECT_EQ(1000u, Peek(q));
    for (uint32_t i = 0; i < 130; ++i) {
        ASSERT_EQ(1000u + i * 100, q.FirstOffset()) << i;
        ASSERT_TRUE(q.PopFront(1000u + i * 100)) << i;
        if (i == 63) {
            EXPECT_EQ(1000u + 64 * 100, q.FirstOffset()) << "the first page is used up and dropped";
        }
    }
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(kNone, q.FirstOffset());
    EXPECT_TRUE(q.InUse()) << "the queue stays in use after it empties";
    EXPECT_EQ(kNone, Peek(q));
}

TEST(OffsetQueue, APopOfAnythingButTheFrontIsRefusedAndChangesNothing) {
    COffsetQueue q(nullptr);
    EXPECT_FALSE(q.PopFront(5));
    EXPECT_TRUE(vh::test::LogContains("Offset queue is empty."));
    Push(q, 100, 3);
    EXPECT_FALSE(q.PopFront(200));
    EXPECT_TRUE(vh::test::LogContains("Incorrect offset [200] being popped. Found [100]"));
    EXPECT_EQ(100u, q.FirstOffset());
    EXPECT_EQ(100u, Peek(q));
}

TEST(OffsetQueue, TheReadAheadCursorWalksAheadOfTheHostAndRunsOutAtTheEnd) {
    COffsetQueue q(nullptr);
    Push(q, 0, 66);
    for (int i = 0; i < 65; ++i) q.AdvanceNextOffset();
    EXPECT_EQ(6500u, Peek(q)) << "the cursor crossed into the second page";
    q.AdvanceNextOffset();
    EXPECT_EQ(kNone, Peek(q)) << "past the last offset";
    EXPECT_EQ(0u, q.FirstOffset()) << "the host's cursor did not move";
    q.AdvanceNextOffset();   // harmless at the end
    q.Resync();
    EXPECT_EQ(0u, Peek(q)) << "Resync puts the cursor back on the front";
}

TEST(OffsetQueue, AHostThatOvertakesTheCursorPullsItAlongAndTheNextAdvanceIsSkipped) {
    COffsetQueue q(nullptr);
    Push(q, 0, 5);
    ASSERT_TRUE(q.PopFront(0));   // the cursor stood on 0
    EXPECT_EQ(100u, Peek(q));
    q.AdvanceNextOffset();        // only clears the skip: 100 is not yet served
    EXPECT_EQ(100u, Peek(q));
    q.AdvanceNextOffset();
    EXPECT_EQ(200u, Peek(q));

    // The same when the overtaking pop empties the first page.
    COffsetQueue paged(nullptr);
    Push(paged, 0, 65);
    for (int i = 0; i < 63; ++i) {
        paged.AdvanceNextOffset();
        ASSERT_TRUE(paged.PopFront(static_cast<uint64_t>(i) * 100));
    }
    EXPECT_EQ(6300u, Peek(paged));
    ASSERT_TRUE(paged.PopFront(6300));
    EXPECT_EQ(6400u, Peek(paged)) << "the cursor moved onto the next page";
    EXPECT_EQ(6400u, paged.FirstOffset());
    paged.AdvanceNextOffset();
    EXPECT_EQ(6400u, Peek(paged)) << "the advance after an overtaking pop is skipped";
}

TEST(OffsetQueue, OffsetsPushedBehindAnExhaustedCursorShowOnlyAfterResync) {
    COffsetQueue q(nullptr);
    Push(q, 0, 2);
    q.AdvanceNextOffset();
    q.AdvanceNextOffset();
    ASSERT_EQ(kNone, Peek(q));
    Push(q, 500, 2);
    EXPECT_EQ(kNone, Peek(q)) << "pushing into a non-empty queue leaves the cursors";
    q.Resync();
    EXPECT_EQ(0u, Peek(q));
    // Into an empty queue both cursors start on the first new offset.
    q.Clear();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(kNone, Peek(q));
    Push(q, 900, 1);
    EXPECT_EQ(900u, q.FirstOffset());
    EXPECT_EQ(900u, Peek(q));
}

TEST(OffsetQueue, AHostHoldingTheLockMayCallTheQueue) {
    COffsetQueue q(nullptr);
    TlCriticalSectionLock held(q.GetLock());
    Push(q, 7, 2);
    EXPECT_TRUE(q.PopFront(7));
    EXPECT_EQ(107u, q.FirstOffset());
}

// A host thread pushing and popping against a read-ahead thread peeking and advancing:
// the cursor only ever shows offsets the host has not popped yet, in increasing order
// until a resync, and nothing is lost or reordered for the host.
TEST(OffsetQueue, HostAndReadAheadThreadsStayConsistent) {
    COffsetQueue q(nullptr);
    constexpr uint64_t kTotal = 20000;
    std::atomic<uint64_t> popped{0};   // offsets below this were popped
    std::atomic<bool> done{false};
    std::atomic<int> problems{0};
    std::thread reader([&] {
        uint64_t last = 0;
        bool any = false;
        for (int round = 0; !done.load(); ++round) {
            uint64_t offset = 0;
            const uint64_t poppedBefore = popped.load();
            if (q.PeekNextOffset(offset)) {
                // Popped offsets are gone from under the cursor (the host pulls it along).
                if (offset < poppedBefore) problems++;
                if (any && offset < last) problems++;
                last = offset;
                any = true;
            }
            q.AdvanceNextOffset();
            if (round % 97 == 0) {
                q.Resync();
                any = false;
            }
        }
    });
    uint64_t next = 0, front = 0;
    while (front < kTotal) {
        if (next < kTotal && next - front < 500) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(37, kTotal - next));
            Push(q, next, n, 1);
            next += n;
        }
        if (front < next) {
            if (q.FirstOffset() != front || !q.PopFront(front)) {
                problems++;
                break;
            }
            ++front;
            popped.store(front);
        }
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(0, problems.load());
    EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
