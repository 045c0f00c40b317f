#include "tools/demo/Progress.h"

#include <unistd.h>

#include <cstdio>

namespace vh {
namespace demo {

std::string FormatMB(uint64_t bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

bool Progress::StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Progress::Progress(const std::string& label, uint64_t total, bool show)
    : m_label(label),
      m_total(total),
      m_show(show),
      m_terminal(StderrIsTerminal()),
      m_start(std::chrono::steady_clock::now()),
      m_lastPrint(m_start) {}

Progress::~Progress() { Finish(); }

double Progress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

double Progress::MBps() const {
    const double s = Seconds();
    return s > 0 ? static_cast<double>(m_done) / 1048576.0 / s : 0.0;
}

void Progress::Add(uint64_t bytes) {
    m_done += bytes;
    if (!m_show) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastPrint < std::chrono::seconds(1)) return;
    m_lastPrint = now;
    Print();
}

void Progress::Print() {
    char line[160];
    if (m_total > 0) {
        std::snprintf(line, sizeof line, "%s: %s of %s (%.0f%%), %.1f MB/s", m_label.c_str(), FormatMB(m_done).c_str(),
                      FormatMB(m_total).c_str(), 100.0 * static_cast<double>(m_done) / static_cast<double>(m_total),
                      MBps());
    } else {
        std::snprintf(line, sizeof line, "%s: %s, %.1f MB/s", m_label.c_str(), FormatMB(m_done).c_str(), MBps());
    }
    // On a terminal the line is rewritten in place; elsewhere each report is a line.
    if (m_terminal)
        std::fprintf(stderr, "\r%-78s", line);
    else
        std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    m_printed = true;
}

void Progress::Finish() {
    if (m_show && m_printed && m_terminal) {
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
    m_printed = false;
}

}  // namespace demo
}  // namespace vh
