// RealMagneticFS: construction and the file primitives of a disk volume (create, open,
// close, write, read, seek, re-initialise).
#include "MediaFileSystem/RealMagnetic.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

// Section that the constructor reads its settings from.
const char* const kSection = "Varnhold";

// Chunk files and trailers hold backup data: readable and writable by their owner alone,
// whatever the umask (it can only take bits away).
constexpr int kCreateMode = 0600;
// O_TRUNC empties an existing file of the same name, so CreateSpecific has to run
// refuseCommittedChunk before it opens a chunk with these flags.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE;
constexpr int kOpenFlags = O_RDONLY | O_LARGEFILE;
constexpr int kOpenMode = 0400;

// Joins with exactly one added slash where the folder lacks it: "/d/V_7" and "/d/V_7/" both give
// "/d/V_7/CHUNK_12". A null or empty folder gives a path directly below the root.
std::string JoinPath(const char* folder, const std::string& name) {
    std::string path = folder != nullptr ? folder : "";
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

}  // namespace

// Makes no file-system interface yet; makeInterfaces does that on the first open or create. The
// pointers start null because the destructor deletes them whether or not that ever happened.
RealMagneticFS::RealMagneticFS(_JobContext* jobContext, CFSInitParams& fsInitParams, int cloudDeviceType)
    : media_fs(jobContext) {
    std::memset(m_szFileName, 0, sizeof m_szFileName);
    m_pChunkCollectFile = nullptr;
    m_llBytesSinceSpaceCheck = 0;
    m_llMinSpaceMBToBeLeft = 0;
    m_pMountPath = nullptr;
    m_pGenericFS = nullptr;
    m_pFile = nullptr;
    m_bDiskFull = false;

    TLPlatformInfo settings;
    unsigned long long limitMB = 0;
    // The setting can only lengthen the interval: 25 MB or less keeps the 25 MiB default, while 26
    // gives 27262976 bytes. The bound of 2^43 keeps limitMB * 2^20 below 2^63, so a huge setting
    // whose product wraps round is refused as well.
    if (settings.getNumber(kSection, "nSpaceCheckLimitMB", &limitMB) &&
        limitMB * 1048576ULL > RMFS_DEFAULT_SPACE_CHECK_LIMIT && limitMB < (1ULL << 43)) {
        m_llSpaceCheckLimit = limitMB * 1048576ULL;
        TLlog(m_pLogDef, 1, "DiskSpaceCheckLimit Set to %llu", m_llSpaceCheckLimit);
    }
    m_llSpaceCheckDue = m_llSpaceCheckLimit;

    m_nCloudDeviceType = cloudDeviceType;
    m_fsInitParams = fsInitParams;
    // Only an ordinary disk path logs a user on here; cloud storage, with a non-zero device type,
    // skips it. A failed logon does not stop the construction.
    if (cloudDeviceType == 0) {
        try {
            m_loggedOnUser.Init(m_fsInitParams.user.sUserName.c_str(), m_fsInitParams.user.sPassword.c_str(), true);
        } catch (const TlException& e) {
            // The logon is repeated by media_fs::Init, which reports its failure.
            TLlog(m_pLogDef, 1, "RealMagneticFS: Got exception: %s", e.getMessage());
        }
    }
}

// Finalises first, while the file object still exists, and only then closes the handle and deletes
// the interfaces. An object destroyed without CloseSpecific still gets its data flushed this way,
// but not the size check or the folder sync that a close makes.
RealMagneticFS::~RealMagneticFS() {
    if (m_nDeviceHandle != -1 || (m_pFile != nullptr && m_pFile->IsValid())) FinalizeChunkForBackup();
    closeDeviceHandle();
    delete m_pFile;
    delete m_pGenericFS;
    delete m_pMountPath;
    m_pFile = nullptr;
    m_pGenericFS = nullptr;
    m_pMountPath = nullptr;
    removeCollectFile();
}

// The text is formatted into the fixed m_szErrorString, cut to its size if need be, and the log
// gets that same cut text. It leaves m_sErrorMessage alone, so callers that need it set it
// themselves.
void RealMagneticFS::setFailure(long long number, int level, const char* format, ...) {
    m_llLastMMError = number;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(m_szErrorString, sizeof m_szErrorString, format, ap);
    va_end(ap);
    TLlog(m_pLogDef, level, "%s", m_szErrorString);
}

