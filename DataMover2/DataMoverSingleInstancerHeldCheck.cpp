// The linking decision of a backup: a signature the database already holds becomes a
// link only when the container of the held copy is still there.
//
// The database can name copies that are gone from disk (a container or a chunk folder
// removed, a whole volume folder lost). A backup that linked to them would report
// success and could not be restored. So before the first link of a job into a
// container, the mover opens that container as a restore would (once per container and
// job: the answer is kept); when it is gone, the held copy is marked bad and the
// object is stored anew from the bytes the backup has in hand. A container that cannot
// be judged (a storage or identity failure that is not the chunk's) is linked to as
// before: such a failure says nothing about the copy.
#include <cstdio>
#include <tuple>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/sidb/SIDBClientApi.h"

#define HELDLOG(level, fmt, ...) TLlog(m_pLogDef, (level), "%s [%d]: " fmt, kTag, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPrimaryFlagContainer = 0x40;
constexpr int kErrDamagedData = 0x4b4;
constexpr int kJprDamagedData = 0x2800007d;
// Held copies of one signature tried before the backup gives up on finding one that is
// there or storing the object anew.
constexpr int kMaxHeldCopiesTried = 16;

}  // namespace

int DataMoverSingleInstancer::HeldContainerState(const CPrimaryRecord& held) {
    static const char* const kTag = "HeldContainerState";
    // Only the container layout keeps many objects per file, and only its files can go
    // missing under links the database still hands out.
    if ((held.Flags & kPrimaryFlagContainer) == 0 || held.Object == 0) return 1;
    // The chunk this mover writes: its containers are still being filled.
    if (held.ChunkId == static_cast<uint64_t>(m_chunkInfo.getChunkId())) return 1;
    const unsigned int container = static_cast<unsigned int>(held.ObjectOffset >> 32);
    const auto key = std::make_tuple(held.MountPathId, held.Vol, held.ChunkId, container);
    const auto known = m_HeldContainers.find(key);
    if (known != m_HeldContainers.end()) return known->second;

    int state = -1;
    SMountInfo mp;
    if (m_MediaObject == nullptr || !m_MediaObject->GetMountPathInfo(held.MountPathId, GetQFIdToUse(), mp)) {
        HELDLOG(1, "Cannot get the mount path [%u] of held primary [%llu]; linking to it unchecked.", held.MountPathId,
                static_cast<unsigned long long>(held.Id));
    } else {
        CFSInitParams params = LinkFSInitParams(mp, false);
        CSIFile reader(m_pLogDef);
        int rc = -1;
        {
            CImpersonator asUser(mp.hUserToken);
            if (reader.Init(&params, held.ChunkId, held.Vol, false) == 0)
                rc = reader.OpenDataFile_4(held.Object, container, 0, false);
            reader.CloseDataFile();
            reader.DeInit();
        }
        state = rc == 0 ? 1 : rc == -1 ? 0 : -1;
        HELDLOG(state == 1 ? 3 : 1, "Container [%u] of chunk [%llu] on volume [%u], mount path [%u]: %s.", container,
                static_cast<unsigned long long>(held.ChunkId), held.Vol, held.MountPathId,
                state == 1 ? "present" : state == 0 ? "gone; its objects are stored anew" : "cannot be judged");
    }
    m_HeldContainers[key] = state;
    return state;
}

int DataMoverSingleInstancer::StoreAnewWhenHeldIsGone(SDataBlock* pBlk) {
    static const char* const kTag = "StoreAnewWhenHeldIsGone";
    for (int tried = 0; !pBlk->Inserted; ++tried) {
        if (HeldContainerState(pBlk->Primary) != 0) return 0;
        const unsigned long long heldId = pBlk->Primary.Id;
        if (tried == kMaxHeldCopiesTried) {
            char text[240];
            std::snprintf(text, sizeof text,
                          "**ERROR** The deduplication database names %d copies of an object whose containers are "
                          "gone; the last is primary [%llu]",
                          kMaxHeldCopiesTried, heldId);
            HELDLOG(1, "%s", text);
            ReportFailure(kErrDamagedData, text, kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
            return -1;
        }
        std::vector<long long> prims(1, static_cast<long long>(heldId));
        int rc = StoreBadChunkInfoInDB(nullptr, nullptr, &prims);
        if (rc != 0) {
            HELDLOG(1, "Cannot mark held primary [%llu] bad. iRet [%d]", heldId, rc);
            return rc;
        }
        // Asked again, the database no longer hands out the bad copy: it names another
        // one that is held, or takes the signature as new.
        pBlk->Primary = pBlk->QueryPrimary;
        pBlk->Secondary = pBlk->QuerySecondary;
        bool inserted = false;
        uint32_t value = 0;
        rc = m_pSIDBClient != nullptr
                 ? m_pSIDBClient->QueryAndInsert(&pBlk->Primary, &pBlk->Secondary, kSIDBModeQueryAndInsert, inserted,
                                                 value)
                 : kSIDBErrNotConnected;
        if (rc != 0) {
            HELDLOG(1, "Cannot ask the SIDB engine [%u] again for the object of held primary [%llu]. iRet [%d] (%s)",
                    m_uCurEngineId, heldId, rc, CSIDBClientApi::GetErrorString(rc));
            return rc;
        }
        pBlk->Inserted = inserted;
        HELDLOG(1, "Held primary [%llu] is gone from disk: %s [%llu].", heldId,
                inserted ? "storing the object anew as primary" : "the database names another copy, primary",
                static_cast<unsigned long long>(pBlk->Primary.Id));
    }
    return 0;
}

int DataMoverSingleInstancer::RefuseClientLinkToLostCopy(const CPrimaryRecord& held) {
    static const char* const kTag = "RefuseClientLinkToLostCopy";
    if (HeldContainerState(held) != 0) return 0;
    std::vector<long long> prims(1, static_cast<long long>(held.Id));
    if (StoreBadChunkInfoInDB(nullptr, nullptr, &prims) != 0)
        HELDLOG(1, "Cannot mark held primary [%llu] bad.", static_cast<unsigned long long>(held.Id));
    char text[320];
    std::snprintf(text, sizeof text,
                  "**ERROR** The client linked to primary [%llu], whose container [%u] of chunk [%llu] is gone from "
                  "disk; the copy is marked bad, and the client must send the object's data again",
                  static_cast<unsigned long long>(held.Id), static_cast<unsigned>(held.ObjectOffset >> 32),
                  static_cast<unsigned long long>(held.ChunkId));
    HELDLOG(1, "%s", text);
    ReportFailure(kErrDamagedData, text, kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
    return -1;
}
