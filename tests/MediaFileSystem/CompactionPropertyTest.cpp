// Compacting random containers round after round with random drop sets: every object
// that was never dropped keeps reading its own bytes at its original logical offset,
// and an offset of a dropped object has no physical offset (in pruner mode: the offset
// where the next surviving object now lies, when one follows and one precedes it).
#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "platform/fs/FSInterface.h"
#include "tests/support/SFileFormatHelpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vh {
namespace test {
namespace {

const uint64_t kNoPhysicalOffset = CSFileCompactionMap::kNoOffset;

struct PropertyContainer {
    std::vector<std::string> objects;
    std::vector<uint64_t> offsets;  // logical
    std::vector<bool> live;
    std::string bytes;              // the file as it is now
};

PropertyContainer RandomContainer(std::mt19937& rng) {
    PropertyContainer c;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
        std::string o(1 + rng() % 400, '\0');
        for (char& ch : o) ch = static_cast<char>(rng());
        c.objects.push_back(o);
    }
    c.bytes = ContainerBytes(c.objects, &c.offsets);
    c.live.assign(n, true);
    return c;
}

// Drop ranges for the chosen objects (dead ones may be chosen again); neighbours are
// sometimes joined into one range, so ranges also run across holes.
std::vector<SSFileRange> DropRanges(const PropertyContainer& c, const std::vector<bool>& chosen, std::mt19937& rng) {
    std::vector<SSFileRange> ranges;
    for (size_t k = 0; k < chosen.size(); ++k) {
        if (!chosen[k]) continue;
        const uint64_t len = c.objects[k].size();
        if (k > 0 && chosen[k - 1] && !ranges.empty() && rng() % 2 == 0) {
            ranges.back().ullLength += len;
        } else {
            ranges.push_back(SSFileRange(c.offsets[k], len));
        }
    }
    return ranges;
}

std::string ReadAt(CFileInterface& f, uint64_t at, size_t length) {
    std::string out(length, '\0');
    unsigned int got = 0;
    if (f.Seek(static_cast<int64_t>(at), 0).IsError()) return "<seek failed>";
    if (f.Read(&out[0], static_cast<unsigned int>(length), got).IsError()) return "<read failed>";
    out.resize(got);
    return out;
}

TEST(CompactionProperty, SurvivingObjectsReadTheirBytesAfterEveryRound) {
    CFSInitParams params;
    int compactions = 0, shortened = 0;  // how much of the merge the runs went through
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        PropertyContainer c = RandomContainer(rng);
        CSFileCompactionMap map;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<bool> chosen(c.objects.size());
            size_t liveLeft = 0;
            for (size_t k = 0; k < chosen.size(); ++k) {
                chosen[k] = rng() % 100 < 30;
                if (c.live[k] && !chosen[k]) ++liveLeft;
            }
            if (liveLeft == 0) {
                // A compactor deletes a container with nothing left; keep one object.
                for (size_t k = 0; k < chosen.size(); ++k) {
                    if (c.live[k]) {
                        chosen[k] = false;
                        break;
                    }
                }
            }
            // Objects dropped from the end of the container are beyond its end now: a
            // range over them is refused, with nothing changed.
            size_t end = 0;
            for (size_t k = 0; k < chosen.size(); ++k) {
                if (c.live[k]) end = k + 1;
            }
            bool beyond = false;
            for (size_t k = end; k < chosen.size(); ++k) beyond = beyond || chosen[k];
            if (beyond) {
                CSFileCompactionMap probe = map;
                std::vector<SSFileRange> all = DropRanges(c, chosen, rng);
                const std::vector<SSFileRange> copy = all;
                std::vector<SSFileRange> valid;
                uint64_t kept = 0, dropped = 0;
                EXPECT_EQ(-1, probe.Merge(&all, 0, c.bytes.size(), valid, kept, dropped));
                EXPECT_TRUE(probe.Compare(map.Entries(), map.EntryCount()));
                ASSERT_EQ(copy.size(), all.size());
                for (size_t k = 0; k < all.size(); ++k) EXPECT_EQ(copy[k].ullOffset, all[k].ullOffset);
                for (size_t k = end; k < chosen.size(); ++k) chosen[k] = false;
            }
            std::vector<SSFileRange> ranges = DropRanges(c, chosen, rng);
            int rc = -2;
            const std::string was = c.bytes;
            {
                // The same merge on a copy shows whether a range ran across a hole into
                // the next run (the caller's range is then shortened).
                CSFileCompactionMap copy = map;
                std::vector<SSFileRange> handed = ranges, valid;
                uint64_t kept = 0, dropped = 0;
                ASSERT_EQ(0, copy.Merge(&handed, 0, c.bytes.size(), valid, kept, dropped));
                for (size_t k = 0; k < handed.size(); ++k) shortened += handed[k].ullOffset != ranges[k].ullOffset ? 1 : 0;
            }
            c.bytes = CompactContainer(c.bytes, map, ranges, &rc);
            ASSERT_EQ(0, rc);
            compactions += c.bytes != was ? 1 : 0;
            uint64_t liveBytes = 0;
            for (size_t k = 0; k < chosen.size(); ++k) {
                if (chosen[k]) c.live[k] = false;
                if (c.live[k]) liveBytes += c.objects[k].size();
            }
            if (!map.Empty()) {
                EXPECT_EQ(256 + 24 * map.EntryCount() + liveBytes, c.bytes.size()) << "nothing but the live data is kept";
            }

            WriteBytes("SFILE_CONTAINER_001", c.bytes);
            std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
            ASSERT_FALSE(f->Open("SFILE_CONTAINER_001", O_RDONLY, 0, 0).IsError());
            CSFileCompactionMap read;
            ASSERT_FALSE(SFileCompactionMapReader::GetCompactionMap(f.get(), read).IsError());
            EXPECT_TRUE(read.Compare(map.Entries(), map.EntryCount()));

            for (size_t k = 0; k < c.objects.size(); ++k) {
                const uint64_t off = c.offsets[k];
                const uint64_t len = c.objects[k].size();
                uint64_t phys = 0;
                if (c.live[k]) {
                    ASSERT_FALSE(SFileCompactionMapReader::GetCompactedOffset(f.get(), off, phys).IsError()) << "object " << k;
                    EXPECT_EQ(c.objects[k], ReadAt(*f, phys, len)) << "object " << k;
                    uint64_t last = 0;
                    ASSERT_FALSE(SFileCompactionMapReader::GetCompactedOffset(f.get(), off + len - 1, last).IsError());
                    EXPECT_EQ(phys + len - 1, last) << "object " << k << " lies in one run";
                    continue;
                }
                CKoError e = SFileCompactionMapReader::GetCompactedOffset(f.get(), off, false, phys);
                EXPECT_TRUE(FXErrorUtil::IsWin32(e, 0x306)) << "object " << k << " " << e.AsString();
                EXPECT_EQ(kNoPhysicalOffset, phys);
                // Pruner mode: where the next surviving object lies, when one precedes
                // and one follows this one.
                bool before = false;
                for (size_t j = 0; j < k; ++j) before = before || c.live[j];
                uint64_t want = kNoPhysicalOffset;
                for (size_t j = k + 1; before && j < c.objects.size() && want == kNoPhysicalOffset; ++j) {
                    if (c.live[j]) {
                        ASSERT_FALSE(SFileCompactionMapReader::GetCompactedOffset(f.get(), c.offsets[j], want).IsError());
                    }
                }
                SFileCompactionMapReader::GetCompactedOffset(f.get(), off + len / 2, true, phys);
                EXPECT_EQ(want, phys) << "object " << k << " in pruner mode";
            }
        }
    }
    EXPECT_GT(compactions, 150);
    EXPECT_GT(shortened, 10);
}

}  // namespace
}  // namespace test
}  // namespace vh
