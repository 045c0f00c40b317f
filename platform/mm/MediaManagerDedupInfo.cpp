// Media manager client: the deduplication properties of a storage copy, for a readless
// auxiliary copy that asks the copy's store about what it already holds. Answered from
// the site (platform/site/SiteDedupInfo.h); a copy without properties of its own answers
// all zero (no readless) when it is the copy of a deduplication store, and fails
// otherwise. Every call is recorded as "getDedupInfo copy=.. job=.. reader=..".
#include <cstdio>
#include <cstring>

#include "platform/mm/MMDedupInfoRecords.h"
#include "platform/mm/MMSiteCall.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupInfo.h"
#include "platform/site/SiteDedupLibrary.h"

MMIdxSIDBPropertiesReq::MMIdxSIDBPropertiesReq() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMIdxSIDBPropertiesResp::MMIdxSIDBPropertiesResp() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

uint32_t MMIdxSIDBPropertiesResp::PropertyWord() const {
    uint32_t v = 0;
    std::memcpy(&v, properties, sizeof(v));
    return v;
}

void MMIdxSIDBPropertiesResp::SetPropertyWord(uint32_t v) { std::memcpy(properties, &v, sizeof(v)); }

uint32_t MMIdxSIDBPropertiesResp::OptionWord() const {
    uint32_t v = 0;
    std::memcpy(&v, properties + (kMMDedupOptionWordOffset - sizeof(MMSResponseHdr)), sizeof(v));
    return v;
}

void MMIdxSIDBPropertiesResp::SetOptionWord(uint32_t v) {
    std::memcpy(properties + (kMMDedupOptionWordOffset - sizeof(MMSResponseHdr)), &v, sizeof(v));
}

int TLMMIdxSIDBStoreInfo::getDedupInfo(const MMIdxSIDBPropertiesReq& request, MMIdxSIDBPropertiesResp& reply) {
    reply = MMIdxSIDBPropertiesResp();
    return onSite("mm.getDedupInfo", [&](vh::site::Site& site, vh::site::SiteDb& db) {
        char detail[96];
        std::snprintf(detail, sizeof(detail), "copy=%u job=%u reader=%u", request.copyId, request.jobId,
                      request.streamReaderId);
        vh::site::RecordMediaManagerCall(db, "getDedupInfo", detail);
        const int copyId = static_cast<int>(request.copyId);
        vh::site::DedupCopyInfo info;
        if (!vh::site::GetDedupCopyInfo(site, copyId, info)) {
            if (vh::site::DedupStoreOfCopy(site, copyId) == 0)
                return setError(vh::site::kMMErrNoSite,
                                "getDedupInfo: copy " + std::to_string(copyId) + " has no deduplication store");
            info = vh::site::DedupCopyInfo();
        }
        reply.SetPropertyWord(info.propertyWord);
        reply.SetOptionWord(info.optionBits);
        reply.SetCacheDBSize(info.cacheDBSize);
        return 0;
    });
}
