#include "platform/scsi/VirtualTapeDrive.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/scsi/DriveReservations.h"
#include "platform/scsi/VirtualTapeExec.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/util/Clock.h"
#include "platform/util/HeldPath.h"

namespace vh {
namespace scsi {

namespace {

std::string Unhex(const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return s;
}
std::string HexText(const std::string& s) { return Hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool ReadAll(int fd, std::string& out) {
    out.clear();
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, size_t(n));
        at += n;
    }
}

// Copies bytes of file `from` from offset `in` to file `to` at the same offset, until
// `end` (-1: the end of `from`), in the kernel where it can (a medium is as large as its
// tape's data: copying it through a string held it in memory twice over). Returns false
// with errno set.
bool CopyRange(int from, int to, off_t in, off_t end) {
    off_t out = in;
    auto want = [&] { return end < 0 ? size_t(64) << 20 : std::min(size_t(64) << 20, size_t(end - in)); };
    for (;;) {
        if (end >= 0 && in >= end) return true;
        const ssize_t n = copy_file_range(from, &in, to, &out, want(), 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
        break;
    }
    std::vector<char> buf(size_t(1) << 20);
    for (;;) {
        if (end >= 0 && in >= end) return true;
        const size_t ask = end < 0 ? buf.size() : std::min(buf.size(), size_t(end - in));
        const ssize_t n = pread(from, buf.data(), ask, in);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buf.data() + done, size_t(n - done), out);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += w;
            out += w;
        }
        in += n;
    }
}

// Copies the whole of file `from` to the start of file `to`. Half way it reaches the
// step `halfway`, so that a crash test can cut the copy in its middle.
bool CopyWholeFile(int from, int to, const char* halfway) {
    struct stat st;
    if (fstat(from, &st) != 0) return false;
    const off_t half = st.st_size / 2;
    if (!CopyRange(from, to, 0, half)) return false;
    vh::fs::ReachPoint(halfway);
    return CopyRange(from, to, half, -1);
}

// Opens one of the drive's files, or a medium kept in a library slot, as the disk media
// open theirs: the name may have been replaced, and a link would carry the drive's writes
// (or the emptying of a medium) onto another file, a FIFO would block the open or the
// first command for ever, a folder would be taken for a blank medium. So no link is
// followed, the open does not block, and only a regular file is taken. What the drive
// makes is owner-only (the medium holds the backup's data); a file an older drive left
// readable by others is narrowed. -1 with `error` naming the file and the cause.
int OpenDriveFile(const std::string& path, int flags, std::string& error) {
    std::string why;
    const int fd = vh::fs::OpenRegularFile(path.c_str(), flags, 0600, &why);
    if (fd < 0) {
        error = "\"" + path + "\": " + why;
        return -1;
    }
    struct stat st;
    if ((flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 &&
        ::fchmod(fd, st.st_mode & 0700) != 0) {
        error = "\"" + path + "\": cannot make it owner-only: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies of a medium into its slot: "<slot>.vtcopy-XXXXXX", and the mark such a copy
// carries at its start until it is whole (no entry of a medium starts with it).
const std::string kCopySuffix = ".vtcopy-";
constexpr const char kCopyMark[] = "vtcopy!\n";
constexpr size_t kCopyMarkBytes = 8;
static_assert(sizeof kCopyMark - 1 == kCopyMarkBytes, "the mark takes the place of an entry header");

// Operation codes that a pending unit attention lets through.
bool PassesAttention(uint8_t op) { return op == kInquiry || op == kRequestSense || op == 0xA0; }

// The service action or page a fault can be aimed at.
int FaultSub(const uint8_t* cdb, size_t len) {
    switch (cdb[0]) {
    case kPersistentReserveIn:
    case kPersistentReserveOut:
    case kReadPosition: return cdb[1] & 0x1F;
    case kLogSense:
    case kModeSense6: return len > 2 ? cdb[2] & 0x3F : -1;
    case kInquiry: return (cdb[1] & 1) ? cdb[2] : -1;
    case kSecurityProtocolIn:
    case kSecurityProtocolOut: return len > 3 ? int(Get16(cdb + 2)) : -1;
    default: return -1;
    }
}

}  // namespace

namespace {

// What a name that is not a regular file is, for the error text.
const char* KindOfFile(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

// OpenDriveFile for a file of the drive's folder held open as `dirFd` (`shown`: its
// path for the texts): the name is looked up in the folder the drive checked, however
// the folder's own name is swapped meanwhile.
int OpenDriveFileAt(int dirFd, const std::string& shown, const char* name, int flags, std::string& error) {
    const std::string path = shown + "/" + name;
    int fd;
    do {
        fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0) {
        const int err = errno;
        if ((err == ELOOP || err == ENXIO || err == EISDIR) && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISREG(st.st_mode)) {
            error = "\"" + path + "\": it is " + KindOfFile(st.st_mode) + ", not a regular file";
        } else {
            error = "\"" + path + "\": " + std::strerror(err);
        }
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "\"" + path + "\": " +
                (S_ISREG(st.st_mode) ? std::string(std::strerror(errno))
                                     : std::string("it is ") + KindOfFile(st.st_mode) + ", not a regular file");
        ::close(fd);
        return -1;
    }
    const int now = ::fcntl(fd, F_GETFL);
    if (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
        error = "\"" + path + "\": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if ((flags & O_ACCMODE) != O_RDONLY && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
        error = "\"" + path + "\": cannot make it owner-only: " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Why the folder `st` describes may not lie on the way to a drive's folder: "" when it
// may. A folder another user owns is theirs to rearrange; one that others may write
// without the sticky bit lets them rename what lies in it, the drive's folder included,
// and put one of their own in its place. A sticky folder others may write (the
// temporary folder) keeps their hands off the names they do not own, and what lies in
// it on the way is judged in turn. The superuser's folders are trusted.
std::string WayRefusal(const std::string& shown, const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "\"" + shown + "\" belongs to another user (user " + std::to_string(st.st_uid) + ")";
    if (OthersMayWrite(st) && (st.st_mode & S_ISVTX) == 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "\"" + shown + "\" may be written by other users (mode " + std::string(mode) + ")";
    }
    return std::string();
}

// Opens the drive's folder `resolved` (absolute, its links resolved) one folder at a
// time, each held before the next is looked up, following no link (the path has none
// left: a link found now was put there since), and refuses a folder on the way that
// another user could rearrange. -1 with `why`.
int WalkToDriveFolder(const std::string& resolved, std::string& why) {
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open /: ") + std::strerror(errno);
        return -1;
    }
    std::string shown;
    size_t start = 1;
    while (start < resolved.size()) {
        size_t slash = resolved.find('/', start);
        if (slash == std::string::npos) slash = resolved.size();
        const std::string name = resolved.substr(start, slash - start);
        start = slash + 1;
        if (name.empty()) continue;
        struct stat here;
        if (::fstat(fd, &here) != 0) {
            why = "cannot look at \"" + (shown.empty() ? std::string("/") : shown) + "\": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        const std::string refusal = WayRefusal(shown.empty() ? std::string("/") : shown, here);
        if (!refusal.empty()) {
            why = "it lies in " + refusal + ", who could put another folder in its place";
            ::close(fd);
            return -1;
        }
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        shown += "/" + name;
        if (next < 0) {
            why = "cannot open \"" + shown + "\"" +
                  (err == ELOOP || err == ENOTDIR ? std::string(": it was replaced while it was opened")
                                                  : ": " + std::string(std::strerror(err)));
            return -1;
        }
        fd = next;
    }
    return fd;
}

}  // namespace

std::shared_ptr<VirtualTapeDrive> VirtualTapeDrive::Open(const std::string& folder, std::string& error) {
    // The folder is reached once, by its resolved path, each folder on the way held before
    // the next is looked up; the drive's files are then opened in the folder held, so
    // that a name swapped after a look (the drive folder's own, or one on its way) never
    // leads the drive to files another user placed there.
    // The path as given is walked first, its links judged as a restore's target judges
    // them: a link another user owns, or one in a folder another user owns or may write
    // (a sticky folder of root's aside), lets that user choose which folder becomes the
    // drive, and point it elsewhere between jobs; it is refused, named, before anything
    // of the drive is looked at. Only then is the path resolved and walked as above.
    std::string why;
    if (folder.empty()) {
        error = "no virtual tape drive in \"\"";
        return nullptr;
    }
    const int named = OpenFolderByWalk(folder, false, O_PATH, why);
    if (named < 0) {
        struct stat there;
        if (::lstat(folder.c_str(), &there) != 0)
            error = "no virtual tape drive in \"" + folder + "\"";
        else
            error = "the virtual tape drive folder \"" + folder + "\" is not used: " + why;
        return nullptr;
    }
    struct stat reached;
    const bool seen = ::fstat(named, &reached) == 0;
    ::close(named);
    char resolved[PATH_MAX];
    if (!seen || ::realpath(folder.c_str(), resolved) == nullptr) {
        error = "no virtual tape drive in \"" + folder + "\"";
        return nullptr;
    }
    const int held = WalkToDriveFolder(resolved, why);
    if (held < 0) {
        error = "the virtual tape drive folder \"" + folder + "\" is not used: " + why;
        return nullptr;
    }
    // Both walks must end at one folder: a link changed between them is not trusted.
    struct stat walked;
    if (::fstat(held, &walked) != 0 || walked.st_dev != reached.st_dev || walked.st_ino != reached.st_ino) {
        ::close(held);
        error = "the virtual tape drive folder \"" + folder + "\" is not used: it was replaced while it was opened";
        return nullptr;
    }
    const int dirFd = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(held);
    struct stat sb;
    if (dirFd < 0 || ::fstat(dirFd, &sb) != 0) {
        error = "no virtual tape drive in \"" + folder + "\": " + std::strerror(errno);
        if (dirFd >= 0) ::close(dirFd);
        return nullptr;
    }
    // Another user who owns the drive's folder or may write it could copy the medium out,
    // or put an older image and state back for the next job to put into its slot.
    const std::string foreign = ForeignFolderText("\"" + folder + "\"", sb);
    if (!foreign.empty()) {
        ::close(dirFd);
        error = "the virtual tape drive folder " + foreign +
                ": another user could read its medium or put another in its place; the drive is not used";
        return nullptr;
    }
    // A file the open makes is named durably before the drive is used: a power cut must
    // not keep a medium's image or a log whose state's name it undid, nor a state whose
    // image it undid. The folder is synced once, and only when a name was made.
    bool made = false;
    for (const char* name : {kStateFile, kImageFile, kLogFile}) {
        struct stat there;
        if (::fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) made = true;
    }
    int stateFd = -1, imageFd = -1, logFd = -1;
    if ((stateFd = OpenDriveFileAt(dirFd, folder, kStateFile, O_RDWR | O_CREAT, why)) < 0 ||
        (imageFd = OpenDriveFileAt(dirFd, folder, kImageFile, O_RDWR | O_CREAT, why)) < 0 ||
        (logFd = OpenDriveFileAt(dirFd, folder, kLogFile, O_WRONLY | O_CREAT | O_APPEND, why)) < 0) {
        error = "cannot open the virtual tape drive in \"" + folder + "\": " + why;
        if (stateFd >= 0) close(stateFd);
        if (imageFd >= 0) close(imageFd);
        ::close(dirFd);
        return nullptr;
    }
    if (made) {
        const CKoError synced = vh::fs::SyncFolderAt(dirFd, folder);
        if (synced.IsError()) {
            error = "cannot open the virtual tape drive in \"" + folder +
                    "\": the names of its files cannot be made durable: " + synced.AsString();
            close(stateFd);
            close(imageFd);
            close(logFd);
            ::close(dirFd);
            return nullptr;
        }
    }
    ::close(dirFd);
    auto drive = std::shared_ptr<VirtualTapeDrive>(new VirtualTapeDrive(folder, stateFd, imageFd, logFd));
    drive->m_resolved = resolved;
    return drive;
}

VirtualTapeDrive::VirtualTapeDrive(std::string folder, int stateFd, int imageFd, int logFd)
    : m_folder(std::move(folder)), m_stateFd(stateFd), m_imageFd(imageFd), m_logFd(logFd) {}

VirtualTapeDrive::~VirtualTapeDrive() {
    close(m_stateFd);
    close(m_imageFd);
    close(m_logFd);
}

// A command of another transport runs at the real pace however the test clock is scaled,
// so the wait for it ends only when the time limit has passed on the controllable clock
// and, of real time, the limit or kRealWaitFloorMs, whichever is less: under a fast clock
// the limit alone shrinks to a fraction of a millisecond, and a job that merely met the
// other's command in progress failed as if the drive did not answer.
static constexpr int64_t kRealWaitFloorMs = 500;

bool VirtualTapeDrive::lock(int64_t timeoutMs) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int64_t deadlineMs = clk::NowMs() + timeoutMs;
    const auto realDeadline = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(std::min(timeoutMs, kRealWaitFloorMs));
    // Commands hold the drive for microseconds, so a waiter looks again soon; the pause
    // grows to a tenth of a second so that a long time limit is not spent spinning.
    uint64_t pause = 1;
    for (;;) {
        if (fcntl(m_stateFd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
        const int64_t left = deadlineMs - clk::NowMs();
        if (left <= 0) {
            if (std::chrono::steady_clock::now() >= realDeadline) return false;
            ::usleep(1000);
            continue;
        }
        clk::SleepMs(pause < uint64_t(left) ? pause : uint64_t(left));
        if (pause < 100) pause *= 2;
    }
}

void VirtualTapeDrive::unlock() {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(m_stateFd, F_OFD_SETLK, &fl);
}

std::string VirtualTapeDrive::Identity() const { return std::string("vtape:") + m_resolved; }

VirtualTapeDrive::State VirtualTapeDrive::loadState() {
    State st;
    std::string text;
    if (!ReadAll(m_stateFd, text)) return st;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string name;
        f >> name;
        // The state is written over the last one in place and cut to its length after:
        // what follows its end line is what is left of a longer one.
        if (name == "end") break;
        if (name == "present") f >> st.present;
        else if (name == "loaded") f >> st.loaded;
        else if (name == "block") f >> st.block;
        else if (name == "offset") f >> st.offset;
        else if (name == "blocksize") f >> st.blockSize;
        else if (name == "compression") f >> st.compression;
        else if (name == "reserver") { std::string h; f >> h; st.reserver = Unhex(h); }
        else if (name == "reserverpid") f >> st.reserverProcess >> st.reserverStart;
        else if (name == "prgen") f >> st.prGeneration;
        else if (name == "prkey") {
            std::string h;
            uint64_t k = 0;
            f >> h >> k;
            st.prKeys.emplace_back(Unhex(h), k);
        } else if (name == "prholder") {
            std::string h;
            f >> h >> st.prType;
            st.prHolder = Unhex(h);
        } else if (name == "attention") {
            std::string h;
            f >> h;
            auto& q = st.attention[Unhex(h)];
            int a, b;
            while (f >> a >> b) q.emplace_back(a, b);
        } else if (name == "cleaning") f >> st.cleaningStep;
        else if (name == "encryption") f >> st.encryptMode >> st.decryptMode >> st.keyInstance;
        else if (name == "key") f >> st.wrappedKey;
        else if (name == "medium") { std::string h; f >> h; st.medium = Unhex(h); }
        else if (name == "loader") f >> st.mediumLoader >> st.mediumLoaderStart;
        else if (name == "returned") { std::string h; f >> h; st.returned = Unhex(h); }
        else if (name == "loading") { std::string h; f >> h; st.loading = Unhex(h); }
        else if (name == "wrotefrom") f >> st.wroteFrom;
        else if (name == "copy") {
            std::string h;
            State::Copy c;
            if (f >> h >> c.device >> c.inode) {
                c.path = Unhex(h);
                st.copies.push_back(c);
            }
        }
    }
    return st;
}

namespace {
std::atomic<uint64_t> g_virtualTapeSyncs{0};
}  // namespace

uint64_t VirtualTapeDrive::Syncs() { return g_virtualTapeSyncs.load(); }

bool VirtualTapeDrive::syncImage() {
    ++g_virtualTapeSyncs;
    return fdatasync(m_imageFd) == 0;
}

bool VirtualTapeDrive::saveState(const State& st, bool durable) {
    std::ostringstream o;
    o << "present " << st.present << "\nloaded " << st.loaded << "\nblock " << st.block << "\noffset " << st.offset
      << "\nblocksize " << st.blockSize << "\ncompression " << st.compression << "\nreserver " << HexText(st.reserver)
      << "\nreserverpid " << st.reserverProcess << " " << st.reserverStart
      << "\nprgen " << st.prGeneration << "\n";
    for (const auto& k : st.prKeys) o << "prkey " << HexText(k.first) << " " << k.second << "\n";
    o << "prholder " << HexText(st.prHolder) << " " << st.prType << "\n";
    for (const auto& a : st.attention) {
        o << "attention " << HexText(a.first);
        for (const auto& p : a.second) o << " " << p.first << " " << p.second;
        o << "\n";
    }
    o << "cleaning " << st.cleaningStep << "\nencryption " << st.encryptMode << " " << st.decryptMode << " "
      << st.keyInstance << "\nkey " << st.wrappedKey << "\nmedium " << HexText(st.medium) << "\nloader "
      << st.mediumLoader << " " << st.mediumLoaderStart << "\nreturned " << HexText(st.returned) << "\nloading " << HexText(st.loading) << "\nwrotefrom "
      << st.wroteFrom << "\n";
    for (const auto& c : st.copies) o << "copy " << HexText(c.path) << " " << c.device << " " << c.inode << "\n";
    o << "end\n";
    const std::string s = o.str();
    if (pwrite(m_stateFd, s.data(), s.size(), 0) == ssize_t(s.size())) {
        if (ftruncate(m_stateFd, off_t(s.size())) != 0) { /* the next load reads the lines it knows */ }
    }
    if (!durable) return true;
    ++g_virtualTapeSyncs;
    return fdatasync(m_stateFd) == 0;
}

void VirtualTapeDrive::ForgetIdleInitiators(State& st) {
    // Every job is an initiator of its own: the drive forgets the ones that hold nothing
    // once it knows many, so that its state does not grow with every job it served. One
    // forgotten is a first contact again when it comes back.
    if (st.attention.size() < kKnownInitiators) return;
    for (int pass = 0; pass < 2 && st.attention.size() >= kKnownInitiators; ++pass) {
        for (auto a = st.attention.begin(); a != st.attention.end();) {
            bool holds = a->first == st.reserver || a->first == st.prHolder;
            for (const auto& k : st.prKeys) holds |= k.first == a->first;
            // First those with nothing pending, then any that holds nothing.
            if (!holds && (pass == 1 || a->second.empty()))
                a = st.attention.erase(a);
            else
                ++a;
        }
    }
}

void VirtualTapeDrive::postAttention(State& st, const std::string& except, int asc, int ascq) {
    // A condition already waiting for an initiator is reported once, however often it
    // arose meanwhile (a drive keeps one unit attention per condition, not a history).
    const std::pair<int, int> condition(asc, ascq);
    for (auto& a : st.attention)
        if (a.first != except && std::find(a.second.begin(), a.second.end(), condition) == a.second.end())
            a.second.push_back(condition);
}

namespace {

// This process's start time, read once (a forked child reads its own): the reserver's
// record is checked on every command, and a holder that is this process is alive
// without a look at the system's process table.
unsigned long long OwnStartTime() {
    static std::atomic<long> pid{0};
    static std::atomic<unsigned long long> start{0};
    const long self = static_cast<long>(getpid());
    if (pid.load(std::memory_order_acquire) != self) {
        start.store(ProcessStartTime(self), std::memory_order_relaxed);
        pid.store(self, std::memory_order_release);
    }
    return start.load(std::memory_order_relaxed);
}

}  // namespace

Reply VirtualTapeDrive::Execute(const Command& cmd) {
    Reply failed;
    failed.delivery = Delivery::kTransportFailure;
    if (cmd.cdb == nullptr || cmd.cdbLength < 6 || cmd.cdbLength > 16) {
        failed.error = "command block missing or of a length no device takes";
        return failed;
    }
    if (cmd.dataLength > 0 && cmd.data == nullptr) {
        failed.error = "data length without a data buffer";
        return failed;
    }
    if (cmd.timeoutMs == 0) {
        failed.error = "command without a time limit";
        return failed;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(cmd.timeoutMs)) {
        Reply r;
        r.delivery = Delivery::kTimedOut;
        r.error = "the virtual drive did not answer within " + std::to_string(cmd.timeoutMs) + " ms";
        return r;
    }
    Exec x(cmd);
    x.initiator = cmd.initiator;
    site::ScsiFault fault;
    bool faulted = false;
    if (auto s = site::CurrentSite()) {
        try {
            x.settings = site::TapeDriveSettings(*s, m_folder);
            faulted = site::TakeScsiFault(*s, m_folder, cmd.cdb[0], FaultSub(cmd.cdb, cmd.cdbLength), fault);
        } catch (const std::exception&) {
            // A site that cannot be read leaves the drive with its defaults and no faults.
        }
    }
    if (faulted && fault.kind == site::ScsiFaultKind::kTransportFailure) {
        unlock();
        failed.error = "injected transport failure";
        return failed;
    }
    // Log line: initiator, command block, data-out length and, of a parameter list, its
    // first bytes. The data written to the medium never goes to the log (it is the
    // backup's, of files that may be owner-only, and under drive encryption it is the
    // clear text), nor does a key: a Set Data Encryption page carries it after its
    // 20-byte header.
    {
        std::string line = HexText(x.initiator) + " " + Hex(cmd.cdb, cmd.cdbLength);
        if (cmd.direction == Direction::kToDevice) {
            size_t n = cmd.dataLength < 256 ? cmd.dataLength : 256;
            if (cmd.cdb[0] == kSecurityProtocolOut && n > 20) n = 20;
            const bool parameters = cmd.cdb[0] == kModeSelect6 || cmd.cdb[0] == kPersistentReserveOut ||
                                    cmd.cdb[0] == kSecurityProtocolOut;
            line += " " + std::to_string(cmd.dataLength);
            if (parameters) line += " " + Hex(static_cast<const uint8_t*>(cmd.data), n);
        }
        line += "\n";
        if (write(m_logFd, line.data(), line.size()) < 0) { /* the log is an aid for tests only */ }
    }
    x.st = loadState();
    // The SCSI-2 reservation goes with the holder's connection: the process that sent
    // the RESERVE is its connection here, and a process that died (a job or a reader
    // killed) has lost it, as a drive frees it on the loss of its holder's nexus. The
    // process is known by its number and its start time, as the drive's loader is: a
    // number the system has given to another process since is not the holder. (A state
    // an older drive wrote has no start time: its holder is judged by its number.)
    // Persistent reservations outlive their holder.
    const bool heldHere = x.st.reserverProcess == static_cast<int64_t>(getpid()) &&
                          (x.st.reserverStart == 0 || x.st.reserverStart == OwnStartTime());
    if (!x.st.reserver.empty() && x.st.reserverProcess > 0 && !heldHere) {
        const bool gone = x.st.reserverStart != 0
                              ? !ProcessLives(static_cast<long>(x.st.reserverProcess), x.st.reserverStart)
                              : kill(pid_t(x.st.reserverProcess), 0) != 0 && errno == ESRCH;
        if (gone) {
            x.st.reserver.clear();
            x.st.reserverProcess = 0;
            x.st.reserverStart = 0;
            x.dirty = true;
        }
    }
    if (!x.st.attention.count(x.initiator)) {
        ForgetIdleInitiators(x.st);
        x.st.attention[x.initiator];  // first contact: known from now on
        x.dirty = true;
    }
    if (cmd.direction == Direction::kFromDevice) x.in.assign(cmd.dataLength, 0);
    if (cmd.direction == Direction::kToDevice) {
        x.out = static_cast<const uint8_t*>(cmd.data);
        x.outLen = cmd.dataLength;
    }
    if (faulted && fault.kind == site::ScsiFaultKind::kSense) {
        x.reply.status = kStatusCheckCondition;
        x.reply.sense = fault.sense;
    } else if (faulted && fault.kind == site::ScsiFaultKind::kBusy) {
        x.reply.status = kStatusBusy;
    } else if (faulted && fault.kind == site::ScsiFaultKind::kReservationConflict) {
        x.reply.status = kStatusReservationConflict;
    } else {
        run(x);
    }
    Reply reply = x.reply;
    if (cmd.direction == Direction::kFromDevice) {
        size_t n = x.given;
        if (faulted && fault.kind == site::ScsiFaultKind::kShortTransfer)
            n = size_t(fault.shortBytes) < n ? n - size_t(fault.shortBytes) : 0;
        if (n) std::memcpy(cmd.data, x.in.data(), n);
        reply.residue = cmd.dataLength - n;
    } else if (cmd.direction == Direction::kToDevice && faulted &&
               fault.kind == site::ScsiFaultKind::kShortTransfer) {
        reply.residue = size_t(fault.shortBytes) < cmd.dataLength ? size_t(fault.shortBytes) : cmd.dataLength;
    }
    if (x.dirty && !saveState(x.st, x.durable) && reply.status == kStatusGood) {
        // The medium's position and marks are not kept: the command did not take.
        x.sense(3, 0x0C, 0x00);
        reply.status = x.reply.status;
        reply.sense = x.reply.sense;
    } else if (x.dirty && x.durable) {
        // The medium and the drive's state are on disk as the command left them.
        vh::fs::ReachPoint("vtape-synced");
    }
    unlock();
    return reply;
}

bool VirtualTapeDrive::checkAccess(Exec& x) {
    const uint8_t op = x.cdb[0];
    const State& st = x.st;
    auto conflict = [&] {
        x.reply.status = kStatusReservationConflict;
        return false;
    };
    if (!st.reserver.empty() && st.reserver != x.initiator) {
        if (op == kInquiry || op == kRequestSense || op == 0xA0) return true;
        if (op == kRelease6) return true;  // answered GOOD, changes nothing
        // Who holds the drive goes with the refusal, so that the one refused can say it.
        x.reply.error = "the drive is reserved by the initiator " + st.reserver +
                        (st.reserverProcess > 0 ? " (process " + std::to_string(st.reserverProcess) + " of this host)"
                                                : std::string());
        return conflict();
    }
    auto persistentConflict = [&] {
        x.reply.error = "the drive holds a persistent reservation of the initiator " + st.prHolder;
        return conflict();
    };
    if (op == kReserve6 && !st.prHolder.empty()) return persistentConflict();
    if (st.prHolder.empty() || st.prHolder == x.initiator) return true;
    switch (op) {
    case kInquiry: case kRequestSense: case kTestUnitReady: case kLogSense: case kModeSense6:
    case kReadPosition: case kReadBlockLimits: case kPersistentReserveIn: case kPersistentReserveOut:
    case kSecurityProtocolIn: case 0xA0:
        return true;
    default: break;
    }
    bool registered = false;
    for (const auto& k : st.prKeys) registered |= k.first == x.initiator;
    const int t = st.prType;
    if ((t == 5 || t == 6 || t == 7 || t == 8) && registered) return true;
    const bool writes = op == kWrite6 || op == kWriteFilemarks6 || op == kErase6 || op == kModeSelect6 ||
                        op == kSecurityProtocolOut || op == kLoadUnload;
    if ((t == 1 || t == 5 || t == 7) && !writes) return true;
    return persistentConflict();
}

void VirtualTapeDrive::run(Exec& x) {
    const uint8_t op = x.cdb[0];
    auto& pending = x.st.attention[x.initiator];
    if (!PassesAttention(op) && !pending.empty()) {
        const auto ua = pending.front();
        pending.erase(pending.begin());
        x.dirty = true;
        x.sense(6, ua.first, ua.second);
        return;
    }
    if (!checkAccess(x)) return;
    auto ready = [&] {
        if (!x.st.present || !x.st.loaded) {
            x.sense(2, 0x3A, 0x00);
            return false;
        }
        if (x.flag("cleaning")) {
            x.sense(2, 0x30, 0x03);
            return false;
        }
        return true;
    };
    switch (op) {
    case kTestUnitReady: doTestUnitReady(x); return;
    case kRewind:
        if (!ready()) return;
        x.st.block = 0;
        x.st.offset = 0;
        x.dirty = true;
        return;
    case kRequestSense: {
        std::vector<uint8_t> s(18, 0);
        s[0] = 0x70;
        s[7] = 10;
        x.give(s);
        return;
    }
    case kReadBlockLimits: {
        std::vector<uint8_t> d(6, 0);
        Put24(&d[1], uint32_t(x.num("max_block", 8388608)));
        Put16(&d[4], uint32_t(x.num("min_block", 1)));
        x.give(d);
        return;
    }
    case kRead6: if (ready()) doRead(x); return;
    case kWrite6: if (ready()) doWrite(x); return;
    case kWriteFilemarks6: if (ready()) doWriteFilemarks(x); return;
    case kSpace6: if (ready()) doSpace(x); return;
    case kErase6: if (ready()) doErase(x); return;
    case kReadPosition: if (ready()) doReadPosition(x); return;
    case kInquiry: doInquiry(x); return;
    case kModeSense6: doModeSense(x); return;
    case kModeSelect6: doModeSelect(x); return;
    case kLogSense: doLogSense(x); return;
    case kSecurityProtocolIn: doSecurityIn(x); return;
    case kSecurityProtocolOut: doSecurityOut(x); return;
    case kPersistentReserveIn: doPersistentIn(x); return;
    case kPersistentReserveOut: doPersistentOut(x); return;
    case kReserve6:
        x.st.reserver = x.initiator;
        x.st.reserverProcess = static_cast<int64_t>(getpid());
        x.st.reserverStart = ProcessStartTime(static_cast<long>(x.st.reserverProcess));
        x.dirty = true;
        return;
    case kRelease6:
        if (x.st.reserver == x.initiator) {
            x.st.reserver.clear();
            x.dirty = true;
        }
        return;
    case kLoadUnload:
        if (x.cdb[4] & 1) {
            if (!x.st.present) {
                x.sense(2, 0x3A, 0x00);
                return;
            }
            if (!x.st.loaded) postAttention(x.st, x.initiator, 0x28, 0x00);
            x.st.loaded = true;
            x.st.cleaningStep = 0;
        } else {
            x.st.loaded = false;
            // An unloaded medium stays unloaded after a power cut.
            x.durable = true;
        }
        x.st.block = 0;
        x.st.offset = 0;
        x.dirty = true;
        return;
    default: x.sense(5, 0x20, 0x00); return;
    }
}

void VirtualTapeDrive::doTestUnitReady(Exec& x) {
    if (!x.st.present || !x.st.loaded) {
        x.sense(2, 0x3A, 0x00);
        return;
    }
    if (!x.flag("cleaning")) return;
    // A cleaning cartridge answers the scripted sequence, one entry per poll.
    std::vector<std::string> steps;
    std::string script = x.text("cleaning_tur", "2/30/03");
    size_t start = 0;
    while (start <= script.size()) {
        size_t comma = script.find(',', start);
        if (comma == std::string::npos) comma = script.size();
        if (comma > start) steps.push_back(script.substr(start, comma - start));
        start = comma + 1;
    }
    if (steps.empty()) return;
    const size_t i = size_t(x.st.cleaningStep) < steps.size() ? size_t(x.st.cleaningStep) : steps.size() - 1;
    if (size_t(x.st.cleaningStep) < steps.size()) {
        ++x.st.cleaningStep;
        x.dirty = true;
    }
    unsigned key = 0, asc = 0, ascq = 0;
    if (std::sscanf(steps[i].c_str(), "%x/%x/%x", &key, &asc, &ascq) != 3) return;
    if (key != 0 || asc != 0 || ascq != 0) x.sense(int(key), int(asc), int(ascq));
}

bool VirtualTapeDrive::ResetDevice(const std::string& initiator, std::string& error) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive did not take the reset within 60000 ms";
        return false;
    }
    State st = loadState();
    st.reserver.clear();
    st.attention[initiator];
    postAttention(st, initiator, 0x29, 0x00);
    saveState(st);
    const std::string line = HexText(initiator) + " reset\n";
    if (write(m_logFd, line.data(), line.size()) < 0) { /* the log is an aid for tests only */ }
    unlock();
    return true;
}

bool VirtualTapeDrive::ResetBus(const std::string& initiator, std::string& error) {
    return ResetDevice(initiator, error);
}

bool VirtualTapeDrive::OperatorEject(std::string& error) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    State st = loadState();
    st.present = false;
    st.loaded = false;
    st.block = st.offset = 0;
    st.medium.clear();
    st.wroteFrom = -1;
    saveState(st);
    unlock();
    return true;
}

bool VirtualTapeDrive::DropAttentions(const std::string& initiator, std::string& error) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    State st = loadState();
    auto found = st.attention.find(initiator);
    if (found != st.attention.end() && !found->second.empty()) {
        found->second.clear();
        saveState(st);
    }
    unlock();
    return true;
}

bool VirtualTapeDrive::OperatorInsert(bool blank, std::string& error) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    State st = loadState();
    if (blank && ftruncate(m_imageFd, 0) != 0) {
        error = std::string("cannot empty the medium: ") + std::strerror(errno);
        unlock();
        return false;
    }
    st.present = true;
    st.loaded = true;
    st.block = st.offset = 0;
    st.cleaningStep = 0;
    st.medium.clear();
    st.wroteFrom = -1;
    postAttention(st, std::string(), 0x28, 0x00);
    saveState(st);
    unlock();
    return true;
}

bool VirtualTapeDrive::OperatorUnloadTo(const std::string& file, std::string& error) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    const bool ok = unloadToLocked(file, error);
    unlock();
    return ok;
}

