/*
 * Runs a real tgtd daemon on the loopback address that serves tape images and one disk image over
 * iSCSI, and supplies the process helpers this needs. The constructor checks the prerequisites,
 * starts a janitor process, makes the images, starts the daemon and configures its target, in that
 * order; a failed image or daemon start ends the sequence. Paths go to the janitor through a pipe,
 * so that the files also vanish when the test process dies before Stop runs. Kill and Restart
 * replace the daemon but keep the images and the portal port, so device paths stay valid.
 */
#include "tests/support/TgtFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace vh {
namespace test {

// Searched in this order; the closing nullptr ends the loop in FindSystemProgram. PATH is not
// consulted.
const char* const kSystemDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", nullptr};

namespace {

// Where tgtd keeps its control socket and the socket's lock file.
const char kControlDir[] = "/var/run/tgtd";
// How long the daemon gets to come up, and to go after it was asked to.
constexpr int kStartMs = 10000;
constexpr int kStopMs = 5000;
// The limit for one run of tgtadm or tgtimg.
constexpr int kAdminMs = 10000;
constexpr int kAttempts = 8;

// The steady clock keeps the deadlines right when the wall clock is set during a test.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pointers borrow the characters of `path` and `args`, so both must outlive the result.
// Callers build it before fork, which leaves the child with nothing but system calls before exec.
std::vector<char*> Argv(const std::string& path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// A port on 127.0.0.1 that nothing listens on at the moment; 0 when none was had.
int FreeLoopbackPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // The zeroed sin_port asks the kernel to pick a port, and getsockname reads back which one.
    // The port is free again once the socket is closed, so another process can still take it
    // before tgtd does; StartDaemon tries again in that case.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat, so that a dangling symbolic link counts as existing too.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string ControlSocket(int port) { return std::string(kControlDir) + "/socket." + std::to_string(port); }

std::string ReadFile(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(fd);
    return text;
}

// The process holding the lock of a control socket (tgtd keeps a write lock on it while
// it runs); 0 when none does.
int LockHolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    // F_GETLK takes no lock. It asks whether a read lock would be refused, which a write lock of
    // another process does, and then fills in that process's id; without a conflict it sets l_type
    // to F_UNLCK.
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    const int rc = ::fcntl(fd, F_GETLK, &fl);
    ::close(fd);
    return rc == 0 && fl.l_type != F_UNLCK ? int(fl.l_pid) : 0;
}

// Waits for `pid` at most `ms`; true when it was reaped.
bool Reap(int pid, int ms, int* status = nullptr) {
    const int64_t end = NowMs() + ms;
    for (;;) {
        int st = 0;
        const int r = ::waitpid(pid, &st, WNOHANG);
        // ECHILD means that the process is no longer a child to wait for, so it counts as gone.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            if (status) *status = st;
            return true;
        }
        if (NowMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string FindSystemProgram(const std::string& program) {
    // Plain names only: a slash would let the name lead out of the system directories.
    if (program.empty() || program.find('/') != std::string::npos) return std::string();
    for (size_t i = 0; kSystemDirs[i]; ++i) {
        const std::string path = std::string(kSystemDirs[i]) + "/" + program;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args, int timeoutMs) {
    StartedProgram program(path, args);
    return program.Finish(timeoutMs);
}

TgtTarget::TgtTarget(const std::string& folder) : TgtTarget(folder, Options()) {}

TgtTarget::TgtTarget(const std::string& folder, const Options& options) : m_folder(folder), m_options(options) {
    m_tgtd = FindSystemProgram("tgtd");
    m_tgtadm = FindSystemProgram("tgtadm");
    m_tgtimg = FindSystemProgram("tgtimg");
    // A missing package or missing root rights go into m_unavailable, while errors in the set-up
    // itself go through Fail.
    if (m_tgtd.empty() || m_tgtadm.empty() || m_tgtimg.empty()) {
        m_unavailable = "tgt is not installed (tgtd, tgtadm or tgtimg missing from the system directories; "
                        "scripts/deps installs the package)";
        return;
    }
    if (::geteuid() != 0) {
        m_unavailable = "tgtd needs root, and the tests do not run as root";
        return;
    }
    // A folder that exists already is used as it is.
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail("cannot make " + m_folder + ": " + std::strerror(errno));
        return;
    }
    // Has to come before the first Leave, which does nothing while there is no janitor pipe.
    StartJanitor();
    for (size_t i = 0; i < m_options.tapeSizesMb.size(); ++i) {
        const std::string image = m_folder + "/tape" + std::to_string(i + 1) + ".img";
        m_images.push_back(image);
        // Announced before tgtimg makes the file, so that a death in between leaves nothing
        // behind; unlinking a path that was not made yet does no harm.
        Leave(image);
        const ProgramRun r = RunProgram(m_tgtimg,
                                        {"--op", "new", "--device-type", "tape",
                                         "--barcode=VH" + std::to_string(i + 1),
                                         "--size=" + std::to_string(m_options.tapeSizesMb[i]), "--type=" + m_options.tapeType,
                                         "--file=" + image},
                                        kAdminMs);
        if (r.exitCode != 0) {
            Fail("tgtimg could not make " + image + ": " + r.output);
            return;
        }
    }
    const std::string disk = m_folder + "/disk.img";
    // The disk goes in after all tapes: Configure takes the tapes by index and the disk as the
    // last image.
    m_images.push_back(disk);
    Leave(disk);
    const int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The shift turns megabytes into bytes: 64 becomes 67,108,864. ftruncate sets the length
    // without writing data.
    if (fd < 0 || ::ftruncate(fd, off_t(m_options.diskSizeMb) << 20) != 0) {
        if (fd >= 0) ::close(fd);
        Fail("cannot make the disk image " + disk + ": " + std::strerror(errno));
        return;
    }
    ::close(fd);
    m_log = m_folder + "/tgtd.log";
    Leave(m_log);
    if (StartDaemon()) Configure();
}

TgtTarget::~TgtTarget() { Stop(); }

// With portalPort 0 each attempt picks a free portal port; Restart passes the old one, which is
// then kept through all attempts. The control port is drawn anew each time. True means that the
// daemon runs and serves exactly the portal asked for.
bool TgtTarget::StartDaemon(int portalPort) {
    std::random_device seed;
    // The process id is mixed in so that tests running side by side draw different control ports
    // even if their seeds were equal.
    std::mt19937 rng(seed() ^ uint32_t(::getpid()));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // The control port only names the control socket; it must be one no other
        // daemon uses. The portal port is a TCP port free on the loopback address.
        int control = 0;
        for (int tries = 0; tries < 100 && control == 0; ++tries) {
            // The remainder lies in 0 to 21999, so the port lies in 10000 to 31999.
            const int c = 10000 + int(rng() % 22000);  // tgtd takes no more than 32767
            if (!Exists(ControlSocket(c)) && !Exists(ControlSocket(c) + ".lock")) control = c;
        }
        const int port = portalPort != 0 ? portalPort : FreeLoopbackPort();
        if (control == 0 || port == 0) continue;
        // Truncated for each attempt, because the text searched below must come from this daemon
        // and not from an earlier one.
        const int log = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log < 0) return Fail("cannot make " + m_log), false;
        // -f keeps tgtd in the foreground, so the forked pid stays the daemon's own; waitpid, kill
        // and the comparison with the lock holder depend on that.
        const std::vector<std::string> args = {"-f", "-C", std::to_string(control), "--iscsi",
                                               "portal=127.0.0.1:" + std::to_string(port)};
        std::vector<char*> argv = Argv(m_tgtd, args);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(log);
            return Fail(std::string("fork: ") + std::strerror(errno)), false;
        }
        if (pid == 0) {
            // The daemon goes with the test process, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no signal will come any more; the
            // changed parent id shows it, and the child leaves by itself.
            if (::getppid() != parent) ::_exit(1);
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execv(m_tgtd.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(log);
        m_pid = pid;
        m_controlPort = control;
        m_port = port;
        // Up when the control socket answers; ours only when the one portal it serves is
        // the one asked for (a daemon that could not bind it falls back to the default
        // portals, and must not stay up).
        const int64_t end = NowMs() + kStartMs;
        bool exited = false, up = false, held = false;
        std::string portals;
        while (NowMs() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                break;
            }
            // The control socket is ours only while our daemon holds its lock.
            held = held || LockHolder(ControlSocket(control) + ".lock") == pid;
            if (held && Exists(ControlSocket(control))) {
                // A successful answer shows that the daemon takes commands; after a failure the
                // loop asks again 20 ms later, until the deadline.
                const ProgramRun r = RunProgram(
                    m_tgtadm, {"-C", std::to_string(control), "--lld", "iscsi", "--op", "show", "--mode", "portal"},
                    kAdminMs);
                if (r.exitCode == 0) {
                    portals = r.output;
                    up = true;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string wanted = "Portal: 127.0.0.1:" + std::to_string(port) + ",1\n";
        if (up && portals == wanted) {
            for (const std::string& f : ControlFiles()) Leave(f);
            return true;
        }
        // The daemon is killed and reaped before its socket and lock file go, so it cannot still
        // be using them.
        if (!exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Only files our daemon held go; another daemon's stay.
        if (held) {
            ::unlink(ControlSocket(control).c_str());
            ::unlink((ControlSocket(control) + ".lock").c_str());
        }
        m_pid = -1;
        const std::string text = ReadFile(m_log);
        // Another daemon took the port or the control socket in between: try others.
        if (text.find("another tgtd") != std::string::npos || text.find("unable to bind") != std::string::npos ||
            (up && portals != wanted))
            continue;
        // Other ports would not cure this kind of failure, so it is reported at once with the
        // daemon's log.
        return Fail(exited ? "tgtd exited at start: " + text : "tgtd did not come up within 10 s: " + text), false;
    }
    m_unavailable = "no free control and portal ports for tgtd on 127.0.0.1 after " + std::to_string(kAttempts) +
                    " attempts";
    return false;
}

// Runs one tgtadm command against our daemon, picked by its control port. `output` is filled in on
// failure as well, and the failure message carries the full command line.
bool TgtTarget::Admin(const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> all = {"-C", std::to_string(m_controlPort), "--lld", "iscsi"};
    all.insert(all.end(), args.begin(), args.end());
    const ProgramRun r = RunProgram(m_tgtadm, all, kAdminMs);
    if (output) *output = r.output;
    if (r.exitCode == 0) return true;
    std::string line = "tgtadm";
    for (const std::string& a : all) line += " " + a;
    Fail(line + (r.timedOut ? ": timed out" : ": " + r.output));
    return false;
}

// The target has to exist before units can be added to it, and the bind that admits initiators
// from the loopback address comes last, so that none finds a half-built set of units.
bool TgtTarget::Configure() {
    m_iqn = "iqn.2026-01.varnhold.test:tgt" + std::to_string(m_port);
    if (!Admin({"--op", "new", "--mode", "target", "--tid", "1", "-T", m_iqn})) return false;
    for (size_t i = 0; i < m_options.tapeSizesMb.size(); ++i) {
        // Tapes start at LUN 1, since tgt keeps LUN 0 for its own controller: tape index 0 is LUN
        // 1, index 1 is LUN 2.
        const std::string lun = std::to_string(i + 1);
        if (!Admin({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", lun, "--device-type", "tape",
                    "--bstype", "ssc", "-b", m_images[i]}) ||
            !Admin({"--op", "update", "--mode", "logicalunit", "--tid", "1", "--lun", lun, "--params",
                    "scsi_sn=" + TapeSerial(i)}))
            return false;
    }
    return Admin({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", std::to_string(DiskLun()), "-b",
                  m_images.back()}) &&
           Admin({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "127.0.0.1"});
}

// Ends the daemon without any shutdown request, as a crash would. The images, the log and the
// janitor stay for Restart; the control files are removed here because a killed daemon cannot do
// it.
void TgtTarget::Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    for (const std::string& f : ControlFiles()) ::unlink(f.c_str());
}

bool TgtTarget::Restart() {
    if (m_pid > 0) return Fail("Restart: the daemon is still running"), false;
    // The portal port of a killed daemon may linger a moment in the kernel's hands.
    const int64_t end = NowMs() + kStartMs;
    while (!StartDaemon(m_port)) {
        if (NowMs() >= end) return Fail("tgtd could not be started again on port " + std::to_string(m_port)), false;
        // A failed round is not final, so its messages are cleared before the next; otherwise they
        // would outlast a later success.
        m_failure.clear();
        m_unavailable.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The new daemon knows no targets. The target name derives from the unchanged port, so the
    // same name and units come back.
    return Configure();
}

StartedProgram::StartedProgram(const std::string& path, const std::vector<std::string>& args) {
    int out[2];
    // Standard output and error share this pipe. O_CLOEXEC closes the original ends at exec, while
    // the dup2 copies stay open; with the parent's write end closed too, the reader sees end of
    // file once the program and its heirs have let go.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    // A program that cannot be executed still counts as started and shows up as exit code 127; a
    // failed pipe or fork leaves no pid, and Finish then reports that nothing started.
    std::vector<char*> argv = Argv(path, args);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    m_pid = pid;
    m_out = out[0];
}

StartedProgram::~StartedProgram() {
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) ::close(m_out);
}

bool StartedProgram::Ended() {
    if (m_pid <= 0 || m_reaped) return true;
    // The status is kept in m_status, since a process can be reaped just once and Finish needs it
    // later.
    if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_reaped = true;
    return m_reaped;
}

// Reads the output to its end before waiting for the exit; waiting first could hang on a program
// blocked on a full pipe. A program that overruns the time is killed, and the output read so far
// is returned.
ProgramRun StartedProgram::Finish(int timeoutMs) {
    ProgramRun run;
    if (m_pid <= 0) return run;
    run.started = true;
    const int64_t end = NowMs() + timeoutMs;
    while (m_out >= 0) {
        const int64_t left = end - NowMs();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd p{m_out, POLLIN, 0};
        const int n = ::poll(&p, 1, int(left));
        if (n < 0 && errno == EINTR) continue;
        // A timeout or an error of poll goes back to the deadline check at the top, which decides
        // whether to stop.
        if (n <= 0) continue;
        char buf[4096];
        const ssize_t got = ::read(m_out, buf, sizeof buf);
        if (got <= 0) break;
        m_output.append(buf, size_t(got));
    }
    run.output = m_output;
    // The exit gets the time left plus one second: with a limit of 10000 ms and the output closed
    // at 9900 ms, Reap waits up to 1100 ms.
    if (!m_reaped && (run.timedOut || !Reap(m_pid, int(std::max<int64_t>(end - NowMs(), 0)) + 1000, &m_status))) {
        run.timedOut = true;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
    // Keeps the destructor from signalling a pid that the system may have given to another process
    // by then.
    m_reaped = true;
    // Death by a signal or a timeout leaves exitCode at its initial value.
    if (!run.timedOut && WIFEXITED(m_status)) run.exitCode = WEXITSTATUS(m_status);
    return run;
}

// Lets a test act while the program is still writing, hence the short 2 ms pause. A file that does
// not exist yet is waited for like one that is too short.
bool WaitForFileSize(const std::string& path, long long bytes, StartedProgram& program, int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    for (;;) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && (long long)st.st_size >= bytes) return true;
        if (program.Ended() || NowMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Removes the files after the daemon has gone and dismisses the janitor last, so that it still
// covers a death in the middle. The pid and the pipe are set to -1, which makes a repeated call
// skip those parts.
void TgtTarget::Stop() {
    if (m_pid > 0) {
        // Asked first, so that the daemon closes its sessions; killed when it does not go.
        // The daemon shuts down only once it serves no target.
        const std::string control = std::to_string(m_controlPort);
        RunProgram(m_tgtadm, {"-C", control, "--lld", "iscsi", "--op", "delete", "--force", "--mode", "target",
                              "--tid", "1"},
                   kAdminMs);
        RunProgram(m_tgtadm, {"-C", control, "--op", "delete", "--mode", "system"}, kAdminMs);
        if (!Reap(m_pid, kStopMs)) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    if (m_controlPort > 0)
        for (const std::string& f : ControlFiles()) ::unlink(f.c_str());
    for (const std::string& image : m_images) ::unlink(image.c_str());
    if (!m_log.empty()) ::unlink(m_log.c_str());
    if (m_janitorPipe >= 0) {
        // Everything is gone: the janitor has nothing left to do.
        const char done[] = "\n";
        (void)!::write(m_janitorPipe, done, 1);
        ::close(m_janitorPipe);
        m_janitorPipe = -1;
        ::waitpid(m_janitor, nullptr, 0);
        m_janitor = -1;
    }
}

void TgtTarget::StartJanitor() {
    int p[2];
    // O_CLOEXEC keeps the write end out of the programs started later. If the daemon inherited it,
    // the pipe would stay open after the test process died, and the janitor would not notice.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(p[0]);
        ::close(p[1]);
        return;
    }
    if (pid == 0) {
        // The janitor: collects the paths it is told, one a line, until the test process
        // closes the pipe. An empty line first means the fixture cleaned up itself; the
        // pipe closed without it means the test process died, and the files go now (its
        // daemon died with it by the parent-death signal).
        // Only the read end stays open: a janitor must not hold another fixture's pipe.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != p[0]) ::close(fd);
        std::string text;
        char buf[4096];
        ssize_t n;
        // A lone newline is the farewell when no path was announced; after a path, the farewell
        // follows that line's own newline and makes two in a row.
        auto done = [&] { return text == "\n" || text.find("\n\n") != std::string::npos; };
        while (!done() && (n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
        if (done()) ::_exit(0);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            // A last line without its newline was cut off in the middle, so it is dropped rather
            // than unlinked as a wrong path.
            if (end == std::string::npos) break;
            ::unlink(text.substr(at, end - at).c_str());
            at = end + 1;
        }
        ::_exit(0);
    }
    ::close(p[0]);
    m_janitorPipe = p[1];
    m_janitor = pid;
}

void TgtTarget::Leave(const std::string& path) {
    if (m_janitorPipe < 0) return;
    // The newline ends the entry, so a path must not contain one.
    const std::string line = path + "\n";
    (void)!::write(m_janitorPipe, line.data(), line.size());
}

std::vector<std::string> TgtTarget::ControlFiles() const {
    // Built from the current control port, so after a restart these are the new daemon's files.
    return {ControlSocket(m_controlPort), ControlSocket(m_controlPort) + ".lock"};
}

std::string TgtTarget::TapePath(size_t index) const {
    return "iscsi://127.0.0.1:" + std::to_string(m_port) + "/" + m_iqn + "/" + std::to_string(index + 1);
}

std::string TgtTarget::DiskPath() const {
    return "iscsi://127.0.0.1:" + std::to_string(m_port) + "/" + m_iqn + "/" + std::to_string(DiskLun());
}

std::string TgtTarget::TapeSerial(size_t index) const {
    // The same text is given to the unit as scsi_sn in Configure, so a drive reports what this
    // returns: prefix "AB" and index 0 give "AB1".
    return m_options.serialPrefix + std::to_string(index + 1);
}

}  // namespace test
}  // namespace vh
