// The demo host on a machine with other users, run as root or as one of them: set-id
// bits do not come back, a target or a source is held against the site's folders by what
// it is (device and inode), not how it is spelt, something that is no regular file in
// place of the catalog or a log is refused at once, a source name the catalog cannot keep
// is refused before anything is written, what the user may not read is skipped and
// named (the backup completes and exits 3), a site folder the user may not enter is
// reported as such, and a site folder's name cannot forge a line of `list`.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/demo/Help.h"
#include "tools/demo/Options.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"
#include "tests/support/OtherUser.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::DemoBackupRestore;
using vh::test::Nobody;
using vh::test::OtherUser;
using vh::demo::test::PathExists;
using vh::demo::test::RunDemo;
using vh::demo::test::Snapshot;
using vh::demo::test::TestFolder;

namespace {

// A command that would wait forever on a FIFO must not take the test with it.
constexpr int kQuickCommandMs = 30000;

vh::test::ProgramRun RunQuickly(const std::vector<std::string>& args) {
    return vh::test::RunProgram(vh::demo::test::DemoBinary(), args, kQuickCommandMs);
}

// The demo host run as `user`.
vh::test::ProgramRun RunDemoAs(const OtherUser& user, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
                                    "--clear-groups", vh::demo::test::DemoBinary()};
    all.insert(all.end(), args.begin(), args.end());
    return vh::test::RunProgram("/usr/bin/setpriv", all, vh::demo::test::kDemoCommandTimeoutMs);
}

// Every file below `folder` whose name begins with `prefix`.
int FilesNamed(const std::string& folder, const std::string& prefix) {
    int n = 0;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::lstat((folder + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) n += FilesNamed(folder + "/" + name, prefix);
        if (name.compare(0, prefix.size(), prefix) == 0) ++n;
    }
    ::closedir(dir);
    return n;
}

class SharedMachine : public DemoBackupRestore {
protected:
    int64_t SourceMB() const override { return 2; }
};

// A program another user made set-user-id (a copy of `id`, say) comes back without its
// set-id bits after a root backup and restore; so does one made set-group-id.
TEST_F(SharedMachine, SetIdBitsDoNotComeBack) {
    const OtherUser nobody = Nobody();
    const struct Case {
        const char* name;
        mode_t mode;
        mode_t restored;
    } cases[] = {{"id-setuid", 04755, 0755}, {"id-setgid", 02755, 0755}, {"id-both", 06750, 0750}};
    std::ifstream id("/usr/bin/id", std::ios::binary);
    std::stringstream program;
    program << id.rdbuf();
    for (const Case& c : cases) {
        const std::string path = std::string("source/") + c.name;
        std::ofstream(path, std::ios::binary) << (program.str().empty() ? std::string("#!/bin/sh\n") : program.str());
        if (nobody.unavailable.empty()) {
            ASSERT_EQ(0, ::chown(path.c_str(), nobody.uid, nobody.gid));
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
    }
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    RestoreResult r;
    ASSERT_TRUE(Restore("restored", r, why)) << why;
    for (const Case& c : cases) {
        struct stat st;
        ASSERT_EQ(0, ::lstat((std::string("restored/") + c.name).c_str(), &st)) << c.name;
        EXPECT_EQ(c.restored, st.st_mode & 07777) << c.name;
    }
}

// A target is refused by what it is: a bind mount of a mount path, a link to one, a
// folder inside another site's volume folders, all as the mount path itself is.
TEST_F(SharedMachine, ATargetIsHeldAgainstTheSiteByDeviceAndInode) {
    CatalogBackup b;
    std::string why;
    ASSERT_TRUE(Backup(b, why)) << why;
    const std::vector<vh::site::MountPathRecord> mps = site.site->MountPaths();
    ASSERT_EQ(0, ::symlink(mps[0].path.c_str(), "link-to-mp1"));
    // Another site beside this one, with a volume folder of its own.
    ASSERT_TRUE(PathExists(site.site->Volumes(site.mediaGroupId).front().mountPoint));
    const std::string otherVolume = AbsolutePath("other-site/mp1/TL_MAGNETIC/V_7");
    ASSERT_EQ(0, std::system(("mkdir -p '" + otherVolume + "'").c_str()));
    std::ofstream(otherVolume + "/CHUNK_1") << "a chunk of another site";

    struct Case {
        std::string target;
        std::string says;
    };
    std::vector<Case> cases = {
        {"link-to-mp1/restored", "lies inside " + mps[0].path},
        {otherVolume + "/restored", "lies inside " + AbsolutePath("other-site/mp1/TL_MAGNETIC")},
        {otherVolume, "lies inside " + AbsolutePath("other-site/mp1/TL_MAGNETIC")},
    };
    // A bind mount needs a mount namespace of the test's own, which root may make.
    std::string noBind;
    if (::geteuid() != 0) {
        noBind = "the tests do not run as root";
    } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        noBind = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
    } else {
        ASSERT_EQ(0, ::mkdir("bound", 0700));
        if (::mount(mps[1].path.c_str(), "bound", nullptr, MS_BIND, nullptr) != 0) {
            noBind = std::string("the bind mount failed: ") + std::strerror(errno);
        } else {
            cases.push_back({"bound/restored", "lies inside " + mps[1].path});
            cases.push_back({"bound", "lies inside " + mps[1].path});
        }
    }
    if (!noBind.empty()) std::printf("the bind-mount cases are skipped: %s\n", noBind.c_str());
    const auto before = std::make_pair(Snapshot(mps[0].path), Snapshot(mps[1].path));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        RestoreResult r;
        EXPECT_FALSE(Restore(c.target, r, why));
        EXPECT_TRUE(Contains(why, c.says)) << why;
    }
    EXPECT_TRUE(before == std::make_pair(Snapshot(mps[0].path), Snapshot(mps[1].path))) << "the mount paths changed";
    EXPECT_FALSE(PathExists(otherVolume + "/restored"));
    // A folder of another site outside its volume folders is no refusal.
    RestoreResult r;
    EXPECT_TRUE(Restore("other-site/restored", r, why)) << why;
}

