/*
 * Tests file, path and folder helpers against real files made under relative names in the working
 * directory. Failures are expected as errno errors that keep the system's number, so ENOENT can be
 * told from the rest. Folder listing hands out entries one at a time until it signals the end,
 * while the tree walk calls a function for each entry and stops at its first error.
 */
#include "platform/util/KoFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the next call looks at it.
void writeFile(const std::string& name, const std::string& data) { std::ofstream(name, std::ios::binary) << data; }

TEST(KoFileTest, StatChmodAndSetTimesOfOneTimeOnly) {
    writeFile("f.txt", "0123456789");
    struct stat st;
    ASSERT_FALSE(CKoFile::Stat("f.txt", &st).IsError());
    EXPECT_EQ(10, st.st_size);
    const time_t mtimeBefore = st.st_mtime;

    const time_t access = 2031536000;
    // A null pointer means that time is left alone: only the access time is given here, and the
    // modification time must still be the one read before.
    ASSERT_FALSE(CKoFile::SetTimes("f.txt", nullptr, &access, nullptr).IsError());
    ASSERT_FALSE(CKoFile::Chmod("f.txt", 0444).IsError());
    ASSERT_FALSE(CKoFile::Stat("f.txt", &st).IsError());
    EXPECT_EQ(access, st.st_atime);
    EXPECT_EQ(mtimeBefore, st.st_mtime);
    EXPECT_EQ(0444u, st.st_mode & 07777u);

    const CKoError missing = CKoFile::Stat("nope.txt", &st);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(missing, ENOENT));
    // The error text must name the path, since the errno number alone does not tell which file was
    // meant.
    EXPECT_NE(std::string::npos, missing.AsString().find("nope.txt")) << missing.AsString();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CKoFile::Chmod("nope.txt", 0444), ENOENT));
    EXPECT_TRUE(CKoFile::SetTimes("nope.txt", nullptr, &access, nullptr).IsError());
    EXPECT_FALSE(CKoFile::EnableLongNamespace("anything").IsError());
}

TEST(KoPathTest, AppendParentAndName) {
    struct {
        const char *a, *b, *joined;
    } const joins[] = {
        {"/mnt/TL_MAGNETIC", "CHUNK_1", "/mnt/TL_MAGNETIC/CHUNK_1"},
        {"/mnt/", "CHUNK_1", "/mnt/CHUNK_1"},
        {"/mnt", "/CHUNK_1", "/mnt/CHUNK_1"},
        {"/mnt/", "/CHUNK_1", "/mnt/CHUNK_1"},
        {"", "x", "x"},
        {"dir", "", "dir"},
    };
    // Exactly one slash joins the two parts, whether neither, one or both bring one. An empty part
    // adds no slash, so "dir" and "" stay "dir".
    for (const auto& j : joins) EXPECT_EQ(j.joined, CKoPath::Append(j.a, j.b)) << j.a << " + " << j.b;

    struct {
        const char *path, *parent, *name;
    } const parts[] = {
        {"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"/a", "/", "a"}, {"a", "", "a"}, {"a/b", "a", "b"},
    };
    // A slash at the end is dropped before splitting, so "/a/b/" gives "/a" and "b". A bare name
    // has an empty parent, but "/a" has the root.
    for (const auto& p : parts) {
        EXPECT_EQ(p.parent, CKoPath::GetParent(p.path)) << p.path;
        EXPECT_EQ(p.name, CKoPath::GetFileName(p.path)) << p.path;
    }
}

TEST(KoPathTest, ExistsAndIsDirectory) {
    ASSERT_EQ(0, ::mkdir("d", 0755));
    writeFile("d/f", "x");
    ASSERT_EQ(0, ::symlink("gone", "dangling"));
    EXPECT_TRUE(CKoPath::Exists("d"));
    EXPECT_TRUE(CKoPath::Exists("d/f"));
    // The link's target was never made, so Exists must look at the link itself and not follow it.
    EXPECT_TRUE(CKoPath::Exists("dangling"));
    EXPECT_FALSE(CKoPath::Exists("none"));
    // Starts as true so that the check below proves the call wrote false.
    bool exists = true;
    EXPECT_FALSE(CKoPath::Exists("d/f/below", exists).IsError());  // a file in the way: not there
    EXPECT_FALSE(exists);

    bool isDir = false;
    ASSERT_FALSE(CKoPath::IsDirectory("d", isDir).IsError());
    EXPECT_TRUE(isDir);
    ASSERT_FALSE(CKoPath::IsDirectory("d/f", isDir).IsError());
    EXPECT_FALSE(isDir);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CKoPath::IsDirectory("none", isDir), ENOENT));
}

