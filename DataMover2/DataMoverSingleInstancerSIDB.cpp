// The connection to the deduplication database, the pending reason of a failed
// connect, the space rules of a chunk and the process-wide objects of the mover.
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvEvent.h"
#include "platform/fs/HybridVolumesIndex.h"

namespace {

constexpr int kJprSIDBCorrupted = 0x28000078;
constexpr int kJprDDBPathNotMounted = 0x2800007E;
constexpr int kJprSIDBConnect = 0x28000076;

// In the cloud a chunk ends when either of its index files grows this large.
constexpr double kMaxSfileContainerIndexBytes = 66584576.0;   // 63.5 MiB
constexpr double kMaxChunkMetadataIndexBytes = 267911168.0;   // 255.5 MiB

}  // namespace

// Built when the library is loaded, before any mover exists, in this order.
TlCriticalSection DataMoverSingleInstancer::m_dataVerfActivityLock;
CHybridVolumesIndexFile* DataMoverSingleInstancer::s_pHybVols = CHybridVolumesIndexFile::GetInstance();

int DataMoverSingleInstancer::ReplaceSIDBClient(bool withJob) {
    // The insert ring holds the current client, and the replies of its pending queries
    // can only be taken through it: those blocks are written out first, so the old
    // client is never deleted under the ring.
    if (m_InsertQ.GetPendingCount() != 0) {
        // The objects in flight belong to the engine that answers them: their containers
        // and links are written for it, whatever engine the mover turns to next.
        const uint32_t next = m_uCurEngineId;
        if (m_pSIDBClient && m_pSIDBClient->GetEngineId() != 0) m_uCurEngineId = m_pSIDBClient->GetEngineId();
        int rc = WaitAndProcessAllBlocks();
        m_uCurEngineId = next;
        if (rc != 0) {
            DMLOG(1, "Cannot drain the insert queue before reconnecting. iRet [%d]", rc);
            return rc;
        }
    }
    std::unique_ptr<CSIDBClientApi> fresh(new (std::nothrow) CSIDBClientApi());
    if (!fresh) {
        DMLOG(1, "Cannot allocate a deduplication database client");
        return -1;
    }
    if (withJob) {
        fresh->SetJobId(m_jobContext.jobId);
        fresh->SetRCId(m_jobContext.RCID);
    }
    // Handed over before the old client goes: even a failed connect leaves the ring
    // with a client that exists.
    m_InsertQ.SetApiPtr(fresh.get());
    m_pSIDBClient = std::move(fresh);
    return 0;
}

int DataMoverSingleInstancer::ConnectSIDB() {
    const int copyId = m_chunkInfo.getCopyId();
    if (m_uCurEngineId == 0) {
        DMLOG(1, "Gettting the SIDB Store Info. Volume Id [%d], Copy Id [%d]", m_nVolumeId, copyId);
        int rc = ReplaceSIDBClient(true);
        if (rc != 0) {
            setErrorCode(rc);
            return rc;
        }
        if (m_nVolumeId == 0) {
            DMLOG(1, "Connecting using copy id [%d]", copyId);
            rc = m_pSIDBClient->ConnectByCopyId(static_cast<uint32_t>(copyId));
        } else {
            DMLOG(1, "Connecting using volume id [%d]", m_nVolumeId);
            rc = m_pSIDBClient->ConnectByVolumeId(static_cast<uint32_t>(m_nVolumeId));
        }
        if (rc != 0) {
            DMLOG(1, "Cannot get the SIDB store info for copy id [%d]", copyId);
            setErrorCode(rc);
            return rc;
        }
        m_uCurEngineId = m_pSIDBClient->GetEngineId();
    } else {
        if (m_pSIDBClient && m_pSIDBClient->GetEngineId() == m_uCurEngineId) return 0;
        int rc = ReplaceSIDBClient(false);
        if (rc != 0) {
            setErrorCode(rc);
            return rc;
        }
        DMLOG(1, "Connecting using engine id [%d]", static_cast<int>(m_uCurEngineId));
        rc = m_pSIDBClient->ConnectByEngineId(m_uCurEngineId, kSIDBMaxWaitSec);
        if (rc != 0) {
            DMLOG(1, "Cannot get the SIDB store info for copy id [%d]", copyId);
            setErrorCode(rc);
            return rc;
        }
    }
    if (m_bCommitByRange && m_pSIDBClient->GetVersion() < 2) {
        DMLOG(1, "Turning off commit by range. SIDB is of old version [%d]", m_pSIDBClient->GetVersion());
        m_bCommitByRange = false;
    }
    if (m_eMode == DM_MODE_WRITE) m_chunkInfo.setSIDBEngineId(m_pSIDBClient->GetEngineId());
    m_InsertQ.SetApiPtr(m_pSIDBClient.get());
    return 0;
}

