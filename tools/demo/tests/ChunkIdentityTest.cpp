// A restore reads the chunks it asked for, or fails naming the file that holds another:
// chunk files of one backup swapped on the disk, or one replaced by the chunk of the same
// place in another site's backup of a tree with the same names and sizes, must not come
// back as the archive file's bytes, neither through `restore` nor through drreader.
// Each site numbers its volumes, chunks, archive files and jobs above a base of its own,
// so the ids a chunk's header carries tell the sites apart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::RunDrReader;
using vh::demo::test::Snapshot;
using vh::demo::test::ToolRun;

namespace {

std::string ChunkFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Every file below `root` gets other bytes of the same size.
void ChangeEveryFile(const std::string& root) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string bytes = ChunkFileText(e.path().string());
        for (char& c : bytes) c = static_cast<char>(~static_cast<unsigned char>(c));
        std::ofstream out(e.path().string(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << e.path();
    }
}

struct Chunk {
    int64_t id = 0;
    int64_t afileId = 0;
    int64_t seqNo = 0;
    std::string file;  // the chunk file
};

// The backup's chunks in the order they were written (their ids), each with the part it
// was opened for (its first archive file).
std::vector<Chunk> ChunksOf(vh::site::Site& site, const CatalogBackup& b, int copyId) {
    std::map<int64_t, Chunk> byId;
    for (const CatalogArchiveFile& af : b.archiveFiles) {
        for (const auto& part : site.ArchiveFileChunks(af.id, copyId)) {
            auto it = byId.find(part.chunkId);
            if (it != byId.end()) continue;
            vh::site::ChunkRecord c;
            if (!site.Chunk(part.chunkId, c)) continue;
            Chunk k;
            k.id = part.chunkId;
            k.afileId = part.afileId;
            k.seqNo = part.seqNo;
            k.file = site.Volume(static_cast<int>(c.volumeId)).mountPoint + "/CHUNK_" + std::to_string(part.chunkId);
            byId[part.chunkId] = k;
        }
    }
    std::vector<Chunk> out;
    for (const auto& e : byId) out.push_back(e.second);
    return out;
}

void Swap(const std::string& a, const std::string& b) {
    const std::string t = a + ".swap";
    ASSERT_EQ(0, std::rename(a.c_str(), t.c_str()));
    ASSERT_EQ(0, std::rename(b.c_str(), a.c_str()));
    ASSERT_EQ(0, std::rename(t.c_str(), b.c_str()));
}

struct SwapCase {
    const char* name;
    int archiveFiles;
    int chunkMB;
    int64_t sourceMB;
    size_t first, second;  // chunks of the backup, in the order written
};

class ChunkIdentity : public ::testing::TestWithParam<SwapCase> {
protected:
    void TearDown() override {
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }

    // A site of one mount path with room for the whole backup (one volume folder, so
    // that drreader reads the whole archive file from it), backed up from `source`.
    void MakeSite(const std::string& folder, const std::string& source, int archiveFiles, int chunkMB,
                  DemoSite& site, CatalogBackup& backup) {
        vh::clk::SetScale(0);
        SiteLayout layout;
        layout.mountPaths = 1;
        layout.mountPathRoomMB = 256;
        layout.chunkSizeMB = chunkMB;
        std::string why;
        ASSERT_TRUE(OpenDemoSite(folder, true, layout, site, why)) << why;
        BackupRequest req;
        req.source = source;
        req.archiveFiles = archiveFiles;
        BackupResult r;
        ASSERT_TRUE(RunBackup(site, req, r, why)) << why;
        backup = r.backup;
    }

