// The read-ahead thread's runs over a real deduplicated chunk: batches handed over in
// metadata-file order and why a run ends, a partial restore that reads only the wanted
// files' links (and leaves out what a live browse cache holds), links resolved to
// container blocks (one run per container, cache hits, a missing container), and links
// of the layouts before containers passed on without a block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"
#include "platform/fs/LiveBrowseCache.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/SiteDedup.h"
#include "platform/util/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ReadAheadChunkFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAreArray;

class ReadAheadBatch : public ReadAheadChunkTest {
protected:
    void TearDown() override {
        DropReader();
        CLiveBrowseCache::DestroyInstance();
        ReadAheadChunkTest::TearDown();
    }

    // With a wait interval of 10 ms (one second on a clock scaled down a hundredfold) the
    // thread logs each wait it is in, ending in the wait's number: the test learns from
    // that line that the thread got there, however busy the machine.
    void LogWaitsAtShortIntervals() {
        SetSetting("SILookAheadWaitLogIntervalSecs", 1);
        vh::clk::SetScale(0.01);
    }
    // Until the log holds `line` (at most a minute): whether it came.
    static bool LoggedSoon(const std::string& line) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!LogContains(line)) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    static std::vector<uint64_t> Concat(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
        std::vector<uint64_t> out = a;
        out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

// ---------------------------------------------------------------------------------
// Straight runs

// 300 links with room for all of them: batches of 128, 128 and 44, the last ended by the
// end of the metadata file; each link has the block of its own object, every credit
// comes back as the batches are released.
TEST_F(ReadAheadBatch, StraightRunHandsOverBatchesInMetadataOrderToTheEnd) {
    SetSetting("SILookAheadBatchSize", 128);
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, 300, 200)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const std::vector<ChunkFile> files = FilesOfChunk();
    ASSERT_EQ(1u, files.size());
    CLookAheadLinkReader& r = Reader(512);

    const std::vector<TakenLink> taken = RunFrom(r, StartOfChunk());
    EXPECT_THAT(IdsOf(taken), ElementsAreArray(files[0].ids));
    std::vector<size_t> batchEnds;
    for (size_t i = 0; i < taken.size(); ++i) {
        if (taken[i].batchEnd) batchEnds.push_back(i);
        EXPECT_TRUE(taken[i].hasBlock) << i;
        EXPECT_EQ(0, taken[i].error) << i;
    }
    EXPECT_EQ((std::vector<size_t>{127, 255, 299}), batchEnds);
    EXPECT_EQ(1908, r.m_nLastQuitReason.load());
    EXPECT_EQ(16, r.m_nAllowedBatchCount.load());
    EXPECT_EQ(300u, r.m_ullTotalLinks.load());
    EXPECT_EQ(300u, r.m_ullExpandedLinks.load());
    EXPECT_EQ(1, r.m_pInternalStops->Get());
    EXPECT_EQ(0, r.m_pExternalStops->Get());
}

TEST_F(ReadAheadBatch, AChunkWithoutLinksEndsAtOnceWithNothingHandedOver) {
    StreamBuilder s(kAf);
    s.FileHeader().Data(5000, 1).Data(300, 2);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    CLookAheadLinkReader& r = Reader();
    EXPECT_TRUE(RunFrom(r, StartOfChunk()).empty());
    EXPECT_EQ(1908, r.m_nLastQuitReason.load());
    EXPECT_EQ(16, r.m_nAllowedBatchCount.load());
    EXPECT_EQ(0u, r.m_ullTotalLinks.load());
}

