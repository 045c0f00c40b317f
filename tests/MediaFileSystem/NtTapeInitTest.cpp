// What a tape media object checks and takes when it is initialised for a mount: the
// drive's serial number against the one expected, the persistent or SCSI-2 reservation
// the options ask for (none for the standalone reader), and the release of a persistent
// reservation when the object goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"
#include "tests/support/TapeFiles.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

constexpr uint8_t kInquiry = 0x12, kReserve6 = 0x16, kRelease6 = 0x17, kPersistentOut = 0x5F;

class NtTapeInitTest : public TapeMediaTest {
protected:
    void TearDown() override {
        vh::clk::Reset();
        TapeMediaTest::TearDown();
    }

    // The volume's OML record and the drive's detail options, then the volume mounted
    // again so that the reservation carries them.
    void Configure(const vh::site::TapeOmlSpec& oml, uint32_t detailOptions = 0) {
        vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
        vh::site::SetTapeDriveDetailOptions(*site, mount->getDriveID(), detailOptions);
        mount = MountActive();
    }

    std::unique_ptr<nt_fs_tape> Build() {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        return std::make_unique<nt_fs_tape>(&ctx, mount->getMedType(), point);
    }

    int InitOf(nt_fs_tape& media, int mode = 0) {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        MediaFsInitParams params = MediaInitParams(*mount, msg.get(), point, kClient, 1, mode);
        params.driveDetails = mount->getDriveDetails();
        return media.Init(params, false);
    }

    size_t SerialReads() {
        size_t n = 0;
        for (const std::vector<uint8_t>& cdb : LoggedBlocks(Drive(0), kInquiry))
            if ((cdb[1] & 1) != 0 && cdb[2] == 0x80) ++n;
        return n;
    }
};

struct SerialRow {
    const char* what;
    const char* driveSerial;
    const char* expected;
    bool initialised;
};

TEST_F(NtTapeInitTest, SerialNumberTable) {
    const SerialRow rows[] = {
        {"equal", "VH0001", "VH0001", true},
        {"equal once the drive's padding is cut", "VH0001    ", "VH0001", true},
        {"partial: taken as a match, with its reservation", "VH0001", "VH00", true},
        {"another drive", "VH0001", "XY9999", false},
    };
    for (const SerialRow& row : rows) {
        SCOPED_TRACE(row.what);
        Drive(0).Set("serial", row.driveSerial);
        vh::site::TapeOmlSpec oml;
        oml.flags = TAPEFS_OML_CHECK_SERIAL;
        oml.driveSerial = row.expected;
        Configure(oml, TAPEFS_DRIVE_SCSI2_RESERVE);
        auto media = Build();
        Drive(0).ClearLog();
        EXPECT_EQ(row.initialised ? 0 : -1, InitOf(*media));
        EXPECT_EQ(1u, SerialReads());
        if (row.initialised) {
            EXPECT_EQ(1u, LoggedBlocks(Drive(0), kReserve6).size()) << "the drive is reserved before it is written";
        } else {
            EXPECT_EQ(973, media->MediaFSGetLastError());
            EXPECT_EQ("Serial Number of the drive is mismatched. The Drive Access Paths may have changed",
                      media->GetLastErrorMessage());
            EXPECT_EQ(0u, LoggedBlocks(Drive(0), kReserve6).size());
        }
    }
}

TEST_F(NtTapeInitTest, ARefusedPersistentReservationIsTriedThreeTimesASecondApart) {
    vh::clk::SetScale(0);
    vh::site::TapeOmlSpec oml;
    oml.flags = TAPEFS_OML_PERSISTENT_RESERVE;
    oml.keyNumbers[0] = 1;
    oml.keyNumbers[1] = 2;
    oml.keyNumbers[2] = 3;
    Configure(oml);
    auto media = Build();
    Drive(0).Fail(kPersistentOut, vh::site::ScsiFaultKind::kReservationConflict, 0, -1);
    vh::KoSleepClear();
    const int64_t start = vh::clk::NowMs();
    EXPECT_EQ(-1, InitOf(*media));
    EXPECT_NE(0, media->MediaFSGetLastError());
    size_t pauses = 0;
    for (const vh::KoSleepCall& call : vh::KoSleepCalls())
        if (call.ms == 1000 && call.file.find("nttape") != std::string::npos) ++pauses;
    EXPECT_EQ(3u, pauses);
    EXPECT_GE(vh::clk::NowMs() - start, 3000);
    EXPECT_TRUE(media->reservationKey().empty());
}

TEST_F(NtTapeInitTest, APersistentReservationIsReleasedByTheDestructor) {
    vh::site::TapeOmlSpec oml;
    oml.flags = TAPEFS_OML_PERSISTENT_RESERVE;
    oml.keyNumbers[0] = 1;
    oml.keyNumbers[1] = 2;
    oml.keyNumbers[2] = 3;
    Configure(oml);
    auto media = Build();
    ASSERT_EQ(0, InitOf(*media)) << media->GetLastErrorMessage();
    EXPECT_EQ("TL020301", media->reservationKey());
    Drive(0).ClearLog();
    media.reset();
    bool released = false;
    for (const std::vector<uint8_t>& cdb : LoggedBlocks(Drive(0), kPersistentOut))
        if ((cdb[1] & 0x1F) == 2) released = true;
    EXPECT_TRUE(released);
}

// The stand-alone reader takes the drive as a job does, with a SCSI-2 reservation
// whatever the (absent) settings say, so that it never moves a tape a job is using; it
// reads no serial number. Its drive's close gives the reservation back.
TEST_F(NtTapeInitTest, TheStandaloneReaderReservesTheDriveAndReadsNoSerial) {
    Drive(0).Set("serial", "VH0001");
    vh::site::TapeOmlSpec oml;
    oml.flags = TAPEFS_OML_CHECK_SERIAL | TAPEFS_OML_PERSISTENT_RESERVE;
    oml.driveSerial = "XY9999";
    Configure(oml, TAPEFS_DRIVE_SCSI2_RESERVE);
    auto media = Build();
    Drive(0).ClearLog();
    EXPECT_EQ(0, InitOf(*media, MEDIAFS_MODE_STANDALONE)) << media->GetLastErrorMessage();
    EXPECT_EQ(0u, SerialReads());
    EXPECT_EQ(1u, LoggedBlocks(Drive(0), kReserve6).size());
    EXPECT_EQ(0u, LoggedBlocks(Drive(0), kPersistentOut).size());
    media.reset();
    EXPECT_EQ(1u, LoggedBlocks(Drive(0), kRelease6).size());
}

}  // namespace
}  // namespace test
}  // namespace vh
