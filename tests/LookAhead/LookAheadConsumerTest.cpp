// The deduplicating mover's side of look-ahead reading, on a backup in one chunk: the
// test hook that switches it on, the hand-over of one link (the mover's link in the
// metadata file against the link the reader prepared), objects served from the reader's
// slots however the slots cut them, and the stop of the reader when the media object
// goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/E2eHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LookAheadRestore.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"
#include "tests/support/TestSize.h"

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

// The reader cannot read the metadata file past its first window (a read fault that
// only its own file handle meets: the mover's media object holds the whole file in its
// buffer already). Once, the consumer starts it again where the restore stands and the
// restore returns what the plain one returns; for good, the restart hands over nothing
// and the read fails with the file's error and a text naming the metadata file and the
// run's end, rather than the restore ending short.
TEST_F(LookAheadConsumer, AReaderThatCannotReadTheMetadataFileFailsTheReadClearly) {
    StreamBuilder s(kAf);
    s.FileHeader(0, 0, "file-0");
    for (uint32_t i = 1; i <= 300; ++i) s.DedupObject(200 + i % 7, 500 + i).Data(100, i);
    ASSERT_EQ(1u, BackUpArchiveFile(kAf, s).size());
    const vh::test::LookAheadRestore plain =
        vh::test::RestoreThroughMover(Params(false), Job().OpenParams(kAf), false);
    ASSERT_EQ(0, plain.restored.rc) << plain.restored.text;

    struct Case {
        const char* name;
        int times;
    } const cases[] = {{"fails once", 1}, {"fails for good", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsumerMover mover;
        mover.SetLookAheadForTest(true);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kAf))) << mover.getErrorString();
        std::vector<std::vector<char>> tags;
        ASSERT_EQ(0, vh::test::ReadTagsBack(mover, tags, 1)) << mover.getErrorString();
        const std::string md = mover.m_pSIFS->GetMetaDataFileName();
        ASSERT_GT(std::filesystem::file_size(md), 2 * 65536u);
        vh::fs::FsFault f;
        f.op = vh::fs::FsOp::Read;
        f.pathPart = md;
        f.pathEnds = true;
        f.skip = 1;   // the reader's first window
        f.times = c.times;
        const int fault = vh::fs::InjectFault(f);
        const int rc = vh::test::ReadTagsBack(mover, tags);
        EXPECT_GE(vh::fs::FaultHits(fault), 1u);
        vh::fs::ClearFaults();
        if (c.times == 1) {
            ASSERT_EQ(0, rc) << mover.getErrorString();
            ASSERT_EQ(plain.restored.tags.size(), tags.size());
            for (size_t i = 0; i < tags.size(); ++i) ASSERT_TRUE(plain.restored.tags[i] == tags[i]) << "tag " << i;
            EXPECT_EQ(0, mover.getErrorCode());
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_LT(tags.size(), plain.restored.tags.size());
            EXPECT_EQ(MMS2BaseError::ConvertToMMError(EIO), mover.getErrorCode());
            EXPECT_THAT(mover.getErrorString(), testing::HasSubstr("[" + md + "]: its run ended with quit reason [2008]"));
        }
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
}

// Objects in more than 65536 tags, which dedup blocks of 16 MiB hold, back up and
// restore alike with and without the look-ahead reader, as the backup sent them. The
// reader reads an object ahead into its slots only up to its bound for one object; a
// larger one (here 0x16000 tags, about 8.7 MB with their headers) it hands over without
// a block, and the mover reads it from its container itself.
TEST_F(LookAheadConsumer, ObjectsInManyTagsRestoreWithAndWithoutTheReader) {
    SetSetting("MaxAsyncDedupBufSize", 16ull << 20);
    struct Object {
        size_t size;
        size_t tags;
    };
    // Tags without data but the last: the tag count is what matters, and the test stays
    // quick.
    std::vector<Object> objects = {{3000, 1}, {5000, 3}};
#if defined(__SANITIZE_THREAD__)
    // Over 20 minutes under the thread sanitizer at a loaded machine's pace: the other
    // look-ahead cases take the reader's threads through their batches there.
    const bool pastTheBound = vh::test::FullSize();
#else
    const bool pastTheBound = true;
#endif
    if (pastTheBound) objects.insert(objects.begin() + 1, Object{4096, 0x10001});
    // About 70 s under the address sanitizer on a quiet machine with the row above, and
    // past the suite's time limit with every core busy; the row above is also past the
    // reader's bound for one object, so the sanitizer build keeps that case.
    if (vh::test::FullSize()) objects.insert(objects.begin() + 2, Object{4096, 0x16000});
    StreamBuilder s(kAf);
    s.FileHeader(0, 0, "file-0");
    uint32_t seed = 1;
    for (const Object& o : objects) {
        s.DedupObject(o.size, seed, o.tags).Data(100, seed);
        ++seed;
    }
    ASSERT_FALSE(BackUpArchiveFile(kAf, s).empty());
    const vh::test::LookAheadPair both = vh::test::RestoreBothWays(Params(false), Job().OpenParams(kAf));
    ASSERT_NO_FATAL_FAILURE(vh::test::ExpectSameStreams(both));
    const std::vector<vh::test::PipelineBuffer> sent = vh::test::RoundRobinBuffers({{kAf, s}}, 256 * 1024);
    vh::test::ExpectRestoredAsSent(vh::test::SentDedupTags(sent, kAf), both.on.restored, kAf, false);
}

