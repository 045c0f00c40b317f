#pragma once
// File-system access library: one abstraction over local, network and cloud storage.
//
//   CFSInterface    path operations on a mount path (exists, delete, status, change mode)
//   CFileInterface  one open file (open, read, write, seek, flush, size, close, descriptor)
//
// Both are made from the mount path's CFSInitParams through the static factories and
// belong to their caller. Every operation that can fail returns a CKoError: errno-class
// errors carrying the C library's errno and a text that names the path.
//
// This stand-in reaches every kind of storage through POSIX calls on local paths: a
// "cloud" mount path is a local folder (its files also count the bytes moved, as the
// cloud transfer counters), a data server is a local path reached through
// CDataServerFile (which brings its own lock), and paths configured as appliance or
// Sorrel-platform paths get their classes too (SorrelFS.h, HPStoreOnceFile.h).
//
// Every operation consults the fault table of FaultInjection.h, so tests can make any of
// them fail for a path, cut writes short, or simulate a crash at a chosen byte.
//
// Meant to grow: the media layers add space queries, walks, renames and folder
// operations as further members of the same two classes.
#include "platform/fs/FSInitParams.h"
#include "platform/util/KoError.h"

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

// Open flags: the platform's POSIX flags (O_RDONLY, O_RDWR, O_CREAT, O_TRUNC,
// O_LARGEFILE, ...) plus the library's own flags in bits 24..27, whose meaning belongs to
// the cloud and hot-tier back ends. The local stand-in accepts and strips them.
enum : int {
    FSOPEN_CLOUD = 0x1000000,           // the file lies on cloud storage
    FSOPEN_CLOUD_READ_DIRECT = 0x2000000,  // read-only open flag of the cloud back end
    FSOPEN_CLOUD_READ_META = 0x4000000,    // read-only open flag of the cloud back end (index files)
    FSOPEN_HOT_TIER = 0x8000000,        // hot-tier file
    FSOPEN_LIBRARY_FLAGS = 0x0F000000,
};

// Delete option and rename methods of CFSInterface.
enum : int {
    FSDELETE_DURABLE = 8,    // the removal is synced to stable storage before success
    FSRENAME_IN_PLACE = 2,   // one rename of the name, within one file system
    FSRENAME_BY_COPY = 4,    // copy to the target's folder, then replace the target and
                             // remove the source: also across file systems
};

class CFileInterface {
public:
    // A new file object for the parameters (owned by the caller): a CDataServerFile for a
    // data server, a CHPStoreOnceFile on a configured appliance path, else a plain file.
    static CFileInterface* GetFileInterfaceInstance(const CFSInitParams& params);

    explicit CFileInterface(const CFSInitParams& params);
    virtual ~CFileInterface();
    CFileInterface(const CFileInterface&) = delete;
    CFileInterface& operator=(const CFileInterface&) = delete;

    // Opens `path` (a file already open in this object is closed first). `flags` are POSIX
    // open flags with the library flags above; `mode` the permission bits of a created
    // file; `option` is reserved (0). Only a regular file is opened (OpenRegularFile).
    virtual CKoError Open(const char* path, int flags, int mode, int option);
    virtual CKoError Close();
    // Reads up to `length` bytes at the file position; `bytesRead` is 0 at the end.
    virtual CKoError Read(void* buffer, unsigned int length, unsigned int& bytesRead);
    // Writes `length` bytes at the file position; `bytesWritten` tells how many landed
    // (fewer only together with an error, or when the device accepted only part).
    virtual CKoError Write(const void* buffer, unsigned int length, unsigned int& bytesWritten);
    // whence 0 (start), 1 (current) or 2 (end); `newPos` receives the new position.
    virtual CKoError Seek(int64_t offset, int whence, int64_t* newPos = nullptr);
    // Written data to stable storage.
    virtual CKoError Flush();
    virtual CKoError GetSize(uint64_t& size);
    // Cuts the file to `size` bytes (or extends it with zeros).
    virtual CKoError SetSize(uint64_t size);

    // The operating-system descriptor, -1 when no file is open.
    int GetFD() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    const std::string& GetPath() const { return m_sPath; }
    CFSInitParams GetInitParams() const { return m_params; }

    // Cloud transfer counters: megabytes read from and written to cloud storage through
    // this object (only files on cloud file systems count).
    int GetDownloadedMB() const { return static_cast<int>(m_ullDownloaded >> 20); }
    int GetUploadedMB() const { return static_cast<int>(m_ullUploaded >> 20); }
    void ResetDownloadedMB() { m_ullDownloaded = 0; }
    void ResetUploadedMB() { m_ullUploaded = 0; }

protected:
    CFSInitParams m_params;
    std::string m_sPath;
    int m_fd = -1;
    uint64_t m_ullDownloaded = 0;
    uint64_t m_ullUploaded = 0;
};

