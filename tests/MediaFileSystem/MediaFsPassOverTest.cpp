// Reading with no buffer: the media object passes the bytes over in its read buffer
// (refilling it as a read would) without copying them, so that a restore can skip the
// tags of other archive files in a multiplexed chunk cheaply. What comes after is read
// from the right place, and the recorded size of the chunk still bounds it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/util/Clock.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

constexpr unsigned long kPassOverBlock = 65536;

class MediaFsPassOver : public InitialisedMediaFsFixture {
protected:

    // One chunk file of `blocks` blocks; every byte tells its offset (mod 251).
    std::string WriteNumberedChunk(int blocks) {
        std::string all(static_cast<size_t>(blocks) * kPassOverBlock, '\0');
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i % 251);
        MediaFSArchiveFileId_t id = ChunkId();
        EXPECT_EQ(0, media->Create(&id, 0));
        for (int b = 0; b < blocks; ++b) {
            bool eom = true;
            EXPECT_EQ(static_cast<int>(kPassOverBlock),
                      media->Write2(all.data() + b * kPassOverBlock, kPassOverBlock, eom));
        }
        EXPECT_EQ(0, media->Close());
        return all;
    }

    void OpenChunk(int64_t physicalSize) {
        MediaFSArchiveFileId_t id = ChunkId();
        id.fileMark = 0;
        id.physicalSize = physicalSize;
        id.formatVersion = 4;
        ASSERT_EQ(0, media->Open(&id, false));
    }
};

// Reads and pass-overs of many sizes, inside one buffer fill and across several refills,
// alternate; every byte read is the one at its offset in the chunk.
TEST_F(MediaFsPassOver, ReadsAfterAPassOverContinueAtTheRightOffset) {
    const std::string all = WriteNumberedChunk(4);
    OpenChunk(static_cast<int64_t>(all.size()) - 1024);  // the header allowance covers the rest

    struct Step {
        bool read;
        unsigned long bytes;
    };
    const Step steps[] = {{true, 96},       {false, 1000},       {true, 96},     {false, kPassOverBlock - 100},
                          {true, 500},      {false, 2 * kPassOverBlock}, {true, 96},     {false, 0},
                          {true, 100},      {false, 3000}};
    size_t at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(at);
        if (s.read) {
            std::string got(s.bytes, '\0');
            ASSERT_EQ(static_cast<int>(s.bytes), media->Read(&got[0], s.bytes));
            EXPECT_EQ(all.substr(at, s.bytes), got);
        } else {
            ASSERT_EQ(static_cast<int>(s.bytes), media->Read(nullptr, s.bytes));
        }
        at += s.bytes;
    }
    // The rest reads whole, then the end of the data.
    std::string rest(all.size() - at, '\0');
    ASSERT_EQ(static_cast<int>(rest.size()), media->Read(&rest[0], rest.size()));
    EXPECT_EQ(all.substr(at), rest);
    EXPECT_EQ(0, media->Read(nullptr, 10));
    ASSERT_EQ(0, media->Close());
}

// Passing over the end of the data returns what there was, as a read does; passing over
// the recorded size of the chunk fails as a read does.
TEST_F(MediaFsPassOver, TheEndAndTheRecordedSizeBoundAPassOver) {
    {
        const std::string all = WriteNumberedChunk(2);
        OpenChunk(static_cast<int64_t>(all.size()) - 1024);
        ASSERT_EQ(static_cast<int>(kPassOverBlock + 10), media->Read(nullptr, kPassOverBlock + 10));
        EXPECT_EQ(static_cast<int>(kPassOverBlock - 10), media->Read(nullptr, kPassOverBlock));
        ASSERT_EQ(0, media->Close());
    }
    media->files.clear();
    {
        WriteNumberedChunk(3);
        OpenChunk(100);  // 1,124 bytes allowed, a refill brings a whole block
        EXPECT_EQ(-1, media->Read(nullptr, kPassOverBlock + 10));
        EXPECT_EQ("Could not read past the physical size of the chunk for fileNumber=0  - VolId=" + std::to_string(volId),
                     std::string(media->GetErrorString()));
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
