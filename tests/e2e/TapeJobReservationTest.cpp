// Jobs on one tape drive told apart by the drive's reservation. Each process here keeps
// its per-drive lock in a folder of its own (as on two machines, or on one whose lock
// folder is not shared), so the lock does not keep a second party off the drive; the
// media manager hands the drive to both (the site shares it, "tape_drive_sharing").
//
// - A second job of the same host meets the first job's reservation (SCSI-2 or
//   persistent, as the drive's settings select, under keys the media manager makes from
//   the drive, the job and the process): it fails at its mount saying that the drive is
//   reserved by another, without moving the tape; the first job completes; once it is
//   done the drive is free again and the second job backs up; both restore.
// - The disaster-recovery reader on a reserved drive says the drive is in use and exits
//   1 without moving the tape.
// - A job that fails in the middle of its backup leaves the drive unreserved.
// - With reservations off, a job whose position another party moved (a rewind, a file
//   mark written) fails: it never reports success.
// - tgt's tape LUN refuses every reservation command (TgtReservationTest): a job with
//   reservations selected says so once and goes on under the per-drive lock, which still
//   keeps the reader off.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "MediaFileSystem/nttape.h"
#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/ScsiTransport.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/UXScsi.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;

namespace {

constexpr uint8_t kRewind = 0x01, kRead6 = 0x08, kWrite6 = 0x0A, kWriteFilemarks = 0x10, kSpace = 0x11,
                  kLocate = 0x2B;

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The holders of the drive's reservations as its state file keeps them (the initiator
// names in hexadecimal; empty: none).
struct Holders {
    std::string scsi2, persistent;
};
Holders HoldersOf(const vh::test::VirtualTape& drive) {
    std::istringstream lines(FileBytes(drive.folder() + "/" + vh::scsi::VirtualTapeDrive::kStateFile));
    Holders h;
    std::string line;
    // "reserver <holder>" and "prholder <holder> <type>", the holder empty when none.
    while (std::getline(lines, line)) {
        if (StartsWith(line, "reserver ")) h.scsi2 = line.substr(9);
        if (StartsWith(line, "prholder ")) h.persistent = line.substr(9, line.find(' ', 9) - 9);
    }
    return h;
}

// Runs the disaster-recovery reader's command line without a site, its per-drive lock in
// `locks`; its exit status, its output in `output`.
int RunDrReader(const std::string& arguments, const std::string& locks, std::string& output) {
    const std::string tool = vh::test::TestBinaryDir() + "/../tools/drreader/drreader";
    const std::string command = "timeout -s KILL 120 env -u VARNHOLD_SITE VARNHOLD_DRIVE_LOCKS='" + locks + "' '" +
                                tool + "' " + arguments + " > drreader.txt 2>&1";
    const int status = std::system(command.c_str());
    output = FileBytes("drreader.txt");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Reservation { kNone, kScsi2, kPersistent };

struct Row {
    const char* name;
    Reservation reservation;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// Sets the reservation the site's drives are held with; no key numbers: the media
// manager makes them per job.
void SelectReservation(vh::site::Site& site, const vh::site::TapeSiteLibrary& lib, Reservation r) {
    for (int drive : lib.tape.driveIds) {
        vh::site::TapeOmlSpec oml;
        if (r == Reservation::kPersistent) oml.flags = TAPEFS_OML_PERSISTENT_RESERVE;
        vh::site::SetTapeDriveOml(site, drive, oml);
        vh::site::SetTapeDriveDetailOptions(site, drive, r == Reservation::kScsi2 ? static_cast<int>(TAPEFS_DRIVE_SCSI2_RESERVE) : 0);
    }
}

class TapeJobReservation : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        site->SetMeta("tape_keep_mounted", "1");
        site->SetMeta("tape_drive_sharing", "1");
        vh::site::JobSpec second;
        second.client = kClient;
        secondJobId = site->NewJobId(second);
        vh::test::AddArchiveFiles(*site, Job(), First().archiveFiles);
        vh::test::AddArchiveFiles(*site, SecondJob(), Second().archiveFiles);
        otherLocks = temp->path("other-drive-locks");
        ::mkdir(otherLocks.c_str(), 0700);
    }
    vh::test::MoverJob SecondJob() const {
        vh::test::MoverJob job = Job();
        job.jobId = secondJobId;
        return job;
    }
    static StreamSpec First() {
        StreamSpec spec;
        spec.seed = 71;
        spec.archiveFiles = {101, 102};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    static StreamSpec Second() {
        StreamSpec spec;
        spec.seed = 72;
        spec.archiveFiles = {201};
        spec.bytesPerArchiveFile = 512 * 1024;
        return spec;
    }
    // The drive the library loads its first medium into.
    vh::test::VirtualTape TheDrive() { return Drive(0); }
    // Whether a command of a party whose initiator starts with `prefix` moved the tape
    // or wrote to it.
    bool MovedOrWrote(const std::string& prefix) {
        for (const vh::test::LoggedCommand& c : TheDrive().Commands()) {
            if (!StartsWith(c.initiator, prefix) || c.cdb.empty()) continue;
            const uint8_t op = c.cdb[0];
            if (op == kRewind || op == kRead6 || op == kWrite6 || op == kWriteFilemarks || op == kSpace ||
                op == kLocate)
                return true;
        }
        return false;
    }
    // Runs the first job's backup; `meanwhile` runs once, after its sixth buffer.
    vh::test::BackupOutcome BackUpFirstWhile(const std::function<void()>& meanwhile) {
        bool met = false;
        vh::test::BackupHooks hooks;
        hooks.afterBuffer = [&](size_t sent) {
            if (sent == 6 && !met) {
                met = true;
                meanwhile();
            }
            return true;
        };
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), First(), hooks);
        EXPECT_TRUE(met) << outcome.Describe();
        return outcome;
    }

