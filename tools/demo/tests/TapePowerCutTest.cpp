// A power cut in the middle of a tape append. Backup 1 is on the tape; backup 2 runs in a
// child process and the power goes at one of its steps on the virtual drive: each time
// the drive has synced its medium and state (a file mark written, a load, an unload) and
// at each named step of its loads and put-backs. What the site's database holds then is
// what it had synced (the tests' PowerCutVfs puts every later write back); the drive's
// files and the slots are as the drive left them at that step. After the cut the next
// backup appends (what backup 2 left past the counted files is a dead job's, as after a
// kill), and backup 1, the next backup and backup 2 when its catalog entry was made
// restore byte for byte.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <glob.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "tests/support/PowerCutVfs.h"
#include "tools/demo/Catalog.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::Snapshot;
using vh::test::PowerCutVfs;

namespace {

void CutShell(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

// The child's count of the drive's steps, and the step at which its power goes.
int g_stepsSeen = 0;
int g_cutAtStep = -1;

bool DriveStep(const std::string& name) { return name.compare(0, 6, "vtape-") == 0; }

void CutAtStep(const std::string& name) {
    if (!DriveStep(name)) return;
    if (FILE* f = std::fopen("steps.txt", "a")) {
        std::fprintf(f, "%s\n", name.c_str());
        std::fclose(f);
    }
    if (g_stepsSeen++ != g_cutAtStep) return;
    PowerCutVfs::Cut();
    ::_exit(0);
}

class TapePowerCut : public ::testing::Test {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        std::string why;
        for (int k = 1; k <= 3; ++k) {
            GeneratedTree t;
            ASSERT_TRUE(GenerateTree("tree" + std::to_string(k), 2, static_cast<uint64_t>(k) * 13, t, why)) << why;
        }
    }
    void TearDown() override {
        Close();
        vh::clk::Reset();
    }
    static SiteLayout Layout() {
        SiteLayout layout;
        // Each backup in one chunk of its own, followed by its trailer.
        layout.chunkSizeMB = 4;
        layout.tapeDrives = {"vtape:drive1"};
        layout.tapeMB = 64;
        return layout;
    }
    void Open() {
        Close();
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, Layout(), site, why)) << why;
    }
    void Close() {
        site.site.reset();
        vh::site::Site::CloseCurrent();
    }
    bool Backup(const std::string& source, CatalogBackup& b, std::string& why) {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 1;
        req.layout = Layout();
        BackupResult r;
        if (!RunBackup(site, req, r, why)) return false;
        b = r.backup;
        return true;
    }
    void RestoresAs(int number, const std::string& tree, const std::string& target) {
        std::string why;
        ASSERT_TRUE(vh::demo::test::RestoreBackupNumber(site, number, target, why)) << "backup " << number << ": " << why;
        EXPECT_TRUE(Snapshot(tree) == Snapshot(target)) << "backup " << number << " came back with other bytes";
    }
    // Backup 2 of tree2 in a child process whose power goes at its drive step `cutAt`
    // (counted from 0; -1: never). True when the cut came (false: the backup ran to its
    // end first).
    bool Backup2CutAt(int cutAt) {
        std::fflush(nullptr);
        const pid_t child = ::fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            PowerCutVfs::Install();
            g_stepsSeen = 0;
            g_cutAtStep = cutAt;
            vh::fs::SetPointHook(CutAtStep);
            DemoSite opened;
            std::string why;
            if (!OpenDemoSite("site", true, Layout(), opened, why)) ::_exit(3);
            BackupRequest req;
            req.source = "tree2";
            req.archiveFiles = 1;
            req.layout = Layout();
            BackupResult r;
            const bool ok = RunBackup(opened, req, r, why);
            ::_exit(ok ? 5 : 4);
        }
        int status = 0;
        EXPECT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        EXPECT_EQ(5, WEXITSTATUS(status)) << "backup 2 failed before its cut";
        return false;
    }

    DemoSite site;
};

// The steps of the drive in one append, each as a cut point.
TEST_F(TapePowerCut, AfterACutAtAnyStepOfAnAppendTheNextBackupAppendsAndEveryFinishedBackupRestores) {
    Open();
    CatalogBackup b1;
    std::string why;
    ASSERT_TRUE(Backup("tree1", b1, why)) << why;
    Close();
    CutShell("mkdir pristine && cp -a site drive1 pristine/");

    // The steps of an append that nothing cuts.
    std::remove("steps.txt");
    ASSERT_FALSE(Backup2CutAt(-1));
    std::vector<std::string> steps;
    {
        std::ifstream in("steps.txt");
        for (std::string line; std::getline(in, line);) steps.push_back(line);
    }
    ASSERT_GE(steps.size(), 4u) << "an append takes a load, its file marks and an unload";

    int refused = 0;
    std::string refusals;
    for (size_t cut = 0; cut < steps.size(); ++cut) {
        SCOPED_TRACE("power cut at step " + std::to_string(cut) + " (" + steps[cut] + ") of backup 2's drive");
        CutShell("rm -rf site drive1 restored-* && cp -a pristine/site pristine/drive1 .");
        ASSERT_TRUE(Backup2CutAt(static_cast<int>(cut)));
        Open();
        std::vector<CatalogBackup> catalog;
        ASSERT_TRUE(LoadCatalog("site", catalog, why)) << why;
        CatalogBackup b3;
        if (!Backup("tree3", b3, why)) {
            ++refused;
            refusals += steps[cut] + ": " + why + "\n";
            continue;
        }
        const std::string n = std::to_string(cut);
        RestoresAs(b1.number, "tree1", "restored-" + n + "-1");
        RestoresAs(b3.number, "tree3", "restored-" + n + "-3");
        for (const CatalogBackup& b : catalog)
            if (b.number != b1.number) RestoresAs(b.number, "tree2", "restored-" + n + "-2");
        Close();
    }
    EXPECT_EQ(0, refused) << "of " << steps.size() << " cut points, the next backup was refused after:\n"
                          << refusals;
}

