#pragma once
// The site's records of an archive file's chunks, which `extract` holds the chunks it
// finds against when a site is at hand.
#include <memory>
#include <string>
#include <vector>

#include "platform/site/Site.h"

namespace vh {
namespace drreader {

// Why the site at hand (VARNHOLD_SITE naming a folder that holds a site.db) cannot be
// read: "" when there is none or it opens. The reader opens a site only to read it
// (read-only, as a file no one writes where no log lies beside it), so a site.db that is
// empty, damaged or of another format is refused as it is, naming what to put back,
// never made anew.
std::string UnreadableSiteRefusal();

// Why a chunk found for an archive file is not read for it.
struct ChunkRefusal {
    std::string why;       // "" when the chunk is read
    bool unknown = false;  // the site has no record of the chunk at all
};

class SiteChunkRecords {
public:
    // What the site at hand (VARNHOLD_SITE naming a folder that holds a site's database)
    // records of archive file `afileId`'s chunks; nothing without a site.
    explicit SiteChunkRecords(int afileId);
    // Whether a site is at hand: its records decide which chunks are read.
    bool AtHand() const { return m_site != nullptr; }
    // Why the site at hand could not be asked ("" when it was, or there is none).
    const std::string& Error() const { return m_error; }
    // Whether chunk `chunkId`, found as chunk `seqNo` of the archive file, is read for it.
    // Without a site at hand every chunk is. With one, a chunk the site has no record of
    // is not; nor, where the site records the archive file's chunks, one it does not
    // record in that place (in any of its copies). A chunk the site records whose
    // archive file's chunks it does not record is read: its records say nothing of which
    // chunk is whose there.
    ChunkRefusal Refusal(long long chunkId, int seqNo) const;

private:
    int m_afileId;
    std::shared_ptr<vh::site::Site> m_site;
    std::vector<vh::site::ChunkAfileRecord> m_rows;
    std::string m_error;
};

}  // namespace drreader
}  // namespace vh
