// The compaction map in memory: translation of logical offsets (holes, pruner mode, the
// front of the container, impossible answers), the merge that computes the next map, its
// refusal of ranges it cannot merge, serialisation, copies and dumps.
#include "MediaFileSystem/SFileCompactionMap.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "tests/support/SFileFormatHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vh {
namespace test {
namespace {

// Drives CSFileCompactionMap from tables of plain number pairs, with helpers that turn pairs into
// stored entries or ranges and turn results back for comparison. An entry opens a run of live
// bytes: an offset in it maps to physical + (offset - logical), and the run ends where the next
// entry's physical offset begins. Drop ranges go into Merge as logical offsets, and the valid
// ranges it produces are physical offsets in the file before the merge. The expected numbers rest
// on one layout: data starts at 128 in a fresh container and at 256 + 24 per map entry in a
// compacted one.
const uint64_t kNone = CSFileCompactionMap::kNoOffset;

using Entries = std::vector<std::pair<uint64_t, uint64_t>>;  // (logical, physical)
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;   // (offset, length)

// Fills `map` with the entries, as the map reader does.
void Load(CSFileCompactionMap& map, const Entries& entries) {
    // Unserialize takes the entries in network byte order, as they lie on media, so each one is
    // converted first. The header is handed over with its count and size as plain host values.
    std::vector<SCompactionMapEntry> stored(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        stored[i].uLogicalOff = entries[i].first;
        stored[i].uPhysicalOff = entries[i].second;
        stored[i].ConvertToNBO();
    }
    SCompactionMapHeader h;
    h.uEntryCount = static_cast<uint32_t>(entries.size());
    h.uSizeOnMedia = h.uEntryCount * 24;
    map.Unserialize(stored.data(), h);
}

Entries EntriesOf(const CSFileCompactionMap& map) {
    Entries out;
    for (uint32_t i = 0; i < map.EntryCount(); ++i) out.emplace_back(map.Entries()[i].uLogicalOff, map.Entries()[i].uPhysicalOff);
    return out;
}

std::vector<SSFileRange> RangeList(const Ranges& ranges) {
    std::vector<SSFileRange> out;
    for (const auto& r : ranges) out.push_back(SSFileRange(r.first, r.second));
    return out;
}

Ranges Plain(const std::vector<SSFileRange>& ranges) {
    Ranges out;
    for (const auto& r : ranges) out.emplace_back(r.ullOffset, r.ullLength);
    return out;
}

// The map of a container compacted once: size 1,000, (200, 100) dropped; 1,076 bytes.
const Entries kTwoRuns = {{128, 304}, {300, 376}};

// The first run is 376 - 304 = 72 bytes long and covers logical 128 to 199. So 199 gives 304 + 71
// = 375, while 200 would give 376, which already belongs to the second run: it is the first offset
// of the hole. Pruner mode answers any offset from 200 to 299 with 376, the start of the next run.
TEST(CompactionMapTranslation, HolesPrunerModeAndTheFrontOfTheContainer) {
    struct Case {
        uint64_t logical;
        bool pruner;
        uint64_t physical;
        const char* logged;  // a line the translation must log, or null
    } cases[] = {
        {150, false, 326, nullptr},
        {150, true, 326, nullptr},
        {128, false, 304, nullptr},
        {300, false, 376, nullptr},
        {199, false, 375, nullptr},
        {200, false, kNone, "Logical offset [200] is within a hole. Hole starts at [200]. [128] -> [304]. [300] -> [376]. Pruner mode [false]."},
        {200, true, 376, nullptr},
        {250, false, kNone, "Logical offset [250] is within a hole. Hole starts at [200]. [128] -> [304]. [300] -> [376]. ["},
        {250, true, 376, nullptr},
        {299, true, 376, nullptr},
        {900, false, 976, nullptr},
        // In front of the first entry nothing can be read, whatever the mode.
        {127, false, kNone, "Invalid logical offset [127] encountered."},
        {127, true, kNone, "Invalid logical offset [127] encountered."},
        {0, true, kNone, "Invalid logical offset [0] encountered."},
    };
    // Each case gets a fresh map because the translation count adds up over the life of a map; the
    // check for 0 or 1 would fail on a shared one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.logical) + (c.pruner ? " pruner" : ""));
        CSFileCompactionMap map;
        Load(map, kTwoRuns);
        map.SetSFilePath("SFILE_CONTAINER_001");
        base::EvDebugCapture log;
        EXPECT_EQ(c.physical, map.GetPhysicalOffset(c.logical, c.pruner));
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
        }
        EXPECT_EQ(c.physical == kNone ? 0u : 1u, map.GetAddrTransCount()) << "only answers are timed";
    }
}

