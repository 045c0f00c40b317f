#pragma once
// Progress of long work: about once a second a line on stderr with the bytes done and
// the rate, only when asked for (a terminal on stderr, or --progress), so that logs and
// captured output stay clean. Rates and the summary use the wall clock.
#include <chrono>
#include <cstdint>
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
    // Ends the progress display (a terminal line is finished with a newline).
    void Finish();

    uint64_t Done() const { return m_done; }
    double Seconds() const;
    // Megabytes (2^20 bytes) per second over the whole run so far.
    double MBps() const;

    // True when stderr is a terminal.
    static bool StderrIsTerminal();

private:
    void Print();

    std::string m_label;
    uint64_t m_total;
    bool m_show;
    bool m_terminal;
    bool m_printed = false;
    uint64_t m_done = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_lastPrint;
};

// "12.3 MB" style text of a byte count.
std::string FormatMB(uint64_t bytes);

}  // namespace demo
}  // namespace vh
