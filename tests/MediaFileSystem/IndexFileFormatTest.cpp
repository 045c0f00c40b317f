// Byte layout of the index files: header, the three entry layouts, the two placements
// of entries, the CRCs and the versions accepted on open.
#include "IndexFileTestUtil.h"

#include "platform/base/EvDebug.h"

using namespace idxtest;

namespace {

class IndexFormatTest : public IndexFileTest {};

// The expected file is assembled by the byte-level model in the test helpers, not by the index
// class, so a layout slip in the class shows up as a byte difference. An 80-byte entry fits six
// times in a 512-byte block, which leaves 32 zero bytes at the end of block 1.
TEST_F(IndexFormatTest, AlignedChunkMetadataIndexIsByteExact) {
    {
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("meta.idx"));
        for (uint64_t k : {10, 20, 30, 40, 50, 60, 70}) {
            SChunkMetaDataIndexEntry e = MetaEntry(k, k * 100);
            ASSERT_OK(idx.AddEntry(&e));
            // The caller's record is back in host order, with the stored CRC.
            EXPECT_EQ(e.AFileOffset, k);
            // AddEntry turns the other fields back to host order but leaves Crc as stored, in
            // network order, hence the conversion here. The CRC covers bytes 0 to 75; the last
            // four bytes of the entry hold the CRC itself.
            EXPECT_EQ(TlNetToHost32(e.Crc), Crc32(MetaImage(k, k * 100).data(), 76));
        }
        // The index must be closed before the bytes are read below: the expected header carries
        // the final count of 7.
        ASSERT_OK(idx.Close());
    }
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t k : {10, 20, 30, 40, 50, 60, 70}) entries.push_back(MetaImage(k, k * 100));
    std::vector<uint8_t> expected = IndexImage(HeaderImage("CHNKIDX", 4, 7, 512), entries, 512);
    std::vector<uint8_t> actual = FileBytes("meta.idx");
    ASSERT_EQ(actual.size(), 1024u + 80u);  // six entries fill block 1, the seventh starts block 2
    EXPECT_EQ(actual, expected);
}

TEST_F(IndexFormatTest, AlignedContainerIndexCarriesEngineIdAndIsByteExact) {
    {
        ContIdx idx(nullptr, &params);
        // The engine id is set before Create, and the expected header holds it at byte 36.
        idx.SetEngineId(77);
        ASSERT_OK(idx.Create("cont.idx"));
        for (uint64_t n = 1; n <= 10; ++n) {
            SSfileContainerIndexEntry e = ContEntry(n);
            ASSERT_OK(idx.AddEntry(&e));
        }
        ASSERT_OK(idx.Close());
    }
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t n = 1; n <= 10; ++n) entries.push_back(ContImage(ContEntry(n)));
    // Nine 56-byte entries use 504 of the 512 bytes, so the tenth (index 9) starts at 1024 and the
    // file ends at 1080.
    std::vector<uint8_t> expected = IndexImage(HeaderImage("SFILIDX", 4, 10, 512, 77), entries, 512);
    std::vector<uint8_t> actual = FileBytes("cont.idx");
    ASSERT_EQ(actual.size(), 1024u + 56u);  // nine per block: entry 9 begins block 2
    EXPECT_EQ(actual, expected);

    ContIdx again(nullptr, &params);
    ASSERT_OK(again.Open("cont.idx", 1));
    EXPECT_EQ(again.GetEngineId(), 77u);
    EXPECT_EQ(again.EntryCount(), 10u);
    // ContEntry(10) has AFileOffset 10000 and ObjectNumber 10, so a last key of 10 shows that
    // container entries are keyed by ObjectNumber.
    EXPECT_EQ(again.GetLastKey(), 10u);
}

TEST_F(IndexFormatTest, UnalignedCreateWritesVersionTwo) {
    {
        MetaIdx idx(nullptr, &params);
        // With these options there are no blocks: the header stores block size 0 and entries
        // follow its 128 bytes directly, at 128, 208 and 288, so the file ends at 368.
        ASSERT_OK(idx.Create("u.idx", MetaIdx::Options(false, true, false)));
        for (uint64_t k = 1; k <= 3; ++k) {
            SChunkMetaDataIndexEntry e = MetaEntry(k, k);
            ASSERT_OK(idx.AddEntry(&e));
        }
        ASSERT_OK(idx.Close());
    }
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t k = 1; k <= 3; ++k) entries.push_back(MetaImage(k, k));
    EXPECT_EQ(FileBytes("u.idx"), IndexImage(HeaderImage("CHNKIDX", 2, 3, 0), entries, 0));
}

