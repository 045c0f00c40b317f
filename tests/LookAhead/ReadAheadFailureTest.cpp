// How a read-ahead start and a read-ahead run fail on a real deduplicated chunk: the
// start's error results with the error the mover is left with, and the runs that end on
// a failure (a seek to a wanted offset, a link that cannot be read, a readless answer or
// submit that fails) with what the consumer then gets. After every failure the same
// reader serves a good start again: no handshake left waiting, no second thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/LinkReader.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "DataMover2/OffsetQueue.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/site/Site.h"
#include "platform/site/SiteDedup.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProcessThreads.h"
#include "tests/support/ReadAheadChunkFixture.h"

namespace vh {
namespace test {
namespace {

using ::testing::ElementsAreArray;

constexpr uint32_t kDestEngine = 9;

// Polls until `cond` holds, for at most a minute.
template <class Cond>
bool Eventually(Cond cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ReadAheadFailure : public ReadAheadChunkTest {
protected:
    void TearDown() override {
        vh::fs::ClearFaults();
        site->ClearFaults();
        ReadAheadChunkTest::TearDown();
    }

    // A fault on the chunk's metadata file alone (not its index).
    vh::fs::FsFault OnMetadata(vh::fs::FsOp op, int errNo) const {
        vh::fs::FsFault f;
        f.op = op;
        f.pathPart = MetadataPath();
        f.pathEnds = true;
        f.errNo = errNo;
        return f;
    }
    void AddDestinationStore() {
        vh::site::DedupStoreSpec spec;
        spec.engineId = kDestEngine;
        vh::site::AddDedupStore(*site, spec);
    }
    // Wanted offsets of a partial restore, in the mover's offset queue.
    void WantFiles(COffsetQueue& queue, const std::vector<uint64_t>& offsets) {
        std::vector<FSRSeekArchive> wanted(offsets.size());
        for (size_t i = 0; i < offsets.size(); ++i) wanted[i].afileOffset = offsets[i];
        FSRSeekArchiveArray array;
        array.count = static_cast<uint32_t>(wanted.size());
        array.records = wanted.data();
        queue.PushBack(&array);
        Mover().m_pOffsetQ = &queue;
    }
    // The same reader, started again at the chunk's start, hands over every link.
    void ExpectAGoodStartAfterwards(CLookAheadLinkReader& r, const std::vector<uint64_t>& ids) {
        Mover().setErrorCode(0);
        EXPECT_THAT(IdsOf(RunFrom(r, StartOfChunk())), ElementsAreArray(ids));
        EXPECT_EQ(0, Mover().getErrorCode());
    }
};

// ---------------------------------------------------------------------------------
// StartReadAhead

// Every way a start fails: its result, the error the mover is left with (the start runs
// on the mover's thread, so it sets it there), the line naming what failed. The same
// reader is then started on the good chunk and hands over every link, on the thread it
// always had, which ends with the reader.
TEST_F(ReadAheadFailure, AFailedStartLeavesTheReaderReadyForTheNextOne) {
    AddDestinationStore();
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(3, 40, 200)));
    // A readless copy's reader, whose media stand in the copy's backup domain.
    ASSERT_NO_FATAL_FAILURE(OpenForReading(kDestEngine, true));
    const std::vector<ChunkFile> files = FilesOfChunk();
    ASSERT_EQ(3u, files.size());
    std::vector<uint64_t> all;
    for (const ChunkFile& f : files) all.insert(all.end(), f.ids.begin(), f.ids.end());
    const std::string md = MetadataPath();
    const std::string moved = md + ".moved";

