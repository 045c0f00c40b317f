#include "tools/demo/Progress.h"

#include <unistd.h>

#include <cstdio>

#include "platform/util/PrintableText.h"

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

uint64_t Progress::Done() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_done;
}

double Progress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

double Progress::MBps() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return MBpsLocked();
}

double Progress::MBpsLocked() const {
    const double s = Seconds();
    return s > 0 ? static_cast<double>(m_done) / 1048576.0 / s : 0.0;
}

void Progress::Add(uint64_t bytes) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_done += bytes;
    if (!m_show) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastPrint < std::chrono::seconds(1)) return;
    m_lastPrint = now;
    PrintLocked();
}

void Progress::Waiting(const std::string& what, const std::string& retryText, bool newWait) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_waitingFor = what;
    m_retryText = retryText;
    if (!m_show) {
        // No progress display: one line per wait, so that a long wait is never silent.
        if (newWait) {
            vh::PrintSafely(stderr, "demo: %s waits for %s%s\n", m_label.c_str(), what.c_str(),
                         retryText.empty() ? "" : ("; next try " + retryText).c_str());
            std::fflush(stderr);
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!newWait && now - m_lastPrint < std::chrono::seconds(1)) return;
    m_lastPrint = now;
    PrintLocked();
}

void Progress::Resumed() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_waitingFor.clear();
    m_retryText.clear();
}

void Progress::ResumedBecause(const std::string& why) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_waitingFor.clear();
    m_retryText.clear();
    // A progress line rewritten in place is ended first, so that the news stands alone.
    if (m_show && m_terminal && m_printed) std::fprintf(stderr, "\n");
    vh::PrintSafely(stderr, "demo: %s goes on: %s\n", m_label.c_str(), why.c_str());
    std::fflush(stderr);
}

void Progress::PrintLocked() {
    std::string line;
    char text[160];
    if (m_total > 0) {
        std::snprintf(text, sizeof text, "%s: %s of %s (%.0f%%), %.1f MB/s", m_label.c_str(), FormatMB(m_done).c_str(),
                      FormatMB(m_total).c_str(), 100.0 * static_cast<double>(m_done) / static_cast<double>(m_total),
                      MBpsLocked());
    } else {
        std::snprintf(text, sizeof text, "%s: %s, %.1f MB/s", m_label.c_str(), FormatMB(m_done).c_str(), MBpsLocked());
    }
    line = text;
    if (!m_waitingFor.empty()) {
        line += ", waiting for " + m_waitingFor;
        if (!m_retryText.empty()) line += "; next try " + m_retryText;
    }
    // On a terminal the line is rewritten in place (and the rest of a longer one before
    // it cleared); elsewhere each report is a line.
    // Its own control bytes are the only ones it sends: what it waits for is escaped.
    if (m_terminal)
        std::fprintf(stderr, "\r%s\033[K", vh::PrintableText(line).c_str());
    else
        vh::PrintSafely(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    m_printed = true;
}

void Progress::Finish() {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_show && m_printed && m_terminal) {
        std::fprintf(stderr, "\n");
        std::fflush(stderr);
    }
    m_printed = false;
}

}  // namespace demo
}  // namespace vh
