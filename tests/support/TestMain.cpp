// Test main: every test case runs in its own process (ctest starts one per case) and
// in a fresh temporary working directory, because the library writes files such as its
// fallback log into the working directory and keeps process-wide statics. The machine's
// per-drive lock folder (VARNHOLD_DRIVE_LOCKS) becomes one inside that directory, unless
// the environment names one: test cases running side by side never meet at the lock of a
// drive serial number they happen to share, while the processes and sites of one case,
// and the tools it runs, all do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <ftw.h>

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vhtest.XXXXXX";
    char* dir = ::mkdtemp(&templ[0]);
    if (dir == nullptr || ::chdir(dir) != 0) {
        perror("test main: temporary working directory");
        return 2;
    }
    const char* locks = std::getenv("VARNHOLD_DRIVE_LOCKS");
    if (locks == nullptr || *locks == '\0') ::setenv("VARNHOLD_DRIVE_LOCKS", (templ + "/drive-locks").c_str(), 1);
    int rc = RUN_ALL_TESTS();
    if (::chdir("/") == 0 && std::getenv("VH_KEEP_TEST_DIR") == nullptr) {
        ::nftw(templ.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    return rc;
}
