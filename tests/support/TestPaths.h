#pragma once
// Where the test executables were built. Found at run time from the running program
// (every test executable lies in the build's tests/ folder), not compiled in, so that the
// object files of two checkouts of one commit are the same and share compiler-cache hits.
#include <string>

namespace vh {
namespace test {

// The folder of the running test executable, e.g. ".../build/tests".
std::string TestBinaryDir();

}  // namespace test
}  // namespace vh
