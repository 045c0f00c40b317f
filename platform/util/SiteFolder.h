#pragma once
// The folder of the site that the stand-ins serve: the explicit one a host or test
// opened, else the environment variable VARNHOLD_SITE, else empty (no site).
#include <string>

namespace vh {

std::string CurrentSiteFolder();
// Makes `folder` the current site for this process (empty: back to VARNHOLD_SITE).
void SetCurrentSiteFolder(const std::string& folder);

}  // namespace vh
