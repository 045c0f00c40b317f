/*
 * Makes changes to an open folder's names durable: the call is logged, injected faults and the
 * down state are answered, and only then does fsync run.
 */
#include "platform/fs/FolderSync.h"

#include <unistd.h>

#include <cerrno>

#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"

namespace vh {
namespace fs {

int SyncFolder(int dirFd, const std::string& path) {
    detail::LogCall(FsOp::Flush, path);
    const detail::FaultDecision d = detail::Check(FsOp::Flush, path);
    if (d.fail) return d.errNo;
    if (detail::Down()) return EIO;
    if (SyncToDisk() && ::fsync(dirFd) != 0) return errno;
    return 0;
}

}  // namespace fs
}  // namespace vh
