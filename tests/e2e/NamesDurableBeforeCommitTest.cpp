// A power cut keeps a name only once the folder that holds it is synced: a file's own
// sync keeps its bytes, not its name. So every name a commit relies on must be durable
// before the commit: the chunk files and chunk map trailers of a disk volume, the chunk
// folders and trailers of a deduplicated volume and the files in each chunk folder, and
// the folders a new mount path or volume brings.
//
// The file-operation call log shows the order. Every name made below the site (a file
// created, a folder made, a rename's target) is pending until its folder is synced; at
// each commit step (the archive manager's chunk commit, the deduplication database's
// commit of primaries) no name made before it may still be pending. The folders the site
// makes for a library are made through held descriptors, not the library: there the log
// must show a sync of every folder whose entries changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TempSite.h"

namespace stdfs = std::filesystem;
using vh::fs::CallLog;
using vh::fs::FsCall;
using vh::fs::FsOp;
using vh::test::StreamBuilder;

namespace {

const char kDedupCommit[] = "dedup-commit";
const char kChunkCommit[] = "am-chunk-commit";

std::string Normal(const std::string& path) {
    std::string p = stdfs::path(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string Parent(const std::string& path) { return stdfs::path(Normal(path)).parent_path().string(); }

bool Below(const std::string& path, const std::string& root) {
    const std::string p = Normal(path), r = Normal(root);
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// What the replay of a call log found.
struct Replay {
    std::vector<std::string> faults;  // "<name> is not durable at commit step N (<step>)"
    int commits = 0;                  // commit steps seen
    int namesMade = 0;                // names made below the root
    int mediaTrailers = 0;            // MEDIA_TRAILER files made
    std::map<std::string, int> syncs;  // folder -> syncs
};

// Replays `calls`: names made below `root` are pending until their folder is synced;
// every commit step finds none pending.
Replay ReplayNames(const std::vector<FsCall>& calls, const std::string& root) {
    Replay r;
    std::map<std::string, std::set<std::string>> pending;  // folder -> names not durable
    auto made = [&](const std::string& path) {
        if (!Below(path, root)) return;
        ++r.namesMade;
        if (stdfs::path(path).filename() == "MEDIA_TRAILER") ++r.mediaTrailers;
        pending[Parent(path)].insert(Normal(path));
    };
    auto gone = [&](const std::string& path) {
        auto it = pending.find(Parent(path));
        if (it != pending.end()) it->second.erase(Normal(path));
    };
    for (const FsCall& c : calls) {
        switch (c.op) {
        case FsOp::Open:
            if ((c.flags & O_CREAT) != 0) made(c.path);
            break;
        case FsOp::CreateFolder:
            made(c.path);
            break;
        case FsOp::Rename:
            gone(c.path);
            made(c.target);
            break;
        case FsOp::Delete:
        case FsOp::DeleteFolder:
            gone(c.path);
            break;
        case FsOp::SyncFolder:
            ++r.syncs[Normal(c.path)];
            pending.erase(Normal(c.path));
            break;
        case FsOp::Point:
            if (c.path != kDedupCommit && c.path != kChunkCommit) break;
            ++r.commits;
            for (const auto& folder : pending) {
                for (const std::string& name : folder.second) {
                    r.faults.push_back(name + " is not durable at commit step " + std::to_string(r.commits) + " (" +
                                       c.path + ")");
                }
            }
            break;
        default:
            break;
        }
    }
    return r;
}

// The call log on for one scenario, with the deduplication database's commits in it.
struct LoggedRun {
    LoggedRun() {
        CallLog::Clear();
        CallLog::Enable(true);
        vh::site::SetDedupCommitHook([](uint32_t, const std::vector<SIDBCommitPrimaryData>&) {
            FsCall step;
            step.op = FsOp::Point;
            step.path = kDedupCommit;
            CallLog::Record(step);
        });
    }
    ~LoggedRun() {
        vh::site::SetDedupCommitHook(nullptr);
        CallLog::Enable(false);
        CallLog::Clear();
    }
};

void ExpectNamesDurable(const Replay& r, const std::string& what) {
    EXPECT_GT(r.commits, 0) << what;
    EXPECT_GT(r.namesMade, 0) << what;
    for (const std::string& fault : r.faults) ADD_FAILURE() << what << ": " << fault;
}

// ---- disk volumes

const std::vector<uint32_t> kArchiveFiles = {101, 102};

class DiskNames : public vh::test::E2eSiteTest {
protected:
    void SetUp() override {
        E2eSiteTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), kArchiveFiles);
    }

    static StreamBuilder MakeStream(uint32_t af, size_t bytes) {
        StreamBuilder s(af, 0);
        s.FileHeader(0, 0, "file-" + std::to_string(af));
        for (uint32_t i = 0, total = 0; total < bytes; ++i) {
            const size_t n = 1000 + (i * 7919u + af) % 60000;
            s.Data(n, af * 100000u + i);
            total += static_cast<uint32_t>(n + 96);
        }
        return s;
    }

    // A whole multiplexed backup of `bytes` per archive file; 0 when it went through.
    int Backup(size_t bytes) {
        std::map<uint32_t, StreamBuilder> streams;
        for (uint32_t af : kArchiveFiles) streams.emplace(af, MakeStream(af, bytes));
        const DMInitParams params = Job().InitParams(true);
        DataMoverBase mover;
        if (mover.Init(params, nullptr) != 0) return -1;
        mover.EnableMux(true);
        for (uint32_t af : kArchiveFiles) {
            DMArchiveFileInit init = Job().CreateParams(af);
            if (mover.Create(params, init, nullptr) != 0) return -1;
        }
        int rc = vh::test::SendBuffers(mover, vh::test::RoundRobinBuffers(streams, 256 * 1024));
        for (uint32_t af : kArchiveFiles) {
            if (mover.Close(static_cast<int>(af), nullptr) != 0 && rc == 0) rc = -1;
        }
        mover.Destroy(nullptr);
        return rc;
    }

    int CommittedChunks() {
        int n = 0;
        for (uint32_t af : kArchiveFiles) n += static_cast<int>(site->ArchiveFileChunks(af, group.copyId).size());
        return n;
    }
};

}  // namespace

// Each chunk file and chunk map trailer is durable before the chunk's commit, from one
// chunk to many, and with the volume spanned; a volume folder is synced once per chunk
// (and once for the media trailer of a volume left full).
TEST_F(DiskNames, ChunkFilesAndTrailersAreDurableBeforeEachCommit) {
    struct Case {
        const char* what;
        size_t bytesPerArchiveFile;
    };
    const Case cases[] = {
        {"one small chunk", 20000},
        {"several chunks", 3u * 1048576},
        {"spanning to the second volume", 7u * 1048576},
    };
    for (const Case& c : cases) {
        Replay r;
        {
            LoggedRun log;
            ASSERT_EQ(0, Backup(c.bytesPerArchiveFile)) << c.what;
            r = ReplayNames(CallLog::Snapshot(), temp->folder());
        }
        ExpectNamesDurable(r, c.what);
        int volumeSyncs = 0;
        for (const auto& s : r.syncs) volumeSyncs += s.second;
        // A volume that is left full gets its media trailer, synced too.
        EXPECT_LE(volumeSyncs, r.commits + r.mediaTrailers) << c.what << ": one folder sync per chunk at most";
    }
}

// A volume folder that cannot be synced fails the chunk's close: no commit names files
// that a power cut could take.
TEST_F(DiskNames, AVolumeFolderThatCannotBeSyncedCommitsNothing) {
    vh::fs::FsFault f;
    f.op = FsOp::SyncFolder;
    f.pathPart = "/V_";
    f.times = -1;
    vh::fs::InjectFault(f);
    EXPECT_NE(0, Backup(20000));
    vh::fs::ClearFaults();
    EXPECT_EQ(0, CommittedChunks());
}

// ---- deduplicated volumes

namespace {

class DedupNames : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
    }

