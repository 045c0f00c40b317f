// Deduplicated restores through the look-ahead reader, end to end: a child process backs
// archive files up, the way a backup job does; this process restores each of them twice
// through deduplicating movers of its own, once with every object read from its
// container by the mover itself and once with the look-ahead reader switched on through
// the mover's test hook, and the two restores must return the same bytes.
//
// The scenarios are those of the plain restore tests (DedupRestoreTest): an archive file
// across chunks, four multiplexed archive files, CRC on media, an archive file across
// volumes; and beside them a host that seeks back and forth inside a chunk, containers
// that a compactor shrank, and a container that is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/base/TlByteOrder.h"
#include "platform/site/SiteDedup.h"
#include "platform/site/SiteDedupLibrary.h"
#include "platform/util/Clock.h"
#include "tests/support/DedupChunkFiles.h"
#include "tests/support/DedupReadBack.h"
#include "tests/support/DedupRestoreScenarios.h"
#include "tests/support/DedupStoreChecks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LookAheadRestore.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/compactor/CompactAway.h"
#include "tests/support/compactor/TestCompactor.h"

namespace fs = std::filesystem;
using vh::test::LookAheadMover;
using vh::test::ExpectRestoredAsSent;
using vh::test::ExpectSameStreams;
using vh::test::LookAheadPair;
using vh::test::LookAheadRestore;
using vh::test::RestoreStep;
using vh::test::SentDedupTags;

namespace {

// Container read modes of the look-ahead reader: through the simulated read manager's
// slots (the default), and inline through a container reader ("SILookAheadIOMode" 2).
struct IoMode {
    const char* name;
    uint64_t mode;
};
const IoMode kIoModes[] = {{"slots", 0}, {"inline", 2}};

class LookAheadRestoreTest : public vh::test::DedupRestoreFixture {
protected:
    LookAheadPair BothWays(uint32_t af, const std::vector<RestoreStep>& plan = std::vector<RestoreStep>()) {
        return vh::test::RestoreBothWays(Params(false), Job().OpenParams(af), plan);
    }
    LookAheadRestore WithLookAhead(uint32_t af) {
        return vh::test::RestoreThroughMover(Params(false), Job().OpenParams(af), true);
    }

    // The chunk folder of `chunkId` on the site's mount paths.
    std::string ChunkFolder(uint64_t chunkId) const { return vh::test::FindChunkFolder(temp->path(""), chunkId); }

    // Has a compactor cut every object whose signature is in `gone` out of its container.
    void CompactAway(const std::set<std::string>& gone) {
        vh::test::CompactObjectsAway(*site, kEngineId, temp->path(""), gone);
    }
};

std::string SignatureOf(const vh::test::BuiltObject& o) {
    return std::string(reinterpret_cast<const char*>(o.signature.data()), o.signature.size());
}

}  // namespace

// A straight restore across chunks: the mover meets every link where the reader has it
// ready, in both read modes, and the bytes are those the backup sent.
TEST_F(LookAheadRestoreTest, ArchiveFileSpanningChunksInBothReadModes) {
    const uint32_t af = 131;
    const vh::test::RestoreScenario scenario = vh::test::SpanningChunksScenario(af);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(af, dedup.group.copyId).size(), 2u);
    for (const IoMode& m : kIoModes) {
        SCOPED_TRACE(m.name);
        SetSetting("SILookAheadIOMode", m.mode);
        const LookAheadPair both = BothWays(af);
        ExpectSameStreams(both);
        ExpectRestoredAsSent(SentDedupTags(scenario.buffers, af), both.on.restored, af);
        EXPECT_GE(both.on.restored.chunkIds.size(), 2u);
        EXPECT_EQ(0u, both.on.outOfSync);
        EXPECT_EQ(0u, both.on.restarts);
    }
}

// Chunks shared by four archive files: the reader hands over the other archive files'
// links too, which the mover passes over without taking them.
TEST_F(LookAheadRestoreTest, FourMultiplexedArchiveFiles) {
    const std::vector<uint32_t> afs = {141, 142, 143, 144};
    const vh::test::RestoreScenario scenario = vh::test::MultiplexedScenario(afs);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    for (uint32_t af : afs) {
        SCOPED_TRACE("archive file " + std::to_string(af));
        const LookAheadPair both = BothWays(af);
        ExpectSameStreams(both);
        ExpectRestoredAsSent(SentDedupTags(scenario.buffers, af), both.on.restored, af);
    }
}

