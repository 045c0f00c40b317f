// The chunk ids a volume's files carry are numbers another history of the site, another
// site or a hand may put on any chunk, and a chunk map trailer says of itself which
// archive file and which of its chunks it is. Where a site is at hand that records the
// archive file's chunks, only a chunk it records in that place is the archive file's: a
// chunk of an id it never issued, or one it records elsewhere, is not read, whatever its
// own files claim, so that two chunks claiming one place leave the recorded one.
#include "tools/drreader/SiteChunks.h"

#include <sys/stat.h>

#include <exception>

#include "platform/util/SiteFolder.h"

namespace vh {
namespace drreader {

SiteChunkRecords::SiteChunkRecords(int afileId) : m_afileId(afileId) {
    const std::string siteFolder = vh::CurrentSiteFolder();
    struct stat st;
    if (siteFolder.empty() || ::stat((siteFolder + "/site.db").c_str(), &st) != 0) return;
    m_site = vh::site::CurrentSite();
    if (!m_site) return;
    try {
        m_rows = m_site->ArchiveFileChunksOfEveryCopy(afileId);
    } catch (const std::exception& e) {
        m_rows.clear();
        m_error = "the site " + siteFolder + " cannot be asked for the chunks of archive file " +
                  std::to_string(afileId) + ": " + e.what();
    }
}

std::string SiteChunkRecords::Refusal(long long chunkId, int seqNo) const {
    if (!Held()) return std::string();
    std::vector<long long> inPlace;
    for (const vh::site::ChunkAfileRecord& r : m_rows) {
        if (r.seqNo != seqNo) continue;
        if (r.chunkId == chunkId) return std::string();
        inPlace.push_back(static_cast<long long>(r.chunkId));
    }
    std::string recorded;
    for (long long id : inPlace) recorded += (recorded.empty() ? "" : ", ") + std::to_string(id);
    const std::string place = "chunk " + std::to_string(seqNo) + " of archive file " + std::to_string(m_afileId);
    const std::string what = recorded.empty() ? "the site records no " + place
                                              : "the site records chunk " + recorded + " as " + place;
    vh::site::ChunkRecord chunk;
    bool known = true;
    try {
        known = m_site->Chunk(chunkId, chunk);
    } catch (const std::exception& e) {
        return "chunk " + std::to_string(chunkId) + ", found as " + place + ", cannot be looked up in the site (" +
               e.what() + ")";
    }
    if (!known) {
        return "chunk " + std::to_string(chunkId) + ", found as " + place + ", is no chunk this site recorded (" + what +
               ")";
    }
    return "chunk " + std::to_string(chunkId) + ", found as " + place + ", is not the chunk this site recorded there (" +
           what + ")";
}

}  // namespace drreader
}  // namespace vh