    // The restore fails and names the chunk file that holds another chunk; drreader's
    // extract of the archive file fails too.
    void ExpectRefused(DemoSite& site, const Chunk& asked, const std::string& holder) {
        RestoreRequest req;
        req.target = "restored";
        RestoreResult r;
        std::string why;
        EXPECT_FALSE(RunRestore(site, req, r, why)) << "a restore over a misplaced chunk succeeded";
        const std::string name = "CHUNK_" + std::to_string(asked.id) + " holds chunk ";
        if (FileSize(asked.file) == FileSize(holder)) {
            EXPECT_NE(std::string::npos, why.find(name)) << why;
            EXPECT_NE(std::string::npos, why.find("mp1/TL_MAGNETIC/V_")) << "named relative to the site: " << why;
        }
        const std::string volume = asked.file.substr(0, asked.file.rfind('/'));
        const ToolRun dr = RunDrReader("extract --volume '" + volume + "' --archive-file " +
                                       std::to_string(asked.afileId) + " --out extracted.bin");
        EXPECT_NE(0, dr.exitCode) << "drreader extracted over a misplaced chunk:\n" << dr.err;
    }
};

TEST_P(ChunkIdentity, SwappedChunksOfOneBackupFailTheRestore) {
    const SwapCase& c = GetParam();
    GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(GenerateTree("source", c.sourceMB, 3, tree, why)) << why;
    DemoSite site;
    CatalogBackup b;
    MakeSite("site", "source", c.archiveFiles, c.chunkMB, site, b);
    ASSERT_FALSE(HasFatalFailure());

    // Untouched, the backup comes back whole.
    {
        RestoreRequest req;
        req.target = "intact";
        RestoreResult r;
        ASSERT_TRUE(RunRestore(site, req, r, why)) << why;
    }
    const std::vector<Chunk> chunks = ChunksOf(*site.site, b, site.copyId);
    ASSERT_GT(chunks.size(), c.second) << "the backup has too few chunks for the case";
    const Chunk& a = chunks[c.first];
    const Chunk& other = chunks[c.second];
    ASSERT_EQ(FileSize(a.file), FileSize(other.file)) << "the case swaps chunks of one size";
    Swap(a.file, other.file);
    ExpectRefused(site, a, other.file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkIdentity,
    ::testing::Values(SwapCase{"OneArchiveFileThirdAndFourth", 1, 1, 8, 2, 3},
                      SwapCase{"OneArchiveFileFirstAndSixth", 1, 1, 8, 0, 5},
                      SwapCase{"ThreeArchiveFilesFifthAndEighth", 3, 1, 12, 4, 7},
                      SwapCase{"ThreeArchiveFilesTwoMBChunks", 3, 2, 16, 1, 4}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// Another site backs up a tree with the same names and sizes (other bytes); its chunk
// file of the same place replaces this site's: the restore must not hand out its bytes.
class ForeignChunk : public ChunkIdentity {};

TEST_P(ForeignChunk, AChunkOfAnotherSiteFailsTheRestore) {
    const SwapCase& c = GetParam();
    GeneratedTree tree;
    std::string why;
    ASSERT_TRUE(GenerateTree("source", c.sourceMB, 3, tree, why)) << why;
    ASSERT_EQ(0, std::system("cp -a source other-source"));
    ChangeEveryFile("other-source");
    ASSERT_FALSE(HasFatalFailure());

    DemoSite other;
    CatalogBackup otherBackup;
    MakeSite("other", "other-source", c.archiveFiles, c.chunkMB, other, otherBackup);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Chunk> theirs = ChunksOf(*other.site, otherBackup, other.copyId);
    other.site.reset();
    vh::site::Site::CloseCurrent();

    DemoSite site;
    CatalogBackup b;
    MakeSite("site", "source", c.archiveFiles, c.chunkMB, site, b);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Chunk> ours = ChunksOf(*site.site, b, site.copyId);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_NE(ours[c.first].id, theirs[c.first].id) << "two sites number their chunks alike";
    EXPECT_NE(ours[c.first].afileId, theirs[c.first].afileId) << "two sites number their archive files alike";

    ASSERT_EQ(0, std::remove(ours[c.first].file.c_str()));
    ASSERT_EQ(0, std::system(("cp '" + theirs[c.first].file + "' '" + ours[c.first].file + "'").c_str()));
    ExpectRefused(site, ours[c.first], theirs[c.first].file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignChunk,
    ::testing::Values(SwapCase{"OneArchiveFileThirdChunk", 1, 1, 8, 2, 0},
                      SwapCase{"ThreeArchiveFilesFirstChunk", 3, 1, 12, 0, 0},
                      SwapCase{"ThreeArchiveFilesTwoMBChunksFifth", 3, 2, 16, 4, 0}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace
