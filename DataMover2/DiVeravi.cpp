// The fallback log entry points. A host process normally supplies TLlog and InitTLlog
// itself; its definitions take the place of these at load time. Without them every
// line, whatever its level and log definition, goes to "DiVeravi.log" in the working
// directory.
//
// Two variants share the line format:
//   - the plain entry points (C linkage, the ones the library calls) open, append and
//     close the file per line, and rotate into "DiVeravi.log.1" .. "DiVeravi.log.5";
//   - the typed overloads keep the file open under a lock, flush every line and rotate
//     into "DiVeravi_1.log" .. "DiVeravi_5.log".
// Both rotate once the file has grown beyond DIVERAVI_LOG_MAX_SIZE bytes. Logging never
// fails towards its caller: a line that cannot be written is dropped.
//
// The file is opened without following a symbolic link in its place and in append mode
// only: the working directory may be shared, and a link planted there must not make the
// process append to (or create) some other file.
#include "DataMover2/DiVeravi.h"

#include "platform/base/TlCriticalSection.h"
#include "platform/util/Clock.h"
#include "platform/util/PrintableText.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLogName[] = "DiVeravi.log";
const size_t kMsgSize = 4096;  // a message keeps at most 4095 characters
const size_t kPrefixSize = 128;

// The plain variant's file name; set by its first set-up or log call (once, as threads
// may make their first calls together).
char dr_log_fname[1024];

void namePlainLog() {
    static const bool named = std::snprintf(dr_log_fname, sizeof dr_log_fname, "%s", kLogName) > 0;
    (void)named;
}

// The overload variant's own file name, lock and open stream.
char dr_log_fname_overload[1024];
// Made when the library is loaded (or by an earlier line from another static initialiser)
// and never destroyed, so that lines logged while the process exits still find it.
TlCriticalSection& logHandlelock() {
    static TlCriticalSection* cs = new TlCriticalSection;
    return *cs;
}
[[maybe_unused]] const bool g_logHandlelockMade = (logHandlelock(), true);
FILE* diVeraviLogFileHandle = nullptr;

void nameIfEmpty(char* name, size_t size) {
    if (name[0] == '\0') std::snprintf(name, size, "%s", kLogName);
}

// Builds "prefix + message [+ newline]" into `line` (at least kPrefixSize + kMsgSize + 1
// bytes); returns its length.
size_t buildLine(char* line, const char* format, va_list ap) {
    const time_t now = vh::clk::Now();
    struct tm tmNow;
    std::memset(&tmNow, 0, sizeof tmNow);
    localtime_r(&now, &tmNow);
    const int tid = static_cast<int>(static_cast<uintptr_t>(pthread_self()));  // the handle, cut to 32 bits
    int n = std::snprintf(line, kPrefixSize, "%d/%d: %04d/%02d/%02d %02d:%02d:%02d: ", static_cast<int>(getpid()), tid,
                          tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
                          tmNow.tm_sec);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) >= kPrefixSize) n = static_cast<int>(kPrefixSize) - 1;
    size_t len = static_cast<size_t>(n);

    char msg[kMsgSize];
    msg[0] = '\0';
    if (format != nullptr) {
        std::vsnprintf(msg, sizeof msg, format, ap);
    }
    size_t msgLen = std::strlen(msg);
    while (msgLen > 0 && (msg[msgLen - 1] == '\n' || msg[msgLen - 1] == '\r')) --msgLen;
    // One line, whatever names or bytes of media the message carries; what escaping
    // adds past the message's size is cut.
    const std::string text = vh::PrintableText(msg, msgLen);
    const size_t kept = std::min(text.size(), kMsgSize - 1);
    std::memcpy(line + len, text.data(), kept);
    len += kept;
    line[len++] = '\n';
    line[len] = '\0';
    return len;
}

