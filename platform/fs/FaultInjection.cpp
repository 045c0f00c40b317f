/*
 * Decides for each reported file operation whether it runs, fails, is cut short, waits, or ends
 * the process. Tests fill a fault table and a crash state, both guarded by g_mu; Check consults
 * the table before an operation, while AdmitWrite and Down apply the crash. The atomic g_active
 * mirrors whether either is in use, so idle calls skip the mutex. A crash moves from armed to down
 * inside AdmitWrite and stays down until it is reset or armed anew.
 */
#include "platform/fs/FaultInjection.h"

#include "platform/fs/CallLog.h"

#include "platform/base/LoggedOnUser.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace vh {
namespace fs {
namespace {

// Here `seen` counts matching calls up to and including those that pass `skip`, and `hits` is what
// `times` is compared with.
struct FaultEntry {
    FsFault fault;
    unsigned seen = 0;
    unsigned hits = 0;
    std::map<std::string, int64_t> readEnds;   // Delay: where the last read of each path ended
};

// At most one of `armed` and `down` is set: the write that crosses `cutAt` swaps them. `counted`
// holds the bytes landed on matching paths since arming.
struct CrashState {
    bool armed = false;
    bool down = false;
    uint64_t cutAt = 0;
    uint64_t counted = 0;
    std::string pathPart;
    unsigned granularity = 1;
};

std::mutex g_mu;
std::map<int, FaultEntry> g_faults;
int g_nextId = 1;
CrashState g_crash;
std::atomic<bool> g_active{false};
std::atomic<uint64_t> g_written{0};
std::atomic<bool> g_sync{true};

// Call with g_mu held after each change to the table or the crash. A machine that is down must
// keep the flag set, since Down() answers false without it.
void UpdateActive() {
    g_active.store(!g_faults.empty() || g_crash.armed || g_crash.down, std::memory_order_relaxed);
}

// The size test comes first because the subtraction would wrap for a path shorter than `pathPart`.
bool Matches(const FsFault& f, FsOp op, const std::string& path, int method) {
    if (f.op != FsOp::Any && f.op != op) return false;
    if (f.method >= 0 && f.method != method) return false;
    if (f.pathPart.empty()) return true;
    if (f.pathEnds) {
        return path.size() >= f.pathPart.size() &&
               path.compare(path.size() - f.pathPart.size(), f.pathPart.size(), f.pathPart) == 0;
    }
    return path.find(f.pathPart) != std::string::npos;
}

}  // namespace

int InjectFault(const FsFault& fault) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Ids are not reused after a removal, so an old id finds no entry and FaultHits answers 0 for
    // it.
    int id = g_nextId++;
    g_faults[id].fault = fault;
    UpdateActive();
    return id;
}

unsigned FaultHits(int id) {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_faults.find(id);
    return it == g_faults.end() ? 0 : it->second.hits;
}

void RemoveFault(int id) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_faults.erase(id);
    UpdateActive();
}

void ClearFaults() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_faults.clear();
    UpdateActive();
}

void ArmCrash(uint64_t cutAt, const std::string& pathPart, unsigned granularity) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Starting from a fresh state also brings a machine that was down back up and restarts the
    // count.
    g_crash = CrashState();
    g_crash.armed = true;
    g_crash.cutAt = cutAt;
    g_crash.pathPart = pathPart;
    // Zero becomes 1 because AdmitWrite uses the value as a divisor.
    g_crash.granularity = granularity == 0 ? 1 : granularity;
    UpdateActive();
}

bool HasCrashed() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_crash.down;
}

void ResetCrash() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_crash = CrashState();
    UpdateActive();
}

namespace {
std::atomic<PointHook> g_pointHook{nullptr};
}  // namespace

void SetPointHook(PointHook hook) { g_pointHook.store(hook); }

void ReachPoint(const std::string& name) {
    if (PointHook hook = g_pointHook.load(std::memory_order_relaxed)) hook(name);
    // The call log shows the step among the file operations around it.
    detail::LogCall(FsOp::Point, name);
    if (detail::Active()) detail::Check(FsOp::Point, name);
}

uint64_t WrittenBytes() { return g_written.load(); }
void ResetWrittenBytes() { g_written.store(0); }

void SetSyncToDisk(bool on) { g_sync.store(on); }
bool SyncToDisk() { return g_sync.load(); }

// Clears the table and the crash directly under one lock; calling ClearFaults or ResetCrash inside
// it would lock the non-recursive g_mu twice. The point hook stays set.
void ResetAll() {
    g_sync.store(true);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_faults.clear();
        g_crash = CrashState();
        UpdateActive();
    }
    ResetWrittenBytes();
}

