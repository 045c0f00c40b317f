// RealMagneticFS: free space and volume accounting, chunk finalisation and size
// validation, the chunk collect file of a catalog scan, and the static path operations.
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/base/EvDebug.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/KoFile.h"
#include "platform/util/KoSleep.h"

namespace {

// A debug log for the static operations: the caller's, or one of their own.
class StaticLog {
public:
    // A log given by the caller is only borrowed. Without one the object makes its own, which
    // m_own frees when the object goes out of scope, so the static operations can log without
    // testing for null.
    explicit StaticLog(EvDebug* given) : m_log(given) {
        if (m_log == nullptr) {
            m_own.reset(new EvDebug(0, 0, 0, "RealMagneticFS"));
            m_log = m_own.get();
        }
    }
    EvDebug* operator->() const { return m_log; }

private:
    EvDebug* m_log;
    std::unique_ptr<EvDebug> m_own;
};

// Strips trailing slashes but keeps at least one character: "/mnt/a//" becomes "/mnt/a", "//"
// becomes "/", and an empty path stays empty.
std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// ---- free space and accounting

int RealMagneticFS::getFreeSpaceFromMedia(unsigned long long& freeBytes) {
    static const char* const kFn = "RealMagneticFS::getFreeSpaceFromMedia";
    // Cleared first, so a missing interface or an exception leaves 0 behind. After a failed
    // GetSpace it holds whatever that call put into freeOut, so callers must go by the return code
    // and not by the value.
    freeBytes = 0;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        // The interface is created on first use and kept in the member for later calls.
        // updateVolumeSize relies on it being there already and does not create it.
        if (m_pGenericFS == nullptr) m_pGenericFS = CFSInterface::GetFSInterfaceInstance(m_fsInitParams);
        if (m_pGenericFS == nullptr) {
            TlAssertFailed("m_pGenericFS", __FILE__, kFn, __LINE__);
            return -1;
        }
        uint64_t totalBytes = 0;
        uint64_t freeOut = 0;
        CKoError rc = m_pGenericFS->GetSpace(m_szPath, totalBytes, freeOut);
        freeBytes = freeOut;
        if (rc.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot get free space on path [%s], error=%s", kFn, m_szPath,
                  rc.AsString().c_str());
            ConvertAndSetLastMMError(rc);
            return -1;
        }
        return 0;
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s: Got exception: %s", kFn, e.getMessage());
        return -1;
    }
}

// Returns 0 in every case: the accounting is best effort and a failed free space query does not
// fail the caller. In standalone mode the query still runs, but nothing is recorded from it.
int RealMagneticFS::UpdateNumPhysicalBytes(long long writeTimeSeconds) {
    unsigned long long freeBytes = 0;
    const int rc = getFreeSpaceFromMedia(freeBytes);
    if (m_nMode == MEDIAFS_MODE_STANDALONE) return 0;
    if (m_pVolInfo != nullptr) {
        // A failed query is handed on as -1, so that it can be told from a disk that really has 0
        // bytes free.
        m_pVolInfo->incrNumPhysicalBytes(m_llPhysicalBytes, rc == 0 ? static_cast<int64_t>(freeBytes) : -1);
    }
    // A chunk map trailer is left out of the drive's transfer figures unless
    // m_bCMTDriveHistorySkipCheck is set; the flag lifts the exception, it does not cause it.
    const bool skip = m_nCurrentFileType == ARCHIVE_CHUNK_MAP_TRAILER && !m_bCMTDriveHistorySkipCheck;
    if (!skip && m_pDriveInfo != nullptr) {
        // Whole megabytes, rounded down: 3000000 bytes count as 2, and anything below 1048576
        // bytes counts as 0.
        m_pDriveInfo->updateDataTransferInfo(m_llPhysicalBytes / 1048576, 0, static_cast<int>(writeTimeSeconds));
    }
    return 0;
}

long long RealMagneticFS::GetRemainingSpace() {
    // Without a positive remaining figure the answer is 0. Otherwise it can go below zero: with 10
    // KB remaining and 12000 physical bytes it is 10240 - 12000 = -1760, so callers should compare
    // with <= and not with == 0.
    if (m_llKBRemaining <= 0) return 0;
    return m_llKBRemaining * 1024 - m_llPhysicalBytes;
}

