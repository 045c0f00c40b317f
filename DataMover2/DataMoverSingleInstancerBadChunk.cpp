// Reporting unreadable deduplicated data: chunks and primary records marked bad.
//
// Every marking path ends in StoreBadChunkInfoInDB, which records the marks in the
// deduplication database of the store. A primary marked bad (by itself, by its chunk or
// by its volume) is never handed out again as a duplicate, so the next backup of the
// same data stores a new copy, and readers of older links find that copy as an
// alternate primary.
#include "DataMover2/DataMoverSingleInstancer.h"

#include <vector>

#include "DataMover2/DmInternal.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/mm/MediaManager.h"
#include "platform/sidb/SIDBClientApi.h"

int DataMoverSingleInstancer::StoreBadChunkInfoInDB(std::vector<int>* volumeIds, std::vector<long long>* chunkIds,
                                                    std::vector<long long>* primaryIds) {
    static const char* const kFn = "DataMoverSingleInstancer::StoreBadChunkInfoInDB";
    std::vector<uint32_t> vols;
    std::vector<uint64_t> chunks, prims;
    if (volumeIds != nullptr)
        for (int v : *volumeIds)
            if (v > 0) vols.push_back(static_cast<uint32_t>(v));
    if (chunkIds != nullptr)
        for (long long c : *chunkIds)
            if (c > 0) chunks.push_back(static_cast<uint64_t>(c));
    if (primaryIds != nullptr)
        for (long long p : *primaryIds)
            if (p != 0) prims.push_back(static_cast<uint64_t>(p));
    if (vols.empty() && chunks.empty() && prims.empty()) return 0;

    // The marks are a side report of a failure the caller is already handling: the
    // mover's own error number must still tell that failure, whatever the connect does.
    const int savedError = getErrorCode();
    int rc = ConnectSIDB();
    setErrorCode(savedError);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: Cannot talk to the SIDB engine [%u] to store bad chunks info. iRet [%d]", kFn,
              m_uCurEngineId, rc);
        return rc;
    }
    rc = m_pSIDBClient->StoreBadChunkInfo(vols.empty() ? nullptr : &vols, chunks.empty() ? nullptr : &chunks,
                                          prims.empty() ? nullptr : &prims);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "%s: The SIDB engine [%u] refused the bad chunks info. iRet [%d] (%s)", kFn,
              m_uCurEngineId, rc, CSIDBClientApi::GetErrorString(rc));
        return rc;
    }
    TLlog(m_pLogDef, 1, "%s: Recorded bad volumes [%zu], chunks [%zu], primaries [%zu] in SIDB engine [%u]", kFn,
          vols.size(), chunks.size(), prims.size(), m_uCurEngineId);
    return 0;
}

int DataMoverSingleInstancer::MarkChunkBadSpecific() {
    // The reserved volume goes with the chunk to say where the chunk lies; the mark is the
    // chunk's alone, so the volume's other chunks stay in use for deduplication.
    std::vector<int> vols;
    unsigned int mountPathId = 0;
    if (m_tlmmReserveMount != nullptr) {
        vols.push_back(m_tlmmReserveMount->getVolumeID());
        mountPathId = static_cast<unsigned int>(m_tlmmReserveMount->getMountPathId());
    }
    const unsigned long long chunkId = static_cast<unsigned long long>(m_chunkInfo.getChunkId());
    // A chunk whose folder is away (a volume folder moved or its disk not mounted) is not
    // known to be damaged: marking it would leave its objects out for good, copies that
    // restores of other backups read as alternates among them.
    if (!vols.empty() && ChunkFolderAway(mountPathId, static_cast<unsigned int>(vols[0]), chunkId)) return 0;
    std::vector<long long> chunks(1, static_cast<long long>(chunkId));
    return StoreBadChunkInfoInDB(&vols, &chunks, nullptr);
}

