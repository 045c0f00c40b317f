// The disk media with what a damaged or tampered volume folder holds: a link, a FIFO or a
// folder under the name of a chunk, a chunk map trailer or the chunk collect file; a
// committed chunk under an id issued again; a volume folder or mount path that is gone.
// Each ends in a clear error, nothing hangs, and nothing outside the volume is written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "MediaFileSystem/AsyncIoManager2.h"
#include "tests/MediaFileSystem/RealMagneticFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PlantedFiles.h"

namespace vh {
namespace test {
namespace {

using Plant = PlantedFile;

class HostileFiles : public RealMagneticFixture {
protected:
    void SetUp() override {
        RealMagneticFixture::SetUp();
        // A FIFO that blocked an open or a read would hang the test: end it instead.
        ::alarm(120);
        outside = temp->path("outside");
        RealMagneticFixture::WriteFile(outside, "not the volume's");
    }
    void TearDown() override {
        ::alarm(0);
        RealMagneticFixture::TearDown();
    }

    std::vector<Plant> Plants() const { return PlantedFiles(outside, temp->path("planted")); }
    static void Remove(const std::string& p) { RemovePlanted(p); }
    // Nothing was written through a link: the file outside is as it was, and nothing was
    // made where the dangling link points.
    void ExpectNothingWrittenOutside() {
        EXPECT_EQ("not the volume's", ReadAll(outside));
        EXPECT_FALSE(Exists(temp->path("planted")));
    }

    std::string outside;
};

TEST_F(HostileFiles, ChunkOrTrailerThatIsNotAFileIsRefusedAtCreate) {
    auto media = MakeMedia(1);
    int64_t chunkId = 100;
    for (const Plant& p : Plants()) {
        for (int type : {ARCHIVE_CHUNK, ARCHIVE_CHUNK_MAP_TRAILER}) {
            ++chunkId;
            const std::string name =
                (type == ARCHIVE_CHUNK ? "CHUNK_" : "CHUNKMAP_TRAILER_") + std::to_string(chunkId);
            SCOPED_TRACE(std::string(p.what) + " as " + name);
            p.at(VolumePath(name));
            MediaFSArchiveFileId_t id = FileId(type, chunkId);
            EXPECT_EQ(-1, media->Create(&id, 0));
            EXPECT_NE(0, media->MediaFSGetLastError());
            EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find("not a regular file"))
                << media->GetLastErrorMessage();
            EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find(name)) << media->GetLastErrorMessage();
            ExpectNothingWrittenOutside();
            Remove(VolumePath(name));
        }
    }
}

TEST_F(HostileFiles, ChunkThatIsNotAFileIsRefusedAtOpenWithoutHanging) {
    auto media = MakeMedia(2);
    int64_t chunkId = 200;
    for (const Plant& p : Plants()) {
        SCOPED_TRACE(p.what);
        ++chunkId;
        p.at(VolumePath("CHUNK_" + std::to_string(chunkId)));
        MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, chunkId);
        id.physicalSize = static_cast<int64_t>(kBlock) - RMFS_CHUNK_HEADER_SIZE;
        EXPECT_EQ(-1, media->Open(&id, false));
        EXPECT_NE(0, media->MediaFSGetLastError());
        // Not taken for a missing chunk: something is there, and it is not a chunk.
        EXPECT_NE(RMFS_ERR_CHUNK_MISSING, media->MediaFSGetLastError());
        EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find("not a regular file"))
            << media->GetLastErrorMessage();
    }
    // The native reader of the asynchronous read path refuses the same.
    CAsyncIoManager2 aio;
    const std::string fifo = VolumePath("CHUNK_" + std::to_string(chunkId - 1));
    int err = 0;
    EXPECT_EQ(-1, aio.OpenForNativeAsyncRead(fifo.c_str(), false, &err));
    EXPECT_EQ(EINVAL, err);
}

