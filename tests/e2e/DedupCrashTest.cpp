// A deduplicated backup job that dies. A child process backs up three multiplexed
// archive files through a deduplicating data mover and is killed with SIGKILL after a
// random number of bytes (the seed is printed; VH_CRASH_SEED=<n> replays it). Objects
// repeat across the jobs, so later jobs link to what earlier ones stored.
//
// After every kill the store must hold nothing that points into the void: a committed
// primary lies whole inside its container (a dead job's uncommitted objects may lie
// there too, but nothing points at them), and every archive file with committed chunks
// restores as it was sent, as far as those chunks reach. After all the kills a clean backup runs in
// the same site: it must succeed, and every link it writes must name a committed
// primary, never a record a dead job left pending.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/CrashSeed.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestSize.h"

using vh::test::PipelineBuffer;
using vh::test::StreamBuilder;

namespace {

const int kKills = vh::test::SizeFor(24, 20);
// Where a kill from outside lands depends on when the child is next scheduled: on a
// busy machine a job may end first, or die before its first chunk was committed. Every
// landing is checked; further kill points are tried until the landings have killed most
// jobs and some after a commit, at most this many in all.
const int kMostKills = 4 * kKills;
constexpr int kCrashArchiveFiles = 3;
constexpr int kFilesPerArchiveFile = 8;

struct DedupChildProgress {
    std::atomic<uint64_t> sent;
};

class DedupCrash : public vh::test::DedupMoverTest {
protected:
    void SetUp() override {
        DedupMoverTest::SetUp();
        SetSetting("DMMBCHUNKSIZE", 1);
        vh::fs::SetSyncToDisk(false);  // a killed process loses nothing the kernel took
        seed = vh::test::CrashSeed();
        rng.seed(seed);
        std::printf("dedup crash test seed %llu (replay with VH_CRASH_SEED=%llu)\n",
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
        RecordProperty("seed", std::to_string(seed));
        void* shared = ::mmap(nullptr, sizeof(DedupChildProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, shared);
        progress = new (shared) DedupChildProgress();
    }
    void TearDown() override {
        // The soak script adds these up across runs.
        vh::test::PrintKillPointsTried(killPointsTried);
        if (progress != nullptr) ::munmap(progress, sizeof(DedupChildProgress));
        DedupMoverTest::TearDown();
    }

    // A job's buffers: per archive file, one buffer a file (a header, objects from a
    // small pool of seeds so that they repeat across jobs, a plain tag), interleaved.
    std::vector<PipelineBuffer> JobBuffers(const std::vector<uint32_t>& afs) {
        std::vector<std::vector<PipelineBuffer>> perAf(afs.size());
        for (size_t k = 0; k < afs.size(); ++k) {
            uint64_t seq = 0;
            for (int f = 0; f < kFilesPerArchiveFile; ++f) {
                StreamBuilder s(afs[k], seq);
                s.FileHeader(0, 0, "file-" + std::to_string(f));
                for (int o = 0; o < 3; ++o) {
                    const uint32_t objSeed = static_cast<uint32_t>(rng() % 60);
                    s.DedupObject(20000 + (objSeed * 7919u) % 40000, objSeed, 1 + objSeed % 2);
                }
                s.Data(200, static_cast<uint32_t>(rng()));
                seq += 16;
                PipelineBuffer b;
                b.afileId = afs[k];
                b.bytes = s.Buffer();
                perAf[k].push_back(std::move(b));
            }
        }
        std::vector<PipelineBuffer> out;
        for (size_t i = 0;; ++i) {
            bool any = false;
            for (auto& v : perAf) {
                if (i < v.size()) {
                    out.push_back(v[i]);
                    any = true;
                }
            }
            if (!any) break;
        }
        return out;
    }

    std::vector<uint32_t> NewArchiveFiles() {
        std::vector<uint32_t> afs;
        for (int k = 0; k < kCrashArchiveFiles; ++k) afs.push_back(nextAf++);
        RecordArchiveFiles(afs);
        return afs;
    }

    // The child's life: a whole backup job; no test framework calls. Its exit status
    // tells how far it got.
    int ChildBackup(const std::vector<uint32_t>& afs, const std::vector<PipelineBuffer>& buffers, uint64_t killAt,
                    int readyFd) {
        DataMoverSingleInstancer* mover = new DataMoverSingleInstancer(true, false);
        const DMInitParams params = Params(true);
        if (mover->Init(params, nullptr) != 0) return 10;
        mover->EnableMux(true);
        for (uint32_t af : afs) {
            DMArchiveFileInit init = Job().CreateParams(af);
            if (mover->Create(params, init, nullptr) != 0) return 11;
        }
        bool told = false;
        const auto tell = [&] {
            if (told || readyFd < 0) return;
            told = true;
            const char c = 'k';
            while (::write(readyFd, &c, 1) < 0 && errno == EINTR) {
            }
        };
        for (const PipelineBuffer& b : buffers) {
            bool chunkClosed = false;
            unsigned long long bytes = 0;
            int flags = 0;
            if (mover->WritePipeLineBuffer(0, static_cast<int>(b.afileId), b.bytes.data(),
                                           static_cast<int>(b.bytes.size()), chunkClosed, bytes, flags, nullptr) != 0)
                return 12;
            if (progress->sent.fetch_add(b.bytes.size()) + b.bytes.size() >= killAt) tell();
        }
        tell();
        for (uint32_t af : afs) {
            if (mover->Close(static_cast<int>(af), nullptr) != 0) return 13;
        }
        if (mover->Destroy(nullptr) != 0) return 14;
        delete mover;
        return 0;
    }

    // Runs a job in a child killed once it handed `killAt` bytes to the mover (never
    // when UINT64_MAX); the child's wait status.
    int RunAndKill(const std::vector<uint32_t>& afs, uint64_t killAt, std::vector<PipelineBuffer>* sent = nullptr) {
        const std::vector<PipelineBuffer> buffers = JobBuffers(afs);
        if (sent != nullptr) *sent = buffers;
        progress->sent.store(0);
        int ready[2];
        EXPECT_EQ(0, ::pipe(ready));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::_exit(ChildBackup(afs, buffers, killAt, killAt == UINT64_MAX ? -1 : ready[1]));
        }
        ::close(ready[1]);
        EXPECT_GT(pid, 0);
        if (pid < 0) return -1;
        if (killAt != UINT64_MAX) {
            char c = 0;
            ssize_t n;
            while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
            }
            if (n == 1) ::kill(pid, SIGKILL);
        }
        ::close(ready[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    // Every committed primary lies whole inside its container: start tag, its tags
    // with their data, end tag.
    void ExpectCommittedPrimariesOnDisk(const std::string& after) {
        vh::test::ExpectCommittedPrimariesWhole(*site, kEngineId, temp->folder(), after);
    }

    // Every archive file of the job that has chunks the archive manager committed
    // restores as it was sent, as far as those chunks reach: all of it when the job
    // ended, a leading part when it died.
    // The number of archive files restored.
    int ExpectCommittedArchiveFilesRestore(const std::vector<uint32_t>& afs, const std::vector<PipelineBuffer>& sent,
                                           bool wholeJob, const std::string& after) {
        int restored = 0;
        for (uint32_t af : afs) {
            if (site->ArchiveFileChunks(af, dedup.group.copyId).empty()) continue;
            SCOPED_TRACE(after + ", archive file " + std::to_string(af));
            const vh::test::DedupRestored r = vh::test::RestoreDedupArchiveFile(Params(false), Job().OpenParams(af));
            EXPECT_FALSE(r.tags.empty()) << "committed chunks, but nothing restored: " << r.text;
            vh::test::ExpectRestoredAsSent(vh::test::SentDedupTags(sent, af), r, af, !wholeJob);
            ++restored;
        }
        return restored;
    }

    uint64_t seed = 0;
    std::mt19937_64 rng;
    DedupChildProgress* progress = nullptr;
    uint32_t nextAf = 101;
    int killPointsTried = 0;
};

TEST_F(DedupCrash, KilledAtRandomPointsLeavesNoCommittedPrimaryPastItsData) {
    int killed = 0, restoredAfterKill = 0;
    const auto shown = [&] { return killed >= kKills / 2 && restoredAfterKill > 0; };
    int run = 0;
    for (; run < kKills || (!shown() && run < kMostKills); ++run) {
        const std::vector<uint32_t> afs = NewArchiveFiles();
        // A job sends about 3 x 8 x 3 objects of 20-60 KB: kill anywhere in it, a third
        // of the kills early.
        const uint64_t killAt = run % 3 == 0 ? rng() % (256 * 1024) : rng() % (3 * 1024 * 1024);
        std::vector<PipelineBuffer> sent;
        const int status = RunAndKill(afs, killAt, &sent);
        const std::string after = "kill " + std::to_string(run) + " after " + std::to_string(killAt) + " bytes";
        const bool died = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ++killPointsTried;
        if (died) {
            ++killed;
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << after << ": the child failed, status "
                                                                       << status;
        }
        ExpectCommittedPrimariesOnDisk(after);
        const int restored = ExpectCommittedArchiveFilesRestore(afs, sent, !died, after);
        if (died) restoredAfterKill += restored;
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(killed, kKills / 2) << "most children should die before they end: " << killed << " of " << run
                                  << " died";
    EXPECT_GT(restoredAfterKill, 0) << "some jobs die after a chunk was committed (" << run << " kill points)";

    // A clean job in the same site: it ends well and links only to committed objects.
    std::set<uint64_t> committedBefore;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) {
        if (p.committed) committedBefore.insert(p.record.Id);
    }
    const std::vector<uint32_t> afs = NewArchiveFiles();
    std::vector<PipelineBuffer> sent;
    const int status = RunAndKill(afs, UINT64_MAX, &sent);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the clean backup failed, status " << status;
    ExpectCommittedPrimariesOnDisk("after the clean backup");
    EXPECT_EQ(kCrashArchiveFiles, ExpectCommittedArchiveFilesRestore(afs, sent, true, "the clean backup"));
    std::map<uint64_t, bool> committedNow;
    for (const auto& p : vh::site::DedupPrimaries(*site, kEngineId)) committedNow[p.record.Id] = p.committed;
    std::set<uint64_t> insertedByClean;
    const auto cleanRef = [&](const vh::site::DedupReference& ref) {
        return ref.afileId >= afs.front() && ref.afileId <= afs.back();
    };
    for (const vh::site::DedupReference& ref : vh::site::DedupReferences(*site, kEngineId)) {
        if (cleanRef(ref) && ref.how == "insert") insertedByClean.insert(ref.primaryId);
    }
    int links = 0, toOld = 0;
    for (const vh::site::DedupReference& ref : vh::site::DedupReferences(*site, kEngineId)) {
        if (!cleanRef(ref)) continue;
        ++links;
        EXPECT_TRUE(committedNow[ref.primaryId]) << "archive file " << ref.afileId << " links to primary "
                                                 << ref.primaryId << ", which is not committed";
        if (ref.how == "insert") continue;
        if (committedBefore.count(ref.primaryId)) {
            ++toOld;
        } else {
            EXPECT_TRUE(insertedByClean.count(ref.primaryId))
                << "archive file " << ref.afileId << " deduplicated against primary " << ref.primaryId
                << ", which neither an earlier job committed nor this job stored";
        }
    }
    EXPECT_GT(links, 0);
    EXPECT_GT(toOld, 0) << "the pool of objects repeats: the clean job finds some stored";
}

}  // namespace