bool DataMoverSingleInstancer::ObjectCopyBeingRead(CPrimaryRecord& copy) const {
    copy = CPrimaryRecord();
    if (m_bObjectCapture) {
        copy = m_ObjectCapturePrimary;
    } else if (m_bProcessingLink && m_bObjectInMemory) {
        copy = m_ProvenPrimary;
    } else if (m_pCurLookAheadLink != nullptr && m_pCurLookAheadLink->pSfileBlock != nullptr) {
        // The look-ahead reader reads the copy the link names into the block.
        uint32_t mountPathId = 0, volumeId = 0;
        unsigned long long chunkId = 0;
        if (!LookAheadLinkChunk(mountPathId, volumeId, chunkId)) return false;
        copy.Id = m_pCurLookAheadLink->pSfileBlock->m_ullPrimaryId;
        copy.MountPathId = mountPathId;
        copy.Vol = volumeId;
        copy.ChunkId = chunkId;
    } else if (m_bProcessingLink && m_pPrimaryFile) {
        // OpenLink opened this copy (the link's own or an alternate of it).
        copy = m_CurPrimary;
    }
    return copy.Id != 0 && copy.ChunkId != 0;
}

bool DataMoverSingleInstancer::ChunkFolderAway(unsigned int mountPathId, unsigned int volId,
                                               unsigned long long chunkId) {
    static const char* const kFn = "ChunkFolderAway";
    // Cloud storage has no folders to look into, and the disaster-recovery reader marks
    // nothing: both are judged by the failure alone, as before.
    if (m_bWebStorage || ReadsWholeChunk() || m_MediaObject == nullptr) return false;
    // Looking does not change why the read failed.
    const int code = getErrorCode();
    const std::string text = getErrorString() != nullptr ? getErrorString() : "";
    SMountInfo mp;
    bool away = true;
    if (!m_MediaObject->GetMountPathInfo(mountPathId, GetQFIdToUse(), mp)) {
        TLlog(m_pLogDef, 1, "%s: Mount path [%u] of chunk [%llu] is unknown; marking nothing", kFn, mountPathId,
              chunkId);
    } else {
        const std::string root = LinkStoreRoot(mp.dsInfo.bParsed ? mp.dsInfo.sPath : mp.sMountPath);
        CImpersonator asUser(mp.hUserToken);
        const int volExists = SingleInstancer_FS::DoesVolFolderExist(root, volId);
        const int chunkExists = volExists == 1 ? SingleInstancer_FS::DoesChunkFolderExist(root, volId, chunkId) : 0;
        if (volExists != 1) {
            TLlog(m_pLogDef, 1, "%s: Volume folder [%u] %s in mount path [%s]; marking nothing of chunk [%llu]", kFn,
                  volId, volExists == 0 ? "is not present" : "cannot be looked into", root.c_str(), chunkId);
        } else if (chunkExists != 1) {
            TLlog(m_pLogDef, 1, "%s: Chunk folder [%llu] %s in volume folder [%u] of mount path [%s]; marking nothing",
                  kFn, chunkId, chunkExists == 0 ? "is not present" : "cannot be looked into", volId, root.c_str());
        } else {
            away = false;
        }
    }
    setErrorCode(code);
    SetErrorString(text.c_str());
    return away;
}

int DataMoverSingleInstancer::MarkSfileChunkBad() {
    static const char* const kFn = "MarkChunkBad";
    if (!m_bMarkInaccessibleDataBad) return 0;
    // What was found wrong is one object's copy: that copy is marked, so that no backup
    // links to it again and restores of its links read an alternate. The other objects of
    // its container and chunk answer for themselves when they are read; a mark on the
    // whole chunk would leave out for good the good copies that restores of older backups
    // read in place of lost ones.
    CPrimaryRecord copy;
    if (!ObjectCopyBeingRead(copy)) return 0;
    if (ChunkFolderAway(copy.MountPathId, copy.Vol, copy.ChunkId)) return 0;
    std::vector<long long> prims(1, static_cast<long long>(copy.Id));
    if (StoreBadChunkInfoInDB(nullptr, nullptr, &prims) != 0) {
        TLlog(m_pLogDef, 1, "%s: Failed to store bad primary [%llu] info in DB for [%u, %u, %llu]", kFn,
              static_cast<unsigned long long>(copy.Id), copy.MountPathId, copy.Vol,
              static_cast<unsigned long long>(copy.ChunkId));
        return -1;
    }
    TLlog(m_pLogDef, 1, "%s: Stored primary [%llu] of chunk [%u, %u, %llu] as bad in DB", kFn,
          static_cast<unsigned long long>(copy.Id), copy.MountPathId, copy.Vol,
          static_cast<unsigned long long>(copy.ChunkId));
    return 0;
}

