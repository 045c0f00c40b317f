/* The file-system recorder: a shared library put before the C library (LD_PRELOAD) into a
 * job of the tests, which logs every change the job makes below given folders, so that
 * the power-cut rebuilder (FsCut.cpp) can lay out what a cut after any of them leaves.
 *
 *   FSREC_LOG    the log to append to (made if absent)
 *   FSREC_ROOTS  ':'-separated folders whose content is recorded (they must exist)
 *   FSREC_SKIP   ':'-separated folders below them left out (logs nobody relies on)
 *
 * Logged: files made, writes (with their bytes), truncations, copies into a file, syncs
 * of files and folders, folders made and removed, names made, renamed and removed, and
 * writable shared mappings (which the rebuilder refuses unless a cut may lose them).
 * A file is known by device and inode, taken from its descriptor, so that writes through
 * a descriptor whose name has moved or gone land on the right file. Each change and its
 * log entry are made under one lock, so the log's order is the order of the changes. */
/* The build's large-file switch would turn open() into open64() in the headers: this
 * file defines both names itself. */
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "tests/support/fsrecord/FsRecordFormat.h"

// Size of the table indexed by descriptor number. Track and Tracked test against it before
// touching g_fds, so a number from 65536 up counts as untracked and its calls go straight to the C
// library.
#define MAX_FDS 65536
#define MAX_ROOTS 16

// What the recorder knows of one open descriptor: whether it is watched and, if so, which file it
// stands for. The identity lives here and not in a path, so a rename or an unlink of the name
// needs no update of the table.
struct FdInfo {
    unsigned char tracked;
    // Filled by Track from fstat, or copied from another slot by Copied. Meaningful while tracked
    // is set; closing clears the mark and leaves the old numbers behind.
    uint64_t dev, ino;
};

// Indexed by descriptor number and zeroed at load, so a descriptor inherited from the parent
// process counts as untracked until something here takes it up.
static struct FdInfo g_fds[MAX_FDS];
static char g_roots[MAX_ROOTS][PATH_MAX];
static int g_rootCount;
static char g_skips[MAX_ROOTS][PATH_MAX];
static int g_skipCount;
// Doubles as the switch for recording: while it is -1 (no FSREC_LOG, or the log could not be
// opened), Tracked and Watched answer 0 and the wrappers just pass their calls on.
static int g_log = -1;
// Held across a change and its log entry. It is not recursive, so code between Lock and Unlock has
// to use the real_ pointers or functions not wrapped here; calling this file's own write() or
// close-by-stream there could block the thread on itself.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// The pointer takes its type from the header's own declaration, so a call through it is checked
// like a call of the function itself.
#define REAL(name) static __typeof__(name)* real_##name
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(creat);
REAL(creat64);
REAL(fopen);
REAL(fopen64);
REAL(fdopen);
REAL(write);
REAL(pwrite);
REAL(pwrite64);
REAL(writev);
REAL(pwritev);
REAL(pwritev64);
REAL(ftruncate);
REAL(ftruncate64);
REAL(truncate);
REAL(truncate64);
REAL(fsync);
REAL(fdatasync);
REAL(syncfs);
REAL(sync);
REAL(rename);
REAL(renameat);
REAL(renameat2);
REAL(unlink);
REAL(unlinkat);
REAL(mkdir);
REAL(mkdirat);
REAL(rmdir);
REAL(link);
REAL(linkat);
REAL(symlink);
REAL(symlinkat);
REAL(close);
REAL(dup);
REAL(dup2);
REAL(dup3);
REAL(fcntl);
REAL(fcntl64);
REAL(copy_file_range);
REAL(fallocate);
REAL(fallocate64);
REAL(posix_fallocate);
REAL(posix_fallocate64);
REAL(mmap);
REAL(mmap64);
REAL(sync_file_range);
REAL(fchmod);
REAL(mkstemp);
REAL(mkostemp);
REAL(mkstemps);
REAL(mkostemps);
REAL(mkdtemp);
REAL(mkstemp64);
REAL(mkostemp64);
REAL(mkstemps64);
REAL(mkostemps64);
REAL(chmod);
REAL(fchmodat);

// RTLD_NEXT starts the search after this library. A plain lookup could find the wrapper of the
// same name, which would then call itself without end.
#define BIND(name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

// Fills a list from a ':'-separated variable. The value is copied first because strtok_r writes
// into what it splits, and the environment's own string must stay whole. Empty pieces vanish:
// "/a::/b" gives two entries. Entries past MAX_ROOTS are ignored, and an unset variable leaves the
// list empty.
static void LoadList(const char* env, char list[][PATH_MAX], int* count) {
    const char* v = getenv(env);
    if (v == NULL) return;
    char buf[PATH_MAX * 4];
    snprintf(buf, sizeof buf, "%s", v);
    for (char* save = NULL, *p = strtok_r(buf, ":", &save); p != NULL && *count < MAX_ROOTS; p = strtok_r(NULL, ":", &save)) {
        // Links are resolved here because the paths compared later, from Resolve and from /proc,
        // are resolved too; a root given through a link would otherwise match nothing. A folder
        // that does not resolve is kept as written.
        if (realpath(p, list[*count]) != NULL) ++*count;
        else snprintf(list[(*count)++], PATH_MAX, "%s", p);
    }
}

// Set once the real_ pointers are filled, and read without a lock at the start of the wrappers.
static int g_bound;

/* The C library's functions, looked up on the first call: libraries loaded before this
 * one may call in from their own constructors, before FsRecInit ran. */
