/*
 * Counts a failed assertion, logs it and returns false, so a check can sit inside a condition. The
 * count is one atomic shared by all threads.
 */
#include "platform/base/TlAssert.h"

#include "platform/base/EvDebug.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_failures{0};
}

bool TlAssertFailed(const char* expression, const char* file, const char* function, int line) {
    g_failures.fetch_add(1);
    EvDebug log;
    // Null texts become empty strings, because passing null to a %s conversion is undefined in
    // printf-style formatting.
    log.debugLvl(1, 0, "Assertion failed: %s, file %s, function %s, line %d", expression ? expression : "",
                 file ? file : "", function ? function : "", line);
    return false;
}

bool TlAssertCheck(bool condition, const char* expression, const char* file, const char* function, int line) {
    if (condition) return true;
    return TlAssertFailed(expression, file, function, line);
}

namespace vh {
namespace base {
uint64_t TlAssertFailureCount() { return g_failures.load(); }
void ResetTlAssertFailureCount() { g_failures.store(0); }
}  // namespace base
}  // namespace vh