TEST_F(LookAheadRestoreTest, CrcOnMedia) {
    site->SetHostAttribute(kClient, 0x200);
    const uint32_t af = 151;
    BackupInChild(vh::test::RepeatsScenario(af));
    ASSERT_FALSE(HasFatalFailure());
    ExpectSameStreams(BothWays(af));
}

// A host that reads on, seeks back into an object it passed, reads again and then skips
// forward over objects the reader already prepared: the reader is stopped and drained,
// resumed or started again where the mover is, and every read returns what the plain
// restore returns.
TEST_F(LookAheadRestoreTest, SeeksBackAndForthInsideAChunk) {
    const uint32_t af = 131;
    const vh::test::RestoreScenario scenario = vh::test::SpanningChunksScenario(af);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::vector<char>> sent = SentDedupTags(scenario.buffers, af);
    std::vector<int64_t> at(1, 0);
    for (const auto& t : sent) at.push_back(at.back() + static_cast<int64_t>(t.size()));

    const std::vector<RestoreStep> plan = {
        {-1, false, 30},       // a straight start
        {at[9], false, 12},    // back, into the first chunk's objects
        {at[40], false, 5},    // forward past links the reader holds ready
        {at[38], false, 3},    // back a little
        {at[70], false, SIZE_MAX},
    };
    ExpectSameStreams(BothWays(af, plan));
}

// The count of links the reader handed over out of step is reported when a chunk is
// closed, at most once per ten minutes. In chunks shared by multiplexed archive files the
// reader hands over the other archive files' links too, which the restore passes over:
// the chunks closed within the first ten minutes log nothing, and the host's close ten
// minutes later logs the whole count. A straight restore meets none and logs no such
// line. (A host's seek is no such disturbance: it resets the read state and the reader
// starts again where the host seeks to.)
TEST_F(LookAheadRestoreTest, TheOutOfSyncCountIsLoggedWhenTheChunkCloses) {
    const uint32_t straight = 131;
    const std::vector<uint32_t> multiplexed = {141, 142, 143, 144};
    BackupInChild(vh::test::SpanningChunksScenario(straight));
    ASSERT_FALSE(HasFatalFailure());
    BackupInChild(vh::test::MultiplexedScenario(multiplexed));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(site->ArchiveFileChunks(straight, dedup.group.copyId).size(), 2u);

    struct Case {
        const char* name;
        uint32_t af;
        bool outOfStep;
        std::vector<RestoreStep> plan;
    } const cases[] = {
        {"straight across chunks", straight, false, {}},
        {"straight, with a seek back inside the first chunk", straight, false, {{-1, false, 20}, {0, false, SIZE_MAX}}},
        {"one of four multiplexed archive files", multiplexed[1], true, {}},
    };
    const std::string what = "DataMover out of sync with LookAhead count [";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vh::test::ClearCapturedLog();
        LookAheadMover mover;
        mover.SetLookAheadForTest(true);
        ASSERT_EQ(0, mover.Init(Params(false), nullptr)) << mover.getErrorString();
        ASSERT_EQ(0, mover.Open(Job().OpenParams(c.af))) << mover.getErrorString();
        std::vector<std::vector<char>> tags;
        for (const RestoreStep& step : c.plan.empty() ? std::vector<RestoreStep>(1) : c.plan) {
            if (step.seekTo >= 0) {
                ASSERT_EQ(0, mover.Seek(step.seekTo, false)) << mover.getErrorString();
            }
            const size_t upTo = step.maxTags == SIZE_MAX ? SIZE_MAX : tags.size() + step.maxTags;
            ASSERT_EQ(0, vh::test::ReadTagsBack(mover, tags, upTo)) << mover.getErrorString();
        }
        // The chunks closed so far, within ten minutes of the mover's start, reported
        // nothing; the host's close, ten minutes later, reports the count.
        EXPECT_EQ(0u, vh::test::LogCount(what));
        vh::clk::Advance(601 * 1000);
        EXPECT_EQ(0, mover.Close(static_cast<int>(c.af), nullptr)) << mover.getErrorString();
        const uint32_t count = mover.m_nLookAheadOutOfSyncCount;
        EXPECT_EQ(c.outOfStep, count > 0) << count;
        if (c.outOfStep) {
            EXPECT_EQ(1u, vh::test::LogCount(what)) << "the close logs it";
            EXPECT_TRUE(vh::test::LogContains("DataMoverSingleInstancer::CloseChunkSpecific [") &&
                        vh::test::LogContains(what + std::to_string(count) + "]"));
        } else {
            EXPECT_EQ(0u, vh::test::LogCount(what));
        }
        EXPECT_EQ(0, mover.Destroy(nullptr));
    }
    vh::clk::Reset();
}

