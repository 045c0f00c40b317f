// The deduplicating mover's side of look-ahead reading, on a backup in one chunk: the
// test hook that switches it on, the hand-over of one link (the mover's link in the
// metadata file against the link the reader prepared), objects served from the reader's
// slots however the slots cut them, and the stop of the reader when the media object
// goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LookAheadRestore.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

namespace {

using vh::test::LogContains;
using vh::test::LookAheadMover;
using vh::test::StreamBuilder;

constexpr int kAf = 51;
constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;

class ConsumerMover : public LookAheadMover {
public:
    using DataMoverSingleInstancer::m_pCurIoSlot;
    using DataMoverSingleInstancer::m_pSIFS;
};

class LookAheadConsumer : public vh::test::DedupMoverTest {
protected:
    // A file header, then objects of 3 to 50 KB each followed by a plain tag.
    void BackUp() {
        StreamBuilder s(kAf);
        s.FileHeader(0, 0, "file-0");
        for (uint32_t i = 1; i <= 12; ++i) s.DedupObject(3000 + i * 4000, i, 1 + i % 3).Data(200 + i, i);
        stream = s;
        ASSERT_EQ(1u, BackUpArchiveFile(kAf, s).size());
    }
    // The mover opened on the archive file, its first tag (the file header) read, and
    // the link unit behind it taken from the metadata file as the tag loop takes it.
    void OpenAtFirstLink(ConsumerMover& mover, std::vector<char>& unit) {
        mover.SetLookAheadForTest(true);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kAf))) << mover.getErrorString();
        std::vector<std::vector<char>> first;
        ASSERT_EQ(0, vh::test::ReadTagsBack(mover, first, 1)) << mover.getErrorString();
        unit.assign(SI_LINK_UNIT_SIZE, 0);
        ASSERT_EQ(static_cast<long>(SI_LINK_UNIT_SIZE), mover.m_pSIFS->ReadFromMetaData(unit.data(), SI_LINK_UNIT_SIZE));
        ASSERT_EQ(PL_DM_SI_LINK, TlLoadBE32(unit.data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)));
    }

    StreamBuilder stream{kAf};
};

// The switch is the test hook's alone: without it the sync is a no-op, and with it the
// mover makes its reader at the chunk open.
TEST_F(LookAheadConsumer, TheHookAloneSwitchesLookAheadOn) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    SetSetting("DataMoverUseLookAheadLinkReader", 1);
    ConsumerMover off;
    ASSERT_EQ(0, off.Init(Params(false), nullptr));
    ASSERT_EQ(0, off.Open(Job().OpenParams(kAf)));
    // The switch is settled when the media object is made, at the first read.
    std::vector<std::vector<char>> first;
    ASSERT_EQ(0, vh::test::ReadTagsBack(off, first, 1)) << off.getErrorString();
    char header[kHdr] = {};
    char link[SI_LINK_RECORD_SIZE] = {};
    EXPECT_EQ(0, off.SyncWithReadAheadThread(header, link));
    EXPECT_FALSE(off.m_bUseLookAhead);
    EXPECT_EQ(nullptr, off.m_pLookAheadReader);
    EXPECT_EQ(nullptr, off.m_pCurLookAheadLink);
    EXPECT_EQ(0, off.Destroy(nullptr));

    ConsumerMover on;
    std::vector<char> unit;
    ASSERT_NO_FATAL_FAILURE(OpenAtFirstLink(on, unit));
    EXPECT_TRUE(on.m_bUseLookAhead);
    ASSERT_NE(nullptr, on.m_pLookAheadReader);
    // The first link starts the reader where the link unit begins, and the link it hands
    // over is the mover's own.
    ASSERT_EQ(0, on.SyncWithReadAheadThread(unit.data(), unit.data() + kHdr)) << on.getErrorString();
    ASSERT_NE(nullptr, on.m_pCurLookAheadLink);
    EXPECT_TRUE(on.m_pLookAheadReader->IsStarted());
    EXPECT_EQ(0u, on.m_nLookAheadOutOfSyncCount);
    // Destroying the media object gives the link back and stops the reader.
    EXPECT_EQ(0, on.Destroy(nullptr));
    EXPECT_EQ(nullptr, on.m_pCurLookAheadLink);
    EXPECT_FALSE(on.m_pLookAheadReader->IsStarted());
}

// A mover whose link the reader never hands over (here: a primary id no link of the
// chunk has) does not stop and start the reader for ever: after a bounded number of
// restarts at its own position the read fails with a clear error.
TEST_F(LookAheadConsumer, AReaderThatKeepsHandingAnotherLinkEndsInAnError) {
    ASSERT_NO_FATAL_FAILURE(BackUp());
    ConsumerMover mover;
    std::vector<char> unit;
    ASSERT_NO_FATAL_FAILURE(OpenAtFirstLink(mover, unit));
    char* id = unit.data() + kHdr + offsetof(SILinkHdr, Primary) + offsetof(CPrimaryRecord, Id);
    TlStoreBE64(id, 0x0123456789ABCDEFull);

    EXPECT_EQ(-1, mover.SyncWithReadAheadThread(unit.data(), unit.data() + kHdr));
    EXPECT_EQ(DataMoverSingleInstancer::SI_ERR_LOOK_AHEAD_OUT_OF_STEP, mover.getErrorCode());
    EXPECT_THAT(mover.getErrorString(), testing::HasSubstr("look-ahead reader"));
    EXPECT_EQ(nullptr, mover.m_pCurLookAheadLink);
    EXPECT_EQ(static_cast<uint32_t>(DataMoverSingleInstancer::kMaxLookAheadRestarts), mover.m_nLookAheadRestarts);
    EXPECT_EQ(static_cast<uint32_t>(DataMoverSingleInstancer::kMaxLookAheadRestarts) + 1,
              mover.m_nLookAheadOutOfSyncCount);
    EXPECT_TRUE(LogContains("is not found in the pending reader links. Start ReadAhead"));
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

// Objects cut by slot boundaries, at slots of 16 KiB and of the default 128 KiB: each is
// served whole, the first slot from the object's offset and every further one from its
// start, as the plain restore serves it.
TEST_F(LookAheadConsumer, ObjectsSpanningSlotsAreServedIntact) {
    StreamBuilder s(kAf);
    s.FileHeader(0, 0, "file-0");
    for (uint32_t i = 1; i <= 8; ++i) s.DedupObject(9000 * i, 40 + i, 1 + i % 3).Data(300, i);
    ASSERT_EQ(1u, BackUpArchiveFile(kAf, s).size());
    for (uint64_t kib : {16u, 128u}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB slots");
        SetSetting("SILookAheadAsyncIOBlockSizeKB", kib);
        SetSetting("SILookAheadMaxCompacMapSizeToReadKB", kib);
        vh::test::ExpectSameStreams(vh::test::RestoreBothWays(Params(false), Job().OpenParams(kAf)));
    }
}

}  // namespace