// A backup's source inside the site's own folder (a mount path, the logs, the site
// itself), however it is spelt, is refused before a job starts, as a site inside the
// source is.
TEST_F(SharedMachine, ASourceInsideTheSiteIsRefused) {
    const std::vector<vh::site::MountPathRecord> mps = site.site->MountPaths();
    ::mkdir((site.folder + "/logs").c_str(), 0700);  // as a command run by the host makes it
    ASSERT_EQ(0, ::symlink(site.folder.c_str(), "link-to-site"));
    const struct Case {
        std::string source;
        std::string says;
    } cases[] = {
        {mps[0].path, "lies inside the folder of the site"},
        {site.folder + "/logs", "lies inside the folder of the site"},
        {site.folder, "lies inside the source"},
        {"link-to-site/mp2", "lies inside the folder of the site"},
        {".", "lies inside the source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        BackupResult r;
        std::string why;
        EXPECT_FALSE(Backup(r, why, c.source));
        EXPECT_TRUE(Contains(why, c.says)) << why;
    }
    EXPECT_EQ(0, FilesNamed(site.folder, "CHUNK_")) << "a refused backup wrote chunks";
}

// A FIFO (or another file that is none) in place of the catalog or a log makes every
// command fail at once, naming it, instead of waiting on it.
TEST(DemoSharedMachine, AFifoInPlaceOfTheCatalogOrALogIsRefusedAtOnce) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, RunDemo({"generate", "--target", "source", "--size", "1", "--seed", "5"}).exitCode);
    const vh::test::ProgramRun made = RunDemo({"backup", "--site", "site", "--source", "source", "--chunk-mb", "1"});
    ASSERT_EQ(0, made.exitCode) << made.output;
    const std::string site = here + "/site";
    ASSERT_EQ(0, std::rename((site + "/demo-catalog").c_str(), (site + "/demo-catalog.kept").c_str()));
    const struct Case {
        std::string file;
        bool fifo;  // else a folder
    } places[] = {
        {site + "/demo-catalog", true},
        {site + "/logs/demo.log", true},
        {site + "/logs/EvDebug.log", true},
        {site + "/demo-catalog", false},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list", "--site", "site"},
        {"restore", "--site", "site", "--target", "restored"},
        {"backup", "--site", "site", "--source", "source"},
    };
    for (const Case& p : places) {
        // The logs the commands before made.
        std::remove((site + "/logs/demo.log").c_str());
        std::remove((site + "/logs/EvDebug.log").c_str());
        ASSERT_EQ(0, p.fifo ? ::mkfifo(p.file.c_str(), 0600) : ::mkdir(p.file.c_str(), 0700)) << p.file;
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[0] + " with " + (p.fifo ? "a FIFO" : "a folder") + " as " + p.file);
            const vh::test::ProgramRun run = RunQuickly(command);
            EXPECT_FALSE(run.timedOut) << "it waited on " << p.file;
            EXPECT_EQ(1, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, p.file + " is " + (p.fifo ? "a FIFO" : "a folder"))) << run.output;
        }
        ASSERT_EQ(0, ::remove(p.file.c_str())) << p.file;
    }
    EXPECT_FALSE(PathExists("restored")) << "a refused restore made its target";
}

