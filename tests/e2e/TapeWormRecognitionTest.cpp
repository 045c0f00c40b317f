// WORM media recognised by the drive model the media type selects. The models with a
// WORM test of their own (Ultrium, AIT, 3590/3592, STK 9840, SDLT) ask the loaded
// cartridge, and the media manager records the WORM type of the volume; the others
// (DLT, for one) never report WORM. Either way, on a WORM medium a second job in another
// process appends behind the first one's last file mark: the old files stay as they
// were, the drive is never asked to erase, and every archive file of both jobs
// restores.
#include <gtest/gtest.h>

#include <string>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeWormFixture.h"

using vh::test::StreamSpec;

namespace {

constexpr uint8_t kErase = 0x19;

StreamSpec FirstWormJob() {
    StreamSpec spec;
    spec.seed = 501;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 1024 * 1024;
    return spec;
}

StreamSpec Later() {
    StreamSpec spec;
    spec.seed = 502;
    spec.archiveFiles = {201};
    spec.bytesPerArchiveFile = 512 * 1024;
    return spec;
}

struct WormRow {
    const char* name;
    int mediaType;
    bool recognised;
    bool keepMounted;   // the second job finds the medium where the first left it
};

class TapeWormRecognitionTest : public vh::test::TapeWormMediaTest, public ::testing::WithParamInterface<WormRow> {
protected:
    int WormMediaType() override { return GetParam().mediaType; }
    void SetUp() override {
        TapeWormMediaTest::SetUp();
        if (GetParam().keepMounted) site->SetMeta("tape_keep_mounted", "1");
        vh::test::AddArchiveFiles(*site, Job(), FirstWormJob().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Later().archiveFiles);
    }
};

TEST_P(TapeWormRecognitionTest, TheModelsWormTestDecidesAndASecondJobAppends) {
    const WormRow row = GetParam();
    const vh::test::ChildResult first = vh::test::RunBackupInChild(Job(), FirstWormJob());
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const int volume = lib.tape.volumeIds[0];
    const vh::site::TapeVolumeFacts written = vh::site::TapeVolume(*site, volume);
    ASSERT_TRUE(written.worm);
    EXPECT_EQ(row.recognised, written.wormType != 0) << "WORM type recorded: " << written.wormType;
    const std::vector<vh::test::TapeFileImage> before =
        written.driveId != 0 ? vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("before"))
                             : ReadMedium(volume);
    ASSERT_EQ(size_t(written.numFiles), before.size());

    const vh::test::ChildResult second = vh::test::RunBackupInChild(Job(), Later());
    ASSERT_TRUE(second.Ok()) << second.Describe();
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
    EXPECT_FALSE(after.full);
    EXPECT_EQ(row.recognised, after.wormType != 0);
    ASSERT_GT(after.numFiles, written.numFiles);
    vh::test::ExpectChunksInPairsAfter(
        before,
        after.driveId != 0 ? vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("after"))
                           : ReadMedium(volume),
        after.numFiles);
    for (size_t d = 0; d < 2; ++d)
        for (const vh::test::LoggedCommand& c : Drive(d).Commands())
            EXPECT_FALSE(!c.cdb.empty() && c.cdb[0] == kErase) << "an ERASE reached a WORM medium";
    vh::test::ExpectEveryArchiveFileRestores(Job(), FirstWormJob());
    vh::test::ExpectEveryArchiveFileRestores(Job(), Later());
}

const WormRow kWormRows[] = {
    {"Ultrium", 141, true, false},
    {"UltriumKeptMounted", 2001, true, true},
    {"Ait", 21, true, false},
    {"Ibm3590", 101, true, false},
    {"Stk9840", 121, true, false},
    {"Sdlt", 201, true, false},
    {"DltHasNoWormTest", 1, false, false},
};

INSTANTIATE_TEST_SUITE_P(Models, TapeWormRecognitionTest, ::testing::ValuesIn(kWormRows),
                         [](const ::testing::TestParamInfo<WormRow>& info) { return std::string(info.param.name); });

}  // namespace
