// Drive failures met while writing and reading become media-manager numbers, with the
// soft-error, cleaning and volume-full accounting of each, from sense data injected on
// the virtual drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

// One injected sense (key, asc, ascq) and the accounting it must lead to. The write and read
// tables share the type, but only the write test looks at fullReason.
struct ErrorRow {
    const char* what;
    int key, asc, ascq;
    int error;
    int volumeSoftErrors, driveSoftErrors;
    bool cleaning;
    int fullReason;      // 0: the volume is not marked full
    uint32_t omlFlags;   // the volume's OML option word for the mount
};

// GoogleTest finds this by argument-dependent lookup and prints the row's text for a failing
// parameter instead of its raw bytes.
void PrintTo(const ErrorRow& row, std::ostream* os) { *os << row.what; }

// GoogleTest accepts only letters, digits and underscores in a parameter's name and needs it
// unique within a suite: "hardware error 764" becomes "hardware_error_764". Two rows of one table
// must therefore differ in more than spaces or punctuation.
std::string RowName(const ::testing::TestParamInfo<ErrorRow>& info) {
    std::string name = info.param.what;
    // The cast matters because std::isalnum is undefined for a negative char.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// A CRC error (the drive's parity and CRC sense, 47h) marks the drive for cleaning only
// when the mount's option asks for it.
const ErrorRow kWriteRows[] = {
    {"hardware error 764", 0x4, 0x44, 0x00, 764, 1, 1, false, 0, 0},
    {"other tape error 790", 0x4, 0x00, 0x04, 790, 1, 1, false, 0, 0},
    {"CRC error 762", 0xB, 0x47, 0x03, 762, 1, 1, false, 0, 0},
    {"CRC error 762 with the cleaning option", 0xB, 0x47, 0x03, 762, 1, 1, true, 0, TAPEFS_OML_CLEAN_ON_CRC},
    {"cleaning requested 793", 0x4, 0x00, 0x17, 793, 1, 1, true, 0, 0},
    {"medium error 843", 0x3, 0x11, 0x00, 843, 6, 0, false, 0, 0},
    {"write protected 766", 0x7, 0x27, 0x00, 766, 0, 0, false, 42008, 0},
    {"physical end 974", 0xD, 0x00, 0x00, 974, 0, 0, false, 42001, 0},
};

class NtTapeErrorRowTest : public TapeMediaTest, public ::testing::WithParamInterface<ErrorRow> {
protected:
    // The volume's OML record with the row's option word, mounted again so that the
    // reservation carries it.
    void UseOmlFlags(uint32_t flags) {
        // Zero keeps the mount the fixture made.
        if (flags == 0) return;
        vh::site::TapeOmlSpec oml;
        oml.flags = flags;
        vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
        // This replaces the mount, so a media object has to be built after the call to see the
        // flags.
        mount = MountActive();
    }
};

// A separate suite for writing, so that the write rows drive only the write test and the read rows
// only the read tests.
class NtTapeWriteErrorTest : public NtTapeErrorRowTest {};

TEST_P(NtTapeWriteErrorTest, AFailedBlockIsAccounted) {
    const ErrorRow& row = GetParam();
    const int volumeId = mount->getVolumeID();
    UseOmlFlags(row.omlFlags);
    auto media = Media(1);
    MediaFSArchiveFileId_t id = ChunkId(0, 2);
    ASSERT_EQ(0, media->Create(&id, 0));
    std::vector<char> block = BlockOf(0, 0);
    bool eom = false;
    ASSERT_EQ(int(kBlock), media->Write2(block.data(), kBlock, eom));
    // A cached mark is planted after the good block, so that finding kind 0 below proves the
    // failing write cleared it.
    vh::site::SetVolumeCachedFileMark(*site, volumeId, 1, 1);
    // 0x0A is the SCSI WRITE(6) command. It is set to fail only now, so Create and the first block
    // go through undisturbed.
    Drive(0).FailWithSense(0x0A, VirtualTape::FixedSense(row.key, row.asc, row.ascq));
    EXPECT_EQ(-1, media->Write2(block.data(), kBlock, eom));
    EXPECT_EQ(row.error, media->MediaFSGetLastError());

    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, volumeId);
    EXPECT_EQ(row.volumeSoftErrors, v.softErrors);
    EXPECT_EQ(0, v.cachedKind) << "a failed write gives the cached mark up";
    // fullReason doubles as the expected state: 42008 wants a full volume with that reason, 0
    // wants one that is not full.
    EXPECT_EQ(row.fullReason != 0, v.full);
    if (row.fullReason != 0) {
        EXPECT_EQ(row.fullReason, v.fullReason);
    }
    const vh::site::TapeDriveFacts d = vh::site::TapeDrive(*site, mount->getDriveID());
    EXPECT_EQ(row.driveSoftErrors, d.softErrors);
    EXPECT_EQ(row.cleaning, d.needsCleaning);
}

