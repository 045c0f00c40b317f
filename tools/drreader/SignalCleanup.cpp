#include "tools/drreader/SignalCleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/util/KoFile.h"

namespace vh {
namespace drreader {

// What an extract or a listing leaves while it runs, removed when a signal ends it
// (SIGTERM, SIGINT, SIGHUP): the temporary output beside --out, and the private
// temporary folder where the library's scan of the volume folder keeps its list of
// files. The signals are taken by a thread of their own (sigwait), so that the removal
// runs as ordinary code, and the process then ends as the signal would have ended it.
std::mutex& CleanupLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::string* g_tempOutput = new std::string;  // under CleanupLock
std::string* g_scratch = new std::string;     // under CleanupLock

void RemoveOnSignalLocked(const std::string& temp) { *g_tempOutput = temp; }
void RemoveOnSignal(const std::string& temp) {
    std::lock_guard<std::mutex> hold(CleanupLock());
    RemoveOnSignalLocked(temp);
}

// A signal's removal runs while the reader's other threads go on with the scan and can
// make a file or a folder in the private folder after the removal has listed it, which
// leaves the folder not empty. Nothing can be made there once the folder itself is gone,
// so the removal is tried again until it is (a bounded number of times).
void RemoveScratch() {
    if (g_scratch->empty()) return;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code ec;
        std::filesystem::remove_all(*g_scratch, ec);
        if (!ec || !std::filesystem::exists(std::filesystem::symlink_status(*g_scratch))) return;
    }
}

// Blocks the signals in this thread and every thread made after it, and starts the
// thread that waits for them. Gives the library a private temporary folder of the
// reader's own (TMPDIR), so that whatever it makes there goes with it.
// The signals are blocked before the folder is made, and the folder is made and noted
// under the cleanup's lock: a signal at any moment finds it either not yet made or noted
// for removal.
void CleanUpOnSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    {
        std::lock_guard<std::mutex> hold(CleanupLock());
        std::string why;
        const std::string scratch = vh::util::MakePrivateFolder("drreader-", &why);
        if (!scratch.empty()) {
            *g_scratch = scratch;
            ::setenv("TMPDIR", scratch.c_str(), 1);
        }
    }
    std::thread([set] {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) return;
        CleanupLock().lock();  // held to the end: no rename after this
        const bool hadOutput = !g_tempOutput->empty();
        if (hadOutput) ::unlink(g_tempOutput->c_str());
        RemoveScratch();
        // Said, so that a run that ends without its summary is not taken for one that
        // ended by itself.
        const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
        const std::string text = std::string("drreader: stopped by ") + name +
                                 (hadOutput ? "; the output it was writing was removed and --out was left as it was\n"
                                            : "\n");
        ssize_t put = ::write(2, text.data(), text.size());
        (void)put;
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

}  // namespace drreader
}  // namespace vh
