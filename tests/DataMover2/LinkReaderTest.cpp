// The chunk metadata link reader over metadata files laid out byte by byte: finding the
// first tag header behind a chunk header of unknown size, the three position
// coordinates as tags, links and end-of-file tags pass, damaged files, seeks (direct,
// scanning forward and back, refused), and one reader opened on a second chunk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/LinkReader.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"
#include "tests/support/TempSite.h"

// Positions in failure messages as the reader's traces show them.
static void PrintTo(const SLookAheadOffset& o, std::ostream* os) {
    *os << "{Md " << static_cast<long long>(o.MdOffset) << ", Af " << static_cast<long long>(o.AfOffset) << ", Fs "
        << static_cast<long long>(o.FsOffset) << "}";
}

namespace {

// Params() puts these two ids into the reader and Counter() builds the counter group's name from
// them, so both must come from here or the lookup finds nothing.
constexpr int64_t kJob = 7731;
constexpr int32_t kMountPath = 5;

// A tag header as stored (network order) followed by `dataSize` bytes of `fill`.
std::string TagBytes(uint32_t type, uint32_t dataSize, char fill = 'd') {
    _PIPE_LINE_TAG_HEADER h{};
    // Eight bytes are copied from a seven-character literal, so the closing zero goes in too. The
    // reader counts it as part of the magic: "TAGHD01" followed by anything else is not a tag
    // header.
    std::memcpy(h.magic, "TAGHD01", 8);
    h.buf_type = TlHostToNet32(type);
    h.buf_size = TlHostToNet32(dataSize);
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(dataSize, fill);
    return out;
}

// A link unit as the mover writes it, for an object of `size` data bytes in `tags` tags.
SILinkHdrWithTagHdr LinkUnit(uint64_t id, uint64_t size, uint32_t tags, bool tagCrc = false) {
    CPrimaryRecord pri;
    pri.Id = id;
    pri.Size = size;
    pri.TagHdrs = tags;
    // With bit 32 set the offset does not fit in 32 bits: id 1 gives 0x100000081.
    pri.ObjectOffset = (1ull << 32) | (128 + id);
    pri.ChunkId = 9;
    CSecondaryRecord sec;
    sec.PrimaryId = id;
    SILinkHdrWithTagHdr unit;
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
    // value. A failed build is reported and the unit is still returned.
    EXPECT_EQ(LinkFault::None, BuildLinkUnit(&unit, 3, 2, pri, sec, tagCrc));
    return unit;
}
// The length comes from sizeof, not from a terminator, because the record contains zero bytes. A
// unit is 304 bytes: the 96-byte tag header and the 208-byte link.
std::string Bytes(const SILinkHdrWithTagHdr& unit) {
    return std::string(reinterpret_cast<const char*>(&unit), sizeof unit);
}
// The unit with another data size in its tag header; `data` bytes follow its header.
std::string LinkTagOfSize(uint32_t announced, size_t data) {
    // The announced size and the bytes present are independent, so a header can promise more than
    // the file holds: (208, 100) gives a header for a whole link with only 100 bytes behind it.
    SILinkHdrWithTagHdr unit = LinkUnit(99, 100, 1);
    unit.TagHdr.buf_size = TlHostToNet32(announced);
    std::string out = Bytes(unit).substr(0, 96);
    out.append(data, 'L');
    return out;
}

// Compares the link part only, byte for byte in stored order. The reader hands links out as they
// stand in the file, so no byte order conversion belongs here. A null link is never equal.
bool SameLink(const SILinkHdr* got, const SILinkHdrWithTagHdr& unit) {
    return got != nullptr && std::memcmp(got, &unit.Link, sizeof unit.Link) == 0;
}

// A metadata file: `header` bytes of chunk header (not zero, so a probe cannot take them
// for anything), then `body`. Written sparse beyond a few MiB.
void WriteMeta(const std::string& path, uint64_t header, const std::string& body) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // At most 4096 filler bytes are written. The seek then leaves a gap up to `header` that reads
    // back as zeros, which is no tag magic either. A header of 32768 is thus 4096 times 'h' and
    // 28672 zeros.
    const std::string head(std::min<uint64_t>(header, 4096), 'h');
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    f.seekp(static_cast<std::streamoff>(header));
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
}

