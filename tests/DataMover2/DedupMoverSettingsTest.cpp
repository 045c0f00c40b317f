// The deduplicating mover's media object and the settings read with it: defaults, the
// block ring sized once per mover, the commit threshold of cloud stores, block and chunk
// sizes, the look-ahead switch that always ends off, the recall-scheme hook and the
// failures of the media object's creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/DedupMoverFixture.h"
#include "tests/support/LogCapture.h"

using ::testing::HasSubstr;
using vh::test::DedupTestMover;
using vh::test::LogContains;

namespace {

// Unsigned 64-bit, so that products such as 64 * kGiB (68719476736) are not computed in 32 bits
// and overflow.
constexpr uint64_t kGiB = 1073741824ULL;
constexpr uint32_t kLibraryDedupBlock = 131072;  // DedupSiteFixture's store

class DedupMoverSettingsTest : public vh::test::DedupMoverTest {
protected:
    // A writer holding the media group's active volume, with its first media object.
    void Mount(DedupTestMover& mover) {
        ASSERT_EQ(0, mover.Init(Params(true), nullptr));
        ASSERT_NE(nullptr, mover.m_pSIFS) << "Init of a writer makes the media object";
        // m_pSIFS and m_MediaObject are two typed pointers to one store, so they must be set and
        // cleared together. The cast makes the comparison one of base pointers.
        ASSERT_EQ(static_cast<media_fs*>(mover.m_pSIFS), mover.m_MediaObject);
    }

    // Makes the media object again, as a span to a new volume does.
    void Remake(DedupTestMover& mover) {
        // Destroying comes first and must leave m_pSIFS null, which proves that the pointer found
        // after the creation belongs to the new object.
        ASSERT_EQ(0, mover.DestroyMediaObject());
        EXPECT_EQ(nullptr, mover.m_pSIFS);
        // Cleared between the two steps, so that later log checks see only what the new creation
        // wrote, not the lines of the first mount.
        vh::test::ClearCapturedLog();
        ASSERT_EQ(0, mover.CreateMediaObject());
        ASSERT_NE(nullptr, mover.m_pSIFS);
    }

