// A cached append position confirmed against a chunk map trailer the drive encrypted:
// the right key confirms it, a wrong key gives it up, and a key the drive refuses is
// reported (30070) and gives it up too. In every case the next chunk lands after the
// trailer's mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

constexpr const char* kTrailerMediaId = "UMID-E";

TlcBucket Key(unsigned char first) {
    unsigned char bytes[32];
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(first + i);
    return TlcBucket(bytes, 32);
}

struct KeyRow {
    const char* what;
    unsigned char keyFirst;    // the key of the identity (the trailer's is 0x10)
    bool refused;              // the drive refuses to take a key
    bool cachedMarkUsed;
};

void PrintTo(const KeyRow& row, std::ostream* os) { *os << row.what; }

class NtTapeEncryptedTrailerTest : public TapeMediaTest, public ::testing::WithParamInterface<KeyRow> {
protected:
    void SetUp() override {
        TapeMediaTest::SetUp();
        vh::site::TapeOmlSpec oml;
        oml.uniqueMediaId = kTrailerMediaId;
        vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
        mount = MountActive();
        // The chunk after mark 1 in clear, its trailer after mark 2 under the drive's key.
        auto writer = Media(1);
        WriteFiles(*writer, {1});
        TlcBucket key = Key(0x10);
        ASSERT_EQ(1, writer->enableHardwareEncryption(key.getSize(), key.getData()));
        MediaFSArchiveFileId_t id = ChunkId(0, 1);
        id.type = ARCHIVE_CHUNK_MAP_TRAILER;
        ASSERT_EQ(0, writer->Create(&id, 0));
        std::vector<char> trailer = TrailerBlock(501, 2, kTrailerMediaId);
        bool eom = false;
        ASSERT_EQ(int(kBlock), writer->Write2(trailer.data(), kBlock, eom));
        ASSERT_EQ(0, writer->Close());
        ASSERT_EQ(1, writer->disableHardwareEncryption());
        vh::site::SetVolumeHardwareEncryptedTrailers(*site, mount->getVolumeID(), true);
        ASSERT_EQ(3, vh::site::TapeVolume(*site, mount->getVolumeID()).cachedMark);
    }
};

TEST_P(NtTapeEncryptedTrailerTest, TheKeyDecidesWhetherTheCachedMarkIsUsed) {
    const KeyRow& row = GetParam();
    if (row.refused) Drive(0).FailWithSense(0xB5, VirtualTape::FixedSense(0x5, 0x24, 0x00), 0, -1);
    ClearCapturedLog();
    {
        auto media = Media(1);
        MediaFSArchiveFileId_t id = ChunkId(0, 1);
        id.keyState = 1;
        id.key = Key(row.keyFirst);
        ASSERT_EQ(0, media->Create(&id, 0)) << media->GetLastErrorMessage();
        EXPECT_EQ(row.cachedMarkUsed, LogContains("Using cached filemark =3. No seek is done"));
        if (row.refused) {
            EXPECT_EQ(30070, media->MediaFSGetLastError());
        }
        vh::site::ClearScsiFaults(*site, Drive(0).folder());
        media->disableHardwareEncryption();
        std::vector<char> data = BlockOf(8, 0);
        bool eom = false;
        ASSERT_EQ(int(kBlock), media->Write2(data.data(), kBlock, eom));
        ASSERT_EQ(0, media->Close());
    }
    auto reader = Media(2);
    MediaFSArchiveFileId_t id = ChunkId(4, 1);
    ASSERT_EQ(0, reader->Open(&id, true));
    std::vector<char> first(kBlock);
    ASSERT_EQ(int(kBlock), reader->Read(first.data(), kBlock));
    EXPECT_EQ(BlockOf(8, 0), first);
}

INSTANTIATE_TEST_SUITE_P(Rows, NtTapeEncryptedTrailerTest,
                         ::testing::Values(KeyRow{"right_key", 0x10, false, true},
                                           KeyRow{"wrong_key", 0x20, false, false},
                                           KeyRow{"refused_key", 0x10, true, false}),
                         [](const ::testing::TestParamInfo<KeyRow>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace test
}  // namespace vh
