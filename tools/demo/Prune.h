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

// The chunk id of a file name the disk media give a chunk or its chunk map trailer,
// exactly as they write it ("CHUNK_12", "CHUNKMAP_TRAILER_12"); false for any other
// name, so that prune leaves alone what the media did not write.
inline bool ChunkIdOfFileName(const std::string& name, int64_t& id) {
    static const char* const kPrefixes[] = {"CHUNKMAP_TRAILER_", "CHUNK_"};
    for (const char* prefix : kPrefixes) {
        const std::string p = prefix;
        if (name.compare(0, p.size(), p) != 0) continue;
        const std::string digits = name.substr(p.size());
        if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && digits.size() > 1)) return false;
        int64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        id = v;
        return true;
    }
    return false;
}

// False with `why` when a backup runs on the site, or a file could not be removed (the
// others are removed all the same, and `out` counts them).
bool RunPrune(DemoSite& site, PruneResult& out, std::string& why);

}  // namespace demo
}  // namespace vh
