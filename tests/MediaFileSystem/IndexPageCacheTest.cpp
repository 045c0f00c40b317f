// The page cache under the index files: appends across page boundaries, eviction,
// failed and partial page writes, the gap fill and the read-only rules.
#include "IndexFileTestUtil.h"

#include "platform/base/EvDebug.h"

using namespace idxtest;
using vh::fs::FsFault;
using vh::fs::FsFaultKind;
using vh::fs::FsOp;

namespace {

class IndexPageCacheTest : public IndexFileTest {};

// Appends that fill far more than the 32 cached pages, in both layouts, end in exactly
// the bytes the layout rule gives.
TEST_F(IndexPageCacheTest, AppendsAcrossPagesInBothLayouts) {
    struct Layout {
        const char* name;
        bool aligned;
        uint32_t blockSize;
    } layouts[] = {{"aligned", true, 512}, {"unaligned", false, 0}};
    const uint64_t count = 25000;  // 2 MB of 80-byte entries: about 62 pages
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        {
            MetaIdx idx(nullptr, &params);
            ASSERT_OK(idx.Create("p.idx", MetaIdx::Options(false, true, l.aligned)));
            for (uint64_t k = 1; k <= count; ++k) {
                SChunkMetaDataIndexEntry e = MetaEntry(k * 3, k);
                ASSERT_OK(idx.AddEntry(&e));
                ASSERT_LE(idx.CachedPages(), 32u);
            }
            ASSERT_OK(idx.Close());
        }
        std::vector<std::vector<uint8_t>> entries;
        for (uint64_t k = 1; k <= count; ++k) entries.push_back(MetaImage(k * 3, k));
        std::vector<uint8_t> expected = IndexImage(HeaderImage("CHNKIDX", l.aligned ? 4 : 2, count, l.blockSize), entries,
                                                   l.blockSize);
        std::vector<uint8_t> actual = FileBytes("p.idx");
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_TRUE(actual == expected);
    }
}

TEST_F(IndexPageCacheTest, EvictionWritesTheLeastRecentlyUsedPage) {
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("e.idx"));
    // 32 pages of entries: page 0 (header and the first entries) is the oldest.
    // Fill pages 0 to 31 exactly; the next entry starts page 32.
    uint64_t k = 0;
    while (EntryOffset(k, 80, 512) < 32ull * IDX_PAGE_SIZE) {
        SChunkMetaDataIndexEntry e = MetaEntry(++k);
        ASSERT_OK(idx.AddEntry(&e));
    }
    EXPECT_EQ(idx.CachedPages(), 32u);
    EXPECT_EQ(FileBytes("e.idx").size(), 0u);  // nothing written yet
    SChunkMetaDataIndexEntry e = MetaEntry(++k);
    ASSERT_OK(idx.AddEntry(&e));  // page 32 evicts page 0, which goes to the file first
    EXPECT_EQ(idx.CachedPages(), 32u);
    std::vector<uint8_t> onDisk = FileBytes("e.idx");
    ASSERT_EQ(onDisk.size(), IDX_PAGE_SIZE);
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin() + 512, onDisk.begin() + 592), MetaImage(1, 1 * 3 + 7));
}

TEST_F(IndexPageCacheTest, FailedEvictionFailsTheAppendAndKeepsThePage) {
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("f.idx"));
    // Fill pages 0 to 31 exactly; the next entry starts page 32.
    uint64_t k = 0;
    while (EntryOffset(k, 80, 512) < 32ull * IDX_PAGE_SIZE) {
        SChunkMetaDataIndexEntry e = MetaEntry(++k);
        ASSERT_OK(idx.AddEntry(&e));
    }
    FsFault f;
    f.op = FsOp::Write;
    f.pathPart = "f.idx";
    f.errNo = ENOSPC;
    int id = vh::fs::InjectFault(f);
    const uint64_t before = idx.EntryCount();
    SChunkMetaDataIndexEntry e = MetaEntry(k + 1);
    CKoError err = idx.AddEntry(&e);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, ENOSPC)) << err.AsString();
    EXPECT_EQ(vh::fs::FaultHits(id), 1u);
    EXPECT_EQ(idx.EntryCount(), before);
    EXPECT_EQ(idx.GetLastKey(), k);
    vh::fs::ClearFaults();
    // Nothing was lost: the append goes in now and the file ends complete.
    ASSERT_OK(idx.AddEntry(&e));
    ASSERT_OK(idx.Close());
    MetaIdx again(nullptr, &params);
    ASSERT_OK(again.Open("f.idx", 1));
    EXPECT_EQ(again.EntryCount(), k + 1);
    for (int64_t i = 0; i < static_cast<int64_t>(k + 1); i += 97) {
        ASSERT_OK(again.GetEntry(i, &e));
        EXPECT_EQ(e.AFileOffset, static_cast<uint64_t>(i + 1));
    }
}