CFSInitParams Params() {
    CFSInitParams p;
    p.llJobId = kJob;
    p.iMountPathID = kMountPath;
    return p;
}

class LinkReaderTest : public ::testing::Test {
protected:
    // Injected faults outlive the reader they were meant for, and some are set to repeat without
    // limit. Clearing them on both sides keeps one test's fault out of the next.
    void SetUp() override { vh::fs::ResetAll(); }
    void TearDown() override {
        vh::fs::ResetAll();
        // The trace level is a global that the trace test changes, so it goes back to 1 here, the
        // level the other tests' expected log lines rely on.
        g_nLookAheadDebugLvl = 1;
    }

    // With `fs` left out the position says that no file header has been passed yet, which is what
    // the reader reports right after Open.
    static SLookAheadOffset At(uint64_t md, uint64_t af, uint64_t fs = SLookAheadOffset::kUnset) {
        return SLookAheadOffset(md, af, fs);
    }
    // The stand-alone reader's counter `name` ("MdRead", ...).
    static CPtr<CAvgRateCounter> Counter(const char* name) {
        // A reader without a mover has its group directly under the root, named by job id. Every
        // reader in these tests shares that name, so compare a count with one taken before the
        // step rather than with a fixed number. The result is empty when the group is not there.
        const std::string sep = CCounterGroup::s_Separator;
        CPtr<CCounterGroup> g =
            CCounters().Root()->FindGroup(std::to_string(kJob) + sep + "LinkReader" + sep + "MPId " + std::to_string(kMountPath));
        return g ? g->FindAvgRateCounter(name) : CPtr<CAvgRateCounter>();
    }

    vh::test::TempSite site;
    // Keeps collecting until cleared. Tests call clear() before the step they examine, so that a
    // matching line cannot stem from an earlier one.
    vh::base::EvDebugCapture log;
};

// ---------------------------------------------------------------------------------
// Finding the first tag header

TEST_F(LinkReaderTest, ProbesForTheFirstTagHeaderFrom32KiBTo4MiB) {
    const SILinkHdrWithTagHdr unit = LinkUnit(1, 700, 2);
    // The sizes double from 32768, and 4194304 is the last one the reader tries. The final round,
    // 8388608, lies one step beyond and must fail.
    for (uint64_t at = 32768; at <= 8388608; at *= 2) {
        SCOPED_TRACE("first tag at " + std::to_string(at));
        std::string body = TagBytes(PL_FS_HDR, 40) + Bytes(unit);
        if (at == 65536) {
            // Almost a tag header at the first probe: without its zero byte it is none.
            WriteMeta("meta", 32768, std::string("TAGHD01X") + std::string(at - 32768 - 8, 'h') + body);
        } else {
            WriteMeta("meta", at, body);
        }
        // A new reader for each size, because a reader keeps the chunk header size it has found
        // and would not probe again.
        CLinkReader r(Params(), nullptr, false);
        log.clear();
        if (at <= 4194304) {
            ASSERT_EQ(0, r.Open("meta", 0, 1u << 30));
            EXPECT_EQ(at, r.GetChunkHeaderSize());
            EXPECT_EQ(At(at, 0), r.GetOffset());
            SILinkHdr* link = nullptr;
            ASSERT_EQ(0, r.GetNextLink(link));
            // The file header tag in front, 136 bytes in all, is stepped over: GetNextLink returns
            // only links.
            EXPECT_TRUE(SameLink(link, unit));
        } else {
            EXPECT_EQ(-1, r.Open("meta", 0, 1u << 30));
            EXPECT_EQ(1204, r.GetLastMMErrorCode());
            EXPECT_TRUE(log.contains("CLinkReader::Open: Cannot find the 1st tag header."));
        }
    }
}

