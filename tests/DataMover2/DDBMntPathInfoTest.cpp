// The mount-path read statistics: how container-index entries are counted by their flags
// on disk and cloud stores, how a container file's fragmentation puts it into the
// cumulative buckets, that a record counting several chunks sums them (each container
// file folded in once), the bounded texts and the printed report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DDBMntPathInfo.h"
#include "platform/base/EvDebug.h"

namespace {

// One container-index entry, in the argument order of UpdateCounters. The lists below keep the
// entries of one container file next to each other, because the record works on one current file
// at a time and a new number starts the next one.
struct Entry {
    uint32_t flags;
    unsigned long size;
    uint32_t sfile;
};

// Builds a finished record from a list. The kind of store is set first because it decides how
// flags count. A change of file number folds the file before it into the totals, but nothing
// follows the last file, so the closing UpdateSfileFragInfo call has to fold that one.
_SDDBMntPathInfo Count(const std::vector<Entry>& entries, bool cloud = false) {
    _SDDBMntPathInfo info;
    info.SetIsCloud(cloud);
    for (const Entry& e : entries) info.UpdateCounters(e.flags, e.size, e.sfile);
    info.UpdateSfileFragInfo();
    return info;
}

// What one entry of `flags` (after `before` in the same container file) counts as.
enum class EntryKind { Valid, Idle, Removed };
// The captured lines without their level prefix ("L1 ").
std::vector<std::string> Printed(const vh::base::EvDebugCapture& capture) {
    std::vector<std::string> out;
    for (const std::string& l : capture.lines()) {
        const size_t blank = l.find(' ');
        // rfind with position 0 is a starts-with test. A line that starts with "L" loses its text
        // up to the first blank, so "L1 Chunks - Total [2]" becomes "Chunks - Total [2]"; other
        // lines are kept whole.
        out.push_back(l.rfind("L", 0) == 0 && blank != std::string::npos ? l.substr(blank + 1) : l);
    }
    return out;
}

// Finds the kind by size: the probed entry has 1000 bytes and the optional one before it has 1, so
// a counter can reach 1000 by the probed entry alone. It reads the counters of the current file,
// before they are folded into the totals. beforeGiven is needed because 0 is itself a flags value
// worth testing.
EntryKind KindOf(uint32_t flags, bool cloud, uint32_t before = 0, bool beforeGiven = false) {
    _SDDBMntPathInfo info;
    info.SetIsCloud(cloud);
    if (beforeGiven) info.UpdateCounters(before, 1, 1);
    info.UpdateCounters(flags, 1000, 1);
    const _SDDBMntPathInfo::_SBlksInfo& cur = info.blksInfoSfileBased;
    if (cur.m_ullValidSize >= 1000) return EntryKind::Valid;
    if (cur.m_ullIdleSize >= 1000) return EntryKind::Idle;
    // Removed is what remains after the other two, so it is checked as well; an entry that was not
    // counted anywhere fails here instead of passing as removed.
    EXPECT_GE(cur.m_ullPhyRemovedSize, 1000u) << "flags " << flags;
    return EntryKind::Removed;
}

// Bit 0x1 makes an entry valid even together with 0x2. Flags 0x2 alone is the one row where the
// stores differ: removed on disk, still idle on cloud. Adding 0x20 makes it removed on both.
TEST(DDBMntPathInfoTest, FlagsDecideHowAnEntryCountsOnDiskAndCloud) {
    struct Row {
        uint32_t flags;
        EntryKind disk, cloud;
    } rows[] = {
        {0x1, EntryKind::Valid, EntryKind::Valid},        {0x3, EntryKind::Valid, EntryKind::Valid},
        {0x0, EntryKind::Idle, EntryKind::Idle},          {0x2, EntryKind::Removed, EntryKind::Idle},
        {0x4, EntryKind::Removed, EntryKind::Removed},    {0x8, EntryKind::Removed, EntryKind::Removed},
        {0x20, EntryKind::Removed, EntryKind::Removed},   {0x22, EntryKind::Removed, EntryKind::Removed},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.disk, KindOf(r.flags, false)) << "disk, flags 0x" << std::hex << r.flags;
        EXPECT_EQ(r.cloud, KindOf(r.flags, true)) << "cloud, flags 0x" << std::hex << r.flags;
    }
    // A container file an entry marked deleted counts its later idle entries as removed,
    // on both kinds of store; the next file starts over.
    for (bool cloud : {false, true}) {
        EXPECT_EQ(EntryKind::Removed, KindOf(0x0, cloud, 0x4, true)) << cloud;
        _SDDBMntPathInfo info;
        info.SetIsCloud(cloud);
        info.UpdateCounters(0x8, 10, 1);
        info.UpdateCounters(0x0, 10, 2);
        // blksInfoSfileBased holds the file being read, here file 2 with its 10 idle bytes. The
        // removed entry of file 1 is already in blksInfo, because the change of file number folded
        // it there.
        EXPECT_EQ(10u, info.blksInfoSfileBased.m_ullIdleSize) << cloud;
        EXPECT_EQ(1u, info.blksInfo.m_ullPhyRemoved) << cloud;
    }
}

