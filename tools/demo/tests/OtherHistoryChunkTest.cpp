// Two histories of one site that issued the same ids: the whole site (site.db with its
// journals, the catalog and the volume folders) put back from a copy taken after backup
// 1, and backup 2 made again of another tree. The chunk folders of the history that was
// put aside, copied over the ones made since, carry the same chunk, archive-file and
// volume ids, so their chunk headers agree with everything the site asks of them: the
// restore must still refuse them, naming the chunk, while the site's own chunks restore
// byte for byte, also after the whole site was copied with `cp -a` and put back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::Snapshot;

namespace {

struct HistoryCase {
    const char* name;
    int chunkSizeMB;
    int archiveFiles;
    int64_t treeMB;
    // Backup 2 of the second history is of the first's tree with every byte of every
    // file changed (same names and sizes, so every size the site records agrees), else
    // of another tree.
    bool sameShape;
};
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

void HistoryShell(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

// The chunk folders below `folder`, as paths relative to it.
std::set<std::string> ChunkFolders(const std::string& folder) {
    std::set<std::string> out;
    const std::string list = vh::demo::AbsolutePath("chunk-folders.txt");
    const std::string command =
        "cd '" + folder + "' && find . -type d -name 'CHUNK_*' -prune | sed 's|^\\./||' > '" + list + "'";
    if (std::system(command.c_str()) != 0) return out;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

class OtherHistoryBase : public ::testing::Test {
protected:
    explicit OtherHistoryBase(const HistoryCase& c) : m_case(c) {}
    const HistoryCase& Case() const { return m_case; }
    void SetUp() override {
        vh::clk::SetScale(0);
        // Both histories move their counters on alike, so that they issue the same ids.
        vh::site::Site::SetIdStepForTest(1);
    }
    void TearDown() override {
        Close();
        vh::site::Site::SetIdStepForTest(0);
        vh::clk::Reset();
    }

    SiteLayout Layout() const {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = Case().chunkSizeMB;
        return layout;
    }
    void Open() {
        Close();
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, Layout(), site, why)) << why;
    }
    void Close() {
        site.site.reset();
        vh::site::Site::CloseCurrent();
    }
    void BackupOk(const std::string& source, CatalogBackup& b) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = Case().archiveFiles;
        req.dedup = true;
        req.layout = Layout();
        BackupResult r;
        std::string why;
        ASSERT_TRUE(RunBackup(site, req, r, why)) << why;
        b = r.backup;
    }
    bool Restore(int number, const std::string& target, std::string& why) {
        return vh::demo::test::RestoreBackupNumber(site, number, target, why);
    }
    void Tree(const std::string& name, uint64_t seed) {
        GeneratedTree t;
        std::string why;
        ASSERT_TRUE(GenerateTree(name, Case().treeMB, seed, t, why)) << why;
    }

    // Backup 1 of tree1; the site copied; backup 2 of treeA; the site as it was then kept
    // in `historyA`; the copy put back in its place; backup 2 of treeB, which must take
    // the ids backup 2 of treeA took. The site is closed at the end.
    void TwoHistories(std::set<std::string>& chunksOfB) {
        Tree("tree1", 3);
        Tree("treeA", 5);
        if (Case().sameShape) {
            HistoryShell("cp -a treeA treeB && find treeB -type f -exec sh -c "
                  "'tr \"\\000-\\376\" \"\\001-\\377\" < \"$1\" > \"$1.x\" && mv \"$1.x\" \"$1\"' _ {} \\;");
        } else {
            Tree("treeB", 8);
        }
        ASSERT_FALSE(HasFatalFailure());
        Open();
        CatalogBackup b1, b2A, b2B;
        BackupOk("tree1", b1);
        Close();
        HistoryShell("cp -a site after-1");
        Open();
        BackupOk("treeA", b2A);
        Close();
        HistoryShell("cp -a site historyA");
        HistoryShell("rm -rf site && cp -a after-1 site");
        Open();
        BackupOk("treeB", b2B);
        Close();
        ASSERT_EQ(2, b2A.number);
        ASSERT_EQ(2, b2B.number);
        ASSERT_EQ(b2A.jobId, b2B.jobId) << "the two histories did not issue the same job id";
        ASSERT_EQ(b2A.archiveFiles.size(), b2B.archiveFiles.size());
        for (size_t k = 0; k < b2A.archiveFiles.size(); ++k)
            ASSERT_EQ(b2A.archiveFiles[k].id, b2B.archiveFiles[k].id) << "archive file " << k;
        chunksOfB = ChunkFolders("site");
        const std::set<std::string> after1 = ChunkFolders("after-1");
        size_t shared = 0;
        for (const std::string& name : ChunkFolders("historyA")) {
            if (after1.count(name) != 0) continue;
            EXPECT_EQ(1u, chunksOfB.count(name)) << name << " of the history put aside has no namesake";
            ++shared;
        }
        ASSERT_GT(shared, 0u) << "backup 2 made no chunk folder";
        for (const std::string& name : after1) chunksOfB.erase(name);
    }