// What a load cut by a power cut left in the drive before loads were synced: the drive's
// state names the slot's medium (loaded by a job that is gone) while its image holds only
// part of the slot's bytes, or other bytes. The next jobs take the slot's medium, not the
// cut image: no backup is lost, the slot never shrinks, and the image is kept aside.
struct CutLoadCase {
    const char* name;
    double keptFraction;  // of the slot's bytes the image holds
    bool otherByte;       // the image of the slot's size, one byte other
};
void PrintTo(const CutLoadCase& c, std::ostream* os) { *os << c.name; }

class TapeCutLoad : public TapePowerCut, public ::testing::WithParamInterface<CutLoadCase> {};

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Glob(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t k = 0; k < g.gl_pathc; ++k) out.push_back(g.gl_pathv[k]);
    ::globfree(&g);
    return out;
}

TEST_P(TapeCutLoad, TheNextJobsTakeTheSlotsMediumAndKeepTheCutImageAside) {
    const CutLoadCase tc = GetParam();
    Open();
    CatalogBackup b1, b2, b3;
    std::string why;
    ASSERT_TRUE(Backup("tree1", b1, why)) << why;
    ASSERT_TRUE(Backup("tree2", b2, why)) << why;
    // The slot of the medium that holds both backups (the library's other media are
    // blank), by the name the site's library gives it.
    std::vector<std::string> images;
    for (const vh::site::DbRow& r : site.site->db().Query("SELECT image FROM tape_media")) images.push_back(r.s(0));
    Close();
    std::string slot, kept;
    for (const std::string& file : images) {
        const std::string bytes = FileBytes(file);
        if (bytes.size() > kept.size()) {
            slot = file;
            kept = bytes;
        }
    }
    ASSERT_GT(kept.size(), 4u << 20) << "no slot holds backups 1 and 2";

    // A job's library loads the medium, and the job is gone.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        bool inUse = false;
        auto drive = vh::scsi::VirtualTapeDrive::Open("drive1", error);
        ::_exit(drive && drive->LoadMedium(slot, error, inUse) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The image as the power cut left it.
    std::string image = kept.substr(0, static_cast<size_t>(static_cast<double>(kept.size()) * tc.keptFraction));
    if (tc.otherByte) image[image.size() / 3] ^= 0x5A;
    {
        std::ofstream out("drive1/medium.img", std::ios::binary | std::ios::trunc);
        out << image;
    }

    Open();
    const std::string n = std::string(tc.name);
    RestoresAs(b1.number, "tree1", "restored-" + n + "-1");
    RestoresAs(b2.number, "tree2", "restored-" + n + "-2");
    EXPECT_GE(FileBytes(slot).size(), kept.size()) << "the slot shrank";
    ASSERT_TRUE(Backup("tree3", b3, why)) << why;
    RestoresAs(b1.number, "tree1", "restored-" + n + "-1b");
    RestoresAs(b2.number, "tree2", "restored-" + n + "-2b");
    RestoresAs(b3.number, "tree3", "restored-" + n + "-3");
    EXPECT_EQ(0, FileBytes(slot).compare(0, kept.size(), kept)) << "the slot lost bytes of backups 1 and 2";
    const std::vector<std::string> aside = Glob("drive1/set-aside-medium-of*");
    ASSERT_EQ(1u, aside.size()) << "the cut image is kept beside the drive";
    // Named as an image short of its slot's bytes, which no later put-back takes for the
    // slot's newer medium: the next backup (and the one after it) loaded from the slot.
    EXPECT_NE(std::string::npos, aside[0].find(".lacking-slot-bytes")) << aside[0];
    EXPECT_TRUE(image == FileBytes(aside[0]));
}

INSTANTIATE_TEST_SUITE_P(Images, TapeCutLoad,
                         ::testing::Values(CutLoadCase{"AQuarter", 0.25, false}, CutLoadCase{"Half", 0.5, false},
                                           CutLoadCase{"AllButTheLastBytes", 0.999, false},
                                           CutLoadCase{"WholeOneByteOther", 1.0, true}),
                         [](const ::testing::TestParamInfo<CutLoadCase>& info) { return std::string(info.param.name); });

}  // namespace
