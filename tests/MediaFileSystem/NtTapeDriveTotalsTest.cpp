// The drive's transfer totals after each closed tape file: a chunk always counts, a chunk
// map trailer only when the trailer drive-history switch ("nDoNotSkiIpCMTDriveHistoryUpdate")
// is on, as on the disk media. The stand-alone reader counts nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

class NtTapeDriveTotalsTest : public TapeMediaTest {};

struct TotalsRow {
    const char* what;
    int kind;              // of the file written
    bool historySwitch;    // SetCMTDriveHistorySkipCheck
    int blocks;            // whole volume blocks of the file
    bool counted;          // the file's megabytes reach the drive's totals
};

TEST_F(NtTapeDriveTotalsTest, ATrailerCountsInTheDriveTotalsOnlyWithTheHistorySwitch) {
    // 17 blocks and the closing mark make 1 MB and more: one megabyte when counted.
    const TotalsRow rows[] = {
        {"chunk, switch off", ARCHIVE_CHUNK, false, 17, true},
        {"chunk, switch on", ARCHIVE_CHUNK, true, 17, true},
        {"chunk map trailer, switch off", ARCHIVE_CHUNK_MAP_TRAILER, false, 17, false},
        {"chunk map trailer, switch on", ARCHIVE_CHUNK_MAP_TRAILER, true, 17, true},
        {"two-megabyte chunk map trailer, switch off", ARCHIVE_CHUNK_MAP_TRAILER, false, 33, false},
        {"two-megabyte chunk map trailer, switch on", ARCHIVE_CHUNK_MAP_TRAILER, true, 33, true},
    };
    auto media = Media(1);
    for (const TotalsRow& r : rows) {
        SCOPED_TRACE(r.what);
        media->SetCMTDriveHistorySkipCheck(r.historySwitch);
        const int64_t before = vh::site::TapeDrive(*site, mount->getDriveID()).mbWritten;
        MediaFSArchiveFileId_t id = ChunkId(0, r.blocks);
        id.type = r.kind;
        ASSERT_EQ(0, media->Create(&id, 0)) << media->GetLastErrorMessage();
        for (int b = 0; b < r.blocks; ++b) {
            std::vector<char> data = BlockOf(0, b);
            bool eom = false;
            ASSERT_EQ(int(kBlock), media->Write2(data.data(), kBlock, eom)) << media->GetLastErrorMessage();
        }
        ASSERT_EQ(0, media->Close()) << media->GetLastErrorMessage();
        const int64_t megabytes = (int64_t(r.blocks) * int64_t(kBlock) + 32768) / 1048576;
        EXPECT_EQ(before + (r.counted ? megabytes : 0), vh::site::TapeDrive(*site, mount->getDriveID()).mbWritten);
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
