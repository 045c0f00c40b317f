#include "platform/util/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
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

int64_t steadyNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The clock runs 1/f times as fast as real time from its anchor on; with f = 0 it stands
// still and moves only by Advance and by sleeps and waits that run out.
//
// The time is asked for on every operation of a mover (several movers per process, each
// on its own thread), the settings change only under test control: readers take no lock.
// Writers serialise on `mu` and make the sequence number odd before they read the real
// time they rebase on, and even again once the new settings stand; a reader takes the real
// time inside its own even window and retries when the number moved. So every reading is
// the clock's value at one instant, and two readings in a row never go back: a reading
// from settings about to be replaced can never run ahead of what the new ones give.
struct Snapshot {
    double f;
    int64_t anchorReal;
    int64_t anchorClock;
    // The monotonic reading: steady time from anchorSteady on, paced like the clock.
    int64_t anchorSteady;
    int64_t anchorMono;
    // The real and steady time the reading is taken at.
    int64_t realUs;
    int64_t steadyMs;
};

struct State {
    std::mutex mu;  // writers only
    std::atomic<uint64_t> seq{0};
    std::atomic<double> f{scaleFromEnv()};
    std::atomic<int64_t> anchorReal{realNowMs()};
    std::atomic<int64_t> anchorClock{anchorReal.load()};
    std::atomic<int64_t> anchorSteady{steadyNowMs()};
    std::atomic<int64_t> anchorMono{anchorSteady.load()};
};

State& state() {
    static State* s = new State;  // never destroyed: threads may ask the time during exit
    return *s;
}

Snapshot fields(const State& s) {
    return Snapshot{s.f.load(), s.anchorReal.load(), s.anchorClock.load(), s.anchorSteady.load(),
                    s.anchorMono.load(), 0, 0};
}

void takeTime(Snapshot& v) {
    v.realUs = realNowUs();
    v.steadyMs = steadyNowMs();
}

Snapshot snapshot(const State& s) {
    for (;;) {
        const uint64_t before = s.seq.load();
        if ((before & 1) == 0) {
            Snapshot v = fields(s);
            takeTime(v);
            if (s.seq.load() == before) return v;
        }
        std::this_thread::yield();
    }
}

// A writer's change: `change` gets the settings and the time taken after readers were
// shut out, and the settings it leaves are published.
template <class Change>
void write(Change change) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.seq.store(s.seq.load() + 1);
    Snapshot v = fields(s);
    takeTime(v);
    change(v);
    s.f.store(v.f);
    s.anchorReal.store(v.anchorReal);
    s.anchorClock.store(v.anchorClock);
    s.anchorSteady.store(v.anchorSteady);
    s.anchorMono.store(v.anchorMono);
    s.seq.store(s.seq.load() + 1);
}

int64_t nowOf(const Snapshot& v) {
    const int64_t real = v.realUs / 1000 - v.anchorReal;
    if (v.f <= 0.0) return v.anchorClock;
    if (v.f >= 1.0) return v.anchorClock + real;
    return v.anchorClock + static_cast<int64_t>(static_cast<double>(real) / v.f);
}

int64_t monoOf(const Snapshot& v) {
    const int64_t real = v.steadyMs - v.anchorSteady;
    if (v.f <= 0.0) return v.anchorMono;
    if (v.f >= 1.0) return v.anchorMono + real;
    return v.anchorMono + static_cast<int64_t>(static_cast<double>(real) / v.f);
}

int64_t nowUsOf(const Snapshot& v) {
    const int64_t realUs = v.realUs - v.anchorReal * 1000;
    if (v.f <= 0.0) return v.anchorClock * 1000;
    if (v.f >= 1.0) return v.anchorClock * 1000 + realUs;
    return v.anchorClock * 1000 + static_cast<int64_t>(static_cast<double>(realUs) / v.f);
}

// The settings with the anchor moved to the time the snapshot was taken at.
void rebase(Snapshot& v) {
    v.anchorClock = nowOf(v);
    v.anchorReal = v.realUs / 1000;
    v.anchorMono = monoOf(v);
    v.anchorSteady = v.steadyMs;
}

}  // namespace

int64_t NowMs() { return nowOf(snapshot(state())); }

time_t Now() { return static_cast<time_t>(NowMs() / 1000); }

int64_t NowUs() { return nowUsOf(snapshot(state())); }

int64_t MonotonicMs() { return monoOf(snapshot(state())); }

void SetScale(double f) {
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
    write([f](Snapshot& v) {
        rebase(v);
        v.f = f;
    });
}

double GetScale() { return snapshot(state()).f; }

void Advance(int64_t ms) {
    if (ms <= 0) return;
    write([ms](Snapshot& v) {
        v.anchorClock += ms;
        v.anchorMono += ms;
    });
}

void Reset() {
    write([](Snapshot& v) {
        rebase(v);  // the monotonic reading goes on from where it stands
        v.f = scaleFromEnv();
        v.anchorReal = v.realUs / 1000;
        v.anchorClock = v.anchorReal;
    });
}

void CatchUpTo(int64_t deadlineMs) {
    // Never moves the clock back; several threads catching up to one deadline move it once.
    write([deadlineMs](Snapshot& v) {
        const int64_t now = nowOf(v);
        if (deadlineMs > now) {
            v.anchorClock += deadlineMs - now;
            v.anchorMono += deadlineMs - now;
        }
    });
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
