// The host's log entry points. The library binds TLlog and InitTLlog by symbol name, so
// these definitions take the place of its fallback, which opens a file for every line
// and would dominate a long run.
#include "tools/demo/HostLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "include/TLlog.h"
#include "platform/util/PrintableText.h"
#include "tools/demo/RegularFile.h"

namespace {

// The stream, its level and its path, under one lock. The lock is never destroyed:
// library objects torn down at exit may still log.
std::mutex& LogLock() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}
FILE* g_file = nullptr;
int g_level = 1;
std::string* g_path = new std::string;

// The library's latest lines of the default level, kept whatever the log's level, for
// the cause of a failure that the mover kept no text of.
constexpr size_t kRecentLines = 16;
constexpr size_t kCauseLineChars = 300;
constexpr size_t kCauseLines = 3;
std::deque<std::string>* g_recent = new std::deque<std::string>;
// The host's own lines (its module) tell of failures, not their causes.
const char kHostModule[] = "DEMO";

bool ReadsAsAnError(const std::string& line) {
    std::string lower(line);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const char* const words[] = {"error", "fail", "cannot", "can not", "could not", "unable", "not initialised",
                                        "not initialized", "invalid", "denied", "refused", "missing", "not found",
                                        "mismatch", "lost"};
    for (const char* w : words) {
        if (lower.find(w) != std::string::npos) return true;
    }
    return false;
}

int VLog(const _TlLogDef* def, int level, const char* format, va_list ap) {
    const char* module = def != nullptr && def->szModule[0] != '\0' ? def->szModule : "-";
    const bool recent = level <= 1 && std::strncmp(module, kHostModule, sizeof kHostModule - 1) != 0;
    // Cheap test first: most lines of a long run are above the level.
    {
        std::lock_guard<std::mutex> g(LogLock());
        if (!recent && (g_file == nullptr || level > g_level)) return 0;
    }
    char raw[8192];
    std::vsnprintf(raw, sizeof raw, format != nullptr ? format : "", ap);
    size_t rawLen = std::strlen(raw);
    while (rawLen > 0 && (raw[rawLen - 1] == '\n' || raw[rawLen - 1] == '\r')) raw[--rawLen] = '\0';
    // One line, whatever names or bytes of media the message carries.
    const std::string line = vh::PrintableText(raw, rawLen);
    const char* text = line.c_str();
    if (recent) {
        std::lock_guard<std::mutex> g(LogLock());
        g_recent->emplace_back(line, 0, std::min(line.size(), kCauseLineChars));
        if (g_recent->size() > kRecentLines) g_recent->pop_front();
        if (g_file == nullptr || level > g_level) return 0;
    }

    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    ::localtime_r(&ts.tv_sec, &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d.%03ld", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);

    std::lock_guard<std::mutex> g(LogLock());
    if (g_file == nullptr) return 0;
    std::fprintf(g_file, "%d %ld %s %-11.11s L%d %s\n", static_cast<int>(::getpid()),
                 static_cast<long>(::syscall(SYS_gettid)), stamp, module, level, text);
    // Lines of the default level are few and tell why a run failed: keep them on disk
    // even if the process dies. Chattier levels are left to the stream's buffer.
    if (level <= 1) std::fflush(g_file);
    return 0;
}

void InitDef(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    if (def == nullptr) return;
    std::memset(def, 0, sizeof *def);
    if (module != nullptr) std::snprintf(def->szModule, sizeof def->szModule, "%s", module);
    if (valueName != nullptr) std::snprintf(def->szValueName, sizeof def->szValueName, "%s", valueName);
    def->lPid = pid;
}

}  // namespace

namespace vh {
namespace demo {

bool OpenHostLog(const std::string& siteFolder, int level, std::string& why) {
    const std::string dir = siteFolder + "/logs";
    // Owner-only, as the rest of the site: the log names the site's paths and jobs.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // The library's debug log, which it opens itself later in the host's working
    // folder (this one), is held to the same: no FIFO there makes the host wait.
    const std::string debugLog = dir + "/EvDebug.log";
    struct stat st;
    if (::lstat(debugLog.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = debugLog + " is " + vh::demo::KindOfFile(st.st_mode) +
              ", not a regular file: the host does not use it (remove it)";
        return false;
    }
    const std::string path = dir + "/demo.log";
    const int fd = vh::demo::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600, why);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600);  // a log of an older site may have been made open to others
    std::lock_guard<std::mutex> g(LogLock());
    if (g_file != nullptr) std::fclose(g_file);
    g_file = f;
    g_level = level;
    *g_path = path;
    return true;
}

void CloseHostLog() {
    std::lock_guard<std::mutex> g(LogLock());
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
    g_path->clear();
}

std::string HostLogPath() {
    std::lock_guard<std::mutex> g(LogLock());
    return *g_path;
}

std::string RecentLogCause() {
    std::lock_guard<std::mutex> g(LogLock());
    std::vector<std::string> lines;
    for (auto it = g_recent->rbegin(); it != g_recent->rend() && lines.size() < kCauseLines; ++it) {
        if (!ReadsAsAnError(*it)) break;
        lines.push_back(*it);
    }
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += (out.empty() ? "" : " / ") + *it;
    return out;
}

}  // namespace demo
}  // namespace vh

extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = VLog(def, level, format, ap);
    va_end(ap);
    return rc;
}

extern "C" int InitTLlog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    InitDef(def, module, valueName, pid);
    return 0;
}

extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

// The typed variant of the same entry points, for callers that declare them that way.
int TLlog(_TlLogDef* def, int level, char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int rc = VLog(def, level, format, ap);
    va_end(ap);
    return rc;
}

int InitTLlog(_TlLogDef* def, char* module, char* valueName, long pid, const char*) {
    InitDef(def, module, valueName, pid);
    return 0;
}
