// The mover's questions about its mount path: cloud storage reachability with the
// week-long outage threshold and the client setting it sends, mount-path validity, the
// volume-size report to the media manager, the media type, the NAS filer name.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/NasMfs.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/TestMedia.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MoverSiteTest;
using vh::test::TestMedia;
using vh::test::TestMover;

namespace {

// Names of the two outage stamps kept under the Varnhold settings. Both hold seconds, as
// vh::clk::Now() gives them, and outlive the mover that wrote them, so an outage can be counted
// across processes.
const char* const kFirst = "nSAMountPathFirstErrorTimeStamp";
const char* const kLast = "nSAMountPathLastErrorTimeStamp";
// Seven days of 86400 seconds. The stamps are compared in seconds but vh::clk::Advance takes
// milliseconds, hence the factor 1000LL wherever a test moves the clock.
constexpr int64_t kWeek = 604800;
// Event raised for the job once the client setting has been accepted; AcceleratorEvents() picks
// events out by this code.
constexpr int kStorageAcceleratorEvent = 0x40000449;

// Media whose fill limit a test may set.
class LimitedMedia : public TestMedia {
public:
    explicit LimitedMedia(_JobContext* ctx) : TestMedia(ctx) {}
    // Writes the base class's own limit member. A limit other than 0 is one of the conditions
    // under which a volume is reported as -1 instead of being measured.
    void SetFillLimit(long long bytes) { m_llMaxDiskSpaceToBeFilled = bytes; }
};

// A mover with the media group's active volume mounted and a media object on it.
class MountPathTest : public MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        // The outage tests step to within seconds of the week, so time should move by their own
        // Advance calls and not by how long a test takes to run.
        vh::clk::SetScale(0);
        mover.reset(new TestMover());
        HoldActiveVolumeForWriting(*mover);
        // A fatal assertion inside the helper returns only from the helper. Without this check the
        // lines below would go on with a mover that has no volume.
        ASSERT_FALSE(HasFatalFailure());
        // One folder serves as the volume's mount point, the mover's access path and the media's
        // path, so a file written there is what the size measurement finds.
        volumeFolder = site->Volume(mover->m_nVolumeId).mountPoint;
        mover->m_sAccessPath = volumeFolder;
        // The raw pointer is kept for SetFillLimit() only; the mover owns the object from the
        // assignment below. A test that deletes m_MediaObject leaves this pointer dangling and
        // must not use it afterwards.
        media = new LimitedMedia(&mover->m_jobContext);
        media->SetPath(volumeFolder.c_str());
        mover->m_MediaObject = media;
    }
    // The mover goes first, while the site it talks to is still up, and takes the media object
    // with it. Faults and clock are global to the process, so without the resets they would leak
    // into the next test.
    void TearDown() override {
        mover.reset();
        vh::fs::ResetAll();
        vh::clk::Reset();
        MoverSiteTest::TearDown();
    }

    // Returns whether the setting exists, which tells an absent stamp from one whose value is 0.
    static bool Setting(const char* name, uint64_t& value) {
        TLPlatformInfo settings;
        return settings.getNumber("Varnhold", name, &value);
    }
    static bool HasSetting(const char* name) {
        uint64_t value = 0;
        return Setting(name, value);
    }
    // The assertion leaves only this helper: a failed write marks the test as failed but does not
    // stop it.
    static void SetSetting(const char* name, uint64_t value) {
        TLPlatformInfo settings;
        ASSERT_TRUE(settings.setNumber("Varnhold", name, value));
    }
    static int64_t Now() { return static_cast<int64_t>(vh::clk::Now()); }
    // Stores a known size for the volume through the media manager. Tests give 77 first: if 77 is
    // still there after a call, nothing was reported, while -1 or a measured number shows that the
    // mover wrote one.
    void GiveVolumeSize(int mb) {
        TLMMvolInfo volume(mover->m_nVolumeId, mover->m_pMessageInstance);
        std::vector<MMVolumeSize> sizes(1);
        sizes[0].volumeId = mover->m_nVolumeId;
        sizes[0].sizeMB = mb;
        ASSERT_EQ(0, volume.setVolumeSize(sizes));
    }
    // The cast makes an unknown size compare as plain -1.
    int ReportedSize() { return static_cast<int>(site->Volume(mover->m_nVolumeId).volumeSizeMB); }

    std::unique_ptr<TestMover> mover;
    LimitedMedia* media = nullptr;  // owned by the mover
    std::string volumeFolder;
};