// A stop while the thread waits for a free link or for a credit ends the run at once,
// as stopped from outside; what was handed over stays queued.
TEST_F(ReadAheadBatch, AStopWhileTheThreadWaitsEndsTheRun) {
    struct Case {
        const char* name;
        uint32_t links;
        int batchSize;
        int batchCount;
        int quitReason;
        const char* waitLine;   // logged while the thread is in that wait
    } const cases[] = {
        {"waiting for a free link", 4, 4, 16, 2060, "Waiting for free link."},
        {"waiting for a credit", 16, 2, 1, 1576, "Line=1563"},
    };
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, 12, 200)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    LogWaitsAtShortIntervals();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCapturedLog();
        SetSetting("SILookAheadBatchSize", static_cast<uint64_t>(c.batchSize));
        SetSetting("SILookAheadBatchCount", static_cast<uint64_t>(c.batchCount));
        CLookAheadLinkReader& r = Reader(c.links);
        SLookAheadOffset at = StartOfChunk();
        ASSERT_EQ(0, r.StartReadAhead(at));
        LookAheadLink* first = r.GetLink();
        ASSERT_NE(nullptr, first);
        // The thread waits behind the first batch.
        ASSERT_TRUE(LoggedSoon(c.waitLine));
        EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH));
        EXPECT_EQ(c.quitReason, r.m_nLastQuitReason.load());
        EXPECT_EQ(1, r.m_pExternalStops->Get());
        r.ReleaseLink(first);
        EXPECT_FALSE(TakeAll(r).empty()) << "the first batch stays queued";
    }
}

// A run whose only credit is still out when it is resumed waits for its very first
// credit; a stop there ends the run at once: no exit line, no stop counted, nothing
// read. Its quit reason (stopped in a credit wait) replaces that of the run before (the
// end of the file).
TEST_F(ReadAheadBatch, AStopBeforeTheFirstCreditOfARunEndsItUncounted) {
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, 12, 200)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    SetSetting("SILookAheadBatchSize", 16);
    SetSetting("SILookAheadBatchCount", 1);
    SetSetting("SILookAheadLogLevel", 2);   // the runs' exit lines are logged
    LogWaitsAtShortIntervals();
    CLookAheadLinkReader& r = Reader(16);
    SLookAheadOffset at = StartOfChunk();
    ASSERT_EQ(0, r.StartReadAhead(at));
    // The one batch is the whole chunk, ended by the end of the file; the mover holds all
    // of it, and with it the credit.
    std::vector<LookAheadLink*> held;
    while (LookAheadLink* link = r.GetLink()) held.push_back(link);
    ASSERT_EQ(12u, held.size());
    ASSERT_EQ(1908, r.m_nLastQuitReason.load());
    ASSERT_EQ(0, r.m_nAllowedBatchCount.load());
    ASSERT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH));
    ASSERT_EQ(1u, LogCount("Exiting ReadAhead loop"));

    ClearCapturedLog();
    ASSERT_EQ(0, r.ResumeReadAhead());
    // The thread waits for the first credit.
    ASSERT_TRUE(LoggedSoon("Line=1477"));
    EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_LINK_MISMATCH));
    EXPECT_EQ(1576, r.m_nLastQuitReason.load());
    EXPECT_EQ(1, r.m_pInternalStops->Get()) << "the first run's end of the file";
    EXPECT_EQ(0, r.m_pExternalStops->Get()) << "the stopped run is not counted";
    EXPECT_EQ(0u, LogCount("Exiting ReadAhead loop")) << "the stopped run logs no exit";
    EXPECT_EQ(12u, r.m_ullTotalLinks.load()) << "the stopped run read nothing";
    for (LookAheadLink*& link : held) r.ReleaseLink(link);
    EXPECT_EQ(1, r.m_nAllowedBatchCount.load());
}

// ---------------------------------------------------------------------------------
// Partial restores

