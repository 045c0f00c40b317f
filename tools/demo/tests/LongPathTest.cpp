// A source entry whose path is longer than a file header carries is one entry that
// cannot be saved: it is skipped and named, as a link or a FIFO is, and everything
// else is backed up and restored. A path of exactly the longest length goes through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tools/demo/FileRecord.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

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
    // Left out, they make the backup incomplete, as an entry it may not read does.
    EXPECT_EQ(2u, r.leftOut);
    EXPECT_EQ(2u, r.backup.incomplete);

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

// The built program: a readable file, or a folder, whose path a file header cannot
// carry is named, and the backup exits 3 and is listed as incomplete, as for a file it
// may not read; a path of the longest length is saved and the backup is whole.
TEST(LongPathsCommandLine, AnEntryLeftOutForItsPathMakesTheBackupIncomplete) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    const struct {
        const char* name;
        size_t length;   // of the deepest entry's path below the source
        bool folder;     // the deepest entry is a folder (with a file in it)
    } cases[] = {
        {"file one byte too long", kMaxRecordPath + 1, false},
        {"folder too long", kMaxRecordPath + 30, true},
        {"file of the longest path", kMaxRecordPath, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = "lp-source" + std::to_string(++n);
        const std::string site = "lp-site" + std::to_string(n);
        ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
        std::ofstream(source + "/kept") << "kept";
        std::string rel;
        while (rel.size() + 1 + 200 < c.length) {
            rel += (rel.empty() ? "" : "/") + std::string(199, static_cast<char>('a' + rel.size() % 26));
            ASSERT_EQ(0, ::mkdir((source + "/" + rel).c_str(), 0755)) << rel.size();
        }
        rel += "/" + std::string(c.length - rel.size() - 1, 'z');
        ASSERT_EQ(c.length, rel.size());
        if (c.folder) {
            ASSERT_EQ(0, ::mkdir((source + "/" + rel).c_str(), 0755));
            std::ofstream(source + "/" + rel + "/inside") << "too deep";
        } else {
            std::ofstream(source + "/" + rel) << "readable";
        }
        const bool fits = c.length <= kMaxRecordPath;
        const vh::test::ProgramRun backup = RunDemo({"backup", "--site", site, "--source", source, "--chunk-mb", "1"});
        EXPECT_EQ(fits ? 0 : 3, backup.exitCode) << backup.output;
        EXPECT_EQ(!fits, Contains(backup.output, "path longer than " + std::to_string(kMaxRecordPath) + " bytes"))
            << backup.output;
        EXPECT_EQ(!fits, Contains(backup.output, "backup 1 is incomplete: 1 files or folders")) << backup.output;
        const vh::test::ProgramRun list = RunDemo({"list", "--site", site});
        ASSERT_EQ(0, list.exitCode) << list.output;
        EXPECT_EQ(!fits, Contains(list.output, "incomplete: 1 entries not saved whole")) << list.output;
    }
}

}  // namespace
