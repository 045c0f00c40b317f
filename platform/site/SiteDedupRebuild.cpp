/*
 * Empties a deduplication store's primaries and puts them back one at a time, using the same
 * tables that the store's clients work on. A rebuild wipes first and then restores, because a
 * restore never overwrites a primary that is present.
 */
#include "platform/site/SiteDedupRebuild.h"

#include "platform/site/Site.h"
#include "platform/site/SiteDb.h"
#include "platform/site/SiteDedup.h"

namespace vh {
namespace site {

void WipeDedupPrimaries(Site& site, uint32_t engineId) {
    SiteDb& db = site.db();
    // One transaction, so that references and commits do not outlast the primaries they name.
    // Other records of the store are not touched.
    SiteDb::Tx tx(db);
    db.Exec("DELETE FROM sidb_primaries WHERE engine_id = ?", {engineId});
    db.Exec("DELETE FROM sidb_references WHERE engine_id = ?", {engineId});
    db.Exec("DELETE FROM sidb_commits WHERE engine_id = ?", {engineId});
    tx.Commit();
}

bool RestoreDedupPrimary(Site& site, uint32_t engineId, const CPrimaryRecord& hostOrder) {
    SiteDb& db = site.db();
    SiteDb::Tx tx(db);
    DbRow row;
    // Looking and inserting share the transaction. The early return leaves without a commit,
    // having written nothing.
    if (db.QueryOne("SELECT seq FROM sidb_primaries WHERE engine_id = ? AND id = ?", {engineId, hostOrder.Id}, row))
        return false;
    // Signature, volume and chunk are stored in columns of their own beside the full record text;
    // they must be taken from the same record to agree with it.
    db.Exec("INSERT INTO sidb_primaries (engine_id, id, signature, committed, vol, chunk_id, record) "
            "VALUES (?, ?, ?, 1, ?, ?, ?)",
            {engineId, hostOrder.Id, DedupSignatureText(hostOrder.Signature), hostOrder.Vol, hostOrder.ChunkId,
             DedupRecordToText(hostOrder)});
    tx.Commit();
    return true;
}

}  // namespace site
}  // namespace vh