void DataMoverSingleInstancer::SetPendingReasonSIDBConnect(int code) {
    if (!m_pSIDBClient) return;
    const CDBConfig& config = m_pSIDBClient->GetConfig();
    if (config.GetNumGroups() == 0 && config.GetNumSplits() == 0) return;  // no configuration

    // The media servers of the database's groups, each named once, in group order.
    std::vector<std::string> seen;
    std::string names;
    for (int i = 0; i < config.GetNumGroups(); ++i) {
        const CDBGroupConfig* group = config.GetGroupConfig(i);
        if (group == nullptr) continue;
        const std::string name = group->GetClientName();
        bool dup = false;
        for (const std::string& s : seen) dup = dup || s == name;
        if (dup) continue;
        if (!seen.empty()) names += ", ";
        seen.push_back(name);
        names += name;
    }
    ArgumentInfo args;
    args << names;
    int reason = kJprSIDBConnect;
    if (code == kSIDBErrCorrupted) {
        DMLOG(1, "Setting Pending Reason SIDB Corrupted[%d] [%s]", code, names.c_str());
        reason = kJprSIDBCorrupted;
    } else if (code == kSIDBErrPathNotMounted) {
        DMLOG(1, "Setting Pending Reason DDB Path device not mounted[%d] [%s]", code, names.c_str());
        args << m_sVarnholdClientName;
        reason = kJprDDBPathNotMounted;
    } else {
        DMLOG(1, "Setting Pending Reason SIDB Connect[%d] [%s]", code, names.c_str());
        args << m_sVarnholdClientName;
    }
    SetJobPendingReason(reason, static_cast<EvMessageType>(DM_MSG_TYPE_FAILURE), m_jobContext.jobId, &args);
}

void DataMoverSingleInstancer::setSIDBStoreId(int storeId) { m_uCurEngineId = static_cast<uint32_t>(storeId); }

int DataMoverSingleInstancer::GetCacheMPIdForHybridVolume() { return 0; }

bool DataMoverSingleInstancer::IsCurVolumeHybrid() { return false; }

long long DataMoverSingleInstancer::GetRemainingSpaceInChunk(const long long& wanted) {
    if (!m_bDedupDeviceMode || m_bDisableMediaBasedChunkSize) return DataMoverBase::GetRemainingSpaceInChunk(wanted);
    if (m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_CREATED) {
        DMLOG(1, "%s: Chunk Info state is not in CREATED state. Returning 0 remaining space.",
              "DataMoverSingleInstancer::GetRemainingSpaceInChunk()");
        return 0;
    }
    const long long written = m_pSIFS != nullptr ? static_cast<long long>(m_pSIFS->getTotalBytesWritten()) : 0;
    const long long mediaRoom = static_cast<long long>(m_chunkInfo.getMaxChunkSize()) - written;
    const long long appRoom = static_cast<long long>(m_iMaxChunkSize) -
                              static_cast<long long>(m_chunkInfo.getTotalPhysicalSize());
    if (appRoom < 1 || mediaRoom < 1 || wanted < 1) return 0;
    long long room = wanted;
    if (mediaRoom < room) room = mediaRoom;
    if (appRoom < room) room = appRoom;
    return room;
}

int DataMoverSingleInstancer::checkMediaSpaceAndSpanIfNeeded(const int& archFileId, const long& bytes,
                                                             bool& chunkClosed, bool forceNewChunk) {
    if (m_bWebStorage && m_pSIFS != nullptr) {
        unsigned long long size = 0;
        if (m_pSIFS->GetSfileContainerIndexSize(size).IsError() == false &&
            static_cast<double>(size) >= kMaxSfileContainerIndexBytes) {
            TLlog(m_pLogDef, 1, "%s [%d]: SFile container index file size is [%llu]. Creating new chunk",
                  "checkMediaSpc", __LINE__, size);
            return CreateNewChunk(archFileId, chunkClosed);
        }
        size = 0;
        if (m_pSIFS->GetChunkMetadataIndexSize(size).IsError() == false &&
            static_cast<double>(size) >= kMaxChunkMetadataIndexBytes) {
            TLlog(m_pLogDef, 1, "%s [%d]: Chunk metadata index file size is [%llu]. Creating new chunk",
                  "checkMediaSpc", __LINE__, size);
            return CreateNewChunk(archFileId, chunkClosed);
        }
    }
    return DataMoverBase::checkMediaSpaceAndSpanIfNeeded(archFileId, bytes, chunkClosed, forceNewChunk);
}
