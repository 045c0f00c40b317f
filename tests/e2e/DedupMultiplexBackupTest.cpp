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
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"

namespace fs = std::filesystem;
using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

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
