// The linking decision of a backup: a signature the database already holds becomes a
// link only when the container of the held copy is still there.
//
// The database can name copies that are gone from disk (a container or a chunk folder
// removed, a whole volume folder lost). A backup that linked to them would report
// success and could not be restored. So before the first link of a job into a
// container, the mover opens that container as a restore would (once per container and
// job: the answer is kept); when it is gone, the held copy is marked bad and the
// object is stored anew from the bytes the backup has in hand. A container that opens
// may still not hold the copy: it may be cut short, or be another container of the store
// put in its place. So the first object linked into a container is read whole and
// digested with the store's digest, and the container's length is taken then; every
// object linked to must end inside that length. A copy that fails is treated as gone.
// The check is once per container and job: a backup that links to every object of a
// store it finds off the page cache would otherwise wait on a read of the disk per
// object. Damage inside a container's length is what the restore's check of every
// object against its link finds. An object that does not end inside the length, and
// every object of a container whose length says nothing about its objects' ends (a
// compacted one, or one whose length cannot be had), is held against its framing
// instead (its start tag at its offset, its end tag where its size ends it). A
// container that cannot be judged (a storage or identity failure that is not the
// chunk's) is linked to as before: such a failure says nothing about the copy.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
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
    if (known != m_HeldContainers.end())
        return known->second.state == 1 ? HeldObjectState(held, known->second.bytes) : known->second.state;

    int state = -1;
    SMountInfo mp;
    if (m_MediaObject == nullptr || !m_MediaObject->GetMountPathInfo(held.MountPathId, GetQFIdToUse(), mp)) {
        HELDLOG(1, "Cannot get the mount path [%u] of held primary [%llu]; linking to it unchecked.", held.MountPathId,
                static_cast<unsigned long long>(held.Id));
    } else {
        // The container is judged by the first object linked into it: read whole and
        // digested, it shows that the file is the container the database names and not
        // another one put in its place. Later objects are held against their framing.
        std::vector<char> bytes, data;
        std::string why;
        uint64_t containerBytes = 0;
        const int rc = ReadWholeObject(held, bytes, why, &containerBytes);
        if (rc == 0) why = SIObjectDataFromContainer(bytes.data(), bytes.size(), held, data);
        const bool objectWhole = rc == 0 && why.empty();
        const EVP_MD* md = nullptr;
        std::string digest;
        bool otherObject = false;
        if (objectWhole && StoreDigestFor(m_uCurEngineId, md, digest, false) == 1 &&
            !SIObjectDigestMatches(md, data.data(), data.size(), held.Signature)) {
            otherObject = true;
            why = "its object's data does not match the signature (" + digest + ")";
        }
        // A container that holds some objects whole and others not (one cut short) is
        // the one named: each of its objects is judged on its own.
        state = rc == -2 ? -1 : (rc == -1 || otherObject) ? 0 : 1;
        HELDLOG(state == 1 && objectWhole ? 3 : 1, "Container [%u] of chunk [%llu] on volume [%u], mount path [%u]: %s%s%s.",
                container, static_cast<unsigned long long>(held.ChunkId), held.Vol, held.MountPathId,
                state == 1 ? "present" : state == 0 ? "gone or not the one named; its objects are stored anew"
                                                    : "cannot be judged",
                why.empty() ? "" : ": ", why.c_str());
        m_HeldContainers[key] = SHeldContainer{state, containerBytes};
        return state == 1 && !objectWhole ? 0 : state;
    }
    m_HeldContainers[key] = SHeldContainer{state, 0};
    return state;
}

int DataMoverSingleInstancer::HeldObjectState(const CPrimaryRecord& held, uint64_t containerBytes) {
    static const char* const kTag = "HeldObjectState";
    const unsigned int container = static_cast<unsigned int>(held.ObjectOffset >> 32);
    const uint64_t offset = held.ObjectOffset & 0xFFFFFFFFull;
    const uint64_t bytes = SIStoredObjectBytes(held);
    // An object past the length taken may have been added since by a job that writes
    // that chunk: its framing is read then, which judges it either way.
    if (containerBytes != 0 && offset + bytes <= containerBytes) return 1;
    // The object's start tag at its offset and its end tag where its size puts it: a
    // container cut short, or one that holds other objects there, fails it.
    SMountInfo mp;
    if (m_MediaObject == nullptr || !m_MediaObject->GetMountPathInfo(held.MountPathId, GetQFIdToUse(), mp)) return -1;
    CFSInitParams params = LinkFSInitParams(mp, false);
    if (!m_pHeldReader) m_pHeldReader.reset(new CSIFile(m_pLogDef));
    char start[PIPE_LINE_TAG_HEADER_SIZE], end[PIPE_LINE_TAG_HEADER_SIZE];
    int rc = -1;
    unsigned int got = 0;
    {
        CImpersonator asUser(mp.hUserToken);
        if (m_pHeldReader->Init(&params, held.ChunkId, held.Vol, false) == 0)
            rc = m_pHeldReader->OpenDataFileAndSeek(held.Object, container, offset, 0);
        if (rc == 0) {
            got = m_pHeldReader->ReadData(start, sizeof start);
            if (got == sizeof start) rc = m_pHeldReader->Seek(offset + bytes - sizeof end);
            if (rc == 0 && got == sizeof start) got = m_pHeldReader->ReadData(end, sizeof end);
        }
    }
    if (rc == -2 || got >= 0xFFFFFFFEu) {
        m_pHeldReader.reset();
        return got == 0xFFFFFFFFu ? 0 : -1;
    }
    const auto framed = [](const char* h, uint32_t type) {
        return std::memcmp(h, PIPE_LINE_TAG_MAGIC, 8) == 0 &&
               TlLoadBE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)) == type;
    };
    if (rc == 0 && got == sizeof end && framed(start, PL_DM_SI_START) && framed(end, PL_DM_SI_END)) return 1;
    HELDLOG(1, "Object [%u] of held primary [%llu] is not whole at offset [%llu] of container [%u] of chunk [%llu]; it "
               "is stored anew.",
            held.Object, static_cast<unsigned long long>(held.Id), static_cast<unsigned long long>(offset), container,
            static_cast<unsigned long long>(held.ChunkId));
    return 0;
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
