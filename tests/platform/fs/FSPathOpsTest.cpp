// Folder, space and walk operations of the file-system access library, the scale-out
// storage queries.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/FSInterface.h"
#include "platform/fs/FSPathOps.h"
#include "platform/fs/FaultInjection.h"
#include "platform/fs/ScaleOut.h"

namespace vh {
namespace test {
namespace {

// Runs the folder, space and walk calls of CFSInterface against a real scratch folder, then checks
// the table that maps mount folders to Gluster volumes. Each fixture test builds its own tree
// under `root`, calls the library and compares either the returned CKoError or what the disk then
// holds. Injected faults and free-space settings live outside the fixture, so tear-down has to
// clear them for the next test. Walk tests pass a log through the untyped context pointer, and the
// callback both fills that log and decides whether the walk goes on. The volume test uses no
// files, only path strings.
class FSPathOps : public ::testing::Test {
protected:
    // mkdtemp writes the unique name over the X characters, so the template must be a writable
    // array and `root` is copied from it only afterwards.
    void SetUp() override {
        char tmpl[] = "/tmp/vh-fsops-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        fs.reset(CFSInterface::GetFSInterfaceInstance(params));
    }
    void TearDown() override {
        vh::fs::ResetAll();
        vh::fs::ClearFreeSpace();
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next library call looks at it. The parent folder must already exist, and a failed
    // write is not reported here.
    void Touch(const std::string& rel, size_t bytes) {
        std::ofstream(root + "/" + rel) << std::string(bytes, 'x');
    }

    std::string root;
    CFSInitParams params;
    std::unique_ptr<CFSInterface> fs;
};

TEST_F(FSPathOps, FoldersAndRename) {
    const std::string deep = root + "/TL_MAGNETIC/V_1/CHUNK_7";
    // Without the recursive flag a missing parent is an error: neither TL_MAGNETIC nor V_1 exists
    // yet.
    EXPECT_TRUE(fs->CreateFolder(deep.c_str(), false).IsError());
    ASSERT_FALSE(fs->CreateFolder(deep.c_str(), true).IsError());
    ASSERT_FALSE(fs->CreateFolder(deep.c_str(), true).IsError());  // existing: no error
    bool isFolder = false;
    ASSERT_FALSE(fs->CheckPath(deep.c_str(), isFolder).IsError());
    EXPECT_TRUE(isFolder);
    Touch("TL_MAGNETIC/V_1/CHUNK_7/SFILE", 10);
    ASSERT_FALSE(fs->Rename((deep + "/SFILE").c_str(), (deep + "/SFILE2").c_str()).IsError());
    ASSERT_FALSE(fs->CheckPath((deep + "/SFILE2").c_str(), isFolder).IsError());
    EXPECT_FALSE(isFolder);
    EXPECT_TRUE(fs->DeleteFolder(deep.c_str(), 0).IsError());  // not empty
    ASSERT_FALSE(fs->Delete((deep + "/SFILE2").c_str(), 0).IsError());
    ASSERT_FALSE(fs->DeleteFolder(deep.c_str(), 0).IsError());
    CKoError e = fs->CheckPath(deep.c_str(), isFolder);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, ENOENT));
}

TEST_F(FSPathOps, SpaceAndAttributes) {
    uint64_t total = 0, freeBytes = 0;
    ASSERT_FALSE(fs->GetSpace(root.c_str(), total, freeBytes).IsError());
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);
    // The setting replaces the measured free bytes for this path, so the query below can be
    // compared with an exact number.
    vh::fs::SetFreeSpace(root, 12345);
    ASSERT_FALSE(fs->GetSpace(root.c_str(), total, freeBytes).IsError());
    EXPECT_EQ(12345u, freeBytes);

