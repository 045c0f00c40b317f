/*
 * Runs the library's pauses and keeps a process-wide record of them under one mutex. Each pause is
 * noted first, then the host's hook is called, the clock sleeps, and the hook is called again. The
 * mutex is held only while the record is read or changed, never during the sleep or the hook, so
 * other threads can pause or query meanwhile.
 */
#include "platform/util/KoSleep.h"

#include "platform/util/Clock.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

namespace {

const size_t kKeep = 4096;

struct Record {
    std::mutex mu;
    std::deque<vh::KoSleepCall> calls;
    uint64_t count = 0;
    uint64_t totalMs = 0;
    std::shared_ptr<vh::KoSleepAround> around;
};

Record& record() {
    static Record* r = new Record;  // never destroyed: threads may sleep during exit
    return *r;
}

// How often a pause that may end early asks whether it is over (clock time).
constexpr int64_t kLookEveryMs = 500;

// Records a pause; the host's hand around it, if any.
std::shared_ptr<vh::KoSleepAround> noteSleep(const vh::KoSleepCall& call) {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mu);
    r.calls.push_back(call);
    // Only the list is bounded; the count and the total go on growing past the entries dropped
    // here.
    if (r.calls.size() > kKeep) r.calls.pop_front();
    ++r.count;
    r.totalMs += call.ms;
    // The shared pointer keeps this hook alive for the whole pause, so both of its calls reach the
    // same hook even if another is set in between.
    return r.around;
}

}  // namespace

bool KOSLEEP_UNTIL_InTeRnAl(unsigned long ms, const std::function<bool()>& over, const char* file, int line) {
    const vh::KoSleepCall call{ms, file != nullptr ? file : "", line};
    const std::shared_ptr<vh::KoSleepAround> around = noteSleep(call);
    if (around) (*around)(call, false);
    bool ended = false;
    const int64_t end = vh::clk::MonotonicMs() + static_cast<int64_t>(ms);
    for (;;) {
        const int64_t left = end - vh::clk::MonotonicMs();
        if (left <= 0) break;
        // A pause of 1200 ms sleeps 500, 500 and 200, with the question asked after each slice,
        // the last included. A pause of 0 ms never asks.
        vh::clk::SleepMs(static_cast<uint64_t>(std::min(left, kLookEveryMs)));
        if (over && over()) {
            ended = true;
            break;
        }
    }
    if (around) (*around)(call, true);
    return ended;
}

void KOSLEEP_InTeRnAl(unsigned long ms, const char* file, int line) {
    const vh::KoSleepCall call{ms, file != nullptr ? file : "", line};
    const std::shared_ptr<vh::KoSleepAround> around = noteSleep(call);
    if (around) (*around)(call, false);
    vh::clk::SleepMs(ms);
    if (around) (*around)(call, true);
}

namespace vh {

std::vector<KoSleepCall> KoSleepCalls() {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mu);
    return std::vector<KoSleepCall>(r.calls.begin(), r.calls.end());
}

uint64_t KoSleepCount() {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mu);
    return r.count;
}

uint64_t KoSleepTotalMs() {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mu);
    return r.totalMs;
}

void SetKoSleepAround(KoSleepAround around) {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mu);
    r.around = around ? std::make_shared<KoSleepAround>(std::move(around)) : nullptr;
}

void KoSleepClear() {
    Record& r = record();
    std::lock_guard<std::mutex> g(r.mu);
    // The hook stays set; only the record is reset.
    r.calls.clear();
    r.count = 0;
    r.totalMs = 0;
}

}  // namespace vh
