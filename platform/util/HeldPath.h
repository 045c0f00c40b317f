#pragma once
// Reaching a folder by its path without handing a name to another user: the path is
// walked one component at a time, each folder held open before the next is looked up,
// so that what is opened at the end is a folder the walk saw on its way and not one a
// rename swapped in between two system calls.
//
// A link on the way is followed only when another user cannot have planted it: a link
// that a user other than the running one (or root) owns, or one lying in a folder that
// another user owns or may write (save a sticky folder of the running user's or root's,
// where no one else may move the link), is refused, naming it. The kernel keeps a narrower
// rule for sticky folders when it is switched on; the walk keeps its own, whatever the
// machine's settings.
//
// A folder on the way that lies in a folder others may write (as the folders a restore
// makes in /tmp) must be the running user's (or root's) and closed to others, sticky
// folders aside: one that another user made first, or may fill, is refused. With
// WalkRule::kOwnWay every folder passed through (the last aside, which the caller
// judges) must be so, wherever it lies.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vh {

// True when users other than the one running (its effective user and group) may write
// into the file or folder `st` describes: write for others, or for a group that is not
// the running one's.
bool OthersMayWrite(const struct stat& st);

// Why the folder `st` describes (reached as `path`) is not the running user's alone:
// "" when it is owned by the running user and no one else may write it, else a text
// that begins with `path` and names its owner or mode ("P belongs to another user
// (user N)", "P may be written by other users (mode 0777)").
std::string ForeignFolderText(const std::string& path, const struct stat& st);

// Opens the folder `path` as above. `createMissing`: a missing folder on the way (the
// last included) is made with mode 0755, as `mkdir -p` makes them. The last folder is
// opened with `flags` (O_RDONLY, or O_PATH for a handle that only places and compares)
// and O_DIRECTORY | O_CLOEXEC; the folders on the way are held with O_PATH. -1 with
// `why` on failure.
enum class WalkRule {
    kLinks,   // links and the folders in folders others may write, as above
    kOwnWay,  // and no folder passed through that another user owns or may write (sticky ones aside)
};
int OpenFolderByWalk(const std::string& path, bool createMissing, int flags, std::string& why,
                     WalkRule rule = WalkRule::kLinks);

}  // namespace vh
