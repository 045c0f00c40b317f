// Deduplication properties of storage copies, as the media manager hands them to a
// readless auxiliary copy (TLMMIdxSIDBStoreInfo::getDedupInfo): the option bits of the
// copy's store, its property word and the cache database size. Kept in the site's
// metadata, so that a child process sees them too.
#pragma once

#include <cstdint>

namespace vh {
namespace site {

class Site;

struct DedupCopyInfo {
    uint32_t propertyWord = 0;
    uint32_t optionBits = 0;      // 0x4 high latency, 0x100000 readless off, 0x800000 readless, 0x40000000 cache DB
    uint32_t cacheDBSize = 0;
};

void SetDedupCopyInfo(Site& site, int copyId, const DedupCopyInfo& info);
// False when none was set for the copy.
bool GetDedupCopyInfo(Site& site, int copyId, DedupCopyInfo& info);

}  // namespace site
}  // namespace vh
