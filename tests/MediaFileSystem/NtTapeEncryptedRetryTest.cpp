// A write retried inside a chunk that the drive encrypts. The retry rebuilds the drive
// object, and closing the old one switched the drive's encryption off; the blocks after
// the retry must still go on tape encrypted, with the chunk's key, and the blocks passed
// over to find the failed one (encrypted ones among them) must be read back first. The
// medium's image shows what the drive stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeImageRecords.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

struct EncryptedRetryRow {
    const char* what;
    int blocks;     // blocks of the chunk file; the first is the clear header block
    int failAfter;  // WRITEs that pass before the failures
    int failures;   // consecutive WRITEs that fail
};

void PrintTo(const EncryptedRetryRow& row, std::ostream* os) { *os << row.what; }

const EncryptedRetryRow kEncryptedRetryRows[] = {
    {"first encrypted block", 4, 1, 1},
    {"after two encrypted blocks", 5, 3, 1},
    {"last block", 4, 3, 1},
    {"two failures in a row", 6, 2, 2},
};

std::vector<unsigned char> DriveKey() {
    std::vector<unsigned char> key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x5A ^ (i * 13));
    return key;
}

class NtTapeEncryptedRetryTest : public TapeMediaTest, public ::testing::WithParamInterface<EncryptedRetryRow> {};

TEST_P(NtTapeEncryptedRetryTest, EveryBlockAfterTheRetryIsStoredEncrypted) {
    const EncryptedRetryRow& row = GetParam();
    std::vector<unsigned char> key = DriveKey();
    {
        auto media = Media(1);
        media->SetWriteRetryOptions(true, 3);
        ASSERT_TRUE(media->isHardWareEncryptionSupported());
        MediaFSArchiveFileId_t id = ChunkId(0, row.blocks);
        ASSERT_EQ(0, media->Create(&id, 0));
        Drive(0).FailWithSense(0x0A, VirtualTape::FixedSense(0x4, 0x44, 0x00), row.failAfter, row.failures);
        ClearCapturedLog();
        for (int b = 0; b < row.blocks; ++b) {
            // The header block goes in clear; the drive encrypts the chunk's data.
            if (b == 1) {
                ASSERT_EQ(1, media->enableHardwareEncryption(unsigned(key.size()), key.data()));
            }
            std::vector<char> data = BlockOf(0, b);
            bool eom = false;
            ASSERT_EQ(int(kBlock), media->Write2(data.data(), kBlock, eom)) << "block " << b;
        }
        EXPECT_TRUE(LogContains("Successfully positioned to the last data block written to the tape"))
            << "the write was retried";
        ASSERT_EQ(1, media->disableHardwareEncryption());
        ASSERT_EQ(0, media->Close()) << media->GetLastErrorMessage();
    }

    const std::vector<std::vector<ImageRecord>> files =
        ImageFiles(Drive(0).folder() + "/" + vh::scsi::VirtualTapeDrive::kImageFile);
    ASSERT_EQ(2u, files.size());
    ASSERT_EQ(size_t(row.blocks), files[1].size()) << "each block once, the failed one written again";
    EXPECT_FALSE(files[1][0].encrypted) << "the header block";
    for (int b = 1; b < row.blocks; ++b) EXPECT_TRUE(files[1][size_t(b)].encrypted) << "block " << b;

    // With the key, the file reads back as written.
    auto reader = Media(2);
    MediaFSArchiveFileId_t id = ChunkId(2, row.blocks);
    ASSERT_EQ(0, reader->Open(&id, false)) << reader->GetLastErrorMessage();
    ASSERT_EQ(1, reader->enableHardwareEncryption(unsigned(key.size()), key.data()));
    for (int b = 0; b < row.blocks; ++b) {
        std::vector<char> got(kBlock);
        ASSERT_EQ(int(kBlock), reader->Read(got.data(), kBlock)) << "block " << b;
        EXPECT_TRUE(got == BlockOf(0, b)) << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NtTapeEncryptedRetryTest, ::testing::ValuesIn(kEncryptedRetryRows),
                         [](const ::testing::TestParamInfo<EncryptedRetryRow>& info) {
                             return RowTestName(info.param.what);
                         });

}  // namespace
}  // namespace test
}  // namespace vh