// The host wants files 1 and 3 of four: the run starts at file 1, seeks to file 3 at
// file 1's end-of-file tag, and ends at file 3's for want of a further offset. No link
// of files 0 and 2 is read. An offset at or beyond the chunk's end ends the run the same
// way, counted as out of range.
TEST_F(ReadAheadBatch, PartialRestoreReadsOnlyTheWantedFilesLinks) {
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(4, 3)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const std::vector<ChunkFile> files = FilesOfChunk();
    ASSERT_EQ(4u, files.size());
    struct Case {
        const char* name;
        uint64_t second;
        std::vector<uint64_t> ids;
        int64_t internalOffsets, queueEmpty, outOfRange;
    } const cases[] = {
        {"second file in the chunk", files[3].offset, Concat(files[1].ids, files[3].ids), 1, 1, 0},
        {"second offset beyond the chunk", ChunkEnd(), files[1].ids, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCapturedLog();
        COffsetQueue queue(nullptr);
        FSRSeekArchive wanted[2];
        wanted[0].afileOffset = files[1].offset;
        wanted[1].afileOffset = c.second;
        FSRSeekArchiveArray array;
        array.count = 2;
        array.records = wanted;
        queue.PushBack(&array);
        Mover().m_pOffsetQ = &queue;
        CLookAheadLinkReader& r = Reader();
        EXPECT_THAT(IdsOf(RunFrom(r, AtFile(queue.FirstOffset()))), ElementsAreArray(c.ids));
        EXPECT_EQ(1987, r.m_nLastQuitReason.load());
        EXPECT_EQ(c.internalOffsets, r.m_pInternalOffsets->Get());
        EXPECT_EQ(c.queueEmpty, r.m_pOffsetQEmpty->Get());
        EXPECT_EQ(c.outOfRange, r.m_pOffsetOutOfRange->Get());
        EXPECT_EQ(c.outOfRange != 0, LogContains("out of chunk"));
        DropReader();
        Mover().m_pOffsetQ = nullptr;
    }
}

// A live browse restore (job kind 106) does not read ahead a file whose extent its cache
// holds; any other restore, a cache without that extent, or no cache at all reads it.
TEST_F(ReadAheadBatch, LiveBrowseLeavesOutExtentsItsCacheHolds) {
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(3, 2)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const std::vector<ChunkFile> files = FilesOfChunk();
    ASSERT_EQ(3u, files.size());
    const uint64_t domain = Mover().GetQuenfieldNumber();
    const int copy = Mover().m_chunkInfo.getCopyId();
    struct Case {
        const char* name;
        bool cache;
        int jobKind;
        int extentCopy;
        bool secondRead;
    } const cases[] = {
        {"live browse, extent cached", true, 106, copy, false},
        {"live browse, extent of another copy", true, 106, copy + 1, true},
        {"other restore, extent cached", true, 5, copy, true},
        {"live browse, no cache", false, 106, copy, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLiveBrowseCache::DestroyInstance();
        if (c.cache) {
            CLiveBrowseCache::CreateInstance()->AddExtent(static_cast<uint32_t>(kAf), files[2].offset, 100, domain,
                                                          c.extentCopy);
        }
        Mover().m_nJobType = c.jobKind;
        COffsetQueue queue(nullptr);
        FSRSeekArchive wanted[2];
        wanted[0].afileOffset = files[0].offset;
        wanted[1].afileOffset = files[2].offset;
        FSRSeekArchiveArray array;
        array.count = 2;
        array.records = wanted;
        queue.PushBack(&array);
        Mover().m_pOffsetQ = &queue;
        CLookAheadLinkReader& r = Reader();
        const std::vector<uint64_t> want = c.secondRead ? Concat(files[0].ids, files[2].ids) : files[0].ids;
        EXPECT_THAT(IdsOf(RunFrom(r, AtFile(files[0].offset))), ElementsAreArray(want));
        EXPECT_EQ(1987, r.m_nLastQuitReason.load());
        DropReader();
        Mover().m_pOffsetQ = nullptr;
    }
}

// ---------------------------------------------------------------------------------
// Links to container blocks

// Two links into one container of one batch are read as one run. A later run over
// the same links finds their blocks in the cache: cache hits, nothing read again.
TEST_F(ReadAheadBatch, LinksIntoOneContainerAreReadAsOneRun) {
    StreamBuilder s(kAf);
    s.FileHeader().DedupObject(3000, 1).Data(100, 7).DedupObject(5000, 2);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    CLookAheadLinkReader& r = Reader();
    std::vector<SSfileBlock*> firstBlocks;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run");
        SLookAheadOffset at = StartOfChunk();
        ASSERT_EQ(0, r.StartReadAhead(at));
        std::vector<LookAheadLink*> held;
        for (LookAheadLink* l = r.GetLink(); l != nullptr; l = r.GetLink()) held.push_back(l);
        ASSERT_EQ(2u, held.size());
        ASSERT_NE(nullptr, held[0]->pSfileBlock);
        ASSERT_NE(nullptr, held[1]->pSfileBlock);
        EXPECT_NE(held[0]->pSfileBlock, held[1]->pSfileBlock);
        EXPECT_EQ(held[0]->GetSfileInfo(), held[1]->GetSfileInfo());
        if (run == 0) {
            firstBlocks = {held[0]->pSfileBlock, held[1]->pSfileBlock};
        } else {
            EXPECT_EQ(firstBlocks, (std::vector<SSfileBlock*>{held[0]->pSfileBlock, held[1]->pSfileBlock}));
        }
        EXPECT_EQ(1u, r.m_SfileRdr.m_ullRuns);
        EXPECT_EQ(2u, r.m_SfileRdr.m_ullBlksRead);
        EXPECT_EQ(run == 0 ? 0u : 2u, r.m_ullCacheHits.load());
        for (LookAheadLink*& l : held) r.ReleaseLink(l);
        EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));
    }
}

