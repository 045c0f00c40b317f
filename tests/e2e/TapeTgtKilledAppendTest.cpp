// tgtd killed with SIGKILL in the middle of an append and started again on the same
// backing store: the first backup is on the tape, the second is appending when the
// daemon dies (once the tape image grew by a few MB past what the first left, checked
// between the backup's buffers, so the kill always lands in the middle of the append),
// and a new daemon serves the same images under the same target and LUN. The next
// backup succeeds and writes right after the site's last committed file, over whatever
// the killed append left; the first backup's files stay as they were, no file that the
// site does not count is left on the tape, and the first and the third backups restore
// byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

StreamSpec JobOf(uint64_t seed, uint32_t firstArchiveFile, size_t bytesPerArchiveFile) {
    StreamSpec spec;
    spec.seed = seed;
    spec.archiveFiles = {firstArchiveFile, firstArchiveFile + 1};
    spec.bytesPerArchiveFile = bytesPerArchiveFile;
    return spec;
}

long long TgtImageFileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

class TapeTgtKilledAppendTest : public vh::test::TgtTapeMoverTest,
                                public ::testing::WithParamInterface<long long> {
protected:
    std::vector<int> TapeSizesMb() override { return {64}; }
};

TEST_P(TapeTgtKilledAppendTest, TheNextBackupWritesOverWhatTheKilledAppendLeft) {
    const long long killAfterBytes = GetParam();
    const StreamSpec first = JobOf(8101, 101, 1536 * 1024), killed = JobOf(8102, 201, 6 * 1048576),
                     third = JobOf(8103, 301, 1024 * 1024);
    for (const StreamSpec* spec : {&first, &killed, &third}) vh::test::AddArchiveFiles(*site, Job(), spec->archiveFiles);

    const vh::test::BackupOutcome one = vh::test::RunBackup(Job(), first);
    ASSERT_TRUE(one.Ok()) << one.Describe();
    const std::vector<int> written = vh::test::WrittenTapeVolumes(*site, lib);
    ASSERT_EQ(1u, written.size());
    const int volume = written[0];
    const std::vector<TapeFileImage> firstFiles = ReadLun(volume);
    const int64_t firstCount = vh::site::TapeVolume(*site, volume).numFiles;
    ASSERT_EQ(size_t(firstCount), firstFiles.size());

    // The append, killed under it once the image grew by killAfterBytes.
    const std::string image = tgt->Images()[0];
    const long long start = TgtImageFileSize(image);
    ASSERT_GT(start, 0);
    bool killedNow = false;
    vh::test::BackupHooks hooks;
    hooks.afterBuffer = [&](size_t) {
        if (!killedNow && TgtImageFileSize(image) >= start + killAfterBytes) {
            tgt->Kill();
            killedNow = true;
        }
        return true;
    };
    const vh::test::BackupOutcome died = vh::test::RunBackup(Job(), killed, hooks);
    ASSERT_TRUE(killedNow) << "the append ended before the image grew by " << killAfterBytes << " bytes";
    ASSERT_FALSE(died.Ok()) << "an append whose target died";
    ASSERT_TRUE(tgt->Restart()) << tgt->failure();
    const vh::site::TapeVolumeFacts before = vh::site::TapeVolume(*site, volume);

    const vh::test::BackupOutcome next = vh::test::RunBackup(Job(), third);
    ASSERT_TRUE(next.Ok()) << next.Describe();
    const vh::site::TapeVolumeFacts after = vh::site::TapeVolume(*site, volume);
    EXPECT_FALSE(after.full) << "reason " << after.fullReason;
    EXPECT_GT(after.numFiles, before.numFiles);
    const std::vector<TapeFileImage> files = ReadLun(volume);
    EXPECT_EQ(size_t(after.numFiles), files.size()) << "files other than the counted ones are on the tape";
    for (size_t f = 0; f < firstFiles.size() && f < files.size(); ++f)
        EXPECT_EQ(firstFiles[f].records, files[f].records) << "the first backup's file " << f;
    vh::test::ExpectEveryArchiveFileRestores(Job(), first);
    vh::test::ExpectEveryArchiveFileRestores(Job(), third);
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, TapeTgtKilledAppendTest, ::testing::Values(2LL << 20, 5LL << 20),
                         [](const ::testing::TestParamInfo<long long>& info) {
                             return std::to_string(info.param >> 20) + "MB";
                         });

}  // namespace