    // The summary line of the settings.
    static std::string SummaryLine() {
        // Returns the first match, so a test that mounts several movers has to clear the log
        // before each one or it reads an older summary. With no match the empty result makes the
        // HasSubstr checks fail.
        for (const auto& line : vh::test::CapturedLog()) {
            if (line.text.find("Scratch mem [") != std::string::npos) return line.text;
        }
        return "";
    }
};

// ---------------------------------------------------------------------------------
// Defaults and values of the settings table

TEST_F(DedupMoverSettingsTest, DefaultsWithNoSettings) {
    DedupTestMover mover;
    Mount(mover);
    EXPECT_EQ(16384u, mover.m_uSIDBCommitThreshold);
    EXPECT_TRUE(mover.m_bMarkInaccessibleDataBad);
    EXPECT_EQ(0u, mover.m_uScratchMemSize);
    EXPECT_TRUE(mover.m_bLookForAltPrimary);
    // The ring and the insert queue take their length from one setting and have to agree; the
    // tests below check them in pairs.
    EXPECT_EQ(8u, mover.m_BlkQ.vBlocks.size());
    EXPECT_EQ(8u, mover.m_InsertQ.GetCapacity());
    EXPECT_EQ(kLibraryDedupBlock, mover.m_uMinDedupBlkSize);
    // With no maximum configured it is derived from the minimum: 131072 + 2097152 = 2228224, the
    // figure in the log line below.
    EXPECT_EQ(kLibraryDedupBlock + 2097152u, mover.m_uMaxDedupBlkSize);
    EXPECT_EQ(131072u, mover.m_uNonDedupBlkSize);
    EXPECT_EQ(8u, mover.m_uMaxAsyncAddRefs);
    EXPECT_FALSE(mover.m_bWaitForCommitResp);
    EXPECT_TRUE(mover.m_bCommitByRange);
    EXPECT_FALSE(mover.m_bDebugTraceTag);
    EXPECT_EQ(256u, mover.m_uLookAheadLinkSlots);
    EXPECT_FALSE(mover.m_bDisableMediaBasedChunkSize);
    EXPECT_EQ(static_cast<int64_t>(64 * kGiB), mover.m_iMaxChunkSize);
    EXPECT_FALSE(mover.m_bUseLookAhead);
    // Each slot carries its own position in the ring, and all of them start in state -1, before
    // any data has been put in.
    for (size_t i = 0; i < mover.m_BlkQ.vBlocks.size(); ++i) {
        EXPECT_EQ(static_cast<int32_t>(i), mover.m_BlkQ.vBlocks[i].Index);
        EXPECT_EQ(-1, mover.m_BlkQ.vBlocks[i].State);
    }
    EXPECT_TRUE(LogContains("Min/Max Dedup Data Block Size [131072 / 2228224], Non Dedup Blk Size [131072], Dedup "
                            "Buf Queue Len [8], Max Async AddRef [8]"));
    EXPECT_THAT(SummaryLine(), HasSubstr("Scratch mem [0], Wait for commit [0], Commit by rng [1], DV2LookAltPrim "
                                         "[1]; Lookahead - [0], # of lnks [256], DisableMediaBasedChunk [0] "
                                         "MaxChunkSizeGB [64]"));
}

// Every value here differs from its default, so a setting that is not read shows up as a failure.
// All are stored before the mount, since the block settings are read with the first media object
// only.
TEST_F(DedupMoverSettingsTest, ConfiguredValuesAreTaken) {
    SetSetting("SIDBCommitThreshold", 2);
    SetSetting("SIDBMarkInaccessibleDataBad", 0);
    SetSetting("SIScratchMemorySize", 4096);
    SetSetting("DV2LookForAltPrimary", 0);
    SetSetting("MaxAsyncDedupBufQueueLen", 3);
    SetSetting("MaxAsyncDedupBufSize", 400000);
    SetSetting("MaxAsyncNonDedupBufSize", 65536);
    SetSetting("MaxAsyncAddRefQueueLen", 5);
    SetSetting("SIDBWaitForCommitRecordResponse", 1);
    SetSetting("SIDBUseCommitRecordByRange", 0);
    SetSetting("DebugTraceTag", 1);
    SetSetting("DataMoverLookAheadLinkReaderSlots", 32);
    SetSetting("MaxChunkSizeGB", 2);
    DedupTestMover mover;
    Mount(mover);
    EXPECT_EQ(2u, mover.m_uSIDBCommitThreshold);
    EXPECT_FALSE(mover.m_bMarkInaccessibleDataBad);
    EXPECT_EQ(4096u, mover.m_uScratchMemSize);
    EXPECT_FALSE(mover.m_bLookForAltPrimary);
    EXPECT_EQ(3u, mover.m_BlkQ.vBlocks.size());
    EXPECT_EQ(3u, mover.m_InsertQ.GetCapacity());
    EXPECT_EQ(400000u, mover.m_uMaxDedupBlkSize) << "a maximum at or above the minimum is used unchanged";
    EXPECT_EQ(65536u, mover.m_uNonDedupBlkSize);
    EXPECT_EQ(5u, mover.m_uMaxAsyncAddRefs);
    EXPECT_TRUE(mover.m_bWaitForCommitResp);
    EXPECT_FALSE(mover.m_bCommitByRange);
    EXPECT_TRUE(mover.m_bDebugTraceTag);
    EXPECT_EQ(32u, mover.m_uLookAheadLinkSlots);
    EXPECT_EQ(static_cast<int64_t>(2 * kGiB), mover.m_iMaxChunkSize);
    EXPECT_THAT(SummaryLine(), HasSubstr("Scratch mem [4096], Wait for commit [1], Commit by rng [0], DV2LookAltPrim "
                                         "[0]; Lookahead - [0], # of lnks [32], DisableMediaBasedChunk [0] "
                                         "MaxChunkSizeGB [2]"));
}

TEST_F(DedupMoverSettingsTest, CloudStoreCommitsOnlyAtChunkCloseWhateverTheSetting) {
    SetSetting("SIDBCommitThreshold", 2);
    DedupTestMover mover;
    Mount(mover);
    // Shows that the setting was in force before the switch to cloud storage, so the 0 found later
    // is a decision of the mover and not a value that failed to load.
    ASSERT_EQ(2u, mover.m_uSIDBCommitThreshold);
    // The same mover on cloud storage: the threshold is not consulted.
    ASSERT_EQ(0, mover.DestroyMediaObject());
    // Changed while no media object exists, because the creation that follows is what reads it,
    // both for the threshold and for the type of the store.
    mover.m_bWebStorage = true;
    ASSERT_EQ(0, mover.CreateMediaObjectSpecific(0));
    EXPECT_EQ(0u, mover.m_uSIDBCommitThreshold);
    EXPECT_EQ(mover.m_tlmmReserveMount->getDeviceTypeIdForWebStorageMedia(), mover.m_iWebDeviceType);
    EXPECT_EQ(CFSInitParams::FS_TYPE_CLOUD, mover.m_pSIFS->GetFileInitParams().iType);
}

TEST_F(DedupMoverSettingsTest, MaximumDedupBlockBelowTheMinimumBecomesMinimumPlusTwoMiB) {
    // Absent (0) and any value below the media's dedup block size.
    for (uint64_t configured : {0ull, 1ull, static_cast<unsigned long long>(kLibraryDedupBlock - 1)}) {
        SCOPED_TRACE(configured);
        // For 131071, one byte below the minimum, the configured value is dropped altogether and
        // the result is 2228224, the same as for an absent setting.
        SetSetting("MaxAsyncDedupBufSize", configured);
        DedupTestMover mover;
        Mount(mover);
        EXPECT_EQ(kLibraryDedupBlock + 2097152u, mover.m_uMaxDedupBlkSize);
        mover.Destroy(nullptr);
    }
    // The boundary case: a value equal to the minimum is not below it, so 131072 stays and minimum
    // and maximum are the same.
    SetSetting("MaxAsyncDedupBufSize", kLibraryDedupBlock);
    DedupTestMover mover;
    Mount(mover);
    EXPECT_EQ(kLibraryDedupBlock, mover.m_uMaxDedupBlkSize);
}

// A store whose media information carries no dedup block size.
class DedupMoverNoBlockSizeTest : public DedupMoverSettingsTest {
protected:
    // Starts from the normal specification and changes one field, so whatever differs in this
    // fixture is due to the missing block size.
    vh::site::DedupDiskLibrarySpec DedupSpec() override {
        vh::site::DedupDiskLibrarySpec spec = DedupMoverSettingsTest::DedupSpec();
        spec.dedupBlockSize = 0;
        return spec;
    }
};

TEST_F(DedupMoverNoBlockSizeTest, MediaWithoutDedupBlockSizeAssumesOneMiB) {
    DedupTestMover mover;
    Mount(mover);
    // The fallback applies to the minimum first, and the maximum is then derived from it: 1048576
    // + 2097152 = 3145728.
    EXPECT_EQ(1048576u, mover.m_uMinDedupBlkSize);
    EXPECT_EQ(3145728u, mover.m_uMaxDedupBlkSize) << "3 MiB: the 1 MiB fallback plus 2 MiB";
    EXPECT_TRUE(LogContains("getMediaInfoForDM returned dedup block size as 0. Assuming 1 MB"));
}

TEST_F(DedupMoverSettingsTest, MaxChunkSizeTable) {
    struct Case {
        const char* name;
        int64_t maxChunkGB;        // -1: absent
        int64_t disable;           // -1: absent
        uint64_t expectedGB;
        int summaryDisable;
    };
    // A size of 0 counts as not configured, not as a cap of nothing. In the last row the size of 5
    // is ignored because the switch is on, and the initial 64 remains.
    const Case cases[] = {
        {"absent", -1, -1, 64, 0},
        {"zero keeps 64 GiB", 0, -1, 64, 0},
        {"configured", 5, 0, 5, 0},
        {"disabled ignores the size", 5, 1, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings outlive a row, so both are removed first; otherwise the 5 and the 0 of the
        // third row would still be there for any row that leaves them absent.
        temp->Remove("Varnhold", "MaxChunkSizeGB");
        temp->Remove("Varnhold", "DisableMediaBasedChunkSize");
        // A value of -1 means that nothing is stored, which differs from storing 0; both cases
        // have a row of their own.
        if (c.maxChunkGB >= 0) SetSetting("MaxChunkSizeGB", static_cast<uint64_t>(c.maxChunkGB));
        if (c.disable >= 0) SetSetting("DisableMediaBasedChunkSize", static_cast<uint64_t>(c.disable));
        vh::test::ClearCapturedLog();
        DedupTestMover mover;
        Mount(mover);
        // Multiplied as unsigned 64-bit and converted afterwards; 5 GiB is 5368709120, more than
        // 32 bits can hold.
        EXPECT_EQ(static_cast<int64_t>(c.expectedGB * kGiB), mover.m_iMaxChunkSize);
        EXPECT_EQ(c.summaryDisable != 0, mover.m_bDisableMediaBasedChunkSize);
        EXPECT_THAT(SummaryLine(), HasSubstr("DisableMediaBasedChunk [" + std::to_string(c.summaryDisable) +
                                             "] MaxChunkSizeGB [" + std::to_string(c.expectedGB) + "]"));
        mover.Destroy(nullptr);
    }
}

TEST_F(DedupMoverSettingsTest, DisabledMediaBasedChunkSizeKeepsAnEarlierCap) {
    // A cap set by an earlier media object stays when a later one finds the switch on.
    SetSetting("MaxChunkSizeGB", 3);
    DedupTestMover mover;
    Mount(mover);
    ASSERT_EQ(static_cast<int64_t>(3 * kGiB), mover.m_iMaxChunkSize);
    SetSetting("DisableMediaBasedChunkSize", 1);
    // A third value tells the outcomes apart: 9 would mean that the size was read despite the
    // switch, 64 that the cap was reset. Only 3 shows that the switch leaves the member untouched.
    SetSetting("MaxChunkSizeGB", 9);
    Remake(mover);
    EXPECT_EQ(static_cast<int64_t>(3 * kGiB), mover.m_iMaxChunkSize);
}

// The summary has to show 0 as well: it reports the state in use, not the configured 1, so the log
// does not suggest that look-ahead is running.
TEST_F(DedupMoverSettingsTest, LookAheadSettingStillLeavesLookAheadOff) {
    SetSetting("DataMoverUseLookAheadLinkReader", 1);
    DedupTestMover mover;
    Mount(mover);
    EXPECT_FALSE(mover.m_bUseLookAhead);
    EXPECT_THAT(SummaryLine(), HasSubstr("Lookahead - [0]"));
}

// ---------------------------------------------------------------------------------
// The block ring across media objects

TEST_F(DedupMoverSettingsTest, LaterMediaObjectDoesNotResizeTheRing) {
    SetSetting("MaxAsyncDedupBufQueueLen", 4);
    SetSetting("MaxAsyncAddRefQueueLen", 6);
    DedupTestMover mover;
    Mount(mover);
    ASSERT_EQ(4u, mover.m_BlkQ.vBlocks.size());
    // The new values lie on both sides of the old ones, the ring longer (4 to 16) and the
    // add-reference limit lower (6 to 2), so neither growing nor shrinking can go unnoticed.
    SetSetting("MaxAsyncDedupBufQueueLen", 16);
    SetSetting("MaxAsyncAddRefQueueLen", 2);
    SetSetting("SIDBCommitThreshold", 7);
    Remake(mover);
    EXPECT_EQ(4u, mover.m_BlkQ.vBlocks.size());
    EXPECT_EQ(4u, mover.m_InsertQ.GetCapacity());
    EXPECT_EQ(6u, mover.m_uMaxAsyncAddRefs);
    // The missing line means something only because Remake clears the log; the first mount did
    // write it.
    EXPECT_FALSE(LogContains("Min/Max Dedup Data Block Size")) << "the block settings are read once";
    EXPECT_EQ(7u, mover.m_uSIDBCommitThreshold) << "the other settings are read again";
}

// A stored 0 is not the same as an absent setting, which gives 8. It is raised to 1, so the ring
// has at least one slot to work with.
TEST_F(DedupMoverSettingsTest, QueueLengthZeroIsTakenAsOne) {
    SetSetting("MaxAsyncDedupBufQueueLen", 0);
    DedupTestMover mover;
    Mount(mover);
    EXPECT_EQ(1u, mover.m_BlkQ.vBlocks.size());
    EXPECT_EQ(1u, mover.m_InsertQ.GetCapacity());
    EXPECT_EQ(0, mover.m_BlkQ.vBlocks[0].Index);
    EXPECT_TRUE(LogContains("Dedup Buf Queue Len [1]"));
}

TEST_F(DedupMoverSettingsTest, NewMediaObjectForgetsTheWriteStateOfTheLastOne) {
    DedupTestMover mover;
    Mount(mover);
    // Both are set by hand to look like a volume that was being written. If they survived a span,
    // the new volume would begin with the type and the object count of the old one.
    mover.m_bIsSIData = true;
    mover.m_uObjectCounter = 12;
    Remake(mover);
    EXPECT_FALSE(mover.m_bIsSIData);
    EXPECT_EQ(0u, mover.m_uObjectCounter);
}

// ---------------------------------------------------------------------------------
// Failures of the media object's creation

TEST_F(DedupMoverSettingsTest, NoReservationFailsUnlessDisasterRecoveryReader) {
    DedupTestMover mover;
    // Called without Init, so no reservation exists. The failure must also leave m_pSIFS null, so
    // that callers do not find a half-made store.
    EXPECT_EQ(-1, mover.CreateMediaObjectSpecific(0));
    EXPECT_EQ(nullptr, mover.m_pSIFS);
    EXPECT_TRUE(LogContains(" DataMoverSingleInstancer::CreateMediaObjectSpecific : Reserve Mount has not been "
                            "initialized."));

    // The application type alone lifts the requirement. With no reservation there is no media
    // information either, so the minimum block size falls back to 1 MiB, as it does for media that
    // report 0.
    DedupTestMover reader;
    reader.m_eUserApplicationType = DM_USER_APPLN_DR_TOOL;
    ASSERT_EQ(0, reader.CreateMediaObjectSpecific(0));
    ASSERT_NE(nullptr, reader.m_pSIFS);
    EXPECT_EQ(1048576u, reader.m_uMinDedupBlkSize) << "no media information without a reservation";
}

TEST_F(DedupMoverSettingsTest, UnknownDataServerConfigurationTypeFails) {
    for (int type : {0, 5, -1}) {
        SCOPED_TRACE(type);
        DedupTestMover mover;
        // Gets past the reservation check, which would otherwise fail first and hide the error
        // about the type.
        mover.m_eUserApplicationType = DM_USER_APPLN_DR_TOOL;
        // Marks the mount path as a data server's, so that its protocol type is looked at. The
        // three types here are refused, while the next test has 3 accepted.
        mover.m_mountPathInfo.bParsed = true;
        mover.m_mountPathInfo.iProtocolType = type;
        vh::test::ClearCapturedLog();
        EXPECT_EQ(-1, mover.CreateMediaObjectSpecific(0));
        EXPECT_EQ(nullptr, mover.m_pSIFS);
        EXPECT_TRUE(LogContains("DataMoverSingleInstancer::CreateMediaObjectSpecific : Invalid  Data Server "
                                "configuration type [" + std::to_string(type) + "]."));
    }
}

TEST_F(DedupMoverSettingsTest, DataServerMountPathGivesTheStoreItsHostAndVolume) {
    DedupTestMover mover;
    mover.m_eUserApplicationType = DM_USER_APPLN_DR_TOOL;
    mover.m_mountPathInfo.bParsed = true;
    mover.m_mountPathInfo.iProtocolType = 3;
    mover.m_mountPathInfo.sHostName = "gl1";
    mover.m_mountPathInfo.sPath = "/qv/glus/mp";
    mover.m_mountPathInfo.iGlusterPort = 24007;
    mover.m_mountPathInfo.sGlusterVolume = "vol9";
    ASSERT_EQ(0, mover.CreateMediaObjectSpecific(0));
    // The protocol type becomes the subtype, while the main type is the same constant that marks a
    // data server. The host name, path, port and volume must each arrive in their own field, so
    // all four inputs are distinct.
    const CFSInitParams p = mover.m_pSIFS->GetFileInitParams();
    EXPECT_EQ(CFSInitParams::FS_TYPE_DATASERVER, p.iType);
    EXPECT_EQ(3, p.iSubType);
    EXPECT_EQ("gl1", p.host.sHostName);
    EXPECT_EQ("/qv/glus/mp", p.host.sPath);
    EXPECT_EQ(24007, p.host.iPort);
    EXPECT_EQ("vol9", p.host.sVolume);
}

// ---------------------------------------------------------------------------------
// Recall scheme

TEST_F(DedupMoverSettingsTest, RecallSchemeSettingTurnsDirectSeekOff) {
    DedupTestMover mover;
    // Needs no mount, since the hook reads its setting directly on every call. The first call,
    // with nothing stored, must leave direct seek on and write no message.
    mover.initRecallSchemeForSingleInstancingFromReg();
    EXPECT_TRUE(mover.m_bSIDirectSeek);
    EXPECT_FALSE(LogContains("dmSIDONOTRECALLUSINGFILENAME key present"));
    SetSetting("dmSIDONOTRECALLUSINGFILENAME", 1);
    mover.initRecallSchemeForSingleInstancingFromReg();
    EXPECT_FALSE(mover.m_bSIDirectSeek);
    EXPECT_TRUE(LogContains("dmSIDONOTRECALLUSINGFILENAME key present with value > 0. So Seek will be done using "
                            "Old Single Instancing Seek Scheme..."));
    // Going back to 0 on the same mover must turn direct seek on again. This shows that the hook
    // sets the flag both ways and that presence alone is not enough: the value has to be above 0.
    SetSetting("dmSIDONOTRECALLUSINGFILENAME", 0);
    mover.initRecallSchemeForSingleInstancingFromReg();
    EXPECT_TRUE(mover.m_bSIDirectSeek);
}

}  // namespace
