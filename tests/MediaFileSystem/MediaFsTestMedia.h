#pragma once
// The media_fs tests' fixture: a site whose active volume is mounted, and the in-memory
// media object of tests/support/TestMedia.h made on it.
#include <memory>

#include "platform/util/Clock.h"
#include "tests/support/MountedVolume.h"
#include "tests/support/TestMedia.h"

namespace vh {
namespace test {

// A site with one disk library, a mounted volume and a media object made on it.
class MediaFsFixture : public MountedVolumeTest {
protected:
    void SetUp() override {
        MountedVolumeTest::SetUp();
        media.reset(new TestMedia(&ctx));
    }
    void TearDown() override {
        media.reset();
        MountedVolumeTest::TearDown();
    }

    // Writing on the mounted volume.
    MediaFsInitParams Params() { return MediaParams(1); }

    // Initialises the media object for writing on the mounted volume.
    void InitMedia() { ASSERT_EQ(0, media->Init(Params(), false)); }

    static MediaFSArchiveFileId_t ChunkId(int64_t chunkId = 11) {
        MediaFSArchiveFileId_t id;
        id.type = ARCHIVE_CHUNK;
        id.chunkId = chunkId;
        id.formatVersion = 4;
        return id;
    }

    std::unique_ptr<TestMedia> media;
};

// The same with the media object initialised for writing, on the scaled clock at scale 0
// (no real waits).
class InitialisedMediaFsFixture : public MediaFsFixture {
protected:
    void SetUp() override {
        MediaFsFixture::SetUp();
        vh::clk::SetScale(0);
        InitMedia();
    }
    void TearDown() override {
        vh::clk::Reset();
        MediaFsFixture::TearDown();
    }
};

}  // namespace test
}  // namespace vh