// The same on a library whose mount path is cloud storage.
class CloudMountPathTest : public MountPathTest {
protected:
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = MountPathTest::LibrarySpec();
        // Type 7 is what switches the reachability check on, and it also keeps the volume from
        // being measured; the log of the skipped size update shows it as mountpath [7].
        spec.mountPathType = 7;
        return spec;
    }
    void SetUp() override {
        MountPathTest::SetUp();
        // The library's mount path, which the check tests and the log names, as opposed to
        // volumeFolder, the mount point of a single volume.
        mountPath = temp->path("mp1");
    }
    // Makes every existence test of the cloud mount path fail as unreachable storage.
    void CutStorage() {
        vh::fs::FsFault fault;
        fault.op = vh::fs::FsOp::Exists;
        fault.pathPart = mountPath;
        // A count of -1 keeps the fault active until RestoreStorage() removes it, so repeated
        // checks see one lasting outage.
        fault.times = -1;
        fault.errNo = EIO;
        // Only the latest fault's id is remembered. Restore before cutting again, or the earlier
        // fault can no longer be removed through RestoreStorage().
        cut = vh::fs::InjectFault(fault);
    }
    void RestoreStorage() { vh::fs::RemoveFault(cut); }
    std::vector<vh::site::EventRecord> AcceleratorEvents() {
        // A job's event list may hold other events too, so tests count only those with the
        // accelerator code.
        std::vector<vh::site::EventRecord> out;
        for (const auto& e : site->Events(kJobId))
            if (e.code == kStorageAcceleratorEvent) out.push_back(e);
        return out;
    }

    std::string mountPath;
    int cut = -1;
};

// ---------------------------------------------------------------------------------
// Cloud storage reachability

