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
#include "tests/support/StrayMarkTape.h"
#include "tests/support/TgtTapeMoverFixture.h"

using vh::test::StreamSpec;
using vh::test::TapeFileImage;

namespace {

const char* const kTgtRelocated = vh::test::kRelocatedLogLine;

class TapeTgtRelocateTest : public vh::test::TgtTapeMoverTest {
protected:
    std::vector<int> TapeSizesMb() override { return {16}; }
};

TEST_F(TapeTgtRelocateTest, AHeaderReadThatMeetsAFileMarkFindsTheChunkThroughItsTrailer) {
    const StreamSpec spec = vh::test::OneChunkStream(78);
    vh::site::ChunkRecord chunk;
    vh::test::BackUpOneChunk(*site, Job(), spec, chunk);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<TapeFileImage> image = ReadLun(int(chunk.volumeId));

    // The label, the chunk, an empty file, the trailer; the chunk recorded on the empty
    // file.
    try {
        UXScsiTarget target(LunOf(int(chunk.volumeId)));
        ASSERT_TRUE(target.isOpen()) << target.getOpenError();
        TlTapePT tape(target);
        vh::test::LayDownWithEmptyFiles(tape, image, 0, 1);
        ASSERT_FALSE(HasFatalFailure());
    } catch (const TlException& e) {
        FAIL() << "laying the tape down again: " << e.formatError();
    }
    vh::test::RecordChunkOnFile(*site, chunk.id, 2);

    vh::test::ClearCapturedLog();
    temp->SetNumber("Varnhold", "nLOCATECHUNKFM", 1);
    const vh::test::RestoreOutcome got = vh::test::RestoreArchiveFile(Job(), vh::test::kStrayMarkAf);
    ASSERT_TRUE(got.Ok()) << got.Describe();
    EXPECT_EQ("", vh::test::FirstDifference(vh::test::GenerateStreams(spec).at(vh::test::kStrayMarkAf).Tags(), got));
    EXPECT_EQ(1, vh::test::LogCount(kTgtRelocated)) << "one relocation finds the chunk";
}

}  // namespace