// A link damaged on media. One naming an object larger than a backup writes: the reader
// hands it over failed, without a block and without sizing a single slot from it (near
// 2 GiB would be 16,384 slots of 128 KB), and the read fails on that link with the media
// error 30101 and a text naming what the link claims. One naming more tags than its
// object holds: the reader sizes at most its bound for one object from the count (a
// count beyond it leaves the object to the mover), and the read fails as damaged data
// where the object ends short of what its link names. Everything before it is restored
// as the plain read restores it.
TEST_F(LookAheadConsumer, ADamagedLinkFailsItsReadClearlyAndSizesNoSlots) {
    StreamBuilder s(kAf);
    s.FileHeader(0, 0, "file-0");
    for (uint32_t i = 1; i <= 20; ++i) s.DedupObject(3000 + i * 100, 700 + i, 1 + i % 3).Data(100, i);
    const std::vector<int64_t> chunks = BackUpArchiveFile(kAf, s);
    ASSERT_EQ(1u, chunks.size());
    const vh::test::LookAheadRestore plain =
        vh::test::RestoreThroughMover(Params(false), Job().OpenParams(kAf), false);
    ASSERT_EQ(0, plain.restored.rc) << plain.restored.text;
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site->Chunk(chunks[0], chunk));
    const std::string md = VolumeFolder(static_cast<int>(chunk.volumeId)) + "/CHUNK_" + std::to_string(chunks[0]) +
                           "/CHUNK_META_DATA_" + std::to_string(chunks[0]);
    const std::vector<char> original = vh::test::ReadWholeFile(md);
    const std::vector<size_t> units = vh::test::LinkUnitOffsets(std::string(original.begin(), original.end()));
    ASSERT_EQ(20u, units.size());
    const size_t primary = kHdr + offsetof(SILinkHdr, Primary);

    struct Case {
        const char* name;
        uint64_t size;   // 0: as written
        uint32_t tags;   // 0: as written
        const char* text;   // null: failed as damaged data where the object ends
    } const cases[] = {
        {"size near 2 GiB", 0x7FFF0000ull, 0, "an object of 2147418112 bytes"},
        {"size 2 MiB + 1", 0x200001ull, 0, "an object of 2097153 bytes"},
        {"size beyond 4 GiB", 0x100000000ull, 0, "an object of 4294967296 bytes"},
        {"65537 tags", 0, 0x10001, nullptr},
        {"all tags there are", 0, 0xFFFFFFFFu, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = original;
        char* rec = bytes.data() + units[9] + primary;
        if (c.size != 0) TlStoreBE64(rec + offsetof(CPrimaryRecord, Size), c.size);
        if (c.tags != 0) TlStoreBE32(rec + offsetof(CPrimaryRecord, TagHdrs), c.tags);
        {
            std::ofstream out(md, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        // Read as a chunk committed before its metadata file was recorded.
        vh::test::ForgetChunkMetadataRecords(*site);
        ConsumerMover mover;
        mover.SetLookAheadForTest(true);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kAf))) << mover.getErrorString();
        std::vector<std::vector<char>> tags;
        EXPECT_EQ(-1, vh::test::ReadTagsBack(mover, tags));
        if (c.text != nullptr) {
            EXPECT_EQ(DataMoverSingleInstancer::SI_ERR_INVALID_LINK_PARAMS, mover.getErrorCode());
            EXPECT_THAT(mover.getErrorString(), testing::AllOf(testing::HasSubstr("is damaged: it names an object of"),
                                                               testing::HasSubstr(c.text)));
        } else {
            EXPECT_EQ(0x4b4, mover.getErrorCode()) << "damaged data";
            EXPECT_TRUE(LogContains("bytes instead of expected [" +
                                    std::to_string(TlLoadBE64(rec + offsetof(CPrimaryRecord, Size)) + 96ull * c.tags + 192) +
                                    "] bytes. Failing."));
        }
        ASSERT_LT(tags.size(), plain.restored.tags.size());
        EXPECT_GT(tags.size(), 9u * 2) << "the objects before the damaged link came back";
        for (size_t i = 0; i < tags.size(); ++i) ASSERT_TRUE(plain.restored.tags[i] == tags[i]) << "tag " << i;
        ASSERT_NE(nullptr, mover.m_pLookAheadReader);
        EXPECT_LT(mover.m_pLookAheadReader->m_SfileRdr.m_ullRunBytes,
                  (c.text != nullptr ? 0 : CLookAheadLinkReader::kMaxReadAheadObjectBytes) + (1ull << 20))
            << "no run was sized from the damaged link beyond the reader's bound";
        if (c.text != nullptr) {
            EXPECT_TRUE(LogContains("The link of primary [")) << "the reader names the damaged link";
        }
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
    std::ofstream out(md, std::ios::binary | std::ios::trunc);
    out.write(original.data(), static_cast<std::streamsize>(original.size()));
}