TEST_F(MountPathTest, MountPathThatIsNotCloudStorageIsNotChecked) {
    EXPECT_EQ(0, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_FALSE(LogContains("Checking cloud storage accessibility for SA"));
    EXPECT_FALSE(HasSetting(kFirst));
    EXPECT_FALSE(HasSetting(kLast));

    // Without the reservation the mover cannot tell what kind of mount path it has and answers -1.
    // The pointer is cleared because the mover still holds it and is destroyed later in TearDown.
    delete mover->m_tlmmReserveMount;
    mover->m_tlmmReserveMount = nullptr;
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
}

TEST_F(CloudMountPathTest, ReachableStorageIsFine) {
    EXPECT_EQ(0, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_TRUE(LogContains("Checking cloud storage accessibility for SA"));
    EXPECT_FALSE(HasSetting(kFirst));
    EXPECT_TRUE(site->XmlRequests().empty());
}

TEST_F(CloudMountPathTest, FirstFailureWritesBothStampsAndLaterOnesMoveOnlyTheLast) {
    CutStorage();
    const int64_t t0 = Now();
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_EQ(84100, mover->getErrorCode());
    // With the volume held for writing, the failure is left in the error code only and no event is
    // posted to the job. Read mode behaves differently, see
    // UnreachableStorageInReadModeReportsTheAccessError.
    EXPECT_TRUE(PendingCodes(kJobId).empty());
    EXPECT_TRUE(LogContains("Cloud storage is not accessible for SA for device"));
    EXPECT_TRUE(LogContains("mount path " + mountPath + " due to error"));
    uint64_t first = 0, last = 0;
    ASSERT_TRUE(Setting(kFirst, first));
    ASSERT_TRUE(Setting(kLast, last));
    EXPECT_NEAR(static_cast<double>(t0), static_cast<double>(first), 1.0);
    // The first failure writes one and the same time to both settings, so the outage starts with
    // length 0.
    EXPECT_EQ(first, last);

    // One day on: the first stamp must stay, because the week is counted from it, while the last
    // one becomes first + 86400.
    vh::clk::Advance(86400 * 1000LL);
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    uint64_t first2 = 0, last2 = 0;
    ASSERT_TRUE(Setting(kFirst, first2));
    ASSERT_TRUE(Setting(kLast, last2));
    EXPECT_EQ(first, first2);
    EXPECT_NEAR(static_cast<double>(first + 86400), static_cast<double>(last2), 1.0);
    EXPECT_TRUE(site->XmlRequests().empty());
}

TEST_F(CloudMountPathTest, OutageOfMoreThanAWeekTurnsTheStorageAcceleratorOffOnce) {
    CutStorage();
    ASSERT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    uint64_t first = 0;
    ASSERT_TRUE(Setting(kFirst, first));

    // Just within the week: nothing is sent, the last stamp moves on.
    vh::clk::Advance((kWeek - 5) * 1000LL);
    // The outage is now 604800 - 5 = 604795 seconds old. The five seconds on either side of the
    // limit absorb rounding to whole seconds.
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_TRUE(site->XmlRequests().empty());
    EXPECT_TRUE(HasSetting(kFirst));

    // Past it: the client setting goes out, the outage is forgotten.
    vh::clk::Advance(10 * 1000LL);
    // 604795 + 10 = 604805 seconds, past the limit of 604800. The check still returns -1: turning
    // the accelerator off does not make the storage reachable.
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    const std::vector<std::string> requests = site->XmlRequests();
    ASSERT_EQ(1u, requests.size());
    // The request is searched for its parts rather than compared whole, so the layout of the XML
    // may change as long as name, section, type, value and client are in it.
    for (const char* part : {"DisableStorageAccelerator", "QuenhostDB.Client", "BOOLEAN", "true", kClient})
        EXPECT_NE(std::string::npos, requests[0].find(part)) << part;
    // The log gives the age in whole days: 604805 / 86400 is cut down to 7.
    EXPECT_TRUE(LogContains("Storage accelerator is disabled for client [vhclient] due to mount path [" + mountPath +
                            "] is not accessible for more than [7] days"));
    EXPECT_TRUE(LogContains("Successfully set additional client setting [DisableStorageAccelerator] for client "
                            "[vhclient]"));
    const std::vector<vh::site::EventRecord> events = AcceleratorEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_NE(std::string::npos, events[0].args.find(kClient));
    EXPECT_NE(std::string::npos, events[0].args.find(mountPath));
    // Both stamps go once the request is accepted. Otherwise each later check would find the same
    // overdue outage and send the setting again.
    EXPECT_FALSE(HasSetting(kFirst));
    EXPECT_FALSE(HasSetting(kLast));

    // A new outage starts its own week; past it the setting is sent again, the event
    // is not raised twice in one process.
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    // With the old stamps gone, this failure counts as a first one and starts again from the
    // current time.
    EXPECT_TRUE(HasSetting(kFirst));
    vh::clk::Advance((kWeek + 10) * 1000LL);
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    // Both counts run over the whole test: two requests, one for each outage, but a single event.
    EXPECT_EQ(2u, site->XmlRequests().size());
    EXPECT_EQ(1u, AcceleratorEvents().size());
}

TEST_F(CloudMountPathTest, AnOutageRecordedByAnotherProcessCountsFromItsFirstStamp) {
    // 604800 + 259200 = 864000 seconds ago, exactly 10 days. This mover has seen no failure yet,
    // so its first check can send at once only by reading the stored stamp.
    SetSetting(kFirst, static_cast<uint64_t>(Now() - kWeek - 3 * 86400));
    SetSetting(kLast, static_cast<uint64_t>(Now() - 60));
    CutStorage();
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_EQ(1u, site->XmlRequests().size());
    EXPECT_TRUE(LogContains("is not accessible for more than [10] days"));
    EXPECT_FALSE(HasSetting(kFirst));
}

TEST_F(CloudMountPathTest, RefusedClientSettingIsSentAgainAtTheNextCheck) {
    SetSetting(kFirst, static_cast<uint64_t>(Now() - kWeek - 100));
    CutStorage();
    // The last argument is the number of calls that fail. Only the first request is refused; the
    // next one gets through without further arranging.
    site->SetFault("jm.handleXMLReq", 5, 0, 1);
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_TRUE(LogContains("Error: Failed to set additional client setting [DisableStorageAccelerator] for client "
                            "[vhclient]"));
    // A refused request keeps the first stamp, and that is what makes the next check find the
    // outage overdue and try again. The event waits for a request that succeeds.
    EXPECT_TRUE(HasSetting(kFirst));
    EXPECT_TRUE(AcceleratorEvents().empty());

    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    // The refused request is not among the recorded ones, so the count is 1 after two attempts.
    EXPECT_EQ(1u, site->XmlRequests().size());
    EXPECT_EQ(1u, AcceleratorEvents().size());
    EXPECT_FALSE(HasSetting(kFirst));
}

TEST_F(CloudMountPathTest, UnknownClientIdStopsFurtherSendsUntilANewOutage) {
    SetSetting(kFirst, static_cast<uint64_t>(Now() - kWeek - 100));
    CutStorage();
    // The client id is needed before the request can be built, so this failure comes earlier than
    // a refused request. It is also treated differently: sending is blocked rather than tried
    // again.
    site->SetFault("jm.getClientId", 5, 0, 1);
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_TRUE(LogContains("**ERROR** getClientId() call failed for client name [vhclient]"));
    // The outage goes on, but nothing more is sent in this process...
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    // The id lookup would work again by now, so the missing request shows the block and not a
    // second failure. The stamps stay, since the outage was never reported.
    EXPECT_TRUE(site->XmlRequests().empty());
    EXPECT_TRUE(HasSetting(kFirst));

    // ...until the storage was back and a new outage has lasted its week.
    RestoreStorage();
    // A reachable check ends the outage: it removes the stamps and also lifts the block on
    // sending.
    EXPECT_EQ(0, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_FALSE(HasSetting(kFirst));
    CutStorage();
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    // 604801 seconds after the new first stamp, just over the limit. A send here proves that the
    // block did not survive the recovery.
    vh::clk::Advance((kWeek + 1) * 1000LL);
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_EQ(1u, site->XmlRequests().size());
}

TEST_F(CloudMountPathTest, FirstReachableCheckOfAProcessRemovesStaleStampsOnce) {
    // Stamps this old would count as an outage of far more than a week at the next failure, so
    // leftovers have to go while the storage is known to be reachable.
    SetSetting(kFirst, 1000);
    SetSetting(kLast, 2000);
    EXPECT_EQ(0, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_FALSE(HasSetting(kFirst));
    EXPECT_FALSE(HasSetting(kLast));
    EXPECT_TRUE(LogContains("Deleting the registry [Varnhold/nSAMountPathFirstErrorTimeStamp]"));
    EXPECT_TRUE(LogContains("Deleting the registry [Varnhold/nSAMountPathLastErrorTimeStamp]"));

    // Done once: stamps that appear later are left for the process that writes them.
    SetSetting(kFirst, 3000);
    // Clearing the log lets the check below prove that no deletion was logged by the second call.
    vh::test::ClearCapturedLog();
    EXPECT_EQ(0, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_TRUE(HasSetting(kFirst));
    EXPECT_FALSE(LogContains("Deleting the registry"));
}

TEST_F(CloudMountPathTest, RecoveryAfterAnOutageRemovesItsStamps) {
    CutStorage();
    ASSERT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    ASSERT_TRUE(HasSetting(kFirst));
    RestoreStorage();
    // Here the stamps were written by this mover's own failed check, not left behind by an earlier
    // process.
    EXPECT_EQ(0, mover->CheckMPStatusAndSetClntAdnlSetting());
    EXPECT_FALSE(HasSetting(kFirst));
    EXPECT_FALSE(HasSetting(kLast));
}

TEST_F(CloudMountPathTest, UnreachableStorageInReadModeReportsTheAccessError) {
    // In read mode the failure is final for the mover: it takes another error code than 84100,
    // posts one event to the job and makes the mover invalid.
    mover->m_eMode = DM_MODE_READ;
    CutStorage();
    EXPECT_EQ(-1, mover->CheckMPStatusAndSetClntAdnlSetting());
    const int error = mover->getErrorCode();
    EXPECT_NE(0, error);
    EXPECT_NE(84100, error);
    const std::vector<int> codes = PendingCodes(kJobId);
    ASSERT_EQ(1u, codes.size());
    // The event carries the translated form of the error code, so the expected value goes through
    // the same translation.
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(error), codes[0]);
    EXPECT_FALSE(mover->IsValid());
}

TEST_F(CloudMountPathTest, CloudMountPathIsNotMeasured) {
    // With measuring switched on, the cloud mount path is the only reason left to skip.
    SetSetting("DMUpdateVolumeSizeDuringBackup", 1);
    GiveVolumeSize(77);
    EXPECT_EQ(0, mover->UpdatePhysicalBytesForMagneticVolumes());
    // The stored size is left alone here, unlike the skips in
    // VolumeSizeIsReportedUnknownUnlessItMayBeMeasured, which overwrite it with -1.
    EXPECT_EQ(77, ReportedSize());
    EXPECT_TRUE(LogContains("Will skip size update for volume [" + std::to_string(mover->m_nVolumeId) +
                            "]. Centera [0],  mountpath [7]"));
}

// ---------------------------------------------------------------------------------
// Mount-path validity

TEST_F(MountPathTest, KnownOnlineMountPathIsValidAndItsSettingsAreGiven) {
    SMountInfo info;
    const unsigned mountPathId = static_cast<unsigned>(lib.mountPathIds[0]);
    // A valid mount path must be online in the copy's list from the media manager and also have
    // settings that can be read; info is filled from those settings.
    EXPECT_TRUE(mover->IsMPIdValid(mountPathId, 2, info));
    EXPECT_EQ(mountPathId, info.iMountPathId);
    EXPECT_EQ(temp->path("mp1"), info.sMountPath);
    EXPECT_TRUE(LogContains("Got mount path list from MM. Size [1]"));
}

TEST_F(MountPathTest, InvalidMountPathsAreToldApart) {
    // A second library whose mount path no volume of the mover's copy lies on.
    vh::site::DiskLibrarySpec other;
    other.name = "OtherLib";
    other.mountPaths.push_back(temp->path("other"));
    // This gives a mount path that has settings but is missing from the list for the mover's copy.
    const vh::site::DiskLibrary otherLib = site->AddDiskLibrary(other);
    const unsigned mine = static_cast<unsigned>(lib.mountPathIds[0]);
    const unsigned foreign = static_cast<unsigned>(otherLib.mountPathIds[0]);

    struct Case {
        const char* what;
        unsigned mountPathId;
        std::function<void()> arrange;
        int error;
    };
    // Not being in the copy's list gives 68052 whether or not settings exist. 68051 means that the
    // list has the mount path but its settings cannot be read.
    const Case cases[] = {
        {"in the settings but not the copy's", foreign, [] {}, 68052},
        {"in neither", 9999, [] {}, 68052},
        {"in the copy's list but not the settings", mine,
         [&] { site->SetFault("base.getMagneticMountPathInfo", 5, 0, 1); }, 68051},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Arranged right before its own call, so the one-time fault of the last case cannot be
        // used up by an earlier one.
        c.arrange();
        SMountInfo info;
        EXPECT_FALSE(mover->IsMPIdValid(c.mountPathId, 2, info));
        EXPECT_EQ(c.error, mover->getErrorCode());
    }
    EXPECT_TRUE(LogContains("is present in QH DB but not in registry."));
    EXPECT_TRUE(LogContains("is present in VH reg. but not in QH."));
}

TEST_F(MountPathTest, OfflineMountPathIsRefusedBeforeItsSettingsAreRead) {
    const unsigned mountPathId = static_cast<unsigned>(lib.mountPathIds[0]);
    site->SetMountPathOffline(lib.mountPathIds[0], true);
    // A settings lookup would fail: it must not be asked.
    site->SetFault("base.getMagneticMountPathInfo", 5, 0, -1);
    SMountInfo info;
    EXPECT_FALSE(mover->IsMPIdValid(mountPathId, 2, info));
    EXPECT_EQ(68050, mover->getErrorCode());
    EXPECT_TRUE(LogContains("is marked offline in QH."));
    EXPECT_FALSE(LogContains("Cannot get MP info from reg."));
}

TEST_F(MountPathTest, FailedListFetchFailsEveryLaterCheckOfTheProcess) {
    const unsigned mountPathId = static_cast<unsigned>(lib.mountPathIds[0]);
    site->SetFault("mm.getMountPathListForCopy", 979, 0, 1);
    SMountInfo info;
    EXPECT_FALSE(mover->IsMPIdValid(mountPathId, 2, info));
    EXPECT_EQ(68053, mover->getErrorCode());
    EXPECT_TRUE(LogContains("Error: Cannot get mount path list from MM for copy"));

    // The media manager would answer now; it is not asked again.
    mover->setErrorCode(0);
    vh::test::ClearCapturedLog();
    EXPECT_FALSE(mover->IsMPIdValid(mountPathId, 2, info));
    EXPECT_EQ(68053, mover->getErrorCode());
    // No message about the list at all, neither a fetched size nor a new error, shows that the
    // earlier failure was remembered.
    EXPECT_FALSE(LogContains("mount path list"));
}

TEST_F(MountPathTest, EmptyListAndMissingMediaObjectFailAsUnavailable) {
    const unsigned mountPathId = static_cast<unsigned>(lib.mountPathIds[0]);
    {
        TestMover other;
        ASSERT_EQ(0, other.Init(Params(false), nullptr));
        // Set after Init(), so the mover starts up with its real copy and only the list request
        // sees the unknown one.
        other.m_uCopyId = 9999;  // a copy without volumes
        SMountInfo info;
        EXPECT_FALSE(other.IsMPIdValid(mountPathId, 2, info));
        // An empty list gives the same code as a failed fetch; only the log message tells the two
        // apart.
        EXPECT_EQ(68053, other.getErrorCode());
        EXPECT_TRUE(LogContains("Error: MP list is empty for copy [9999]"));
    }
}

TEST_F(MountPathTest, MoverWithoutMediaObjectCannotCheckSettings) {
    // Mount path settings are read through the media object. Its absence gives 68053, not the
    // 68051 of a lookup that was made and failed. The fixture's media pointer is dangling from
    // here on.
    delete mover->m_MediaObject;
    mover->m_MediaObject = nullptr;
    SMountInfo info;
    EXPECT_FALSE(mover->IsMPIdValid(static_cast<unsigned>(lib.mountPathIds[0]), 2, info));
    EXPECT_EQ(68053, mover->getErrorCode());
}

// ---------------------------------------------------------------------------------
// Volume size report

TEST_F(MountPathTest, VolumeSizeIsReportedUnknownUnlessItMayBeMeasured) {
    struct Case {
        const char* what;
        int setting;          // DMUpdateVolumeSizeDuringBackup, -1 absent
        bool dataServer;
        long long fillLimit;
    };
    // The last two cases switch the setting on and break one further condition each, so every row
    // has a single reason for the skip.
    const Case cases[] = {
        {"setting absent", -1, false, 0},
        {"setting off", 0, false, 0},
        {"data-server mount path", 1, true, 0},
        {"media with a fill limit", 1, false, 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLPlatformInfo settings;
        if (c.setting < 0) {
            settings.delRegField("~Varnhold", "DMUpdateVolumeSizeDuringBackup");
        } else {
            SetSetting("DMUpdateVolumeSizeDuringBackup", static_cast<uint64_t>(c.setting));
        }
        mover->m_mountPathInfo.bParsed = c.dataServer;
        media->SetFillLimit(c.fillLimit);
        // Given anew in each round, so the -1 below is written by this round's call and not left
        // from the one before.
        GiveVolumeSize(77);
        vh::test::ClearCapturedLog();
        EXPECT_EQ(0, mover->UpdatePhysicalBytesForMagneticVolumes());
        // A skipped measurement still sends a report: -1 replaces the old 77, and the call counts
        // as a success.
        EXPECT_EQ(-1, ReportedSize());
        EXPECT_TRUE(LogContains("Will skip size update for volume"));
        EXPECT_TRUE(LogContains("size was updated on the QH"));
    }
}

TEST_F(MountPathTest, MeasuredVolumeSizeIsReportedInWholeMegabytes) {
    SetSetting("DMUpdateVolumeSizeDuringBackup", 1);
    {
        std::ofstream out(volumeFolder + "/CHUNK_1", std::ios::binary);
        // 3 * 1048576 - 1 bytes, one short of three megabytes. The size is cut down and not
        // rounded, so 2 is reported. The stream closes at the end of this block, before the folder
        // is measured.
        const std::string bytes(3145727, 'x');
        out << bytes;
    }
    EXPECT_EQ(0, mover->UpdatePhysicalBytesForMagneticVolumes());
    EXPECT_EQ(2, ReportedSize());
    EXPECT_TRUE(LogContains("Volume [" + std::to_string(mover->m_nVolumeId) + "] has size [2]"));
}

TEST_F(MountPathTest, VolumeSizeFailures) {
    SetSetting("DMUpdateVolumeSizeDuringBackup", 1);
    GiveVolumeSize(77);

    // The folder cannot be walked.
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Walk;
    fault.pathPart = volumeFolder;
    // Fails once only, so the next call gets through the walk and reaches the media manager.
    fault.times = 1;
    vh::fs::InjectFault(fault);
    EXPECT_EQ(-1, mover->UpdatePhysicalBytesForMagneticVolumes());
    EXPECT_TRUE(LogContains("Error in walking directory [" + volumeFolder + "]"));
    // A failed walk reports nothing: the old size stays and is not replaced by -1.
    EXPECT_EQ(77, ReportedSize());

    // The media manager refuses the size.
    site->SetFault("mm.setVolumeSize", 979, 0, 1);
    EXPECT_EQ(-1, mover->UpdatePhysicalBytesForMagneticVolumes());
    EXPECT_TRUE(LogContains("Unable to set volume size in QH DB for volume [" + std::to_string(mover->m_nVolumeId) +
                            "]"));

    // Nothing to measure with.
    delete mover->m_MediaObject;
    mover->m_MediaObject = nullptr;
    EXPECT_EQ(-1, mover->UpdatePhysicalBytesForMagneticVolumes());
    EXPECT_TRUE(LogContains("DataMoverBase::UpdatePhysicalBytesForMagneticVolumes() - Error - NULL pointer"));
    // Still the size given at the start, so none of the failures changed what the media manager
    // holds.
    EXPECT_EQ(77, ReportedSize());
}

TEST_F(MountPathTest, MediaOtherThanDiskMountPathsAreNotMeasured) {
    GiveVolumeSize(77);
    mover->m_nMediaType = 1;  // a tape drive
    // The update setting is absent, which on a disk mount path would have reported -1. The
    // untouched 77 therefore comes from the media type, which is looked at first.
    EXPECT_EQ(0, mover->UpdatePhysicalBytesForMagneticVolumes());
    EXPECT_EQ(77, ReportedSize());
}

// ---------------------------------------------------------------------------------
// Media type, NAS filer name

TEST_F(MountPathTest, MediaTypeIsTheReservationsOrMinusOneWithoutIt) {
    EXPECT_EQ(vh::site::kMediaTypeDisk, mover->GetMediaType());
    // The failure counter belongs to the process, so it is reset to count just the call below.
    vh::base::ResetTlAssertFailureCount();
    delete mover->m_tlmmReserveMount;
    mover->m_tlmmReserveMount = nullptr;
    EXPECT_EQ(-1, mover->GetMediaType());
    // A missing reservation raises one assertion failure, which is counted but does not end the
    // process, and the caller gets -1.
    EXPECT_EQ(1u, vh::base::TlAssertFailureCount());
}

// Smallest concrete NAS media: the media operations are stubs that return 0, and only the filer
// name is real. The job context is null, so it serves only for calls that need none.
class FilerMedia : public NasMfs {
public:
    explicit FilerMedia(const std::string& filer) : NasMfs(nullptr) { m_sFilerName = filer; }
    int InitSpecific() override { return 0; }
    int CreateSpecific(const MediaFSArchiveFileId_t*) override { return 0; }
    int OpenSpecific(const MediaFSArchiveFileId_t*) override { return 0; }
    int CloseSpecific(long) override { return 0; }
    long WriteToMedia(const char*, long, int*) override { return 0; }
    long ReadFromMedia(char*, long) override { return 0; }
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long) override { return 0; }
    int getFreeSpaceFromMedia(unsigned long long&) override { return 0; }
    long long GetRemainingSpace() override { return 0; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
};

TEST(NasMedia, IsNasAndGivesACopyOfItsFilerName) {
    std::unique_ptr<media_fs> media(new FilerMedia("filer7"));
    // Must be fatal: the static_cast below is valid only for an object that really is a NasMfs.
    ASSERT_TRUE(media->isNAS());
    NasMfs* nas = static_cast<NasMfs*>(media.get());
    std::string name = nas->GetFilerName();
    EXPECT_EQ("filer7", name);
    // Changing the caller's string must not reach the name held by the media, so the second call
    // still gives the original.
    name += "x";
    EXPECT_EQ("filer7", nas->GetFilerName());
}

}  // namespace