// Fragmentation is the idle share of the valid and idle bytes. In the "65 %" row 40 + 25 idle
// bytes of 100 pass the limits 20, 40 and 60, so the file counts in the first three buckets, each
// with the full 65 bytes and 2 blocks. In the row with removed bytes the share is 0 of 50,
// whatever the 950 are.
TEST(DDBMntPathInfoTest, FragmentationPutsAFileIntoTheCumulativeBuckets) {
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        uint64_t sfiles;
        uint64_t buckets[4];
        // Bytes and blocks are cumulative like the file counts. An empty initializer in a row
        // leaves the four values zero.
        uint64_t reclaimBytes[4];
        uint64_t reclaimBlks[4];
    } rows[] = {
        {"30 %", {{1, 70, 1}, {0, 30, 1}}, 1, {1, 0, 0, 0}, {30, 0, 0, 0}, {1, 0, 0, 0}},
        {"19 %", {{1, 81, 1}, {0, 19, 1}}, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"65 %", {{1, 35, 1}, {0, 40, 1}, {0, 25, 1}}, 1, {1, 1, 1, 0}, {65, 65, 65, 0}, {2, 2, 2, 0}},
        {"80 %", {{1, 20, 1}, {0, 80, 1}}, 1, {1, 1, 1, 1}, {80, 80, 80, 80}, {1, 1, 1, 1}},
        {"removed bytes are no fragmentation", {{1, 50, 1}, {0x20, 950, 1}}, 1, {0, 0, 0, 0}, {}, {}},
        {"only idle: no file, no bucket", {{0, 50, 1}, {0, 50, 1}}, 0, {0, 0, 0, 0}, {}, {}},
    };
    for (const Row& r : rows) {
        const _SDDBMntPathInfo info = Count(r.entries);
        EXPECT_EQ(r.sfiles, info.m_ullTotalSfiles) << r.name;
        // Entries count even when their file does not: the row with two idle entries expects 2
        // blocks but 0 files.
        EXPECT_EQ(r.entries.size(), info.blksInfo.m_ullTotal) << r.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(r.buckets[i], info.m_ullSfilesFrag[i]) << r.name << " bucket " << i;
            EXPECT_EQ(r.reclaimBytes[i], info.m_ullReclaimableSize[i]) << r.name << " bucket " << i;
            EXPECT_EQ(r.reclaimBlks[i], info.m_ullReclaimableBlks[i]) << r.name << " bucket " << i;
        }
    }
}

TEST(DDBMntPathInfoTest, CloudListedSizesTellIdleFromRemoved) {
    _SDDBMntPathInfo info;
    info.SetIsCloud(true);
    info.m_bCloudAccurate = true;
    // The listed size of container file 1, which must be there before the file is folded. Of the
    // 150 bytes in the index, 120 still exist: 100 valid and 20 idle, so the other 30 must be
    // gone.
    info.GetSfileSizes()[1] = 120;
    info.UpdateCounters(0x1, 100, 1);
    info.UpdateCounters(0x0, 30, 1);   // only the listing says what this is
    info.UpdateCounters(0x2, 20, 1);
    info.UpdateSfileFragInfo();
    EXPECT_EQ(150u, info.blksInfo.m_ullTotalSize);
    EXPECT_EQ(20u, info.blksInfo.m_ullIdleSize);
    EXPECT_EQ(30u, info.blksInfo.m_ullPhyRemovedSize);
    EXPECT_EQ(1u, info.m_ullTotalSfiles);

    // A file missing from the listing is left out of the totals.
    info.UpdateCounters(0x1, 100, 2);
    info.UpdateSfileFragInfo();
    EXPECT_EQ(1u, info.m_ullTotalSfiles);
    EXPECT_EQ(150u, info.blksInfo.m_ullTotalSize);
}

