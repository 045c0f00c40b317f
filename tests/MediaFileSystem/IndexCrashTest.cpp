// Crash safety of the index files: a run of appends and flushes is cut at chosen bytes
// of its writes (the machine "goes down" there), then the files are opened again. Every
// entry that a completed flush reported must be there, and no open may hand out a
// wrong entry.
#include "IndexFileTestUtil.h"

#include "platform/base/EvDebug.h"

#include <set>
#include <sys/stat.h>

using namespace idxtest;

namespace {

struct Outcome {
    uint64_t reported = 0;  // entries covered by the last successful flush
    uint64_t appended = 0;  // entries handed to AddEntry successfully
};

// Byte ranges of the flushes of a run, measured with the crash disarmed.
struct Marks {
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> flushes;
};

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Cut points: every byte of the first writes, dense rings around the start and end of
// every flush, the first `lead` bytes of every flush, and a stride through the rest.
std::set<uint64_t> CutPoints(const Marks& m, uint64_t stride, uint64_t ring, uint64_t lead = 0) {
    std::set<uint64_t> cuts;
    for (uint64_t c = 0; c < 160 && c < m.total; ++c) cuts.insert(c);
    for (const auto& f : m.flushes) {
        for (uint64_t edge : {f.first, f.second}) {
            for (uint64_t c = edge > ring ? edge - ring : 0; c <= edge + ring && c < m.total; ++c) cuts.insert(c);
        }
        for (uint64_t c = f.first; c < f.first + lead && c < m.total; ++c) cuts.insert(c);
    }
    for (uint64_t c = 0; c < m.total; c += stride) cuts.insert(c);
    return cuts;
}

class IndexCrashTest : public ::testing::Test {
protected:
    FsFaultGuard faults;
    CFSInitParams params = PlainParams();

    void SetUp() override { vh::fs::SetSyncToDisk(false); }

    void RemoveFiles(const std::string& path) {
        ::unlink(path.c_str());
        ::unlink((path + ".change").c_str());
    }

