// The media object factory: the media class chosen for a mount, the hooks through which
// a subclass brings its own media object, what the mount's records change in the mover
// and the media object, the media trailer at the end of a volume and the least free
// space a volume needs for one more chunk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/ndmpTape.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/MediaMover.h"
#include "tests/support/TestMedia.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MediaMover;
using vh::test::TestMedia;

namespace {

// A test medium that remembers the identity of every file created on it.
class RecordingMedia : public TestMedia {
public:
    using TestMedia::TestMedia;
    // The identity is copied before the base class creates the file, so a creation that fails is
    // recorded as well. The pointer is dereferenced unchecked and has to be non-null.
    int CreateSpecific(const MediaFSArchiveFileId_t* id) override {
        created.push_back(*id);
        return TestMedia::CreateSpecific(id);
    }
    // Writes the inherited field directly, which lets a test choose the file-mark size that
    // MinChunkFreeKb() reads from the media object.
    void SetFileMarkerSize(long long bytes) { m_llFileMarkerSize = bytes; }
    // Holds copies in call order, so a test can compare them after handleEndofMedia() has
    // returned.
    std::vector<MediaFSArchiveFileId_t> created;
};

// A mover whose media hooks can be told what to do.
class HookMover : public MediaMover {
public:
    // The type is noted before anything else, so even a refused call shows up in createHookTypes.
    // A nonzero createHookResult returns before an object is built, which leaves m_MediaObject
    // null. A zero result with bringOwnMedia false brings nothing, and the base then builds its
    // own media object for the type.
    int CreateMediaObjectSpecific(int mediaType) override {
        createHookTypes.push_back(mediaType);
        if (createHookResult != 0) return createHookResult;
        if (bringOwnMedia) {
            // The medium shares the mover's job context. own is a second pointer to the object
            // that m_MediaObject holds, kept so that tests can reach the RecordingMedia members;
            // HookMover itself does not delete it.
            own = new RecordingMedia(&m_jobContext);
            // Copied at this moment, so ownInitResult has to be set before CreateMediaObject()
            // runs.
            own->initSpecificResult = ownInitResult;
            m_MediaObject = own;
        }
        return 0;
    }
    // A null path is recorded as an empty string, because building a std::string from a null
    // pointer is undefined. A nonzero result makes the whole creation fail, positive values
    // included.
    int InitMediaObjectSpecific(const char* path) override {
        initHookPaths.push_back(path != nullptr ? path : "");
        return initHookResult;
    }
    // The failure value is deliberate: DestroyMediaObject() must still return 0, which shows that
    // the hook's result has no influence.
    int DestroyMediaObjectSpecific() override {
        ++destroyHookCalls;
        return -1;  // not looked at
    }

    // Zero stands for success in the three result fields. They have to be set before the call that
    // runs the hook.
    int createHookResult = 0;
    int initHookResult = 0;
    bool bringOwnMedia = false;
    int ownInitResult = 0;
    // Null until the creation hook has brought its own medium.
    RecordingMedia* own = nullptr;
    std::vector<int> createHookTypes;
    std::vector<std::string> initHookPaths;
    // Counts calls even when there was no media object to destroy.
    int destroyHookCalls = 0;
};

// Mount() does by hand what normally precedes the media object, so a test can call
// CreateMediaObject() or GetMountInfo() on its own. Records of the site have to be changed before
// Mount() or the creation that is to see them.
class MediaFactoryTest : public vh::test::MediaMoverTest {
protected:
    // A reader that holds a reservation of the first volume, ready for its media object.
    void Mount(MediaMover& mover) {
        // An ASSERT macro returns from the function it stands in, so this helper has to stay void.
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        volumeId = lib.volumeIds[0];
        // A result of -1 means that no reservation was made. The drive id below is taken from the
        // same reservation object, so it is meaningful after this call has succeeded.
        ASSERT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.drivePoolId, volumeId, 1));
        mover.m_nVolumeId = volumeId;
        mover.m_nDriveId = mover.m_tlmmReserveMount->getDriveID();
        mover.m_bVolumeReserved = 1;
        // Drops what Init and the reservation logged, so later log checks see messages written
        // after the mount. In tests that loop, this also keeps one round's messages from
        // satisfying the next round.
        vh::test::ClearCapturedLog();
    }
    int volumeId = 0;
};

