#pragma once
// Call log of the file-system access library: when enabled, every operation made
// through CFSInterface, CFileInterface and the remote file library is recorded with its
// arguments (open flags and mode, file offset and size of each read and write, seek
// offset and whence, delete option, rename method and target, ...), so that tests can
// check what a caller asked of the storage, in which order. Off by default; recording
// costs one relaxed atomic load while off. Safe from any thread.
#include "platform/fs/FaultInjection.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vh {
namespace fs {

struct FsCall {
    FsOp op = FsOp::Any;
    bool remote = false;    // made through the remote file library
    std::string path;       // the path (or the object's path) the call is about
    std::string target;     // rename: the new name; remote connect: the user name
    int flags = 0;          // open flags, seek whence, delete option, rename method, list flags
    int mode = 0;           // open mode, change-mode bits
    int64_t offset = -1;    // read, write: file position; seek: the offset asked; -1 otherwise
    uint64_t length = 0;    // read, write: bytes asked; truncate: the new size; remote open: size
};

class CallLog {
public:
    static void Enable(bool on);
    static bool Enabled();
    static void Clear();
    // The calls recorded since the last Clear, oldest first.
    static std::vector<FsCall> Snapshot();
    // Only the calls of one operation (and, when given, whose path contains `pathPart`).
    static std::vector<FsCall> Snapshot(FsOp op, const std::string& pathPart = std::string());
    static void Record(const FsCall& call);
};

// "Open", "Read", ... for messages.
const char* FsOpName(FsOp op);
// One readable line: "Write [path] offset 128 length 4096".
std::string Describe(const FsCall& call);

namespace detail {
// Records a call when the log is enabled (the library's own shorthand).
void LogCall(FsOp op, const std::string& path, int flags = 0, int mode = 0, int64_t offset = -1,
             uint64_t length = 0, const std::string& target = std::string(), bool remote = false);
}  // namespace detail

}  // namespace fs
}  // namespace vh