// Containers that a compactor shrank after the objects only another backup used were
// cut out: the reader reads the kept objects through the containers' compaction maps.
TEST_F(LookAheadRestoreTest, CompactedContainers) {
    const uint32_t first = 171, second = 172;
    std::vector<uint32_t> firstSeeds, secondSeeds;
    for (uint32_t i = 1; i <= 40; ++i) firstSeeds.push_back(i);
    for (uint32_t i = 1; i <= 40; i += 2) secondSeeds.push_back(i);   // half of the first backup's objects
    for (uint32_t i = 100; i < 110; ++i) secondSeeds.push_back(i);
    std::map<uint32_t, vh::test::StreamBuilder> one, two;
    one.emplace(first, vh::test::RestoreScenarioStream(first, firstSeeds));
    two.emplace(second, vh::test::RestoreScenarioStream(second, secondSeeds));
    const std::vector<vh::test::PipelineBuffer> a = vh::test::RoundRobinBuffers(one, 256 * 1024);
    const std::vector<vh::test::PipelineBuffer> b = vh::test::RoundRobinBuffers(two, 256 * 1024);
    BackupInChild(a, {first});
    ASSERT_FALSE(HasFatalFailure());
    BackupInChild(b, {second});
    ASSERT_FALSE(HasFatalFailure());

    std::set<std::string> kept, gone;
    for (const auto& o : two.at(second).Objects()) kept.insert(SignatureOf(o));
    for (const auto& o : one.at(first).Objects()) {
        if (kept.count(SignatureOf(o)) == 0) gone.insert(SignatureOf(o));
    }
    ASSERT_EQ(20u, gone.size());
    CompactAway(gone);
    ASSERT_FALSE(HasFatalFailure());

    for (const IoMode& m : kIoModes) {
        SCOPED_TRACE(m.name);
        SetSetting("SILookAheadIOMode", m.mode);
        const LookAheadPair both = BothWays(second);
        ExpectSameStreams(both);
        ExpectRestoredAsSent(SentDedupTags(b, second), both.on.restored, second);
    }
}

// A container that is gone fails the link into it with the media-manager error 1005,
// and the copy the link names is recorded bad once; its chunk is not marked (the chunk's
// other containers hold good copies).
TEST_F(LookAheadRestoreTest, MissingContainerFailsWith1005AndMarksTheCopyOnce) {
    const uint32_t af = 151;
    BackupInChild(vh::test::RepeatsScenario(af));
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<vh::site::DedupPrimary> primaries = vh::site::DedupPrimaries(*site, kEngineId);
    ASSERT_FALSE(primaries.empty());
    const CPrimaryRecord& victim = primaries.front().record;
    const std::string folder = ChunkFolder(victim.ChunkId);
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(fs::remove(fs::path(folder) /
                           SingleInstancer_FS::GetSFileContainerName(static_cast<uint32_t>(victim.ObjectOffset >> 32))));

    const LookAheadRestore r = WithLookAhead(af);
    EXPECT_EQ(-1, r.restored.rc);
    EXPECT_EQ(1005, r.restored.error) << r.restored.text;
    size_t marks = 0;
    for (const vh::site::DedupBadMark& m : vh::site::DedupBadMarks(*site, kEngineId)) {
        if (m.kind == "primary" && m.value == victim.Id) ++marks;
        EXPECT_NE("chunk", m.kind) << m.value;
    }
    EXPECT_EQ(1u, marks);
}

