// Reading compaction maps out of containers: from an open file (the position is kept
// whatever happens), from a read slot (only read, never changed), and the one-offset
// translation for outside tools.
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "tests/support/SFileFormatHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vh {
namespace test {
namespace {

// The container of the worked example: 1,000 bytes with (200, 100) cut out.
std::string Compacted(CSFileCompactionMap* mapOut = nullptr) {
    // The 128-byte container header plus these 872 bytes make the 1,000 logical bytes, so logical
    // offsets below 128 lie in the header.
    std::string data;
    for (int i = 0; i < 872; ++i) data += static_cast<char>('A' + i % 26);
    CSFileCompactionMap map;
    // The result is 1,076 bytes: container header 0-127, map header 128-255, two 24-byte entries
    // at 256-303, logical bytes 128-199 at 304-375 and 300-999 at 376-1075. The tests below patch
    // and cut this layout by absolute offset: the map's size is at 140 and its count at 144.
    std::string c = CompactContainer(SFileHeaderBytes(1) + data, map, {SSFileRange(200, 100)});
    if (mapOut != nullptr) *mapOut = map;
    return c;
}

// `bytes` with the 32-bit big-endian `value` at `at`.
std::string With32(std::string bytes, size_t at, uint32_t value) {
    // The highest byte goes first: 10000 (0x2710) is stored as 00 00 27 10. The index is
    // unchecked, so `at + 3` must lie inside the string.
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(value >> (24 - 8 * k));
    return bytes;
}

// `bit` counts from 0, the lowest, to 7. The string is taken by value, so the caller's good
// container stays intact for the next case.
std::string Flipped(std::string bytes, size_t at, int bit) {
    bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
    return bytes;
}

class CompactionMapRead : public ::testing::Test {
protected:
    // The fault test returns with its last fault still injected, so the reset belongs to the
    // fixture and not to the end of a test body.
    void TearDown() override { vh::fs::ResetAll(); }
    // Writes the bytes under `name` and opens that file read-only; the caller owns the result. A
    // test needing two files at once must give the second another name. The check is EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    std::unique_ptr<CFileInterface> OpenFile(const std::string& bytes, const char* name = "SFILE_CONTAINER_001") {
        WriteBytes(name, bytes);
        std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
        EXPECT_FALSE(f->Open(name, O_RDONLY, 0, 0).IsError());
        return f;
    }
    CFSInitParams params;
};

// Each damaged case starts from the good container and spoils one thing. The size-beyond-the-file
// case sets two fields so that they agree: 0x0AAAAAAA entries of 24 bytes are exactly 0xFFFFFFF0
// bytes, which leaves the file's length as the reason to refuse. With a count of 3 the entries
// need 72 bytes but the size says 48. A version 1 container has no map, and that is success with
// zero entries.
TEST_F(CompactionMapRead, OutcomesAndTheFilePositionKept) {
    const std::string good = Compacted();
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t mmError;  // 0: success
        uint32_t entries;
    } cases[] = {
        {"compacted", good, 0, 2},
        {"version 1", SFileHeaderBytes(1) + std::string(900, 'x'), 0, 0},
        {"wrong container magic", SFileHeaderBytes(2, "NFILHDR") + good.substr(128), 1204, 0},
        {"wrong map magic", Flipped(good, 128, 0), 1204, 0},
        {"count 0", With32(good, 144, 0), 1204, 0},
        {"size 0", With32(good, 140, 0), 1204, 0},
        {"one flipped entry bit", Flipped(good, 256 + 30, 3), 1204, 0},
        {"entries larger than their size", With32(good, 144, 3), 1204, 0},
        {"size beyond the file", With32(With32(good, 140, 0xFFFFFFF0u), 144, 0x0AAAAAAAu), 1204, 0},
        {"file ends in the map header", good.substr(0, 200), 1204, 0},
        {"file ends in the entries", good.substr(0, 290), 1204, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = OpenFile(c.bytes);
        int64_t pos = 0;
        // 5000 is past the end of every file here, the longest being 1,076 bytes, so it cannot be
        // confused with a place where the reader's own reads stopped.
        ASSERT_FALSE(f->Seek(5000, 0, &pos).IsError());
        CSFileCompactionMap map;
        CKoError rc = SFileCompactionMapReader::GetCompactionMap(f.get(), map);
        if (c.mmError == 0) {
            EXPECT_FALSE(rc.IsError()) << rc.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsMM(rc, c.mmError)) << rc.AsString();
        }
        // Failures expect 0 entries: a map that did not pass its checks must not be left half
        // filled.
        EXPECT_EQ(c.entries, map.EntryCount());
        // The path is expected in the map even when the read failed.
        EXPECT_EQ("SFILE_CONTAINER_001", map.GetSFilePath());
        // A seek of 0 from the current position moves nothing and only reports where the file
        // stands.
        ASSERT_FALSE(f->Seek(0, 1, &pos).IsError());
        EXPECT_EQ(5000, pos);
    }
}

