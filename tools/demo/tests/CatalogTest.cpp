// The catalog a restore finds its backup by: records survive a write and a read, a
// damaged catalog is refused with the line named, and backups added one after another
// get numbers in turn without a temporary file left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tools/demo/Catalog.h"

using vh::demo::AppendToCatalog;
using vh::demo::CatalogArchiveFile;
using vh::demo::CatalogBackup;
using vh::demo::FormatCatalog;
using vh::demo::LoadCatalog;
using vh::demo::ParseCatalog;

namespace {

// The two archive files add up to the backup's totals, 5 + 7 = 12 entries and 100 + 123456788912 =
// 123456789012 bytes, so keep the sums in step when changing a figure. The byte counts are above
// 32 bits on purpose of the round trip: a narrowed field would come back different. Job id and
// start time follow from the number, so mixed-up records show.
CatalogBackup Sample(int number, const std::string& source) {
    CatalogBackup b;
    b.number = number;
    b.jobId = 1000 + number;
    b.startTime = 1765700000 + number;
    b.entries = 12;
    b.bytes = 123456789012ull;
    b.source = source;
    CatalogArchiveFile a;
    a.id = 101;
    a.entries = 5;
    a.bytes = 100;
    CatalogArchiveFile c;
    c.id = 102;
    c.entries = 7;
    c.bytes = 123456788912ull;
    b.archiveFiles = {a, c};
    return b;
}

void ExpectSame(const CatalogBackup& want, const CatalogBackup& got) {
    EXPECT_EQ(want.number, got.number);
    EXPECT_EQ(want.jobId, got.jobId);
    EXPECT_EQ(want.startTime, got.startTime);
    EXPECT_EQ(want.entries, got.entries);
    EXPECT_EQ(want.bytes, got.bytes);
    EXPECT_EQ(want.source, got.source);
    EXPECT_EQ(want.dedup, got.dedup);
    EXPECT_EQ(want.containerBytes, got.containerBytes);
    EXPECT_EQ(want.hasRoot, got.hasRoot);
    EXPECT_EQ(want.rootMode, got.rootMode);
    EXPECT_EQ(want.rootMtime, got.rootMtime);
    // Stops this helper before the loop can index past a shorter list. A fatal assertion returns
    // only from the function it stands in, so the calling test goes on to its next backup.
    ASSERT_EQ(want.archiveFiles.size(), got.archiveFiles.size());
    for (size_t i = 0; i < want.archiveFiles.size(); ++i) {
        EXPECT_EQ(want.archiveFiles[i].id, got.archiveFiles[i].id);
        EXPECT_EQ(want.archiveFiles[i].entries, got.archiveFiles[i].entries);
        EXPECT_EQ(want.archiveFiles[i].bytes, got.archiveFiles[i].bytes);
    }
}

}  // namespace

// The three backups differ in their optional parts: the first has a root record only, the second
// deduplication only, the third both. A part that leaked into a neighbour or was dropped would
// therefore fail the comparison.
TEST(Catalog, RecordsSurviveFormatAndParse) {
    // The doubled blank matters: a parser that split the path into words and joined them again
    // with single blanks would lose one.
    std::vector<CatalogBackup> backups = {Sample(1, "/data/my files  with blanks"), Sample(2, "/x"), Sample(3, "/y")};
    backups[1].dedup = true;
    backups[1].containerBytes = 98765432109ull;
    // Leaves containerBytes at its default, so the flag itself has to survive rather than be
    // inferred from a byte count.
    backups[2].dedup = true;  // a deduplicated backup that added nothing
    backups[0].hasRoot = true;  // the backed-up folder's own record
    backups[0].rootMode = 0700;
    backups[0].rootMtime = 1765000000;
    backups[2].hasRoot = true;
    // Includes the sticky bit, so a mode cut down to the nine permission bits would come back as
    // 0777.
    backups[2].rootMode = 01777;
    std::vector<CatalogBackup> back;
    std::string why;
    ASSERT_TRUE(ParseCatalog(FormatCatalog(backups), back, why)) << why;
    ASSERT_EQ(3u, back.size());
    for (size_t i = 0; i < backups.size(); ++i) ExpectSame(backups[i], back[i]);
}

