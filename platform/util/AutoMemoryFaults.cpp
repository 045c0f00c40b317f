/*
 * Holds one byte limit shared by all threads, which CAutoMemory asks about before Allocate or
 * ReAllocate gets a new buffer.
 */
#include "platform/util/AutoMemory.h"

#include <atomic>

namespace vh {
namespace util {
namespace {
std::atomic<uint64_t> g_limitBytes{0};
}  // namespace

void SetAutoMemoryLimit(uint64_t bytes) { g_limitBytes.store(bytes, std::memory_order_relaxed); }

bool AutoMemoryRefuses(uint64_t bytes) {
    // Read once, so both tests below see one value even if another thread changes it.
    const uint64_t limit = g_limitBytes.load(std::memory_order_relaxed);
    // With a limit of 100, 100 bytes pass and 101 are refused.
    return limit != 0 && bytes > limit;
}

}  // namespace util
}  // namespace vh