// ---------------------------------------------------------------------------------
// The media class of a mount

TEST_F(MediaFactoryTest, DiskMountPathGetsDiskMedia) {
    // The library's volumes have media type 10001 unless a test changes it, as createHookTypes
    // shows further down.
    MediaMover mover;
    Mount(mover);
    ASSERT_EQ(0, mover.CreateMediaObject());
    ASSERT_NE(nullptr, dynamic_cast<RealMagneticFS*>(mover.m_MediaObject));
    EXPECT_TRUE(mover.m_MediaObject->isInitialized());
    // Creation fills the access path from the volume's mount point, and the media object is given
    // the same path.
    EXPECT_EQ(site->Volume(volumeId).mountPoint, mover.m_sAccessPath);
    EXPECT_STREQ(mover.m_sAccessPath.c_str(), mover.m_MediaObject->GetPath());
    // The mount path is a plain folder without protocol fields in front, so there is nothing to
    // take apart.
    EXPECT_FALSE(mover.m_mountPathInfo.bParsed);
    EXPECT_TRUE(LogContains("INFO: Created Media Object for Active VolId= " + std::to_string(volumeId) +
                            ", mountPath=" + mover.m_sAccessPath + ", read retry set to 3 "));
    EXPECT_FALSE(LogContains("Hardware Compression Status")) << "a reader is not told about compression";
    EXPECT_TRUE(mover.IsValid());
}

// The values sit at the edges of the known ranges: 9001 is just above the tape types, 10000 just
// below the disk type 10001, and 0 just below the first tape type.
TEST_F(MediaFactoryTest, EveryOtherMediaTypeFailsAsUnknownMedia) {
    // Tape drives (1 to 9000) get the tape media object (MediaFactoryTapeTest.cpp).
    for (int mediaType : {9001, 10000, 0}) {
        SCOPED_TRACE(mediaType);
        SetVolumeMediaType(lib.volumeIds[0], mediaType);
        MediaMover mover;
        Mount(mover);
        EXPECT_EQ(-1, mover.CreateMediaObject());
        EXPECT_EQ(nullptr, mover.m_MediaObject);
        // The mover keeps the specific error while CreateMediaObject() itself returns a plain -1.
        EXPECT_EQ(DM_ERR_UNKNOWN_MEDIA_TYPE, mover.getErrorCode());
        EXPECT_FALSE(mover.IsValid());
        EXPECT_TRUE(LogContains("Unable to determine the type of media"));
        EXPECT_TRUE(LogContains("**ERROR** Received Invalid MediaType = " + std::to_string(mediaType) +
                                " for Volume Id = " + std::to_string(volumeId)));
        auto causes = site->PendingCauses(kJobId);
        ASSERT_FALSE(causes.empty());
        // The last cause is looked at, so entries that earlier rounds left for the same job do not
        // matter.
        EXPECT_EQ(0x2800002A, causes.back().code);
        EXPECT_EQ(300, causes.back().type);
    }
}

// The NDMP information is given after the mount and before the creation, and it outranks the disk
// type of the volume. The test pins the class of the object and not the result of the call.
TEST_F(MediaFactoryTest, NdmpHostGetsTheNdmpTapeObjectWhateverTheType) {
    MediaMover mover;
    Mount(mover);
    mover.DiVeraviSetNDMPInformation("filer1", "a", "b");
    mover.CreateMediaObject();
    auto* ndmp = dynamic_cast<ndmp_fs_tape*>(mover.m_MediaObject);
    ASSERT_NE(nullptr, ndmp) << "even on a disk mount path";
    EXPECT_EQ(nullptr, ndmp->drive()) << "the drive is the NDMP host's";
    EXPECT_NE(DM_ERR_UNKNOWN_MEDIA_TYPE, mover.getErrorCode());
}

// Mount() is left out on purpose. After Init alone the mover's volume id is still 0, which is the
// id in the expected message, and the media manager's own error reaches the mover unchanged.
// Unlike an unknown media type, this failure adds no pending cause to the job.
TEST_F(MediaFactoryTest, MountPointThatCannotBeHadFailsWithTheMediaManagersError) {
    MediaMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_EQ(-1, mover.CreateMediaObject()) << "nothing is mounted";
    EXPECT_EQ(vh::site::kMMErrVolumeNotReserved, mover.getErrorCode());
    EXPECT_TRUE(LogContains("**ERROR** getMntPnt() Failed for Volume Id = 0"));
    EXPECT_EQ(nullptr, mover.m_MediaObject);
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
}

