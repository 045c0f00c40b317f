// The media manager's list of inline auxiliary copies: what the site holds for the copy
// asked about, in the order the copies were added, and nothing of other copies.
#include <gtest/gtest.h>

#include <vector>

#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "tests/support/SiteFixture.h"

class InlineAuxCopyInfoTest : public vh::test::SiteFixture {};

TEST_F(InlineAuxCopyInfoTest, ListsTheInlineCopiesOfTheCopyAskedAbout) {
    const int otherCopy = group.copyId + 100;
    site->AddInlineAuxCopy(group.copyId, 21, 31, 41);
    site->AddInlineAuxCopy(otherCopy, 22, 32, 42);
    site->AddInlineAuxCopy(group.copyId, 23, 33, 43);

    TLMMreserveMount rm(nullptr);
    bool found = false;
    std::vector<MMInlineAuxCopyInfo> list(1);
    ASSERT_EQ(0, rm.getInlineAuxCopyInformation(kJobId, 0, group.mediaGroupId, group.copyId, found, list));
    EXPECT_TRUE(found);
    ASSERT_EQ(2u, list.size());
    const int want[2][3] = {{21, 31, 41}, {23, 33, 43}};
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(want[k][0], list[k].mediaGroupId) << k;
        EXPECT_EQ(want[k][1], list[k].copyId) << k;
        EXPECT_EQ(want[k][2], list[k].streamId) << k;
    }

    // A copy without inline copies: an empty answer, not a failure.
    ASSERT_EQ(0, rm.getInlineAuxCopyInformation(kJobId, 0, group.mediaGroupId, group.copyId + 1, found, list));
    EXPECT_FALSE(found);
    EXPECT_TRUE(list.empty());
}
