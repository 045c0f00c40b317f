// A host backs up to a tape library through the data-writer interface and restores from
// it: a multiplexed backup of several archive files onto the group's tape in a virtual
// drive, then each archive file restored by a mover of its own, byte for byte, also from
// the middle. The tape then holds the label and, per chunk, the chunk file and its chunk
// map trailer file, each ended by one file mark, as many as the media manager counts. At
// the drive's early warning the backup spans to the group's next tape.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/E2eHost.h"
#include "tests/support/TapeMoverFixture.h"

using vh::test::FirstDifference;
using vh::test::RestoreArchiveFile;
using vh::test::RestoreOutcome;
using vh::test::StreamBuilder;
using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

const std::vector<uint32_t> kTapeArchiveFiles = {101, 102, 103};

class TapeBackupTest : public vh::test::TapeMoverTest {
protected:
    void SetUp() override {
        TapeMoverTest::SetUp();
        vh::test::AddArchiveFiles(*site, Job(), kTapeArchiveFiles);
    }
    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 31;
        spec.archiveFiles = kTapeArchiveFiles;
        spec.bytesPerArchiveFile = 1536 * 1024;
        return spec;
    }
    // Every archive file of a backup restored by a mover of its own, byte for byte.
    void ExpectEveryArchiveFileRestores(const StreamSpec& spec) {
        const std::map<uint32_t, StreamBuilder> streams = vh::test::GenerateStreams(spec);
        for (uint32_t af : spec.archiveFiles) {
            SCOPED_TRACE(af);
            const RestoreOutcome got = RestoreArchiveFile(Job(), af);
            ASSERT_TRUE(got.Ok()) << got.Describe();
            EXPECT_EQ("", FirstDifference(streams.at(af).Tags(), got));
        }
    }
    // The volumes the backup wrote to: those with more than their label.
    std::vector<int> WrittenVolumes() {
        std::vector<int> out;
        for (int v : lib.tape.volumeIds)
            if (vh::site::TapeVolume(*site, v).numFiles > 1) out.push_back(v);
        return out;
    }
};

bool RecordStartsWith(const std::vector<uint8_t>& record, const char* text) {
    const size_t n = std::strlen(text);
    return record.size() >= n && std::memcmp(record.data(), text, n) == 0;
}

// The "FileMarkNumber" a chunk map trailer records (-1: none).
long TrailerFileMark(const std::vector<uint8_t>& record) {
    const std::string text(record.begin(), record.end());
    const size_t at = text.find("\nFileMarkNumber ");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 16, nullptr, 10);
}

TEST_F(TapeBackupTest, AMultiplexedBackupRestoresByteForByte) {
    const StreamSpec spec = Spec();
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), spec);
    ASSERT_TRUE(backup.Ok()) << backup.Describe();

    ExpectEveryArchiveFileRestores(spec);

    // The tape: label, then chunk and chunk map trailer files in turn, each marked.
    const std::vector<int> volumes = WrittenVolumes();
    ASSERT_EQ(1u, volumes.size());
    const std::vector<TapeFileImage> files = ReadMedium(volumes[0]);
    ASSERT_EQ(size_t(vh::site::TapeVolume(*site, volumes[0]).numFiles), files.size());
    ASSERT_GE(files.size(), 3u);
    EXPECT_EQ(0u, (files.size() - 1) % 2) << "chunk files and their trailers in pairs";
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(files[f].marked);
        ASSERT_FALSE(files[f].records.empty());
        for (const std::vector<uint8_t>& r : files[f].records) EXPECT_EQ(65536u, r.size());
        if (f > 0 && f % 2 == 0) {
            EXPECT_TRUE(RecordStartsWith(files[f].records[0], "CHUNK_MAP_TRAILER_VERSION")) << "a chunk map trailer";
            EXPECT_EQ(long(f), TrailerFileMark(files[f].records[0])) << "the trailer names where it lies";
        }
    }
}

TEST_F(TapeBackupTest, ARestoreSeeksIntoTheMiddleOfAnArchiveFile) {
    const StreamSpec spec = Spec();
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), spec);
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    const std::vector<vh::test::BuiltTag> sent = vh::test::GenerateStreams(spec).at(102).Tags();
    // A tag well past the first chunk of the archive file.
    const size_t first = sent.size() * 3 / 4;
    int64_t offset = 0;
    for (size_t i = 0; i < first; ++i) offset += int64_t(sent[i].PhysicalSize());
    vh::test::RestoreOptions options;
    options.seekOffset = offset;
    const RestoreOutcome got = RestoreArchiveFile(Job(), 102, options);
    ASSERT_TRUE(got.Ok()) << got.Describe();
    EXPECT_EQ("", FirstDifference(sent, got, first));
}