void RealMagneticFS::diskMarkFull(unsigned int mmError) {
    if (m_nMode == MEDIAFS_MODE_STANDALONE) return;
    // Only these two errors say something about the volume as a whole. After any other error
    // neither the volume nor m_bDiskFull changes.
    if (mmError != RMFS_ERR_DISK_FULL && mmError != RMFS_ERR_PERMISSION) return;
    TLlog(m_pLogDef, 1, "Marking the volume %d full ", m_nVolId);
    if (mmError == RMFS_ERR_PERMISSION && m_pVolInfo != nullptr) {
        markVolumeRefusingWrites();
    } else {
        markVolumeFull(MM_FULL_REASON_SPACE);
    }
    // Set for both errors, so this object regards the disk as full whichever reason was recorded
    // for the volume.
    m_bDiskFull = true;
}

void RealMagneticFS::markVolumeRefusingWrites() {
    // Tested here as well as in diskMarkFull, so the method can also be called on its own.
    if (m_nMode == MEDIAFS_MODE_STANDALONE || m_pVolInfo == nullptr) return;
    // A mount path that refuses writes (remounted read-only, its permissions changed)
    // has not run out of room: its volume is marked full only for being out of reach,
    // with the mount path offline, which the next job looks at again (and passes over,
    // naming the refusal, while it lasts); marked full for space it would stay so after
    // the mount path takes writes again, or be given back by prune for room it cannot use.
    TLlog(m_pLogDef, 1, "The volume %d refuses writes: marking it out of reach", m_nVolId);
    markVolumeFull(MM_FULL_REASON_PATH_OFFLINE);
    // Created on first use and kept in the member. A failure to set the mount path offline is only
    // logged; the volume has been marked by then and stays so.
    if (m_pMountPath == nullptr) m_pMountPath = new TLMMmountPath(m_pMessageInstance);
    if (m_pMountPath->setMountPathOfflineByVolume(m_nVolId, true, 1) == -1)
        TLlog(m_pLogDef, 1, "Failed to mark the mount path offline ");
}

int RealMagneticFS::updateVolumeSize() {
    static const char* const kFn = "RealMagneticFS::updateVolumeSize";
    try {
        CImpersonator impersonator(m_loggedOnUser);
        // The interface must have been created by an earlier operation; without it the volume size
        // is left as it was and -1 is returned.
        if (m_pGenericFS == nullptr) {
            TLlog(m_pLogDef, 1, "Error in walking the directory [%s], error=%s", m_szPath, "no file-system interface");
            return -1;
        }
        long long size = 0;
        CKoError rc = SingleInstancer_FS::GetSizeOfVolumeDirectory(m_pGenericFS, m_szPath, &size);
        if (rc.IsError()) {
            TLlog(m_pLogDef, 1, "Error in walking the directory [%s], error=%s", m_szPath, rc.AsString().c_str());
            return -1;
        }
        // setVolumeSize takes a list, here with this one volume in it. The size is in whole
        // megabytes, rounded down: 5000000 bytes are stored as 4.
        std::vector<MMVolumeSize> sizes(1);
        sizes[0].volumeId = m_nVolId;
        sizes[0].sizeMB = static_cast<int>(size / 1048576);
        if (m_pVolInfo == nullptr || m_pVolInfo->setVolumeSize(sizes) != 0) {
            TLlog(m_pLogDef, 1, "%s:Unable to set volume size for volume [%d]", kFn, m_nVolId);
            return -1;
        }
        return 0;
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s:Got exception: %s", kFn, e.getMessage());
        return -1;
    }
}

// ---- chunk finalisation and validation

int RealMagneticFS::FinalizeChunkForBackup() {
    static const char* const kFn = "RealMagneticFS::FinalizeChunkForBackup";
    // A chunk opened for reading has nothing to flush, so this counts as success.
    if (!m_bWriteMode) return 0;
    // The data is flushed through m_pFile below, which would not cover a native handle still open
    // at this point; hence the assertion.
    if (m_nDeviceHandle != -1) TlAssertFailed("fdnative == INVALID_HANDLE_VALUE", __FILE__, kFn, __LINE__);
    if (m_pFile == nullptr || !m_pFile->IsValid()) {
        TLlog(m_pLogDef, 1, "%s: No chunk file to finalize. Line [%d]", kFn, __LINE__);
        return -1;
    }
    // Only flushes. The file object stays open, and closing it is left to others.
    CKoError rc = m_pFile->Flush();
    if (rc.IsError()) {
        ConvertAndSetLastMMError(rc);
        TLlog(m_pLogDef, 1, "%s: Failed to flush data. Error [%s][%d:%d]", kFn, rc.AsString().c_str(),
              static_cast<int>(rc.GetClass()), static_cast<int>(rc.GetNumber()));
        return -1;
    }
    return 0;
}

