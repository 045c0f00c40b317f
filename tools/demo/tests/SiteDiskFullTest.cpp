// The disk that holds a disk site filled by another program while a backup runs: the
// backup fails saying the site's disk is full and that room made on it is the way on;
// list, prune, restore and backup say the same while the disk is full, and none
// advises putting back a copy of the site, whose records are whole. Once room is made,
// prune frees what the failed backup left, and the next backup restores byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;

namespace {

std::string TextOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `path` until the file system holds no more: the room another program takes.
void FillFileSystem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    static const std::vector<char> block(1 << 20, 'x');
    for (size_t step : {block.size(), size_t{4096}, size_t{1}}) {
        while (::write(fd, block.data(), step) > 0) {
        }
        ASSERT_EQ(ENOSPC, errno) << path;
    }
    ::close(fd);
}

class SiteDiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        here = std::string(cwd) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(0, ::mkdir(here.c_str(), 0700));
        small = here + "/small";
        ASSERT_EQ(0, ::mkdir(small.c_str(), 0700));
        if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=80m,mode=0700") != 0) {
            const int err = errno;
            small.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(err);
        }
        ::setenv("VARNHOLD_CLOCK_SCALE", "0", 1);
        vh::clk::SetScale(0);
    }
    void TearDown() override {
        vh::fs::ClearFaults();
        vh::site::Site::CloseCurrent();
        ::unsetenv("VARNHOLD_CLOCK_SCALE");
        vh::clk::Reset();
        if (!small.empty()) ::umount2(small.c_str(), MNT_DETACH);
    }

    // A backup of `source` in a child process that halts at `halt`; there the file
    // system is filled, and the backup goes on. Its exit status and what it said.
    int BackUpWhileTheDiskFills(const std::string& siteFolder, const std::string& source, const vh::fs::FsFault& halt,
                                std::string& said) {
        const std::string saidFile = here + "/backup.said";
        const pid_t child = ::fork();
        if (child == 0) {
            DemoSite own;
            std::string why;
            bool ok = OpenDemoSite(siteFolder, true, SiteLayout(), own, why);
            if (ok) {
                vh::fs::InjectFault(halt);
                BackupRequest req;
                req.source = source;
                BackupResult r;
                ok = RunBackup(own, req, r, why);
            }
            std::ofstream(saidFile) << why;
            ::_exit(ok ? 0 : 1);
        }
        if (child < 0) return -1;
        int status = 0;
        if (::waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) {
            said = "the backup did not halt: status " + std::to_string(status) + ": " + TextOfFile(saidFile);
            return -1;
        }
        FillFileSystem(small + "/filler");
        ::kill(child, SIGCONT);
        while (::waitpid(child, &status, 0) == child && !WIFEXITED(status) && !WIFSIGNALED(status)) {
        }
        said = TextOfFile(saidFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string here;
    std::string small;
};

// The names below the site's mount paths: what a prune that frees a failed backup's
// chunks gives back to.
std::set<std::string> VolumeFiles(const std::string& site) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(site + "/mp1")) names.insert(e.path().string());
    return names;
}

// The site's disk filled at steps of a backup after which the site's records are written
// (a chunk's data flushed, its file counted on the volume, ...): the backup fails saying
// the disk is full, not naming the media, and every command after it says the same
// until room is made; none advises putting a copy back. Room made, prune frees what
// the backup wrote and the next backup restores.
TEST_F(SiteDiskFull, ABackupUnderWhichTheSitesDiskFillsSaysSoAsDoEveryCommandAfter) {
    std::string why;
    GeneratedTree t;
    ASSERT_TRUE(GenerateTree(here + "/first", 1, 31, t, why)) << why;
    ASSERT_TRUE(GenerateTree(here + "/second", 6, 32, t, why)) << why;
    struct Case {
        const char* what;
        vh::fs::FsOp op;
        const char* file;
        unsigned skip;  // the files passed before the one the backup halts at
    } cases[] = {
        {"as the first chunk's data is flushed", vh::fs::FsOp::Flush, "/CHUNK_", 0},
        {"as a later chunk's data is flushed, one chunk committed", vh::fs::FsOp::Flush, "/CHUNK_", 1},
        {"as a chunk map trailer closes", vh::fs::FsOp::Close, "/CHUNKMAP_TRAILER_", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string site = small + "/site" + std::to_string(++n);
        const auto first = RunDemo({"backup", "--site", site, "--source", here + "/first", "--mount-paths", "1",
                                    "--mount-path-mb", "0", "--chunk-mb", "1"});
        ASSERT_EQ(0, first.exitCode) << first.output;
        const std::set<std::string> before = VolumeFiles(site);
        const std::string diskFull = "The disk that holds the site in " + site + " is full";
        vh::fs::FsFault halt;
        halt.op = c.op;
        halt.pathPart = c.file;
        halt.skip = c.skip;
        halt.kind = vh::fs::FsFaultKind::Stop;
        std::string said;
        ASSERT_EQ(1, BackUpWhileTheDiskFills(site, here + "/second", halt, said)) << said;
        EXPECT_TRUE(Contains(said, diskFull)) << said;
        EXPECT_TRUE(Contains(said, "run `demo prune`, which frees what this backup wrote")) << said;
        for (const char* wrong : {"filemarkers", "tape", "Put back"}) EXPECT_FALSE(Contains(said, wrong)) << said;

        // While the disk is full: list reads the records as they are; the commands that
        // write them say the disk is full, and to run again once there is room.
        struct Command {
            std::vector<std::string> args;
            int exitCode;
        } commands[] = {
            {{"list", "--site", site}, 0},
            {{"prune", "--site", site}, 1},
            {{"restore", "--site", site, "--target", here + "/while-full" + std::to_string(n)}, 1},
            {{"backup", "--site", site, "--source", here + "/first"}, 1},
        };
        for (const Command& command : commands) {
            SCOPED_TRACE(command.args.front());
            const auto run = RunDemo(command.args);
            EXPECT_EQ(command.exitCode, run.exitCode) << run.output;
            if (command.exitCode == 0) {
                EXPECT_TRUE(Contains(run.output, "backup 1 ")) << run.output;
            } else {
                EXPECT_TRUE(Contains(run.output, diskFull)) << run.output;
                EXPECT_TRUE(Contains(run.output, "Make room on that disk")) << run.output;
            }
            EXPECT_FALSE(Contains(run.output, "Put back")) << run.output;
        }

        // Room made: prune gives back what the failed backup wrote, and a backup then
        // restores byte for byte.
        ASSERT_EQ(0, ::unlink((small + "/filler").c_str()));
        const auto prune = RunDemo({"prune", "--site", site});
        EXPECT_EQ(0, prune.exitCode) << prune.output;
        EXPECT_TRUE(before == VolumeFiles(site)) << "prune left files of the failed backup: " << prune.output;
        const auto again = RunDemo({"backup", "--site", site, "--source", here + "/second"});
        ASSERT_EQ(0, again.exitCode) << again.output;
        const std::string target = here + "/restored" + std::to_string(n);
        const auto restore = RunDemo({"restore", "--site", site, "--target", target});
        ASSERT_EQ(0, restore.exitCode) << restore.output;
        EXPECT_TRUE(Snapshot(here + "/second") == Snapshot(target));
        // The next case's site finds the room this one had.
        std::filesystem::remove_all(site);
    }
}

}  // namespace
