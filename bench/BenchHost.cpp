/*
 * Gives a benchmark process its own log sink and a few file helpers. The TLlog and InitTLlog entry
 * points and the EvDebug hook all end in one level filter, one line counter and one optional file,
 * which a mutex guards. OpenHostLog sets the level and file and installs the hook, so it belongs
 * before the work being measured. The tree helpers walk directories with nftw and small callbacks,
 * to delete files, push them out of the page cache or add up their sizes.
 */
#include "bench/BenchHost.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "include/TLlog.h"
#include "platform/base/EvDebug.h"

namespace {

int g_logLevel = 1;
FILE* g_logFile = nullptr;
std::mutex g_logMutex;
unsigned long long g_logLines = 0;
const char* g_program = "bench";

// A line that passes the level is counted even when no file is open, so HostLogLines works without
// any output.
void vlog(const _TlLogDef* def, int level, const char* format, va_list ap) {
    if (level > g_logLevel) return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    ++g_logLines;
    if (g_logFile == nullptr) return;
    std::fprintf(g_logFile, "%-11.11s %2d ", def != nullptr ? def->szModule : "", level);
    std::vfprintf(g_logFile, format, ap);
    std::fputc('\n', g_logFile);
}

int initLog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    if (def == nullptr) return -1;
    std::memset(def, 0, sizeof *def);
    std::snprintf(def->szModule, sizeof def->szModule, "%s", module != nullptr ? module : "");
    std::snprintf(def->szValueName, sizeof def->szValueName, "%s", valueName != nullptr ? valueName : "");
    def->lPid = pid;
    // A copy taken at this moment: filtering goes by g_logLevel, so a later OpenHostLog does not
    // update this field.
    def->nLevel = g_logLevel;
    return 0;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

int dropTreeEntry(const char* path, const struct stat* st, int type, struct FTW*) {
    // FTW_F also covers FIFOs and devices, and opening a FIFO for reading could block, hence the
    // second test.
    if (type == FTW_F && S_ISREG(st->st_mode)) vhbench::DropFromCache(path);
    return 0;
}

// nftw hands its callback no user pointer, so total and prefix travel through these globals and
// two TreeBytes calls must not overlap.
uint64_t g_treeBytes = 0;
std::string g_treePrefix;
int sumEntry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    // base is the offset of the file name: for "/a/b/data.1" it is 5, so prefix "data" matches. An
    // empty prefix matches every file.
    if (type == FTW_F && std::strncmp(path + ftw->base, g_treePrefix.c_str(), g_treePrefix.size()) == 0)
        g_treeBytes += static_cast<uint64_t>(st->st_size);
    return 0;
}

}  // namespace

extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    if (level > g_logLevel) return 0;
    va_list ap;
    va_start(ap, format);
    vlog(def, level, format, ap);
    va_end(ap);
    return 0;
}

extern "C" int InitTLlog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    return initLog(def, module, valueName, pid);
}

extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

int TLlog(_TlLogDef* def, int level, char* format, ...) {
    if (level > g_logLevel) return 0;
    va_list ap;
    va_start(ap, format);
    vlog(def, level, format, ap);
    va_end(ap);
    return 0;
}

int InitTLlog(_TlLogDef* def, char* module, char* valueName, long pid, const char*) {
    return initLog(def, module, valueName, pid);
}

namespace vhbench {

void OpenHostLog(const std::string& path, int level) {
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logLevel = level;
        if (g_logFile != nullptr) std::fclose(g_logFile);
        // "w" empties an existing file. If the open fails, the pointer is null and lines are only
        // counted.
        g_logFile = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
    }
    // The base library's own log (the tape layer logs every SCSI command through it at
    // level 3) goes through the same filter: without a hook it appends each line to
    // "EvDebug.log", opening and closing the file per line, and a benchmark would time
    // that instead of the I/O.
    vh::base::SetEvDebugHook([](int lineLevel, long long, const std::string& text) {
        if (lineLevel > g_logLevel) return;
        std::lock_guard<std::mutex> lock(g_logMutex);
        ++g_logLines;
        if (g_logFile != nullptr) std::fprintf(g_logFile, "%-11.11s %2d %s\n", "EvDebug", lineLevel, text.c_str());
    });
}

void CloseHostLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile != nullptr) std::fclose(g_logFile);
    g_logFile = nullptr;
}

unsigned long long HostLogLines() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_logLines;
}

// Keeps the pointer, not a copy: the text must outlive every later Die.
void SetProgramName(const char* name) { g_program = name; }

void Die(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fprintf(stderr, "%s: ", g_program);
    std::vfprintf(stderr, format, ap);
    std::fprintf(stderr, "\n");
    va_end(ap);
    std::exit(1);
}

// FTW_DEPTH visits contents before their directory, which remove can delete only when empty;
// FTW_PHYS removes symbolic links without following them.
void RemoveTree(const std::string& path) { ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

// Dirty pages are not dropped by POSIX_FADV_DONTNEED, so the data is synced first. A file that
// cannot be opened is skipped silently.
void DropFromCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

void DropTreeFromCache(const std::string& path) { ::nftw(path.c_str(), dropTreeEntry, 16, FTW_PHYS); }

uint64_t TreeBytes(const std::string& path, const std::string& prefix) {
    g_treeBytes = 0;
    g_treePrefix = prefix;
    ::nftw(path.c_str(), sumEntry, 16, FTW_PHYS);
    return g_treeBytes;
}

}  // namespace vhbench
