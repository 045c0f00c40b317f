// A library that keeps its media mounted between jobs: the first job leaves the tape in
// the drive right after its last file mark, and the media manager remembers that mark.
// A second job, in another process, appends there: with the remembered mark it confirms
// the position against the last chunk map trailer on the tape and writes without moving
// the tape; with the mark forgotten the library loads the medium again and the job finds
// the append position by counting file marks from the beginning. Either way the new
// files follow the last file mark, the old ones stay as they were and every archive
// file of both jobs restores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/ChildBackupLog.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::ChildResult;
using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

class TapeCachedAppendTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        site->SetMeta("tape_keep_mounted", "1");
        vh::test::AddArchiveFiles(*site, Job(), First().archiveFiles);
        vh::test::AddArchiveFiles(*site, Job(), Second().archiveFiles);
    }
    static StreamSpec First() {
        StreamSpec spec;
        spec.seed = 61;
        spec.archiveFiles = {101, 102};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    static StreamSpec Second() {
        StreamSpec spec;
        spec.seed = 62;
        spec.archiveFiles = {201, 202};
        spec.bytesPerArchiveFile = 512 * 1024;
        return spec;
    }
};

using vh::test::BackupInChildLogging;
using vh::test::Logged;

TEST_P(TapeCachedAppendTest, ASecondJobAppendsRightAfterTheLastFileMark) {
    const bool dropCachedMark = GetParam();
    const ChildResult first = vh::test::RunBackupInChild(Job(), First());
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const std::vector<int> volumes = vh::test::WrittenTapeVolumes(*site, lib);
    ASSERT_EQ(1u, volumes.size());
    const int volume = volumes[0];
    const vh::site::TapeVolumeFacts kept = vh::site::TapeVolume(*site, volume);
    ASSERT_NE(0, kept.driveId) << "the medium stays in its drive";
    EXPECT_EQ(1, kept.cachedKind);
    EXPECT_EQ(kept.numFiles, kept.cachedMark) << "the mark the first job ended after";
    const std::vector<TapeFileImage> before =
        vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("before"));
    ASSERT_EQ(size_t(kept.numFiles), before.size());
    if (dropCachedMark) vh::site::SetVolumeCachedFileMark(*site, volume, -1, 0);

    const std::string confirmed = "DataMover will use cached filemarker since it is validated";
    const std::string noSeek = "Using cached filemark =" + std::to_string(kept.numFiles) + ". No seek is done";
    const std::string counted = "Forwarding by fileMarker=" + std::to_string(kept.numFiles) + " on the Tape";
    const ChildResult second = BackupInChildLogging(Job(), Second(), {confirmed, noSeek, counted});
    ASSERT_TRUE(second.Ok()) << second.Describe();
    EXPECT_EQ(!dropCachedMark, Logged(second, confirmed)) << second.report;
    EXPECT_EQ(!dropCachedMark, Logged(second, noSeek)) << second.report;
    EXPECT_EQ(dropCachedMark, Logged(second, counted)) << second.report;

    ASSERT_EQ(volumes, vh::test::WrittenTapeVolumes(*site, lib));
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
    ASSERT_GT(after.numFiles, kept.numFiles);
    vh::test::ExpectChunksInPairsAfter(before, vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("after")),
                                       after.numFiles);

    vh::test::ExpectEveryArchiveFileRestores(Job(), First());
    vh::test::ExpectEveryArchiveFileRestores(Job(), Second());
}

INSTANTIATE_TEST_SUITE_P(CachedMark, TapeCachedAppendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Forgotten" : "Remembered");
                         });

}  // namespace