TEST_F(LinkReaderTest, AGivenChunkHeaderSizeIsNotProbed) {
    const SILinkHdrWithTagHdr unit = LinkUnit(1, 700, 2);
    // A tag header at the first probe size that the given size must win over.
    WriteMeta("meta", 4096, Bytes(unit) + std::string(32768 - 4096 - 304, 'x') + TagBytes(PL_DATA, 10));
    CLinkReader r(Params(), nullptr, false);
    // Must come before Open, which probes only when no size is known. The decoy tag starts exactly
    // at 32768 (4096 + 304 + 28368), so a reader that probed would start there and find no link at
    // all.
    r.SetChunkHeaderSize(4096);
    ASSERT_EQ(0, r.Open("meta", 100, 200));
    EXPECT_EQ(4096u, r.GetChunkHeaderSize());
    SILinkHdr* link = nullptr;
    ASSERT_EQ(0, r.GetNextLink(link));
    EXPECT_TRUE(SameLink(link, unit));
}

// ---------------------------------------------------------------------------------
// Positions

TEST_F(LinkReaderTest, PositionsAfterFileHeaderLinkAndEndOfFileTag) {
    constexpr uint64_t kHdr = 32768;
    constexpr uint64_t kStart = 1000;
    const SILinkHdrWithTagHdr first = LinkUnit(1, 5000, 3);    // stands for 5000 + 3 x 96 = 5288 bytes
    const SILinkHdrWithTagHdr second = LinkUnit(2, 700, 0);    // 700 bytes
    const std::string fileHdr = TagBytes(PL_FS_HDR, 4000);          // 4096 bytes in file and archive file
    const std::string eofTag = TagBytes(PL_FS_OPT_HDR_2, 50);       // 146
    const std::string data = TagBytes(PL_DATA, 30);                 // 126
    WriteMeta("meta", kHdr, fileHdr + Bytes(first) + eofTag + Bytes(second) + data);

    // The metadata offset grows by the bytes in the file, the archive offset by what the tag
    // stands for. The first link adds 304 to one and 5288 to the other, giving Md 37168 and Af
    // 10384. Fs stays at 1000, where the only file header begins.
    const SLookAheadOffset afterFirst = At(kHdr + 4096 + 304, kStart + 4096 + 5288, kStart);
    const SLookAheadOffset afterEof = At(afterFirst.MdOffset + 146, afterFirst.AfOffset + 146, kStart);
    const SLookAheadOffset afterSecond = At(afterEof.MdOffset + 304, afterEof.AfOffset + 700, kStart);
    const SLookAheadOffset atEnd = At(afterSecond.MdOffset + 126, afterSecond.AfOffset + 126, kStart);

    // Results of GetNextLink: 0 is a link, 1 the end of the metadata file, 2 an end-of-file tag,
    // which is reported only when stopping there was asked for.
    struct Step {
        int result;
        const SILinkHdrWithTagHdr* link;
        SLookAheadOffset after;
    };
    // Both runs cover the same file. Without the stop, the second link comes one call earlier, its
    // position still counting the 146 bytes of the tag passed over. The spare fourth call shows
    // that asking again at the end gives 1 and moves nothing.
    struct Case {
        bool stopAtEof;
        std::vector<Step> steps;
    } cases[] = {
        {true, {{0, &first, afterFirst}, {2, nullptr, afterEof}, {0, &second, afterSecond}, {1, nullptr, atEnd}}},
        {false, {{0, &first, afterFirst}, {0, &second, afterSecond}, {1, nullptr, atEnd}, {1, nullptr, atEnd}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stopAtEof ? "stop at end of file" : "read through");
        CLinkReader r(Params(), nullptr, false);
        ASSERT_EQ(0, r.Open("meta", kStart, kStart + 100000));
        r.SetStopAtEof(c.stopAtEof);
        EXPECT_EQ(At(kHdr, kStart), r.GetOffset());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i + 1));
            SILinkHdr* link = reinterpret_cast<SILinkHdr*>(&r);  // must be replaced
            EXPECT_EQ(c.steps[i].result, r.GetNextLink(link));
            if (c.steps[i].link != nullptr) {
                EXPECT_TRUE(SameLink(link, *c.steps[i].link));
                // The pointer leads to the reader's own current record, not to a copy.
                EXPECT_EQ(r.GetCurLink(), link);
            } else {
                EXPECT_EQ(nullptr, link);
            }
            EXPECT_EQ(c.steps[i].after, r.GetOffset());
            EXPECT_EQ(kStart, r.GetFsHdrOffset());
        }
    }
    EXPECT_EQ(0u, log.lines().size()) << "the end of the file is no failure";
}