// With the log level at 2 and the logged waits a millisecond long, the consumer's waits
// for a link log the reader's counters (and the container reader's, with its blocks per
// mount path) again and again while the thread reads links, opens containers and adds
// their runs; the consumer also logs them after every link it takes. Every link still
// arrives in order, and under ThreadSanitizer no count is read while it is written.
TEST_F(ReadAheadBatch, CountersLoggedWhileTheThreadReadsNeverRaceIt) {
    SetSetting("MaxSFileContainerItems", 3);
    SetSetting("SILookAheadLogLevel", 2);
    SetSetting("SILookAheadWaitLogIntervalSecs", 1);
    SetSetting("SILookAheadBatchSize", 4);
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(2, 150, 2000)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const std::vector<ChunkFile> files = FilesOfChunk();
    std::vector<uint64_t> all;
    for (const ChunkFile& f : files) all.insert(all.end(), f.ids.begin(), f.ids.end());
    // A second of the house clock is a tenth of a millisecond: every wait times out.
    vh::clk::SetScale(0.0001);
    CLookAheadLinkReader& r = Reader(8);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        SLookAheadOffset at = StartOfChunk();
        ASSERT_EQ(0, r.StartReadAhead(at));
        std::vector<uint64_t> ids;
        for (LookAheadLink* link = r.GetLink(); link != nullptr; link = r.GetLink()) {
            ids.push_back(Describe(link).primaryId);
            r.ReleaseLink(link);
            r.LogCounters();
        }
        EXPECT_EQ(0, r.StopReadAhead(CLookAheadLinkReader::LA_STOP_NO_LINK));
        EXPECT_THAT(ids, ElementsAreArray(all));
    }
    vh::clk::SetScale(0);
    EXPECT_TRUE(LogContains("SfileRdrCtrs: Blks read ["));
    EXPECT_TRUE(LogContains("Lookahead MPBlkInfo MPId:Blks {"));
}

// The links into a container that is gone carry error 11 with error number 1005 (and
// their block, whose entry names the container); the links into the other container of
// the chunk are served as usual.
TEST_F(ReadAheadBatch, LinksIntoAMissingContainerCarryError11) {
    SetSetting("MaxSFileContainerItems", 2);
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, 4)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    std::vector<uint32_t> containers;
    for (const SILinkHdr& l : links) containers.push_back(static_cast<uint32_t>(l.Primary.ObjectOffset >> 32));
    const uint32_t gone = containers.front();
    ASSERT_NE(gone, containers.back()) << "the chunk has a second container";
    ASSERT_EQ(0, std::remove(ContainerPath(gone).c_str()));
    CLookAheadLinkReader& r = Reader();
    const std::vector<TakenLink> taken = RunFrom(r, StartOfChunk());
    ASSERT_EQ(links.size(), taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(taken[i].hasBlock);
        EXPECT_EQ(links[i].Primary.Id, taken[i].primaryId);
        EXPECT_EQ(containers[i] == gone ? 11 : 0, taken[i].error);
        EXPECT_EQ(containers[i] == gone ? 1005 : 0, taken[i].mmError);
    }
}

