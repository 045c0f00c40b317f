// The media manager's deduplication properties of a storage copy: where the reply
// carries them, what a copy without properties answers, and the recorded call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/mm/MMDedupInfoRecords.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupInfo.h"
#include "platform/site/SiteDedupLibrary.h"
#include "tests/support/SiteFixture.h"

namespace {

// Reads four raw bytes of the reply, bypassing its accessors, so the layout itself is tested.
// memcpy avoids alignment and aliasing trouble. The offset is not checked: offset plus 4 must stay
// within the structure.
uint32_t wordAt(const MMIdxSIDBPropertiesResp& r, size_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&r) + offset, sizeof(v));
    return v;
}

class DedupInfoTest : public vh::test::SiteFixture {};

TEST_F(DedupInfoTest, ReplyCarriesTheCopysPropertiesAtTheirOffsets) {
    vh::site::DedupCopyInfo info;
    info.propertyWord = 0xABCD;
    info.optionBits = 0x40800004;
    info.cacheDBSize = 2048;
    vh::site::SetDedupCopyInfo(*site, group.copyId, info);

    TLMMIdxSIDBStoreInfo mm(nullptr);
    MMIdxSIDBPropertiesReq req;
    req.copyId = static_cast<uint32_t>(group.copyId);
    req.jobId = 1001;
    req.streamReaderId = 3;
    MMIdxSIDBPropertiesResp resp;
    ASSERT_EQ(0, mm.getDedupInfo(req, resp));
    // The three properties must sit at bytes 32, 6792 and 7908. Adding or resizing a member ahead
    // of one of them shifts it and fails here.
    EXPECT_EQ(0xABCDu, wordAt(resp, 32));
    EXPECT_EQ(0x40800004u, wordAt(resp, 6792));
    EXPECT_EQ(2048u, wordAt(resp, 7908));
    EXPECT_EQ("getDedupInfo copy=" + std::to_string(group.copyId) + " job=1001 reader=3",
              vh::site::MediaManagerCalls(*site).back());
}

TEST_F(DedupInfoTest, CopyWithoutPropertiesAnswersZeroForAStoreAndFailsOtherwise) {
    TLMMIdxSIDBStoreInfo mm(nullptr);
    MMIdxSIDBPropertiesReq req;
    req.copyId = static_cast<uint32_t>(group.copyId);
    MMIdxSIDBPropertiesResp resp;
    // The copy has neither properties nor a store yet, which counts as a failure and leaves an
    // error number in the handle.
    EXPECT_EQ(-1, mm.getDedupInfo(req, resp));
    EXPECT_NE(0, mm.getLastErrorNumber());

    vh::site::DedupStoreSpec spec;
    spec.engineId = 4;
    spec.copyIds = {group.copyId};
    vh::site::AddDedupStore(*site, spec);
    // Leaves an old value in the reply. Now that the copy belongs to a store the call succeeds,
    // and it must overwrite the 0x800000 with zero.
    resp.SetOptionWord(0x800000);
    ASSERT_EQ(0, mm.getDedupInfo(req, resp));
    EXPECT_EQ(0u, resp.OptionWord());
    EXPECT_EQ(0u, resp.CacheDBSize());

    site->SetFault("mm.getDedupInfo", 68001);
    EXPECT_EQ(-1, mm.getDedupInfo(req, resp));
    // The return value is only -1; the injected code has to be fetched from the handle.
    EXPECT_EQ(68001, mm.getLastErrorNumber());
}

}  // namespace
