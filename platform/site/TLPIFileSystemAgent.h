// The settings store's view of disk mount paths (TLPI_FileSystemAgent) is answered from
// the site's mount-path table: path, access user and the stored form of its password
// (deduplicated libraries keep one), mount type (0 local disk, 7 cloud), sub-type (-1
// for a plain path, else the cloud device type), extra information (0) and the mount
// path's attribute bits.
// The site installs its answer as the base library's mount-path provider when the
// library is loaded.
#pragma once

#include "platform/base/TLPI.h"