bool VirtualTapeDrive::unloadToLocked(const std::string& file, std::string& error, bool noReplace) {
    // The medium goes to a temporary file of a name made here (mkstemp: created anew,
    // owner-only, so nothing planted beside the slot is followed or written), which then
    // replaces the slot's name: the slot holds the old medium or the new one, whole, at
    // every instant. The copy is locked while it is made, and carries the mark of a
    // copy in making in place of its first entry's header until it is whole: a library
    // that clears away cut copies beside its slots (RemoveCutCopiesOf) removes only files
    // that carry the mark and whose maker is gone, and a cut copy is never taken for a
    // medium. A name swept away between its making and its lock is made again.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        temporary = file + kCopySuffix + "XXXXXX";
        fd = mkostemp(&temporary[0], O_CLOEXEC);
        if (fd < 0) break;
        struct stat held, named;
        if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && lstat(temporary.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev &&
            pwrite(fd, kCopyMark, kCopyMarkBytes, 0) == ssize_t(kCopyMarkBytes)) {
            // The copy loses its mark once it is whole; a kill between then and the
            // rename leaves a whole copy that only the drive's own record tells from a
            // user's file.
            State st = loadState();
            st.copies.push_back({temporary, uint64_t(held.st_dev), uint64_t(held.st_ino)});
            saveState(st);
            break;
        }
        close(fd);
        unlink(temporary.c_str());
        fd = -1;
    }
    struct stat image;
    bool ok = fd >= 0 && fstat(m_imageFd, &image) == 0;
    const off_t head = ok && image.st_size >= off_t(kCopyMarkBytes) ? off_t(kCopyMarkBytes) : 0;
    // A medium too short to hold an entry header carries no mark.
    if (ok && head == 0 && ftruncate(fd, 0) != 0) ok = false;
    if (ok) vh::fs::ReachPoint("vtape-copy-to-slot");
    // Everything after the first entry's header, then (proven whole) that header.
    if (ok) ok = CopyRange(m_imageFd, fd, head, head + (image.st_size - head) / 2);
    if (ok) vh::fs::ReachPoint("vtape-unload-half-copied");
    if (ok) ok = CopyRange(m_imageFd, fd, head + (image.st_size - head) / 2, -1);
    struct stat copied;
    if (ok) ok = fdatasync(fd) == 0 && fstat(fd, &copied) == 0;
    if (ok && copied.st_size != image.st_size) {
        errno = EIO;
        ok = false;
    }
    if (ok) vh::fs::ReachPoint("vtape-unload-copied");
    if (ok && head > 0) ok = CopyRange(m_imageFd, fd, 0, head) && fdatasync(fd) == 0;
    if (ok) vh::fs::ReachPoint("vtape-unload-whole-copy");
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && (noReplace ? renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE)
                         : rename(temporary.c_str(), file.c_str())) != 0)
        ok = false;
    if (!ok) {
        const int cause = errno;
        error = "cannot keep the medium in \"" + file + "\": " + std::strerror(cause);
        if (fd >= 0) {
            unlink(temporary.c_str());
            State st = loadState();
            st.copies.erase(std::remove_if(st.copies.begin(), st.copies.end(),
                                           [&](const State::Copy& c) { return c.path == temporary; }),
                            st.copies.end());
            saveState(st);
        }
        errno = cause;
        return false;
    }
    vh::fs::ReachPoint("vtape-unload-renamed");
    // The new name reaches the disk before the drive lets go of its bytes: a power cut
    // after this must not find the old medium in the slot and an emptied drive.
    {
        const size_t slash = file.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = dir >= 0 && fsync(dir) == 0;
        if (dir >= 0) close(dir);
        if (!synced) {
            error = "cannot keep the medium in \"" + file + "\": its folder cannot be synced: " + std::strerror(errno);
            return false;
        }
    }
    vh::fs::ReachPoint("vtape-unload-in-slot");
    // The slot holds the medium, whole; the drive says it is empty before its bytes go,
    // so that no state of the drive ever holds a medium whose bytes are gone.
    State st = loadState();
    st.present = false;
    st.loaded = false;
    st.block = st.offset = 0;
    st.medium.clear();
    st.mediumLoader = 0;
    st.mediumLoaderStart = 0;
    st.wroteFrom = -1;
    // The bytes the drive keeps until its image is emptied (a kill, a power cut or a
    // failed truncate may keep them) are known for those of this file, which holds them
    // all: a library may empty the drive then, and loses nothing. The name goes once the
    // emptied image is on disk.
    st.loading = file;
    st.copies.erase(std::remove_if(st.copies.begin(), st.copies.end(),
                                   [&](const State::Copy& c) { return c.path == temporary; }),
                    st.copies.end());
    // On disk before the image is emptied: after a power cut the drive must not name a
    // medium whose bytes are gone.
    if (!saveState(st, true)) {
        error = "the medium is kept in \"" + file + "\" but the drive's state cannot be synced: " + std::strerror(errno);
        return false;
    }
    vh::fs::ReachPoint("vtape-unload-drive-empty");
    // The slot holds the medium whole: copies into it that kills left are stale now.
    removeStaleCopiesLocked(file);
    forgetKeptBytesLocked();
    vh::fs::ReachPoint("vtape-unload-image-emptied");
    return true;
}

bool VirtualTapeDrive::OperatorLoadFrom(const std::string& file, std::string& error) {
    std::lock_guard<std::mutex> guard(m_mutex);
    std::string why;
    const int fd = OpenDriveFile(file, O_RDONLY, why);
    if (fd < 0) {
        error = "no medium in " + why;
        return false;
    }
    if (!lock(60000)) {
        close(fd);
        error = "the virtual drive is held by a command";
        return false;
    }
    const bool ok = loadFromLocked(file, fd, error, false);
    unlock();
    return ok;
}

bool VirtualTapeDrive::loadFromLocked(const std::string& file, int fd, std::string& error, bool byLibrary) {
    // The drive holds no cartridge while the bytes come in: a copy cut short is never a
    // medium (the slot's stays whole where it was). The state says so on disk before the
    // image is emptied or written, with the slot the bytes come from: a power cut leaves
    // it naming no medium, and the bytes it kept are known for that slot's copy (which
    // the library may empty) rather than a medium of no slot (which it may not).
    State st = loadState();
    st.present = false;
    st.loaded = false;
    st.medium.clear();
    st.loading = file;
    if (!saveState(st, true)) {
        close(fd);
        error = "cannot load the medium from \"" + file + "\": the drive's state cannot be synced: " +
                std::strerror(errno);
        return false;
    }
    vh::fs::ReachPoint("vtape-load-begin");
    struct stat from, to;
    bool ok = ftruncate(m_imageFd, 0) == 0 && CopyWholeFile(fd, m_imageFd, "vtape-load-half-copied") &&
              fstat(fd, &from) == 0 && fstat(m_imageFd, &to) == 0;
    if (ok && from.st_size != to.st_size) {
        errno = EIO;
        ok = false;
    }
    if (ok) vh::fs::ReachPoint("vtape-load-copied");
    // The medium's bytes reach the disk before the state that names them: a power cut
    // must never leave the drive naming a medium of which only a part is on disk, which
    // the next job would take for the newest medium and put back over its slot.
    if (ok) ok = syncImage();
    if (!ok) error = "cannot load the medium from \"" + file + "\": " + std::strerror(errno);
    close(fd);
    st.present = ok;
    st.loaded = ok;
    st.block = st.offset = 0;
    st.cleaningStep = 0;
    st.medium = ok ? file : std::string();
    // A load that failed leaves in the image what it copied so far, all of it the
    // slot's: it stays known for that slot's, so a library may empty the drive.
    if (ok) st.loading.clear();
    st.wroteFrom = -1;
    // A library's load is remembered with its process, so that another library can tell
    // a medium whose job is gone from one in use.
    const int64_t self = static_cast<int64_t>(getpid());
    if (ok && st.returned == file) st.returned.clear();
    st.mediumLoader = ok && byLibrary ? self : 0;
    st.mediumLoaderStart = ok && byLibrary ? ProcessStartTime(static_cast<long>(self)) : 0;
    if (ok) postAttention(st, std::string(), 0x28, 0x00);
    // On disk before any job uses the medium (a restore writes nothing that syncs it).
    if (!saveState(st, ok) && ok) {
        error = "cannot load the medium from \"" + file + "\": the drive's state cannot be synced: " +
                std::strerror(errno);
        return false;
    }
    if (ok) vh::fs::ReachPoint("vtape-load-done");
    return ok;
}