// A chunk metadata file damaged in the middle (a tag's magic destroyed, or the file cut
// inside a link): the reader's run ends at the damage, and the restore with look-ahead
// fails there with the same error as the plain one, never ending short as if the
// archive file were whole.
TEST_F(LookAheadRestoreTest, ADamagedMetadataFileFailsTheRestoreAsWithoutLookAhead) {
    const uint32_t af = 151;
    BackupInChild(vh::test::RepeatsScenario(af));
    ASSERT_FALSE(HasFatalFailure());
    const auto chunks = site->ArchiveFileChunks(af, dedup.group.copyId);
    ASSERT_EQ(1u, chunks.size());
    const int64_t chunk = chunks[0].chunkId;
    const std::string md =
        (fs::path(ChunkFolder(static_cast<uint64_t>(chunk))) / ("CHUNK_META_DATA_" + std::to_string(chunk))).string();
    ASSERT_TRUE(fs::exists(md)) << md;
    const std::vector<char> bytes = vh::test::ReadWholeFile(md);
    const std::string original(bytes.begin(), bytes.end());
    // The damage goes at the tenth link unit of the file.
    const std::vector<size_t> units = vh::test::LinkUnitOffsets(original);
    ASSERT_GT(units.size(), 10u);
    const size_t at = units[10];
    struct Case {
        const char* name;
        std::string bytes;
    } const cases[] = {
        {"tag magic destroyed", original.substr(0, at) + "XXXX" + original.substr(at + 4)},
        {"file cut inside a link", original.substr(0, at + 150)},
    };
    const size_t sent = SentDedupTags(vh::test::RepeatsScenario(af).buffers, af).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::ofstream out(md, std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        // Read as a chunk committed before its metadata file was recorded, so that both
        // readers meet the damage.
        vh::test::ForgetChunkMetadataRecords(*site);
        const LookAheadPair both = BothWays(af);
        EXPECT_EQ(-1, both.off.restored.rc);
        EXPECT_EQ(-1, both.on.restored.rc);
        EXPECT_TRUE(both.on.readerMade);
        EXPECT_NE(0, both.on.restored.error) << both.on.restored.text;
        EXPECT_EQ(both.off.restored.error, both.on.restored.error) << both.on.restored.text;
        EXPECT_EQ(both.off.restored.tags.size(), both.on.restored.tags.size());
        EXPECT_LT(both.on.restored.tags.size(), sent);
    }
    std::ofstream out(md, std::ios::binary | std::ios::trunc);
    out << original;
}

// The setting alone does not switch look-ahead on: a mover made as hosts make it never
// makes the reader, and restores as before.
TEST_F(LookAheadRestoreTest, TheSettingAloneConstructsNoReader) {
    const uint32_t af = 151;
    BackupInChild(vh::test::RepeatsScenario(af));
    ASSERT_FALSE(HasFatalFailure());
    SetSetting("DataMoverUseLookAheadLinkReader", 1);
    const LookAheadRestore r = vh::test::RestoreThroughMover(Params(false), Job().OpenParams(af), false);
    ASSERT_EQ(0, r.restored.rc) << r.restored.text;
    EXPECT_FALSE(r.switchOn);
    EXPECT_FALSE(r.readerMade);
    EXPECT_EQ(0u, r.linksTaken);
}

class LookAheadRestoreAcrossVolumes : public vh::test::DedupRestoreAcrossVolumesFixture {};

TEST_F(LookAheadRestoreAcrossVolumes, ArchiveFileSpanningVolumes) {
    const uint32_t af = 161;
    const vh::test::RestoreScenario scenario = vh::test::LateRepeatsScenario(af);
    BackupInChild(scenario);
    ASSERT_FALSE(HasFatalFailure());
    ExpectSameStreams(vh::test::RestoreBothWays(Params(false), Job().OpenParams(af)));
}

// ---------------------------------------------------------------------------------
// Readless copy through the look-ahead reader

namespace {

constexpr uint32_t kLookAheadDestEngine = 8;

// A second store, B, beside the site's store A.
class LookAheadReadlessCopy : public LookAheadRestoreTest {
protected:
    void SetUp() override {
        LookAheadRestoreTest::SetUp();
        vh::site::DedupDiskLibrarySpec spec;
        spec.disk.name = "DedupLibB";
        spec.disk.mountPaths = {temp->path("bmp1")};
        spec.engineId = kLookAheadDestEngine;
        spec.digest = "SHA512";  // the suite's streams sign so (StreamBuilder)
        dest = vh::site::AddDedupDiskLibrary(*site, spec);
    }
    vh::test::MoverJob JobB() const {
        vh::test::MoverJob job = Job();
        job.mediaGroupId = dest.group.mediaGroupId;
        job.copyId = dest.group.copyId;
        return job;
    }
    // `stream` backed up to B as archive file `afId`.
    void BackUpToB(uint32_t afId, const vh::test::StreamBuilder& stream) {
        RecordArchiveFiles({afId});
        DataMoverSingleInstancer writer(true, false);
        DMInitParams params = JobB().InitParams(true);
        params.dedupDeviceParam = 1;
        DMArchiveFileInit init = JobB().CreateParams(afId);
        ASSERT_EQ(0, writer.Init(params, nullptr)) << writer.getErrorString();
        ASSERT_EQ(0, writer.Create(params, init, nullptr)) << writer.getErrorString();
        std::vector<vh::test::PipelineBuffer> buffers;
        for (auto& bytes : stream.Buffers(256 * 1024)) buffers.push_back({afId, bytes});
        ASSERT_EQ(0, vh::test::SendBuffers(writer, buffers)) << writer.getErrorString();
        ASSERT_EQ(0, writer.Close(static_cast<int>(afId), nullptr)) << writer.getErrorString();
        writer.Destroy(nullptr);
    }

