// Restore opens whose target lies behind the head. A drive that tells its block
// position is spaced back over file marks and forward over one; a drive that cannot
// tell it (READ POSITION answers BPU) is rewound and spaced forward over t - 1 marks
// instead, since some such targets count a mark lying right in front of the head when
// they space back. Either way each open reads its file's first block, from the middle of
// a file and from right in front of a file's closing mark (its last block read).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "tests/support/TapeFiles.h"
#include "tests/support/TapeMediaFixture.h"
#include "tests/support/VirtualTapeScript.h"

namespace vh {
namespace test {
namespace {

constexpr uint8_t kRewind = 0x01, kSpace = 0x11;
constexpr int kBlocksPerFile = 3;

class NtTapeMoveBackTest : public TapeMediaTest, public ::testing::WithParamInterface<bool> {
protected:
    bool PositionUnknown() const { return GetParam(); }

    // SPACE commands over file marks logged since the log was cleared, with their counts.
    std::vector<int32_t> MarkSpacing() {
        std::vector<int32_t> counts;
        for (const auto& cdb : LoggedBlocks(Drive(0), kSpace))
            if ((cdb[1] & 0x07) == 1) counts.push_back(Cdb6Count(cdb));
        return counts;
    }
};

TEST_P(NtTapeMoveBackTest, EachOpenBehindTheHeadReadsTheWantedFile) {
    {
        auto writer = Media(1);
        // Archive file k after mark k + 1.
        WriteFiles(*writer, {kBlocksPerFile, kBlocksPerFile, kBlocksPerFile, kBlocksPerFile});
    }
    if (PositionUnknown()) Drive(0).Set("position_unknown", 1);
    auto reader = Media(2);
    struct Row {
        const char* what;
        long long target;
        int file;
        int blocksRead;  // blocks read after the open, before the next row
    };
    const Row rows[] = {
        {"first open, from the beginning", 5, 3, kBlocksPerFile},
        {"back from right in front of a closing mark", 3, 1, 1},
        {"back from the middle of a file", 2, 0, kBlocksPerFile},
        {"the file just read, from in front of its mark", 2, 0, 1},
    };
    for (size_t r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.what);
        Drive(0).ClearLog();
        MediaFSArchiveFileId_t id = ChunkId(row.target, kBlocksPerFile);
        ASSERT_EQ(0, reader->Open(&id, true)) << reader->GetLastErrorMessage();
        std::vector<char> block(kBlock);
        for (int b = 0; b < row.blocksRead; ++b) {
            ASSERT_EQ(int(kBlock), reader->Read(block.data(), kBlock)) << "block " << b;
            EXPECT_EQ(BlockOf(row.file, b), block) << "block " << b;
        }
        if (r == 0) continue;
        const std::vector<int32_t> spacing = MarkSpacing();
        if (PositionUnknown()) {
            EXPECT_EQ(1u, CountCommands(Drive(0), kRewind));
            EXPECT_EQ(std::vector<int32_t>{int32_t(row.target - 1)}, spacing) << "forward over t - 1 marks";
        } else {
            EXPECT_EQ(0u, CountCommands(Drive(0), kRewind));
            ASSERT_EQ(2u, spacing.size());
            EXPECT_LT(spacing[0], 0) << "back over marks";
            EXPECT_EQ(1, spacing[1]) << "then forward over one";
        }
        ASSERT_EQ(0, reader->Close());
    }
}

INSTANTIATE_TEST_SUITE_P(BlockPosition, NtTapeMoveBackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Unknown" : "Known");
                         });

}  // namespace
}  // namespace test
}  // namespace vh
