// The space query answers a mount path's configured capacity, and the access parameters
// do not leave the password in memory.
#include <gtest/gtest.h>

#include <cstring>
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