// Keeps an interface that already exists, so it can be called before every use at little cost. If
// one of the two could not be made, the next call tries again for that one alone.
bool RealMagneticFS::makeInterfaces() {
    if (m_pGenericFS == nullptr) m_pGenericFS = CFSInterface::GetFSInterfaceInstance(m_fsInitParams);
    if (m_pFile == nullptr) m_pFile = CFileInterface::GetFileInterfaceInstance(m_fsInitParams);
    return m_pGenericFS != nullptr && m_pFile != nullptr;
}

// Does nothing without a volume record, so callers need not test for one. A missing job context is
// reported as job 0.
void RealMagneticFS::markVolumeFull(int reason) {
    if (m_pVolInfo == nullptr) return;
    m_pVolInfo->markFull(reason, m_pJobContext != nullptr ? m_pJobContext->jobId : 0);
}

// Sets the reserve that both free-space checks compare against. The media record is read for the
// log line only, and its absence is logged as 0; the result is 0 in every case.
int RealMagneticFS::initializeMountPathInfo() {
    const REL100MMMediaInfoForDM* media =
        m_pReserveMount != nullptr ? m_pReserveMount->getMediaInfoForDM() : nullptr;
    // The reserve is always 50 MB, whatever the media record holds; a disk volume has no
    // fill limit of its own.
    m_llMinSpaceMBToBeLeft = 0;
    if (m_llMinSpaceMBToBeLeft < RMFS_MIN_SPACE_MB) m_llMinSpaceMBToBeLeft = RMFS_MIN_SPACE_MB;
    m_llMaxDiskSpaceToBeFilled = 0;
    TLlog(m_pLogDef, 1,
          "Magnetic Mount Path :- KBRemaning %lld, Minimum space MB to be left [%lld], maximum space MB to be filled "
          "[%d]",
          m_llKBRemaining, m_llMinSpaceMBToBeLeft, media != nullptr ? static_cast<int>(media->maxSpaceMB) : 0);
    return 0;
}

// Brings the space accounting back to its starting state; OpenSpecific runs it before each open.
// This is also where m_bDiskFull is cleared, which otherwise makes every later write report the
// end of the media.
int RealMagneticFS::InitSpecific() {
    m_bDiskFull = false;
    m_llBytesSinceSpaceCheck = 0;
    m_llSpaceCheckDue = m_llSpaceCheckLimit;
    if (m_nDataMoverMode == 1) {
        unsigned long long freeBytes = 0;
        getFreeSpaceFromMedia(freeBytes);
        // A figure of 0 tells nothing here, so the earlier value of m_llKBRemaining stays.
        if (freeBytes != 0) m_llKBRemaining = static_cast<long long>(freeBytes / 1024);
    }
    // Keeps the figure positive, since 0 is what the full-volume branches store. With 512 bytes
    // free the division above gives 0, and this makes it 1.
    if (m_llKBRemaining <= 0) m_llKBRemaining = 1;
    if (!makeInterfaces()) {
        m_llLastMMError = RMFS_ERR_NO_INTERFACE;
        TLlog(m_pLogDef, 1, "RealMagneticFS::InitSpecific: cannot make the file-system interfaces of [%s]", m_szPath);
        return -1;
    }
    return 0;
}

// True means the chunk must not be created. A failed query returns false, so creation goes on and
// a real lack of space shows up in the open or the writes. Free space equal to the reserve counts
// as reached: with 50 MB reserved, 52428800 free bytes refuse the chunk and 52428801 allow it.
bool RealMagneticFS::reserveReachedAtCreate() {
    unsigned long long freeBytes = 0;
    const int rc = getFreeSpaceFromMedia(freeBytes);
    const unsigned long long reserve = static_cast<unsigned long long>(m_llMinSpaceMBToBeLeft) * 1048576ULL;
    if (rc < 0) return false;
    if (freeBytes > reserve) {
        // The chunk starts with what is free now: the looks while it grows are spaced
        // from this one.
        m_llBytesSinceSpaceCheck = 0;
        m_llSpaceCheckDue = MediaFsSpaceCheckInterval(m_llSpaceCheckLimit, freeBytes, reserve);
        return false;
    }
    m_llKBRemaining = 0;
    TLlog(m_pLogDef, 1, "The free diskspace on the mount path [%s] is %lld less than the reserve space of %lld ",
          m_szPath, static_cast<long long>(freeBytes), static_cast<long long>(reserve));
    // The end of the media is flagged only when there is a volume record to mark; the caller is
    // told of the lack of room either way.
    if (markFullAtReserve(freeBytes)) {
        m_pVolInfo->setVolumeId(m_nVolId);
        m_bEndOfMedia = true;
    }
    return true;
}

