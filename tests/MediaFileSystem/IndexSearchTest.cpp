// Entries: appends in key order, exact and next-key search with the search cache, the
// walk past filler entries; checked against a plain sorted model.
#include "IndexFileTestUtil.h"

#include "platform/base/EvDebug.h"

#include <algorithm>
#include <random>

using namespace idxtest;

namespace {

// Checks that appended entries are found again by exact key, by next greater key and by walking in
// order. Positions count from 0, and -1 together with a successful result means "no such entry" or
// "end of walk". Since appends arrive in rising key order, a sorted list of the keys predicts each
// position, which the large tests use as their model. The small tests pin down the edges: an empty
// index, equal keys, fillers and a search directly after an append.
class IndexSearchTest : public IndexFileTest {};

TEST_F(IndexSearchTest, SmallIndexExactAndNextKey) {
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("a.idx"));
    SChunkMetaDataIndexEntry e;
    int64_t pos = 0;
    // The position starts at 0, so the -1 expected below must have been set by the search.
    ASSERT_OK(idx.SearchEntry(10, &e, &pos));
    EXPECT_EQ(pos, -1);  // empty index
    for (uint64_t k : {10, 20, 30}) {
        e = MetaEntry(k);
        ASSERT_OK(idx.AddEntry(&e));
    }
    EXPECT_EQ(idx.EntryCount(), 3u);
    EXPECT_EQ(idx.GetLastKey(), 30u);

    struct Case {
        uint64_t key;
        int64_t exact;
        int64_t next;
    } cases[] = {{5, -1, 0}, {10, 0, 1}, {20, 1, 2}, {25, -1, 2}, {30, 2, -1}, {40, -1, -1}};
    // "Next" means strictly greater: key 10 is found at 0 but its next entry is 1, while the
    // absent key 25 goes to position 2, which holds 30. From the last key on there is no next
    // entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_OK(idx.SearchEntry(c.key, &e, &pos));
        EXPECT_EQ(pos, c.exact);
        if (pos >= 0) {
            EXPECT_EQ(e.MetaOffset, c.key * 3 + 7);
        }
        ASSERT_OK(idx.SearchNextEntry(c.key, &e, &pos));
        EXPECT_EQ(pos, c.next);
        if (pos >= 0) {
            // Keys are 10 times the 1-based position, so position 2 must return key 30.
            EXPECT_EQ(e.AFileOffset, static_cast<uint64_t>((c.next + 1) * 10));
        }
    }
}

TEST_F(IndexSearchTest, AppendsMustIncreaseTheKey) {
    vh::base::EvDebugCapture log;
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("o.idx"));
    // While the last key is 0 the order check is skipped: two entries of key 0 go in.
    SChunkMetaDataIndexEntry e = MetaEntry(0, 1);
    ASSERT_OK(idx.AddEntry(&e));
    ASSERT_OK(idx.AddEntry(&e));
    for (uint64_t k : {10, 20, 30}) {
        e = MetaEntry(k);
        ASSERT_OK(idx.AddEntry(&e));
    }
    // An equal key is refused just like a smaller one.
    for (uint64_t k : {30, 25}) {
        e = MetaEntry(k);
        CKoError err = idx.AddEntry(&e);
        EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0x306));
        EXPECT_EQ(err.GetText(), "Key is not sorted");
    }
    EXPECT_TRUE(log.contains("as it is not sorted. Last [30], Current [25]"));
    // Two entries of key 0 plus 10, 20 and 30; the refused appends changed neither the count nor
    // the last key.
    EXPECT_EQ(idx.EntryCount(), 5u);
    EXPECT_EQ(idx.GetLastKey(), 30u);
}