namespace {

// Removes what copies of `file` that were cut short left beside it: the temporary files
// "<file>.vtcopy-XXXXXX" that unloadToLocked makes, known by the mark they carry until
// they are whole. Only regular files of that name and mark go, whose maker is gone (it
// holds a lock on the copy while it makes it); anything else beside the slot is the
// user's and stays.
void RemoveCutCopies(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
    const std::string stem = (slash == std::string::npos ? file : file.substr(slash + 1)) + kCopySuffix;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) continue;
        const int fd = openat(dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st, named;
        char mark[kCopyMarkBytes];
        const bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          pread(fd, mark, sizeof mark, 0) == ssize_t(sizeof mark) &&
                          std::memcmp(mark, kCopyMark, sizeof mark) == 0;
        // A copy whose maker still holds its lock is being made now; the name is removed
        // only while it is still the file looked at.
        if (ours && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd(dir), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
            named.st_dev == st.st_dev)
            unlinkat(dirfd(dir), name.c_str(), 0);
        close(fd);
    }
    closedir(dir);
}

}  // namespace

void VirtualTapeDrive::RemoveCutCopiesOf(const std::string& file) { RemoveCutCopies(file); }

void VirtualTapeDrive::removeStaleCopiesLocked(const std::string& file) {
    State st = loadState();
    const std::string stem = file + kCopySuffix;
    bool changed = false;
    for (auto c = st.copies.begin(); c != st.copies.end();) {
        if (c->path.compare(0, stem.size(), stem) != 0) {
            ++c;
            continue;
        }
        // Only the file the drive made goes: the same file (device and inode) under the
        // name it was made with, a regular file, whose maker no longer holds its lock.
        bool forget = true;
        const int fd = ::open(c->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            struct stat held, named;
            const bool same = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                              uint64_t(held.st_dev) == c->device && uint64_t(held.st_ino) == c->inode;
            if (same && flock(fd, LOCK_EX | LOCK_NB) != 0) {
                forget = false;  // being made now
            } else if (same && lstat(c->path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
                       named.st_dev == held.st_dev) {
                ::unlink(c->path.c_str());
            }
            close(fd);
        }
        if (forget) {
            c = st.copies.erase(c);
            changed = true;
        } else {
            ++c;
        }
    }
    if (changed) saveState(st);
}

namespace {

int64_t FileSize(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

}  // namespace

bool VirtualTapeDrive::KeepsEverySlotByte(int image, int slot, const std::string& file, int64_t wroteFrom,
                                          std::string& why) {
    // Up to where the job wrote from, the drive's medium is what the load copied from the
    // slot, and must still be: a load cut short by a power cut (an image only partly on
    // disk), or a medium the job did not take from this slot, holds less of it or other
    // bytes. Past that point the job's own writes stand (an append over what a dead job
    // left, or a medium written anew from its beginning). A job that wrote nothing, or
    // only past the slot's end, must have left every byte of the slot in place.
    const int64_t slotBytes = FileSize(slot), imageBytes = FileSize(image);
    if (slotBytes < 0 || imageBytes < 0) {
        why = "the sizes of the drive's medium and of \"" + file + "\" cannot be read: " + std::strerror(errno);
        return false;
    }
    const int64_t kept = wroteFrom < 0 ? slotBytes : std::min(wroteFrom, slotBytes);
    const std::string point = wroteFrom < 0 ? std::string("the job wrote nothing on it")
                                            : "the job wrote from byte " + std::to_string(wroteFrom);
    if (imageBytes < kept) {
        why = "the drive's medium holds " + std::to_string(imageBytes) + " bytes, fewer than the " +
              std::to_string(kept) + " of \"" + file + "\" it must begin with (" + point +
              "; a load cut short, a power cut?)";
        return false;
    }
    std::vector<char> a(size_t(1) << 20), b(size_t(1) << 20);
    for (int64_t at = 0; at < kept;) {
        const size_t n = size_t(std::min<int64_t>(kept - at, int64_t(a.size())));
        if (pread(image, a.data(), n, at) != ssize_t(n) || pread(slot, b.data(), n, at) != ssize_t(n)) {
            why = "the drive's medium or \"" + file + "\" cannot be read: " + std::strerror(errno ? errno : EIO);
            return false;
        }
        if (std::memcmp(a.data(), b.data(), n) != 0) {
            size_t k = 0;
            while (a[k] == b[k]) ++k;
            why = "the drive's medium differs from \"" + file + "\" at byte " + std::to_string(at + int64_t(k)) +
                  ", before the point it must hold the slot's bytes up to (" + point + ")";
            return false;
        }
        at += int64_t(n);
    }
    return true;
}

bool VirtualTapeDrive::provenMediumOf(const std::string& file, std::string& why) {
    // The drive's bytes go over a slot only when they are that slot's medium, whole: its
    // label (the first record, written when the medium was labelled) is the one the slot
    // holds, and its entries run whole to its end or to the start of a last entry whose
    // write a kill cut. An emptied or damaged image, or another
    // medium, never replaces what the slot holds. A drive whose bytes are those the slot
    // holds already (a medium only read, whatever it holds: blank, unlabelled) puts back
    // nothing that is not there, and goes empty.
    {
        std::string open;
        const int slot = OpenDriveFile(file, O_RDONLY, open);
        if (slot >= 0) {
            const bool same = SameBytes(m_imageFd, slot);
            close(slot);
            if (same) return true;
        }
    }
    // A medium whose last entry a kill cut inside its write is that medium as the kill
    // left it (the next append writes over the cut entry): it goes back as it is, so
    // that the drive does not stay held for the one job that would write over it.
    if (!WholeButItsLastEntry(m_imageFd, why)) {
        why = "the drive's medium is not whole (" + why + ")";
        return false;
    }
    const std::string label = MediumLabel(m_imageFd);
    if (label.empty()) {
        why = "the drive's medium holds no label";
        return false;
    }
    // A slot that holds no file at all, or something that is no regular file (a link is
    // replaced as the name it is, never followed), holds no medium to lose.
    struct stat named;
    if (lstat(file.c_str(), &named) != 0 && errno == ENOENT) return true;
    if (lstat(file.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) return true;
    std::string open;
    const int slot = OpenDriveFile(file, O_RDONLY, open);
    if (slot < 0) {
        why = "what the slot holds cannot be read: " + open;
        return false;
    }
    const std::string kept = MediumLabel(slot);
    if (kept != label) {
        close(slot);
        why = "the drive holds another medium than \"" + file + "\" (their labels differ)";
        return false;
    }
    // Never more replaced by less: where the drive's medium lacks bytes of the slot's
    // that the job did not write over, both stay as they are.
    const State st = loadState();
    const bool keeps = KeepsEverySlotByte(m_imageFd, slot, file, st.medium == file ? st.wroteFrom : -1, why);
    close(slot);
    if (!keeps) why += ": the slot keeps its medium and the drive its own, so that no byte of either is lost";
    return keeps;
}

namespace {

// The label of the medium kept in slot `file`; "" when it holds none or cannot be read.
std::string SlotLabel(const std::string& file) {
    std::string why;
    const int fd = OpenDriveFile(file, O_RDONLY, why);
    if (fd < 0) return std::string();
    const std::string label = MediumLabel(fd);
    close(fd);
    return label;
}

const std::string kSetAsidePrefix = "set-aside-medium-of";
// After the slot's name: a drive's image set aside because it lacks bytes of its slot's
// medium, which therefore never goes back over the slot.
const std::string kLackingSlotBytes = ".lacking-slot-bytes";

// Whether file `whole` holds all the bytes of file `part` at its start (the same bytes,
// or those and more after them).
bool HoldsAllOf(int whole, int part) {
    struct stat w, p;
    if (fstat(whole, &w) != 0 || fstat(part, &p) != 0 || p.st_size > w.st_size) return false;
    std::vector<char> x(size_t(1) << 20), y(size_t(1) << 20);
    for (off_t at = 0; at < p.st_size;) {
        const size_t n = size_t(std::min<off_t>(p.st_size - at, off_t(x.size())));
        if (pread(part, x.data(), n, at) != ssize_t(n) || pread(whole, y.data(), n, at) != ssize_t(n)) return false;
        if (std::memcmp(x.data(), y.data(), n) != 0) return false;
        at += off_t(n);
    }
    return true;
}

// The name beside the drive that says whose medium was set aside: its slot's path, every
// character other than a letter, digit, '.', '-' or '_' written as '_' (its end kept
// when it is long); a number follows when that name is taken already.
std::string SetAsideName(const std::string& slot) {
    std::string whose;
    for (char c : slot)
        whose += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
    if (whose.size() > 160) whose = whose.substr(whose.size() - 160);
    return kSetAsidePrefix + whose;
}

std::string FolderOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

// What became of the slot of a medium whose job is gone, as far as can be known. A
// slot whose folder is missing is gone for good only when its site's records went with
// it (the folder above the slot's, the site's, holds no site database): a folder moved
// away for a while while the site is there is no deleted site, and the medium waits in
// the drive for it. So does a medium whose slot's folder is something else than a
// folder, or cannot be looked at: nothing tells that the slot is gone. A slot that
// holds a medium of another label (a site made again at the path) cannot take the
// drive's medium back. `away` says, for kAway, what keeps the medium in the drive
// (after the folder's name, in the error text).
enum class SlotFate { kTakesItBack, kAway, kGoneForGood, kHoldsAnother };

SlotFate FateOfSlot(const std::string& file, const std::string& heldLabel, std::string& away) {
    const std::string folder = FolderOf(file);
    const std::string records = FolderOf(folder) + "/site.db";
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            away = std::string("is no folder (") + (S_ISREG(st.st_mode) ? "a file" : KindOfFile(st.st_mode)) +
                   " is at its path)";
            return SlotFate::kAway;
        }
        const std::string kept = SlotLabel(file);
        return !kept.empty() && !heldLabel.empty() && kept != heldLabel ? SlotFate::kHoldsAnother
                                                                       : SlotFate::kTakesItBack;
    }
    if (errno != ENOENT && errno != ENOTDIR) {  // cannot tell: nothing is moved
        away = std::string("cannot be looked at (") + std::strerror(errno) + ")";
        return SlotFate::kAway;
    }
    if (::stat(records.c_str(), &st) == 0) {
        away = "is missing while its site's records (\"" + records + "\") are there";
        return SlotFate::kAway;
    }
    if (errno == ENOENT || errno == ENOTDIR) return SlotFate::kGoneForGood;
    away = "is missing, and its site's records (\"" + records + "\") cannot be looked at (" + std::strerror(errno) +
           ")";
    return SlotFate::kAway;
}

}  // namespace

bool VirtualTapeDrive::setAsideLocked(const std::string& slot, std::string& aside, std::string& error,
                                      const std::string& kind) {
    // Nothing of a set-aside name is ever replaced. A file of the name that holds the
    // drive's bytes already is this medium set aside by a job killed before the drive
    // recorded itself empty: it is taken as the set-aside, not made a second time. A
    // `kind` after the slot's name marks a medium that is known not to be the slot's
    // newer state (an image a power cut left short of the slot's bytes): the put-back of
    // set-aside media passes such a file over, and it stays for the user to look into.
    const std::string stem = m_folder + "/" + SetAsideName(slot) + kind;
    for (int n = 1; n <= 100; ++n) {
        aside = stem + (n == 1 ? std::string() : "." + std::to_string(n));
        struct stat st;
        if (lstat(aside.c_str(), &st) == 0) {
            std::string why;
            const int fd = OpenDriveFile(aside, O_RDONLY, why);
            const bool same = fd >= 0 && SameBytes(fd, m_imageFd);
            if (fd >= 0) close(fd);
            if (!same) continue;
            return emptyKeptLocked(aside, error);
        }
        if (unloadToLocked(aside, error, true)) return true;
        if (errno != EEXIST) return false;
    }
    error = "no free name to set the medium aside beside the drive";
    return false;
}

bool VirtualTapeDrive::emptyKeptLocked(const std::string& kept, std::string& error) {
    // As an unload ends: the state says the drive is empty, on disk, before the bytes go.
    State empty = loadState();
    empty.present = false;
    empty.loaded = false;
    empty.block = empty.offset = 0;
    empty.medium.clear();
    empty.mediumLoader = 0;
    empty.mediumLoaderStart = 0;
    // The bytes left in the image until it is emptied are known for the kept file's.
    empty.loading = kept;
    if (!saveState(empty, true)) {
        error = "the medium is kept in \"" + kept + "\" but the drive's state cannot be synced: " + std::strerror(errno);
        return false;
    }
    forgetKeptBytesLocked();
    return true;
}

void VirtualTapeDrive::forgetKeptBytesLocked() {
    // An image left behind is never read: an empty drive is loaded anew. Once its
    // emptying is on disk, the file that held its bytes is no longer named: bytes copied
    // into the drive's folder after this (a medium to read) are the user's, and are
    // never emptied for a library on the word of an earlier unload. A failed truncate,
    // or a power cut before the sync, leaves that file named, and the bytes known.
    if (ftruncate(m_imageFd, 0) != 0 || !syncImage()) return;
    State st = loadState();
    if (st.loading.empty() || st.present) return;
    st.loading.clear();
    saveState(st);
}

void VirtualTapeDrive::removeStaleSetAsideCopiesLocked() {
    // Copies in making carry their mark: the same sweep as beside a slot, for each
    // set-aside name a copy was made for.
    std::vector<std::string> named;
    if (DIR* dir = opendir(m_folder.c_str())) {
        const size_t tail = kCopySuffix.size() + 6;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, kSetAsidePrefix.size(), kSetAsidePrefix) == 0 && name.size() > tail &&
                name.compare(name.size() - tail, kCopySuffix.size(), kCopySuffix) == 0)
                named.push_back(m_folder + "/" + name.substr(0, name.size() - tail));
        }
        closedir(dir);
    }
    for (const std::string& aside : named) RemoveCutCopies(aside);
    // A whole copy whose rename a kill kept is a second copy of the medium the drive
    // still holds (the drive records itself empty only after the rename): it goes, once
    // its bytes are seen to be the drive's.
    const State st = loadState();
    if (!st.present || st.medium.empty()) return;
    std::vector<std::string> recorded;
    for (const auto& c : st.copies) {
        const size_t slash = c.path.rfind('/');
        const std::string name = slash == std::string::npos ? c.path : c.path.substr(slash + 1);
        const size_t tail = kCopySuffix.size() + 6;
        if (name.compare(0, kSetAsidePrefix.size(), kSetAsidePrefix) != 0 || c.path.size() <= tail) continue;
        const int fd = ::open(c.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const bool same = fd >= 0 && SameBytes(fd, m_imageFd);
        if (fd >= 0) close(fd);
        // One already gone is forgotten by the same call.
        if (same || fd < 0) recorded.push_back(c.path.substr(0, c.path.size() - tail));
    }
    for (const std::string& aside : recorded) removeStaleCopiesLocked(aside);
}

