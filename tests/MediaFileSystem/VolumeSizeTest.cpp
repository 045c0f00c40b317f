// The two walks that size a volume folder: the space its files take, through the
// file-system access library (deduplicated stores, volume updates), and the sum of file
// lengths over the whole tree (the size limit of a volume copied to a tape silo).
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FaultInjection.h"
#include "platform/util/KoFile.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// Makes `path` a file of `length` bytes whose bytes all land on disk.
void WriteFile(const std::string& path, size_t length) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string bytes(length, 'x');
    // One write call has to take the whole length; a short write fails here. A fatal assertion
    // returns from this helper only, so the calling test goes on to its own checks.
    ASSERT_EQ(static_cast<ssize_t>(length), ::write(fd, bytes.data(), length));
    ::close(fd);
}

// Makes `path` a sparse file of `length` bytes with only its first byte written.
void WriteSparseFile(const std::string& path, off_t length) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(1, ::write(fd, "x", 1));
    // Growing the file past its one byte leaves a hole that takes no blocks. The written byte
    // still matters: with no blocks at all the size would fall back to the full length. The fsync
    // that follows gets the block allocated before a test reads st_blocks.
    ASSERT_EQ(0, ::ftruncate(fd, length));
    ::fsync(fd);
    ::close(fd);
}

void MakeFolder(const std::string& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0755)) << path; }

std::string Cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string(".");
}

// Blocks are units of 512 bytes, so 8 of them hold 4096. A length of 10000 in 8 blocks counts
// 4096, a length of 1000 in the same 8 counts 1000, and 10000 with 0 blocks counts 10000, since a
// zero is taken as no answer rather than as no space.
TEST(AllocatedSize, SmallerOfLengthAndBlocksUnlessNoBlocks) {
    struct Case {
        long long length;
        long long blocks;
        long long counted;
    };
    const Case cases[] = {
        {1000, 8, 1000},     // a small file in a whole block counts its length
        {10000, 8, 4096},    // sparse: only the allocated block
        {10000, 0, 10000},   // no blocks reported: the length
        {4096, 8, 4096},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.counted, SingleInstancer_FS::AllocatedSize(c.length, c.blocks)) << c.length << "/" << c.blocks;
    }
}

