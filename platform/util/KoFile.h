#pragma once
// File, path and directory functions of the utility library, over POSIX. Failures are
// errno-class error values (FXErrorUtil::ErrorErrNo) whose text names the operation and
// the path.
#include "platform/util/KoError.h"
#include "platform/util/KoString.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

class CKoFile {
public:
    typedef int64_t offset;  // a signed 64-bit file position

    // The file's status (follows a symbolic link, as stat does).
    static CKoError Stat(const char* path, struct stat* st);
    // Sets the file's times; a null pointer leaves that time unchanged. The creation time
    // cannot be set on this platform and is ignored.
    static CKoError SetTimes(const char* path, const time_t* creationTime, const time_t* accessTime,
                             const time_t* modificationTime);
    static CKoError Chmod(const char* path, mode_t mode);
    // Prepares a path for names beyond the short-path limit of some platforms; paths here
    // need no preparation.
    static CKoError EnableLongNamespace(const char* path);
    static CKoError EnableLongNamespace(const std::string& path) { return EnableLongNamespace(path.c_str()); }
};

class CKoPath {
public:
    // `folder` and `name` joined by one "/".
    static std::string Append(const std::string& folder, const std::string& name);
    // The path without its last element ("/a/b/c" -> "/a/b", "/a" -> "/", "a" -> "").
    static std::string GetParent(const std::string& path);
    // The last element of the path.
    static std::string GetFileName(const std::string& path);
    // Whether something exists at the path (a symbolic link counts, even a dangling one).
    static bool Exists(const char* path);
    // The same, with an error when the test itself fails (anything but "not there").
    static CKoError Exists(const char* path, bool& exists);
    // Whether the path is a folder (following a symbolic link).
    static CKoError IsDirectory(const char* path, bool& isDirectory);
};

// One entry of a folder listing.
struct SKoDirEntry {
    CKoString m_sName;
};

class CKoDirectory {
public:
    // Walk callback: the folder, the entry's name in it, whether the entry is a folder and
    // the caller's context. An error ends the walk and is its result.
    typedef CKoError (*WalkCallback)(const char* folder, const char* name, bool isFolder, void* context);

    CKoDirectory();
    ~CKoDirectory();
    CKoDirectory(const CKoDirectory&) = delete;
    CKoDirectory& operator=(const CKoDirectory&) = delete;

    // Opens a folder listing of the entries whose names match `pattern` ("*" and "?"
    // wildcards); with `filesOnly` the entries that are folders are left out. "." and ".."
    // are never listed.
    CKoError Open(const char* path, const char* pattern, bool filesOnly);
    // The next entry; `end` becomes true (and `entry` is left alone) when there is none.
    CKoError GetEntry(SKoDirEntry& entry, bool& end);
    void Close();

    // Walks the tree below `path`: the callback gets each entry once, a folder before what
    // it holds. `depth` is the number of levels visited (1: the folder's own entries; a
    // negative depth: the whole tree). A symbolic link to a folder is walked into only with
    // `followLinks`; otherwise it is reported as an entry that is not a folder.
    static CKoError Walk(const char* path, void* context, int depth, bool followLinks, WalkCallback callback);

private:
    struct Impl;
    Impl* m_pImpl;
};

namespace vh {
namespace util {

// Test switch of the file functions above: makes CKoFile::Stat, SetTimes or Chmod fail
// with `errNo` for every path that contains `pathPart` (an empty part matches all), so
// that their callers' error paths run even where the process may change any file.
enum class KoFileOp { Stat, SetTimes, Chmod };
void SetKoFileFault(KoFileOp op, const std::string& pathPart, int errNo);
void ClearKoFileFaults();

// Makes a folder afresh that only this user can enter, under $TMPDIR (when it is an
// absolute path) or /tmp, named `prefix` with a unique ending, for lists a process must
// not leave where others can plant a link or read them. Returns its path; on a failure an
// empty string, with `why` naming the parent folder and the cause.
std::string MakePrivateFolder(const std::string& prefix, std::string* why);

}  // namespace util
}  // namespace vh