static void BindOnce(void) {
    // Pairs with the release store at the end: a thread that sees 1 here also sees the pointers
    // stored before it. Two threads that both see 0 both do the lookups and store the same
    // addresses.
    if (__atomic_load_n(&g_bound, __ATOMIC_ACQUIRE)) return;
    BIND(open); BIND(open64); BIND(openat); BIND(openat64); BIND(creat); BIND(creat64);
    BIND(fopen); BIND(fopen64); BIND(fdopen);
    BIND(write); BIND(pwrite); BIND(pwrite64); BIND(writev); BIND(pwritev); BIND(pwritev64);
    BIND(ftruncate); BIND(ftruncate64); BIND(truncate); BIND(truncate64);
    BIND(fsync); BIND(fdatasync); BIND(syncfs); BIND(sync);
    BIND(rename); BIND(renameat); BIND(renameat2); BIND(unlink); BIND(unlinkat);
    BIND(mkdir); BIND(mkdirat); BIND(rmdir); BIND(link); BIND(linkat); BIND(symlink); BIND(symlinkat);
    BIND(close); BIND(dup); BIND(dup2); BIND(dup3); BIND(fcntl); BIND(fcntl64);
    BIND(copy_file_range); BIND(fallocate); BIND(fallocate64); BIND(posix_fallocate); BIND(posix_fallocate64);
    BIND(mmap); BIND(mmap64); BIND(sync_file_range);
    BIND(fchmod); BIND(chmod); BIND(fchmodat);
    BIND(mkstemp); BIND(mkostemp); BIND(mkstemps); BIND(mkostemps); BIND(mkdtemp);
    BIND(mkstemp64); BIND(mkostemp64); BIND(mkstemps64); BIND(mkostemps64);
    __atomic_store_n(&g_bound, 1, __ATOMIC_RELEASE);
}