// A record that counts two chunks holds their sum: the last file of the first chunk is
// folded in once, and a file of the next chunk with the same number is a file of its own.
TEST(DDBMntPathInfoTest, TwoChunksCountedIntoOneRecordGiveTheSum) {
    // File 2 ends chunk A and begins chunk B. Without the fold between the chunks its halves would
    // merge into one file with 160 idle bytes of 200, and the record would count 3 files instead
    // of 4.
    const std::vector<Entry> chunkA = {{1, 60, 1}, {0, 40, 1}, {1, 30, 2}, {0, 70, 2}};
    const std::vector<Entry> chunkB = {{1, 10, 2}, {0, 90, 2}, {0x20, 5, 3}, {1, 50, 3}};
    const _SDDBMntPathInfo a = Count(chunkA);
    const _SDDBMntPathInfo b = Count(chunkB);

    _SDDBMntPathInfo both;
    for (const Entry& e : chunkA) both.UpdateCounters(e.flags, e.size, e.sfile);
    both.UpdateSfileFragInfo();   // end of chunk A's index
    for (const Entry& e : chunkB) both.UpdateCounters(e.flags, e.size, e.sfile);
    both.UpdateSfileFragInfo();   // end of chunk B's index

    EXPECT_EQ(a.m_ullTotalSfiles + b.m_ullTotalSfiles, both.m_ullTotalSfiles);
    EXPECT_EQ(a.blksInfo.m_ullTotal + b.blksInfo.m_ullTotal, both.blksInfo.m_ullTotal);
    EXPECT_EQ(a.blksInfo.m_ullValidSize + b.blksInfo.m_ullValidSize, both.blksInfo.m_ullValidSize);
    EXPECT_EQ(a.blksInfo.m_ullIdleSize + b.blksInfo.m_ullIdleSize, both.blksInfo.m_ullIdleSize);
    EXPECT_EQ(a.blksInfo.m_ullPhyRemovedSize + b.blksInfo.m_ullPhyRemovedSize, both.blksInfo.m_ullPhyRemovedSize);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.m_ullSfilesFrag[i] + b.m_ullSfilesFrag[i], both.m_ullSfilesFrag[i]) << i;
        EXPECT_EQ(a.m_ullReclaimableSize[i] + b.m_ullReclaimableSize[i], both.m_ullReclaimableSize[i]) << i;
    }
    // The sum itself, so that the two halves cannot both be wrong alike.
    EXPECT_EQ(8u, both.blksInfo.m_ullTotal);
    EXPECT_EQ(4u, both.m_ullTotalSfiles);
    // 40 + 70 from chunk A and 90 from chunk B.
    EXPECT_EQ(200u, both.blksInfo.m_ullIdleSize);
    // Folding again at the end of an index changes nothing.
    both.UpdateSfileFragInfo();
    EXPECT_EQ(8u, both.blksInfo.m_ullTotal);
    EXPECT_EQ(4u, both.m_ullTotalSfiles);
}

// An upper limit belongs to the lower bucket: 20 gives 0 and 21 gives 1. Above 80 the index stays
// at 3, the last one of the four-element arrays.
TEST(DDBMntPathInfoTest, BucketOfAPercentage) {
    const std::pair<int, int> rows[] = {{0, 0}, {20, 0}, {21, 1}, {40, 1}, {41, 2}, {60, 2}, {61, 3}, {80, 3}, {95, 3}};
    for (const auto& r : rows) EXPECT_EQ(r.second, _SDDBMntPathInfo::GetIndexFromFragPercentage(r.first)) << r.first;
}

TEST(DDBMntPathInfoTest, TextsStayInsideTheirBufferAndIndexThreeLeavesThemAlone) {
    _SDDBMntPathInfo info;
    // The largest 64-bit value has 20 digits, which makes the texts longer than the limits given
    // below.
    for (uint64_t& v : info.m_ullReclaimableSize) v = ~0ULL;
    for (uint64_t& v : info.m_ullReclaimableBlks) v = ~0ULL;
    info.blksInfo.m_ullTotal = 1;
    // Shares are taken of the total less the removed part, so totals of 1 keep the divisor from
    // being zero.
    info.blksInfo.m_ullTotalSize = 1;

    char text[200];
    // The filler shows which bytes were written. With a limit of 40 the text takes 39 characters
    // and its terminator, and text[40] is the first byte that must still be 'x'.
    std::memset(text, 'x', sizeof text);
    info.GetReclaimableSizeInfo(text, 0, 40);
    EXPECT_EQ(39u, std::strlen(text));
    EXPECT_EQ('x', text[40]);
    info.GetReclaimableBlksInfo(text, 2, 16);
    EXPECT_EQ(15u, std::strlen(text));

    std::strcpy(text, "unchanged");
    info.GetChunksFragInfo(text, 3);
    info.GetSfileCntrFragInfo(text, 3);
    info.GetReclaimableBlksInfo(text, 3);
    info.GetReclaimableSizeInfo(text, 3);
    EXPECT_STREQ("unchanged", text);
}

