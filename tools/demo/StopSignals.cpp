#include "tools/demo/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/util/PrintableText.h"
#include "tools/demo/MoverHost.h"

namespace vh {
namespace demo {
namespace {

std::mutex g_mu;
std::string g_note;

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT (Ctrl-C)";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP (its terminal closed)";
        default:
            return "a signal";
    }
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // no one reads it any more (a closed terminal)
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string StopText(const std::string& command, int signal, const std::string& note) {
    std::string text = "demo: " + command + " stopped by " + SignalName(signal);
    if (!note.empty()) text += ": " + note;
    return text;
}

void SetStopNote(const std::string& note) {
    std::lock_guard<std::mutex> g(g_mu);
    g_note = note;
}

bool FinishBeforeStop(const std::function<bool()>& step, const std::function<std::string()>& after) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!step()) return false;
    g_note = after();
    return true;
}

void WatchStopSignals(const std::string& command, void (*beforeExit)()) {
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([command, beforeExit, set] {
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        // Held to the exit: a step that would make the work whole does not start now.
        g_mu.lock();
        const std::string text = StopText(command, signal, g_note);
        TLlog(HostLogDef(), 1, "%s", text.c_str());
        WriteAll(STDERR_FILENO, PrintableText(text) + "\n");
        if (beforeExit != nullptr) beforeExit();
        ::_exit(128 + signal);
    }).detach();
}

}  // namespace demo
}  // namespace vh
