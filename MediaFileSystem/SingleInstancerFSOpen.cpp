// SingleInstancer_FS: opening a deduplicated chunk for reading.
//
// Whatever kind of archive file is asked for, the open derives the chunk's paths from the
// volume folder and the chunk id, opens the chunk metadata file through the metadata
// reader, finds out whether the chunk has a chunk metadata index and which entry layout it
// uses, and opens the chunk's non-deduplicated data file when there is one. The standalone
// reader (which walks a volume without the management services) instead opens the next
// file named by the chunk collect file of its catalog scan.
//
// Read-side results: 0 success, -1 a failure for which the chunk is to be marked bad, -2
// any other failure (ClassifyChunkFailure decides after a failed file operation).
#include "MediaFileSystem/SingleInstancerFS.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "MediaFileSystem/SFileFormat.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/KoFile.h"

namespace {

const char kOpenTag[] = "SingleInstancer_FS::OpenSpecific";
const char kNonSIFileName[] = "NFILE_CONTAINER";
const char kNonSIFileMagic[] = "NFILHDR";
// Error numbers of the chunk collect file as the standalone reader walks it.
constexpr long long kErrNoCollectFile = 30053;
constexpr long long kErrCollectRead = 30054;
constexpr long long kErrCollectEnd = 30055;
// Recorded when the silo recall hook refused and said nothing of why.
constexpr long long kErrRecallFailed = 1005;
// Every file of a chunk is opened for reading only, owner read.
constexpr int kReadOnlyFlags = O_RDONLY | O_LARGEFILE;
constexpr int kReadMode = 0400;
// A collect file line is at most this long.
constexpr int kCollectLineSize = 1024;

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The collect file is plain text that anyone who can write beside it may have changed:
// a line is opened only when it names a file below `volumeFolder` by plain names (no
// "." or ".." and no empty name), and only when no folder on the way down from the volume
// folder and not the file itself is a symbolic link. The check walks the way with
// O_NOFOLLOW opens relative to each folder, so a link met anywhere stops it; `identity`
// receives the device and inode of the file found, which the caller compares with what
// its own open got, so that a link planted between the check and the open is caught too.
CKoError CheckCollectedPath(const std::string& volumeFolder, const std::string& path, bool followNoLink,
                            struct stat& identity) {
    const std::string folder = WithoutTrailingSlashes(volumeFolder);
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    if (folder.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EACCES, "[%s] lies outside the volume folder [%s]",
                                       path.c_str(), folder.c_str());
    }
    std::vector<std::string> names;
    size_t start = prefix.size();
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") {
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EACCES,
                                           "[%s] does not name a file below the volume folder [%s] by plain names",
                                           path.c_str(), folder.c_str());
        }
        names.push_back(name);
        start = end + 1;
    }
    if (!followNoLink) return CKoError::Success();

    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Cannot open the folder [%s]", folder.c_str());
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int fd = ::openat(dirFd, names[i].c_str(), flags);
        const int openErrno = errno;
        ::close(dirFd);
        if (fd < 0) {
            // A link met with O_NOFOLLOW: ELOOP for the file, ENOTDIR for a folder.
            const bool link = openErrno == ELOOP || (!last && openErrno == ENOTDIR);
            if (link) {
                return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ELOOP,
                                               "[%s] is reached through a symbolic link or a name that is no folder",
                                               path.c_str());
            }
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, openErrno, "Cannot open [%s]", path.c_str());
        }
        if (last) {
            const int rc = ::fstat(fd, &identity);
            const int statErrno = errno;
            ::close(fd);
            if (rc != 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, statErrno, "Cannot stat [%s]", path.c_str());
            if (!S_ISREG(identity.st_mode)) {
                return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "[%s] is not a regular file", path.c_str());
            }
            return CKoError::Success();
        }
        dirFd = fd;
    }
    return CKoError::Success();
}

// The first of the volume folder, the chunk folder and the file that does not exist; the
// file itself when all three do.
std::string FirstMissingPath(const std::string& volumeFolder, const std::string& chunkFolder, const std::string& file) {
    for (const std::string* path : {&volumeFolder, &chunkFolder}) {
        if (!path->empty() && !CKoPath::Exists(path->c_str())) return *path;
    }
    return file;
}

}  // namespace

