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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/CallLog.h"
#include "platform/fs/FaultInjection.h"
#include "platform/site/Site.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::FillFileSystem;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TextOfFile;

namespace {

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
        for (auto it = bound.rbegin(); it != bound.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        if (!small.empty()) ::umount2(small.c_str(), MNT_DETACH);
    }

    // Shows the folder `folder` (made) at the new folder `at`.
    void Bind(const std::string& folder, const std::string& at) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
        ASSERT_EQ(0, ::mkdir(at.c_str(), 0700)) << at;
        ASSERT_EQ(0, ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr))
            << folder << " at " << at << ": " << std::strerror(errno);
        bound.push_back(at);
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
    std::vector<std::string> bound;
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

// Every file below the mount paths of the site in `site` (its folders mp1 and mp2).
std::set<std::string> MountPathFiles(const std::string& site) {
    std::set<std::string> names;
    for (const char* mp : {"/mp1", "/mp2"})
        for (const auto& e : std::filesystem::recursive_directory_iterator(site + mp))
            if (e.is_regular_file()) names.insert(e.path().string());
    return names;
}

// What the site's records count on each volume: its files and its bytes.
std::map<int, std::pair<int64_t, int64_t>> VolumeFigures(const std::string& site) {
    std::map<int, std::pair<int64_t, int64_t>> out;
    DemoSite own;
    std::string why;
    EXPECT_TRUE(OpenDemoSite(site, false, SiteLayout(), own, why)) << why;
    if (own.site)
        for (const vh::site::VolumeRecord& v : own.site->Volumes(0)) out[v.id] = {v.numFiles, v.physicalBytes};
    own.site.reset();
    vh::site::Site::CloseCurrent();
    return out;
}

// The figures of VolumeFigures, for a message.
std::string FiguresText(const std::map<int, std::pair<int64_t, int64_t>>& figures) {
    std::string out;
    for (const auto& f : figures)
        out += "volume " + std::to_string(f.first) + ": " + std::to_string(f.second.first) + " files, " +
               std::to_string(f.second.second) + " bytes; ";
    return out;
}

// A few files that all go to one chunk, one to each archive file.
void WriteOneChunkOfFiles(const std::string& folder) {
    std::filesystem::create_directories(folder);
    std::srand(11);
    for (int f = 0; f < 3; ++f) {
        std::ofstream out(folder + "/file" + std::to_string(f), std::ios::binary);
        for (int k = 0; k < 96 * 1024; ++k) out.put(static_cast<char>(std::rand() & 0xff));
    }
}

