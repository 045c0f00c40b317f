#pragma once
// Fault injection of the file-system access library.
//
// Tests make the library's operations fail for real, per operation and per path, so that
// the error paths of its callers run against the same code as production. Nothing here
// is active unless a test sets it up; with no fault and no crash armed every check is a
// single relaxed atomic load.
//
// 1. Faults (InjectFault): a fault matches calls of one operation (or of every operation,
//    FsOp::Any) whose path contains `pathPart` (or ends with it, with `pathEnds`; an empty
//    `pathPart` matches every path; operations on an open file match on the path it was
//    opened with). The first `skip`
//    matching calls pass; the next `times` matching calls (-1: all of them) get the fault:
//      - FsFaultKind::Fail     the call fails with errno `errNo` and does nothing
//                              (a failed open, ENOSPC on a write, EIO on a read, ...).
//      - FsFaultKind::ErrorAt  read or write: the bytes in front of file offset `atByte`
//                              are transferred, then the call fails with `errNo`; a call
//                              that starts at or after `atByte` transfers nothing.
//      - FsFaultKind::ShortAt  read or write: as ErrorAt, but the call succeeds with the
//                              short count (a device that accepted only part of a write).
//      - FsFaultKind::Kill     the process is killed with SIGKILL when the call is
//                              reached, before it does anything, as a job that dies at
//                              that point would be. With `atByte` set only a read or
//                              write whose transfer holds that byte matches (one call
//                              per file, so `skip` counts files). Crash tests run it in
//                              a child process.
//      - FsFaultKind::Stop     the process stops itself (SIGSTOP) when the call is
//                              reached, before it does anything; once continued
//                              (SIGCONT) the call goes on without a fault. Race
//                              tests hold a child at one point of its run this way
//                              (its parent sees the stop through waitpid WUNTRACED).
//                              `atByte` works as for Kill.
//      - FsFaultKind::Delay    read: a read that does not start where the last read of
//                              the same path ended waits `delayUs` microseconds, then
//                              goes on without a fault; reads that continue a path
//                              in order do not wait. This models storage that costs a
//                              fixed time per random request and serves requests in
//                              parallel (a disk array, network storage), so that a
//                              benchmark can show what reading ahead in parallel buys
//                              on a machine whose own disk hides it. Every matching
//                              read counts toward `skip` and `times`; only the ones
//                              that wait count as hits.
//    Calls that do not reach `atByte` do not count as hits.
//
// 2. Crash (ArmCrash): simulates the machine going down in the middle of a run. Bytes
//    written through the library (to paths containing `pathPart`) are counted from the
//    arming on; the write that would take the count past `cutAt` lands only its bytes up
//    to the cut (rounded down to a multiple of `granularity` in file offsets, to model a
//    device that writes whole sectors atomically) and fails with EIO. From then on the
//    machine is down: every operation that would change storage (write, flush, delete,
//    change mode, truncate, an open that creates or truncates) fails with EIO and changes nothing,
//    for every path, until ResetCrash. Reads keep working, so the test can tear its
//    objects down; after ResetCrash it "reboots" and opens the files again.
//
// 3. Counters: WrittenBytes counts every byte written through the library since the last
//    ResetWrittenBytes, so a test can measure a scenario once and then cut it at every
//    byte (or at chosen bytes) of its run.
#include <cstdint>
#include <string>

