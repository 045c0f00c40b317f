// The search for a chunk after a restore met a file mark where a chunk header was
// expected, and the drive encryption key the object accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeFiles.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

class NtTapeLocateTest : public TapeMediaTest {};

// The chunk is found through its trailer and the head put back on the chunk, by spacing
// back over file marks on a drive that tells its block position, and from the beginning
// of the tape on one that cannot (where spacing back may count a mark lying right in
// front of the head). Either way the object knows the file the head stands in after, so
// that the next open on the mount spaces to its file from there.
class NtTapeLocatePositionTest : public TapeMediaTest, public ::testing::WithParamInterface<bool> {
protected:
    bool PositionUnknown() const { return GetParam(); }
};

TEST_P(NtTapeLocatePositionTest, TheChunkIsFoundThroughTheTrailerAfterTheStrayMark) {
    // After the label: the chunk (mark 2), an empty file (mark 3), the chunk's trailer
    // (mark 4), the next chunk (mark 5).
    {
        auto tape = Drive(0).Open();
        tape->setBlockSize(0);
        tape->rewind();
        tape->spaceForward(1);
        std::vector<char> chunk = BlockOf(3, 0), trailer = TrailerBlock(777, 2, "U"), next = BlockOf(5, 0);
        tape->write(chunk.data(), int(chunk.size()));
        tape->writeFileMark();
        tape->writeFileMark();
        tape->write(trailer.data(), int(trailer.size()));
        tape->writeFileMark();
        tape->write(next.data(), int(next.size()));
        tape->writeFileMark();
    }
    if (PositionUnknown()) Drive(0).Set("position_unknown", 1);
    auto reader = Media(2);
    MediaFSArchiveFileId_t id = ChunkId(3, 1);
    id.chunkId = 777;
    ASSERT_EQ(0, reader->Open(&id, true));
    std::vector<char> buf(kBlock);
    EXPECT_EQ(0, reader->Read(buf.data(), kBlock)) << "the header read meets mark 3";
    EXPECT_EQ(786, reader->MediaFSGetLastError());
    Drive(0).ClearLog();
    ASSERT_EQ(1, reader->LocateChunk(777));
    EXPECT_EQ(1, reader->GetFileNumber()) << "the head stands in the chunk's file";
    std::vector<int32_t> spacing;
    for (const auto& cdb : LoggedBlocks(Drive(0), 0x11))
        if ((cdb[1] & 0x07) == 1) spacing.push_back(Cdb6Count(cdb));
    if (PositionUnknown()) {
        EXPECT_EQ(1u, LoggedBlocks(Drive(0), 0x01).size()) << "rewound once";
        EXPECT_EQ(std::vector<int32_t>{1}, spacing) << "then forward over the label's mark";
    } else {
        EXPECT_EQ(0u, LoggedBlocks(Drive(0), 0x01).size()) << "not rewound";
        EXPECT_EQ((std::vector<int32_t>{-3, 1}), spacing) << "back over three marks, forward over one";
    }
    EXPECT_EQ(int(kBlock), reader->ReadFromMedia(buf.data(), long(kBlock)));
    EXPECT_EQ(BlockOf(3, 0), buf);

    MediaFSArchiveFileId_t nextId = ChunkId(5, 1);
    ASSERT_EQ(0, reader->Open(&nextId, true));
    EXPECT_EQ(int(kBlock), reader->Read(buf.data(), kBlock)) << reader->GetLastErrorMessage();
    EXPECT_EQ(BlockOf(5, 0), buf) << "the next open reaches its own file";
}

INSTANTIATE_TEST_SUITE_P(BlockPosition, NtTapeLocatePositionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Unknown" : "Known");
                         });

TEST_F(NtTapeLocateTest, TheSearchStopsAfterABoundedNumberOfMarks) {
    {
        auto tape = Drive(0).Open();
        tape->rewind();
        tape->spaceForward(1);
        for (int k = 0; k < TapeMediaFs::kLocateMaxFileMarks + 20; ++k) tape->writeFileMark();
    }
    auto reader = Media(2);
    MediaFSArchiveFileId_t id = ChunkId(2, 1);
    ASSERT_EQ(0, reader->Open(&id, true));
    std::vector<char> buf(kBlock);
    EXPECT_EQ(0, reader->Read(buf.data(), kBlock));
    Drive(0).ClearLog();
    const long fileNumber = reader->GetFileNumber();
    EXPECT_EQ(0, reader->LocateChunk(99));
    EXPECT_EQ(773, reader->MediaFSGetLastError());
    EXPECT_EQ(fileNumber, reader->GetFileNumber());
    EXPECT_GE(size_t(TapeMediaFs::kLocateMaxFileMarks), LoggedBlocks(Drive(0), 0x08).size());
    EXPECT_EQ(-1, reader->ReadFromMedia(buf.data(), long(kBlock))) << "the end-of-file flag stays set";
}

TEST_F(NtTapeLocateTest, OnlyA32ByteKeyReachesTheDrive) {
    auto media = Media(1);
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    ClearCapturedLog();
    Drive(0).ClearLog();
    EXPECT_EQ(0, media->enableHardwareEncryption(16, key));
    EXPECT_TRUE(LogContains("Key Length passed in invalid or Key value is null. iKeyLength = [16]"));
    EXPECT_EQ(0, media->enableHardwareEncryption(64, key));
    EXPECT_EQ(0, media->enableHardwareEncryption(32, nullptr));
    EXPECT_EQ(0u, LoggedBlocks(Drive(0), 0xB5).size()) << "no key was sent";
    EXPECT_EQ(1, media->enableHardwareEncryption(32, key));
    for (const LogLine& line : CapturedLog()) EXPECT_EQ(std::string::npos, line.text.find("a0a1a2a3"));
}

}  // namespace
}  // namespace test
}  // namespace vh
