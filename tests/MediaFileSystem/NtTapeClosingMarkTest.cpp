// The closing file mark of an archive file written past the drive's early warning. The
// volume is full by then, and a mark that meets the early warning once more is on tape
// (it counts as written). A mark that the drive did not write (the physical end, a
// hardware or a medium error) fails the close like anywhere else on the tape: the media
// manager counts no file for it, and the volume's cached mark is given up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

struct ClosingMarkRow {
    const char* what;
    std::vector<uint8_t> sense;  // what WRITE FILEMARKS answers; empty: the early warning again
    int error;                   // the media object's last error after a failed close
};

void PrintTo(const ClosingMarkRow& row, std::ostream* os) { *os << row.what; }

const ClosingMarkRow kClosingMarkRows[] = {
    {"early warning again", {}, 0},
    {"physical end of tape", VirtualTape::FixedSense(0xD, 0x00, 0x02, 0x40), 974},
    {"hardware error", VirtualTape::FixedSense(0x4, 0x44, 0x00), 764},
    {"medium error", VirtualTape::FixedSense(0x3, 0x0C, 0x00), 843},
};

class NtTapeClosingMarkTest : public TapeMediaTest, public ::testing::WithParamInterface<ClosingMarkRow> {};

TEST_P(NtTapeClosingMarkTest, AMarkNotOnTapeFailsTheCloseAfterEarlyWarning) {
    const ClosingMarkRow& row = GetParam();
    const int volumeId = mount->getVolumeID();
    auto media = Media(1);
    MediaFSArchiveFileId_t id = ChunkId(0, 2);
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::vector<char> b0 = BlockOf(0, 0), b1 = BlockOf(0, 1);
    bool eom = false;
    ASSERT_EQ(int(kBlock), media->Write2(b0.data(), kBlock, eom));
    EarlyWarningNow();
    ASSERT_EQ(int(kBlock), media->Write2(b1.data(), kBlock, eom));
    ASSERT_TRUE(eom) << "the volume is full from here on";
    ASSERT_EQ(0, media->GetRemainingSpace());
    if (!row.sense.empty()) Drive(0).FailWithSense(0x10, row.sense);

    const int closed = media->Close();
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, volumeId);
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(2u, files.size());
    if (row.error == 0) {
        EXPECT_EQ(0, closed);
        EXPECT_EQ(2, v.numFiles) << "the label and this file";
        EXPECT_TRUE(files[1].marked);
        return;
    }
    EXPECT_EQ(-1, closed) << "a mark that is not on tape is no success";
    EXPECT_EQ(row.error, media->MediaFSGetLastError());
    EXPECT_FALSE(files[1].marked) << "the drive wrote no mark";
    EXPECT_EQ(1, v.numFiles) << "the media manager counts no file for a mark that is not on tape";
    EXPECT_NE(1, v.cachedKind) << "the volume's cached write mark is given up";
}

INSTANTIATE_TEST_SUITE_P(Rows, NtTapeClosingMarkTest, ::testing::ValuesIn(kClosingMarkRows),
                         [](const ::testing::TestParamInfo<ClosingMarkRow>& info) {
                             return RowTestName(info.param.what);
                         });

}  // namespace
}  // namespace test
}  // namespace vh