// A Data Server path is a list of fields split by '|'. The first selects the protocol, IP giving 4
// and ISCSI giving 2; the fourth is the host and the last the folder. In "IP|1|2|dshost|3|folder"
// that yields type 4 and host "dshost". With three fields the call fails, yet bParsed and the type
// are already set. A plain folder is no error: it leaves bParsed false and the type at -1.
TEST_F(MediaFactoryTest, DataServerMountPathIsTakenApart) {
    const std::string folder = site->MountPath(lib.mountPathIds[0]).path;
    struct Case {
        std::string path;
        int result;
        bool parsed;
        int type;
    };
    const Case cases[] = {
        {"IP|1|2|dshost|3|" + folder, 0, true, 4},
        {"ISCSI|1|2|dshost|3|" + folder, 0, true, 2},
        {"IP|1|" + folder, -1, true, 4},  // fields missing
        {folder, 0, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Changed before the mover exists, so its mount works on the new path.
        site->db().Exec("UPDATE mount_paths SET path = ? WHERE id = ?", {c.path, lib.mountPathIds[0]});
        MediaMover mover;
        Mount(mover);
        // Called directly, so the parsing is tested without building a media object.
        EXPECT_EQ(c.result, mover.GetMountInfo());
        EXPECT_EQ(c.parsed, mover.m_mountPathInfo.bParsed);
        EXPECT_EQ(c.type, mover.m_mountPathInfo.iProtocolType);
        if (c.result == 0 && c.parsed) {
            EXPECT_EQ("dshost", mover.m_mountPathInfo.sHostName);
            // The parsed path is the volume's own folder below the mount path and not the bare
            // folder stored in the record.
            EXPECT_EQ(vh::site::Site::DiskVolumeFolder(folder, volumeId), mover.m_mountPathInfo.sPath);
        }
        if (c.result != 0) {
            // The expected text ends with the path and no closing bracket, so whatever the logged
            // string has after it does not matter.
            EXPECT_TRUE(LogContains("Cannot parse Data Server mount path info from string [" + c.path));
        }
    }
}

// ---------------------------------------------------------------------------------
// Hooks of a subclass

TEST_F(MediaFactoryTest, SubclassMediaObjectIsInitialisedAndConfigured) {
    // Covers the successful route through both hooks: the creation hook supplies the object, the
    // init hook gets the access path, and then the base initialises and configures the object.
    HookMover mover;
    mover.bringOwnMedia = true;
    Mount(mover);
    mover.EnableMux(true);
    ASSERT_EQ(0, mover.CreateMediaObject());
    // Comparing whole vectors also proves that the hook ran exactly once, with the volume's type
    // 10001.
    EXPECT_EQ(std::vector<int>{10001}, mover.createHookTypes);
    EXPECT_EQ(mover.own, mover.m_MediaObject) << "no disk media of the base's own";
    EXPECT_TRUE(LogContains("Looks like it is SDM, NAS, Centera, Single Instance or Web Storage Backup."));
    EXPECT_EQ(std::vector<std::string>{mover.m_sAccessPath}, mover.initHookPaths);
    EXPECT_TRUE(mover.own->isInitialized()) << "the base initialises it";
    EXPECT_EQ(volumeId, mover.own->GetVolId());
}

// The two blocks differ in how far creation gets. A failing creation hook stops it before an
// object exists and before the init hook. A failing init hook comes after the base has built its
// disk media, but before the base initialises it.
TEST_F(MediaFactoryTest, FailingHooksFailTheCreation) {
    {
        HookMover mover;
        mover.createHookResult = 5;
        Mount(mover);
        // The hook's 5 is not passed on; the caller sees -1.
        EXPECT_EQ(-1, mover.CreateMediaObject());
        EXPECT_EQ(nullptr, mover.m_MediaObject);
        EXPECT_TRUE(mover.initHookPaths.empty());
    }
    {
        HookMover mover;
        mover.initHookResult = 1;
        Mount(mover);
        EXPECT_EQ(-1, mover.CreateMediaObject());
        EXPECT_NE(nullptr, mover.m_MediaObject) << "a media object already built stays";
        EXPECT_FALSE(mover.m_MediaObject->isInitialized());
        EXPECT_TRUE(LogContains("**ERROR** Fail to Initialise Media Object: MediaType = 10001 for Volume Id = " +
                                std::to_string(volumeId)));
    }
}

// Here both hooks succeed and the medium's own initialisation fails. The mover takes over the
// medium's last error, and the job gets a pending cause with that error converted to its event
// code. The object stays in m_MediaObject, which is why own can still be asked for its error
// afterwards.
TEST_F(MediaFactoryTest, FailedMediaInitTakesTheMediasError) {
    HookMover mover;
    mover.bringOwnMedia = true;
    mover.ownInitResult = -1;
    Mount(mover);
    EXPECT_EQ(-1, mover.CreateMediaObject());
    EXPECT_TRUE(LogContains("Media FS Init failed"));
    const int mediaError = static_cast<int>(mover.own->MediaFSGetLastError());
    EXPECT_EQ(mediaError, mover.getErrorCode());
    auto causes = site->PendingCauses(kJobId);
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(mediaError), causes.back().code);
    EXPECT_EQ(300, causes.back().type);
    EXPECT_EQ(mover.own, mover.m_MediaObject);
}

TEST_F(MediaFactoryTest, DestroyAlwaysCallsTheHook) {
    HookMover mover;
    // Called before Init and without a media object, which must be harmless and still reach the
    // hook.
    EXPECT_EQ(0, mover.DestroyMediaObject());
    EXPECT_EQ(1, mover.destroyHookCalls);
    mover.bringOwnMedia = true;
    Mount(mover);
    ASSERT_EQ(0, mover.CreateMediaObject());
    EXPECT_EQ(0, mover.DestroyMediaObject());
    EXPECT_EQ(2, mover.destroyHookCalls);
    // The pointer has to be cleared, or a later creation or teardown would find the old object.
    EXPECT_EQ(nullptr, mover.m_MediaObject);
}

// ---------------------------------------------------------------------------------
// What the mount's records change

TEST_F(MediaFactoryTest, DriveReadRetryCountReplacesTheSettingOnlyWhenItsBitIsSet) {
    // Two conditions must hold before the drive's count is used: bit 0x40000000 in the attributes
    // and a count other than zero. So 7 with the bit gives 7, while 7 without it and 0 with it
    // both leave the setting's 3.
    struct Case {
        int driveRetries;
        unsigned attributes;
        int expected;
    };
    for (const Case& c : {Case{7, 0x40000000u, 7}, Case{7, 0, 3}, Case{0, 0x40000000u, 3}}) {
        SCOPED_TRACE(c.driveRetries);
        site->db().Exec("UPDATE drives SET read_retries = ?, attributes = ? WHERE id = ?",
                        {c.driveRetries, static_cast<int64_t>(c.attributes), lib.driveId});
        MediaMover mover;
        Mount(mover);
        ASSERT_EQ(0, mover.CreateMediaObject());
        EXPECT_EQ(c.expected, mover.m_nMaxReadRetries);
        // The blank after the number is part of the check: it keeps an expected 7 from matching a
        // logged 70.
        EXPECT_TRUE(LogContains("read retry set to " + std::to_string(c.expected) + " "));
    }
}

TEST_F(MediaFactoryTest, OmlRecordGivesTheUniqueMediaIdAndReadOnlyChunks) {
    // Both records are set before either mover starts. The reader shows their effect after its
    // media object is created, the writer already after Init.
    site->SetMeta("oml_flags", "0x800000");
    site->SetMeta("unique_media_id", "UMID-0042");
    {
        MediaMover reader;
        Mount(reader);
        ASSERT_EQ(0, reader.CreateMediaObject());
        EXPECT_EQ("UMID-0042", reader.m_chunkInfo.getUniqueMediaIdString());
        EXPECT_NE(0u, reader.m_chunkInfo.getChunkFlags() & CHUNK_FLAG_READ_ONLY);
        // Also makes the check at the end conclusive: the log is not cleared in between, so the
        // compression line found there must come from the writer.
        EXPECT_FALSE(LogContains("Hardware Compression Status"));
    }
    MediaMover writer;
    // The writer is not mounted by hand; Init with Params(true) alone gets far enough to apply the
    // records and log the compression status.
    ASSERT_EQ(0, writer.Init(Params(true), nullptr));
    EXPECT_EQ("UMID-0042", writer.m_chunkInfo.getUniqueMediaIdString());
    EXPECT_NE(0u, writer.m_chunkInfo.getChunkFlags() & CHUNK_FLAG_READ_ONLY);
    EXPECT_TRUE(LogContains("Hardware Compression Status = 0"));
}