TEST_F(IndexSearchTest, SearchAfterAppendSeesTheNewEntry) {
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("n.idx"));
    SChunkMetaDataIndexEntry e;
    int64_t pos = 0;
    // Keys are the even numbers 2 to 1200. The 600 entries also outgrow one page, so the lookups
    // are tried on both sides of a page boundary.
    for (uint64_t k = 1; k <= 600; ++k) {
        e = MetaEntry(k * 2);
        ASSERT_OK(idx.AddEntry(&e));
        // Every append changes the tree of the search; the cache must not answer from the
        // old one.
        ASSERT_OK(idx.SearchEntry(k * 2, &e, &pos));
        ASSERT_EQ(pos, static_cast<int64_t>(k - 1));
        // Going back to the first key between appends moves the search to the other end of the
        // index, away from the entry just added.
        ASSERT_OK(idx.SearchEntry(2, &e, &pos));
        ASSERT_EQ(pos, 0);
        // The odd key just below the newest one is absent. For k = 3 the keys are 2, 4, 6, and the
        // next entry after 5 is at position 2.
        ASSERT_OK(idx.SearchNextEntry(k * 2 - 1, &e, &pos));
        ASSERT_EQ(pos, static_cast<int64_t>(k - 1));
    }
}

TEST_F(IndexSearchTest, WalkSkipsFillerEntries) {
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("w.idx"));
    for (uint64_t n = 1; n <= 8; ++n) {
        SSfileContainerIndexEntry e = ContEntry(n);
        // Objects 3 and 6 become fillers. They still occupy positions 2 and 5, but the walk must
        // step over them.
        e.Filler = (n % 3 == 0) ? 1 : 0;
        ASSERT_OK(idx.AddEntry(&e));
    }
    EXPECT_EQ(idx.Header().FillerEntries, 2u);
    std::vector<uint64_t> seen;
    SSfileContainerIndexEntry e;
    int64_t pos = 0;
    CKoError walkErr = idx.GetFirstEntry(&pos, &e);
    // The walk ends either by an error or by position -1, so the error is checked after the loop;
    // otherwise a walk cut short by a failure could pass for a complete one.
    for (; !walkErr.IsError() && pos != -1; walkErr = idx.GetNextEntry(&pos, &e)) {
        seen.push_back(e.ObjectNumber);
    }
    ASSERT_OK(walkErr);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 4, 5, 7, 8}));
    // A walk keeps no state in the object: -1 starts over.
    pos = -1;
    ASSERT_OK(idx.GetNextEntry(&pos, &e));
    EXPECT_EQ(pos, 0);
}

TEST_F(IndexSearchTest, AllFillerWalkEndsAtOnce) {
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("w.idx"));
    for (uint64_t n = 1; n <= 3; ++n) {
        SSfileContainerIndexEntry e = ContEntry(n);
        e.Filler = 1;
        ASSERT_OK(idx.AddEntry(&e));
    }
    SSfileContainerIndexEntry e;
    int64_t pos = 0;
    // The walk must run through the fillers to the end and report -1, not return the last filler.
    ASSERT_OK(idx.GetFirstEntry(&pos, &e));
    EXPECT_EQ(pos, -1);
}

