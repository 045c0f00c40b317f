#pragma once
// `list`: the backups of the catalog with their archive files, and for each archive
// file what the archive manager recorded (chunks, bytes on media, volumes, closed);
// then the volumes of the site with what they hold.
#include <ostream>
#include <string>

#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

bool RunList(DemoSite& site, std::ostream& out, std::string& why);

}  // namespace demo
}  // namespace vh
