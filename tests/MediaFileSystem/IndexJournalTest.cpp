// The ".change" journal: what a flush writes, and what an open does with a journal left
// behind (replay a complete one, load it read-only, delete a partial one, refuse a
// damaged one).
#include "IndexFileTestUtil.h"

#include "platform/base/EvDebug.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"

#include <sys/stat.h>

using namespace idxtest;
using vh::fs::FsFault;
using vh::fs::FsOp;

namespace {

// Builds journal and index images by hand, byte for byte, and compares them with what the index
// class writes or makes of them. Journal content comes from JournalImage and index content from
// the fixture's helpers, so neither depends on the code under test for its expected bytes. The
// flush tests inject a file fault to stop the sequence midway, because a successful flush removes
// its journal. The open tests put a small index and a journal of a newer state side by side, then
// use the entry count and the bytes on disk to tell which one won.
struct JournalRecord {
    uint64_t number;  // page (version 2) or 4096-byte block (version 1)
    std::vector<uint8_t> bytes;
};

// A journal image built independently of the code under test.
std::vector<uint8_t> JournalImage(uint32_t version, const std::vector<JournalRecord>& records, bool goodCrc = true,
                                  int64_t countOverride = -1) {
    // The image starts with three big-endian 32-bit fields: CRC at 0, version at 4 and record
    // count at 8. The CRC has to be filled in last because it covers the other two.
    std::vector<uint8_t> j(12, 0);
    TlStoreBE32(&j[4], version);
    // An override lets the count disagree with the records while the CRC still matches, so a
    // reader can't catch the mismatch by checksum.
    TlStoreBE32(&j[8], countOverride >= 0 ? static_cast<uint32_t>(countOverride) : static_cast<uint32_t>(records.size()));
    for (const JournalRecord& r : records) {
        size_t at = j.size();
        if (version == 1) {
            // A version 1 record has an 8-byte head with a 32-bit block number. Version 2 needs 12
            // bytes because its page number is 64 bits wide.
            j.resize(at + 8);
            TlStoreBE32(&j[at], static_cast<uint32_t>(r.number));
            TlStoreBE32(&j[at + 4], static_cast<uint32_t>(r.bytes.size()));
        } else {
            j.resize(at + 12);
            TlStoreBE64(&j[at], r.number);
            TlStoreBE32(&j[at + 8], static_cast<uint32_t>(r.bytes.size()));
        }
        j.insert(j.end(), r.bytes.begin(), r.bytes.end());
    }
    // The sum runs from byte 4 to the end, leaving out its own field. Flipping one bit of it is
    // enough to make the journal count as partly written.
    uint32_t crc = Crc32(j.data() + 4, j.size() - 4);
    TlStoreBE32(&j[0], goodCrc ? crc : crc ^ 1);
    return j;
}

// A stat that fails for whatever reason counts as "no journal".
bool JournalFileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Supplies matching pairs of index file and journal record. Both number their entries from 1, so
// an index of 3 entries and a page record of 7 differ only by the header and the appended entries.
class IndexJournalTest : public IndexFileTest {
protected:
    // An unaligned container index (version 3, change-file mode on open) with `n` entries.
    void MakeContainerIndex(const std::string& path, uint64_t n) {
        std::vector<std::vector<uint8_t>> entries;
        for (uint64_t i = 1; i <= n; ++i) entries.push_back(ContImage(ContEntry(i)));
        WriteBytes(path, IndexImage(HeaderImage("SFILIDX", 3, n, 0), entries, 0));
    }
    // Page 0 of that index after `n` entries, as a journal record.
    JournalRecord Page0(uint64_t n, uint32_t version = 3) {
        std::vector<std::vector<uint8_t>> entries;
        for (uint64_t i = 1; i <= n; ++i) entries.push_back(ContImage(ContEntry(i)));
        // The record carries the whole index as page 0, which is right only while the index fits
        // in one page: 128 + 582 * 56 = 32720 bytes still fits in 32768, but 583 entries do not.
        return JournalRecord{0, IndexImage(HeaderImage("SFILIDX", version, n, 0), entries, 0)};
    }
};

TEST_F(IndexJournalTest, FlushWritesJournalThenIndexThenDeletesIt) {
    vh::base::EvDebugCapture log;
    ContIdx idx(nullptr, &params);
    // With these options the index flushes through a journal and packs its entries without
    // alignment.
    ASSERT_OK(idx.Create("c.idx", ContIdx::Options(true, true, false)));
    // A new index is dirty even without entries, so this flush does real work.
    ASSERT_OK(idx.Flush());
    EXPECT_TRUE(log.contains("Flush time ["));
    log.clear();
    ASSERT_OK(idx.Flush());  // nothing written since: no I/O, no line
    EXPECT_FALSE(log.contains("Flush time ["));

    // Make the index update fail: the journal that was written stays, and it is exactly
    // page 0 (header and entries) of the new state.
    for (uint64_t n = 1; n <= 5; ++n) {
        SSfileContainerIndexEntry e = ContEntry(n);
        ASSERT_OK(idx.AddEntry(&e));
    }
    FsFault f;
    f.op = FsOp::Write;
    f.pathPart = "c.idx";
    // The path must end in the part given here; otherwise "c.idx.change" would match too and the
    // fault would hit the journal instead of the index.
    f.pathEnds = true;
    vh::fs::InjectFault(f);
    EXPECT_TRUE(idx.Flush().IsError());
    EXPECT_EQ(FileBytes("c.idx.change"), JournalImage(2, {Page0(5, 2)}));  // an unaligned create writes version 2
    // A failed flush must leave the object dirty, or the retry below would find nothing to write
    // and the entries would be lost.
    EXPECT_TRUE(idx.IsDirty());
    ASSERT_OK(idx.Flush());  // tried again
    EXPECT_FALSE(JournalFileExists("c.idx.change"));
    ASSERT_OK(idx.Close());
    EXPECT_EQ(FileBytes("c.idx"), Page0(5, 2).bytes);
}

TEST_F(IndexJournalTest, IndexAndJournalAreCreatedForTheirOwnerOnly) {
    ::umask(0);
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("m.idx", ContIdx::Options(true, true, false)));
    SSfileContainerIndexEntry e = ContEntry(1);
    ASSERT_OK(idx.AddEntry(&e));
    FsFault f;
    // Deleting the journal is the last step of a flush, so by the time this fault strikes both
    // files have been written.
    f.op = FsOp::Delete;
    f.pathPart = ".change";
    vh::fs::InjectFault(f);
    EXPECT_TRUE(idx.Flush().IsError());  // the journal stays for a look at its mode
    struct stat st;
    ASSERT_EQ(::stat("m.idx", &st), 0);
    // With the umask cleared, the mode seen is exactly the one requested at creation. The mask
    // 07777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat("m.idx.change", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(IndexJournalTest, CompleteJournalIsReplayedByReadWriteOpen) {
    MakeContainerIndex("c.idx", 3);
    // The index has 3 entries (296 bytes) and the journal describes 7 (520 bytes), so a replay
    // must also lengthen the file.
    WriteBytes("c.idx.change", JournalImage(2, {Page0(7)}));
    vh::base::EvDebugCapture log;
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("c.idx", 2));
    EXPECT_TRUE(log.contains("Applied changes in the change file."));
    EXPECT_EQ(idx.EntryCount(), 7u);
    EXPECT_EQ(idx.GetLastKey(), 7u);
    EXPECT_FALSE(JournalFileExists("c.idx.change"));
    EXPECT_EQ(FileBytes("c.idx"), Page0(7).bytes);  // written before the open returned
}

