// Media manager client: the store keys of archive files. Data copied out of a sealed
// store into the current one keeps its encryption, so the copy that now holds the
// data needs the archive file's key as well; the media manager clones it from the copy
// that has it. Answered from the site's archive-file keys; every call is recorded.
#include <string>

#include "platform/mm/MMSiteCall.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;

void MLMMessageInstance::abort() { m_initialized = false; }

int TLMMIdxSIDBStoreInfo::cloneSIDBKey(uint32_t storeId, uint32_t afileId, uint32_t copyId) {
    return onSite("mm.cloneSIDBKey", [&](Site&, SiteDb& db) {
        vh::site::RecordMediaManagerCall(db, "cloneSIDBKey", "store=" + std::to_string(storeId) + " afile=" +
                                                                 std::to_string(afileId) + " copy=" +
                                                                 std::to_string(copyId));
        SiteDb::Tx tx(db);
        DbRow have;
        if (db.QueryOne("SELECT copy_id FROM afile_keys WHERE afile_id = ? AND copy_id = ?", {afileId, copyId}, have))
            return 0;
        DbRow key;
        if (!db.QueryOne("SELECT cipher_type, key_length, wrapped_key FROM afile_keys WHERE afile_id = ? "
                         "ORDER BY copy_id LIMIT 1",
                         {afileId}, key))
            return setError(vh::site::kMMErrNoSite,
                            "cloneSIDBKey: archive file " + std::to_string(afileId) + " has no key to clone");
        db.Exec("INSERT INTO afile_keys (afile_id, copy_id, cipher_type, key_length, wrapped_key) VALUES (?, ?, ?, ?, ?)",
                {afileId, copyId, key.i(0), key.i(1), key.s(2)});
        tx.Commit();
        return 0;
    });
}

int TLMMIdxSIDBStoreInfo::getStoreDigest(uint32_t engineId, std::string& digest) {
    digest.clear();
    return onSite("mm.getStoreDigest", [&](Site& site, SiteDb&) {
        if (vh::site::DedupStoreDigest(site, engineId, digest)) return 0;
        return setError(vh::site::kMMErrNoSite, "getStoreDigest: the deduplication store " + std::to_string(engineId) +
                                                    " of this site keeps no record of the digest its objects are "
                                                    "signed with");
    });
}
