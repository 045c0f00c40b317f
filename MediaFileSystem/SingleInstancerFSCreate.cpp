// SingleInstancer_FS: creating and appending to a deduplicated chunk.
//
// A create of kind 4 makes the chunk folder in the volume folder, opens the chunk metadata
// file for writing and readies the container and index state the container writer works
// on; an append finds the chunk again and picks up where the chunk left off (the metadata
// file's end, the last container number in the container index). A chunk map trailer or
// a media trailer is one file in the volume folder, written through the metadata file
// object. Everything runs under the mount path user's identity.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <fcntl.h>

#include <memory>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/SorrelFS.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/KoFile.h"

namespace {

const char kSection[] = "Varnhold";
const char kCreateTag[] = "SingleInstancer_FS::CreateSpecific";
const char kAppendTag[] = "InitExistingChunkForWriting";

// The marker of a volume folder whose chunks hold containers.
const char kVolumeMarkerName[] = ".tlsivolume";

// Error number of a refused archive-file kind.
constexpr int kErrUnknownKind = 30047;

// Container limits when the settings hold none.
constexpr unsigned long long kDefaultContainerSize = 67108864ULL;          // 64 MiB
constexpr unsigned long long kTessmarkContainerSize = 536870912ULL;        // 512 MiB
constexpr unsigned long long kDefaultContainerItems = 100;
constexpr unsigned long long kManyItemsContainerItems = 256;               // mount path attribute 0x80
constexpr unsigned long long kTessmarkContainerItems = 8192;
constexpr unsigned int kManyItemsAttribute = 0x80;

bool MarksDiskFull(long long mmError) { return mmError == SIFS_ERR_DISK_FULL || mmError == SIFS_ERR_PERMISSION; }

}  // namespace

int SingleInstancer_FS::CreateSpecific(const MediaFSArchiveFileId_t* id) {
    if (id == nullptr) return -1;
    // The file gets its number here only; media_fs::Close adds it to the volume's file
    // count once it is written, so the count is not raised here as well.
    if (m_llFileNumber == -1) m_llFileNumber = m_llNumFiles;
    m_MDIdxState = -1;
    m_ullTotalBytesWritten = 0;
    const std::string volumeFolder = convertSlashes(m_szPath);
    SetPath(volumeFolder.c_str());
    const bool sorrel = CSorrelFS::IsSorrelPath(volumeFolder);
    if (!InitFileInterfaceCache()) {
        SetErrorString("Failed to start the file flusher thread.");
        return -1;
    }
    if (m_pFSInterface == nullptr) {
        setError(MEDIAFS_ERR_NO_OBJECT, "The store has no file-system object for its mount path");
        TLlog(m_pLogDef, 1, "%s: no file-system object for [%s]", kCreateTag, m_szPath);
        return -1;
    }

    std::string madeChunkFolder;
    bool beforeIdentity = true;
    int rc = -1;
    try {
        CImpersonator impersonator(m_loggedOnUser);
        beforeIdentity = false;
        rc = CreateUnderIdentity(*id, sorrel, madeChunkFolder);
    } catch (const TlException& e) {
        rc = reportIdentityException(kCreateTag, e, beforeIdentity);
    }
    if (rc < 0 && !madeChunkFolder.empty()) RemoveFailedChunkFolder(madeChunkFolder);
    return rc;
}

