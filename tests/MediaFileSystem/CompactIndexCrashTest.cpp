// Compactions of a chunk's container index stopped at every step: the test compactor,
// which turns the entries of dropped objects into filler entries, is killed at each step
// of its run; a recovery in a fresh process then leaves an index that opens and holds
// either every entry as it was or the compacted entries, never a mix and never none.
#include "IndexFileTestUtil.h"

#include "MediaFileSystem/SingleInstancerFS.h"
#include "tests/support/CompactChunkFixture.h"
#include "tests/support/compactor/TestCompactor.h"

#include <set>
#include <unistd.h>

using vh::test::CompactorKind;

namespace {

const uint64_t kObjects = 40;
const std::set<uint64_t> kDropped = {3, 4, 17, 29, 38};

class CompactIndexCrash : public vh::test::CompactChunkTest, public ::testing::WithParamInterface<CompactorKind> {
protected:
    std::string Index() const { return chunk() + "/SFILE_CONTAINER.idx"; }
    std::string CopyPath() const { return Index() + (GetParam() == CompactorKind::Kind1 ? ".compact" : ".compact2"); }

    void MakeIndex() {
        for (const char* s : vh::test::kCompanionSuffixes) ::unlink((Index() + s).c_str());
        idxtest::ContIdx idx(nullptr, &params());
        ASSERT_OK(idx.Create(Index()));
        for (uint64_t n = 1; n <= kObjects; ++n) {
            SSfileContainerIndexEntry e = idxtest::ContEntry(n);
            ASSERT_OK(idx.AddEntry(&e));
        }
        ASSERT_OK(idx.Close());
    }

    std::vector<std::string> CompactorArgs(const std::string& step) const {
        std::string drops;
        for (uint64_t n : kDropped) drops += (drops.empty() ? "" : ",") + std::to_string(n);
        std::vector<std::string> args = {"--path", Index(), "--kind", GetParam() == CompactorKind::Kind1 ? "1" : "2",
                                         "--drop-objects", drops, "--no-sync"};
        if (!step.empty()) args.insert(args.end(), {"--kill-at", step});
        return args;
    }

    // The index and its companions that exist, with their bytes.
    std::map<std::string, std::vector<uint8_t>> Files() const {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const char* s : vh::test::kCompanionSuffixes) {
            if (::access((Index() + s).c_str(), F_OK) == 0) out[s] = idxtest::FileBytes(Index() + s);
        }
        return out;
    }

    // Opens the index and tells whether its dropped objects are filler entries; every
    // other entry must be as it was written.
    void ReadIndex(bool& compacted) {
        idxtest::ContIdx idx(nullptr, &params());
        ASSERT_OK(idx.Open(Index(), 1));
        ASSERT_EQ(kObjects, idx.EntryCount());
        size_t fillers = 0;
        for (uint64_t i = 0; i < kObjects; ++i) {
            SSfileContainerIndexEntry e;
            ASSERT_OK(idx.GetEntry(static_cast<int64_t>(i), &e));
            const SSfileContainerIndexEntry want = idxtest::ContEntry(i + 1);
            EXPECT_EQ(want.ObjectNumber, e.ObjectNumber);
            EXPECT_EQ(want.SFileOffset, e.SFileOffset);
            EXPECT_EQ(want.StoredSize, e.StoredSize);
            EXPECT_EQ(want.PrimaryId, e.PrimaryId);
            if (kDropped.count(i + 1) == 0) {
                EXPECT_EQ(0u, e.Filler) << "entry " << i;
            } else {
                fillers += e.Filler != 0 ? 1 : 0;
            }
        }
        ASSERT_OK(idx.Close());
        EXPECT_TRUE(fillers == 0 || fillers == kDropped.size()) << fillers << " of the dropped entries are fillers";
        compacted = fillers != 0;
    }
};

TEST_P(CompactIndexCrash, KilledAtEveryStepThenRecovered) {
    const std::string commitStep = GetParam() == CompactorKind::Kind1 ? "after-temp-create" : "after-delete";
    bool committed = false;
    for (const std::string& step : vh::test::CompactorStepNames(GetParam())) {
        SCOPED_TRACE(step);
        committed = committed || step == commitStep;
        MakeIndex();
        std::string out;
        ASSERT_EQ(vh::test::kCompactorKilled, vh::test::RunTestCompactor(CompactorArgs(step), &out)) << out;
        const auto left = Files();
        ASSERT_TRUE(left.count("") != 0 || ::access(CopyPath().c_str(), F_OK) == 0) << "index and copy both gone";

        ASSERT_EQ(0, RecoverInFreshProcess(Index()));
        const auto after = Files();
        EXPECT_EQ(1u, after.size()) << "companions left beside the index";
        bool compacted = false;
        ReadIndex(compacted);
        EXPECT_EQ(committed, compacted);
        ASSERT_EQ(0, RecoverInFreshProcess(Index()));
        EXPECT_TRUE(after == Files()) << "a second recovery changed the index";
    }
    EXPECT_TRUE(committed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompactIndexCrash, ::testing::Values(CompactorKind::Kind1, CompactorKind::Kind2Local),
                         [](const ::testing::TestParamInfo<CompactorKind>& info) {
                             return std::string(info.param == CompactorKind::Kind1 ? "kind1" : "kind2_local");
                         });

}  // namespace
