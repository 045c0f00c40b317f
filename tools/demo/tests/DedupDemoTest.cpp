// The demo host's deduplicated backups: the first backup of a tree stores it in the
// store's containers, a second backup of the same tree adds (almost) nothing, the
// catalog and the listing tell both, and the latest backup restores byte for byte from
// the deduplicated library while the disk library stays untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "DataMover2/SIObjectCheck.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tools/demo/Catalog.h"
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

// One byte of an object of backup 1 changed in its container. As a change through the
// file system (its modification time moves on), the next backup of the tree finds the
// container changed, proves its objects and stores the damaged one anew. As damage
// beneath the file system (the byte changed, the container's times put back, and its
// record taken again, since its change time cannot be put back: the held-copy check then
// finds it as recorded), the next restore of backup 1 finds it, fails and marks the copy
// bad and its container damaged, and the backup after that stores it anew. Either way
// backup 1 then restores through the fresh copy, and the later backup restores too.
// Rows: one and three archive files, chunks of 1 and 16 MB, the two kinds of change.
struct FlipDemoCase {
    int archiveFiles;
    int chunkMB;
    bool beneathFileSystem;
};

void PrintTo(const FlipDemoCase& c, std::ostream* os) {
    *os << c.archiveFiles << " archive files, " << c.chunkMB << " MB chunks"
        << (c.beneathFileSystem ? ", beneath the file system" : "");
}

class DedupDemoFlippedByte : public DedupDemo, public ::testing::WithParamInterface<FlipDemoCase> {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout = DedupDemo::Layout();
        layout.chunkSizeMB = GetParam().chunkMB;
        return layout;
    }
};

TEST_P(DedupDemoFlippedByte, BothBackupsRestoreAfterTheNextBackupStoresTheObjectAnew) {
    namespace fs = std::filesystem;
    const FlipDemoCase c = GetParam();
    fs::create_directories("three");
    std::mt19937_64 random(61);
    for (const char* name : {"a", "b", "c"}) {
        std::vector<char> bytes(3u << 20);
        for (char& ch : bytes) ch = static_cast<char>(random());
        std::ofstream(std::string("three/") + name, std::ios::binary).write(bytes.data(), bytes.size());
    }
    BackupRequest req;
    req.source = "three";
    req.archiveFiles = c.archiveFiles;
    req.dedup = true;
    req.layout = Layout();
    BackupResult first, second;
    std::string why;
    ASSERT_TRUE(RunBackup(site, req, first, why)) << why;

    // The last object of the fullest container: behind its first, which the held-copy
    // check reads whole in any case.
    DedupLibraryInfo lib;
    std::string chosen;
    ASSERT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
    std::map<std::pair<uint64_t, uint32_t>, std::vector<CPrimaryRecord>> byContainer;
    for (const auto& p : vh::site::DedupPrimaries(*site.site, lib.engineId))
        if (p.committed) byContainer[{p.record.ChunkId, static_cast<uint32_t>(p.record.ObjectOffset >> 32)}].push_back(p.record);
    ASSERT_FALSE(byContainer.empty());
    auto fullest = std::max_element(byContainer.begin(), byContainer.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    std::vector<CPrimaryRecord> objects = fullest->second;
    std::sort(objects.begin(), objects.end(),
              [](const CPrimaryRecord& a, const CPrimaryRecord& b) { return a.ObjectOffset < b.ObjectOffset; });
    const CPrimaryRecord victim = objects.back();
    const fs::path container = vh::test::DedupChunkFolder("site", victim.ChunkId) /
                               SingleInstancer_FS::GetSFileContainerName(fullest->first.second);
    struct stat before;
    ASSERT_EQ(0, ::stat(container.c_str(), &before));
    {
        // A byte in the middle of the object's data (1 MiB in tags of at most 64 KiB).
        const uint64_t at = (victim.ObjectOffset & 0xFFFFFFFFull) + SIStoredObjectBytes(victim) / 2;
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        char byte = 0;
        f.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x08);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(&byte, 1);
        ASSERT_TRUE(f.good()) << container;
    }
    if (c.beneathFileSystem) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, container.c_str(), times, 0));
        struct stat after;
        ASSERT_EQ(0, ::stat(container.c_str(), &after));
        site.site->db().Exec("UPDATE sidb_containers SET ctime_ns = ? WHERE engine_id = ? AND chunk_id = ? AND "
                             "container = ?",
                             {static_cast<int64_t>(after.st_ctim.tv_sec) * 1000000000LL + after.st_ctim.tv_nsec,
                              lib.engineId, victim.ChunkId, fullest->first.second});
        RestoreResult failed;
        EXPECT_FALSE(Restore("failed", failed, why, first.backup.number)) << "the damage is found";
        bool damaged = false;
        for (const SIDBContainerState& k : vh::site::DedupContainers(*site.site, lib.engineId))
            damaged |= k.ChunkId == victim.ChunkId && k.Container == fullest->first.second && k.Damaged;
        EXPECT_TRUE(damaged) << "the restore marks the container damaged";
    }

    ASSERT_TRUE(RunBackup(site, req, second, why)) << why;
    size_t anew = 0;
    for (const auto& p : vh::site::DedupPrimaries(*site.site, lib.engineId))
        anew += p.committed && !p.bad && p.record.Id != victim.Id &&
                std::memcmp(p.record.Signature, victim.Signature, sizeof victim.Signature) == 0;
    EXPECT_EQ(1u, anew) << "the damaged object is stored anew";
    for (int number : {first.backup.number, second.backup.number}) {
        RestoreResult restored;
        const std::string target = "restored" + std::to_string(number);
        ASSERT_TRUE(Restore(target, restored, why, number)) << "backup " << number << ": " << why;
        EXPECT_EQ(Snapshot("three"), Snapshot(target)) << "backup " << number;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupDemoFlippedByte,
                         ::testing::Values(FlipDemoCase{1, 16, false}, FlipDemoCase{3, 16, false},
                                           FlipDemoCase{1, 16, true}, FlipDemoCase{3, 16, true},
                                           FlipDemoCase{3, 1, true}, FlipDemoCase{1, 1, false}));

