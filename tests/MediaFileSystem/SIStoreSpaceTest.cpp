// The deduplicated store's space: free space of the volume's file system, the bytes that
// may still be written under the volume's maximum, the accounting after each closed file,
// the volume's size once it is full, and the silo hooks that have nothing to do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/site/SiteDedupLibrary.h"
#include "tests/MediaFileSystem/SIMountedStoreFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Space accounting is checked by setting a store probe's fields directly, or the site's facts
// before the store is made, and then calling one method. Results show in the return value, the log
// and the calls the site's media manager recorded. Units differ: limits, used space and remaining
// space are in bytes, KBRemaining is in KB, and the minimum free space, volume size and drive
// reports are in MB. Facts and free space must be in place before MakeStore, because the set-up
// reads them.
constexpr long long kMB = 1048576;

class SIStoreSpace : public SIMountedStore {
protected:
    // The temporary stream closes at the end of the statement, so the file has its full size
    // before the next step measures it.
    void WriteFile(const std::string& path, size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'd'); }
    // A recorded call is its name followed by its arguments, so this matches by prefix. Recorded
    // order is kept, which lets a test take back() as the latest call.
    std::vector<std::string> CallsNamed(const std::string& name) {
        std::vector<std::string> out;
        for (const std::string& c : vh::site::MediaManagerCalls(*site))
            if (c.compare(0, name.size(), name) == 0) out.push_back(c);
        return out;
    }
};

TEST_F(SIStoreSpace, RemainingSpaceTable) {
    struct Case {
        const char* what;
        long long maxBytes, usedBytes, physicalBytes, freeKB;
        long long expected;
        bool markedFull;   // the two lines logged and the free figure zeroed
    };
    // With a maximum, the result is maximum less used less the file's bytes: 100 - 90 - 4 = 6 MB.
    // Free space does not cap it, as 10 KB free still gives 1 MB. When the sum reaches the
    // maximum, as 96 + 4 does, the result is 0 and the volume counts as full. With no maximum, it
    // is free space less the file, and may be negative: 2048 KB less 3 MB is -1 MB.
    const Case cases[] = {
        {"below the maximum", 100 * kMB, 90 * kMB, 4 * kMB, 1 << 30, 6 * kMB, false},
        {"the maximum bounds it, not the free space", 100 * kMB, 99 * kMB, 0, 10, 1 * kMB, false},
        {"above the maximum", 100 * kMB, 96 * kMB, 4 * kMB, 1 << 30, 0, true},
        {"at the maximum", 100 * kMB, 50 * kMB, 50 * kMB, 1 << 30, 0, true},
        {"no maximum: free space less the file", 0, 90 * kMB, 1 * kMB, 2048, 1 * kMB, false},
        {"no maximum: the file is larger than the free space", 0, 0, 3 * kMB, 2048, -1 * kMB, false},
        {"no maximum and under 1 KB free", 0, 0, 0, 0, 0, false},
    };
    std::unique_ptr<SIStoreProbe> store = MakeStore(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCapturedLog();
        store->MaxDiskSpace() = c.maxBytes;
        store->VolumeUsedBytes() = c.usedBytes;
        store->PhysicalBytes() = c.physicalBytes;
        // This must be set again for every case, since a full one zeroes it in the shared store.
        store->KBRemaining() = c.freeKB;
        EXPECT_EQ(c.expected, store->GetRemainingSpace());
        // The logged figure is the used bytes alone, without the open file: 50 MB in the case
        // where 50 + 50 reaches the maximum.
        const std::string occupied = "Current space on disk occupied by meridel " + std::to_string(c.usedBytes) +
                                     " , maximum disk space allocated for meridel is " + std::to_string(c.maxBytes);
        EXPECT_EQ(c.markedFull, LogContains(occupied));
        EXPECT_EQ(c.markedFull, LogContains("The current disk space occupied by meridel is more than the allocated.. "
                                            "so will be marking the disk full"));
        EXPECT_EQ(c.markedFull ? 0 : c.freeKB, store->KBRemaining());
    }
}

TEST_F(SIStoreSpace, MaximumComesFromTheMediaManagersFacts) {
    // Both limits are stored in MB. The store turns the maximum into bytes but keeps the minimum
    // in MB, so 100 becomes 104857600 and 7 stays 7.
    site->db().Exec("UPDATE dedup_libraries SET max_space_mb = 100, min_space_mb = 7");
    ASSERT_EQ(0, mount->reserveMountVol("vhclient", 0, volId, 1));
    std::unique_ptr<SIStoreProbe> store = MakeStore(1);
    EXPECT_EQ(100 * kMB, store->MaxDiskSpace());
    EXPECT_EQ(7, store->GetMinFreeSpaceMB());
}

