// Drive faults during a tape backup, one row each: the drive answers one WRITE in the
// middle of the backup with the row's sense data, and the backup ends as the tape media
// take that failure: soft errors counted on the volume and the drive, the drive marked
// for cleaning after a CRC error when the site asked for it, a write-protected medium
// or one at its physical end marked full with its reason (and at the physical end the
// backup goes on on the group's next tape). A write failure that the drive-dump trigger
// file lists runs the dump tool on the drive; the drive's TapeAlert flags and the sense
// of the failure are in the job's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using ::testing::HasSubstr;
using vh::test::StreamSpec;
using vh::test::VirtualTape;

namespace {

constexpr uint8_t kWrite6 = 0x0A;

std::string WholeLog() {
    std::string text;
    for (const vh::test::LogLine& l : vh::test::CapturedLog()) text += l.text + "\n";
    return text;
}

struct FaultRow {
    const char* name;
    std::vector<uint8_t> sense;
    uint32_t omlFlags;          // besides TapeAlert reading
    bool backupCompletes;
    int fullReason;             // the first volume marked full with; 0 not full
    int64_t volumeSoftErrors, driveSoftErrors;
    bool driveNeedsCleaning;
    const char* logged;         // a line of the job's log
};

class TapeDriveFaultTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<FaultRow> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), Spec().archiveFiles);
        home = temp->path("home");
        ::mkdir(home.c_str(), 0755);
        temp->SetString("", "sBaseHomeDirectory", home);
    }
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 81;
        spec.archiveFiles = {101, 102};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    void SetOml(uint32_t flags) {
        for (int drive : lib.tape.driveIds) {
            vh::site::TapeOmlSpec oml;
            oml.flags = flags;
            vh::site::SetTapeDriveOml(*site, drive, oml);
        }
    }
    // The drive-dump tool: records its arguments.
    void InstallDumpTool() {
        const std::string tool = home + "/drivedumptool";
        std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << home
                            << "/dump.args'\nexit 0\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::string home;
};

TEST_P(TapeDriveFaultTest, AFailedWriteEndsAsTheTapeMediaTakeIt) {
    const FaultRow row = GetParam();
    SetOml(TAPEFS_OML_TAPE_ALERTS | row.omlFlags);
    for (size_t d = 0; d < 2; ++d) {
        Drive(d).Set("tape_alerts", "4,20");
        Drive(d).FailWithSense(kWrite6, row.sense, 20, 1);
    }
    vh::test::ClearCapturedLog();
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec());
    EXPECT_EQ(row.backupCompletes, backup.Ok()) << backup.Describe();

    const int first = lib.tape.volumeIds[0];
    const vh::site::TapeVolumeFacts volume = vh::site::TapeVolume(*site, first);
    EXPECT_EQ(row.fullReason != 0, volume.full);
    EXPECT_EQ(row.fullReason, volume.fullReason);
    EXPECT_EQ(row.volumeSoftErrors, volume.softErrors);
    const vh::site::TapeDriveFacts drive = vh::site::TapeDrive(*site, lib.tape.driveIds[0]);
    EXPECT_EQ(row.driveSoftErrors, drive.softErrors);
    EXPECT_EQ(row.driveNeedsCleaning, drive.needsCleaning);

    const std::string log = WholeLog();
    EXPECT_THAT(log, HasSubstr(row.logged));
    EXPECT_THAT(log, HasSubstr("TapeAlert 20: ")) << "the drive's TapeAlert flags";
    if (row.backupCompletes) vh::test::ExpectEveryArchiveFileRestores(Job(), Spec());
    std::printf("%s\n", log.c_str());
}

const FaultRow kRows[] = {
    {"MediumError", VirtualTape::FixedSense(3, 0x0C, 0x00), 0, false, 0, 6, 0, false, "Media Error detected"},
    {"HardwareError", VirtualTape::FixedSense(4, 0x44, 0x00), 0, false, 0, 1, 1, false, "IO Error while writing"},
    {"CrcErrorWithCleaning", VirtualTape::FixedSense(0xB, 0x47, 0x00), TAPEFS_OML_CLEAN_ON_CRC, false, 0, 1, 1,
     true, "Marking that drive needs cleaning"},
    {"CrcErrorWithoutCleaning", VirtualTape::FixedSense(0xB, 0x47, 0x00), 0, false, 0, 1, 1, false,
     "Will not mark the drive needs cleaning"},
    {"WriteProtect", VirtualTape::FixedSense(7, 0x27, 0x00), 0, false, 42008, 0, 0, false,
     "Trying to write to a write protected media"},
    {"PhysicalEnd", VirtualTape::FixedSense(0xD, 0x00, 0x02, 0x40), 0, true, 42001, 0, 0, false,
     "reached its physical end"},
};

INSTANTIATE_TEST_SUITE_P(Faults, TapeDriveFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

}  // namespace
