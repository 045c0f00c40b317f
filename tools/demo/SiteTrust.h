#pragma once
// Whether a site folder, and the site's own folders and files in it, can be trusted by
// the user who runs the host: each must belong to that user or to root, and no other
// user may write it. Another user who could would move the site's mount paths, catalog
// and logs aside and put their own in their place (the host's log lines, the catalog a
// restore reads, the volumes a backup writes would all be theirs), so such a site is
// refused, naming what is wrong, before anything is read from it or written to it. The
// folders above the site are not held to this: a site may lie in a folder everyone may
// write, such as /tmp.
#include <string>

#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

// Why the site folder `folder` (absolute) and its own folders and files found in it
// (registry, locks, logs and every file in them, the database with its log, index and
// journal, the catalog) cannot be trusted; "" when they can, or when `folder` does not
// exist yet.
std::string SiteFolderTrustRefusal(const std::string& folder);
// The same for the mount paths the site `site` records (those of its deduplicated
// library among them) that exist, and for the volume folders (TL_MAGNETIC, V_<id>) and
// chunk folders below them, in whose place no link is taken either, and the files in
// those (chunk files, chunk map trailers, media trailers, volume markers).
std::string MountPathTrustRefusal(const DemoSite& site);
// The same for one mount-path folder `mountPath` of the site in `siteFolder`, recorded or
// not yet: a backup that makes a library holds the folders it is to record to the rule
// every later command holds them to, before it records anything.
std::string MountPathFolderTrustRefusal(const std::string& mountPath, const std::string& siteFolder);

}  // namespace demo
}  // namespace vh