// Reads a whole listing through the Open, GetEntry, Close sequence. The names are sorted because
// the system returns folder entries in no fixed order.
std::vector<std::string> listAll(const char* folder, const char* pattern, bool filesOnly) {
    CKoDirectory dir;
    EXPECT_FALSE(dir.Open(folder, pattern, filesOnly).IsError());
    std::vector<std::string> names;
    for (;;) {
        SKoDirEntry e;
        bool end = false;
        const CKoError err = dir.GetEntry(e, end);
        EXPECT_FALSE(err.IsError());
        // EXPECT does not leave the function, so an error has to break out here; otherwise a
        // GetEntry that keeps failing would loop for good.
        if (err.IsError() || end) break;
        names.push_back(e.m_sName.c_str());
    }
    dir.Close();
    std::sort(names.begin(), names.end());
    return names;
}

TEST(KoDirectoryTest, ListingMatchesPatternSkipsDotsAndOptionallyFolders) {
    ASSERT_EQ(0, ::mkdir("CHUNK_7", 0755));
    writeFile("CHUNK_7/FILE_3_100-4096", "");
    writeFile("CHUNK_7/FILE_4_200-8192", "");
    writeFile("CHUNK_7/.hidden", "");
    ASSERT_EQ(0, ::mkdir("CHUNK_7/sub", 0755));

    // Only "." and ".." are left out: unlike in a shell, "*" also matches names that begin with a
    // dot.
    EXPECT_EQ((std::vector<std::string>{".hidden", "FILE_3_100-4096", "FILE_4_200-8192", "sub"}),
              listAll("CHUNK_7", "*", false));
    EXPECT_EQ((std::vector<std::string>{".hidden", "FILE_3_100-4096", "FILE_4_200-8192"}), listAll("CHUNK_7", "*", true));
    EXPECT_EQ((std::vector<std::string>{"FILE_4_200-8192"}), listAll("CHUNK_7", "FILE_*_200-*", false));
    // The question mark stands for exactly one character, and no name has one before "FILE_".
    EXPECT_TRUE(listAll("CHUNK_7", "?FILE_*", false).empty());

    CKoDirectory dir;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(dir.Open("missing", "*", true), ENOENT));
    SKoDirEntry e;
    bool end = false;
    EXPECT_TRUE(dir.GetEntry(e, end).IsError());  // not open
}

// One call of the walk's function. The comparison lets whole vectors be checked with EXPECT_EQ and
// single entries be found with std::find.
struct Visit {
    std::string path;
    bool folder;
    bool operator==(const Visit& o) const { return path == o.path && folder == o.folder; }
};

// Passed through the walk as its untyped context. An empty failOn means that no entry fails.
struct WalkLog {
    std::vector<Visit> visits;
    std::string failOn;
};

CKoError recordVisit(const char* folder, const char* name, bool isFolder, void* context) {
    auto* log = static_cast<WalkLog*>(context);
    const std::string path = CKoPath::Append(folder, name);
    // Recorded before the failure check, so the failing entry itself is in the log.
    log->visits.push_back({path, isFolder});
    if (!log->failOn.empty() && path == log->failOn)
        return FXErrorUtil::ErrorErrNo(FXCodeLocation("walker.cpp", "recordVisit", 1), EIO, "cannot read");
    return CKoError::Success();
}

