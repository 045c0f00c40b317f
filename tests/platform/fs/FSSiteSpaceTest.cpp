// The space query answers a mount path's configured capacity (never more than its file
// system has free), a folder can stand in for a small file system, and the access
// parameters do not leave the password in memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <sys/statvfs.h>

#include "platform/fs/FSInitParams.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/FSPathOps.h"
#include "tests/support/SiteFixture.h"

namespace vh {
namespace test {
namespace {

class FSSiteSpace : public SiteFixture {
protected:
    void SetUp() override {
        SiteFixture::SetUp();
        fs.reset(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
        mountPath = site->MountPath(lib.mountPathIds[0]).path;
    }
    void TearDown() override {
        vh::fs::ClearFreeSpace();
        vh::fs::ClearFileSystemSizes();
        fs.reset();
        SiteFixture::TearDown();
    }
    uint64_t FreeBytes(const std::string& path) {
        uint64_t total = 0, freeBytes = 0;
        EXPECT_FALSE(fs->GetSpace(path.c_str(), total, freeBytes).IsError()) << path;
        EXPECT_LE(freeBytes, total);
        return freeBytes;
    }

    std::unique_ptr<CFSInterface> fs;
    std::string mountPath;
};

TEST_F(FSSiteSpace, ACapacityOfTheSiteGivesTheFreeBytes) {
    site->SetMountPathCapacity(lib.mountPathIds[0], 123456789);
    EXPECT_EQ(123456789u, FreeBytes(mountPath));
    EXPECT_EQ(123456789u, FreeBytes(mountPath + "/"));
    EXPECT_EQ(123456789u, FreeBytes(temp->path("mp1")));

    // A neighbour whose name begins like the mount path answers the file system's.
    const std::string other = temp->path("mp10");
    ASSERT_FALSE(fs->CreateFolder(other.c_str(), false).IsError());
    struct statvfs vfs;
    ASSERT_EQ(0, ::statvfs(other.c_str(), &vfs));
    EXPECT_NE(123456789u, FreeBytes(other));

    // A test's own setting still wins.
    vh::fs::SetFreeSpace(mountPath, 42);
    EXPECT_EQ(42u, FreeBytes(mountPath));
}

TEST_F(FSSiteSpace, WithoutACapacityTheFileSystemAnswers) {
    struct statvfs vfs;
    ASSERT_EQ(0, ::statvfs(mountPath.c_str(), &vfs));
    const uint64_t fsFree = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t got = FreeBytes(mountPath);
    // Other processes may write meanwhile: the same order of magnitude is enough.
    EXPECT_GT(got, fsFree / 2);
    EXPECT_LT(got, fsFree * 2 + 1);
}

// Writes `bytes` bytes to a new file `path` through the library in blocks of 64 KB;
// returns the bytes that landed and the error of the write that stopped.
uint64_t WriteFile(const std::string& path, uint64_t bytes, int& errNo) {
    errNo = 0;
    std::unique_ptr<CFileInterface> file(CFileInterface::GetFileInterfaceInstance(CFSInitParams()));
    if (file->Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, 0).IsError()) {
        errNo = -1;
        return 0;
    }
    const std::string block(65536, 'x');
    uint64_t landed = 0;
    while (landed < bytes) {
        const unsigned int n = static_cast<unsigned int>(std::min<uint64_t>(block.size(), bytes - landed));
        unsigned int written = 0;
        CKoError rc = file->Write(block.data(), n, written);
        landed += written;
        if (rc.IsError()) {
            errNo = FXErrorUtil::GetErrNo(rc);
            break;
        }
    }
    file->Close();
    return landed;
}

TEST_F(FSSiteSpace, AFolderStandsInForASmallFileSystem) {
    constexpr uint64_t kMB = 1048576;
    struct Case {
        uint64_t sizeBytes;
        uint64_t firstFile;   // written first, fits
        uint64_t secondFile;  // asks for more than is left
    };
    for (const Case& c : {Case{3 * kMB, kMB, 4 * kMB}, Case{10 * kMB + 12345, 7 * kMB + 1, 3 * kMB + 70000},
                          Case{65536, 65536, 1}}) {
        SCOPED_TRACE(std::to_string(c.sizeBytes));
        const std::string folder = temp->path("small" + std::to_string(c.sizeBytes));
        ASSERT_FALSE(fs->CreateFolder((folder + "/sub").c_str(), true).IsError());
        vh::fs::SetFileSystemSize(folder, c.sizeBytes);
        uint64_t total = 0, freeBytes = 0;
        ASSERT_FALSE(fs->GetSpace((folder + "/sub").c_str(), total, freeBytes).IsError());
        EXPECT_EQ(c.sizeBytes, total);
        EXPECT_EQ(c.sizeBytes, freeBytes);

        int err = 0;
        EXPECT_EQ(c.firstFile, WriteFile(folder + "/sub/a", c.firstFile, err));
        EXPECT_EQ(0, err);
        EXPECT_EQ(c.sizeBytes - c.firstFile, FreeBytes(folder));
        // The second file gets what is left, then the disk is full.
        EXPECT_EQ(c.sizeBytes - c.firstFile, WriteFile(folder + "/b", c.secondFile, err));
        EXPECT_EQ(ENOSPC, err);
        EXPECT_EQ(0u, FreeBytes(folder + "/sub"));
        // Deleting gives the room back; a path outside the folder does not count.
        ASSERT_FALSE(fs->Delete((folder + "/sub/a").c_str(), 0).IsError());
        EXPECT_EQ(c.firstFile, FreeBytes(folder));
        EXPECT_NE(c.firstFile, FreeBytes(temp->path("")));
    }
}

TEST_F(FSSiteSpace, ARelativePathAndANestedFileSystemAreTheirOwn) {
    const std::string outer = temp->path("outer");
    ASSERT_FALSE(fs->CreateFolder((outer + "/inner").c_str(), true).IsError());
    vh::fs::SetFileSystemSize(outer, 5000000);
    vh::fs::SetFileSystemSize(outer + "/inner/", 300000);
    int err = 0;
    EXPECT_EQ(200000u, WriteFile(outer + "/inner/f", 200000, err));
    EXPECT_EQ(1000000u, WriteFile(outer + "/g", 1000000, err));
    EXPECT_EQ(100000u, FreeBytes(outer + "/inner"));
    EXPECT_EQ(4000000u, FreeBytes(outer));
    // The same folder reached by a relative path.
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(outer.c_str()));
    EXPECT_EQ(100000u, FreeBytes("inner"));
    EXPECT_EQ(100000u, WriteFile("inner/h", 150000, err));
    EXPECT_EQ(ENOSPC, err);
    ASSERT_EQ(0, ::chdir(cwd));
    vh::fs::ClearFileSystemSizes();
    EXPECT_GT(FreeBytes(outer), 4000000u) << "the real file system answers again";
}

TEST_F(FSSiteSpace, AMountPathHasNoMoreRoomThanItsFileSystemHasFree) {
    // Several mount paths on one file system smaller than their rooms together: each
    // answers the smaller of its room and what the file system has free.
    constexpr int64_t kMB = 1048576;
    site->SetMountPathCapacity(lib.mountPathIds[0], 200 * kMB);
    vh::fs::SetFileSystemSize(temp->path(""), 80 * kMB);
    const uint64_t fsFree = FreeBytes(temp->path("")) ;
    EXPECT_LT(fsFree, static_cast<uint64_t>(80 * kMB));
    EXPECT_EQ(fsFree, FreeBytes(mountPath));
    // Room smaller than the file system's free space: the room answers.
    site->SetMountPathCapacity(lib.mountPathIds[0], 30 * kMB);
    EXPECT_EQ(static_cast<uint64_t>(30 * kMB), FreeBytes(mountPath));
}

TEST(FSUser, ThePasswordIsWipedWhenTheRecordGoesAway) {
    // A short password lies inside the record itself, so its bytes can be looked at once
    // the record is gone.
    alignas(CFSUser) unsigned char storage[sizeof(CFSUser)];
    CFSUser* user = new (storage) CFSUser();
    user->sUserName = "backup";
    user->sPassword = "Pw0rd!xyz";
    CFSUser copy(*user);
    EXPECT_EQ("Pw0rd!xyz", copy.sPassword);
    user->~CFSUser();
    const std::string raw(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(std::string::npos, raw.find("Pw0rd"));
}

}  // namespace
}  // namespace test
}  // namespace vh
