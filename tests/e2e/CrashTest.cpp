// A backup job that dies. A child process backs up several multiplexed archive files to
// a disk library and is killed with SIGKILL part way; the test then plays the rest of
// the site: it restores every archive file the archive manager holds committed chunks
// of, and each must come back exactly as sent up to the end of its last committed
// chunk. Whatever the dead job left in the volume folder (a half-written chunk file, a
// chunk map trailer without a commit, a chunk that was never closed) must neither be
// taken for data nor stop the next backup, which runs in the same site, nor the
// restores after it.
//
// Kill points come from a seed (printed; VH_CRASH_SEED=<n> replays it):
// - from outside, as an operator or the kernel kills a job: the parent waits until the
//   child has handed over a chosen number of bytes and sends SIGKILL, so the signal
//   lands wherever the child happens to be (early, mid-chunk, in a chunk close);
// - from inside, at a chosen step of a chunk's life (its creation, its header, a write
//   in its middle, its flush and close, the chunk map trailer, the commit), through
//   the file-system library's kill fault, so that every step of a close is hit on
//   every run of the suite and not only by luck.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/CrashSeed.h"
#include "tests/support/E2eHost.h"
#include "tests/e2e/VolumeScan.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestSize.h"

using vh::test::StreamBuilder;

namespace {

constexpr int kArchiveFilesPerJob = 3;
// Per archive file: three of them make a little over 4 MB, four 1 MB chunks.
constexpr size_t kBytesPerArchiveFile = 1400 * 1024;
constexpr size_t kPipelineBuffer = 64 * 1024;
constexpr uint64_t kMB = 1048576;
constexpr uint64_t kNever = UINT64_MAX;
// Kills from outside per run of the suite. With the twelve steps of a chunk's life and
// the two volume spans that makes 26 kill points; a sanitizer build, several times
// slower, keeps 20.
const int kOutsideKills = vh::test::SizeFor(12, 6);
// A signal from outside lands when the child is next scheduled, and on a busy machine
// the child may end its job first. Such a landing is checked as any other, but it shows
// no death: further kill points are tried until most landings killed a job, at most this
// many in all.
const int kMostOutsideKills = 4 * kOutsideKills;

// What the child tells the parent, in memory shared across the fork.
struct ChildProgress {
    std::atomic<uint64_t> sent;     // bytes of pipeline buffers the mover has taken
    std::atomic<int> stage;         // 1 set up, 2 all sent, 3 closed and destroyed
    // What the mover told the host is safe, per archive file of the job (in id order):
    // a write that reports a closed chunk vouches for what the archive file sent before
    // it, a Close that succeeds for the whole archive file.
    std::atomic<uint64_t> vouched[kArchiveFilesPerJob];
};

// One backup job of a run: the host's job, its archive files' streams and the
// pipeline buffers in the order the host sends them.
struct BackupJob {
    vh::test::E2eJob host;
    std::map<uint32_t, StreamBuilder> streams;
    std::vector<vh::test::PipelineBuffer> buffers;
    uint64_t totalBytes = 0;
    vh::test::StreamSpec spec;      // what the streams were made from
};

// Where the child dies.
struct KillPoint {
    std::string what;               // for messages
    bool fromOutside = false;
    uint64_t afterBytes = 0;        // fromOutside: SIGKILL once this many bytes were taken
    vh::fs::FsFault fault;          // otherwise: the kill fault armed in the child,
    bool armAtClose = false;        // from the start, or once every buffer was taken
};

class CrashSafety : public vh::test::E2eSiteTest {
protected:
    // One volume with room for every job: the runs pile up what the dead jobs leave.
    int MountPathCount() override { return 1; }
    int64_t RoomBytes() override { return 512LL * 1048576; }

