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
#include "tests/support/E2eHost.h"
#include "tests/support/TapeAppendJobs.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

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
    static StreamSpec First() { return vh::test::FirstTapeJob(61); }
    static StreamSpec Second() { return vh::test::SecondTapeJob(62); }
};

TEST_P(TapeCachedAppendTest, ASecondJobAppendsRightAfterTheLastFileMark) {
    const bool dropCachedMark = GetParam();
    int volume = 0;
    vh::site::TapeVolumeFacts kept;
    ASSERT_NO_FATAL_FAILURE(vh::test::RunTheFirstJob(Job(), *site, lib, First(), volume, kept));
    ASSERT_NE(0, kept.driveId) << "the medium stays in its drive";
    const std::vector<TapeFileImage> before =
        vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("before"));
    ASSERT_EQ(size_t(kept.numFiles), before.size());
    if (dropCachedMark) vh::site::SetVolumeCachedFileMark(*site, volume, -1, 0);

    vh::test::ExpectTheSecondJobAppends(
        Job(), *site, lib, First(), Second(), volume, kept, before, dropCachedMark,
        [&] { return vh::test::ReadMediumCopy(DriveOf(volume).folder(), temp->path("after")); });
}

INSTANTIATE_TEST_SUITE_P(CachedMark, TapeCachedAppendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Forgotten" : "Remembered");
                         });

}  // namespace
