/*
 * Runs a restore on a fresh mover, gathers its tags, error and look-ahead counters, and checks
 * that runs with and without the reader agree. RestoreBothWays calls RestoreThroughMover twice
 * with the same parameters and plan, and ExpectSameStreams takes the pair. A failed step is
 * recorded in rc and the error text, and becomes a test failure only in that last check.
 */
#include "tests/support/LookAheadRestore.h"

#include <gtest/gtest.h>

#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "tests/support/ReadTagsBack.h"

namespace vh {
namespace test {

namespace {

void TakeError(DataMoverBase& mover, DedupRestored& out) {
    out.error = mover.getErrorCode();
    const char* text = mover.getErrorString();
    out.text = text != nullptr ? text : "";
}

}  // namespace

LookAheadRestore RestoreThroughMover(const DMInitParams& readParams, const DMOpenArchiveParams& open, bool lookAhead,
                                     const std::vector<RestoreStep>& plan,
                                     const std::function<void(LookAheadMover&)>& afterInit) {
    LookAheadRestore out;
    LookAheadMover mover;
    if (lookAhead) mover.SetLookAheadForTest(true);
    bool ready = mover.Init(readParams, nullptr) == 0;
    if (ready && afterInit) afterInit(mover);
    // Open is tried only after a successful Init; if either fails, the mover is still destroyed
    // below.
    ready = ready && mover.Open(open) == 0;
    if (!ready) {
        out.restored.rc = -1;
        TakeError(mover, out.restored);
        mover.Destroy(nullptr);
        return out;
    }
    // An empty plan becomes one default step: no seek, then reading without a tag limit.
    const std::vector<RestoreStep> steps = plan.empty() ? std::vector<RestoreStep>(1) : plan;
    for (const RestoreStep& step : steps) {
        if (step.seekTo >= 0 && mover.Seek(step.seekTo, step.logical) != 0) {
            out.restored.rc = -1;
            break;
        }
        // A step's limit counts its own tags, but ReadTagsBack is given a total: with 5 tags held
        // and maxTags 3 it is 8. SIZE_MAX is passed unchanged, since adding 5 to it would wrap to
        // 4.
        const size_t upTo = step.maxTags == SIZE_MAX ? SIZE_MAX : out.restored.tags.size() + step.maxTags;
        if (ReadTagsBack(mover, out.restored.tags, upTo) != 0) {
            out.restored.rc = -1;
            break;
        }
    }
    // Reached after a failed step too, so the ids cover whatever was read before it. The header is
    // still in big-endian order here.
    for (const std::vector<char>& t : out.restored.tags) {
        out.restored.chunkIds.insert(static_cast<int64_t>(TlLoadBE64(t.data() + offsetof(_PIPE_LINE_TAG_HEADER, chunk_id))));
    }
    TakeError(mover, out.restored);
    out.switchOn = mover.m_bUseLookAhead;
    out.readerMade = mover.m_pLookAheadReader != nullptr;
    out.outOfSync = mover.m_nLookAheadOutOfSyncCount;
    out.restarts = mover.m_nLookAheadRestarts;
    // The counter may be absent; linksTaken then stays 0, which ExpectSameStreams rejects for the
    // look-ahead run.
    if (mover.m_vCtrs.size() > static_cast<size_t>(DataMoverSingleInstancer::CTR_GET_LINK) &&
        mover.m_vCtrs[DataMoverSingleInstancer::CTR_GET_LINK]) {
        out.linksTaken = mover.m_vCtrs[DataMoverSingleInstancer::CTR_GET_LINK]->Samples();
    }
    mover.Destroy(nullptr);
    return out;
}

LookAheadPair RestoreBothWays(const DMInitParams& readParams, const DMOpenArchiveParams& open,
                              const std::vector<RestoreStep>& plan,
                              const std::function<void(LookAheadMover&)>& afterInit) {
    LookAheadPair both;
    both.off = RestoreThroughMover(readParams, open, false, plan, afterInit);
    both.on = RestoreThroughMover(readParams, open, true, plan, afterInit);
    return both;
}

void ExpectSameStreams(const LookAheadPair& both) {
    ASSERT_EQ(0, both.off.restored.rc) << "without look-ahead: " << both.off.restored.text;
    ASSERT_EQ(0, both.on.restored.rc) << "with look-ahead: " << both.on.restored.text;
    EXPECT_FALSE(both.off.readerMade);
    EXPECT_TRUE(both.on.readerMade) << "the hook did not switch the look-ahead reader on";
    EXPECT_GT(both.on.linksTaken, 0u) << "no object was served through the look-ahead reader";
    // Two empty restores would compare equal, so at least one tag is required. The size check
    // after it keeps the loop's index valid for both lists.
    ASSERT_FALSE(both.off.restored.tags.empty());
    ASSERT_EQ(both.off.restored.tags.size(), both.on.restored.tags.size());
    for (size_t i = 0; i < both.off.restored.tags.size(); ++i) {
        ASSERT_TRUE(both.off.restored.tags[i] == both.on.restored.tags[i]) << "tag " << i << " differs";
    }
}

}  // namespace test
}  // namespace vh
