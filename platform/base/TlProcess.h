#pragma once
// Child processes of the base library (minimal).
//   StartProcess(program, arguments, errBuf, flags): starts `program` with the argument
//   text split into words (blanks separate; double quotes group, a backslash escapes the
//   next character). No shell is involved, so nothing in the argument text is
//   interpreted. A program without '/' is looked up in PATH. True when started; on
//   failure the reason goes to errBuf (at most errLen bytes, 256 by default).
//   WaitForProcessToEnd(&status, errBuf, timeoutMs): waits for the child (-1: no limit;
//   otherwise clock time) and answers true with its exit status (128 + signal number when
//   a signal ended it); false with a reason when it did not end in time or cannot be
//   waited for.
// The environment is inherited (VARNHOLD_SITE reaches the child).
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

class TlProcess {
public:
    TlProcess() = default;
    ~TlProcess();
    TlProcess(const TlProcess&) = delete;
    TlProcess& operator=(const TlProcess&) = delete;

    bool StartProcess(const char* program, const char* arguments, char* errBuf, int flags, size_t errLen = 256);
    bool WaitForProcessToEnd(int* exitStatus, char* errBuf, int timeoutMs, size_t errLen = 256);
    // Sends SIGKILL to a running child; true when sent.
    bool Kill();
    pid_t getPid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0 && !m_reaped; }

    // The words StartProcess makes of an argument text.
    static std::vector<std::string> SplitArguments(const char* text);

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_status = 0;
};
