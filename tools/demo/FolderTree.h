#pragma once
// Where a folder really lies, whatever path reaches it: a bind mount shows a folder (and
// everything below it) at a second path whose way up no longer passes the folder's own
// parents, so a test by names, or by the identity of the folders on the way up alone,
// misses a target or a source reached through a bind mount of a folder below the one
// that is to be kept out of.
#include <string>

#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

// True when `path` is `folder` or lies below it however it is reached: the folders on
// `path`'s way up (links and ".." resolved) are held by device and inode against
// `folder` and every folder below it, so that a bind mount of any of them, or a link to
// one, counts as the place it shows. A `folder` that does not exist is compared by its
// resolved name.
bool LiesInsideTree(const std::string& path, const std::string& folder);
// The site's folder or mount path that `path` lies in, by LiesInsideTree; "" for none.
std::string SiteFolderHolding(const DemoSite& site, const std::string& path);

}  // namespace demo
}  // namespace vh
