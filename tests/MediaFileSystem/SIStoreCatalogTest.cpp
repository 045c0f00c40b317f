// The catalog scan of a deduplicated volume: the chunk collect file lists every chunk
// metadata file and chunk map trailer and nothing else, lies in a private folder under the
// list number's name, and reports every way it can fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/MediaFileSystem/SIMountedStoreFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class SIStoreCatalog : public SIMountedStore {
protected:
    void Put(const std::string& relative, const std::string& text = "x") {
        const std::string path = volumeFolder + "/" + relative;
        const size_t slash = path.rfind('/');
        ASSERT_EQ(0, std::system(("mkdir -p '" + path.substr(0, slash) + "'").c_str()));
        std::ofstream(path, std::ios::binary) << text;
    }
    // A volume with chunks 5 and 9, as the store leaves them: each chunk folder with its
    // metadata file, the metadata index, containers, the container index and its journal;
    // a chunk map trailer beside each; the media trailer.
    std::vector<std::string> TwoChunks() {
        std::vector<std::string> listed;
        for (const char* id : {"5", "9"}) {
            const std::string chunk = std::string("CHUNK_") + id;
            Put(chunk + "/CHUNK_META_DATA_" + id);
            Put(chunk + "/CHUNK_META_DATA_" + id + ".idx");
            Put(chunk + "/CHUNK_META_DATA_" + id + ".idx.change");
            Put(chunk + "/SFILE_CONTAINER_001");
            Put(chunk + "/SFILE_CONTAINER_002");
            Put(chunk + "/SFILE_CONTAINER.idx");
            Put(std::string("CHUNKMAP_TRAILER_") + id);
            listed.push_back(volumeFolder + "/" + chunk + "/CHUNK_META_DATA_" + id);
            listed.push_back(volumeFolder + "/CHUNKMAP_TRAILER_" + id);
        }
        Put("MEDIA_TRAILER");
        std::sort(listed.begin(), listed.end());
        return listed;
    }
    // The lines of the list, read through the object's open handle, sorted.
    static std::vector<std::string> Listed(SIStoreProbe& store) {
        std::vector<std::string> lines;
        char line[4096];
        while (store.CollectFile() != nullptr && std::fgets(line, sizeof(line), store.CollectFile()) != nullptr) {
            std::string text(line);
            EXPECT_EQ('\n', text.back());
            text.pop_back();
            lines.push_back(text);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    static bool Exists(const std::string& path) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
};

TEST_F(SIStoreCatalog, ListsChunkMetadataFilesAndChunkMapTrailersOnly) {
    const std::vector<std::string> expected = TwoChunks();
    struct Case {
        int listNumber;
        const char* name;
    };
    for (const Case& c : {Case{0, "ChunkCollectFile.Txt"}, Case{7, "7_ChunkCollectFile.Txt"}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
        ASSERT_EQ(0, store->InitCatalogOperation(c.listNumber));
        EXPECT_EQ(std::string(c.name), store->CollectFilePath().substr(store->CollectFilePath().rfind('/') + 1));
        EXPECT_THAT(Listed(*store), ElementsAreArray(expected));
        // The list is private to this user and goes with the object.
        struct stat st;
        ASSERT_EQ(0, ::stat(store->CollectFolder().c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        const std::string folder = store->CollectFolder();
        store.reset();
        EXPECT_FALSE(Exists(folder));
    }
}

TEST_F(SIStoreCatalog, EmptyVolumeGivesAnEmptyList) {
    std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
    ASSERT_EQ(0, store->InitCatalogOperation(0));
    EXPECT_THAT(Listed(*store), IsEmpty());
}

// Whatever is planted under the list's name where the reader was started is neither
// followed nor written: a link to another file, or a FIFO that would block the scan.
TEST_F(SIStoreCatalog, NothingPlantedInTheWorkingFolderIsFollowed) {
    TwoChunks();
    std::ofstream("victim") << "keep me";
    ASSERT_EQ(0, ::symlink("victim", "ChunkCollectFile.Txt"));
    ASSERT_EQ(0, ::mkfifo("3_ChunkCollectFile.Txt", 0600));
    for (int listNumber : {0, 3}) {
        std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
        ASSERT_EQ(0, store->InitCatalogOperation(listNumber));
        EXPECT_EQ(4u, Listed(*store).size());
    }
    std::ifstream in("victim");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ("keep me", text.str());
}

TEST_F(SIStoreCatalog, FailedWalkIsReportedAndLeavesNoList) {
    TwoChunks();
    std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
    vh::fs::FsFault f;
    f.op = vh::fs::FsOp::Walk;
    f.pathPart = volumeFolder;
    f.errNo = EACCES;
    vh::fs::InjectFault(f);
    EXPECT_EQ(-1, store->InitCatalogOperationOnMedia(0));
    EXPECT_EQ(SIFS_ERR_COLLECT_WALK, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("Failed to traverse the mount path [" + volumeFolder + "] "));
    EXPECT_EQ(nullptr, store->CollectFile());
    EXPECT_TRUE(store->CollectFolder().empty());
}

TEST_F(SIStoreCatalog, ListThatCannotBeMadeIsReported) {
    TwoChunks();
    std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("TMPDIR", "/nonexistent-folder-for-the-list", 1);
    const int rc = store->InitCatalogOperationOnMedia(4);
    if (old != nullptr) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(SIFS_ERR_COLLECT_CREATE, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("Failed to create and open a the chunk collect file [4_ChunkCollectFile.Txt]"));
    EXPECT_EQ(nullptr, store->CollectFile());
}

// Lines that cannot be written (the file may grow to a few bytes only, as on a full
// disk) make the scan fail as a list that could not be made, never a complete one.
TEST_F(SIStoreCatalog, LinesThatCannotBeWrittenFailTheScan) {
    TwoChunks();
    std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
    struct rlimit before;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
    struct sigaction ignore {}, oldAction {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, ::sigaction(SIGXFSZ, &ignore, &oldAction));
    struct rlimit small = before;
    small.rlim_cur = 16;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const int rc = store->InitCatalogOperationOnMedia(0);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &before));
    ::sigaction(SIGXFSZ, &oldAction, nullptr);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(SIFS_ERR_COLLECT_CREATE, store->MediaFSGetLastError());
    EXPECT_TRUE(LogContains("Failed to write the chunk collect file [ChunkCollectFile.Txt]: File too large"));
    EXPECT_EQ(nullptr, store->CollectFile());
    EXPECT_TRUE(store->CollectFolder().empty());
}

// A second scan replaces the first one's list.
TEST_F(SIStoreCatalog, ANewScanReplacesTheOldList) {
    TwoChunks();
    std::unique_ptr<SIStoreProbe> store = MakeStore(2, MEDIAFS_MODE_STANDALONE);
    ASSERT_EQ(0, store->InitCatalogOperation(1));
    const std::string first = store->CollectFolder();
    Put("CHUNKMAP_TRAILER_11");
    ASSERT_EQ(0, store->InitCatalogOperation(1));
    EXPECT_FALSE(Exists(first));
    EXPECT_EQ(5u, Listed(*store).size());
}

}  // namespace
}  // namespace test
}  // namespace vh
