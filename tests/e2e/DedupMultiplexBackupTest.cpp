// A multiplexed backup to a deduplicated disk library: several archive files of one job
// share a deduplicating mover, their pipeline buffers interleaved, each archive file
// with file headers from its own offset 0 on.
//
// A chunk's metadata index is keyed by archive-file offsets alone, so a chunk that holds
// tags of several archive files keeps none (its restores scan); a chunk of one archive
// file keeps its index. Archive files close in any order, also the last writer first.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;
using vh::test::BuiltTag;

namespace {

class DedupMultiplexBackup : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    // Archive file `afId`'s stream as pipeline buffers, one a file: a header, a few
    // objects and a plain tag. A host hands the mover whole objects, so a buffer of
    // another archive file never falls between an object's tags and its signature.
    static std::vector<std::vector<char>> Stream(int afId, int files) {
        std::vector<std::vector<char>> out;
        uint64_t seq = 0;
        for (int f = 0; f < files; ++f) {
            StreamBuilder s(static_cast<uint32_t>(afId), seq);
            s.FileHeader(0, 0, "af" + std::to_string(afId) + "-file-" + std::to_string(f));
            for (uint32_t o = 0; o < 3; ++o) {
                const uint32_t seed = static_cast<uint32_t>(afId * 1000 + f * 10) + o;
                s.DedupObject(30000 + (seed * 7919u) % 30000, seed, 1 + seed % 2);
            }
            s.Data(300, static_cast<uint32_t>(afId + f));
            seq += 16;
            out.push_back(s.Buffer());
        }
        return out;
    }

    // The chunk folders of the library, by chunk id.
    std::map<int64_t, fs::path> ChunkFolders() {
        std::map<int64_t, fs::path> out;
        for (const auto& c : site->Chunks(dedup.group.copyId)) {
            const std::string name = SingleInstancer_FS::GetChunkDirName(static_cast<unsigned long long>(c.id));
            for (const auto& e : fs::recursive_directory_iterator(temp->folder())) {
                if (e.is_directory() && e.path().filename() == name) out[c.id] = e.path();
            }
        }
        return out;
    }

    bool HasMetadataIndex(int64_t chunkId, const fs::path& folder) {
        const unsigned long long id = static_cast<unsigned long long>(chunkId);
        return fs::exists(folder / (SingleInstancer_FS::GetChunkMetadataName(id) + ".idx"));
    }

    // The archive files with data in each chunk, from the archive manager's records.
    std::map<int64_t, std::set<int64_t>> ArchiveFilesByChunk() {
        std::map<int64_t, std::set<int64_t>> out;
        for (const auto& c : site->Chunks(dedup.group.copyId)) {
            for (const auto& part : site->ChunkArchiveFiles(c.id)) {
                if (part.physicalSize > 0) out[c.id].insert(part.afileId);
            }
        }
        return out;
    }
};

TEST_F(DedupMultiplexBackup, SharedChunksKeepNoIndexAndArchiveFilesCloseInAnyOrder) {
    const std::vector<int> afs = {101, 102, 103};
    RecordArchiveFiles({101, 102, 103});
    DataMoverSingleInstancer mover(true, false);
    const DMInitParams params = Params(true);
    ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
    mover.EnableMux(true);
    for (int af : afs) {
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(af));
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
    }
    // One buffer of each archive file in turn; the last one sent is archive file 102's.
    std::map<int, std::vector<std::vector<char>>> perAf;
    perAf[101] = Stream(101, 6);
    perAf[102] = Stream(102, 9);
    perAf[103] = Stream(103, 4);
    std::vector<PipelineBuffer> buffers;
    for (size_t i = 0;; ++i) {
        bool any = false;
        for (int af : {103, 101, 102}) {
            if (i >= perAf[af].size()) continue;
            PipelineBuffer b;
            b.afileId = static_cast<uint32_t>(af);
            b.bytes = perAf[af][i];
            buffers.push_back(std::move(b));
            any = true;
        }
        if (!any) break;
    }
    ASSERT_EQ(102u, buffers.back().afileId);
    ASSERT_EQ(0, vh::test::SendBuffers(mover, buffers)) << mover.getErrorString();
    // The last writer closes first: the chunk closed for the others is not its own.
    for (int af : {102, 101, 103}) EXPECT_EQ(0, mover.Close(af, nullptr)) << af << ": " << mover.getErrorString();
    EXPECT_EQ(0, mover.Destroy(nullptr));

    const std::map<int64_t, std::set<int64_t>> byChunk = ArchiveFilesByChunk();
    const std::map<int64_t, fs::path> folders = ChunkFolders();
    int shared = 0;
    for (const auto& c : byChunk) {
        SCOPED_TRACE("chunk " + std::to_string(c.first));
        ASSERT_TRUE(folders.count(c.first));
        if (c.second.size() > 1) {
            ++shared;
            EXPECT_FALSE(HasMetadataIndex(c.first, folders.at(c.first)));
        }
    }
    EXPECT_GT(shared, 0) << "the stream should have put several archive files into one chunk";
    for (int af : afs) {
        EXPECT_TRUE(site->ArchiveFileCopy(af, dedup.group.copyId).closed) << af;
    }
}