// ---------------------------------------------------------------------------------
// Damaged files

TEST_F(LinkReaderTest, DamagedMetadataFilesFailWithTheirErrorNumbers) {
    constexpr uint64_t kHdr = 32768;
    const SILinkHdrWithTagHdr good = LinkUnit(1, 900, 1, true);
    SILinkHdrWithTagHdr flipped = LinkUnit(2, 900, 1, true);
    // The bit is flipped after the CRC was computed and stored, so the two no longer agree.
    flipped.Link.Primary.Signature[5] ^= 0x40;
    std::string badMagic = TagBytes(PL_DATA, 10);
    badMagic[6] = '2';

    // Each tail starts at 33072, behind the good link. The CRC message names 33376, the end of the
    // 304-byte bad unit, because the data has been read by then. A link's data must be exactly 208
    // bytes: 304 and 100 are refused although all announced bytes are present, and 65537 is one
    // over the 64 KiB limit, which has its own message.
    struct Case {
        const char* name;
        std::string tail;   // what follows the good link
        bool crc;
        int error;
        const char* line;
    } cases[] = {
        {"bad magic", badMagic, false, 30017, "CLinkReader::ReadTagHeader: Error while checking the tag magic. 'TAGHD02'"},
        {"short tag header", TagBytes(PL_DATA, 10).substr(0, 40), false, 1204,
         "CLinkReader::ReadTagHeader: Incomplete chunk metadata. Expected [96] bytes, Read [40] bytes"},
        {"link CRC", Bytes(flipped), true, 30074, "ReadLinkData: CRC mismatch in metadata file [meta] at offset [33376]."},
        {"link over 64 KiB", LinkTagOfSize(65537, 65537), false, 1204,
         "ReadLinkData: Tag data size [65537] exceeding  64k in metadata file [meta]"},
        {"link of a unit's size", LinkTagOfSize(304, 304), false, 1204, "ReadLinkData: Link data size [304] is not [208]"},
        {"link data too short for a record", LinkTagOfSize(100, 100), false, 1204,
         "ReadLinkData: Link data size [100] is not [208]"},
        {"link data cut off", LinkTagOfSize(208, 100), false, 1204,
         "ReadLinkData: Cannot read the link header from the metadata file [meta]. Expected [208] Read [100] bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The good link comes first so that the reader has a position and a link record that the
        // failure could spoil.
        WriteMeta("meta", kHdr, Bytes(good) + c.tail);
        CLinkReader r(Params(), nullptr, c.crc);
        ASSERT_EQ(0, r.Open("meta", 0, 1u << 30));
        SILinkHdr* link = nullptr;
        ASSERT_EQ(0, r.GetNextLink(link));
        ASSERT_TRUE(SameLink(link, good));
        // Md 33072 and Af 996, the good link standing for 900 + 96 bytes.
        const SLookAheadOffset before = r.GetOffset();
        log.clear();
        // A non-null start value shows that the failing call itself sets the pointer to null.
        link = reinterpret_cast<SILinkHdr*>(&r);
        EXPECT_EQ(-1, r.GetNextLink(link));
        EXPECT_EQ(nullptr, link);
        EXPECT_EQ(c.error, r.GetLastMMErrorCode());
        EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains("CLinkReader::GetNextLinkPO: Cannot "));
        // The failed tag moved neither the position nor the link record.
        EXPECT_EQ(before, r.GetOffset());
        EXPECT_TRUE(SameLink(r.GetCurLink(), good));
    }
}

