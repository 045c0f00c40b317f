#pragma once
// The base library's assertion. tlassert(expr) evaluates expr once; when it is false it
// reports the expression text, the source file, the function and the line through the
// debug log (EvDebug) as
//   "Assertion failed: <expr>, file <file>, function <function>, line <line>"
// counts the failure in a process-wide counter, and yields false; when expr holds it
// yields true and reports nothing. It never aborts: callers decide whether to go on.
// Callers that name their own source path call TlAssertCheck directly.
#include <cstdint>

bool TlAssertCheck(bool condition, const char* expression, const char* file, const char* function, int line);
// Reports one failed assertion and returns false.
bool TlAssertFailed(const char* expression, const char* file, const char* function, int line);

#define tlassert(expr) \
    (static_cast<bool>(expr) ? true : TlAssertFailed(#expr, __FILE__, __PRETTY_FUNCTION__, __LINE__))

namespace vh {
namespace base {
// Number of failed assertions since start (or the last reset).
uint64_t TlAssertFailureCount();
void ResetTlAssertFailureCount();
}  // namespace base
}  // namespace vh
