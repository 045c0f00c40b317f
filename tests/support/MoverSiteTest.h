#pragma once
// A site with one disk library, one media group and job kJobId (SiteFixture), and what
// tests of the data mover do on it: the mover's parameters for the job, archive files
// recorded at the archive manager and created through a mover, a mover holding a volume,
// a mover wired by hand around a media object of the test's.
//
//   class MyTest : public vh::test::MoverSiteTest {
//       void SetUp() override { MoverSiteTest::SetUp(); QuietMovers(); }
//   };
//   TEST_F(MyTest, ...) {
//       TestMover mover;
//       ASSERT_EQ(0, mover.Init(Params(true), nullptr));
//       ASSERT_EQ(0, CreateArchiveFile(mover, 41));
//   }
#include <cstdint>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/varnholdFS.h"
#include "tests/support/SiteFixture.h"
#include "tests/support/TestMover.h"

namespace vh {
namespace test {

class MoverSiteTest : public SiteFixture {
protected:
    // The site's job with its token, as a host passes it to Init and Create.
    DMInitParams Params(bool writeMode) const { return JobWithToken().InitParams(writeMode); }

    std::vector<int> PendingCodes(int64_t jobId) {
        std::vector<int> codes;
        for (const auto& p : site->PendingCauses(jobId)) codes.push_back(p.code);
        return codes;
    }

    // Records archive file `afId` of the job at the site's archive manager.
    void RecordArchiveFile(int afId) { AddArchiveFiles(*site, Job(), {static_cast<uint32_t>(afId)}); }
    // Records archive file `afId` and creates it through `mover`, as a backup job does;
    // the result of Create.
    int CreateArchiveFile(DataMoverBase& mover, int afId) {
        RecordArchiveFile(afId);
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(afId));
        return mover.Create(Params(true), init, nullptr);
    }

    // An initialised mover (Init for reading: it mounts nothing) that then mounts and
    // holds a volume itself: the media group's active volume for writing, or volume
    // `volumeId` of the library for reading.
    void HoldActiveVolumeForWriting(TestMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        mover.m_eMode = DM_MODE_WRITE;
        ASSERT_NE(-1, mover.m_tlmmReserveMount->mountActiveVol(kClient, group.mediaGroupId, 1));
        mover.HoldMountedVolume();
    }
    void HoldVolumeForReading(TestMover& mover, int volumeId) {
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        ASSERT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.drivePoolId, volumeId, 1));
        mover.HoldMountedVolume();
    }

    // A mover put together by hand instead of by Init, so that a test can slip its own
    // media object in: the job, mode, media group, copy and client; its message
    // instance, reservation handle, archive manager and job client; the chunk bookkeeping
    // for the mode; the volume (disk media). A writer's handle mounts the media group's
    // active volume, a reader's reserves `readVolumeId`.
    void WireByHand(TestMover& mover, bool writeMode, int readVolumeId = 0);
    // What media_fs::Init gets for the volume such a mover holds (data mover mode 1
    // writes, 2 reads).
    MediaFsInitParams MediaParamsOf(TestMover& mover, int dataMoverMode);
};

}  // namespace test
}  // namespace vh