    void SetUp() override {
        E2eSiteTest::SetUp();
        // A killed process loses nothing the kernel took: syncing chunks to the disk
        // would only cost time here.
        vh::fs::SetSyncToDisk(false);
        seed = vh::test::CrashSeed();
        rng.seed(seed);
        std::printf("crash test seed %llu (replay with VH_CRASH_SEED=%llu)\n", static_cast<unsigned long long>(seed),
                    static_cast<unsigned long long>(seed));
        RecordProperty("seed", std::to_string(seed));
        void* shared = ::mmap(nullptr, sizeof(ChildProgress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, shared);
        progress = new (shared) ChildProgress();
    }
    void TearDown() override {
        // The soak script adds these up across runs.
        vh::test::PrintKillPointsTried(killPointsTried);
        if (progress != nullptr) ::munmap(progress, sizeof(ChildProgress));
        E2eSiteTest::TearDown();
    }

    // A new job with its archive files, registered at the site as the backup job does
    // before it starts its movers; the streams and their interleaving from the seed.
    BackupJob NewJob() {
        BackupJob job;
        job.host = Job();
        job.host.jobId = kJobId + 1 + static_cast<int64_t>(jobs.size());
        vh::site::JobSpec spec;
        spec.jobId = job.host.jobId;
        spec.opType = 1;
        spec.client = kClient;
        site->AddJob(spec);
        vh::test::StreamSpec streams;
        streams.seed = rng();
        for (int k = 0; k < kArchiveFilesPerJob; ++k)
            streams.archiveFiles.push_back(static_cast<uint32_t>(job.host.jobId * 10 + k));
        streams.bytesPerArchiveFile = kBytesPerArchiveFile;
        streams.bufferBytes = kPipelineBuffer;
        vh::test::AddArchiveFiles(*site, job.host, streams.archiveFiles);
        job.streams = vh::test::GenerateStreams(streams);
        job.buffers = vh::test::InterleavedBuffers(job.streams, streams.bufferBytes, streams.seed);
        for (const auto& s : job.streams) job.totalBytes += s.second.PhysicalSize();
        // The earlier jobs are kept by their spec only: the parent stays small for the
        // forks, and the streams come back from the seed when a restore is compared.
        BackupJob kept;
        kept.host = job.host;
        kept.spec = streams;
        jobs.push_back(kept);
        job.spec = streams;
        return job;
    }

    // The child's whole life: a backup job's mover from Init to Destroy, sending the
    // job's buffers as the host does. No test framework calls here; the exit status
    // tells how far it got.
    int ChildBackup(const BackupJob& job, const KillPoint& kill) {
        if (!kill.fromOutside && !kill.armAtClose) vh::fs::InjectFault(kill.fault);
        DataMoverBase* mover = new DataMoverBase;
        if (mover->Init(job.host.InitParams(true), nullptr) != 0) return 10;
        mover->EnableMux(true);
        for (const auto& s : job.streams) {
            DMArchiveFileInit init = job.host.CreateParams(s.first);
            if (mover->Create(job.host.InitParams(true), init, nullptr) != 0) return 11;
        }
        progress->stage.store(1);
        std::map<uint32_t, uint64_t> sentOf;
        for (const auto& s : job.streams) sentOf[s.first] = 0;
        for (const vh::test::PipelineBuffer& b : job.buffers) {
            bool chunkClosed = false;
            unsigned long long bytes = 0;
            int flags = 0;
            if (mover->WritePipeLineBuffer(0, static_cast<int>(b.afileId), b.bytes.data(),
                                           static_cast<int>(b.bytes.size()), chunkClosed, bytes, flags, nullptr) != 0)
                return 12;
            if (chunkClosed) {
                // A chunk closed since this archive file's last buffer went through:
                // all it sent before this buffer lies in that chunk or an earlier one.
                const size_t k = static_cast<size_t>(std::distance(sentOf.begin(), sentOf.find(b.afileId)));
                progress->vouched[k].store(sentOf[b.afileId]);
            }
            sentOf[b.afileId] += b.bytes.size();
            if (progress->sent.fetch_add(b.bytes.size()) + b.bytes.size() >= kill.afterBytes) TellParent();
        }
        progress->stage.store(2);
        TellParent();
        if (!kill.fromOutside && kill.armAtClose) vh::fs::InjectFault(kill.fault);
        size_t k = 0;
        for (const auto& s : job.streams) {
            if (mover->Close(static_cast<int>(s.first), nullptr) != 0) return 13;
            progress->vouched[k++].store(s.second.PhysicalSize());
        }
        if (mover->Destroy(nullptr) != 0) return 14;
        delete mover;
        progress->stage.store(3);
        return 0;
    }

    // Child: tells the parent (once) that it reached the point to be killed at.
    void TellParent() {
        if (readyFd < 0) return;
        const char c = 'k';
        while (::write(readyFd, &c, 1) < 0 && errno == EINTR) {
        }
        ::close(readyFd);
        readyFd = -1;
    }

    // Runs the job in a child that dies at the kill point. Returns the child's wait
    // status.
    int RunAndKill(const BackupJob& job, const KillPoint& kill) {
        if (!(kill.fromOutside && kill.afterBytes == kNever)) ++killPointsTried;
        progress->sent.store(0);
        progress->stage.store(0);
        for (auto& v : progress->vouched) v.store(0);
        int ready[2];
        EXPECT_EQ(0, ::pipe(ready));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            if (kill.fromOutside && kill.afterBytes != kNever) {
                readyFd = ready[1];
            } else {
                ::close(ready[1]);
            }
            ::_exit(ChildBackup(job, kill));
        }
        ::close(ready[1]);
        EXPECT_GT(pid, 0);
        if (pid < 0) return -1;
        if (kill.fromOutside && kill.afterBytes != kNever) {
            // The child says when it got that far and runs on; the signal lands wherever
            // it then is. End of file: the child ended first.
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

    // The bytes of an archive file the archive manager holds committed.
    int64_t CommittedBytes(uint32_t af) {
        int64_t n = 0;
        for (const auto& part : site->ArchiveFileChunks(af, group.copyId)) {
            vh::site::ChunkRecord c;
            if (site->Chunk(part.chunkId, c) && c.phase == 2) n += part.physicalSize;
        }
        return n;
    }

    // Nothing the mover vouched for is missing at the archive manager.
    void ExpectVouchedBytesCommitted(const BackupJob& job, const std::string& after) {
        size_t k = 0;
        for (const auto& s : job.streams) {
            EXPECT_GE(CommittedBytes(s.first), static_cast<int64_t>(progress->vouched[k++].load()))
                << after << ": archive file " << s.first << " lost bytes the mover reported safe";
        }
    }

    // Every archive file of the jobs: what the archive manager holds committed restores
    // to exactly the sent stream up to that size.
    void ExpectCommittedDataRestores(const std::vector<BackupJob>& which, const std::string& after) {
        SCOPED_TRACE(after);
        for (const BackupJob& job : which) {
            const std::map<uint32_t, StreamBuilder> streams =
                job.streams.empty() ? vh::test::GenerateStreams(job.spec) : job.streams;
            for (const auto& s : streams) {
                const uint32_t af = s.first;
                const int64_t committed = CommittedBytes(af);
                if (committed == 0) continue;
                // The committed size ends at a tag of the stream.
                const std::vector<vh::test::BuiltTag>& sent = s.second.Tags();
                size_t want = 0;
                int64_t end = 0;
                while (want < sent.size() && end < committed) end += static_cast<int64_t>(sent[want++].PhysicalSize());
                ASSERT_EQ(committed, end) << "archive file " << af << ": the committed size cuts a tag";

                const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(job.host, af);
                ASSERT_TRUE(got.Ok()) << "archive file " << af << ": " << got.Describe();
                const std::vector<vh::test::BuiltTag> prefix(sent.begin(), sent.begin() + static_cast<long>(want));
                ASSERT_EQ("", vh::test::FirstDifference(prefix, got)) << "archive file " << af;
            }
        }
    }

    // A job that is not killed: it must run to its end in the site the dead jobs left,
    // and everything restores.
    void ExpectACleanBackupAfterwards() {
        const BackupJob job = NewJob();
        KillPoint none;
        none.fromOutside = true;
        none.afterBytes = kNever;
        const int status = RunAndKill(job, none);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the backup after the killed ones failed (status " << status << ")";
        for (const auto& s : job.streams) {
            EXPECT_EQ(static_cast<int64_t>(s.second.PhysicalSize()), CommittedBytes(s.first)) << s.first;
        }
        // Every job's committed data, once more, and the committed chunks whole on the
        // volume among whatever the dead jobs left beside them.
        ExpectCommittedDataRestores(jobs, "after a clean backup");
        const vh::test::VolumeScan scan = vh::test::ScanCommittedChunks(*site, group.copyId, kBlockSize);
        for (const std::string& fault : scan.faults) ADD_FAILURE() << fault;
    }

    uint64_t seed = 0;
    std::mt19937_64 rng;
    std::vector<BackupJob> jobs;
    ChildProgress* progress = nullptr;
    int killPointsTried = 0;
    int readyFd = -1;               // child: the pipe to the parent
};

// The parent kills the job after a random number of bytes: a third of the kills early
// (while the first chunk fills), a third anywhere, a third just around the moment a
// chunk is full and closes.
TEST_F(CrashSafety, KilledFromOutsideAtRandomPoints) {
    int killed = 0;
    int run = 0;
    for (; run < kOutsideKills || (killed < kOutsideKills - 2 && run < kMostOutsideKills); ++run) {
        const BackupJob job = NewJob();
        KillPoint kill;
        kill.fromOutside = true;
        switch (run % 3) {
        case 0: kill.afterBytes = rng() % (kMB / 2); kill.what = "early"; break;
        case 1: kill.afterBytes = rng() % job.totalBytes; kill.what = "anywhere"; break;
        default: {
            const uint64_t boundary = (1 + rng() % (job.totalBytes / kMB)) * kMB;
            kill.afterBytes = boundary - kPipelineBuffer + rng() % (2 * kPipelineBuffer);
            kill.what = "around a chunk close";
        }
        }
        kill.what += " after " + std::to_string(kill.afterBytes) + " bytes";
        const int status = RunAndKill(job, kill);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            ++killed;
        } else {
            // The job finished before the signal: then all of it must be there.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kill.what << ": status " << status;
        }
        ExpectVouchedBytesCommitted(job, kill.what);
        ExpectCommittedDataRestores({job}, "run " + std::to_string(run) + " killed " + kill.what);
        if (HasFatalFailure()) return;
    }
    EXPECT_GE(killed, kOutsideKills - 2) << "most jobs must die before they end: " << killed << " of " << run
                                         << " died";
    ExpectACleanBackupAfterwards();
}

// The job dies at each step of a chunk's life, in a chunk chosen by the seed.
TEST_F(CrashSafety, KilledAtEachStepOfAChunk) {
    // Which call of its kind the kill takes.
    enum Where { kFirst, kInChunk, kAfterChunk, kJobEnd };
    struct Step {
        const char* what;
        vh::fs::FsOp op;
        const char* path;
        int64_t atByte;             // the write that holds this byte of the file; -2: a random byte
        Where where;                // kInChunk, kAfterChunk: of one of the first three chunks
    };
    const Step steps[] = {
        {"while the volume is mounted (free space)", vh::fs::FsOp::Space, "", -1, kFirst},
        {"at the creation of a chunk file", vh::fs::FsOp::Open, "/CHUNK_", -1, kInChunk},
        {"in the first write of a chunk (its header)", vh::fs::FsOp::Write, "/CHUNK_", 0, kInChunk},
        {"in a write in the middle of a chunk", vh::fs::FsOp::Write, "/CHUNK_", -2, kInChunk},
        {"in the flush of a full chunk", vh::fs::FsOp::Flush, "/CHUNK_", -1, kInChunk},
        {"in the close of a full chunk file", vh::fs::FsOp::Close, "/CHUNK_", -1, kInChunk},
        {"at the creation of its chunk map trailer", vh::fs::FsOp::Open, "/CHUNKMAP_TRAILER_", -1, kInChunk},
        {"in the write of its chunk map trailer", vh::fs::FsOp::Write, "/CHUNKMAP_TRAILER_", -1, kInChunk},
        {"in the close of its chunk map trailer, before the commit", vh::fs::FsOp::Close, "/CHUNKMAP_TRAILER_", -1,
         kInChunk},
        {"after its commit, at the creation of the next chunk", vh::fs::FsOp::Open, "/CHUNK_", -1, kAfterChunk},
        {"in the close of the last chunk as the job closes", vh::fs::FsOp::Close, "/CHUNK_", -1, kJobEnd},
        {"in the last chunk map trailer as the job closes", vh::fs::FsOp::Write, "/CHUNKMAP_TRAILER_", -1, kJobEnd},
    };
    int killed = 0;
    int run = 0;
    for (const Step& step : steps) {
        const BackupJob job = NewJob();
        KillPoint kill;
        // Chunks 0..2 fill and close on the way (the job's data makes four or five).
        const unsigned chunk = static_cast<unsigned>(rng() % 3);
        kill.fault.op = step.op;
        kill.fault.pathPart = step.path;
        kill.fault.kind = vh::fs::FsFaultKind::Kill;
        kill.fault.skip = step.where == kInChunk ? chunk : step.where == kAfterChunk ? chunk + 1 : 0;
        kill.fault.atByte =
            step.atByte == -2 ? 1024 + static_cast<int64_t>(rng() % (kMB - 2 * 1024)) : step.atByte;
        kill.armAtClose = step.where == kJobEnd;
        kill.what = step.what;
        if (step.where == kInChunk || step.where == kAfterChunk) kill.what += " (chunk " + std::to_string(chunk) + ")";
        const int status = RunAndKill(job, kill);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kill.what << ": status " << status;
        if (WIFSIGNALED(status)) ++killed;
        ExpectVouchedBytesCommitted(job, kill.what);
        ExpectCommittedDataRestores({job}, "run " + std::to_string(run++) + " killed " + kill.what);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(static_cast<int>(sizeof(steps) / sizeof(steps[0])), killed);
    ExpectACleanBackupAfterwards();
}

}  // namespace

// Mount paths with little room: every job spans from one volume to the next, and dies
// as it does.
class CrashAcrossVolumes : public CrashSafety {
protected:
    int MountPathCount() override { return 4; }
    int64_t RoomBytes() override { return 3LL * 1048576; }