// Creates the file of one archive file and leaves it open in m_pFile for WriteToMedia. The steps
// run from the cheapest refusal to the one that changes the disk: interfaces, reachability of the
// volume folder, space and committed-chunk checks, path length, and the truncating open last.
// Returns 0, -1 on failure, or MEDIAFS_VOLUME_FULL when the reserve is reached.
int RealMagneticFS::CreateSpecific(const MediaFSArchiveFileId_t* id) {
    static const char* const kFn = "RealMagneticFS::CreateSpecific";
    // Stays true until the impersonator is built, so that the handler below can tell a failed
    // change of identity from an exception thrown by the work done under it.
    bool impersonating = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        impersonating = false;

        if (m_nMode != MEDIAFS_MODE_STANDALONE && m_pMountPath == nullptr) initializeMountPathInfo();
        std::memset(m_szFileName, 0, sizeof m_szFileName);
        // A file number of -1 means none is assigned yet. The count before the increment is used,
        // so numbering is zero-based: with 3 files on the volume the new one gets number 3 and the
        // count becomes 4.
        if (m_llFileNumber == -1) {
            m_llFileNumber = m_llNumFiles;
            m_llNumFiles += 1;
        }
        if (id == nullptr) return -1;
        forgetCreatedFile(id->type);
        if (!makeInterfaces()) {
            m_llLastMMError = RMFS_ERR_NO_INTERFACE;
            TLlog(m_pLogDef, 1, "%s: cannot make the file-system interfaces of [%s]", kFn, m_szPath);
            return -1;
        }

        bool isFolder = false;
        // Asked before the file is opened so that an unreachable folder is told apart from one
        // file that cannot be created. In that case the whole volume is marked full with the
        // offline reason and its mount path is set offline, which a single failed create does not
        // do.
        CKoError rc = m_pGenericFS->CheckPath(m_szPath, isFolder);
        if (rc.IsError()) {
            TLlog(m_pLogDef, -1, "%s: Failed to get information about the mount path [%s], error=%s", kFn, m_szPath,
                  rc.AsString().c_str());
            long long code = ConvertAndSetLastMMError(rc);
            DisplayError(static_cast<unsigned long>(code), 1, "Failed to get information about the mount path");
            if (m_pVolInfo != nullptr) {
                TLlog(m_pLogDef, 1, "Marking the volume full as the path is not accessible and the mount path offline ");
                markVolumeFull(MM_FULL_REASON_PATH_OFFLINE);
                if (m_pMountPath == nullptr) m_pMountPath = new TLMMmountPath(m_pMessageInstance);
                if (m_pMountPath->setMountPathOfflineByVolume(m_nVolId, true, 1) == -1) {
                    TLlog(m_pLogDef, 1, "Failed to mark the mount path offline ");
                }
            }
            return -1;
        }

        std::string path;
        // The space check and the committed-chunk check apply to chunks alone. Trailers skip both,
        // so the trailer of a chunk that used up the room can still be written into the reserve,
        // and an existing trailer is replaced.
        switch (id->type) {
        case MEDIA_TRAILER:
            path = JoinPath(m_szPath, "MEDIA_TRAILER");
            break;
        case ARCHIVE_CHUNK_MAP_TRAILER:
            path = JoinPath(m_szPath, "CHUNKMAP_TRAILER_" + std::to_string(static_cast<long long>(id->chunkId)));
            break;
        case ARCHIVE_CHUNK:
            // Returned as a result of its own, not -1, because a volume at its reserve is an
            // expected outcome and no error text is set for it.
            if (reserveReachedAtCreate()) return MEDIAFS_VOLUME_FULL;
            path = JoinPath(m_szPath, "CHUNK_" + std::to_string(static_cast<long long>(id->chunkId)));
            if (!refuseCommittedChunk(*id, path)) return -1;
            break;
        case MEDIA_HEADER:
        case ARCHIVE_HEADER:
        case ARCHIVE_TRAILER: {
            setError(RMFS_ERR_UNKNOWN_TYPE, "Archive file of unknown type has been requested for creation");
            const char* what = id->type == MEDIA_HEADER ? "a MEDIA_HEADER on magnetic.."
                               : id->type == ARCHIVE_HEADER ? "a ARCHIVE_HEADER on magnetcic.."
                                                            : "a ARCHIVE_TRAILER on magnetic..";
            TLlog(m_pLogDef, -1, "Some has tried to create %s that is not supported after 4.2 ", what);
            return -1;
        }
        default:
            setError(RMFS_ERR_UNKNOWN_TYPE, "Archive file of unknown type has been requested for creation");
            TLlog(m_pLogDef, 1, "%s %d Invalid Archive File data type has been specified", __FILE__, __LINE__);
            m_sErrorMessage = "Invalid archive file type specified";
            return -1;
        }

        // The path must fit m_szFileName with its terminating zero, so 1023 characters pass and
        // 1024 do not. It is tested before the open because CloseSpecific later uses that copy to
        // check the size and to mark the file read-only; a cut name would point at another file.
        if (path.size() >= sizeof m_szFileName) {
            setFailure(MEDIAFS_ERR_INVALID_PATH, 1, "%s: path [%s] is too long", kFn, path.c_str());
            return -1;
        }
        rc = m_pFile->Open(path.c_str(), kCreateFlags, kCreateMode, 0);
        if (rc.IsError()) {
            long long code = ConvertAndSetLastMMError(rc);
            // Marks the volume only when the converted number means disk full or permission
            // denied; after other errors it stays usable.
            diskMarkFull(static_cast<unsigned int>(code));
            TLlog(m_pLogDef, 1, "%s %d Could not create the file [%s], error=%s", __FILE__, __LINE__, path.c_str(),
                  rc.AsString().c_str());
            DisplayError(static_cast<unsigned long>(code), 1, path.c_str());
            return -1;
        }
        TLlog(m_pLogDef, 1, "RealMagneticFS Created <%s> file", path.c_str());
        // Stored only after the open succeeded. The buffer was cleared at the start, so a failed
        // create leaves it empty and not holding the previous file's name.
        std::snprintf(m_szFileName, sizeof m_szFileName, "%s", path.c_str());
        // The file as created, known by the descriptor that writes it: what a later
        // removal of a part that moved on proves the name against.
        noteCreatedFile(id->type, static_cast<long long>(id->chunkId), m_pFile->GetFD());
        m_bVolumeNamesUnsynced = true;
        return 0;
    } catch (const TlException& e) {
        return reportIdentityException(kFn, e, impersonating);
    }
}

