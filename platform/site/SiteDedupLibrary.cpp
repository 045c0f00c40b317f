/*
 * Sets up a deduplicated disk library in steps that build on each other: the disk library and
 * media group give the ids, the site's tables then record block size, space limits and sealed
 * passwords by those ids, a deduplication store is added over the new copy and volumes, and last
 * the volume folders are made on disk. The other functions are thin reads and writes of the same
 * tables, through which the media manager's facts and its call log reach hosts and tests.
 */
#include "platform/site/SiteDedupLibrary.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/base/TLPassword.h"
#include "platform/site/SiteDedup.h"

namespace vh {
namespace site {

namespace {

// IF NOT EXISTS lets this run again on a site that has the tables, keeping their rows. The growing
// seq of mm_calls is what gives the call log its order.
const char* const kDedupLibrarySchema = R"SQL(
CREATE TABLE IF NOT EXISTS dedup_libraries (
  library_id INTEGER PRIMARY KEY, engine_id INTEGER NOT NULL, store_id INTEGER NOT NULL,
  dedup_block_size INTEGER NOT NULL, min_space_mb INTEGER NOT NULL DEFAULT 0,
  max_space_mb INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS mount_path_passwords (mount_path_id INTEGER PRIMARY KEY, stored TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS hybrid_cache_mount_paths (
  store_id INTEGER NOT NULL, volume_id INTEGER NOT NULL, cache_mount_path_id INTEGER NOT NULL,
  PRIMARY KEY (store_id, volume_id));
CREATE TABLE IF NOT EXISTS volume_transfers (
  volume_id INTEGER PRIMARY KEY, uploaded_mb INTEGER NOT NULL DEFAULT 0, downloaded_mb INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS mm_calls (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, call TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '');
)SQL";

}  // namespace

const char* DedupLibrarySchema() { return kDedupLibrarySchema; }

DedupDiskLibrary AddDedupDiskLibrary(Site& site, const DedupDiskLibrarySpec& spec) {
    std::string stored;
    // Sealing comes before the first write, so a site without a key throws here with no library,
    // group or store half made.
    if (!spec.password.empty()) {
        TLPassword sealed;
        if (!sealed.seal(spec.password)) throw SiteDbError("the site has no key to seal a mount-path password with");
        stored = sealed.sealedText();
    }
    DedupDiskLibrary lib;
    lib.engineId = spec.engineId;
    // The two ids may differ: engine 5 with storeId 0 gives store 5, with storeId 9 gives store 9.
    // The deduplication store itself is added under the engine id; only the library's record
    // carries this one.
    lib.storeId = spec.storeId != 0 ? spec.storeId : spec.engineId;
    lib.disk = site.AddDiskLibrary(spec.disk);
    lib.group = site.AddMediaGroup(lib.disk.libraryId, spec.disk.name + "_Group");

    SiteDb& db = site.db();
    {
        // The library's row, the mount path users and the sealed passwords are committed together.
        // Adding the disk library, the group and the store lies outside this transaction, so a
        // later throw does not take those back.
        SiteDb::Tx tx(db);
        db.Exec("INSERT OR REPLACE INTO dedup_libraries (library_id, engine_id, store_id, dedup_block_size,"
                " min_space_mb, max_space_mb) VALUES (?, ?, ?, ?, ?, ?)",
                {lib.disk.libraryId, spec.engineId, lib.storeId, spec.dedupBlockSize, spec.minSpaceMB,
                 spec.maxSpaceMB});
        for (int mp : lib.disk.mountPathIds) {
            db.Exec("UPDATE mount_paths SET user_name = ? WHERE id = ?", {spec.userName, mp});
            // Without a password no row is written, which StoredMountPathPassword reports as "".
            if (!stored.empty())
                db.Exec("INSERT OR REPLACE INTO mount_path_passwords (mount_path_id, stored) VALUES (?, ?)",
                        {mp, stored});
        }
        tx.Commit();
    }

    DedupStoreSpec store;
    store.engineId = spec.engineId;
    store.copyIds.push_back(lib.group.copyId);
    store.volumeIds = lib.disk.volumeIds;
    store.digest = spec.digest;
    AddDedupStore(site, store);

    // Every volume's folder on every mount path of the library, made in the mount path's
    // folder as checked again here.
    for (const std::string& mp : spec.disk.mountPaths) {
        // Closes the folder's descriptor when the loop moves to the next mount path and also when
        // making a folder throws. The -1 it starts with marks a mount path that is not opened as a
        // local folder.
        struct Held {
            int fd = -1;
            ~Held() {
                if (fd >= 0) ::close(fd);
            }
        } held;
        if (Site::IsLocalFolderMountPath(mp, spec.disk.mountPathType)) {
            const std::string why = site.OpenMountPathFolder(mp, true, held.fd);
            if (!why.empty()) throw SiteDbError(why);
        }
        // The volumes are those of the whole library, not just the ones made on this mount path:
        // two mount paths with one volume each get four folders. With an open descriptor the
        // folder is made relative to it, so it lands in the very folder that was checked;
        // otherwise it is made by path.
        for (int v : lib.disk.volumeIds) {
            if (held.fd >= 0) {
                Site::MakeVolumeFolderIn(held.fd, mp, v);
            } else {
                Site::MakeOwnerOnlyFolder(Site::DiskVolumeFolder(mp, v));
            }
        }
    }
    return lib;
}

void SetHybridCacheMountPath(Site& site, uint32_t storeId, uint64_t volumeId, uint32_t cacheMountPathId) {
    // Store and volume together are the key, so a second call for the same pair replaces the cache
    // mount path.
    site.db().Exec("INSERT OR REPLACE INTO hybrid_cache_mount_paths (store_id, volume_id, cache_mount_path_id)"
                   " VALUES (?, ?, ?)",
                   {storeId, volumeId, cacheMountPathId});
}

std::string StoredMountPathPassword(Site& site, int mountPathId) {
    DbRow r;
    return site.db().QueryOne("SELECT stored FROM mount_path_passwords WHERE mount_path_id = ?", {mountPathId}, r)
               ? r.s(0)
               : std::string();
}

VolumeTransfer VolumeTransferMB(Site& site, int volumeId) {
    VolumeTransfer t;
    DbRow r;
    // A volume with no transfers recorded has no row and keeps the zeros of a new VolumeTransfer.
    if (site.db().QueryOne("SELECT uploaded_mb, downloaded_mb FROM volume_transfers WHERE volume_id = ?", {volumeId},
                           r)) {
        t.uploadedMB = r.i(0);
        t.downloadedMB = r.i(1);
    }
    return t;
}

std::vector<std::string> MediaManagerCalls(Site& site) {
    std::vector<std::string> out;
    for (const DbRow& r : site.db().Query("SELECT call, detail FROM mm_calls ORDER BY seq", {}))
        out.push_back(r.s(1).empty() ? r.s(0) : r.s(0) + " " + r.s(1));
    return out;
}

void RecordMediaManagerCall(SiteDb& db, const std::string& call, const std::string& detail) {
    db.Exec("INSERT INTO mm_calls (call, detail) VALUES (?, ?)", {call, detail});
}

// Leaves out untouched when the library has no deduplication row, so a caller must look at the
// result before using the facts.
bool DedupLibraryOfLibrary(SiteDb& db, int64_t libraryId, DedupLibraryFacts& out) {
    DbRow r;
    if (!db.QueryOne("SELECT engine_id, store_id, dedup_block_size, min_space_mb, max_space_mb FROM dedup_libraries"
                     " WHERE library_id = ?",
                     {libraryId}, r))
        return false;
    out.engineId = static_cast<uint32_t>(r.i(0));
    out.storeId = r.i(1);
    out.dedupBlockSize = static_cast<uint32_t>(r.i(2));
    out.minSpaceMB = r.i(3);
    out.maxSpaceMB = r.i(4);
    return true;
}

}  // namespace site
}  // namespace vh