    Touch("f", 777);
    struct stat st;
    ASSERT_FALSE(fs->GetAttributes((root + "/f").c_str(), st).IsError());
    EXPECT_EQ(777, st.st_size);
    ASSERT_FALSE(fs->ChangeMode((root + "/f").c_str(), 0444).IsError());
    ASSERT_FALSE(fs->GetAttributes((root + "/f").c_str(), st).IsError());
    // st_mode also carries the file type bits; the mask leaves just the permissions to compare.
    EXPECT_EQ(0444u, st.st_mode & 0777u);
}

TEST_F(FSPathOps, FaultsPerOperationAndPath) {
    const std::pair<vh::fs::FsOp, int> cases[] = {
        {vh::fs::FsOp::Space, EIO},       {vh::fs::FsOp::CheckPath, ESTALE}, {vh::fs::FsOp::CreateFolder, ENOSPC},
        {vh::fs::FsOp::DeleteFolder, EACCES}, {vh::fs::FsOp::Rename, EXDEV}, {vh::fs::FsOp::Walk, EIO},
    };
    ASSERT_FALSE(fs->CreateFolder((root + "/a").c_str(), false).IsError());
    for (const auto& c : cases) {
        vh::fs::FsFault f;
        f.op = c.first;
        // The text also occurs in root + "/a/b", so the CreateFolder case is hit too, while `root`
        // alone does not contain it and stays unaffected.
        f.pathPart = root + "/a";
        f.errNo = c.second;
        int id = vh::fs::InjectFault(f);
        uint64_t t = 0, fr = 0;
        bool isFolder = false;
        CKoError e;
        switch (c.first) {
        case vh::fs::FsOp::Space: e = fs->GetSpace((root + "/a").c_str(), t, fr); break;
        case vh::fs::FsOp::CheckPath: e = fs->CheckPath((root + "/a").c_str(), isFolder); break;
        case vh::fs::FsOp::CreateFolder: e = fs->CreateFolder((root + "/a/b").c_str(), false); break;
        case vh::fs::FsOp::DeleteFolder: e = fs->DeleteFolder((root + "/a").c_str(), 0); break;
        case vh::fs::FsOp::Rename: e = fs->Rename((root + "/a").c_str(), (root + "/z").c_str()); break;
        // Walk is the one case left for the default branch. Its callback accepts everything, so an
        // error can come only from the walk itself.
        default:
            e = fs->Walk((root + "/a").c_str(), nullptr, -1, false,
                         [](const char*, const char*, bool, void*) { return CKoError::Success(); });
            break;
        }
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, c.second)) << e.AsString();
        // One call must use up exactly one hit; the fault is then removed so that it cannot reach
        // the next case.
        EXPECT_EQ(1u, vh::fs::FaultHits(id));
        vh::fs::RemoveFault(id);
        // Other paths are not affected.
        EXPECT_FALSE(fs->GetSpace(root.c_str(), t, fr).IsError());
    }
    // The delete and rename faults must strike before the disk is touched: after all six cases the
    // folder is still there under its old name.
    bool isFolder = false;
    ASSERT_FALSE(fs->CheckPath((root + "/a").c_str(), isFolder).IsError());
    EXPECT_TRUE(isFolder);
}

// What one walk reported: full path to folder flag. Being a map, it keeps one entry for a path
// reported twice. An empty `stopAt` lets the walk run to its end.
struct PathWalkLog {
    std::map<std::string, bool> seen;
    std::string stopAt;
};

// Walk callback; `context` must point to a PathWalkLog. The entry is logged before the stop test,
// so the entry that stops the walk is in the log as well. `stopAt` is compared with the bare name,
// not the full path.
CKoError RecordWalkEntry(const char* parent, const char* name, bool isFolder, void* context) {
    PathWalkLog* log = static_cast<PathWalkLog*>(context);
    std::string full = std::string(parent) + "/" + name;
    log->seen[full] = isFolder;
    if (!log->stopAt.empty() && log->stopAt == name) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "stop");
    return CKoError::Success();
}

