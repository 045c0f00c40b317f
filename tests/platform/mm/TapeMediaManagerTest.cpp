// The media manager's tape services: mounts load media into drives of the pool and
// unmounts put them back, replacing the active volume loads the group's next medium,
// and the tape records of volumes and drives (cached file marks with their kind, soft
// errors, cleaning, transfers, WORM, full reasons, hardware-encrypted trailers).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/mm/MediaManager.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeSiteFixture.h"
#include "tests/support/TgtFixture.h"

namespace vh {
namespace test {
namespace {

int LastError(const TLMMbase& b) {
    int n = 0;
    char text[512];
    b.GetLastError(n, text, sizeof text);
    return n;
}

std::string MountPoint(TLMMreserveMount& m) {
    char point[1024] = {};
    EXPECT_EQ(0, m.getMntPnt(point, sizeof point));
    return point;
}

bool DriveIsEmpty(const VirtualTape& drive) {
    auto tape = drive.Open();
    unsigned char sense[32];
    tape->testUnitReady(sense, sizeof sense);
    tape->testUnitReady(sense, sizeof sense);
    return (sense[2] & 0x0F) == 0x02 && sense[12] == 0x3A;
}

class TapeMediaManagerTest : public TapeSiteFixture {
protected:
    // A read reservation of one volume.
    std::unique_ptr<TLMMreserveMount> MountForReading(int volumeId) {
        auto m = std::make_unique<TLMMreserveMount>();
        m->setContextId(kJobId);
        EXPECT_EQ(0, m->reserveMountVol(kClient, lib.tape.drivePoolId, volumeId, MM_MOUNT_FLAGS_DEFAULT))
            << LastError(*m);
        return m;
    }
};

TEST_F(TapeMediaManagerTest, MountLoadsTheMediumIntoAFreeDriveAndUnmountKeepsWhatWasWritten) {
    const int v0 = lib.tape.volumeIds[0];
    auto mount = MountActive();
    ASSERT_EQ(v0, mount->getVolumeID());
    EXPECT_EQ(lib.tape.driveIds[0], mount->getDriveID());
    EXPECT_EQ(lib.tape.drivePoolId, mount->getDrivePoolID());
    EXPECT_EQ(Drive(0).path(), MountPoint(*mount));
    EXPECT_EQ(Drive(0).path(), std::string(mount->getDriveDetails()->drivePath));
    EXPECT_EQ(v0, vh::site::TapeDrive(*site, lib.tape.driveIds[0]).loadedVolumeId);
    EXPECT_EQ(1u, ReadWholeTape(Drive(0)).size()) << "the drive holds the labelled medium";

    // A second file goes on the tape in the drive.
    {
        auto tape = Drive(0).Open();
        tape->setBlockSize(0);
        tape->rewind();
        tape->spaceForward(1);
        const std::vector<uint8_t> record(1000, 0x5A);
        tape->write(record.data(), int(record.size()));
        tape->writeFileMark();
    }
    ASSERT_EQ(0, mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
    EXPECT_EQ(0, vh::site::TapeVolume(*site, v0).driveId);
    EXPECT_TRUE(DriveIsEmpty(Drive(0)));

    // With the first drive taken by another medium, the volume comes back in the second
    // drive, with both files.
    auto other = MountForReading(lib.tape.volumeIds[1]);
    EXPECT_EQ(lib.tape.driveIds[0], other->getDriveID());
    auto again = MountForReading(v0);
    EXPECT_EQ(lib.tape.driveIds[1], again->getDriveID());
    EXPECT_EQ(Drive(1).path(), MountPoint(*again));
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(1));
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(std::vector<uint8_t>(1000, 0x5A), files[1].records.at(0));
}

TEST_F(TapeMediaManagerTest, EveryDriveTakenRefusesTheMount) {
    auto a = MountForReading(lib.tape.volumeIds[0]);
    auto b = MountForReading(lib.tape.volumeIds[1]);
    TLMMreserveMount c;
    EXPECT_EQ(-1, c.reserveMountVol(kClient, lib.tape.drivePoolId, lib.tape.volumeIds[2], MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(vh::site::kMMErrNoFreeDrive, LastError(c));
    EXPECT_EQ(0, vh::site::TapeVolume(*site, lib.tape.volumeIds[2]).driveId);
    EXPECT_EQ(nullptr, c.getDriveDetails());

    // Releasing one reservation unloads its medium and frees its drive.
    ASSERT_EQ(0, b->unmountUnreserveVol(kClient, lib.tape.drivePoolId, lib.tape.volumeIds[1], b->getReservationId(),
                                        MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(0, vh::site::TapeVolume(*site, lib.tape.volumeIds[1]).driveId);
    ASSERT_EQ(0, c.reserveMountVol(kClient, lib.tape.drivePoolId, lib.tape.volumeIds[2], MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(lib.tape.driveIds[1], c.getDriveID());
}

TEST_F(TapeMediaManagerTest, ReplaceLoadsTheGroupsNextMediumIntoTheReservationsDrive) {
    const int v0 = lib.tape.volumeIds[0], v1 = lib.tape.volumeIds[1];
    auto mount = MountActive();
    // The reservation writes in the second drive (the first one was busy when it mounted).
    ASSERT_EQ(0, mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
    auto busy = MountForReading(lib.tape.volumeIds[2]);
    ASSERT_EQ(0, mount->mountActiveVol(kClient, lib.group.mediaGroupId, MM_MOUNT_FLAGS_DEFAULT));
    const int drive = mount->getDriveID();
    ASSERT_EQ(lib.tape.driveIds[1], drive);

    ASSERT_EQ(0, mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
    ASSERT_EQ(0, mount->replaceActiveVol(lib.group.mediaGroupId, mount->getReservationId(), 0));
    EXPECT_TRUE(site->Volume(v0).full);
    EXPECT_EQ(drive, vh::site::TapeVolume(*site, v1).driveId) << "the next medium waits in the drive";

    ASSERT_EQ(0, mount->mountActiveVol(kClient, lib.group.mediaGroupId, MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(v1, mount->getVolumeID());
    EXPECT_EQ(drive, mount->getDriveID());
}

TEST_F(TapeMediaManagerTest, ExchangeSwapsTheMediaInTheDrive) {
    const int v0 = lib.tape.volumeIds[0], v1 = lib.tape.volumeIds[1];
    auto mount = MountForReading(v0);
    ASSERT_EQ(0, mount->exchangeVolReserve(v0, v1, lib.tape.drivePoolId, mount->getReservationId(), 0));
    EXPECT_EQ(0, vh::site::TapeVolume(*site, v0).driveId);
    EXPECT_EQ(lib.tape.driveIds[0], vh::site::TapeVolume(*site, v1).driveId);
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(0));
    ASSERT_EQ(1u, files.size());
    const std::string header(files[0].records.at(0).begin(), files[0].records.at(0).begin() + 100);
    EXPECT_NE(std::string::npos, header.find("VolId " + std::to_string(v1) + " \n"));
}

TEST_F(TapeMediaManagerTest, AWormMediumMakesItsDriveWormWhileLoaded) {
    vh::site::TapeMediumSpec spec;
    spec.worm = true;
    const int worm = vh::site::AddTapeMedium(*site, lib.tape, 0, spec);
    auto mount = MountForReading(worm);
    const std::string folder = Drive(0).folder();
    EXPECT_EQ("1", vh::site::TapeDriveSettings(*site, folder)["worm"]);
    ASSERT_EQ(0, mount->unmountVol(kClient, worm, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
    EXPECT_EQ(0u, vh::site::TapeDriveSettings(*site, folder).count("worm"));
    auto plain = MountForReading(lib.tape.volumeIds[0]);
    EXPECT_EQ(0u, vh::site::TapeDriveSettings(*site, folder).count("worm"));
}

TEST_F(TapeMediaManagerTest, OmlRecordAndDriveDetailsReachTheMount) {
    const int v0 = lib.tape.volumeIds[0];
    vh::site::SetTapeDriveDetailOptions(*site, lib.tape.driveIds[0], 0x8 | 0x2);
    vh::site::TapeOmlSpec drive;
    drive.flags = 0x20000;
    drive.driveSerial = "SERIAL-D1";
    vh::site::SetTapeDriveOml(*site, lib.tape.driveIds[0], drive);
    vh::site::TapeOmlSpec volume = drive;
    volume.flags = 0x20000 | 0x1000000 | 0x2000000;
    volume.keyNumbers[0] = 7;
    volume.keyNumbers[1] = 8;
    volume.keyNumbers[2] = 9;
    volume.uniqueMediaId = "UMID-0";
    vh::site::SetTapeVolumeOml(*site, v0, volume);
    site->SetMeta("oml_flags", "0x800000");

    auto mount = MountForReading(v0);
    ASSERT_NE(nullptr, mount->getOmlParams());
    const MMOmlParams& oml = *mount->getOmlParams();
    EXPECT_EQ(0x20000u | 0x1000000u | 0x2000000u, oml.flags);
    EXPECT_EQ("SERIAL-D1", oml.driveSerialNumber);
    EXPECT_EQ(7, oml.keyNumbers[0]);
    EXPECT_EQ(8, oml.keyNumbers[1]);
    EXPECT_EQ(9, oml.keyNumbers[2]);
    EXPECT_EQ("UMID-0", oml.uniqueMediaId);
    EXPECT_EQ(0xAu, mount->getDriveDetails()->detailOptions);
    EXPECT_STREQ("SERIAL-D1", mount->getDriveDetails()->serialNumber);

    // A volume without a record of its own, in a drive without one: the site's values.
    auto other = MountForReading(lib.tape.volumeIds[1]);
    EXPECT_EQ(0x800000u, other->getOmlParams()->flags);
    EXPECT_EQ("", other->getOmlParams()->driveSerialNumber);
    EXPECT_EQ(0u, other->getDriveDetails()->detailOptions);
}

TEST_F(TapeMediaManagerTest, CachedFileMarksKeepTheirKindUntilReset) {
    const int v0 = lib.tape.volumeIds[0];
    auto mount = MountActive();
    TLMMvolInfo vol(v0, nullptr);
    int64_t used = 0;
    struct Step {
        const char* what;
        int64_t mark;
        int kind;        // setFileMarker's kind; 0: resetFileMarker
        int64_t cached;
        int cachedKind;
        int64_t writePosition;  // the volume's file marker afterwards
    };
    const Step steps[] = {
        {"after a written file", 5, 1, 5, 1, 5},
        {"after a restore positioning", 3, 2, 3, 2, 5},
        {"forgotten", 0, 0, -1, 0, 5},
        {"written again", 6, 1, 6, 1, 6},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(0, s.kind == 0 ? vol.resetFileMarker(0) : vol.setFileMarker(s.mark, s.kind, used));
        const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, v0);
        EXPECT_EQ(s.cached, facts.cachedMark);
        EXPECT_EQ(s.cachedKind, facts.cachedKind);
        EXPECT_EQ(s.writePosition, site->Volume(v0).fileMarker);
        int mark = 0, kind = 0;
        ASSERT_EQ(0, mount->getNumCachedFileMarkOnVolume(mark, kind));
        EXPECT_EQ(s.cached, mark);
        EXPECT_EQ(s.cachedKind, kind);
    }
    std::vector<std::string> calls = site->VolumeCalls(v0);
    EXPECT_EQ(1, std::count(calls.begin(), calls.end(), "resetFileMarker"));

    // A disk volume keeps no cached mark.
    vh::site::DiskLibrarySpec disk;
    disk.mountPaths = {temp->path("mp1")};
    const int diskVolume = site->AddDiskLibrary(disk).volumeIds[0];
    TLMMvolInfo diskVol(diskVolume, nullptr);
    ASSERT_EQ(0, diskVol.setFileMarker(4, 1, used));
    EXPECT_EQ(0, vh::site::TapeVolume(*site, diskVolume).cachedKind);
}

TEST_F(TapeMediaManagerTest, SoftErrorsCleaningTransfersWormAndFullAreRecorded) {
    const int v0 = lib.tape.volumeIds[0];
    const int d0 = lib.tape.driveIds[0];
    auto mount = MountActive();
    TLMMvolInfo vol(v0, nullptr);
    TLMMdriveInfo drive(d0, nullptr);
    EXPECT_EQ(0, vol.incrSoftErrors(1, 5));
    EXPECT_EQ(0, vol.incrSoftErrors(6, 5));
    EXPECT_EQ(0, drive.incrNumSoftErrs(1));
    EXPECT_EQ(0, drive.incrNumSoftErrs(1));
    EXPECT_EQ(0, drive.setDriveNeedsCleaning());
    EXPECT_EQ(0, drive.updateDataTransferInfo(3, 0, 10));
    EXPECT_EQ(0, drive.updateDataTransferInfo(2, 1, 5));
    EXPECT_EQ(0, vol.setMediaWorm(2));
    EXPECT_EQ(0, vol.markFull(42008, kJobId));

    // A refused call changes nothing and leaves its error.
    site->SetFault("mm.incrSoftErrors", 790);
    EXPECT_EQ(-1, vol.incrSoftErrors(1, 5));
    EXPECT_EQ(790, LastError(vol));
    TLMMdriveInfo unknown(9999, nullptr);
    EXPECT_EQ(-1, unknown.incrNumSoftErrs(1));

    ASSERT_EQ(0, mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId(), true));
    const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*site, v0);
    EXPECT_EQ(7, v.softErrors);
    EXPECT_EQ(2, v.wormType);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(42008, v.fullReason);
    EXPECT_TRUE(v.hwEncryptedTrailers);
    const vh::site::TapeDriveFacts d = vh::site::TapeDrive(*site, d0);
    EXPECT_EQ(2, d.softErrors);
    EXPECT_TRUE(d.needsCleaning);
    EXPECT_EQ(3, d.mbWritten);
    EXPECT_EQ(2, d.mbRead);
    EXPECT_EQ(15, d.seconds);
    EXPECT_EQ(0, vh::site::TapeDrive(*site, lib.tape.driveIds[1]).softErrors);
}

TEST_F(TapeMediaManagerTest, ARefusedUnloadKeepsTheMediumMounted) {
    const int v0 = lib.tape.volumeIds[0];
    auto mount = MountActive();
    site->SetFault("mm.unloadMedium", 904);
    EXPECT_EQ(-1, mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId()));
    EXPECT_EQ(904, LastError(*mount));
    EXPECT_EQ(lib.tape.driveIds[0], vh::site::TapeVolume(*site, v0).driveId);
}

// A job's reservation of a volume, made in a process of its own, meets the next job of
// the volume as its process then stands: while that process lives the volume is in use;
// once it is gone (killed before it unmounted) the reservation holds nothing, even when
// the system has given its number to another process since, and the next job ends it.
TEST_F(TapeMediaManagerTest, AGoneJobsReservationIsEndedByTheNextJobThatMeetsIt) {
    const struct {
        const char* what;
        bool numberReused;
    } cases[] = {
        {"the job's process is gone", false},
        {"the job's process is gone and its number is another process's", true},
    };
    const int v0 = lib.tape.volumeIds[0];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The job: mounts the volume in a child, says so, waits to be let go and ends
        // without unmounting.
        int said[2], go[2];
        ASSERT_EQ(0, ::pipe(said));
        ASSERT_EQ(0, ::pipe(go));
        std::fflush(nullptr);
        const pid_t job = ::fork();
        ASSERT_GE(job, 0);
        if (job == 0) {
            ::close(said[0]);
            ::close(go[1]);
            auto m = std::make_unique<TLMMreserveMount>();
            m->setContextId(kJobId + 1);
            const char ok = m->reserveMountVol(kClient, lib.tape.drivePoolId, v0, MM_MOUNT_FLAGS_DEFAULT) == 0 ? 'y' : 'n';
            if (::write(said[1], &ok, 1) != 1) ::_exit(2);
            char any;
            while (::read(go[0], &any, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(said[1]);
        ::close(go[0]);
        char ok = 0;
        ASSERT_EQ(1, ::read(said[0], &ok, 1));
        ::close(said[0]);
        ASSERT_EQ('y', ok);

        // While the job lives, the volume is its.
        {
            TLMMreserveMount busy;
            busy.setContextId(kJobId);
            EXPECT_EQ(-1, busy.reserveMountVol(kClient, lib.tape.drivePoolId, v0, MM_MOUNT_FLAGS_DEFAULT));
            EXPECT_EQ(vh::site::kMMErrDriveInUse, LastError(busy));
        }
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(job, ::waitpid(job, &status, 0));

        // Another process under the job's number: a process of this test started after
        // the job (so at another time), whose number the job's row is given.
        pid_t other = -1;
        if (c.numberReused) {
            // A process's start time counts in clock ticks (a hundredth of a second): one
            // started within the job's tick would pass for the job itself.
            ::usleep(50 * 1000);
            other = ::fork();
            ASSERT_GE(other, 0);
            if (other == 0) {
                ::pause();
                ::_exit(0);
            }
            site->db().Exec("UPDATE reservations SET pid = ? WHERE volume_id = ? AND job_id = ?",
                            {static_cast<int64_t>(other), v0, kJobId + 1});
        }
        auto next = std::make_unique<TLMMreserveMount>();
        next->setContextId(kJobId);
        EXPECT_EQ(0, next->reserveMountVol(kClient, lib.tape.drivePoolId, v0, MM_MOUNT_FLAGS_DEFAULT))
            << LastError(*next);
        size_t left = 0;
        for (const vh::site::ReservationRecord& r : site->Reservations()) left += r.jobId == kJobId + 1 ? 1 : 0;
        EXPECT_EQ(0u, left) << "the gone job's reservation is ended";
        EXPECT_EQ(0, next->unmountUnreserveVol(kClient, lib.tape.drivePoolId, v0, next->getReservationId(),
                                               MM_MOUNT_FLAGS_DEFAULT))
            << LastError(*next);
        if (other > 0) {
            ::kill(other, SIGKILL);
            ::waitpid(other, &status, 0);
        }
    }
}

// An unmount whose medium cannot go back into its slot (the slot's folder moved away
// during the job) tells its user so, beside the error, and leaves the medium in the
// drive; the next job of the site, once the folder is back, puts it back with all that
// was written.
TEST_F(TapeMediaManagerTest, AMediumThatCannotGoBackIsToldAndPutBackByTheNextJob) {
    const int v0 = lib.tape.volumeIds[0];
    const std::string media = site->Folder() + "/tape_media";
    // The job, in a process of its own: writes a file, and unmounts while the slots'
    // folder is away.
    const ChildResult job = RunInChild([&](std::string& report) {
        std::vector<std::string> told;
        vh::site::SetTapeNoticeSink([&](const std::string& text) { told.push_back(text); });
        auto mount = std::make_unique<TLMMreserveMount>();
        mount->setContextId(kJobId);
        if (mount->mountActiveVol(kClient, lib.group.mediaGroupId, MM_MOUNT_FLAGS_DEFAULT) != 0) return 1;
        if (mount->getVolumeID() != v0) return 2;
        {
            auto tape = Drive(0).Open();
            tape->setBlockSize(0);
            tape->rewind();
            tape->spaceForward(1);
            const std::vector<uint8_t> record(1000, 0x3C);
            tape->write(record.data(), int(record.size()));
            tape->writeFileMark();
        }
        if (::rename(media.c_str(), (media + ".away").c_str()) != 0) return 3;
        const int unmounted = mount->unmountVol(kClient, v0, MM_MOUNT_FLAGS_DEFAULT, mount->getReservationId());
        if (::rename((media + ".away").c_str(), media.c_str()) != 0) return 4;
        for (const std::string& t : told) report += t + "\n";
        return unmounted == 0 ? 5 : 0;
    });
    ASSERT_TRUE(job.Ok()) << job.Describe();
    EXPECT_NE(std::string::npos, job.report.find("could not be put back into its slot " + media + "/"))
        << job.report;
    EXPECT_NE(std::string::npos, job.report.find("the next job of the site puts it back")) << job.report;
    EXPECT_EQ(lib.tape.driveIds[0], vh::site::TapeVolume(*site, v0).driveId) << "the medium stays in its drive";

    // The next job of the site, of another volume (another drive is free for it).
    auto next = MountForReading(lib.tape.volumeIds[1]);
    EXPECT_EQ(0, vh::site::TapeVolume(*site, v0).driveId) << "the next job put the medium back";
    EXPECT_TRUE(DriveIsEmpty(Drive(0)) || next->getDriveID() == lib.tape.driveIds[0]);
    ASSERT_EQ(0, next->unmountUnreserveVol(kClient, lib.tape.drivePoolId, lib.tape.volumeIds[1],
                                           next->getReservationId(), MM_MOUNT_FLAGS_DEFAULT))
        << LastError(*next);
    auto again = MountForReading(v0);
    std::vector<TapeFileImage> files = ReadWholeTape(Drive(again->getDriveID() == lib.tape.driveIds[0] ? 0 : 1));
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(std::vector<uint8_t>(1000, 0x3C), files[1].records.at(0));
}

// An iSCSI library: every medium is a tape LUN of its own on a tgt target; the mount
// hands over the medium's LUN, whichever drive of the pool it takes.
class TapeMediaManagerIscsiTest : public ::testing::Test {
protected:
    TempSite temp;
};

TEST_F(TapeMediaManagerIscsiTest, TheMountHandsOverTheMediumsLun) {
    TgtTarget::Options options;
    options.tapeSizesMb = {16, 16};
    TgtTarget tgt(temp.path("tgt"), options);
    TGT_SKIP_UNLESS_AVAILABLE(tgt);
    auto site = vh::site::Site::Current();
    ASSERT_TRUE(site);
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "IscsiLib";
    spec.library.drivePaths = {"iscsi-drive-1"};
    spec.library.blockSizeKB = 64;
    spec.media.resize(2);
    spec.media[0].devicePath = tgt.TapePath(0);
    spec.media[1].devicePath = tgt.TapePath(1);
    const vh::site::TapeSiteLibrary lib = vh::site::AddTapeSiteLibrary(*site, spec);
    ASSERT_EQ(2u, lib.tape.volumeIds.size());
    for (size_t k = 0; k < 2; ++k) {
        std::vector<TapeFileImage> files = ReadWholeTape(tgt.TapePath(k));
        ASSERT_EQ(1u, files.size()) << "the LUN holds the label";
        EXPECT_TRUE(files[0].marked);
    }

    TLMMreserveMount first;
    ASSERT_EQ(0, first.reserveMountVol("c", lib.tape.drivePoolId, lib.tape.volumeIds[1], MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(tgt.TapePath(1), MountPoint(first));
    EXPECT_EQ(tgt.TapePath(1), std::string(first.getDriveDetails()->drivePath));
    TLMMreserveMount second;
    EXPECT_EQ(-1, second.reserveMountVol("c", lib.tape.drivePoolId, lib.tape.volumeIds[0], MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(vh::site::kMMErrNoFreeDrive, LastError(second));
    ASSERT_EQ(0, first.unmountUnreserveVol("c", lib.tape.drivePoolId, lib.tape.volumeIds[1], first.getReservationId(),
                                           MM_MOUNT_FLAGS_DEFAULT));
    ASSERT_EQ(0, second.reserveMountVol("c", lib.tape.drivePoolId, lib.tape.volumeIds[0], MM_MOUNT_FLAGS_DEFAULT));
    EXPECT_EQ(tgt.TapePath(0), MountPoint(second));
}

}  // namespace
}  // namespace test
}  // namespace vh
