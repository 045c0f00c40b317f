#pragma once
// The site's records of an archive file's chunks, which `extract` holds the chunks it
// finds against when a site is at hand.
#include <memory>
#include <string>
#include <vector>

#include "platform/site/Site.h"

namespace vh {
namespace drreader {

class SiteChunkRecords {
public:
    // What the site at hand (VARNHOLD_SITE naming a folder that holds a site's database)
    // records of archive file `afileId`'s chunks; nothing without a site.
    explicit SiteChunkRecords(int afileId);
    // Whether the site records any chunk of the archive file: a site whose records of it
    // are lost, or that never had them, says nothing of which chunk is whose.
    bool Held() const { return !m_rows.empty(); }
    // Why the site at hand could not be asked ("" when it was, or there is none).
    const std::string& Error() const { return m_error; }
    // "" when chunk `chunkId` is one the site records as chunk `seqNo` of the archive file
    // (in any of its copies), else why it is not.
    std::string Refusal(long long chunkId, int seqNo) const;

private:
    int m_afileId;
    std::shared_ptr<vh::site::Site> m_site;
    std::vector<vh::site::ChunkAfileRecord> m_rows;
    std::string m_error;
};

}  // namespace drreader
}  // namespace vh