TEST_F(CompactionMapRead, CrcMismatchIsLoggedWithBothValues) {
    // Byte 286 is in the second entry (280-303). The map header keeps its old checksum, so size
    // and count still look right and only the CRC can tell.
    auto f = OpenFile(Flipped(Compacted(), 256 + 30, 3));
    base::EvDebugCapture log;
    CSFileCompactionMap map;
    EXPECT_TRUE(FXErrorUtil::IsMM(SFileCompactionMapReader::GetCompactionMap(f.get(), map), 1204));
    EXPECT_TRUE(log.contains("CRC32 mismatch between compaction map and header. CRC32 [")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("uSizeOnMedia [48]."));
}

// The two seek cases differ only in how many matching seeks pass first: with 0 the call that takes
// the position fails, with 1 that one succeeds and the move to the start fails. The short read
// stops at 280, between the two entries, so the header has already arrived whole and the message
// names the 48 entry bytes.
TEST_F(CompactionMapRead, FailedReadsAndSeeksComeBackAsTheirErrors) {
    const std::string good = Compacted();
    struct Case {
        const char* name;
        vh::fs::FsFault fault;
        const char* line;
    } cases[] = {
        {"read of the header", {vh::fs::FsOp::Read, "SFILE", false, 0, 1, vh::fs::FsFaultKind::Fail, EIO, -1, -1},
         "Failed to read header from SFILE."},
        {"short read of the entries", {vh::fs::FsOp::Read, "SFILE", false, 0, 1, vh::fs::FsFaultKind::ShortAt, EIO, 280, -1},
         "Failed to read compaction map from SFILE. SizeOnMedia [48]."},
        {"seek to the start", {vh::fs::FsOp::Seek, "SFILE", false, 1, 1, vh::fs::FsFaultKind::Fail, EIO, -1, -1},
         "Cannot seek to the beginning of SFILE."},
        {"taking the position", {vh::fs::FsOp::Seek, "SFILE", false, 0, 1, vh::fs::FsFaultKind::Fail, EIO, -1, -1},
         "Cannot get cursor position from SFILE."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::fs::ClearFaults();
        auto f = OpenFile(good);
        // Injected only after the file is written and open, so that the setup does not use up the
        // fault; the previous case's fault is cleared at the top of the loop.
        vh::fs::InjectFault(c.fault);
        base::EvDebugCapture log;
        CSFileCompactionMap map;
        EXPECT_TRUE(SFileCompactionMapReader::GetCompactionMap(f.get(), map).IsError());
        EXPECT_TRUE(map.Empty());
        EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    }
}

TEST_F(CompactionMapRead, MissingOrClosedFileIs994) {
    CSFileCompactionMap map;
    EXPECT_TRUE(FXErrorUtil::IsMM(SFileCompactionMapReader::GetCompactionMap(nullptr, map), 994));
    // Created but never opened: a non-null object without an open file must give the same error as
    // a null pointer.
    std::unique_ptr<CFileInterface> closed(CFileInterface::GetFileInterfaceInstance(params));
    EXPECT_TRUE(FXErrorUtil::IsMM(SFileCompactionMapReader::GetCompactionMap(closed.get(), map), 994));
    uint64_t phys = 0;
    EXPECT_TRUE(FXErrorUtil::IsMM(SFileCompactionMapReader::GetCompactedOffset(nullptr, 200, phys), 994));
}

TEST_F(CompactionMapRead, CompactedOffsetOfAnOpenContainer) {
    auto compacted = OpenFile(Compacted());
    auto fresh = OpenFile(SFileHeaderBytes(1) + std::string(900, 'x'), "SFILE_CONTAINER_002");
    // Before the hole an offset moves up by the 176 bytes of map header and entries: 150 becomes
    // 326. After it the 100 removed bytes come off as well: 999 becomes 999 + 176 - 100 = 1075,
    // the last byte of the file. Offset 250 is inside the hole: an error normally, but with the
    // pruner flag it gives 376, where the data after the hole begins. The flag does not help 100,
    // which is in the container header, and 1000 is one past the end.
    struct Case {
        CFileInterface* file;
        uint64_t logical;
        bool pruner;
        uint64_t physical;  // all ones: error 0x306
    } cases[] = {
        {fresh.get(), 700, false, 700},       {compacted.get(), 150, false, 326}, {compacted.get(), 250, false, ~0ull},
        {compacted.get(), 250, true, 376},    {compacted.get(), 999, false, 1075}, {compacted.get(), 1000, false, ~0ull},
        {compacted.get(), 100, true, ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.logical) + (c.pruner ? " pruner" : ""));
        base::EvDebugCapture log;
        uint64_t phys = 0;
        CKoError rc = SFileCompactionMapReader::GetCompactedOffset(c.file, c.logical, c.pruner, phys);
        // Checked for failures too: `phys` starts at 0, so all ones shows that the reader wrote
        // the failure value itself.
        EXPECT_EQ(c.physical, phys);
        if (c.physical == ~0ull) {
            EXPECT_TRUE(FXErrorUtil::IsWin32(rc, 0x306)) << rc.AsString();
            EXPECT_TRUE(log.contains("Invalid logical offset [" + std::to_string(c.logical) + "] encountered. File ["));
            EXPECT_TRUE(log.contains("[Invalid logical offset] Hole no [0]."));
        } else {
            EXPECT_FALSE(rc.IsError()) << rc.AsString();
        }
    }
}

