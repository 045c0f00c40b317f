// The virtual media kept in their slots (tape_media/medium_<id>.img) with something else
// planted under their names: the library's robot follows no link, never blocks on a FIFO,
// and takes no folder for a medium. A mount of such a medium fails at once with the
// robot's error naming the file; an unload writes the medium anew, owner-only, whatever
// stood under the slot's name or its temporary name, and nothing outside is written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/mm/MediaManager.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/PlantedFiles.h"
#include "tests/support/TapeSiteFixture.h"

namespace vh {
namespace test {
namespace {

std::string MediumFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Plant = PlantedFile;

class TapeMediumFilesTest : public TapeSiteFixture {
protected:
    void SetUp() override {
        TapeSiteFixture::SetUp();
        ::alarm(120);  // a FIFO that blocked the robot would hang the test: end it instead
        outside = temp->path("outside");
        std::ofstream(outside) << "not a medium";
    }
    void TearDown() override {
        ::alarm(0);
        TapeSiteFixture::TearDown();
    }

    std::vector<Plant> Plants() const { return PlantedFiles(outside, temp->path("planted")); }
    static void Remove(const std::string& p) { RemovePlanted(p); }
    void ExpectNothingWrittenOutside() {
        EXPECT_EQ("not a medium", MediumFileText(outside));
        EXPECT_NE(0, ::access(temp->path("planted").c_str(), F_OK)) << "a file was made through the dangling link";
    }

    std::string outside;
};

TEST_F(TapeMediumFilesTest, AMountOfAMediumThatIsNotARegularFileFailsAtOnce) {
    const int volumeId = lib.tape.volumeIds[0];
    const std::string image = vh::site::TapeVolume(*site, volumeId).image;
    ASSERT_FALSE(image.empty());
    const std::string kept = image + ".kept";
    ASSERT_EQ(0, std::rename(image.c_str(), kept.c_str()));
    for (const Plant& p : Plants()) {
        SCOPED_TRACE(p.what);
        p.at(image);
        TLMMreserveMount mount;
        mount.setContextId(kJobId);
        EXPECT_EQ(-1, mount.mountActiveVol(kClient, lib.group.mediaGroupId, MM_MOUNT_FLAGS_DEFAULT));
        int err = 0;
        char text[1024] = {};
        mount.GetLastError(err, text, sizeof text);
        EXPECT_EQ(vh::site::kMMErrLibraryRobot, err) << text;
        EXPECT_NE(std::string::npos, std::string(text).find("not a regular file")) << text;
        EXPECT_NE(std::string::npos, std::string(text).find(image)) << text;
        EXPECT_EQ(0, vh::site::TapeVolume(*site, volumeId).driveId) << "the medium counts as loaded";
        ExpectNothingWrittenOutside();
        Remove(image);
    }
    // With its medium back in the slot the volume mounts and holds its label.
    ASSERT_EQ(0, std::rename(kept.c_str(), image.c_str()));
    EXPECT_NE(nullptr, MountActive());
    EXPECT_EQ(1u, ReadMedium(volumeId).size());
}

TEST_F(TapeMediumFilesTest, AnUnloadWritesTheMediumAnewOwnerOnly) {
    const int volumeId = lib.tape.volumeIds[0];
    const std::string image = vh::site::TapeVolume(*site, volumeId).image;
    for (const Plant& p : Plants()) {
        // Under the slot's own name, and under the temporary name an older robot used.
        for (const std::string& name : {image, image + ".part"}) {
            SCOPED_TRACE(std::string(p.what) + " as " + name);
            auto mount = MountActive();
            ASSERT_NE(0, vh::site::TapeVolume(*site, volumeId).driveId);
            Remove(name);
            p.at(name);
            struct stat planted {};
            ASSERT_EQ(0, ::lstat(name.c_str(), &planted));
            int err = 0;
            std::string text;
            const bool folderAsImage = name == image && std::string(p.what) == "folder";
            // A folder under the slot's own name cannot be replaced by the medium: the
            // unload fails and the medium stays in its drive.
            EXPECT_EQ(!folderAsImage, vh::site::UnloadTapeMedium(*site, volumeId, err, text)) << err << " " << text;
            ExpectNothingWrittenOutside();
            if (folderAsImage) {
                EXPECT_NE(0, vh::site::TapeVolume(*site, volumeId).driveId);
                Remove(name);
                ASSERT_TRUE(vh::site::UnloadTapeMedium(*site, volumeId, err, text)) << text;
            }
            if (name != image) {
                struct stat after {};
                ASSERT_EQ(0, ::lstat(name.c_str(), &after));
                EXPECT_EQ(planted.st_ino, after.st_ino) << "what stood beside the slot was touched";
                Remove(name);
            }
            struct stat st {};
            ASSERT_EQ(0, ::lstat(image.c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(mode_t(0600), st.st_mode & 07777);
            EXPECT_EQ(1u, ReadMedium(volumeId).size()) << "the medium in its slot holds its label";
        }
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