// Flushing a file does not make its folder entry durable; after a crash the data could be there
// without a name. One sync covers every file created since the last one, and with none created the
// call costs nothing. Without an interface it fails like a refused sync.
bool RealMagneticFS::syncVolumeNames() {
    if (!m_bVolumeNamesUnsynced) return true;
    CKoError rc = m_pGenericFS != nullptr
                      ? m_pGenericFS->SyncFolder(m_szPath)
                      : FXErrorUtil::ErrorMM(FX_CODE_LOCATION, RMFS_ERR_NO_INTERFACE, "no file-system interface");
    if (rc.IsError()) {
        const long long code = ConvertAndSetLastMMError(rc);
        const std::string why = "Cannot make the names of the files written in the volume folder [" +
                                std::string(m_szPath) + "] durable (the folder cannot be synced): " + rc.AsString() +
                                "; the chunk is not committed";
        m_sErrorMessage = why;
        TLlog(m_pLogDef, 1, "%s", why.c_str());
        DisplayError(static_cast<unsigned long>(code), 1, why.c_str());
        return false;
    }
    // Cleared only after a successful sync, so a failure leaves the names pending and the next
    // call tries again.
    m_bVolumeNamesUnsynced = false;
    return true;
}

// True lets the creation go on. When it cannot be determined whether a file exists, the answer is
// false: a chunk that may be committed is treated as one.
bool RealMagneticFS::refuseCommittedChunk(const MediaFSArchiveFileId_t& id, const std::string& chunkPath) {
    // A chunk map trailer is written only once its chunk is whole, so a chunk file with
    // the trailer of its id beside it is a committed chunk. The id is being issued a
    // second time (a catalog lost or brought back from an old copy): creating the chunk
    // would truncate data that a restore still needs. A chunk file alone is what a write
    // cut short left, and is written afresh.
    const std::string trailer =
        JoinPath(m_szPath, "CHUNKMAP_TRAILER_" + std::to_string(static_cast<long long>(id.chunkId)));
    bool exists = false;
    // The chunk is asked for first and the first missing file ends the loop with true. No chunk:
    // one query, go on. Chunk without trailer: two queries, go on and truncate the remains. Both
    // present: the loop runs out and the refusal below follows.
    for (const std::string* path : {&chunkPath, &trailer}) {
        CKoError rc = m_pGenericFS->Exists(path->c_str(), exists);
        if (rc.IsError()) {
            long long code = ConvertAndSetLastMMError(rc);
            TLlog(m_pLogDef, 1, "Cannot tell whether [%s] exists, error=%s", path->c_str(), rc.AsString().c_str());
            DisplayError(static_cast<unsigned long>(code), 1, path->c_str());
            return false;
        }
        if (!exists) return true;
    }
    const std::string why = "Chunk [" + std::to_string(static_cast<long long>(id.chunkId)) +
                            "] is already committed on the volume: [" + chunkPath + "] has its chunk map trailer [" +
                            trailer + "]; the site's records are older than its volumes (its database was put back "
                            "from an older copy?), and the chunk is not overwritten";
    m_llLastMMError = RMFS_ERR_FILE_EXISTS;
    m_sErrorMessage = why;
    TLlog(m_pLogDef, 1, "%s", why.c_str());
    DisplayError(RMFS_ERR_FILE_EXISTS, 1, why.c_str());
    return false;
}

