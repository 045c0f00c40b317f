#pragma once
// Copy of one regular file over another, shared by the rename by copy (FSRename.cpp)
// and the remote file library's rename: the bytes go to a hidden file named
// `hiddenPrefix` + six random characters in the target's folder, which is synced (when
// the library syncs at all) and then renamed over the target, so that the target is
// always either its old self or the whole copy. `mode` gives the copy's permission bits;
// -1 keeps those of the source. The source is left in place. Returns 0 or an errno.
#include <string>

namespace vh {
namespace fs {
int CopyFileOver(const std::string& from, const std::string& to, const char* hiddenPrefix, int mode);
}  // namespace fs
}  // namespace vh
