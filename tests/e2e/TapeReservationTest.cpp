// Two processes on one drive. A backup holds the drive with a persistent reservation
// (or a SCSI-2 one); a second backup, in another process on another host's initiator,
// is handed the same tape in the same drive. The drive refuses it and it writes nothing
// to the tape: under a SCSI-2 reservation its mount ends in the reservation conflict
// 45002; under a persistent one it registers with the holder's key (the same site's),
// finds that key holding the drive ("Reservation on the drive already exists from this
// host") and takes the reservation for its own. Its mount then sets the drive to
// variable blocks before any data move, and the drive refuses that MODE SELECT: the
// refused job ends at its mount with the reservation conflict 45002, before it moved the
// tape (it used to get as far as its first create's append check, refused there and at
// the rewind after it, and end with 759, "Could not verify the media").
// No tape is marked full. The first backup completes and restores.
//
// Two hosts share a drive only through the drive: the per-drive lock of a host would
// keep a second process of the same machine off the drive before the drive is asked.
// The drive here reports no serial number, so no host lock is taken and the drive's
// reservation alone keeps the two apart, as between two machines. The library keeps
// its media mounted, so the refused job's unmount leaves the tape where the holder has
// it, and it hands the drive to both jobs, as two hosts' own media managers would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/base/EvDebug.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::StreamSpec;

namespace {

constexpr const char* kOtherHost = "iqn.2026-01.varnhold:otherhost";

std::string ReservationFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ReservationRow {
    const char* name;
    bool persistent;     // else SCSI-2
    int error;           // the refused job's error
};

class TapeReservationTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<ReservationRow> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        site->SetMeta("tape_keep_mounted", "1");
        site->SetMeta("tape_drive_sharing", "1");
        vh::test::AddArchiveFiles(*site, Job(), Holder().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Intruder().archiveFiles);
        vh::site::TapeOmlSpec oml;
        oml.keyNumbers[0] = 11;
        oml.keyNumbers[1] = 22;
        oml.keyNumbers[2] = 33;
        if (GetParam().persistent) oml.flags = TAPEFS_OML_PERSISTENT_RESERVE;
        for (size_t d = 0; d < 2; ++d) Drive(d).Set("serial", "");
        for (int drive : lib.tape.driveIds) {
            vh::site::SetTapeDriveOml(*site, drive, oml);
            if (!GetParam().persistent) vh::site::SetTapeDriveDetailOptions(*site, drive, TAPEFS_DRIVE_SCSI2_RESERVE);
        }
    }
    static StreamSpec Holder() {
        StreamSpec spec;
        spec.seed = 91;
        spec.archiveFiles = {101, 102};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    static StreamSpec Intruder() {
        StreamSpec spec;
        spec.seed = 92;
        spec.archiveFiles = {201};
        spec.bytesPerArchiveFile = 512 * 1024;
        return spec;
    }
};

TEST_P(TapeReservationTest, TheOtherProcessIsRefusedAndWritesNothing) {
    bool intruded = false;
    vh::test::BackupHooks hooks;
    hooks.afterBuffer = [&](size_t sent) {
        if (sent != 6 || intruded) return true;
        intruded = true;
        const std::string image = DriveOf(lib.tape.volumeIds[0]).folder() + "/" + vh::scsi::VirtualTapeDrive::kImageFile;
        const std::string before = ReservationFileBytes(image);
        const vh::test::ChildResult other = vh::test::RunInChild([&](std::string& report) {
            ::setenv("VARNHOLD_SCSI_INITIATOR", kOtherHost, 1);
            vh::test::ClearCapturedLog();
            // The drive front end's own lines go to the debug log.
            bool sameKeyHolds = false;
            vh::base::SetEvDebugHook([&](int, long long, const std::string& line) {
                if (line.find("Reservation on the drive already exists from this host") != std::string::npos)
                    sameKeyHolds = true;
            });
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), Intruder());
            report = outcome.Describe();
            if (outcome.Ok()) return 0;
            if (!vh::test::LogContains("reservation conflict")) return 1;
            // The same key found holding, then the first command that would change the
            // drive's state refused.
            if (GetParam().persistent && !sameKeyHolds) return 4;
            return outcome.errorCode == GetParam().error ? 2 : 3;
        });
        EXPECT_TRUE(other.exited && other.exitCode == 2)
            << "the drive's reservation conflict ends the job with " << GetParam().error << ": " << other.Describe();
        EXPECT_TRUE(ReservationFileBytes(image) == before) << "the other process wrote to the tape";
        for (const vh::test::LoggedCommand& c : DriveOf(lib.tape.volumeIds[0]).Commands()) {
            // The other host's job sends as an initiator of its own on that host.
            if (c.initiator.compare(0, sizeof kOtherHost - 1, kOtherHost) != 0 || c.cdb.empty()) continue;
            EXPECT_NE(0x0A, c.cdb[0]) << "a WRITE from the other host reached the medium";
            EXPECT_NE(0x10, c.cdb[0]) << "a WRITE FILEMARKS from the other host reached the medium";
        }
        return true;
    };
    const vh::test::BackupOutcome holder = vh::test::RunBackup(Job(), Holder(), hooks);
    ASSERT_TRUE(intruded);
    for (int v : lib.tape.volumeIds) EXPECT_FALSE(vh::site::TapeVolume(*site, v).full) << "volume " << v;
    ASSERT_TRUE(holder.Ok()) << holder.Describe();
    vh::test::ExpectEveryArchiveFileRestores(Job(), Holder());
}

INSTANTIATE_TEST_SUITE_P(Reservations, TapeReservationTest,
                         ::testing::Values(ReservationRow{"Persistent", true, 45002}, ReservationRow{"Scsi2", false, 45002}),
                         [](const ::testing::TestParamInfo<ReservationRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
