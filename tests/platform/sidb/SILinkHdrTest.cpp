// The link unit against byte vectors written by hand from the layout, the converters,
// the size rules and the writer's validity rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/SIDB/SILinkHdr.h"

namespace {

// Takes the digits in pairs, so 0A0B gives the two bytes 10 and 11. The test i + 1 < size drops an
// odd last digit and also holds for an empty string, where size - 1 would wrap.
std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Two digits make one byte, so zeros(4) is eight characters.
std::string zeros(size_t bytes) { return std::string(bytes * 2, '0'); }

// Tag header of the unit, with the four CRC bytes at offset 84 given.
std::string tagHex(const std::string& crc) {
    // The pieces must add up to 96 bytes, because the link record is appended straight after them:
    // 8 + 24 + 12 + 4 + 32 + 4 brings the CRC to offset 84, and 4 + 8 more end the header at 96.
    return "5441474844303100"                          // "TAGHD01" and NUL
           + zeros(24)                                 // chunk id, sequence, cipher parameter
           + "0000008D" + "000000D0" + "00000000"      // PL_DM_SI_LINK, 208 bytes, stored size 0
           + "0A0B0C0D"                                // archive file
           + zeros(32)                                 // 48..79
           + zeros(4) + crc + zeros(8);                // CRC at 84, the other reserved words zero
}

// The link record with a distinct value in every field.
const std::string kLinkHex =
    std::string("00000001") + "00000102"               // version, engine
    // primary record, at +104 in the unit
    + "01020304" + "00000045" + "00000A01" + "5F000001"
    + "C0C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"
    + "00000B02" + "0A0B0C0D" + "00000007" + "00000001" + "00000003" + "00012345"
    + "3000000000000101" + "0000000000011111" + "0000000000C0FFEE" + "0000001122334455"
    + "0000000200000400" + "00000000DEADBEEF"
    // secondary record, at +256 in the unit
    + "21222324" + "25262728" + "0A0B0C0E" + "0000002A"
    + "0000000000005151" + "3000000000000101" + "0000001122335555" + "0000000300000800";

// Holds the same values as kLinkHex, but in host order, so a change to one needs the same change
// in the other. The secondary's PrimaryId repeats the primary's Id because CheckLinkRecords
// refuses a pair that differs.
void fillRecords(CPrimaryRecord& p, CSecondaryRecord& s) {
    p.Reserved0 = 0x01020304;
    p.Flags = 0x45;
    p.Vol = 0xA01;
    p.BackupTime = 0x5F000001;
    // Runs from 0xC0 to 0xC0 + 63 = 0xFF, which just fits a byte without wrapping.
    for (int i = 0; i < 64; ++i) p.Signature[i] = static_cast<unsigned char>(0xC0 + i);
    p.MountPathId = 0xB02;
    p.AFileId = 0x0A0B0C0D;
    p.Object = 7;
    p.Reserved92 = 1;
    p.TagHdrs = 3;
    p.LogicalSize = 0x12345;
    p.Id = 0x3000000000000101ull;
    p.Size = 0x11111;
    p.ChunkId = 0xC0FFEE;
    p.AFileOffset = 0x1122334455ull;
    p.ObjectOffset = 0x200000400ull;
    p.MetaOffset = 0xDEADBEEF;
    s.Word0 = 0x21222324;
    s.Word1 = 0x25262728;
    s.AFileId = 0x0A0B0C0E;
    s.Word3 = 0x2A;
    s.SecondaryId = 0x5151;
    s.PrimaryId = 0x3000000000000101ull;
    s.AFileOffset = 0x1122335555ull;
    s.ObjectOffset = 0x300000800ull;
}

// Copies the object as it lies in memory, so a comparison of the result covers field order, byte
// order and any padding as well as the values.
std::vector<unsigned char> bytesOf(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}

TEST(SILinkHdrTest, BuiltUnitMatchesHandWrittenBytes) {
    CPrimaryRecord p;
    CSecondaryRecord s;
    fillRecords(p, s);
    // CRC-32 of the 208 link bytes, big-endian.
    for (bool crc : {false, true}) {
        SCOPED_TRACE(crc ? "with tag CRC" : "without tag CRC");
        SILinkHdrWithTagHdr unit;
        // The archive file number goes into the tag header at offset 44 and the engine into the
        // second word of the link. Without the CRC flag the four bytes at 84 stay zero and the
        // rest of the unit is the same.
        ASSERT_EQ(LinkFault::None, BuildLinkUnit(&unit, 0x0A0B0C0D, 0x102, p, s, crc));
        EXPECT_EQ(fromHex(tagHex(crc ? "9EA579B3" : "00000000") + kLinkHex), bytesOf(&unit, sizeof(unit)));
    }
}

TEST(SILinkHdrTest, ParsingTheHandWrittenUnitGivesTheRecords) {
    CPrimaryRecord p;
    CSecondaryRecord s;
    fillRecords(p, s);
    std::vector<unsigned char> unit = fromHex(tagHex("9EA579B3") + kLinkHex);
    SILinkHdr link;
    ASSERT_EQ(0, ParseLinkUnit(unit.data(), unit.size(), &link));
    EXPECT_EQ(0x102u, link.EngineId);
    // The parser hands out host order, so its records equal those of fillRecords byte for byte.
    EXPECT_EQ(0, std::memcmp(&p, &link.Primary, sizeof(p)));
    EXPECT_EQ(0, std::memcmp(&s, &link.Secondary, sizeof(s)));

    // Refusals: version 2, a short unit, another buffer type, a bad magic.
    struct Case { const char* what; size_t offset; unsigned char value; size_t len; int want; };
    // Numbers in the unit are big-endian, so the last byte of a word is its low one: 96 + 3 turns
    // version 1 into 2, and 39 turns size 0xD0 into 0xD1. The "short" row writes the T that is
    // already there, leaving the length of 303 as its only fault. The CRC is not recomputed after
    // the version change, and the answer is still -2.
    const Case cases[] = {
        {"version 2", 96 + 3, 2, 304, -2},
        {"short", 0, 'T', 303, -1},
        {"buffer type", 35, 0x8E, 304, -1},
        {"buffer size", 39, 0xD1, 304, -1},
        {"magic", 6, '2', 304, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> bad = unit;
        bad[c.offset] = c.value;
        EXPECT_EQ(c.want, ParseLinkUnit(bad.data(), c.len, &link));
    }
    // The version 2 unit was refused with -2 but still written to the link. The four refusals with
    // -1 came later and left it alone, or the version would be 1 again.
    EXPECT_EQ(2u, link.Version);
}

TEST(SILinkHdrTest, ConvertersAreTheirOwnInverseAndLeaveSignatures) {
    const std::vector<unsigned char> stored = fromHex(kLinkHex);
    SILinkHdr link;
    std::memcpy(static_cast<void*>(&link), stored.data(), sizeof(link));
    ConvertByteOrder(&link);
    EXPECT_EQ(0x3000000000000101ull, link.Primary.Id);
    // The signature starts at 24: 8 bytes of version and engine, then four 4-byte words of the
    // primary. It is a byte string, so swapping it would break comparisons with stored signatures.
    EXPECT_EQ(0, std::memcmp(link.Primary.Signature, stored.data() + 24, 64));
    ConvertByteOrder(&link);
    EXPECT_EQ(stored, bytesOf(&link, sizeof(link)));

    // Starts again from network order, which the second conversion above has just restored. Only
    // the secondary, at 8 + 152 = 160, must keep its stored bytes.
    ConvertByteOrderExcludeSecondary(&link);
    EXPECT_EQ(0x102u, link.EngineId);
    EXPECT_EQ(0, std::memcmp(&link.Secondary, stored.data() + 160, 48));
    EXPECT_EQ(0, std::memcmp(link.Primary.Signature, stored.data() + 24, 64));
    ConvertByteOrderExcludeSecondary(&link);
    EXPECT_EQ(stored, bytesOf(&link, sizeof(link)));

    CPrimaryRecord p;
    CSecondaryRecord s;
    fillRecords(p, s);
    CPrimaryRecord p2 = p;
    ConvertByteOrder(&p2);
    EXPECT_EQ(0, std::memcmp(p2.Signature, p.Signature, 64));
    ConvertToHostByteOrder(&p2);
    EXPECT_EQ(0, std::memcmp(&p2, &p, sizeof(p)));
    CSecondaryRecord s2 = s;
    ConvertByteOrder(&s2);
    // Shows a swap across all eight bytes on a little-endian host: the low bytes 51 51 become the
    // high ones. Two separate 32-bit swaps would leave them in the low half.
    EXPECT_EQ(0x5151000000000000ull, s2.SecondaryId);
    ConvertToHostByteOrder(&s2);
    EXPECT_EQ(0, std::memcmp(&s2, &s, sizeof(s)));

    SPlSignatureBuffer sig;
    sig.SigType = 5;
    sig.DataSize = 0x0102030405060708ull;
    sig.Signature[0] = 0xAB;
    ConvertByteOrder(&sig);
    // Compares the 24 bytes before the signature and its first two bytes. SigType and DataSize are
    // swapped within their own widths, while AB stays first.
    EXPECT_EQ(fromHex("00000000" "00000005" "00000000" "00000000" "0102030405060708" "AB00"), bytesOf(&sig, 26));
}

TEST(SILinkHdrTest, FreshRecordsHoldVersionAndEngineOnly) {
    SILinkHdr link;
    // Host order: 1 in each of the first two words, 0 everywhere else.
    std::vector<unsigned char> want(208, 0);
    const uint32_t one = 1;
    std::memcpy(&want[0], &one, 4);
    std::memcpy(&want[4], &one, 4);
    // The vector has 208 bytes, so this also pins the size of the record, and a member left unset
    // by the constructor could show up here.
    EXPECT_EQ(want, bytesOf(&link, sizeof(link)));
    ReadPrimary rp(77ull, 480);
    EXPECT_EQ(77ull, rp.PrimaryId);
    EXPECT_EQ(480, rp.Size);
}

// Builds a network-order link from Size, TagHdrs and LogicalSize.
SILinkHdr nboLink(uint64_t size, uint32_t tags, uint32_t logical) {
    SILinkHdr l;
    l.Primary.Size = size;
    l.Primary.TagHdrs = tags;
    l.Primary.LogicalSize = logical;
    // The fields are set in host order first and the whole link is swapped once, so the fields not
    // given here are in network order too.
    ConvertByteOrder(&l);
    return l;
}

TEST(SILinkHdrTest, SizeRules) {
    struct Case { uint64_t size; uint32_t tags, logical; uint64_t physical, logicalSize; bool compressed; };
    // Physical size is Size plus 96 bytes for each tag header: 1000 + 2 * 96 = 1192. Logical size
    // is the larger of LogicalSize and Size, so 999 gives 1000 and 1001 stays 1001. The link
    // counts as compressed unless LogicalSize is above Size.
    const Case cases[] = {
        {1000, 0, 0, 1000, 1000, true},
        {0, 3, 0, 288, 0, true},
        {1000, 2, 1000, 1192, 1000, true},                    // equal: counted as compressed
        {1000, 2, 1001, 1192, 1001, false},                   // one above Size
        {1000, 2, 999, 1192, 1000, true},
        {5, 0xFFFFFFFF, 0, 5 + 96ull * 0xFFFFFFFFull, 5, true},  // the count is widened
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SILinkHdr n = nboLink(c.size, c.tags, c.logical);
        EXPECT_EQ(c.physical, GetLinkedDataPhysicalSizeNBO(&n));
        EXPECT_EQ(c.physical, GetLinkedDataPhysicalSizeNBO(n.Primary));
        EXPECT_EQ(c.logicalSize, GetLinkedDataLogicalSizeNBO(&n));
        EXPECT_EQ(c.size, GetLinkedDataCompressedLogicalSizeNBO(&n));
        EXPECT_EQ(c.compressed, IsLinkedDataCompressedNBO(&n));
        // Swaps the same link back to host order for the HBO functions, so the NBO checks have to
        // come before this line.
        ConvertByteOrder(&n);
        EXPECT_EQ(c.physical, GetLinkedDataPhysicalSizeHBO(&n));
        EXPECT_EQ(c.physical, GetLinkedDataPhysicalSizeHBO(n.Primary));
    }
    EXPECT_EQ(0xFFFFFFFEu, LinkLogicalSizeField(0xFFFFFFFEull));
    // 0xFFFFFFFE is the largest length the field keeps. From 0xFFFFFFFF on it holds 0, and by the
    // size rules above such a link then reports its Size as the logical size.
    EXPECT_EQ(0u, LinkLogicalSizeField(0xFFFFFFFFull));
    EXPECT_EQ(0u, LinkLogicalSizeField(0x100000000ull));
}

TEST(SILinkHdrTest, ValidityRulesInOrder) {
    struct Case {
        const char* what;
        uint64_t objectOffset, size, secPrimary;
        uint32_t engine;
        LinkFault want;
        uint32_t tags;
    };
    // The high 32 bits of the object offset are the container and the low 32 the offset in it;
    // 0x4000, 0x40000000 and 2 MiB are the last values accepted. Some rows break several rules to
    // fix which one is reported: the zero offset row also has a size, a primary and an engine that
    // would be refused, and "other primary" also has engine 0.
    const Case cases[] = {
        {"limits themselves", 0x0000400040000000ull, 0x200000, 9, 1, LinkFault::None, 0x10000},
        {"zero offset", 0, 0x200001, 8, 0, LinkFault::ZeroObjectOffset, 0xFFFFFFFF},
        {"container 0x4001", 0x0000400100000000ull, 1, 9, 1, LinkFault::ContainerOutOfRange, 1},
        {"offset 0x40000001", 0x0000000140000001ull, 1, 9, 1, LinkFault::OffsetOutOfRange, 1},
        {"2 MiB + 1", 0x100000000ull, 0x200001, 8, 1, LinkFault::SizeTooLarge, 0x10001},
        {"near 2 GiB", 0x100000000ull, 0x7FFF0000, 9, 1, LinkFault::SizeTooLarge, 1},
        // The tag count is no rule of a link: an object holds what its dedup block takes.
        {"0x10001 tags", 0x100000000ull, 0x200000, 8, 1, LinkFault::PrimaryIdMismatch, 0x10001},
        {"all tags there are", 0x100000000ull, 1, 8, 1, LinkFault::PrimaryIdMismatch, 0xFFFFFFFF},
        {"valid in all tags there are", 0x100000000ull, 0x200000, 9, 1, LinkFault::None, 0xFFFFFFFF},
        {"other primary", 0x100000000ull, 1, 8, 0, LinkFault::PrimaryIdMismatch, 1},
        {"engine 0", 0x100000000ull, 1, 9, 0, LinkFault::NoEngine, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPrimaryRecord p;
        CSecondaryRecord s;
        // The primary's id is 9 in each row, so a secPrimary of 9 matches and 8 does not.
        p.Id = 9;
        p.ObjectOffset = c.objectOffset;
        p.Size = c.size;
        p.TagHdrs = c.tags;
        s.PrimaryId = c.secPrimary;
        EXPECT_EQ(c.want, CheckLinkRecords(p, s, c.engine));
        SILinkHdrWithTagHdr unit;
        // The builder must give the same verdict as the check alone, so a caller can rely on
        // either.
        EXPECT_EQ(c.want, BuildLinkUnit(&unit, 1, c.engine, p, s, true));
        if (c.want != LinkFault::None) {
            // A refused unit is zero throughout, including the version and engine words that a
            // fresh SILinkHdr sets to 1, so no half-built link is left in the buffer.
            EXPECT_EQ(std::vector<unsigned char>(304, 0), bytesOf(&unit, sizeof(unit)));
        }
    }
}

}  // namespace