int SingleInstancer_FS::CreateUnderIdentity(const MediaFSArchiveFileId_t& id, bool sorrel, std::string& madeChunkFolder) {
    if (m_nCloudDeviceType != 0) m_bHotTier = id.hotTier;
    const unsigned long long chunkId = static_cast<unsigned long long>(id.chunkId);
    const bool chunk = id.type == ARCHIVE_CHUNK;
    std::string path;
    switch (id.type) {
    case ARCHIVE_CHUNK_MAP_TRAILER:
        path = CKoPath::Append(m_szPath, GetChunkMapTrailerName(chunkId));
        break;
    case MEDIA_TRAILER:
        path = CKoPath::Append(m_szPath, "MEDIA_TRAILER");
        break;
    case MEDIA_HEADER:
        setError(kErrUnknownKind, "Archive file of unknown type has been requested for creation");
        TLlog(m_pLogDef, -1, "Some has tried to create a MEDIA_HEADER on magnetic.. that is not supported after 4.2 ");
        return -1;
    case ARCHIVE_CHUNK: {
        // Without dedup-device mode the metadata file would be opened with truncation:
        // an append would wipe the chunk it is meant to continue.
        if (id.reuseChunk && !m_bTLSIDevice) {
            const std::string why = "Cannot append to chunk [" + std::to_string(chunkId) +
                                    "]: appending needs a store in dedup-device mode; the chunk is left as it is.";
            SetErrorString(why.c_str());
            TLlog(m_pLogDef, 1, "%s: %s", kCreateTag, why.c_str());
            return -1;
        }
        const int low = CheckLowWaterMark(sorrel);
        if (low != 0) return low;
        m_ullChunkId = chunkId;
        const std::string folder = CKoPath::Append(m_szPath, GetChunkDirName(chunkId));
        if (PrepareChunkFolder(folder, id.reuseChunk, sorrel, madeChunkFolder) != 0) return -1;
        m_sChunkDirName = folder;
        path = CKoPath::Append(folder, GetChunkMetadataName(chunkId));
        m_sMetaDataFileName = path;
        m_sChunkMetaDataIdxFileName = path + ".idx";
        m_sSFileIdxFileName = CKoPath::Append(folder, "SFILE_CONTAINER") + ".idx";
        break;
    }
    default:
        setError(kErrUnknownKind, "Archive file of unknown type has been requested for creation");
        TLlog(m_pLogDef, 1, "%s %d Invalid Archive File data type has been specified", "../MediaFileSystem/SingleInstancerFS",
              __LINE__);
        m_sErrorMessage = "Invalid archive file type specified";
        return -1;
    }

    const bool deviceChunk = chunk && m_bTLSIDevice;
    const bool append = deviceChunk && id.reuseChunk;
    int flags = O_WRONLY | O_LARGEFILE;
    if (!append) flags |= O_CREAT | O_TRUNC;
    if (deviceChunk && m_bHotTier) flags |= FSOPEN_HOT_TIER;
    CKoError err = m_pFdMetaDataFile->Open(path.c_str(), flags, SIFS_FILE_MODE, 0);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Failed to create the metadata file [%s], error=%s", kCreateTag, path.c_str(),
              err.AsString().c_str());
        ReportCreateFailure(err, "Failed to create the metadata file");
        return -1;
    }
    m_sLastCreatedFileName = path;
    if (!append) {
        if (chunk) {
            m_bChunkFolderNamesUnsynced = true;
        } else {
            m_bVolumeFolderNamesUnsynced = true;
        }
    }
    // What the metadata cache still holds belongs to the file before (a write-out that
    // failed at its close): the new file begins with its own bytes only.
    EmptyCache(2);

    if (deviceChunk) {
        LoadContainerLimits();
        if (m_bAllowIncrChunk) InitLowFragmentationParams(false);
        m_uCurSFileNumber = 0;
        m_ullMetaDataFileOffset = 0;
        if (append) {
            err = InitializeExistingChunkForWriting();
            if (err.IsError()) {
                TLlog(m_pLogDef, 1, "%s: Failed to get existing data file number. Error [%s]", kCreateTag,
                      err.AsString().c_str());
                ReportCreateFailure(err, "Could not get last sfile container");
                return -1;
            }
        }
    }
    if (deviceChunk) MarkVolumeFolderAsContainerLayout();
    TLlog(m_pLogDef, 2, "SingleInstancer_FS Created [%s] file. Append mode [%s]", path.c_str(),
          id.reuseChunk ? "Yes" : "No");
    return 0;
}

void SingleInstancer_FS::ReportCreateFailure(const CKoError& err, const char* what) {
    const long long code = ConvertAndSetLastMMError(err);
    if (MarksDiskFull(code)) diskMarkFull(static_cast<unsigned int>(code));
    DisplayError(static_cast<unsigned long>(MediaFSGetLastError()), 1, what);
}

int SingleInstancer_FS::CheckLowWaterMark(bool sorrel) {
    if (sorrel) return 0;
    unsigned long long freeBytes = 0;
    // A failed query is no reason to refuse the chunk: the writes check the space again.
    if (getFreeSpaceFromMedia(freeBytes) < 0) return 0;
    const long long lowWater = LowWaterMarkBytes();
    if (static_cast<long long>(freeBytes) > lowWater) {
        // The chunk starts with what is free now: the looks while it grows are spaced
        // from this one.
        m_ullBytesSinceSpaceCheck = 0;
        m_ullSpaceCheckDue =
            MediaFsSpaceCheckInterval(m_ullSpaceCheckLimit, freeBytes, static_cast<unsigned long long>(lowWater));
        return 0;
    }
    m_llKBRemaining = 0;
    TLlog(m_pLogDef, 1, "The free diskspace on the mount path [%s] is %lld less than low water mark of %lld  ", m_szPath,
          static_cast<long long>(freeBytes), lowWater);
    if (m_pVolInfo != nullptr) {
        m_pVolInfo->setFreeBytesMB(static_cast<int64_t>(freeBytes >> 20));
        SyncNamesBeforeFullMark();
        TLlog(m_pLogDef, 1, "Marking the volume full. Path [%s] ", m_szPath);
        m_pVolInfo->markFull(SIFS_FULL_REASON, m_pJobContext != nullptr ? m_pJobContext->jobId : 0);
        m_bDiskFull = true;
    }
    return MEDIAFS_VOLUME_FULL;
}