TEST_F(IndexPageCacheTest, PartialPageWriteFailsTheFlushAndKeepsItDirty) {
    vh::base::EvDebugCapture log;
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("s.idx"));
    for (uint64_t k = 1; k <= 10; ++k) {
        SChunkMetaDataIndexEntry e = MetaEntry(k);
        ASSERT_OK(idx.AddEntry(&e));
    }
    FsFault f;
    f.op = FsOp::Write;
    f.pathPart = "s.idx";
    f.kind = FsFaultKind::ShortAt;
    f.atByte = 600;  // the device takes only the first 600 bytes of the page
    vh::fs::InjectFault(f);
    CKoError err = idx.Flush();
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 0x306)) << err.AsString();
    EXPECT_EQ(err.GetText(), "Partial bytes written");
    EXPECT_TRUE(log.contains("Failed to write [1344] bytes for page [0]. Written [600]"));
    EXPECT_TRUE(idx.IsDirty());
    vh::fs::ClearFaults();
    ASSERT_OK(idx.Flush());
    EXPECT_FALSE(idx.IsDirty());
    EXPECT_EQ(FileBytes("s.idx").size(), 1024u + 4 * 80);  // six entries in block 1, four in block 2
}

TEST_F(IndexPageCacheTest, ReadOfEmptyFileFailsAndKeepsPageCached) {
    WriteBytes("z.idx", {});
    MetaIdx idx(nullptr, &params);
    vh::base::EvDebugCapture log;
    CKoError err = idx.Open("z.idx", 1);
    EXPECT_TRUE(FXErrorUtil::IsMM(err, 1204)) << err.AsString();
    EXPECT_TRUE(log.contains("Unable to read bytes."));
    EXPECT_FALSE(idx.IsValid());
}

TEST_F(IndexPageCacheTest, ZeroLengthWriteMarksDirty) {
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("d.idx"));
    ASSERT_OK(idx.Flush());
    EXPECT_FALSE(idx.IsDirty());
    ASSERT_OK(idx.Seek(0, 0));
    ASSERT_OK(idx.Write("", 0));
    EXPECT_TRUE(idx.IsDirty());
}

// A write past the end fills the gap with zeros; the filled page holds bytes the file
// does not have yet, so it must reach the file even when it is evicted before the flush.
TEST_F(IndexPageCacheTest, GapFillReachesTheFileThroughEviction) {
    {
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("g.idx"));
        SChunkMetaDataIndexEntry e = MetaEntry(1);
        ASSERT_OK(idx.AddEntry(&e));
        ASSERT_OK(idx.Close());
    }
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("g.idx", 2));
    EXPECT_EQ(idx.LogicalSize(), 592u);
    ASSERT_OK(idx.Seek(2 * IDX_PAGE_SIZE, 0));
    ASSERT_OK(idx.Write("ABCDEFGH", 8));  // page 0 is zero-filled to its end
    EXPECT_EQ(idx.LogicalSize(), 2ull * IDX_PAGE_SIZE + 8);
    // Touch 32 other pages so that page 0 (the least recently used) is evicted.
    char b[8];
    for (uint64_t p = 3; p < 40; ++p) {
        ASSERT_OK(idx.Seek(static_cast<int64_t>(p * IDX_PAGE_SIZE), 0));
        EXPECT_TRUE(FXErrorUtil::IsMM(idx.Read(b, 8), 1204));  // past the end: nothing to read
    }
    ASSERT_OK(idx.Seek(20000, 0));
    ASSERT_OK(idx.Read(b, 8));
    EXPECT_EQ(std::string(b, 8), std::string(8, '\0'));
    ASSERT_OK(idx.Seek(512, 0));
    SChunkMetaDataIndexEntry e;
    ASSERT_OK(idx.GetEntry(&e));
    EXPECT_EQ(e.AFileOffset, 1u);
}

// A read-only object keeps pages it cannot write (loaded from a journal) and grows the
// cache past its limit instead of evicting them.
TEST_F(IndexPageCacheTest, ReadOnlyObjectNeverEvictsJournalPages) {
    const uint64_t count = 24000;  // 1.3 MB: 41 pages
    {
        ContIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("r.idx", ContIdx::Options(true, true, false)));
        for (uint64_t n = 1; n <= count; ++n) {
            SSfileContainerIndexEntry e = ContEntry(n);
            ASSERT_OK(idx.AddEntry(&e));
        }
        // The journal is written, the index update fails: a complete journal stays (also
        // after the flush of the close, which fails the same way).
        FsFault f;
        f.op = FsOp::Write;
        f.pathPart = "r.idx";
        f.pathEnds = true;
        f.times = -1;
        vh::fs::InjectFault(f);
        EXPECT_TRUE(idx.Flush().IsError());
    }
    vh::fs::ClearFaults();
    std::vector<uint8_t> indexBefore = FileBytes("r.idx");
    std::vector<uint8_t> journalBefore = FileBytes("r.idx.change");
    ASSERT_GT(journalBefore.size(), count * 56);

    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("r.idx", 1));
    EXPECT_EQ(idx.EntryCount(), count);
    EXPECT_GT(idx.CachedPages(), 32u);
    SSfileContainerIndexEntry e;
    int64_t pos = 0;
    uint64_t n = 0;
    CKoError walkErr = idx.GetFirstEntry(&pos, &e);
    for (; !walkErr.IsError() && pos != -1; walkErr = idx.GetNextEntry(&pos, &e)) {
        ASSERT_EQ(e.ObjectNumber, ++n);
    }
    ASSERT_OK(walkErr);
    EXPECT_EQ(n, count);
    ASSERT_OK(idx.Close());
    // Neither file was written by the read-only object.
    EXPECT_EQ(FileBytes("r.idx"), indexBefore);
    EXPECT_EQ(FileBytes("r.idx.change"), journalBefore);
}

}  // namespace