TEST_F(IndexJournalTest, CompleteJournalIsOnlyLoadedByReadOnlyOpen) {
    MakeContainerIndex("c.idx", 3);
    std::vector<uint8_t> journal = JournalImage(2, {Page0(7)});
    WriteBytes("c.idx.change", journal);
    std::vector<uint8_t> before = FileBytes("c.idx");
    {
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Open("c.idx", 1));
        EXPECT_EQ(idx.EntryCount(), 7u);
        SSfileContainerIndexEntry e;
        // Positions count from 0, so entry 6 is object 7, which exists only in the journal.
        // Reading it proves that the page in memory came from there.
        ASSERT_OK(idx.GetEntry(6, &e));
        EXPECT_EQ(e.ObjectNumber, 7u);
        ASSERT_OK(idx.Close());
    }
    EXPECT_EQ(FileBytes("c.idx"), before);
    EXPECT_EQ(FileBytes("c.idx.change"), journal);
}

TEST_F(IndexJournalTest, PartialJournalsAreDeletedAndTheOpenGoesOn) {
    // This image is 544 bytes: 12 of header, 12 of record head and 520 of page data. The "cut
    // short" case keeps the first 272, so its record promises more data than follows.
    std::vector<uint8_t> good = JournalImage(2, {Page0(7)});
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {1, 2, 3}},
        {"only the crc", {0, 0, 0, 0}},
        {"wrong crc", JournalImage(2, {Page0(7)}, false)},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
    };
    // Even a read-only open (mode 1) deletes a partial journal, unlike a complete one, which it
    // leaves alone.
    for (int mode : {1, 2}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " mode " << mode);
            MakeContainerIndex("c.idx", 3);
            WriteBytes("c.idx.change", c.bytes);
            vh::base::EvDebugCapture log;
            ContIdx idx(nullptr, &params);
            ASSERT_OK(idx.Open("c.idx", mode));
            EXPECT_TRUE(log.contains("Found partially written change file. Deleting it."));
            EXPECT_EQ(idx.EntryCount(), 3u);
            EXPECT_FALSE(JournalFileExists("c.idx.change"));
        }
    }
}