// Holds one slot and the memory it points to, so the head parser can be tested without any file.
class CompactionMapSlot : public ::testing::Test {
protected:
    // A slot that read `read` bytes of `bytes` into a buffer of `bufSize`.
    void Fill(const std::string& bytes, unsigned bufSize, unsigned read) {
        // Bytes past what was read stay zero; a parser must go by `llBytesRead` and not by the
        // buffer size.
        buffer.assign(bufSize, '\0');
        // Copies no more than the source has: asking for 4,096 bytes of the 1,076-byte container
        // records 1,076 as read. `read` must not exceed `bufSize`, or the copy runs past the
        // buffer.
        std::memcpy(buffer.data(), bytes.data(), std::min<size_t>(read, bytes.size()));
        // Set again on every fill, since assigning a larger size to the vector may move its
        // storage.
        slot.pBuffer = buffer.data();
        slot.uBufSize = bufSize;
        slot.llBytesRead = static_cast<long long>(std::min<size_t>(read, bytes.size()));
        slot.llOffset = 0;
    }
    std::vector<char> buffer;
    IoSlot slot;
};

TEST_F(CompactionMapSlot, ParsesTheHeadAndLeavesTheSlotAsItWas) {
    CSFileCompactionMap expected;
    const std::string good = Compacted(&expected);
    Fill(good, 4096, 4096);
    const std::vector<char> before = buffer;
    // The second round parses the same memory again, so a parser that altered the bytes in place
    // would be caught by the comparison or by a different result.
    for (int round = 0; round < 2; ++round) {
        CSFileCompactionMap map;
        int needed = 0;
        CKoError rc = SFileCompactionMapReader::GetCompactionMapBySlot(&slot, map, needed);
        ASSERT_FALSE(rc.IsError()) << rc.AsString();
        ASSERT_EQ(2u, map.EntryCount());
        EXPECT_TRUE(expected.Compare(map.Entries(), map.EntryCount())) << "round " << round;
        EXPECT_EQ(before, buffer) << "the slot's bytes are not changed";
    }
}

