#pragma once
// The folder of the site that the stand-ins serve: the explicit one a host or test
// opened, else the environment variable VARNHOLD_SITE, else empty (no site).
#include <string>

namespace vh {

std::string CurrentSiteFolder();
// Makes `folder` the current site for this process (empty: back to VARNHOLD_SITE).
void SetCurrentSiteFolder(const std::string& folder);

// Why no new site may be made in `folder`, or empty when one may. A folder without
// "site.db" that holds the disk volumes of a site (a "TL_MAGNETIC/V_<id>" folder with
// chunk files, chunk map trailers, a media trailer, chunk folders of the older layout
// or the ".tlsivolume" marker, in the folder itself or in a mount path directly below
// it, such as "mp1") belongs to a site whose database is missing: a new site there
// would issue the same volume and chunk ids again and overwrite what the volumes hold.
// The text names the folder, the volume folder found and the missing database. Only
// reads the folder.
std::string NewSiteRefusal(const std::string& folder);
// The first volume folder of a site with data in it (as above) in `folder` or a mount
// path directly below it, whether or not a site.db lies beside; empty when none.
std::string VolumeFolderWithData(const std::string& folder);

}  // namespace vh