// The check needs three things: the mover's flag, mount path type 7, and a device type other than
// 41 and 60. Hence 7/40 and 7/61 are checked with the flag set, 7/41 and 7/60 are not, and 0/40 is
// not because of its mount path type.
TEST_F(MediaFactoryTest, AcceleratorChecksCloudStorageExceptForItsOwnDeviceTypes) {
    struct Case {
        int mountPathType;
        int deviceType;
        bool accelerator;
        bool checked;
    };
    const Case cases[] = {
        {7, 41, true, false}, {7, 60, true, false}, {7, 40, true, true},
        {7, 61, true, true},  {7, 40, false, false}, {0, 40, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mountPathType) + "/" + std::to_string(c.deviceType) +
                     (c.accelerator ? " accelerator" : ""));
        site->db().Exec("UPDATE mount_paths SET type = ?, device_type = ? WHERE id = ?",
                        {c.mountPathType, c.deviceType, lib.mountPathIds[0]});
        MediaMover mover;
        Mount(mover);
        // Set on the mover itself, and in time for CreateMediaObject(), which reads it.
        mover.m_bCheckCloudMountPath = c.accelerator;
        EXPECT_EQ(0, mover.CreateMediaObject()) << "the local stand-in of cloud storage is reachable";
        EXPECT_NE(nullptr, mover.m_MediaObject);
        EXPECT_EQ(c.checked, LogContains("Checking cloud storage accessibility for SA"));
    }
}

// Instead of a reservation, the caller supplies the media type and path by hand. The application
// type is set before Init. As no volume or drive is involved, both ids stay 0.
TEST_F(MediaFactoryTest, StandaloneReaderBuildsItsMediaWithoutTheMediaManager) {
    const std::string folder = site->Volume(lib.volumeIds[0]).mountPoint;
    MediaMover mover;
    mover.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_TOOL);
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    mover.DiVeraviSetMediaType(10001);
    // A modifiable copy, so that &path[0] is a plain char pointer; the string has to live through
    // the calls that use it.
    std::string path = folder;
    mover.DiVeraviSetAccessPath(&path[0]);
    EXPECT_EQ(0, mover.DiVeraviInitRestoreMedia());
    EXPECT_TRUE(LogContains(" DataMoverBase running in NON TLD MODE "));
    EXPECT_EQ(0, mover.m_nVolumeId);
    EXPECT_EQ(0, mover.m_nDriveId);
    EXPECT_NE(nullptr, dynamic_cast<RealMagneticFS*>(mover.m_MediaObject));
    EXPECT_EQ(3, mover.m_nMaxReadRetries) << "the setting's value stays";
}

// ---------------------------------------------------------------------------------
// End of media, free space for a chunk, paths

class EndOfMediaTest : public MediaFactoryTest {
protected:
    // bringOwnMedia has to be set before the creation, since the hook reads it there. The record
    // for archive file 55 gives the trailer tests known values to look for.
    void SetUp() override {
        MediaFactoryTest::SetUp();
        mover.bringOwnMedia = true;
        Mount(mover);
        ASSERT_EQ(0, mover.CreateMediaObject());
        media = mover.own;
        CDMArchFileInfo record;
        record.ArchFileId = 55;
        record.AppId = 9;
        record.ChunkSeqNumber = 4;
        ASSERT_TRUE(mover.m_chunkInfo.addArchFileInfoToMap(record));
    }
    // The mover is a member and outlives this function, so it is destroyed explicitly while the
    // fixture's site still exists. After that, media must not be used.
    void TearDown() override {
        mover.Destroy(nullptr);
        MediaFactoryTest::TearDown();
    }
    HookMover mover;
    RecordingMedia* media = nullptr;
};

