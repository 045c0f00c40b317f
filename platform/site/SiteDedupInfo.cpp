/*
 * Keeps three deduplication numbers of a storage copy as one line of text in the site's metadata,
 * written and read back under the same key made from the copy id, so setting them again replaces
 * the earlier values.
 */
#include "platform/site/SiteDedupInfo.h"

#include <cstdio>
#include <string>

#include "platform/site/Site.h"

namespace vh {
namespace site {

namespace {
std::string key(int copyId) { return "dedup.copyinfo." + std::to_string(copyId); }
}  // namespace

void SetDedupCopyInfo(Site& site, int copyId, const DedupCopyInfo& info) {
    site.SetMeta(key(copyId), std::to_string(info.propertyWord) + " " + std::to_string(info.optionBits) + " " +
                                  std::to_string(info.cacheDBSize));
}

bool GetDedupCopyInfo(Site& site, int copyId, DedupCopyInfo& info) {
    std::string text;
    if (!site.GetMeta(key(copyId), text)) return false;
    unsigned p = 0, o = 0, c = 0;
    // Property word 1, option bits 4 and cache size 512 are stored as "1 4 512". Text with fewer
    // than three numbers counts as not set, and info is left unchanged.
    if (std::sscanf(text.c_str(), "%u %u %u", &p, &o, &c) != 3) return false;
    info.propertyWord = p;
    info.optionBits = o;
    info.cacheDBSize = c;
    return true;
}

}  // namespace site
}  // namespace vh