    vh::site::DedupDiskLibrary dest;
};

}  // namespace

// The destination's database refuses a link check (its submit) or answers one with an
// error: the copy's read fails with that error and the readless text, with look-ahead as
// without; the failure travels from the read-ahead thread to the mover with the link.
TEST_F(LookAheadReadlessCopy, AFailedLinkCheckFailsTheCopyClearly) {
    const uint32_t seedAf = 301, copyAf = 302;
    std::vector<uint32_t> seeds, held;
    for (uint32_t i = 1; i <= 20; ++i) {
        seeds.push_back(i);
        if (i % 2 == 0) held.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(BackUpToB(seedAf, vh::test::RestoreScenarioStream(seedAf, held)));
    ASSERT_FALSE(BackUpArchiveFile(static_cast<int>(copyAf), vh::test::RestoreScenarioStream(copyAf, seeds)).empty());
    const auto readlessToB = [](LookAheadMover& m) {
        m.setSIDBStoreId(static_cast<int>(kLookAheadDestEngine));
        m.m_bReadlessMode = true;
    };
    struct Case {
        const char* name;
        const char* fault;
        const char* text;
    } const cases[] = {
        {"submit refused", "sidb.submit", "a link could not be sent to the destination's database"},
        {"answer fails", "sidb.reply", "the destination's database failed a link check"},
    };
    for (const Case& c : cases) {
        for (bool lookAhead : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lookAhead ? ", with look-ahead" : ", without"));
            site->SetFault(c.fault, kSIDBErrDatabase, 6, 1);
            const LookAheadRestore r = vh::test::RestoreThroughMover(Params(false), Job().OpenParams(copyAf), lookAhead,
                                                                     std::vector<RestoreStep>(), readlessToB);
            site->ClearFaults();
            EXPECT_EQ(-1, r.restored.rc);
            EXPECT_EQ(lookAhead, r.readerMade);
            EXPECT_EQ(kSIDBErrDatabase, r.restored.error) << r.restored.text;
            EXPECT_THAT(r.restored.text, ::testing::HasSubstr(c.text));
        }
    }
}

// B already holds 70 % of an archive file of A. Read readless against B, every object B
// holds goes out as a link with B's record and every other one as its data, with and
// without look-ahead alike. The objects B holds were cut out of A's containers
// beforehand: the look-ahead run never reads a block for them.
TEST_F(LookAheadReadlessCopy, HeldLinksGoOutWithoutABlockRead) {
    const uint32_t seedAf = 301, copyAf = 302;
    std::vector<uint32_t> seeds, held;
    for (uint32_t i = 1; i <= 20; ++i) {
        seeds.push_back(i);
        if (i % 10 != 3 && i % 10 != 6 && i % 10 != 9) held.push_back(i);
    }
    const vh::test::StreamBuilder copy = vh::test::RestoreScenarioStream(copyAf, seeds);
    ASSERT_NO_FATAL_FAILURE(BackUpToB(seedAf, vh::test::RestoreScenarioStream(seedAf, held)));
    ASSERT_FALSE(BackUpArchiveFile(static_cast<int>(copyAf), copy).empty());

    std::set<std::string> inB;
    for (const vh::site::DedupPrimary& p : vh::site::DedupPrimaries(*site, kLookAheadDestEngine))
        inB.insert(std::string(reinterpret_cast<const char*>(p.record.Signature), 64));
    ASSERT_EQ(held.size(), inB.size());
    CompactAway(inB);
    ASSERT_FALSE(HasFatalFailure());

    const auto readlessToB = [](LookAheadMover& m) {
        m.setSIDBStoreId(static_cast<int>(kLookAheadDestEngine));
        m.m_bReadlessMode = true;
    };
    const LookAheadPair both =
        vh::test::RestoreBothWays(Params(false), Job().OpenParams(copyAf), std::vector<RestoreStep>(), readlessToB);
    ExpectSameStreams(both);
    size_t links = 0;
    for (const auto& t : both.on.restored.tags) {
        if (TlLoadBE32(t.data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)) == PL_DM_SI_LINK) ++links;
    }
    EXPECT_EQ(held.size(), links);
}
