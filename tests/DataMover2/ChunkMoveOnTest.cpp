// A chunk that finds no room moves on, through a volume that fills during the copy too, to
// a third volume; the parts it left on the full volumes (the chunk's blocks on the first
// and on the second volume, the start of its trailer on the first) are removed to give
// their room back, but only when the name still leads to the very file the mover wrote
// there. A name that another process put another file or a symbolic link at in the
// meantime is kept, with a log line that names it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/StreamBuilder.h"

using vh::test::LogContains;
using vh::test::StreamBuilder;
using vh::test::TestMover;

// Named, not anonymous: the test sources are compiled together in batches.
namespace chunk_move_on {

constexpr int kAf = 61;
constexpr size_t kTagData = 65000;  // about one 64 KB block per tag
constexpr const char* kOther = "another program's file, not a part of the chunk\n";

enum class Part { FirstVolume, SecondVolume, Trailer };
enum class Put { Unchanged, File, Symlink };

struct Row {
    const char* what;
    Part part;    // the part whose name is put another thing at before the removal
    Put put;      // what is put at the name
    bool closed;  // the chunk is whole and its trailer finds no room on the first volume
};

// The row's name, where a test's parameter is printed.
void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

// What the hook does at the mover's step before it removes the parts.
std::string g_target;
std::string g_victim;
Put g_put = Put::Unchanged;
bool g_reached = false;

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Puts the row's thing at the part's name the way another process would: made beside it,
// then renamed over it.
void PutAtTheName(const std::string& name) {
    if (name != "chunk-moved-on") return;
    g_reached = true;
    const std::string beside = g_target + ".other";
    if (g_put == Put::File) {
        if (!WriteFile(beside, kOther) || ::rename(beside.c_str(), g_target.c_str()) != 0)
            ADD_FAILURE() << "cannot put a file at " << g_target;
    } else if (g_put == Put::Symlink) {
        if (::symlink(g_victim.c_str(), beside.c_str()) != 0 || ::rename(beside.c_str(), g_target.c_str()) != 0)
            ADD_FAILURE() << "cannot put a symbolic link at " << g_target;
    }
}

class ChunkMoveOn : public vh::test::MoverSiteTest, public ::testing::WithParamInterface<Row> {
protected:
    int MountPathCount() override { return 3; }
    vh::site::DiskLibrarySpec LibrarySpec() override {
        vh::site::DiskLibrarySpec spec = MoverSiteTest::LibrarySpec();
        spec.volumesPerMountPath = 1;
        return spec;
    }

    void SetUp() override {
        MoverSiteTest::SetUp();
        QuietMovers();
        ASSERT_EQ(3u, lib.volumeIds.size());
        for (int id : lib.volumeIds)
            folders.push_back(vh::site::Site::DiskVolumeFolder(site->MountPath(site->Volume(id).mountPathId).path, id));
        mover.reset(new TestMover);
        ASSERT_EQ(0, mover->Init(Params(true), nullptr));
        ASSERT_EQ(lib.volumeIds[0], mover->m_nVolumeId);
        ASSERT_EQ(0, CreateArchiveFile(*mover, kAf));
    }
    void TearDown() override {
        vh::fs::SetPointHook(nullptr);
        vh::fs::ClearFaults();
        mover.reset();
        MoverSiteTest::TearDown();
    }

    int WriteTag() {
        std::vector<char> buffer =
            StreamBuilder(static_cast<uint32_t>(kAf), seq).Data(kTagData, static_cast<uint32_t>(seq)).Buffer();
        ++seq;
        unsigned long long unusedBytes = 0;
        int unusedFlags = 0;
        bool closed = false;
        written += static_cast<int64_t>(kTagData + 96);
        return mover->WritePipeLineBuffer(0, kAf, buffer.data(), static_cast<int>(buffer.size()), closed, unusedBytes,
                                          unusedFlags, nullptr);
    }

    // Writes to the files of volume `index` named `file...` find no room, after `skip`.
    void NoRoom(size_t index, const char* file, unsigned skip) {
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.pathPart = folders[index] + file;
        f.skip = skip;
        f.errNo = ENOSPC;
        f.times = -1;
        vh::fs::InjectFault(f);
    }