// Three ways to a path. A catalog scan takes the next line of the chunk collect file, format
// version 1 uses the older layout with a folder per archive file, and everything else is named by
// chunk id in the volume folder. Nothing is opened or tested for existence here.
bool RealMagneticFS::chooseOpenPath(const MediaFSArchiveFileId_t* id, std::string& path) {
    // In a scan each call consumes one line, so successive opens walk through the listed files in
    // order and none can be asked for twice.
    if (m_nMode == MEDIAFS_MODE_STANDALONE && id->archFileId == 0) {
        if (m_pChunkCollectFile == nullptr) {
            m_llLastMMError = RMFS_ERR_NO_COLLECT_FILE;
            TLlog(m_pLogDef, 1,
                  "We have failed to open or create the chunk collect file... there is no way to know the access "
                  "path of the file that needs to be opened ");
            return false;
        }
        char line[1024];
        std::memset(line, 0, sizeof line);
        if (std::fgets(line, static_cast<int>(sizeof line), m_pChunkCollectFile) == nullptr) {
            // fgets returns null both at the end and on an error. The two get different numbers so
            // that the caller can take the end of the list as the finish of the scan and not as a
            // failure.
            if (std::feof(m_pChunkCollectFile)) {
                m_llLastMMError = RMFS_ERR_COLLECT_END;
                TLlog(m_pLogDef, 1, "Reached the end of all the data on the magnetic mountpath [%s] ", m_szPath);
            } else {
                m_llLastMMError = RMFS_ERR_COLLECT_READ;
                TLlog(m_pLogDef, 1,
                      "Failed to read the file name from the chunk collect file for the magnetic mountpath [%s] ",
                      m_szPath);
            }
            return false;
        }
        // The line ending is cut off because it would otherwise become part of the file name and
        // the open would not find the file.
        if (char* nl = std::strchr(line, '\n')) *nl = '\0';
        if (char* cr = std::strchr(line, '\r')) *cr = '\0';
        path = line;
        m_sCatalogEntry = path;
        return true;
    }
    // Archive file 5 with chunk sequence number 3 gives AF_5/CHUNK_3 below the volume folder.
    if (id->formatVersion == 1) {
        std::string folder = JoinPath(m_szPath, "AF_" + std::to_string(static_cast<int>(id->archFileId)));
        path = JoinPath(folder.c_str(),
                        "CHUNK_" + std::to_string(static_cast<unsigned long long>(id->chunkSeqNo)));
        return true;
    }
    path = JoinPath(m_szPath, "CHUNK_" + std::to_string(static_cast<long long>(id->chunkId)));
    return true;
}

// Used only after an open reported a missing file, to find the highest level that is gone. The
// mount path is tried before the volume folder is blamed, since an unmounted disk takes both away.
std::string RealMagneticFS::missingFolderOf() const {
    struct stat st;
    if (::stat(m_szPath, &st) == 0) return std::string();
    // The mount path is the part before the volume's own "TL_MAGNETIC/V_<id>" folders.
    std::string volume = m_szPath;
    while (volume.size() > 1 && volume.back() == '/') volume.pop_back();
    // Searches from the end, so a mount path that contains such a folder name itself is still
    // split at the volume's own part. For "/mnt/d1/TL_MAGNETIC/V_7" the match is at 7 and the
    // mount path is "/mnt/d1".
    const size_t at = volume.rfind("/TL_MAGNETIC/");
    if (at != std::string::npos && at > 0) {
        const std::string mountPath = volume.substr(0, at);
        if (::stat(mountPath.c_str(), &st) != 0) return "The mount path [" + mountPath + "]";
    }
    return "The volume folder [" + volume + "]";
}