    // Opens the index and checks it against the run's outcome. With `mayTearHeader` an
    // open may also fail, but only by detecting the damage (error 1204).
    template <class Idx, class Verify>
    void CheckReopen(const std::string& path, int mode, const Outcome& o, bool mayTearHeader, Verify verify,
                     size_t* failedOpens = nullptr) {
        vh::base::EvDebugCapture log;
        Idx idx(nullptr, &params);
        CKoError err = idx.Open(path, mode);
        if (err.IsError()) {
            if (failedOpens != nullptr && o.reported > 0) ++*failedOpens;
            ASSERT_TRUE(o.reported == 0 || mayTearHeader) << "reported " << o.reported << ": " << err.AsString();
            ASSERT_TRUE(FXErrorUtil::IsMM(err, 1204)) << err.AsString();
            return;
        }
        const uint64_t count = idx.EntryCount();
        ASSERT_GE(count, o.reported);
        ASSERT_LE(count, o.appended);
        for (uint64_t i = 0; i < count; ++i) verify(idx, i);
        if (mode == 2) {
            EXPECT_FALSE(FileExists(path + ".change"));
        }
        ASSERT_OK(idx.Close());
    }
};

// ---------------------------------------------------------------------------------------
// Change-file mode: an unaligned container index, flushed through the journal.

Outcome RunJournalScenario(const CFSInitParams& params, Marks* marks) {
    Outcome o;
    CFSInitParams p = params;
    ContIdx idx(nullptr, &p);
    if (idx.Create("c.idx", ContIdx::Options(true, true, false)).IsError()) return o;
    for (int batch = 0; batch < 4; ++batch) {
        for (int i = 0; i < 300; ++i) {
            SSfileContainerIndexEntry e = ContEntry(o.appended + 1);
            if (idx.AddEntry(&e).IsError()) return o;
            ++o.appended;
        }
        const uint64_t start = vh::fs::WrittenBytes();
        if (idx.Flush().IsError()) return o;
        if (marks != nullptr) marks->flushes.emplace_back(start, vh::fs::WrittenBytes());
        o.reported = o.appended;
    }
    idx.Close();
    return o;
}

void VerifyContainerEntry(ContIdx& idx, uint64_t i) {
    SSfileContainerIndexEntry e;
    CKoError err = idx.GetEntry(static_cast<int64_t>(i), &e);
    ASSERT_FALSE(err.IsError()) << "entry " << i << ": " << err.AsString();
    SSfileContainerIndexEntry want = ContEntry(i + 1);
    ASSERT_EQ(e.ObjectNumber, want.ObjectNumber);
    ASSERT_EQ(e.PrimaryId, want.PrimaryId);
    ASSERT_EQ(e.SFileOffset, want.SFileOffset);
}

TEST_F(IndexCrashTest, JournalledFlushSurvivesACutAtAnyByte) {
    Marks marks;
    vh::fs::ResetWrittenBytes();
    Outcome full = RunJournalScenario(params, &marks);
    marks.total = vh::fs::WrittenBytes();
    ASSERT_EQ(full.reported, 1200u);
    ASSERT_EQ(marks.flushes.size(), 4u);

    size_t replayed = 0, discarded = 0;
    for (uint64_t cut : CutPoints(marks, 2039, 16, 24)) {
        SCOPED_TRACE(testing::Message() << "cut at byte " << cut << " of " << marks.total);
        RemoveFiles("c.idx");
        vh::fs::ArmCrash(cut);
        Outcome o = RunJournalScenario(params, nullptr);
        ASSERT_TRUE(vh::fs::HasCrashed());
        vh::fs::ResetCrash();
        const bool journalLeft = FileExists("c.idx.change");
        // A read-only open sees the same entries as the read-write open after it, and
        // leaves a complete journal for that one to replay.
        uint64_t roCount = 0;
        {
            ContIdx ro(nullptr, &params);
            if (!ro.Open("c.idx", 1).IsError()) roCount = ro.EntryCount();
        }
        const bool completeJournal = FileExists("c.idx.change");
        if (journalLeft) ++(completeJournal ? replayed : discarded);
        CheckReopen<ContIdx>("c.idx", 2, o, false, VerifyContainerEntry);
        if (HasFatalFailure()) return;
        ContIdx again(nullptr, &params);
        if (!again.Open("c.idx", 1).IsError()) {
            EXPECT_EQ(again.EntryCount(), roCount);
        }
    }
    // The cut points reached both kinds of leftover journal.
    EXPECT_GT(replayed, 0u);
    EXPECT_GT(discarded, 0u);
}

// ---------------------------------------------------------------------------------------
// Default mode: an aligned chunk metadata index, pages written straight into the file
// (by eviction and by flush).

Outcome RunDirectScenario(const CFSInitParams& params, Marks* marks, int perBatch) {
    Outcome o;
    CFSInitParams p = params;
    MetaIdx idx(nullptr, &p);
    if (idx.Create("m.idx").IsError()) return o;
    for (int batch = 0; batch < 4; ++batch) {
        for (int i = 0; i < perBatch; ++i) {
            SChunkMetaDataIndexEntry e = MetaEntry((o.appended + 1) * 16);
            if (idx.AddEntry(&e).IsError()) return o;
            ++o.appended;
        }
        const uint64_t start = vh::fs::WrittenBytes();
        if (idx.Flush().IsError()) return o;
        if (marks != nullptr) marks->flushes.emplace_back(start, vh::fs::WrittenBytes());
        o.reported = o.appended;
    }
    idx.Close();
    return o;
}

void VerifyMetaEntry(MetaIdx& idx, uint64_t i) {
    SChunkMetaDataIndexEntry e;
    CKoError err = idx.GetEntry(static_cast<int64_t>(i), &e);
    ASSERT_FALSE(err.IsError()) << "entry " << i << ": " << err.AsString();
    ASSERT_EQ(e.AFileOffset, (i + 1) * 16);
    ASSERT_EQ(e.MetaOffset, (i + 1) * 16 * 3 + 7);
}

TEST_F(IndexCrashTest, DirectFlushKeepsReportedEntriesOnSectorAtomicStorage) {
    Marks marks;
    vh::fs::ResetWrittenBytes();
    // 37 pages in all: the last batch also writes pages by eviction.
    Outcome full = RunDirectScenario(params, &marks, 3500);
    marks.total = vh::fs::WrittenBytes();
    ASSERT_EQ(full.reported, 14000u);
    for (uint64_t cut : CutPoints(marks, 32749, 6)) {
        SCOPED_TRACE(testing::Message() << "cut at byte " << cut << " of " << marks.total);
        RemoveFiles("m.idx");
        vh::fs::ArmCrash(cut, std::string(), 512);
        Outcome o = RunDirectScenario(params, nullptr, 3500);
        vh::fs::ResetCrash();
        CheckReopen<MetaIdx>("m.idx", 2, o, false, VerifyMetaEntry);
        if (HasFatalFailure()) return;
    }
}

// Cut at any byte, even inside the 128-byte header: an open either has every reported
// entry or reports the damage; it never hands out a wrong entry.
TEST_F(IndexCrashTest, DirectFlushCutAtAnyByteNeverGivesWrongEntries) {
    Marks marks;
    vh::fs::ResetWrittenBytes();
    RunDirectScenario(params, &marks, 400);
    marks.total = vh::fs::WrittenBytes();
    size_t tornHeaders = 0;
    for (uint64_t cut : CutPoints(marks, 2039, 8, 140)) {
        SCOPED_TRACE(testing::Message() << "cut at byte " << cut << " of " << marks.total);
        RemoveFiles("m.idx");
        vh::fs::ArmCrash(cut);
        Outcome o = RunDirectScenario(params, nullptr, 400);
        vh::fs::ResetCrash();
        CheckReopen<MetaIdx>("m.idx", 1, o, true, VerifyMetaEntry, &tornHeaders);
        if (HasFatalFailure()) return;
    }
    // Cuts inside the header of a flush's first page write do tear it; the open says so.
    EXPECT_GT(tornHeaders, 0u);
}

// ---------------------------------------------------------------------------------------
// A torn trailing entry in an index without a journal.

TEST_F(IndexCrashTest, TornTrailingEntryOfAlignedIndexIsNotCounted) {
    for (size_t lost : {30u, 50u, 79u}) {
        SCOPED_TRACE(lost);
        std::vector<std::vector<uint8_t>> entries;
        for (uint64_t k = 1; k <= 7; ++k) entries.push_back(MetaImage(k * 10, k));
        std::vector<uint8_t> image = IndexImage(HeaderImage("CHNKIDX", 4, 7, 512), entries, 512);
        image.resize(image.size() - lost);  // the seventh entry, first of block 2, is torn
        WriteBytes("t.idx", image);
        {
            MetaIdx idx(nullptr, &params);
            ASSERT_OK(idx.Open("t.idx", 2));
            EXPECT_EQ(idx.EntryCount(), 6u);
            EXPECT_EQ(idx.GetLastKey(), 60u);
            SChunkMetaDataIndexEntry e;
            int64_t pos = 0;
            ASSERT_OK(idx.SearchEntry(70, &e, &pos));
            EXPECT_EQ(pos, -1);
            // The next append takes the torn entry's place.
            e = MetaEntry(70, 99);
            ASSERT_OK(idx.AddEntry(&e));
            ASSERT_OK(idx.Close());
        }
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Open("t.idx", 1));
        EXPECT_EQ(idx.EntryCount(), 7u);
        SChunkMetaDataIndexEntry e;
        ASSERT_OK(idx.GetEntry(6, &e));
        EXPECT_EQ(e.MetaOffset, 99u);
    }
}

