#pragma once
// Reaching a folder by its path without handing a name to another user: the path is
// walked one component at a time, each folder held open before the next is looked up,
// so that what is opened at the end is a folder the walk saw on its way and not one a
// rename swapped in between two system calls.
//
// A link on the way is followed only when another user cannot have planted it: a link
// that another user owns, lying in a folder that users other than the one running may
// write (and that this other user does not own), is refused, naming it. The kernel
// keeps a like rule for sticky folders when it is switched on; the walk keeps it
// itself, whatever the machine's setting, and for a folder without the sticky bit too.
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
int OpenFolderByWalk(const std::string& path, bool createMissing, int flags, std::string& why);

}  // namespace vh
