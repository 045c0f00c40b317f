// What prune cannot remove stays as it was: on volume folders that refuse removals
// (immutable), prune fails to free the chunks a failed backup left and leaves every file
// there with the mode it had; no file's mode is widened.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>

#include "tools/demo/Prune.h"
#include "tools/demo/tests/DemoFixture.h"

using namespace vh::demo;
using vh::demo::test::DemoBackupRestore;

namespace {

class PruneModes : public DemoBackupRestore {
protected:
    SiteLayout Layout() const override {
        SiteLayout layout;
        layout.mountPaths = 2;
        layout.mountPathRoomMB = 8;
        layout.chunkSizeMB = 1;
        return layout;
    }
    int64_t SourceMB() const override { return 2; }
    void TearDown() override {
        for (const std::string& f : m_immutable) std::system(("chattr -i '" + f + "' 2>/dev/null").c_str());
        DemoBackupRestore::TearDown();
    }
    std::vector<std::string> m_immutable;
};

// Every file in `folder` with its mode.
std::map<std::string, mode_t> Modes(const std::string& folder) {
    std::map<std::string, mode_t> out;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        struct stat st;
        const std::string path = folder + "/" + e->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[e->d_name] = st.st_mode & 07777;
    }
    ::closedir(d);
    return out;
}

TEST_F(PruneModes, ARemovalRefusedLeavesEveryFileAsItWas) {
    std::string why;
    CatalogBackup kept;
    ASSERT_TRUE(Backup(kept, why)) << why;
    site.site->SetFault("am.closeChunk", 1, 1, -1);
    BackupResult failed;
    ASSERT_FALSE(Backup(failed, why));
    site.site->ClearFaults();
    std::map<std::string, std::map<std::string, mode_t>> before;
    for (const auto& v : site.site->Volumes(site.mediaGroupId)) {
        // Each chunk file with a mode of its own: a mode is kept, whatever it is.
        const mode_t modes[] = {0600, 0400, 0640, 0444};
        int k = 0;
        for (auto& f : Modes(v.mountPoint)) {
            if (f.first.compare(0, 5, "CHUNK") != 0) continue;
            ASSERT_EQ(0, ::chmod((v.mountPoint + "/" + f.first).c_str(), modes[k++ % 4]));
        }
        before[v.mountPoint] = Modes(v.mountPoint);
        if (std::system(("chattr +i '" + v.mountPoint + "' 2>/dev/null").c_str()) != 0) {
            GTEST_SKIP() << "this file system does not make a folder immutable";
        }
        m_immutable.push_back(v.mountPoint);
    }
    PruneResult pruned;
    RunPrune(site, pruned, why);  // it cannot free them: said, whatever it returns
    for (const std::string& f : m_immutable) ASSERT_EQ(0, std::system(("chattr -i '" + f + "'").c_str()));
    m_immutable.clear();
    for (const auto& v : before) {
        const std::map<std::string, mode_t> after = Modes(v.first);
        for (const auto& f : v.second) {
            SCOPED_TRACE(v.first + "/" + f.first);
            ASSERT_EQ(1u, after.count(f.first)) << "a file of an immutable folder went";
            EXPECT_EQ(f.second, after.at(f.first)) << std::oct << "mode " << f.second << " became " << after.at(f.first);
        }
    }
}

}  // namespace