// Archive file 55 selects the record made in SetUp, which supplies application 9 and chunk number
// 4. The remaining ids come from the chunk information of the mover.
TEST_F(EndOfMediaTest, MediaTrailerCarriesTheChunkAndArchiveFileIdentity) {
    EXPECT_EQ(0, mover.handleEndofMedia(55));
    ASSERT_EQ(1u, media->created.size());
    const MediaFSArchiveFileId_t& id = media->created[0];
    EXPECT_EQ(MEDIA_TRAILER, id.type);
    EXPECT_EQ(55, id.archFileId);
    EXPECT_EQ(9, id.appId);
    EXPECT_EQ(4, id.chunkSeqNo);
    EXPECT_EQ(mover.m_chunkInfo.getQuenfieldId(), id.quenfieldId);
    EXPECT_EQ(mover.m_chunkInfo.getArchGroupid(), id.archGroupId);
    EXPECT_EQ(mover.m_chunkInfo.getCopyId(), id.copyId);
    EXPECT_GE(media->files[0].bytes.size(), 1024u) << "the trailer went to the medium";
    EXPECT_TRUE(LogContains("Marking End of VolId= " + std::to_string(volumeId)));
    EXPECT_TRUE(LogContains("Successfully wrote the Media Trailer for Volume Id " + std::to_string(volumeId)));
}

TEST_F(EndOfMediaTest, TrailerThatCannotBeWrittenIsOnlyLogged) {
    // Makes the test medium refuse the file. The result stays 0 and the mover stays valid, because
    // a missing trailer does not spoil the data already written.
    media->createResult = -1;
    EXPECT_EQ(0, mover.handleEndofMedia(77)) << "an archive file without a record takes a default one";
    EXPECT_TRUE(LogContains("Failed to write the media trailer."));
    EXPECT_TRUE(LogContains("But continuing... as it won't affect the back up "));
    EXPECT_FALSE(LogContains("Successfully wrote the Media Trailer"));
    EXPECT_TRUE(mover.IsValid());
}

// The sum is two file marks, the trailer rounded up to whole volume blocks, and two more volume
// blocks. With 64 KB blocks and 32 KB marks that is 64 + 64 + 128 = 256 KB; without marks it is
// 192. With 512-byte blocks the trailer takes 12 KB and the two blocks 1 KB, giving 13. The
// reserve is twice the result.
TEST_F(EndOfMediaTest, LeastFreeSpaceForAChunk) {
    struct Case {
        unsigned long blockSize;
        long long fileMarker;
        int kb;
    };
    for (const Case& c : {Case{65536, 32768, 256}, Case{512, 0, 13}, Case{65536, 0, 192}}) {
        SCOPED_TRACE(c.blockSize);
        media->SetVolBlockSize(c.blockSize);
        media->SetFileMarkerSize(c.fileMarker);
        EXPECT_EQ(c.kb, mover.MinChunkFreeKb());
        EXPECT_EQ(2 * c.kb, mover.MinReserveKb());
    }
    // Each metadata text of the chunk counts in the trailer.
    mover.SetMetaDataString({std::string(60000, 'm')});
    media->SetVolBlockSize(65536);
    media->SetFileMarkerSize(0);
    // The 60000 characters push the trailer beyond one 64 KB block, so it takes two: 128 + 128 =
    // 256, against 192 for the same settings without the text.
    EXPECT_EQ(256, mover.MinChunkFreeKb());
}

// The mover is not even initialised. The missing object is logged, and callers still get a usable
// figure instead of an error value.
TEST(MediaFactoryObject, LeastFreeSpaceWithoutMediaIsTheDefault) {
    MediaMover mover;
    EXPECT_EQ(256, mover.MinChunkFreeKb());
    EXPECT_EQ(512, mover.MinReserveKb());
    EXPECT_TRUE(LogContains("MinChunkOverheadKb():Invalid Media object.Returning the default"));
}

// The conversion works in place, one character for one, so it needs a writable array and no extra
// room. That is why the texts are char arrays and not pointers to literals.
TEST(MediaFactoryObject, PathConvertKeepsLengthAndLeavesOtherTextAlone) {
    char drive[] = "D:\\mp\\TL_MAGNETIC\\V_3";
    const size_t length = std::strlen(drive);
    DataMoverBase::pathconvert(drive);
    EXPECT_STREQ("D:/mp/TL_MAGNETIC/V_3", drive);
    EXPECT_EQ(length, std::strlen(drive));
    char plain[] = "/mp/V_3";
    DataMoverBase::pathconvert(plain);
    EXPECT_STREQ("/mp/V_3", plain);
    char empty[] = "";
    DataMoverBase::pathconvert(empty);
    EXPECT_STREQ("", empty);
}

}  // namespace
