/*
 * Mounts a media group's active volume for a test and fills in the parameters a media object needs
 * to work on it. The parameters hold plain pointers to the mount and the message instance, so both
 * must outlive their use.
 */
#include "tests/support/MountedVolume.h"

namespace vh {
namespace test {

MediaFsInitParams MediaInitParams(TLMMreserveMount& mount, MLMMessageInstance* msg, const std::string& path,
                                  const char* client, int dataMoverMode, int mode) {
    MediaFsInitParams p;
    p.volId = mount.getVolumeID();
    p.quenfieldId = 2;
    p.path = path;
    p.messageInstance = msg;
    p.driveId = mount.getDriveID();
    p.mode = mode;
    p.omlParams = mount.getOmlParams();
    p.reserveMount = &mount;
    p.varnholdHostName = "mediaagent1";
    p.clientName = client;
    p.dataMoverMode = dataMoverMode;
    return p;
}

void MountedVolumeTest::SetUp() {
    SiteFixture::SetUp();
    ctx = _JobContext();
    ctx.jobId = kJobId;
    msg.reset(new MLMMessageInstance(kJobId));
    mount.reset(new TLMMreserveMount(msg.get()));
    mount->setContextId(kJobId);
    // A failure here ends SetUp, and googletest skips the test body but still runs TearDown.
    ASSERT_EQ(0, mount->mountActiveVol(kClient, group.mediaGroupId, 1));
    volId = mount->getVolumeID();
    volumeFolder = site->Volume(volId).mountPoint;
}

void MountedVolumeTest::TearDown() {
    // Reverse order of creation: the mount was built on msg's pointer.
    mount.reset();
    msg.reset();
    SiteFixture::TearDown();
}

}  // namespace test
}  // namespace vh