// Runs when the library is loaded. The lists are read before g_log is set, so that recording does
// not begin with half-filled roots or skips.
__attribute__((constructor)) static void FsRecInit(void) {
    BindOnce();
    const char* log = getenv("FSREC_LOG");
    if (log == NULL) return;
    LoadList("FSREC_ROOTS", g_roots, &g_rootCount);
    LoadList("FSREC_SKIP", g_skips, &g_skipCount);
    // A raw system call, so that opening the log does not pass through the openat wrapper below.
    // O_APPEND puts entries after what the log already holds, and O_CLOEXEC keeps the descriptor
    // from a program started by exec, which opens the log itself if the library is loaded there.
    g_log = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// True for the root itself and for what lies under it. The test of the character after the prefix
// keeps siblings out: with root "/t/site", "/t/site" and "/t/site/a" match, but "/t/site2" does
// not, since path[7] is '2'.
static int Below(const char* path, const char* root) {
    size_t n = strlen(root);
    return strncmp(path, root, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// Decides by a resolved absolute path. Skips are tested first, so a skipped folder stays out even
// though it lies inside a root. With recording off the answer is 0.
static int Watched(const char* path) {
    if (g_log < 0) return 0;
    for (int k = 0; k < g_skipCount; ++k)
        if (Below(path, g_skips[k])) return 0;
    for (int k = 0; k < g_rootCount; ++k)
        if (Below(path, g_roots[k])) return 1;
    return 0;
}

// Writes n bytes to the log or ends the process. It uses the raw system call because write() in
// this file would log the log's own bytes and try to take the lock again.
static void FullWrite(const void* p, size_t n) {
    const char* c = (const char*)p;
    while (n > 0) {
        ssize_t w = syscall(SYS_write, g_log, c, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            abort();  // a log with a hole would rebuild a wrong site
        }
        // A short write is carried on from where it stopped, so the entry stays in one piece
        // however many calls it takes.
        c += w;
        n -= (size_t)w;
    }
}

// Appends one entry: the header, then path, second path and data in that order, with no
// terminators, so the three lengths in the header are what tells a reader where each part ends. A
// null or empty path is written as length 0. Its callers hold the lock, which keeps the parts of
// two threads' entries from mixing.
static void Log(uint32_t op, uint64_t dev, uint64_t ino, int64_t off, int64_t len, const char* path, const char* path2,
                const void* data, uint64_t dataLen, uint32_t flags) {
    struct FsRecHeader h;
    // Clears padding as well as fields, so no stray stack bytes reach the log.
    memset(&h, 0, sizeof h);
    h.magic = FSREC_MAGIC;
    h.op = op;
    h.dev = dev;
    h.ino = ino;
    h.off = off;
    h.len = len;
    h.pathLen = path ? (uint32_t)strlen(path) : 0;
    h.path2Len = path2 ? (uint32_t)strlen(path2) : 0;
    h.dataLen = dataLen;
    h.pid = (int32_t)getpid();
    h.flags = flags;
    FullWrite(&h, sizeof h);
    if (h.pathLen) FullWrite(path, h.pathLen);
    if (h.path2Len) FullWrite(path2, h.path2Len);
    if (dataLen) FullWrite(data, dataLen);
}

// Asks the kernel for the current path of an open descriptor, so it follows renames made since the
// open. For a pipe or socket the text is not a path and matches no root. Needs a buffer of
// PATH_MAX bytes; readlink adds no terminator, hence the spare byte.
static int FdPath(int fd, char* out) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    if (n < 0) return -1;
    out[n] = '\0';
    return 0;
}

/* The absolute path of `path` seen from `dirfd`, its folder resolved, its last name as
 * given. -1 when the folder does not resolve. */
static int Resolve(int dirfd, const char* path, char* out) {
    if (path == NULL || *path == '\0') return -1;
    char copy[PATH_MAX];
    snprintf(copy, sizeof copy, "%s", path);
    size_t n = strlen(copy);
    while (n > 1 && copy[n - 1] == '/') copy[--n] = '\0';
    // Splits folder from last name. Just the folder will be resolved, since rename, unlink and
    // symlink act on the last name itself, and that name may not exist yet or may be a link.
    char* slash = strrchr(copy, '/');
    const char* base;
    char dir[PATH_MAX * 2];
    if (slash == NULL) {
        base = copy;
        if (dirfd == AT_FDCWD || path[0] == '/') {
            if (getcwd(dir, PATH_MAX) == NULL) return -1;
        } else if (FdPath(dirfd, dir) != 0) {
            return -1;
        }
    } else {
        *slash = '\0';
        base = slash + 1;
        const char* folder = slash == copy ? "/" : copy;
        // For "/x" the cut above has put the terminator at copy[0], so the first test alone would
        // take it for a relative path; the second catches it, and folder is "/". An absolute path
        // ignores dirfd, as the *at functions do.
        if (copy[0] == '/' || slash == copy) {
            snprintf(dir, sizeof dir, "%s", folder);
        } else {
            char from[PATH_MAX];
            if (dirfd == AT_FDCWD) {
                if (getcwd(from, PATH_MAX) == NULL) return -1;
            } else if (FdPath(dirfd, from) != 0) {
                return -1;
            }
            // A relative path with a folder part: "sub/x" seen from "/t/site" gives "/t/site/sub",
            // which realpath then resolves.
            snprintf(dir, sizeof dir, "%s/%s", from, folder);
        }
    }
    char real[PATH_MAX];
    if (realpath(dir, real) == NULL) return -1;
    // A path ending in "." means the folder itself, so it is reported under its own name and not
    // as "folder/.".
    if (strcmp(base, ".") == 0) {
        snprintf(out, PATH_MAX, "%s", real);
        return 0;
    }
    size_t a = strlen(real), b = strlen(base);
    // Room for a separator and the terminator: "/t/site" and "a.db" need 7 + 4 + 2 = 13 bytes.
    if (a + b + 2 > PATH_MAX) return -1;
    memcpy(out, real, a);
    // The root folder already ends in a slash; without this test "/x" would come out as "//x" and
    // match no root.
    if (strcmp(real, "/") != 0) out[a++] = '/';
    memcpy(out + a, base, b + 1);
    return 0;
}

// Sets a descriptor's slot from what it is really open on. Identity and path come from the
// descriptor, not from the name the caller used, so a file reached through a link counts if its
// real place is watched. Folders are taken up as well, which is what lets their fsync be logged.
static void Track(int fd) {
    if (fd < 0 || fd >= MAX_FDS) return;
    // Cleared before the tests below can return early: the number may have belonged to a watched
    // file, and a stale mark would log this file's writes under the other's inode.
    g_fds[fd].tracked = 0;
    char path[PATH_MAX];
    if (g_log < 0 || FdPath(fd, path) != 0 || !Watched(path)) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    g_fds[fd].tracked = 1;
    g_fds[fd].dev = st.st_dev;
    g_fds[fd].ino = st.st_ino;
}

// The gate for calls made on a descriptor. It checks the range, so code that runs after a true
// answer may index g_fds[fd] directly.
static int Tracked(int fd) { return g_log >= 0 && fd >= 0 && fd < MAX_FDS && g_fds[fd].tracked; }

static void Lock(void) { pthread_mutex_lock(&g_lock); }
static void Unlock(void) { pthread_mutex_unlock(&g_lock); }

/* ---- opening */

static int OpenCommon(int dirfd, const char* path, int flags, mode_t mode, int which) {
    char full[PATH_MAX];
    int watched = g_log >= 0 && Resolve(dirfd, path, full) == 0 && Watched(full);
    if (!watched) {
        int fd = which == 0 ? real_openat(dirfd, path, flags, mode) : real_openat64(dirfd, path, flags, mode);
        if (fd >= 0 && fd < MAX_FDS) g_fds[fd].tracked = 0;
        if (fd >= 0 && g_log >= 0) Track(fd);  // a name resolved through a link into a root
        return fd;
    }
    Lock();
    struct stat before;
    // Asked before the open, because afterwards a new file and an old one look alike. A last link
    // is followed or not just as the open itself will do, and the old size is kept for the
    // truncation test below.
    int existed = fstatat(dirfd, path, &before, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    int fd = which == 0 ? real_openat(dirfd, path, flags, mode) : real_openat64(dirfd, path, flags, mode);
    // Tracking, logging and unlocking may all change errno, while the caller must find the value
    // the real call left. The other wrappers that log save it for the same reason.
    int saved = errno;
    if (fd >= 0) {
        Track(fd);
        if (fd < MAX_FDS && g_fds[fd].tracked) {
            // O_TMPFILE is made of several bits, one of them O_DIRECTORY, so the whole mask is
            // compared; testing for any bit would take a plain open of a folder for an unnamed
            // file. Here `full` is the folder, as the file has no name.
            if ((flags & O_TMPFILE) == O_TMPFILE) {
                Log(FSREC_TMPFILE, g_fds[fd].dev, g_fds[fd].ino, 0, 0, full, NULL, NULL, 0, 0);
            } else if (!existed && (flags & O_CREAT)) {
                struct stat st;
                // Read back from the file because the umask has already cut the requested mode:
                // 0666 under umask 022 is logged as 0644.
                uint32_t m = fstat(fd, &st) == 0 ? (uint32_t)(st.st_mode & 07777) : 0600;
                Log(FSREC_CREATE, g_fds[fd].dev, g_fds[fd].ino, 0, 0, full, NULL, NULL, 0, m);
            } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && before.st_size > 0) {
                Log(FSREC_TRUNCATE, g_fds[fd].dev, g_fds[fd].ino, 0, 0, full, NULL, NULL, 0, 0);
            }
        }
    }
    Unlock();
    errno = saved;
    return fd;
}

// A macro because va_start works just inside the variadic function itself. It declares `mode` in
// the caller's scope, 0 where the flags call for none.
#define MODE_ARG(flags)                                          \
    mode_t mode = 0;                                             \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                       \
        va_list ap;                                              \
        va_start(ap, flags);                                     \
        mode = va_arg(ap, mode_t);                               \
        va_end(ap);                                              \
    }

int open(const char* path, int flags, ...) {
    BindOnce();
    MODE_ARG(flags);
    return OpenCommon(AT_FDCWD, path, flags, mode, 0);
}
int open64(const char* path, int flags, ...) {
    BindOnce();
    MODE_ARG(flags);
    return OpenCommon(AT_FDCWD, path, flags, mode, 1);
}
int openat(int dirfd, const char* path, int flags, ...) {
    BindOnce();
    MODE_ARG(flags);
    return OpenCommon(dirfd, path, flags, mode, 0);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    BindOnce();
    MODE_ARG(flags);
    return OpenCommon(dirfd, path, flags, mode, 1);
}
// creat is by definition an open with these three flags, so new files and emptied ones are logged
// as for open.
int creat(const char* path, mode_t mode) { BindOnce(); return OpenCommon(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 0); }
int creat64(const char* path, mode_t mode) { BindOnce(); return OpenCommon(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode, 1); }

/* The C library makes these files through its own open(), out of this library's sight:
 * the file is taken up once made. */
static int Made(int fd, const char* path) {
    if (fd < 0 || g_log < 0) return fd;
    int saved = errno;
    char full[PATH_MAX];
    if (Resolve(AT_FDCWD, path, full) == 0 && Watched(full)) {
        Lock();
        Track(fd);
        if (fd < MAX_FDS && g_fds[fd].tracked) {
            struct stat st;
            uint32_t m = fstat(fd, &st) == 0 ? (uint32_t)(st.st_mode & 07777) : 0600;
            Log(FSREC_CREATE, g_fds[fd].dev, g_fds[fd].ino, 0, 0, full, NULL, NULL, 0, m);
        }
        Unlock();
    } else if (fd < MAX_FDS) {
        g_fds[fd].tracked = 0;
    }
    errno = saved;
    return fd;
}
// Made gets the caller's buffer after the C library has replaced the X's in it, so it resolves the
// final name and not the template.
int mkstemp(char* t) { BindOnce(); return Made(real_mkstemp(t), t); }
int mkostemp(char* t, int flags) { BindOnce(); return Made(real_mkostemp(t, flags), t); }
int mkstemps(char* t, int suffix) { BindOnce(); return Made(real_mkstemps(t, suffix), t); }
int mkostemps(char* t, int suffix, int flags) { BindOnce(); return Made(real_mkostemps(t, suffix, flags), t); }
// There is no descriptor to read here, so the new folder's device, inode and permissions come from
// lstat on the finished name.
char* mkdtemp(char* t) {
    BindOnce();
    char* r = real_mkdtemp(t);
    char full[PATH_MAX];
    if (r != NULL && g_log >= 0 && Resolve(AT_FDCWD, r, full) == 0 && Watched(full)) {
        int saved = errno;
        struct stat st;
        Lock();
        if (lstat(r, &st) == 0) Log(FSREC_MKDIR, st.st_dev, st.st_ino, 0, 0, full, NULL, NULL, 0, (uint32_t)(st.st_mode & 07777));
        Unlock();
        errno = saved;
    }
    return r;
}
int mkstemp64(char* t) { BindOnce(); return Made(real_mkstemp64(t), t); }
int mkostemp64(char* t, int flags) { BindOnce(); return Made(real_mkostemp64(t, flags), t); }
int mkstemps64(char* t, int suffix) { BindOnce(); return Made(real_mkstemps64(t, suffix), t); }
int mkostemps64(char* t, int suffix, int flags) { BindOnce(); return Made(real_mkostemps64(t, suffix, flags), t); }

/* ---- writing */

static void LogWritten(int fd, int64_t off, const void* data, int64_t n) {
    if (n > 0) Log(FSREC_WRITE, g_fds[fd].dev, g_fds[fd].ino, off, n, NULL, NULL, data, (uint64_t)n, 0);
}

// Where the next write on fd will land; to be called before the write, which moves the position.
// With O_APPEND the kernel writes at the file's end whatever the position says: for a 100-byte
// file just opened, lseek would give 0 while the bytes go to 100.
static int64_t WriteOffset(int fd) {
    int fl = real_fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_APPEND)) {
        struct stat st;
        return fstat(fd, &st) == 0 ? (int64_t)st.st_size : -1;
    }
    return (int64_t)lseek(fd, 0, SEEK_CUR);
}

