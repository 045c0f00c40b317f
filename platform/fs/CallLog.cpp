/*
 * Collects file-system calls in one process-wide list while a switch is on. LogCall tests the
 * switch, builds an entry and appends it through Record; the snapshot functions hand out copies.
 * An atomic holds the switch and a mutex guards the list, so the two are independent: switching
 * off keeps what was recorded.
 */
#include "platform/fs/CallLog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace vh {
namespace fs {
namespace {
std::atomic<bool> g_on{false};
std::mutex g_mu;
std::vector<FsCall> g_calls;
}  // namespace

void CallLog::Enable(bool on) { g_on.store(on); }
// Relaxed order is enough, as the list has its own mutex; a call racing with Enable may or may not
// be recorded.
bool CallLog::Enabled() { return g_on.load(std::memory_order_relaxed); }

void CallLog::Clear() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
}

// Returns a copy, so the caller can go through it while other threads go on recording.
std::vector<FsCall> CallLog::Snapshot() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}

std::vector<FsCall> CallLog::Snapshot(FsOp op, const std::string& pathPart) {
    std::vector<FsCall> out;
    std::lock_guard<std::mutex> lk(g_mu);
    for (const FsCall& c : g_calls) {
        // The operation must match exactly, so FsOp::Any is no wildcard here. The path test is a
        // plain substring search: "a/b" also finds "/data/a/b.txt".
        if (c.op == op && (pathPart.empty() || c.path.find(pathPart) != std::string::npos)) out.push_back(c);
    }
    return out;
}

void CallLog::Record(const FsCall& call) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Entries stand in the order in which threads got the lock, and the list grows until Clear.
    g_calls.push_back(call);
}

const char* FsOpName(FsOp op) {
    switch (op) {
        case FsOp::Any: return "Any";
        case FsOp::Open: return "Open";
        case FsOp::Close: return "Close";
        case FsOp::Read: return "Read";
        case FsOp::Write: return "Write";
        case FsOp::Seek: return "Seek";
        case FsOp::Flush: return "Flush";
        case FsOp::Size: return "Size";
        case FsOp::Exists: return "Exists";
        case FsOp::Delete: return "Delete";
        case FsOp::Stat: return "Stat";
        case FsOp::ChangeMode: return "ChangeMode";
        case FsOp::Truncate: return "Truncate";
        case FsOp::Lock: return "Lock";
        case FsOp::CheckPath: return "CheckPath";
        case FsOp::Space: return "Space";
        case FsOp::CreateFolder: return "CreateFolder";
        case FsOp::DeleteFolder: return "DeleteFolder";
        case FsOp::Rename: return "Rename";
        case FsOp::Walk: return "Walk";
        case FsOp::SyncFolder: return "SyncFolder";
        case FsOp::RemoteRoot: return "RemoteRoot";
        case FsOp::RemoteConnect: return "RemoteConnect";
        case FsOp::RemoteList: return "RemoteList";
        case FsOp::Point: return "Point";
    }
    // Reached only for a value outside the listed ones.
    return "?";
}

std::string Describe(const FsCall& call) {
    char buf[160];
    // Only numbers go into the fixed buffer; paths of any length are joined as strings. Mode 420
    // prints as 0644.
    std::snprintf(buf, sizeof buf, " flags 0x%x mode 0%o offset %lld length %llu", static_cast<unsigned>(call.flags),
                  static_cast<unsigned>(call.mode), static_cast<long long>(call.offset),
                  static_cast<unsigned long long>(call.length));
    std::string s = std::string(call.remote ? "Remote " : "") + FsOpName(call.op) + " [" + call.path + "]";
    if (!call.target.empty()) s += " -> [" + call.target + "]";
    return s + buf;
}

namespace detail {
void LogCall(FsOp op, const std::string& path, int flags, int mode, int64_t offset, uint64_t length,
             const std::string& target, bool remote) {
    // Tested before the entry is built, so no strings are copied into it and no lock is taken
    // while the log is off.
    if (!CallLog::Enabled()) return;
    FsCall c;
    c.op = op;
    c.remote = remote;
    c.path = path;
    c.target = target;
    c.flags = flags;
    c.mode = mode;
    c.offset = offset;
    c.length = length;
    CallLog::Record(c);
}
}  // namespace detail

}  // namespace fs
}  // namespace vh