// Unlike its neighbours this returns 1 when the size matches and 0 when it does not or cannot be
// read. The two zero cases differ in the last error: the converted file-system error, or
// RMFS_ERR_CHUNK_SIZE.
int RealMagneticFS::validateChunkSize(const char* path) {
    static const char* const kFn = "RealMagneticFS::validateChunkSize()";
    struct stat st;
    std::memset(&st, 0, sizeof st);
    CKoError rc = m_pGenericFS != nullptr
                      ? m_pGenericFS->GetAttributes(path, st)
                      : FXErrorUtil::ErrorMM(FX_CODE_LOCATION, RMFS_ERR_NO_INTERFACE, "no file-system interface");
    if (rc.IsError()) {
        ConvertAndSetLastMMError(rc);
        TLlog(m_pLogDef, 1, "%s: Failed to get attributes for file [%s], error=%s", kFn, path != nullptr ? path : "",
              rc.AsString().c_str());
        return 0;
    }
    // The database holds the size without the chunk header, so the header is added before
    // comparing.
    long long expected = m_llChunkPhysicalSizeInDB + RMFS_CHUNK_HEADER_SIZE;
    const long long block = static_cast<long long>(m_ulVolBlockSize);
    // Rounds up to a whole number of volume blocks. With a sum of 100000 and blocks of 65536 the
    // remainder is 34464, so 31072 is added and 131072 expected. A block size of 0 means no
    // rounding and must be tested first, as the remainder would divide by zero.
    if (block > 0 && expected % block != 0) expected += block - expected % block;
    const long long onDisk = static_cast<long long>(st.st_size);
    // The match must be exact: a longer file fails just as a shorter one does.
    if (onDisk == expected) return 1;
    m_llLastMMError = RMFS_ERR_CHUNK_SIZE;
    TLlog(m_pLogDef, 1,
          "%s: Physical Size of Chunk on Disk does not match the value calculated from Physical Size of Chunk in "
          "DataBase",
          kFn);
    TLlog(m_pLogDef, 1,
          "%s: Physical Size of Chunk on Disk = [%lld], chunk header size used = %d volBlockSize = %d, Physical Size "
          "of Chunk in DataBase = [%lld].",
          kFn, onDisk, RMFS_CHUNK_HEADER_SIZE, static_cast<int>(m_ulVolBlockSize), m_llChunkPhysicalSizeInDB);
    return 0;
}

// ---- the chunk collect file

std::string RealMagneticFS::ChunkCollectFileName(int catalogNumber) {
    // Catalog 0 has the plain name; catalog 7, for example, gets "7_ChunkCollectFile.Txt".
    if (catalogNumber == 0) return "ChunkCollectFile.Txt";
    return std::to_string(catalogNumber) + "_ChunkCollectFile.Txt";
}

