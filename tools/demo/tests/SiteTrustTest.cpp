// A site folder, or one of the site's own folders and files in it, that another user owns
// or may write is refused before the host reads or writes anything there, naming it;
// one that belongs to the user or to root and that only its owner may write is used,
// wherever it lies (in a folder everyone may write, such as /tmp, too).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/OtherUser.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/tests/DemoFixture.h"
#include "tools/demo/tests/DemoProcess.h"

using namespace vh::demo;
using vh::demo::test::Contains;
using vh::demo::test::PathExists;
using vh::test::Nobody;
using vh::test::OtherUser;

namespace {

SiteLayout SmallLayout() {
    SiteLayout layout;
    layout.mountPaths = 2;
    layout.mountPathRoomMB = 5;
    layout.chunkSizeMB = 1;
    return layout;
}

bool Open(const std::string& folder, bool create, std::string& why) {
    DemoSite site;
    const bool ok = OpenDemoSite(folder, create, SmallLayout(), site, why);
    site.site.reset();
    vh::site::Site::CloseCurrent();
    return ok;
}

}  // namespace

// Each of the site's own places, made another user's or writable by others, makes the
// site refused naming it; put back, the site opens again.
TEST(SiteTrust, ASiteWhoseOwnFoldersAnotherUserControlsIsRefusedNamingThem) {
    const OtherUser nobody = Nobody();
    ::umask(022);
    std::string why;
    ASSERT_TRUE(Open("site", true, why)) << why;
    ASSERT_EQ(0, ::mkdir("site/logs", 0700));
    ASSERT_EQ(0, ::close(::open("site/demo-catalog", O_WRONLY | O_CREAT, 0600)));
    const std::string site = AbsolutePath("site");
    struct Case {
        std::string path;
        bool toNobody;    // else the mode below
        mode_t mode;
        std::string says;
    };
    const std::vector<Case> cases = {
        {site, false, 0777, "the site folder " + site + " can be written by other users (mode 0777)"},
        {site, false, 01777, "the site folder " + site + " can be written by other users (mode 1777)"},
        {site, false, 0770, "the site folder " + site + " can be written by other users (mode 0770)"},
        {site, true, 0700, "the site folder " + site + " belongs to nobody"},
        {site + "/logs", false, 0757, "the log folder " + site + "/logs of the site in " + site +
                                          " can be written by other users (mode 0757)"},
        {site + "/logs", true, 0700, "the log folder " + site + "/logs of the site in " + site + " belongs to nobody"},
        {site + "/locks", false, 0777, "the lock folder " + site + "/locks"},
        {site + "/registry", true, 0700, "the settings folder " + site + "/registry"},
        {site + "/site.db", true, 0644, "the site database " + site + "/site.db"},
        {site + "/demo-catalog", false, 0666, "the catalog " + site + "/demo-catalog"},
        {site + "/mp1", true, 0700, "the mount path " + site + "/mp1 of the site in " + site + " belongs to nobody"},
        {site + "/mp2", false, 0730, "the mount path " + site + "/mp2 of the site in " + site +
                                         " can be written by other users (mode 0730)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.toNobody ? " given to nobody" : " made writable"));
        if (c.toNobody && !nobody.unavailable.empty()) {
            std::printf("skipped (needs a second user: %s)\n", nobody.unavailable.c_str());
            continue;
        }
        struct stat before;
        ASSERT_EQ(0, ::stat(c.path.c_str(), &before));
        ASSERT_EQ(0, c.toNobody ? ::chown(c.path.c_str(), nobody.uid, nobody.gid) : ::chmod(c.path.c_str(), c.mode));
        EXPECT_FALSE(Open("site", false, why));
        EXPECT_TRUE(Contains(why, c.says)) << why;
        EXPECT_FALSE(Open("site", true, why)) << "a backup would take the site as well";
        ASSERT_EQ(0, ::chown(c.path.c_str(), before.st_uid, before.st_gid));
        ASSERT_EQ(0, ::chmod(c.path.c_str(), before.st_mode & 07777));
        EXPECT_TRUE(Open("site", false, why)) << why;
    }
    // A link another user made in place of one of them is refused as well.
    if (nobody.unavailable.empty()) {
        ASSERT_EQ(0, ::rename("site/logs", "logs-aside"));
        ASSERT_EQ(0, ::symlink(AbsolutePath("logs-aside").c_str(), "site/logs"));
        ASSERT_EQ(0, ::lchown("site/logs", nobody.uid, nobody.gid));
        EXPECT_FALSE(Open("site", false, why));
        EXPECT_TRUE(Contains(why, "the log folder " + site + "/logs of the site in " + site + " is a link made by nobody"))
            << why;
    }
}

// Sites of the user's own or root's, private or readable by all, in a folder everyone
// may write (as /tmp) or in another user's folder, are used.
TEST(SiteTrust, APrivateOrReadOnlySiteIsUsedWhereverItLies) {
    const OtherUser nobody = Nobody();
    ASSERT_EQ(0, ::mkdir("open", 01777));
    ASSERT_EQ(0, ::chmod("open", 01777));
    ASSERT_EQ(0, ::mkdir("theirs", 0755));
    if (nobody.unavailable.empty()) {
        ASSERT_EQ(0, ::chown("theirs", nobody.uid, nobody.gid));
    }
    for (const std::string& folder : {std::string("open/site-0700"), std::string("open/site-0755"),
                                      std::string("theirs/site-0755")}) {
        SCOPED_TRACE(folder);
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(folder.c_str(), folder.back() == '5' ? 0755 : 0700));
        std::string why;
        EXPECT_TRUE(Open(folder, true, why)) << why;
        EXPECT_TRUE(Open(folder, false, why)) << why;
    }
}

