// WORM media: the append position is the tape's own end of data, whatever the media
// manager counted, and a tape holding fewer marks than were written to it is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

// Replaces the cartridge mounted by the base fixture with a WORM one before each test. The tests
// then lay files on the tape, set the media manager's count to agree or disagree with it, append
// one block, and compare tape and count afterwards.
class NtTapeWormTest : public TapeMediaTest {
protected:
    // An LTO library: its drive model tells WORM cartridges by their configuration page.
    vh::site::TapeSiteLibrarySpec LibrarySpec() override {
        vh::site::TapeSiteLibrarySpec spec = TapeMediaTest::LibrarySpec();
        spec.library.mediaType = 2001;
        return spec;
    }
    void SetUp() override {
        TapeMediaTest::SetUp();
        // The base SetUp has left an ordinary cartridge mounted; it is given back first, so that
        // the mount below starts afresh.
        ASSERT_EQ(0, mount->unmountVol(kClient, mount->getVolumeID(), MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
        // With the ordinary volumes marked full, the new medium is the one left to write to. The
        // asserts at the end stop the test if another volume or drive was chosen.
        for (int v : lib.tape.volumeIds) site->SetVolumeFull(v, true, 42002);
        vh::site::TapeMediumSpec spec;
        spec.worm = true;
        wormVolume = vh::site::AddTapeMedium(*site, lib.tape, lib.group.mediaGroupId, spec);
        vh::site::SetTapeDriveDetailOptions(*site, lib.tape.driveIds[0], TAPEFS_DRIVE_DETECT_WORM);
        mount = MountActive();
        ASSERT_EQ(wormVolume, mount->getVolumeID());
        ASSERT_EQ(lib.tape.driveIds[0], mount->getDriveID());
    }

    // Writes one chunk of one block; the Create's result.
    int AppendOne() {
        auto media = Media(1);
        MediaFSArchiveFileId_t id = ChunkId(0, 1);
        const int rc = media->Create(&id, 0);
        if (rc != 0) {
            // Copied out now because the media object, and its error with it, is gone once this
            // method returns.
            lastError = media->MediaFSGetLastError();
            return rc;
        }
        // File number 7 differs from the 90 and 91 laid by the tests, so the appended block can be
        // told from them.
        std::vector<char> data = BlockOf(7, 0);
        bool eom = false;
        EXPECT_EQ(int(kBlock), media->Write2(data.data(), kBlock, eom));
        EXPECT_EQ(0, media->Close());
        return 0;
    }

    int wormVolume = 0;
    long long lastError = 0;
};

TEST_F(NtTapeWormTest, AMarkTheMediaManagerDoesNotKnowIsFollowed) {
    LayFiles({BlockOf(90, 0), BlockOf(91, 0)});   // marks 1..3 on tape
    // The count is one short: label and two files make three marks. The append must land behind
    // the third, as files[3], instead of over files[2].
    vh::site::SetVolumeFileCount(*site, wormVolume, 2);
    ASSERT_EQ(0, AppendOne());
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(4u, files.size());
    std::vector<char> want = BlockOf(7, 0);
    EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), files[3].records.at(0));
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, wormVolume);
    EXPECT_EQ(4, v.numFiles) << "the count follows the tape";
    EXPECT_NE(0, v.wormType);
}

TEST_F(NtTapeWormTest, DataAfterTheLastMarkGetsItsMarkFirst) {
    {
        auto tape = Drive(0).Open();
        tape->setBlockSize(0);
        tape->rewind();
        tape->spaceForward(1);
        std::vector<char> a = BlockOf(90, 0), b = BlockOf(91, 0);
        tape->write(a.data(), int(a.size()));
        tape->writeFileMark();
        tape->write(b.data(), int(b.size()));   // no mark after it
    }
    // Label and first file are the two marked files, so the count agrees with the marks and only
    // the unmarked block is extra. Closing it makes three marks, and the append makes the fourth.
    vh::site::SetVolumeFileCount(*site, wormVolume, 2);
    ASSERT_EQ(0, AppendOne());
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(4u, files.size());
    EXPECT_TRUE(files[2].marked) << "the unmarked data were closed by a mark";
    std::vector<char> want = BlockOf(7, 0);
    EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), files[3].records.at(0));
    EXPECT_EQ(4, vh::site::TapeVolume(*site, wormVolume).numFiles);
}

TEST_F(NtTapeWormTest, FewerMarksThanWrittenFailWithEndOfDataAndFillTheVolume) {
    vh::site::SetVolumeFileCount(*site, wormVolume, 4);   // the tape holds the label only
    EXPECT_EQ(-1, AppendOne());
    EXPECT_EQ(773, lastError);
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, wormVolume);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(4, v.numFiles) << "never a new count";
    // Nothing was written by the refused append: the label is still the only file.
    EXPECT_EQ(1u, ReadWholeTape(Drive(0)).size());
}

}  // namespace
}  // namespace test
}  // namespace vh
