#pragma once
// `prune`: gives back the room that failed and killed backups hold on the site's
// volumes. A backup that did not end leaves chunk files (and their chunk map trailers)
// that the archive manager never committed, and the chunks it did commit, which no
// catalog line names: nothing reads either again, but they hold space until the mount
// paths are full. Prune removes, through the disk media's own delete, every CHUNK_<id>
// and CHUNKMAP_TRAILER_<id> file in the site's own volume folders whose chunk the site
// recorded and never committed, and those of the committed chunks (of the disk library)
// of backup jobs that ended without a backup (the site holds no backup number for them,
// and no catalog line names them), whose records it then drops; it gives volumes that
// were marked full their room back when their mount path has room again.
//
// On the deduplicated library a chunk is a folder (CHUNK_<id>, its trailer beside it) in
// the volume's folder on any of the library's mount paths, and later backups may link to
// the objects in it. The chunks of backup jobs that ended without a backup are freed
// when no backup that is kept links into them: the store's references say which do
// (those of the unfinished jobs' own archive files are dropped first, as nothing reads
// their links again). A freed chunk loses its primaries and every store record naming it
// before its files go, so that no later backup links to an object that is gone; a chunk
// a kept backup links into stays, named with the backups that link into it.
//
// A file of a chunk id the site has no record of is left where it is and named: it is
// no leftover of this site's history, but of another one (a site.db brought back from
// an older copy forgets the chunks written after that copy), and a catalog may still
// name it. The one exception is what a power cut left of a chunk whose opening had not
// reached the records: where every such entry's own header names its volume and an
// archive file of a job the records show unfinished, and no other account keeps that
// job, it is that job's garbage and goes. Such a file (or chunk folder) on either library shows the records older than
// the volumes: a job they show unfinished may have finished since, so prune then frees
// no chunk of such a job on either library and drops none of the store's records of
// them, and names what it kept and why. The other accounts of a job are asked as well
// (PruneAccounts.h): a job the catalog names, or whose archive files the chunk map
// trailers on the volumes all close (and that the site did not see fail), is kept; so is
// every job the records do not show finished while a volume folder of the site cannot be
// looked into (a missing folder is not an empty one), and a job one of whose trailers
// cannot be read. An entry is freed only when it holds the chunk its name says (its
// header, metadata file or trailer names that chunk). A volume's recorded size drops by the bytes
// prune removed from its folders, never below zero. It never touches a file of a
// committed chunk of a finished backup, never
// follows a link (the volume folders are reached from the site folder with O_NOFOLLOW,
// and only regular files are removed), looks nowhere but in the volume folders of the
// site's mount paths, and does not run beside a backup of the site (the site's backup
// lock), so a backup job that has not ended by then was killed.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/DemoSite.h"

namespace vh {
namespace demo {

struct PruneResult {
    uint64_t files = 0;         // removed: files of chunks never committed
    uint64_t bytes = 0;         // their sizes
    uint64_t unfinishedFiles = 0;   // removed: files of committed chunks of unfinished backups
    uint64_t unfinishedBytes = 0;   // their sizes
    uint64_t unfinishedChunks = 0;  // those chunks, dropped from the site's records
    // The deduplicated library: chunks of unfinished backups freed (their folders removed,
    // their records and primaries dropped), the files and bytes those folders held, the
    // primaries dropped, and the chunks kept because a kept backup links into them.
    uint64_t dedupChunks = 0;
    uint64_t dedupFiles = 0;
    uint64_t dedupBytes = 0;
    uint64_t dedupPrimaries = 0;
    uint64_t dedupKeptChunks = 0;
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

// The backup jobs of the site that ended without a backup: neither a backup number
// recorded for them (what a finished backup leaves in the site) nor a catalog line.
std::set<int64_t> UnfinishedBackupJobs(DemoSite& site, const std::vector<CatalogBackup>& catalog);

// False with `why` when a backup runs on the site, or a file could not be removed (the
// others are removed all the same, and `out` counts them).
bool RunPrune(DemoSite& site, PruneResult& out, std::string& why);

}  // namespace demo
}  // namespace vh
