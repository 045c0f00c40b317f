// Logical end of tape (the drive's early warning) while writing: the block that crossed
// it is on tape, the chunk is closed there and the volume is full; the closing mark after
// it counts as written. And a write retried after a transient failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

class NtTapeEndOfTapeTest : public TapeMediaTest {
protected:
    size_t MarkFullCalls() {
        std::vector<std::string> calls = site->VolumeCalls(mount->getVolumeID());
        return size_t(std::count(calls.begin(), calls.end(), "markFull"));
    }
};

TEST_F(NtTapeEndOfTapeTest, AWholeBlockPastEarlyWarningEndsTheChunkAndTheVolume) {
    auto media = Media(1);
    MediaFSArchiveFileId_t id = ChunkId(0, 3);
    ASSERT_EQ(0, media->Create(&id, 0));
    std::vector<char> b0 = BlockOf(0, 0), b1 = BlockOf(0, 1);
    bool eom = false;
    ASSERT_EQ(int(kBlock), media->Write2(b0.data(), kBlock, eom));
    EarlyWarningNow();
    EXPECT_EQ(int(kBlock), media->Write2(b1.data(), kBlock, eom)) << "the block is on tape";
    EXPECT_TRUE(eom);
    EXPECT_TRUE(media->GetCloseChunkFlag());
    EXPECT_EQ(0, media->GetRemainingSpace());
    // The closing mark meets the early warning again: the volume is already full, so it
    // counts as written.
    ASSERT_EQ(0, media->Close());
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, mount->getVolumeID());
    EXPECT_TRUE(v.full);
    EXPECT_EQ(42001, v.fullReason);
    EXPECT_EQ(1u, MarkFullCalls());
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(2u, files[1].records.size());
    EXPECT_TRUE(files[1].marked);
}

// A transient write failure in the middle of a file, with write retries on: the object
// rebuilds its drive, goes back to the start of the file, passes the blocks already
// written and writes the failed block again. The tape ends up as without the failure.
TEST_F(NtTapeEndOfTapeTest, AWriteRetryLeavesTheImageOfARunWithoutTheFailure) {
    auto media = Media(1);
    media->SetWriteRetryOptions(true, 2);
    // The sixth WRITE fails once: the second block of the second file.
    Drive(0).FailWithSense(0x0A, VirtualTape::FixedSense(0x4, 0x44, 0x00), 4, 1);
    WriteFiles(*media, {3, 4});
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(3u, files.size());
    const int blocks[] = {3, 4};
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(size_t(blocks[f]), files[size_t(f) + 1].records.size()) << f;
        for (int b = 0; b < blocks[f]; ++b) {
            std::vector<char> want = BlockOf(f, b);
            EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), files[size_t(f) + 1].records[size_t(b)]);
        }
        EXPECT_TRUE(files[size_t(f) + 1].marked);
    }
    EXPECT_EQ(3, vh::site::TapeVolume(*site, mount->getVolumeID()).numFiles);
}

}  // namespace
}  // namespace test
}  // namespace vh