int SingleInstancer_FS::PrepareChunkFolder(const std::string& folder, bool append, bool sorrel,
                                           std::string& madeChunkFolder) {
    bool exists = false;
    if (sorrel) {
        if (append) {
            TLlog(m_pLogDef, 1, "Cannot append to chunk for sorrel paths.");
            return -1;
        }
    } else {
        CKoError err = m_pFSInterface->Exists(folder.c_str(), exists);
        if (err.IsError()) {
            const long long code = ConvertAndSetLastMMError(err);
            TLlog(m_pLogDef, 1, "Cannot check if path [%s] exists or not. Error [%d][%s]", folder.c_str(),
                  static_cast<int>(code), err.AsString().c_str());
            return -1;
        }
        if (!append && exists) {
            // A new chunk's id names a folder that is there already: the id was issued
            // before, in a history of the site's records that was put aside.
            const std::string why = "The path [" + folder +
                                    "] already exists. The site's records are older than its volumes (its database "
                                    "was put back from an older copy?): the chunk folder is not written into";
            SetErrorString(why.c_str());
            TLlog(m_pLogDef, 1, "%s", why.c_str());
            return -1;
        }
        if (append && !exists) {
            TLlog(m_pLogDef, 1, "The path [%s] does not exist.", folder.c_str());
            return -1;
        }
    }
    CKoError err = CreateStoreFolder(folder);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Could not create chunk directory. CreateDirectory failed for [%s], error=%s", kCreateTag,
              folder.c_str(), err.AsString().c_str());
        ReportCreateFailure(err, "Could not create chunk directory");
        return -1;
    }
    // Only a folder this create made is taken away again when the create fails; on a
    // Sorrel path its absence was never tested, so it is left alone there.
    if (!append && !sorrel) madeChunkFolder = folder;
    if (!append) m_bVolumeFolderNamesUnsynced = true;
    TLlog(m_pLogDef, 1, "SingleInstancer_FS Created [%s] Chunk Directory", folder.c_str());
    return 0;
}

void SingleInstancer_FS::RemoveFailedChunkFolder(const std::string& folder) {
    // A fresh chunk that failed half-way leaves nothing behind, so the mover's retry with
    // the same chunk id is not refused because the folder "already exists". Nothing of the
    // chunk was written yet: at most an empty metadata file lies in it.
    if (m_pFdMetaDataFile != nullptr && m_pFdMetaDataFile->IsValid()) m_pFdMetaDataFile->Close();
    try {
        CImpersonator impersonator(m_loggedOnUser);
        if (!m_sMetaDataFileName.empty() && m_sMetaDataFileName.compare(0, folder.size(), folder) == 0) {
            bool exists = false;
            if (!m_pFSInterface->Exists(m_sMetaDataFileName.c_str(), exists).IsError() && exists) {
                m_pFSInterface->Delete(m_sMetaDataFileName.c_str(), 0);
            }
        }
        CKoError err = m_pFSInterface->DeleteFolder(folder.c_str(), 0);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot remove the chunk folder [%s] of the failed create, error=%s", kCreateTag,
                  folder.c_str(), err.AsString().c_str());
        } else {
            TLlog(m_pLogDef, 1, "%s: Removed the chunk folder [%s] of the failed create", kCreateTag, folder.c_str());
        }
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s: Cannot remove the chunk folder [%s] of the failed create: %s", kCreateTag, folder.c_str(),
              e.getMessage());
    }
    m_sChunkDirName.clear();
    m_sMetaDataFileName.clear();
    m_sChunkMetaDataIdxFileName.clear();
    m_sSFileIdxFileName.clear();
}

