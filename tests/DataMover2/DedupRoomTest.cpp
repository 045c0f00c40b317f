// A deduplicated library keeps the room of its mount paths as a disk library does: the
// store leaves the disk media's reserve free on every mount path, whatever the library's
// own minimum says (0 here, as a library made without one), so that a mount path's room
// bounds what the store writes there. A volume that reaches its mount path's reserve is
// marked full; the backup spans to the next volume, and once no volume has room the
// backup stops with every mount path still holding the reserve.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {
namespace {

constexpr int64_t kMB = 1048576;
constexpr int kRoomAf = 71;

struct RoomCase {
    const char* name;
    int64_t roomMB;     // room for data on each mount path, beyond the disk media's reserve
    int chunkMB;        // DMMBCHUNKSIZE
    int mountPaths;
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

int64_t BytesBelow(const std::string& folder) {
    int64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file(ec)) total += static_cast<int64_t>(e.file_size(ec));
    return total;
}

class DedupRoomTest : public DedupMoverTest, public ::testing::WithParamInterface<RoomCase> {
protected:
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverTest::DedupSpec();
        spec.disk.mountPaths.clear();
        for (int k = 1; k <= GetParam().mountPaths; ++k) spec.disk.mountPaths.push_back(temp->path("dmp" + std::to_string(k)));
        spec.disk.volumesPerMountPath = 1;
        spec.disk.capacityBytes = vh::site::kDiskMediaReserveBytes + GetParam().roomMB * kMB;
        spec.minSpaceMB = 0;
        return spec;
    }
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", static_cast<uint64_t>(GetParam().chunkMB));
    }
};

// Objects that never repeat, in buffers of about 256 KB, until the library has had
// room for all of them twice over.
std::vector<PipelineBuffer> UniqueObjects(int64_t bytes) {
    std::vector<PipelineBuffer> buffers;
    uint32_t seed = 1;
    for (int64_t made = 0; made < bytes;) {
        StreamBuilder b(kRoomAf);
        b.FileHeader(0, 0, "f" + std::to_string(seed));
        for (int k = 0; k < 4; ++k, ++seed) b.DedupObject(60000 + (seed * 7919u) % 4000, seed, 1 + seed % 2);
        PipelineBuffer p;
        p.afileId = kRoomAf;
        p.bytes = b.Buffer();
        made += static_cast<int64_t>(p.bytes.size());
        buffers.push_back(std::move(p));
    }
    return buffers;
}

TEST_P(DedupRoomTest, StoreKeepsTheReserveAndSpansUntilNoVolumeHasRoom) {
    const RoomCase& c = GetParam();
    RecordArchiveFiles({kRoomAf});
    DedupTestMover mover;
    const DMInitParams params = Params(true);
    ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
    DMArchiveFileInit init = Job().CreateParams(kRoomAf);
    ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
    const int64_t room = c.roomMB * kMB;
    const std::vector<PipelineBuffer> buffers = UniqueObjects(2 * room * c.mountPaths + 4 * kMB);
    size_t sent = 0;
    const int rc = SendBuffers(mover, buffers, &sent);
    if (rc == 0) mover.Close(kRoomAf, nullptr);
    mover.Destroy(nullptr);
    EXPECT_NE(0, rc) << "the library took twice its room";
    EXPECT_LT(sent, buffers.size());

    // What the store may write past a mount path's room: the rest of the chunk it was
    // writing when the free space was last looked at, and its caches.
    const int64_t slack = c.chunkMB * kMB + 2 * kMB;
    std::vector<int64_t> volumesUsed;
    for (size_t k = 0; k < dedup.disk.mountPathIds.size(); ++k) {
        const vh::site::MountPathRecord mp = site->MountPath(dedup.disk.mountPathIds[k]);
        const int64_t used = BytesBelow(mp.path);
        SCOPED_TRACE(mp.path + " holds " + std::to_string(used) + " bytes");
        EXPECT_LE(used, room + slack) << "the store wrote into the mount path's reserve";
        EXPECT_GE(site->MountPathFreeBytes(mp.id), vh::site::kDiskMediaReserveBytes - slack);
        EXPECT_GE(used, room / 2) << "every mount path took data before the backup stopped";
    }
    for (int volumeId : dedup.disk.volumeIds) EXPECT_TRUE(site->Volume(volumeId).full) << "volume " << volumeId;

    // The chunks the backup committed lie on every volume, in the order it spanned.
    std::vector<int64_t> volumes;
    for (const auto& part : site->ArchiveFileChunks(kRoomAf, dedup.group.copyId)) {
        vh::site::ChunkRecord chunk;
        ASSERT_TRUE(site->Chunk(part.chunkId, chunk));
        if (volumes.empty() || volumes.back() != chunk.volumeId) volumes.push_back(chunk.volumeId);
    }
    EXPECT_EQ(static_cast<size_t>(c.mountPaths), volumes.size());
}

INSTANTIATE_TEST_SUITE_P(
    RoomsChunksMountPaths, DedupRoomTest,
    ::testing::Values(RoomCase{"Room3MbChunk1MbOnePath", 3, 1, 1}, RoomCase{"Room6MbChunk2MbOnePath", 6, 2, 1},
                      RoomCase{"Room3MbChunk1MbThreePaths", 3, 1, 3}, RoomCase{"Room5MbChunk2MbTwoPaths", 5, 2, 2},
                      RoomCase{"Room4MbChunk4MbThreePaths", 4, 4, 3}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace vh
