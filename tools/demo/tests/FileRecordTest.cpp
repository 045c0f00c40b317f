// File headers the demo host writes and reads back: what goes in comes out, and what
// the restore must not trust (a path out of the target, a header not ours, a cut or
// unterminated one) is refused.
#include <gtest/gtest.h>

#include <cstring>

#include "tools/demo/FileRecord.h"

using vh::demo::DecodeFileRecord;
using vh::demo::EncodeFileRecord;
using vh::demo::EntryKind;
using vh::demo::FileRecord;
using vh::demo::IsSafeRelativePath;

TEST(FileRecord, RoundTripsFilesAndFolders) {
    FileRecord file;
    file.path = "photos/2026/a b\tc.jpg";
    file.kind = EntryKind::File;
    // Needs 37 bits: a size cut to 32 bits on the way would come back as 0x34567890.
    file.size = 0x1234567890ull;
    file.mode = 0640;
    file.mtime = 1765700000;
    FileRecord folder;
    // The longest path allowed; one byte more is refused in the path table further down.
    folder.path = std::string(vh::demo::kMaxRecordPath, 'x');
    folder.kind = EntryKind::Directory;
    folder.mode = 0755;
    for (const FileRecord& rec : {file, folder}) {
        const std::vector<char> bytes = EncodeFileRecord(rec);
        ASSERT_EQ(static_cast<size_t>(ZN_FILE_HEADER_SIZE), bytes.size());
        FileRecord back;
        std::string why;
        ASSERT_TRUE(DecodeFileRecord(bytes.data(), bytes.size(), back, why)) << why;
        EXPECT_EQ(rec.path, back.path);
        EXPECT_EQ(rec.kind, back.kind);
        EXPECT_EQ(rec.size, back.size);
        EXPECT_EQ(rec.mode, back.mode);
        EXPECT_EQ(rec.mtime, back.mtime);
    }
}

// The fraction of a second of a modification time rides in the header's word at offset
// 44 (big-endian, nanoseconds), which headers of builds that kept whole seconds leave 0:
// those read back as whole seconds, and theirs read these as whole seconds too.
TEST(FileRecord, ModificationTimesKeepTheirNanoseconds) {
    // The stored bytes are spelled out: 123456789 is 0x075BCD15, so 07 5B CD 15 in big-endian
    // order. 999999999 is the largest fraction a header may hold.
    const struct {
        int64_t seconds;
        uint32_t nanos;
        unsigned char onMedia[4];
    } cases[] = {
        {1765700000, 0, {0, 0, 0, 0}},
        {1765700000, 1, {0, 0, 0, 1}},
        {1765700001, 123456789, {0x07, 0x5B, 0xCD, 0x15}},
        {0, 999999999, {0x3B, 0x9A, 0xC9, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nanos);
        FileRecord rec;
        rec.path = "f";
        rec.mtime = c.seconds;
        rec.mtimeNanos = c.nanos;
        const std::vector<char> bytes = EncodeFileRecord(rec);
        // Checks the bytes themselves, since a round trip alone would also pass if encoder and
        // decoder shared the same wrong offset or byte order.
        EXPECT_EQ(0, std::memcmp(bytes.data() + 44, c.onMedia, 4));
        FileRecord back;
        std::string why;
        ASSERT_TRUE(DecodeFileRecord(bytes.data(), bytes.size(), back, why)) << why;
        EXPECT_EQ(c.seconds, back.mtime);
        EXPECT_EQ(c.nanos, back.mtimeNanos);
    }
    // A whole second or more there is no fraction: the header is damaged.
    FileRecord rec;
    rec.path = "f";
    std::vector<char> bytes = EncodeFileRecord(rec);
    // 0x3B9ACA00 is 1000000000, one more than the largest valid fraction. It is patched into the
    // encoded bytes, so the decoder alone has to catch it.
    const unsigned char second[4] = {0x3B, 0x9A, 0xCA, 0x00};
    std::memcpy(bytes.data() + 44, second, 4);
    FileRecord back;
    std::string why;
    EXPECT_FALSE(DecodeFileRecord(bytes.data(), bytes.size(), back, why));
    EXPECT_NE(std::string::npos, why.find("fraction of a second of 1000000000 nanoseconds")) << why;
}

TEST(FileRecord, SizeIsBigEndianOnMedia) {
    FileRecord rec;
    rec.path = "f";
    // Eight different byte values, so that any swapped or dropped byte shows in the comparison.
    rec.size = 0x0102030405060708ull;
    const std::vector<char> bytes = EncodeFileRecord(rec);
    const unsigned char want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(bytes.data() + 16, want, 8));
}