// The tests work in a folder V_7 below the working directory. SetUp fails if that folder is
// already there and TearDown leaves it behind, so each test has to start in a working directory
// without one.
class VolumeDirectorySize : public ::testing::Test {
protected:
    void SetUp() override {
        vol = Cwd() + "/V_7";
        MakeFolder(vol);
        fs.reset(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
    }
    void TearDown() override { vh::fs::ResetAll(); }

    std::string vol;
    std::unique_ptr<CFSInterface> fs;
};

TEST_F(VolumeDirectorySize, CountsFilesDownToThreeLevelsAndSparseFilesByAllocatedSpace) {
    MakeFolder(vol + "/CHUNK_5");
    MakeFolder(vol + "/CHUNK_5/a");
    MakeFolder(vol + "/CHUNK_5/a/b");
    MakeFolder(vol + "/empty");
    WriteFile(vol + "/CHUNKMAP_TRAILER_5", 1000);
    WriteFile(vol + "/CHUNK_5/CHUNK_META_DATA_5", 3000);
    WriteFile(vol + "/CHUNK_5/a/level3", 700);
    WriteFile(vol + "/CHUNK_5/a/b/level4", 5000);  // below three levels: not counted
    const std::string sparse = vol + "/CHUNK_5/SFILE_CONTAINER_001";
    WriteSparseFile(sparse, 1 << 20);
    struct stat st;
    ASSERT_EQ(0, ::stat(sparse.c_str(), &st));
    // st_blocks counts 512-byte units whatever the block size of the file system. The space is
    // measured, not assumed: with 8 blocks it is 4096 and the expected total 1000 + 3000 + 700 +
    // 4096 = 8796, but another file system may allocate more for one byte.
    const long long sparseSpace = static_cast<long long>(st.st_blocks) * 512;
    ASSERT_GT(st.st_blocks, 0);
    ASSERT_LT(sparseSpace, st.st_size) << "this file system does not keep sparse files sparse";

    long long size = -5;
    CKoError err = SingleInstancer_FS::GetSizeOfVolumeDirectory(fs.get(), vol.c_str(), &size);
    ASSERT_FALSE(err.IsError()) << err.AsString();
    EXPECT_EQ(1000 + 3000 + 700 + sparseSpace, size);
}

TEST_F(VolumeDirectorySize, EmptyFolderIsZero) {
    long long size = 99;
    EXPECT_FALSE(SingleInstancer_FS::GetSizeOfVolumeDirectory(fs.get(), vol.c_str(), &size).IsError());
    EXPECT_EQ(0, size);
}

TEST_F(VolumeDirectorySize, UnreadableFileEndsTheWalkWithItsErrorAndLocation) {
    WriteFile(vol + "/a_first", 100);
    WriteFile(vol + "/b_bad", 200);
    vh::fs::FsFault fault;
    fault.op = vh::fs::FsOp::Stat;
    fault.pathPart = "b_bad";
    fault.errNo = EACCES;
    fault.times = -1;
    vh::fs::InjectFault(fault);

    vh::base::EvDebugCapture debug;
    // Neither accepted result below can come from this start value: a failed walk still resets the
    // size, and then holds 0 or the 100 of a_first, depending on which file is listed first.
    long long size = -5;
    CKoError err = SingleInstancer_FS::GetSizeOfVolumeDirectory(fs.get(), vol.c_str(), &size);
    ASSERT_TRUE(err.IsError());
    EXPECT_TRUE(FXErrorUtil::IsErrNo(err, EACCES));
    bool located = false;
    for (const FXCodeLocation& at : err.GetTrail()) {
        located = located || std::string(at.Function()).find("GetSizeOfVolumeDirectory") != std::string::npos;
    }
    EXPECT_TRUE(located) << err.AsString();
    EXPECT_TRUE(debug.contains("Failed to get size of file [" + vol + "/b_bad] due to error ["));
    // Only what was counted before the failure, whatever the listing order.
    EXPECT_TRUE(size == 0 || size == 100) << size;
}

TEST_F(VolumeDirectorySize, MissingFolderFails) {
    long long size = 0;
    EXPECT_TRUE(SingleInstancer_FS::GetSizeOfVolumeDirectory(fs.get(), (vol + "/nowhere").c_str(), &size).IsError());
    EXPECT_EQ(0, size);
}

TEST_F(VolumeDirectorySize, WalkerSkipsDotsAndFolders) {
    long long total = 0;
    SSizeWalkContext ctx;
    ctx.pFS = fs.get();
    ctx.pllSize = &total;
    // None of these is looked at: a status request would fail for them.
    for (const char* name : {".", ".."}) {
        EXPECT_FALSE(SingleInstancer_FS::GetSizeWalkerStatic("/nowhere", name, false, &ctx).IsError()) << name;
    }
    EXPECT_FALSE(SingleInstancer_FS::GetSizeWalkerStatic("/nowhere", "sub", true, &ctx).IsError());
    EXPECT_EQ(0, total);
}

// ---- the length walk of the media object

class MagneticVolumeSize : public ::testing::Test {
protected:
    void SetUp() override {
        vol = Cwd() + "/V_9";
        MakeFolder(vol);
        media.reset(new TestMedia(&ctx));
        ASSERT_TRUE(media->SetPath(vol.c_str()));
    }
    void TearDown() override {
        vh::util::ClearKoFileFaults();
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
    }

