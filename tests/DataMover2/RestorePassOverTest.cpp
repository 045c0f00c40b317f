// A restore from a multiplexed chunk passes the other archive files' data over in the
// media object's read buffer instead of copying it out: the open archive file's tags still
// come back whole and in order however the others' tags lie across the read buffer's
// refills, a chunk cut inside another archive file's tag is still an error, and with CRC
// on media the other archive files' tags are still read (and checked) as before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/ReaderFixture.h"
#include "tests/support/LogCapture.h"

using vh::test::BuiltTag;
using vh::test::HostHeader;
using vh::test::ReaderMidChunkTest;
using vh::test::StreamBuilder;

namespace {

const int kPassOverAf = 51;
const int kPassedOverAf = 52;
const int kPassOverTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

class RestorePassOver : public ReaderMidChunkTest {
protected:

    // The open archive file's tags of sizes `mine`, each behind one tag of the other
    // archive file of size `other` (large enough to span the 64 KB read buffer).
    static StreamBuilder Interleaved(const std::vector<size_t>& mine, size_t other, int64_t& minePhysical,
                                     int64_t& otherPhysical) {
        StreamBuilder b(kPassOverAf);
        minePhysical = otherPhysical = 0;
        for (size_t i = 0; i < mine.size(); ++i) {
            b.ArchiveFile(kPassedOverAf).Data(other, 1000 + static_cast<uint32_t>(i));
            b.ArchiveFile(kPassOverAf).Data(mine[i], static_cast<uint32_t>(i));
            otherPhysical += kPassOverTagHdr + static_cast<int64_t>(other);
            minePhysical += kPassOverTagHdr + static_cast<int64_t>(mine[i]);
        }
        return b;
    }
};

TEST_F(RestorePassOver, OpenArchiveFileComesBackWholeAcrossRefills) {
    const std::vector<size_t> mine = {10, 65000, 3000, 1, 40000, 65440};
    for (size_t other : {size_t(100), size_t(60000), size_t(65440)}) {
        SCOPED_TRACE(other);
        MakeMover();
        PrepareReader();
        int64_t minePhysical = 0, otherPhysical = 0;
        const StreamBuilder b = Interleaved(mine, other, minePhysical, otherPhysical);
        LoadChunk(OnMedia(b), {{kPassOverAf, 0, minePhysical}, {kPassedOverAf, 0, otherPhysical}}, kPassOverAf);
        for (size_t i = 0; i < mine.size(); ++i) {
            std::vector<char> got;
            DMReadParams params;
            ASSERT_EQ(0, ReadTag(got, params)) << i;
            const _PIPE_LINE_TAG_HEADER h = HostHeader(got.data());
            EXPECT_EQ(static_cast<uint32_t>(kPassOverAf), h.afile_id);
            ASSERT_EQ(mine[i], h.buf_size);
            EXPECT_EQ(static_cast<int>(kPassOverTagHdr + mine[i]), params.physicalBytesRead);
            EXPECT_EQ(0, std::memcmp(got.data() + kPassOverTagHdr,
                                     StreamBuilder::PatternBytes(mine[i], static_cast<uint32_t>(i)).data(), mine[i]))
                << i;
        }
        EXPECT_EQ(minePhysical, mover->GetCurrentArchiveFileOffset(false));
        // Every tag of the other archive file lay before one of ours and was passed over.
        EXPECT_EQ(minePhysical + otherPhysical,
                  static_cast<int64_t>(mover->m_chunkInfo.getTotalPhysicalSizeReadFromCurrentChunk()));
    }
}

// The chunk ends inside the other archive file's tag, before the open archive file's
// part: the read fails instead of ending the restore short.
TEST_F(RestorePassOver, ChunkCutInsideAnotherArchiveFilesTagIsAnError) {
    int64_t minePhysical = 0, otherPhysical = 0;
    const StreamBuilder b = Interleaved({500, 500}, 60000, minePhysical, otherPhysical);
    const std::vector<char> whole = OnMedia(b);
    // inside the second other tag
    const size_t cut = (kPassOverTagHdr + 60000) + (kPassOverTagHdr + 500) + kPassOverTagHdr + 30000;
    std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
    LoadChunk(bytes, {{kPassOverAf, 0, minePhysical}, {kPassedOverAf, 0, otherPhysical}}, kPassOverAf, 77,
              static_cast<int64_t>(whole.size()));
    std::vector<char> got;
    DMReadParams params;
    ASSERT_EQ(0, ReadTag(got, params));
    EXPECT_EQ(-1, ReadTag(got, params));
    EXPECT_EQ(-1, params.physicalBytesRead);
    EXPECT_EQ(kPassOverTagHdr + 500, Record(kPassOverAf).PhysicalReadOffset)
        << "the position stays at the last whole tag";
}

// With CRC on media the other archive file's data is still read through, so a damaged
// tag of it is found as before.
TEST_F(RestorePassOver, CrcOnMediaStillChecksTheOtherArchiveFilesTags) {
    StreamBuilder b(kPassOverAf);
    b.ArchiveFile(kPassedOverAf).Data(2000, 7).ArchiveFile(kPassOverAf).Data(100, 8);
    std::vector<char> bytes;
    for (const BuiltTag& t : b.Tags()) {
        std::vector<char> one = StreamBuilder::Serialize(t, 0);
        CalcAndStoreCrc32(one.data());
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    bytes[kPassOverTagHdr + 1500] ^= 0x01;  // in the other archive file's data
    LoadChunk(bytes, {{kPassOverAf, 0, kPassOverTagHdr + 100}, {kPassedOverAf, 0, kPassOverTagHdr + 2000}},
              kPassOverAf);
    mover->m_bCrc32OnMedia = true;
    std::vector<char> got;
    DMReadParams params;
    EXPECT_EQ(-1, ReadTag(got, params));
    EXPECT_EQ(30074, mover->getErrorCode());
    EXPECT_TRUE(vh::test::LogContains("CRC verification on the data failed."));
}

}  // namespace