    struct Case {
        const char* name;
        std::function<void()> arm;       // the fault
        std::function<void()> disarm;    // the chunk made good again
        SLookAheadOffset at;
        int result;
        int moverError;
        std::string line;
    } const cases[] = {
        // First: once a lookup has succeeded, the media object answers it from its cache.
        {"mount path settings unavailable", [&] { site->SetFault("base.getMagneticMountPathInfo", EIO, 0, -1); },
         [&] { site->ClearFaults(); }, StartOfChunk(), 7, MEDIAFS_ERR_MOUNT_PATH_LOOKUP,
         "StartReadAhead: Error in getting FSInitParams for metadata file."},
        {"metadata file removed", [&] { ASSERT_EQ(0, std::rename(md.c_str(), moved.c_str())); },
         [&] { ASSERT_EQ(0, std::rename(moved.c_str(), md.c_str())); }, StartOfChunk(), 1,
         MMS2BaseError::ConvertToMMError(ENOENT), "StartReadAhead: Error in opening metadata file [" + md + "], error=-1"},
        {"metadata file unreadable", [&] { vh::fs::InjectFault(OnMetadata(vh::fs::FsOp::Open, EACCES)); },
         [] { vh::fs::ClearFaults(); }, StartOfChunk(), 1, MMS2BaseError::ConvertToMMError(EACCES),
         "StartReadAhead: Error in opening metadata file [" + md + "], error=-1"},
        {"seek to the wanted file fails",
         [&] {
             // The open's own seek to the first tag passes.
             vh::fs::FsFault f = OnMetadata(vh::fs::FsOp::Seek, EIO);
             f.skip = 1;
             vh::fs::InjectFault(f);
         },
         [] { vh::fs::ClearFaults(); }, AtFile(files[2].offset), 3, MMS2BaseError::ConvertToMMError(EIO),
         "StartReadAhead: Error in seeking to offset [-1:" + std::to_string(files[2].offset) + ":" +
             std::to_string(files[2].offset) + "], File [" + md + "], error=-1"},
        {"wanted offset inside a tag", [] {}, [] {}, SLookAheadOffset(SLookAheadOffset::kUnset, files[1].offset + 7,
                                                                    SLookAheadOffset::kUnset),
         3, CLinkReader::LINK_READER_ERR_DAMAGED,
         "StartReadAhead: Error in seeking to offset [-1:" + std::to_string(files[1].offset + 7) + ":-1], File [" + md +
             "], error=-1"},
        {"readless: an answer left from a given-up run fails",
         [&] {
             // What a stopped run leaves: a link check asked and not yet answered.
             _PIPE_LINE_TAG_HEADER tag = {};
             SILinkHdr link = links[0];
             ConvertByteOrder(&link);
             ASSERT_EQ(0, Mover().SubmitLinkForChecking(reinterpret_cast<char*>(&tag), reinterpret_cast<char*>(&link)));
             site->SetFault("sidb.reply", kSIDBErrDatabase, 0, 1);
         },
         [&] { site->ClearFaults(); }, StartOfChunk(), 14, kSIDBErrDatabase,
         "StartReadAhead: Error in cleaning up the link check queue"},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reader that has not opened the metadata file yet, as at the first link of a
        // chunk.
        CLookAheadLinkReader& r = Reader();
        ASSERT_TRUE(Eventually([&] { return r.m_ulThreadId.load() != 0; }));
        const unsigned long thread = r.m_ulThreadId.load();
        ClearCapturedLog();
        Mover().setErrorCode(0);
        ASSERT_NO_FATAL_FAILURE(c.arm());
        SLookAheadOffset at = c.at;
        EXPECT_EQ(c.result, r.StartReadAhead(at));
        EXPECT_FALSE(r.IsStarted());
        EXPECT_EQ(c.moverError, Mover().getErrorCode());
        EXPECT_TRUE(LogContains(c.line));
        ASSERT_NO_FATAL_FAILURE(c.disarm());
        ExpectAGoodStartAfterwards(r, all);
        EXPECT_EQ(thread, r.m_ulThreadId.load());
        EXPECT_TRUE(ThreadAlive(thread));
        DropReader();
        EXPECT_FALSE(ThreadAlive(thread)) << "the reader's thread ends with it";
    }
}

// ---------------------------------------------------------------------------------
// Runs that end on a failure

// A partial restore whose next wanted offset cannot be sought: the run hands over the
// links read before and ends with quit reason 1969, naming the metadata file; the
// consumer gets those links and then none, which makes it start the reader again where
// it stands.
TEST_F(ReadAheadFailure, ASeekToTheNextWantedOffsetThatFailsEndsTheRunWith1969) {
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(3, 5)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const std::vector<ChunkFile> files = FilesOfChunk();
    ASSERT_EQ(3u, files.size());
    COffsetQueue queue(nullptr);
    // The second wanted offset lies inside a tag of file 2: no tag starts there.
    WantFiles(queue, {files[0].offset, files[2].offset + 5});
    CLookAheadLinkReader& r = Reader();
    EXPECT_THAT(IdsOf(RunFrom(r, AtFile(files[0].offset))), ElementsAreArray(files[0].ids));
    Mover().m_pOffsetQ = nullptr;
    EXPECT_EQ(1969, r.m_nLastQuitReason.load());
    EXPECT_EQ(1, r.m_pInternalStops->Get());
    EXPECT_TRUE(LogContains("ReadAheadLinks: Cannot seek to offset [" + std::to_string(files[2].offset + 5) +
                            "], metadata file [" + MetadataPath() + "], error=-1"));
}

// A link that cannot be read (the metadata file damaged or cut, or a read that fails):
// the links before it are handed over in order, then none, with quit reason 2008 and
// the metadata file named. Nothing behind the damage is handed over. Once a failed read
// passes, the reader started again where it failed goes on from that link: the failed
// read left neither the link reader nor its file anywhere else.
TEST_F(ReadAheadFailure, ALinkThatCannotBeReadEndsTheRunWith2008) {
    constexpr size_t kLinks = 400;
    constexpr size_t kBad = 300;   // beyond the first 64 KiB read of the metadata file
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, static_cast<int>(kLinks), 200)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading());
    const std::vector<ChunkFile> files = FilesOfChunk();
    ASSERT_EQ(1u, files.size());
    ASSERT_EQ(kLinks, files[0].ids.size());
    const std::string md = MetadataPath();
    const std::vector<char> bytes = ReadWholeFile(md);
    const std::string original(bytes.begin(), bytes.end());
    const std::vector<size_t> units = LinkUnitOffsets(original);
    ASSERT_EQ(kLinks, units.size());
    const size_t at = units[kBad];
    ASSERT_GT(at, 65536u);
    const std::vector<uint64_t>& ids = files[0].ids;

