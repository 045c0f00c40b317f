// A backup or a restore stopped by the user (Ctrl-C, SIGTERM, its terminal closed) says
// so and what it leaves, and exits as the signal would have ended it (128 + its number):
// a restore that its target holds a partial tree, and where; a backup that it is not in
// the catalog and that prune frees what it wrote, which prune then does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fs/FaultInjection.h"
#include "tools/demo/Prune.h"
#include "tools/demo/StopSignals.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class StopSignal : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 4; }

    // Runs `command` ("backup" or "restore" into `target`) in a child process that
    // watches for the stop signals as the host does and halts itself at its third read
    // (or write) of a chunk file; the child is sent `signal` there. Its exit status
    // (-1 when it did not exit) and what it wrote to standard error.
    // With `atSourceRead` a backup halts at its third read of a source file instead (a
    // tape site writes no chunk file).
    int StopChildAt(const std::string& command, const std::string& target, int signal, std::string& err,
                    bool atSourceRead = false) {
        const std::string errFile = AbsolutePath("stop-" + command + "-" + std::to_string(signal) + ".err");
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(4);
            vh::fs::FsFault stop;
            stop.op = command == "backup" ? vh::fs::FsOp::Write : vh::fs::FsOp::Read;
            stop.pathPart = "CHUNK_";
            stop.kind = vh::fs::FsFaultKind::Stop;
            stop.skip = 2;
            vh::site::Site::CloseCurrent();
            DemoSite own;
            std::string why;
            if (!OpenDemoSite(site.folder, false, Layout(), own, why)) ::_exit(5);
            WatchStopSignals(command, nullptr);
            if (!atSourceRead) vh::fs::InjectFault(stop);
            if (command == "backup") {
                BackupRequest req;
                req.source = "source";
                int reads = 0;
                if (atSourceRead) {
                    req.readHook = [&reads](const std::string&, uint64_t) {
                        if (++reads == 3) ::raise(SIGSTOP);
                    };
                }
                BackupResult r;
                RunBackup(own, req, r, why);
            } else {
                RestoreResult r;
                RestoreRequest req;
                req.target = target;
                RunRestore(own, req, r, why);
            }
            ::_exit(0);  // not stopped
        }
        if (child < 0) return -1;
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
            err = "the child did not halt at the chunk file: status " + std::to_string(status);
            return -1;
        }
        ::kill(child, signal);
        ::kill(child, SIGCONT);
        while (::waitpid(child, &status, 0) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        err = ReadText(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The tally a stop line tells: files, folders and bytes of file data sent (a backup) or
// written (a restore) before the stop; false when the line tells none.
struct StopSignalTally {
    unsigned long long files = 0, folders = 0, bytes = 0;
};
bool StopSignalTallyOf(const std::string& err, const std::string& verb, StopSignalTally& out) {
    const std::regex line("It " + verb + " ([0-9]+) files, ([0-9]+) folders and [0-9.]+ MB \\(([0-9]+) bytes\\) of file data" +
                          (verb == "sent" ? " to the data mover" : "") + " before it stopped");
    std::smatch m;
    if (!std::regex_search(err, m, line)) return false;
    out.files = std::stoull(m[1].str());
    out.folders = std::stoull(m[2].str());
    out.bytes = std::stoull(m[3].str());
    return true;
}

const struct SignalCase {
    int signal;
    const char* says;
} kSignals[] = {{SIGINT, "stopped by SIGINT (Ctrl-C)"},
                {SIGTERM, "stopped by SIGTERM"},
                {SIGHUP, "stopped by SIGHUP (its terminal closed)"}};

TEST_F(StopSignal, AStoppedRestoreSaysTheTargetHoldsAPartialTreeAndWhere) {
    // The source folder's own time, which only a whole restore gives its target.
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, "source", times, 0));
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    for (const SignalCase& c : kSignals) {
        const std::string target = AbsolutePath("restored-" + std::to_string(c.signal));
        SCOPED_TRACE(target);
        std::string err;
        EXPECT_EQ(128 + c.signal, StopChildAt("restore", target, c.signal, err)) << err;
        EXPECT_TRUE(Contains(err, std::string("demo: restore ") + c.says + ": the target folder " + target +
                                      " holds a partial tree of backup " + std::to_string(b.number) +
                                      ": do not take it for the backup"))
            << err;
        StopSignalTally tally;
        EXPECT_TRUE(StopSignalTallyOf(err, "wrote", tally)) << err;
        EXPECT_LE(tally.bytes, b.bytes) << err;
        struct stat st;
        ASSERT_EQ(0, ::stat(target.c_str(), &st));
        EXPECT_NE(1500000000, st.st_mtime) << "the restore was finished, not stopped";
    }
}