TEST_F(IndexFormatTest, OldThirtyTwoByteLayoutIsReadAndSearched) {
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t k = 1; k <= 40; ++k) entries.push_back(Meta90Image(k * 10, k * 3, k));
    // Aligned: sixteen per block, no unused bytes.
    WriteBytes("old.idx", IndexImage(HeaderImage("CHNKIDX", 2, 40, 512), entries, 512));
    // Forty entries fill blocks 1 and 2 with sixteen each and put eight in block 3; block 0
    // belongs to the header. That gives 1536 + 256 = 1792 bytes.
    EXPECT_EQ(FileBytes("old.idx").size(), 512u * 3 + 8 * 32);

    MetaIdx90 idx(nullptr, &params);
    ASSERT_OK(idx.Open("old.idx", 1));
    EXPECT_EQ(idx.EntryCount(), 40u);
    EXPECT_EQ(idx.GetLastKey(), 400u);
    SChunkMetaDataIndexEntry90 e;
    // Starts at -2 because a search that finds nothing sets -1; a position left unwritten would
    // thus be told apart from a miss.
    int64_t pos = -2;
    // Key 170 was written with k = 17, so it sits at index 16, the first entry of block 2, with
    // MetaOffset 17 * 3 = 51. The lookup therefore has to step over a block boundary correctly.
    ASSERT_OK(idx.SearchEntry(170, &e, &pos));
    EXPECT_EQ(pos, 16);
    EXPECT_EQ(e.MetaOffset, 51u);
    EXPECT_EQ(e.DataOffset, 17u);
    // 175 is not stored; the search must land on the next larger key, 180 at index 17.
    ASSERT_OK(idx.SearchNextEntry(175, &e, &pos));
    EXPECT_EQ(pos, 17);
    EXPECT_EQ(e.AFileOffset, 180u);
}

// One layout sample: index counts from zero, offset is in bytes from the start of the file, and
// blockSize 0 means entries packed right behind the header.
struct OffsetCase {
    uint32_t recSize;
    uint32_t blockSize;
    int64_t index;
    int64_t offset;
};

TEST_F(IndexFormatTest, EntryOffsetsAndPositionsFollowTheLayout) {
    // The aligned samples sit on both sides of a block boundary. For 80-byte entries, index 5 is
    // at 512 + 5 * 80 = 912, while index 6 no longer fits in block 1 and moves to 1024. Packed
    // 56-byte entries put index 3 at 128 + 168 = 296.
    const OffsetCase cases[] = {
        {80, 512, 0, 512},   {80, 512, 5, 912},   {80, 512, 6, 1024},  {56, 512, 8, 960},
        {56, 512, 9, 1024},  {32, 512, 15, 992},  {32, 512, 16, 1024}, {80, 0, 0, 128},
        {80, 0, 7, 128 + 560}, {56, 0, 3, 128 + 168}, {32, 0, 100, 128 + 3200},
    };
    for (const OffsetCase& c : cases) {
        // A file with the wanted layout, opened by the instance of that entry size.
        SCOPED_TRACE(testing::Message() << "R=" << c.recSize << " block=" << c.blockSize << " i=" << c.index);
        // Generic because the three index classes are separate template instances. The last check
        // uses an offset in the middle of an entry, which must still map to that entry: 912 + 40 =
        // 952 gives index 5.
        auto check = [&](auto& idx) {
            EXPECT_EQ(idx.CalculateOffset(c.index), c.offset);
            EXPECT_EQ(idx.CalculatePosition(static_cast<uint64_t>(c.offset)), c.index);
            EXPECT_EQ(idx.CalculatePosition(static_cast<uint64_t>(c.offset + c.recSize / 2)), c.index);
        };
        const char* magic = c.recSize == 56 ? "SFILIDX" : "CHNKIDX";
        const uint32_t version = c.recSize == 32 ? 2 : (c.blockSize ? 4 : 3);
        // The file is a header without entries, so both calculations must work from the layout
        // alone and accept an index beyond the entry count.
        WriteBytes("layout.idx", HeaderImage(magic, version, 0, c.blockSize));
        if (c.recSize == 80) {
            MetaIdx idx(nullptr, &params);
            ASSERT_OK(idx.Open("layout.idx", 1));
            check(idx);
        } else if (c.recSize == 56) {
            ContIdx idx(nullptr, &params);
            ASSERT_OK(idx.Open("layout.idx", 1));
            check(idx);
        } else {
            MetaIdx90 idx(nullptr, &params);
            ASSERT_OK(idx.Open("layout.idx", 1));
            check(idx);
        }
    }
}

