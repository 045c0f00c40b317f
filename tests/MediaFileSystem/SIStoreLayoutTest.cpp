// Where the files of a deduplicated store lie and how they are named: the name builders,
// the existence tests on a store laid out on disk, and the split of a volume folder path
// into its mount path and volume id.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvDebug.h"
#include "platform/util/KoFile.h"

namespace {

TEST(SIStoreNames, BuildersGiveTheStoresNames) {
    struct Case {
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {SingleInstancer_FS::GetVolumeDirName(0), "V_0"},
        {SingleInstancer_FS::GetVolumeDirName(1234), "V_1234"},
        {SingleInstancer_FS::GetVolumeDirName(4294967295U), "V_4294967295"},
        {SingleInstancer_FS::GetChunkDirName(9ULL), "CHUNK_9"},
        {SingleInstancer_FS::GetChunkDirName(18446744073709551615ULL), "CHUNK_18446744073709551615"},
        {SingleInstancer_FS::GetChunkMetadataName(9ULL), "CHUNK_META_DATA_9"},
        {SingleInstancer_FS::GetChunkMapTrailerName(9ULL), "CHUNKMAP_TRAILER_9"},
        // Containers: at least three digits, more when the number needs them.
        {SingleInstancer_FS::GetSFileContainerName(1), "SFILE_CONTAINER_001"},
        {SingleInstancer_FS::GetSFileContainerName(7), "SFILE_CONTAINER_007"},
        {SingleInstancer_FS::GetSFileContainerName(99), "SFILE_CONTAINER_099"},
        {SingleInstancer_FS::GetSFileContainerName(100), "SFILE_CONTAINER_100"},
        {SingleInstancer_FS::GetSFileContainerName(999), "SFILE_CONTAINER_999"},
        {SingleInstancer_FS::GetSFileContainerName(1000), "SFILE_CONTAINER_1000"},
        {SingleInstancer_FS::GetSFileContainerName(4294967295U), "SFILE_CONTAINER_4294967295"},
        // Older per-object data files: S for deduplicated data, N for the rest.
        {SingleInstancer_FS::GetSIFileName(1, 2, 3, 4, true), "SFILE_1-2_3-4"},
        {SingleInstancer_FS::GetSIFileName(1048576, 0, -1, 0, false), "NFILE_1048576-0_-1-0"},
        // The chunk collect file of a catalog scan, by list number.
        {SingleInstancer_FS::GetChunkCollectFileName(0), "ChunkCollectFile.Txt"},
        {SingleInstancer_FS::GetChunkCollectFileName(3), "3_ChunkCollectFile.Txt"},
        {SingleInstancer_FS::GetChunkCollectFileName(12), "12_ChunkCollectFile.Txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got);
}

// A store laid out in the working directory:
//   mp/V_3/CHUNK_9/CHUNK_META_DATA_9, SFILE_CONTAINER_001, SFILE_1-2_3-4, NFILE_5-6_7-8
//   mp/V_3/CHUNKMAP_TRAILER_9 (beside the chunk folder)
class SIStoreExistence : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
        mountPath = std::string(cwd) + "/mp";
        const std::string volume = CKoPath::Append(mountPath, SingleInstancer_FS::GetVolumeDirName(3));
        const std::string chunk = CKoPath::Append(volume, SingleInstancer_FS::GetChunkDirName(9ULL));
        ASSERT_EQ(0, ::mkdir(mountPath.c_str(), 0770));
        ASSERT_EQ(0, ::mkdir(volume.c_str(), 0770));
        ASSERT_EQ(0, ::mkdir(chunk.c_str(), 0770));
        Touch(CKoPath::Append(chunk, SingleInstancer_FS::GetChunkMetadataName(9ULL)));
        Touch(CKoPath::Append(chunk, SingleInstancer_FS::GetSFileContainerName(1)));
        Touch(CKoPath::Append(chunk, SingleInstancer_FS::GetSIFileName(1, 2, 3, 4, true)));
        Touch(CKoPath::Append(chunk, SingleInstancer_FS::GetSIFileName(5, 6, 7, 8, false)));
        Touch(CKoPath::Append(volume, SingleInstancer_FS::GetChunkMapTrailerName(9ULL)));
    }
    static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

    std::string mountPath;
};

TEST_F(SIStoreExistence, TestsAnswerWhatLiesOnTheMountPath) {
    struct Case {
        const char* what;
        int got;
        int want;
    };
    const Case cases[] = {
        {"volume folder", SingleInstancer_FS::DoesVolFolderExist(mountPath, 3), 1},
        {"other volume", SingleInstancer_FS::DoesVolFolderExist(mountPath, 4), 0},
        {"chunk folder", SingleInstancer_FS::DoesChunkFolderExist(mountPath, 3, 9), 1},
        {"other chunk", SingleInstancer_FS::DoesChunkFolderExist(mountPath, 3, 10), 0},
        {"chunk of a missing volume", SingleInstancer_FS::DoesChunkFolderExist(mountPath, 4, 9), 0},
        {"metadata file", SingleInstancer_FS::DoesChunkMetadataExist(mountPath, 3, 9), 1},
        {"metadata of another chunk", SingleInstancer_FS::DoesChunkMetadataExist(mountPath, 3, 10), 0},
        {"deduplicated object file", SingleInstancer_FS::DoesPrimaryFileExist(mountPath, 3, 9, 1, 2, 3, 4), 1},
        // Only the S file of an object counts: an N file of the same values is not it.
        {"object with only an N file", SingleInstancer_FS::DoesPrimaryFileExist(mountPath, 3, 9, 5, 6, 7, 8), 0},
        {"object not stored", SingleInstancer_FS::DoesPrimaryFileExist(mountPath, 3, 9, 1, 2, 3, 5), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    // The chunk map trailer lies in the volume folder beside the chunk folder, not inside it.
    EXPECT_TRUE(CKoPath::Exists((mountPath + "/V_3/CHUNKMAP_TRAILER_9").c_str()));
    EXPECT_FALSE(CKoPath::Exists((mountPath + "/V_3/CHUNK_9/CHUNKMAP_TRAILER_9").c_str()));
}

TEST_F(SIStoreExistence, TestThatCannotReachThePathFailsAndSaysWhy) {
    // A path component longer than any file system allows: the test itself fails, which
    // is not the same as "missing".
    const std::string unreachable = mountPath + "/" + std::string(300, 'm');
    struct Case {
        const char* tag;
        int got;
    };
    vh::base::EvDebugCapture log;
    const Case cases[] = {
        {"SingleInstancer_FS::DoesVolFolderExist", SingleInstancer_FS::DoesVolFolderExist(unreachable, 3)},
        {"SingleInstancer_FS::DoesChunkFolderExist", SingleInstancer_FS::DoesChunkFolderExist(unreachable, 3, 9)},
        {"SingleInstancer_FS::DoesChunkMetadataExist", SingleInstancer_FS::DoesChunkMetadataExist(unreachable, 3, 9)},
        {"SingleInstancer_FS::DoesPrimaryFileExist",
         SingleInstancer_FS::DoesPrimaryFileExist(unreachable, 3, 9, 1, 2, 3, 4)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(-1, c.got) << c.tag;
        EXPECT_EQ(1u, log.count(std::string(c.tag) + ": Error in determining whether the file [" + unreachable + "/V_3"))
            << c.tag;
    }
    EXPECT_TRUE(log.contains("exists or not, error="));
}

TEST(SIStorePaths, VolumeFolderPathSplitsIntoMountPathAndVolumeId) {
    struct Case {
        const char* path;
        bool ok;
        const char* mountPath;
        unsigned int volId;
    };
    const Case cases[] = {
        {"/mnt/disk1/TL_MAGNETIC/V_1234", true, "/mnt/disk1/TL_MAGNETIC", 1234},
        {"/a/TL_MAGNETIC/V_77/CHUNK_5", true, "/a/TL_MAGNETIC", 77},
        {"/a/TL_MAGNETIC/V_77/CHUNK_5/CHUNK_META_DATA_5", true, "/a/TL_MAGNETIC", 77},
        {"/a/TL_MAGNETIC/V_12abc", true, "/a/TL_MAGNETIC", 12},     // digits up to the first other
        {"/a/TL_MAGNETIC/V_", true, "/a/TL_MAGNETIC", 0},            // no digits at all
        {"/a/TL_MAGNETIC/V_-5", true, "/a/TL_MAGNETIC", 0},          // no sign is read
        {"/a/TL_MAGNETIC/sub/V_8", true, "/a/TL_MAGNETIC/sub", 8},   // first V_ after the slash
        {"/mnt/disk1/V_1234", false, "", 0},                          // no TL_MAGNETIC
        {"/a/TL_MAGNETIC", false, "", 0},                             // TL_MAGNETIC is the last component
        {"/a/TL_MAGNETIC/", false, "", 0},                            // no volume folder after it
        {"/a/TL_MAGNETIC/CHUNK_5", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string mountPath = "untouched";
        unsigned int volId = 4242;
        EXPECT_EQ(c.ok, ParseMountPathAndVolId(c.path, mountPath, volId)) << c.path;
        if (c.ok) {
            EXPECT_EQ(c.mountPath, mountPath) << c.path;
            EXPECT_EQ(c.volId, volId) << c.path;
        } else {
            EXPECT_EQ("untouched", mountPath) << c.path;
            EXPECT_EQ(4242u, volId) << c.path;
        }
    }
}

}  // namespace
