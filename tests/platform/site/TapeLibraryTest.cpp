// The site's tape library: media labelled as the media manager labels them, drives left
// empty, and the OML record that applies to a mount.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeSiteFixture.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace vh {
namespace test {
namespace {

// The tests compare what the site's database records with what is really on the medium or what the
// drive answers. The fixture sets up the library in lib, and the tests read media back with
// ReadMedium and reach drives with Drive. They rely on its size: exactly three volumes, and at
// least two drives to index.
class TapeLibraryTest : public TapeSiteFixture {};

TEST_F(TapeLibraryTest, EveryMediumIsOneLabelledVolumeOfTheGroup) {
    ASSERT_EQ(3u, lib.tape.volumeIds.size());
    std::vector<vh::site::VolumeRecord> vols = site->Volumes(lib.group.mediaGroupId);
    ASSERT_EQ(3u, vols.size());
    for (int volumeId : lib.tape.volumeIds) {
        SCOPED_TRACE(volumeId);
        const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, volumeId);
        EXPECT_EQ(1, facts.numFiles);
        EXPECT_EQ(0, facts.driveId) << "a new medium waits in its slot";
        EXPECT_EQ(-1, facts.cachedMark);
        EXPECT_EQ(0, facts.cachedKind);
        // One file: the media header in one volume block, then its file mark, then end of data.
        std::vector<TapeFileImage> files = ReadMedium(volumeId);
        // Asserted, not just expected, because the lines below index files[0] and then its first
        // record.
        ASSERT_EQ(1u, files.size());
        EXPECT_TRUE(files[0].marked);
        ASSERT_EQ(1u, files[0].records.size());
        const std::vector<uint8_t>& block = files[0].records[0];
        ASSERT_EQ(65536u, block.size());
        const std::string text(block.begin(), block.begin() + 1024);
        // The id in the label must be the volume's id in the database. The match stops at
        // CreateTime since its value differs from run to run.
        EXPECT_THAT(text, StartsWith("MEDIA_HEADER_VERSION 1 \n HeaderSize 1024 \n VolId " + std::to_string(volumeId) +
                                     " \n CreateTime "));
        EXPECT_THAT(text, HasSubstr(" \n MEDIA_HEADER_END 1 \n "));
        EXPECT_EQ(' ', text.back()) << "the header is blank-padded to 1,024 bytes";
        // The rest of the block, 65,536 - 1,024 = 64,512 bytes, is filled with the character '0',
        // neither zero bytes nor the header's blanks.
        EXPECT_EQ(std::string(block.size() - 1024, '0'), std::string(block.begin() + 1024, block.end()));
    }
}

TEST_F(TapeLibraryTest, DrivesStartEmpty) {
    for (size_t k = 0; k < 2; ++k) {
        auto tape = Drive(k).Open();
        unsigned char sense[32];
        // A SCSI drive may answer a first command with a one-time unit attention, so the checks
        // use the sense of the second call.
        tape->testUnitReady(sense, sizeof sense);
        tape->testUnitReady(sense, sizeof sense);
        // In fixed-format sense the key is the low four bits of byte 2; the mask drops the flag
        // bits above it.
        EXPECT_EQ(0x02, sense[2] & 0x0F) << "NOT READY";
        EXPECT_EQ(0x3A, sense[12]) << "medium not present";
        EXPECT_EQ(0, vh::site::TapeDrive(*site, lib.tape.driveIds[k]).loadedVolumeId);
    }
}

TEST_F(TapeLibraryTest, MediaAddedLaterJoinTheGroupLabelled) {
    vh::site::TapeMediumSpec spec;
    spec.barcode = "LATE01";
    spec.worm = true;
    const int volumeId = vh::site::AddTapeMedium(*site, lib.tape, lib.group.mediaGroupId, spec);
    EXPECT_EQ(lib.group.mediaGroupId, site->Volume(volumeId).mediaGroupId);
    EXPECT_TRUE(vh::site::TapeVolume(*site, volumeId).worm);
    // The WORM flag does not stop the first label, as the new medium is blank; that label is its
    // one file.
    EXPECT_EQ(1u, ReadMedium(volumeId).size());
}

// Which OML record a mount of a volume in a drive gets.
TEST_F(TapeLibraryTest, VolumeRecordBeforeDriveRecord) {
    const int v0 = lib.tape.volumeIds[0], v1 = lib.tape.volumeIds[1];
    const int d0 = lib.tape.driveIds[0];
    vh::site::TapeOmlSpec out;
    EXPECT_FALSE(vh::site::TapeOmlFor(site->db(), v0, d0, out));

    // The two records carry different flags, so the result shows which one was chosen.
    vh::site::TapeOmlSpec drive;
    drive.flags = 0x20000;
    drive.driveSerial = "DRV0001";
    vh::site::SetTapeDriveOml(*site, d0, drive);
    vh::site::TapeOmlSpec volume;
    volume.flags = 0x1000000;
    volume.keyNumbers[0] = 1;
    volume.keyNumbers[1] = 2;
    volume.keyNumbers[2] = 3;
    volume.uniqueMediaId = "MEDIA-1";
    vh::site::SetTapeVolumeOml(*site, v0, volume);

    // Both records could apply to v0 in d0, and the volume's wins.
    ASSERT_TRUE(vh::site::TapeOmlFor(site->db(), v0, d0, out));
    EXPECT_EQ(0x1000000u, out.flags);
    EXPECT_EQ("MEDIA-1", out.uniqueMediaId);
    EXPECT_EQ(3, out.keyNumbers[2]);
    // v1 has no record of its own, so the drive's applies and replaces what the previous lookup
    // left in out.
    ASSERT_TRUE(vh::site::TapeOmlFor(site->db(), v1, d0, out));
    EXPECT_EQ(0x20000u, out.flags);
    EXPECT_EQ("DRV0001", out.driveSerial);
    // The drive record counts for d0 alone: v1 in the second drive finds neither kind.
    EXPECT_FALSE(vh::site::TapeOmlFor(site->db(), v1, lib.tape.driveIds[1], out));
}

}  // namespace
}  // namespace test
}  // namespace vh
