#pragma once
// The sync of a folder: what makes the names made, renamed or removed in it outlive a
// power cut. A removal is undone by a cut until the folder that held the name is synced,
// so a caller that drops its records of a file once the file is gone syncs the folder
// first.
#include <string>

namespace vh {
namespace fs {

// Syncs the folder open as `dirFd` (shown as `path`, the name the call log records and
// faults match). 0, or the errno of the failure. Recorded as a Flush of `path`; an
// injected fault on it fails (or kills) as it does for a file's flush, and with
// SetSyncToDisk(false) it reaches no disk.
int SyncFolder(int dirFd, const std::string& path);

}  // namespace fs
}  // namespace vh
