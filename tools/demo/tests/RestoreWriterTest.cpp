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
#include "tests/support/OtherUser.h"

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
    rec.mtimeNanos = 250000001;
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

// Feeds the tags without ending the archive file; returns the first refusal.
std::string FeedOnly(RestoreWriter& w, const std::vector<FeedTag>& tags) {
    std::string why;
    for (const FeedTag& t : tags) {
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        h.buf_type = t.type;
        h.buf_size = static_cast<uint32_t>(t.data.size());
        if (!w.Tag(h, t.data.data(), t.data.size(), why)) return why;
    }
    return "";
}

// Feeds the tags; returns the first refusal ("" when all went in and the archive file
// ended cleanly).
std::string Feed(RestoreWriter& w, const std::vector<FeedTag>& tags) {
    std::string why = FeedOnly(w, tags);
    if (why.empty() && (!w.EndArchiveFile(why) || !w.Finish(why))) return why;
    return why;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string AbsolutePathOf(const std::string& path) {
    char cwd[4096];
    return std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + path;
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
    EXPECT_EQ(1700000000, st.st_mtim.tv_sec);
    EXPECT_EQ(250000001, st.st_mtim.tv_nsec);
    ASSERT_EQ(0, ::stat("out/nested-target/docs", &st));
    EXPECT_EQ(0500u, st.st_mode & 07777) << "a read-only folder still got its files first";
    EXPECT_EQ(1700000000, st.st_mtim.tv_sec);
    EXPECT_EQ(250000001, st.st_mtim.tv_nsec);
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

// Owners are not restored, so neither are the set-user-id and set-group-id bits: a
// program another user made set-user-id does not come back as root's. The sticky bit
// and the other permissions stay.
TEST(RestoreWriter, SetIdBitsAreDropped) {
    const struct Case {
        const char* path;
        EntryKind kind;
        uint32_t mode;
        uint32_t restored;
    } cases[] = {
        {"setuid", EntryKind::File, 04755, 0755},
        {"setgid", EntryKind::File, 02755, 0755},
        {"both", EntryKind::File, 06711, 0711},
        {"setgid-folder", EntryKind::Directory, 02775, 0775},
        {"sticky-folder", EntryKind::Directory, 01777, 01777},
        {"plain", EntryKind::File, 0644, 0644},
    };
    RestoreWriter w("setid");
    std::string why;
    ASSERT_TRUE(w.Open(why)) << why;
    std::vector<FeedTag> tags;
    for (const Case& c : cases) {
        tags.push_back(Header(c.path, c.kind == EntryKind::File ? 2 : 0, c.kind, c.mode));
        if (c.kind == EntryKind::File) tags.push_back(Data("#!"));
    }
    ASSERT_EQ("", Feed(w, tags));
    for (const Case& c : cases) {
        struct stat st;
        ASSERT_EQ(0, ::lstat((std::string("setid/") + c.path).c_str(), &st)) << c.path;
        EXPECT_EQ(c.restored, st.st_mode & 07777) << c.path;
    }
}

// Someone who can write the target moves a restored folder aside while the restore
// writes and puts a link (or a folder of their own) in its place. The restore acts on
// no name such a link stands in: the closing pass that gives folders their modes and
// times fails naming the folder, and what the link points at is left as it was. The
// swap is done between two tags, where the restore would be writing a large file.
TEST(RestoreWriter, AFolderReplacedWhileTheRestoreWritesFailsItNamingTheFolder) {
    // A target another user may write is refused at the start, so no other user can make
    // this swap; the test makes it itself, as a second process of the restoring user
    // could: the writer must see the same.
    const auto asOther = [&](const std::function<int()>& what) { return what(); };
    const struct Case {
        const char* what;
        std::vector<FeedTag> before;  // written before the swap
        const char* folder;           // the restored folder swapped
        bool link;                    // a link in its place, else a folder of the other user
        std::vector<FeedTag> after;   // what comes after the swap
        const char* reason;
    } cases[] = {
        {"a link, found by the closing pass", {Header("open", 0, EntryKind::Directory, 0777), Header("open/big", 3), Data("abc")},
         "open", true, {}, "a link stands in the place of the restored folder open"},
        {"a link on the way to a folder", {Header("a", 0, EntryKind::Directory, 0755), Header("a/b", 0, EntryKind::Directory, 0777),
          Header("a/b/big", 1), Data("x")},
         "a", true, {}, "a link stands in the place of the restored folder a "},
        {"a link before the next file in it", {Header("open", 0, EntryKind::Directory, 0777), Header("open/one", 1), Data("1")},
         "open", true, {Header("open/two", 1), Data("2")}, "a link stands in the place of the restored folder open"},
        {"a folder of the other user", {Header("open", 0, EntryKind::Directory, 0777), Header("open/big", 1), Data("x")},
         "open", false, {}, "the restored folder open was replaced while the restore ran"},
    };
    ASSERT_EQ(0, ::mkdir("race", 0755));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = std::to_string(&c - cases);
        const std::string secret = AbsolutePathOf("race/secret-" + n);
        std::ofstream(secret) << "root's";
        ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
        const std::string target = "race/target-" + n;
        ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
        RestoreWriter w(target);
        std::string why;
        ASSERT_TRUE(w.Open(why)) << why;
        ASSERT_EQ("", FeedOnly(w, c.before));
        const std::string place = target + "/" + c.folder;
        ASSERT_EQ(0, asOther([&] {
                      if (::rename(place.c_str(), (place + "-aside").c_str()) != 0) return 1;
                      return (c.link ? ::symlink(secret.c_str(), place.c_str()) : ::mkdir(place.c_str(), 0700)) == 0 ? 0 : 2;
                  }));
        why = Feed(w, c.after);
        EXPECT_NE(std::string::npos, why.find(c.reason)) << "'" << why << "'";
        struct stat st;
        ASSERT_EQ(0, ::lstat(secret.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777) << "the file the link names was changed";
        EXPECT_EQ(0u, st.st_uid);
        ASSERT_EQ(0, ::lstat(place.c_str(), &st));
        if (!c.link) {
            EXPECT_EQ(0700u, st.st_mode & 07777) << "the other user's folder was changed";
        }
    }
}