    std::unique_ptr<TestMover> mover;
    std::vector<std::string> folders;
    uint64_t seq = 0;
    int64_t written = 0;
};

TEST_P(ChunkMoveOn, OnlyThePartsTheMoverWroteAreRemoved) {
    const Row& row = GetParam();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, WriteTag()) << i;  // two blocks on the first volume
    const long long chunkId = static_cast<long long>(mover->GetChunkId());
    const std::string chunkName = "/CHUNK_" + std::to_string(chunkId);
    const std::string firstPart = folders[0] + chunkName;
    const std::string secondPart = folders[1] + chunkName;
    const std::string trailerPart = folders[0] + "/CHUNKMAP_TRAILER_" + std::to_string(chunkId);

    // The first volume is full under the chunk (its trailer, for a whole chunk); the
    // second takes the chunk's first block and then fills too.
    NoRoom(0, row.closed ? "/CHUNKMAP_TRAILER_" : "/CHUNK_", 0);
    NoRoom(1, "/CHUNK_", 1);
    g_target = row.part == Part::FirstVolume ? firstPart : row.part == Part::SecondVolume ? secondPart : trailerPart;
    g_victim = temp->path("victim");
    ASSERT_TRUE(WriteFile(g_victim, kOther));
    g_put = row.put;
    g_reached = false;
    vh::fs::SetPointHook(PutAtTheName);
    vh::test::ClearCapturedLog();

    if (row.closed) {
        ASSERT_EQ(0, mover->CloseChunk(kAf, false, false)) << mover->getErrorString();
    } else {
        ASSERT_EQ(0, WriteTag()) << mover->getErrorString();
    }
    vh::fs::SetPointHook(nullptr);
    vh::fs::ClearFaults();
    ASSERT_TRUE(g_reached) << "the chunk never moved on";
    EXPECT_EQ(lib.volumeIds[2], mover->m_nVolumeId) << "the chunk went on through the second volume to the third";
    if (!row.closed) {
        ASSERT_EQ(0, mover->CloseChunk(kAf, false, false)) << mover->getErrorString();
    }

    // The chunk is committed whole on the third volume.
    vh::site::ChunkRecord c;
    ASSERT_TRUE(site->Chunk(chunkId, c));
    EXPECT_EQ(lib.volumeIds[2], c.volumeId);
    EXPECT_EQ(written, c.physicalSize);
    EXPECT_TRUE(Exists(folders[2] + chunkName));
    EXPECT_TRUE(Exists(folders[2] + "/CHUNKMAP_TRAILER_" + std::to_string(chunkId)));

    // Every part the mover wrote on the full volumes is gone; what another program put at
    // a part's name is kept, and named in the log.
    std::vector<std::string> parts = {firstPart, secondPart};
    if (row.closed) parts.push_back(trailerPart);
    for (const std::string& part : parts) {
        SCOPED_TRACE(part);
        if (part != g_target || row.put == Put::Unchanged) {
            EXPECT_FALSE(Exists(part)) << "a part the mover wrote was left behind";
            continue;
        }
        struct stat st;
        ASSERT_EQ(0, ::lstat(part.c_str(), &st)) << "what another program put at the name was removed";
        if (row.put == Put::File) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(kOther, ReadFile(part));
        } else {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        EXPECT_TRUE(LogContains("Kept [" + part + "]")) << "the log does not say why the name was kept";
    }
    EXPECT_EQ(kOther, ReadFile(g_victim)) << "the file a link led to was touched";
}

const Row kRows[] = {
    {"FirstVolumeUnchanged", Part::FirstVolume, Put::Unchanged, false},
    {"FirstVolumeFile", Part::FirstVolume, Put::File, false},
    {"FirstVolumeSymlink", Part::FirstVolume, Put::Symlink, false},
    {"SecondVolumeUnchanged", Part::SecondVolume, Put::Unchanged, false},
    {"SecondVolumeFile", Part::SecondVolume, Put::File, false},
    {"SecondVolumeSymlink", Part::SecondVolume, Put::Symlink, false},
    {"WholeChunkSecondVolumeUnchanged", Part::SecondVolume, Put::Unchanged, true},
    {"WholeChunkSecondVolumeFile", Part::SecondVolume, Put::File, true},
    {"WholeChunkSecondVolumeSymlink", Part::SecondVolume, Put::Symlink, true},
    {"TrailerUnchanged", Part::Trailer, Put::Unchanged, true},
    {"TrailerFile", Part::Trailer, Put::File, true},
    {"TrailerSymlink", Part::Trailer, Put::Symlink, true},
};

INSTANTIATE_TEST_SUITE_P(Parts, ChunkMoveOn, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace chunk_move_on