    int64_t secondJobId = 0;
    std::string otherLocks;
};

// ---------------------------------------------------------------- with a reservation

class TapeJobReservationTest : public TapeJobReservation, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        TapeJobReservation::SetUp();
        SelectReservation(*site, lib, GetParam().reservation);
    }
};

TEST_P(TapeJobReservationTest, TheSecondJobIsKeptOffUntilTheFirstIsDoneAndBothRestore) {
    const std::string image = TheDrive().folder() + "/" + vh::scsi::VirtualTapeDrive::kImageFile;
    const std::string secondJobs = vh::scsi::DefaultInitiator() + ":job-" + std::to_string(secondJobId) + ".";
    const vh::test::BackupOutcome first = BackUpFirstWhile([&] {
        const std::string before = FileBytes(image);
        const vh::test::ChildResult second = vh::test::RunInChild([&](std::string& report) {
            ::setenv("VARNHOLD_DRIVE_LOCKS", otherLocks.c_str(), 1);
            vh::test::ClearCapturedLog();
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(SecondJob(), Second());
            report = outcome.Describe();
            if (outcome.Ok()) return 0;
            if (!vh::test::LogContains("reserved by another job or host")) return 1;
            return outcome.errorCode == 45002 ? 2 : 3;
        });
        EXPECT_TRUE(second.exited && second.exitCode == 2)
            << "the second job ends at its mount with the drive reserved by another (45002): " << second.Describe();
        EXPECT_TRUE(FileBytes(image) == before) << "the second job changed the tape";
        EXPECT_FALSE(MovedOrWrote(secondJobs)) << "the second job moved the tape or wrote to it";
    });
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const Holders free = HoldersOf(TheDrive());
    EXPECT_EQ("", free.scsi2);
    EXPECT_EQ("", free.persistent);

    // The drive is free again: the second job backs up in its turn.
    const vh::test::BackupOutcome again = vh::test::RunBackup(SecondJob(), Second());
    ASSERT_TRUE(again.Ok()) << again.Describe();
    vh::test::ExpectEveryArchiveFileRestores(Job(), First());
    vh::test::ExpectEveryArchiveFileRestores(SecondJob(), Second());
}