TEST_F(LinkReaderTest, AnIntactLinkPassesTheCrcCheck) {
    // The CRC has to be asked for twice: LinkUnit's last argument stores it in the unit, the
    // reader's last argument has it checked.
    const SILinkHdrWithTagHdr a = LinkUnit(1, 900, 1, true);
    const SILinkHdrWithTagHdr b = LinkUnit(2, 50, 4, true);
    WriteMeta("meta", 32768, Bytes(a) + TagBytes(PL_DATA, 20) + Bytes(b));
    CLinkReader r(Params(), nullptr, true);
    ASSERT_EQ(0, r.Open("meta", 0, 1u << 30));
    SILinkHdr* link = nullptr;
    ASSERT_EQ(0, r.GetNextLink(link));
    EXPECT_TRUE(SameLink(link, a));
    ASSERT_EQ(0, r.GetNextLink(link));
    EXPECT_TRUE(SameLink(link, b));
    EXPECT_EQ(1, r.GetNextLink(link));
}

TEST_F(LinkReaderTest, FileFailuresGiveTheMediaManagerNumber) {
    {
        CLinkReader r(Params(), nullptr, false);
        EXPECT_EQ(-1, r.Open("missing", 0, 100));
        EXPECT_EQ(993, r.GetLastMMErrorCode());
        EXPECT_TRUE(log.contains("CLinkReader::Open: Cannot open metadata file [missing] for reading, error="));
    }
    WriteMeta("meta", 32768, Bytes(LinkUnit(1, 900, 1)));
    vh::fs::FsFault fault;
    // Only reads fail, so the file still opens and the error comes from the first probe. The
    // offset in the message is hexadecimal: 00008000 is 32768.
    fault.op = vh::fs::FsOp::Read;
    fault.pathPart = "meta";
    fault.times = -1;
    vh::fs::InjectFault(fault);
    CLinkReader r(Params(), nullptr, false);
    EXPECT_EQ(-1, r.Open("meta", 0, 100));
    EXPECT_EQ(979, r.GetLastMMErrorCode());
    EXPECT_TRUE(log.contains("CLinkReader::Open: Failed to read tag header from offset [00008000], error="));
}

// ---------------------------------------------------------------------------------
// Seeking

class LinkReaderSeekTest : public LinkReaderTest {
protected:
    static constexpr uint64_t kHdr = 32768;
    static constexpr uint64_t kStart = 5000;
    // Far behind the last tag, which ends at 12484, so a seek past the tags still passes the range
    // check and fails in the scan instead.
    static constexpr uint64_t kEnd = 900000;

    // File header (1000 bytes), link (stands for 5288), data (296), file header (200),
    // link (700): each tag's position in the file and in the archive file.
    void SetUp() override {
        LinkReaderTest::SetUp();
        units = {LinkUnit(1, 5000, 3), LinkUnit(2, 700, 0)};
        const std::string tags[] = {TagBytes(PL_FS_HDR, 904), Bytes(units[0]), TagBytes(PL_DATA, 200),
                                    TagBytes(PL_FS_HDR, 104), Bytes(units[1])};
        // In step with `tags`: a plain tag stands for its own size, header included, a link for
        // its object's data and 96 bytes per tag header (5000 + 3 x 96 = 5288). Changing one array
        // means changing the other.
        const uint64_t stands[] = {1000, 5288, 296, 200, 700};
        std::string body;
        uint64_t md = kHdr;
        uint64_t af = kStart;
        // The positions come out as Md/Af 32768/5000, 33768/6000, 34072/11288, 34368/11584 and
        // 34568/11784, with the end at 34872/12484.
        for (size_t i = 0; i < 5; ++i) {
            pos.push_back(At(md, af));
            md += tags[i].size();
            af += stands[i];
            body += tags[i];
        }
        end = At(md, af);
        WriteMeta("meta", kHdr, body);
    }

    std::vector<SILinkHdrWithTagHdr> units;
    std::vector<SLookAheadOffset> pos;   // Md and Af of each tag
    SLookAheadOffset end;
};