TEST_F(IndexFormatTest, AlignedSizesFromEntryCount) {
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Create("s.idx"));
    uint64_t size = 0;
    ASSERT_OK(idx.GetSize(size));
    // An empty index is 128 bytes, not 512: the gap up to block 1 counts from the first entry on.
    EXPECT_EQ(size, 128u);
    for (uint64_t k = 1; k <= 6; ++k) {
        SChunkMetaDataIndexEntry e = MetaEntry(k);
        ASSERT_OK(idx.AddEntry(&e));
        ASSERT_OK(idx.GetSize(size));
        // Checked after each append without a flush by the test, so the size must already include
        // the new entry; k = 2 gives 672.
        EXPECT_EQ(size, 512 + k * 80);
    }
    ASSERT_OK(idx.Close());
    // The file ends with its last entry, at 512 + 6 * 80 = 992; the full block is not padded to
    // 1024.
    EXPECT_EQ(FileBytes("s.idx").size(), 992u);

    ContIdx cont(nullptr, &params);
    ASSERT_OK(cont.Create("c.idx", ContIdx::Options(false, true, false)));
    for (uint64_t n = 1; n <= 5; ++n) {
        SSfileContainerIndexEntry e = ContEntry(n);
        ASSERT_OK(cont.AddEntry(&e));
    }
    ASSERT_OK(cont.GetSize(size));
    EXPECT_EQ(size, 128u + 5 * 56);
}

TEST_F(IndexFormatTest, EmptyAlignedIndexIsTheHeaderAlone) {
    {
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("e.idx"));
        ASSERT_OK(idx.Close());
    }
    // The header already records block size 512 although no block has been written yet.
    EXPECT_EQ(FileBytes("e.idx"), HeaderImage("CHNKIDX", 4, 0, 512));
    MetaIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("e.idx", 1));
    EXPECT_EQ(idx.EntryCount(), 0u);
    // An empty index reports 0 as its last key, so callers need EntryCount to tell this from a
    // stored key 0.
    EXPECT_EQ(idx.GetLastKey(), 0u);
}

// A container entry keeps its CRC at byte 48, covering bytes 0 to 47, and the filler behind it at
// 52. The 80-byte metadata entry differs: its filler at 44 lies inside the checked range.
TEST_F(IndexFormatTest, ContainerEntryCrcDoesNotCoverFiller) {
    std::vector<uint8_t> e = ContImage(ContEntry(5));
    TlStoreBE32(&e[52], 1);  // filler set after the CRC was computed: still valid
    WriteBytes("f.idx", IndexImage(HeaderImage("SFILIDX", 4, 1, 512), {e}, 512));
    ContIdx idx(nullptr, &params);
    ASSERT_OK(idx.Open("f.idx", 1));
    SSfileContainerIndexEntry got;
    ASSERT_OK(idx.GetEntry(0, &got));
    EXPECT_EQ(got.Filler, 1u);
    EXPECT_EQ(got.ObjectNumber, 5u);
}

// Which headers an open accepts.
struct VersionCase {
    const char* name;
    uint32_t version;
    int crc;  // 1 correct, 0 zero, -1 wrong non-zero
    int expect;  // 0 ok, else: 1204 MM, 127 MM, 774 Win32
};

TEST_F(IndexFormatTest, HeaderVersionsAndCrcOnOpen) {
    // Version 1 is not checked and version 2 treats a zero CRC as absent, whereas version 4
    // rejects zero too. The headers of versions 0 and 5 carry a correct CRC, so their refusal can
    // come from the version alone.
    const VersionCase cases[] = {
        {"v1 wrong crc accepted", 1, -1, 0},   {"v2 zero crc accepted", 2, 0, 0},
        {"v2 wrong crc rejected", 2, -1, 1204}, {"v3 wrong crc rejected", 3, -1, 1204},
        {"v4 wrong crc rejected", 4, -1, 1204}, {"v4 zero crc rejected", 4, 0, 1204},
        {"v3 good", 3, 1, 0},                  {"v0 refused", 0, 1, 774},
        {"v5 refused", 5, 1, 127},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> h = HeaderImage("CHNKIDX", c.version, 0, 0, 0, c.crc == 1);
        if (c.crc == -1) TlStoreBE32(&h[124], 0x12345678);
        WriteBytes("v.idx", h);
        MetaIdx idx(nullptr, &params);
        CKoError err = idx.Open("v.idx", 1);
        if (c.expect == 0) {
            EXPECT_FALSE(err.IsError()) << err.AsString();
            EXPECT_TRUE(idx.IsOpen());
        } else if (c.expect == 774) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774)) << err.AsString();
            EXPECT_EQ(err.GetText(), "Cannot open previous version index file in linux");
            EXPECT_FALSE(idx.IsOpen());
        } else {
            EXPECT_TRUE(FXErrorUtil::IsMM(err, static_cast<uint32_t>(c.expect))) << err.AsString();
            EXPECT_FALSE(idx.IsOpen());
        }
        EXPECT_EQ(idx.IsValid(), c.expect == 0);  // a failed open leaves no file open
    }
}