namespace detail {

// An armed impersonation fault (LoggedOnUser.h) makes every call consult the table, so
// that it can raise its exception.
bool Active() { return g_active.load(std::memory_order_relaxed) || vh::base::ImpersonationFaultArmed(); }

namespace {

// Whether a read at `offset` waits under a Delay entry; remembers where it ends.
bool ReadWaits(FaultEntry& e, const std::string& path, int64_t offset, uint64_t length) {
    if (offset < 0) return false;
    const auto last = e.readEnds.find(path);
    // The first read of a path has no remembered end and therefore waits. After a read of 100
    // bytes at 0, one at 100 goes straight on and one at 300 waits.
    const bool inOrder = last != e.readEnds.end() && last->second == offset;
    e.readEnds[path] = offset + static_cast<int64_t>(length);
    return !inOrder;
}

// Walks the entries in id order, so the oldest matching one that is neither skipping nor used up
// decides the call. Delays met on the way add up in `waitUs`, even when a later entry then fails
// the call.
FaultDecision CheckTable(FsOp op, const std::string& path, int64_t offset, uint64_t length, int method,
                         uint32_t& waitUs) {
    FaultDecision d;
    std::unique_lock<std::mutex> lk(g_mu);
    for (auto& kv : g_faults) {
        FaultEntry& e = kv.second;
        const FsFault& f = e.fault;
        if (!Matches(f, op, path, method)) continue;
        if (f.kind == FsFaultKind::Delay) {
            // A delay never decides the call: the other entries are still consulted.
            if (op != FsOp::Read) continue;
            if (e.seen < f.skip) {
                ++e.seen;
                continue;
            }
            if (f.times >= 0 && e.hits >= static_cast<unsigned>(f.times)) continue;
            ++e.seen;
            if (ReadWaits(e, path, offset, length)) {
                ++e.hits;
                waitUs += f.delayUs;
            }
            continue;
        }
        if (f.kind == FsFaultKind::ErrorAt || f.kind == FsFaultKind::ShortAt) {
            // Only transfers that reach the byte are affected.
            if (offset < 0 || f.atByte < 0) continue;
            // With `atByte` 100, a read of 20 at 80 ends just before that byte and passes; one of
            // 21 reaches it.
            if (static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(f.atByte)) continue;
        } else if ((f.kind == FsFaultKind::Kill || f.kind == FsFaultKind::Stop) && f.atByte >= 0) {
            // Only the transfer that holds the byte: one call per file.
            if (offset < 0 || offset > f.atByte) continue;
            if (static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(f.atByte)) continue;
        }
        // Reached only after the byte tests, so calls that miss `atByte` use up neither `skip` nor
        // `times`.
        if (e.seen < f.skip) {
            ++e.seen;
            continue;
        }
        if (f.times >= 0 && e.hits >= static_cast<unsigned>(f.times)) continue;
        ++e.seen;
        ++e.hits;
        if (f.kind == FsFaultKind::Kill) ::raise(SIGKILL);
        if (f.kind == FsFaultKind::Stop) {
            // Stopped outside the table's lock, so that the process's other threads go on.
            lk.unlock();
            ::raise(SIGSTOP);
            // The default decision lets the continued call proceed; later entries are not
            // consulted for it. The table may have changed while unlocked, so the loop cannot
            // resume.
            return d;
        }
        d.errNo = f.errNo;
        if (f.kind == FsFaultKind::Fail) {
            d.fail = true;
            d.limit = 0;
        } else {
            // With `atByte` 100, a transfer starting at 80 gets a limit of 20, and one starting at
            // 100 or later gets 0.
            d.limit = f.atByte > offset ? f.atByte - offset : 0;
            d.fail = f.kind == FsFaultKind::ErrorAt;
            d.shortOk = f.kind == FsFaultKind::ShortAt;
        }
        return d;
    }
    return d;
}

}  // namespace

// The pending impersonation fault is raised before the table is consulted, so such a call leaves
// no mark on `skip` or `hits`. An exception escaping a destructor would normally terminate the
// program, hence the exception for Close.
FaultDecision Check(FsOp op, const std::string& path, int64_t offset, uint64_t length, int method) {
    // Not on a close: file objects close from their destructors.
    if (op != FsOp::Close) vh::base::RaisePendingImpersonationFault(path.c_str());
    if (!Active()) return FaultDecision();
    uint32_t waitUs = 0;
    const FaultDecision d = CheckTable(op, path, offset, length, method, waitUs);
    // Waited outside the table's lock, so that reads of other threads wait in parallel.
    if (waitUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
    return d;
}

// Without a crash in play the whole write is admitted and counted. Once the machine is down it
// returns 0 with `crashNow` false, as only the crossing write reports the crash.
uint64_t AdmitWrite(const std::string& path, int64_t offset, uint64_t length, bool& crashNow) {
    crashNow = false;
    if (!Active()) {
        g_written.fetch_add(length);
        return length;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_crash.down) return 0;
    if (!g_crash.armed || (!g_crash.pathPart.empty() && path.find(g_crash.pathPart) == std::string::npos)) {
        g_written.fetch_add(length);
        return length;
    }
    // A write that ends exactly on the cut still lands whole; the next non-empty one brings the
    // machine down.
    if (g_crash.counted + length <= g_crash.cutAt) {
        g_crash.counted += length;
        g_written.fetch_add(length);
        return length;
    }
    uint64_t land = g_crash.cutAt - g_crash.counted;
    if (g_crash.granularity > 1 && offset >= 0) {
        uint64_t end = static_cast<uint64_t>(offset) + land;
        // Rounds the end in the file, not the length. With granularity 512, offset 1000 and 100
        // bytes left, the end 1100 becomes 1024 and 24 bytes land; from offset 1030 the end 1130
        // also becomes 1024, so nothing lands.
        end -= end % g_crash.granularity;
        land = end > static_cast<uint64_t>(offset) ? end - static_cast<uint64_t>(offset) : 0;
    }
    g_crash.counted += land;
    g_written.fetch_add(land);
    g_crash.down = true;
    g_crash.armed = false;
    crashNow = true;
    return land;
}

bool Down() {
    if (!Active()) return false;
    std::lock_guard<std::mutex> lk(g_mu);
    return g_crash.down;
}

void CountWritten(uint64_t n) { g_written.fetch_add(n); }

}  // namespace detail
}  // namespace fs
}  // namespace vh
