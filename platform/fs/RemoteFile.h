#pragma once
// Remote file library: objects on cloud storage. This stand-in keeps the objects of a
// cloud mount path as files below a local root folder and gives them the semantics of
// an object store:
//   - an object appears whole or not at all: a created object is written to a hidden
//     upload file and takes its name only when its handle is closed;
//   - names are keys: creating an object makes the folders above it, and a listing
//     gives every object with its size;
//   - a rename copies the object under the new name (the source stays until deleted),
//     replacing an existing target only when asked to;
//   - deleting an object that does not exist succeeds.
// Every path given to an object operation must lie below the root folder (a path that
// does not begin with '/' is taken relative to it, and ".." is refused), so that a name
// read from media cannot reach outside the store.
//
// Every step consults the fault table of FaultInjection.h (RemoteRoot, RemoteConnect,
// RemoteList, and Open, Close, Delete, Rename with the object's path) and is recorded in
// the call log (CallLog.h) with `remote` set.
//
// The password handed to GetRemoteFileInstance is only looked at during that call: it is
// neither kept nor logged nor recorded.
#include "platform/util/KoError.h"

#include <cstdint>
#include <string>
#include <vector>

// One object (or folder) of a listing.
struct TLRemoteFileInfo {
    std::string sName;     // relative to the folder listed
    uint64_t ullSize = 0;  // bytes; 0 for a folder
    bool bFolder = false;
};

class TLBaseRemoteFile {
public:
    // OpenFile flags: 0x405 creates (or replaces) an object for writing.
    enum : int {
        RFOPEN_READ = 0x1,
        RFOPEN_WRITE = 0x4,
        RFOPEN_CREATE = 0x400,
    };

    // The root folder of the cloud storage reached through `hostPath` (the host path of
    // the mount path's access parameters): the folder itself, when it exists. False (and
    // an empty root) otherwise. `other` is not used by this library and is cleared.
    static bool GetRootFolderForRemoteHost(const char* hostPath, std::string& rootFolder, std::string& other);
    // A new object (owned by the caller) for the store below `rootFolder`, or null when
    // the root is not a folder or the connection is refused. `subType` is the cloud
    // device type; `value` and `option` are kept for the back end and not used here.
    static TLBaseRemoteFile* GetRemoteFileInstance(int subType, const char* userName, const char* password,
                                                   const char* rootFolder, int64_t value, int option);

    virtual ~TLBaseRemoteFile();
    TLBaseRemoteFile(const TLBaseRemoteFile&) = delete;
    TLBaseRemoteFile& operator=(const TLBaseRemoteFile&) = delete;

    // Opens an object: with RFOPEN_CREATE a new (empty) object that takes its name at
    // CloseFile; without it an existing object for reading. One handle at a time.
    // `size` is the size announced for a new object (not needed here).
    virtual bool OpenFile(const char* path, int flags, uint64_t size);
    // Closes the handle; a created object is committed under its name now.
    virtual bool CloseFile();
    bool IsOpen() const { return m_fd >= 0; }
    // Bytes of the open object: appended to a created one, or read from the position of
    // an opened one (`done` 0 at its end).
    virtual bool WriteFile(const void* buffer, unsigned int length, unsigned int& done);
    virtual bool ReadFile(void* buffer, unsigned int length, unsigned int& done);
    virtual bool Delete(const char* path);
    // Copies `from` to `to` (see above); `overwrite` lets it replace an existing `to`.
    virtual bool Rename(const char* from, const char* to, bool overwrite);
    // Lists `folder`: every object (and, unless `filesOnly`, every folder) with its name
    // relative to `folder` in `files` and in `names`; below sub-folders too when
    // `recursive`. A folder with nothing in it (or none at all) lists nothing.
    virtual bool GetFileList(const char* folder, std::vector<TLRemoteFileInfo>& files, std::vector<std::string>& names,
                             int filesOnly, int recursive);

    // The error of the last operation that failed.
    CKoError GetLastError() const { return m_lastError; }
    const std::string& GetRootFolder() const { return m_sRoot; }
    int GetSubType() const { return m_nSubType; }

protected:
    TLBaseRemoteFile(int subType, const std::string& userName, const std::string& root);

    bool Fail(const CKoError& err);
    // The local path of an object path, or false (EACCES) when it lies outside the root.
    bool Resolve(const std::string& path, std::string& local);

    int m_nSubType;
    std::string m_sUser;
    std::string m_sRoot;
    CKoError m_lastError;
    int m_fd = -1;
    std::string m_sOpenPath;    // the object's local path
    std::string m_sUploadPath;  // hidden upload file of a created object; empty when reading
};
