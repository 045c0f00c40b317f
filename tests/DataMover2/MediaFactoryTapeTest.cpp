// The media factory on a tape library: a tape media type gets the tape media object of a
// directly attached drive, initialised on the mounted medium, with the file-mark size of
// the drive model in the chunk space limits; a mover given NDMP information gets the NDMP
// tape media object whatever the media type.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "platform/mm/MMS2BaseError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaMover.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::LogContains;
using vh::test::MediaMover;

namespace {

class MediaFactoryTapeTest : public vh::test::TapeMoverTest {
protected:
    // A reader that holds a reservation of the first medium, ready for its media object.
    void Mount(MediaMover& mover) {
        ASSERT_EQ(0, mover.Init(Job().InitParams(false), nullptr)) << mover.getErrorString();
        volumeId = lib.tape.volumeIds[0];
        ASSERT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.tape.drivePoolId, volumeId, 1));
        mover.m_nVolumeId = volumeId;
        mover.m_nDriveId = mover.m_tlmmReserveMount->getDriveID();
        mover.m_bVolumeReserved = 1;
        vh::test::ClearCapturedLog();
    }
    int volumeId = 0;
};

TEST_F(MediaFactoryTapeTest, TapeMediaTypesGetTheDirectTapeObjectWithTheModelsFileMarkSize) {
    struct Row {
        int mediaType;
        long long markSize;  // of the drive model the media type selects
    } rows[] = {{1, 32768}, {9000, 32768}, {42, 1024}, {43, 33792}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mediaType);
        SetVolumeMediaType(lib.tape.volumeIds[0], row.mediaType);
        MediaMover mover;
        Mount(mover);
        ASSERT_EQ(0, mover.CreateMediaObject()) << mover.getErrorString();
        auto* tape = dynamic_cast<nt_fs_tape*>(mover.m_MediaObject);
        ASSERT_NE(nullptr, tape);
        EXPECT_TRUE(tape->isInitialized());
        ASSERT_NE(nullptr, tape->drive()) << "the drive of the mount";
        EXPECT_EQ(row.markSize, tape->GetFileMarkerSize());
        EXPECT_FALSE(LogContains("Unable to determine the type of media"));
        // Two file marks and one 64 KB trailer block, and two volume blocks.
        const int want = int((2 * row.markSize + 65536) / 1024 + 65536 / 512);
        EXPECT_EQ(want, mover.MinChunkFreeKb());
        EXPECT_EQ(2 * want, mover.MinReserveKb());
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

TEST_F(MediaFactoryTapeTest, NdmpInformationGetsTheNdmpObjectWhateverTheMediaType) {
    for (int mediaType : {1, 10001}) {
        SCOPED_TRACE(mediaType);
        SetVolumeMediaType(lib.tape.volumeIds[0], mediaType);
        MediaMover mover;
        Mount(mover);
        mover.DiVeraviSetNDMPInformation("filer1", "a", "b");
        mover.CreateMediaObject();
        auto* ndmp = dynamic_cast<ndmp_fs_tape*>(mover.m_MediaObject);
        ASSERT_NE(nullptr, ndmp);
        EXPECT_EQ(nullptr, ndmp->drive()) << "a host name means the drive is the NDMP host's";
        EXPECT_FALSE(LogContains("Unable to determine the type of media"));
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

}  // namespace
