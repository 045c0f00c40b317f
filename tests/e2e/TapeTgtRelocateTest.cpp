// The relocation after a stray file mark on tgt's tape over iSCSI: a restore whose chunk
// header read meets a file mark finds the chunk through its chunk map trailer and reads
// it whole. tgt reports no block position and, spacing backward, counts the mark right
// in front of the head (the trailer's block was just read): the mover reaches the chunk
// from the beginning of the tape, where spacing back over marks would land a file late.
//
// The tape is made by a real backup of one chunk, then laid down again on its LUN with an
// empty file between the chunk and its trailer, and the chunk recorded on that empty file,
// as a media manager that counted a mark too many would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/TlException.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/UXScsi.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

constexpr uint32_t kAf = 301;
const char kRelocated[] = "DataMoverBase::OpenChunk: Located chunk after filemark mismatch. Going to read header again";

class TapeTgtRelocateTest : public vh::test::TgtTapeMoverTest {
protected:
    std::vector<int> TapeSizesMb() override { return {16}; }

    static StreamSpec Spec() {
        StreamSpec spec;
        spec.seed = 78;
        spec.archiveFiles = {kAf};
        spec.bytesPerArchiveFile = 600 * 1024;
        return spec;
    }
};

TEST_F(TapeTgtRelocateTest, AHeaderReadThatMeetsAFileMarkFindsTheChunkThroughItsTrailer) {
    vh::test::AddArchiveFiles(*site, Job(), {kAf});
    const vh::test::BackupOutcome backup = vh::test::RunBackup(Job(), Spec());
    ASSERT_TRUE(backup.Ok()) << backup.Describe();
    std::vector<vh::site::ChunkRecord> chunks;
    for (const vh::site::ChunkRecord& c : site->Chunks(lib.group.copyId))
        if (c.phase == 2) chunks.push_back(c);
    ASSERT_EQ(1u, chunks.size());
    const vh::site::ChunkRecord chunk = chunks[0];
    ASSERT_EQ(2, chunk.fileMarker) << "the chunk follows the label";
    const std::vector<TapeFileImage> image = ReadLun(int(chunk.volumeId));
    ASSERT_EQ(3u, image.size()) << "label, chunk, chunk map trailer";

    // The label, the chunk, an empty file, the trailer; the chunk recorded on the empty
    // file.
    try {
        UXScsiTarget target(LunOf(int(chunk.volumeId)));
        ASSERT_TRUE(target.isOpen()) << target.getOpenError();
        TlTapePT tape(target);
        tape.setBlockSize(0);
        tape.rewind();
        for (size_t f = 0; f < image.size(); ++f) {
            if (f == 2) tape.writeFileMark();
            for (const std::vector<uint8_t>& r : image[f].records) tape.write(r.data(), int(r.size()));
            tape.writeFileMark();
        }
        tape.rewind();
    } catch (const TlException& e) {
        FAIL() << "laying the tape down again: " << e.formatError();
    }
    site->db().Exec("UPDATE chunks SET file_marker = ? WHERE id = ?", {int64_t(3), chunk.id});

    vh::test::ClearCapturedLog();
    temp->SetNumber("Varnhold", "nLOCATECHUNKFM", 1);
    const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), kAf);
    ASSERT_TRUE(got.Ok()) << got.Describe();
    EXPECT_EQ("", vh::test::FirstDifference(vh::test::GenerateStreams(Spec()).at(kAf).Tags(), got));
    EXPECT_EQ(1, vh::test::LogCount(kRelocated)) << "one relocation finds the chunk";
}

}  // namespace
