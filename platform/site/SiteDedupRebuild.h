// A deduplication store's database rebuilt from what lies on disk, for hosts and tests of
// the reconstruction reader: the store's primaries are dropped (a database lost and made
// anew) and the primaries named by the links of the store's chunks are put back,
// committed, one by one.
#pragma once

#include <cstdint>

#include "platform/sidb/SIDBRecords.h"

namespace vh {
namespace site {

class Site;

// Drops every primary, reference and commit of the store.
void WipeDedupPrimaries(Site& site, uint32_t engineId);
// Puts `hostOrder` back as a committed, good primary under its own id. A primary the
// store holds already is left as it is (many links name one primary): false then.
bool RestoreDedupPrimary(Site& site, uint32_t engineId, const CPrimaryRecord& hostOrder);

}  // namespace site
}  // namespace vh
