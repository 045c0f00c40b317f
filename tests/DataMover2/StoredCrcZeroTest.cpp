// A tag whose stored CRC word is 0: in a chunk written with CRC checking (chunk flag
// 0x10) the word is checked like any other and a mismatch fails the read; in a chunk
// written before CRC on media was switched on there is no CRC to check.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/ReaderFixture.h"
#include "tests/support/LogCapture.h"

using vh::test::BuiltTag;
using vh::test::ClearCapturedLog;
using vh::test::LogContains;
using vh::test::ReaderMidChunkTest;
using vh::test::StreamBuilder;

namespace {

const int kCrcZeroAf = 41;
const int kCrcZeroTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

// Parameter: whether the chunk carries flag 0x10.
class StoredCrcZero : public ReaderMidChunkTest, public ::testing::WithParamInterface<bool> {
protected:
    // Two data tags with their CRCs stored, the second tag's CRC word then set to 0.
    void LoadWithZeroedWord(bool chunkFlagged) {
        StreamBuilder b(kCrcZeroAf);
        b.Data(1000, 1).Data(2000, 2);
        std::vector<char> bytes;
        for (const BuiltTag& t : b.Tags()) {
            std::vector<char> one = StreamBuilder::Serialize(t, 0);
            CalcAndStoreCrc32(one.data());
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        std::memset(&bytes[kCrcZeroTagHdr + 1000 + kTagDataCrcOffset], 0, 4);
        LoadChunk(bytes, {{kCrcZeroAf, 0, static_cast<int64_t>(bytes.size())}}, kCrcZeroAf);
        mover->m_chunkInfo.setReadChunkCRC32Checked(chunkFlagged);
        mover->m_bCrc32OnMedia = true;
    }
};

TEST_P(StoredCrcZero, ZeroWordFailsOnlyInAChunkWrittenWithCrc) {
    const bool flagged = GetParam();
    LoadWithZeroedWord(flagged);
    ClearCapturedLog();
    std::vector<char> got;
    DMReadParams params;
    ASSERT_EQ(0, ReadTag(got, params)) << "the first tag carries its CRC";
    if (flagged) {
        EXPECT_EQ(-1, ReadTag(got, params));
        EXPECT_EQ(30074, mover->getErrorCode());
        EXPECT_TRUE(mover->IsChunkCorrupted());
        EXPECT_TRUE(LogContains("CRC verification on the data failed."));
    } else {
        ASSERT_EQ(0, ReadTag(got, params));
        EXPECT_EQ(kCrcZeroTagHdr + 2000, params.physicalBytesRead);
        EXPECT_FALSE(mover->IsChunkCorrupted());
        EXPECT_TRUE(LogContains("no CRC stored with the tag"));
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkFlag, StoredCrcZero, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WrittenWithCrc") : std::string("WrittenBeforeCrc");
                         });

}  // namespace