// The chunk list of a catalog scan lives in a private folder of its own: whatever is
// planted under its name where the reader was started is neither followed nor touched.
TEST_F(HostileFiles, ChunkCollectFilePlantedInTheWorkingFolderIsLeftAlone) {
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_1"), std::string(kBlock, 'c'));
    for (const Plant& p : Plants()) {
        SCOPED_TRACE(p.what);
        const std::string collect = RealMagneticFS::ChunkCollectFileName(0);
        p.at(collect);
        struct stat before {};
        ASSERT_EQ(0, ::lstat(collect.c_str(), &before));
        auto media = MakeMedia(2, MEDIAFS_MODE_STANDALONE);
        EXPECT_EQ(0, media->InitCatalogOperation(0)) << media->GetLastErrorMessage();
        EXPECT_TRUE(media->HasCollectFile());
        struct stat after {};
        ASSERT_EQ(0, ::lstat(collect.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_ino, after.st_ino);
        ExpectNothingWrittenOutside();
        media.reset();
        Remove(collect);
    }
}

TEST_F(HostileFiles, CommittedChunkIsNeverTruncatedByANewChunkOfItsId) {
    const std::string chunk(2 * kBlock, 'k');
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_7"), chunk);
    RealMagneticFixture::WriteFile(VolumePath("CHUNKMAP_TRAILER_7"), "CHUNK_MAP_TRAILER_VERSION 1\n");
    auto media = MakeMedia(1);
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 7);
    EXPECT_EQ(-1, media->Create(&id, 0));
    EXPECT_EQ(RMFS_ERR_FILE_EXISTS, media->MediaFSGetLastError());
    EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find("Chunk [7] is already committed"))
        << media->GetLastErrorMessage();
    EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find(VolumePath("CHUNKMAP_TRAILER_7")));
    EXPECT_EQ(chunk, ReadAll(VolumePath("CHUNK_7")));
    EXPECT_EQ("CHUNK_MAP_TRAILER_VERSION 1\n", ReadAll(VolumePath("CHUNKMAP_TRAILER_7")));
    EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find("Backup file already exists on the path"))
        << media->GetLastErrorMessage();

    // A chunk without its trailer was never committed (a write cut short): it is
    // written afresh.
    RealMagneticFixture::WriteFile(VolumePath("CHUNK_8"), chunk);
    id = FileId(ARCHIVE_CHUNK, 8);
    ASSERT_EQ(0, media->Create(&id, 0));
    const std::string fresh(kBlock, 'n');
    ASSERT_EQ(static_cast<int>(fresh.size()), media->Write(fresh.data(), fresh.size()));
    media->setChunkPhysicalSizeInDB(static_cast<long long>(fresh.size()) - RMFS_CHUNK_HEADER_SIZE);
    ASSERT_EQ(0, media->Close());
    EXPECT_EQ(fresh, ReadAll(VolumePath("CHUNK_8")));

    // Nor is a trailer without its chunk a committed chunk: there is nothing to keep.
    RealMagneticFixture::WriteFile(VolumePath("CHUNKMAP_TRAILER_9"), "CHUNK_MAP_TRAILER_VERSION 1\n");
    id = FileId(ARCHIVE_CHUNK, 9);
    EXPECT_EQ(0, media->Create(&id, 0));
}

TEST_F(HostileFiles, OpeningForReadingNamesAMissingFolderAndMakesNone) {
    const std::string mountPath = site->MountPath(lib.mountPathIds[0]).path;
    MediaFSArchiveFileId_t id = FileId(ARCHIVE_CHUNK, 9);
    const struct {
        const char* what;
        std::string gone;     // renamed away before the open
        std::string named;    // in the error text
    } cases[] = {
        {"volume folder", volumeFolder, "The volume folder [" + volumeFolder + "] does not exist"},
        {"mount path", mountPath, "The mount path [" + mountPath + "] does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto media = MakeMedia(2);
        ASSERT_EQ(0, ::rename(c.gone.c_str(), (c.gone + ".away").c_str()));
        EXPECT_EQ(-1, media->Open(&id, false));
        EXPECT_EQ(RMFS_ERR_NOT_FOUND, media->MediaFSGetLastError());
        EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find(c.named)) << media->GetLastErrorMessage();
        EXPECT_FALSE(Exists(c.gone));

        // Nor does the media manager make one when it mounts the volume for reading.
        TLMMreserveMount reader(msg.get());
        reader.setContextId(kJobId);
        ASSERT_EQ(0, reader.reserveMountVol(kClient, 0, volId, 1));
        EXPECT_FALSE(Exists(c.gone));
        ASSERT_EQ(0, ::rename((c.gone + ".away").c_str(), c.gone.c_str()));
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
