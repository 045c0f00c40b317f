// `prune` on the deduplicated library: the chunks of deduplicated backups that failed or
// were killed (no catalog line names them) are freed, with their primaries and every
// other record naming them, unless a backup that is kept links to an object in them;
// such a chunk stays and prune says why. Backups kept restore byte for byte, and a backup
// after prune stores the freed objects anew.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DataMover2/SIObjectCheck.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/SiteDedup.h"
#include "tools/demo/List.h"
#include "tools/demo/Progress.h"
#include "tools/demo/Prune.h"
#include "tools/demo/PruneIntent.h"
#include "tests/support/DedupStoreChecks.h"
#include "tools/demo/tests/DemoFixture.h"

namespace vh {
namespace demo {
namespace test {
namespace {

// How the backup that does not finish ends.
enum class Ending {
    ArchiveFilesNotClosed,  // the archive manager refuses to close its archive files
    ThirdChunkNotCommitted, // the archive manager refuses its third chunk
    Killed,                 // SIGKILL while it writes its second container file
};

struct DedupPruneCase {
    const char* name;
    Ending ending;
    // A backup of the failed backup's tree that finishes before prune runs: it links to
    // the objects the failed one committed, which therefore stay.
    bool goodBackupLinks;
    int chunkMB;
    int64_t sourceMB;
};
void PrintTo(const DedupPruneCase& c, std::ostream* os) { *os << c.name; }

class PruneDedupSite : public DemoBackupRestore {
protected:
    virtual int ChunkMB() const { return 1; }
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = ChunkMB();
        return layout;
    }
    int64_t SourceMB() const override { return 2; }

    BackupRequest DedupRequest(const std::string& source) const {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 2;
        req.dedup = true;
        req.layout = Layout();
        return req;
    }
    bool DedupBackup(const std::string& source, BackupResult& r, std::string& why) {
        return RunBackup(site, DedupRequest(source), r, why);
    }

    // A backup of `source` in a child process of its own, which meets `fault` (armed in
    // the child only) on its way; the child's pid.
    pid_t ChildBackup(const std::string& source, const vh::fs::FsFault& fault) {
        // The store is made by the parent, so that the child only writes.
        DedupLibraryInfo made;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, true, Layout(), made, chosen, why)) << why;
        const pid_t child = ::fork();
        if (child == 0) {
            vh::fs::InjectFault(fault);
            vh::site::Site::CloseCurrent();
            DemoSite own;
            std::string error;
            if (!OpenDemoSite(site.folder, false, Layout(), own, error)) ::_exit(4);
            BackupResult r;
            RunBackup(own, DedupRequest(source), r, error);
            ::_exit(3);
        }
        EXPECT_GE(child, 0);
        return child;
    }
    // The fault that kills a backup in its second container file.
    static vh::fs::FsFault KillInSecondContainer() {
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Write;
        f.pathPart = "/SFILE_CONTAINER_0";
        f.kind = vh::fs::FsFaultKind::Kill;
        f.atByte = 100000;
        f.skip = 1;
        f.times = 1;
        return f;
    }

