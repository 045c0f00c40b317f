// The site folder spelled as a user may spell it (relative with "..", with doubled or
// trailing slashes, through a link to it, absolute): backup, list, restore and prune each
// do the same work on it, and prune looks into the site's own volume folders whatever
// the spelling. A prune that can look into none of the site's volume folders does not
// end as if it had found nothing to free.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::DemoBackupRestore;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;

namespace {

class SiteSpellings : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 12;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }

    void CloseSite() {
        site.site.reset();
        site = DemoSite();
        vh::site::Site::CloseCurrent();
    }
    // A backup whose chunks the archive manager never commits: it fails, and leaves
    // files on the site's volumes that only prune frees.
    void FailedBackup() {
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", false, Layout(), site, why)) << why;
        site.site->SetFault("am.closeChunk", 1, /*after=*/0, /*times=*/-1);
        BackupResult r;
        EXPECT_FALSE(Backup(r, why));
        site.site->ClearFaults();
        CloseSite();
    }
    // The spellings of the site folder "site" of the working folder `here`, as given
    // from its subfolder "sub" (where the commands run).
    std::vector<std::string> Spellings(const std::string& here) const {
        const std::string name = here.substr(here.find_last_of('/') + 1);
        return {
            "../site",                      // relative, through ".."
            "../../" + name + "/site",      // up two and down again
            "../sub/../site",               // ".." in the middle
            "..//site/",                    // doubled and trailing slashes
            "./../././site",                // "." components
            "link",                         // a link to the site folder
            "linkparent/site",              // a link to the folder holding it
            here + "//site",                // absolute, with a doubled slash
        };
    }
};

TEST_F(SiteSpellings, PruneFreesWhatFailedBackupsLeftWhateverTheSpelling) {
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    CloseSite();
    const std::string here = AbsolutePath(".");
    ASSERT_EQ(0, ::mkdir("sub", 0700));
    ASSERT_EQ(0, ::symlink((here + "/site").c_str(), "sub/link"));
    ASSERT_EQ(0, ::symlink(here.c_str(), "sub/linkparent"));
    ASSERT_EQ(0, ::chdir("sub"));
    for (const std::string& spelling : Spellings(here)) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(0, ::chdir(here.c_str()));
        FailedBackup();
        ASSERT_EQ(0, ::chdir("sub"));
        const vh::test::ProgramRun prune = RunDemo({"prune", "--site", spelling});
        EXPECT_EQ(0, prune.exitCode) << prune.output;
        EXPECT_FALSE(Contains(prune.output, "not a volume folder inside the site folder")) << prune.output;
        EXPECT_FALSE(Contains(prune.output, "removed 0 files of chunks that were never committed")) << prune.output;
        EXPECT_FALSE(Contains(prune.output, "from 0 volume folders")) << prune.output;
        // Nothing is left for the plain spelling to free.
        const vh::test::ProgramRun again = RunDemo({"prune", "--site", "../site"});
        EXPECT_EQ(0, again.exitCode) << again.output;
        EXPECT_TRUE(Contains(again.output, "removed 0 files of chunks that were never committed")) << again.output;
    }
    ASSERT_EQ(0, ::chdir(here.c_str()));
}

TEST_F(SiteSpellings, BackupListAndRestoreTakeEverySpelling) {
    std::string why;
    CatalogBackup first;
    ASSERT_TRUE(Backup(first, why)) << why;
    CloseSite();
    const std::string here = AbsolutePath(".");
    ASSERT_EQ(0, ::mkdir("sub", 0700));
    ASSERT_EQ(0, ::symlink((here + "/site").c_str(), "sub/link"));
    ASSERT_EQ(0, ::symlink(here.c_str(), "sub/linkparent"));
    ASSERT_EQ(0, ::chdir("sub"));
    int n = 1;
    for (const std::string& spelling : Spellings(here)) {
        SCOPED_TRACE(spelling);
        const vh::test::ProgramRun backup = RunDemo({"backup", "--site", spelling, "--source", "../source"});
        ASSERT_EQ(0, backup.exitCode) << backup.output;
        ++n;
        EXPECT_TRUE(Contains(backup.output, "backup " + std::to_string(n) + ":")) << backup.output;
        const vh::test::ProgramRun list = RunDemo({"list", "--site", spelling});
        EXPECT_EQ(0, list.exitCode) << list.output;
        EXPECT_TRUE(Contains(list.output, "backup " + std::to_string(n))) << list.output;
        const std::string target = "restored" + std::to_string(n);
        const vh::test::ProgramRun restore = RunDemo({"restore", "--site", spelling, "--target", target});
        ASSERT_EQ(0, restore.exitCode) << restore.output;
        EXPECT_TRUE(Snapshot("../source") == Snapshot(target));
        const vh::test::ProgramRun prune = RunDemo({"prune", "--site", spelling});
        EXPECT_EQ(0, prune.exitCode) << prune.output;
        EXPECT_FALSE(Contains(prune.output, "not looked into")) << prune.output;
        EXPECT_FALSE(Contains(prune.output, "from 0 volume folders")) << prune.output;
    }
    ASSERT_EQ(0, ::chdir(here.c_str()));
}

// Every volume folder of the site out of prune's reach (each replaced by a link, which
// prune never follows): it frees nothing, and says it could not look, instead of ending
// as a prune that found nothing to free.
TEST_F(SiteSpellings, APruneThatCouldLookIntoNoVolumeFolderFails) {
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    ASSERT_EQ(0, ::mkdir("elsewhere", 0700));
    std::vector<std::string> folders;
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) folders.push_back(v.mountPoint);
    ASSERT_FALSE(folders.empty());
    for (const std::string& f : folders) {
        ASSERT_EQ(0, ::rename(f.c_str(), (f + ".moved").c_str()));
        ASSERT_EQ(0, ::symlink(AbsolutePath("elsewhere").c_str(), f.c_str()));
    }
    PruneResult pruned;
    EXPECT_FALSE(RunPrune(site, pruned, why));
    EXPECT_EQ(0, pruned.volumeFolders);
    EXPECT_TRUE(Contains(why, "none of the site's " + std::to_string(folders.size()) + " volume folders")) << why;
    EXPECT_TRUE(Contains(why, folders.front())) << why;
    CloseSite();
    const vh::test::ProgramRun prune = RunDemo({"prune", "--site", "site"});
    EXPECT_EQ(1, prune.exitCode) << prune.output;
    EXPECT_TRUE(Contains(prune.output, "demo: prune failed:")) << prune.output;
}

}  // namespace