    // Declared before media, which was given its address: members are destroyed in reverse order,
    // so the media object goes first.
    _JobContext ctx;
    std::string vol;
    std::unique_ptr<TestMedia> media;
};

// The getter answers -1 until a walk has succeeded. The second walk must give 30 + 5 + 100000 =
// 100035; 100065 would mean that it added to the 30 of the first walk instead of starting from
// zero.
TEST_F(MagneticVolumeSize, SumsFileLengthsOverTheWholeTree) {
    MakeFolder(vol + "/sub");
    WriteFile(vol + "/sub/ten", 10);
    WriteFile(vol + "/sub/twenty", 20);
    EXPECT_EQ(-1, media->GetMagneticVolumeSize());
    ASSERT_EQ(0, media->PopulateMagneticVolumeSize());
    EXPECT_EQ(30, media->GetMagneticVolumeSize());

    // Deeper than any depth limit, and a sparse file with its full length.
    MakeFolder(vol + "/sub/a");
    MakeFolder(vol + "/sub/a/b");
    MakeFolder(vol + "/sub/a/b/c");
    WriteFile(vol + "/sub/a/b/c/deep", 5);
    WriteSparseFile(vol + "/sparse", 100000);
    // The counter runs on across walks, so only its growth is checked: one impersonation covers
    // the whole walk, however many files and folders it visits.
    const uint64_t before = vh::base::ImpersonationCount();
    ASSERT_EQ(0, media->PopulateMagneticVolumeSize());
    EXPECT_EQ(30 + 5 + 100000, media->GetMagneticVolumeSize());
    EXPECT_EQ(before + 1, vh::base::ImpersonationCount());
}

TEST_F(MagneticVolumeSize, FailuresLeaveMinusOne) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> arrange;
        const char* log;
    };
    const Case cases[] = {
        {"unreadable file",
         [](const std::string& v) { vh::util::SetKoFileFault(vh::util::KoFileOp::Stat, v + "/sub/twenty", EIO); },
         "media_fs::DirectoryWalker(): CKoFile::Stat failed, File=["},
        {"missing volume folder", [](const std::string& v) { ::rename(v.c_str(), (v + "_gone").c_str()); },
         "media_fs::PopulateMagneticVolumeSize: CKoDirectory::Walk failed, path=["},
    };
    // The cases share one media object and one volume path, so each round rebuilds the tree and
    // tears it down. The folder is renamed back before its files are unlinked; in the first case
    // there is nothing to rename and the failed call is ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeFolder(vol + "/sub");
        WriteFile(vol + "/sub/ten", 10);
        WriteFile(vol + "/sub/twenty", 20);
        c.arrange(vol);
        // Log and last error are cleared first so that what is found afterwards comes from this
        // walk.
        ClearCapturedLog();
        media->MediaFSSetLastError(0);
        EXPECT_EQ(-1, media->PopulateMagneticVolumeSize());
        EXPECT_EQ(-1, media->GetMagneticVolumeSize());
        EXPECT_NE(0, media->MediaFSGetLastError());
        EXPECT_TRUE(LogContains(c.log));
        // Clean up for the next case.
        vh::util::ClearKoFileFaults();
        ::rename((vol + "_gone").c_str(), vol.c_str());
        ::unlink((vol + "/sub/ten").c_str());
        ::unlink((vol + "/sub/twenty").c_str());
        ::rmdir((vol + "/sub").c_str());
    }
}

// The file is readable, so only the failed impersonation can stop the walk. The thrown error does
// not reach the caller: it becomes -1 and the logon error code.
TEST_F(MagneticVolumeSize, ImpersonationFailureFailsTheWalk) {
    WriteFile(vol + "/f", 10);
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    EXPECT_EQ(-1, media->PopulateMagneticVolumeSize());
    EXPECT_EQ(-1, media->GetMagneticVolumeSize());
    EXPECT_EQ(MEDIAFS_ERR_LOGON, media->MediaFSGetLastError());
}

}  // namespace
}  // namespace test
}  // namespace vh