// Links of the layouts before containers (container flag clear, or object 0) have no
// container offset to read: they go to the mover without a block and without an error,
// carrying the link as read, and the links around them are resolved as usual.
TEST_F(ReadAheadBatch, LinksOfOlderLayoutsPassThroughWithoutABlock) {
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, 4)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    // Rewrite links 1 and 2 in the metadata file.
    {
        std::fstream f(MetadataPath(), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t seen = 0;
        for (size_t pos = bytes.find("TAGHD01"); pos != std::string::npos; pos = bytes.find("TAGHD01", pos + 1)) {
            SILinkHdr link;
            if (pos + SI_LINK_UNIT_SIZE > bytes.size() || ParseLinkUnit(bytes.data() + pos, SI_LINK_UNIT_SIZE, &link) != 0)
                continue;
            char word[4];
            if (seen == 1) {
                TlStoreBE32(word, link.Primary.Flags & ~0x40u);
                f.seekp(static_cast<std::streamoff>(pos + 96 + 8 + offsetof(CPrimaryRecord, Flags)));
                f.write(word, 4);
            } else if (seen == 2) {
                TlStoreBE32(word, 0);
                f.seekp(static_cast<std::streamoff>(pos + 96 + 8 + offsetof(CPrimaryRecord, Object)));
                f.write(word, 4);
            }
            ++seen;
        }
        ASSERT_EQ(4u, seen);
    }
    CLookAheadLinkReader& r = Reader();
    const std::vector<TakenLink> taken = RunFrom(r, StartOfChunk());
    ASSERT_EQ(4u, taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(links[i].Primary.Id, taken[i].primaryId);
        EXPECT_EQ(0, taken[i].error);
        EXPECT_EQ(i == 0 || i == 3, taken[i].hasBlock);
    }
    EXPECT_EQ(2u, r.m_ullExpandedLinks.load());
    EXPECT_EQ(2u, r.m_ullUnexpandedLinks.load());
}

// ---------------------------------------------------------------------------------
// Readless copy

// The destination holds every other object: those links go to the mover with error 13
// and no block, the others with their blocks, all in metadata-file order and in one
// run that ends only when the file is read and every answer is in. The mover's error
// stays untouched by the thread.
TEST_F(ReadAheadBatch, ReadlessAnswersKeepTheRunGoing) {
    constexpr uint32_t kDest = 9;
    vh::site::DedupStoreSpec spec;
    spec.engineId = kDest;
    vh::site::AddDedupStore(*site, spec);
    const StreamBuilder s = FilesStream(1, 8);
    ASSERT_NO_FATAL_FAILURE(BackUp(s));
    std::set<uint64_t> heldIds;
    {
        CSIDBClientApi api;
        ASSERT_EQ(0, api.ConnectByEngineId(kDest));
        for (size_t k = 0; k < s.Objects().size(); k += 2) {
            const BuiltObject& o = s.Objects()[k];
            CPrimaryRecord p;
            std::memcpy(p.Signature, o.signature.data(), sizeof(p.Signature));
            p.Flags = 0x40;
            p.Size = o.dataSize;
            p.TagHdrs = static_cast<uint32_t>(o.tagCount);
            p.LogicalSize = static_cast<uint32_t>(o.logicalSize);
            p.ChunkId = 7000 + k;
            CSecondaryRecord sec;
            bool inserted = false;
            uint32_t value = 0;
            ASSERT_EQ(0, api.QueryAndInsert(&p, &sec, kSIDBModeQueryAndInsert, inserted, value));
            ASSERT_EQ(0, api.CommitPrimaryRecords({{p.Id, (1ull << 32) | 0x400}}, true));
            heldIds.insert(links[k].Primary.Id);
        }
    }
    ASSERT_NO_FATAL_FAILURE(OpenForReading(kDest));
    CLookAheadLinkReader& r = Reader();
    const std::vector<TakenLink> taken = RunFrom(r, StartOfChunk());
    ASSERT_EQ(links.size(), taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(links[i].Primary.Id, taken[i].primaryId);
        const bool held = heldIds.count(links[i].Primary.Id) != 0;
        EXPECT_EQ(held ? 13 : 0, taken[i].error);
        EXPECT_EQ(!held, taken[i].hasBlock);
    }
    // The end of the file asks for the outstanding answers (1832 once they are in), or
    // finds none outstanding any more (2050): either way after the last link.
    EXPECT_THAT(r.m_nLastQuitReason.load(), ::testing::AnyOf(1832, 2050));
    EXPECT_EQ(1, r.m_pInternalStops->Get()) << "one run for the whole file";
    EXPECT_EQ(heldIds.size(), r.m_ullUnexpandedLinks.load());
    EXPECT_EQ(0, Mover().getErrorCode());
}

}  // namespace
}  // namespace test
}  // namespace vh
