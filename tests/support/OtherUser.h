#pragma once
// Another user of the machine, for the tests that show what such a user can and cannot
// do to a root restore or backup: `nobody`, reached by a child process that gives up
// root. Where the tests do not run as root (or there is no such user) they are skipped,
// saying so.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace vh {
namespace test {

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string unavailable;  // why there is none: the tests needing one are skipped
};

inline OtherUser Nobody() {
    OtherUser u;
    const struct passwd* pw = ::getpwnam("nobody");
    if (::geteuid() != 0) {
        u.unavailable = "the tests do not run as root: no second user can be taken on";
    } else if (pw == nullptr) {
        u.unavailable = "the machine has no user 'nobody'";
    } else {
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
    }
    return u;
}

// Skips the running test, saying why, when no second user can be had.
#define VH_NEEDS_OTHER_USER(user)                                                          \
    do {                                                                                   \
        if (!(user).unavailable.empty()) GTEST_SKIP() << "needs a second user: " << (user).unavailable; \
    } while (0)

// Lets other users through the test's own folder (made private), to what lies below it.
inline void LetOtherUsersIn() { ASSERT_EQ(0, ::chmod(".", 0711)); }

// Runs `what` in a child process as `user`; its return value is the child's exit status
// (-1 when the child could not become the user or did not exit).
inline int AsUser(const OtherUser& user, const std::function<int()>& what) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(125);
        ::_exit(what());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace test
}  // namespace vh