// The other user's folder, open to all (nobody's shared/site, mode 0777): root's backup
// refuses it and writes nothing there, so that user gets none of root's log lines.
TEST(DemoSiteTrust, RootRefusesASiteFolderAnotherUserMadeOpenToAll) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    const std::string here = vh::demo::test::TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, vh::demo::test::RunDemo({"generate", "--target", "source", "--size", "1", "--seed", "3"}).exitCode);
    ASSERT_EQ(0, ::mkdir("shared", 0755));
    ASSERT_EQ(0, ::mkdir("shared/site", 0777));
    ASSERT_EQ(0, ::chmod("shared/site", 0777));
    ASSERT_EQ(0, ::chown("shared", nobody.uid, nobody.gid));
    ASSERT_EQ(0, ::chown("shared/site", nobody.uid, nobody.gid));
    const std::string site = here + "/shared/site";
    const std::vector<std::vector<std::string>> commands = {
        {"backup", "--site", "shared/site", "--source", "source", "--chunk-mb", "1"},
        {"list", "--site", "shared/site"},
        {"restore", "--site", "shared/site", "--target", "restored"},
    };
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command[0]);
        const vh::test::ProgramRun run = vh::demo::test::RunDemo(command);
        EXPECT_EQ(1, run.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, "the site folder " + site + " belongs to nobody")) << run.output;
    }
    for (const char* made : {"logs", "registry", "locks", "site.db", "mp1"}) {
        EXPECT_FALSE(PathExists(site + "/" + made)) << made << " was made in the other user's folder";
    }
}

