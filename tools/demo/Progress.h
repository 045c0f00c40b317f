#pragma once
// Progress of long work: about once a second a line on stderr with the bytes done and
// the rate, only when asked for (a terminal on stderr, or --progress), so that logs and
// captured output stay clean. Rates and the summary use the wall clock.
//
// While the data mover waits (for a volume to mount, say), the work stands still; the
// thread that watches the mover says so through Waiting, and the line tells what it
// waits for and when it tries again. That news is not left to the progress display
// alone: without one, each wait still gets a line of its own on stderr. Every call may
// come from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vh {
namespace demo {

class Progress {
public:
    // `total` may be 0 when unknown.
    Progress(const std::string& label, uint64_t total, bool show);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Add(uint64_t bytes);
    // The work waits: `what` it waits for, and `retryText` when it tries again ("in
    // 118 s"; empty when unknown). Called again while the wait lasts, with `newWait`
    // at the first call of each wait.
    void Waiting(const std::string& what, const std::string& retryText, bool newWait);
    // The wait is over.
    void Resumed();
    // The wait is over before its end because what it waited for came (`why`): said on
    // a line of its own, with or without a progress display.
    void ResumedBecause(const std::string& why);
    // Ends the progress display (a terminal line is finished with a newline).
    void Finish();

    uint64_t Done() const;
    double Seconds() const;
    // Megabytes (2^20 bytes) per second over the whole run so far.
    double MBps() const;

    // True when stderr is a terminal.
    static bool StderrIsTerminal();

private:
    void PrintLocked();
    double MBpsLocked() const;

    mutable std::mutex m_mutex;
    std::string m_label;
    uint64_t m_total;
    bool m_show;
    bool m_terminal;
    bool m_printed = false;
    uint64_t m_done = 0;
    std::string m_waitingFor;  // empty while the work runs
    std::string m_retryText;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastPrint;
};

// "12.3 MB" style text of a byte count.
std::string FormatMB(uint64_t bytes);

}  // namespace demo
}  // namespace vh