// A source folder whose name holds a line break is refused before a byte is written:
// the site keeps no chunk of it, and a later backup and list see nothing of it.
TEST(DemoSharedMachine, ASourceNameWithALineBreakIsRefusedBeforeAnythingIsWritten) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, RunDemo({"generate", "--target", "plain", "--size", "1", "--seed", "6"}).exitCode);
    ASSERT_EQ(0, RunDemo({"backup", "--site", "site", "--source", "plain", "--chunk-mb", "1"}).exitCode);
    const int chunksBefore = FilesNamed(here + "/site", "CHUNK_");
    for (const std::string& source : {std::string("two\nlines"), std::string("ends with a break\n"), std::string("a\rb\nc")}) {
        SCOPED_TRACE(source);
        ASSERT_EQ(0, RunDemo({"generate", "--target", source, "--size", "1", "--seed", "7"}).exitCode);
        for (const std::string& site : {std::string("site"), std::string("new-site")}) {
            const vh::test::ProgramRun run = RunDemo({"backup", "--site", site, "--source", source});
            EXPECT_EQ(1, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, "holds a line break")) << run.output;
        }
        EXPECT_FALSE(PathExists("new-site/site.db")) << "a site was made for a refused backup";
    }
    EXPECT_EQ(chunksBefore, FilesNamed(here + "/site", "CHUNK_")) << "the refused backups wrote chunks";
    const vh::test::ProgramRun list = RunDemo({"list", "--site", "site"});
    ASSERT_EQ(0, list.exitCode) << list.output;
    EXPECT_FALSE(Contains(list.output, "backup 2")) << list.output;
}

// What the user who runs the backup may not read is skipped and named, the rest is
// backed up, and the backup exits 3 (incomplete); the restore brings the rest back.
TEST(DemoSharedMachine, WhatTheUserMayNotReadIsSkippedAndTheBackupExitsIncomplete) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chown(here.c_str(), nobody.uid, nobody.gid));
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, RunDemoAs(nobody, {"generate", "--target", "source", "--size", "1", "--seed", "8"}).exitCode);
    const struct Case {
        std::string path;
        bool folder;
        mode_t mode;
        std::string says;
    } cases[] = {
        {"source/secret", false, 0000, "source/secret: cannot be read: Permission denied"},
        {"source/writeonly", false, 0200, "source/writeonly: cannot be read: Permission denied"},
        {"source/closed", true, 0000, "source/closed: cannot be read: Permission denied (nor anything in it)"},
        {"source/enter-only", true, 0300, "source/enter-only: cannot be read: Permission denied (nor anything in it)"},
        {"source/list-only", true, 0600, "source/list-only/inside: cannot be read: Permission denied"},
    };
    const auto before = Snapshot("source");
    for (const Case& c : cases) {
        if (c.folder) {
            ASSERT_EQ(0, ::mkdir(c.path.c_str(), 0700));
            std::ofstream(c.path + "/inside") << "unseen";
            ASSERT_EQ(0, ::chown((c.path + "/inside").c_str(), nobody.uid, nobody.gid));
        } else {
            std::ofstream(c.path) << "unseen";
        }
        ASSERT_EQ(0, ::chown(c.path.c_str(), nobody.uid, nobody.gid));
        ASSERT_EQ(0, ::chmod(c.path.c_str(), c.mode));
    }
    const vh::test::ProgramRun backup = RunDemoAs(nobody, {"backup", "--site", "site", "--source", "source", "--chunk-mb", "1"});
    EXPECT_EQ(3, backup.exitCode) << backup.output;
    for (const Case& c : cases) EXPECT_TRUE(Contains(backup.output, c.says)) << c.says << "\n" << backup.output;
    EXPECT_TRUE(Contains(backup.output, "backup 1 is incomplete")) << backup.output;
    const vh::test::ProgramRun restore = RunDemoAs(nobody, {"restore", "--site", "site", "--target", "restored"});
    ASSERT_EQ(0, restore.exitCode) << restore.output;
    auto restored = Snapshot("restored");
    restored.erase("list-only");  // the folder itself was saved, the file in it was not
    EXPECT_TRUE(before == restored) << "the restore is not the readable part of the source";
    for (const Case& c : cases) ::chmod(c.path.c_str(), 0700);  // so the test folder can be removed
}