TEST_F(IndexJournalTest, DamagedCompleteJournalFailsTheOpenAndStays) {
    // One record of 32868 bytes, 100 more than a page can hold.
    JournalRecord big{0, std::vector<uint8_t>(IDX_PAGE_SIZE + 100, 0x5a)};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"version 3", JournalImage(3, {Page0(7)})},
        {"more records than bytes", JournalImage(2, {Page0(7)}, true, 2)},
        {"record larger than a page", JournalImage(2, {big})},
        {"version 1 block past its page", JournalImage(1, {JournalRecord{7, std::vector<uint8_t>(4097, 1)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeContainerIndex("c.idx", 3);
        std::vector<uint8_t> before = FileBytes("c.idx");
        WriteBytes("c.idx.change", c.bytes);
        ContIdx idx(nullptr, &params);
        CKoError err = idx.Open("c.idx", 2);
        EXPECT_TRUE(err.IsError());
        EXPECT_FALSE(FXErrorUtil::IsMM(err, 0x757a)) << err.AsString();
        EXPECT_FALSE(idx.IsOpen());
        EXPECT_TRUE(JournalFileExists("c.idx.change"));
        // The refusal must come before the index is touched; a half-applied journal would leave
        // neither the old state nor the new one.
        EXPECT_EQ(FileBytes("c.idx"), before);
    }
}

TEST_F(IndexJournalTest, VersionOneJournalPatchesPagesLoadedFromTheIndex) {
    // An unaligned index of two pages; block 9 is page 1 at offset 4096.
    MakeContainerIndex("c.idx", 1200);  // 128 + 67200 bytes
    std::vector<uint8_t> expected = FileBytes("c.idx");
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    // Block 9 covers bytes 36864 to 40959, well inside the file, so the patch changes content but
    // not length.
    std::copy(block.begin(), block.end(), expected.begin() + 9 * 4096);
    WriteBytes("c.idx.change", JournalImage(1, {JournalRecord{9, block}}));
    ContIdx idx(nullptr, &params);
    // The patch lands in the middle of the entries: the entries it overwrites no longer
    // pass their CRC, but the file is what the journal says.
    ASSERT_OK(idx.Open("c.idx", 2));
    ASSERT_OK(idx.Close());
    EXPECT_EQ(FileBytes("c.idx"), expected);
    EXPECT_FALSE(JournalFileExists("c.idx.change"));
}

TEST_F(IndexJournalTest, JournalOpenRetriesInvalidArgument) {
    // The retries wait between attempts; the clock is scaled to 0 and the sleeps are counted
    // rather than timed.
    vh::clk::SetScale(0);
    vh::KoSleepClear();
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("c.idx", ContIdx::Options(true, true, false)));
    FsFault f;
    f.op = FsOp::Open;
    f.pathPart = ".change";
    f.errNo = EINVAL;
    f.times = 4;
    vh::fs::InjectFault(f);
    ASSERT_OK(idx.Flush());
    // Four failed opens cost four sleeps of 4000 ms in total, and the fifth attempt succeeds.
    EXPECT_EQ(vh::KoSleepCount(), 4u);
    EXPECT_EQ(vh::KoSleepTotalMs(), 4000u);

    SSfileContainerIndexEntry e = ContEntry(1);
    ASSERT_OK(idx.AddEntry(&e));
    f.times = 5;
    vh::fs::InjectFault(f);
    CKoError err = idx.Flush();
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0x306));
    EXPECT_EQ(err.GetText(), "WriteChangeFile failed.");
    // The counter was not reset, so 8 means four more sleeps: the fifth failure ends the retries
    // without another wait.
    EXPECT_EQ(vh::KoSleepCount(), 8u);
}

TEST_F(IndexJournalTest, CloudFileSystemSkipsTheJournalCheckAndTheLock) {
    CFSInitParams cloud = PlainParams();
    cloud.iType = CFSInitParams::FS_TYPE_CLOUD;
    MakeContainerIndex("c.idx", 3);
    WriteBytes("c.idx.change", JournalImage(2, {Page0(7)}));
    ContIdx idx(nullptr, &cloud);
    ASSERT_OK(idx.Open("c.idx", 2));
    // A replay would have given 7 entries.
    EXPECT_EQ(idx.EntryCount(), 3u);  // the journal was not looked at
    EXPECT_TRUE(JournalFileExists("c.idx.change"));
    EXPECT_EQ(CFSRecordLocks::Holders(::open("c.idx", O_RDONLY)), 0);
}

}  // namespace