// Builds the list in two passes over one file: it is opened for writing, filled by
// TraverseMountPathDirectory through MountPathWalker, closed, and opened again for reading. On
// success m_pChunkCollectFile stands at the first line, and file and folder remain until
// removeCollectFile. Every failure removes both before returning.
int RealMagneticFS::InitCatalogOperationOnMedia(int catalogNumber) {
    const std::string name = ChunkCollectFileName(catalogNumber);
    // Must come before the members are set anew below, or the stream, file and folder of an
    // earlier scan could no longer be found and removed.
    removeCollectFile();
    // The list goes into a folder of its own that only this user can enter, never into
    // the working directory: nobody else can plant a link under its name or change the
    // paths in it, and nothing is left behind where the reader was started.
    std::string noFolder;
    const std::string folder = vh::util::MakePrivateFolder("varnhold-catalog-", &noFolder);
    if (folder.empty()) {
        setFailure(RMFS_ERR_COLLECT_CREATE, 1, "Failed to create the chunk collect file: %s", noFolder.c_str());
        return -1;
    }
    // Recorded before the file is opened, so that removeCollectFile can also remove the folder
    // when the open fails.
    m_sCollectFolder = folder;
    m_sCollectFile = folder + "/" + name;
    // Even in the private folder the file is opened as a regular file only, without
    // following a link or blocking on a FIFO.
    std::string why;
    int fd = vh::fs::OpenRegularFile(m_sCollectFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &why);
    if (fd >= 0) {
        m_pChunkCollectFile = ::fdopen(fd, "w+");
        // Once fdopen succeeds the stream owns the descriptor and fclose closes it. When it fails
        // the descriptor is still ours to close.
        if (m_pChunkCollectFile == nullptr) ::close(fd);
    }
    if (m_pChunkCollectFile == nullptr) {
        setFailure(RMFS_ERR_COLLECT_CREATE, 1, "Failed to create the chunk collect file [%s]: %s",
                   m_sCollectFile.c_str(), why.empty() ? "cannot open a stream on it" : why.c_str());
        // Comes after setFailure, because it clears m_sCollectFile, which the message names.
        removeCollectFile();
        return -1;
    }

    // Stored without trailing slashes, since isInsideScannedFolder adds its own; the walk itself
    // gets the path as it is.
    m_sScannedFolder = TrimSlashes(m_szPath);
    const int walked = TraverseMountPathDirectory(m_szPath);
    // Closing writes out the buffered lines. Reading must not begin before this, or the end of the
    // list could be missing.
    std::fclose(m_pChunkCollectFile);
    m_pChunkCollectFile = nullptr;
    if (walked != 0) {
        setFailure(RMFS_ERR_COLLECT_WALK, 1, "Failed to traverse the mount path [%s]: %s", m_szPath,
                   m_sErrorMessage.c_str());
        removeCollectFile();
        return walked;
    }

    // No O_CREAT here: the file written above must still exist, and a missing one is an error
    // rather than an empty list.
    fd = vh::fs::OpenRegularFile(m_sCollectFile.c_str(), O_RDONLY, 0, &why);
    if (fd >= 0) {
        m_pChunkCollectFile = ::fdopen(fd, "r");
        if (m_pChunkCollectFile == nullptr) ::close(fd);
    }
    if (m_pChunkCollectFile == nullptr) {
        setFailure(RMFS_ERR_COLLECT_REOPEN, 1, "Failed to open the chunk collect file [%s] for reading: %s",
                   m_sCollectFile.c_str(), why.empty() ? "cannot open a stream on it" : why.c_str());
        removeCollectFile();
        return -1;
    }
    return 0;
}

// Can be called at any time, also when nothing was created or only part of it. The order matters:
// the stream is closed, the file removed and then the folder, because rmdir takes only an empty
// one. Failures are logged and not returned.
void RealMagneticFS::removeCollectFile() {
    if (m_pChunkCollectFile != nullptr) {
        std::fclose(m_pChunkCollectFile);
        m_pChunkCollectFile = nullptr;
    }
    // A file that is not there is no failure: after a failed open the name is set although no file
    // may exist.
    if (!m_sCollectFile.empty() && ::unlink(m_sCollectFile.c_str()) != 0 && errno != ENOENT) {
        TLlog(m_pLogDef, 1, "Cannot remove the chunk collect file [%s]: %s", m_sCollectFile.c_str(),
              std::strerror(errno));
    }
    if (!m_sCollectFolder.empty() && ::rmdir(m_sCollectFolder.c_str()) != 0 && errno != ENOENT) {
        TLlog(m_pLogDef, 1, "Cannot remove the folder of the chunk collect file [%s]: %s", m_sCollectFolder.c_str(),
              std::strerror(errno));
    }
    // Cleared even after a failed removal, so a second call does nothing and the same names are
    // not tried again.
    m_sCollectFile.clear();
    m_sCollectFolder.clear();
}