TEST_F(LinkReaderSeekTest, SeeksByEachPathAndRefusesWhatItCannotReach) {
    const uint64_t fh2 = pos[3].AfOffset;
    // With a metadata offset the reader goes straight there and takes over all three coordinates.
    // Without one it walks the tags until the archive offset matches, so Fs names the last file
    // header passed: a scan to the header at 11584 stops in front of it and still reports 5000. A
    // target inside a tag is overshot: 6096 lies between 6000 and 11288. The range includes its
    // start and excludes its end.
    struct Case {
        const char* name;
        int readFirst;               // links read before the seek
        SLookAheadOffset wanted;
        int result;
        SLookAheadOffset after;      // position after the seek (when it succeeds)
        int nextLink;                // index of the link GetNextLink gives next, -1 none
        const char* line;            // a line the seek logs
        int error = 0;               // the error number a failed seek leaves
    } cases[] = {
        {"direct by metadata offset", 0, At(pos[4].MdOffset, pos[4].AfOffset, fh2), 0,
         At(pos[4].MdOffset, pos[4].AfOffset, fh2), 1, nullptr},
        {"scan forward to a tag", 0, At(SLookAheadOffset::kUnset, pos[2].AfOffset), 0,
         At(pos[2].MdOffset, pos[2].AfOffset, kStart), 1, nullptr},
        {"scan forward without an index for a file header", 1, At(SLookAheadOffset::kUnset, fh2, fh2), 0,
         At(pos[3].MdOffset, fh2, kStart), 1, nullptr},
        {"scan back: rewinds to the first tag", 2, At(SLookAheadOffset::kUnset, pos[1].AfOffset), 0,
         At(pos[1].MdOffset, pos[1].AfOffset, kStart), 0, nullptr},
        {"back to the chunk's start", 2, At(SLookAheadOffset::kUnset, kStart), 0, At(kHdr, kStart), 0, nullptr},
        {"into a tag's data", 0, At(SLookAheadOffset::kUnset, pos[1].AfOffset + 96), -1, {}, -1,
         "Seek: Failed to seek to Af offset [6096]. Cur Af offset [11288]", CLinkReader::LINK_READER_ERR_DAMAGED},
        {"past the last tag", 0, At(SLookAheadOffset::kUnset, end.AfOffset + 10), -1, {}, -1,
         "Seek: Cannot read tag header from the metadata file [meta], error [0]", CLinkReader::LINK_READER_ERR_DAMAGED},
        {"at the chunk's end", 0, At(pos[1].MdOffset, kEnd), -1, {}, -1,
         "Assertion failed: Offset.AfOffset >= m_StartOffset && Offset.AfOffset < m_EndOffset", MM_ERR_INVALID_ARGUMENT},
        {"before the chunk's start", 0, At(pos[1].MdOffset, kStart - 1), -1, {}, -1,
         "Assertion failed: Offset.AfOffset >= m_StartOffset && Offset.AfOffset < m_EndOffset", MM_ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLinkReader r(Params(), nullptr, false);
        ASSERT_EQ(0, r.Open("meta", kStart, kEnd));
        SILinkHdr* link = nullptr;
        // Reading first puts the reader behind the target: at 11288 after one link, at 12484 after
        // two. Two reads therefore turn the later seek into one that goes back.
        for (int i = 0; i < c.readFirst; ++i) ASSERT_EQ(0, r.GetNextLink(link));
        log.clear();
        EXPECT_EQ(c.result, r.Seek(c.wanted));
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
        }
        if (c.result != 0) {
            // A failed seek always says why, never with an earlier call's number or none.
            EXPECT_EQ(c.error, r.GetLastMMErrorCode());
            continue;
        }
        EXPECT_EQ(c.after, r.GetOffset());
        ASSERT_EQ(0, r.GetNextLink(link));
        EXPECT_TRUE(SameLink(link, units[static_cast<size_t>(c.nextLink)]));
    }
}

TEST_F(LinkReaderSeekTest, TheOffsetAlreadyReachedCostsNoFileAccess) {
    CLinkReader r(Params(), nullptr, false);
    ASSERT_EQ(0, r.Open("meta", kStart, kEnd));
    SILinkHdr* link = nullptr;
    ASSERT_EQ(0, r.GetNextLink(link));
    const SLookAheadOffset here = r.GetOffset();
    vh::fs::FsFault fault;
    fault.pathPart = "meta";
    fault.times = -1;
    vh::fs::InjectFault(fault);
    // The metadata offset is deliberately that of another tag. The matching archive offset alone
    // ends the seek, and the position keeps its own Md of 34072.
    EXPECT_EQ(0, r.Seek(At(pos[0].MdOffset, here.AfOffset)));
    EXPECT_EQ(here, r.GetOffset());
}

