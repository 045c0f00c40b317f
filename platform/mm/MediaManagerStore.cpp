// Media manager client: the questions and accounting of deduplicated stores (store facts
// of a mount, mount paths of a store's volume, cache mount paths of hybrid volumes, cloud
// transfer totals, silo facts). Answered from the site's deduplicated libraries
// (platform/site/SiteDedupLibrary.h); every call is recorded there.
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/mm/MMSiteCall.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedupLibrary.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;
using vh::site::SiteDbError;

// ------------------------------------------------------------------ records

MMSRequestHdr::MMSRequestHdr() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
// These constructors zero the whole object in the body, after the members are built, so padding
// and each field start at zero. That holds only while the records consist of plain data: a member
// with a constructor of its own, such as a std::string, would be overwritten here.
MMSResponseHdr::MMSResponseHdr() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMGetSiloVolInfoReq::MMGetSiloVolInfoReq() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMGetSiloVolInfoResp::MMGetSiloVolInfoResp() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
// The reply owns its array of silo items, which therefore has to come from new[].
MMGetSiloVolInfoResp::~MMGetSiloVolInfoResp() { ReleaseArray(); }

// Nulling the pointer makes a second release harmless, so a reply can be released for reuse and
// again by its destructor.
void MMGetSiloVolInfoResp::ReleaseArray() {
    delete[] pSiloItems;
    pSiloItems = nullptr;
}

// ------------------------------------------------------------------ reservation

void TLMMreserveMount::loadStoreFacts(SiteDb& db, int64_t libraryId) {
    // A library without deduplication facts leaves the block size, space limits and store id as
    // they were.
    vh::site::DedupLibraryFacts facts;
    if (vh::site::DedupLibraryOfLibrary(db, libraryId, facts)) {
        m_mediaInfo.dedupBlockSize = facts.dedupBlockSize;
        m_mediaInfo.minSpaceMB = facts.minSpaceMB;
        m_mediaInfo.maxSpaceMB = facts.maxSpaceMB;
        m_storeInfo.storeId = facts.storeId;
    }
    DbRow r;
    if (db.QueryOne("SELECT stored FROM mount_path_passwords WHERE mount_path_id = ?", {m_mediaInfo.mountPathId}, r)) {
        // The member keeps the full stored form whatever its length. The copy into the media facts
        // needs room for the terminator too, so a field of N bytes takes at most N - 1 characters.
        m_userPassword = r.s(0);
        // The media facts carry the stored form too, when it fits; a cut one would be no
        // password at all.
        if (m_userPassword.size() < sizeof(m_mediaInfo.accessPassword))
            std::memcpy(m_mediaInfo.accessPassword, m_userPassword.c_str(), m_userPassword.size() + 1);
    }
}

// ------------------------------------------------------------------ volumes

TLMMvolInfo::TLMMvolInfo(int volumeId, int clientMode)
    : TLMMbase(nullptr), m_volumeId(volumeId), m_clientMode(clientMode) {}

int TLMMvolInfo::getCacheMPIdForVolume(uint32_t storeId, uint64_t volumeId,
                                       std::map<uint64_t, uint64_t>& cacheMountPaths) {
    // Emptied before the site is asked, so entries of an earlier call never mix with this answer.
    cacheMountPaths.clear();
    return onSite("mm.getCacheMPIdForVolume", [&](Site&, SiteDb& db) {
        vh::site::RecordMediaManagerCall(db, "getCacheMPIdForVolume", "store=" + std::to_string(storeId) +
                                                                          " volume=" + std::to_string(volumeId));
        // The rows are chosen by store alone, giving one map entry per volume id found. A store
        // without such rows yields an empty map and still returns 0.
        for (const DbRow& r : db.Query("SELECT volume_id, cache_mount_path_id FROM hybrid_cache_mount_paths"
                                       " WHERE store_id = ? ORDER BY volume_id",
                                       {storeId}))
            cacheMountPaths[static_cast<uint64_t>(r.i(0))] = static_cast<uint64_t>(r.i(1));
        return 0;
    });
}

