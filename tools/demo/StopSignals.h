#pragma once
// What a backup or a restore says when the user stops it (Ctrl-C, SIGTERM, or its
// terminal closed): that it was stopped, and what it leaves behind (a partial tree in
// the target, chunks on the volumes that prune frees), instead of ending without a word.
//
// The signals are taken by a thread of their own through sigwait, not by a handler, so
// that the words are put together outside of any signal context; they are written with
// write(2) and the process then exits at once, as the signal would have ended it: the
// data mover is not asked to finish what it was doing.
#include <cstdint>
#include <functional>
#include <string>

namespace vh {
namespace demo {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread it
// starts after (call it before any other thread starts), and starts the thread that
// waits for them. On one it writes "demo: <command> stopped by <signal>" and the note set
// last, logs it, runs `beforeExit` and exits with 128 + the signal's number, as a shell
// reports a process that signal ended.
void WatchStopSignals(const std::string& command, void (*beforeExit)());
// What the command leaves when stopped from now on (a sentence); "" for nothing.
void SetStopNote(const std::string& note);
// What the command does on a stop before it exits, from now on (the backup records its
// job as one that failed, so that prune frees what it wrote); an empty one for nothing.
// It runs held apart from the step of FinishBeforeStop, which clears it once that step
// made the work whole.
void SetStopAction(const std::function<void()>& action);
// Runs `step` (the step that makes the command's work whole: the catalog line of a
// backup, the folders' modes of a restore) so that a stop signal waits for it to end,
// and one taken before it keeps it from starting; when it returns true the note becomes
// `after`. What the stop says is then always true of what is left. Returns `step`'s
// result.
bool FinishBeforeStop(const std::function<bool()>& step, const std::function<std::string()>& after);
// What the command has sent (a backup, to the data mover) or written (a restore, into
// its target) so far: files and folders begun, and bytes of file data. Told with the
// stop, on stderr and in the log, so that the user knows how far it got.
struct StopTally {
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
};
// Called as the work goes on (from the thread that does it); the last call is told.
void SetStopTally(const StopTally& tally);
// The words written when `command` is stopped by `signal` with `note` set and `tally`
// done.
std::string StopText(const std::string& command, int signal, const std::string& note,
                     const StopTally& tally = StopTally());

}  // namespace demo
}  // namespace vh