    // The kill fault for the first call `op` makes on a chunk file of a volume.
    static KillPoint OnVolume(int volumeId, vh::fs::FsOp op, const std::string& what) {
        KillPoint kill;
        kill.fault.op = op;
        kill.fault.pathPart = "/V_" + std::to_string(volumeId) + "/CHUNK_";
        kill.fault.kind = vh::fs::FsFaultKind::Kill;
        if (op == vh::fs::FsOp::Write) kill.fault.atByte = 0;
        kill.what = what;
        return kill;
    }
};

TEST_F(CrashAcrossVolumes, KilledAsTheJobSpansToTheNextVolume) {
    ASSERT_EQ(4u, lib.volumeIds.size());
    const KillPoint kills[] = {
        OnVolume(lib.volumeIds[1], vh::fs::FsOp::Open, "at the creation of the first chunk on the second volume"),
        OnVolume(lib.volumeIds[2], vh::fs::FsOp::Write, "in the first write on the third volume"),
    };
    for (const KillPoint& kill : kills) {
        const BackupJob job = NewJob();
        const int status = RunAndKill(job, kill);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << kill.what << ": status " << status;
        ExpectVouchedBytesCommitted(job, kill.what);
        ExpectCommittedDataRestores({job}, "killed " + kill.what);
        if (HasFatalFailure()) return;
    }
    // The next job writes on from where the dead ones stopped, onto the last volume.
    ExpectACleanBackupAfterwards();
}
