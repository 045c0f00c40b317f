// The restore side of the demo host, fed tags the way a mover hands them back: files
// and folders come back with their bytes and permissions, and a stream that is damaged
// or hostile (a path out of the target, data without a header, a file that comes back
// short or long, a path twice, a tag the backup never sends) fails with a clear reason
// and writes nothing outside the target.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/demo/FileRecord.h"
#include "tools/demo/Restore.h"

using vh::demo::EncodeFileRecord;
using vh::demo::EntryKind;
using vh::demo::FileRecord;
using vh::demo::RestoreWriter;

namespace {

struct FeedTag {
    uint32_t type;
    std::vector<char> data;
};

FeedTag Header(const std::string& path, uint64_t size, EntryKind kind = EntryKind::File, uint32_t mode = 0640) {
    FileRecord rec;
    rec.path = path;
    rec.size = size;
    rec.kind = kind;
    rec.mode = mode;
    rec.mtime = 1700000000;
    return {PL_FS_HDR, EncodeFileRecord(rec)};
}

// A header whose path is written as given, bypassing the encoder's caller contract.
FeedTag RawPathHeader(const std::string& path) {
    FeedTag t = Header("placeholder", 3);
    std::memset(t.data.data() + ZN_FILE_HEADER_FIXED_SIZE, 0, ZN_FILE_HEADER_TEXT_SIZE);
    std::memcpy(t.data.data() + ZN_FILE_HEADER_FIXED_SIZE, path.data(), path.size());
    return t;
}

FeedTag Data(const std::string& bytes) { return {PL_DATA, std::vector<char>(bytes.begin(), bytes.end())}; }

// Feeds the tags; returns the first refusal ("" when all went in and the archive file
// ended cleanly).
std::string Feed(RestoreWriter& w, const std::vector<FeedTag>& tags) {
    std::string why;
    for (const FeedTag& t : tags) {
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        h.buf_type = t.type;
        h.buf_size = static_cast<uint32_t>(t.data.size());
        if (!w.Tag(h, t.data.data(), t.data.size(), why)) return why;
    }
    if (!w.EndArchiveFile(why) || !w.Finish(why)) return why;
    return "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(RestoreWriter, FilesAndFoldersComeBackWithBytesAndPermissions) {
    RestoreWriter w("out/nested-target");
    std::string why;
    ASSERT_TRUE(w.Open(why)) << why;
    const std::string big(200000, 'z');
    ASSERT_EQ("", Feed(w, {Header("docs", 0, EntryKind::Directory, 0500),
                           Header("docs/a.txt", 5), Data("hel"), Data("lo"),
                           Header("docs/deep/er/b.bin", big.size()), Data(big.substr(0, 65440)), Data(big.substr(65440)),
                           {PL_SDM_PADDING, std::vector<char>(100, 0)},
                           Header("empty", 0),
                           Header("docs/c", 1), Data("!")}));
    EXPECT_EQ("hello", ReadFile("out/nested-target/docs/a.txt"));
    EXPECT_EQ(big, ReadFile("out/nested-target/docs/deep/er/b.bin"));
    EXPECT_EQ("", ReadFile("out/nested-target/empty"));
    EXPECT_EQ("!", ReadFile("out/nested-target/docs/c"));
    EXPECT_EQ(5u, w.entries());
    EXPECT_EQ(5u + big.size() + 1u, w.bytes());

    struct stat st;
    ASSERT_EQ(0, ::stat("out/nested-target/docs/a.txt", &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1700000000, st.st_mtime);
    ASSERT_EQ(0, ::stat("out/nested-target/docs", &st));
    EXPECT_EQ(0500u, st.st_mode & 07777) << "a read-only folder still got its files first";
    ::chmod("out/nested-target/docs", 0700);  // so the test folder can be removed
}

TEST(RestoreWriter, DamagedOrHostileStreamsAreRefused) {
    struct Case {
        const char* what;
        std::vector<FeedTag> tags;
        const char* reason;
    };
    const Case cases[] = {
        {"path out of the target", {RawPathHeader("../escaped"), Data("bad")}, "unsafe path"},
        {"path through a parent", {RawPathHeader("a/../../escaped"), Data("bad")}, "unsafe path"},
        {"absolute path", {RawPathHeader("/tmp/escaped"), Data("bad")}, "unsafe path"},
        {"data first", {Data("orphan")}, "without a file header"},
        {"data after a folder", {Header("d", 0, EntryKind::Directory), Data("x")}, "without a file header"},
        {"data after a whole file", {Header("f", 2), Data("ab"), Data("c")}, "without a file header"},
        {"too many bytes", {Header("f", 2), Data("abc")}, "more bytes came back"},
        {"short before the next file", {Header("f", 4), Data("ab"), Header("g", 0)}, "2 bytes came back, the backup sent 4"},
        {"short at the end", {Header("f", 4), Data("abc")}, "3 bytes came back, the backup sent 4"},
        {"a path twice", {Header("f", 0), Header("f", 0)}, "holds f twice"},
        {"a file where a folder is", {Header("f", 0), Header("f/g", 0)}, "cannot enter the folder"},
        {"unknown tag", {{0x141u, std::vector<char>(8, 0)}}, "type 0x141"},
        {"cut header", {{PL_FS_HDR, std::vector<char>(100, 0)}}, "refused a file header"},
    };
    for (const Case& c : cases) {
        const std::string target = std::string("t-") + std::to_string(&c - cases);
        RestoreWriter w(target);
        std::string why;
        ASSERT_TRUE(w.Open(why)) << why;
        const std::string got = Feed(w, c.tags);
        EXPECT_NE(std::string::npos, got.find(c.reason)) << c.what << ": '" << got << "'";
    }
    EXPECT_FALSE(Exists("escaped"));
    EXPECT_FALSE(Exists("/tmp/escaped/bad"));
}

TEST(RestoreWriter, TargetMustBeEmpty) {
    ASSERT_EQ(0, ::mkdir("used", 0755));
    std::ofstream("used/old") << "keep me";
    RestoreWriter w("used");
    std::string why;
    EXPECT_FALSE(w.Open(why));
    EXPECT_NE(std::string::npos, why.find("is not empty")) << why;
    EXPECT_EQ("keep me", ReadFile("used/old"));
}