void SingleInstancer_FS::MarkVolumeFolderAsContainerLayout() {
    // The disaster-recovery reader has neither the database nor the media manager to ask
    // how a volume folder was written: an empty ".tlsivolume" beside the chunk folders
    // tells it that the chunks hold containers. It is left by the first chunk written in
    // that layout, once its chunk is made (a create that fails leaves the folder as it
    // found it). A marker that cannot be written costs the backup nothing: the next
    // chunk tries again.
    const std::string marker = CKoPath::Append(m_szPath, kVolumeMarkerName);
    bool exists = false;
    CKoError err = m_pFSInterface->Exists(marker.c_str(), exists);
    if (!err.IsError() && exists) return;
    if (!err.IsError()) {
        std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
        int flags = O_WRONLY | O_CREAT;
        if (m_FileInitParams.IsFSTypeCloud()) flags |= FSOPEN_CLOUD;
        err = file->Open(marker.c_str(), flags, SIFS_FILE_MODE, 0);
        if (!err.IsError()) err = file->Close();
        if (!err.IsError()) m_bVolumeFolderNamesUnsynced = true;
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Cannot leave the volume marker [%s], error=%s", kCreateTag, marker.c_str(),
              err.AsString().c_str());
        return;
    }
    TLlog(m_pLogDef, 2, "%s: Left the volume marker [%s]", kCreateTag, marker.c_str());
}

void SingleInstancer_FS::LoadContainerLimits() {
    const bool tessmark = IsTessmarkPath(m_sMetaDataFileName);
    TLPlatformInfo settings;
    if (m_ullMaxSFileContainerSize == 0) {
        unsigned long long value = 0;
        m_ullMaxSFileContainerSize = tessmark ? kTessmarkContainerSize : kDefaultContainerSize;
        if (settings.getNumber(kSection, "MaxSFileContainerSize", &value)) m_ullMaxSFileContainerSize = value;
        TLlog(m_pLogDef, 1, "%s: Max SFile container size set to [%ld]", kCreateTag,
              static_cast<long>(m_ullMaxSFileContainerSize));
    }
    if (m_ullMaxSFileContainerItems == 0) {
        unsigned long long value = 0;
        m_ullMaxSFileContainerItems = kDefaultContainerItems;
        if (m_pReserveMount != nullptr && (m_pReserveMount->getMountPathAttributes() & kManyItemsAttribute) != 0) {
            m_ullMaxSFileContainerItems = kManyItemsContainerItems;
        }
        if (tessmark) m_ullMaxSFileContainerItems = kTessmarkContainerItems;
        if (settings.getNumber(kSection, "MaxSFileContainerItems", &value)) m_ullMaxSFileContainerItems = value;
        TLlog(m_pLogDef, 1, "%s: Max SFile container items set to [%ld]", kCreateTag,
              static_cast<long>(m_ullMaxSFileContainerItems));
    }
}

CKoError SingleInstancer_FS::InitializeExistingChunkForWriting() {
    CKoError err = m_pFdMetaDataFile->Seek(0, SEEK_END);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Failed to create the metadata file [%s], error=%s", kAppendTag,
              m_sMetaDataFileName.c_str(), err.AsString().c_str());
        return err;
    }
    m_ullMetaDataFileOffset = 0;
    int64_t position = 0;
    err = m_pFdMetaDataFile->Seek(0, SEEK_CUR, &position);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s:%d: Cannot get the current Meta file offset for\file [%s], error=%s", kAppendTag, 958,
              m_sMetaDataFileName.c_str(), err.AsString().c_str());
        return err;
    }
    m_ullMetaDataFileOffset = static_cast<unsigned long long>(position);

    try {
        CImpersonator impersonator(m_loggedOnUser);
        m_MDIdxState = -1;
        bool exists = false;
        err = m_pFSInterface->Exists(m_sChunkMetaDataIdxFileName.c_str(), exists);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Failed to check if file [%s] exists or not. Error [%s]", kAppendTag,
                  m_sChunkMetaDataIdxFileName.c_str(), err.AsString().c_str());
            return err;
        }
        if (exists) {
            err = m_fdChunkMetaDataIdx.Open(m_sChunkMetaDataIdxFileName, 2);
            if (err.IsError()) {
                // The chunk is still written; its new links just get no index entries.
                TLlog(m_pLogDef, 1, "%s: Cannot open index file [%s], error=%s. Continuing...", kAppendTag,
                      m_sChunkMetaDataIdxFileName.c_str(), err.AsString().c_str());
                m_MDIdxState = 2;
            } else {
                m_MDIdxState = 1;
            }
        }

        // A compaction of the container index that was cut short can leave the index
        // missing, or as the empty lock file of a container compaction, beside its
        // complete copy, which then is the chunk's index. It is recovered before the
        // append looks: a fresh index made here would be thrown away by the next
        // recovery, with every entry of the chunk before the append.
        CFSInitParams params = m_FileInitParams;
        err = RecoverCompactableFileByParams(params, m_sSFileIdxFileName.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Cannot recover the container index [%s] from an interrupted compaction. Error [%s]",
                  kAppendTag, m_sSFileIdxFileName.c_str(), err.AsString().c_str());
            return err;
        }
        err = m_pFSInterface->Exists(m_sSFileIdxFileName.c_str(), exists);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Failed to check if file [%s] exists or not. Error [%s]", kAppendTag,
                  m_sSFileIdxFileName.c_str(), err.AsString().c_str());
            return err;
        }
        // An empty file is what the chunk lock leaves when it had to create its lock file:
        // the chunk has no container index yet, and its first container is 001.
        struct stat st;
        if (exists && !m_pFSInterface->Stat(m_sSFileIdxFileName.c_str(), st).IsError() && st.st_size == 0) {
            TLlog(m_pLogDef, 1, "%s: The container index [%s] is empty; the chunk has no containers yet", kAppendTag,
                  m_sSFileIdxFileName.c_str());
            exists = false;
        }
        if (!exists) return SkipContainersPastIndex();
        err = m_fdSFileIdx.Open(m_sSFileIdxFileName, 2);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Failed to open file [%s]. Error [%s]", kAppendTag, m_sSFileIdxFileName.c_str(),
                  err.AsString().c_str());
            return err;
        }
        int64_t at = -1;
        SSfileContainerIndexEntry entry;
        for (err = m_fdSFileIdx.GetFirstEntry(&at, &entry); !err.IsError() && at != -1;
             err = m_fdSFileIdx.GetNextEntry(&at, &entry)) {
            m_uCurSFileNumber = entry.SFileNumber;
        }
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Failed to enumerate the sfile container idx entries. Error [%s]", kAppendTag,
                  err.AsString().c_str());
            return err;
        }
        return SkipContainersPastIndex();
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s: Caught exception: %s", kAppendTag, e.getMessage());
        const int errNo = e.getErrno() > 0 ? e.getErrno() : EIO;
        return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, static_cast<uint32_t>(errNo), "Impersonation failure");
    }
    return CKoError::Success();
}