    static StreamBuilder MakeStream(int afId, uint32_t firstSeed, int objects) {
        StreamBuilder s(static_cast<uint32_t>(afId));
        s.FileHeader(0, 0, "file-0");
        for (int i = 0; i < objects; ++i) {
            const uint32_t seed = firstSeed + static_cast<uint32_t>(i);
            s.DedupObject(20000 + (seed * 7919u) % 40000, seed, 1 + seed % 3);
            s.Data(100 + (i * 37) % 900, 1000 + static_cast<uint32_t>(i));
        }
        return s;
    }

    void Backup(int afId, const StreamBuilder& stream) {
        RecordArchiveFiles({static_cast<uint32_t>(afId)});
        DataMoverSingleInstancer mover(true, false);
        const DMInitParams params = Params(true);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        DMArchiveFileInit init = Job().CreateParams(static_cast<uint32_t>(afId));
        ASSERT_EQ(0, mover.Create(params, init, nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, vh::test::SendBuffers(mover, vh::test::BuffersOf(stream, static_cast<uint32_t>(afId), 256 * 1024)))
            << mover.getErrorString();
        ASSERT_EQ(0, mover.Close(afId, nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Destroy(nullptr));
    }
};

}  // namespace

// The chunk folder, the files in it and the chunk map trailer beside it are durable
// before the database's commits of primaries that point into them and before the
// chunk's commit: new data over one chunk and over several, and a backup that adds new
// objects to a store that holds the first ones.
TEST_F(DedupNames, ChunkFoldersContainersAndTrailersAreDurableBeforeEachCommit) {
    struct Case {
        const char* what;
        int afId;
        uint32_t firstSeed;
        int objects;
    };
    const Case cases[] = {
        {"new data, one chunk", 101, 1, 10},
        {"new data, several chunks", 102, 100, 120},
        {"half of it stored before", 103, 160, 120},
    };
    for (const Case& c : cases) {
        Replay r;
        {
            LoggedRun log;
            Backup(c.afId, MakeStream(c.afId, c.firstSeed, c.objects));
            r = ReplayNames(CallLog::Snapshot(), temp->folder());
        }
        ExpectNamesDurable(r, c.what);
    }
}

// ---- folders of a new library

namespace {

class LibraryFolderNames : public ::testing::Test {
protected:
    std::unique_ptr<vh::test::TempSite> temp;
    void SetUp() override { temp.reset(new vh::test::TempSite); }
};

}  // namespace

// Each folder the site makes for a mount path or a volume has its name made durable (its
// parent synced), whatever part was there before; folders that were there are not synced
// again.
TEST_F(LibraryFolderNames, EveryFolderMadeForAMountPathOrVolumeIsDurable) {
    struct Case {
        const char* what;
        const char* mountPath;              // below the site
        std::vector<std::string> before;    // folders made by hand first
        std::vector<std::string> synced;    // folders whose sync the log must show
        std::vector<std::string> notSynced;
    };
    const Case cases[] = {
        {"a new mount path below a new folder", "new/mpa", {}, {"", "new", "new/mpa", "new/mpa/TL_MAGNETIC"}, {}},
        {"an empty mount path", "mpb", {"mpb"}, {"mpb", "mpb/TL_MAGNETIC"}, {""}},
        {"a mount path with its TL_MAGNETIC", "mpc", {"mpc", "mpc/TL_MAGNETIC"}, {"mpc/TL_MAGNETIC"}, {"", "mpc"}},
    };
    auto site = vh::site::Site::Current();
    ASSERT_TRUE(site != nullptr);
    for (const Case& c : cases) {
        for (const std::string& f : c.before) ASSERT_EQ(0, ::mkdir(temp->path(f).c_str(), 0700)) << f;
        vh::site::DiskLibrarySpec spec;
        spec.name = std::string("lib-") + c.mountPath;
        spec.mountPaths.push_back(temp->path(c.mountPath));
        Replay r;
        {
            LoggedRun log;
            site->AddDiskLibrary(spec);
            r = ReplayNames(CallLog::Snapshot(), temp->folder());
        }
        for (const std::string& f : c.synced) {
            EXPECT_GE(r.syncs[Normal(f.empty() ? temp->folder() : temp->path(f))], 1) << c.what << ": " << f;
        }
        for (const std::string& f : c.notSynced) {
            EXPECT_EQ(0, r.syncs[Normal(f.empty() ? temp->folder() : temp->path(f))]) << c.what << ": " << f;
        }
    }
}
