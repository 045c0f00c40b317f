#pragma once
// Bodies run in child processes of their own that start at the same moment: every child
// is forked first and waits on a pipe until all are there, then all are let go together.
// For races between processes (jobs that share a drive, a site, a lock). Each result is
// as RunInChild gives it (exit code, signal, report), in the order of the bodies.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/E2eHost.h"

namespace vh {
namespace test {

inline std::vector<ChildResult> RunTogetherInChildren(const std::vector<std::function<int(std::string&)>>& bodies) {
    struct Child {
        pid_t pid = -1;
        int go = -1;      // parent's end: one byte lets the child start
        int report = -1;  // parent's end: what the child reports
    };
    std::vector<ChildResult> results(bodies.size());
    std::vector<Child> children(bodies.size());
    std::fflush(nullptr);  // nothing buffered in the parent is written twice
    for (size_t i = 0; i < bodies.size(); ++i) {
        int go[2], report[2];
        if (::pipe(go) != 0 || ::pipe(report) != 0) {
            results[i].report = std::string("pipe: ") + std::strerror(errno);
            continue;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(report[0]);
            for (const Child& other : children) {
                if (other.go >= 0) ::close(other.go);
                if (other.report >= 0) ::close(other.report);
            }
            char byte = 0;
            while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            std::string text;
            int code = 125;
            try {
                code = bodies[i](text);
            } catch (const std::exception& e) {
                text += std::string("exception: ") + e.what();
            } catch (...) {
                text += "unknown exception";
            }
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            std::fflush(nullptr);
            ::_exit(code & 0xFF);
        }
        ::close(go[0]);
        ::close(report[1]);
        if (pid < 0) {
            results[i].report = std::string("fork: ") + std::strerror(errno);
            ::close(go[1]);
            ::close(report[0]);
            continue;
        }
        children[i] = Child{pid, go[1], report[0]};
    }
    for (Child& c : children) {
        if (c.go < 0) continue;
        const char byte = 1;
        if (::write(c.go, &byte, 1) != 1) { /* the child reads end of file and starts all the same */ }
        ::close(c.go);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        Child& c = children[i];
        if (c.pid < 0) continue;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(c.report, buffer, sizeof buffer);
            if (n > 0) {
                results[i].report.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(c.report);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) {
            results[i].exited = true;
            results[i].exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            results[i].signal = WTERMSIG(status);
        }
    }
    return results;
}

}  // namespace test
}  // namespace vh
