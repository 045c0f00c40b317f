#pragma once
// Shared rule of the base library's waits: a time limit of 0xFFFFFFFF milliseconds (or
// more) means no limit, as the callers' "INFINITE" waits expect; any other limit is
// clock time (platform/util/Clock.h), so tests can scale or advance it.
#include <cstdint>

namespace vh {
namespace base {

constexpr uint64_t kWaitForever = 0xFFFFFFFFull;

inline bool IsWaitForever(uint64_t ms) { return ms >= kWaitForever; }

}  // namespace base
}  // namespace vh