// Opens the log for appending, refusing a symbolic link in its place; -1 on failure.
int openLog(const char* name) {
    return ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t w = ::write(fd, data, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// Moves the generations up: for n = 5 .. 1, the name of generation n - 1 (the log itself
// for n = 1) becomes that of generation n; the oldest is lost.
void rotate(const char* format, const char* base, const char* logName) {
    char to[1100];
    char from[1100];
    for (int n = DIVERAVI_LOG_GENERATIONS; n >= 1; --n) {
        std::snprintf(to, sizeof to, format, base, n);
        if (n > 1) {
            std::snprintf(from, sizeof from, format, base, n - 1);
        } else {
            std::snprintf(from, sizeof from, "%s", logName);
        }
        ::unlink(to);
        ::rename(from, to);
    }
}

// The plain writer: one open, append and close per line; no lock.
void print_msg(const char* format, va_list ap) {
    namePlainLog();
    char line[kPrefixSize + kMsgSize + 2];
    const size_t len = buildLine(line, format, ap);
    const int fd = openLog(dr_log_fname);
    if (fd < 0) return;
    writeAll(fd, line, len);
    ::close(fd);
    // The size is that of the file now under the log's name: when another thread has just
    // moved our file aside, the new file decides, and the generations move only once.
    struct stat st;
    if (::lstat(dr_log_fname, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<long long>(st.st_size) > DIVERAVI_LOG_MAX_SIZE) {
        rotate("%s.%d", dr_log_fname, dr_log_fname);
    }
}

// The overload writer: the stream stays open between lines, every line is flushed, all
// callers are serialised.
void print_msg_overload(const char* format, va_list ap) {
    TlCriticalSectionLock guard(&logHandlelock());
    nameIfEmpty(dr_log_fname_overload, sizeof dr_log_fname_overload);
    char line[kPrefixSize + kMsgSize + 2];
    const size_t len = buildLine(line, format, ap);
    if (diVeraviLogFileHandle == nullptr) {
        const int fd = openLog(dr_log_fname_overload);
        if (fd < 0) return;
        diVeraviLogFileHandle = ::fdopen(fd, "a");
        if (diVeraviLogFileHandle == nullptr) {
            ::close(fd);
            return;
        }
    }
    std::fwrite(line, 1, len, diVeraviLogFileHandle);
    std::fflush(diVeraviLogFileHandle);
    struct stat st;
    if (::fstat(fileno(diVeraviLogFileHandle), &st) == 0 && static_cast<long long>(st.st_size) > DIVERAVI_LOG_MAX_SIZE) {
        std::fclose(diVeraviLogFileHandle);
        diVeraviLogFileHandle = nullptr;
        // The generations are named from the file name without its ".log".
        char base[sizeof dr_log_fname_overload];
        std::snprintf(base, sizeof base, "%s", dr_log_fname_overload);
        const size_t baseLen = std::strlen(base);
        base[baseLen > 4 ? baseLen - 4 : 0] = '\0';
        rotate("%s_%d.log", base, dr_log_fname_overload);
    }
}

}  // namespace

extern "C" int TLlog(_TlLogDef* /*def*/, int /*level*/, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    print_msg(format, ap);
    va_end(ap);
    return 0;
}

extern "C" int InitTLlog(_TlLogDef* /*def*/, const char* /*module*/, const char* /*valueName*/, long /*pid*/) {
    namePlainLog();
    return 0;
}

extern "C" int TLlogSetJobID(_TlLogDef* /*def*/, int64_t /*jobId*/) { return 0; }

extern "C" int TLlogSetJobContext(_TlLogDef* /*def*/, _JobContext* /*ctx*/) { return 0; }

int TLlog(_TlLogDef* /*def*/, int /*level*/, char* format, ...) {
    va_list ap;
    va_start(ap, format);
    print_msg_overload(format, ap);
    va_end(ap);
    return 0;
}

int InitTLlog(_TlLogDef* /*def*/, char* /*module*/, char* /*valueName*/, long /*pid*/, const char* /*extra*/) {
    TlCriticalSectionLock guard(&logHandlelock());
    nameIfEmpty(dr_log_fname_overload, sizeof dr_log_fname_overload);
    return 0;
}

int DiVeraviLogStart(_TlLogDef* def, const char* tool) {
    return TLlog(def, 1, "%s: started, process id %d", tool != nullptr ? tool : "", static_cast<int>(getpid()));
}
