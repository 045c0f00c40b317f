// The ways a tape reaches its logical end (the drive's early warning) while an archive
// file is written, from the drive's own early-warning zone: a block the drive took only
// part of, whose rest then goes on tape; a block cut twice, of which only the first part
// counts; and the closing file mark meeting the zone. In each the chunk ends on this
// tape, the mover spans, and the tape holds exactly the bytes the write reported.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

struct LogicalEndRow {
    const char* what;
    bool atClosingMark;      // the zone begins after both blocks (else after the first)
    int partial;             // bytes of a block the drive takes in the zone (-1: all)
    int written;             // what Write2 answers for the second block
    bool closeChunk;         // the media object asks for the chunk to be closed
    std::vector<size_t> second;  // the records the second block left on tape
    size_t markFullCalls;    // the volume marked full (42001) this often
    const char* line;        // logged on the way
};

void PrintTo(const LogicalEndRow& row, std::ostream* os) { *os << row.what; }

const LogicalEndRow kLogicalEndRows[] = {
    {"partial block then rest", false, 40000, int(TapeMediaTest::kBlock), true, {40000, 25536}, 1,
     "Retrying the write for volume id = "},
    {"a second early warning", false, 20000, 40000, true, {20000, 20000}, 1,
     "Failing the write for volume id = "},
    {"early warning on the closing mark", true, -1, int(TapeMediaTest::kBlock), false, {65536}, 0,
     "Enocuntered LEOT while writing filemark. Tape will be spanned"},
};

class NtTapeLogicalEndTest : public TapeMediaTest, public ::testing::WithParamInterface<LogicalEndRow> {};

TEST_P(NtTapeLogicalEndTest, TheChunkEndsOnThisTapeWithTheBytesReported) {
    const LogicalEndRow& row = GetParam();
    const int volumeId = mount->getVolumeID();
    auto media = Media(1);
    MediaFSArchiveFileId_t id = ChunkId(0, 2);
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::vector<char> b0 = BlockOf(0, 0), b1 = BlockOf(0, 1);
    bool eom = false;
    ASSERT_EQ(int(kBlock), media->Write2(b0.data(), kBlock, eom));
    if (!row.atClosingMark) EarlyWarningNow(row.partial);
    ClearCapturedLog();
    EXPECT_EQ(row.written, media->Write2(b1.data(), kBlock, eom));
    EXPECT_EQ(row.closeChunk, media->GetCloseChunkFlag());
    if (row.atClosingMark) {
        EXPECT_FALSE(eom);
        EarlyWarningNow(row.partial);
    }
    ASSERT_EQ(0, media->Close()) << "a closing mark in the zone counts as written";
    EXPECT_TRUE(LogContains(row.line)) << row.line;
    EXPECT_EQ(0, media->GetRemainingSpace()) << "the mover spans to the next tape";

    std::vector<std::string> calls = site->VolumeCalls(volumeId);
    EXPECT_EQ(row.markFullCalls, size_t(std::count(calls.begin(), calls.end(), "markFull")));
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, volumeId);
    if (row.markFullCalls > 0) {
        EXPECT_TRUE(v.full);
        EXPECT_EQ(42001, v.fullReason);
    }
    EXPECT_EQ(2, v.numFiles) << "the label and this file";

    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(2u, files.size());
    EXPECT_TRUE(files[1].marked);
    ASSERT_EQ(1 + row.second.size(), files[1].records.size());
    EXPECT_EQ(std::vector<uint8_t>(b0.begin(), b0.end()), files[1].records[0]);
    size_t at = 0;
    for (size_t r = 0; r < row.second.size(); ++r) {
        ASSERT_EQ(row.second[r], files[1].records[r + 1].size()) << "record " << r + 1;
        EXPECT_EQ(std::vector<uint8_t>(b1.begin() + long(at), b1.begin() + long(at + row.second[r])),
                  files[1].records[r + 1]);
        at += row.second[r];
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NtTapeLogicalEndTest, ::testing::ValuesIn(kLogicalEndRows),
                         [](const ::testing::TestParamInfo<LogicalEndRow>& info) {
                             return RowTestName(info.param.what);
                         });

}  // namespace
}  // namespace test
}  // namespace vh