TEST_P(TapeJobReservationTest, TheReaderMeetsTheReservedDriveAndLeavesTheTape) {
    const std::string image = TheDrive().folder() + "/" + vh::scsi::VirtualTapeDrive::kImageFile;
    const vh::test::BackupOutcome first = BackUpFirstWhile([&] {
        const std::string before = FileBytes(image);
        std::string out;
        EXPECT_EQ(1, RunDrReader("list --drive '" + TheDrive().path() + "' --media-type 1", otherLocks, out)) << out;
        EXPECT_NE(std::string::npos, out.find("is in use")) << out;
        EXPECT_NE(std::string::npos, out.find("reserved by another job or host")) << out;
        EXPECT_TRUE(FileBytes(image) == before) << "the reader changed the tape";
        EXPECT_FALSE(MovedOrWrote(vh::scsi::DefaultInitiator() + ":reader.")) << "the reader moved the tape";
    });
    ASSERT_TRUE(first.Ok()) << first.Describe();
    vh::test::ExpectEveryArchiveFileRestores(Job(), First());
}

// A backup whose drive fails in the middle (a hardware error on a WRITE) gives the
// reservation back: nothing holds the drive afterwards, and the next job backs up.
TEST_P(TapeJobReservationTest, AJobThatFailsMidBackupLeavesTheDriveUnreserved) {
    TheDrive().FailWithSense(kWrite6, vh::test::VirtualTape::FixedSense(4, 0x44, 0x00), 5, 1000);
    const vh::test::BackupOutcome failed = vh::test::RunBackup(Job(), First());
    ASSERT_FALSE(failed.Ok()) << failed.Describe();
    vh::site::ClearScsiFaults(*site, TheDrive().folder());
    const Holders left = HoldersOf(TheDrive());
    EXPECT_EQ("", left.scsi2) << "a SCSI-2 reservation was left on the drive";
    EXPECT_EQ("", left.persistent) << "a persistent reservation was left on the drive";
    const vh::test::ChildResult next = vh::test::RunInChild([&](std::string& report) {
        ::setenv("VARNHOLD_DRIVE_LOCKS", otherLocks.c_str(), 1);
        const vh::test::BackupOutcome outcome = vh::test::RunBackup(SecondJob(), Second());
        report = outcome.Describe();
        return outcome.Ok() ? 0 : 1;
    });
    EXPECT_TRUE(next.Ok()) << next.Describe();
    vh::test::ExpectEveryArchiveFileRestores(SecondJob(), Second());
}

INSTANTIATE_TEST_SUITE_P(Reservations, TapeJobReservationTest,
                         ::testing::Values(Row{"Persistent", Reservation::kPersistent},
                                           Row{"Scsi2", Reservation::kScsi2}),
                         RowName);

// ---------------------------------------------------------------- a holder that is gone

// The registrations the drive keeps (one per initiator).
size_t RegistrationsOf(const vh::test::VirtualTape& drive) {
    std::istringstream lines(FileBytes(drive.folder() + "/" + vh::scsi::VirtualTapeDrive::kStateFile));
    size_t n = 0;
    std::string line;
    while (std::getline(lines, line)) n += StartsWith(line, "prkey ") ? 1 : 0;
    return n;
}

enum class Holder {
    kKilled,        // a job of this host killed with SIGKILL while it held the drive
    kLiveHere,      // a running job of this host (the drive reports no serial: no host lock keeps the next off)
    kLiveElsewhere  // a running job of another host (another lock folder)
};
enum class Next { kJob, kScsi2Job, kReader };

struct HolderRow {
    const char* name;
    Holder holder;
    Next next;
    const char* refusal;  // what the refused party names; null: it takes the drive
};

class TapeReservationHolderTest : public TapeJobReservation, public ::testing::WithParamInterface<HolderRow> {
protected:
    void SetUp() override {
        TapeJobReservation::SetUp();
        SelectReservation(*site, lib, Reservation::kPersistent);
        if (GetParam().holder == Holder::kLiveHere) TheDrive().Set("serial", "");
    }
    // What comes next, in a child on this host's lock folder (or the other host's, for
    // a holder that lives elsewhere): 0 when it got the drive; else 1, its report the
    // outcome and what it said.
    vh::test::ChildResult RunNext() {
        const std::string locks =
            GetParam().holder == Holder::kLiveElsewhere ? otherLocks : vh::scsi::DriveLockFolder();
        if (GetParam().next == Next::kReader) {
            return vh::test::RunInChild([&](std::string& report) {
                std::string out;
                const int rc = RunDrReader("list --drive '" + TheDrive().path() + "' --media-type 1", locks, out);
                report = out;
                return out.find("reserved by another") == std::string::npos && out.find("is in use") == std::string::npos
                           ? 0 : (rc == 0 ? 2 : 1);
            });
        }
        if (GetParam().next == Next::kScsi2Job) SelectReservation(*site, lib, Reservation::kScsi2);
        return vh::test::RunInChild([&](std::string& report) {
            ::setenv("VARNHOLD_DRIVE_LOCKS", locks.c_str(), 1);
            vh::test::ClearCapturedLog();
            const vh::test::BackupOutcome outcome = vh::test::RunBackup(SecondJob(), Second());
            report = outcome.Describe();
            for (const vh::test::LogLine& line : vh::test::CapturedLog())
                if (line.text.find("reserved by another") != std::string::npos) report += "\n" + line.text;
            return outcome.Ok() ? 0 : 1;
        });
    }
};