// Two deduplicated backups of different trees at once: the first stands stopped in its
// own process after its first container bytes, the second runs to its end meanwhile, then
// the first goes on. Each reports the container data it wrote itself ("new container
// data", and "saved" from it), and between them they account for what the library grew
// by. Rows: trees of several sizes and archive-file counts, the first stopped in its
// first or a later container file.
struct AtOnceCase {
    int64_t firstMB, secondMB;
    int archiveFiles;
    unsigned stopAfter;  // container writes past 4 KiB the first backup makes before it stops
};

void PrintTo(const AtOnceCase& c, std::ostream* os) {
    *os << c.firstMB << " and " << c.secondMB << " MB in " << c.archiveFiles << " archive files, stop after "
        << c.stopAfter;
}

class DedupDemoAtOnce : public DedupDemo, public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(DedupDemoAtOnce, EachReportsTheContainerDataItWrote) {
    const AtOnceCase c = GetParam();
    GeneratedTree a, b;
    std::string why;
    ASSERT_TRUE(GenerateTree("first", c.firstMB, 21, a, why)) << why;
    ASSERT_TRUE(GenerateTree("second", c.secondMB, 22, b, why)) << why;
    // The library is made before either backup, so that both only write.
    DedupLibraryInfo lib;
    std::string chosen;
    ASSERT_TRUE(OpenDedupLibrary(site, true, Layout(), lib, chosen, why)) << why;
    const uint64_t before = ContainerBytes(lib);
    BackupRequest req;
    req.archiveFiles = c.archiveFiles;
    req.dedup = true;
    req.layout = Layout();

    const pid_t child = ::fork();
    if (child == 0) {
        // The first backup runs at real pace: on the stopped clock the reservation
        // monitor's ten-minute periods run out at once and it writes a stuck-mover event
        // to the site on every turn, so the stop would nearly always find it inside a
        // write transaction, and the second backup would wait for a lock no one releases.
        vh::clk::Reset();
        vh::fs::FsFault stop;
        stop.op = vh::fs::FsOp::Write;
        stop.pathPart = "/SFILE_CONTAINER_";
        stop.kind = vh::fs::FsFaultKind::Stop;
        stop.atByte = 4096;
        stop.skip = c.stopAfter;
        stop.times = 1;
        vh::fs::InjectFault(stop);
        vh::site::Site::CloseCurrent();
        DemoSite own;
        std::string error;
        if (!OpenDemoSite(site.folder, false, Layout(), own, error)) ::_exit(4);
        BackupRequest first = req;
        first.source = "first";
        BackupResult r;
        ::_exit(RunBackup(own, first, r, error) ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    // Whatever ends the test early, the child is not left stopped behind it.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, WUNTRACED));
    if (!WIFSTOPPED(status)) reap.pid = 0;  // already reaped
    ASSERT_TRUE(WIFSTOPPED(status)) << "status " << status;
    BackupRequest second = req;
    second.source = "second";
    BackupResult r2;
    const bool secondOk = RunBackup(site, second, r2, why);
    ::kill(child, SIGCONT);
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    reap.pid = 0;
    ASSERT_TRUE(secondOk) << why;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::vector<CatalogBackup> catalog;
    ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
    const auto r1 = std::find_if(catalog.begin(), catalog.end(),
                                 [&](const CatalogBackup& k) { return k.number != r2.backup.number; });
    ASSERT_NE(catalog.end(), r1);
    const uint64_t grown = ContainerBytes(lib) - before;
    EXPECT_EQ(grown, r1->containerBytes + r2.backup.containerBytes)
        << "first " << r1->containerBytes << ", second " << r2.backup.containerBytes;
    // Random trees: each stores its own bytes, with the framing of its objects.
    EXPECT_GE(r1->containerBytes, a.bytes);
    EXPECT_LT(r1->containerBytes, a.bytes + a.bytes / 10 + (1u << 20));
    EXPECT_GE(r2.backup.containerBytes, b.bytes);
    EXPECT_LT(r2.backup.containerBytes, b.bytes + b.bytes / 10 + (1u << 20));
    for (int number : {r1->number, r2.backup.number}) {
        RestoreResult restored;
        const std::string target = "restored" + std::to_string(number);
        ASSERT_TRUE(Restore(target, restored, why, number)) << why;
        EXPECT_EQ(Snapshot(number == r1->number ? "first" : "second"), Snapshot(target));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DedupDemoAtOnce,
                         ::testing::Values(AtOnceCase{4, 3, 1, 0}, AtOnceCase{6, 2, 3, 1}, AtOnceCase{5, 3, 2, 2}));

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh
