// Chunk map trailers under drive encryption. When the site asks for encrypted trailers,
// the drive encrypts each trailer file with the chunk's key as well (the chunk header
// stays the one record in clear), and the media manager learns that the volume's
// trailers need the key. A second job, in another process, on the medium the first one
// left mounted, hands the drive the key before it reads the last trailer back, so the
// remembered append position is confirmed and used; every archive file of both jobs
// restores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/Tlc.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/ChildBackupLog.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeImageRecords.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::ChildResult;
using vh::test::ImageRecord;
using vh::test::StreamSpec;

namespace {

StreamSpec First() {
    StreamSpec spec;
    spec.seed = 401;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}

StreamSpec Second() {
    StreamSpec spec;
    spec.seed = 402;
    spec.archiveFiles = {201, 202};
    spec.bytesPerArchiveFile = 512 * 1024;
    return spec;
}

class TapeEncryptedTrailerTest : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        site->SetMeta("tape_keep_mounted", "1");
        vh::test::AddArchiveFiles(*site, Job(), First().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Second().archiveFiles);
        unsigned char raw[32];
        for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(0x90 - i);
        const std::string password = ArchiveManagerDS::getNetworkPassword();
        ASSERT_FALSE(password.empty());
        site->SetMeta("drive_key", Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(raw, 32), password.c_str()))));
        site->SetMeta("encrypt_chunk_map_trailers", "1");
    }
    // The files of the medium in the drive that holds `volume`, as stored.
    std::vector<std::vector<ImageRecord>> StoredFiles(int volume) {
        return vh::test::ImageFiles(DriveOf(volume).folder() + "/" + vh::scsi::VirtualTapeDrive::kImageFile);
    }
};

// Every chunk file: its header record in clear, the rest encrypted; every trailer file
// encrypted whole; the label in clear.
void ExpectEncryptedChunksAndTrailers(const std::vector<std::vector<ImageRecord>>& files) {
    ASSERT_GE(files.size(), 5u);
    EXPECT_EQ(1u, files.size() % 2) << "the label, then chunk and trailer files in pairs";
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        ASSERT_FALSE(files[f].empty());
        for (size_t r = 0; r < files[f].size(); ++r) {
            const bool inClear = f == 0 || (f % 2 == 1 && r == 0);
            EXPECT_EQ(!inClear, files[f][r].encrypted) << "record " << r;
        }
    }
}

TEST_F(TapeEncryptedTrailerTest, TrailersAreEncryptedAndTheNextJobConfirmsItsPositionWithTheKey) {
    const ChildResult first = vh::test::RunBackupInChild(Job(), First());
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const std::vector<int> volumes = vh::test::WrittenTapeVolumes(*site, lib);
    ASSERT_EQ(1u, volumes.size());
    const int volume = volumes[0];
    const vh::site::TapeVolumeFacts kept = vh::site::TapeVolume(*site, volume);
    EXPECT_TRUE(kept.hwEncryptedTrailers) << "the volume's trailers need the key now";
    ASSERT_NE(0, kept.driveId) << "the medium stays in its drive";
    ASSERT_EQ(kept.numFiles, kept.cachedMark);
    const std::vector<std::vector<ImageRecord>> before = StoredFiles(volume);
    ASSERT_EQ(size_t(kept.numFiles), before.size());
    ExpectEncryptedChunksAndTrailers(before);

    const std::string confirmed = "DataMover will use cached filemarker since it is validated";
    const std::string decrypting = "Going to decrypt the chunk map trailer.";
    const std::string noSeek = "Using cached filemark =" + std::to_string(kept.numFiles) + ". No seek is done";
    const ChildResult second = vh::test::BackupInChildLogging(Job(), Second(), {decrypting, confirmed, noSeek});
    ASSERT_TRUE(second.Ok()) << second.Describe();
    EXPECT_TRUE(vh::test::Logged(second, decrypting)) << second.report;
    EXPECT_TRUE(vh::test::Logged(second, confirmed)) << second.report;
    EXPECT_TRUE(vh::test::Logged(second, noSeek)) << second.report;

    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
    ASSERT_GT(after.numFiles, kept.numFiles);
    const std::vector<std::vector<ImageRecord>> files = StoredFiles(volume);
    ASSERT_EQ(size_t(after.numFiles), files.size());
    for (size_t f = 0; f < before.size(); ++f) {
        ASSERT_EQ(before[f].size(), files[f].size()) << "file " << f << " of the first job is left as it was";
        for (size_t r = 0; r < before[f].size(); ++r) EXPECT_EQ(before[f][r].head, files[f][r].head);
    }
    ExpectEncryptedChunksAndTrailers(files);

    vh::test::ExpectEveryArchiveFileRestores(Job(), First());
    vh::test::ExpectEveryArchiveFileRestores(Job(), Second());
}

// Write retries on ("DataMoverMaxEnableWriteRetry"): a WRITE that fails inside a chunk
// is retried on a drive object built again, whose encryption starts off. The key goes
// back on: every chunk and trailer is stored as without the failure, and the job
// restores. One row per failing WRITE: early in the first chunk, in a later one.
class TapeEncryptedWriteRetryTest : public TapeEncryptedTrailerTest, public ::testing::WithParamInterface<int> {};

TEST_P(TapeEncryptedWriteRetryTest, ARetriedWriteKeepsTheChunkEncrypted) {
    temp->SetNumber("Varnhold", "DataMoverMaxEnableWriteRetry", 1);
    vh::test::VirtualTape drive = Drive(0);
    drive.FailWithSense(0x0A, vh::test::VirtualTape::FixedSense(0x4, 0x44, 0x00), GetParam(), 1);
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), First());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    const std::vector<int> volumes = vh::test::WrittenTapeVolumes(*site, lib);
    ASSERT_EQ(1u, volumes.size());
    ExpectEncryptedChunksAndTrailers(StoredFiles(volumes[0]));
    vh::test::ExpectEveryArchiveFileRestores(Job(), First());
}

INSTANTIATE_TEST_SUITE_P(FailingWrite, TapeEncryptedWriteRetryTest, ::testing::Values(2, 30),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "AfterWrites" + std::to_string(info.param);
                         });

}  // namespace
