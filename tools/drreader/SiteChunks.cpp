// The chunk ids a volume's files carry are numbers another history of the site, another
// site or a hand may put on any chunk, and a chunk map trailer says of itself which
// archive file and which of its chunks it is. Where a site is at hand, its records decide
// what is read: a chunk of an id it has no record of is not read, whatever its own files
// claim, whether or not the site records the archive file it claims to be part of; and
// where the site records the archive file's chunks, only the chunk it records in a place
// is read there, so that two chunks claiming one place leave the recorded one. Media the
// site does not know are read on purpose by leaving the site out of reach (drreader
// without VARNHOLD_SITE): nothing but the media then says what a chunk is.
#include "tools/drreader/SiteChunks.h"

#include <sys/stat.h>

#include <exception>

#include "platform/util/SiteFolder.h"

namespace vh {
namespace drreader {

// What puts an unreadable site back, as the demo host says it.
static const char kPutBack[] =
    "put back a whole copy of the site (site.db with its -wal and -shm files, taken together); to read the media "
    "unchecked against the site, run drreader without VARNHOLD_SITE";

std::string UnreadableSiteRefusal() {
    const std::string siteFolder = vh::CurrentSiteFolder();
    struct stat st;
    if (siteFolder.empty() || ::lstat((siteFolder + "/site.db").c_str(), &st) != 0) return std::string();
    if (vh::site::CurrentSite()) return std::string();
    const std::string why = vh::site::Site::LastOpenError();
    if (vh::site::Site::LastOpenWasBusy()) {
        return "the site " + siteFolder + " cannot be opened now (" + why +
               "): another process of the site holds its database; run drreader again when that one is done";
    }
    return "the site " + siteFolder + " cannot be opened (" + (why.empty() ? "its site.db cannot be read" : why) +
           "): drreader only reads a site and makes none; " + kPutBack;
}

SiteChunkRecords::SiteChunkRecords(int afileId) : m_afileId(afileId) {
    const std::string siteFolder = vh::CurrentSiteFolder();
    struct stat st;
    if (siteFolder.empty() || ::stat((siteFolder + "/site.db").c_str(), &st) != 0) return;
    m_site = vh::site::CurrentSite();
    if (!m_site) {
        // A site database that is there but cannot be opened is no absent site: reading
        // on unchecked would read the very chunks its records would refuse.
        const std::string why = vh::site::Site::LastOpenError();
        m_error = "the site " + siteFolder + " cannot be opened to ask for the chunks of archive file " +
                  std::to_string(afileId) + (why.empty() ? std::string() : " (" + why + ")") + "; " + kPutBack;
        return;
    }
    try {
        m_rows = m_site->ArchiveFileChunksOfEveryCopy(afileId);
    } catch (const std::exception& e) {
        m_rows.clear();
        m_error = "the site " + siteFolder + " cannot be asked for the chunks of archive file " +
                  std::to_string(afileId) + ": " + e.what();
    }
}

ChunkRefusal SiteChunkRecords::Refusal(long long chunkId, int seqNo) const {
    ChunkRefusal out;
    if (!AtHand()) return out;
    std::vector<long long> inPlace;
    for (const vh::site::ChunkAfileRecord& r : m_rows) {
        if (r.seqNo != seqNo) continue;
        if (r.chunkId == chunkId) return out;
        inPlace.push_back(static_cast<long long>(r.chunkId));
    }
    const std::string place = "chunk " + std::to_string(seqNo) + " of archive file " + std::to_string(m_afileId);
    vh::site::ChunkRecord chunk;
    bool known = false;
    try {
        known = m_site->Chunk(chunkId, chunk);
    } catch (const std::exception& e) {
        out.why = "chunk " + std::to_string(chunkId) + ", found as " + place + ", cannot be looked up in the site (" +
                  e.what() + ")";
        return out;
    }
    // The site records the chunk but none of the archive file's: nothing says it is not
    // the archive file's.
    if (known && m_rows.empty()) return out;
    std::string recorded;
    for (long long id : inPlace) recorded += (recorded.empty() ? "" : ", ") + std::to_string(id);
    const std::string what = m_rows.empty()           ? "the site records no chunk of archive file " + std::to_string(m_afileId)
                             : recorded.empty()       ? "the site records no " + place
                                                      : "the site records chunk " + recorded + " as " + place;
    if (!known) {
        out.unknown = true;
        out.why = "chunk " + std::to_string(chunkId) + ", found as " + place + ", is no chunk this site recorded (" +
                  what + ")";
        return out;
    }
    out.why = "chunk " + std::to_string(chunkId) + ", found as " + place + ", is not the chunk this site recorded there (" +
              what + ")";
    return out;
}

}  // namespace drreader
}  // namespace vh