TEST(Catalog, DamagedLinesAreRefusedByNumber) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // Lines count from 1, and each reason pairs the line with the complaint. Some values sit just
    // past a limit: mode 4096 is octal 010000, one above 07777, while 448 is a plain 0700; the
    // twenty-digit byte count is more than 64 bits can hold.
    const Case cases[] = {
        {"backup 1 1001 5 1 1 /src\nbogus line\n", "line 2: unknown record"},
        {"backup 1 1001 5 1 1\n", "line 1: malformed backup record"},
        {"backup x 1001 5 1 1 /s\n", "line 1: malformed backup record"},
        {"backup 0 1001 5 1 1 /s\n", "line 1: malformed backup record"},
        {"backup 1 1001 5 1 99999999999999999999 /s\n", "line 1: malformed backup record"},
        {"afile 1 101 1 1\n", "line 1: archive file outside its backup"},
        {"backup 1 1001 5 1 1 /s\nafile 2 101 1 1\n", "line 2: archive file outside its backup"},
        {"backup 1 1001 5 1 1 /s\nafile 1 101 1 1 extra\n", "line 2: malformed archive file record"},
        {"backup 1 1001 5 1 1 /s\nbackup 1 1002 5 1 1 /t\n", "line 2: backup number used twice"},
        {"dedup 1 100\n", "line 1: deduplication record outside its backup"},
        {"backup 1 1001 5 1 1 /s\ndedup 2 100\n", "line 2: deduplication record outside its backup"},
        {"backup 1 1001 5 1 1 /s\ndedup 1\n", "line 2: malformed deduplication record"},
        {"backup 1 1001 5 1 1 /s\ndedup 1 100 7\n", "line 2: malformed deduplication record"},
        {"backup 1 1001 5 1 1 /s\ndedup 1 100\ndedup 1 100\n", "line 3: deduplication record given twice"},
        {"root 1 448 1700000000\n", "line 1: root folder record outside its backup"},
        {"backup 1 1001 5 1 1 /s\nroot 2 448 1700000000\n", "line 2: root folder record outside its backup"},
        {"backup 1 1001 5 1 1 /s\nroot 1 448\n", "line 2: malformed root folder record"},
        {"backup 1 1001 5 1 1 /s\nroot 1 4096 1700000000\n", "line 2: malformed root folder record"},
        {"backup 1 1001 5 1 1 /s\nroot 1 448 -5\n", "line 2: malformed root folder record"},
        {"backup 1 1001 5 1 1 /s\nroot 1 448 1 2\n", "line 2: malformed root folder record"},
        {"backup 1 1001 5 1 1 /s\nroot 1 448 1\nroot 1 448 1\n", "line 3: root folder record given twice"},
    };
    for (const Case& c : cases) {
        std::vector<CatalogBackup> out;
        // Fresh for each case, so a message left by the case before cannot satisfy the search.
        std::string why;
        EXPECT_FALSE(ParseCatalog(c.text, out, why)) << c.text;
        EXPECT_NE(std::string::npos, why.find(c.reason)) << c.text << " -> " << why;
    }
}

TEST(Catalog, AppendNumbersBackupsInTurnAndLeavesOnlyTheCatalog) {
    // The paths are relative and mkdir fails on an existing folder, so the test needs a working
    // directory without a "site" in it.
    ASSERT_EQ(0, ::mkdir("site", 0755));
    ASSERT_EQ(0, ::mkdir("site/locks", 0755));
    std::vector<CatalogBackup> loaded;
    std::string why;
    ASSERT_TRUE(LoadCatalog("site", loaded, why)) << why;
    EXPECT_TRUE(loaded.empty()) << "no catalog file is an empty catalog";

    for (int i = 1; i <= 3; ++i) {
        // Goes in with number 0; the append picks the number and writes it back into b, giving 1,
        // 2 and 3.
        CatalogBackup b = Sample(0, "/src" + std::to_string(i));
        ASSERT_TRUE(AppendToCatalog("site", b, why)) << why;
        EXPECT_EQ(i, b.number);
    }
    ASSERT_TRUE(LoadCatalog("site", loaded, why)) << why;
    ASSERT_EQ(3u, loaded.size());
    EXPECT_EQ("/src3", loaded[2].source);

    std::vector<std::string> names;
    DIR* dir = ::opendir("site");
    ASSERT_NE(nullptr, dir);
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    ::closedir(dir);
    // readdir promises no order, so the names are sorted before they are compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"demo-catalog", "locks"}), names);

    // Written as it stands, the part after the break would be a line of its own that reads as a
    // well-formed backup 9.
    CatalogBackup bad = Sample(0, "/a\nbackup 9 1 1 1 1 /forged");
    EXPECT_FALSE(AppendToCatalog("site", bad, why)) << "a line break would forge a record";
    // Loading again shows that the refused append left the file readable and unchanged. The vector
    // already held three backups, so a count of three also shows that a load replaces its
    // contents.
    ASSERT_TRUE(LoadCatalog("site", loaded, why)) << why;
    EXPECT_EQ(3u, loaded.size());
}

TEST(Catalog, ADamagedCatalogFileFailsTheLoad) {
    ASSERT_EQ(0, ::mkdir("site", 0755));
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // load. The first line is valid: one good backup does not save a catalog with a bad line after
    // it.
    std::ofstream("site/demo-catalog") << "backup 1 1001 5 1 1 /src\nafile 1 nonsense\n";
    std::vector<CatalogBackup> loaded;
    std::string why;
    EXPECT_FALSE(LoadCatalog("site", loaded, why));
    EXPECT_NE(std::string::npos, why.find("line 2")) << why;
}
