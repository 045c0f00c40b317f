// The deduplicating mover's write entry points and per-tag step: what is refused before
// anything reaches a block (access mode, pairs that are not where their buffer says,
// sizes, archive files the chunk does not hold) and the sticky failure after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::DedupTestMover;
using vh::test::LogContains;
using vh::test::StreamBuilder;

namespace {

constexpr int kAf = 41;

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
        return mover.WritePipeLineBuffer(0, kAf, buffer.data(), length, chunkClosed, offset, flags, nullptr);
    }
};

// ---------------------------------------------------------------------------------
// Access mode

TEST_F(DedupMoverRefusalTest, WriteToAReaderFails) {
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    std::vector<char> buffer = StreamBuilder(kAf).Data(100).Buffer();
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kAf;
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
// Pairs of a pipeline buffer are followed forward and inside the buffer only

TEST_F(DedupMoverRefusalTest, PairsOutsideTheBufferFailAsInvalidInput) {
    // Two pairs of 196 and 296 bytes: the second starts at 196.
    const std::vector<char> good = StreamBuilder(kAf).Data(100, 1).Data(200, 2).Buffer();
    ASSERT_EQ(196u + 296u, good.size());
    struct Case {
        const char* name;
        int length;                  // the length the host claims
        int firstNext;               // -1: as built
        const char* log;
    };
    const Case cases[] = {
        {"header cut by the length", 50, -1, "the tag header reaches past the end of the buffer"},
        {"data cut by the length", 150, -1, "its data reaches past the end of the buffer"},
        {"next pair starts inside the first", static_cast<int>(good.size()), 100,
         "the next tag would start inside or before this one"},
        {"next pair starts in the first's header", static_cast<int>(good.size()), 1,
         "the next tag would start inside or before this one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::test::ClearCapturedLog();
        DedupTestMover mover;
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        std::vector<char> buffer = good;
        if (c.firstNext >= 0) PutNext(buffer, 0, static_cast<uint32_t>(c.firstNext));
        EXPECT_EQ(-1, WriteBuffer(mover, buffer, c.length));
        EXPECT_EQ(30017, mover.getErrorCode());
        EXPECT_TRUE(LogContains(c.log));
        EXPECT_THAT(PendingCodes(), ::testing::Contains(0x2800001C));
        EXPECT_TRUE(mover.m_bErrorOccured);
        EXPECT_EQ(nullptr, mover.m_pCurBlk) << "nothing reached a block";
        mover.Destroy(nullptr);
    }
}

TEST_F(DedupMoverRefusalTest, WriteTakesOnlyTheFirstPairWhateverItsNextOffsetSays) {
    // Write ignores the next-pair offset (even one that points back), so only the
    // archive-file check fails here: no archive file was created.
    DedupTestMover mover;
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    std::vector<char> buffer = StreamBuilder(kAf).Data(100, 1).Data(200, 2).Buffer();
    PutNext(buffer, 0, 0);
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kAf;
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
        std::vector<char> buffer = StreamBuilder(kAf).Data(dataSize).Buffer();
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
    std::vector<char> bad = StreamBuilder(kAf).Data(100).Buffer();
    ASSERT_EQ(-1, WriteBuffer(mover, bad, 50));
    ASSERT_TRUE(mover.m_bErrorOccured);
    vh::test::ClearCapturedLog();

    std::vector<char> good = StreamBuilder(kAf).Data(100).Buffer();
    EXPECT_EQ(-1, WriteBuffer(mover, good, static_cast<int>(good.size())));
    EXPECT_TRUE(LogContains("DataMoverSingleInstancer for MediaGroupId = " +
                            std::to_string(dedup.group.mediaGroupId) +
                            " has already encountered an error. Failing this current thread also.."));
    bool chunkClosed = false;
    DMDataWritten written;
    int afId = kAf;
    int flags = 0;
    EXPECT_EQ(-1, mover.Write(afId, good.data(), chunkClosed, written, 0, flags, nullptr));
    EXPECT_TRUE(LogContains("DataMoverBase for MediaGroupId = " + std::to_string(dedup.group.mediaGroupId) +
                            " has already encountered an error. Failing this current thread also.."));
}

}  // namespace