// Opens an archive file for reading. InitSpecific comes first because it makes the interfaces that
// the open uses. The path comes from chooseOpenPath, and outside standalone mode the size on disk
// must then agree with the database before the open counts as successful.
int RealMagneticFS::OpenSpecific(const MediaFSArchiveFileId_t* id) {
    static const char* const kFn = "RealMagneticFS::OpenSpecific";
    if (InitSpecific() != 0) return -1;
    if (id == nullptr) return -1;
    bool impersonating = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        impersonating = false;

        // While reading, the readable size that media_fs::Open computed is kept here for
        // SetSeekOffset.
        m_llMaxChunkSize = m_llBytesToRead;

        std::string path;
        if (!chooseOpenPath(id, path)) return -1;

        CKoError rc;
        const bool fromCatalog = m_nMode == MEDIAFS_MODE_STANDALONE && id->archFileId == 0;
        // The refusal is built as an ordinary access error, so it runs through the same logging,
        // conversion and reporting below as an open that the system refused.
        if (fromCatalog && !isInsideScannedFolder(path)) {
            // Open only what the scan could have listed, whatever the chunk collect file
            // has come to hold.
            rc = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EACCES, "[%s] lies outside the scanned folder [%s]",
                                         path.c_str(), m_sScannedFolder.c_str());
        } else {
            rc = m_pFile->Open(path.c_str(), kOpenFlags, kOpenMode, 0);
        }
        if (rc.IsError()) {
            TLlog(m_pLogDef, 1, "Cannot open file [%s], error=%s", path.c_str(), rc.AsString().c_str());
            long long code = ConvertAndSetLastMMError(rc);
            // Separates one lost chunk from a lost disk. If the volume folder is there, the number
            // becomes 1005 for the chunk alone; if not, 993 stays and the message names the folder
            // that is gone.
            if (code == RMFS_ERR_NOT_FOUND) {
                const std::string missing = missingFolderOf();
                if (missing.empty()) {
                    code = RMFS_ERR_CHUNK_MISSING;
                    m_llLastMMError = code;
                } else {
                    // Reading never makes a folder: a volume folder or mount path that is
                    // not there is reported by its name.
                    const std::string why = missing + " does not exist; cannot open [" + path + "]";
                    m_sErrorMessage = why;
                    SetErrorString(why.c_str());
                    TLlog(m_pLogDef, 1, "%s", why.c_str());
                    DisplayError(static_cast<unsigned long>(code), 1, why.c_str());
                    return -1;
                }
            }
            DisplayError(static_cast<unsigned long>(code), 1, path.c_str());
            return -1;
        }
        TLlog(m_pLogDef, 1, "RealMagneticFS Opened <%s> file", path.c_str());

        if (m_nMode != MEDIAFS_MODE_STANDALONE) {
            // The expected size is handed to validateChunkSize through this member, so it must be
            // set before the call. It is put back to 0 after a successful check.
            m_llChunkPhysicalSizeInDB = id->physicalSize;
            // Here 0 is the failure and 1 the success, the reverse of most methods of this class.
            if (validateChunkSize(path.c_str()) == 0) {
                TLlog(m_pLogDef, 1,
                      "RealMagneticFS::OpenSpecific(): Failed to validate db value of chunk size against actual size "
                      "of chunk on disk");
                DisplayError(static_cast<unsigned long>(m_llLastMMError), 1,
                             "Failed validate db value of chunk size against actual size of chunk on disk");
                return -1;
            }
            m_llChunkPhysicalSizeInDB = 0;
        }
        return 0;
    } catch (const TlException& e) {
        return reportIdentityException(kFn, e, impersonating);
    }
}

// For a written file the order matters: flush the data, check the chunk's size on disk, sync the
// folder, and only then close and protect the file. A failing step returns at once, so a later one
// is not reached on a chunk that is not whole. A file that was read is just closed.
int RealMagneticFS::CloseSpecific(long /*markType*/) {
    static const char* const kFn = "RealMagneticFS::CloseSpecific";
    bool impersonating = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        impersonating = false;

        if (m_bWriteMode) {
            if (FinalizeChunkForBackup() != 0) {
                TLlog(m_pLogDef, 1, "%s: Cannot finalize the chunk.", kFn);
                return -1;
            }
            // Runs after the flush, so the size compared is that of the completed file. Trailers
            // are not checked.
            if (m_nCurrentFileType == ARCHIVE_CHUNK && validateChunkSize(m_szFileName) == 0) {
                m_llLastMMError = RMFS_ERR_CHUNK_SIZE;
                TLlog(m_pLogDef, 1,
                      "RealMagneticFS::CloseSpecific(): Failed to validate db value of chunk size against actual size "
                      "of chunk on disk");
                DisplayError(RMFS_ERR_CHUNK_SIZE, 1,
                             "Failed validate db value of chunk size against actual size of chunk on disk");
                return -1;
            }
            // The chunk's commit follows its chunk map trailer: both names (the chunk file's
            // and the trailer's) are made durable with one sync of the volume folder, once
            // the trailer is whole. A chunk file alone is synced with its trailer.
            if (m_nCurrentFileType != ARCHIVE_CHUNK && !syncVolumeNames()) return -1;
            if (m_bEndOfMedia) updateVolumeSize();
        }
        if (m_pFile != nullptr && m_pFile->IsValid()) m_pFile->Close();
        closeDeviceHandle();
        // Done last, after the file is closed and nothing more is to be written to it. A failure
        // here becomes the result of the close although the data is already flushed.
        if (m_bWriteMode && m_bChunkReadOnly) {
            int rc = markMagneticPathReadOnly(m_szFileName);
            if (rc != 0) return rc;
        }
        return 0;
    } catch (const TlException& e) {
        return reportIdentityException(kFn, e, impersonating);
    }
}