TEST_F(IndexCrashTest, TornTrailingEntryOfUnalignedIndexFailsTheOpen) {
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t k = 1; k <= 5; ++k) entries.push_back(MetaImage(k * 10, k));
    std::vector<uint8_t> image = IndexImage(HeaderImage("CHNKIDX", 3, 0, 0), entries, 0);
    image.resize(image.size() - 30);
    WriteBytes("t.idx", image);
    vh::base::EvDebugCapture log;
    MetaIdx idx(nullptr, &params);
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.Open("t.idx", 1), 1204));
    EXPECT_TRUE(log.contains("is not in multiples of [80]"));
}

TEST_F(IndexCrashTest, UnalignedEntryCountChecks) {
    struct Case {
        const char* name;
        uint64_t headerCount;
        size_t entries;
        size_t extra;
        int64_t expect;  // entries, or -1 for error 1204
    } cases[] = {
        {"header alone", 0, 0, 0, 0},
        {"count from the size", 0, 5, 0, 5},
        {"count mismatch", 4, 5, 0, -1},
        {"stray bytes", 0, 0, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> entries;
        for (size_t k = 1; k <= c.entries; ++k) entries.push_back(MetaImage(k, k));
        std::vector<uint8_t> image = IndexImage(HeaderImage("CHNKIDX", 3, c.headerCount, 0), entries, 0);
        image.resize(image.size() + c.extra, 0);
        WriteBytes("u.idx", image);
        vh::base::EvDebugCapture log;
        MetaIdx idx(nullptr, &params);
        CKoError err = idx.Open("u.idx", 1);
        if (c.expect < 0) {
            EXPECT_TRUE(FXErrorUtil::IsMM(err, 1204)) << err.AsString();
            if (c.extra == 0) {
                EXPECT_TRUE(log.contains("Total number of entries does not match in file"));
            }
        } else {
            ASSERT_OK(err);
            EXPECT_EQ(idx.EntryCount(), static_cast<uint64_t>(c.expect));
        }
    }
}

}  // namespace