// A site folder the user may not enter is reported as such, not as a missing site.
TEST(DemoSharedMachine, ASiteFolderTheUserMayNotEnterIsReportedSo) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    vh::test::LetOtherUsersIn();
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chmod(here.c_str(), 0755));
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, RunDemo({"generate", "--target", "source", "--size", "1", "--seed", "9"}).exitCode);
    ASSERT_EQ(0, RunDemo({"backup", "--site", "site", "--source", "source", "--chunk-mb", "1"}).exitCode);
    ASSERT_EQ(0, ::chmod("source", 0755));
    ASSERT_EQ(0, ::mkdir("open", 0777));
    ASSERT_EQ(0, ::chmod("open", 0777));
    const std::vector<std::vector<std::string>> commands = {
        {"list", "--site", "site"},
        {"restore", "--site", "site", "--target", "open/restored"},
        {"prune", "--site", "site"},
        {"backup", "--site", "site", "--source", "source"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        const vh::test::ProgramRun run = RunDemoAs(nobody, command);
        EXPECT_EQ(1, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "cannot read the site in " + here + "/site: Permission denied")) << run.output;
        EXPECT_FALSE(Contains(run.output, "a backup makes one")) << run.output;
    }
}

// A line break in a site folder's name does not start a line of `list`'s output.
TEST(DemoSharedMachine, ASiteFolderNameCannotForgeALineOfTheListing) {
    const std::string here = TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, RunDemo({"generate", "--target", "source", "--size", "1", "--seed", "10"}).exitCode);
    for (const std::string& site : {std::string("site\nforged line"), std::string("dir\rforged too")}) {
        SCOPED_TRACE(site);
        ASSERT_EQ(0, RunDemo({"backup", "--site", site, "--source", "source", "--chunk-mb", "1"}).exitCode);
        const vh::test::ProgramRun list = RunDemo({"list", "--site", site});
        ASSERT_EQ(0, list.exitCode) << list.output;
        std::istringstream lines(list.output);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_NE(0u, line.rfind("forged", 0)) << "a forged line:\n" << list.output;
        }
        EXPECT_TRUE(Contains(list.output, "site " + here + "/" + (site[4] == '\n' ? "site\\nforged line" : "dir\\rforged too")))
            << list.output;
    }
}

// `backup --help` says what --mount-path-mb 0 means as the README does.
TEST(DemoSharedMachine, HelpSaysWhatMountPathMbZeroMeans) {
    const std::string usage = CommandHelpText("backup");
    EXPECT_TRUE(Contains(usage, "0: the file system's free space above the\n                       reserve")) << usage;
    EXPECT_FALSE(Contains(usage, "no limit")) << usage;
    EXPECT_TRUE(Contains(usage, "; 3 it completed without\nsome of the source")) << usage;
}

}  // namespace