TEST_F(SIStoreSpace, FreeSpaceOfTheVolumesFileSystem) {
    vh::fs::SetFreeSpace(volumeFolder, 123456789);
    std::unique_ptr<SIStoreProbe> store = MakeStore(1);
    // The division drops the remainder, giving 120563 KB, while the direct query below returns the
    // exact byte count.
    EXPECT_EQ(123456789 / 1024, store->KBRemaining());  // the set-up asked once
    unsigned long long free = 7;
    EXPECT_EQ(0, store->getFreeSpaceFromMedia(free));
    EXPECT_EQ(123456789ULL, free);
}

// A failed query is logged with its path and gives -1 when the chunk is to blame (the
// mount path answers a probe) and -2 when the storage is (the probe fails too).
TEST_F(SIStoreSpace, FailedFreeSpaceQuerySaysWhoIsToBlame) {
    struct Case {
        vh::fs::FsOp op;
        int expected;
    };
    const Case cases[] = {{vh::fs::FsOp::Space, -1}, {vh::fs::FsOp::Any, -2}};
    // The store is made before the fault is set, because its set-up also asks for the free space.
    std::unique_ptr<SIStoreProbe> store = MakeStore(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ClearCapturedLog();
        vh::fs::FsFault f;
        f.op = c.op;
        // The fault names the mount path rather than the volume folder, so that it can also hit
        // the probe of the mount path.
        f.pathPart = site->MountPath(dedup.disk.mountPathIds[0]).path;
        // The fault must not run out after the first hit, or the probe that follows the failed
        // query would succeed in both cases.
        f.times = -1;
        f.errNo = EIO;
        const int id = vh::fs::InjectFault(f);
        unsigned long long free = 7;
        EXPECT_EQ(c.expected, store->getFreeSpaceFromMedia(free));
        // A failure overwrites the caller's 7 with 0, so a stale figure cannot pass for free
        // space.
        EXPECT_EQ(0ULL, free);
        EXPECT_NE(0, store->MediaFSGetLastError());
        EXPECT_TRUE(LogContains("SingleInstancer_FS::getFreeSpaceFromMedia: Cannot get free space on path [" +
                                volumeFolder + "], error="));
        vh::fs::RemoveFault(id);
    }
}

// After the volume was marked full, every closed file makes the object measure the
// volume folder and report its size once; before that, never.
TEST_F(SIStoreSpace, VolumeSizeIsReportedOnceAfterTheVolumeWasMarkedFull) {
    // The folder holds 3 MB while the object's own count is 2 MB, so a reported size of 3 shows
    // that the folder was measured.
    WriteFile(volumeFolder + "/CHUNKMAP_TRAILER_5", 3 * kMB);
    std::unique_ptr<SIStoreProbe> store = MakeStore(1);
    store->CurrentFileType() = ARCHIVE_CHUNK;
    store->PhysicalBytes() = 2 * kMB;
    ASSERT_EQ(0, store->UpdateNumPhysicalBytes(4));
    EXPECT_THAT(site->VolumeCalls(volId), ElementsAre("incrNumPhysicalBytes"));
    EXPECT_EQ(-1, site->Volume(volId).volumeSizeMB);

    store->DiskFull() = true;
    ASSERT_EQ(0, store->UpdateNumPhysicalBytes(4));
    // The size is reported before the bytes are added, within the same close.
    EXPECT_THAT(site->VolumeCalls(volId), ElementsAre("incrNumPhysicalBytes", "setVolumeSize", "incrNumPhysicalBytes"));
    EXPECT_EQ(3, site->Volume(volId).volumeSizeMB);
    EXPECT_THAT(CallsNamed("setVolumeSize"), ElementsAre("setVolumeSize volume=" + std::to_string(volId) + " mb=3"));
    // Two closes of 2 MB make 4 MB; the third below brings it to 6 MB although its size report
    // fails.
    EXPECT_EQ(4 * kMB, site->Volume(volId).physicalBytes);

    // A failed report is logged; the close's accounting goes on.
    site->SetFault("mm.setVolumeSize", 979);
    ClearCapturedLog();
    ASSERT_EQ(0, store->UpdateNumPhysicalBytes(4));
    EXPECT_TRUE(LogContains("SingleInstancer_FS::updateVolumeSize:Unable to set volume size for volume [" +
                            std::to_string(volId) + "]"));
    EXPECT_EQ(6 * kMB, site->Volume(volId).physicalBytes);
}

