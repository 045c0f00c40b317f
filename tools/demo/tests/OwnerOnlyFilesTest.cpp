// What the demo host, the site and the media write is the owner's alone, whatever the
// umask (022, or 000 that takes nothing away): the site folder and every folder in it
// (logs, locks, mount paths and their volume folders, the tape media), the catalog, the
// logs, the lock files, the chunk files, chunk map trailers, store files and volume
// markers, and the folders of the virtual drives a tape site makes. A site made by the host is read by nobody else, so
// the files the media and the drives keep inside it are out of reach too.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tools/demo/tests/DemoProcess.h"

using vh::demo::test::RunDemo;

namespace {

// Files the virtual drive writes itself (they lie in owner-only folders); everything
// else below a site or a drive folder, the media's chunk files, chunk map trailers,
// store files and volume markers among them, is the host's, the site's or the media's,
// and the owner's alone.
bool WrittenByTheDrive(const std::string& name, bool folder) {
    if (folder) return false;
    static const std::set<std::string> names = {"medium.img", "drive.state", "commands.log"};
    return names.count(name) != 0 || (name.compare(0, 7, "medium_") == 0);
}

// Paths below `folder` (and itself) that others may read, write or enter.
void OpenToOthers(const std::string& path, const std::string& name, std::vector<std::string>& out) {
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    const bool folder = S_ISDIR(st.st_mode);
    if ((st.st_mode & 077) != 0 && !WrittenByTheDrive(name, folder)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        out.push_back(path + " (" + mode + ")");
    }
    if (!folder) return;
    DIR* dir = ::opendir(path.c_str());
    ASSERT_NE(nullptr, dir) << path;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& n : names) OpenToOthers(path + "/" + n, n, out);
}

class OwnerOnlyFiles : public ::testing::TestWithParam<mode_t> {
protected:
    void SetUp() override { m_umask = ::umask(GetParam()); }
    void TearDown() override { ::umask(m_umask); }
    mode_t m_umask = 022;
};

TEST_P(OwnerOnlyFiles, EverythingTheHostAndTheSiteWriteIsTheOwnersAlone) {
    char name[32];
    std::snprintf(name, sizeof name, "owner-only-umask-%03o", static_cast<unsigned>(GetParam()));
    const std::string here = vh::demo::AbsolutePath(name);
    ASSERT_EQ(0, ::mkdir(here.c_str(), 0700)) << here;
    ASSERT_EQ(0, RunDemo({"generate", "--target", here + "/source", "--size", "3"}).exitCode);
    const std::string disk = here + "/disk-site";
    const std::string tape = here + "/tape-site";
    const std::vector<std::vector<std::string>> commands = {
        {"backup", "--site", disk, "--source", here + "/source", "--chunk-mb", "1", "--mount-paths", "2"},
        {"backup", "--site", disk, "--source", here + "/source", "--dedup"},
        {"restore", "--site", disk, "--target", here + "/restored-disk"},
        {"list", "--site", disk},
        {"prune", "--site", disk},
        {"restore", "--site", disk, "--target", here + "/restored-missing", "--backup", "9"},  // fails: logs why
        {"backup", "--site", tape, "--source", here + "/source", "--chunk-mb", "1", "--tape", "vtape:" + here + "/drive1",
         "--tape", "vtape:" + here + "/drive2", "--tape-mb", "3"},
        {"restore", "--site", tape, "--target", here + "/restored-tape"},
        {"list", "--site", tape},
    };
    for (const auto& c : commands) {
        const vh::test::ProgramRun run = RunDemo(c);
        const bool meantToFail = c.size() > 6 && c[6] == "9";
        EXPECT_EQ(meantToFail ? 1 : 0, run.exitCode) << c[0] << " " << c[2] << "\n" << run.output;
    }
    std::vector<std::string> open;
    for (const std::string& folder : {disk, tape, here + "/drive1", here + "/drive2"}) {
        OpenToOthers(folder, "", open);
    }
    for (const std::string& path : open) ADD_FAILURE() << "open to others: " << path;
    // The checks above looked at what there is: the files named must be there.
    for (const char* file : {"/demo-catalog", "/logs/demo.log", "/locks/demo-backup.lock"}) {
        struct stat st;
        EXPECT_EQ(0, ::lstat((disk + file).c_str(), &st)) << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Umasks, OwnerOnlyFiles, ::testing::Values(mode_t(022), mode_t(0)),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                             return info.param == 0 ? std::string("Umask000") : std::string("Umask022");
                         });

}  // namespace