bool VirtualTapeDrive::HoldsAnotherMediumAt(const std::string& file) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) return false;
    const State st = loadState();
    bool other = false;
    if (st.present && st.medium == file) {
        const std::string kept = SlotLabel(file);
        const std::string held = MediumLabel(m_imageFd);
        other = !kept.empty() && !held.empty() && kept != held;
    }
    unlock();
    return other;
}

bool VirtualTapeDrive::PutBackSetAside(const std::string& file, std::string& found, std::string& error, bool* busy) {
    found.clear();
    if (busy != nullptr) *busy = false;
    std::lock_guard<std::mutex> guard(m_mutex);
    const std::string stem = SetAsideName(file);
    std::vector<std::string> names;
    if (DIR* dir = opendir(m_folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.compare(0, stem.size(), stem) != 0) continue;
            const std::string rest = name.substr(stem.size());
            bool number = rest.size() > 1 && rest[0] == '.';
            for (size_t k = 1; number && k < rest.size(); ++k) number = std::isdigit(static_cast<unsigned char>(rest[k]));
            if (rest.empty() || number) names.push_back(m_folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) return true;
    const std::string slotLabel = SlotLabel(file);
    if (slotLabel.empty()) return true;  // nothing to tell this slot's medium by
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        if (busy != nullptr) *busy = true;
        return false;
    }
    bool ok = true;
    for (const std::string& aside : names) {
        std::string why;
        const int fd = OpenDriveFile(aside, O_RDONLY, why);
        if (fd < 0) continue;
        if (MediumLabel(fd) != slotLabel) {
            close(fd);
            continue;  // another medium (a site's that was at this path before)
        }
        const int slot = OpenDriveFile(file, O_RDONLY, why);
        // The slot holds every byte of it already (the same medium, or an older state
        // of it that the slot went on from): the file beside the drive is a copy.
        const bool same = slot >= 0 && HoldsAllOf(slot, fd);
        // It goes over the slot only as the slot's medium gone on further: it must begin
        // with every byte the slot holds. This is proven here, before the drive takes it,
        // so that a file that is refused never stays loaded in the drive.
        const bool lacking = slot >= 0 && !HoldsAllOf(fd, slot);
        if (slot >= 0) close(slot);
        found = aside;
        const std::string told = "the medium of \"" + file + "\" was set aside beside the drive as \"" + aside +
                                 "\" (its slot could not take it then), and ";
        if (same) {
            close(fd);
            // A put-back a kill cut after the slot took the medium, before the drive
            // recorded itself empty: the drive's bytes are in the slot too.
            const State st = loadState();
            if (st.present && st.medium == aside && st.mediumLoader > 0 &&
                !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart)) {
                const int held = OpenDriveFile(file, O_RDONLY, why);
                const bool kept = held >= 0 && HoldsAllOf(held, m_imageFd);
                if (held >= 0) close(held);
                if (!kept || !emptyKeptLocked(file, why)) {
                    error = told + "the drive still holds it after a put-back was cut short: " +
                            (kept ? why : std::string("its slot does not hold all of the drive's bytes"));
                    ok = false;
                    break;
                }
            }
            if (!removeSetAsideLocked(aside, why)) {
                error = told + "its slot holds it already, but " + why;
                ok = false;
                break;
            }
            continue;
        }
        if (!WholeButItsLastEntry(fd, why)) {
            close(fd);
            error = told + "it is not put back: it is not whole (" + why +
                    "); keep the file, and see whether the slot's copy or it is the one to keep";
            ok = false;
            break;
        }
        if (lacking) {
            close(fd);
            error = told + "it is not put back: it holds fewer bytes than the slot's copy, or other bytes where the "
                           "slot's copy has its own; if it is the newer medium, copy it over the slot by hand, else "
                           "remove it";
            ok = false;
            break;
        }
        State st = loadState();
        // A put-back that a kill cut after its load left the drive holding this file's
        // bytes, whole: the put-back goes on from there.
        const bool loaded = st.present && st.medium == aside && st.mediumLoader > 0 &&
                            !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart);
        // Another slot's medium whose job is gone (another site's job killed before its
        // unmount) waits for nobody: as a load does, the drive puts it back into its own
        // slot (or sets it aside, its slot gone for good) before it takes this one. Only
        // a medium whose job runs, or whose slot's folder is away, keeps the drive.
        if (!loaded && st.present && !st.medium.empty() && st.medium != file && st.medium != aside &&
            st.mediumLoader > 0 && !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart)) {
            bool inUse = false;
            std::string held;
            if (!freeOfGoneMediumLocked(st, held, inUse, nullptr)) {
                close(fd);
                error = told + "it is not put back yet: " + held;
                if (busy != nullptr) *busy = inUse;
                ok = false;
                break;
            }
            st = loadState();
        }
        struct stat image;
        if (!loaded && st.present && (!st.medium.empty() || (fstat(m_imageFd, &image) == 0 && image.st_size > 0))) {
            close(fd);
            error = told + "it is put back once the drive holds no medium (it holds " +
                    (st.medium.empty() ? std::string("one of no slot") : "that of \"" + st.medium + "\"") + ")";
            if (busy != nullptr) *busy = true;
            ok = false;
            break;
        }
        // Through the drive: the load and the unload keep the medium whole in one place
        // at every step, and the file beside the drive goes only once the slot holds it.
        if (loaded) close(fd);
        if ((!loaded && !loadFromLocked(aside, fd, why, true)) || !provenMediumOf(file, why) ||
            !unloadToLocked(file, why)) {
            error = told + "it cannot be put back: " + why;
            ok = false;
            break;
        }
        if (!removeSetAsideLocked(aside, why)) {
            error = told + "it is put back into its slot, but " + why;
            ok = false;
            break;
        }
    }
    unlock();
    return ok;
}