int RealMagneticFS::TraverseMountPathDirectory(std::string folder) {
    if (m_pGenericFS == nullptr) m_pGenericFS = CFSInterface::GetFSInterfaceInstance(m_fsInitParams);
    // The object passes itself as the context, which MountPathWalkerStatic casts back. Both a
    // missing interface and a failed walk end up as a CKoError and so share the handling below.
    CKoError rc = m_pGenericFS != nullptr
                      ? m_pGenericFS->Walk(folder.c_str(), this, -1, false, MountPathWalkerStatic)
                      : FXErrorUtil::ErrorMM(FX_CODE_LOCATION, RMFS_ERR_NO_INTERFACE, "no file-system interface");
    if (rc.IsError()) {
        ConvertAndSetLastMMError(rc);
        return -1;
    }
    return 0;
}

// Walk takes a plain function, so this one turns the context back into the object. The context
// must therefore be the RealMagneticFS pointer given in TraverseMountPathDirectory.
CKoError RealMagneticFS::MountPathWalkerStatic(const char* parent, const char* name, bool isFolder, void* context) {
    CKoError rc = static_cast<RealMagneticFS*>(context)->MountPathWalker(parent, name, isFolder);
    if (rc.IsError()) return rc.Push(FX_CODE_LOCATION);
    return CKoError::Success();
}

CKoError RealMagneticFS::MountPathWalker(const char* parent, const char* name, bool isFolder) {
    // Lists everything that is not a folder and whose name begins with "CHUNK", in exactly this
    // case. Entries passed over return success, since an error would be reported as a failed walk.
    if (isFolder || name == nullptr || std::strncmp(name, "CHUNK", 5) != 0) return CKoError::Success();
    const std::string path = CKoPath::Append(parent != nullptr ? parent : "", name);
    if (path.find_first_of("\r\n") != std::string::npos) {
        // One line per path: a name with a line break cannot be listed faithfully.
        TLlog(m_pLogDef, 1, "RealMagneticFS: Skipping [%s]: its name holds a line break", name);
        return CKoError::Success();
    }
    if (m_pChunkCollectFile != nullptr) std::fprintf(m_pChunkCollectFile, "%s\n", path.c_str());
    return CKoError::Success();
}

// Compares text only: links are not resolved and the path need not exist. Before any scan the
// stored folder is empty and every path is refused.
bool RealMagneticFS::isInsideScannedFolder(const std::string& path) const {
    if (m_sScannedFolder.empty()) return false;
    // The prefix ends in a slash, so that "/mnt/a" does not take in "/mnt/ab/x". The root is its
    // own prefix, because adding a slash would give "//", which no normal path begins with.
    const std::string prefix = m_sScannedFolder == "/" ? "/" : m_sScannedFolder + "/";
    // The folder itself does not count as inside; at least one character must follow the prefix.
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    // No way back up out of the folder.
    size_t start = prefix.size();
    // Goes through the components behind the prefix one by one. "/mnt/a/x/../../b" is refused at
    // its first "..", while a name such as "..x" passes, as the whole component is compared.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

// ---- static path operations

CKoError RealMagneticFS::PathExists(CFSInterface* fs, const char* path, bool* exists, EvDebug* log) {
    static const char* const kFn = "PathExists";
    StaticLog dbg(log);
    bool dummy = false;
    // Gives the code below a target even if the caller wants no answer, so it need not test the
    // pointer again.
    bool& found = exists != nullptr ? *exists : dummy;
    found = false;
    if (fs == nullptr || path == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "%s: no file-system interface or path", kFn);
    }
    const std::string p = path;
    std::string root;
    // The last occurrence counts: "/mnt/TL_MAGNETIC/V_1/CHUNK_2" gives the root
    // "/mnt/TL_MAGNETIC". A path without this part has no root to test and is checked just once.
    const size_t at = p.rfind("TL_MAGNETIC");
    if (at != std::string::npos) root = p.substr(0, at + std::strlen("TL_MAGNETIC"));

    // A missing path below a root is looked up three times with a pause after each miss, as it may
    // show up late. Only when the root itself is missing does the loop give up early, with an
    // error instead of "does not exist", so that an offline mount is not taken for a deleted file.
    for (int attempt = 0; attempt < 3; ++attempt) {
        CKoError rc = fs->Exists(path, found);
        if (rc.IsError()) {
            dbg->debug("%s:%d Unable to check presence of [%s]. Error [%s]", kFn, __LINE__, path, rc.AsString().c_str());
            return rc;
        }
        if (root.empty() || found) return CKoError::Success();
        rc = fs->Exists(root.c_str(), found);
        if (rc.IsError()) {
            dbg->debug("%s:%d Unable to check presence of [%s]. Error [%s]", kFn, __LINE__, root.c_str(),
                       rc.AsString().c_str());
            return rc;
        }
        if (!found) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 774, "Entire path is offline");
        KOSLEEP_InTeRnAl(1, __FILE__, __LINE__);
    }
    // Needed because the variable last held the answer for the root, which was true.
    found = false;
    return CKoError::Success();
}