// Pruner mode moves an offset forward only from a hole between two runs. Here no run precedes 400,
// so 399 gets no answer rather than 280. Offset 410 lies 10 bytes into the run and gives 280 + 10
// = 290.
TEST(CompactionMapTranslation, FrontHoleOfAMapThatLostItsFirstObjects) {
    CSFileCompactionMap map;
    Load(map, {{400, 280}});  // everything in front of 400 was cut out
    EXPECT_EQ(kNone, map.GetPhysicalOffset(128, false));
    EXPECT_EQ(kNone, map.GetPhysicalOffset(399, true));
    EXPECT_EQ(280u, map.GetPhysicalOffset(400, false));
    EXPECT_EQ(290u, map.GetPhysicalOffset(410, false));
}

// With one entry the data begins at 256 + 24 = 280, so a physical offset of 50 would lie in front
// of all data. Logical 128 is the first data byte of a container and could only lie at 280, far
// from 100000.
TEST(CompactionMapTranslation, ImpossibleAnswersAreNone) {
    struct Case {
        Entries entries;
        uint64_t logical;
        const char* line;
    } cases[] = {
        {{{128, 100000}}, 128, "Error: Invalid Phy Offset found [100000/128]. Map Entries [1], File [c]."},
        {{{1000, 50}}, 1000, "Error: Invalid Phy Offset found [50/1000]. Map Entries [1], File [c]."},
    };
    for (const Case& c : cases) {
        CSFileCompactionMap map;
        Load(map, c.entries);
        map.SetSFilePath("c");
        base::EvDebugCapture log;
        EXPECT_EQ(kNone, map.GetPhysicalOffset(c.logical, false));
        EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    }
}

// A container without a map was never compacted, so logical and physical offsets are the same.
// Even 0 is answered here, although a map with entries refuses it as lying in front of its first
// run.
TEST(CompactionMapTranslation, EmptyMapAnswersEveryOffsetWithItselfSilently) {
    CSFileCompactionMap map;
    base::EvDebugCapture log;
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(5000u, map.GetPhysicalOffset(5000, false));
    EXPECT_EQ(0u, map.GetPhysicalOffset(0, true));
    EXPECT_TRUE(log.lines().empty());
}

// One merge with its input and outcome. Since each live byte is either kept or dropped, kept +
// dropped equals the live data before the merge: 872 bytes for the fresh container of 1,000 and
// 772 for kTwoRuns.
struct MergeCase {
    const char* name;
    Entries map;
    uint64_t size;
    Ranges drops;
    // Expected:
    Ranges dropsAfter;  // the caller's list afterwards
    // Physical ranges to copy, as they lie in the file before the merge; the physical offsets in
    // the entries below are those of the file after it.
    Ranges valid;
    Entries entries;
    uint64_t kept, dropped;
};

