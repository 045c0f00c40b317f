// The tape media object on a virtual drive of the site's tape library: archive files
// written as tape files of whole blocks, each closed by a file mark, and read back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

class NtTapeTest : public TapeMediaTest {};

TEST_F(NtTapeTest, ArchiveFilesRoundTripAsTapeFilesEndedByMarks) {
    const int volumeId = mount->getVolumeID();
    const std::vector<int> blocks = {3, 1, 4};
    {
        auto media = Media(1);
        ASSERT_EQ(1, media->GetMarkType() != 0);
        WriteFiles(*media, blocks);
        EXPECT_EQ(4, media->GetFileNumber());
    }

    // The label and three archive files, each ended by its mark.
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(4u, files.size());
    for (size_t f = 0; f < files.size(); ++f) EXPECT_TRUE(files[f].marked) << f;
    long long physical = 0;
    for (size_t f = 0; f < blocks.size(); ++f) {
        ASSERT_EQ(size_t(blocks[f]), files[f + 1].records.size());
        for (int b = 0; b < blocks[f]; ++b) {
            std::vector<char> want = BlockOf(int(f), b);
            EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), files[f + 1].records[size_t(b)]);
        }
        physical += blocks[f] * static_cast<long long>(kBlock) + 32768;
    }
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, volumeId);
    EXPECT_EQ(4, facts.numFiles);
    EXPECT_EQ(physical, facts.physicalBytes);
    EXPECT_EQ(4, facts.cachedMark);
    EXPECT_EQ(1, facts.cachedKind);

    // Each file read back by its mark: the chunk of file f is recorded under mark f + 2.
    auto reader = Media(2);
    for (size_t f = 0; f < blocks.size(); ++f) {
        SCOPED_TRACE(f);
        MediaFSArchiveFileId_t id = ChunkId(static_cast<long long>(f) + 2, blocks[f]);
        ASSERT_EQ(0, reader->Open(&id, false)) << reader->GetLastErrorMessage();
        // The restore positioning is remembered as a kind-2 mark until a read fails.
        EXPECT_EQ(2, vh::site::TapeVolume(*site, volumeId).cachedKind);
        EXPECT_EQ(long(f) + 2, vh::site::TapeVolume(*site, volumeId).cachedMark);
        std::vector<char> got(size_t(blocks[f]) * kBlock);
        ASSERT_EQ(int(got.size()), reader->Read(got.data(), got.size()));
        for (int b = 0; b < blocks[f]; ++b) {
            std::vector<char> want = BlockOf(int(f), b);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + long(b) * long(kBlock))) << b;
        }
        // The read at the mark: no bytes, 786, and the file number moves past the mark.
        char one = 0;
        EXPECT_EQ(0, reader->Read(&one, 1));
        EXPECT_EQ(786, reader->MediaFSGetLastError());
        EXPECT_EQ(long(f) + 2, reader->GetFileNumber());
        ASSERT_EQ(0, reader->Close());
    }
    // Meeting the mark is a failed read: the volume's cached mark is given up.
    EXPECT_EQ(0, vh::site::TapeVolume(*site, volumeId).cachedKind);
}

}  // namespace
}  // namespace test
}  // namespace vh