bool VirtualTapeDrive::removeSetAsideLocked(const std::string& aside, std::string& why) {
    // The slot's medium goes on from the bytes put back (the job appends, and writes
    // over what a dead job left at its end): a set-aside file that a power cut brings
    // back then holds other bytes than the slot, and no put-back takes it again, so
    // every job of the site fails on it. Its removal reaches the disk before the drive
    // answers that the slot holds the medium, and so before the slot is written again.
    if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
        why = "\"" + aside + "\" cannot be removed: " + std::strerror(errno);
        return false;
    }
    const int dir = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        why = "the removal of \"" + aside + "\" cannot be made durable: the drive's folder cannot be opened: " +
              std::strerror(errno);
        return false;
    }
    const CKoError synced = vh::fs::SyncFolderAt(dir, m_folder);
    ::close(dir);
    if (synced.IsError()) {
        why = "the removal of \"" + aside + "\" cannot be made durable: " + synced.AsString();
        return false;
    }
    return true;
}

bool VirtualTapeDrive::freeOfGoneMediumLocked(const State& st, std::string& error, bool& inUse,
                                              std::string* setAside) {
    inUse = false;
    // Another library's medium. While the job whose library loaded it runs, the drive is
    // that job's; once that process is gone (a job killed before its unmount), nobody
    // will put the medium away, and this library does: it goes back to its own slot,
    // whole, and the drive is free.
    const bool gone = st.mediumLoader > 0 && !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart);
    std::string why;
    // A medium whose slot is gone for good (its site deleted, or the slot holds a medium
    // of another label) cannot go back: it is set aside beside the drive, under a name
    // that says whose it was, and the drive is free. A slot's folder away while its
    // site's records are there, or one that is no folder, keeps the medium in the drive.
    std::string away;
    const SlotFate fate = gone ? FateOfSlot(st.medium, MediumLabel(m_imageFd), away) : SlotFate::kTakesItBack;
    if (fate == SlotFate::kAway) {
        inUse = true;
        error = "the drive holds the medium of \"" + st.medium + "\", whose job is gone; its slot's folder \"" +
                FolderOf(st.medium) + "\" " + away +
                ", so the medium stays in the drive until that folder is back (a job of either site then puts it "
                "back into its slot); if that site is deleted for good, delete its folder as well (the medium is "
                "then set aside beside the drive), or make the slot's folder anew (the medium then goes into it)";
        return false;
    }
    if (fate == SlotFate::kGoneForGood || fate == SlotFate::kHoldsAnother) {
        std::string aside;
        if (!setAsideLocked(st.medium, aside, why)) {
            error = "the drive holds the medium of \"" + st.medium + "\", whose job is gone and whose slot " +
                    (fate == SlotFate::kGoneForGood ? "is gone with its site" : "holds a medium of another label") +
                    ", and it cannot be set aside: " + why;
            return false;
        }
        if (setAside != nullptr) *setAside = aside;
        return true;
    }
    if (!gone || !provenMediumOf(st.medium, why) || !unloadToLocked(st.medium, why)) {
        inUse = !gone;
        error = "the drive holds the medium of \"" + st.medium + "\"" +
                (gone ? ", whose job is gone, and it cannot be put back: " + why : std::string());
        return false;
    }
    // Its library still counts it in the drive: the drive remembers it was put back.
    State back = loadState();
    back.returned = st.medium;
    saveState(back);
    return true;
}

