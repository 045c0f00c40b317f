#pragma once
// `prune`: removes what failed and killed backups left on the site's volumes. A backup
// that did not end leaves chunk files (and their chunk map trailers) that the archive
// manager never committed; nothing reads them again, but they hold space until the
// mount paths are full. Prune removes every CHUNK_<id> and CHUNKMAP_TRAILER_<id> file in
// the site's own volume folders whose id no committed chunk of the site has, through the
// disk media's own delete, and gives volumes that were marked full their room back when
// their mount path has room again.
//
// It never touches a file a committed chunk names, never follows a link (the volume
// folders are reached from the site folder with O_NOFOLLOW, and only regular files are
// removed), looks nowhere but in the volume folders of the site's mount paths, and
// does not run beside a backup of the site (the site's backup lock).
#include <cstdint>
#include <string>
#include <vector>

#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

struct PruneResult {
    uint64_t files = 0;         // removed
    uint64_t bytes = 0;         // their sizes
    int volumeFolders = 0;      // looked into
    std::vector<int> volumesWithRoomAgain;
    std::vector<std::string> notes;  // what was left alone, and why
};

// False with `why` when a backup runs on the site, or a file could not be removed (the
// others are removed all the same, and `out` counts them).
bool RunPrune(DemoSite& site, PruneResult& out, std::string& why);

}  // namespace demo
}  // namespace vh