TEST_F(SIStoreSpace, ChunkMapTrailersCountInTheDrivesTotalsOnlyWhenAskedTo) {
    struct Case {
        int fileType;
        bool skipCheck;
        bool driveCounted;
    };
    const Case cases[] = {
        {ARCHIVE_CHUNK, false, true},
        {ARCHIVE_CHUNK_MAP_TRAILER, false, false},
        {ARCHIVE_CHUNK_MAP_TRAILER, true, true},
    };
    std::unique_ptr<SIStoreProbe> store = MakeStore(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileType * 10 + c.skipCheck);
        // The cases share one site whose call list keeps growing, so the check compares counts
        // before and after.
        const size_t before = CallsNamed("updateDataTransferInfo").size();
        const int64_t bytesBefore = site->Volume(volId).physicalBytes;
        store->CurrentFileType() = c.fileType;
        store->SetCMTDriveHistorySkipCheck(c.skipCheck);
        // The extra 17 bytes tell the two reports apart: the volume gets the exact bytes, the
        // drive gets whole megabytes, mb=5.
        store->PhysicalBytes() = 5 * kMB + 17;
        ASSERT_EQ(0, store->UpdateNumPhysicalBytes(9));
        EXPECT_EQ(bytesBefore + 5 * kMB + 17, site->Volume(volId).physicalBytes);
        const std::vector<std::string> drive = CallsNamed("updateDataTransferInfo");
        ASSERT_EQ(before + (c.driveCounted ? 1 : 0), drive.size());
        if (c.driveCounted) {
            EXPECT_THAT(drive.back(), HasSubstr(" mb=5 read=0 seconds=9"));
        }
    }
}

// The standalone reader works without the management services: nothing reaches the
// media manager, whatever state the object is in.
TEST_F(SIStoreSpace, StandaloneReaderMakesNoMediaManagerCall) {
    // A full disk and a chunk file are the state in which a mounted store makes both volume calls,
    // so silence here comes from the standalone mode.
    std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
    store->DiskFull() = true;
    store->CurrentFileType() = ARCHIVE_CHUNK;
    store->PhysicalBytes() = 3 * kMB;
    EXPECT_EQ(0, store->UpdateNumPhysicalBytes(2));
    EXPECT_THAT(site->VolumeCalls(volId), IsEmpty());
    EXPECT_THAT(vh::site::MediaManagerCalls(*site), IsEmpty());
}

TEST_F(SIStoreSpace, SiloHooksHaveNothingToDo) {
    std::unique_ptr<SIStoreProbe> store = MakeStore(2);
    unsigned int out1 = 11, out2 = 22;
    // The hook reports success with 1 and leaves both outputs at their preset 11 and 22.
    EXPECT_EQ(1, store->CheckAndRecallVolumeFromTape("p", 1, volId, 2, 3, out1, out2, nullptr, true));
    EXPECT_EQ(11u, out1);
    EXPECT_EQ(22u, out2);
    EXPECT_EQ(1, store->RecallVolumeFromTape("p", 1, volId, 2, 3, false));
    EXPECT_EQ(1, store->ReleaseSiloVolResourceLock(volId, true, false));
    EXPECT_FALSE(store->IsTapeSI());
    EXPECT_FALSE(store->IsSiloRetrievalFailure());
    EXPECT_FALSE(LogContains("not available"));

    EXPECT_TRUE(store->QuerySILOVolumeInfoFromQH(volId, 2, 3));
    EXPECT_TRUE(store->QuerySILOVolumeInfoFromQH(volId, 2, 3));  // the reply is reused
    // The arguments are the same as before, yet this third query goes out again and meets the
    // fault, so the reused reply does not hide a later failure.
    site->SetFault("mm.getSiloVolInfoReq", 4242);
    EXPECT_FALSE(store->QuerySILOVolumeInfoFromQH(volId, 2, 3));
    EXPECT_TRUE(LogContains("Failed to query QH to get information about volume [" + std::to_string(volId) +
                            "], quenfieldId [2], mountPathId [3]"));
    // Three queries made two requests: the second was answered from the first one's reply.
    EXPECT_EQ(2u, CallsNamed("getSiloVolInfoReq").size());
}

}  // namespace
}  // namespace test
}  // namespace vh