// A drive held by a job that is gone is taken back by the next party of the same host;
// one held by a running job, of this host or another, is left to it, and the refusal
// says which holder it is. Every job gives its registration back when it ends.
TEST_P(TapeReservationHolderTest, AGoneHolderIsPreemptedALiveOneIsNamed) {
    const HolderRow& row = GetParam();
    if (row.holder == Holder::kKilled) {
        const vh::test::ChildResult killed = vh::test::RunInChild([&](std::string&) {
            vh::test::BackupHooks hooks;
            hooks.afterBuffer = [&](size_t sent) {
                if (sent == 6) ::raise(SIGKILL);
                return true;
            };
            vh::test::RunBackup(Job(), First(), hooks);
            return 3;
        });
        ASSERT_EQ(SIGKILL, killed.signal) << killed.Describe();
        ASSERT_NE("", HoldersOf(TheDrive()).persistent) << "the killed job left its reservation";
        const vh::test::ChildResult next = RunNext();
        EXPECT_TRUE(next.Ok()) << "the next party is kept off by a job that is gone: " << next.Describe();
        EXPECT_EQ("", HoldersOf(TheDrive()).persistent);
        EXPECT_EQ(0u, RegistrationsOf(TheDrive())) << "a registration was left on the drive";
        if (row.next != Next::kReader) vh::test::ExpectEveryArchiveFileRestores(SecondJob(), Second());
        return;
    }
    const vh::test::BackupOutcome first = BackUpFirstWhile([&] {
        const vh::test::ChildResult next = RunNext();
        EXPECT_FALSE(next.Ok()) << "a running holder's drive was taken: " << next.Describe();
        EXPECT_NE(std::string::npos, next.report.find(row.refusal)) << next.Describe();
        EXPECT_EQ(1u, RegistrationsOf(TheDrive())) << "the refused party left its registration";
    });
    ASSERT_TRUE(first.Ok()) << first.Describe();
    EXPECT_EQ(0u, RegistrationsOf(TheDrive())) << "the job left its registration";
    vh::test::ExpectEveryArchiveFileRestores(Job(), First());
}

