// SingleInstancer_FS: free and remaining space of the store's volume, the accounting after
// each closed file, the volume's size once it is full, and the silo hooks (this store
// keeps no volume in a silo).
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <vector>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"

// Fails with the read side's codes: -1 when the error counts against the chunk or an exception is
// caught, -2 for other errors. freeBytes is zeroed first, so after a failure it reads 0, and
// callers must check the result to tell that from a full disk.
int SingleInstancer_FS::getFreeSpaceFromMedia(unsigned long long& freeBytes) {
    static const char* const kTag = "SingleInstancer_FS::getFreeSpaceFromMedia";
    freeBytes = 0;
    try {
        uint64_t total = 0, free = 0;
        CKoError rc;
        {
            // The user's identity is held for this block only; the logging and error conversion
            // below run after it has been dropped.
            CImpersonator impersonator(m_loggedOnUser);
            rc = m_pFSInterface != nullptr
                     ? m_pFSInterface->GetSpace(m_szPath, total, free)
                     : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The store has no file-system interface");
        }
        if (!rc.IsError()) {
            freeBytes = free;
            return 0;
        }
        TLlog(m_pLogDef, 1, "%s: Cannot get free space on path [%s], error=%s", kTag, m_szPath, rc.AsString().c_str());
        const long long mmError = ConvertAndSetLastMMError(rc);
        // The classifier is handed a pointer to a local copy, so m_FileInitParams itself is not
        // exposed to changes through it.
        CFSInitParams params = m_FileInitParams;
        return IsMarkChunkBadMMError(mmError, &params, m_szPath, nullptr) ? -1 : -2;
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s: Got exception: %s", kTag, e.getMessage());
        return -1;
    }
}

// The larger of the volume's configured minimum and the fixed reserve wins, so a small or zero
// setting cannot lower the mark below the reserve. WriteToFile declares the disk full once free
// space is at or under this value.
long long SingleInstancer_FS::LowWaterMarkBytes() const {
    const long long reserve = MEDIAFS_DISK_RESERVE_MB;
    const long long mb = m_llMinFreeSpaceMB > reserve ? m_llMinFreeSpaceMB : reserve;
    return mb * 1048576LL;
}

// A configured limit takes precedence over the free-space figure: with a limit of 1000 bytes, 600
// used on the volume and 300 written here, the answer is 100.
long long SingleInstancer_FS::GetRemainingSpace() {
    if (m_llMaxDiskSpaceToBeFilled > 0) {
        const long long used = m_llVolumeUsedBytes + m_llPhysicalBytes;
        if (used < m_llMaxDiskSpaceToBeFilled) {
            const long long room = m_llMaxDiskSpaceToBeFilled - used;
            return room > 0 ? room : 0;
        }
        TLlog(m_pLogDef, 1, "Current space on disk occupied by meridel %lld , maximum disk space allocated for meridel is %lld ",
              m_llVolumeUsedBytes, m_llMaxDiskSpaceToBeFilled);
        TLlog(m_pLogDef, 1,
              "The current disk space occupied by meridel is more than the allocated.. so will be marking the disk full ");
        // Zeroing this makes the check below return 0, and the volume stays without room for later
        // calls until a new free-space query in WriteToFile sets the figure again.
        m_llKBRemaining = 0;
    }
    if (m_llKBRemaining < 1) return 0;
    return m_llKBRemaining * 1024 - m_llPhysicalBytes;
}

// Reports the bytes written to the volume and drive records. It returns 0 even if the space query
// or the size update fails, so accounting trouble does not fail the caller.
int SingleInstancer_FS::UpdateNumPhysicalBytes(long long seconds) {
    unsigned long long freeBytes = 0;
    const int rc = getFreeSpaceFromMedia(freeBytes);
    if (m_nMode == MEDIAFS_MODE_STANDALONE) return 0;
    // Sizing walks the volume directory, so it is left until the disk is full.
    if (m_bDiskFull) updateVolumeSize();
    if (m_pVolInfo != nullptr)
        m_pVolInfo->incrNumPhysicalBytes(m_llPhysicalBytes, rc == 0 ? static_cast<int64_t>(freeBytes) : -1);
    // Chunk map trailers stay out of the drive's transfer figures unless the flag asks for them.
    const bool skip = m_nCurrentFileType == ARCHIVE_CHUNK_MAP_TRAILER && !m_bCMTDriveHistorySkipCheck;
    if (!skip && m_pDriveInfo != nullptr)
        m_pDriveInfo->updateDataTransferInfo(m_llPhysicalBytes >> 20, 0, static_cast<int>(seconds));
    return 0;
}

// Measures the directory under the user's identity, then sends the size to the media manager; a
// missing volume record counts as failure.
int SingleInstancer_FS::updateVolumeSize() {
    static const char* const kTag = "SingleInstancer_FS::updateVolumeSize";
    try {
        long long size = 0;
        CKoError rc;
        {
            CImpersonator impersonator(m_loggedOnUser);
            rc = GetSizeOfVolumeDirectory(m_pFSInterface, m_szPath, &size);
        }
        if (rc.IsError()) {
            TLlog(m_pLogDef, 1, "Error in walking the directory [%s], error=%s", m_szPath, rc.AsString().c_str());
            return -1;
        }
        std::vector<MMVolumeSize> sizes(1);
        sizes[0].volumeId = m_nVolId;
        sizes[0].sizeMB = static_cast<int>(size >> 20);
        if (m_pVolInfo == nullptr || m_pVolInfo->setVolumeSize(sizes) != 0) {
            TLlog(m_pLogDef, 1, "%s:Unable to set volume size for volume [%d]", kTag, m_nVolId);
            return -1;
        }
        return 0;
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "Got exception: %s", e.getMessage());
        return -1;
    }
}

int SingleInstancer_FS::ReleaseSiloVolResourceLock(unsigned int, bool, bool) { return 1; }

// Reports 1 without any recall and leaves both reference outputs untouched, so callers must
// initialise them.
int SingleInstancer_FS::CheckAndRecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int,
                                                     unsigned int&, unsigned int&, void*, bool) {
    return 1;
}

int SingleInstancer_FS::RecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int, bool) {
    return 1;
}

// The answer stays in m_siloVolInfoResp, valid for the caller only when this returns true.
bool SingleInstancer_FS::QuerySILOVolumeInfoFromQH(unsigned int volumeId, int quenfieldId, unsigned int mountPathId) {
    MMGetSiloVolInfoReq request;
    // Entries of an earlier query are released first, so they cannot be mistaken for this
    // volume's.
    m_siloVolInfoResp.ReleaseArray();
    request.volumeId = volumeId;
    request.quenfieldId = quenfieldId;
    request.mountPathId = mountPathId;
    TLMMIdxSIDBStoreInfo store(m_pMessageInstance);
    if (store.getSiloVolInfoReq(request, m_siloVolInfoResp) != 0) {
        TLlog(m_pLogDef, 1,
              "Failed to query QH to get information about volume [%d], quenfieldId [%d], mountPathId [%d] ",
              static_cast<int>(volumeId), quenfieldId, static_cast<int>(mountPathId));
        return false;
    }
    return true;
}