TEST_F(LinkReaderSeekTest, AScanBackToTheStartReadsNoTag) {
    CLinkReader r(Params(), nullptr, false);
    ASSERT_EQ(0, r.Open("meta", kStart, kEnd));
    SILinkHdr* link = nullptr;
    ASSERT_EQ(0, r.GetNextLink(link));
    const CPtr<CAvgRateCounter> reads = Counter("MdRead");
    const CPtr<CAvgRateCounter> seeks = Counter("MdSeek");
    ASSERT_TRUE(reads && seeks);
    // Differences are compared because Open and GetNextLink have already counted on the same
    // counters. The rewind lands on the wanted offset, so the walk ends before its first read.
    const uint64_t readsBefore = reads->Samples();
    const uint64_t seeksBefore = seeks->Samples();
    EXPECT_EQ(0, r.Seek(At(SLookAheadOffset::kUnset, kStart)));
    EXPECT_EQ(readsBefore, reads->Samples());
    EXPECT_EQ(seeksBefore + 1, seeks->Samples()) << "one rewind";
    EXPECT_EQ(At(kHdr, kStart), r.GetOffset());
}

TEST_F(LinkReaderSeekTest, ARangeEndingAtZeroRefusesEverySeek) {
    CLinkReader r(Params(), nullptr, false);
    // Open accepts the empty range; the refusal comes only with Seek, as a counted and logged
    // assertion that does not end the process.
    ASSERT_EQ(0, r.Open("meta", 0, 0));
    const uint64_t failures = vh::base::TlAssertFailureCount();
    EXPECT_EQ(-1, r.Seek(At(pos[1].MdOffset, 0)));
    EXPECT_GT(vh::base::TlAssertFailureCount(), failures);
    EXPECT_TRUE(log.contains("Assertion failed: m_EndOffset != 0"));
}

