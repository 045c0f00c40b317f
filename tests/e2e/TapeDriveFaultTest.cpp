// Drive faults during a tape backup, one row each: the drive answers one WRITE in the
// middle of the backup with the row's sense data, and the backup fails as the tape
// media take that failure: soft errors counted on the volume and the drive, the drive
// marked for cleaning after a CRC error when the site asked for it, a write-protected
// medium or one at its physical end marked full with its reason, so that the job's
// next attempt goes on on the group's next tape and completes. A write failure that the
// drive-dump trigger file lists runs the dump tool on the drive, others do not; the
// sense of the failure is in the job's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using ::testing::HasSubstr;
using vh::test::StreamSpec;
using vh::test::VirtualTape;

namespace {

constexpr uint8_t kFaultWrite6 = 0x0A;

std::string WholeFaultLog() {
    std::string text;
    for (const vh::test::LogLine& l : vh::test::CapturedLog()) text += l.text + "\n";
    return text;
}

struct FaultRow {
    const char* name;
    std::vector<uint8_t> sense;
    uint32_t omlFlags;
    const char* senseText;      // how the job's log names the drive's answer
    const char* logged;         // what the tape media make of it
    int fullReason;             // the first volume marked full with; 0 not full
    int64_t volumeSoftErrors, driveSoftErrors;
    bool driveNeedsCleaning;
    bool dumpRuns;              // the trigger file lists 764 only
};

class TapeDriveFaultTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<FaultRow> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), Spec().archiveFiles);
        home = temp->path("home");
        ::mkdir(home.c_str(), 0755);
        temp->SetString("", "sBaseHomeDirectory", home);
        std::ofstream(home + "/senseKeyListToGetDriveDumpOnWriteFailure") << "MMError 764\n";
        InstallDumpTool();
    }
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 81;
        spec.archiveFiles = {101, 102};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    void SetOml(uint32_t flags) {
        vh::site::TapeOmlSpec oml;
        oml.flags = flags;
        for (int drive : lib.tape.driveIds) vh::site::SetTapeDriveOml(*site, drive, oml);
        for (int volume : lib.tape.volumeIds) vh::site::SetTapeVolumeOml(*site, volume, oml);
    }
    // The drive-dump tool: appends its arguments, one per line, to dump.args.
    void InstallDumpTool() {
        const std::string tool = home + "/drivedumptool";
        std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << home
                            << "/dump.args'\nexit 0\n";
        ::chmod(tool.c_str(), 0755);
    }
    std::string DumpArgs() const {
        std::ifstream in(home + "/dump.args");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string home;
};

TEST_P(TapeDriveFaultTest, AFailedWriteEndsAsTheTapeMediaTakeIt) {
    const FaultRow row = GetParam();
    SetOml(row.omlFlags);
    for (size_t d = 0; d < 2; ++d) Drive(d).FailWithSense(kFaultWrite6, row.sense, 20, 1);
    vh::test::ClearCapturedLog();
    const vh::test::BackupOutcome failed = vh::test::RunBackup(Job(), Spec());
    ASSERT_FALSE(failed.Ok()) << failed.Describe();
    const std::string log = WholeFaultLog();
    EXPECT_THAT(log, HasSubstr(row.senseText));
    EXPECT_THAT(log, HasSubstr(row.logged));

    const int first = lib.tape.volumeIds[0];
    const vh::site::TapeVolumeFacts volume = vh::site::TapeVolume(*site, first);
    EXPECT_EQ(row.fullReason != 0, volume.full);
    EXPECT_EQ(row.fullReason, volume.fullReason);
    EXPECT_EQ(row.volumeSoftErrors, volume.softErrors);
    const vh::site::TapeDriveFacts drive = vh::site::TapeDrive(*site, lib.tape.driveIds[0]);
    EXPECT_EQ(row.driveSoftErrors, drive.softErrors);
    EXPECT_EQ(row.driveNeedsCleaning, drive.needsCleaning);
    if (row.dumpRuns) {
        const std::string want = "drivedumptool\n-a\n" + Drive(0).path() + "\n-j\n";
        EXPECT_EQ(want, DumpArgs().substr(0, want.size())) << "the dump tool ran once, on the drive";
    } else {
        EXPECT_EQ("", DumpArgs()) << "the failure is not listed in the trigger file";
    }

    // The job's next attempt (archive files of its own): a full tape is not written
    // again, the backup goes on the group's next tape.
    StreamSpec again = Spec();
    again.archiveFiles = {301, 302};
    vh::test::AddArchiveFiles(*site, Job(), again.archiveFiles);
    const vh::test::BackupOutcome rerun = vh::test::RunBackup(Job(), again);
    ASSERT_TRUE(rerun.Ok()) << rerun.Describe();
    if (row.fullReason != 0) {
        EXPECT_EQ(volume.numFiles, vh::site::TapeVolume(*site, first).numFiles) << "the full tape is left alone";
        EXPECT_GT(vh::site::TapeVolume(*site, lib.tape.volumeIds[1]).numFiles, 1);
    }
    vh::test::ExpectEveryArchiveFileRestores(Job(), again);
}

