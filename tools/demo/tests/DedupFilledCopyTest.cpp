// A deduplicated library on two mount paths, the first a small file system of its own.
// Another program fills that disk as a backup's first chunk folder there appears (or its
// first container file): the backup stops having committed nothing there, and starts
// again as a new job on the other mount path. A copy of the filled disk taken before
// that backup, put in its place once the other program's file is gone, lacks only the
// stopped chunk's folder: prune keeps the volume and every record of it, the next backup
// writes elsewhere and says why, and once the right disk is back prune frees what the
// stopped job left and every backup restores byte for byte.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::FillFileSystem;
using vh::demo::test::RunDemo;
using vh::demo::test::Shell;
using vh::demo::test::Snapshot;
using vh::demo::test::TextOfFile;

namespace {

// The names in `folder`.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return out;
    while (struct dirent* e = ::readdir(dir.get())) out.push_back(e->d_name);
    return out;
}

struct FillCase {
    const char* name;
    vh::fs::FsOp op;   // the call of the backup at which the disk fills
    const char* file;  // in the path of that call ("": a chunk folder of the filled volume)
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kLayout = {"--dedup", "--mount-paths", "2", "--mount-path-mb", "64", "--chunk-mb", "1"};

class DedupFilledCopy : public ::testing::TestWithParam<FillCase> {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        here = std::string(cwd) + "/" + GetParam().name;
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
        site = here + "/site";
        std::string why;
        GeneratedTree t;
        for (int k = 1; k <= 4; ++k)
            ASSERT_TRUE(GenerateTree(here + "/source" + std::to_string(k), 3, 70 + k, t, why)) << why;
        ::setenv("VARNHOLD_CLOCK_SCALE", "0", 1);
        vh::clk::SetScale(0);
    }
    void TearDown() override {
        vh::fs::ClearFaults();
        vh::site::Site::CloseCurrent();
        ::unsetenv("VARNHOLD_CLOCK_SCALE");
        vh::clk::Reset();
        for (const std::string& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
    }
    std::vector<std::string> Backup(int k) const {
        std::vector<std::string> args = {"backup", "--site", site, "--source", here + "/source" + std::to_string(k)};
        args.insert(args.end(), kLayout.begin(), kLayout.end());
        return args;
    }
    // The second backup in a child process that halts at the case's call; there the
    // disk is filled, and the backup goes on. Its exit status and what it said.
    int BackUpWhileTheDiskFills(const std::string& below, std::string& said) {
        const std::string saidFile = here + "/backup.said";
        const pid_t child = ::fork();
        if (child == 0) {
            DemoSite own;
            SiteLayout layout;
            layout.mountPaths = 2;
            layout.mountPathRoomMB = 64;
            layout.chunkSizeMB = 1;
            std::string why;
            bool ok = OpenDemoSite(site, true, layout, own, why);
            BackupResult r;
            if (ok) {
                vh::fs::FsFault halt;
                halt.op = GetParam().op;
                // The first file of that name the backup opens is on the filled disk,
                // where it starts.
                halt.pathPart = *GetParam().file != '\0' ? std::string(GetParam().file) : below + "/CHUNK_";
                halt.kind = vh::fs::FsFaultKind::Stop;
                vh::fs::InjectFault(halt);
                BackupRequest req;
                req.source = here + "/source2";
                req.dedup = true;
                req.layout = layout;
                ok = RunBackup(own, req, r, why);
            }
            std::ofstream out(saidFile);
            for (const std::string& notice : r.notices) out << notice << "\n";
            out << why;
            out.close();
            ::_exit(ok ? 0 : 1);
        }
        if (child < 0) return -1;
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
            said = "the backup did not halt: status " + std::to_string(status) + ": " + TextOfFile(saidFile);
            return -1;
        }
        FillFileSystem(disk + "/filler");
        ::kill(child, SIGCONT);
        while (::waitpid(child, &status, 0) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        said = TextOfFile(saidFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What the disk at the first mount path holds, put in the place of what it held.
    void PutInPlace(const std::string& from) {
        Shell("find '" + disk + "' -mindepth 1 -maxdepth 1 -exec rm -rf {} + && cp -a '" + from + "/.' '" + disk + "/'");
    }

    std::string here, site, disk;
    std::vector<std::string> mounts;
};

}  // namespace

TEST_P(DedupFilledCopy, TakesNoWritesAndTheRightDiskFreesWhatTheStoppedBackupLeft) {
    // The site's mount paths are disks of their own, the first the larger: the first
    // backup goes there. (The disk media keep 50 MB of each free.)
    ASSERT_EQ(0, ::mkdir(site.c_str(), 0700));
    disk = site + "/dmp1";
    const std::string other = site + "/dmp2";
    for (const auto& d : {std::make_pair(disk, "size=120m,mode=0700"), std::make_pair(other, "size=100m,mode=0700")}) {
        ASSERT_EQ(0, ::mkdir(d.first.c_str(), 0700));
        if (::mount("tmpfs", d.first.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, d.second) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounts.push_back(d.first);
    }
    const auto first = RunDemo(Backup(1));
    ASSERT_EQ(0, first.exitCode) << first.output;
    // The deduplicated library's volume on that disk: the one its chunks went to.
    const std::string magnetic = disk + "/TL_MAGNETIC";
    std::string volume;
    for (const std::string& name : Names(magnetic)) {
        if (name.compare(0, 2, "V_") != 0) continue;
        for (const std::string& inner : Names(magnetic + "/" + name))
            if (inner.compare(0, 6, "CHUNK_") == 0) volume = name;
    }
    ASSERT_FALSE(volume.empty()) << "no volume folder on " << disk;
    const std::string volumeId = volume.substr(2);
    const std::string folder = magnetic + "/" + volume;
    Shell("cp -a '" + disk + "' '" + here + "/copy'");

    std::string said;
    ASSERT_EQ(0, BackUpWhileTheDiskFills(folder, said)) << said;
    ASSERT_TRUE(Contains(said, "stopped: volume " + volumeId + " on " + disk + " ran out of room under it")) << said;
    ASSERT_EQ(0, ::unlink((disk + "/filler").c_str()));

    // The copy in the right disk's place.
    Shell("cp -a '" + disk + "' '" + here + "/right'");
    PutInPlace(here + "/copy");
    const auto onCopy = Snapshot(disk);
    const auto pruned = RunDemo({"prune", "--site", site});
    EXPECT_TRUE(Contains(pruned.output, "older than the site's records")) << pruned.output;
    EXPECT_FALSE(Contains(pruned.output, "removed 1 chunks")) << pruned.output;
    EXPECT_FALSE(Contains(pruned.output, "volumes with room again")) << pruned.output;
    const auto third = RunDemo(Backup(3));
    ASSERT_EQ(0, third.exitCode) << third.output;
    EXPECT_TRUE(Contains(third.output, "volume " + volumeId + " is passed over")) << third.output;
    EXPECT_TRUE(onCopy == Snapshot(disk)) << "the copy was written to";

    // The right disk back: prune frees what the stopped backup left there, and every
    // backup restores.
    PutInPlace(here + "/right");
    const auto again = RunDemo({"prune", "--site", site});
    EXPECT_EQ(0, again.exitCode) << again.output;
    EXPECT_FALSE(Contains(again.output, "older than")) << again.output;
    EXPECT_TRUE(Contains(again.output, "volumes with room again: " + volumeId)) << again.output;
    const auto fourth = RunDemo(Backup(4));
    ASSERT_EQ(0, fourth.exitCode) << fourth.output;
    for (int number = 1; number <= 4; ++number) {
        SCOPED_TRACE("backup " + std::to_string(number));
        const std::string target = here + "/restored" + std::to_string(number);
        const auto restore =
            RunDemo({"restore", "--site", site, "--backup", std::to_string(number), "--target", target});
        ASSERT_EQ(0, restore.exitCode) << restore.output;
        // Backup 2 is the one that started again: its source is the second tree.
        EXPECT_TRUE(Snapshot(here + "/source" + std::to_string(number)) == Snapshot(target));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fills, DedupFilledCopy,
    ::testing::Values(FillCase{"AsItsFirstChunkFolderAppears", vh::fs::FsOp::CreateFolder, ""},
                      FillCase{"AsItsFirstContainerFileAppears", vh::fs::FsOp::Open, "/SFILE_CONTAINER_"}),
    [](const ::testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });
