#pragma once
// The one clock of the process. It answers the current time and paces every sleep and
// every timed wait of the library, so that tests can run hours of retries, monitor
// periods and idle timeouts without waiting them out:
//   - the sleep scale f (0..1) shortens every sleep and timed wait to f times its real
//     length; the time skipped is added to the clock, so deadlines still pass;
//   - Advance moves the clock forward; timed waits notice within a few milliseconds.
// The scale starts from the environment variable VARNHOLD_CLOCK_SCALE (default 1), so a
// child process started by a test obeys the same pace.
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace vh {
namespace clk {

// Milliseconds since 1970 on the controllable clock.
int64_t NowMs();
// Seconds since 1970 on the controllable clock.
time_t Now();
// Microseconds since 1970 on the controllable clock (for timers that measure short spans;
// it agrees with NowMs to the millisecond).
int64_t NowUs();
// Milliseconds on a clock that never goes back: it runs with the controllable clock
// (scale, Advance, sleeps that run out) but not with changes of the calendar time. For
// measuring how long something has waited; its zero point means nothing.
int64_t MonotonicMs();

// Sleeps `ms` milliseconds of clock time.
void SleepMs(uint64_t ms);

// Test control.
void SetScale(double f);
double GetScale();
void Advance(int64_t ms);
// Back to real time: scale from the environment, no offset.
void Reset();

// Internal: after a wait that was shortened by the scale ran out, makes sure the clock
// shows the deadline as passed.
void CatchUpTo(int64_t deadlineMs);
// Real milliseconds to wait for `clockMs` of clock time, capped at `capMs` so that a
// waiter rechecks the clock after an Advance.
int64_t RealSliceMs(int64_t clockMs, int64_t capMs = 20);

// Waits on `cv` (with `lk` held) until `pred()` holds or `ms` of clock time have passed.
// Returns pred() at the end.
template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t ms, Pred pred) {
    const int64_t deadline = NowMs() + static_cast<int64_t>(ms);
    for (;;) {
        if (pred()) return true;
        const int64_t now = NowMs();
        if (now >= deadline) return pred();
        const int64_t slice = RealSliceMs(deadline - now);
        if (slice <= 0) {
            CatchUpTo(deadline);
            return pred();
        }
        cv.wait_for(lk, std::chrono::milliseconds(slice));
    }
}

}  // namespace clk
}  // namespace vh
