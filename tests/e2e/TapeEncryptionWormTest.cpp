// Drive encryption and WORM media under whole backups.
//
// With the site's drive key the mover has the drive encrypt each chunk's data: on the
// medium every chunk file starts with its header record in clear (readable by a reader
// without the key) and the rest of its records are encrypted, while the chunk map
// trailers stay in clear; every archive file restores. Without a drive key nothing on
// the medium is encrypted.
//
// On a WORM medium a second job, in another process, appends after the first one's
// last file mark; the drive, which refuses any write before the end of its data, never
// sees one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/Tlc.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/scsi/VirtualTapeExec.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeImageRecords.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TapeWormFixture.h"

using vh::test::StreamSpec;

namespace {

using vh::test::ImageFiles;
using vh::test::ImageRecord;

StreamSpec FirstJob() {
    StreamSpec spec;
    spec.seed = 101;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1536 * 1024;
    return spec;
}

class TapeEncryptionTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), FirstJob().archiveFiles);
        if (GetParam()) {
            unsigned char raw[32];
            for (int i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(0x40 + i);
            const std::string password = ArchiveManagerDS::getNetworkPassword();
            ASSERT_FALSE(password.empty());
            site->SetMeta("drive_key", Tlc::bin2hex(Tlc::wrapKey(Tlc::netEncrypt(TlcBucket(raw, 32), password.c_str()))));
        }
    }
};

TEST_P(TapeEncryptionTest, DataIsEncryptedOnTheMediumExactlyWhenTheSiteHasADriveKey) {
    const bool keyed = GetParam();
    const vh::test::ChildResult backup = vh::test::RunBackupInChild(Job(), FirstJob());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    const int volume = lib.tape.volumeIds[0];
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, volume);
    ASSERT_EQ(0, facts.driveId) << "the medium is back in its slot";
    const std::vector<std::vector<ImageRecord>> files = ImageFiles(facts.image);
    ASSERT_EQ(size_t(facts.numFiles), files.size());
    ASSERT_GE(files.size(), 5u);
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f));
        ASSERT_FALSE(files[f].empty());
        const bool chunkFile = f % 2 == 1;
        for (size_t r = 0; r < files[f].size(); ++r) {
            const bool dataRecord = chunkFile && r > 0;
            EXPECT_EQ(keyed && dataRecord, files[f][r].encrypted) << "record " << r;
        }
        if (f > 0 && !chunkFile) {
            EXPECT_EQ(0u, files[f][0].head.rfind("CHUNK_MAP_TRAILER_VERSION", 0)) << "a trailer in clear";
        }
    }
    // With the key the chunks' records at the archive manager keep, the drive gives the
    // data back.
    vh::test::ExpectEveryArchiveFileRestores(Job(), FirstJob());
}

INSTANTIATE_TEST_SUITE_P(DriveKey, TapeEncryptionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Set" : "None");
                         });

class TapeWormTest : public vh::test::TapeWormMediaTest {
protected:
    void SetUp() override {
        TapeWormMediaTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), FirstJob().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Later().archiveFiles);
    }
    static StreamSpec Later() {
        StreamSpec spec;
        spec.seed = 102;
        spec.archiveFiles = {201, 202};
        spec.bytesPerArchiveFile = 512 * 1024;
        return spec;
    }
};

TEST_F(TapeWormTest, ASecondJobAppendsAndNothingIsOverwritten) {
    const vh::test::ChildResult first = vh::test::RunBackupInChild(Job(), FirstJob());
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const int volume = lib.tape.volumeIds[0];
    ASSERT_TRUE(vh::site::TapeVolume(*site, volume).worm);
    const std::vector<vh::test::TapeFileImage> before = ReadMedium(volume);
    const int64_t filesBefore = vh::site::TapeVolume(*site, volume).numFiles;
    ASSERT_EQ(size_t(filesBefore), before.size());

    const vh::test::ChildResult second = vh::test::RunBackupInChild(Job(), Later());
    ASSERT_TRUE(second.Ok()) << second.Describe();
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
    EXPECT_FALSE(after.full);
    ASSERT_GT(after.numFiles, filesBefore);
    vh::test::ExpectChunksInPairsAfter(before, ReadMedium(volume), after.numFiles);
    for (size_t d = 0; d < 2; ++d)
        for (const vh::test::LoggedCommand& c : Drive(d).Commands())
            EXPECT_FALSE(c.cdb.size() > 2 && c.cdb[0] == 0x19) << "an ERASE reached a WORM medium";
    vh::test::ExpectEveryArchiveFileRestores(Job(), FirstJob());
    vh::test::ExpectEveryArchiveFileRestores(Job(), Later());
}

}  // namespace