    DemoSite site;

private:
    HistoryCase m_case;
};

class OtherHistoryChunks : public OtherHistoryBase, public ::testing::WithParamInterface<HistoryCase> {
protected:
    OtherHistoryChunks() : OtherHistoryBase(GetParam()) {}
};

std::string HistoryCaseName(const ::testing::TestParamInfo<HistoryCase>& info) { return info.param.name; }

const HistoryCase kCases[] = {
    {"OneArchiveFileSmallChunks", 1, 1, 3, true},
    {"ThreeArchiveFilesSmallChunks", 1, 3, 3, true},
    {"ThreeArchiveFilesOneChunk", 8, 3, 2, true},
    {"AnotherTreeSmallChunks", 1, 3, 3, false},
};

// The other history's chunk folders in place of backup 2's (same ids throughout): the
// restore fails naming a chunk folder of backup 2 and why, instead of giving treeA.
TEST_P(OtherHistoryChunks, ARestoreThatMeetsAChunkOfAnotherHistoryFailsNamingIt) {
    std::set<std::string> chunksOfB;
    TwoHistories(chunksOfB);
    ASSERT_FALSE(HasFatalFailure());
    for (const std::string& name : chunksOfB) HistoryShell("rm -rf 'site/" + name + "' && cp -a 'historyA/" + name + "' 'site/" + name + "'");

    Open();
    std::string why;
    const bool restored = Restore(2, "restored2", why);
    ASSERT_FALSE(restored) << "backup 2 came back"
                           << (Snapshot("treeA") == Snapshot("restored2") ? " as the other history's tree" : "");
    bool named = false;
    for (const std::string& name : chunksOfB) named = named || why.find(name) != std::string::npos;
    EXPECT_TRUE(named) << "no chunk folder of backup 2 is named: " << why;
    EXPECT_NE(std::string::npos, why.find("not the chunk this site recorded")) << why;
    EXPECT_NE(std::string::npos, why.find("different histories")) << why;

    // drreader on the same site holds each chunk it reads against the same records: no
    // archive file of backup 2 comes out of any volume folder that holds its chunks.
    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
    DedupLibraryInfo lib;
    std::string chosen;
    ASSERT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
    size_t refused = 0;
    for (const CatalogBackup& b : catalog) {
        if (b.number != 2) continue;
        for (const CatalogArchiveFile& af : b.archiveFiles) {
            std::set<std::string> folders;
            for (const vh::site::ChunkAfileRecord& c : site.site->ArchiveFileChunks(af.id, lib.copyId))
                for (const std::string& mp : lib.mountPaths) {
                    vh::site::ChunkRecord chunk;
                    ASSERT_TRUE(site.site->Chunk(c.chunkId, chunk)) << "chunk " << c.chunkId;
                    const std::string folder = vh::site::Site::DiskVolumeFolder(mp, static_cast<int>(chunk.volumeId));
                    if (vh::demo::test::PathExists(folder + "/CHUNK_" + std::to_string(c.chunkId))) folders.insert(folder);
                }
            ASSERT_FALSE(folders.empty()) << "archive file " << af.id;
            for (const std::string& folder : folders) {
                std::string others;
                for (const std::string& other : folders)
                    if (other != folder) others += " --other-volume '" + other + "'";
                const std::string out = "extract-" + std::to_string(af.id) + ".txt";
                const std::string command = "VARNHOLD_SITE='" + vh::demo::AbsolutePath("site") + "' '" +
                                            vh::test::TestBinaryDir() + "/../drreader/drreader' extract --volume '" +
                                            folder + "' --dedup" + others + " --archive-file " +
                                            std::to_string(af.id) + " --out extracted.bin > '" + out + "' 2>&1";
                const int status = std::system(command.c_str());
                std::ifstream in(out);
                const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << "drreader extracted archive file " << af.id << " of backup 2 from " << folder << ": " << log;
                refused += log.find("not the chunk this site recorded") != std::string::npos ? 1 : 0;
                std::remove("extracted.bin");
            }
        }
    }
    EXPECT_GT(refused, 0u) << "drreader named no chunk as not the one the site recorded";

    // Backup 1 lies in chunks both histories share: it still restores.
    ASSERT_TRUE(Restore(1, "restored1", why)) << why;
    EXPECT_TRUE(Snapshot("tree1") == Snapshot("restored1"));
}

