#pragma once
// The base library's debug log, used where there is no log definition of an object:
// static functions, the index files, the tape layer. An EvDebug is a small logger object
// (module number, level, job id, name); every line it writes goes, under one
// process-wide lock, either to the hook a test installed or else to the file
// "EvDebug.log" in the working directory, one line per call:
//   "<pid>/<tid>: YYYY/MM/DD hh:mm:ss: L<level> [<name>] [job <id>] <text>"
// (the name and job parts only when set). Every level is written; the level of the
// object is only kept for callers that ask for it. When the file grows beyond
// 5,242,880 bytes it becomes "EvDebug.log.1" (replacing an older one) and a new file
// begins.
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

class EvDebug {
public:
    explicit EvDebug(int module = 0, int level = 0, long long jobId = 0, const char* name = nullptr);
    virtual ~EvDebug() = default;

    // printf-style line at level 1 with the object's job id.
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // At the given level, with the given job id.
    void debugLvl(int level, long long jobId, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // At the given level; the tag comes first ("<tag>: <text>").
    void DebugLvl(int level, const char* tag, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // At the given level with a job id; the tag comes first.
    void DebugLvl(int level, unsigned long long jobId, const char* tag, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void vdebug(int level, long long jobId, const char* tag, const char* format, va_list ap);

    int getModule() const { return m_module; }
    int getLevel() const { return m_level; }
    void setLevel(int level) { m_level = level; }
    long long getJobId() const { return m_jobId; }
    void setJobId(long long jobId) { m_jobId = jobId; }
    const std::string& getName() const { return m_name; }

private:
    int m_module;
    int m_level;
    long long m_jobId;
    std::string m_name;
};

namespace vh {
namespace base {

// Receives every EvDebug line (level, job id, the line without prefix) in place of the
// file. An empty function puts the file back. The hook runs under the log's lock, so it
// must not write to EvDebug itself.
using EvDebugHook = std::function<void(int level, long long jobId, const std::string& text)>;
void SetEvDebugHook(EvDebugHook hook);

// Test helper: captures the EvDebug lines written during its life (one at a time).
class EvDebugCapture {
public:
    EvDebugCapture();
    ~EvDebugCapture();
    EvDebugCapture(const EvDebugCapture&) = delete;
    EvDebugCapture& operator=(const EvDebugCapture&) = delete;
    std::vector<std::string> lines() const;
    bool contains(const std::string& needle) const;
    size_t count(const std::string& needle) const;
    void clear();

private:
    struct State;
    State* m_state;
};

}  // namespace base
}  // namespace vh