// In "inside the second run" the drop (320, 50) lies at physical 376 + 20 = 396 and ends at 446.
// The bytes from 304 to 396 form one valid range of 92 although they span two runs, because the
// runs touch in the file. The new map still needs three entries, which puts the data at 256 + 72 =
// 328: 128 goes to 328, 300 to 328 + 72 = 400, and 370 to 400 + 20 = 420.
TEST(CompactionMapMerge, WorkedMerges) {
    // In "across the hole" the drop 180 to 320 covers 20 live bytes in front of the hole and 20
    // behind it, so 40 are dropped, not 140. The caller's range is cut down to its part in the
    // second run, (300, 20). A range wholly inside a hole stays in the list as it was and adds
    // nothing to the dropped bytes.
    const MergeCase cases[] = {
        {"first compaction", {}, 1000, {{200, 100}}, {{200, 100}}, {{128, 72}, {300, 700}}, {{128, 304}, {300, 376}}, 772, 100},
        {"inside the second run", kTwoRuns, 1076, {{320, 50}}, {{320, 50}}, {{304, 92}, {446, 630}},
         {{128, 328}, {300, 400}, {370, 420}}, 722, 50},
        {"across the hole", kTwoRuns, 1076, {{180, 140}}, {{300, 20}}, {{304, 52}, {396, 680}}, {{128, 304}, {320, 356}}, 732, 40},
        {"one range in the hole", kTwoRuns, 1076, {{150, 10}, {250, 10}}, {{150, 10}, {250, 10}}, {{304, 22}, {336, 740}},
         {{128, 328}, {160, 350}, {300, 390}}, 762, 10},
        {"front of a fresh container", {}, 1000, {{128, 100}}, {{128, 100}}, {{228, 772}}, {{228, 280}}, 772, 100},
        {"end of a fresh container", {}, 1000, {{900, 100}}, {{900, 100}}, {{128, 772}}, {{128, 280}}, 772, 100},
        {"two ranges back to back", {}, 1000, {{200, 50}, {250, 50}}, {{200, 50}, {250, 50}}, {{128, 72}, {300, 700}},
         {{128, 304}, {300, 376}}, 772, 100},
    };
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSFileCompactionMap map;
        Load(map, c.map);
        // Merge may change the list it is given, so it gets a copy and the table keeps the
        // original. The counters start at 1 to show that Merge sets them instead of adding to
        // them.
        std::vector<SSFileRange> drops = RangeList(c.drops);
        std::vector<SSFileRange> valid;
        uint64_t kept = 1, dropped = 1;
        ASSERT_EQ(0, map.Merge(&drops, 0, c.size, valid, kept, dropped));
        EXPECT_EQ(c.dropsAfter, Plain(drops));
        EXPECT_EQ(c.valid, Plain(valid));
        EXPECT_EQ(c.entries, EntriesOf(map));
        EXPECT_EQ(c.kept, kept);
        EXPECT_EQ(c.dropped, dropped);
        EXPECT_EQ(map.EntryCount() * 24u, map.Header().uSizeOnMedia);
        // The CRC is that of the entries as they go to media.
        std::vector<SCompactionMapEntry> stored(map.EntryCount());
        // Reading the serialised entries back into a second map must give the same runs, which
        // shows that Serialize and Unserialize agree on the byte order.
        map.Serialize(stored.data());
        CSFileCompactionMap again;
        SCompactionMapHeader h = map.Header();
        again.Unserialize(stored.data(), h);
        EXPECT_EQ(EntriesOf(map), EntriesOf(again));
        EXPECT_EQ(CompactionMapBytes(map).substr(8, 4), CompactionMapBytes(again).substr(8, 4));
        for (const SSFileRange& v : valid) {
            EXPECT_EQ(~0ull, v.ullUser1) << "produced ranges carry the reset values";
            EXPECT_TRUE(v.bUser1);
        }
    }
}

// The container is 128 + 72 + 100 + 700 = 1,000 bytes. Dropping the middle object leaves two runs,
// so the new file is 256 + 2 * 24 + 772 = 1,076 bytes: larger than before, because the map takes
// more room than the drop freed.
TEST(CompactionMapMerge, FirstCompactionGivesAFileOf1076Bytes) {
    std::vector<uint64_t> offsets;
    const std::string container = ContainerBytes({std::string(72, 'a'), std::string(100, 'x'), std::string(700, 'b')}, &offsets);
    ASSERT_EQ(1000u, container.size());
    CSFileCompactionMap map;
    const std::string compacted = CompactContainer(container, map, {SSFileRange(200, 100)});
    EXPECT_EQ(1076u, compacted.size());
    EXPECT_EQ(std::string(72, 'a') + std::string(700, 'b'), compacted.substr(304));
}

