// A drive that, at its early warning, takes only part of a block and then the rest: the
// block lies on tape as two records (the part, then the rest). The chunk that holds it
// is committed and the backup spans to the next tape; every archive file restores, the
// block read back whole from its two records, whatever the part's size and the
// volume's block size.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMediaFixture.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::RestoreOutcome;
using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

struct PartialRow {
    const char* what;
    int blockKB;   // the volume's block size
    int partial;   // bytes of a block the drive takes at its early warning (at least the
                   // rest, so that the rest goes on tape whole)
};

void PrintTo(const PartialRow& row, std::ostream* os) { *os << row.what; }

const PartialRow kPartialRows[] = {
    {"64 KB blocks, 40000 bytes", 64, 40000},
    {"64 KB blocks, half", 64, 32768},
    {"64 KB blocks, all but one byte", 64, 65535},
    {"32 KB blocks, 20000 bytes", 32, 20000},
    {"256 KB blocks, 200000 bytes", 256, 200000},
};

StreamSpec Spec() {
    StreamSpec spec;
    spec.seed = 641;
    spec.archiveFiles = {101, 102};
    spec.bytesPerArchiveFile = 2 * 1024 * 1024;
    return spec;
}

class TapePartialBlockTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<PartialRow> {
protected:
    vh::site::TapeSiteLibrarySpec LibrarySpec() override {
        vh::site::TapeSiteLibrarySpec spec = TapeMoverTest::LibrarySpec();
        spec.library.blockSizeKB = GetParam().blockKB;
        return spec;
    }
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), Spec().archiveFiles);
    }
};

TEST_P(TapePartialBlockTest, TheBlockSplitAtEarlyWarningRestores) {
    const PartialRow& row = GetParam();
    Drive(0).Set("early_warning", 3 * 1048576);
    Drive(0).Set("early_warning_partial", row.partial);
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();

    const std::vector<int> volumes = vh::test::WrittenTapeVolumes(*site, lib);
    ASSERT_EQ(2u, volumes.size()) << "the backup spans";
    // The first tape holds a block in two records: the part, then the rest.
    const size_t block = size_t(row.blockKB) * 1024;
    bool split = false;
    for (const TapeFileImage& f : ReadMedium(volumes[0]))
        for (size_t r = 0; r + 1 < f.records.size(); ++r)
            if (f.records[r].size() == size_t(row.partial) && f.records[r + 1].size() == block - size_t(row.partial))
                split = true;
    EXPECT_TRUE(split) << "the drive took only part of a block";

    const std::map<uint32_t, vh::test::StreamBuilder> streams = vh::test::GenerateStreams(Spec());
    for (uint32_t af : Spec().archiveFiles) {
        SCOPED_TRACE(af);
        const RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), af);
        ASSERT_TRUE(got.Ok()) << got.Describe();
        EXPECT_EQ("", vh::test::FirstDifference(streams.at(af).Tags(), got));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TapePartialBlockTest, ::testing::ValuesIn(kPartialRows),
                         [](const ::testing::TestParamInfo<PartialRow>& info) {
                             return vh::test::RowTestName(info.param.what);
                         });

}  // namespace
