// The deduplicating mover's connection to its database: how the first connect finds
// the store, when a connect is made again, what a failed connect reports, and the
// mover's own rule of how much may still go into a chunk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/DataMover2/DedupRingMover.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

class DedupConnectTest : public DedupMoverSite {
protected:
    int Volume() const { return dedup.disk.volumeIds.at(0); }
    size_t CountCalls(uint32_t engine, const std::string& prefix) {
        size_t n = 0;
        for (const std::string& c : Calls(engine)) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

TEST_F(DedupConnectTest, FirstConnectFindsTheStoreByVolumeCopyOrEngineAndLendsTheClientToTheRing) {
    struct Case {
        const char* name;
        bool byVolume;
        uint32_t presetEngine;
        std::string expectedCall;
    };
    const std::vector<Case> cases = {
        {"volume", true, 0, "connect volume " + std::to_string(Volume())},
        {"copy", false, 0, "connect copy " + std::to_string(dedup.group.copyId)},
        {"engine", true, kEngineId, "connect engine " + std::to_string(kEngineId)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingMover mover;
        WireWithoutMedia(mover, c.byVolume ? Volume() : 0);
        if (c.presetEngine != 0) mover.setSIDBStoreId(static_cast<int>(c.presetEngine));
        const size_t before = Calls(kEngineId).size();
        ASSERT_EQ(0, mover.ConnectSIDB());
        const std::vector<std::string> calls = Calls(kEngineId);
        ASSERT_EQ(before + 1, calls.size());
        EXPECT_EQ(c.expectedCall, calls.back());
        EXPECT_EQ(kEngineId, mover.m_uCurEngineId);
        EXPECT_EQ(kEngineId, mover.m_chunkInfo.getSIDBEngineId());
        EXPECT_EQ(mover.m_pSIDBClient.get(), mover.m_InsertQ.GetApiPtr());
        if (c.presetEngine == 0) {
            EXPECT_EQ(kJobId, mover.m_pSIDBClient->GetJobId());
        }
    }
}

TEST_F(DedupConnectTest, ASecondConnectToTheSameEngineDoesNothing) {
    RingMover mover;
    WireWithoutMedia(mover, Volume());
    ASSERT_EQ(0, mover.ConnectSIDB());
    CSIDBClientApi* client = mover.m_pSIDBClient.get();
    ASSERT_EQ(0, mover.ConnectSIDB());
    EXPECT_EQ(client, mover.m_pSIDBClient.get());
    EXPECT_EQ(client, mover.m_InsertQ.GetApiPtr());
    EXPECT_EQ(1u, CountCalls(kEngineId, "connect"));
}

TEST_F(DedupConnectTest, AnOldDatabaseTurnsCommitByRangeOff) {
    vh::site::DedupStoreSpec old;
    old.engineId = 31;
    old.version = 1;
    vh::site::AddDedupStore(*site, old);
    for (uint32_t engine : {static_cast<uint32_t>(kEngineId), 31u}) {
        RingMover mover;
        WireWithoutMedia(mover, Volume());
        mover.m_bCommitByRange = true;
        mover.setSIDBStoreId(static_cast<int>(engine));
        ASSERT_EQ(0, mover.ConnectSIDB());
        EXPECT_EQ(engine != 31u, mover.m_bCommitByRange) << engine;
    }
}

// Each refused connect is returned, kept as the mover's error and, through the
// pending-reason report, names the database's media servers once each.
TEST_F(DedupConnectTest, FailedConnectReturnsItsCodeAndReportsItsPendingReason) {
    vh::site::DedupStoreSpec spec;
    spec.engineId = 41;
    spec.groupClients = {"a", "b", "a"};
    vh::site::AddDedupStore(*site, spec);
    struct Case {
        int code;
        int reason;
        std::string args;   // text arguments as the site records them ("11:" + text)
        std::string logged;
    };
    const std::vector<Case> cases = {
        {kSIDBErrCorrupted, 0x28000078, "11:a, b", "Setting Pending Reason SIDB Corrupted[53042] [a, b]"},
        {kSIDBErrPathNotMounted, 0x2800007E, std::string("11:a, b|11:") + kClient,
         "Setting Pending Reason DDB Path device not mounted[53090] [a, b]"},
        {12345, 0x28000076, std::string("11:a, b|11:") + kClient, "Setting Pending Reason SIDB Connect[12345] [a, b]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ClearCapturedLog();
        RingMover mover;
        WireWithoutMedia(mover, Volume());
        mover.setSIDBStoreId(41);
        site->SetFault("sidb.connect", c.code);
        const int rc = mover.ConnectSIDB();
        ASSERT_EQ(c.code, rc);
        EXPECT_EQ(c.code, mover.getErrorCode());
        // The ring never keeps a client that is gone.
        EXPECT_EQ(mover.m_pSIDBClient.get(), mover.m_InsertQ.GetApiPtr());
        mover.SetPendingReasonSIDBConnect(rc);
        bool found = false;
        for (const auto& p : site->PendingCauses(kJobId)) {
            if (p.code != c.reason) continue;
            found = true;
            EXPECT_EQ(300, p.type);
            EXPECT_EQ(c.args, p.args);
        }
        EXPECT_TRUE(found) << "no pending reason " << c.reason;
        EXPECT_TRUE(LogContains(c.logged)) << c.logged;
        // The fault fired once: the next call connects.
        EXPECT_EQ(0, mover.ConnectSIDB());
        EXPECT_EQ(41u, mover.m_pSIDBClient->GetEngineId());
    }
}

TEST_F(DedupConnectTest, AFailedFirstConnectIsTriedAgainFromTheStart) {
    RingMover mover;
    WireWithoutMedia(mover, Volume());
    site->SetFault("sidb.connect", 12345);
    ASSERT_EQ(12345, mover.ConnectSIDB());
    EXPECT_EQ(0u, mover.m_uCurEngineId);
    ASSERT_EQ(0, mover.ConnectSIDB());
    EXPECT_EQ(kEngineId, mover.m_uCurEngineId);
    EXPECT_EQ("connect volume " + std::to_string(Volume()), Calls(kEngineId).back());
}

TEST_F(DedupConnectTest, WithoutAClientOrAConfigurationNoPendingReasonIsSet) {
    RingMover mover;
    WireWithoutMedia(mover, 0);
    mover.SetPendingReasonSIDBConnect(kSIDBErrCorrupted);   // no client yet
    // A copy that no store serves: the client learns no configuration.
    mover.m_chunkInfo.setCopyId(987654);
    ASSERT_NE(0, mover.ConnectSIDB());
    ASSERT_TRUE(mover.m_pSIDBClient);
    mover.SetPendingReasonSIDBConnect(kSIDBErrCorrupted);
    EXPECT_TRUE(PendingCodes().empty());
}

// The space rule of the container layout: what the store really wrote against the
// chunk size, and the archive-file bytes the chunk stands for against the mover's cap.
TEST_F(DedupConnectTest, RemainingSpaceInChunk) {
    constexpr long long GiB = 1LL << 30;
    struct Case {
        const char* name;
        bool deviceMode, disableMediaBased, created;
        long long maxChunk, physical, cap, wanted, expected;
    };
    const std::vector<Case> cases = {
        {"room left", true, false, true, 4 * GiB, 1 * GiB, 64 * GiB, 10240, 10240},
        {"cap reached by archive-file bytes", true, false, true, 4 * GiB, 70 * GiB, 64 * GiB, 10240, 0},
        {"smaller cap", true, false, true, 4 * GiB, 2 * GiB, 2 * GiB + 100, 10240, 100},
        {"nothing wanted", true, false, true, 4 * GiB, 0, 64 * GiB, 0, 0},
        {"not created", true, false, false, 4 * GiB, 0, 64 * GiB, 10240, 0},
        // The chunk record's own rule: physical bytes against the chunk size.
        {"not device mode", false, false, true, 4 * GiB, 70 * GiB, 64 * GiB, 10240, 0},
        {"media-based off", true, true, true, 80 * GiB, 70 * GiB, 64 * GiB, 10240, 10240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RingMover mover(c.deviceMode, false);
        WireWithoutMedia(mover, Volume());
        mover.m_bDisableMediaBasedChunkSize = c.disableMediaBased;
        mover.m_iMaxChunkSize = c.cap;
        mover.m_chunkInfo.setMaxChunkSize(c.maxChunk);
        mover.m_chunkInfo.setChunkInfoState(c.created ? CHUNK_INFO_STATE_CREATED : CHUNK_INFO_STATE_NONE);
        ASSERT_TRUE(mover.m_chunkInfo.addArchFileInfoToMap(11));
        ASSERT_TRUE(mover.m_chunkInfo.incrementSize(11, c.physical, c.physical, c.physical, true, false));
        EXPECT_EQ(c.expected, mover.GetRemainingSpaceInChunk(c.wanted));
    }
}

}  // namespace
}  // namespace test
}  // namespace vh
