#pragma once
// Where the test compactor (vh_test_compactor, Compactor.cpp) is, and the steps of its
// run by name, in the order a run passes them. `--kill-at NAME` makes the compactor's own
// fault table kill it with SIGKILL at that step, so that crash tests can stop a
// compaction at every point and check what a recovery makes of what it left behind;
// `--stop-at NAME` stops it there (SIGSTOP, the chunk lock held) until it is continued,
// so that race tests can act beside a compactor that is alive at that point:
//   locked                  the chunk lock is held, nothing written yet
//   in-copy                 in the middle of writing the compacted copy
//   after-copy              the copy is complete, the commit has not begun
// kind 1 (P.compact, P.temp):
//   after-temp-create       the commit marker P.temp exists
//   after-rename            P.compact has replaced P
//   after-temp-delete       P.temp is gone: the compaction is complete
// kind 2 on local storage (P.compact2):
//   after-delete            P was deleted (the commit point)
//   after-rename            P.compact2 has become P: the compaction is complete
// kind 2 on cloud storage (P.compact2, P.compact2.checkpoint):
//   after-checkpoint-create the checkpoint exists (the commit point)
//   after-delete            P was deleted
//   after-rename            P.compact2 was copied to P
//   after-checkpoint-delete the checkpoint is gone
//   after-copy-delete       P.compact2 is gone: the compaction is complete
#include "tests/support/TestPaths.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vh {
namespace test {

// Exit codes of the compactor.
enum : int {
    kCompactorDone = 0,
    kCompactorFailed = 1,
    kCompactorUsage = 2,
    kCompactorCrashed = 3,     // the machine crash of --crash-at came
    kCompactorNotLocked = 4,   // the chunk lock was not taken
    kCompactorKilled = 128 + SIGKILL,
};

// The compactor is built beside the test executables.
inline std::string TestCompactorPath() { return TestBinaryDir() + "/vh_test_compactor"; }

// In a forked child: becomes the compactor with `args` (exit code 127 when it cannot).
[[noreturn]] inline void ExecTestCompactor(const std::vector<std::string>& args) {
    const std::string program = TestCompactorPath();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

// Runs the compactor with `args` to its end; its exit code, or 128 + the signal that
// ended it. `out` (when given) receives what it printed.
inline int RunTestCompactor(const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ExecTestCompactor(args);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    if (out != nullptr) *out = text;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Starts the compactor with `args` without waiting for it (its output is dropped); its
// process id, or -1.
inline pid_t StartTestCompactor(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) ::dup2(devNull, 1);
        ExecTestCompactor(args);
    }
    return pid;
}

enum class CompactorKind { Kind1, Kind2Local, Kind2Cloud };

inline std::vector<std::string> CompactorStepNames(CompactorKind kind) {
    std::vector<std::string> steps = {"locked", "in-copy", "after-copy"};
    switch (kind) {
        case CompactorKind::Kind1:
            steps.insert(steps.end(), {"after-temp-create", "after-rename", "after-temp-delete"});
            break;
        case CompactorKind::Kind2Local:
            steps.insert(steps.end(), {"after-delete", "after-rename"});
            break;
        case CompactorKind::Kind2Cloud:
            steps.insert(steps.end(), {"after-checkpoint-create", "after-delete", "after-rename",
                                       "after-checkpoint-delete", "after-copy-delete"});
            break;
    }
    return steps;
}

}  // namespace test
}  // namespace vh
