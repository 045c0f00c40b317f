// Deduplicated disk libraries of the site, and what the media manager keeps about their
// stores: the configuration API for hosts and tests, and the read-back of the media
// manager's calls on them.
//
// A deduplicated disk library is a disk library (Site::AddDiskLibrary) whose volumes
// belong to one deduplication store (SiteDedup.h):
// - every volume has its folder "TL_MAGNETIC/V_<id>" on every mount path of the library,
//   since a store writes the chunks of one volume to whichever of its mount paths has
//   room; the volume's own mount path is the one it was made on;
// - the media manager's media facts of a mounted volume carry the library's dedup block
//   size, the minimum space to leave free and the most space to fill (REL100MMMediaInfoForDM),
//   and its store facts the store id (MMSIDBStoreInfo);
// - the mount paths of a volume (TLMMmountPath::getMountPathListForStore) are the
//   library's mount paths, the volume's own first;
// - a mount path user's password is kept in its stored form only (the password sealed
//   with the site key, as text: CFSInterface::GetDPassword gives it back in clear);
// - the cache mount path of a hybrid volume is what SetHybridCacheMountPath recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/site/Site.h"

namespace vh {
namespace site {

struct DedupDiskLibrarySpec {
    // The disk library (one volume a mount path unless asked otherwise); mount path
    // attribute 0x800: the mount path may hold hybrid volumes.
    DiskLibrarySpec disk = OneVolumeEach();
    uint32_t dedupBlockSize = 131072;       // bytes
    int64_t minSpaceMB = 0;                 // space the store leaves free on a mount path
    int64_t maxSpaceMB = 0;                 // most space the store fills on a volume; 0 no limit
    uint32_t engineId = 1;                  // the deduplication store of the volumes
    int64_t storeId = 0;                    // the media manager's id of the store; 0: the engine id
    std::string userName;                   // mount-path user; "" none
    std::string password;                   // that user's password in clear; kept sealed only
    std::string digest;                     // the store's signature digest (DedupStoreSpec::digest)

    static DiskLibrarySpec OneVolumeEach() {
        DiskLibrarySpec spec;
        spec.name = "DedupLib";
        spec.volumesPerMountPath = 1;
        return spec;
    }
};

struct DedupDiskLibrary {
    DiskLibrary disk;
    MediaGroup group;
    uint32_t engineId = 0;
    int64_t storeId = 0;
};

// Adds the library, its media group (one copy) and its store over the group's copy and
// volumes. Throws SiteDbError when the site cannot record it, or when a password is given
// and the site has no key to seal it with.
DedupDiskLibrary AddDedupDiskLibrary(Site& site, const DedupDiskLibrarySpec& spec);

// The cache mount path that the media manager gives for a hybrid volume of a store.
void SetHybridCacheMountPath(Site& site, uint32_t storeId, uint64_t volumeId, uint32_t cacheMountPathId);

// The stored form of a mount path user's password ("" when none): what the media manager
// and the settings store hand out.
std::string StoredMountPathPassword(Site& site, int mountPathId);

// Megabytes moved to and from cloud storage that the media manager was told of, per volume.
struct VolumeTransfer {
    int64_t uploadedMB = 0, downloadedMB = 0;
};
VolumeTransfer VolumeTransferMB(Site& site, int volumeId);

// Every media-manager call of the store and space services, oldest first:
// "<call> <detail>" (e.g. "setVolumeSize volume=3 mb=12", "updateDataTransferInfo ...").
std::vector<std::string> MediaManagerCalls(Site& site);
// Used by the media manager stand-in: records one call.
void RecordMediaManagerCall(SiteDb& db, const std::string& call, const std::string& detail);

// The facts of the library that holds a volume's mount path; false when it is no
// deduplicated library.
struct DedupLibraryFacts {
    uint32_t engineId = 0;
    int64_t storeId = 0;
    uint32_t dedupBlockSize = 0;
    int64_t minSpaceMB = 0, maxSpaceMB = 0;
};
bool DedupLibraryOfLibrary(SiteDb& db, int64_t libraryId, DedupLibraryFacts& out);

// The tables, created with the rest of the site's schema.
const char* DedupLibrarySchema();

}  // namespace site
}  // namespace vh