INSTANTIATE_TEST_SUITE_P(Rows, NtTapeWriteErrorTest, ::testing::ValuesIn(kWriteRows), RowName);

// No row here concerns a full volume. A medium error is charged to the volume alone (6 against 0
// for the drive), while the others count one on each.
const ErrorRow kReadRows[] = {
    {"hardware error 764", 0x4, 0x44, 0x00, 764, 1, 1, false, 0, 0},
    {"other tape error 790", 0x4, 0x00, 0x04, 790, 1, 1, false, 0, 0},
    {"CRC error 762", 0x4, 0x47, 0x01, 762, 1, 1, false, 0, 0},
    {"CRC error 762 with the cleaning option", 0x4, 0x47, 0x01, 762, 1, 1, true, 0, TAPEFS_OML_CLEAN_ON_CRC},
    {"cleaning requested 793", 0x4, 0x00, 0x17, 793, 1, 1, true, 0, 0},
    {"medium error 843", 0x3, 0x11, 0x00, 843, 6, 0, false, 0, 0},
};

class NtTapeReadErrorTest : public NtTapeErrorRowTest {
protected:
    // One archive file written, then opened by a reader of operation mode `mode`.
    std::unique_ptr<nt_fs_tape> OpenedReader(int mode) {
        {
            // The inner scope destroys the writer before the reader is initialised on the same
            // drive.
            auto writer = Media(1);
            WriteFiles(*writer, {2});
        }
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        // Built by hand because the operation mode has to go into the init parameters.
        auto reader = std::make_unique<nt_fs_tape>(&ctx, mount->getMedType(), point);
        MediaFsInitParams params = MediaInitParams(*mount, msg.get(), point, kClient, 2, mode);
        params.driveDetails = mount->getDriveDetails();
        // EXPECT is used because a fatal ASSERT cannot return from a function with a result; after
        // a failure here the reader is still handed back.
        EXPECT_EQ(0, reader->Init(params, false)) << reader->GetLastErrorMessage();
        // The first 2 is the mark that ends the file, the label's being mark 1; the second is its
        // block count, as written above.
        MediaFSArchiveFileId_t id = ChunkId(2, 2);
        EXPECT_EQ(0, reader->Open(&id, true)) << reader->GetLastErrorMessage();
        return reader;
    }
};

TEST_P(NtTapeReadErrorTest, AFailedReadIsAccounted) {
    const ErrorRow& row = GetParam();
    UseOmlFlags(row.omlFlags);
    auto reader = OpenedReader(0);
    // READ(6), 0x08, starts failing only once the file is open, so the error belongs to the data
    // read and not to positioning.
    Drive(0).FailWithSense(0x08, VirtualTape::FixedSense(row.key, row.asc, row.ascq));
    std::vector<char> buf(kBlock);
    EXPECT_EQ(-1, reader->Read(buf.data(), kBlock));
    EXPECT_EQ(row.error, reader->MediaFSGetLastError());
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, mount->getVolumeID());
    EXPECT_EQ(row.volumeSoftErrors, v.softErrors);
    EXPECT_EQ(0, v.cachedKind);
    const vh::site::TapeDriveFacts d = vh::site::TapeDrive(*site, mount->getDriveID());
    EXPECT_EQ(row.driveSoftErrors, d.softErrors);
    EXPECT_EQ(row.cleaning, d.needsCleaning);
}

// The same failures and option words as above, and the same error number reported, but the row's
// counts are deliberately not used: even the medium error, worth 6 elsewhere, must leave 0.
TEST_P(NtTapeReadErrorTest, TheStandaloneReaderCountsNothing) {
    const ErrorRow& row = GetParam();
    UseOmlFlags(row.omlFlags);
    auto reader = OpenedReader(MEDIAFS_MODE_STANDALONE);
    Drive(0).FailWithSense(0x08, VirtualTape::FixedSense(row.key, row.asc, row.ascq));
    std::vector<char> buf(kBlock);
    EXPECT_EQ(-1, reader->Read(buf.data(), kBlock));
    EXPECT_EQ(row.error, reader->MediaFSGetLastError());
    EXPECT_EQ(0, vh::site::TapeVolume(*site, mount->getVolumeID()).softErrors);
    EXPECT_EQ(0, vh::site::TapeDrive(*site, mount->getDriveID()).softErrors);
    EXPECT_FALSE(vh::site::TapeDrive(*site, mount->getDriveID()).needsCleaning);
}

// Each read row runs through both tests of the suite, once per reader mode.
INSTANTIATE_TEST_SUITE_P(Rows, NtTapeReadErrorTest, ::testing::ValuesIn(kReadRows), RowName);

}  // namespace
}  // namespace test
}  // namespace vh
