// A site's records put back from an older copy, as an ordinary recovery step does it:
// site.db (with its -wal and -shm files), or its catalog, or the deduplicated library's
// volume folders. The site must not issue again an id it issued in the history that was
// put aside, prune must not take that history's chunks for leftovers, a catalog that lost
// backups says so and keeps their numbers taken, a database that holds no library gets
// none made over the volumes of the site, and a copy of a site refuses the volumes it
// shares with the site it was copied from. Each on the disk library and the
// deduplicated one.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/List.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::PathExists;
using vh::demo::test::Snapshot;

namespace {

struct LibraryCase {
    const char* name;
    bool dedup;
};
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.name; }

void RolledBackShell(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

// Every chunk file and chunk folder below `folder` (relative paths).
std::set<std::string> ChunkNames(const std::string& folder) {
    std::set<std::string> out;
    const std::string list = "chunk-names.txt";
    const std::string command = "cd '" + folder + "' && find . -name 'CHUNK*' > '" + vh::demo::AbsolutePath(list) + "'";
    if (std::system(command.c_str()) != 0) return out;
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

class RolledBackSite : public ::testing::TestWithParam<LibraryCase> {
protected:
    void SetUp() override { vh::clk::SetScale(0); }
    void TearDown() override {
        Close();
        vh::clk::Reset();
    }

    static SiteLayout Layout() {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 64;
        layout.chunkSizeMB = 1;
        return layout;
    }
    void Open(const std::string& folder = "site") {
        Close();
        std::string why;
        ASSERT_TRUE(OpenDemoSite(folder, true, Layout(), site, why)) << why;
    }
    void Close() {
        site.site.reset();
        vh::site::Site::CloseCurrent();
    }
    bool Backup(const std::string& source, CatalogBackup& b, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 3;
        req.dedup = GetParam().dedup;
        req.layout = Layout();
        BackupResult r;
        if (!RunBackup(site, req, r, why)) return false;
        b = r.backup;
        return true;
    }
    void BackupOk(const std::string& source, CatalogBackup& b) {
        std::string why;
        ASSERT_TRUE(Backup(source, b, why)) << why;
    }
    bool Restore(int number, const std::string& target, std::string& why) {
        return vh::demo::test::RestoreBackupNumber(site, number, target, why);
    }
    void Tree(const std::string& name, uint64_t seed) {
        GeneratedTree t;
        std::string why;
        ASSERT_TRUE(GenerateTree(name, 3, seed, t, why)) << why;
    }
    // The site's database with its journals, copied to or put back from `copy`.
    static void SaveDatabase(const std::string& copy) {
        RolledBackShell("mkdir -p " + copy + " && cp -a site/site.db* " + copy + "/");
    }
    static void PutDatabaseBack(const std::string& copy) { RolledBackShell("rm -f site/site.db* && cp -a " + copy + "/site.db* site/"); }
    // The folder the site's backups go to: its own mount paths, or the deduplicated
    // library's.
    // The deduplicated library's copy.
    int DedupCopy() {
        DedupLibraryInfo lib;
        std::string chosen, why;
        EXPECT_TRUE(OpenDedupLibrary(site, false, Layout(), lib, chosen, why)) << why;
        return lib.copyId;
    }

    DemoSite site;
};

std::string CaseName(const ::testing::TestParamInfo<LibraryCase>& info) { return info.param.name; }
const LibraryCase kLibraries[] = {{"Disk", false}, {"Dedup", true}};

// Backup 1, a copy of the database, backups 2 and 3, the copy put back, prune, a backup;
// then the newer database back: backups 2 and 3 restore as they were made. (The
// deduplicated library's catalog and volume folders are put back with the database,
// and the chunk folders of the history put aside copied back over them at the end: the
// backup made meanwhile restores as itself, or fails naming a chunk.)
TEST_P(RolledBackSite, ADatabasePutBackIssuesNoIdAgainAndPruneKeepsTheOtherHistory) {
    const bool dedup = GetParam().dedup;
    for (int k = 1; k <= 4; ++k) Tree("tree" + std::to_string(k), static_cast<uint64_t>(k) * 7);
    ASSERT_FALSE(HasFatalFailure());
    Open();
    CatalogBackup b1, b2, b3, b4;
    BackupOk("tree1", b1);
    Close();
    SaveDatabase("older");
    if (dedup)
        RolledBackShell("cp -a site/demo-catalog older/ && mkdir older/volumes && cp -a site/dmp* older/volumes/");
    Open();
    BackupOk("tree2", b2);
    BackupOk("tree3", b3);
    Close();
    SaveDatabase("newer");
    RolledBackShell("cp -a site newer-site");
    const std::set<std::string> chunksOfNewer = ChunkNames("site");

    PutDatabaseBack("older");
    if (dedup) RolledBackShell("cp -a older/demo-catalog site/ && rm -rf site/dmp* && cp -a older/volumes/dmp* site/");
    Open();
    PruneResult pruned;
    std::string why;
    ASSERT_TRUE(RunPrune(site, pruned, why)) << why;
    if (!dedup) {
        for (const std::string& name : chunksOfNewer)
            EXPECT_TRUE(PathExists("site/" + name)) << name << ", a chunk of backup 2 or 3, was pruned";
        bool named = false;
        for (const std::string& note : pruned.notes) named = named || note.find("is not in the site's records") != std::string::npos;
        EXPECT_TRUE(named) << "the chunks the site has no record of are named: " << ::testing::PrintToString(pruned.notes);
    }
    EXPECT_EQ(0u, pruned.files);
    EXPECT_EQ(0u, pruned.unfinishedFiles);

    ASSERT_TRUE(Backup("tree4", b4, why)) << "the backup after the database was put back: " << why;
    EXPECT_EQ(dedup ? 2 : 4, b4.number);
    EXPECT_NE(b2.jobId, b4.jobId) << "a job id issued again";
    std::set<int64_t> issued;
    for (const CatalogBackup* b : {&b2, &b3})
        for (const CatalogArchiveFile& af : b->archiveFiles) issued.insert(af.id);
    for (const CatalogArchiveFile& af : b4.archiveFiles) EXPECT_EQ(0u, issued.count(af.id)) << "archive file " << af.id;
    Close();

    if (!dedup) {
        // The newer database back: its backups are as they were made.
        PutDatabaseBack("newer");
        Open();
        for (const auto& [number, tree] : {std::pair<int, const char*>{2, "tree2"}, {3, "tree3"}}) {
            const std::string target = "restored" + std::to_string(number);
            ASSERT_TRUE(Restore(number, target, why)) << why;
            EXPECT_TRUE(Snapshot(tree) == Snapshot(target)) << "backup " << number << " came back with other bytes";
        }
        return;
    }
    // The chunk folders of the history that was put aside, copied back beside (or over)
    // the ones made since.
    RolledBackShell("cd newer-site && find . -type d -name 'CHUNK_*' -prune -exec cp -a --parents {} ../site \\;");
    Open();
    if (Restore(2, "restored2", why)) {
        EXPECT_TRUE(Snapshot("tree4") == Snapshot("restored2")) << "backup 2 came back as the other history's";
    } else {
        EXPECT_NE(std::string::npos, why.find("CHUNK_")) << "a chunk of another history is named: " << why;
    }

    // A chunk folder of the other history put in the place of one of backup 2's, named
    // for its id throughout, as if the two histories had issued the same chunk id.
    std::string theirs;
    for (const std::string& name : ChunkNames("newer-site")) {
        const std::string last = name.substr(name.rfind('/') + 1);
        if (last.compare(0, 16, "CHUNK_META_DATA_") != 0 && name.find("/CHUNK_", name.find("/V_")) != std::string::npos &&
            last.compare(0, 6, "CHUNK_") == 0 && !PathExists("older/volumes/" + name.substr(2)))
            theirs = name.substr(2);
    }
    ASSERT_FALSE(theirs.empty()) << "the other history made no chunk folder";
    const int64_t ourChunk = site.site->ArchiveFileChunks(b4.archiveFiles[0].id, DedupCopy()).at(0).chunkId;
    vh::site::ChunkRecord ours;
    ASSERT_TRUE(site.site->Chunk(ourChunk, ours));
    const std::string ourFolder = site.site->Volume(static_cast<int>(ours.volumeId)).mountPoint + "/CHUNK_" +
                                  std::to_string(ourChunk);
    const std::string theirId = theirs.substr(theirs.rfind('_') + 1);
    Close();
    RolledBackShell("rm -rf '" + ourFolder + "' && cp -a 'newer-site/" + theirs + "' '" + ourFolder +
                    "' && cd '" + ourFolder + "' && for f in *" + theirId + "*; do mv \"$f\" \"$(echo \"$f\" | sed s/" +
                    theirId + "/" + std::to_string(ourChunk) + "/)\"; done");
    Open();
    EXPECT_FALSE(Restore(2, "restored2-again", why)) << "a chunk of the other history came back as backup 2's";
    EXPECT_NE(std::string::npos, why.find("CHUNK_")) << why;
}

// The catalog put back from a copy after backup 1 while the site keeps its records:
// `list` names the backups the catalog lacks, and the next backup takes a number of
// its own.
TEST_P(RolledBackSite, ACatalogThatLostBackupsSaysWhichAndKeepsTheirNumbers) {
    for (int k = 1; k <= 4; ++k) Tree("tree" + std::to_string(k), static_cast<uint64_t>(k) * 11);
    ASSERT_FALSE(HasFatalFailure());
    Open();
    CatalogBackup b1, b2, b3, b4;
    BackupOk("tree1", b1);
    RolledBackShell("cp -a site/demo-catalog catalog-after-1");
    BackupOk("tree2", b2);
    BackupOk("tree3", b3);
    RolledBackShell("cp -a catalog-after-1 site/demo-catalog");

    std::ostringstream listing;
    std::string why;
    ASSERT_TRUE(RunList(site, listing, why)) << why;
    for (const CatalogBackup* b : {&b2, &b3}) {
        EXPECT_NE(std::string::npos, listing.str().find("the catalog lacks backup " + std::to_string(b->number) +
                                                        " (job " + std::to_string(b->jobId) + ")"))
            << listing.str();
    }
    BackupOk("tree4", b4);
    EXPECT_EQ(4, b4.number) << "the next backup took the number of one the catalog lost";
    ASSERT_TRUE(Restore(4, "restored4", why)) << why;
    EXPECT_TRUE(Snapshot("tree4") == Snapshot("restored4"));
}

// site.db emptied, or replaced by a database that holds no library: no backup makes a new
// library over the volume folders the site wrote, which stay as they were.
TEST_P(RolledBackSite, ADatabaseThatHoldsNoLibraryGetsNoNewLibraryOverTheVolumes) {
    Tree("tree1", 5);
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char* name;
        const char* replace;
    } databases[] = {
        {"emptied", "rm -f site/site.db-* && : > site/site.db"},
        {"a new site's", "rm -f site/site.db* && cp -a fresh/site.db site/"},
    };
    {
        vh::site::Site fresh("fresh");  // a database with the schema and no library
    }
    for (const auto& d : databases) {
        SCOPED_TRACE(d.name);
        RolledBackShell("rm -rf site");
        Open();
        CatalogBackup b1;
        BackupOk("tree1", b1);
        Close();
        const std::set<std::string> before = ChunkNames("site");
        ASSERT_FALSE(before.empty());
        RolledBackShell(d.replace);
        DemoSite reopened;
        std::string why;
        EXPECT_FALSE(OpenDemoSite("site", true, Layout(), reopened, why)) << "a new library over the old volumes";
        EXPECT_NE(std::string::npos, why.find("holds no library")) << why;
        EXPECT_NE(std::string::npos, why.find("site.db with its -wal and -shm files")) << why;
        reopened.site.reset();
        vh::site::Site::CloseCurrent();
        EXPECT_EQ(before, ChunkNames("site"));
    }
}

// `cp -a site copy`, and the copy used: its records name the first site's volume
// folders, which a backup refuses at once, as a restore does.
TEST_P(RolledBackSite, ABackupOfACopyOfTheSiteRefusesTheFirstSitesVolumes) {
    Tree("tree1", 3);
    ASSERT_FALSE(HasFatalFailure());
    Open();
    CatalogBackup b1;
    BackupOk("tree1", b1);
    Close();
    RolledBackShell("cp -a site copy");
    Open("copy");
    const std::string first = AbsolutePath("site");
    std::string why;
    CatalogBackup b2;
    // Counts the mounts the backup asks for (the fault never fires).
    site.site->SetFault("mm.mountActiveVol", 1, 1000000, 1);
    EXPECT_FALSE(Backup("tree1", b2, why)) << "the copy wrote into the first site's volume folders";
    EXPECT_NE(std::string::npos, why.find("belongs to the site [" + first + "], not to this site [" + AbsolutePath("copy")))
        << why;
    vh::site::DbRow mounts;
    ASSERT_TRUE(site.site->db().QueryOne("SELECT calls FROM faults WHERE op = 'mm.mountActiveVol'", {}, mounts));
    EXPECT_EQ(0, mounts.i(0)) << "the backup tried to mount (and retried) before it failed";
    EXPECT_FALSE(Restore(0, "restored", why));
    EXPECT_NE(std::string::npos, why.find("belongs to the site [" + first + "]")) << why;
}

INSTANTIATE_TEST_SUITE_P(Libraries, RolledBackSite, ::testing::ValuesIn(kLibraries), CaseName);

}  // namespace
