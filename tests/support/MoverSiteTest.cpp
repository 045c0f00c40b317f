/*
 * Assembles a data mover step by step without its Init, for writing or reading, and derives media
 * parameters from the result. Order matters: the reservation handle needs the message instance,
 * and a writer's volume id exists only after the mount. MediaParamsOf reads what WireByHand set.
 */
#include "tests/support/MoverSiteTest.h"

#include "platform/am/ArchiveManagerDS.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/MountedVolume.h"

namespace vh {
namespace test {

void MoverSiteTest::WireByHand(TestMover& m, bool writeMode, int readVolumeId) {
    m.m_jobContext.jobId = kJobId;
    m.m_eMode = writeMode ? DM_MODE_WRITE : DM_MODE_READ;
    m.m_nMediaGroupId = group.mediaGroupId;
    m.m_uCopyId = group.copyId;
    m.m_sVarnholdClientName = kClient;
    m.m_pMessageInstance = new MLMMessageInstance(kJobId);
    // A failed ASSERT only returns from this function, leaving the mover half wired; the caller
    // has to check for a fatal failure.
    ASSERT_EQ(0, m.m_pMessageInstance->Init(2));
    m.m_tlmmReserveMount = new TLMMreserveMount(m.m_pMessageInstance);
    m.m_tlmmReserveMount->setContextId(kJobId);
    if (writeMode) {
        ASSERT_NE(-1, m.m_tlmmReserveMount->mountActiveVol(kClient, group.mediaGroupId, 1));
    } else {
        ASSERT_EQ(0, m.m_tlmmReserveMount->reserveMountVol(kClient, 0, readVolumeId, 1));
    }
    m.m_pArchiveManager = new ArchiveManagerDS(static_cast<int>(kJobId));
    ASSERT_TRUE(m.CreateJobClient());
    m.m_chunkInfo.Init(Params(writeMode));
    m.m_nVolumeId = writeMode ? m.m_tlmmReserveMount->getVolumeID() : readVolumeId;
    m.m_nMediaType = vh::site::kMediaTypeDisk;
}

MediaFsInitParams MoverSiteTest::MediaParamsOf(TestMover& m, int dataMoverMode) {
    return MediaInitParams(*m.m_tlmmReserveMount, m.m_pMessageInstance, site->Volume(m.m_nVolumeId).mountPoint,
                           kClient, dataMoverMode);
}

}  // namespace test
}  // namespace vh
