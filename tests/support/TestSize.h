#pragma once
// Sizes of tests whose size is only there to reach a bound (65,537 tags of one object, a
// tape of many files): the plain suite runs them at full size; under the sanitizers, which
// make each byte and call many times dearer, they may run at the smallest size that still
// crosses the bound, or not at all (the ctest label "plain-suite-only", see
// tests/CMakeLists.txt). VH_FULL_SIZE=1 in the environment (`scripts/test asan full`)
// runs every test at its full size in any build.
#include <cstddef>

namespace vh {
namespace test {

// True when this test executable was built with a sanitizer.
bool SanitizerBuild();

// True when tests run at their full size: in a build without sanitizers, or when
// VH_FULL_SIZE is set to anything but "" or "0".
bool FullSize();

// `full` when tests run at full size, `reduced` otherwise.
template <typename T>
T SizeFor(T full, T reduced) {
    return FullSize() ? full : reduced;
}

}  // namespace test
}  // namespace vh
