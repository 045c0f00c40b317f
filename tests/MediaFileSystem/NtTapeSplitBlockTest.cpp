// A block that lies on tape as two records (what a drive that took only part of it at its
// early warning leaves: the part, then the rest) reads back whole, in fixed-block reads
// as a restore makes them. Only that exact shape is taken: a short record followed by
// anything else (a whole block, a file mark, a rest too long) stays a failed read, and
// the block after it is not taken for the short one's rest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

struct SplitRow {
    const char* what;
    std::vector<size_t> records;  // the records of the file after the label, in order
    int wholeBlocks;              // the blocks that read back whole before a failure
    bool failsAfter;              // the next read fails (else the file ends there)
};

void PrintTo(const SplitRow& row, std::ostream* os) { *os << row.what; }

const size_t kB = TapeMediaTest::kBlock;

const SplitRow kSplitRows[] = {
    {"part then rest", {kB, 40000, kB - 40000, kB}, 3, false},
    {"one byte then the rest", {1, kB - 1}, 1, false},
    {"all but one byte then one", {kB, kB - 1, 1}, 2, false},
    {"short record then a whole block", {kB, 40000, kB}, 1, true},
    {"short record then the file mark", {kB, 40000}, 1, true},
    {"short record then a rest too long", {40000, 30000}, 0, true},
    {"short record then a rest too short", {40000, 20000, kB}, 0, true},
};

class NtTapeSplitBlockTest : public TapeMediaTest, public ::testing::WithParamInterface<SplitRow> {
protected:
    // The bytes of the file as one stream: block b of file 0, as BlockOf gives them.
    static std::vector<char> Stream(size_t bytes) {
        std::vector<char> all;
        for (int b = 0; all.size() < bytes; ++b) {
            const std::vector<char> block = BlockOf(0, b);
            all.insert(all.end(), block.begin(), block.end());
        }
        all.resize(bytes);
        return all;
    }
};

TEST_P(NtTapeSplitBlockTest, OnlyAPartAndItsExactRestReadAsOneBlock) {
    const SplitRow& row = GetParam();
    size_t total = 0;
    for (size_t r : row.records) total += r;
    const std::vector<char> stream = Stream(total);
    {
        auto tape = TapeAfterLabel();
        size_t at = 0;
        for (size_t r : row.records) {
            ASSERT_EQ(int(r), tape->write(stream.data() + at, int(r)));
            at += r;
        }
        tape->writeFileMark();
    }

    auto reader = Media(2);
    MediaFSArchiveFileId_t id = ChunkId(2, 8);
    ASSERT_EQ(0, reader->Open(&id, false)) << reader->GetLastErrorMessage();
    ClearCapturedLog();
    for (int b = 0; b < row.wholeBlocks; ++b) {
        std::vector<char> got(kBlock);
        ASSERT_EQ(int(kBlock), reader->Read(got.data(), kBlock)) << "block " << b;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + long(size_t(b) * kBlock))) << "block " << b;
    }
    std::vector<char> got(kBlock);
    const int last = reader->Read(got.data(), kBlock);
    if (row.failsAfter) {
        EXPECT_EQ(-1, last) << "a short record without its exact rest is no block";
        EXPECT_EQ(764, reader->MediaFSGetLastError());
    } else {
        EXPECT_EQ(0, last) << "the file ends after its blocks";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NtTapeSplitBlockTest, ::testing::ValuesIn(kSplitRows),
                         [](const ::testing::TestParamInfo<SplitRow>& info) {
                             return RowTestName(info.param.what);
                         });

}  // namespace
}  // namespace test
}  // namespace vh