namespace vh {
namespace fs {

// Opens `path` only when it is a regular file, for reading or for writing alike. The
// media hold nothing but regular files, and a name in a volume folder or the working
// directory may have been replaced: a symbolic link would redirect a write onto another
// file, a FIFO would block the open or the read for ever, a device or folder would be
// read as data. So the last component is never followed (O_NOFOLLOW), the open does not
// block (O_NONBLOCK, cleared again unless the caller asked for it), and the opened
// object must be a regular file (fstat). O_CLOEXEC is always added.
// Returns the descriptor, or -1 with errno set (ELOOP for a symbolic link, EISDIR for a
// folder, EINVAL for a FIFO, device or socket, else the open's own) and, when `why` is
// given, the reason as text ("it is a FIFO, not a regular file", or the error's text).
int OpenRegularFile(const char* path, int flags, mode_t mode, std::string* why = nullptr);

// CFSInterface::SyncFolder for a folder already held open (`fd`, any open mode; `path`
// only names it in the call log and in errors): callers that made the folder's entries
// through a held descriptor sync the very folder they made them in.
CKoError SyncFolderAt(int fd, const std::string& path);

// Overwrites the whole buffer of a text that held a secret with zero bytes (what an
// earlier, longer value left beyond the size included), then empties it (FSPassword.cpp).
void WipeSecret(std::string& secret);

}  // namespace fs
}  // namespace vh

class CFSInterface {
public:
    // A new path-operations object for the parameters (owned by the caller).
    static CFSInterface* GetFSInterfaceInstance(const CFSInitParams& params);

    explicit CFSInterface(const CFSInitParams& params);
    virtual ~CFSInterface();
    CFSInterface(const CFSInterface&) = delete;
    CFSInterface& operator=(const CFSInterface&) = delete;

    int GetType() const { return m_params.iType; }
    CFSInitParams GetInitParams() const { return m_params; }
    bool IsFSTypeHybrid() const { return m_params.IsFSTypeHybrid(); }

    // Whether `path` exists; an error means the test itself failed (not "missing").
    virtual CKoError Exists(const char* path, bool& exists);
    // Removes a file; `option` 0, or FSDELETE_DURABLE (the delete reaches stable storage
    // before it returns). A missing file is an error (ENOENT).
    virtual CKoError Delete(const char* path, int option);
    // Status of a path (size, permission bits, ...).
    virtual CKoError Stat(const char* path, struct stat& st);
    // Sets the permission bits of a path.
    virtual CKoError ChangeMode(const char* path, unsigned int mode);

    // ---- Folder, space and walk operations of the media layers (FSPathOps.cpp).
    // Fails when `path` cannot be reached; `isFolder` tells whether it is a folder.
    virtual CKoError CheckPath(const char* path, bool& isFolder);
    // Size and free bytes of the file system that holds `path` (FSPathOps.h can set the
    // free space a test wants for a path).
    virtual CKoError GetSpace(const char* path, uint64_t& totalBytes, uint64_t& freeBytes);
    // Status of a path (size, permission bits, allocated blocks).
    virtual CKoError GetAttributes(const char* path, struct stat& st);
    // Makes a folder (with its missing parents when `recursive`); an existing folder is
    // no error.
    virtual CKoError CreateFolder(const char* path, bool recursive);
    // The same, with the folders it makes given at most the permission bits `mode` (the
    // process's umask narrows them as usual).
    virtual CKoError CreateFolder(const char* path, bool recursive, unsigned int mode);
    // Removes an empty folder; `option` is reserved (0).
    virtual CKoError DeleteFolder(const char* path, int option);
    // Makes the names made, renamed or removed in the folder `path` durable (the folder
    // is synced to stable storage): a file's own sync keeps its bytes, not its name, so a
    // record that names a new file or folder may be made durable only after this.
    virtual CKoError SyncFolder(const char* path);
    virtual CKoError Rename(const char* from, const char* to);
    // Rename by a method (FSRename.cpp): FSRENAME_IN_PLACE or FSRENAME_BY_COPY; either
    // replaces an existing target. Other methods: EINVAL.
    virtual CKoError Rename(const char* from, const char* to, int method);
    // Calls `callback` (parent folder, entry name, is-folder flag, context) for every
    // entry below `path`, folders before their contents, down to `depth` levels (1 = the
    // folder's own entries; -1 = the whole tree). Symbolic links are reported as files
    // and not followed unless `followLinks`. An error of the callback ends the walk and is
    // returned.
    typedef CKoError (*WalkCallback)(const char* parent, const char* name, bool isFolder, void* context);
    virtual CKoError Walk(const char* path, void* context, int depth, bool followLinks, WalkCallback callback);

    // ---- Passwords (FSPassword.cpp).
    // The password in clear of a mount-path user from its stored form (the password
    // sealed with the site key, as the media manager and the settings store hand it out).
    // An empty stored form gives an empty password. The caller wipes `clear` once used
    // (vh::fs::WipeSecret) and never logs it; no error text carries either form.
    static CKoError GetDPassword(const std::string& stored, std::string& clear);

protected:
    CFSInitParams m_params;
};