// Writes one block and returns its size, or -1. The end of the media is told only together with a
// block that was written, when the reserve is reached; a block that failed comes back as -1 with
// the flag at 0. The caller may pass null for the flag.
long RealMagneticFS::WriteToMedia(const char* data, long size, int* endOfMedia) {
    int eomDummy = 0;
    int& eom = endOfMedia != nullptr ? *endOfMedia : eomDummy;
    m_llBytesWritten = 0;
    eom = 0;
    if (size == 0) {
        setFailure(RMFS_ERR_ZERO_WRITE, 1, "Request to write zero bytes - Magnetic Mount Path=<%s>", m_szPath);
        m_sErrorMessage = "Request to write zero bytes on a magnetic media is invalid";
        return -1;
    }
    if (m_pFile == nullptr || data == nullptr || size < 0) {
        setFailure(RMFS_ERR_NO_INTERFACE, 1, "Cannot write [%ld] bytes: no file is open on [%s]", size, m_szPath);
        return -1;
    }

    unsigned int written = 0;
    const unsigned int count = static_cast<unsigned int>(size);
    CKoError rc = m_pFile->Write(data, count, written);
    // A partial write counts as a failure even without an error from the library, since a chunk
    // with a gap would be unreadable from there on.
    if (rc.IsError() || written < count) {
        TLlog(m_pLogDef, -1, "Cannot write [%d] bytes to media. Written [%d], error=%s", static_cast<int>(count),
              static_cast<int>(written), rc.AsString().c_str());
        long long code;
        if (rc.IsError()) {
            code = ConvertAndSetLastMMError(rc);
        } else {
            // The device took only part of the block without saying why: report an I/O
            // error rather than a failure without a number.
            code = ConvertAndSetLastMMError(FXErrorUtil::ErrorErrNo(
                FX_CODE_LOCATION, EIO, "only %u of %u bytes written to [%s]", written, count, m_szFileName));
        }
        if (code != RMFS_ERR_DISK_FULL) {
            // A volume folder that stops taking writes under an open chunk (its disk
            // remounted read-only, the folder made immutable) is out of reach as one that
            // refuses a new file is: marked so, and not for space, which prune would give
            // back as soon as it finds room there. The block was not written: no end of
            // media is told for it.
            if (code == RMFS_ERR_PERMISSION) markVolumeRefusingWrites();
            DisplayError(static_cast<unsigned long>(code), 1, "Failed to write to media");
            return -1;
        }
        // The device is really full and the block is not on it. m_llBytesWritten becomes -1 here,
        // while the other failures leave it at 0, and the chunk is not flagged for closing as it
        // is when the reserve is reached.
        m_llKBRemaining = 0;
        m_bDiskFull = true;
        markVolumeFull(MM_FULL_REASON_SPACE);
        eom = 0;
        m_bCloseChunk = false;
        m_llBytesWritten = -1;
        return -1;
    }

    m_llBytesWritten = written;
    m_llBytesSinceSpaceCheck += written;
    // Free space is queried only once enough bytes have gone by, not for each block. With the
    // default interval of 26214400 bytes and blocks of 1 MiB, the 25th write makes the query.
    if (m_llBytesSinceSpaceCheck >= m_llSpaceCheckDue && reserveReachedWhileWriting()) eom = 1;
    // m_bDiskFull stays set after the check that found the reserve reached, so each further
    // successful write also reports the end until InitSpecific clears it.
    if (m_bDiskFull) {
        eom = 1;
        m_bCloseChunk = true;
        m_bEndOfMedia = true;
    }
    return static_cast<long>(m_llBytesWritten);
}

