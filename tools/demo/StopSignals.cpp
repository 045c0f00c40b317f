/*
 * Turns a stop signal into a final report followed by an exit. The setters and FinishBeforeStop
 * keep the note, action and tally current, and the thread started by WatchStopSignals reads them
 * once a signal arrives. That thread takes g_mu before g_tallyMu and keeps g_mu until the process
 * ends, so a later SetStopNote, SetStopAction or FinishBeforeStop blocks. The exit status is 128
 * plus the signal number, so SIGINT (2) gives 130.
 */
#include "tools/demo/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/util/PrintableText.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Progress.h"

namespace vh {
namespace demo {
namespace {

std::mutex g_mu;
std::string g_note;
std::function<void()> g_action;
// Apart from g_mu, which FinishBeforeStop holds through a whole step: the work goes on
// telling its tally meanwhile.
std::mutex g_tallyMu;
StopTally g_tally;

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

// write may take only part of the text, so the loop resumes at `done`; an interrupted call is
// retried.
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

std::string StopText(const std::string& command, int signal, const std::string& note, const StopTally& tally) {
    std::string text = "demo: " + command + " stopped by " + SignalName(signal);
    if (!note.empty()) text += ": " + note;
    const bool backup = command == "backup";
    text += std::string(". ") + (backup ? "It sent " : "It wrote ") +
            std::to_string(tally.files) + " files, " + std::to_string(tally.folders) + " folders and " +
            FormatMB(tally.bytes) + " (" + std::to_string(tally.bytes) + " bytes) of file data" +
            (backup ? " to the data mover" : "") + " before it stopped";
    return text;
}

void SetStopTally(const StopTally& tally) {
    std::lock_guard<std::mutex> g(g_tallyMu);
    g_tally = tally;
}

void SetStopNote(const std::string& note) {
    std::lock_guard<std::mutex> g(g_mu);
    g_note = note;
}

void SetStopAction(const std::function<void()>& action) {
    std::lock_guard<std::mutex> g(g_mu);
    g_action = action;
}

// g_mu is not recursive, so neither `step` nor `after` may call SetStopNote or SetStopAction;
// SetStopTally is fine. When `step` returns false, the old note and action stay in force.
bool FinishBeforeStop(const std::function<bool()>& step, const std::function<std::string()>& after) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!step()) return false;
    g_note = after();
    // Cleared under the same lock, so a stop right after a successful step cannot run the action
    // meant for unfinished work.
    g_action = nullptr;
    return true;
}

void WatchStopSignals(const std::string& command, void (*beforeExit)()) {
    const sigset_t set = StopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Captured by value because the detached thread outlives this call.
    std::thread([command, beforeExit, set] {
        int signal = 0;
        while (::sigwait(&set, &signal) != 0) {
        }
        // Held to the exit: a step that would make the work whole does not start now.
        g_mu.lock();
        StopTally tally;
        {
            std::lock_guard<std::mutex> t(g_tallyMu);
            tally = g_tally;
        }
        const std::string text = StopText(command, signal, g_note, tally);
        TLlog(HostLogDef(), 1, "%s", text.c_str());
        WriteAll(STDERR_FILENO, PrintableText(text) + "\n");
        // Runs with g_mu held, so the action must not call anything here that locks it.
        if (g_action) g_action();
        if (beforeExit != nullptr) beforeExit();
        ::_exit(128 + signal);
    }).detach();
}

}  // namespace demo
}  // namespace vh
