/*
 * Starts one child at a time, collects its exit status and can kill it. The pid together with the
 * reaped flag forms the state: a child counts as running from its start until waitpid has
 * collected it, even if it has already exited. StartProcess therefore refuses a second child until
 * WaitForProcessToEnd has succeeded for the first.
 */
#include "platform/base/TlProcess.h"

#include "platform/util/Clock.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

void putError(char* buf, size_t len, const std::string& text) {
    if (buf == nullptr || len == 0) return;
    std::snprintf(buf, len, "%s", text.c_str());
}

// A normal exit with code 3 gives 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::vector<std::string> TlProcess::SplitArguments(const char* text) {
    std::vector<std::string> words;
    if (text == nullptr) return words;
    std::string cur;
    bool inWord = false, quoted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        // Tested before the quote, so an escaped quote is taken literally, inside quotes too. A
        // backslash that ends the text has nothing to escape and is kept as an ordinary character.
        if (c == '\\' && p[1] != '\0') {
            cur += *++p;
            inWord = true;
        } else if (c == '"') {
            quoted = !quoted;
            // Marks a word even when nothing lies between the quotes, so a "b c" "" yields three
            // words: a, b c and an empty one.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            if (inWord) words.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    // An unclosed quote is not an error; the rest of the text becomes part of the last word.
    if (inWord) words.push_back(cur);
    return words;
}

TlProcess::~TlProcess() {
    // Reap a child that already ended so that it does not stay a zombie; a running one is
    // left alone (the caller did not ask to wait).
    if (m_pid > 0 && !m_reaped) {
        int status = 0;
        ::waitpid(m_pid, &status, WNOHANG);
    }
}

bool TlProcess::StartProcess(const char* program, const char* arguments, char* errBuf, int /*flags*/,
                             size_t errLen) {
    if (program == nullptr || *program == '\0') {
        putError(errBuf, errLen, "no program given");
        return false;
    }
    if (isRunning()) {
        putError(errBuf, errLen, "a process is already running");
        return false;
    }
    std::vector<std::string> words = SplitArguments(arguments);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    // These pointers refer to the strings' own storage, so words must stay unchanged until the
    // spawn call returns.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    const bool search = std::strchr(program, '/') == nullptr;
    const int rc = search ? ::posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ)
                          : ::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ);
    // The posix_spawn functions return the error number, which is why rc and not errno is turned
    // into text.
    if (rc != 0) {
        putError(errBuf, errLen, std::string("cannot start ") + program + ": " + std::strerror(rc));
        return false;
    }
    m_pid = pid;
    m_reaped = false;
    m_status = 0;
    return true;
}

bool TlProcess::WaitForProcessToEnd(int* exitStatus, char* errBuf, int timeoutMs, size_t errLen) {
    if (m_pid <= 0) {
        putError(errBuf, errLen, "no process was started");
        return false;
    }
    // A child can be reaped only once, so later calls skip the wait and return the stored status.
    if (!m_reaped) {
        int status = 0;
        if (timeoutMs < 0) {
            pid_t r;
            do {
                r = ::waitpid(m_pid, &status, 0);
            } while (r < 0 && errno == EINTR);
            if (r != m_pid) {
                putError(errBuf, errLen, std::string("cannot wait for the process: ") + std::strerror(errno));
                return false;
            }
        } else {
            // The timed wait polls with WNOHANG and sleeps at most 10 ms between tries. The child
            // is checked before the deadline, so a timeout of 0 still polls once. After a time-out
            // the child stays unreaped and can be waited for again.
            const int64_t deadline = vh::clk::NowMs() + timeoutMs;
            for (;;) {
                const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
                if (r == m_pid) break;
                if (r < 0 && errno != EINTR) {
                    putError(errBuf, errLen, std::string("cannot wait for the process: ") + std::strerror(errno));
                    return false;
                }
                const int64_t left = deadline - vh::clk::NowMs();
                if (left <= 0) {
                    putError(errBuf, errLen, "the process did not end in time");
                    return false;
                }
                vh::clk::SleepMs(static_cast<uint64_t>(left < 10 ? left : 10));
            }
        }
        m_reaped = true;
        m_status = decodeStatus(status);
    }
    if (exitStatus != nullptr) *exitStatus = m_status;
    return true;
}

bool TlProcess::Kill() {
    // An unreaped child keeps its pid reserved, so the signal cannot reach an unrelated process.
    // Killing does not reap; WaitForProcessToEnd still has to collect the status.
    if (!isRunning()) return false;
    return ::kill(m_pid, SIGKILL) == 0;
}
