// The demo host's deduplicated backups: the first backup of a tree stores it in the
// store's containers, a second backup of the same tree adds (almost) nothing, the
// catalog and the listing tell both, and the latest backup restores byte for byte from
// the deduplicated library while the disk library stays untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupStoreChecks.h"
#include "tools/demo/List.h"
#include "tools/demo/tests/DemoFixture.h"

namespace vh {
namespace demo {
namespace test {
namespace {

class DedupDemo : public DemoBackupRestore {
protected:
    // Room for the tree on each mount path: a deduplicated backup does not span here.
    SiteLayout Layout() const override {
        SiteLayout layout = DemoBackupRestore::Layout();
        layout.mountPathRoomMB = 32;
        return layout;
    }

    bool DedupBackup(BackupResult& r, std::string& why) {
        BackupRequest req;
        req.source = "source";
        req.archiveFiles = 3;
        req.dedup = true;
        req.layout = Layout();
        return RunBackup(site, req, r, why);
    }
};

TEST_F(DedupDemo, SecondBackupAddsNoContainerBytesAndTheLatestRestores) {
    BackupResult first, second;
    std::string why;
    ASSERT_TRUE(DedupBackup(first, why)) << why;
    EXPECT_FALSE(first.digestChosen.empty()) << "the first backup makes the library and says which digest won";
    EXPECT_TRUE(first.backup.dedup);
    EXPECT_GE(first.backup.containerBytes, tree.bytes) << "all-new objects are stored whole";
    ASSERT_TRUE(DedupBackup(second, why)) << why;
    EXPECT_TRUE(second.digestChosen.empty()) << "the digest is chosen once per site";
    EXPECT_EQ(first.digest, second.digest);
    EXPECT_LT(second.backup.containerBytes * 100, first.backup.containerBytes);

    // Nothing went to the disk library.
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) EXPECT_EQ(0, v.numFiles) << "volume " << v.id;

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    EXPECT_NE(std::string::npos, listing.str().find("deduplicated: ")) << listing.str();
    EXPECT_NE(std::string::npos, listing.str().find("deduplicated library (signed with " + first.digest))
        << listing.str();

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_EQ(second.backup.number, restored.backup.number);
    EXPECT_EQ(tree.bytes, restored.bytes);
    EXPECT_EQ(Snapshot("source"), Snapshot("restored"));
}

// Three files of 3 MiB of random bytes in one archive file: their nine objects of 1 MiB
// share a container. Two of its objects swapped in place keep their framing and sizes,
// and the container's first object is untouched; the next backup of the tree must not
// link to them: it stores them anew, and the tree restores from it.
class DedupDemoLargeChunks : public DedupDemo {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout = DedupDemo::Layout();
        layout.chunkSizeMB = 16;
        return layout;
    }
};

TEST_F(DedupDemoLargeChunks, ObjectsSwappedInPlaceAreStoredAnewByTheNextBackup) {
    namespace fs = std::filesystem;
    fs::create_directories("three");
    std::mt19937_64 random(60);
    for (const char* name : {"a", "b", "c"}) {
        std::vector<char> bytes(3u << 20);
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(std::string("three/") + name, std::ios::binary).write(bytes.data(), bytes.size());
    }
    BackupRequest req;
    req.source = "three";
    req.archiveFiles = 1;
    req.dedup = true;
    req.layout = Layout();
    BackupResult first, second;
    std::string why;
    ASSERT_TRUE(RunBackup(site, req, first, why)) << why;

    DedupLibraryInfo lib;
    std::string chosen;
    ASSERT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
    std::map<std::pair<uint64_t, uint32_t>, std::vector<CPrimaryRecord>> byContainer;
    for (const auto& p : vh::site::DedupPrimaries(*site.site, lib.engineId))
        if (p.committed) byContainer[{p.record.ChunkId, static_cast<uint32_t>(p.record.ObjectOffset >> 32)}].push_back(p.record);
    ASSERT_EQ(1u, byContainer.size()) << "the nine objects share one container";
    std::vector<CPrimaryRecord> objects = byContainer.begin()->second;
    ASSERT_EQ(9u, objects.size());
    std::sort(objects.begin(), objects.end(),
              [](const CPrimaryRecord& a, const CPrimaryRecord& b) { return a.ObjectOffset < b.ObjectOffset; });
    const fs::path container = vh::test::DedupChunkFolder("site", objects[1].ChunkId) /
                               SingleInstancer_FS::GetSFileContainerName(byContainer.begin()->first.second);
    const uint64_t bytes = objects[1].Size + 96ull * objects[1].TagHdrs + 192;
    ASSERT_EQ(bytes, objects[2].Size + 96ull * objects[2].TagHdrs + 192);
    std::string two(bytes, '\0'), three(bytes, '\0');
    {
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(objects[1].ObjectOffset & 0xFFFFFFFFull));
        f.read(&two[0], static_cast<std::streamsize>(bytes));
        f.seekg(static_cast<std::streamoff>(objects[2].ObjectOffset & 0xFFFFFFFFull));
        f.read(&three[0], static_cast<std::streamsize>(bytes));
        f.seekp(static_cast<std::streamoff>(objects[1].ObjectOffset & 0xFFFFFFFFull));
        f.write(three.data(), static_cast<std::streamsize>(bytes));
        f.seekp(static_cast<std::streamoff>(objects[2].ObjectOffset & 0xFFFFFFFFull));
        f.write(two.data(), static_cast<std::streamsize>(bytes));
        ASSERT_TRUE(f.good()) << container;
    }

    ASSERT_TRUE(RunBackup(site, req, second, why)) << why;
    EXPECT_GE(second.backup.containerBytes, 2u << 20) << "the two swapped objects are stored anew";
    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    EXPECT_EQ(second.backup.number, restored.backup.number);
    EXPECT_EQ(Snapshot("three"), Snapshot("restored"));
}

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh
