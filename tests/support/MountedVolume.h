#pragma once
// A site whose media group's active volume is mounted through a reservation handle of
// the test's own, as the data mover mounts it, and the parameters a media object is
// initialised with on that volume. For tests of media objects without a mover.
//
//   class MyTest : public vh::test::MountedVolumeTest {};
//   TEST_F(MyTest, ...) { media->Init(MediaParams(1), false); }
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/SiteFixture.h"

namespace vh {
namespace test {

// What media_fs::Init gets for the volume mounted through `mount`: data mover mode 1
// writes, 2 reads, 16 is the standalone reader.
MediaFsInitParams MediaInitParams(TLMMreserveMount& mount, MLMMessageInstance* msg, const std::string& path,
                                  const char* client, int dataMoverMode, int mode = 0);

class MountedVolumeTest : public SiteFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The parameters of a media object on the mounted volume.
    MediaFsInitParams MediaParams(int dataMoverMode, int mode = 0) {
        return MediaInitParams(*mount, msg.get(), volumeFolder, kClient, dataMoverMode, mode);
    }

    _JobContext ctx;    // the job's context, for media objects made on the volume
    std::unique_ptr<MLMMessageInstance> msg;
    std::unique_ptr<TLMMreserveMount> mount;
    int volId = 0;
    std::string volumeFolder;
};

}  // namespace test
}  // namespace vh
