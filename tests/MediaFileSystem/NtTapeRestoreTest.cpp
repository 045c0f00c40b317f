// Restore positioning: each open lands at the start of the archive file after mark
// t - 1, whether it moves forward from the beginning, stays in the current file, jumps
// ahead or goes back to the label, and the media manager keeps the target as the
// volume's restore mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

class NtTapeRestoreTest : public TapeMediaTest {};

TEST_F(NtTapeRestoreTest, EachOpenReadsTheWantedFilesFirstBlock) {
    const int volumeId = mount->getVolumeID();
    {
        auto writer = Media(1);
        WriteFiles(*writer, {1, 1, 1, 1, 1, 1});   // archive file k after mark k + 1
    }
    auto reader = Media(2);
    struct Row {
        const char* what;
        long long target;
        int file;   // archive file expected; -1 the label
    };
    const Row rows[] = {
        {"first open, from the beginning", 4, 2},
        {"the file the tape is in (c + 1)", 4, 2},
        {"further on (c + 4)", 7, 5},
        {"back to the same file once more", 7, 5},
        {"target 1: the label", 1, -1},
        {"from the label onwards", 3, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MediaFSArchiveFileId_t id = ChunkId(row.target, 1);
        ASSERT_EQ(0, reader->Open(&id, true)) << reader->GetLastErrorMessage();
        EXPECT_EQ(row.target, vh::site::TapeVolume(*site, volumeId).cachedMark);
        EXPECT_EQ(2, vh::site::TapeVolume(*site, volumeId).cachedKind);
        std::vector<char> first(kBlock);
        ASSERT_EQ(int(kBlock), reader->Read(first.data(), kBlock));
        if (row.file >= 0)
            EXPECT_EQ(BlockOf(row.file, 0), first);
        else
            EXPECT_EQ(0, std::string(first.begin(), first.begin() + 20).compare("MEDIA_HEADER_VERSION"));
        ASSERT_EQ(0, reader->Close());
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
