// Where the first archive file of a mount goes on tape: after as many marks as the media
// manager counts files, using the cached mark only when the last chunk map trailer
// confirms it. The image is checked after every row: the new chunk lies right after
// mark c and nothing before it moved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMediaFixture.h"
#include "tests/support/TapeFiles.h"

namespace vh {
namespace test {
namespace {

constexpr const char* kMediaId = "UMID-A";

class NtTapeAppendTest : public TapeMediaTest {
protected:
    void SetUp() override {
        TapeMediaTest::SetUp();
        vh::site::TapeOmlSpec oml;
        oml.uniqueMediaId = kMediaId;
        vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
        // Mount again so that the reservation carries the record.
        mount = MountActive();
    }

    // The tape: the label, files 2..4 of one block, and file 5 the trailer of the chunk
    // recorded under mark 4; the tape is left after mark 5 as its last writer left it.
    void LayFiveFiles(int trailerFileMark, const std::string& trailerMediaId) {
        LayFiles({BlockOf(90, 0), BlockOf(91, 0), BlockOf(92, 0), TrailerBlock(503, trailerFileMark, trailerMediaId)});
    }

    // Writes one chunk of two blocks through a new media object and answers whether it
    // landed right after mark `c` with the files before it untouched.
    void ExpectChunkAfterMark(int c, const std::vector<TapeFileImage>& before) {
        std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
        ASSERT_EQ(size_t(c) + 1, files.size());
        for (int f = 0; f < c; ++f) EXPECT_EQ(before.at(size_t(f)).records, files[size_t(f)].records) << f;
        ASSERT_EQ(2u, files[size_t(c)].records.size());
        std::vector<char> want = BlockOf(7, 0);
        EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), files[size_t(c)].records[0]);
        EXPECT_TRUE(files[size_t(c)].marked);
        EXPECT_EQ(c + 1, vh::site::TapeVolume(*site, mount->getVolumeID()).numFiles);
    }

    void Append(int keyState = 2) {
        auto media = Media(1);
        MediaFSArchiveFileId_t id = ChunkId(0, 2);
        id.keyState = keyState;
        ASSERT_EQ(0, media->Create(&id, 0)) << media->GetLastErrorMessage();
        for (int b = 0; b < 2; ++b) {
            std::vector<char> data = BlockOf(7, b);
            bool eom = false;
            ASSERT_EQ(int(kBlock), media->Write2(data.data(), kBlock, eom));
        }
        ASSERT_EQ(0, media->Close());
    }
};

TEST_F(NtTapeAppendTest, NoFileCountFailsAndClosesTheDrive) {
    vh::site::SetVolumeFileCount(*site, mount->getVolumeID(), 0);
    auto media = Media(1);
    MediaFSArchiveFileId_t id = ChunkId(0, 1);
    EXPECT_EQ(-1, media->Create(&id, 0));
    EXPECT_EQ(30029, media->MediaFSGetLastError());
    EXPECT_EQ("Failed to determine the last write position on the media to continue the backup",
              media->GetLastErrorMessage());
    EXPECT_FALSE(media->drive()->isValid()) << "the drive was closed";
    EXPECT_EQ(1u, ReadWholeTape(Drive(0)).size());
}

TEST_F(NtTapeAppendTest, CountOneGoesRightAfterTheLabel) {
    vh::site::SetVolumeCachedFileMark(*site, mount->getVolumeID(), 1, 1);
    std::vector<TapeFileImage> before = ReadWholeTape(Drive(0));
    Append();
    ExpectChunkAfterMark(1, before);
}

struct CachedRow {
    const char* what;
    int trailerFileMark;
    const char* trailerMediaId;
    int keyState;              // the identity's trailer validation flag
    bool cachedMarkUsed;
    // Counted from the beginning of the tape, the file before mark 5 must still be this
    // medium's trailer of mark 4, or the append is refused and writes nothing.
    bool appended;
};

void PrintTo(const CachedRow& row, std::ostream* os) { *os << row.what; }

class NtTapeCachedMarkTest : public NtTapeAppendTest, public ::testing::WithParamInterface<CachedRow> {};

TEST_P(NtTapeCachedMarkTest, TheNextChunkLandsAfterMarkFive) {
    const CachedRow& row = GetParam();
    LayFiveFiles(row.trailerFileMark, row.trailerMediaId);
    const int volumeId = mount->getVolumeID();
    vh::site::SetVolumeFileCount(*site, volumeId, 5);
    vh::site::SetVolumeCachedFileMark(*site, volumeId, 5, 1);
    std::vector<TapeFileImage> before = ReadWholeTape(Drive(0));
    // Back where the last writer left the tape: after mark 5.
    {
        auto tape = Drive(0).Open();
        tape->spaceForward(5);
    }
    Drive(0).ClearLog();
    ClearCapturedLog();
    if (!row.appended) {
        auto media = Media(1);
        MediaFSArchiveFileId_t id = ChunkId(0, 2);
        id.keyState = row.keyState;
        EXPECT_EQ(-1, media->Create(&id, 0));
        EXPECT_EQ(TAPEFS_ERR_WRONG_MEDIUM, media->MediaFSGetLastError());
        EXPECT_THAT(media->GetLastErrorMessage(), ::testing::HasSubstr("is not the last one this site wrote"));
        EXPECT_TRUE(vh::site::TapeVolume(*site, volumeId).full);
        std::vector<TapeFileImage> after = ReadWholeTape(Drive(0));
        ASSERT_EQ(before.size(), after.size());
        for (size_t f = 0; f < before.size(); ++f) EXPECT_EQ(before[f].records, after[f].records) << f;
        return;
    }
    Append(row.keyState);
    EXPECT_EQ(row.cachedMarkUsed, LogContains("Using cached filemark =5. No seek is done"));
    // REWIND (0x01) only when the cached mark was given up.
    if (row.cachedMarkUsed)
        EXPECT_EQ(0u, LoggedBlocks(Drive(0), 0x01).size());
    else
        EXPECT_LE(1u, LoggedBlocks(Drive(0), 0x01).size());
    ExpectChunkAfterMark(5, before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NtTapeCachedMarkTest,
    ::testing::Values(CachedRow{"matching trailer", 4, kMediaId, 2, true, true},
                      CachedRow{"trailer of another mark", 3, kMediaId, 2, false, false},
                      CachedRow{"trailer of another medium", 4, "UMID-B", 2, false, false},
                      CachedRow{"no trailer check", 4, kMediaId, 0, false, true}),
    [](const ::testing::TestParamInfo<CachedRow>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(NtTapeAppendTest, ATapeLeftInsideAFileIsRewoundBeforeItIsSpaced) {
    // The label, a chunk file and its trailer: three files, as the media manager counts.
    LayFiles({BlockOf(90, 0), TrailerBlock(503, 2, kMediaId)});
    const int volumeId = mount->getVolumeID();
    vh::site::SetVolumeFileCount(*site, volumeId, 3);
    std::vector<TapeFileImage> before = ReadWholeTape(Drive(0));
    {
        // Inside file 2: after mark 2 and its first record.
        auto tape = Drive(0).Open();
        tape->spaceForward(2);
        std::vector<char> buf(kBlock);
        tape->read(buf.data(), int(kBlock));
    }
    Append();
    ExpectChunkAfterMark(3, before);
}

}  // namespace
}  // namespace test
}  // namespace vh