const FaultRow kFaultRows[] = {
    {"MediumError", VirtualTape::FixedSense(3, 0x0C, 0x00), 0, "Sense key 0x3 (MEDIUM ERROR)",
     "Media Error detected while writing on media", 0, 6, 0, false, false},
    {"HardwareError", VirtualTape::FixedSense(4, 0x44, 0x00), 0, "Sense key 0x4 (HARDWARE ERROR)",
     "IO Error while writing to tape", 0, 1, 1, false, true},
    {"CrcErrorWithCleaning", VirtualTape::FixedSense(0xB, 0x47, 0x00), TAPEFS_OML_CLEAN_ON_CRC,
     "Sense key 0xb (ABORTED COMMAND)", "Marking that drive needs cleaning", 0, 1, 1, true, false},
    {"CrcErrorWithoutCleaning", VirtualTape::FixedSense(0xB, 0x47, 0x00), 0, "Sense key 0xb (ABORTED COMMAND)",
     "Will not mark the drive needs cleaning as option is not enabled", 0, 1, 1, false, false},
    {"WriteProtect", VirtualTape::FixedSense(7, 0x27, 0x00), 0, "Sense key 0x7 (DATA PROTECT)",
     "Trying to write to a write protected media", 42008, 0, 0, false, false},
    {"PhysicalEnd", VirtualTape::FixedSense(0xD, 0x00, 0x02, 0x40), 0, "Sense key 0xd (VOLUME OVERFLOW)",
     "Trying to write to media which reached its physical end", 42001, 0, 0, false, false},
};

INSTANTIATE_TEST_SUITE_P(Faults, TapeDriveFaultTest, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

// A tape marked full for a reason that passes (a write-protected medium, an append
// refused by the drive's end of data while positioning) is written again once the
// reason is gone: the next backup that finds no other tape with room mounts it, proves
// it and appends. Where the reason still holds, that backup fails saying so and the tape
// is marked full again; no backup waits for room that never comes.
struct PassingRow {
    const char* name;
    bool writeProtect;  // else the count of files is off while the append positions
    bool reasonGone;
    int fullReason;
};

class TapeFullForAPassingReasonTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<PassingRow> {
protected:
    static StreamSpec SpecOf(uint64_t seed, uint32_t af) {
        StreamSpec spec;
        spec.seed = seed;
        spec.archiveFiles = {af, af + 1};
        spec.bytesPerArchiveFile = 512 * 1024;
        return spec;
    }
};

TEST_P(TapeFullForAPassingReasonTest, TheTapeIsGivenBackWhenTheReasonIsGone) {
    const PassingRow row = GetParam();
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 0);
    const int first = lib.tape.volumeIds[0];
    const StreamSpec one = SpecOf(91, 101), two = SpecOf(92, 201), three = SpecOf(93, 301);
    for (const StreamSpec* spec : {&one, &two, &three}) vh::test::AddArchiveFiles(*site, Job(), spec->archiveFiles);
    const vh::test::BackupOutcome done = vh::test::RunBackup(Job(), one);
    ASSERT_TRUE(done.Ok()) << done.Describe();
    // Every other tape of the group is at its end.
    for (size_t k = 1; k < lib.tape.volumeIds.size(); ++k) site->SetVolumeFull(lib.tape.volumeIds[k], true, 42001);
    const int64_t files = vh::site::TapeVolume(*site, first).numFiles;

    const std::vector<uint8_t> protect = VirtualTape::FixedSense(7, 0x27, 0x00);
    if (row.writeProtect)
        for (size_t d = 0; d < 2; ++d) Drive(d).FailWithSense(kFaultWrite6, protect, 0, -1);
    else
        vh::site::SetVolumeFileCount(*site, first, files + 4);
    const vh::test::BackupOutcome refused = vh::test::RunBackup(Job(), two);
    ASSERT_FALSE(refused.Ok()) << refused.Describe();
    ASSERT_TRUE(vh::site::TapeVolume(*site, first).full);
    ASSERT_EQ(row.fullReason, vh::site::TapeVolume(*site, first).fullReason);
    if (row.reasonGone) {
        if (row.writeProtect)
            for (size_t d = 0; d < 2; ++d) vh::site::ClearScsiFaults(*site, Drive(d).folder());
        else
            vh::site::SetVolumeFileCount(*site, first, files);
    }

    const vh::test::BackupOutcome next = vh::test::RunBackup(Job(), three);
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, first);
    if (!row.reasonGone) {
        ASSERT_FALSE(next.Ok()) << next.Describe();
        EXPECT_NE(vh::site::kMMErrNoSpareMedia, next.errorCode) << "the backup waited for room: " << next.Describe();
        EXPECT_TRUE(after.full);
        EXPECT_EQ(row.fullReason, after.fullReason);
        vh::test::ExpectEveryArchiveFileRestores(Job(), one);
        return;
    }
    ASSERT_TRUE(next.Ok()) << next.Describe();
    EXPECT_FALSE(after.full) << "reason " << after.fullReason;
    EXPECT_GT(after.numFiles, files);
    vh::test::ExpectEveryArchiveFileRestores(Job(), one);
    vh::test::ExpectEveryArchiveFileRestores(Job(), three);
}

INSTANTIATE_TEST_SUITE_P(Reasons, TapeFullForAPassingReasonTest,
                         ::testing::Values(PassingRow{"WriteProtectRemoved", true, true, 42008},
                                           PassingRow{"StillWriteProtected", true, false, 42008},
                                           PassingRow{"EndOfDataWhilePositioningGone", false, true, 773}),
                         [](const ::testing::TestParamInfo<PassingRow>& info) { return std::string(info.param.name); });

}  // namespace
