#pragma once
// The utility library's sleep. Every pause of the library goes through it: it paces the
// pause with the process clock (platform/util/Clock.h, so tests can shorten it) and
// records who slept, how long, from which source file and line.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Pauses the calling thread for `ms` milliseconds of clock time; `file` and `line` name
// the caller.
void KOSLEEP_InTeRnAl(unsigned long ms, const char* file, int line);

// The sleep with the caller's source position filled in.
#define KOSLEEP(ms) KOSLEEP_InTeRnAl((ms), __FILE__, __LINE__)

// The same pause (recorded as one sleep of `ms`), but `over` is asked at short intervals
// of clock time and the pause ends as soon as it answers true: a wait for something that
// may come before the wait's end. Returns whether `over` ended it.
bool KOSLEEP_UNTIL_InTeRnAl(unsigned long ms, const std::function<bool()>& over, const char* file, int line);
#define KOSLEEP_UNTIL(ms, over) KOSLEEP_UNTIL_InTeRnAl((ms), (over), __FILE__, __LINE__)

namespace vh {

// One recorded sleep.
struct KoSleepCall {
    unsigned long ms;
    std::string file;
    int line;
};

// The most recent sleeps of the process, oldest first (at most the last 4096).
std::vector<KoSleepCall> KoSleepCalls();
// Number of sleeps since the start (or the last clear), and their total milliseconds.
uint64_t KoSleepCount();
uint64_t KoSleepTotalMs();
void KoSleepClear();

// A host's hand around the library's pauses: called on the pausing thread just before a
// pause (`ending` false) and just after it (`ending` true), so that a host can let go of
// what it holds for as long as the library waits and take it again before the library
// goes on. Empty: none. One at a time for the process.
using KoSleepAround = std::function<void(const KoSleepCall& call, bool ending)>;
void SetKoSleepAround(KoSleepAround around);

}  // namespace vh