// A volume folder (TL_MAGNETIC, V_<id>) or a chunk folder in one that another user owns
// or may write, or a link in the place of one (whoever made it), is refused by every
// command, naming it, as such a mount path is; put back, the site is used again.
TEST(DemoSiteTrust, AVolumeOrChunkFolderAnotherUserControlsIsRefusedByEveryCommand) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    const std::string here = vh::demo::test::TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, vh::demo::test::RunDemo({"generate", "--target", "source", "--size", "1", "--seed", "4"}).exitCode);
    ASSERT_EQ(0, vh::demo::test::RunDemo({"backup", "--site", "site", "--source", "source", "--chunk-mb", "1"}).exitCode);
    const std::string volumes = here + "/site/mp1/TL_MAGNETIC";
    std::string volume;
    if (DIR* dir = ::opendir(volumes.c_str())) {
        while (const struct dirent* e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, "V_", 2) == 0) volume = volumes + "/" + e->d_name;
        }
        ::closedir(dir);
    }
    ASSERT_FALSE(volume.empty()) << "no volume folder in " << volumes;
    // A chunk folder as the older layout and deduplicated volumes keep them.
    const std::string chunkFolder = volume + "/AF_77";
    ASSERT_EQ(0, ::mkdir(chunkFolder.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir("elsewhere", 0700));
    enum class Change { ToNobody, Mode, NobodysLink, RootsLink };
    const struct Case {
        std::string path;
        Change change;
        mode_t mode;
        std::string says;
    } cases[] = {
        {volumes, Change::Mode, 0777, "the volume folder " + volumes + " of the site in " + here + "/site can be written by other users (mode 0777)"},
        {volumes, Change::ToNobody, 0, "the volume folder " + volumes + " of the site in " + here + "/site belongs to nobody"},
        {volume, Change::Mode, 0730, "the volume folder " + volume + " of the site in " + here + "/site can be written by other users (mode 0730)"},
        {volume, Change::ToNobody, 0, "the volume folder " + volume + " of the site in " + here + "/site belongs to nobody"},
        {chunkFolder, Change::Mode, 0707, "the chunk folder " + chunkFolder + " of the site in " + here + "/site can be written by other users (mode 0707)"},
        {chunkFolder, Change::ToNobody, 0, "the chunk folder " + chunkFolder + " of the site in " + here + "/site belongs to nobody"},
        {chunkFolder, Change::NobodysLink, 0, "the chunk folder " + chunkFolder + " of the site in " + here + "/site is a link"},
        {chunkFolder, Change::RootsLink, 0, "the chunk folder " + chunkFolder + " of the site in " + here + "/site is a link"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list", "--site", "site"},
        {"restore", "--site", "site", "--target", "restored"},
        {"prune", "--site", "site"},
        {"backup", "--site", "site", "--source", "source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        struct stat before;
        ASSERT_EQ(0, ::lstat(c.path.c_str(), &before));
        if (c.change == Change::ToNobody) {
            ASSERT_EQ(0, ::chown(c.path.c_str(), nobody.uid, nobody.gid));
        } else if (c.change == Change::Mode) {
            ASSERT_EQ(0, ::chmod(c.path.c_str(), c.mode));
        } else {
            ASSERT_EQ(0, ::rename(c.path.c_str(), (c.path + "-aside").c_str()));
            ASSERT_EQ(0, ::symlink((here + "/elsewhere").c_str(), c.path.c_str()));
            if (c.change == Change::NobodysLink) {
                ASSERT_EQ(0, ::lchown(c.path.c_str(), nobody.uid, nobody.gid));
            }
        }
        for (const std::vector<std::string>& command : commands) {
            SCOPED_TRACE(command[0]);
            const vh::test::ProgramRun run = vh::demo::test::RunDemo(command);
            EXPECT_EQ(1, run.exitCode) << run.output;
            EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
        }
        EXPECT_FALSE(PathExists("restored"));
        if (c.change == Change::NobodysLink || c.change == Change::RootsLink) {
            ASSERT_EQ(0, ::remove(c.path.c_str()));
            ASSERT_EQ(0, ::rename((c.path + "-aside").c_str(), c.path.c_str()));
        } else {
            ASSERT_EQ(0, ::chown(c.path.c_str(), before.st_uid, before.st_gid));
            ASSERT_EQ(0, ::chmod(c.path.c_str(), before.st_mode & 07777));
        }
    }
    EXPECT_TRUE(vh::demo::test::Snapshot("elsewhere").empty()) << "a command wrote through the link";
    const vh::test::ProgramRun list = vh::demo::test::RunDemo({"list", "--site", "site"});
    EXPECT_EQ(0, list.exitCode) << list.output;
}

// The site's files are held to the rule as its database is: the database's log (which
// holds its newest records) and index, the host's and the platform's logs, the lock files,
// the settings files, and on the media the chunk files, chunk map trailers and the files
// of a chunk folder. Each, given to another user or made writable by others, makes every
// command refuse the site, naming the file; put back, the site is used again.
TEST(DemoSiteTrust, ASiteFileAnotherUserControlsIsRefusedByEveryCommandNamingIt) {
    const OtherUser nobody = Nobody();
    VH_NEEDS_OTHER_USER(nobody);
    const std::string here = vh::demo::test::TestFolder();
    ASSERT_EQ(0, ::chdir(here.c_str()));
    ASSERT_EQ(0, vh::demo::test::RunDemo({"generate", "--target", "source", "--size", "1", "--seed", "4"}).exitCode);
    ASSERT_EQ(0, vh::demo::test::RunDemo({"backup", "--site", "site", "--source", "source", "--chunk-mb", "1"}).exitCode);
    const std::string site = here + "/site";
    const std::string volumes = site + "/mp1/TL_MAGNETIC";
    std::string volume, chunk, trailer;
    if (DIR* dir = ::opendir(volumes.c_str())) {
        while (const struct dirent* e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, "V_", 2) == 0) volume = volumes + "/" + e->d_name;
        }
        ::closedir(dir);
    }
    ASSERT_FALSE(volume.empty()) << "no volume folder in " << volumes;
    if (DIR* dir = ::opendir(volume.c_str())) {
        while (const struct dirent* e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, "CHUNK_", 6) == 0) chunk = volume + "/" + e->d_name;
            if (std::strncmp(e->d_name, "CHUNKMAP_TRAILER_", 17) == 0) trailer = volume + "/" + e->d_name;
        }
        ::closedir(dir);
    }
    ASSERT_FALSE(chunk.empty() || trailer.empty()) << "no chunk file or trailer in " << volume;
    // A chunk folder's file, as deduplicated volumes keep them.
    const std::string chunkFolder = volume + "/CHUNK_77";
    ASSERT_EQ(0, ::mkdir(chunkFolder.c_str(), 0700));
    const std::string container = chunkFolder + "/SFILE_CONTAINER_001";
    ASSERT_EQ(0, ::close(::open(container.c_str(), O_WRONLY | O_CREAT, 0600)));
    const std::string of = " of the site in " + site;
    const struct File {
        std::string path;
        std::string what;
    } files[] = {
        {site + "/site.db-wal", "the site database's log " + site + "/site.db-wal"},
        {site + "/site.db-shm", "the site database's shared index " + site + "/site.db-shm"},
        {site + "/logs/demo.log", "the log file " + site + "/logs/demo.log"},
        {site + "/logs/EvDebug.log", "the log file " + site + "/logs/EvDebug.log"},
        {site + "/locks/demo-backup.lock", "the lock file " + site + "/locks/demo-backup.lock"},
        {site + "/registry/Varnhold", "the settings file " + site + "/registry/Varnhold"},
        {chunk, "the chunk file " + chunk},
        {trailer, "the chunk map trailer " + trailer},
        {container, "the chunk file " + container},
    };
    const struct Change {
        bool toNobody;
        mode_t mode;
        std::string says;
    } changes[] = {
        {true, 0, " belongs to nobody"},
        {false, 0666, " can be written by other users (mode 0666)"},
        {false, 0620, " can be written by other users (mode 0620)"},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"list", "--site", "site"},
        {"restore", "--site", "site", "--target", "restored"},
        {"backup", "--site", "site", "--source", "source"},
    };
    for (const File& f : files) {
        struct stat before;
        ASSERT_EQ(0, ::lstat(f.path.c_str(), &before)) << f.path << " is not there to be changed";
        for (const Change& c : changes) {
            SCOPED_TRACE(f.what + c.says);
            ASSERT_EQ(0, c.toNobody ? ::chown(f.path.c_str(), nobody.uid, nobody.gid) : ::chmod(f.path.c_str(), c.mode));
            for (const std::vector<std::string>& command : commands) {
                SCOPED_TRACE(command[0]);
                const vh::test::ProgramRun run = vh::demo::test::RunDemo(command);
                EXPECT_EQ(1, run.exitCode) << run.output;
                EXPECT_TRUE(Contains(run.output, f.what + of + c.says)) << run.output;
            }
            EXPECT_FALSE(PathExists("restored"));
            ASSERT_EQ(0, ::chown(f.path.c_str(), before.st_uid, before.st_gid));
            ASSERT_EQ(0, ::chmod(f.path.c_str(), before.st_mode & 07777));
        }
    }
    const vh::test::ProgramRun list = vh::demo::test::RunDemo({"list", "--site", "site"});
    EXPECT_EQ(0, list.exitCode) << list.output;
}
