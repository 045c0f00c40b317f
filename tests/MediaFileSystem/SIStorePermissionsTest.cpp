// What the deduplicated store creates is for its owner alone: folders 0700 and files
// 0600, whatever the process's umask lets through.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/fs/FSInterface.h"
#include "tests/support/TempSite.h"

namespace {

// Runs a store object rooted in the working directory with the process's umask cleared, so the
// modes read back from disk are the ones the store asked for; the test makes a chunk folder, then
// a container inside it.
class SIStorePermissions : public ::testing::Test {
protected:
    void SetUp() override {
        // A umask of 0077 would turn a request for 0666 into 0600 and hide the excess bits; 0
        // removes none.
        previousUmask = ::umask(0);
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        root = cwd;
        CFSInitParams params;
        params.host.sPath = root;
        store.reset(new SingleInstancer_FS(nullptr, params, true, 0));
    }
    // The umask is process-wide, so later tests would inherit 0 unless it is put back.
    void TearDown() override {
        store.reset();
        ::umask(previousUmask);
    }
    static unsigned int ModeOf(const std::string& path) {
        struct stat st;
        EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
        // The mask keeps setuid, setgid and sticky as well, so a stray special bit also fails the
        // comparison.
        return st.st_mode & 07777;
    }

    vh::test::TempSite site;
    mode_t previousUmask = 0;
    std::string root;
    std::unique_ptr<SingleInstancer_FS> store;
};

TEST_F(SIStorePermissions, ChunkFolderAndContainerAreTheirOwnersAlone) {
    const std::string chunk = root + "/CHUNK_9";
    ASSERT_FALSE(store->CreateStoreFolder(chunk).IsError());
    EXPECT_EQ(0700u, ModeOf(chunk));
    EXPECT_FALSE(store->CreateStoreFolder(chunk).IsError()) << "an existing folder is no error";

    ASSERT_TRUE(store->InitFileInterfaceCache());
    store->SetChunkDirName(chunk);
    ASSERT_FALSE(store->OpenCurSFile(false).IsError());
    EXPECT_EQ(chunk + "/SFILE_CONTAINER_000", store->GetDataFileName());
    EXPECT_EQ(0600u, ModeOf(store->GetDataFileName()));
    // A container is created exclusively: an existing one is never reused by a create.
    store->GetCurrentDataFile()->Close();
    EXPECT_TRUE(store->OpenCurSFile(false).IsError());
    // True opens the container already there, under the name the create just refused.
    EXPECT_FALSE(store->OpenCurSFile(true).IsError());
    store->GetCurrentDataFile()->Close();
}

}  // namespace