TEST(FileRecord, PathsThatCouldLeaveTheTargetAreRefused) {
    struct Case {
        std::string path;
        bool safe;
    };
    // Dots are refused only as a whole component: "..a/b.." and "..." are ordinary names, while
    // "a/.." is refused even though it would resolve inside the target. The path with a zero byte
    // is built with its length 3; without it the string would end at the zero and become "a",
    // which is safe.
    const Case cases[] = {
        {"a", true},
        {"a/b/c.txt", true},
        {"..a/b..", true},
        {"...", true},
        {"", false},
        {"..", false},
        {".", false},
        {"../escape", false},
        {"a/../../escape", false},
        {"a/..", false},
        {"/etc/passwd", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {std::string("a\0b", 3), false},
        {std::string(vh::demo::kMaxRecordPath + 1, 'x'), false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(c.safe, IsSafeRelativePath(c.path, why)) << "'" << c.path << "'";
        if (!c.safe) {
            EXPECT_FALSE(why.empty()) << c.path;
        }
    }
}

namespace {

// A valid header with one field overwritten in its network-order bytes.
std::vector<char> Patched(size_t offset, const std::vector<unsigned char>& bytes) {
    // The size is not zero so that patching the kind alone to 2 gives a folder header with a size.
    // The caller must keep offset plus the patch within the header, as nothing here checks it.
    FileRecord rec;
    rec.path = "dir/file";
    rec.size = 10;
    std::vector<char> out = EncodeFileRecord(rec);
    for (size_t i = 0; i < bytes.size(); ++i) out[offset + i] = static_cast<char>(bytes[i]);
    return out;
}

// Puts a path straight into the text area of an encoded header, past whatever the encoder does
// with paths, so that the decoder's own checks are tested. A path as long as the area leaves no
// terminating zero.
std::vector<char> WithPath(const std::string& path) {
    FileRecord rec;
    rec.path = "placeholder";
    std::vector<char> out = EncodeFileRecord(rec);
    // Without this clearing, shorter paths would keep the tail of "placeholder", and the empty
    // path would still read as "placeholder".
    std::memset(out.data() + ZN_FILE_HEADER_FIXED_SIZE, 0, ZN_FILE_HEADER_TEXT_SIZE);
    std::memcpy(out.data() + ZN_FILE_HEADER_FIXED_SIZE, path.data(), std::min<size_t>(path.size(), ZN_FILE_HEADER_TEXT_SIZE));
    return out;
}

}  // namespace

TEST(FileRecord, DamagedOrForeignHeadersAreRefused) {
    struct Case {
        const char* what;
        std::vector<char> bytes;
        const char* reason;
    };
    std::vector<char> unterminated = WithPath(std::string(ZN_FILE_HEADER_TEXT_SIZE, 'p'));
    // Each row breaks one thing and names the text expected for it. The short and long buffers are
    // all zeros, so their mark is wrong as well; expecting the length text requires the length to
    // be judged before the mark.
    const Case cases[] = {
        {"short", std::vector<char>(ZN_FILE_HEADER_SIZE - 1, 0), "bytes, expected"},
        {"long", std::vector<char>(ZN_FILE_HEADER_SIZE + 1, 0), "bytes, expected"},
        {"foreign mark", Patched(8, {0, 0, 0, 0}), "not written by this host"},
        {"other version", Patched(0, {0, 0, 0, 3}), "not written by this host"},
        {"unknown kind", Patched(4, {0, 0, 0, 9}), "unknown kind"},
        {"folder with a size", Patched(4, {0, 0, 0, 2}), "folder header with a size"},
        {"unterminated path", unterminated, "not terminated"},
        {"parent path", WithPath("../../etc/cron.d/x"), "unsafe path"},
        {"absolute path", WithPath("/etc/passwd"), "unsafe path"},
        {"empty path", WithPath(""), "unsafe path"},
    };
    for (const Case& c : cases) {
        FileRecord out;
        // A value to recognise afterwards: a refused header must leave the caller's path as it
        // was.
        out.path = "untouched";
        std::string why;
        EXPECT_FALSE(DecodeFileRecord(c.bytes.data(), c.bytes.size(), out, why)) << c.what;
        // A refusal for some other reason would satisfy the check above, so the text must name the
        // fault of this row.
        EXPECT_NE(std::string::npos, why.find(c.reason)) << c.what << ": " << why;
        EXPECT_EQ("untouched", out.path) << c.what;
    }
}