// A merge that leaves nothing to copy succeeds but keeps the old map and its CRC. A kept count of
// 0 does not mean that the container holds no live data: with kTwoRuns 772 bytes are live and the
// count is still 0. Only the dropped count tells these cases from a container dropped whole, 872
// bytes here.
TEST(CompactionMapMerge, DegenerateMergesChangeNothing) {
    struct Case {
        const char* name;
        Entries map;
        uint64_t size;
        Ranges drops;
        uint64_t dropped;
    } cases[] = {
        {"only ranges inside holes", kTwoRuns, 1076, {{210, 20}, {260, 30}}, 0},
        {"only the front hole", {{400, 280}}, 880, {{128, 100}}, 0},
        {"everything of a fresh container", {}, 1000, {{128, 872}}, 872},
        {"an empty range list", kTwoRuns, 1076, {}, 0},
        {"an empty range list, fresh container", {}, 1000, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSFileCompactionMap map;
        Load(map, c.map);
        const uint32_t crc = map.Header().uCRC;
        std::vector<SSFileRange> drops = RangeList(c.drops);
        // A leftover range shows that a successful merge clears the output list, whereas a refused
        // one leaves it alone.
        std::vector<SSFileRange> valid = RangeList({{1, 2}});
        uint64_t kept = 1, dropped = 1;
        ASSERT_EQ(0, map.Merge(&drops, 0, c.size, valid, kept, dropped));
        EXPECT_TRUE(valid.empty());
        EXPECT_EQ(0u, kept);
        EXPECT_EQ(c.dropped, dropped);
        EXPECT_EQ(c.map, EntriesOf(map));
        EXPECT_EQ(crc, map.Header().uCRC);
    }
}

// A range list the merge cannot work from is refused whole: -1, and neither the caller's
// list nor the map nor the valid ranges change.
TEST(CompactionMapMerge, RefusesRangesItCannotMerge) {
    // Each case breaks one rule. The wrapping length gives an end of 200 + 2^64 - 101, which wraps
    // to 99 and would pass a plain comparison with the file size. The range (990, 20) ends at
    // 1010, below the file size of 1,076 but past the last logical offset, 300 + 700 = 1000. In "a
    // later range overlapping" the first two ranges are good, so a merge that changed things as it
    // went would be caught.
    struct Case {
        const char* name;
        Entries map;
        uint64_t size;
        Ranges drops;
    } cases[] = {
        {"not sorted", {}, 1000, {{300, 10}, {200, 10}}},
        {"overlapping", {}, 1000, {{200, 50}, {240, 10}}},
        {"in the container header", {}, 1000, {{100, 50}}},
        {"beyond the file", {}, 1000, {{900, 101}}},
        {"length wrapping around", {}, 1000, {{200, ~0ull - 100}}},
        {"beyond the compacted file's data", kTwoRuns, 1076, {{990, 20}}},
        {"a later range overlapping", kTwoRuns, 1076, {{150, 10}, {250, 10}, {255, 10}}},
        {"a size in front of the last run", kTwoRuns, 300, {{150, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSFileCompactionMap map;
        Load(map, c.map);
        const SCompactionMapHeader before = map.Header();
        std::vector<SSFileRange> drops = RangeList(c.drops);
        std::vector<SSFileRange> valid = RangeList({{1, 2}});
        uint64_t kept = 1, dropped = 1;
        base::EvDebugCapture log;
        EXPECT_EQ(-1, map.Merge(&drops, 0, c.size, valid, kept, dropped));
        EXPECT_EQ(c.drops, Plain(drops));
        EXPECT_EQ(Ranges({{1, 2}}), Plain(valid));
        EXPECT_EQ(c.map, EntriesOf(map));
        // Comparing the whole header as bytes catches a change to the entry count, size or CRC
        // alike.
        EXPECT_EQ(0, std::memcmp(&before, &map.Header(), sizeof before));
        EXPECT_EQ(0u, kept);
        EXPECT_EQ(0u, dropped);
        EXPECT_TRUE(log.contains("Nothing merged") || log.contains("ends before the last run"))
            << ::testing::PrintToString(log.lines());
    }
    CSFileCompactionMap map;
    std::vector<SSFileRange> valid;
    uint64_t kept = 1, dropped = 1;
    // A null list is an error, unlike an empty one, which returns 0. Both counters are zeroed all
    // the same.
    EXPECT_EQ(-1, map.Merge(nullptr, 0, 1000, valid, kept, dropped));
    EXPECT_EQ(0u, kept + dropped);
}

// 336 + 40 = 376 meets the third range, so the two join to (336, 740). That ends at 1076, one byte
// short of 1077, so the last range stays apart, as do the first two with a gap from 326 to 336.
TEST(CompactionMapMerge, MergeValidRangeJoinsOnlyRangesBackToBack) {
    std::vector<SSFileRange> merged;
    CSFileCompactionMap::MergeValidRange(merged, SSFileRange(304, 22));
    CSFileCompactionMap::MergeValidRange(merged, SSFileRange(336, 40));
    CSFileCompactionMap::MergeValidRange(merged, SSFileRange(376, 700));
    CSFileCompactionMap::MergeValidRange(merged, SSFileRange(1077, 1));
    EXPECT_EQ(Ranges({{304, 22}, {336, 740}, {1077, 1}}), Plain(merged));
}

TEST(CompactionMapObject, CopiesResetsAndDumps) {
    EvDebug log;
    CSFileCompactionMap map(&log, 77);
    Load(map, kTwoRuns);
    map.SetSFilePath("c1");
    CSFileCompactionMap copy;
    copy = map;
    EXPECT_EQ(kTwoRuns, EntriesOf(copy));
    EXPECT_NE(map.Entries(), copy.Entries()) << "a copy owns its entries";
    EXPECT_EQ("", copy.GetSFilePath()) << "the path is not copied";
    CSFileCompactionMap constructed(map);
    EXPECT_EQ(kTwoRuns, EntriesOf(constructed));

    {
        base::EvDebugCapture cap;
        map.Dump("Caption");
        // One line per entry. The last run has no entry after it, so its line is checked only for
        // its two offsets.
        EXPECT_EQ(2u, cap.lines().size());
        EXPECT_TRUE(cap.contains("[Caption] Hole no [0]. Logical offset [128]. Physical offset [304]. Valid range len [72]. "
                                 "Hole start offset [200]. Hole len [100]."));
        EXPECT_TRUE(cap.contains("[Caption] Hole no [1]. Logical offset [300]. Physical offset [376]."));
        map.DumpValidRanges({SSFileRange(304, 92)});
        map.DumpValidRanges({});
        EXPECT_TRUE(cap.contains("Valid range no [0]. Offset [304]. Length [92]."));
        EXPECT_TRUE(cap.contains("No valid ranges to dump."));
    }
    map.SetMapReadTime(1.5f);
    // The average is (1.0 + 2.0) / 2 = 1.5, which happens to equal the map read time set above.
    map.UpdateAddrTransTime(1.0f);
    map.UpdateAddrTransTime(2.0f);
    EXPECT_FLOAT_EQ(1.5f, map.GetAvgAddrTransTime());
    // Reset drops the entries and the translation count but keeps the path.
    map.Reset();
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ("c1", map.GetSFilePath());
    EXPECT_EQ(0u, map.GetAddrTransCount());
    {
        base::EvDebugCapture cap;
        map.Dump("Empty");
        EXPECT_TRUE(cap.contains("[Empty] [Map Empty]."));
    }
    base::EvDebugCapture cap;
    {
        // The timing line is checked once the map has gone out of scope. With no translations
        // made, the average is 0 rather than a division by zero.
        CSFileCompactionMap timed;
        timed.SetSFilePath("c2");
        timed.SetMapReadTime(0.25f);
    }
    EXPECT_TRUE(cap.contains("Map read time [0.250000]. Avg address translation time [0.000000]. File [c2]."));
    {
        CSFileCompactionMap untimed;
    }
    // The count stays at 1 because a map that was given no read time logs no such line.
    EXPECT_EQ(1u, cap.count("Map read time"));
}

}  // namespace
}  // namespace test
}  // namespace vh