int SingleInstancer_FS::OpenSpecific(const MediaFSArchiveFileId_t* id) {
    if (id == nullptr) return -1;
    if (InitSpecific() != 0) return -1;
    SetPath(convertSlashes(m_szPath).c_str());
    // The pools are built at every open, so a reader gets its one file object here.
    if (!InitFileInterfaceCache()) {
        SetErrorString("Failed to start the file flusher thread.");
        return -1;
    }
    bool beforeIdentity = true;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        beforeIdentity = false;
        return OpenUnderIdentity(*id);
    } catch (const TlException& e) {
        return reportIdentityException(kOpenTag, e, beforeIdentity);
    }
}

int SingleInstancer_FS::OpenUnderIdentity(const MediaFSArchiveFileId_t& id) {
    const bool standalone = m_nMode == MEDIAFS_MODE_STANDALONE;
    const unsigned int mountPathId = standalone ? static_cast<unsigned int>(-1)
                                                : static_cast<unsigned int>(m_FileInitParams.iMountPathID);
    const bool fromCollectFile = standalone && id.archFileId == 0;
    std::string path;
    if (fromCollectFile) {
        if (NextCollectFilePath(path) != 0) return -1;
    } else {
        if (!standalone && id.formatVersion < 3) {
            TLlog(m_pLogDef, 1, "Wrong chunk header version for the data. Restore not supported for older versions");
            return -1;
        }
        const unsigned long long chunkId = static_cast<unsigned long long>(id.chunkId);
        m_sChunkDirName = CKoPath::Append(m_szPath, GetChunkDirName(chunkId));
        m_sMetaDataFileName = CKoPath::Append(m_sChunkDirName, GetChunkMetadataName(chunkId));
        m_ullChunkId = chunkId;
        m_sChunkMetaDataIdxFileName = m_sMetaDataFileName + ".idx";
        m_sSFileIdxFileName = CKoPath::Append(m_sChunkDirName, "SFILE_CONTAINER") + ".idx";
        path = m_sMetaDataFileName;
    }

    if (!standalone) {
        unsigned int otherMountPathId = 0;
        unsigned int otherVolId = 0;
        if (CheckAndRecallVolumeFromTape(m_szPath, static_cast<unsigned long long>(id.chunkId),
                                         static_cast<unsigned int>(m_nVolId), m_nQuenfieldId, mountPathId,
                                         otherMountPathId, otherVolId, nullptr, false) == 0) {
            if (m_llLastMMError == 0) m_llLastMMError = kErrRecallFailed;
            return -1;
        }
        // This store's recall hook never moves a chunk to another mount path.
        m_sOtherMountPathVolumeDir.clear();
        m_pOtherMountPathToken = nullptr;
    }

    const int opened = OpenMetaDataReader(path, fromCollectFile, id.openFlag);
    if (opened != 0) return opened;
    if (fromCollectFile) return 0;

    int rc = ProbeChunkMetaDataIndex();
    if (rc != 0) return rc;
    rc = OpenNonSIFileIfPresent();
    if (rc != 0) return rc;

    if (m_bDDBRecoveryMode) {
        m_bMetaDataFileSizeZero = false;
        struct stat st;
        CKoError err = m_pFSInterface != nullptr
                           ? m_pFSInterface->Stat(m_sMetaDataFileName.c_str(), st)
                           : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The store has no file-system object");
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot stat on Meta data file [%s], error=%s", kOpenTag, m_sMetaDataFileName.c_str(),
                  err.AsString().c_str());
            ConvertAndSetLastMMError(err);
            return ClassifyChunkFailure(m_sMetaDataFileName);
        }
        if (st.st_size == 0) {
            m_bMetaDataFileSizeZero = true;
            TLlog(m_pLogDef, 1, "%s: Meta data file [%s] has zero physical size on disk.", kOpenTag,
                  m_sMetaDataFileName.c_str());
        }
    }
    TLlog(m_pLogDef, 2, "SingleInstancer_FS Opened [%s] file", m_sMetaDataFileName.c_str());
    return 0;
}

