/*
 * The fixture resets the process-wide clock and file faults, lets the base class build the site,
 * then reserves and mounts a volume for one job and keeps its id and folder. MakeStore initialises
 * each store against that mount. A store is given the addresses of ctx and msg, so it belongs in a
 * local of the test body, which is gone before TearDown drops the mount and the message.
 */
#pragma once
// A site with one deduplicated disk library whose first volume is mounted, and store media
// objects made on it as the deduplicating mover makes them. SIStoreProbe opens the
// object's state to the tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/JobContext.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/FSPathOps.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "tests/support/DedupSiteFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MountedVolume.h"

namespace vh {
namespace test {

class SIStoreProbe : public SingleInstancer_FS {
public:
    using SingleInstancer_FS::SingleInstancer_FS;

    // These hand out references, so a test can set the store's state as well as read it.
    long long& KBRemaining() { return m_llKBRemaining; }
    long long& PhysicalBytes() { return m_llPhysicalBytes; }
    long long& VolumeUsedBytes() { return m_llVolumeUsedBytes; }
    long long& MaxDiskSpace() { return m_llMaxDiskSpaceToBeFilled; }
    bool& DiskFull() { return m_bDiskFull; }
    int& CurrentFileType() { return m_nCurrentFileType; }
    FILE* CollectFile() const { return m_pChunkCollectFile; }
    const std::string& CollectFilePath() const { return m_chunkCollect.sFile; }
    const std::string& CollectFolder() const { return m_chunkCollect.sFolder; }
    const char* VolumePath() const { return m_szPath; }
    // The returned copy is built before the guard releases the lock, so the caller can walk it
    // unlocked.
    std::list<SMountInfo> MountPathList() {
        TlCriticalSectionLock guard(&m_csMountPathCache);
        return m_mountPathCache;
    }
};

class SIMountedStore : public DedupSiteFixture {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        vh::fs::ResetAll();
        vh::fs::ClearFreeSpace();
        DedupSiteFixture::SetUp();
        ctx = _JobContext();
        ctx.jobId = kJobId;
        msg.reset(new MLMMessageInstance(kJobId));
        mount.reset(new TLMMreserveMount(msg.get()));
        mount->setContextId(kJobId);
        ASSERT_EQ(0, mount->mountActiveVol("vhclient", dedup.group.mediaGroupId, 1));
        volId = mount->getVolumeID();
        char point[1024];
        ASSERT_EQ(0, mount->getMntPnt(point, sizeof(point)));
        volumeFolder = point;
        ClearCapturedLog();
    }
    void TearDown() override {
        // Faults go first, so that one left by the test cannot hit the release of the mount.
        vh::fs::ResetAll();
        vh::fs::ClearFreeSpace();
        // The mount was built on the message's pointer and so is destroyed before it.
        mount.reset();
        msg.reset();
        DedupSiteFixture::TearDown();
        vh::clk::Reset();
    }

    // A store object on the mounted volume, initialised for writing (data mover mode 1),
    // for reading (2), or as the standalone reader (mode 16).
    std::unique_ptr<SIStoreProbe> MakeStore(int dataMoverMode = 1, int mode = 0) {
        CFSInitParams fsParams;
        fsParams.host.sPath = site->MountPath(dedup.disk.mountPathIds[0]).path;
        fsParams.llJobId = kJobId;
        std::unique_ptr<SIStoreProbe> store(new SIStoreProbe(&ctx, fsParams, true, 0));
        // ASSERT_EQ cannot be used in a function that returns a value, so a store whose Init
        // failed is still returned.
        EXPECT_EQ(0, store->Init(MediaInitParams(*mount, msg.get(), volumeFolder, "vhclient", dataMoverMode, mode),
                                 false));
        return store;
    }

    static constexpr int64_t kJobId = 1001;
    _JobContext ctx;
    std::unique_ptr<MLMMessageInstance> msg;
    std::unique_ptr<TLMMreserveMount> mount;
    int volId = 0;
    std::string volumeFolder;
};

}  // namespace test
}  // namespace vh