bool VirtualTapeDrive::LoadMedium(const std::string& file, std::string& error, bool& inUse, std::string* setAside) {
    inUse = false;
    if (setAside != nullptr) setAside->clear();
    std::lock_guard<std::mutex> guard(m_mutex);
    std::string why;
    const int fd = OpenDriveFile(file, O_RDONLY, why);
    if (fd < 0) {
        error = "no medium in " + why;
        return false;
    }
    if (!lock(60000)) {
        close(fd);
        error = "the virtual drive is held by a command";
        return false;
    }
    RemoveCutCopies(file);
    removeStaleSetAsideCopiesLocked();
    State st = loadState();
    if (!(st.present && st.medium == file)) removeStaleCopiesLocked(file);
    if (st.present && st.medium == file) {
        // The slot's path is the same, but the slot may hold another medium now (a site
        // deleted while its job's medium was in the drive, and a new one made at its
        // path): a labelled slot whose label is not the drive's medium's did not give the
        // drive what it holds. Once the job that loaded it is gone, that medium is set
        // aside; before, the drive is that job's.
        const std::string kept = SlotLabel(file);
        const std::string held = MediumLabel(m_imageFd);
        if (!kept.empty() && !held.empty() && kept != held) {
            const bool gone = st.mediumLoader > 0 &&
                              !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart);
            std::string aside, why;
            if (!gone || !setAsideLocked(file, aside, why)) {
                close(fd);
                unlock();
                inUse = !gone;
                error = "the drive holds another medium than that of \"" + file + "\" (their labels differ)" +
                        (gone ? ", whose job is gone, and it cannot be set aside: " + why : std::string());
                return false;
            }
            if (setAside != nullptr) *setAside = aside;
            st = loadState();
        }
    }
    if (st.present && st.medium == file) {
        // The drive's bytes are the slot's medium, newer, only when they begin with the
        // slot's bytes up to where the drive wrote from: an image a power cut left partly
        // on disk (a load that was not synced) holds fewer, and would otherwise go back
        // over the slot at the next put-back. Both are kept: once the job that loaded it
        // is gone, the drive's bytes are set aside beside the drive and the slot's medium
        // is loaded anew; before, the drive is that job's.
        std::string lacking;
        if (!KeepsEverySlotByte(m_imageFd, fd, file, st.wroteFrom, lacking)) {
            const bool gone = st.mediumLoader > 0 &&
                              !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart);
            std::string aside, why;
            if (!gone || !setAsideLocked(file, aside, why, kLackingSlotBytes)) {
                close(fd);
                unlock();
                inUse = !gone;
                error = "the drive holds a medium of \"" + file + "\" that is not that slot's medium with newer " +
                        "writes (" + lacking + ")" +
                        (gone ? ", whose job is gone, and it cannot be set aside: " + why : std::string());
                return false;
            }
            if (setAside != nullptr) *setAside = aside;
            const bool ok = loadFromLocked(file, fd, error, true);
            unlock();
            return ok;
        }
    }
    if (st.present && st.medium == file) {
        // The drive holds this slot's medium already (a job was killed before its library
        // recorded the load, or before it put the medium back): its bytes are the
        // medium, newer than the slot's copy, and stay.
        close(fd);
        State again = st;
        again.loaded = true;
        again.block = again.offset = 0;
        again.cleaningStep = 0;
        again.returned.clear();
        again.mediumLoader = static_cast<int64_t>(getpid());
        again.mediumLoaderStart = ProcessStartTime(static_cast<long>(again.mediumLoader));
        postAttention(again, std::string(), 0x28, 0x00);
        saveState(again);
        unlock();
        return true;
    }
    if (st.present && !st.medium.empty() && st.medium != file && !freeOfGoneMediumLocked(st, error, inUse, setAside)) {
        close(fd);
        unlock();
        return false;
    }
    const bool ok = loadFromLocked(file, fd, error, true);
    unlock();
    return ok;
}