INSTANTIATE_TEST_SUITE_P(
    Holders, TapeReservationHolderTest,
    ::testing::Values(HolderRow{"KilledThenJob", Holder::kKilled, Next::kJob, nullptr},
                      HolderRow{"KilledThenScsi2Job", Holder::kKilled, Next::kScsi2Job, nullptr},
                      HolderRow{"KilledThenReader", Holder::kKilled, Next::kReader, nullptr},
                      HolderRow{"LiveHereThenJob", Holder::kLiveHere, Next::kJob, "held by a running job of this host"},
                      HolderRow{"LiveElsewhereThenJob", Holder::kLiveElsewhere, Next::kJob, "held by another host"},
                      HolderRow{"LiveElsewhereThenReader", Holder::kLiveElsewhere, Next::kReader,
                                "reserved by another job or host"}),
    [](const ::testing::TestParamInfo<HolderRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- without one

struct MoveRow {
    const char* name;
    bool writeMark;  // else a rewind
    bool append;     // the moved job appends after an earlier backup, else it is the medium's first
};

class TapeMovedUnderAJobTest : public TapeJobReservation, public ::testing::WithParamInterface<MoveRow> {};

// Nothing keeps another party off the drive here (no reservation, the lock not shared):
// what it does to the position must end the backup in a failure, never in a success.
TEST_P(TapeMovedUnderAJobTest, TheJobFailsInsteadOfReportingSuccess) {
    if (GetParam().append) {
        // The append reads the file before its append point in fixed blocks first: its
        // writes must still be held to the drive's position.
        const vh::test::BackupOutcome earlier = vh::test::RunBackup(SecondJob(), Second());
        ASSERT_TRUE(earlier.Ok()) << earlier.Describe();
    }
    const vh::test::BackupOutcome first = BackUpFirstWhile([&] {
        auto other = TheDrive().Open("iqn.2026-01.varnhold.test:another-program");
        unsigned char sense[64];
        for (int k = 0; k < 3 && other->testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        if (GetParam().writeMark)
            other->writeFileMark();
        else
            other->rewind();
    });
    EXPECT_FALSE(first.Ok()) << "the backup reported success on a tape moved under it";
}

// A drive that reports no block position (the job cannot compare its position with the
// drive's), the tape moved back a few records inside the file being written: the job
// then writes over records of its own, and the file holds fewer records than it wrote.
// Its first block and its mark are where they belong, so the proof at the file's close
// must count the file's records. The job fails; a drive that reports its position is
// held to it as before.
struct BackRow {
    const char* name;
    int records;
    bool positionUnknown;
};

class TapeMovedBackInAFileTest : public TapeJobReservation, public ::testing::WithParamInterface<BackRow> {};

TEST_P(TapeMovedBackInAFileTest, TheJobFailsInsteadOfReportingSuccess) {
    if (GetParam().positionUnknown) TheDrive().Set("position_unknown", 1);
    const vh::test::BackupOutcome first = BackUpFirstWhile([&] {
        UXScsiTarget other(TheDrive().path());
        other.setInitiator("iqn.2026-01.varnhold.test:another-program");
        const vh::scsi::Cdb back = vh::scsi::Space6(vh::scsi::kSpaceBlocks, -GetParam().records);
        for (int k = 0; k < 3; ++k) {
            const vh::scsi::Reply r = other.execute(back.data(), back.size(), vh::scsi::Direction::kNone, nullptr, 0, 30000);
            if (r.delivery == vh::scsi::Delivery::kDone && r.status == 0) break;
        }
    });
    EXPECT_FALSE(first.Ok()) << "the backup reported success on a tape moved back inside its file";
    EXPECT_TRUE(MovedOrWrote("iqn.2026-01.varnhold.test:another-program")) << "the tape was not moved";
}

INSTANTIATE_TEST_SUITE_P(Moves, TapeMovedBackInAFileTest,
                         ::testing::Values(BackRow{"OneRecordPositionUnknown", 1, true},
                                           BackRow{"ThreeRecordsPositionUnknown", 3, true},
                                           BackRow{"ThreeRecordsPositionKnown", 3, false}),
                         [](const ::testing::TestParamInfo<BackRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Moves, TapeMovedUnderAJobTest,
                         ::testing::Values(MoveRow{"Rewound", false, false}, MoveRow{"MarkWritten", true, false},
                                           MoveRow{"RewoundInAnAppend", false, true},
                                           MoveRow{"MarkWrittenInAnAppend", true, true}),
                         [](const ::testing::TestParamInfo<MoveRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- tgt

class TgtJobReservationTest : public vh::test::TgtTapeMoverTest, public ::testing::WithParamInterface<Row> {};

// tgt's tape LUN refuses the reservation commands: a job with a reservation selected
// says once that the drive does not take reservations, goes on, and its backup
// restores. The per-drive lock still keeps the reader off meanwhile.
TEST_P(TgtJobReservationTest, TheRefusalIsSaidOnceAndTheLockStillKeepsTheReaderOff) {
    SelectReservation(*site, lib, GetParam().reservation);
    StreamSpec spec;
    spec.seed = 73;
    spec.archiveFiles = {301, 302};
    spec.bytesPerArchiveFile = 1536 * 1024;
    vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
    vh::test::ClearCapturedLog();
    bool met = false;
    vh::test::BackupHooks hooks;
    hooks.afterBuffer = [&](size_t sent) {
        if (sent == 3 && !met) {
            met = true;
            std::string out;
            EXPECT_EQ(1, RunDrReader("list --drive '" + LunOf(lib.tape.volumeIds[0]) + "' --media-type 1",
                                     vh::scsi::DriveLockFolder(), out))
                << out;
            EXPECT_NE(std::string::npos, out.find("is in use")) << out;
        }
        return true;
    };
    const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), spec, hooks);
    ASSERT_TRUE(met);
    ASSERT_TRUE(outcome.Ok()) << outcome.Describe();
    EXPECT_EQ(1u, vh::test::LogCount("does not take reservations")) << "said once per drive and process";
    vh::test::ExpectEveryArchiveFileRestores(Job(), spec);
}

// A LUN shared by two hosts (each with a lock folder of its own) of a target that
// refuses reservations and reports no block position: nothing keeps the other host off
// the tape, and the job cannot compare its position with the drive's. Each file's place
// is proven at its close from the beginning of the tape instead: a job whose tape the
// other host rewound fails, on the medium's first backup and on an append alike. The
// other host's reader walking the LUN while the job writes moves the tape as far as
// the two happen to meet: the job either fails or its backup and the ones before it
// restore whole; it never reports success over a tape it did not write as it counted.
struct TgtMoveRow {
    const char* name;
    bool reader;  // the other host's disaster-recovery reader lists the LUN, else it rewinds it
    bool append;
};

class TgtMovedUnderAJobTest : public vh::test::TgtTapeMoverTest, public ::testing::WithParamInterface<TgtMoveRow> {};

TEST_P(TgtMovedUnderAJobTest, TheJobFailsInsteadOfReportingSuccess) {
    const std::string otherHost = temp->path("other-host-locks");
    ::mkdir(otherHost.c_str(), 0700);
    StreamSpec earlier;
    earlier.seed = 74;
    earlier.archiveFiles = {401};
    earlier.bytesPerArchiveFile = 1024 * 1024;
    if (GetParam().append) {
        vh::test::AddArchiveFiles(*site, Job(), earlier.archiveFiles);
        const vh::test::BackupOutcome first = vh::test::RunBackup(Job(), earlier);
        ASSERT_TRUE(first.Ok()) << first.Describe();
    }
    StreamSpec spec;
    spec.seed = 75;
    spec.archiveFiles = {501, 502};
    spec.bytesPerArchiveFile = 1536 * 1024;
    vh::test::AddArchiveFiles(*site, Job(), spec.archiveFiles);
    const std::string lun = LunOf(lib.tape.volumeIds[0]);
    bool met = false;
    std::thread reader;
    vh::test::BackupHooks hooks;
    hooks.afterBuffer = [&](size_t sent) {
        if (sent == 6 && !met) {
            met = true;
            if (GetParam().reader) {
                reader = std::thread([&] {
                    std::string out;
                    RunDrReader("list --drive '" + lun + "' --media-type 1", otherHost, out);
                });
            } else {
                UXScsiTarget target(lun);
                TlTapePT tape(target);
                unsigned char sense[32];
                for (int k = 0; k < 3 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
                }
                tape.rewind();
            }
        }
        return true;
    };
    const vh::test::BackupOutcome outcome = vh::test::RunBackup(Job(), spec, hooks);
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(met) << outcome.Describe();
    if (!GetParam().reader) {
        EXPECT_FALSE(outcome.Ok()) << "the backup reported success on a tape moved under it";
        return;
    }
    if (!outcome.Ok()) return;
    vh::test::ExpectEveryArchiveFileRestores(Job(), spec);
    if (GetParam().append) vh::test::ExpectEveryArchiveFileRestores(Job(), earlier);
}

INSTANTIATE_TEST_SUITE_P(Moves, TgtMovedUnderAJobTest,
                         ::testing::Values(TgtMoveRow{"ReaderOfTheOtherHost", true, false},
                                           TgtMoveRow{"Rewound", false, false},
                                           TgtMoveRow{"ReaderOfTheOtherHostInAnAppend", true, true},
                                           TgtMoveRow{"RewoundInAnAppend", false, true}),
                         [](const ::testing::TestParamInfo<TgtMoveRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Reservations, TgtJobReservationTest,
                         ::testing::Values(Row{"Persistent", Reservation::kPersistent},
                                           Row{"Scsi2", Reservation::kScsi2}),
                         RowName);

}  // namespace
