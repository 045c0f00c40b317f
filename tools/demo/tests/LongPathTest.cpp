// A source entry whose path is longer than a file header carries is one entry that
// cannot be saved: it is skipped and named, as a link or a FIFO is, and everything
// else is backed up and restored. A path of exactly the longest length goes through.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tools/demo/FileRecord.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Snapshot;

namespace {

class LongPaths : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 1; }
};

// Folders below "source" whose path (relative to it) is `length` bytes long, in names
// of at most 200 bytes; the path.
std::string MakeDeepFolder(const std::string& top, size_t length) {
    std::string rel = top;
    EXPECT_EQ(0, ::mkdir(("source/" + rel).c_str(), 0755));
    while (rel.size() < length) {
        const size_t left = length - rel.size() - 1;  // after the slash
        // Never so long that the next name would have to be empty.
        const size_t name = left <= 200 ? left : left - 200 < 2 ? 198 : 200;
        rel += "/" + std::string(name, static_cast<char>('a' + rel.size() % 26));
        EXPECT_EQ(0, ::mkdir(("source/" + rel).c_str(), 0755)) << rel.size();
    }
    EXPECT_EQ(length, rel.size());
    return rel;
}

TEST_F(LongPaths, APathTooLongForItsHeaderIsSkippedAndNamedAndTheRestIsSaved) {
    const size_t max = kMaxRecordPath;
    // A folder at exactly the longest path is saved; a file one byte past it, a folder
    // past it (with a file in it) and a file past it in a folder that fits are not.
    const std::string fits = MakeDeepFolder("fits", max);
    const std::string deep = MakeDeepFolder("deep", max - 10);
    const std::string fileTooLong = deep + "/" + std::string(10, 'f');  // max + 1
    std::ofstream("source/" + fileTooLong) << "too deep";
    const std::string folderTooLong = MakeDeepFolder("far", max + 40);
    std::ofstream("source/" + folderTooLong + "/inside") << "too deep as well";
    const std::string saved = "deep/kept";  // beside the deep folders
    std::ofstream("source/" + saved) << "kept";

    BackupResult r;
    std::string why;
    ASSERT_TRUE(Backup(r, why)) << why;
    // Named: the file past the length, and the first folder of the deep chain past it
    // (what lies below that folder goes with it).
    ASSERT_EQ(2u, r.notes.size());
    for (const std::string& n : r.notes) {
        EXPECT_EQ(0u, n.find("not backed up: ")) << n;
        EXPECT_NE(std::string::npos, n.find(": path longer than " + std::to_string(max) + " bytes")) << n;
    }
    EXPECT_NE(std::string::npos, r.notes[0].find("/" + fileTooLong + ": ")) << r.notes[0];
    EXPECT_NE(std::string::npos, r.notes[1].find("/far/")) << r.notes[1];
    EXPECT_NE(std::string::npos, r.notes[1].find("(nor anything in it)")) << r.notes[1];

    RestoreResult restored;
    ASSERT_TRUE(Restore("restored", restored, why)) << why;
    std::map<std::string, std::string> want = Snapshot("source");
    for (auto it = want.begin(); it != want.end();) {
        it = it->first.size() > max ? want.erase(it) : std::next(it);
    }
    EXPECT_TRUE(want == Snapshot("restored"));
    EXPECT_EQ(1u, Snapshot("restored").count(fits));
    EXPECT_EQ(1u, Snapshot("restored").count(saved));
}

}  // namespace