namespace vh {
namespace fs {

enum class FsOp {
    Any,
    Open,
    Close,
    Read,
    Write,
    Seek,
    Flush,
    Size,
    Exists,
    Delete,
    Stat,
    ChangeMode,
    Truncate,
    Lock,   // record locks taken through CFSRecordLocks and data-server file locks
    // Folder, space and walk operations (FSPathOps.cpp).
    CheckPath,
    Space,
    CreateFolder,
    DeleteFolder,
    Rename,
    Walk,
    SyncFolder,  // the names in a folder made durable (CFSInterface::SyncFolder, SyncFolderAt)
    // Remote (cloud) file library (RemoteFile.h); its opens, closes, deletes and renames
    // of objects match Open, Close, Delete and Rename.
    RemoteRoot,     // GetRootFolderForRemoteHost (path: the host path)
    RemoteConnect,  // GetRemoteFileInstance (path: the root folder)
    RemoteList,     // GetFileList (path: the folder listed)
    // A named step of a program that works on storage (ReachPoint; path: the step's
    // name), so that a crash test can kill it between two of its operations.
    Point,
};

enum class FsFaultKind { Fail, ErrorAt, ShortAt, Kill, Stop, Delay };

struct FsFault {
    FsOp op = FsOp::Any;
    std::string pathPart;        // substring of the path; empty = every path
    bool pathEnds = false;       // pathPart must end the path ("a.idx" but not "a.idx.change")
    unsigned skip = 0;           // matching calls that pass first
    int times = 1;               // calls that get the fault; -1 = every later one
    FsFaultKind kind = FsFaultKind::Fail;
    int errNo = 5;               // EIO
    int64_t atByte = -1;         // file offset for ErrorAt and ShortAt (and Kill, when set)
    int method = -1;             // Rename: only calls with this method; Delete: with this option; -1 = any
    uint32_t delayUs = 0;        // Delay: the wait of a read out of order
};

// Adds a fault; returns its id.
int InjectFault(const FsFault& fault);
// Number of calls that got the fault so far.
unsigned FaultHits(int id);
void RemoveFault(int id);
void ClearFaults();

void ArmCrash(uint64_t cutAt, const std::string& pathPart = std::string(), unsigned granularity = 1);
bool HasCrashed();
// Disarms the crash and brings the machine back up.
void ResetCrash();

// Reports that the caller has reached its step `name`: a Kill (or Stop) fault on
// FsOp::Point whose pathPart matches the name kills (stops) the process here; other
// faults do nothing. The call log records the step (FsOp::Point, path: the name).
void ReachPoint(const std::string& name);
// A test's own hand at the named steps: `hook` (nullptr: none) is called with the name of
// every step ReachPoint reports, before any fault of it, so that a test can act at that
// moment of a run (take what is on disk then, as a power cut there would leave it).
using PointHook = void (*)(const std::string& name);
void SetPointHook(PointHook hook);

uint64_t WrittenBytes();
void ResetWrittenBytes();

// Whether Flush reaches the disk (fsync). Crash tests that run a scenario hundreds of
// times switch it off: their crash is simulated, so the real sync only costs time. On by
// default.
void SetSyncToDisk(bool on);
bool SyncToDisk();

// Clears faults, the crash and the counters, and switches the sync back on.
void ResetAll();

namespace detail {
// Used by the library itself.

// Result of consulting the fault table for one call.
struct FaultDecision {
    bool fail = false;       // fail the call with errNo (for ErrorAt/ShortAt: after `limit` bytes)
    bool shortOk = false;    // ShortAt: succeed with the short count
    int errNo = 0;
    int64_t limit = -1;      // bytes the call may transfer; -1 = all
};

bool Active();  // any fault or crash armed
// `offset` and `length` describe the transfer of a read or write (-1 / 0 otherwise);
// `method` is the rename method or delete option of the call (-1 otherwise).
FaultDecision Check(FsOp op, const std::string& path, int64_t offset = -1, uint64_t length = 0, int method = -1);
// Writes: returns how many of `length` bytes at `offset` may land; sets `crashNow` when
// this write brings the machine down. Also counts the bytes.
uint64_t AdmitWrite(const std::string& path, int64_t offset, uint64_t length, bool& crashNow);
// True while the machine is down (operations that change storage fail with EIO).
bool Down();
void CountWritten(uint64_t n);
}  // namespace detail

}  // namespace fs
}  // namespace vh