TEST_F(FSPathOps, WalkDepthAndCallbackErrors) {
    ASSERT_FALSE(fs->CreateFolder((root + "/v/c1/d").c_str(), true).IsError());
    Touch("v/top", 1);
    Touch("v/c1/mid", 1);
    Touch("v/c1/d/low", 1);
    // A link to a folder inside the walked tree: it must be reported as a non-folder and not
    // entered, otherwise paths below v/link would show up in the log.
    ASSERT_EQ(0, ::symlink((root + "/v/c1").c_str(), (root + "/v/link").c_str()));

    PathWalkLog all;
    // The trailing slash must not reach the callback's parent, since the expected keys hold single
    // slashes. Depth -1 sets no limit.
    ASSERT_FALSE(fs->Walk((root + "/v/").c_str(), &all, -1, false, RecordWalkEntry).IsError());
    std::map<std::string, bool> expect = {
        {root + "/v/top", false},    {root + "/v/c1", true},         {root + "/v/c1/mid", false},
        {root + "/v/c1/d", true},    {root + "/v/c1/d/low", false}, {root + "/v/link", false},
    };
    EXPECT_EQ(expect, all.seen);

    PathWalkLog shallow;
    ASSERT_FALSE(fs->Walk((root + "/v").c_str(), &shallow, 1, false, RecordWalkEntry).IsError());
    // Depth 1 gives top, c1 and link. Depth 2 adds c1/mid and c1/d, which makes 5; low lies on the
    // third level and is left out.
    EXPECT_EQ(3u, shallow.seen.size());
    PathWalkLog two;
    ASSERT_FALSE(fs->Walk((root + "/v").c_str(), &two, 2, false, RecordWalkEntry).IsError());
    EXPECT_EQ(5u, two.seen.size());

    PathWalkLog stop;
    stop.stopAt = "c1";
    CKoError e = fs->Walk((root + "/v").c_str(), &stop, -1, false, RecordWalkEntry);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EIO));
    // A folder is reported before its contents, so an error returned for c1 keeps the walk from
    // reaching c1/mid.
    EXPECT_EQ(0u, stop.seen.count(root + "/v/c1/mid"));

    EXPECT_TRUE(fs->Walk((root + "/missing").c_str(), &all, -1, false, RecordWalkEntry).IsError());
}

TEST(ScaleOutStorage, TableOfVolumes) {
    vh::fs::GlusterVolume a;
    a.mountFolder = "/mnt/gl/";
    a.host = "h1";
    a.volume = "va";
    vh::fs::GlusterVolume b;
    b.mountFolder = "/mnt/gl/sub";
    b.host = "h2";
    b.volume = "vb";
    b.port = 1234;
    vh::fs::SetGlusterVolumes({a, b});
    EXPECT_TRUE(gluster_storage::is_on_gluster_volume("/mnt/gl"));
    EXPECT_TRUE(gluster_storage::is_on_gluster_volume("/mnt/gl/x/y"));
    // A prefix counts only up to a whole path component: "/mnt/glx" begins with "/mnt/gl" but is
    // another folder.
    EXPECT_FALSE(gluster_storage::is_on_gluster_volume("/mnt/glx"));
    EXPECT_FALSE(gluster_storage::is_on_gluster_volume("relative/mnt/gl"));

    std::string host = "keep", volume = "keep", inner = "keep";
    int port = -1;
    // A path on no volume returns -1 and leaves the caller's host as it was.
    EXPECT_EQ(-1, gluster_storage::extract_gluster_volume_info("/other", host, volume, port, inner));
    EXPECT_EQ("keep", host);
    // Both mount folders contain this path and the longer one wins, so h2 answers and the inner
    // path is what follows "/mnt/gl/sub".
    ASSERT_EQ(0, gluster_storage::extract_gluster_volume_info("/mnt/gl/sub/TL_MAGNETIC", host, volume, port, inner));
    EXPECT_EQ("h2", host);
    EXPECT_EQ("vb", volume);
    EXPECT_EQ(1234, port);
    EXPECT_EQ("/TL_MAGNETIC", inner);
    ASSERT_EQ(0, gluster_storage::extract_gluster_volume_info("/mnt/gl", host, volume, port, inner));
    EXPECT_EQ("h1", host);
    // Volume `a` was given no port, so the default comes back. A path equal to the mount folder
    // has "/" as its inner path.
    EXPECT_EQ(24007, port);
    EXPECT_EQ("/", inner);
    // The table outlives the test, so it is emptied here and the lookup must then find nothing.
    vh::fs::SetGlusterVolumes({});
    EXPECT_FALSE(gluster_storage::is_on_gluster_volume("/mnt/gl"));
}

}  // namespace
}  // namespace test
}  // namespace vh
