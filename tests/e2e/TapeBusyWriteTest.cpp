// The drive answers WRITE with status BUSY for a while in the middle of a tape backup.
// BUSY means the drive did not take the command: nothing of it reached the tape, so the
// same write is sent again after a wait, as many times as a failed backup mount is tried
// again (the site's "DataMoverMaxMountRetryValue"), waiting as that does. A drive busy for
// fewer answers than that costs the backup nothing: it succeeds and every archive file
// restores byte for byte. A drive that stays busy longer fails the backup with a text
// that says the drive was busy and to try again, not a hardware or media failure, and the
// site records no data on the tape that did not get there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/site/Site.h"
#include "platform/site/SiteTapeDrives.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/KoSleep.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeJobImage.h"
#include "tests/support/TapeMoverFixture.h"

using ::testing::HasSubstr;
using ::testing::Not;
using vh::site::ScsiFaultKind;
using vh::test::StreamSpec;

namespace {

constexpr uint8_t kBusyWrite6 = 0x0A;

struct BusyRow {
    const char* name;
    int maxRetries;  // "DataMoverMaxMountRetryValue"
    int after;       // WRITE commands that pass before the drive turns busy
    int busy;        // answers BUSY in a row
    bool succeeds;
};

void PrintTo(const BusyRow& row, std::ostream* os) { *os << row.name; }

const BusyRow kBusyRows[] = {
    {"OnceInTheFirstChunk", 3, 2, 1, true},
    {"AsOftenAsTheRetriesInALaterChunk", 3, 20, 3, true},
    {"TwiceWithFiveRetries", 5, 40, 2, true},
    {"OnceMoreThanTheRetries", 3, 20, 4, false},
    {"WithNoRetries", 0, 20, 1, false},
    {"ForEver", 2, 5, -1, false},
};

class TapeBusyWriteTest : public vh::test::TapeMoverTest, public ::testing::WithParamInterface<BusyRow> {
protected:
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 761;
        spec.archiveFiles = {101, 102};
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
};

TEST_P(TapeBusyWriteTest, ABusyDriveIsWaitedForAndNamedAsBusy) {
    const BusyRow row = GetParam();
    temp->SetNumber("Varnhold", "DataMoverMaxMountRetryValue", row.maxRetries);
    vh::test::AddArchiveFiles(*site, Job(), Spec().archiveFiles);
    for (size_t d = 0; d < 2; ++d) Drive(d).Fail(kBusyWrite6, ScsiFaultKind::kBusy, row.after, row.busy);
    vh::KoSleepClear();
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec());
    if (row.succeeds) {
        ASSERT_TRUE(backup.Ok()) << backup.Describe();
        vh::test::ExpectEveryArchiveFileRestores(Job(), Spec());
        // Each busy answer was waited out as a failed mount is (the clock runs at once here).
        EXPECT_GE(vh::KoSleepTotalMs(), uint64_t(row.busy) * 120000u);
        return;
    }
    ASSERT_FALSE(backup.Ok()) << "the drive stayed busy";
    EXPECT_THAT(backup.errorText, HasSubstr("busy")) << backup.errorText;
    EXPECT_THAT(backup.errorText, HasSubstr("try again")) << backup.errorText;
    EXPECT_THAT(backup.errorText, Not(HasSubstr("hardware"))) << backup.errorText;
    EXPECT_THAT(backup.errorText, Not(HasSubstr("medium error"))) << backup.errorText;
    // The tape is not marked full or faulty for a busy drive, and the site counts on it
    // only what is on it: every chunk recorded committed lies among the files the medium
    // holds (the drive refused the busy writes, and the chunk they belonged to is not
    // counted).
    const int first = lib.tape.volumeIds[0];
    for (int v : lib.tape.volumeIds) {
        const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(*site, v);
        EXPECT_FALSE(facts.full) << "volume " << v;
        EXPECT_EQ(0, facts.softErrors) << "volume " << v;
    }
    const int64_t counted = vh::site::TapeVolume(*site, first).numFiles;
    const std::vector<vh::test::TapeFileImage> onTape = ReadMedium(first);
    EXPECT_GE(int64_t(onTape.size()), counted);
    for (const vh::site::ChunkRecord& c : site->Chunks(lib.group.copyId)) {
        if (c.phase != 2) continue;
        // The chunk is the file before the mark it records; its map trailer follows it.
        EXPECT_LT(c.fileMarker, counted) << "chunk " << c.id << " is recorded past what the tape holds";
        ASSERT_LT(size_t(c.fileMarker), onTape.size());
        EXPECT_TRUE(onTape[size_t(c.fileMarker) - 1].marked) << "chunk " << c.id;
        EXPECT_TRUE(vh::test::RecordStartsWith(onTape[size_t(c.fileMarker)].records.at(0), "CHUNK_MAP_TRAILER_VERSION"))
            << "chunk " << c.id;
    }

    // The drive is free again: the job's next attempt (archive files of its own) writes
    // on the same tape and restores.
    for (size_t d = 0; d < 2; ++d) vh::site::ClearScsiFaults(*site, Drive(d).folder());
    StreamSpec again = Spec();
    again.archiveFiles = {301, 302};
    vh::test::AddArchiveFiles(*site, Job(), again.archiveFiles);
    const vh::test::BackupOutcome rerun = vh::test::RunBackup(Job(), again);
    ASSERT_TRUE(rerun.Ok()) << rerun.Describe();
    vh::test::ExpectEveryArchiveFileRestores(Job(), again);
}

INSTANTIATE_TEST_SUITE_P(Busy, TapeBusyWriteTest, ::testing::ValuesIn(kBusyRows),
                         [](const ::testing::TestParamInfo<BusyRow>& info) { return std::string(info.param.name); });

}  // namespace