CKoError SingleInstancer_FS::SkipContainersPastIndex() {
    // A crash can leave containers that were created (and may hold objects) after the
    // last entry that reached the container index. Nothing links to them, but the append
    // must not write over them, and the exclusive create of the next container would be
    // refused: number past every container that is on disk.
    for (;;) {
        const std::string next = CKoPath::Append(m_sChunkDirName, GetSFileContainerName(m_uCurSFileNumber + 1));
        bool exists = false;
        CKoError err = m_pFSInterface->Exists(next.c_str(), exists);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "%s: Failed to check if file [%s] exists or not. Error [%s]", kAppendTag,
                  next.c_str(), err.AsString().c_str());
            return err;
        }
        if (!exists) return CKoError::Success();
        TLlog(m_pLogDef, 1, "%s: Container [%s] is on disk but not in the container index; the append starts after it",
              kAppendTag, next.c_str());
        ++m_uCurSFileNumber;
    }
}

CKoError SingleInstancer_FS::CreateStoreFolder(const std::string& path) {
    if (m_pFSInterface == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No file-system object to create [%s]", path.c_str());
    }
    // A hybrid volume's folder may not be on this mount path yet: it is made with the
    // chunk folder.
    return m_pFSInterface->CreateFolder(path.c_str(), m_pFSInterface->IsFSTypeHybrid(), SIFS_FOLDER_MODE);
}

CKoError SingleInstancer_FS::OpenCurSFile(bool existing) {
    m_sCurDataFileName = CKoPath::Append(m_sChunkDirName, GetSFileContainerName(m_uCurSFileNumber));
    if (m_pFdDataFile == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADF, "No container file object for [%s]",
                                       m_sCurDataFileName.c_str());
    }
    int flags = O_WRONLY | O_LARGEFILE;
    if (!existing) flags |= O_CREAT | O_EXCL;
    if (m_FileInitParams.IsFSTypeCloud()) {
        flags |= FSOPEN_CLOUD;
        if (m_bHotTier) flags |= FSOPEN_HOT_TIER;
    }
    // Containers are created for the owner and the media server's group only.
    CKoError err = m_pFdDataFile->Open(m_sCurDataFileName.c_str(), flags, SIFS_FILE_MODE, 0);
    if (!existing) m_bChunkFolderNamesUnsynced = true;
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: Failed to open the data file [%s], Error [%s]", "OpenCurSFile",
              m_sCurDataFileName.c_str(), err.AsString().c_str());
    }
    return err;
}
