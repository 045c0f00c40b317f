// The linking decision of a backup: a signature the database already holds becomes a
// link only when the held copy is proven to be there.
//
// The database can name copies that are gone from disk (a container or a chunk folder
// removed, a whole volume folder lost), or whose container holds other bytes than were
// written (objects swapped in place, another container of the store copied over it,
// damage a read found). A backup that linked to them would report success and could not
// be restored. So before the first link of a job into a container, the mover opens that
// container as a restore would (once per container and job: the answer is kept); when it
// is gone, the held copy is marked bad and the object is stored anew from the bytes the
// backup has in hand. The first object linked into a container is read whole and
// digested with the store's digest, and the container's length is taken then.
//
// Whether the other objects of the container need the same proof is told by the store's
// record of the container: its writer records each container file (size, modification
// and change times, inode) after it committed objects into it, and a read that finds an
// object of a container not as written marks the container damaged. A container that is
// as recorded and not damaged is the file the store wrote (a change of any byte changes
// its change time, which no one sets back; the kernel stamps a change made after a
// `stat` apart from the time that `stat` saw, even within one clock tick): its later
// objects only need to end inside its length. Any other container (changed since, damaged, never recorded, or whose
// first object failed) has every object linked into it read whole and proven first;
// those that fail are marked bad and stored anew, so no object of it is linked unproven.
// Containers on data-server or cloud storage are among them: this mover does not reach
// their files as plain files, so their writer records nothing of them and nothing here
// could be compared with a record; each object linked into one is read once per job.
//
// A proof that fails because the store is recorded with another digest than the one
// its objects were signed with (another digest makes the signature) blames neither the
// copy nor its container: nothing is marked, and the backup fails naming the store's
// digest record. It cannot prove the copies it would link to, and storing the objects
// anew would only add more under the wrong record.
// An object that does not end inside the length, and every object of a container whose
// length says nothing about its objects' ends (a compacted one, or one whose length
// cannot be had), is held against its framing instead. A container that cannot be
// judged (a storage or identity failure that is not the chunk's) is linked to as before:
// such a failure says nothing about the copy.
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "platform/base/TlException.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/util/KoFile.h"

#define HELDLOG(level, fmt, ...) TLlog(m_pLogDef, (level), "%s [%d]: " fmt, kTag, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kPrimaryFlagContainer = 0x40;
constexpr int kErrDamagedData = 0x4b4;
constexpr int kErrStoreDigestRecord = 30083;  // its objects were signed with another digest than the one recorded
// HeldContainerState: the store's digest record is wrong; the failure is reported.
constexpr int kHeldDigestRecordWrong = -2;
constexpr int kJprDamagedData = 0x2800007d;
// Held copies of one signature tried before the backup gives up on finding one that is
// there or storing the object anew.
constexpr int kMaxHeldCopiesTried = 16;