// The first tape reaches its early warning mid-backup: the chunk ends there, the tape is
// closed with the media trailer file and the backup goes on on the group's next tape;
// every archive file, the ones that span both tapes too, restores whole.
TEST_F(TapeBackupTest, AtTheEarlyWarningTheBackupSpansToTheNextTape) {
    Drive(0).Set("early_warning", 3 * 1048576);
    const StreamSpec spec = Spec();
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), spec);
    ASSERT_TRUE(backup.Ok()) << backup.Describe();

    const std::vector<int> volumes = WrittenVolumes();
    ASSERT_EQ(2u, volumes.size());
    const vh::site::TapeVolumeFacts first = vh::site::TapeVolume(*site, volumes[0]);
    EXPECT_TRUE(first.full);
    const std::vector<TapeFileImage> files = ReadMedium(volumes[0]);
    ASSERT_EQ(size_t(first.numFiles), files.size());
    ASSERT_GE(files.size(), 4u);
    EXPECT_TRUE(files.back().marked);
    EXPECT_TRUE(RecordStartsWith(files.back().records.at(0), "MEDIA_TRAILER_VERSION")) << "the first tape is closed";
    const std::vector<TapeFileImage> second = ReadMedium(volumes[1]);
    ASSERT_EQ(size_t(vh::site::TapeVolume(*site, volumes[1]).numFiles), second.size());
    ASSERT_GE(second.size(), 3u);
    for (size_t f = 2; f < second.size(); f += 2)
        EXPECT_EQ(long(f), TrailerFileMark(second[f].records.at(0))) << f;

    ExpectEveryArchiveFileRestores(spec);
}

// A later job, in another process, appends to the tape: its files land right after the
// last file the media manager counted, what the first job wrote stays as it was, and
// every archive file of both jobs restores. The medium was unloaded between the jobs, so
// the append position is found from the beginning of the tape, with the media manager's
// cached mark or without it.
class TapeAppendTest : public TapeBackupTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TapeAppendTest, ASecondJobInAnotherProcessAppendsAfterTheLastFile) {
    const bool dropCachedMark = GetParam();
    const vh::test::ChildResult first = vh::test::RunBackupInChild(Job(), Spec());
    ASSERT_TRUE(first.Ok()) << first.Describe();
    const std::vector<int> volumes = WrittenVolumes();
    ASSERT_EQ(1u, volumes.size());
    const std::vector<TapeFileImage> before = ReadMedium(volumes[0]);
    if (dropCachedMark) vh::site::SetVolumeCachedFileMark(*site, volumes[0], -1, 0);

    const std::vector<uint32_t> later = {201, 202};
    vh::test::AddArchiveFiles(*site, Job(), later);
    StreamSpec spec = Spec();
    spec.seed = 57;
    spec.archiveFiles = later;
    spec.bytesPerArchiveFile = 512 * 1024;
    const vh::test::ChildResult second = vh::test::RunBackupInChild(Job(), spec);
    ASSERT_TRUE(second.Ok()) << second.Describe();

    ASSERT_EQ(volumes, WrittenVolumes());
    const std::vector<TapeFileImage> after = ReadMedium(volumes[0]);
    ASSERT_EQ(size_t(vh::site::TapeVolume(*site, volumes[0]).numFiles), after.size());
    ASSERT_GT(after.size(), before.size());
    for (size_t f = 0; f < before.size(); ++f) EXPECT_EQ(before[f].records, after[f].records) << "file " << f;
    for (size_t f = 2; f < after.size(); f += 2)
        EXPECT_EQ(long(f), TrailerFileMark(after[f].records.at(0))) << "file " << f;

    ExpectEveryArchiveFileRestores(Spec());
    ExpectEveryArchiveFileRestores(spec);
}

INSTANTIATE_TEST_SUITE_P(CachedMark, TapeAppendTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "dropped" : "kept");
                         });

// A mover given NDMP information (there is always a host name, so the drive is the NDMP
// host's and this process has none): the backup fails with the media object's error and
// its pending reason, the tape is untouched and nothing crashes.
TEST_F(TapeBackupTest, AnNdmpMoverWithoutADriveFailsCleanly) {
    const DMInitParams params = Job().InitParams(true);
    DataMoverBase mover;
    mover.DiVeraviSetNDMPInformation("filer1", "a", "b");
    int rc = mover.Init(params, nullptr);
    if (rc == 0) {
        DMArchiveFileInit init = Job().CreateParams(kTapeArchiveFiles[0]);
        rc = mover.Create(params, init, nullptr);
    }
    EXPECT_NE(0, rc);
    EXPECT_EQ(40012, mover.getErrorCode()) << mover.getErrorString();
    const std::vector<vh::site::PendingCauseRecord> causes = site->PendingCauses(kJobId);
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(40012), causes.back().code);
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_EQ(1u, ReadMedium(lib.tape.volumeIds[0]).size()) << "only the label";
}

}  // namespace