// The site's folder lies on a small disk of its own and its two mount paths on another
// one with room, the layout of a site whose volumes are on other disks than its records.
// The site's disk fills at each step of the close of the backup's last chunk: before its
// chunk map trailer is written (its data flushed; its file closed, where the volume
// counts it) and at the trailer (made, written, closed). That last trailer closes every
// archive file of the job that holds data, and the backup could not record on the full
// disk that it failed: what it wrote must still not read as a backup that may have
// finished. The first prune after room is made frees it and leaves nothing of it counted
// on the volumes; a backup then restores byte for byte, and a second prune keeps nothing.
// A backup killed at the same step (no process saw it fail) is kept until the accounts
// agree, as one that may have finished after its records were copied.
TEST_F(SiteDiskFull, WhatABackupLeftWhenTheSitesDiskFilledAtItsLastChunksCloseIsFreedByTheFirstPrune) {
    std::string why;
    GeneratedTree t;
    ASSERT_TRUE(GenerateTree(here + "/first", 1, 41, t, why)) << why;
    ASSERT_TRUE(GenerateTree(here + "/several", 3, 42, t, why)) << why;
    WriteOneChunkOfFiles(here + "/one");
    const std::vector<std::string> layout = {"--mount-paths", "2", "--mount-path-mb", "0", "--chunk-mb", "1",
                                             "--archive-files", "3"};
    struct Source {
        const char* what;
        std::string folder;
    } sources[] = {{"a backup of one chunk", here + "/one"}, {"a backup of several chunks", here + "/several"}};
    enum class Of { kLastChunkFile, kLastTrailer };
    struct Case {
        const char* what;
        vh::fs::FsOp op;
        Of of;
        bool killed;
    } cases[] = {
        {"the last chunk's data flushed", vh::fs::FsOp::Flush, Of::kLastChunkFile, false},
        {"the last chunk's file closed, to be counted on its volume", vh::fs::FsOp::Close, Of::kLastChunkFile, false},
        {"the last chunk map trailer made", vh::fs::FsOp::Open, Of::kLastTrailer, false},
        {"the last chunk map trailer written", vh::fs::FsOp::Write, Of::kLastTrailer, false},
        {"the last chunk map trailer closed, to be counted on its volume", vh::fs::FsOp::Close, Of::kLastTrailer,
         false},
        {"killed as the last chunk map trailer closes", vh::fs::FsOp::Close, Of::kLastTrailer, true},
    };
    int n = 0;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.what);
        // The steps of the same backup on a site with room: which of the calls of each
        // kind is the one of the last chunk (the last trailer made, and what came just
        // before it of the chunk's file).
        std::map<std::pair<vh::fs::FsOp, Of>, unsigned> skipOf;
        {
            const std::string probe = here + "/probe" + std::to_string(++n);
            SiteLayout l;
            l.mountPaths = 2;
            l.mountPathRoomMB = 0;
            l.chunkSizeMB = 1;
            DemoSite own;
            ASSERT_TRUE(OpenDemoSite(probe, true, l, own, why)) << why;
            BackupRequest req;
            req.source = here + "/first";
            BackupResult r;
            ASSERT_TRUE(RunBackup(own, req, r, why)) << why;
            vh::fs::CallLog::Clear();
            vh::fs::CallLog::Enable(true);
            req.source = source.folder;
            const bool ok = RunBackup(own, req, r, why);
            vh::fs::CallLog::Enable(false);
            ASSERT_TRUE(ok) << why;
            own.site.reset();
            vh::site::Site::CloseCurrent();
            const std::vector<vh::fs::FsCall> calls = vh::fs::CallLog::Snapshot();
            size_t lastTrailer = calls.size();
            for (size_t k = 0; k < calls.size(); ++k)
                if (calls[k].op == vh::fs::FsOp::Open && Contains(calls[k].path, "/CHUNKMAP_TRAILER_")) lastTrailer = k;
            ASSERT_LT(lastTrailer, calls.size()) << "the backup wrote no chunk map trailer";
            for (vh::fs::FsOp op : {vh::fs::FsOp::Flush, vh::fs::FsOp::Close, vh::fs::FsOp::Open, vh::fs::FsOp::Write}) {
                unsigned chunkFile = 0, trailer = 0;
                for (size_t k = 0; k < lastTrailer; ++k) {
                    if (calls[k].op != op) continue;
                    if (Contains(calls[k].path, "/CHUNK_")) ++chunkFile;
                    if (Contains(calls[k].path, "/CHUNKMAP_TRAILER_")) ++trailer;
                }
                skipOf[{op, Of::kLastChunkFile}] = chunkFile > 0 ? chunkFile - 1 : 0;
                skipOf[{op, Of::kLastTrailer}] = trailer;
            }
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string siteFolder = small + "/site" + std::to_string(++n);
            ASSERT_EQ(0, ::mkdir(siteFolder.c_str(), 0700));
            Bind(here + "/elsewhere" + std::to_string(n) + "/mp1", siteFolder + "/mp1");
            Bind(here + "/elsewhere" + std::to_string(n) + "/mp2", siteFolder + "/mp2");
            if (HasFatalFailure()) return;
            std::vector<std::string> args = {"backup", "--site", siteFolder, "--source", here + "/first"};
            args.insert(args.end(), layout.begin(), layout.end());
            const auto first = RunDemo(args);
            ASSERT_EQ(0, first.exitCode) << first.output;
            const std::set<std::string> before = MountPathFiles(siteFolder);
            const auto figuresBefore = VolumeFigures(siteFolder);

            vh::fs::FsFault halt;
            halt.op = c.op;
            halt.pathPart = c.of == Of::kLastTrailer ? "/CHUNKMAP_TRAILER_" : "/CHUNK_";
            halt.skip = skipOf[{c.op, c.of}];
            halt.kind = c.killed ? vh::fs::FsFaultKind::Kill : vh::fs::FsFaultKind::Stop;
            if (c.killed) {
                const pid_t child = ::fork();
                if (child == 0) {
                    DemoSite own;
                    std::string error;
                    if (!OpenDemoSite(siteFolder, true, SiteLayout(), own, error)) ::_exit(4);
                    vh::fs::InjectFault(halt);
                    BackupRequest req;
                    req.source = source.folder;
                    BackupResult r;
                    RunBackup(own, req, r, error);
                    ::_exit(3);
                }
                ASSERT_GE(child, 0);
                int status = 0;
                ASSERT_EQ(child, ::waitpid(child, &status, 0));
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed: " << status;
                const std::set<std::string> left = MountPathFiles(siteFolder);
                const auto prune = RunDemo({"prune", "--site", siteFolder});
                EXPECT_EQ(0, prune.exitCode) << prune.output;
                EXPECT_TRUE(Contains(prune.output, "may have finished after the database was copied")) << prune.output;
                EXPECT_TRUE(left == MountPathFiles(siteFolder)) << "prune freed what the killed backup wrote\n"
                                                                << prune.output;
            } else {
                std::string said;
                ASSERT_EQ(1, BackUpWhileTheDiskFills(siteFolder, source.folder, halt, said)) << said;
                EXPECT_TRUE(Contains(said, "The disk that holds the site in " + siteFolder + " is full")) << said;
                ASSERT_EQ(0, ::unlink((small + "/filler").c_str()));

                const auto prune = RunDemo({"prune", "--site", siteFolder});
                EXPECT_EQ(0, prune.exitCode) << prune.output;
                EXPECT_FALSE(Contains(prune.output, "kept:")) << prune.output;
                EXPECT_FALSE(Contains(prune.output, "may have finished")) << prune.output;
                EXPECT_TRUE(before == MountPathFiles(siteFolder))
                    << "prune left files of the failed backup\n" << prune.output;
                // Nothing of the failed backup stays counted on the volumes. A chunk file
                // whose close could not count it (the disk filled before) is given back by
                // prune as the media count a file they closed, as is one a killed backup
                // never closed: the figures may then fall below what they were, never
                // below none. Where the disk filled at the trailer, the chunk file was
                // counted and the trailer taken back before it was: the figures are those
                // before the failed backup.
                const auto figuresAfter = VolumeFigures(siteFolder);
                const std::string figures = "before " + FiguresText(figuresBefore) + "after " +
                                            FiguresText(figuresAfter) + "\n" + prune.output;
                if (c.of == Of::kLastTrailer) {
                    EXPECT_TRUE(figuresBefore == figuresAfter) << figures;
                } else {
                    ASSERT_EQ(figuresBefore.size(), figuresAfter.size()) << figures;
                    for (const auto& v : figuresAfter) {
                        EXPECT_LE(v.second.first, figuresBefore.at(v.first).first) << figures;
                        EXPECT_LE(v.second.second, figuresBefore.at(v.first).second) << figures;
                    }
                }

                args[4] = source.folder;
                const auto again = RunDemo(args);
                ASSERT_EQ(0, again.exitCode) << again.output;
                const std::string target = here + "/restored" + std::to_string(n);
                const auto restore = RunDemo({"restore", "--site", siteFolder, "--target", target});
                ASSERT_EQ(0, restore.exitCode) << restore.output;
                EXPECT_TRUE(Snapshot(source.folder) == Snapshot(target));
                const std::set<std::string> whole = MountPathFiles(siteFolder);
                const auto second = RunDemo({"prune", "--site", siteFolder});
                EXPECT_EQ(0, second.exitCode) << second.output;
                EXPECT_FALSE(Contains(second.output, "kept:")) << second.output;
                EXPECT_TRUE(whole == MountPathFiles(siteFolder)) << second.output;
            }
            // The next case's site finds the room this one had.
            std::filesystem::remove_all(siteFolder + "/mp1/TL_MAGNETIC");
            std::filesystem::remove_all(siteFolder + "/mp2/TL_MAGNETIC");
            for (const char* mp : {"/mp2", "/mp1"}) {
                ASSERT_EQ(0, ::umount2((siteFolder + mp).c_str(), MNT_DETACH));
                bound.pop_back();
            }
            std::filesystem::remove_all(siteFolder);
        }
    }
}

}  // namespace