namespace {
// Adds to one of the volume's cloud transfer totals ("uploaded_mb" or "downloaded_mb").
void addTransfer(SiteDb& db, const char* call, const char* column, int volumeId, int megabytes) {
    // The total, the volume's call entry and the call record are committed together.
    SiteDb::Tx tx(db);
    // The first transfer of a volume has no row yet, and the UPDATE below would then match
    // nothing. For a volume that already has one, the insert is ignored and its totals stay.
    db.Exec("INSERT OR IGNORE INTO volume_transfers (volume_id) VALUES (?)", {volumeId});
    // A placeholder can bind a value but not a column name, so the name is joined into the text.
    // It must stay a literal from the callers below, never outside input.
    const std::string sql =
        std::string("UPDATE volume_transfers SET ") + column + " = " + column + " + ? WHERE volume_id = ?";
    db.Exec(sql.c_str(), {megabytes, volumeId});
    db.Exec("INSERT INTO volume_calls (volume_id, call) VALUES (?, ?)", {volumeId, std::string(call)});
    vh::site::RecordMediaManagerCall(db, call, "volume=" + std::to_string(volumeId) + " mb=" + std::to_string(megabytes));
    tx.Commit();
}
}  // namespace

// Counts for the volume passed in, not for the one this object was constructed with.
int TLMMvolInfo::incrUploadDataForVolume(int volumeId, int megabytes) {
    return onSite("mm.incrUploadDataForVolume", [&](Site&, SiteDb& db) {
        addTransfer(db, "incrUploadDataForVolume", "uploaded_mb", volumeId, megabytes);
        return 0;
    });
}

int TLMMvolInfo::incrDownloadDataForVolume(int volumeId, int megabytes) {
    return onSite("mm.incrDownloadDataForVolume", [&](Site&, SiteDb& db) {
        addTransfer(db, "incrDownloadDataForVolume", "downloaded_mb", volumeId, megabytes);
        return 0;
    });
}

// ------------------------------------------------------------------ mount paths

int TLMMmountPath::getMountPathListForStore(int volumeId, int /*flags*/, std::vector<MMMountPathInfoForStore>& list) {
    list.clear();
    return onSite("mm.getMountPathListForStore", [&](Site&, SiteDb& db) {
        vh::site::RecordMediaManagerCall(db, "getMountPathListForStore", "volume=" + std::to_string(volumeId));
        DbRow v;
        // Gives the volume's library, whose mount paths are all listed, and its own mount path,
        // which decides the order.
        if (!db.QueryOne("SELECT library_id, mount_path_id FROM volumes WHERE id = ?", {volumeId}, v))
            return setError(vh::site::kMMErrNoSite, "volume " + std::to_string(volumeId) + " does not exist");
        // The comparison in ORDER BY is 1 for the volume's own mount path and 0 for the others, so
        // that path comes first: with paths 3, 5 and 8 and a volume on 5, the list is 5, 3, 8. The
        // left join keeps mount paths that have no stored password, and they get an empty one.
        for (const DbRow& r : db.Query("SELECT mp.id, mp.type, mp.attributes, mp.offline, mp.path, mp.user_name,"
                                       " COALESCE(pw.stored, '') FROM mount_paths mp"
                                       " LEFT JOIN mount_path_passwords pw ON pw.mount_path_id = mp.id"
                                       " WHERE mp.library_id = ? ORDER BY mp.id = ? DESC, mp.id",
                                       {v.i(0), v.i(1)})) {
            MMMountPathInfoForStore m;
            m.mountPathId = static_cast<uint32_t>(r.i(0));
            m.type = static_cast<int32_t>(r.i(1));
            m.attributes = static_cast<uint32_t>(r.i(2));
            m.offline = r.i(3) != 0;
            m.path = r.s(4);
            m.userName = r.s(5);
            m.password = r.s(6);
            list.push_back(std::move(m));
        }
        return 0;
    });
}

// ------------------------------------------------------------------ store facts

int TLMMIdxSIDBStoreInfo::getSiloVolInfoReq(const MMGetSiloVolInfoReq& request, MMGetSiloVolInfoResp& reply) {
    // The array must be freed before the memset, which would otherwise zero the only pointer to it
    // and leak the items.
    reply.ReleaseArray();
    std::memset(static_cast<void*>(&reply), 0, sizeof(reply));
    return onSite("mm.getSiloVolInfoReq", [&](Site&, SiteDb& db) {
        char detail[96];
        // The longest text is 60 characters, with ten digits for each unsigned number and eleven
        // characters for the signed one, so it fits the buffer uncut.
        std::snprintf(detail, sizeof(detail), "volume=%u quenfield=%d mountpath=%u", request.volumeId,
                      request.quenfieldId, request.mountPathId);
        vh::site::RecordMediaManagerCall(db, "getSiloVolInfoReq", detail);
        return 0;
    });
}