TEST(DDBMntPathInfoTest, SharesOfNothingPrintZero) {
    _SDDBMntPathInfo info;
    vh::base::EvDebugCapture capture;
    EvDebug log;
    info.LogMPInfo(&log);
    const std::vector<std::string> lines = Printed(capture);
    // Three lines each for chunks, container files, block counts and block sizes, and one for the
    // reads. The assertion is fatal because the checks below index up to lines[12].
    ASSERT_EQ(13u, lines.size());
    // With nothing counted the divisors are zero, and the shares and the speed must still print as
    // 0.00.
    EXPECT_EQ("Blks Count - Total [0], Valid [0], PhyRemoved [0], Dormant [0, 0.00%]", lines[6]);
    EXPECT_EQ("Reclaimable: @ 20% [              0,  0.00%],                @ 40% [              0,  0.00%]",
              lines[7]);
    EXPECT_EQ("Total - Data Read [0] Bytes, Time [0.00] secs., Avg. Speed [0.00] MB/s.", lines[12]);
}

TEST(DDBMntPathInfoTest, LogMPInfoGolden) {
    _SDDBMntPathInfo info;
    // The chunk figures are set by hand; feeding entries does not change them.
    info.m_uTotalChunks = 2;
    info.m_uChunksFrag[0] = 2;
    info.m_uChunksFrag[1] = 1;
    info.UpdateCounters(0x1, 70, 1);
    info.UpdateCounters(0x0, 30, 1);    // 30 %
    info.UpdateCounters(0x1, 35, 2);
    info.UpdateCounters(0x0, 65, 2);    // 65 %
    // A removed entry leaves file 2 at 65 % and stays out of the divisors: 2 idle of 4 blocks is
    // 50.00%, and 95 of 200 bytes is 47.50%, although the totals print 5 and 210.
    info.UpdateCounters(0x20, 10, 2);
    info.UpdateSfileFragInfo();
    info.UpdateReadSpeed(1.5, 3145728);
    // Reads add up: 3145728 + 1048576 bytes are 4 MB of 1048576 bytes each, in 1.5 + 0.5 seconds,
    // which gives 2.00 MB/s.
    info.UpdateReadSpeed(0.5, 1048576);

    vh::base::EvDebugCapture capture;
    EvDebug log;
    info.LogMPInfo(&log);
    const std::vector<std::string> expected = {
        "Chunks - Total [2]",
        "Fragmented: >= 20% [              2], >= 40% [              1]",
        "            >= 60% [              0], >= 80% [              0]",
        "Sfile containers - Total [2]",
        "Fragmented: >= 20% [              2], >= 40% [              1]",
        "            >= 60% [              1], >= 80% [              0]",
        "Blks Count - Total [5], Valid [2], PhyRemoved [1], Dormant [2, 50.00%]",
        "Reclaimable: @ 20% [              2, 50.00%],                @ 40% [              1, 25.00%]",
        "             @ 60% [              1, 25.00%],                @ 80% [              0,  0.00%]",
        "Blks Size (in Bytes) - Total [210], Valid [105], PhyRemoved [10], Dormant [95, 47.50%]",
        "Reclaimable: @ 20% [             95 (     0.00 GB), 47.50%], @ 40% [             65 (     0.00 GB), 32.50%]",
        "             @ 60% [             65 (     0.00 GB), 32.50%], @ 80% [              0 (     0.00 GB),  0.00%]",
        "Total - Data Read [4194304] Bytes, Time [2.00] secs., Avg. Speed [2.00] MB/s.",
    };
    // The comparison covers order, count and padding, so a change of the report's layout has to be
    // made in the list above too.
    EXPECT_EQ(expected, Printed(capture));
}

}  // namespace
