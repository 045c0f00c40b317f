/*
 * Each logging call builds one complete line in vdebug and hands it to writeLine, which gives it
 * to the installed hook or appends it to the log file. One mutex covers the hook slot, the hook's
 * run and the file work, so lines from several threads of a process don't mix. The capture class
 * is built on the same hook: its constructor installs a function that stores lines, and its
 * destructor puts the file back.
 */
#include "platform/base/EvDebug.h"

#include "platform/util/Clock.h"

#include <fcntl.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const long kRotateBytes = 5242880;

std::mutex& hookMutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed: lines may come during exit
    return *mu;
}

// Null means lines go to the file. The slot is a bare reference, so callers hold hookMutex() while
// they read or replace it.
vh::base::EvDebugHook*& hookSlot() {
    static vh::base::EvDebugHook* hook = nullptr;
    return hook;
}

// The first pass works on a copy because vsnprintf uses up its va_list and a long text needs a
// second pass. With 1023 characters the stack buffer is enough; 1024 leaves no room for the
// terminator and takes the heap path, which cuts the text at 65535. A formatting error yields the
// raw format string.
std::string formatText(const char* format, va_list ap) {
    if (format == nullptr) return std::string();
    char small[1024];
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(small, sizeof small, format, ap2);
    va_end(ap2);
    if (n < 0) return std::string(format);
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    const size_t cap = n > 65535 ? 65535 : static_cast<size_t>(n);
    std::string big(cap + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, ap);
    big.resize(cap);
    return big;
}

void writeLine(int level, long long jobId, const std::string& text) {
    std::lock_guard<std::mutex> g(hookMutex());
    if (hookSlot() != nullptr) {
        (*hookSlot())(level, jobId, text);
        return;
    }
    const time_t now = vh::clk::Now();
    struct tm tmv;
    localtime_r(&now, &tmv);
    // Owner-only: the debug lines name the site's paths and jobs.
    const int fd = ::open("EvDebug.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        // Without a stream nothing else owns the descriptor; once fdopen succeeds, fclose closes
        // both.
        if (fd >= 0) ::close(fd);
        return;
    }
    std::fprintf(f, "%d/%ld: %04d/%02d/%02d %02d:%02d:%02d: %s\n", static_cast<int>(::getpid()),
                 static_cast<long>(::syscall(SYS_gettid)), tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                 tmv.tm_hour, tmv.tm_min, tmv.tm_sec, text.c_str());
    // After an append the position is the end of the file, so it serves as the size. It must be
    // read before fclose.
    const long size = std::ftell(f);
    std::fclose(f);
    // One older generation keeps a long-running process from filling the disk.
    if (size > kRotateBytes) std::rename("EvDebug.log", "EvDebug.log.1");
}

}  // namespace

EvDebug::EvDebug(int module, int level, long long jobId, const char* name)
    : m_module(module), m_level(level), m_jobId(jobId), m_name(name != nullptr ? name : "") {}

// Level 2, name "idx", job 7 and tag "open" give "L2 [idx] [job 7] open: " before the text.
// Trailing line ends are dropped because writeLine adds its own; those inside the text stay.
void EvDebug::vdebug(int level, long long jobId, const char* tag, const char* format, va_list ap) {
    std::string line = "L" + std::to_string(level) + " ";
    if (!m_name.empty()) line += "[" + m_name + "] ";
    if (jobId != 0) line += "[job " + std::to_string(jobId) + "] ";
    if (tag != nullptr) line += std::string(tag) + ": ";
    line += formatText(format, ap);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    writeLine(level, jobId, line);
}

void EvDebug::debug(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vdebug(1, m_jobId, nullptr, format, ap);
    va_end(ap);
}

void EvDebug::debugLvl(int level, long long jobId, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vdebug(level, jobId, nullptr, format, ap);
    va_end(ap);
}

void EvDebug::DebugLvl(int level, const char* tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vdebug(level, m_jobId, tag, format, ap);
    va_end(ap);
}

void EvDebug::DebugLvl(int level, unsigned long long jobId, const char* tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vdebug(level, static_cast<long long>(jobId), tag, format, ap);
    va_end(ap);
}

namespace vh {
namespace base {

void SetEvDebugHook(EvDebugHook hook) {
    std::lock_guard<std::mutex> g(hookMutex());
    // Deleting under the lock means no thread can still be running the old hook.
    delete hookSlot();
    hookSlot() = hook ? new EvDebugHook(std::move(hook)) : nullptr;
}

struct EvDebugCapture::State {
    // Separate from the log's lock, so readers can copy or count lines while the hook adds more.
    mutable std::mutex mu;
    std::vector<std::string> lines;
};

EvDebugCapture::EvDebugCapture() : m_state(new State) {
    State* s = m_state;
    SetEvDebugHook([s](int, long long, const std::string& text) {
        std::lock_guard<std::mutex> g(s->mu);
        s->lines.push_back(text);
    });
}

EvDebugCapture::~EvDebugCapture() {
    // Must come before the delete: it waits for a running hook call, and afterwards no line can
    // reach the state through the hook's raw pointer.
    SetEvDebugHook(EvDebugHook());
    delete m_state;
}

std::vector<std::string> EvDebugCapture::lines() const {
    std::lock_guard<std::mutex> g(m_state->mu);
    return m_state->lines;
}

bool EvDebugCapture::contains(const std::string& needle) const { return count(needle) > 0; }

// Counts matching lines, not occurrences: a line holding the needle twice adds one.
size_t EvDebugCapture::count(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_state->mu);
    size_t n = 0;
    for (const auto& l : m_state->lines)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

void EvDebugCapture::clear() {
    std::lock_guard<std::mutex> g(m_state->mu);
    m_state->lines.clear();
}

}  // namespace base
}  // namespace vh