bool VirtualTapeDrive::UnloadMedium(const std::string& file, std::string& error, bool& inUse) {
    inUse = false;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    RemoveCutCopies(file);
    removeStaleSetAsideCopiesLocked();
    const State st = loadState();
    bool ok = false;
    if (!st.present) {
        error = "the drive holds no cartridge to put into \"" + file + "\"";
    } else if (!st.medium.empty() && st.medium != file) {
        inUse = true;
        error = "the drive holds the medium of \"" + st.medium + "\", not that of \"" + file + "\"";
    } else if (provenMediumOf(file, error)) {
        ok = unloadToLocked(file, error);
    } else {
        error = "the medium in the drive is not put into \"" + file + "\": " + error;
    }
    unlock();
    return ok;
}

bool VirtualTapeDrive::EmptyForLibrary(std::string& error, std::string& kept) {
    kept.clear();
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    State st = loadState();
    if (st.present && !st.medium.empty()) {
        kept = st.medium;
        unlock();
        return true;
    }
    // Only a drive whose own state says it holds no medium is emptied: a medium that is
    // no slot's (one a user copied in as medium.img, to read it) is the user's data.
    // A state that says the cartridge was taken out (an earlier site's last unload left
    // it so, and emptied the image) says nothing of bytes copied in after it.
    struct stat image;
    // Bytes a load was copying in when it was cut short, all of which the slot they came
    // from still holds, are that slot's copy: emptying the image loses nothing.
    bool copyOfSlot = false;
    if (::fstat(m_imageFd, &image) == 0 && image.st_size > 0 && !st.loading.empty()) {
        std::string why;
        const int slot = OpenDriveFile(st.loading, O_RDONLY, why);
        copyOfSlot = slot >= 0 && HoldsAllOf(slot, m_imageFd);
        if (slot >= 0) close(slot);
    }
    if (!copyOfSlot && ::fstat(m_imageFd, &image) == 0 && image.st_size > 0) {
        error = "the virtual tape drive in \"" + m_folder + "\" holds a medium (" + kImageFile + ", " +
                std::to_string(static_cast<long long>(image.st_size)) + " bytes) of no slot, which its state " +
                (st.present ? "does not record as taken out" : "does not know of (it records the drive as empty)") +
                ": the drive is not emptied for the library; move the medium out of the drive's folder, or give the "
                "library another folder";
        unlock();
        return false;
    }
    if (ftruncate(m_imageFd, 0) != 0) {
        error = std::string("cannot empty the medium: ") + std::strerror(errno);
        unlock();
        return false;
    }
    st.present = false;
    st.loaded = false;
    st.block = st.offset = 0;
    st.cleaningStep = 0;
    st.medium.clear();
    st.wroteFrom = -1;
    st.loading.clear();
    saveState(st);
    unlock();
    return true;
}

std::string VirtualTapeDrive::MediumSlot(std::string* returned) {
    std::string slot, error;
    HeldMedium(slot, error, returned);
    return slot;
}

bool VirtualTapeDrive::HeldMedium(std::string& slot, std::string& error, std::string* returned, bool* jobGone,
                                  int64_t* loader) {
    std::lock_guard<std::mutex> guard(m_mutex);
    slot.clear();
    if (returned != nullptr) returned->clear();
    if (jobGone != nullptr) *jobGone = false;
    if (loader != nullptr) *loader = 0;
    if (!lock(60000)) {
        error = "the virtual drive is held by a command";
        return false;
    }
    const State st = loadState();
    unlock();
    if (returned != nullptr) *returned = st.returned;
    if (st.present) slot = st.medium;
    if (loader != nullptr && st.present) *loader = st.mediumLoader;
    if (jobGone != nullptr)
        *jobGone = st.present && st.mediumLoader > 0 &&
                   !ProcessLives(static_cast<long>(st.mediumLoader), st.mediumLoaderStart);
    return true;
}

}  // namespace scsi
}  // namespace vh