// A partial restore whose offset queue holds an offset at which the metadata file has no
// tag (between the two files the host restores): the reader's seek there fails at the
// end of the first file and its run ends (1969). The host pops that offset unread and
// seeks to the next file, where the reader starts again, and the restore returns what
// the plain one returns.
TEST_F(LookAheadConsumer, AWantedOffsetTheReaderCannotSeekToCostsNothing) {
    StreamBuilder s(kAf);
    for (uint32_t f = 0; f < 3; ++f) {
        s.FileHeader(0, 0, "file-" + std::to_string(f));
        for (uint32_t i = 1; i <= 6; ++i) s.DedupObject(3000 + i * 1000, f * 100 + i).Data(200 + i, i);
        s.Tag(PL_FS_OPT_HDR_2, std::vector<char>(40, 'e'));
    }
    ASSERT_EQ(1u, BackUpArchiveFile(kAf, s).size());
    const vh::test::LookAheadRestore whole =
        vh::test::RestoreThroughMover(Params(false), Job().OpenParams(kAf), false);
    ASSERT_EQ(0, whole.restored.rc) << whole.restored.text;
    // Where each file header stands in the archive file.
    std::vector<int64_t> files;
    int64_t at = 0;
    for (const std::vector<char>& t : whole.restored.tags) {
        if (TlLoadBE32(t.data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)) == PL_FS_HDR) files.push_back(at);
        at += static_cast<int64_t>(t.size());
    }
    ASSERT_EQ(3u, files.size());
    const int64_t noTag = files[1] + 5;

    const auto restore = [&](bool lookAhead, std::vector<std::vector<char>>& tags) {
        COffsetQueue queue(nullptr);
        FSRSeekArchive wanted[3];
        wanted[0].afileOffset = static_cast<uint64_t>(files[0]);
        wanted[1].afileOffset = static_cast<uint64_t>(noTag);
        wanted[2].afileOffset = static_cast<uint64_t>(files[2]);
        FSRSeekArchiveArray array;
        array.count = 3;
        array.records = wanted;
        queue.PushBack(&array);
        DMInitParams params = Params(false);
        params.offsetQueue = &queue;
        ConsumerMover mover;
        mover.SetLookAheadForTest(lookAhead);
        ASSERT_EQ(0, mover.Init(params, nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(kAf))) << mover.getErrorString();
        // The first file, to the next file's header, which is not kept.
        ASSERT_EQ(0, mover.Seek(files[0], false)) << mover.getErrorString();
        for (;;) {
            ASSERT_EQ(0, vh::test::ReadTagsBack(mover, tags, tags.size() + 1)) << mover.getErrorString();
            ASSERT_FALSE(tags.empty());
            if (tags.size() > 1 && TlLoadBE32(tags.back().data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)) == PL_FS_HDR) {
                tags.pop_back();
                break;
            }
        }
        EXPECT_TRUE(queue.PopFront(static_cast<uint64_t>(files[0])));
        EXPECT_TRUE(queue.PopFront(static_cast<uint64_t>(noTag)));
        ASSERT_EQ(0, mover.Seek(files[2], false)) << mover.getErrorString();
        ASSERT_EQ(0, vh::test::ReadTagsBack(mover, tags)) << mover.getErrorString();
        if (lookAhead) {
            // The reader did try the offset, and gave that run up.
            EXPECT_TRUE(LogContains("ReadAheadLinks: Cannot seek to offset [" + std::to_string(noTag) + "]"));
        }
        EXPECT_EQ(0, mover.Destroy(nullptr));
    };
    std::vector<std::vector<char>> plain, withLookAhead;
    ASSERT_NO_FATAL_FAILURE(restore(false, plain));
    ASSERT_NO_FATAL_FAILURE(restore(true, withLookAhead));
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(plain.size(), withLookAhead.size());
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_TRUE(plain[i] == withLookAhead[i]) << "tag " << i;
}

}  // namespace