TEST_F(StopSignal, AStoppedBackupSaysItIsNotInTheCatalogAndPruneFreesWhatItLeft) {
    for (const SignalCase& c : kSignals) {
        SCOPED_TRACE(c.says);
        std::string err;
        EXPECT_EQ(128 + c.signal, StopChildAt("backup", "", c.signal, err)) << err;
        EXPECT_TRUE(Contains(err, std::string("demo: backup ") + c.says + ": the backup of " + AbsolutePath("source") +
                                      " (job "))
            << err;
        EXPECT_TRUE(Contains(err, "is not in the catalog and cannot be restored; what it wrote to the site's volumes "
                                  "stays there until `demo prune --site " +
                                      site.folder + "` frees it"))
            << err;
        // Two chunks went to the volumes before the stop: what filled them was sent.
        StopSignalTally tally;
        EXPECT_TRUE(StopSignalTallyOf(err, "sent", tally)) << err;
        EXPECT_GT(tally.files, 0u) << err;
        EXPECT_GT(tally.bytes, 0u) << err;
        std::vector<CatalogBackup> catalog;
        std::string why;
        ASSERT_TRUE(LoadCatalog(site.folder, catalog, why)) << why;
        EXPECT_TRUE(catalog.empty());
        PruneResult pruned;
        ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
        EXPECT_GT(pruned.files + pruned.unfinishedFiles, 0u) << "prune found nothing the stopped backup left";
    }
}

class StopSignalOnTape : public StopSignal {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.chunkSizeMB = 1;
        layout.tapeDrives = {"vtape:stop-drive1", "vtape:stop-drive2"};
        layout.tapeMB = 16;
        return layout;
    }
};

// On a tape site prune frees nothing (a tape is appended to, never cut): the stopped
// backup says what becomes of what it wrote there, not that prune frees it.
TEST_F(StopSignalOnTape, AStoppedBackupDoesNotPromiseThatPruneFreesWhatItWroteOnTape) {
    ASSERT_TRUE(site.tape);
    std::string err;
    EXPECT_EQ(128 + SIGTERM, StopChildAt("backup", "", SIGTERM, err, true)) << err;
    EXPECT_TRUE(Contains(err, "demo: backup stopped by SIGTERM: the backup of " + AbsolutePath("source") + " (job "))
        << err;
    EXPECT_TRUE(Contains(err, "is not in the catalog and cannot be restored; what it wrote stays on the site's tapes"))
        << err;
    EXPECT_FALSE(Contains(err, "prune --site")) << err;
    StopSignalTally tally;
    EXPECT_TRUE(StopSignalTallyOf(err, "sent", tally)) << err;
    PruneResult pruned;
    std::string why;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    EXPECT_EQ(0u, pruned.files + pruned.unfinishedFiles);
    // The next backup writes on and restores whole.
    CatalogBackup b;
    ASSERT_TRUE(Backup(b, why)) << why;
    RestoreResult r;
    ASSERT_TRUE(Restore("restored-after-stop", r, why)) << why;
    EXPECT_TRUE(Snapshot("source") == Snapshot("restored-after-stop"));
}

