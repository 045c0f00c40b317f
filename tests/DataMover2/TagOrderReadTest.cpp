// The restore holds each tag's number against the order it reads them in a chunk: a tag
// moved inside the chunk, or written twice over the next, fails the read naming the chunk
// and the tag; a sound chunk passes whatever its numbers look like: numbers that
// continue an archive file from an earlier chunk, tags nobody numbered, a copy's chunk
// numbered anew (a pad tag, a tag joined from the chunk before, then from 0), numbers
// with gaps where the write path dropped tags, multiplexed archive files, and a restore
// that starts at a seek offset or replays a header a seek read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ReaderFixture.h"

using vh::test::HostHeader;
using vh::test::ReaderMidChunkTest;
using vh::test::StreamBuilder;
using vh::test::TagOptions;

namespace {

const int kOrderAf = 41;
const int kOrderOtherAf = 42;
const int kOrderTagHdr = PIPE_LINE_TAG_HEADER_SIZE;

// One tag of a case: archive file, number, data size, and whether it is a pad tag.
struct T {
    int af;
    uint64_t seq;
    size_t size = 400;
    bool pad = false;
};

struct OrderCase {
    const char* name;
    std::vector<T> tags;
    int failsAt;  // index among the open archive file's tags of the one refused; -1: none
    uint64_t named = 0, after = 0;
};

class TagOrderChunk : public ReaderMidChunkTest {
protected:
    // Lays the case's tags out as one chunk; returns the open archive file's tags.
    std::vector<T> Load(const std::vector<T>& tags) {
        StreamBuilder b(kOrderAf);
        int64_t mine = 0, other = 0, mineLogical = 0;
        std::vector<T> ours;
        uint32_t seed = 1;
        for (const T& t : tags) {
            b.ArchiveFile(static_cast<uint32_t>(t.af));
            TagOptions o;
            o.hasSeqNo = true;
            o.seqNo = t.seq;
            if (t.pad) {
                b.Pad(t.size, o);
            } else {
                b.Data(t.size, seed++, o);
            }
            (t.af == kOrderAf ? mine : other) += kOrderTagHdr + static_cast<int64_t>(t.size);
            if (t.af != kOrderAf) continue;
            ours.push_back(t);
            if (!t.pad) mineLogical += static_cast<int64_t>(t.size);
        }
        std::vector<Part> parts = {{kOrderAf, 1000, mine, 0, mineLogical}};
        if (other > 0) parts.push_back({kOrderOtherAf, 9000, other});
        LoadChunk(OnMedia(b), parts, kOrderAf);
        return ours;
    }
};

class TagOrderRead : public TagOrderChunk, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TagOrderRead, TagsOutOfOrderFailTheReadAndSoundChunksPass) {
    const OrderCase& c = GetParam();
    const std::vector<T> ours = Load(c.tags);
    for (size_t i = 0; i < ours.size(); ++i) {
        std::vector<char> got;
        DMReadParams params;
        const int rc = ReadTag(got, params);
        if (static_cast<int>(i) == c.failsAt) {
            EXPECT_EQ(-1, rc) << "tag " << i << " read out of order";
            const std::string text = mover->getErrorString();
            EXPECT_NE(std::string::npos, text.find("of chunk 77")) << text;
            EXPECT_NE(std::string::npos, text.find("the tag numbered " + std::to_string(c.named) +
                                                   " of archive file " + std::to_string(kOrderAf)))
                << text;
            EXPECT_NE(std::string::npos, text.find("follows its tag numbered " + std::to_string(c.after))) << text;
            return;
        }
        ASSERT_EQ(0, rc) << "tag " << i << ": " << std::string(mover->getErrorString());
        EXPECT_EQ(ours[i].seq, HostHeader(got.data()).seq_no);
    }
    EXPECT_EQ(-1, c.failsAt) << "nothing was refused";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TagOrderRead,
    ::testing::Values(
        OrderCase{"NumberedFromZero", {{kOrderAf, 0}, {kOrderAf, 1}, {kOrderAf, 2}, {kOrderAf, 3}}, -1},
        OrderCase{"ContinuesAnArchiveFile", {{kOrderAf, 57}, {kOrderAf, 58}, {kOrderAf, 59}}, -1},
        OrderCase{"NobodyNumbered", {{kOrderAf, 0}, {kOrderAf, 0}, {kOrderAf, 0}}, -1},
        OrderCase{"CopyNumberedAnew",
                  {{kOrderAf, 0, 300, true}, {kOrderAf, 57}, {kOrderAf, 0}, {kOrderAf, 1}, {kOrderAf, 2}}, -1},
        OrderCase{"GapsOfDroppedTags", {{kOrderAf, 4}, {kOrderAf, 6}, {kOrderAf, 9}}, -1},
        OrderCase{"OtherArchiveFileOutOfOrder",
                  {{kOrderAf, 1}, {kOrderOtherAf, 5}, {kOrderOtherAf, 4}, {kOrderAf, 2}}, -1},
        OrderCase{"Swapped", {{kOrderAf, 10}, {kOrderAf, 12}, {kOrderAf, 11}, {kOrderAf, 13}}, 2, 11, 12},
        OrderCase{"WrittenTwice", {{kOrderAf, 10}, {kOrderAf, 11}, {kOrderAf, 11}, {kOrderAf, 13}}, 2, 11, 11},
        OrderCase{"SwappedAcrossAnotherArchiveFile",
                  {{kOrderAf, 3}, {kOrderOtherAf, 7}, {kOrderAf, 5}, {kOrderOtherAf, 8}, {kOrderAf, 4}}, 2, 4, 5},
        OrderCase{"SwappedAfterUnnumbered", {{kOrderAf, 0}, {kOrderAf, 2}, {kOrderAf, 1}}, 2, 1, 2}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// A restore that starts at a seek offset: the first tag read there starts the count, and
// a header the seek read and saved (a logical offset inside a tag's data) is handed out
// again without counting twice.
TEST_F(TagOrderChunk, ARestoreFromASeekOffsetPasses) {
    const std::vector<T> tags = {{kOrderAf, 20}, {kOrderAf, 21}, {kOrderAf, 22}, {kOrderAf, 23}, {kOrderAf, 24}};
    for (bool logical : {false, true}) {
        SCOPED_TRACE(logical ? "logical, inside tag 22's data" : "physical, at tag 22");
        MakeMover();
        PrepareReader();
        Load(tags);
        std::vector<char> got;
        DMReadParams params;
        ASSERT_EQ(0, ReadTag(got, params));
        const long long offset = logical ? 2 * 400 + 100 : 1000 + 2 * (kOrderTagHdr + 400);
        ASSERT_EQ(0, mover->Seek(offset, logical)) << std::string(mover->getErrorString());
        for (uint64_t want = 22; want <= 24; ++want) {
            ASSERT_EQ(0, ReadTag(got, params)) << want << ": " << std::string(mover->getErrorString());
            EXPECT_EQ(want, HostHeader(got.data()).seq_no);
        }
    }
}

}  // namespace