    DedupLibraryInfo Library() {
        DedupLibraryInfo info;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), info, chosen, why)) << why;
        return info;
    }
    // The chunks of the deduplicated library the site records, by id.
    std::map<int64_t, vh::site::ChunkRecord> DedupChunks() {
        std::map<int64_t, vh::site::ChunkRecord> out;
        const DedupLibraryInfo lib = Library();
        for (const auto& c : site.site->Chunks(lib.copyId)) out[c.id] = c;
        return out;
    }
    // Where a chunk's folder lies: on any mount path of the library, in its volume's folder.
    std::vector<std::string> ChunkFolders(int64_t chunkId, int64_t volumeId) {
        std::vector<std::string> out;
        for (const std::string& mp : Library().mountPaths) {
            const std::string folder =
                vh::site::Site::DiskVolumeFolder(mp, static_cast<int>(volumeId)) + "/CHUNK_" + std::to_string(chunkId);
            if (PathExists(folder)) out.push_back(folder);
        }
        return out;
    }
    // The primaries the store holds in a chunk.
    size_t PrimariesIn(int64_t chunkId) {
        size_t n = 0;
        for (const auto& p : vh::site::DedupPrimaries(*site.site, Library().engineId))
            n += static_cast<int64_t>(p.record.ChunkId) == chunkId ? 1 : 0;
        return n;
    }
    void ExpectRestores(int number, const std::string& source) {
        RestoreResult r;
        std::string why;
        const std::string target = "restored" + std::to_string(number);
        ASSERT_TRUE(Restore(target, r, why, number)) << why;
        EXPECT_TRUE(Snapshot(source) == Snapshot(target)) << "backup " << number;
    }
    // A backup of `source` that does not finish, ended as `ending` says.
    void EndedBackup(const std::string& source, Ending ending) {
        if (ending == Ending::Killed) {
            const pid_t child = ChildBackup(source, KillInSecondContainer());
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(child, ::waitpid(child, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            return;
        }
        if (ending == Ending::ArchiveFilesNotClosed) site.site->SetFault("am.closeAfile", 1, 0, -1);
        if (ending == Ending::ThirdChunkNotCommitted) site.site->SetFault("am.closeChunk", 1, 2, -1);
        BackupResult r;
        std::string why;
        EXPECT_FALSE(DedupBackup(source, r, why));
        site.site->ClearFaults();
    }
};

class PruneDedup : public PruneDedupSite, public ::testing::WithParamInterface<DedupPruneCase> {
protected:
    int ChunkMB() const override { return GetParam().chunkMB; }

    // The backup of `source` that does not finish, ended as the case says.
    void BackupThatDoesNotFinish(const std::string& source) { EndedBackup(source, GetParam().ending); }
};

// A volume's size as `list` shows it, after prune freed chunks of a deduplicated backup
// that did not finish: the bytes the media wrote to it less those prune removed from its
// folders on every mount path of the library, never below zero (a volume record that
// counts less than prune removes from it, as a backup killed before it closed its files
// leaves it, shows 0).
struct DedupVolumeSizeCase {
    const char* name;
    Ending ending;
    int chunkMB;
    int64_t sourceMB;
    bool recordCountsLessThanFreed;
};
void PrintTo(const DedupVolumeSizeCase& c, std::ostream* os) { *os << c.name; }

class PruneDedupVolumeSizes : public PruneDedupSite, public ::testing::WithParamInterface<DedupVolumeSizeCase> {
protected:
    int ChunkMB() const override { return GetParam().chunkMB; }
    // The bytes of the files in a volume's folders, on every mount path of the library.
    uint64_t FilesOfVolume(int volumeId) {
        uint64_t bytes = 0;
        std::error_code ec;
        for (const std::string& mp : Library().mountPaths) {
            const std::string folder = vh::site::Site::DiskVolumeFolder(mp, volumeId);
            for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                if (it->is_regular_file(ec)) bytes += it->file_size(ec);
        }
        return bytes;
    }
};

// The site's records older than its volumes (put back from a copy taken while a backup
// ran, which then wrote chunks the records do not know), shown by either library: prune
// frees nothing of the jobs the records show unfinished, on either library, drops none of
// the store's records, and names why. Once the entry the records do not know is gone,
// prune frees what the failed backups left. The entry is made by hand, as a backup after
// the copy leaves it: a chunk file of the disk library, a chunk folder or a chunk map
// trailer of the deduplicated library.
enum class UnknownEntry { DiskChunkFile, DedupChunkFolder, DedupTrailer };
struct RecordsOlderCase {
    const char* name;
    UnknownEntry entry;
};
void PrintTo(const RecordsOlderCase& c, std::ostream* os) { *os << c.name; }

class PruneRecordsOlderThanVolumes : public PruneDedupSite, public ::testing::WithParamInterface<RecordsOlderCase> {
protected:
    // Every file the media wrote on the site's volumes, with its size.
    std::map<std::string, uintmax_t> MediaFiles() {
        std::map<std::string, uintmax_t> out;
        std::error_code ec;
        for (std::filesystem::recursive_directory_iterator it(site.folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string path = it->path().string();
            if (path.find("/TL_MAGNETIC/") != std::string::npos && it->is_regular_file(ec))
                out[path] = it->file_size(ec);
        }
        return out;
    }
    // The entry of a chunk id the records do not know, where the case puts it; its path.
    std::string MakeUnknownEntry() {
        int64_t id = 0;
        for (const auto& c : site.site->Chunks(0)) id = std::max<int64_t>(id, c.id);
        const std::string name = std::to_string(id + 100000);
        const int dedupVolume = site.site->Volumes(Library().mediaGroupId).front().id;
        const std::string dedupFolder = vh::site::Site::DiskVolumeFolder(Library().mountPaths.front(), dedupVolume);
        std::string path;
        switch (GetParam().entry) {
        case UnknownEntry::DiskChunkFile:
            path = site.site->Volumes(site.mediaGroupId).front().mountPoint + "/CHUNK_" + name;
            break;
        case UnknownEntry::DedupChunkFolder:
            std::filesystem::create_directories(dedupFolder + "/CHUNK_" + name);
            path = dedupFolder + "/CHUNK_" + name + "/SFILE_CONTAINER_001";
            break;
        case UnknownEntry::DedupTrailer:
            path = dedupFolder + "/CHUNKMAP_TRAILER_" + name;
            break;
        }
        std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
        return GetParam().entry == UnknownEntry::DedupChunkFolder ? dedupFolder + "/CHUNK_" + name : path;
    }
};

TEST_P(PruneDedup, TheChunksOfABackupThatDidNotFinishAreFreedUnlessAKeptBackupLinksToThem) {
    const DedupPruneCase& c = GetParam();
    std::string why;
    // A finished backup of another tree, before: its chunks are never touched.
    BackupResult before;
    ASSERT_TRUE(DedupBackup("source", before, why)) << why;
    const std::map<int64_t, vh::site::ChunkRecord> chunksBefore = DedupChunks();
    std::map<int64_t, vh::site::ChunkRecord> keptBefore;
    for (const auto& k : chunksBefore) {
        if (!ChunkFolders(k.first, k.second.volumeId).empty()) keptBefore.insert(k);
    }
    ASSERT_FALSE(keptBefore.empty());

    GeneratedTree failedTree;
    ASSERT_TRUE(GenerateTree("failing", c.sourceMB, 41, failedTree, why)) << why;
    BackupThatDoesNotFinish("failing");
    std::map<int64_t, vh::site::ChunkRecord> left = DedupChunks();
    for (const auto& k : chunksBefore) left.erase(k.first);
    ASSERT_FALSE(left.empty()) << "the backup that did not finish left no chunk";
    size_t committedLeft = 0;
    for (const auto& l : left) committedLeft += l.second.phase == 2 ? 1 : 0;
    ASSERT_GT(committedLeft, 0u) << "the case leaves no committed chunk";

    BackupResult linking;
    if (c.goodBackupLinks) {
        ASSERT_TRUE(DedupBackup("failing", linking, why)) << why;
        EXPECT_LT(linking.backup.containerBytes, failedTree.bytes) << "the good backup stored everything anew";
    }

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;

    for (const auto& k : keptBefore) {
        EXPECT_FALSE(ChunkFolders(k.first, k.second.volumeId).empty()) << "chunk " << k.first << " is a finished backup's";
    }
    const std::map<int64_t, vh::site::ChunkRecord> after = DedupChunks();
    size_t freed = 0, kept = 0;
    for (const auto& l : left) {
        const bool gone = ChunkFolders(l.first, l.second.volumeId).empty();
        EXPECT_EQ(gone, after.count(l.first) == 0) << "chunk " << l.first << ": its record and its folder go together";
        if (gone) {
            ++freed;
            EXPECT_EQ(0u, PrimariesIn(l.first)) << "chunk " << l.first << " is gone, its primaries are not";
        } else {
            ++kept;
        }
    }
    EXPECT_EQ(freed, pruned.dedupChunks);
    // The links of the backup that did not finish are never read again: the store no
    // longer counts them.
    for (const auto& ref : vh::site::DedupReferences(*site.site, Library().engineId)) {
        const vh::site::ArchiveFileRecord af = site.site->ArchiveFile(ref.afileId);
        EXPECT_TRUE(af.known) << "reference " << ref.secondaryId;
        EXPECT_TRUE(af.spec.jobId == before.backup.jobId || (c.goodBackupLinks && af.spec.jobId == linking.backup.jobId))
            << "reference " << ref.secondaryId << " of job " << af.spec.jobId;
    }
    EXPECT_EQ(kept, pruned.dedupKeptChunks);
    if (c.goodBackupLinks) {
        EXPECT_GT(kept, 0u) << "chunks a finished backup links into were freed";
        size_t named = 0;
        for (const std::string& n : pruned.notes) {
            named += n.find("kept: chunk ") == 0 &&
                             n.find("backup " + std::to_string(linking.backup.number) + " links to objects in it") !=
                                 std::string::npos
                         ? 1
                         : 0;
        }
        EXPECT_EQ(kept, named) << ::testing::PrintToString(pruned.notes);
    } else {
        EXPECT_EQ(left.size(), freed);
        EXPECT_GT(pruned.dedupBytes, 0u);
    }

    ExpectRestores(before.backup.number, "source");
    if (c.goodBackupLinks) ExpectRestores(linking.backup.number, "failing");

    // A backup of the same tree after prune: what was freed is stored anew.
    BackupResult again;
    ASSERT_TRUE(DedupBackup("failing", again, why)) << why;
    if (!c.goodBackupLinks) {
        EXPECT_GE(again.backup.containerBytes, failedTree.bytes) << "linked to freed objects";
    }
    ExpectRestores(again.backup.number, "failing");

    // Nothing more to free.
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(0u, pruned.dedupChunks);
}

// A backup killed in its second chunk leaves the objects of its first chunk committed
// and those of the second pending. The next backup of the same tree links to the first
// and stores the second anew (a pending primary is found by no query): the store then
// holds two primaries of those objects. While a backup holds the site, prune frees
// nothing; after, it keeps the killed backup's first chunk, which the finished backup
// links into, frees its second with its primaries, and the finished backup restores,
// as does a backup of the tree after prune.
TEST_F(PruneDedupSite, ABackupAfterAKilledOneStoresWhatItCannotLinkToAndRestoresAfterPrune) {
    std::string why;
    GeneratedTree t;
    ASSERT_TRUE(GenerateTree("shared", 4, 43, t, why)) << why;
    const pid_t child = ChildBackup("shared", KillInSecondContainer());
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const std::map<int64_t, vh::site::ChunkRecord> killed = DedupChunks();
    ASSERT_GE(killed.size(), 2u);

    BackupResult next;
    ASSERT_TRUE(DedupBackup("shared", next, why)) << why;
    EXPECT_GT(next.backup.containerBytes, 0u) << "it found the objects the killed backup had not committed";
    EXPECT_LT(next.backup.containerBytes, t.bytes) << "it linked to none the killed backup had committed";

    PruneResult pruned;
    {
        // A backup that holds the site: prune keeps away, and changes nothing.
        BackupLock running(site.folder, false);
        ASSERT_TRUE(running.held());
        const size_t primaries = vh::site::DedupPrimaries(*site.site, Library().engineId).size();
        EXPECT_FALSE(RunPrune(site, pruned, why)) << "prune ran beside a backup";
        EXPECT_NE(std::string::npos, why.find("a backup is running")) << why;
        EXPECT_EQ(primaries, vh::site::DedupPrimaries(*site.site, Library().engineId).size());
        for (const auto& k : killed) EXPECT_EQ(1u, DedupChunks().count(k.first)) << "chunk " << k.first;
    }
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_GT(pruned.dedupChunks, 0u) << "the chunk the killed backup was writing holds nothing linked to";
    EXPECT_GT(pruned.dedupKeptChunks, 0u) << "the finished backup links into the killed one's first chunk";
    const std::map<int64_t, vh::site::ChunkRecord> after = DedupChunks();
    for (const auto& k : killed) {
        if (after.count(k.first) == 0) {
            EXPECT_EQ(0u, PrimariesIn(k.first)) << "chunk " << k.first;
            continue;
        }
        EXPECT_FALSE(ChunkFolders(k.first, k.second.volumeId).empty()) << "chunk " << k.first;
        EXPECT_GT(PrimariesIn(k.first), 0u) << "chunk " << k.first << " is kept for the finished backup";
    }
    ExpectRestores(next.backup.number, "shared");
    BackupResult again;
    ASSERT_TRUE(DedupBackup("shared", again, why)) << why;
    EXPECT_LT(again.backup.containerBytes * 100, t.bytes) << "it stored anew what the store holds";
    ExpectRestores(again.backup.number, "shared");
}

// A backup whose copy of two objects was damaged (swapped in place) reads them through the
// copies a later backup stored anew, even when that backup was killed: its first chunks,
// which hold them, were committed. Prune frees the killed backup's chunks that no kept
// backup needs, but keeps those that hold such alternates, naming them; the damaged
// backup restores byte for byte before and after prune. Rows: one and three archive
// files.
class PruneDedupAlternates : public PruneDedupSite, public ::testing::WithParamInterface<int> {
protected:
    BackupRequest Request(const std::string& source) const {
        BackupRequest req = DedupRequest(source);
        req.archiveFiles = GetParam();
        return req;
    }
    // Files of `mib` MiB of random bytes in `folder`.
    static void RandomFiles(const std::string& folder, const std::vector<std::string>& names, size_t mib,
                            uint64_t seed) {
        std::filesystem::create_directories(folder);
        std::mt19937_64 random(seed);
        for (const std::string& name : names) {
            std::vector<uint64_t> words((mib << 20) / 8);
            for (uint64_t& w : words) w = random();
            std::ofstream(folder + "/" + name, std::ios::binary)
                .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
        }
    }
    static std::string Bytes(const std::string& path, uint64_t at, uint64_t n) {
        std::ifstream f(path, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(at));
        std::string out(static_cast<size_t>(n), '\0');
        f.read(&out[0], static_cast<std::streamsize>(n));
        return f.gcount() == static_cast<std::streamsize>(n) ? out : std::string();
    }
};

TEST_P(PruneDedupAlternates, KeepsTheChunksOfAKilledBackupThatAKeptBackupIsReadThrough) {
    RandomFiles("three", {"a", "b", "c"}, 3, 67);
    std::string why;
    BackupResult first;
    ASSERT_TRUE(RunBackup(site, Request("three"), first, why)) << why;

    // Two objects of one size in the first container that holds two, swapped in place.
    std::map<std::pair<uint64_t, uint32_t>, std::vector<CPrimaryRecord>> byContainer;
    for (const auto& p : vh::site::DedupPrimaries(*site.site, Library().engineId))
        if (p.committed) byContainer[{p.record.ChunkId, static_cast<uint32_t>(p.record.ObjectOffset >> 32)}].push_back(p.record);
    std::vector<CPrimaryRecord> pair;
    std::string container;
    for (auto& c : byContainer) {
        std::sort(c.second.begin(), c.second.end(), [](const CPrimaryRecord& x, const CPrimaryRecord& y) {
            return x.ObjectOffset < y.ObjectOffset;
        });
        for (size_t i = 0; i + 1 < c.second.size() && pair.empty(); ++i)
            if (SIStoredObjectBytes(c.second[i]) == SIStoredObjectBytes(c.second[i + 1]))
                pair = {c.second[i], c.second[i + 1]};
        if (!pair.empty()) {
            container = (vh::test::DedupChunkFolder(site.folder, c.first.first) /
                         SingleInstancer_FS::GetSFileContainerName(c.first.second))
                            .string();
            break;
        }
    }
    ASSERT_EQ(2u, pair.size()) << "a container holds two objects of one size";
    const uint64_t size = SIStoredObjectBytes(pair[0]);
    const std::string x = Bytes(container, pair[0].ObjectOffset & 0xFFFFFFFFull, size);
    const std::string y = Bytes(container, pair[1].ObjectOffset & 0xFFFFFFFFull, size);
    ASSERT_FALSE(x.empty());
    ASSERT_NE(x, y);
    {
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(pair[0].ObjectOffset & 0xFFFFFFFFull));
        f.write(y.data(), static_cast<std::streamsize>(size));
        f.seekp(static_cast<std::streamoff>(pair[1].ObjectOffset & 0xFFFFFFFFull));
        f.write(x.data(), static_cast<std::streamsize>(size));
        ASSERT_TRUE(f.good()) << container;
    }
    RestoreResult restored;
    EXPECT_FALSE(Restore("failed", restored, why, first.backup.number)) << "the swapped objects are found";

    // The same files and 60 MiB more, killed long after the swapped objects were stored
    // anew in its first chunks.
    std::filesystem::create_directories("more");
    for (const char* name : {"a", "b", "c"})
        std::filesystem::copy_file(std::string("three/") + name, std::string("more/") + name);
    RandomFiles("more", {"z"}, 60, 68);
    DedupLibraryInfo made;
    std::string chosen;
    ASSERT_TRUE(OpenDedupLibrary(site, true, Layout(), made, chosen, why)) << why;
    const pid_t child = ::fork();
    if (child == 0) {
        vh::fs::FsFault kill;
        kill.op = vh::fs::FsOp::Write;
        kill.pathPart = "/SFILE_CONTAINER_";
        kill.kind = vh::fs::FsFaultKind::Kill;
        kill.atByte = 0;
        kill.skip = 24;
        kill.times = 1;
        vh::fs::InjectFault(kill);
        vh::site::Site::CloseCurrent();
        DemoSite own;
        std::string error;
        if (!OpenDemoSite(site.folder, false, Layout(), own, error)) ::_exit(4);
        BackupResult r;
        RunBackup(own, Request("more"), r, error);
        ::_exit(3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    std::set<uint64_t> alternateChunks;
    for (const CPrimaryRecord& swapped : pair) {
        size_t fresh = 0;
        for (const auto& p : vh::site::DedupPrimaries(*site.site, Library().engineId)) {
            if (p.record.Id == swapped.Id || !p.committed || p.bad ||
                std::memcmp(p.record.Signature, swapped.Signature, sizeof swapped.Signature) != 0)
                continue;
            ++fresh;
            alternateChunks.insert(p.record.ChunkId);
        }
        ASSERT_EQ(1u, fresh) << "the killed backup committed a fresh copy of primary " << swapped.Id;
    }
    ExpectRestores(first.backup.number, "three");

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_GT(pruned.dedupChunks, 0u) << "the killed backup's other chunks are freed";
    const std::map<int64_t, vh::site::ChunkRecord> left = DedupChunks();
    for (uint64_t chunk : alternateChunks) {
        EXPECT_EQ(1u, left.count(static_cast<int64_t>(chunk))) << "chunk " << chunk << " holds an alternate";
        bool named = false;
        for (const std::string& note : pruned.notes)
            named |= note.find("kept: chunk " + std::to_string(chunk) + " ") == 0 &&
                     note.find("backup " + std::to_string(first.backup.number) +
                               " is read through copies in it that stand in for copies marked bad") != std::string::npos;
        EXPECT_TRUE(named) << "chunk " << chunk << " is named as kept for backup " << first.backup.number;
    }
    RestoreResult after;
    ASSERT_TRUE(Restore("after-prune", after, why, first.backup.number)) << why;
    EXPECT_TRUE(Snapshot("three") == Snapshot("after-prune")) << "backup " << first.backup.number;
}

TEST_P(PruneDedupVolumeSizes, ListShowsEachVolumeWithoutTheChunksPruneFreed) {
    const DedupVolumeSizeCase& c = GetParam();
    std::string why;
    BackupResult kept;
    ASSERT_TRUE(DedupBackup("source", kept, why)) << why;
    GeneratedTree failedTree;
    ASSERT_TRUE(GenerateTree("failing", c.sourceMB, 45, failedTree, why)) << why;
    EndedBackup("failing", c.ending);
    const DedupLibraryInfo lib = Library();
    if (c.recordCountsLessThanFreed) {
        site.site->db().Exec("UPDATE volumes SET physical_bytes = 4096, used_bytes = 4096 WHERE media_group_id = ?",
                             {static_cast<int64_t>(lib.mediaGroupId)});
    }
    std::map<int, std::pair<int64_t, uint64_t>> before;  // volume: recorded, in its folders
    for (const auto& v : site.site->Volumes(lib.mediaGroupId)) before[v.id] = {v.physicalBytes, FilesOfVolume(v.id)};

    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    ASSERT_GT(pruned.dedupBytes, 0u) << "the case leaves nothing to prune";

    std::ostringstream listing;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    uint64_t freedInAll = 0;
    for (const auto& v : site.site->Volumes(lib.mediaGroupId)) {
        const uint64_t freed = before[v.id].second - FilesOfVolume(v.id);
        freedInAll += freed;
        const int64_t expected = std::max<int64_t>(0, before[v.id].first - static_cast<int64_t>(freed));
        EXPECT_EQ(expected, v.physicalBytes)
            << "volume " << v.id << " recorded " << before[v.id].first << " bytes; prune freed " << freed;
        EXPECT_EQ(expected, v.usedBytes) << "volume " << v.id;
        const std::string line = "  volume " + std::to_string(v.id) + "  ";
        const size_t at = listing.str().find(line);
        ASSERT_NE(std::string::npos, at) << listing.str();
        const std::string shown = listing.str().substr(at, listing.str().find('\n', at) - at);
        EXPECT_NE(std::string::npos, shown.find("  " + FormatMB(static_cast<uint64_t>(expected)))) << shown;
    }
    EXPECT_EQ(pruned.dedupBytes, freedInAll);
    ExpectRestores(kept.backup.number, "source");
}

// A prune stopped after it removed the freed chunks' folders, before the volumes' sizes
// and the chunk records caught up: the next prune finishes it, and `list` shows the sizes
// one whole prune leaves.
TEST_P(PruneDedupVolumeSizes, APruneStoppedAfterItsRemovalsIsFinishedByTheNext) {
    const DedupVolumeSizeCase& c = GetParam();
    std::string why;
    BackupResult kept;
    ASSERT_TRUE(DedupBackup("source", kept, why)) << why;
    GeneratedTree failedTree;
    ASSERT_TRUE(GenerateTree("failing", c.sourceMB, 45, failedTree, why)) << why;
    EndedBackup("failing", c.ending);
    const DedupLibraryInfo lib = Library();
    std::map<int, std::pair<int64_t, uint64_t>> before;  // volume: recorded, in its folders
    for (const auto& v : site.site->Volumes(lib.mediaGroupId)) before[v.id] = {v.physicalBytes, FilesOfVolume(v.id)};
    std::set<int64_t> failedChunks;
    for (const auto& chunk : DedupChunks())
        if (chunk.second.jobId != kept.backup.jobId) failedChunks.insert(chunk.first);

    struct Stopped {};
    SetPruneStepHookForTest([](const std::string& step) {
        if (step == "dedup removed") throw Stopped();
    });
    PruneResult pruned;
    EXPECT_THROW(RunPrune(site, pruned, why), Stopped);
    SetPruneStepHookForTest(nullptr);
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;

    uint64_t freedInAll = 0;
    for (const auto& v : site.site->Volumes(lib.mediaGroupId)) {
        const uint64_t freed = before[v.id].second - FilesOfVolume(v.id);
        freedInAll += freed;
        EXPECT_EQ(std::max<int64_t>(0, before[v.id].first - static_cast<int64_t>(freed)), v.physicalBytes)
            << "volume " << v.id << " recorded " << before[v.id].first << " bytes; the prunes freed " << freed;
    }
    EXPECT_GT(freedInAll, 0u) << "the case leaves nothing to prune";
    const std::map<int64_t, vh::site::ChunkRecord> left = DedupChunks();
    for (int64_t id : failedChunks) {
        if (left.count(id) == 0) continue;
        EXPECT_FALSE(ChunkFolders(id, left.at(id).volumeId).empty())
            << "chunk " << id << " is still recorded while its folders are gone";
    }
    ExpectRestores(kept.backup.number, "source");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PruneDedupVolumeSizes,
    ::testing::Values(DedupVolumeSizeCase{"ArchiveFilesNotClosed", Ending::ArchiveFilesNotClosed, 1, 3, false},
                      DedupVolumeSizeCase{"ThirdChunkNotCommitted", Ending::ThirdChunkNotCommitted, 1, 4, false},
                      DedupVolumeSizeCase{"KilledMidWay", Ending::Killed, 1, 4, false},
                      DedupVolumeSizeCase{"Chunk2MbArchiveFilesNotClosed", Ending::ArchiveFilesNotClosed, 2, 5, false},
                      DedupVolumeSizeCase{"RecordCountsLessThanFreed", Ending::ThirdChunkNotCommitted, 1, 4, true}),
    [](const ::testing::TestParamInfo<DedupVolumeSizeCase>& info) { return std::string(info.param.name); });

TEST_P(PruneRecordsOlderThanVolumes, PruneFreesNothingOfUnfinishedJobsOnEitherLibrary) {
    std::string why;
    BackupResult kept;
    ASSERT_TRUE(DedupBackup("source", kept, why)) << why;
    GeneratedTree failing;
    ASSERT_TRUE(GenerateTree("failing", 4, 47, failing, why)) << why;
    // A backup of each library that did not finish, both with committed chunks.
    site.site->SetFault("am.closeChunk", 1, 1, -1);
    BackupResult plainFailed;
    ASSERT_FALSE(Backup(plainFailed, why, "failing"));
    site.site->ClearFaults();
    EndedBackup("failing", Ending::ArchiveFilesNotClosed);
    const std::string unknown = MakeUnknownEntry();

    const std::map<std::string, uintmax_t> before = MediaFiles();
    const size_t chunks = site.site->Chunks(0).size();
    const size_t primaries = vh::site::DedupPrimaries(*site.site, Library().engineId).size();
    const size_t references = vh::site::DedupReferences(*site.site, Library().engineId).size();
    PruneResult pruned;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_TRUE(before == MediaFiles()) << "prune removed files of jobs that may have finished";
    EXPECT_EQ(0u, pruned.files + pruned.unfinishedFiles + pruned.dedupChunks + pruned.dedupFiles);
    EXPECT_EQ(chunks, site.site->Chunks(0).size());
    EXPECT_EQ(primaries, vh::site::DedupPrimaries(*site.site, Library().engineId).size());
    EXPECT_EQ(references, vh::site::DedupReferences(*site.site, Library().engineId).size());
    size_t disk = 0, dedup = 0;
    for (const std::string& n : pruned.notes) {
        if (n.compare(0, 6, "kept: ") != 0 || n.find("older than its volumes") == std::string::npos) continue;
        (n.find("of the deduplicated library") != std::string::npos ? dedup : disk) += 1;
    }
    EXPECT_EQ(1u, disk) << ::testing::PrintToString(pruned.notes);
    EXPECT_EQ(1u, dedup) << ::testing::PrintToString(pruned.notes);

    // The entry the records do not know moved away: the records and the volumes agree.
    std::filesystem::remove_all(unknown);
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_GT(pruned.dedupChunks, 0u);
    EXPECT_GT(pruned.unfinishedChunks, 0u);
    ExpectRestores(kept.backup.number, "source");
}

INSTANTIATE_TEST_SUITE_P(Entries, PruneRecordsOlderThanVolumes,
                         ::testing::Values(RecordsOlderCase{"DiskChunkFile", UnknownEntry::DiskChunkFile},
                                           RecordsOlderCase{"DedupChunkFolder", UnknownEntry::DedupChunkFolder},
                                           RecordsOlderCase{"DedupTrailer", UnknownEntry::DedupTrailer}),
                         [](const ::testing::TestParamInfo<RecordsOlderCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(ArchiveFiles, PruneDedupAlternates, ::testing::Values(1, 3));

INSTANTIATE_TEST_SUITE_P(
    Cases, PruneDedup,
    ::testing::Values(DedupPruneCase{"FailedAloneArchiveFilesNotClosed", Ending::ArchiveFilesNotClosed, false, 1, 3},
                      DedupPruneCase{"FailedAloneThirdChunkNotCommitted", Ending::ThirdChunkNotCommitted, false, 1, 4},
                      DedupPruneCase{"FailedAloneChunk2Mb", Ending::ArchiveFilesNotClosed, false, 2, 5},
                      DedupPruneCase{"KilledMidWay", Ending::Killed, false, 1, 4},
                      DedupPruneCase{"FailedThenLinkedByAGoodBackup", Ending::ArchiveFilesNotClosed, true, 1, 3},
                      DedupPruneCase{"ChunkNotCommittedThenLinked", Ending::ThirdChunkNotCommitted, true, 1, 4},
                      DedupPruneCase{"KilledThenLinked", Ending::Killed, true, 1, 4}),
    [](const ::testing::TestParamInfo<DedupPruneCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace demo
}  // namespace vh
