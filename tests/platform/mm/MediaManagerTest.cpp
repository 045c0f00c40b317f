/*
 * Runs the media manager's handles against a site with a disk library and compares what they
 * report with what the site recorded. A mount leaves the volume, drive pool, mount path and
 * reservation in the handle, and later unmount, replace and exchange calls take those ids back, so
 * the order of calls matters. Most failures return -1 and keep the code as the handle's last
 * error. The closing test needs no site and checks how error numbers of several origins become
 * media manager numbers.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/util/KoError.h"
#include "tests/support/SiteFixture.h"

class MediaManagerTest : public vh::test::SiteFixture {
protected:
    // Fetches a handle's last error number and drops the text. The answer is 0 if GetLastError
    // writes no number.
    int lastError(const TLMMbase& b) {
        int n = 0;
        char text[2048];
        b.GetLastError(n, text, sizeof(text));
        return n;
    }
};

TEST_F(MediaManagerTest, MountActiveVolumeGivesTheVolumeFolder) {
    // Declared before rm and so destroyed after it, which keeps the pointer given to rm valid for
    // as long as rm exists.
    MLMMessageInstance msg(kJobId);
    ASSERT_EQ(0, msg.Init(2));
    TLMMreserveMount rm(&msg);
    // Has to come before the mount, because the reservation made there records this value.
    rm.setRCID(3);
    ASSERT_NE(-1, rm.mountActiveVol(kClient, group.mediaGroupId, 1));
    EXPECT_EQ(lib.volumeIds[0], rm.getVolumeID());
    EXPECT_EQ(vh::site::kMediaTypeDisk, rm.getMedType());
    EXPECT_EQ(64, rm.getBlockSizeKB());
    EXPECT_EQ(lib.drivePoolId, rm.getDrivePoolID());
    EXPECT_EQ(lib.mountPathIds[0], rm.getMountPathId());
    EXPECT_TRUE(rm.isCurVolReserved());
    EXPECT_GT(rm.getReservationId(), 0);
    char point[1024];
    ASSERT_EQ(0, rm.getMntPnt(point, sizeof(point)));
    // The mount point is the mount path's folder, then TL_MAGNETIC, then V_ with the volume id,
    // and the folder must exist once the mount returns.
    EXPECT_EQ(temp->path("mp1") + "/TL_MAGNETIC/V_" + std::to_string(lib.volumeIds[0]), point);
    EXPECT_TRUE(std::filesystem::is_directory(point));
    ASSERT_NE(nullptr, rm.getMediaInfoForDM());
    // The same block size in two units: 64 KB from the getter, 65536 bytes in the media
    // information.
    EXPECT_EQ(64 * 1024, rm.getMediaInfoForDM()->blockSize);

    auto resv = site->Reservations();
    ASSERT_EQ(1u, resv.size());
    EXPECT_EQ(3, resv[0].rcid);
    EXPECT_EQ(lib.volumeIds[0], resv[0].volumeId);

    // The getters are evaluated before the call runs, so it still gets the mounted ids. Afterwards
    // the handle has no reservation and its drive pool is -1.
    ASSERT_EQ(0, rm.unmountUnreserveVol(kClient, rm.getDrivePoolID(), rm.getVolumeID(), rm.getReservationId(), 1));
    EXPECT_TRUE(site->Reservations().empty());
    EXPECT_FALSE(rm.isCurVolReserved());
    EXPECT_EQ(-1, rm.getDrivePoolID());
}

TEST_F(MediaManagerTest, ReplaceActiveVolumeSpansAndEndsWithNoSpareMedia) {
    TLMMreserveMount rm(nullptr);
    ASSERT_NE(-1, rm.mountActiveVol(kClient, group.mediaGroupId, 1));
    ASSERT_EQ(0, rm.unmountVol(kClient, rm.getVolumeID(), 1, rm.getReservationId()));
    // Marks the current volume full and keeps the reservation. The next mount of the same media
    // group then lands on the second volume.
    ASSERT_EQ(0, rm.replaceActiveVol(group.mediaGroupId, rm.getReservationId(), 0));
    EXPECT_TRUE(site->Volume(lib.volumeIds[0]).full);
    ASSERT_NE(-1, rm.mountActiveVol(kClient, group.mediaGroupId, 1));
    EXPECT_EQ(lib.volumeIds[1], rm.getVolumeID());
    EXPECT_EQ(1u, site->Reservations().size());  // the same reservation moved on

    // There is no third volume to move to. The call must fail before it marks the second one full,
    // or the group would lose its last writable volume.
    EXPECT_EQ(-1, rm.replaceActiveVol(group.mediaGroupId, rm.getReservationId(), 0));
    EXPECT_EQ(vh::site::kMMErrNoSpareMedia, lastError(rm));
    EXPECT_FALSE(site->Volume(lib.volumeIds[1]).full);  // the last volume stays usable

    // With both volumes full even a new handle finds nothing to write to, so the error comes from
    // the library's state and not from the first handle's history.
    site->SetVolumeFull(lib.volumeIds[1], true, 42001);
    TLMMreserveMount other(nullptr);
    EXPECT_EQ(-1, other.mountActiveVol(kClient, group.mediaGroupId, 1));
    EXPECT_EQ(vh::site::kMMErrNoSpareMedia, lastError(other));
}

TEST_F(MediaManagerTest, ReadMountsExchangeAndPlainMount) {
    TLMMreserveMount rm(nullptr);
    ASSERT_EQ(0, rm.reserveMountVol(kClient, 0, lib.volumeIds[1], 1));
    EXPECT_EQ(lib.volumeIds[1], rm.getVolumeID());
    // Moves the reservation from the first id to the second and gives it the new RCID 8.
    ASSERT_EQ(0, rm.exchangeVolReserve(lib.volumeIds[1], lib.volumeIds[0], 0, rm.getReservationId(), 8));
    EXPECT_EQ(lib.volumeIds[0], rm.getVolumeID());
    EXPECT_EQ(8, rm.getRcId());
    // The same exchange again fails: the reservation now holds volumeIds[0], so volumeIds[1] is no
    // longer there to give up.
    EXPECT_EQ(-1, rm.exchangeVolReserve(lib.volumeIds[1], lib.volumeIds[0], 0, rm.getReservationId(), 8));
    EXPECT_EQ(vh::site::kMMErrVolumeNotReserved, lastError(rm));
    EXPECT_EQ(-1, rm.reserveMountVol(kClient, 0, 9999, 1));
    TLMMreserveMount plain(nullptr);
    // mountVol takes no reservation, so the handle must not claim one.
    ASSERT_EQ(0, plain.mountVol(kClient, lib.volumeIds[1], 1));
    EXPECT_FALSE(plain.isCurVolReserved());
}

TEST_F(MediaManagerTest, OfflineMountPathIsSkippedAndRefused) {
    // Offline shows up in two ways. Choosing an active volume passes over the path and ends with
    // no spare media, while asking for a volume by its id names the offline path as the cause.
    site->SetMountPathOffline(lib.mountPathIds[0], true);
    TLMMreserveMount rm(nullptr);
    EXPECT_EQ(-1, rm.mountActiveVol(kClient, group.mediaGroupId, 1));
    EXPECT_EQ(vh::site::kMMErrNoSpareMedia, lastError(rm));
    EXPECT_EQ(-1, rm.reserveMountVol(kClient, 0, lib.volumeIds[0], 1));
    EXPECT_EQ(vh::site::kMMErrMountPathOffline, lastError(rm));
}

TEST_F(MediaManagerTest, VolumeAccountingIsRecorded) {
    TLMMvolInfo vol(lib.volumeIds[0], nullptr);
    ASSERT_EQ(0, vol.incrNumLogicalBytes(900));
    // The second argument is free space in bytes, and the record keeps megabytes: 5 * 1048576
    // becomes 5.
    ASSERT_EQ(0, vol.incrNumPhysicalBytes(1000, 5 * 1048576));
    // Starts at -1 to show that it is written. The answer is the physical count of 1000, not the
    // logical 900.
    int64_t used = -1;
    ASSERT_EQ(0, vol.setFileMarker(2, 1, used));
    EXPECT_EQ(1000, used);
    ASSERT_EQ(0, vol.setWriteTime(3, 4));
    ASSERT_EQ(0, vol.incrNumFiles(2));
    ASSERT_EQ(0, vol.setVolumeSize({{lib.volumeIds[0], 12}}));
    ASSERT_EQ(0, vol.markFull(42001, kJobId));
    vh::site::VolumeRecord v = site->Volume(lib.volumeIds[0]);
    EXPECT_EQ(2, v.numFiles);
    EXPECT_EQ(2, v.fileMarker);
    EXPECT_EQ(900, v.logicalBytes);
    EXPECT_EQ(1000, v.physicalBytes);
    EXPECT_EQ(5, v.freeMB);
    EXPECT_EQ(3, v.writeTime);
    EXPECT_EQ(4, v.streamId);
    EXPECT_EQ(12, v.volumeSizeMB);
    EXPECT_TRUE(v.full);
    EXPECT_EQ(42001, v.fullReason);
    EXPECT_GT(vol.getMediaID(), 0);
    TLMMmedInfo med(nullptr);
    ASSERT_EQ(0, med.setMediaId(vol.getMediaID()));
    ASSERT_NE(nullptr, med.getBarCode());

    // Making a handle for an unknown volume raises nothing; the failure appears at the first call
    // that needs the volume.
    TLMMvolInfo missing(9999, nullptr);
    EXPECT_EQ(-1, missing.incrNumFiles(1));
}

TEST_F(MediaManagerTest, InjectedFaultsBecomeTheLastError) {
    struct Case {
        const char* op;
        int code;
    } cases[] = {{"mm.mountActiveVol", 20005}, {"mm.incrNumFiles", 30045}, {"mm.markFull", 979}};
    for (const Case& c : cases) {
        site->SetFault(c.op, c.code, 0, 1);
        // Fresh handles in each round keep the last error of one case from satisfying the next.
        TLMMreserveMount rm(nullptr);
        TLMMvolInfo vol(lib.volumeIds[0], nullptr);
        std::string op = c.op;
        // The last branch catches every other name, so a new row in the table needs its own branch
        // here and in the lastError choice below.
        int rc = op == "mm.mountActiveVol" ? rm.mountActiveVol(kClient, group.mediaGroupId, 1)
                 : op == "mm.incrNumFiles" ? vol.incrNumFiles(1)
                                           : vol.markFull(42001, 0);
        EXPECT_EQ(-1, rc) << c.op;
        EXPECT_EQ(c.code, op == "mm.mountActiveVol" ? lastError(rm) : lastError(vol)) << c.op;
    }
    MLMMessageInstance msg(1);
    site->SetFault("mm.MLMMessageInstance.Init", 30005, 0, 1);
    // Init returns the injected code directly, unlike the handle calls above, which return -1.
    EXPECT_EQ(30005, msg.Init(2));
}

TEST_F(MediaManagerTest, RetryAdviceIsFalseUnlessConfigured) {
    TLMMreserveMount rm(nullptr);
    EXPECT_FALSE(rm.shouldBackupRetryOnError(20005));
    EXPECT_FALSE(rm.shouldApplicationRetryOnError(20005));
    // Advice for backups and for applications is kept apart: this turns on the backup answer only,
    // and the same call with false at the end withdraws it.
    site->SetRetryAdvice(true, 20005, true);
    EXPECT_TRUE(rm.shouldBackupRetryOnError(20005));
    EXPECT_FALSE(rm.shouldApplicationRetryOnError(20005));
    site->SetRetryAdvice(true, 20005, false);
    EXPECT_FALSE(rm.shouldBackupRetryOnError(20005));
}

TEST_F(MediaManagerTest, ReservationValidityAnswersPerReservation) {
    TLMMreserveMount a(nullptr), b(nullptr);
    ASSERT_NE(-1, a.mountActiveVol(kClient, group.mediaGroupId, 1));
    ASSERT_EQ(0, b.reserveMountVol(kClient, 0, lib.volumeIds[1], 1));
    site->SetReservationValid(b.getReservationId(), false);
    // One reservation is valid, one was marked invalid and one does not exist. The last two both
    // answer 0, and the call itself still succeeds.
    MMRCIdAndResvIdInfo req[3] = {{0, a.getReservationId()}, {0, b.getReservationId()}, {0, 9999}};
    // The call allocates the array and the caller owns it, so it must be released with delete[].
    // Its rows follow the order of the request.
    MMRCIdAndResvIdIsValidInfo* reply = nullptr;
    ASSERT_EQ(0, a.isReservationValidForResvOrRCIDList(req, 3, reply));
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(1, reply[0].isValid);
    EXPECT_EQ(0, reply[1].isValid);
    EXPECT_EQ(0, reply[2].isValid);
    EXPECT_EQ(b.getReservationId(), reply[1].resvId);
    delete[] reply;
}

TEST_F(MediaManagerTest, FreeSpaceFollowsTheMountPathCapacity) {
    site->SetMountPathCapacity(lib.mountPathIds[0], 60 * 1048576);
    TLMMreserveMount rm(nullptr);
    ASSERT_NE(-1, rm.mountActiveVol(kClient, group.mediaGroupId, 1));
    // Capacity is set in bytes and read in KB: 60 * 1048576 bytes are 61440 KB.
    EXPECT_EQ(60 * 1024, rm.getFreeBytesKB());
}

TEST_F(MediaManagerTest, HostAttributesAndMountPathLists) {
    TLMMvarnholdInfo none(kClient, nullptr);
    EXPECT_EQ(-1, none.getHostAttribute());
    site->SetHostAttribute(kClient, 0x200);
    TLMMvarnholdInfo info(kClient, nullptr);
    EXPECT_EQ(0x200, info.getHostAttribute());

    TLMMmountPath mp(nullptr);
    std::vector<MMMountPathStatusInfo> list;
    ASSERT_EQ(0, mp.getMountPathListForCopy(static_cast<uint32_t>(group.copyId), list));
    ASSERT_EQ(1u, list.size());
    EXPECT_FALSE(list[0].offline);
    ASSERT_EQ(0, mp.setMountPathOfflineByVolume(lib.volumeIds[0], true, 1));
    // The list is a copy taken at the time of the call, so it must be fetched again to show the
    // change.
    ASSERT_EQ(0, mp.getMountPathListForCopy(static_cast<uint32_t>(group.copyId), list));
    EXPECT_TRUE(list[0].offline);
}

TEST(MMS2BaseErrorTest, OneTableForErrnoWin32AndUtilityErrors) {
    struct Case {
        int err, mm;
    } errnos[] = {{ENOSPC, 767}, {EDQUOT, 767}, {EACCES, 996}, {EPERM, 996}, {ENOENT, 993},
                  {ENOTDIR, 993}, {EIO, 979},   {ENOMEM, 104}, {0, 0},        {EBADF, 994}};
    // Several errno values share one number, such as ENOSPC and EDQUOT with 767, and 0 stays 0.
    for (const Case& c : errnos) EXPECT_EQ(c.mm, MMS2BaseError::ConvertToMMError(c.err)) << c.err;
    // A wrapped error converts like the plain one: ENOSPC gives 767 again, and Win32 error 5,
    // access denied, gives 996 like EACCES. A media manager number passes through unchanged.
    EXPECT_EQ(767, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOSPC)));
    EXPECT_EQ(996, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 5)));
    EXPECT_EQ(1204, MMS2BaseError::ConvertToMMError(FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 1204)));
    EXPECT_EQ(0, MMS2BaseError::ConvertToMMError(CKoError::Success()));
    // 469 is 0x1D5, placed in the low digits under 0x3E000000. Zero gets no such prefix and stays
    // 0.
    EXPECT_EQ(0x3E0001D5, MMS2BaseError::getEvEventErrorCodeID(469));
    EXPECT_EQ(0, MMS2BaseError::getEvEventErrorCodeID(0));
    EXPECT_TRUE(MMS2BaseError::IsErrorBadDataOnMedia(1204, false));
    // 1208 counts as bad data only when the second argument is true, whereas 1204 counts even when
    // it is false.
    EXPECT_TRUE(MMS2BaseError::IsErrorBadDataOnMedia(1208, true));
    EXPECT_FALSE(MMS2BaseError::IsErrorBadDataOnMedia(1208, false));
    EXPECT_FALSE(MMS2BaseError::IsErrorBadDataOnMedia(767, true));
    EXPECT_NE(nullptr, MMS2BaseError::getAdvise(767));
    EXPECT_EQ(nullptr, MMS2BaseError::getAdvise(12345));

    MMS2BaseError e;
    std::string longText(5000, 'x');
    e.setErrorString(longText.c_str());
    // The 5000 characters are cut to 2047, and the result is still terminated.
    EXPECT_EQ(2047u, std::strlen(e.getErrorString()));
}
