/*
 * Takes a crash test's seed from the environment or draws one, and prints the kill-point count.
 */
#include "tests/support/CrashSeed.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace vh {
namespace test {

uint64_t CrashSeed(bool* given) {
    const char* text = std::getenv("VH_CRASH_SEED");
    // A variable set to an empty string counts as not given.
    const bool fromEnvironment = text != nullptr && *text != '\0';
    if (given != nullptr) *given = fromEnvironment;
    if (fromEnvironment) return std::strtoull(text, nullptr, 10);
    std::random_device device;
    // Two draws fill the upper and lower 32 bits.
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

void PrintKillPointsTried(int killPoints) {
    std::printf("crash test: %d kill points tried\n", killPoints);
    std::fflush(stdout);
}

}  // namespace test
}  // namespace vh