int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// The facts of a container file the store records and compares.
bool StatContainer(const std::string& path, SIDBContainerState& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.Bytes = static_cast<uint64_t>(st.st_size);
    out.Inode = static_cast<uint64_t>(st.st_ino);
    out.MtimeNs = Nanoseconds(st.st_mtim);
    out.CtimeNs = Nanoseconds(st.st_ctim);
    return true;
}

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
    if (known != m_HeldContainers.end()) {
        if (known->second.state != 1) return known->second.state;
        const int state = HeldObjectState(held, known->second);
        if (state == kHeldDigestRecordWrong) known->second.state = state;
        return state;
    }

    SHeldContainer judged;
    SMountInfo mp;
    if (m_MediaObject == nullptr || !m_MediaObject->GetMountPathInfo(held.MountPathId, GetQFIdToUse(), mp)) {
        HELDLOG(1, "Cannot get the mount path [%u] of held primary [%llu]; linking to it unchecked.", held.MountPathId,
                static_cast<unsigned long long>(held.Id));
        m_HeldContainers[key] = judged;
        return judged.state;
    }
    std::string recordWhy;
    bool renewable = false;
    SIDBContainerState now;
    int asRecorded = HeldContainerAsRecorded(held, mp, recordWhy, &renewable, &now);
    // The container is judged by the first object linked into it: read whole and
    // digested, it shows that the file is the container the database names and not
    // another one put in its place.
    std::vector<char> bytes, data;
    std::string why;
    const int rc = ReadWholeObject(held, bytes, why, &judged.bytes);
    if (rc == 0) why = SIObjectDataFromContainer(bytes.data(), bytes.size(), held, data);
    const bool objectWhole = rc == 0 && why.empty();
    const EVP_MD* md = nullptr;
    std::string digest;
    bool otherObject = false;
    if (objectWhole && StoreDigestFor(m_uCurEngineId, md, digest, false) == 1 &&
        !SIObjectDigestMatches(md, data.data(), data.size(), held.Signature)) {
        const std::string signedWith = SIDigestThatSigned(data.data(), data.size(), held.Signature, md);
        if (!signedWith.empty()) {
            judged.state = FailHeldByDigestRecord(held, digest, signedWith);
            m_HeldContainers[key] = judged;
            return judged.state;
        }
        otherObject = true;
        why = "its object's data does not match the signature (" + digest + ")";
    }
    // A container that cannot be opened is gone: its objects are stored anew. One that
    // holds some objects whole and others not (one cut short), or other objects than
    // named, is the one named at best in part: each of its objects is judged on its own.
    judged.state = rc == -2 ? -1 : rc == -1 && !otherObject ? 0 : 1;
    // A container that passes its proof whole is as recorded from then on.
    if (judged.state == 1 && asRecorded == 0 && renewable && objectWhole && !otherObject &&
        RenewHeldContainerRecord(held, mp, now))
        asRecorded = 1;
    judged.eachObject = judged.state == 1 && (asRecorded == 0 || !objectWhole || otherObject);
    HELDLOG(judged.state == 1 && objectWhole && !otherObject ? 3 : 1,
            "Container [%u] of chunk [%llu] on volume [%u], mount path [%u]: %s%s%s.", container,
            static_cast<unsigned long long>(held.ChunkId), held.Vol, held.MountPathId,
            judged.state == 1 ? (objectWhole && !otherObject ? "present" : "not the one named throughout")
            : judged.state == 0 ? "gone; its objects are stored anew"
                                : "cannot be judged",
            why.empty() ? "" : ": ", why.c_str());
    if (judged.eachObject)
        HELDLOG(1,
                "Container [%u] of chunk [%llu] on volume [%u]: %s; each object linked into it is read and proven "
                "first.",
                container, static_cast<unsigned long long>(held.ChunkId), held.Vol,
                asRecorded == 0 ? recordWhy.c_str() : "its first object linked to is not the one named");
    m_HeldContainers[key] = judged;
    if (judged.state != 1) return judged.state;
    if (!objectWhole || otherObject) return 0;
    m_ProvenHeldObjects.insert(held.Id);
    return 1;
}

int DataMoverSingleInstancer::HeldContainerAsRecorded(const CPrimaryRecord& held, const SMountInfo& mp,
                                                      std::string& why, bool* renewable, SIDBContainerState* nowOut) {
    static const char* const kTag = "HeldContainerAsRecorded";
    if (renewable != nullptr) *renewable = false;
    const unsigned int container = static_cast<unsigned int>(held.ObjectOffset >> 32);
    // Only files this process reaches as plain files are recorded by their writer and
    // looked at here.
    const bool plain = !m_bWebStorage && !(mp.dsInfo.bParsed && mp.dsInfo.iProtocolType >= 1 &&
                                           mp.dsInfo.iProtocolType <= 4);
    if (!plain) {
        why = "it lies on data-server or cloud storage, whose files the store keeps no record of";
        return 0;
    }
    SIDBContainerState recorded;
    const int asked = m_pSIDBClient != nullptr ? m_pSIDBClient->QueryContainer(held.ChunkId, container, recorded)
                                               : kSIDBErrNotConnected;
    if (asked != 0) {
        HELDLOG(1, "Cannot ask the SIDB engine [%u] what it recorded of container [%u] of chunk [%llu]. iRet [%d] (%s)",
                m_uCurEngineId, container, static_cast<unsigned long long>(held.ChunkId), asked,
                CSIDBClientApi::GetErrorString(asked));
        why = "the store cannot say what it recorded of it";
        return 0;
    }
    if (recorded.Damaged) {
        why = "a read found an object of it that is not the one its link names";
        return 0;
    }
    if (!recorded.Recorded) {
        why = "the store holds no record of the file as its writer left it";
        return 0;
    }
    const std::string path = CKoPath::Append(
        CKoPath::Append(CKoPath::Append(LinkStoreRoot(mp.sMountPath), SingleInstancer_FS::GetVolumeDirName(held.Vol)),
                        SingleInstancer_FS::GetChunkDirName(held.ChunkId)),
        SingleInstancer_FS::GetSFileContainerName(container));
    SIDBContainerState now;
    bool found = false;
    try {
        CImpersonator asUser(mp.hUserToken);
        found = StatContainer(path, now);
    } catch (const TlException& e) {
        HELDLOG(1, "Cannot look at container [%s] as the mount path's user: %s", path.c_str(), e.what());
    }
    if (!found) {
        why = "its file cannot be looked at";
        return 0;
    }
    if (now.Bytes == recorded.Bytes && now.Inode == recorded.Inode && now.MtimeNs == recorded.MtimeNs &&
        now.CtimeNs == recorded.CtimeNs)
        return 1;
    why = now.Bytes != recorded.Bytes
              ? "its file holds " + std::to_string(now.Bytes) + " bytes, not the " + std::to_string(recorded.Bytes) +
                    " its writer left"
          : now.Inode != recorded.Inode ? std::string("its file is another file than its writer left")
                                        : std::string("its file was changed after its writer left it");
    if (renewable != nullptr) *renewable = true;
    if (nowOut != nullptr) {
        *nowOut = now;
        nowOut->ChunkId = held.ChunkId;
        nowOut->Container = container;
        nowOut->Vol = held.Vol;
    }
    return 0;
}