// Under the lock, the offset is read, the write made and its bytes logged, so another thread's
// write through this library cannot move the position in between. Untracked descriptors take
// neither the lock nor the extra calls.
ssize_t write(int fd, const void* buf, size_t n) {
    BindOnce();
    if (!Tracked(fd)) return real_write(fd, buf, n);
    Lock();
    int64_t off = WriteOffset(fd);
    ssize_t r = real_write(fd, buf, n);
    int saved = errno;
    LogWritten(fd, off, buf, r);
    Unlock();
    errno = saved;
    return r;
}

// The offset is the caller's, and the descriptor's position is neither read nor moved. `wide`
// picks which of the two C library functions does the work.
static ssize_t PwriteCommon(int fd, const void* buf, size_t n, off_t off, int wide) {
    if (!Tracked(fd)) return wide ? real_pwrite64(fd, buf, n, off) : real_pwrite(fd, buf, n, off);
    Lock();
    ssize_t r = wide ? real_pwrite64(fd, buf, n, off) : real_pwrite(fd, buf, n, off);
    int saved = errno;
    LogWritten(fd, off, buf, r);
    Unlock();
    errno = saved;
    return r;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) { BindOnce(); return PwriteCommon(fd, buf, n, off, 0); }
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { BindOnce(); return PwriteCommon(fd, buf, n, off, 1); }

// Splits the result of a vector write over its buffers, one entry for each buffer that gave bytes.
// With buffers of 4 and 8 bytes, total 6 and offset 100, it logs 4 bytes at 100 and 2 at 104. A
// failed call has total -1 and logs nothing.
static void LogVector(int fd, int64_t off, const struct iovec* iov, int cnt, ssize_t total) {
    for (int k = 0; k < cnt && total > 0; ++k) {
        int64_t take = (int64_t)iov[k].iov_len < total ? (int64_t)iov[k].iov_len : total;
        LogWritten(fd, off, iov[k].iov_base, take);
        off += take;
        total -= take;
    }
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
    BindOnce();
    if (!Tracked(fd)) return real_writev(fd, iov, cnt);
    Lock();
    // Taken before the call, which moves the position by the bytes it writes.
    int64_t off = WriteOffset(fd);
    ssize_t r = real_writev(fd, iov, cnt);
    int saved = errno;
    LogVector(fd, off, iov, cnt, r);
    Unlock();
    errno = saved;
    return r;
}