TEST_F(IndexFormatTest, SignatureMustMatchWithItsNul) {
    std::vector<uint8_t> h = HeaderImage("CHNKIDX", 4, 0, 512);
    h[7] = 'X';
    // The CRC is recomputed after the change because a CRC failure also gives 1204; with a stale
    // one the test would pass without the signature being compared.
    TlStoreBE32(&h[124], Crc32(h.data(), 124));
    WriteBytes("m.idx", h);
    MetaIdx idx(nullptr, &params);
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.Open("m.idx", 1), 1204));

    // A container index is not a chunk metadata index.
    WriteBytes("c.idx", HeaderImage("SFILIDX", 4, 0, 512));
    MetaIdx meta(nullptr, &params);
    EXPECT_TRUE(FXErrorUtil::IsMM(meta.Open("c.idx", 1), 1204));
}

TEST_F(IndexFormatTest, GetFileVersionChecksCrcOnlyWhenStored) {
    CFileInterface* file = CFileInterface::GetFileInterfaceInstance(params);
    // Starts at -1 so that the 1 checked below must have been written by the call.
    int version = -1;
    EXPECT_TRUE(FXErrorUtil::IsMM(MetaIdx::GetFileVersion(nullptr, g_szChunkIndexHdrMagic, version), 40012));

    WriteBytes("g.idx", HeaderImage("CHNKIDX", 1, 0, 0, 0, false));
    ASSERT_OK(file->Open("g.idx", O_RDONLY, 0, 0));
    ASSERT_OK(MetaIdx::GetFileVersion(file, g_szChunkIndexHdrMagic, version));
    EXPECT_EQ(version, 1);

    std::vector<uint8_t> bad = HeaderImage("CHNKIDX", 3, 0, 0);
    // The value 1 is non-zero, so it counts as a stored CRC and has to match, unlike the zero left
    // in the version 1 header above.
    TlStoreBE32(&bad[124], 1);
    WriteBytes("g.idx", bad);
    ASSERT_OK(file->Open("g.idx", O_RDONLY, 0, 0));
    CKoError err = MetaIdx::GetFileVersion(file, g_szChunkIndexHdrMagic, version);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_EQ(err.GetText(), "CRC failure");

    // 100 bytes are fewer than the 128 of a header. The error number equals that of the CRC
    // failure, so the text is what separates the two.
    WriteBytes("g.idx", std::vector<uint8_t>(100, 0));
    ASSERT_OK(file->Open("g.idx", O_RDONLY, 0, 0));
    err = MetaIdx::GetFileVersion(file, g_szChunkIndexHdrMagic, version);
    EXPECT_TRUE(FXErrorUtil::IsWin32(err, 774));
    EXPECT_EQ(err.GetText(), "Did not read enough data for the index entry, Read [100], Expected [128]");
    delete file;
}

TEST_F(IndexFormatTest, DamagedEntryFailsWithCrcMismatch) {
    {
        MetaIdx idx(nullptr, &params);
        ASSERT_OK(idx.Create("d.idx"));
        for (uint64_t k = 1; k <= 20; ++k) {
            SChunkMetaDataIndexEntry e = MetaEntry(k * 10);
            ASSERT_OK(idx.AddEntry(&e));
        }
        ASSERT_OK(idx.Close());
    }
    std::vector<uint8_t> bytes = FileBytes("d.idx");
    // Entry 9 is the fourth of block 2, at 1024 + 3 * 80 = 1264, so the flipped bit is in byte
    // 1273. The stored CRC is left alone and no longer fits.
    bytes[EntryOffset(9, 80, 512) + 9] ^= 0x40;  // entry 9's MetaOffset
    WriteBytes("d.idx", bytes);

    vh::base::EvDebugCapture log;
    MetaIdx idx(nullptr, &params);
    // The open succeeds because the header is intact; the damage surfaces when the entry is read.
    ASSERT_OK(idx.Open("d.idx", 1));
    SChunkMetaDataIndexEntry e;
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.GetEntry(9, &e), 1204));
    EXPECT_TRUE(log.contains("CRC mismatch"));
    int64_t pos = 0;
    // The binary search over 20 entries visits entry 9 first.
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.SearchEntry(100, &e, &pos), 1204));
    // Every search over 20 entries passes entry 9 first: none returns a wrong entry.
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.SearchEntry(200, &e, &pos), 1204));
    // The answer would be entry 0 with key 10, which is intact, yet the search must fail because
    // it cannot trust the damaged key it compares on the way.
    EXPECT_TRUE(FXErrorUtil::IsMM(idx.SearchNextEntry(5, &e, &pos), 1204));
    // Entries before it read fine.
    ASSERT_OK(idx.GetEntry(8, &e));
    // Entry 8 shares block 2 with the damaged one, so a bad entry does not spoil its neighbours.
    EXPECT_EQ(e.AFileOffset, 90u);
}

}  // namespace