// Restarts the byte count whatever the outcome, so a failing query is not repeated on the very
// next block. It also returns false then: a chunk is not ended because the free space could not be
// read. Reaching the reserve stops the chunk early enough to leave room for its trailer.
bool RealMagneticFS::reserveReachedWhileWriting() {
    unsigned long long freeBytes = 0;
    const int q = getFreeSpaceFromMedia(freeBytes);
    m_llKBRemaining = static_cast<long long>(freeBytes / 1024);
    const unsigned long long reserve = static_cast<unsigned long long>(m_llMinSpaceMBToBeLeft) * 1048576ULL;
    m_llBytesSinceSpaceCheck = 0;
    // A failed look says nothing of the room: the next comes after the regular interval.
    m_llSpaceCheckDue = q >= 0 ? MediaFsSpaceCheckInterval(m_llSpaceCheckLimit, freeBytes, reserve)
                               : m_llSpaceCheckLimit;
    if (q < 0 || freeBytes > reserve) return false;
    m_bDiskFull = true;
    m_llKBRemaining = 0;
    TLlog(m_pLogDef, 1, "The free diskspace on the mount path [%s] is %lld less than low water mark of %lld ",
          m_szPath, static_cast<long long>(freeBytes), static_cast<long long>(reserve));
    markFullAtReserve(freeBytes);
    return true;
}

// The free space goes into the volume record before the record is marked full. It is in whole MB,
// rounded down: one byte under 50 MB is recorded as 49.
bool RealMagneticFS::markFullAtReserve(unsigned long long freeBytes) {
    if (m_pVolInfo == nullptr) return false;
    m_pVolInfo->setFreeBytesMB(static_cast<int64_t>(freeBytes / 1048576ULL));
    TLlog(m_pLogDef, 1, "Marking the volume full. Path [%s] ", m_szPath);
    markVolumeFull(MM_FULL_REASON_SPACE);
    return true;
}

// Returns the bytes read, which may be fewer than asked for; a short read is not an error here,
// unlike a short write, so callers must use the count. A null buffer is accepted only with a size
// of 0.
long RealMagneticFS::ReadFromMedia(char* buffer, long size) {
    if (m_pFile == nullptr || (buffer == nullptr && size > 0) || size < 0) {
        setFailure(RMFS_ERR_NO_INTERFACE, 1, "Cannot read [%ld] bytes: no file is open on [%s]", size, m_szPath);
        return -1;
    }
    unsigned int got = 0;
    CKoError rc = m_pFile->Read(buffer, static_cast<unsigned int>(size), got);
    if (rc.IsError()) {
        TLlog(m_pLogDef, -1, "Failed to read [%d] bytes from the media, error=%s", static_cast<int>(size),
              rc.AsString().c_str());
        long long code = ConvertAndSetLastMMError(rc);
        DisplayError(static_cast<unsigned long>(code), 1, "Failed to read from the media");
        return -1;
    }
    return static_cast<long>(got);
}

// Returns 1 on success and 0 on failure, not the 0 and -1 of the open and close methods. The
// reading state changes only after the seek succeeded, so a refused seek leaves it as it was.
int RealMagneticFS::SetSeekOffset(long long offset) {
    if (m_pFile == nullptr) {
        setFailure(RMFS_ERR_NO_INTERFACE, 1, "Cannot seek to offset [0x%llX]: no file is open", offset);
        return 0;
    }
    CKoError rc = m_pFile->Seek(offset, 0, nullptr);
    if (rc.IsError()) {
        TLlog(m_pLogDef, 1, "Cannot seek to offset [0x%llX], error=%s", offset, rc.AsString().c_str());
        long long code = ConvertAndSetLastMMError(rc);
        DisplayError(static_cast<unsigned long>(code), 1, "Failed to Direct seek to offset");
        return 0;
    }
    // Data already buffered belongs to the old position. Emptying the buffer makes the next read
    // fetch from the new offset.
    m_ulReadOffset = 0;
    m_llReadFill = 0;
    // Counted from the size that OpenSpecific kept and not from what was left before, so repeated
    // seeks, backwards too, do not add up.
    m_llBytesToRead = m_llMaxChunkSize - offset + 1;
    return 1;
}

// Refused in write mode, where closing the handle would cut off a chunk still being written. Only
// the device handle is closed; m_pFile and the interfaces stay for further use.
int RealMagneticFS::ReInitializeMedia() {
    if (m_bWriteMode) return -1;
    closeDeviceHandle();
    TLlog(m_pLogDef, 1, "Successfully re-initialized the RealMagnetic object ");
    return 0;
}
