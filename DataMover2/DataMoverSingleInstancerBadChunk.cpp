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
    if (m_tlmmReserveMount != nullptr) vols.push_back(m_tlmmReserveMount->getVolumeID());
    std::vector<long long> chunks(1, static_cast<long long>(m_chunkInfo.getChunkId()));
    return StoreBadChunkInfoInDB(&vols, &chunks, nullptr);
}

int DataMoverSingleInstancer::MarkSfileChunkBad() {
    static const char* const kFn = "MarkChunkBad";
    if (!m_bMarkInaccessibleDataBad) return 0;
    uint32_t mountPathId = 0;
    uint32_t volumeId = 0;
    unsigned long long chunkId = 0;
    // The object being read lies in the container of the held look-ahead link, or in the
    // one the container reader of the open link has open.
    if (m_bProcessingLink && m_bObjectInMemory) {
        volumeId = m_ProvenPrimary.Vol;
        chunkId = m_ProvenPrimary.ChunkId;
    } else if (!LookAheadLinkChunk(mountPathId, volumeId, chunkId) && m_bProcessingLink && m_pPrimaryFile) {
        volumeId = m_pPrimaryFile->GetVolumeId();
        chunkId = m_pPrimaryFile->GetChunkId();
    }
    if (chunkId == 0) return 0;
    std::vector<long long> chunks(1, static_cast<long long>(chunkId));
    if (StoreBadChunkInfoInDB(nullptr, &chunks, nullptr) != 0) {
        TLlog(m_pLogDef, 1, "%s: Failed to store bad chunks info in DB for [%u, %u, %llu]", kFn, mountPathId, volumeId,
              chunkId);
        return -1;
    }
    TLlog(m_pLogDef, 1, "%s: Stored chunk [%u, %u, %llu] as bad in DB", kFn, mountPathId, volumeId, chunkId);
    return 0;
}

void DataMoverSingleInstancer::CheckAndMarkPrimarySIDBRecordsBad(int64_t userToken, const std::string& mountPath,
                                                                 const CPrimaryRecord& primary, bool newFormat) {
    static const char* const kFn = "CheckAndMarkPrimarySIDBRecordsBad";
    if (!m_bMarkInaccessibleDataBad) return;
    if (m_pSIFS != nullptr && m_pSIFS->IsSiloRetrievalFailure()) return;

    bool chunkBad = false;
    bool primaryBad = false;
    {
        CImpersonator asUser(userToken);
        const int volExists = SingleInstancer_FS::DoesVolFolderExist(mountPath, primary.Vol);
        if (volExists == -1) {
            TLlog(m_pLogDef, 1, "%s: Cannot determine whether the volume folder [%d] exists on mount path [%s]", kFn,
                  primary.Vol, mountPath.c_str());
        } else if (volExists == 0) {
            TLlog(m_pLogDef, 1, "%s: Volume folder [%d] is not present in mount path [%s]", kFn, primary.Vol,
                  mountPath.c_str());
            chunkBad = true;
        } else {
            const int chunkExists = SingleInstancer_FS::DoesChunkFolderExist(mountPath, primary.Vol, primary.ChunkId);
            const int metaExists = SingleInstancer_FS::DoesChunkMetadataExist(mountPath, primary.Vol, primary.ChunkId);
            if (chunkExists == -1 || metaExists == -1) {
                TLlog(m_pLogDef, 1,
                      "%s: Cannot determine whether the chunk folder [%llu] exists in volume [%d] on mount path [%s]",
                      kFn, static_cast<unsigned long long>(primary.ChunkId), primary.Vol, mountPath.c_str());
            } else if (chunkExists != 1 || metaExists != 1 || newFormat) {
                TLlog(m_pLogDef, 1,
                      "%s: Chunk folder [%llu] is not present in volume folder [%d] in the mountpath [%s]. chunkExists "
                      "[%d], metaDataExists [%d], bNewFormat [%s].",
                      kFn, static_cast<unsigned long long>(primary.ChunkId), primary.Vol, mountPath.c_str(),
                      chunkExists, metaExists, newFormat ? "true" : "false");
                chunkBad = true;
            } else {
                const int sFileExists = SingleInstancer_FS::DoesPrimaryFileExist(
                    mountPath, primary.Vol, primary.ChunkId, primary.AFileOffset, primary.MetaOffset,
                    static_cast<int>(primary.Object), primary.ObjectOffset);
                if (sFileExists == -1) {
                    TLlog(m_pLogDef, 1, "%s: Cannot determine whether the primary file exists or not", kFn);
                } else if (sFileExists == 0) {
                    TLlog(m_pLogDef, 1, "%s: SFILE corresponding to primary id [%llu] does not exist", kFn,
                          static_cast<unsigned long long>(primary.Id));
                    primaryBad = true;
                } else {
                    // The data file is there: the open failed for another reason (a
                    // passing storage fault), which is no proof that the copy is lost.
                    TLlog(m_pLogDef, 1,
                          "%s: SFILE corresponding to primary id [%llu] exists; not marking the primary bad", kFn,
                          static_cast<unsigned long long>(primary.Id));
                }
            }
        }
    }
    if (!chunkBad && !primaryBad) return;
    std::vector<int> vols;
    std::vector<long long> chunks, prims;
    if (chunkBad) chunks.push_back(static_cast<long long>(primary.ChunkId));
    if (primaryBad) prims.push_back(static_cast<long long>(primary.Id));
    if (StoreBadChunkInfoInDB(&vols, &chunks, &prims) == 0)
        TLlog(m_pLogDef, 1, "%s: Stored bad chunks info in QHDB", kFn);
    else
        TLlog(m_pLogDef, 1, "%s: Failed to store bad chunks info in QHDB", kFn);
}
