#pragma once
// A tgt iSCSI target of the test's own on the loopback address: its own tgtd in the
// foreground, with a control port and a portal port chosen free (never the defaults),
// one target with tape LUNs (tape images made by tgtimg, served by the tape backing
// store) and one small disk LUN, bound to the loopback initiator. The destructor asks
// the daemon to shut down on its control port, kills it by pid when it has not gone
// within a bounded wait (a foreground tgtd may ignore SIGTERM), and deletes its images,
// its log and its control-socket files. A daemon whose test process dies is killed by
// the kernel (parent-death signal), and a janitor process deletes the files.
//
// Programs are taken only from the system's directories (kSystemDirs), never through a
// shell, each argument its own word.
//
// When tgtd cannot be started for a reason of the machine (not root, tgt not installed,
// no free port) the target is "unavailable" with one message naming the cause; tests
// skip on it (TGT_SKIP_UNLESS_AVAILABLE). Any other failure is a test failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vh {
namespace test {

// Where the tgt programs are looked for.
extern const char* const kSystemDirs[];

// The full path of `program` in kSystemDirs; empty when none is executable there.
std::string FindSystemProgram(const std::string& program);

struct ProgramRun {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;   // -1 when it did not exit normally
    std::string output;  // standard output and error together
};

// Runs a program (full path) with `args` (not counting argv[0]) and waits at most
// `timeoutMs` for it; a program still running then is killed.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args, int timeoutMs);

// A program started and left running (its standard output and error into one pipe),
// for a test that acts on the world while it runs (stops it, kills its target) and then
// collects its run with Finish. A program still running at destruction is killed.
class StartedProgram {
public:
    StartedProgram(const std::string& path, const std::vector<std::string>& args);
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;

    int Pid() const { return m_pid; }
    // Whether the program has ended (it is reaped then; Finish still gives its run).
    bool Ended();
    // Waits at most `timeoutMs` for the program to end (then killed) and gives its run.
    ProgramRun Finish(int timeoutMs);

private:
    int m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    int m_status = 0;
    std::string m_output;
};

// Waits until the file at `path` is at least `bytes` long, or `program` ended, or
// `timeoutMs` passed; true for the first.
bool WaitForFileSize(const std::string& path, long long bytes, StartedProgram& program, int timeoutMs);

class TgtTarget {
public:
    struct Options {
        // Tape LUNs 1..n, each with the size of its medium in megabytes (tgtimg's unit)
        // and the serial number it reports.
        std::vector<int> tapeSizesMb{64};
        std::string serialPrefix = "VHTGT";
        std::string tapeType = "data";  // tgtimg's medium type: data, clean or WORM
        int diskSizeMb = 1;  // the disk LUN comes after the tapes
    };

    // Makes the images in `folder` (made when absent) and starts the daemon.
    explicit TgtTarget(const std::string& folder);
    TgtTarget(const std::string& folder, const Options& options);
    ~TgtTarget();
    TgtTarget(const TgtTarget&) = delete;
    TgtTarget& operator=(const TgtTarget&) = delete;

    // Running and configured.
    bool ok() const { return m_pid > 0 && m_failure.empty() && m_unavailable.empty(); }
    // The machine cannot run tgtd: the cause; empty otherwise.
    const std::string& unavailable() const { return m_unavailable; }
    // Anything else that went wrong; empty when nothing did.
    const std::string& failure() const { return m_failure; }

    std::string TargetName() const { return m_iqn; }
    int Port() const { return m_port; }
    int ControlPort() const { return m_controlPort; }
    int Pid() const { return m_pid; }
    // Device paths for the SCSI library.
    std::string TapePath(size_t index = 0) const;
    std::string DiskPath() const;
    int DiskLun() const { return int(m_options.tapeSizesMb.size()) + 1; }
    std::string TapeSerial(size_t index = 0) const;
    const std::vector<std::string>& Images() const { return m_images; }
    std::vector<std::string> ControlFiles() const;

    // tgtadm on this daemon's control port with `args`; false with the output on error.
    bool Admin(const std::vector<std::string>& args, std::string* output = nullptr);
    // Stops the daemon and deletes its files (the destructor does it too).
    void Stop();
    // Kills the daemon by its pid with SIGKILL, as a crash ends it: no goodbye on its
    // connections; its images stay.
    void Kill();
    // A new daemon after Kill, on the same portal port and images, with the same target
    // and LUNs: the same device paths reach the same tapes. False (failure() says why)
    // when it does not come up.
    bool Restart();

private:
    // `portalPort` 0: a free one.
    bool StartDaemon(int portalPort = 0);
    // A child process that deletes the files it was told of when the test process dies
    // before it could (a crash); it does nothing when Stop ran.
    void StartJanitor();
    void Leave(const std::string& path);
    bool Configure();
    void Fail(const std::string& why) {
        if (m_failure.empty()) m_failure = why;
    }

    const std::string m_folder;
    const Options m_options;
    std::string m_tgtd, m_tgtadm, m_tgtimg;
    std::string m_iqn;
    std::vector<std::string> m_images;
    std::string m_log;
    int m_pid = -1;
    int m_port = 0;
    int m_controlPort = 0;
    int m_janitor = -1;
    int m_janitorPipe = -1;
    std::string m_unavailable, m_failure;
};

// In a test body: skips when the machine cannot run tgtd, fails on any other failure.
#define TGT_SKIP_UNLESS_AVAILABLE(target)                                                   \
    do {                                                                                     \
        if (!(target).unavailable().empty()) GTEST_SKIP() << (target).unavailable();         \
        ASSERT_TRUE((target).ok()) << "tgt target: " << (target).failure();                  \
    } while (0)

}  // namespace test
}  // namespace vh
