#include "tests/support/LogCapture.h"

#include "include/TLlog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_mu;
std::vector<vh::test::LogLine>* g_lines = new std::vector<vh::test::LogLine>;  // outlives exit-time loggers
}  // namespace

extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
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

bool LogContains(const std::string& needle) { return LogCount(needle) > 0; }

size_t LogCount(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (const auto& l : *g_lines)
        if (l.text.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace test
}  // namespace vh