void DataMoverSingleInstancer::CheckAndMarkPrimarySIDBRecordsBad(int64_t userToken, const std::string& mountPath,
                                                                 const CPrimaryRecord& primary, bool newFormat) {
    static const char* const kFn = "CheckAndMarkPrimarySIDBRecordsBad";
    if (!m_bMarkInaccessibleDataBad) return;
    if (m_pSIFS != nullptr && m_pSIFS->IsSiloRetrievalFailure()) return;

    // Only the copy is ever marked, and only when the file that holds it is missing from
    // a chunk folder that is there: a folder that is away (a volume folder moved, a disk
    // not mounted) proves nothing of the data, and a file that is there failed to open for
    // another reason (a passing storage fault).
    bool primaryBad = false;
    {
        CImpersonator asUser(userToken);
        const int volExists = SingleInstancer_FS::DoesVolFolderExist(mountPath, primary.Vol);
        const int chunkExists =
            volExists == 1 ? SingleInstancer_FS::DoesChunkFolderExist(mountPath, primary.Vol, primary.ChunkId) : 0;
        if (volExists == -1) {
            TLlog(m_pLogDef, 1, "%s: Cannot determine whether the volume folder [%d] exists on mount path [%s]", kFn,
                  primary.Vol, mountPath.c_str());
        } else if (volExists == 0) {
            TLlog(m_pLogDef, 1, "%s: Volume folder [%d] is not present in mount path [%s]; not marking anything", kFn,
                  primary.Vol, mountPath.c_str());
        } else if (chunkExists != 1) {
            TLlog(m_pLogDef, 1,
                  "%s: Chunk folder [%llu] is not present in volume folder [%d] in the mountpath [%s]. chunkExists "
                  "[%d]; not marking anything",
                  kFn, static_cast<unsigned long long>(primary.ChunkId), primary.Vol, mountPath.c_str(), chunkExists);
        } else {
            const int fileExists =
                newFormat ? SingleInstancer_FS::DoesSFileContainerExist(mountPath, primary.Vol, primary.ChunkId,
                                                                        static_cast<unsigned int>(primary.ObjectOffset >> 32))
                          : SingleInstancer_FS::DoesPrimaryFileExist(mountPath, primary.Vol, primary.ChunkId,
                                                                     primary.AFileOffset, primary.MetaOffset,
                                                                     static_cast<int>(primary.Object),
                                                                     primary.ObjectOffset);
            if (fileExists == -1) {
                TLlog(m_pLogDef, 1, "%s: Cannot determine whether the primary file exists or not", kFn);
            } else if (fileExists == 0) {
                TLlog(m_pLogDef, 1, "%s: SFILE corresponding to primary id [%llu] does not exist. bNewFormat [%s]", kFn,
                      static_cast<unsigned long long>(primary.Id), newFormat ? "true" : "false");
                primaryBad = true;
            } else {
                TLlog(m_pLogDef, 1,
                      "%s: SFILE corresponding to primary id [%llu] exists; not marking the primary bad", kFn,
                      static_cast<unsigned long long>(primary.Id));
            }
        }
    }
    if (!primaryBad) return;
    std::vector<long long> prims(1, static_cast<long long>(primary.Id));
    if (StoreBadChunkInfoInDB(nullptr, nullptr, &prims) == 0)
        TLlog(m_pLogDef, 1, "%s: Stored bad chunks info in QHDB", kFn);
    else
        TLlog(m_pLogDef, 1, "%s: Failed to store bad chunks info in QHDB", kFn);
}