// The host itself, stopped with Ctrl-C while it restores: it says so and exits 130.
TEST(DemoStopSignal, TheHostSaysARestoreWasStoppedAndExits130) {
    const std::string here = vh::demo::test::TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, vh::demo::test::RunDemo({"generate", "--target", "source", "--size", "24", "--seed", "4"}).exitCode);
    const vh::test::ProgramRun made =
        vh::demo::test::RunDemo({"backup", "--site", "site", "--source", "source", "--chunk-mb", "1"});
    ASSERT_EQ(0, made.exitCode) << made.output;
    vh::test::StartedProgram restore(vh::demo::test::DemoBinary(),
                                     {"restore", "--site", "site", "--target", "restored"});
    // Stopped once it has begun to write.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!PathExists("restored/") && !restore.Ended() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(restore.Ended()) << "the restore ended before it was stopped";
    ::kill(restore.Pid(), SIGINT);
    const vh::test::ProgramRun run = restore.Finish(vh::demo::test::kDemoCommandTimeoutMs);
    EXPECT_EQ(130, run.exitCode) << run.output;
    EXPECT_TRUE(Contains(run.output, "demo: restore stopped by SIGINT (Ctrl-C)")) << run.output;
    // The same words, tally and all, in the site's log.
    StopSignalTally said, logged;
    EXPECT_TRUE(StopSignalTallyOf(run.output, "wrote", said)) << run.output;
    const std::string log = ReadText("site/logs/demo.log");
    EXPECT_TRUE(StopSignalTallyOf(log, "wrote", logged)) << log;
    EXPECT_EQ(said.bytes, logged.bytes);
}

}  // namespace

namespace {

// A child that watches the stop signals, sets an action that leaves a mark file, maybe
// makes its work whole first, and is then stopped: its exit status, and whether the
// action ran.
struct StopActionOutcome {
    int status = -1;
    bool marked = false;
};

StopActionOutcome StopActionRun(const std::string& mark, bool finishedFirst) {
    ::unlink(mark.c_str());
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
        WatchStopSignals("backup", nullptr);
        SetStopAction([mark] {
            const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::close(fd);
        });
        if (finishedFirst) FinishBeforeStop([] { return true; }, [] { return std::string("it is whole"); });
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
    }
    StopActionOutcome out;
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) out.status = WEXITSTATUS(status);
    struct stat st;
    out.marked = ::stat(mark.c_str(), &st) == 0;
    return out;
}

}  // namespace

// What a stop leaves must be true of what prune then does: a backup stopped before its
// catalog line records itself as failed (its trailers may already close every archive
// file, which alone keeps a job as one that may have finished), and one whose catalog
// line is written does not.
TEST(StopSignalAction, RunsOnAStopUntilTheWorkIsWholeAndNotAfter) {
    const struct {
        const char* what;
        bool finishedFirst;
        bool marked;
    } cases[] = {
        {"stopped before the work was whole", false, true},
        {"stopped after the work was made whole", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StopActionOutcome out = StopActionRun("stop-action-mark", c.finishedFirst);
        EXPECT_EQ(128 + SIGTERM, out.status);
        EXPECT_EQ(c.marked, out.marked);
    }
}

// A backup stopped once every archive file it wrote was closed on the volumes, before its
// catalog line: prune frees what it wrote, as the stop says.
TEST_F(StopSignal, ABackupStoppedAfterItsArchiveFilesClosedIsFreedByPrune) {
    const std::string errFile = AbsolutePath("stop-after-close.err");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(4);
        vh::site::Site::CloseCurrent();
        DemoSite own;
        std::string why;
        if (!OpenDemoSite(site.folder, false, Layout(), own, why)) ::_exit(5);
        WatchStopSignals("backup", nullptr);
        // The catalog step is where the stop falls: everything before it is done.
        CatalogStepHookForTest([] {
            ::kill(::getpid(), SIGTERM);
            for (;;) ::pause();
        });
        BackupRequest req;
        req.source = "source";
        BackupResult r;
        RunBackup(own, req, r, why);
        ::_exit(6);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(128 + SIGTERM, WEXITSTATUS(status)) << err;
    EXPECT_TRUE(Contains(err, "` frees it")) << err;
    PruneResult pruned;
    std::string why;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    std::string notes;
    for (const auto& n : pruned.notes) notes += "\n" + n;
    EXPECT_GT(pruned.files + pruned.unfinishedFiles, 0u) << "prune kept what the stopped backup wrote" << notes;
}