bool DataMoverSingleInstancer::RenewHeldContainerRecord(const CPrimaryRecord& held, const SMountInfo& mp,
                                                       const SIDBContainerState& now) {
    static const char* const kTag = "RenewHeldContainerRecord";
    const unsigned int container = static_cast<unsigned int>(held.ObjectOffset >> 32);
    if (m_pSIDBClient == nullptr) return false;
    const EVP_MD* md = nullptr;
    std::string digest;
    // Only a store that signs with a digest of the data can have its objects proven.
    if (StoreDigestFor(m_uCurEngineId, md, digest, false) != 1) return false;
    std::vector<CPrimaryRecord> objects;
    std::vector<uint64_t> unproven;
    const int asked = m_pSIDBClient->QueryContainerPrimaries(held.ChunkId, container, objects, unproven);
    if (asked != 0 || objects.empty() || !unproven.empty()) {
        HELDLOG(3, "Container [%u] of chunk [%llu] keeps its record: %s.", container,
                static_cast<unsigned long long>(held.ChunkId),
                asked != 0 ? "the store cannot name its objects" : "some of its objects are marked bad or not committed");
        return false;
    }
    std::vector<uint64_t> proven;
    for (const CPrimaryRecord& p : objects) {
        if ((p.Flags & kPrimaryFlagContainer) == 0 || p.Object == 0) return false;
        if (p.Id == held.Id || m_ProvenHeldObjects.count(p.Id) != 0) {
            proven.push_back(p.Id);
            continue;
        }
        std::vector<char> bytes, data;
        std::string why;
        if (ReadWholeObject(p, bytes, why) != 0) return false;
        if (!SIObjectDataFromContainer(bytes.data(), bytes.size(), p, data).empty()) return false;
        if (!SIObjectDigestMatches(md, data.data(), data.size(), p.Signature)) return false;
        proven.push_back(p.Id);
    }
    // The facts taken before the proofs are recorded only if the file still has them: a
    // change made meanwhile is found by the next backup.
    const std::string path = CKoPath::Append(
        CKoPath::Append(CKoPath::Append(LinkStoreRoot(mp.sMountPath), SingleInstancer_FS::GetVolumeDirName(held.Vol)),
                        SingleInstancer_FS::GetChunkDirName(held.ChunkId)),
        SingleInstancer_FS::GetSFileContainerName(container));
    SIDBContainerState after;
    bool found = false;
    try {
        CImpersonator asUser(mp.hUserToken);
        found = StatContainer(path, after);
    } catch (const TlException& e) {
        HELDLOG(1, "Cannot look at container [%s] as the mount path's user: %s", path.c_str(), e.what());
    }
    if (!found || after.Bytes != now.Bytes || after.Inode != now.Inode || after.MtimeNs != now.MtimeNs ||
        after.CtimeNs != now.CtimeNs)
        return false;
    const int rc = m_pSIDBClient->RecordContainers(std::vector<SIDBContainerState>(1, now));
    if (rc != 0) {
        HELDLOG(1, "The SIDB engine [%u] did not record container [%u] of chunk [%llu] anew. iRet [%d] (%s)",
                m_uCurEngineId, container, static_cast<unsigned long long>(held.ChunkId), rc,
                CSIDBClientApi::GetErrorString(rc));
        return false;
    }
    m_ProvenHeldObjects.insert(proven.begin(), proven.end());
    HELDLOG(1, "Container [%u] of chunk [%llu] on volume [%u] is not the file its writer left, but each of its [%zu] "
               "objects is proven: its record is taken anew.",
            container, static_cast<unsigned long long>(held.ChunkId), held.Vol, objects.size());
    return true;
}