TEST_F(DedupMultiplexBackup, ChunkOfOneArchiveFileKeepsItsIndex) {
    RecordArchiveFiles({201});
    DataMoverSingleInstancer mover(true, false);
    const DMInitParams params = Params(true);
    ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
    DMArchiveFileInit init = Job().CreateParams(201);
    ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
    std::vector<PipelineBuffer> buffers;
    for (auto& bytes : Stream(201, 3)) {
        PipelineBuffer b;
        b.afileId = 201;
        b.bytes = std::move(bytes);
        buffers.push_back(std::move(b));
    }
    ASSERT_EQ(0, vh::test::SendBuffers(mover, buffers)) << mover.getErrorString();
    ASSERT_EQ(0, mover.Close(201, nullptr)) << mover.getErrorString();
    EXPECT_EQ(0, mover.Destroy(nullptr));
    const std::map<int64_t, fs::path> folders = ChunkFolders();
    ASSERT_FALSE(folders.empty());
    for (const auto& c : folders) EXPECT_TRUE(HasMetadataIndex(c.first, c.second)) << "chunk " << c.first;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Generated trees, multiplexed over the default three archive files, through chunks of
// several sizes: a chunk is often cut at a file header, and the chunk begun there then
// receives tags of every archive file, in whatever order their buffers come. Every
// backup succeeds and every archive file restores as it was sent.

namespace {

enum class MultiplexTree { SmallFiles, LargeFiles, PlainAndDedupFiles };

struct TreeCase {
    MultiplexTree tree;
    uint32_t seed;
    int chunkMB;
};

std::string TreeName(MultiplexTree t) {
    switch (t) {
        case MultiplexTree::SmallFiles: return "SmallFiles";
        case MultiplexTree::LargeFiles: return "LargeFiles";
        case MultiplexTree::PlainAndDedupFiles: return "PlainAndDedupFiles";
    }
    return "?";
}

// About `bytes` of one archive file's tree: files one after another, each a file header
// followed by its objects (and plain tags), their sizes drawn from `seed`.
StreamBuilder TreeStream(MultiplexTree tree, uint32_t afId, uint32_t seed, size_t bytes) {
    std::mt19937 rnd(seed * 131u + afId);
    auto between = [&](uint32_t lo, uint32_t hi) { return lo + static_cast<uint32_t>(rnd() % (hi - lo + 1)); };
    StreamBuilder s(afId);
    for (int file = 0; s.PhysicalSize() < bytes; ++file) {
        s.FileHeader(0, 0, "af" + std::to_string(afId) + "-file-" + std::to_string(file));
        int objects = 1;
        switch (tree) {
            case MultiplexTree::SmallFiles: objects = static_cast<int>(between(0, 1)); break;
            case MultiplexTree::LargeFiles: objects = static_cast<int>(between(4, 12)); break;
            case MultiplexTree::PlainAndDedupFiles: objects = file % 2 == 0 ? 0 : static_cast<int>(between(1, 3)); break;
        }
        // Some files are empty: their header stands alone.
        if (objects == 0 && between(0, 2) != 0) s.Data(between(1, 60000), rnd());
        for (int o = 0; o < objects; ++o) {
            const uint32_t objectSeed = rnd();
            const uint32_t size = tree == MultiplexTree::SmallFiles ? between(500, 40000) : between(20000, 120000);
            // No tag carries more than 60,000 bytes: the pipeline's tags stay under 64 KB.
            s.DedupObject(size, objectSeed, (size + 59999) / 60000 + objectSeed % 2);
            if (between(0, 3) == 0) s.Data(between(1, 2000), rnd());
        }
    }
    return s;
}

// The streams cut into buffers of 16 to 200 KB that end behind any tag outside an object
// (a host hands the mover whole objects), often behind a file header, sent in a seeded
// order of archive files in which each archive file's own buffers keep theirs.
std::vector<PipelineBuffer> SeededObjectWiseBuffers(const std::map<uint32_t, StreamBuilder>& streams, uint32_t seed) {
    std::mt19937 rnd(seed);
    std::map<uint32_t, std::vector<PipelineBuffer>> per;
    for (const auto& entry : streams) {
        const std::vector<BuiltTag>& tags = entry.second.Tags();
        size_t k = 0;
        while (k < tags.size()) {
            const size_t want = 16384 + rnd() % (200 * 1024);
            std::vector<const BuiltTag*> group;
            size_t size = 0;
            bool inObject = false;
            while (k < tags.size() && (size < want || inObject)) {
                const BuiltTag& t = tags[k++];
                group.push_back(&t);
                size += t.PhysicalSize();
                if (t.header.buf_type == PL_FS_SIGNATURE) {
                    inObject = false;
                } else if ((t.header.flags & 0x1) != 0) {
                    inObject = true;
                } else if (t.header.buf_type == PL_FS_HDR && rnd() % 3 == 0) {
                    break;
                }
            }
            PipelineBuffer b;
            b.afileId = entry.first;
            for (size_t i = 0; i < group.size(); ++i) {
                const uint32_t next =
                    i + 1 < group.size() ? static_cast<uint32_t>(b.bytes.size() + group[i]->PhysicalSize()) : 0;
                const std::vector<char> one = StreamBuilder::Serialize(*group[i], next);
                b.bytes.insert(b.bytes.end(), one.begin(), one.end());
            }
            per[entry.first].push_back(std::move(b));
        }
    }
    std::vector<PipelineBuffer> out;
    std::map<uint32_t, size_t> sent;
    for (;;) {
        std::vector<uint32_t> left;
        for (const auto& entry : per) {
            if (sent[entry.first] < entry.second.size()) left.push_back(entry.first);
        }
        if (left.empty()) return out;
        const uint32_t af = left[rnd() % left.size()];
        out.push_back(per[af][sent[af]++]);
    }
}

void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << TreeName(c.tree) << ", seed " << c.seed << ", " << c.chunkMB << " MB chunks";
}

class DedupMultiplexTrees : public DedupMultiplexBackup, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(DedupMultiplexTrees, BacksUpAndEveryArchiveFileRestores) {
    const TreeCase c = GetParam();
    SetSetting("DMMBCHUNKSIZE", static_cast<uint64_t>(c.chunkMB));
    const std::vector<uint32_t> afs = {101, 102, 103};
    std::map<uint32_t, StreamBuilder> streams;
    for (uint32_t af : afs) {
        streams.emplace(af, TreeStream(c.tree, af, c.seed, static_cast<size_t>(c.chunkMB) * 1048576 + 700000));
    }
    const std::vector<PipelineBuffer> buffers = SeededObjectWiseBuffers(streams, c.seed);

    BackUpMultiplexed(buffers, afs);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->Chunks(dedup.group.copyId).size(), 3u) << "the trees should fill several chunks";
    for (uint32_t af : afs) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        vh::test::ExpectRestoredAsSent(vh::test::SentDedupTags(buffers, af),
                                       vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af)), af);
    }
}

std::vector<TreeCase> TreeCases() {
    std::vector<TreeCase> out;
    for (MultiplexTree tree : {MultiplexTree::SmallFiles, MultiplexTree::LargeFiles, MultiplexTree::PlainAndDedupFiles}) {
        for (uint32_t seed : {1u, 2u, 3u, 4u}) {
            for (int chunkMB : {1, 2, 3}) out.push_back({tree, seed, chunkMB});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, DedupMultiplexTrees, ::testing::ValuesIn(TreeCases()),
                         [](const ::testing::TestParamInfo<TreeCase>& info) {
                             return TreeName(info.param.tree) + "_Seed" + std::to_string(info.param.seed) + "_" +
                                    std::to_string(info.param.chunkMB) + "MB";
                         });

}  // namespace