// Builds a tree with five entries below v: two nested folders and one file on each level. The
// mkdir calls must succeed, so v may not exist beforehand.
struct KoWalkTest : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(0, ::mkdir("v", 0755));
        ASSERT_EQ(0, ::mkdir("v/a", 0755));
        ASSERT_EQ(0, ::mkdir("v/a/b", 0755));
        writeFile("v/top", "1");
        writeFile("v/a/mid", "22");
        writeFile("v/a/b/deep", "333");
    }
};

TEST_F(KoWalkTest, WholeTreeFolderBeforeItsEntries) {
    WalkLog log;
    // Depth -1 sets no limit. The starting folder is not reported, and entries of one folder come
    // in name order, each subfolder followed at once by its contents.
    ASSERT_FALSE(CKoDirectory::Walk("v", &log, -1, false, recordVisit).IsError());
    const std::vector<Visit> expected = {
        {"v/a", true}, {"v/a/b", true}, {"v/a/b/deep", false}, {"v/a/mid", false}, {"v/top", false},
    };
    EXPECT_EQ(expected, log.visits);
}

TEST_F(KoWalkTest, DepthLimitsTheLevels) {
    WalkLog one;
    // Depth 1 covers the entries directly in v: the folder a is reported but not entered. Depth 2
    // adds b and mid and leaves out only deep.
    ASSERT_FALSE(CKoDirectory::Walk("v", &one, 1, false, recordVisit).IsError());
    EXPECT_EQ((std::vector<Visit>{{"v/a", true}, {"v/top", false}}), one.visits);
    WalkLog two;
    ASSERT_FALSE(CKoDirectory::Walk("v", &two, 2, false, recordVisit).IsError());
    EXPECT_EQ(4u, two.visits.size());  // a, a/b, a/mid, top
}

TEST_F(KoWalkTest, CallbackErrorEndsTheWalkWithLocationsPushed) {
    WalkLog log;
    log.failOn = "v/a/b/deep";
    const CKoError err = CKoDirectory::Walk("v", &log, -1, false, recordVisit);
    ASSERT_TRUE(FXErrorUtil::IsErrNo(err, EIO));
    EXPECT_EQ(3u, log.visits.size());  // nothing after the failing entry
    const auto trail = err.GetTrail();
    // The first location is the callback's own; at least one more shows that the walk added its
    // place to the same error.
    ASSERT_GE(trail.size(), 2u);
    EXPECT_STREQ("walker.cpp", trail[0].File());
}

TEST_F(KoWalkTest, LinksAreEntriesUnlessFollowedAndLoopsEnd) {
    ASSERT_EQ(0, ::symlink("..", "v/a/b/up"));  // a loop back to v/a
    WalkLog plain;
    ASSERT_FALSE(CKoDirectory::Walk("v", &plain, -1, false, recordVisit).IsError());
    EXPECT_NE(plain.visits.end(),
              std::find(plain.visits.begin(), plain.visits.end(), Visit{"v/a/b/up", false}));
    // The five entries of the tree and the link, which counts as a non-folder when links are not
    // followed.
    EXPECT_EQ(6u, plain.visits.size());

    WalkLog followed;
    ASSERT_FALSE(CKoDirectory::Walk("v", &followed, -1, true, recordVisit).IsError());
    EXPECT_NE(followed.visits.end(),
              std::find(followed.visits.begin(), followed.visits.end(), Visit{"v/a/b/up", true}));
    EXPECT_EQ(6u, followed.visits.size());  // reported, not walked into again
}

TEST_F(KoWalkTest, MissingFolderIsAnError) {
    WalkLog log;
    EXPECT_TRUE(FXErrorUtil::IsErrNo(CKoDirectory::Walk("missing", &log, -1, false, recordVisit), ENOENT));
}

}  // namespace