// The existence check both deletes start with: a path that is already gone is deleted.
static CKoError PresenceBeforeDelete(CFSInterface* fs, const char* path, bool& exists, EvDebug* log,
                                     const char* fn, int line) {
    StaticLog dbg(log);
    // Stays false when the check fails, so the callers must look at the error before this flag.
    exists = false;
    CKoError rc = RealMagneticFS::PathExists(fs, path, &exists, log);
    if (rc.IsError())
        dbg->debug("%s:%d Unable to check if path [%s] exists or not. Error [%s]", fn, line,
                   path != nullptr ? path : "", rc.AsString().c_str());
    return rc;
}

CKoError RealMagneticFS::DeleteFile(CFSInterface* fs, const char* path, EvDebug* log) {
    static const char* const kFn = "DeleteFile";
    StaticLog dbg(log);
    bool exists = false;
    CKoError rc = PresenceBeforeDelete(fs, path, exists, log, kFn, __LINE__);
    if (rc.IsError() || !exists) return rc.IsError() ? rc : CKoError::Success();
    // The error of the first delete is not reported: a file whose owner may not write it
    // (a read-only file, as some file systems refuse to delete) is given its owner's
    // write bit and deleted again. No other bit is added, and a file still refused gets
    // its own mode back: a refused removal leaves the file as it was.
    if (!fs->Delete(path, 0).IsError()) return CKoError::Success();
    struct stat st;
    rc = fs->Stat(path, st);
    if (rc.IsError()) {
        // The file went away between the two calls, which is the result the caller wanted. Not
        // found can arrive as an errno or as a media-manager number, so both are tested.
        if (FXErrorUtil::IsErrNo(rc, ENOENT) || FXErrorUtil::IsMM(rc, RMFS_ERR_NOT_FOUND)) return CKoError::Success();
        return rc.Push(FX_CODE_LOCATION);
    }
    // Keeps the permission, set-id and sticky bits and drops the file type, so that the value can
    // be given back to ChangeMode unchanged.
    const unsigned int mode = static_cast<unsigned int>(st.st_mode & 07777);
    // A file with mode 0444 becomes 0644 for the second delete.
    rc = fs->ChangeMode(path, mode | 0200);
    if (rc.IsError()) {
        if (FXErrorUtil::IsErrNo(rc, ENOENT) || FXErrorUtil::IsMM(rc, RMFS_ERR_NOT_FOUND)) return CKoError::Success();
        dbg->debug("%s:%d Failed to give the owner write access to the file [%s]. Error [%s]", kFn, __LINE__, path,
                   rc.AsString().c_str());
        return rc.Push(FX_CODE_LOCATION);
    }
    rc = fs->Delete(path, 0);
    if (rc.IsError()) {
        // Only a mode that was really altered is put back. The result is not looked at, because
        // the caller needs the error of the delete.
        if ((mode & 0200) == 0) fs->ChangeMode(path, mode);
        return rc.Push(FX_CODE_LOCATION);
    }
    return CKoError::Success();
}

CKoError RealMagneticFS::DeleteDirectory(CFSInterface* fs, const char* path, EvDebug* log) {
    bool exists = false;
    CKoError rc = PresenceBeforeDelete(fs, path, exists, log, "DeleteDirectory", __LINE__);
    if (rc.IsError() || !exists) return rc.IsError() ? rc : CKoError::Success();
    // There is no second try with changed permissions as in DeleteFile: a refusal goes straight
    // back to the caller.
    rc = fs->DeleteFolder(path, 0);
    if (rc.IsError()) return rc.Push(FX_CODE_LOCATION);
    return CKoError::Success();
}