int DataMoverSingleInstancer::HeldObjectState(const CPrimaryRecord& held, const SHeldContainer& judged) {
    static const char* const kTag = "HeldObjectState";
    const unsigned int container = static_cast<unsigned int>(held.ObjectOffset >> 32);
    const uint64_t offset = held.ObjectOffset & 0xFFFFFFFFull;
    if (judged.eachObject) {
        if (m_ProvenHeldObjects.count(held.Id) != 0) return 1;
        std::string why;
        const int proven = ProveHeldObject(held, why);
        if (proven == 1) {
            m_ProvenHeldObjects.insert(held.Id);
        } else if (proven == 0) {
            HELDLOG(1, "Object [%u] of held primary [%llu] at offset [%llu] of container [%u] of chunk [%llu] is not "
                       "the one named (%s); it is stored anew.",
                    held.Object, static_cast<unsigned long long>(held.Id), static_cast<unsigned long long>(offset),
                    container, static_cast<unsigned long long>(held.ChunkId), why.c_str());
        }
        return proven;
    }
    const uint64_t bytes = SIStoredObjectBytes(held);
    const uint64_t containerBytes = judged.bytes;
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

int DataMoverSingleInstancer::ProveHeldObject(const CPrimaryRecord& held, std::string& why) {
    std::vector<char> bytes, data;
    const int rc = ReadWholeObject(held, bytes, why);
    // A storage or identity failure that is not the chunk's says nothing about the copy.
    if (rc == -2) return -1;
    if (rc != 0) return 0;
    why = SIObjectDataFromContainer(bytes.data(), bytes.size(), held, data);
    if (!why.empty()) return 0;
    const EVP_MD* md = nullptr;
    std::string digest;
    // A store that signs with no digest of the data can only have its objects' framing
    // held against their links.
    if (StoreDigestFor(m_uCurEngineId, md, digest, false) != 1) return 1;
    if (SIObjectDigestMatches(md, data.data(), data.size(), held.Signature)) return 1;
    const std::string signedWith = SIDigestThatSigned(data.data(), data.size(), held.Signature, md);
    if (!signedWith.empty()) return FailHeldByDigestRecord(held, digest, signedWith);
    why = "its data does not match the signature (" + digest + ")";
    return 0;
}

int DataMoverSingleInstancer::FailHeldByDigestRecord(const CPrimaryRecord& held, const std::string& recorded,
                                                     const std::string& signedWith) {
    static const char* const kTag = "FailHeldByDigestRecord";
    const std::string text =
        SIStoreDigestRecordText("The held copy in " + ObjectWhat(held, ObjectFileName(held)), recorded, signedWith) +
        "; the backup links to no copy it cannot prove and stores nothing anew under that record, so it fails";
    HELDLOG(1, "%s", text.c_str());
    ReportFailure(kErrStoreDigestRecord, text.c_str(), kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
    return kHeldDigestRecordWrong;
}

void DataMoverSingleInstancer::RecordWrittenContainers() {
    static const char* const kTag = "RecordWrittenContainers";
    if (m_ContainersToRecord.empty()) return;
    std::set<uint32_t> containers;
    containers.swap(m_ContainersToRecord);
    // Only plain files are recorded: a reader compares the record with the file it finds.
    if (m_pSIFS == nullptr || m_bWebStorage || m_pSIDBClient == nullptr ||
        m_pSIFS->GetFileInitParams().iType != CFSInitParams::FS_TYPE_PLAIN)
        return;
    const std::string folder = m_pSIFS->GetChunkDirName();
    std::vector<SIDBContainerState> list;
    try {
        CImpersonator asUser(*m_pSIFS->GetLoggedOnUser());
        for (uint32_t container : containers) {
            SIDBContainerState c;
            c.ChunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
            c.Container = container;
            c.Vol = static_cast<uint32_t>(m_nVolumeId);
            if (StatContainer(CKoPath::Append(folder, SingleInstancer_FS::GetSFileContainerName(container)), c))
                list.push_back(c);
        }
    } catch (const TlException& e) {
        HELDLOG(1, "Cannot look at the containers of chunk [%lld] as the mount path's user: %s",
                static_cast<long long>(m_chunkInfo.getChunkId()), e.what());
    }
    // A container left without a record has its objects proven one by one before a later
    // backup links to them: slower, never wrong.
    const int rc = m_pSIDBClient->RecordContainers(list);
    if (rc != 0)
        HELDLOG(1, "The SIDB engine [%u] did not record [%zu] containers of chunk [%lld]. iRet [%d] (%s)",
                m_uCurEngineId, list.size(), static_cast<long long>(m_chunkInfo.getChunkId()), rc,
                CSIDBClientApi::GetErrorString(rc));
}

int DataMoverSingleInstancer::StoreAnewWhenHeldIsGone(SDataBlock* pBlk) {
    static const char* const kTag = "StoreAnewWhenHeldIsGone";
    for (int tried = 0; !pBlk->Inserted; ++tried) {
        const int state = HeldContainerState(pBlk->Primary);
        if (state == kHeldDigestRecordWrong) return -1;
        if (state != 0) return 0;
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
    const int state = HeldContainerState(held);
    if (state == kHeldDigestRecordWrong) return -1;
    if (state != 0) return 0;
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