    struct Case {
        const char* name;
        std::function<void()> damage;
        bool passes;   // the damage goes away by itself (a read that failed once)
    } const cases[] = {
        {"tag magic destroyed",
         [&] {
             std::fstream f(md, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(at));
             f.write("XXXX", 4);
         },
         false},
        {"file cut inside a link", [&] { ASSERT_EQ(0, truncate(md.c_str(), static_cast<off_t>(at + 150))); }, false},
        {"read that fails part way",
         [&] {
             vh::fs::FsFault f = OnMetadata(vh::fs::FsOp::Read, EIO);
             f.kind = vh::fs::FsFaultKind::ErrorAt;
             f.atByte = static_cast<int64_t>(at + 10);
             vh::fs::InjectFault(f);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearCapturedLog();
        ASSERT_NO_FATAL_FAILURE(c.damage());
        CLookAheadLinkReader& r = Reader();
        const std::vector<uint64_t> taken = IdsOf(RunFrom(r, StartOfChunk()));
        if (c.passes) {
            // The failed read is a whole window of the file: the links before it.
            ASSERT_LE(taken.size(), kBad);
            EXPECT_THAT(taken, ElementsAreArray(ids.begin(), ids.begin() + static_cast<long>(taken.size())));
        } else {
            EXPECT_THAT(taken, ElementsAreArray(ids.begin(), ids.begin() + kBad));
        }
        EXPECT_EQ(2008, r.m_nLastQuitReason.load());
        EXPECT_NE(0, r.m_nLastRunMMError.load());
        EXPECT_TRUE(LogContains("ReadAheadLinks: Cannot read tagHdr from metadata file [" + md + "], iRet=-1"));
        if (c.passes) {
            // Where the consumer starts the reader again: at the link that failed.
            const SLookAheadOffset failedAt = r.m_pLinkReader->GetOffset();
            EXPECT_THAT(IdsOf(RunFrom(r, failedAt)),
                        ElementsAreArray(ids.begin() + static_cast<long>(taken.size()), ids.end()));
            EXPECT_EQ(1908, r.m_nLastQuitReason.load());
        }
        DropReader();
        vh::fs::ClearFaults();
        std::ofstream out(md, std::ios::binary | std::ios::trunc);
        out << original;
    }
}

// Readless copy: a link whose check cannot be submitted (2024) or whose answer fails
// (1843) goes to the consumer in its place with error 12, after the links answered
// before it, and the run ends; the failure is not applied to the mover by the thread but
// travels with the link.
TEST_F(ReadAheadFailure, AReadlessSubmitOrAnswerThatFailsEndsTheRunWithError12) {
    AddDestinationStore();
    ASSERT_NO_FATAL_FAILURE(BackUp(FilesStream(1, 12)));
    ASSERT_NO_FATAL_FAILURE(OpenForReading(kDestEngine));
    struct Case {
        const char* name;
        const char* fault;
        int quitReason;
    } const cases[] = {
        {"submit refused", "sidb.submit", 2024},
        {"answer fails", "sidb.reply", 1843},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site->SetFault(c.fault, kSIDBErrDatabase, 5, 1);
        Mover().setErrorCode(0);
        CLookAheadLinkReader& r = Reader();
        const std::vector<TakenLink> taken = RunFrom(r, StartOfChunk());
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(c.quitReason, r.m_nLastQuitReason.load());
        for (size_t i = 0; i + 1 < taken.size(); ++i) {
            EXPECT_EQ(0, taken[i].error) << i;
            EXPECT_EQ(links[i].Primary.Id, taken[i].primaryId) << i;
        }
        EXPECT_EQ(12, taken.back().error);
        EXPECT_FALSE(taken.back().hasBlock);
        EXPECT_LE(taken.size(), 6u) << "nothing behind the failed link";
        EXPECT_EQ(0, Mover().getErrorCode()) << "the thread leaves the mover's error alone";
        DropReader();
        site->ClearFaults();
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
