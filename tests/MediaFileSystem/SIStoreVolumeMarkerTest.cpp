// The volume marker: the first chunk a store writes in the container layout leaves an
// empty ".tlsivolume" in the volume folder, by which the disaster-recovery reader, with
// no database to ask, knows how the folder's chunks were written. A store of the legacy
// layout leaves none, a create that fails leaves none, and a marker that cannot be
// written does not fail the backup.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fs/FaultInjection.h"
#include "tests/MediaFileSystem/SIChunkFixture.h"

namespace vh {
namespace test {
namespace {

class SIStoreVolumeMarker : public SIChunkTest {
protected:
    std::string Marker() const { return volumeFolder + "/.tlsivolume"; }
};

TEST_F(SIStoreVolumeMarker, FirstChunkOfTheContainerLayoutLeavesAnEmptyMarker) {
    ASSERT_FALSE(Exists(Marker()));
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(9);
    ASSERT_EQ(0, store->Create(&id, 0));
    ASSERT_TRUE(Exists(Marker()));
    EXPECT_EQ("", ReadBytes(Marker()));

    // A later chunk finds it there and leaves it as it is.
    vh::fs::CallLog::Clear();
    std::unique_ptr<SIChunkProbe> next = MakeProbe();
    MediaFSArchiveFileId_t second = FileId(10);
    ASSERT_EQ(0, next->Create(&second, 0));
    EXPECT_TRUE(Opens(".tlsivolume").empty());
    EXPECT_EQ("", ReadBytes(Marker()));
}

TEST_F(SIStoreVolumeMarker, NoMarkerFromTheLegacyLayoutOrAFailedCreate) {
    {
        std::unique_ptr<SIChunkProbe> legacy = MakeProbe(false);
        MediaFSArchiveFileId_t id = FileId(9);
        ASSERT_EQ(0, legacy->Create(&id, 0));
        EXPECT_FALSE(Exists(Marker())) << "the legacy layout";
    }
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Open;
    f.pathPart = "CHUNK_META_DATA_11";
    f.errNo = EIO;
    vh::fs::InjectFault(f);
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(11);
    EXPECT_EQ(-1, store->Create(&id, 0));
    EXPECT_FALSE(Exists(Marker())) << "a failed create";
}

TEST_F(SIStoreVolumeMarker, AMarkerThatCannotBeWrittenDoesNotFailTheChunk) {
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Open;
    f.pathPart = ".tlsivolume";
    f.errNo = EACCES;
    const int fault = vh::fs::InjectFault(f);
    std::unique_ptr<SIChunkProbe> store = MakeProbe();
    MediaFSArchiveFileId_t id = FileId(9);
    EXPECT_EQ(0, store->Create(&id, 0));
    EXPECT_EQ(1u, vh::fs::FaultHits(fault));
    EXPECT_FALSE(Exists(Marker()));
    EXPECT_TRUE(LogContains("Cannot leave the volume marker [" + Marker() + "]"));

    // The next chunk leaves it.
    std::unique_ptr<SIChunkProbe> next = MakeProbe();
    MediaFSArchiveFileId_t second = FileId(10);
    EXPECT_EQ(0, next->Create(&second, 0));
    EXPECT_TRUE(Exists(Marker()));
}

}  // namespace
}  // namespace test
}  // namespace vh
