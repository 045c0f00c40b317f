#pragma once
// What the demo host's end-to-end tests share: a fresh demo site with small mount paths
// and chunks (so that a few MB span chunks and volumes), a generated source tree, and a
// snapshot of a tree to compare a restore with.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "platform/util/Clock.h"
#include "tools/demo/Backup.h"
#include "tools/demo/DemoSite.h"
#include "tools/demo/Generate.h"
#include "tools/demo/Restore.h"

namespace vh {
namespace demo {
namespace test {

// Every file and folder below `root`: relative path -> contents ("/" for a folder).
inline void Snapshot(const std::string& root, const std::string& rel, std::map<std::string, std::string>& out) {
    const std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR* dir = ::opendir(dirPath.c_str());
    ASSERT_NE(nullptr, dir) << dirPath;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& n : names) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        ASSERT_EQ(0, ::lstat((root + "/" + r).c_str(), &st));
        if (S_ISDIR(st.st_mode)) {
            out[r] = "/";
            Snapshot(root, r, out);
        } else {
            std::ifstream in(root + "/" + r, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[r] = ss.str();
        }
    }
}

// The demo host built beside this test executable.
inline std::string DemoBinary() { return vh::test::TestBinaryDir() + "/demo"; }

inline bool PathExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    Snapshot(root, "", out);
    return out;
}

// drreader (built beside the demo host) run without a site, its output dropped: its exit
// code and what it wrote to standard error.
struct ToolRun {
    int exitCode = -1;
    std::string err;
};

inline ToolRun RunDrReader(const std::string& arguments) {
    const std::string tool = vh::test::TestBinaryDir() + "/../drreader/drreader";
    const std::string err = "drreader.err";
    const std::string command = "env -u VARNHOLD_SITE '" + tool + "' " + arguments + " > /dev/null 2> " + err;
    const int status = std::system(command.c_str());
    ToolRun run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(err, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    run.err = s.str();
    return run;
}

// `restore --backup number` (0: the last) into `target`.
inline bool RestoreBackupNumber(DemoSite& site, int number, const std::string& target, std::string& why) {
    RestoreRequest req;
    req.target = target;
    req.backupNumber = number;
    RestoreResult r;
    return RunRestore(site, req, r, why);
}

class DemoBackupRestore : public ::testing::Test {
protected:
    void SetUp() override {
        vh::clk::SetScale(0);
        std::string why;
        ASSERT_TRUE(OpenDemoSite("site", true, Layout(), site, why)) << why;
        ASSERT_TRUE(GenerateTree("source", SourceMB(), 3, tree, why)) << why;
    }
    void TearDown() override {
        site.site.reset();
        vh::site::Site::CloseCurrent();
        vh::clk::Reset();
    }

    // Two mount paths of 5 MB and chunks of 1 MB, unless a test's fixture says otherwise.
    virtual SiteLayout Layout() const {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 5;
        layout.chunkSizeMB = 1;
        return layout;
    }
    virtual int64_t SourceMB() const { return 8; }

    bool Backup(BackupResult& r, std::string& why, const std::string& source = "source") {
        BackupRequest req;
        req.source = source;
        req.archiveFiles = 3;
        return RunBackup(site, req, r, why);
    }
    bool Backup(CatalogBackup& b, std::string& why) {
        BackupResult r;
        if (!Backup(r, why)) return false;
        b = r.backup;
        return true;
    }
    bool Restore(const std::string& target, RestoreResult& r, std::string& why, int backupNumber = 0) {
        RestoreRequest req;
        req.target = target;
        req.backupNumber = backupNumber;
        return RunRestore(site, req, r, why);
    }

    DemoSite site;
    GeneratedTree tree;
};

}  // namespace test
}  // namespace demo
}  // namespace vh
