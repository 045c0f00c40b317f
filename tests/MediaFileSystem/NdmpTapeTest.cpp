// The NDMP tape media object: with an empty host name it writes the tape as the directly
// attached one does; with a host name it has no drive, and every operation that needs
// one fails with 40012 instead of touching it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/ndmpTape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

// Drives ndmp_fs_tape against the fixture's virtual drive, with and without a host name. Ndmp
// builds the object from the current mount, and InitOf initialises it for writing (1) or reading
// (2) with that mount's drive details. A test that changes the volume's option record mounts again
// before it calls InitOf. Outcomes are judged by return codes and last errors, by the captured log
// and by the tape read back from drive 0.
class NdmpTapeTest : public TapeMediaTest {
protected:
    void TearDown() override {
        vh::clk::Reset();
        TapeMediaTest::TearDown();
    }
    std::unique_ptr<ndmp_fs_tape> Ndmp(const char* host) {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        return std::make_unique<ndmp_fs_tape>(&ctx, mount->getMedType(), point, host, "", "");
    }
    int InitOf(media_fs& media, int dataMoverMode) {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        MediaFsInitParams params = MediaInitParams(*mount, msg.get(), point, kClient, dataMoverMode);
        params.driveDetails = mount->getDriveDetails();
        return media.Init(params, false);
    }
};

TEST_F(NdmpTapeTest, WithoutAHostItWritesTheSameTapeAsTheDirectObject) {
    {
        // The object goes out of scope before the tape is read back, so the image is examined with
        // no writer left on it.
        auto media = Ndmp("");
        ASSERT_EQ(0, InitOf(*media, 1)) << media->GetLastErrorMessage();
        EXPECT_EQ(0, media->WriteRetrySupported());
        WriteFiles(*media, {2, 3});
    }
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    // The label is file 0 of the image, so written file f is found at f + 1: two files of 2 and 3
    // blocks give three files in all.
    ASSERT_EQ(3u, files.size());
    const int blocks[] = {2, 3};
    for (int f = 0; f < 2; ++f) {
        ASSERT_EQ(size_t(blocks[f]), files[size_t(f) + 1].records.size());
        for (int b = 0; b < blocks[f]; ++b) {
            std::vector<char> want = BlockOf(f, b);
            EXPECT_EQ(std::vector<uint8_t>(want.begin(), want.end()), files[size_t(f) + 1].records[size_t(b)]);
        }
        EXPECT_TRUE(files[size_t(f) + 1].marked);
    }
    // The site counts the label too: 1 + 2 = 3.
    EXPECT_EQ(3, vh::site::TapeVolume(*site, mount->getVolumeID()).numFiles);
}

TEST_F(NdmpTapeTest, APersistentReservationIsTriedOnce) {
    vh::clk::SetScale(0);
    vh::site::TapeOmlSpec oml;
    oml.flags = TAPEFS_OML_PERSISTENT_RESERVE;
    vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
    // The mount is renewed after the option is set and before the object is made, so that Init
    // sees the persistent reservation option.
    mount = MountActive();
    auto media = Ndmp("");
    Drive(0).Fail(0x5F, vh::site::ScsiFaultKind::kReservationConflict, 0, -1);
    // Sleeps and log are cleared right before Init, so both counts below belong to the reservation
    // attempt alone.
    vh::KoSleepClear();
    ClearCapturedLog();
    EXPECT_EQ(-1, InitOf(*media, 1));
    EXPECT_EQ(1u, LogCount("Failed to do SCSI reservation for drive accesspath"));
    // A single try has no further one to wait for, hence no sleep.
    EXPECT_EQ(0u, vh::KoSleepCount());
}

TEST_F(NdmpTapeTest, WithAHostThereIsNoDriveAndNothingCrashes) {
    // Cleared before construction, because the messages checked next are logged by the
    // constructor.
    ClearCapturedLog();
    auto media = Ndmp("filer1");
    EXPECT_TRUE(LogContains("Could not instantiate a NDMP SCSITapeDrive object "));
    EXPECT_TRUE(LogContains("while instantiating the NDMP SCSITapeDrive Object"));
    EXPECT_EQ(nullptr, media->drive());
    EXPECT_EQ(-1, media->Construct());

    // With the serial check on, the initialisation fails on the missing drive.
    vh::site::TapeOmlSpec oml;
    oml.flags = TAPEFS_OML_CHECK_SERIAL;
    oml.driveSerial = "VH0001";
    vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
    mount = MountActive();
    ClearCapturedLog();
    EXPECT_EQ(-1, InitOf(*media, 1));
    EXPECT_TRUE(LogContains("SCSITapeDrive object is invalid while checking for serial number"));

    // Without it, every drive operation fails with 40012.
    auto writer = Ndmp("filer1");
    // A default record takes the serial check away again. Without it Init succeeds even with no
    // drive, and the failure first shows in Create.
    vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), vh::site::TapeOmlSpec());
    mount = MountActive();
    ASSERT_EQ(0, InitOf(*writer, 1));
    MediaFSArchiveFileId_t id = ChunkId(0, 1);
    EXPECT_EQ(-1, writer->Create(&id, 0));
    EXPECT_EQ(40012, writer->MediaFSGetLastError());
    std::vector<char> block = BlockOf(0, 0);
    EXPECT_EQ(-1, writer->WriteToMedia(block.data(), long(kBlock), nullptr));
    EXPECT_EQ(40012, writer->MediaFSGetLastError());
    EXPECT_EQ(-1, writer->CloseSpecific(4));
    EXPECT_EQ(0, writer->LocateChunk(5));

    // A second object is initialised for reading, so that Open and the read calls are tried in
    // their own mode.
    auto reader = Ndmp("filer1");
    ASSERT_EQ(0, InitOf(*reader, 2));
    MediaFSArchiveFileId_t open = ChunkId(2, 1);
    EXPECT_EQ(-1, reader->Open(&open, true));
    EXPECT_EQ(40012, reader->MediaFSGetLastError());
    EXPECT_EQ(-1, reader->ReadFromMedia(block.data(), long(kBlock)));
    EXPECT_EQ(-1, reader->ReInitializeMedia());
    // The one file is the label that was there from the start; a write that reached the drive
    // would have added to it.
    EXPECT_EQ(1u, ReadWholeTape(Drive(0)).size()) << "the tape was never touched";
}

}  // namespace
}  // namespace test
}  // namespace vh
