/*
 * Checks both ways compilers announce a sanitizer, __has_feature and the __SANITIZE macros, and
 * lets VH_FULL_SIZE override the result at run time; "0" in a plain build still means full size.
 */
#include "tests/support/TestSize.h"

#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VH_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VH_TEST_SANITIZED 1
#endif

namespace vh {
namespace test {

bool SanitizerBuild() {
#ifdef VH_TEST_SANITIZED
    return true;
#else
    return false;
#endif
}

bool FullSize() {
    const char* full = std::getenv("VH_FULL_SIZE");
    if (full && *full && std::strcmp(full, "0") != 0) return true;
    return !SanitizerBuild();
}

}  // namespace test
}  // namespace vh
