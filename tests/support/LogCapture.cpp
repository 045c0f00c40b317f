/*
 * Collects the lines logged through TLlog in one process-wide list that tests can copy, search and
 * clear, and prints its tail when a test fails. TLlog appends, the query functions read, and one
 * mutex guards both. Lines stay until ClearCapturedLog empties the list, so a test that counts
 * lines also sees those left by earlier tests in the process.
 */
#include "tests/support/LogCapture.h"

#include "include/TLlog.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_mu;
std::vector<vh::test::LogLine>* g_lines = new std::vector<vh::test::LogLine>;  // outlives exit-time loggers

// When a test fails, shows the last captured lines: they usually tell why.
class DumpLogOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        if (info.result() == nullptr || !info.result()->Failed()) return;
        // Works on a copy, so g_mu is not held while printing and other threads can go on logging.
        const std::vector<vh::test::LogLine> lines = vh::test::CapturedLog();
        const size_t kShow = 100;
        // With 250 lines captured, from is 150 and the last 100 are shown; with 40 it is 0, as the
        // unsigned subtraction would wrap.
        const size_t from = lines.size() > kShow ? lines.size() - kShow : 0;
        std::printf("---- captured log (%zu lines, last %zu shown) ----\n", lines.size(), lines.size() - from);
        for (size_t i = from; i < lines.size(); ++i) {
            const std::string& t = lines[i].text;
            const bool nl = !t.empty() && t.back() == '\n';
            std::printf("[%s] L%d %s%s", lines[i].module.c_str(), lines[i].level, t.c_str(), nl ? "" : "\n");
        }
        std::printf("---- end of captured log ----\n");
    }
};

// Registered before main runs; googletest owns the listener from then on.
[[maybe_unused]] const bool g_dumpRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DumpLogOnFailure);
    return true;
}();
}  // namespace

extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    // Formatted into this call's own buffer before the lock is taken; text past 8191 characters is
    // cut off.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_mu);
    g_lines->push_back({def != nullptr ? std::string(def->szModule) : std::string(), level, std::string(buf)});
    return 0;
}

extern "C" int InitTLlog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    if (def == nullptr) return 0;
    std::memset(def, 0, sizeof *def);
    if (module != nullptr) std::snprintf(def->szModule, sizeof def->szModule, "%s", module);
    if (valueName != nullptr) std::snprintf(def->szValueName, sizeof def->szValueName, "%s", valueName);
    def->lPid = pid;
    return 0;
}

extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace vh {
namespace test {

std::vector<LogLine> CapturedLog() {
    std::lock_guard<std::mutex> g(g_mu);
    return *g_lines;
}

void ClearCapturedLog() {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines->clear();
}

// Takes no lock itself: LogCount does, and one thread must not lock a std::mutex twice.
bool LogContains(const std::string& needle) { return LogCount(needle) > 0; }

// Counts lines, not occurrences: a line holding the needle twice adds one, and an empty needle
// matches each line.
size_t LogCount(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (const auto& l : *g_lines)
        if (l.text.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace test
}  // namespace vh