TEST_F(CompactionMapSlot, Outcomes) {
    const std::string good = Compacted();
    // A map header whose 10,000-byte map the 4,096-byte slot cannot hold.
    const std::string big = With32(With32(good, 140, 10000), 144, 416) + std::string(12000, 'z');
    // Error 1210 means a larger read could succeed, and `needed` then gives the bytes required
    // from the container's start: 256 + 10,000 = 10,256, 256 + 48 = 304, or 256 for the headers
    // alone. Error 1204 leaves `needed` at 0, as more bytes would not help. With 200 bytes read, a
    // 200-byte slot gives 1210, but a 4,096-byte slot gives 1204 because the container itself
    // ended there. A version 1 container of 178 bytes succeeds although it is shorter than both
    // headers.
    struct Case {
        const char* name;
        std::string bytes;
        unsigned bufSize, read;
        uint32_t mmError;
        int needed;
        uint32_t entries;
    } cases[] = {
        {"compacted", good, 4096, 4096, 0, 0, 2},
        {"version 1", SFileHeaderBytes(1) + std::string(4000, 'x'), 4096, 4096, 0, 0, 0},
        {"version 1, a short container", SFileHeaderBytes(1) + std::string(50, 'x'), 4096, 178, 0, 0, 0},
        {"map larger than the slot", big, 4096, 4096, 1210, 10256, 0},
        {"map larger than what was read", good, 4096, 290, 1210, 304, 0},
        {"slot smaller than the headers", good, 200, 200, 1210, 256, 0},
        {"version 2 ending in its map header", good.substr(0, 200), 4096, 200, 1204, 0, 0},
        {"nothing read", good, 4096, 0, 1204, 0, 0},
        {"count 0", With32(good, 144, 0), 4096, 4096, 1204, 0, 0},
        {"one flipped entry bit", Flipped(good, 256 + 30, 3), 4096, 4096, 1204, 0, 0},
        {"wrong container magic", SFileHeaderBytes(2, "SFILHD") + good.substr(128), 4096, 4096, 1204, 0, 0},
        {"wrong map magic", Flipped(good, 130, 1), 4096, 4096, 1204, 0, 0},
        {"a size beyond any head", With32(good, 140, 0xFFFFFFF0u), 4096, 4096, 1204, 0, 0},
        {"entries larger than their size", With32(good, 144, 3), 4096, 4096, 1204, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fill(c.bytes, c.bufSize, c.read);
        CSFileCompactionMap map;
        int needed = 0;
        base::EvDebugCapture log;
        CKoError rc = SFileCompactionMapReader::GetCompactionMapBySlot(&slot, map, needed);
        if (c.mmError == 0) {
            EXPECT_FALSE(rc.IsError()) << rc.AsString();
        } else {
            EXPECT_TRUE(FXErrorUtil::IsMM(rc, c.mmError)) << rc.AsString();
        }
        EXPECT_EQ(c.needed, needed);
        EXPECT_EQ(c.entries, map.EntryCount());
    }
    CSFileCompactionMap map;
    int needed = 0;
    EXPECT_TRUE(FXErrorUtil::IsMM(SFileCompactionMapReader::GetCompactionMapBySlot(nullptr, map, needed), 994));
}

TEST_F(CompactionMapSlot, TooSmallSlotLogsWhatItHolds) {
    const std::string big = With32(With32(Compacted(), 140, 10000), 144, 416) + std::string(12000, 'z');
    Fill(big, 4096, 4096);
    base::EvDebugCapture log;
    CSFileCompactionMap map;
    int needed = 0;
    SFileCompactionMapReader::GetCompactionMapBySlot(&slot, map, needed);
    // The 3,840 bytes are what is left of the 4,096 after the 256 bytes of headers.
    EXPECT_TRUE(log.contains("Error: Compac map size is greater than slot size. SlotSize [4096], TransSize [4096], EntrySize "
                             "[Actual:10000, Read:3840], EntryCount [416]"))
        << ::testing::PrintToString(log.lines());
}

// An outside compaction program reaches the map reads as members of the store's media
// file system: the three of them, with the signatures it links against, answer as the
// reader does, for a compacted container, one never compacted and a damaged one.
TEST_F(CompactionMapRead, TheStoresEntryPointsAnswerAsTheReader) {
    // Assigning to exactly typed pointers makes a changed signature fail at compile time. For
    // `GetCompactedOffset` the pointer's type also picks which of the two overloads is meant.
    CKoError (*fromFile)(CFileInterface*, CSFileCompactionMap&) = &SingleInstancer_FS::GetCompactionMap;
    CKoError (*fromSlot)(IoSlot*, CSFileCompactionMap&, int&) = &SingleInstancer_FS::GetCompactionMapBySlot;
    CKoError (*offsetPruner)(CFileInterface*, uint64_t, bool, uint64_t&) = &SingleInstancer_FS::GetCompactedOffset;
    CKoError (*offset)(CFileInterface*, uint64_t, uint64_t&) = &SingleInstancer_FS::GetCompactedOffset;
    struct Case {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"compacted", Compacted()},
        {"never compacted", SFileHeaderBytes(1) + std::string(900, 'x')},
        {"one flipped entry bit", Flipped(Compacted(), 256 + 30, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = OpenFile(c.bytes);
        CSFileCompactionMap viaStore, viaReader;
        const CKoError a = fromFile(f.get(), viaStore);
        const CKoError b = SFileCompactionMapReader::GetCompactionMap(f.get(), viaReader);
        // The two results are compared with each other, not with fixed values; the expected
        // outcomes themselves are set by the tests above.
        EXPECT_EQ(b.IsError(), a.IsError());
        EXPECT_EQ(b.GetErrorCode(), a.GetErrorCode());
        EXPECT_EQ(viaReader.EntryCount(), viaStore.EntryCount());
        EXPECT_TRUE(viaReader.Compare(viaStore.Entries(), viaStore.EntryCount()));

        std::vector<char> head(c.bytes.begin(), c.bytes.end());
        // Pads the head to a full slot. The containers here are at most 1,076 bytes, so nothing is
        // cut off, and `llBytesRead` below still gives the real length.
        head.resize(4096, '\0');
        // Each call gets its own copy, so nothing the first might do to the buffer can reach the
        // second.
        std::vector<char> head2 = head;
        IoSlot slot, slot2;
        slot.pBuffer = head.data();
        slot2.pBuffer = head2.data();
        slot.uBufSize = slot2.uBufSize = 4096;
        slot.llBytesRead = slot2.llBytesRead = static_cast<long long>(c.bytes.size());
        CSFileCompactionMap slotStore, slotReader;
        // Starting at -1 shows up an entry point that leaves `needed` unwritten where the reader
        // sets it.
        int neededStore = -1, neededReader = -1;
        const CKoError s1 = fromSlot(&slot, slotStore, neededStore);
        const CKoError s2 = SFileCompactionMapReader::GetCompactionMapBySlot(&slot2, slotReader, neededReader);
        EXPECT_EQ(s2.IsError(), s1.IsError());
        EXPECT_EQ(s2.GetErrorCode(), s1.GetErrorCode());
        EXPECT_EQ(neededReader, neededStore);
        EXPECT_EQ(slotReader.EntryCount(), slotStore.EntryCount());

        // One offset before the hole, one inside it and the last logical byte; only the middle one
        // depends on the pruner flag in the compacted container.
        for (const uint64_t logical : {150ull, 250ull, 999ull}) {
            for (const bool pruner : {false, true}) {
                uint64_t p1 = 0, p2 = 0;
                const CKoError o1 = offsetPruner(f.get(), logical, pruner, p1);
                const CKoError o2 = SFileCompactionMapReader::GetCompactedOffset(f.get(), logical, pruner, p2);
                EXPECT_EQ(o2.IsError(), o1.IsError()) << logical;
                EXPECT_EQ(p2, p1) << logical;
            }
            uint64_t p1 = 0, p2 = 0;
            EXPECT_EQ(SFileCompactionMapReader::GetCompactedOffset(f.get(), logical, p2).IsError(),
                      offset(f.get(), logical, p1).IsError());
            // A separate statement, so both offsets are read after both calls have finished.
            EXPECT_EQ(p2, p1) << logical;
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