// The counter-case: the site's own chunk folders left in place restore backup 2 as
// treeB, byte for byte; and the whole site copied with `cp -a`, moved aside and the copy
// put in its place (new inodes and change times throughout), restores every backup.
TEST_P(OtherHistoryChunks, TheSitesOwnChunksRestoreAlsoFromACopyOfTheWholeSite) {
    std::set<std::string> chunksOfB;
    TwoHistories(chunksOfB);
    ASSERT_FALSE(HasFatalFailure());

    Open();
    std::string why;
    ASSERT_TRUE(Restore(2, "restored2", why)) << why;
    EXPECT_TRUE(Snapshot("treeB") == Snapshot("restored2")) << "backup 2 came back with other bytes";
    Close();

    HistoryShell("cp -a site site-copy && mv site site-moved && mv site-copy site");
    Open();
    for (const auto& [number, tree] : {std::pair<int, const char*>{1, "tree1"}, {2, "treeB"}}) {
        const std::string target = "copy-restored" + std::to_string(number);
        ASSERT_TRUE(Restore(number, target, why)) << "backup " << number << ": " << why;
        EXPECT_TRUE(Snapshot(tree) == Snapshot(target)) << "backup " << number << " came back with other bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, OtherHistoryChunks, ::testing::ValuesIn(kCases), HistoryCaseName);

class ChunkRecords : public OtherHistoryBase {
protected:
    ChunkRecords() : OtherHistoryBase({"ThreeArchiveFiles", 1, 3, 3, false}) {}
};

// A chunk committed before its metadata file was recorded is read as before; a store
// that cannot record a chunk fails the backup, and one that cannot give its record fails
// the restore, naming the chunk folder, rather than read the chunk unchecked.
TEST_F(ChunkRecords, ARestoreReadsAChunkWithoutARecordAndFailsWhenTheStoreCannotAnswer) {
    Tree("tree1", 3);
    ASSERT_FALSE(HasFatalFailure());
    Open();
    CatalogBackup b1;
    BackupOk("tree1", b1);
    const std::set<std::string> chunks = ChunkFolders("site");
    ASSERT_FALSE(chunks.empty());

    std::string why;
    site.site->SetFault("sidb.queryChunkMetadata", 53108);
    EXPECT_FALSE(Restore(1, "refused", why)) << "read with no answer from the store";
    bool named = false;
    for (const std::string& name : chunks) named = named || why.find(name) != std::string::npos;
    EXPECT_TRUE(named) << why;
    EXPECT_NE(std::string::npos, why.find("Cannot ask the deduplication store")) << why;
    site.site->ClearFaults();

    site.site->db().Exec("DELETE FROM sidb_chunk_metadata");
    ASSERT_TRUE(Restore(1, "restored1", why)) << why;
    EXPECT_TRUE(Snapshot("tree1") == Snapshot("restored1"));

    site.site->SetFault("sidb.recordChunkMetadata", 53108);
    BackupRequest req;
    req.source = "tree1";
    req.dedup = true;
    req.layout = Layout();
    BackupResult r;
    EXPECT_FALSE(RunBackup(site, req, r, why)) << "a chunk committed without its record";
    EXPECT_NE(std::string::npos, why.find("Cannot record what chunk")) << why;
}

}  // namespace
