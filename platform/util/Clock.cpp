#include "platform/util/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vh {
namespace clk {
namespace {

double scaleFromEnv() {
    const char* s = std::getenv("VARNHOLD_CLOCK_SCALE");
    if (s == nullptr || *s == '\0') return 1.0;
    char* end = nullptr;
    double f = std::strtod(s, &end);
    if (end == s || f < 0.0) return 1.0;
    return f > 1.0 ? 1.0 : f;
}

int64_t realNowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t realNowMs() { return realNowUs() / 1000; }

// The clock runs 1/f times as fast as real time from its anchor on; with f = 0 it stands
// still and moves only by Advance and by sleeps and waits that run out.
struct State {
    std::mutex mu;
    double f = scaleFromEnv();
    int64_t anchorReal = realNowMs();
    int64_t anchorClock = anchorReal;
};

State& state() {
    static State* s = new State;  // never destroyed: threads may ask the time during exit
    return *s;
}

int64_t nowLocked(State& s) {
    const int64_t real = realNowMs() - s.anchorReal;
    if (s.f <= 0.0) return s.anchorClock;
    if (s.f >= 1.0) return s.anchorClock + real;
    return s.anchorClock + static_cast<int64_t>(static_cast<double>(real) / s.f);
}

int64_t nowUsLocked(State& s) {
    const int64_t realUs = realNowUs() - s.anchorReal * 1000;
    if (s.f <= 0.0) return s.anchorClock * 1000;
    if (s.f >= 1.0) return s.anchorClock * 1000 + realUs;
    return s.anchorClock * 1000 + static_cast<int64_t>(static_cast<double>(realUs) / s.f);
}

void rebaseLocked(State& s) {
    s.anchorClock = nowLocked(s);
    s.anchorReal = realNowMs();
}

}  // namespace

int64_t NowMs() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return nowLocked(s);
}

time_t Now() { return static_cast<time_t>(NowMs() / 1000); }

int64_t NowUs() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return nowUsLocked(s);
}

void SetScale(double f) {
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    rebaseLocked(s);
    s.f = f;
}

double GetScale() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    return s.f;
}

void Advance(int64_t ms) {
    if (ms <= 0) return;
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.anchorClock += ms;
}

void Reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.f = scaleFromEnv();
    s.anchorReal = realNowMs();
    s.anchorClock = s.anchorReal;
}

void CatchUpTo(int64_t deadlineMs) {
    // Never moves the clock back; several threads catching up to one deadline move it once.
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    const int64_t now = nowLocked(s);
    if (deadlineMs > now) s.anchorClock += deadlineMs - now;
}

int64_t RealSliceMs(int64_t clockMs, int64_t capMs) {
    if (clockMs <= 0) return 0;
    const double f = GetScale();
    if (f <= 0.0) return 0;
    int64_t real = static_cast<int64_t>(static_cast<double>(clockMs) * f);
    if (real <= 0) real = 1;
    return real < capMs ? real : capMs;
}

void SleepMs(uint64_t ms) {
    const int64_t deadline = NowMs() + static_cast<int64_t>(ms);
    for (;;) {
        const int64_t now = NowMs();
        if (now >= deadline) return;
        const int64_t slice = RealSliceMs(deadline - now, 50);
        if (slice <= 0) {
            CatchUpTo(deadline);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
}

}  // namespace clk
}  // namespace vh