int SingleInstancer_FS::NextCollectFilePath(std::string& path) {
    if (m_pChunkCollectFile == nullptr) {
        m_llLastMMError = kErrNoCollectFile;
        TLlog(m_pLogDef, 1,
              "We have failed to open or create the chunk collect file... there is no way to know the access path of "
              "the file that needs to be opened ");
        return -1;
    }
    char line[kCollectLineSize];
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, static_cast<int>(sizeof line), m_pChunkCollectFile) == nullptr) {
        if (std::feof(m_pChunkCollectFile)) {
            m_llLastMMError = kErrCollectEnd;
            TLlog(m_pLogDef, 1, "Reached the end of all the data on the magnetic mountpath [%s] ", m_szPath);
        } else {
            m_llLastMMError = kErrCollectRead;
            TLlog(m_pLogDef, 1, "Failed to read the file name from the chunk collect file for the magnetic mountpath [%s] ",
                  m_szPath);
        }
        return -1;
    }
    if (char* newline = std::strchr(line, '\n')) *newline = '\0';
    if (char* carriageReturn = std::strchr(line, '\r')) *carriageReturn = '\0';
    path = line;
    m_sCollectedPath = path;
    return 0;
}

int SingleInstancer_FS::OpenMetaDataReader(const std::string& path, bool fromCollectFile, bool requestFlag) {
    const bool cloud = m_FileInitParams.iType == CFSInitParams::FS_TYPE_CLOUD;
    int flags = kReadOnlyFlags;
    if (cloud) flags |= requestFlag ? FSOPEN_CLOUD_READ_META : FSOPEN_CLOUD_READ_DIRECT;
    CKoError err;
    struct stat checked;
    if (m_pMetaDataReader == nullptr) {
        err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The store has no metadata reader");
    } else if (fromCollectFile || !cloud) {
        // Objects in cloud storage have no links; disk folders may. A chunk's own path
        // is walked as a collected one is: a link in the place of its chunk folder is
        // not followed out of the volume folder, whoever put it there.
        err = CheckCollectedPath(m_szPath, path, !cloud, checked);
    }
    if (!err.IsError()) err = m_pMetaDataReader->Open(path.c_str(), flags, kReadMode);
    if (!err.IsError() && !cloud) {
        struct stat opened;
        CFileInterface* file = m_pMetaDataReader->GetFileInterface();
        if (file == nullptr || ::fstat(file->GetFD(), &opened) != 0 || opened.st_dev != checked.st_dev ||
            opened.st_ino != checked.st_ino) {
            m_pMetaDataReader->Close();
            err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ELOOP, "[%s] changed while it was opened", path.c_str());
        }
    }
    if (!err.IsError()) return 0;

    TLlog(m_pLogDef, 1, "%s: Cannot open file [%s], error=%s", kOpenTag, path.c_str(), err.AsString().c_str());
    const long long code = ConvertAndSetLastMMError(err);
    if (code == 993) {
        const std::string missing = FirstMissingPath(m_szPath, fromCollectFile ? std::string() : m_sChunkDirName, path);
        DisplayError(static_cast<unsigned long>(code), 1, missing.c_str());
    } else {
        DisplayError(static_cast<unsigned long>(code), 1, "Failed to open chunk file on media");
    }
    return ClassifyChunkFailure(m_szPath);
}