static ssize_t PwritevCommon(int fd, const struct iovec* iov, int cnt, off_t off, int wide) {
    if (!Tracked(fd)) return wide ? real_pwritev64(fd, iov, cnt, off) : real_pwritev(fd, iov, cnt, off);
    Lock();
    ssize_t r = wide ? real_pwritev64(fd, iov, cnt, off) : real_pwritev(fd, iov, cnt, off);
    int saved = errno;
    LogVector(fd, off, iov, cnt, r);
    Unlock();
    errno = saved;
    return r;
}
ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) { BindOnce(); return PwritevCommon(fd, iov, cnt, off, 0); }
ssize_t pwritev64(int fd, const struct iovec* iov, int cnt, off_t off) { BindOnce(); return PwritevCommon(fd, iov, cnt, off, 1); }

// Covers shrinking and growing alike: the new length goes into len and off stays 0. A refused call
// leaves no entry.
static int FtruncateCommon(int fd, off_t len, int wide) {
    if (!Tracked(fd)) return wide ? real_ftruncate64(fd, len) : real_ftruncate(fd, len);
    Lock();
    int r = wide ? real_ftruncate64(fd, len) : real_ftruncate(fd, len);
    int saved = errno;
    if (r == 0) Log(FSREC_TRUNCATE, g_fds[fd].dev, g_fds[fd].ino, 0, len, NULL, NULL, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
int ftruncate(int fd, off_t len) { BindOnce(); return FtruncateCommon(fd, len, 0); }
int ftruncate64(int fd, off_t len) { BindOnce(); return FtruncateCommon(fd, len, 1); }

static int TruncateCommon(const char* path, off_t len, int wide) {
    char full[PATH_MAX];
    if (g_log < 0 || Resolve(AT_FDCWD, path, full) != 0 || !Watched(full))
        return wide ? real_truncate64(path, len) : real_truncate(path, len);
    Lock();
    int r = wide ? real_truncate64(path, len) : real_truncate(path, len);
    int saved = errno;
    struct stat st;
    // With no descriptor at hand, the file is identified by its path after the call. stat follows
    // a last link, as truncate does, so the inode is that of the file that was cut and not of the
    // link.
    if (r == 0 && stat(path, &st) == 0) Log(FSREC_TRUNCATE, st.st_dev, st.st_ino, 0, len, full, NULL, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
int truncate(const char* path, off_t len) { BindOnce(); return TruncateCommon(path, len, 0); }
int truncate64(const char* path, off_t len) { BindOnce(); return TruncateCommon(path, len, 1); }

/* Space given to a file without bytes: its length may grow (zeros). */
static void LogAllocated(int fd, int mode, int64_t off, int64_t len) {
    Log(FSREC_ALLOCATE, g_fds[fd].dev, g_fds[fd].ino, off, len, NULL, NULL, NULL, 0, (uint32_t)mode);
}
int fallocate(int fd, int mode, off_t off, off_t len) {
    BindOnce();
    if (!Tracked(fd)) return real_fallocate(fd, mode, off, len);
    Lock();
    int r = real_fallocate(fd, mode, off, len);
    int saved = errno;
    if (r == 0) LogAllocated(fd, mode, off, len);
    Unlock();
    errno = saved;
    return r;
}
int fallocate64(int fd, int mode, off_t off, off_t len) {
    BindOnce();
    if (!Tracked(fd)) return real_fallocate64(fd, mode, off, len);
    Lock();
    int r = real_fallocate64(fd, mode, off, len);
    int saved = errno;
    if (r == 0) LogAllocated(fd, mode, off, len);
    Unlock();
    errno = saved;
    return r;
}
// Returns the error number itself instead of setting errno, so there is no errno to save here. It
// has no mode argument and is logged as mode 0, which extends the file where the range passes its
// end.
int posix_fallocate(int fd, off_t off, off_t len) {
    BindOnce();
    if (!Tracked(fd)) return real_posix_fallocate(fd, off, len);
    Lock();
    int r = real_posix_fallocate(fd, off, len);
    if (r == 0) LogAllocated(fd, 0, off, len);
    Unlock();
    return r;
}
int posix_fallocate64(int fd, off_t off, off_t len) {
    BindOnce();
    if (!Tracked(fd)) return real_posix_fallocate64(fd, off, len);
    Lock();
    int r = real_posix_fallocate64(fd, off, len);
    if (r == 0) LogAllocated(fd, 0, off, len);
    Unlock();
    return r;
}

/* A copy into a watched file is logged as the write of the bytes it put there, read back
 * from the file itself. */
ssize_t copy_file_range(int in, off_t* inOff, int out, off_t* outOff, size_t n, unsigned flags) {
    BindOnce();
    if (!Tracked(out)) return real_copy_file_range(in, inOff, out, outOff, n, flags);
    Lock();
    // Must be read before the copy, which moves either *outOff or the descriptor's own position
    // past the bytes it wrote.
    int64_t at = outOff ? (int64_t)*outOff : WriteOffset(out);
    ssize_t r = real_copy_file_range(in, inOff, out, outOff, n, flags);
    int saved = errno;
    if (r > 0) {
        char* buf = malloc((size_t)r);
        if (buf == NULL || pread(out, buf, (size_t)r, at) != r) abort();
        LogWritten(out, at, buf, r);
        free(buf);
    }
    Unlock();
    errno = saved;
    return r;
}

/* ---- syncing */

static int SyncCommon(int fd, int data) {
    if (!Tracked(fd)) return data ? real_fdatasync(fd) : real_fsync(fd);
    Lock();
    int r = data ? real_fdatasync(fd) : real_fsync(fd);
    int saved = errno;
    if (r == 0) Log(data ? FSREC_FDATASYNC : FSREC_FSYNC, g_fds[fd].dev, g_fds[fd].ino, 0, 0, NULL, NULL, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
int fsync(int fd) { BindOnce(); return SyncCommon(fd, 0); }
int fdatasync(int fd) { BindOnce(); return SyncCommon(fd, 1); }

// Does not ask whether fd is tracked, because the call covers a whole filesystem and not one file.
// The entry carries no device or inode.
int syncfs(int fd) {
    BindOnce();
    if (g_log < 0) return real_syncfs(fd);
    Lock();
    int r = real_syncfs(fd);
    int saved = errno;
    if (r == 0) Log(FSREC_SYNCALL, 0, 0, 0, 0, NULL, NULL, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
// Has no result to test, so the entry follows the call unconditionally while recording is on.
void sync(void) {
    BindOnce();
    if (g_log >= 0) Lock();
    real_sync();
    if (g_log >= 0) {
        Log(FSREC_SYNCALL, 0, 0, 0, 0, NULL, NULL, NULL, 0, 0);
        Unlock();
    }
}

/* Starts writeback only: no promise, logged so that the rebuilder can say it saw one. */
int sync_file_range(int fd, off64_t off, off64_t n, unsigned flags) {
    BindOnce();
    if (!Tracked(fd)) return real_sync_file_range(fd, off, n, flags);
    Lock();
    int r = real_sync_file_range(fd, off, n, flags);
    int saved = errno;
    if (r == 0) Log(FSREC_RANGESYNC, g_fds[fd].dev, g_fds[fd].ino, off, n, NULL, NULL, NULL, 0, flags);
    Unlock();
    errno = saved;
    return r;
}

/* ---- names */

static int RenameCommon(int oldfd, const char* oldp, int newfd, const char* newp, unsigned flags, int which) {
    char from[PATH_MAX], to[PATH_MAX];
    int watched = g_log >= 0 && Resolve(oldfd, oldp, from) == 0 && Resolve(newfd, newp, to) == 0 &&
                  (Watched(from) || Watched(to));
    if (!watched) {
        return which == 0 ? real_rename(oldp, newp)
               : which == 1 ? real_renameat(oldfd, oldp, newfd, newp)
                            : real_renameat2(oldfd, oldp, newfd, newp, flags);
    }
    Lock();
    struct stat st;
    // The identity is read before the move, while the old name still leads to the entry. A link is
    // not followed, since rename moves the link itself.
    int had = fstatat(oldfd, oldp, &st, AT_SYMLINK_NOFOLLOW) == 0;
    int r = which == 0 ? real_rename(oldp, newp)
            : which == 1 ? real_renameat(oldfd, oldp, newfd, newp)
                         : real_renameat2(oldfd, oldp, newfd, newp, flags);
    int saved = errno;
    if (r == 0) {
        // From "/t/site/a" with root "/t/site": to "/t/site/b" is RENAME, to "/t/b" is RENAME_OUT,
        // and the way back is RENAME_IN. A skipped folder counts as outside. Both ends unwatched
        // was turned away above, so the last choice is sure to be a move out. Both paths are
        // logged in each case.
        uint32_t op = Watched(from) && Watched(to) ? FSREC_RENAME : Watched(to) ? FSREC_RENAME_IN : FSREC_RENAME_OUT;
        Log(op, had ? st.st_dev : 0, had ? st.st_ino : 0, 0, 0, from, to, NULL, 0, flags);
    }
    Unlock();
    errno = saved;
    return r;
}
int rename(const char* o, const char* n) { BindOnce(); return RenameCommon(AT_FDCWD, o, AT_FDCWD, n, 0, 0); }
int renameat(int of, const char* o, int nf, const char* n) { BindOnce(); return RenameCommon(of, o, nf, n, 0, 1); }
int renameat2(int of, const char* o, int nf, const char* n, unsigned flags) { BindOnce(); return RenameCommon(of, o, nf, n, flags, 2); }

// Serves unlink (0), unlinkat (1) and rmdir (2). The entry names the removed path and leaves
// device and inode 0. A descriptor still open on the file stays tracked, so later writes to the
// now nameless file are still logged.
static int RemoveCommon(int dirfd, const char* path, int flags, int which) {
    char full[PATH_MAX];
    int watched = g_log >= 0 && Resolve(dirfd, path, full) == 0 && Watched(full);
    if (!watched) {
        return which == 0 ? real_unlink(path) : which == 1 ? real_unlinkat(dirfd, path, flags) : real_rmdir(path);
    }
    Lock();
    int r = which == 0 ? real_unlink(path) : which == 1 ? real_unlinkat(dirfd, path, flags) : real_rmdir(path);
    int saved = errno;
    // unlinkat with AT_REMOVEDIR removes a folder, so the flag decides as well as the function
    // called.
    if (r == 0) Log((which == 2 || (flags & AT_REMOVEDIR)) ? FSREC_RMDIR : FSREC_UNLINK, 0, 0, 0, 0, full, NULL, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
int unlink(const char* p) { BindOnce(); return RemoveCommon(AT_FDCWD, p, 0, 0); }
int unlinkat(int d, const char* p, int flags) { BindOnce(); return RemoveCommon(d, p, flags, 1); }
int rmdir(const char* p) { BindOnce(); return RemoveCommon(AT_FDCWD, p, AT_REMOVEDIR, 2); }

static int MkdirCommon(int dirfd, const char* path, mode_t mode, int which) {
    char full[PATH_MAX];
    int watched = g_log >= 0 && Resolve(dirfd, path, full) == 0 && Watched(full);
    if (!watched) return which == 0 ? real_mkdir(path, mode) : real_mkdirat(dirfd, path, mode);
    Lock();
    int r = which == 0 ? real_mkdir(path, mode) : real_mkdirat(dirfd, path, mode);
    int saved = errno;
    struct stat st;
    // The new folder is looked up after it is made, because its inode exists just then and its
    // permissions have passed the umask: 0777 under umask 022 is logged as 0755. A folder that was
    // already there makes the call fail and gives no entry.
    if (r == 0 && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        Log(FSREC_MKDIR, st.st_dev, st.st_ino, 0, 0, full, NULL, NULL, 0, (uint32_t)(st.st_mode & 07777));
    Unlock();
    errno = saved;
    return r;
}
int mkdir(const char* p, mode_t m) { BindOnce(); return MkdirCommon(AT_FDCWD, p, m, 0); }
int mkdirat(int d, const char* p, mode_t m) { BindOnce(); return MkdirCommon(d, p, m, 1); }

// Just the new name decides whether the link is logged; the old one may lie outside the roots and
// is not recorded.
static int LinkCommon(int oldfd, const char* oldp, int newfd, const char* newp, int flags, int which) {
    char to[PATH_MAX];
    int watched = g_log >= 0 && Resolve(newfd, newp, to) == 0 && Watched(to);
    if (!watched) return which == 0 ? real_link(oldp, newp) : real_linkat(oldfd, oldp, newfd, newp, flags);
    Lock();
    int r = which == 0 ? real_link(oldp, newp) : real_linkat(oldfd, oldp, newfd, newp, flags);
    int saved = errno;
    struct stat st;
    // A hard link shares the inode of its source, so looking at the new name gives the identity of
    // the file that was linked. Not following links matters when the thing linked is itself a
    // symbolic link.
    if (r == 0 && fstatat(newfd, newp, &st, AT_SYMLINK_NOFOLLOW) == 0)
        Log(FSREC_LINK, st.st_dev, st.st_ino, 0, 0, to, NULL, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
int link(const char* o, const char* n) { BindOnce(); return LinkCommon(AT_FDCWD, o, AT_FDCWD, n, 0, 0); }
int linkat(int of, const char* o, int nf, const char* n, int flags) { BindOnce(); return LinkCommon(of, o, nf, n, flags, 1); }

// The link's own place is what is tested against the roots. The target is logged as the caller
// wrote it, unresolved, because that text is the link's content and need not lead anywhere.
static int SymlinkCommon(const char* target, int dirfd, const char* path, int which) {
    char full[PATH_MAX];
    int watched = g_log >= 0 && Resolve(dirfd, path, full) == 0 && Watched(full);
    if (!watched) return which == 0 ? real_symlink(target, path) : real_symlinkat(target, dirfd, path);
    Lock();
    int r = which == 0 ? real_symlink(target, path) : real_symlinkat(target, dirfd, path);
    int saved = errno;
    struct stat st;
    // Without AT_SYMLINK_NOFOLLOW this would give the target's inode, or fail for a link that
    // points at nothing.
    if (r == 0 && fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0)
        Log(FSREC_SYMLINK, st.st_dev, st.st_ino, 0, 0, full, target, NULL, 0, 0);
    Unlock();
    errno = saved;
    return r;
}
int symlink(const char* t, const char* p) { BindOnce(); return SymlinkCommon(t, AT_FDCWD, p, 0); }
int symlinkat(const char* t, int d, const char* p) { BindOnce(); return SymlinkCommon(t, d, p, 1); }

/* ---- permissions (the model takes them at once: the tools check them, a cut is not
 * about them) */

int fchmod(int fd, mode_t mode) {
    BindOnce();
    if (!Tracked(fd)) return real_fchmod(fd, mode);
    Lock();
    int r = real_fchmod(fd, mode);
    int saved = errno;
    // chmod calls are not cut by the umask, so the argument can be logged as it is; the mask keeps
    // the permission bits with set-user-ID, set-group-ID and sticky.
    if (r == 0) Log(FSREC_MODE, g_fds[fd].dev, g_fds[fd].ino, 0, 0, NULL, NULL, NULL, 0, (uint32_t)(mode & 07777));
    Unlock();
    errno = saved;
    return r;
}

static int ChmodCommon(int dirfd, const char* path, mode_t mode, int flags, int which) {
    char full[PATH_MAX];
    if (g_log < 0 || Resolve(dirfd, path, full) != 0 || !Watched(full))
        return which == 0 ? real_chmod(path, mode) : real_fchmodat(dirfd, path, mode, flags);
    Lock();
    int r = which == 0 ? real_chmod(path, mode) : real_fchmodat(dirfd, path, mode, flags);
    int saved = errno;
    struct stat st;
    // Follows a last link exactly when the change did: chmod passes flags 0 and so reaches the
    // target, while AT_SYMLINK_NOFOLLOW keeps both calls on the link.
    if (r == 0 && fstatat(dirfd, path, &st, flags & AT_SYMLINK_NOFOLLOW) == 0)
        Log(FSREC_MODE, st.st_dev, st.st_ino, 0, 0, full, NULL, NULL, 0, (uint32_t)(mode & 07777));
    Unlock();
    errno = saved;
    return r;
}
int chmod(const char* p, mode_t m) { BindOnce(); return ChmodCommon(AT_FDCWD, p, m, 0, 0); }
int fchmodat(int d, const char* p, mode_t m, int flags) { BindOnce(); return ChmodCommon(d, p, m, flags, 1); }

/* ---- descriptors */

int close(int fd) {
    BindOnce();
    // Cleared before the real close. Once the number is free another thread may be given it by
    // open, and clearing afterwards would wipe the mark of that new file.
    if (fd >= 0 && fd < MAX_FDS) g_fds[fd].tracked = 0;
    return real_close(fd);
}

// Gives a duplicate the identity of its source. An untracked source overwrites the slot too, which
// matters for dup2 and dup3: they close what `to` stood for without passing through close(), and
// its old mark must not survive.
static void Copied(int from, int to) {
    if (to < 0 || to >= MAX_FDS) return;
    g_fds[to] = (from >= 0 && from < MAX_FDS) ? g_fds[from] : (struct FdInfo){0, 0, 0};
}
int dup(int fd) {
    BindOnce();
    int r = real_dup(fd);
    if (r >= 0) Copied(fd, r);
    return r;
}
int dup2(int fd, int to) {
    BindOnce();
    int r = real_dup2(fd, to);
    if (r >= 0) Copied(fd, r);
    return r;
}
int dup3(int fd, int to, int flags) {
    BindOnce();
    int r = real_dup3(fd, to, flags);
    if (r >= 0) Copied(fd, r);
    return r;
}

// Whether the third argument is an int or a pointer depends on cmd, so it is taken and handed on
// as a pointer-sized word.
static int FcntlCommon(int fd, int cmd, va_list ap, int wide) {
    void* arg = va_arg(ap, void*);
    int r = wide ? real_fcntl64(fd, cmd, arg) : real_fcntl(fd, cmd, arg);
    // These two commands duplicate a descriptor just as dup does; without this, writes through the
    // copy would go unlogged.
    if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC)) Copied(fd, r);
    return r;
}
int fcntl(int fd, int cmd, ...) {
    BindOnce();
    va_list ap;
    va_start(ap, cmd);
    int r = FcntlCommon(fd, cmd, ap, 0);
    va_end(ap);
    return r;
}
int fcntl64(int fd, int cmd, ...) {
    BindOnce();
    va_list ap;
    va_start(ap, cmd);
    int r = FcntlCommon(fd, cmd, ap, 1);
    va_end(ap);
    return r;
}

/* ---- mappings: a writable shared map of a watched file changes it outside write() */

static void* MmapCommon(void* addr, size_t n, int prot, int flags, int fd, off_t off, int wide) {
    void* r = wide ? real_mmap64(addr, n, prot, flags, fd, off) : real_mmap(addr, n, prot, flags, fd, off);
    // A private map does not change the file and a read-only one cannot be written through, so
    // neither is logged. For an anonymous map fd is usually -1, which Tracked turns away.
    if (r != MAP_FAILED && Tracked(fd) && (prot & PROT_WRITE) && (flags & MAP_SHARED)) {
        char path[PATH_MAX];
        if (FdPath(fd, path) == 0) {
            Lock();
            // Stores through the map make no call that could be caught, so the entry holds the
            // mapped range and no bytes. The path is asked from the descriptor and tells the
            // reader which file is concerned.
            Log(FSREC_MMAP_SHARED, g_fds[fd].dev, g_fds[fd].ino, off, (int64_t)n, path, NULL, NULL, 0, 0);
            Unlock();
        }
    }
    return r;
}
void* mmap(void* a, size_t n, int prot, int flags, int fd, off_t off) { BindOnce(); return MmapCommon(a, n, prot, flags, fd, off, 0); }
void* mmap64(void* a, size_t n, int prot, int flags, int fd, off_t off) { BindOnce(); return MmapCommon(a, n, prot, flags, fd, off, 1); }

/* ---- streams: a stream on a watched file writes through write() above */

static ssize_t CookieRead(void* c, char* buf, size_t n) { return read((int)(intptr_t)c, buf, n); }
// Goes through write() above, which logs the bytes. An ordinary stream flushes from inside the C
// library, where this library would not see it.
static ssize_t CookieWrite(void* c, const char* buf, size_t n) { return write((int)(intptr_t)c, buf, n); }
// pos goes both ways: it brings the offset to seek by and takes back the resulting position. On
// failure it is left as it was.
static int CookieSeek(void* c, off64_t* pos, int whence) {
    off64_t r = lseek64((int)(intptr_t)c, *pos, whence);
    if (r < 0) return -1;
    *pos = r;
    return 0;
}
// Uses the wrapper, so that fclose also clears the descriptor's slot.
static int CookieClose(void* c) { return close((int)(intptr_t)c); }

// Builds a stream over fd whose reads, writes, seeks and close use the functions above. Buffering
// is still the C library's, so bytes reach the log when the stream is flushed and not at each
// fwrite. Once it succeeds, closing the stream closes fd.
static FILE* Stream(int fd, const char* mode) {
    cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
    return fopencookie((void*)(intptr_t)fd, mode, io);
}

// "w", "a" or a '+' can change a file; "r" and "rb" cannot, and such streams are left to the C
// library.
static int Writes(const char* mode) { return strpbrk(mode, "wa+") != NULL; }

// Turns an fopen mode into open flags: "r+" gives O_RDWR, "w" gives O_WRONLY with O_CREAT and
// O_TRUNC, and "a+" gives O_RDWR with O_CREAT and O_APPEND. A 'b' has no effect.
static int ModeFlags(const char* mode) {
    int f = strchr(mode, '+') ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    if (mode[0] == 'w') f |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') f |= O_CREAT | O_APPEND;
    if (strchr(mode, 'e')) f |= O_CLOEXEC;
    if (strchr(mode, 'x')) f |= O_EXCL;
    return f;
}

static FILE* FopenCommon(const char* path, const char* mode, int wide) {
    char full[PATH_MAX];
    if (g_log < 0 || !Writes(mode) || Resolve(AT_FDCWD, path, full) != 0 || !Watched(full))
        return wide ? real_fopen64(path, mode) : real_fopen(path, mode);
    // Opening through OpenCommon logs the creation or the truncation that the mode brings. 0666 is
    // what fopen itself asks for, before the umask.
    int fd = OpenCommon(AT_FDCWD, path, ModeFlags(mode), 0666, 1);
    if (fd < 0) return NULL;
    FILE* f = Stream(fd, mode);
    if (f == NULL) real_close(fd);
    return f;
}
FILE* fopen(const char* path, const char* mode) { BindOnce(); return FopenCommon(path, mode, 0); }
FILE* fopen64(const char* path, const char* mode) { BindOnce(); return FopenCommon(path, mode, 1); }

// Wraps a descriptor that is already open and tracked, so there is nothing to log here: even with
// "w", fdopen does not cut the file.
FILE* fdopen(int fd, const char* mode) {
    BindOnce();
    if (!Tracked(fd) || !Writes(mode)) return real_fdopen(fd, mode);
    return Stream(fd, mode);
}