TEST_F(LinkReaderSeekTest, TracesNameTheSeekPathAtLevelThree) {
    CLinkReader r(Params(), nullptr, false);
    ASSERT_EQ(0, r.Open("meta", kStart, kEnd));
    // pos[4] and pos[1] both carry a metadata offset, so either seek goes direct, the second one
    // backwards. Fs is unset in both and shows as -1 in the trace.
    ASSERT_EQ(0, r.Seek(pos[4]));
    EXPECT_FALSE(log.contains("SEEKED"));
    g_nLookAheadDebugLvl = 3;
    ASSERT_EQ(0, r.Seek(pos[1]));
    EXPECT_TRUE(log.contains("Seek: Linker reader SEEKED to offset [Af:6000, Md:33768, Fs:-1]. Line=1031"))
        << ::testing::PrintToString(log.lines());
    // Below level 1 not even failures are written.
    g_nLookAheadDebugLvl = 0;
    log.clear();
    // 6001 lies inside the first link's span, so the scan must fail; the level decides only what
    // is written, not the result.
    EXPECT_EQ(-1, r.Seek(At(SLookAheadOffset::kUnset, pos[1].AfOffset + 1)));
    EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------------------------
// A second chunk on the same reader

TEST_F(LinkReaderTest, ReopenedOnASecondChunkItsPositionsAreThatChunksOwn) {
    const SILinkHdrWithTagHdr a1 = LinkUnit(11, 3000, 2), a2 = LinkUnit(12, 400, 1);
    const SILinkHdrWithTagHdr b1 = LinkUnit(21, 100, 0), b2 = LinkUnit(22, 800, 5);
    WriteMeta("metaA", 65536, TagBytes(PL_FS_HDR, 500) + Bytes(a1) + TagBytes(PL_DATA, 3000) + Bytes(a2));
    // The second chunk has a tag header at the first probe size too: the reader keeps the
    // chunk header size it found and does not probe again.
    WriteMeta("metaB", 32768, TagBytes(PL_DATA, 32768 - 96) + Bytes(b1) + TagBytes(PL_FS_HDR, 100) + Bytes(b2));

    CLinkReader r(Params(), nullptr, false);
    ASSERT_EQ(0, r.Open("metaA", 0, 100000));
    SILinkHdr* link = nullptr;
    ASSERT_EQ(0, r.GetNextLink(link));
    ASSERT_EQ(0, r.GetNextLink(link));
    ASSERT_EQ(1, r.GetNextLink(link));
    // Md 69836 and Af 7380: the links count as 3192 and 496 bytes in the archive file but 304 each
    // in the metadata.
    EXPECT_EQ(At(65536 + 596 + 304 + 3096 + 304, 596 + 3192 + 3096 + 496, 0), r.GetOffset());

    constexpr uint64_t kStartB = 200000;
    // Opened without a Close in between. Position and file header offset must start afresh, while
    // the chunk header size is kept: probing would have stopped at 32768, where a data tag fills
    // the space up to 65536.
    ASSERT_EQ(0, r.Open("metaB", kStartB, kStartB + 100000));
    EXPECT_EQ(65536u, r.GetChunkHeaderSize());
    EXPECT_EQ("metaB", r.GetPath());
    EXPECT_EQ(At(65536, kStartB), r.GetOffset());
    ASSERT_EQ(0, r.GetNextLink(link));
    EXPECT_TRUE(SameLink(link, b1));
    EXPECT_EQ(At(65536 + 304, kStartB + 100), r.GetOffset());
    // A scanning seek counts from this chunk's start, forward and back.
    ASSERT_EQ(0, r.Seek(At(SLookAheadOffset::kUnset, kStartB + 100 + 196)));
    ASSERT_EQ(0, r.GetNextLink(link));
    EXPECT_TRUE(SameLink(link, b2));
    EXPECT_EQ(kStartB + 100, r.GetFsHdrOffset());
    ASSERT_EQ(0, r.Seek(At(SLookAheadOffset::kUnset, kStartB)));
    ASSERT_EQ(0, r.GetNextLink(link));
    EXPECT_TRUE(SameLink(link, b1));
    EXPECT_EQ(0, r.Close());
    // Closing a reader that is already closed succeeds as well.
    EXPECT_EQ(0, r.Close());
}

// ---------------------------------------------------------------------------------
// Looking for the next tag header in damaged bytes

TEST_F(LinkReaderTest, ScanFindsTheNextTagHeaderBehindJunk) {
    const SILinkHdrWithTagHdr unit = LinkUnit(1, 10, 1);
    // Two near misses precede the real header: a magic broken off after six bytes, and a complete
    // "TAGHD01" followed by the unit's 'T' instead of a zero. The scan has to take up the match
    // again at that 'T', at 32768 + 96 + 6 + 777 + 7 = 33654.
    WriteMeta("meta", 32768, TagBytes(PL_DATA, 0) + "TAGHD0" + std::string(777, 'j') + "TAGHD01" + Bytes(unit));
    CLinkReader r(Params(), nullptr, false);
    ASSERT_EQ(0, r.Open("meta", 0, 100000));
    const SLookAheadOffset start = r.GetOffset();
    // Moves the file behind the first tag's header. That tag has no data, so the scan begins right
    // at the junk.
    ASSERT_EQ(0, r.ReadTagHeader());
    EXPECT_EQ(0, r.ScanForNextTagHdr());
    EXPECT_TRUE(log.contains("CLinkReader::ScanForNextTagHdr: Found next tag header within metadata file [meta] at offset "
                             "[33654]"));
    EXPECT_EQ(start, r.GetOffset()) << "the position record is the caller's";
    // The scan leaves the file at the header it found, so header and link data can be read next,
    // in this order.
    ASSERT_EQ(0, r.ReadTagHeader());
    ASSERT_EQ(0, r.ReadLinkData());
    EXPECT_TRUE(SameLink(r.GetCurLink(), unit));
    // Behind the last link there is nothing left to find, and that is reported as 1, the end, not
    // as a failure.
    EXPECT_EQ(1, r.ScanForNextTagHdr());
}

}  // namespace