int SingleInstancer_FS::ProbeChunkMetaDataIndex() {
    const std::string& path = m_sChunkMetaDataIdxFileName;
    const bool cloud = m_FileInitParams.iType == CFSInitParams::FS_TYPE_CLOUD;
    // A file object of its own, given back whatever the probe finds.
    std::unique_ptr<CFileInterface> probe(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
    CKoError err = probe != nullptr
                       ? probe->Open(path.c_str(), kReadOnlyFlags | (cloud ? FSOPEN_CLOUD_READ_META : 0), kReadMode, 0)
                       : FXErrorUtil::ErrorMM(FX_CODE_LOCATION, MEDIAFS_ERR_NO_OBJECT, "No file object for [%s]",
                                              path.c_str());
    if (err.IsError()) {
        m_MDIdxVersion = -1;
        if (IsMediaFSItemNotFoundError(err)) {
            m_MDIdxState = 0;
            return 0;
        }
        TLlog(m_pLogDef, 1, "%s: Cannot open ChunkMetaDataIndex file [%s] to get version, error=%s", kOpenTag,
              path.c_str(), err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return ClassifyChunkFailure(path);
    }

    int version = -1;
    err = CChunkMetaDataIndexFile::GetFileVersion(probe.get(), g_szChunkIndexHdrMagic, version);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot determine the file [%s] version, error=%s", kOpenTag, path.c_str(),
              err.AsString().c_str());
        version = -1;
    }
    TLlog(m_pLogDef, 1, "ChunkMetaDataIndex File [%s] Version [%d]", path.c_str(), version);
    m_MDIdxVersion = version;
    m_MDIdxState = 1;
    if (version != -1) {
        // Versions 1 and 2 hold the older 32-byte entries; the index object refuses the
        // versions it cannot read.
        err = version <= 2 ? m_fdChunkMetaDataIdx90.Open(path, 1) : m_fdChunkMetaDataIdx.Open(path, 1);
        if (FXErrorUtil::IsMM(err, IDX_ERR_DAMAGED)) {
            // The index only speeds up seeks; the metadata file holds the chunk. An index
            // whose entries do not hold together (grown, cut or overwritten) is damaged,
            // and the chunk is read as one whose index is gone: its seeks scan the
            // metadata file. (An index of a version this build cannot read is refused
            // below: its chunk may be of a layout this build does not know either.)
            TLlog(m_pLogDef, 1, "%s: The chunk metadata index [%s] is damaged and is not used, error=%s", kOpenTag,
                  path.c_str(), err.AsString().c_str());
            m_MDIdxVersion = -1;
            m_MDIdxState = 0;
        } else if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot attach file handle for file [%s], error=%s", kOpenTag, path.c_str(),
                  err.AsString().c_str());
            ConvertAndSetLastMMError(err);
            return -1;
        }
    }
    probe->Close();
    return 0;
}

int SingleInstancer_FS::OpenNonSIFileIfPresent() {
    m_sNonSIFileName = CKoPath::Append(m_sChunkDirName, kNonSIFileName);
    const std::string& path = m_sNonSIFileName;
    // Cloud stores keep no non-deduplicated data file: it is never looked for there.
    if (m_FileInitParams.iType == CFSInitParams::FS_TYPE_CLOUD) return 0;
    bool present = false;
    CKoError err = m_pFSInterface != nullptr
                       ? m_pFSInterface->Exists(path.c_str(), present)
                       : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The store has no file-system object");
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot determine whether the file [%s] exists or not, error=%s", kOpenTag, path.c_str(),
              err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return ClassifyChunkFailure(path);
    }
    m_bNFileContainerFound = present;
    if (!present) return 0;

    err = m_pFdNonSIFile != nullptr
              ? m_pFdNonSIFile->Open(path.c_str(), kReadOnlyFlags, kReadMode, 0)
              : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "The store has no file object for [%s]", path.c_str());
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot open the file [%s], error=%s", kOpenTag, path.c_str(), err.AsString().c_str());
        const long long code = ConvertAndSetLastMMError(err);
        DisplayError(static_cast<unsigned long>(code), 1, "Failed to open NonSI file");
        return ClassifyChunkFailure(path);
    }
    SDataFileHeader header;
    unsigned int got = 0;
    err = m_pFdNonSIFile->Read(&header, sizeof header, got);
    // A file too short for its header is damaged: its magic cannot be told.
    if (!err.IsError() && got < sizeof header) {
        err = FXErrorUtil::ErrorMM(FX_CODE_LOCATION, IDX_ERR_DAMAGED, "Read [%u] of the [%u] header bytes", got,
                                   static_cast<unsigned int>(sizeof header));
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot read the header information from data file [%s], error=%s", kOpenTag,
              path.c_str(), err.AsString().c_str());
        const long long code = ConvertAndSetLastMMError(err);
        DisplayError(static_cast<unsigned long>(code), 1, "Failed to read NonSI file");
        return ClassifyChunkFailure(path);
    }
    if (!header.HasMagic(kNonSIFileMagic)) {
        TLlog(m_pLogDef, 1, "%s: The NON-SI data file [%s] contains invalid header [%.8s].", kOpenTag, path.c_str(),
              header.szMagic);
        return -1;
    }
    TLlog(m_pLogDef, 2, "SingleInstaner_FS opened [%s] file", path.c_str());
    // Only a dedup-device store writes such a file.
    tlassert(m_bTLSIDevice == true);
    return 0;
}
