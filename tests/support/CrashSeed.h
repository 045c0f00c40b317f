#pragma once
// The seeds of the crash tests, which the soak script (scripts/soak) runs again and again
// with fresh ones: VH_CRASH_SEED=<n> gives the seed (and replays a failure), and each
// test prints how many kill points it tried, in the line the script adds up.
#include <cstdint>

namespace vh {
namespace test {

// The seed VH_CRASH_SEED gives, or a random one; `given` tells which.
uint64_t CrashSeed(bool* given = nullptr);

// Prints "crash test: <n> kill points tried", the line scripts/soak counts.
void PrintKillPointsTried(int killPoints);

}  // namespace test
}  // namespace vh