// Hundreds of thousands of entries: every answer of the index is compared with the
// answer of a sorted vector, before and after the file is closed and opened again.
TEST_F(IndexSearchTest, LargeIndexMatchesModel) {
    std::mt19937_64 rng(20261214);
    std::vector<uint64_t> keys;
    const size_t count = 300000;
    keys.reserve(count);
    uint64_t k = 0;
    for (size_t i = 0; i < count; ++i) {
        // Each step is 1 to 5000, so keys strictly increase as the append requires, and key 0 is
        // never present.
        k += 1 + rng() % 5000;
        keys.push_back(k);
    }
    // A failing ASSERT returns only from this lambda; the test that called it carries on.
    auto check = [&](MetaIdx& idx) {
        ASSERT_EQ(idx.EntryCount(), count);
        SChunkMetaDataIndexEntry e;
        int64_t pos = 0;
        for (int probe = 0; probe < 20000; ++probe) {
            uint64_t key;
            switch (probe % 4) {
                case 0: key = keys[rng() % count]; break;         // present
                // This key is present only where the following step happened to be 1, so the
                // model, not the case, decides what to expect.
                case 1: key = keys[rng() % count] + 1; break;     // usually absent
                case 2: key = rng() % (keys.back() + 10); break;  // anywhere
                // Alternates between key 0, which has no exact match and position 0 as its next,
                // and a key beyond the last, where both answers are -1.
                default: key = probe % 8 == 3 ? 0 : keys.back() + probe; break;  // the edges
            }
            auto it = std::lower_bound(keys.begin(), keys.end(), key);
            // lower_bound gives the first key not below the one searched, which is a match only if
            // it is equal.
            int64_t exact = (it != keys.end() && *it == key) ? it - keys.begin() : -1;
            ASSERT_OK(idx.SearchEntry(key, &e, &pos));
            ASSERT_EQ(pos, exact) << "key " << key;
            if (exact >= 0) {
                ASSERT_EQ(e.AFileOffset, key);
                ASSERT_EQ(e.MetaOffset, key * 3 + 7);
            }
            // upper_bound skips an equal key, just as the next-key search must.
            auto up = std::upper_bound(keys.begin(), keys.end(), key);
            int64_t next = up == keys.end() ? -1 : up - keys.begin();
            ASSERT_OK(idx.SearchNextEntry(key, &e, &pos));
            ASSERT_EQ(pos, next) << "next of key " << key;
            if (next >= 0) {
                ASSERT_EQ(e.AFileOffset, *up);
            }
        }
    };
    {
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("big.idx"));
        for (uint64_t key : keys) {
            SChunkMetaDataIndexEntry e = MetaEntry(key);
            ASSERT_OK(idx.AddEntry(&e));
        }
        EXPECT_LE(idx.CachedPages(), 32u);  // the default cache stays bounded
        // The first pass runs on the object that did the appending; the second, after reopening,
        // depends on what reached the file.
        check(idx);
        ASSERT_OK(idx.Close());
    }
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("big.idx", 1));
    EXPECT_EQ(idx.GetLastKey(), keys.back());
    check(idx);
    uint64_t size = 0;
    ASSERT_OK(idx.GetSize(size));
    // The file ends right after the last entry, without padding to the block end. Six 80-byte
    // entries fit in a 512-byte block, so entry 299999 starts at 25600400 and the size is
    // 25600480.
    EXPECT_EQ(size, EntryOffset(count - 1, 80, 512) + 80);
}

// The container index in its unaligned layout (change-file mode): entries straddle page
// boundaries, and the walk and lookups agree with the model.
TEST_F(IndexSearchTest, LargeUnalignedContainerIndexWalksInOrder) {
    const uint64_t count = 120000;
    {
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("cu.idx", ContIdx::Options(true, true, false)));
        for (uint64_t n = 1; n <= count; ++n) {
            SSfileContainerIndexEntry e = ContEntry(n * 7);
            ASSERT_OK(idx.AddEntry(&e));
        }
        ASSERT_OK(idx.Close());
    }
    // Without alignment the size is plain arithmetic: 128 + 120000 * 56 = 6720128 bytes.
    EXPECT_EQ(FileBytes("cu.idx").size(), 128 + count * 56);
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("cu.idx", 2));
    // The open is given no options, so the mode has to follow from the file itself.
    EXPECT_TRUE(idx.IsChangeFileMode());
    SSfileContainerIndexEntry e;
    int64_t pos = 0;
    uint64_t n = 0;
    CKoError walkErr = idx.GetFirstEntry(&pos, &e);
    for (; !walkErr.IsError() && pos != -1; walkErr = idx.GetNextEntry(&pos, &e)) {
        ++n;
        ASSERT_EQ(e.ObjectNumber, n * 7);
        // The offset lifts this field above 32 bits, so a value cut to 32 bits would show.
        ASSERT_EQ(e.PrimaryId, n * 7 + 0x100000000ull);
    }
    ASSERT_OK(walkErr);
    EXPECT_EQ(n, count);
    // Entry 582 straddles the first page boundary (bytes 32720 to 32775).
    ASSERT_OK(idx.GetEntry(582, &e));
    EXPECT_EQ(e.ObjectNumber, 583u * 7);
    SSfileContainerIndexEntry more = ContEntry((count + 1) * 7);
    // The append comes after a read near the front of the file and must still land at the end,
    // adding exactly 56 bytes.
    ASSERT_OK(idx.AddEntry(&more));
    ASSERT_OK(idx.Close());
    EXPECT_EQ(FileBytes("cu.idx").size(), 128 + (count + 1) * 56);
}

}  // namespace
