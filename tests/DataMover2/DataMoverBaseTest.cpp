// The data mover object: states, error text, the entry protocol with its sticky error,
// teardown, Init and Create against a site.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "platform/base/TLPI.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/LogCapture.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MoverSiteTest;
using vh::test::TestMover;

// ---------------------------------------------------------------------------------
// The object on its own

TEST(DataMoverBaseObject, StateNamesAndEventCodes) {
    // Codes run in step with the states up to 7 (0x2000015A + 7 = 0x20000161). State 8 has no name
    // and takes the catch-all 0x20000166, so from 9 on the code is one lower than the state
    // suggests: 9 gives 0x20000162, 12 gives 0x20000165. Values outside the named states, -1 and
    // 13 here, share the catch-all too.
    struct Case {
        int state;
        const char* name;
        unsigned int code;
    };
    const Case cases[] = {
        {0, "DM_INVALID", 0x2000015A},      {1, "DM_UNINITIALIZED", 0x2000015B}, {2, "DM_INITIALIZING", 0x2000015C},
        {3, "DM_MOUNTING", 0x2000015D},     {4, "DM_INITIALIZED", 0x2000015E},   {5, "DM_SEEK", 0x2000015F},
        {6, "DM_WRITE", 0x20000160},        {7, "DM_READ", 0x20000161},          {8, "Unknown?", 0x20000166},
        {9, "DM_NETWORK", 0x20000162},      {10, "DM_CREATE", 0x20000163},       {11, "DM_OPEN", 0x20000164},
        {12, "DM_CLOSE_CHUNK", 0x20000165}, {13, "Unknown?", 0x20000166},        {-1, "Unknown?", 0x20000166},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so a call that forgets to write the code cannot pass on the value
        // of the case before.
        unsigned int code = 0;
        EXPECT_STREQ(c.name, DataMoverBase::GetStateString(static_cast<DataMoverStates>(c.state), &code)) << c.state;
        EXPECT_EQ(c.code, code) << c.state;
    }
    // The code pointer is optional; callers that want just the name pass null.
    EXPECT_STREQ("Unknown?", DataMoverBase::GetStateString(static_cast<DataMoverStates>(8), nullptr));
}

TEST(DataMoverBaseObject, NewMoverIsUninitialisedValidAndLogsItsBirth) {
    TestMover mover;
    EXPECT_EQ(DM_UNINITIALIZED, mover.m_eState);
    EXPECT_TRUE(mover.IsValid());
    EXPECT_FALSE(mover.IsInitialized());
    EXPECT_FALSE(mover.IsSingleInstanced());
    EXPECT_EQ(-1, mover.GetChunkClosePollTimeInSeconds());
    // The built-in defaults, in force until Init reads the settings. The Init tests below replace
    // 3 with 8 and 20 with 7.
    EXPECT_EQ(3, mover.m_nMaxWriteRetries);
    EXPECT_EQ(20, mover.m_nMaxAFsPerChunk);
    EXPECT_EQ(1, mover.m_nJobType);
    EXPECT_TRUE(LogContains("Constructed new DataMoverBase Object"));
}

// IsInitialized compares the state by its numeric order, so the order of the enum matters.
// DM_MOUNTING (3) is still below the limit and DM_NETWORK (9) is above it; a new state has to be
// placed on the right side of that limit.
TEST(DataMoverBaseObject, InitialisedMeansAboveMounting) {
    TestMover mover;
    mover.SetState(DM_MOUNTING);
    EXPECT_FALSE(mover.IsInitialized());
    mover.SetState(DM_NETWORK);
    EXPECT_TRUE(mover.IsInitialized());
}

TEST(DataMoverBaseObject, ErrorTextIsCutAt2047AndOwnTextOnlyLogged) {
    TestMover mover;
    const std::string longText(3000, 'x');
    mover.SetErrorString(longText.c_str());
    // Of the 3000 characters the first 2047 survive; the rest is dropped without an error.
    EXPECT_EQ(std::string(2047, 'x'), mover.getErrorString());

    vh::test::ClearCapturedLog();
    mover.SetErrorString("**ERROR** first");
    // Source and destination are the same buffer here. The call must not copy the text over
    // itself, but it does log it again, which is why the count below is 2 although the text was
    // set just once from outside.
    mover.SetErrorString(mover.getErrorString());
    EXPECT_STREQ("**ERROR** first", mover.getErrorString());
    EXPECT_EQ(2u, LogCount("**ERROR** first"));

    // Null leaves the earlier text in place rather than clearing it.
    mover.SetErrorString(nullptr);
    EXPECT_STREQ("**ERROR** first", mover.getErrorString());
}

TEST(DataMoverBaseObject, StateGuardRestoresAndRestampsTheState) {
    // The test moves the clock itself with Advance, so the stamps don't depend on how fast it
    // runs. The Reset at the end gives later tests the normal clock back.
    vh::clk::SetScale(0);
    TestMover mover;
    mover.SetState(DM_NETWORK);
    const int64_t before = mover.m_tStateChangeTime;
    vh::clk::Advance(5000);
    {
        // The guard's constructor switches the state and its destructor puts the old one back, so
        // the mover returns to DM_NETWORK on each way out of the block.
        DMStateStack guard(&mover, DM_CREATE);
        EXPECT_EQ(DM_CREATE, mover.m_eState);
        // Advance(5000) has to show up as at least 5 in the state change time.
        EXPECT_GE(mover.m_tStateChangeTime, before + 5);
        vh::clk::Advance(5000);
    }
    EXPECT_EQ(DM_NETWORK, mover.m_eState);
    // Leaving the guard counts as a state change of its own: the stamp is the time of the restore,
    // 5 + 5 after the start, and not the stamp that DM_NETWORK had before.
    EXPECT_GE(mover.m_tStateChangeTime, before + 10);
    vh::clk::Reset();
}

TEST(DataMoverBaseObject, JobContextCopierTakesCallerFieldsAndGivesBackReservation) {
    _JobContext mine{};
    // The two contexts start with different reservation ids, 55 and 1, so the checks can tell in
    // which direction the id was copied.
    mine.reservationId = 55;
    _JobContext caller{};
    caller.jobId = 9;
    caller.RCID = 4;
    caller.reservationId = 1;
    caller.copiedWord = 77;
    {
        // The constructor copies the caller's job fields into the mover's context but leaves the
        // reservation id alone, since the mover owns that. The destructor then hands the 55 back
        // to the caller, replacing its 1; the caller sees the id only once the copier has gone out
        // of scope.
        DMJobCtxCopier copier(&mine, &caller);
        EXPECT_EQ(9, mine.jobId);
        EXPECT_EQ(4, mine.RCID);
        EXPECT_EQ(77, mine.copiedWord);
        EXPECT_EQ(55, mine.reservationId);
    }
    EXPECT_EQ(55, caller.reservationId);
    {
        DMJobCtxCopier copier(&mine, nullptr);  // no caller: nothing to copy either way
    }
    // The null caller neither cleared nor changed what the first copier had brought in.
    EXPECT_EQ(9, mine.jobId);
}

TEST(DataMoverBaseObject, DestroyTwiceAndThenDestructionReleaseOnce) {
    // Allocated on the heap so that the destructor runs at a chosen point, as a third teardown
    // after the two Destroy calls. Each later one has to find nothing left to release.
    TestMover* mover = new TestMover();
    EXPECT_EQ(0, mover->Destroy(nullptr));
    EXPECT_EQ(0, mover->Destroy(nullptr));
    delete mover;
    EXPECT_TRUE(LogContains("Destroyed DataMoverBase for MediaGroupId=[0]"));
}

TEST(DataMoverBaseObject, QuitFlagStaysSet) {
    TestMover mover;
    EXPECT_FALSE(mover.CheckQuitFlag());
    mover.SetQuitFlag();
    EXPECT_TRUE(mover.CheckQuitFlag());
}

// The base class answers these hooks itself, without Init. Some answer -1 as operations it can't
// perform and others 0 as steps with nothing to do; a change to either value alters what callers
// see from a mover that doesn't override the hook.
TEST(DataMoverBaseObject, BaseHooksAnswerTheirFixedValues) {
    TestMover mover;
    DMReadParams rp;
    bool end = false;
    unsigned long long off = 0;
    char buf[8];
    int a = 0, b = 0;
    EXPECT_EQ(-1, mover.InitializeDedupDBReconstructorLinkReader());
    EXPECT_EQ(-1, mover.GetDedupDBReconstructorLinks(buf, 8, a, b, end));
    EXPECT_EQ(-1, mover.DeInitializeDedupDBReconstructorLinkReader());
    EXPECT_EQ(0, mover.InitAuxCopyCorruptedChunkInfo(true));
    EXPECT_EQ(0, mover.MarkChunkBadSpecific());
    EXPECT_EQ(0, mover.SetSeekOffset(10));
    EXPECT_EQ(0, mover.ProcessCorruptedBytes(buf, rp, end, off));
    EXPECT_EQ(-1, mover.ReadResidualData(buf, 8));
    // The first argument comes back unchanged: 12 in, 12 out.
    EXPECT_EQ(12, mover.ReadIncrement(12, true, 0));
    bool done = false;
    unsigned long long size = 0;
    EXPECT_EQ(-1, mover.BackupExtents(1, nullptr, size, done));
    EXPECT_EQ(-1, mover.RestoreExtents(nullptr, nullptr));
    EXPECT_EQ(0, mover.LockVolume(nullptr, 0, 0));
    EXPECT_EQ(0, mover.UnlockVolume(nullptr, 0, 0));
}

TEST(DataMoverBaseObject, OperationsWithoutTheirStateFailWithAnError) {
    // No Init and no kept error, so these calls get past the entry check and fail for their own
    // reasons, each leaving its own error number behind.
    TestMover mover;
    bool closed = false;
    // A chunk without archive files cannot be opened.
    EXPECT_EQ(-1, mover.DiVeraviOpen());
    EXPECT_EQ(30019, mover.getErrorCode());
    // An archive file the chunk does not hold.
    EXPECT_EQ(-1, mover.Close(1, nullptr));
    EXPECT_EQ(30026, mover.getErrorCode());
    EXPECT_EQ(-1, mover.RegisterForClose(1, closed, nullptr));
    EXPECT_EQ(30026, mover.getErrorCode());
    EXPECT_EQ(-1, mover.GetMediaToWrite(false));
    EXPECT_EQ(-1, mover.CreateChunk(1));
    DMReadParams rp;
    char buf[16];
    EXPECT_EQ(-1, mover.Read(buf, rp, true));
    // A failed read also marks the byte count as -1, so a caller that looks at the count alone
    // can't take it for an empty read.
    EXPECT_EQ(-1, rp.physicalBytesRead);
    // Failing these does not make the mover invalid.
    EXPECT_TRUE(mover.IsValid());
}

TEST(DataMoverBaseObject, PathConvertTurnsBackslashes) {
    // A writable array and not a string literal, because the conversion works in place.
    char path[] = "C:\\mp\\TL_MAGNETIC\\V_1";
    DataMoverBase::pathconvert(path);
    EXPECT_STREQ("C:/mp/TL_MAGNETIC/V_1", path);
    // Null is accepted and does nothing; passing means that the call returns.
    DataMoverBase::pathconvert(nullptr);
}

// ---------------------------------------------------------------------------------
// The entry protocol against a site (pending reasons reach the job manager)

class DataMoverBaseProtocol : public MoverSiteTest {
protected:
    void SetUp() override {
        // The base set-up comes first because it creates the site that the job client talks to.
        MoverSiteTest::SetUp();
        // Init isn't run in these tests, so the job client is made by hand. Without it a pending
        // reason would only be logged and never reach the site.
        ASSERT_TRUE(mover.CreateJobClient());
        mover.m_jobContext.jobId = kJobId;
    }
    // Puts the mover into the kept-error state by hand: the flag makes later entry points fail,
    // and the number decides what they report. Nothing is reported at this point, so whatever
    // cause appears afterwards comes from the call under test.
    void Fail(int errorNumber) {
        mover.setErrorCode(errorNumber);
        mover.m_bErrorOccured = true;
    }
    TestMover mover;
};

TEST_F(DataMoverBaseProtocol, StickyEntryPointsFailAndReReportTheKeptError) {
    // The arguments from here on are mostly blank. That is enough, because the kept error has to
    // stop each call before its arguments matter.
    DMInitParams params = Params(true);
    DMArchiveFileInit af;
    bool flag = false;
    int afId = 1, unused = 0;
    unsigned long long bytes = 0;
    DMDataWritten written;
    DMReadParams rp;
    DMOpenArchiveParams op;
    DmAuxCopyOpenChunkArgs auxArgs;
    std::list<AuxCopyDataInfo> auxList;
    _PIPE_LINE_TAG_HEADER tag{};
    char buf[128];
    // Each entry wraps one call with the locals above captured by reference, so a single loop can
    // run the same checks over entry points with quite different signatures.
    const std::vector<std::pair<const char*, std::function<int()>>> sticky = {
        {"Init", [&] { return mover.Init(params, nullptr); }},
        {"Create", [&] { return mover.Create(params, af, nullptr); }},
        {"Write", [&] { return mover.Write(afId, buf, flag, written, 0, unused, nullptr); }},
        {"WritePipeLineBuffer", [&] { return mover.WritePipeLineBuffer(0, 1, buf, 96, flag, bytes, unused, nullptr); }},
        {"RegisterForClose", [&] { return mover.RegisterForClose(1, flag, nullptr); }},
        {"PollForClose", [&] { return mover.PollForClose(1, flag, nullptr); }},
        {"setRestartOffset", [&] { return mover.setRestartOffset(1, 0, nullptr); }},
        {"SetDmAsAuxCopyWriter", [&] { return mover.SetDmAsAuxCopyWriter(params, nullptr); }},
        {"Open", [&] { return mover.Open(op); }},
        {"Read", [&] { return mover.Read(buf, rp, true); }},
        {"OpenAux", [&] { return mover.Open(auxArgs, auxList); }},
        {"ReadForAuxCopy", [&] { return mover.ReadForAuxCopy(buf, rp, flag, false); }},
        {"ReadForAuxCopyBatch", [&] { return mover.ReadForAuxCopy(buf, 128, tag, rp, flag, false, nullptr, nullptr); }},
        {"ReadChunkForIndexFreeRestore", [&] { return mover.ReadChunkForIndexFreeRestore(buf, rp, flag, bytes); }},
        {"CloseForAuxCopy", [&] { return mover.CloseForAuxCopy(1); }},
        {"CloseAuxCopyWriter", [&] { return mover.CloseAuxCopyWriter(1); }},
    };
    for (const auto& entry : sticky) {
        SCOPED_TRACE(entry.first);
        // Set anew for each entry, so that no entry depends on what the one before did to the flag
        // or the number.
        Fail(993);
        vh::test::ClearCapturedLog();
        // Causes pile up on the site across the loop. Comparing with the count from before the
        // call shows that each entry adds exactly one.
        const size_t before = site->PendingCauses(0).size();
        EXPECT_EQ(-1, entry.second());
        EXPECT_TRUE(LogContains("has already encountered an error. Failing this current thread also"));
        // Init puts its own name into the message, so it gets a stricter check than the other
        // entry points.
        if (std::string(entry.first) == "Init") {
            EXPECT_TRUE(LogContains("Failing this current thread also in Init."));
        }
        auto causes = site->PendingCauses(0);
        ASSERT_EQ(before + 1, causes.size());
        // The reason sent to the job manager is derived from the kept error number, here 993, and
        // not from the call that was refused.
        EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(993), causes.back().code);
        EXPECT_EQ(300, causes.back().type);
        EXPECT_EQ(993, mover.getErrorCode()) << "the kept error stays";
        EXPECT_FALSE(mover.IsValid());
    }
}

TEST_F(DataMoverBaseProtocol, StickyErrorWithoutErrorNumberFailsWithoutReport) {
    // The flag is set but the number is 0. The call must still fail, yet there is no reason to
    // derive from the number, so the job manager hears nothing.
    Fail(0);
    bool flag = false;
    EXPECT_EQ(-1, mover.RegisterForClose(1, flag, nullptr));
    EXPECT_TRUE(site->PendingCauses(0).empty());
}

TEST_F(DataMoverBaseProtocol, ExemptEntryPointsDoNotTestTheStickyError) {
    int size = 0, time = 0, count = 0;
    InlineAuxCopyInfo infos[2];
    // These calls do clean-up, bookkeeping or queries that are still needed after a failure. Most
    // results are ignored: what counts is that no kept-error message and no pending cause appear.
    // Destroy stands last because it tears down the mover that the other entries share.
    const std::vector<std::pair<const char*, std::function<void()>>> exempt = {
        {"Close", [&] { mover.Close(1, nullptr); }},
        {"CommitData", [&] { mover.CommitData(1, nullptr); }},
        {"GetSizeAndTimeUpdationValues", [&] { mover.GetSizeAndTimeUpdationValues(1, size, time, nullptr); }},
        {"GetInLineAuxCopyInfoList", [&] { mover.GetInLineAuxCopyInfoList(kJobId, 0, infos, 2, count, nullptr); }},
        {"removeAllArchFilesMap", [&] { mover.removeAllArchFilesMap(); }},
        {"SISiloSrcVolChunkSwitch", [&] { mover.SISiloSrcVolChunkSwitch(1, 1, 1); }},
        {"HandleEverOpenArchFileSize", [&] { mover.HandleEverOpenArchFileSize(1, 0, 0); }},
        {"SetMetaDataString", [&] { mover.SetMetaDataString({"a"}); }},
        {"ReleaseVolume", [&] { mover.ReleaseVolume(false); }},
        {"Destroy", [&] { EXPECT_EQ(0, mover.Destroy(nullptr)); }},
    };
    for (const auto& entry : exempt) {
        SCOPED_TRACE(entry.first);
        Fail(993);
        vh::test::ClearCapturedLog();
        entry.second();
        EXPECT_FALSE(LogContains("has already encountered an error"));
        EXPECT_TRUE(site->PendingCauses(0).empty());
    }
}

TEST_F(DataMoverBaseProtocol, ClearingTheFlagLetsEntryPointsRunAgain) {
    Fail(993);
    bool flag = false;
    EXPECT_EQ(-1, mover.RegisterForClose(1, flag, nullptr));
    EXPECT_FALSE(mover.IsValid());
    mover.resetErrorOccuredFlag();
    EXPECT_TRUE(mover.IsValid());
    vh::test::ClearCapturedLog();
    // The result isn't checked, because archive file 1 is unknown to this mover and the call may
    // fail for that reason. It only matters that the kept error no longer stops it.
    mover.RegisterForClose(1, flag, nullptr);
    EXPECT_FALSE(LogContains("has already encountered an error"));
    Fail(993);
    // A second way to clear the flag, with the same effect on IsValid.
    mover.ResetInternalError();
    EXPECT_TRUE(mover.IsValid());
}

TEST_F(DataMoverBaseProtocol, SeekWithoutMediaKeepsTheErrorAndFails) {
    Fail(993);
    // Seek fails here without a pending cause, unlike the entry points in the sticky table, which
    // report the kept error again.
    EXPECT_EQ(-1, mover.Seek(0, false));
    EXPECT_FALSE(mover.IsValid());
    EXPECT_TRUE(site->PendingCauses(0).empty());
}

TEST_F(DataMoverBaseProtocol, MonitorTeardownInvalidatesAndReportsTheReason) {
    // The argument is already an event code and is recorded as given, with no mapping from an
    // error number. The call answers 0 because the teardown worked, even though the mover is
    // unusable afterwards.
    EXPECT_EQ(0, mover.InvalidDataWriterAndReleaseMediaResource(0x28000038));
    EXPECT_FALSE(mover.IsValid());
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x28000038, causes[0].code);
    EXPECT_TRUE(LogContains("Going to delete the media object and set the status to error occurred in DataWriter."));
}

// ---------------------------------------------------------------------------------
// Init

// The writers of the Init and Create tests find no volume to write to: every volume of
// the group is full, and a refused mount is given up at once (no retry waits).
static void NoMediaToWrite(vh::site::Site& site, vh::test::TempSite& temp) {
    // Has to run before the mover's Init, which tries to mount for writers and reads the retry
    // setting.
    for (const vh::site::VolumeRecord& v : site.Volumes()) site.SetVolumeFull(v.id, true);
    temp.SetNumber("Varnhold", "DataMoverMaxMountRetryValue", 0);
}

class DataMoverBaseInit : public MoverSiteTest {
protected:
    void SetUp() override {
        // Creates the site and the temporary settings that the next line dereferences.
        MoverSiteTest::SetUp();
        NoMediaToWrite(*site, *temp);
    }
};

TEST_F(DataMoverBaseInit, ReadModeSetsUpClientsAndMountsNothing) {
    TestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    // A reader goes straight to DM_NETWORK with its clients and buffers ready; the reservation
    // list and the volume id further down show that no media was touched on the way.
    EXPECT_EQ(DM_NETWORK, mover.m_eState);
    EXPECT_EQ(DM_MODE_READ, mover.m_eMode);
    EXPECT_TRUE(mover.IsValid());
    EXPECT_TRUE(mover.IsInitialized());
    EXPECT_NE(nullptr, mover.m_pMessageInstance);
    EXPECT_NE(nullptr, mover.m_tlmmReserveMount);
    EXPECT_NE(nullptr, mover.m_pArchiveManager);
    EXPECT_NE(nullptr, mover.m_pJobClient);
    EXPECT_NE(nullptr, mover.m_bkpJobClient);
    EXPECT_NE(nullptr, mover.m_pSeekBuffer);
    EXPECT_NE(nullptr, mover.m_pReadDiscardBuffer);
    EXPECT_EQ(kJobId, mover.m_jobContext.jobId);
    EXPECT_EQ(7, mover.m_jobContext.RCID);
    EXPECT_EQ(kJobId, mover.m_llMountJobId);
    EXPECT_EQ(5, mover.m_vOpCounters.size());
    EXPECT_TRUE(site->Reservations().empty()) << "a reader mounts nothing at Init";
    EXPECT_EQ(0, mover.m_nVolumeId);
    EXPECT_TRUE(LogContains("ChunkResponseCaching [Enabled]. DMEnableDirectSeek[true]."));
    EXPECT_EQ(0, mover.Destroy(nullptr));
    // Destroy sets the client pointers to null as well as freeing them, which lets a second
    // Destroy or the destructor find nothing to do.
    EXPECT_EQ(nullptr, mover.m_tlmmReserveMount);
    EXPECT_EQ(nullptr, mover.m_pJobClient);
}

TEST_F(DataMoverBaseInit, RepeatedReadInitKeepsOneSetOfBuffers) {
    TestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    // A reader doesn't refuse a second Init or treat it as an error, and the seek buffer is still
    // there afterwards.
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_NE(nullptr, mover.m_pSeekBuffer);
}

TEST_F(DataMoverBaseInit, ReadModeSettingsOfTheChunkResponseCacheAndDirectSeek) {
    // This setting works the other way round from its neighbours: 1 switches the cache off. Direct
    // seek below is switched off with 0.
    temp->SetNumber("Varnhold", "DISABLE_CHUNK_RESP_CACHE", 1);
    temp->SetNumber("Varnhold", "CHUNK_RESP_CACHE_SIZE", 4);
    temp->SetNumber("Varnhold", "DMEnableDirectSeek", 0);
    TestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_FALSE(mover.m_bChunkRespCacheEnabled);
    EXPECT_EQ(4, mover.m_nChunkRespCacheSize);
    EXPECT_FALSE(mover.m_bDirectSeek);
    EXPECT_TRUE(LogContains("ChunkResponseCaching [Disabled]. DMEnableDirectSeek[false]."));
}

TEST_F(DataMoverBaseInit, WriteModeWithoutMediaToWriteAnswers5002AfterSetUp) {
    temp->SetNumber("Varnhold", "maxAFsPerChunkDuringWrites", 7);
    TestMover mover;
    // Init builds the clients and reads the settings before it looks for media. A failed mount
    // therefore leaves a mover that is invalid and still in DM_INITIALIZING but holds its clients,
    // and Destroy must be able to clean up from there.
    EXPECT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
    EXPECT_FALSE(mover.IsValid());
    EXPECT_EQ(DM_INITIALIZING, mover.m_eState);
    EXPECT_NE(nullptr, mover.m_tlmmReserveMount);
    EXPECT_NE(nullptr, mover.m_pArchiveManager);
    EXPECT_EQ(7, mover.m_nMaxAFsPerChunk);
    EXPECT_TRUE(LogContains("Failed to get a media to write the backup data "));
    EXPECT_EQ(0, mover.Destroy(nullptr));
}

TEST_F(DataMoverBaseInit, WriteModeWithoutMediaGroupFailsSetUp) {
    TestMover mover;
    DMInitParams p = Params(true);
    // Only writers are tried with group 0 here. The check fails before the job client exists, so
    // the reason can't reach the job manager.
    p.mediaGroupId = 0;
    EXPECT_EQ(DM_RESULT_SETUP_FAILED, mover.Init(p, nullptr));
    EXPECT_EQ(DM_ERR_INVALID_MEDIA_GROUP, mover.getErrorCode());
    EXPECT_STREQ("**ERROR** Invalid Media group Id received.", mover.getErrorString());
    EXPECT_FALSE(mover.IsValid());
    // No job client yet: the reason is logged, not recorded.
    EXPECT_TRUE(LogContains("The jobclient object is not initialized "));
    // The next Init of the failed mover fails at once.
    EXPECT_EQ(-1, mover.Init(Params(true), nullptr));
}

TEST_F(DataMoverBaseInit, MultiplexedJobJoinsAnInitialisedWriter) {
    TestMover mover;
    // Fails for lack of media but leaves the clients in place, which is all this test needs from
    // the first job. The next lines then set the state, the mount job and the flag that a
    // successful mount would have left.
    ASSERT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
    // As if the first job had mounted its media.
    mover.SetState(DM_NETWORK);
    mover.m_llMountJobId = kJobId;
    // Without this the second Init would be refused for the kept error and never reach the joining
    // path.
    mover.resetErrorOccuredFlag();
    TLMMreserveMount* reservation = mover.m_tlmmReserveMount;

    DMInitParams second = Params(true);
    second.jobId = 2002;
    // A copy id that differs from the first job's, so the check below can show that the joining
    // job's parameters are not taken over.
    second.copyId = 99;
    vh::test::ClearCapturedLog();
    // Answers 0 although each volume is still marked full, so joining a running writer doesn't try
    // to mount anything.
    EXPECT_EQ(0, mover.Init(second, nullptr));
    EXPECT_TRUE(LogContains("DMBase already initialized for MediaGroup = " + std::to_string(group.mediaGroupId) +
                            ". Job1001 has already mounted the media for multiplexing the new job 2002 "));
    EXPECT_EQ(group.copyId, mover.m_uCopyId) << "a joining job changes nothing";
    EXPECT_EQ(reservation, mover.m_tlmmReserveMount);
    EXPECT_EQ(DM_NETWORK, mover.m_eState);
}

TEST_F(DataMoverBaseInit, SettingsAreReadOnceForTheMover) {
    temp->SetNumber("Varnhold", "DataMoverMaxWriteRetryValue", 8);
    TestMover mover;
    ASSERT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
    EXPECT_EQ(8, mover.m_nMaxWriteRetries);
    mover.SetState(DM_NETWORK);
    mover.resetErrorOccuredFlag();
    // Changed between the two Init calls. The second one joins the running mover and must go on
    // with the 8 read by the first.
    temp->SetNumber("Varnhold", "DataMoverMaxWriteRetryValue", 9);
    ASSERT_EQ(0, mover.Init(Params(true), nullptr));
    EXPECT_EQ(8, mover.m_nMaxWriteRetries) << "a running mover does not see later changes";
}

TEST_F(DataMoverBaseInit, CrcSwitchesFromTheHostAttributes) {
    // 0x300 sets two attribute bits and appears in the log in decimal, as 768. Set together they
    // switch on CRC both on media and on the network.
    site->SetHostAttribute(kClient, 0x300);
    TestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_TRUE(mover.m_bCrc32OnMedia);
    EXPECT_TRUE(mover.m_bCrc32OnNetwork);
    EXPECT_TRUE(LogContains("CRC32 OnMedia[Enabled] OnNetwork[Enabled] slice-by-8[Not using]. Host attributes [768]"));
}

TEST_F(DataMoverBaseInit, CrcMethodIsNotNamedWhenCrcIsOff) {
    TestMover mover;
    // No host attributes are set, so CRC stays off and the log shows NA for the method, as opposed
    // to "Not using", which means that CRC is on with another method.
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_FALSE(mover.m_bCrc32OnMedia);
    EXPECT_TRUE(LogContains("OnNetwork[Disabled] slice-by-8[NA]"));
}

TEST_F(DataMoverBaseInit, AuxiliaryCopyWithoutSecondCopyStoresCrcOnMedia) {
    TestMover mover;
    DMInitParams p = Params(false);
    p.isAuxCopy = true;
    // No host attribute is set here: CRC on media is switched on by the auxiliary copy having no
    // second copy (-1), while CRC on the network stays off.
    p.secondCopyId = -1;
    ASSERT_EQ(0, mover.Init(p, nullptr));
    EXPECT_TRUE(mover.m_bCrc32OnMedia);
    EXPECT_FALSE(mover.m_bCrc32OnNetwork);
    EXPECT_EQ(DM_USER_APPLN_AUXCOPY, mover.m_eUserApplicationType);
    EXPECT_EQ(1, mover.m_nMediaQuenfieldId);
}

TEST_F(DataMoverBaseInit, DisasterRecoveryToolNeedsNoManagementServices) {
    TestMover mover;
    // Has to be set before Init, which decides by the application type which services it needs.
    mover.SetDataMoverUserApplicationType(DM_USER_APPLN_DR_TOOL);
    // For an ordinary mover this fault ends Init with error 30002, as the failure table below
    // shows. For this type Init must succeed and simply leave the management clients null.
    vh::base::SetFocusFault(true);
    const int rc = mover.Init(Params(false), nullptr);
    // Cleared before the checks, because the fault is global and would reach later tests.
    vh::base::SetFocusFault(false);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(nullptr, mover.m_tlmmReserveMount);
    EXPECT_EQ(nullptr, mover.m_bkpJobClient);
    EXPECT_EQ(DM_NETWORK, mover.m_eState);
}

// Failures of the outside clients, each ending as its error number, text and result.
struct InitFailureCase {
    const char* name;
    // Prepares one failure, either as a fault on the site or as a change to the parameters. It
    // runs before the mover is built.
    std::function<void(vh::site::Site&, DMInitParams&)> arrange;
    int result;
    int errorNumber;
    const char* text;
    int pendingReason;  // 0: not recorded (no job client yet)
};

// Doesn't fill the volumes as the other Init fixture does: the cases use read mode, which mounts
// nothing.
class DataMoverBaseInitFailures : public MoverSiteTest {};

TEST_F(DataMoverBaseInitFailures, EachClientFailureEndsAsItsErrorAndResult) {
    const InitFailureCase cases[] = {
        {"settings focus", [](vh::site::Site&, DMInitParams&) { vh::base::SetFocusFault(true); }, 5006, 30002,
         "**ERROR** Could not set focus for TLPI_Varnhold", 0},
        {"no client name", [](vh::site::Site&, DMInitParams& p) { p.varnholdClientName[0] = '\0'; }, 5006, 30003,
         "**ERROR** Could not obtain the varnholdClientName", 0},
        {"message channel", [](vh::site::Site& s, DMInitParams&) { s.SetFault("mm.MLMMessageInstance.Init", 5); },
         5006, 30005, "**ERROR** MLMMessageInstance object could not be initialized", 0},
        {"backup job client", [](vh::site::Site& s, DMInitParams&) { s.SetFault("jm.bkpInit", 1); }, -1, 104,
         "**ERROR** Could not instantiate TLBkpJobClient", 0x28000013},
    };
    for (const InitFailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        DMInitParams p = Params(false);
        c.arrange(*site, p);
        const size_t before = site->PendingCauses(kJobId).size();
        {
            // The block ends the mover's life before the faults are cleared, so its teardown also
            // runs while the fault is still active.
            TestMover mover;
            EXPECT_EQ(c.result, mover.Init(p, nullptr));
            // This fault isn't set through the site, so it is switched off here for each case; the
            // other cases don't mind the extra call.
            vh::base::SetFocusFault(false);
            EXPECT_EQ(c.errorNumber, mover.getErrorCode());
            EXPECT_STREQ(c.text, mover.getErrorString());
            EXPECT_FALSE(mover.IsValid());
            auto causes = site->PendingCauses(kJobId);
            // Only the backup job client fails late enough for the job client to exist already, so
            // only that case adds a pending cause.
            if (c.pendingReason != 0) {
                ASSERT_EQ(before + 1, causes.size());
                EXPECT_EQ(c.pendingReason, causes.back().code);
                EXPECT_EQ(200, causes.back().type);
            } else {
                EXPECT_EQ(before, causes.size());
            }
        }
        site->ClearFaults();
    }
}

TEST_F(DataMoverBaseInitFailures, MissingJobClientDoesNotStopInit) {
    site->SetFault("jm.init", 1);
    TestMover mover;
    // The job client is optional for Init, in contrast to the backup job client above: the failure
    // leaves its text and a null pointer, but the result is 0.
    EXPECT_EQ(0, mover.Init(Params(false), nullptr));
    EXPECT_EQ(nullptr, mover.m_pJobClient);
    EXPECT_STREQ("Failed to instantiate the Job Client object ", mover.getErrorString());
}

// ---------------------------------------------------------------------------------
// Create

class DataMoverBaseCreate : public MoverSiteTest {
protected:
    void SetUp() override {
        MoverSiteTest::SetUp();
        NoMediaToWrite(*site, *temp);
    }
    // A writer that has its clients but no media.
    void PrepareWriter(TestMover& mover) {
        // An ASSERT in a helper leaves only the helper, not the test that called it. If Init
        // answers something else, the test goes on with a mover that isn't prepared, and its later
        // failures follow from that.
        ASSERT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
        // Create checks the kept error and the state before anything else, so both are put right
        // by hand.
        mover.SetState(DM_NETWORK);
        mover.resetErrorOccuredFlag();
    }
    DMArchiveFileInit Afile(int id) { return Job().CreateParams(static_cast<uint32_t>(id)); }
};

TEST_F(DataMoverBaseCreate, ReachesTheArchiveManagerAndStopsWhereTheChunkNeedsMedia) {
    vh::site::ArchiveFileSpec spec;
    // The id has to match the one given to Afile below. The backup time and version are what
    // Create should fetch from this record into the caller's structure.
    spec.id = 31;
    spec.backupTime = 1700000000;
    spec.nasVersion = 4;
    spec.jobId = kJobId;
    spec.clientName = kClient;
    site->AddArchiveFile(spec);

    TestMover mover;
    PrepareWriter(mover);
    DMArchiveFileInit af = Afile(31);
    EXPECT_EQ(DM_RESULT_CREATE_FAILED, mover.Create(Params(true), af, nullptr));
    EXPECT_EQ(1700000000, af.backupTime);
    EXPECT_EQ(4, af.nasObjNameVersion);
    CDMArchFileInfo rec;
    // The entry is made before the chunk is created and stays there when that step fails for lack
    // of media.
    EXPECT_TRUE(mover.m_chunkInfo.getArchFileInfoFromMap(31, rec)) << "the archive file is recorded";
    EXPECT_EQ(DM_ERR_NO_MEDIA_OBJECT, mover.getErrorCode());
    EXPECT_STREQ("**ERROR** Media Object is Null.", mover.getErrorString());
    EXPECT_FALSE(mover.IsValid());
    EXPECT_EQ(DM_NETWORK, mover.m_eState) << "Create leaves the state as it found it";
    EXPECT_TRUE(LogContains("Trying to create archive file : afileId = 31"));
}

TEST_F(DataMoverBaseCreate, ArchiveManagerFailureIsReportedForTheJob) {
    TestMover mover;
    PrepareWriter(mover);
    // Set after PrepareWriter. The raw fault code doesn't come through to the caller, who gets
    // DM_ERR_AFILE_INFO, while the job manager gets the general reason for a failed create.
    site->SetFault("am.getAfileInfo", 0x10000004);
    DMArchiveFileInit af = Afile(32);
    EXPECT_EQ(DM_RESULT_CREATE_FAILED, mover.Create(Params(true), af, nullptr));
    EXPECT_EQ(DM_ERR_AFILE_INFO, mover.getErrorCode());
    EXPECT_STREQ("**ERROR** Failed to get Archive File Info (TLarchive::getAfileInfo failed)", mover.getErrorString());
    auto causes = site->PendingCauses(kJobId);
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(0x28000017, causes.back().code);
    EXPECT_EQ(300, causes.back().type);
    EXPECT_FALSE(mover.IsValid());
    // The answer is -1 and not DM_RESULT_CREATE_FAILED: the kept error stops the call at the
    // entry, before any create work.
    EXPECT_EQ(-1, mover.Create(Params(true), af, nullptr)) << "a failed mover refuses the next Create";
}

TEST_F(DataMoverBaseCreate, ApplicationManagerFailuresEndAsTheirErrors) {
    struct Case {
        const char* fault;
        int appType;
        int errorNumber;
        // Only the start of the text is compared, since several of the messages go on with an
        // error code or a subclient id.
        const char* textStart;
    };
    const Case cases[] = {
        {"jm.getApplicationId", 0, 30009, "Failed to initialize the Application Manager object. Error code ["},
        {"jm.getAppType", 0, 30010, "**ERROR** Failed to determine the apptype from subclient ID ["},
        {"jm.getClient", 13, 30011, "**ERROR** Failed to get client object from App Manager."},
        {"jm.getClientName", 13, 30012, "**ERROR** Failed to get client name from App Manager. Error code ["},
    };
    int afId = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new mover for each case, because a failed Create leaves the kept error that would stop
        // the next one at the entry.
        TestMover mover;
        PrepareWriter(mover);
        // Set only after PrepareWriter, so that the fault strikes in Create and can't disturb
        // Init.
        site->SetFault(c.fault, 77, 0, -1);
        DMInitParams p = Params(true);
        // With 0 the type has to be found from the subclient, which is where the getAppType fault
        // strikes. The two client cases supply 13 and get as far as the client lookup.
        p.appType = c.appType;
        DMArchiveFileInit af = Afile(++afId);
        // Blanked so that the name has to come from the application manager, which the last two
        // cases make fail.
        af.clientName[0] = '\0';
        EXPECT_EQ(DM_RESULT_CREATE_FAILED, mover.Create(p, af, nullptr));
        EXPECT_EQ(c.errorNumber, mover.getErrorCode());
        EXPECT_EQ(0u, std::string(mover.getErrorString()).find(c.textStart)) << mover.getErrorString();
        // Causes of earlier cases are still recorded for the job, so only the newest one is looked
        // at.
        auto causes = site->PendingCauses(kJobId);
        ASSERT_FALSE(causes.empty());
        EXPECT_EQ(0x28000017, causes.back().code);
        site->ClearFaults();
    }
}

TEST_F(DataMoverBaseCreate, RestoreMoverMayNotCreate) {
    TestMover mover;
    ASSERT_EQ(0, mover.Init(Params(false), nullptr));
    DMArchiveFileInit af = Afile(33);
    EXPECT_EQ(DM_RESULT_CREATE_FAILED, mover.Create(Params(false), af, nullptr));
    EXPECT_EQ(DM_ERR_CREATE_IN_READ_MODE, mover.getErrorCode());
    EXPECT_STREQ("**ERROR** Invalid Operation. A Restore should never call Create.", mover.getErrorString());
    auto causes = site->PendingCauses(kJobId);
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(0x28000015, causes.back().code);
}

TEST_F(DataMoverBaseCreate, UninitialisedWriterMayNotCreate) {
    TestMover mover;
    ASSERT_EQ(DM_RESULT_NO_MEDIA_TO_WRITE, mover.Init(Params(true), nullptr));
    // With the kept error cleared, Create gets as far as its state check. Otherwise it would
    // answer -1 at the entry and this test would show nothing about the state.
    mover.resetErrorOccuredFlag();  // still DM_INITIALIZING
    DMArchiveFileInit af = Afile(34);
    EXPECT_EQ(DM_RESULT_CREATE_FAILED, mover.Create(Params(true), af, nullptr));
    EXPECT_EQ(DM_ERR_NOT_INITIALIZED, mover.getErrorCode());
    EXPECT_STREQ("**ERROR** Invalid Operation on Non Initialized object.", mover.getErrorString());
}

TEST_F(DataMoverBaseCreate, UpdateIntervalsForTheJobManager) {
    // The 120 is the value that must come back below as the time interval.
    site->SetAppParams(0, 0, 120);
    TestMover mover;
    PrepareWriter(mover);
    // A chunk already exists: Create records the archive file and its update values.
    mover.m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CREATED);
    DMArchiveFileInit af = Afile(35);
    // Succeeds without media because the chunk counts as created already; in the first Create test
    // the missing chunk is what makes the call fail.
    ASSERT_EQ(0, mover.Create(Params(true), af, nullptr));
    int size = 0, time = 0;
    EXPECT_EQ(0, mover.GetSizeAndTimeUpdationValues(35, size, time, nullptr));
    EXPECT_EQ(100, size);
    EXPECT_EQ(120, time);
    // File 36 was never created here. The call fails but still fills both outputs, with 100 and a
    // fallback of 300, so a caller that ignores the result doesn't work with stale values.
    EXPECT_EQ(-1, mover.GetSizeAndTimeUpdationValues(36, size, time, nullptr));
    EXPECT_EQ(100, size);
    EXPECT_EQ(300, time);
}

TEST_F(DataMoverBaseCreate, AuxiliaryCopyUpdateInterval) {
    struct Case {
        int setting;
        int expected;
    };
    // The setting counts only above 300: 301 is taken as it is, while 300 and 0 both fall back to
    // 900.
    for (const Case& c : {Case{300, 900}, Case{301, 301}, Case{0, 900}}) {
        temp->SetNumber("Varnhold", "AUXJMUPDATEINTERVALSEC", static_cast<uint64_t>(c.setting));
        // A new mover for each setting, so a value read earlier can't carry over.
        TestMover mover;
        mover.m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        int size = 0, time = 0;
        // Archive file 1 is not recorded, yet the answer is 0: for an auxiliary copy the interval
        // comes from the setting and not from the file.
        EXPECT_EQ(0, mover.GetSizeAndTimeUpdationValues(1, size, time, nullptr));
        EXPECT_EQ(100, size);
        EXPECT_EQ(c.expected, time) << c.setting;
    }
}

TEST_F(DataMoverBaseCreate, QuenhostVersionComesFromTheSetting) {
    TestMover mover;
    char buf[128];
    ASSERT_EQ(0, mover.getQuenhostVersion(buf, sizeof(buf)));
    EXPECT_STREQ(vh::base::kDefaultQHVersion, buf);
    // Without the setting the version has to be asked of the job manager, and the fault on the
    // next line makes that fail too, so no source is left and the call answers -1.
    temp->Remove("Varnhold", "QHVersion");
    site->SetFault("jm.GetQHReleaseVersion", 902);
    EXPECT_EQ(-1, mover.getQuenhostVersion(buf, sizeof(buf)));
    EXPECT_STREQ("**ERROR** Failed to get the Meridel version string", mover.getErrorString());
}

TEST_F(DataMoverBaseCreate, QuenhostVersionWithoutTheSettingIsAskedOfTheManagementServer) {
    temp->Remove("Varnhold", "QHVersion");
    site->SetQuenhostVersion("11.80.1");
    TestMover mover;
    char buf[128];
    ASSERT_EQ(0, mover.getQuenhostVersion(buf, sizeof(buf)));
    EXPECT_STREQ("11.80.1", buf);
    EXPECT_TRUE(LogContains("Failed to look up QH Version String from registry. Will get it by making SIM call..."));
    EXPECT_TRUE(LogContains("Quenhost Version is 11.80.1"));
    // A buffer shorter than the version keeps a terminated prefix.
    char small[4];
    // Four bytes hold three characters and the terminator, so "11.80.1" is cut to "11." and the
    // call still succeeds.
    ASSERT_EQ(0, mover.getQuenhostVersion(small, sizeof(small)));
    EXPECT_STREQ("11.", small);
}

// ---------------------------------------------------------------------------------
// Teardown gives the reservation back

class DataMoverBaseTeardown : public MoverSiteTest {
protected:
    // A reader holding a reservation of the first volume, as after a chunk lookup.
    void Reserve(TestMover& mover) {
        // A reader reserves nothing at Init, so the reservation is made by hand below.
        ASSERT_EQ(0, mover.Init(Params(false), nullptr));
        const int volumeId = lib.volumeIds[0];
        ASSERT_NE(-1, mover.m_tlmmReserveMount->reserveMountVol(kClient, lib.drivePoolId, volumeId, 1));
        // The mover keeps its own record of the reservation beside the client's. Volume id, flag
        // and reservation id must all match what the site holds, or teardown would work from a
        // state that can't occur after a real lookup.
        mover.m_nVolumeId = volumeId;
        mover.m_bVolumeReserved = 1;
        mover.m_jobContext.reservationId = mover.m_tlmmReserveMount->getReservationId();
        ASSERT_EQ(1u, site->Reservations().size());
    }
};

TEST_F(DataMoverBaseTeardown, DestroyReleasesTheReadReservation) {
    TestMover mover;
    Reserve(mover);
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_TRUE(site->Reservations().empty());
    EXPECT_TRUE(LogContains("Releasing the volume and drive reservation on the media manager"));
    // The mover's own record is cleared together with the site's, so a later teardown doesn't
    // release the same volume again.
    EXPECT_EQ(0, mover.m_bVolumeReserved);
    EXPECT_EQ(0, mover.getReservationId());
}

TEST_F(DataMoverBaseTeardown, RefusedReleaseIsTriedTwiceAndDestroyStillSucceeds) {
    TestMover mover;
    Reserve(mover);
    // Makes both release attempts fail. Destroy gives up after the second, keeps 902 as the error
    // code, and still frees its clients and answers 0, because teardown has to finish even when
    // the media manager refuses.
    site->SetFault("mm.unmountUnreserveVol", 902, 0, -1);
    vh::test::ClearCapturedLog();
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_EQ(2u, LogCount("Failed to release the drive and volume resources due to error [902]"));
    EXPECT_EQ(902, mover.getErrorCode());
    EXPECT_EQ(nullptr, mover.m_tlmmReserveMount);
    EXPECT_EQ(nullptr, mover.m_pMessageInstance);
}

TEST_F(DataMoverBaseTeardown, StuckMediaIsNamedBeforeTheRelease) {
    TestMover mover;
    Reserve(mover);
    // The error number alone makes the media count as stuck; the error flag isn't set here.
    mover.setErrorCode(993);
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_TRUE(LogContains("DataMoverBase::MarkMediaAsStuck : Going to mark the media in the drive as stuck as the "
                            "error code is [993] "));
    EXPECT_TRUE(site->Reservations().empty());
}

TEST_F(DataMoverBaseTeardown, StuckMediaSetsTheDriveOffline) {
    TestMover mover;
    Reserve(mover);
    // Both ids are read before Destroy, since it sets the reservation client to null.
    const int driveId = mover.m_tlmmReserveMount->getDriveID();
    const int reservationId = mover.m_tlmmReserveMount->getReservationId();
    mover.setErrorCode(993);
    EXPECT_EQ(0, mover.Destroy(nullptr));
    const std::vector<vh::site::DriveOfflineRecord> requests = site->DriveOfflineRequests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(driveId, requests[0].driveId);
    EXPECT_EQ(reservationId, requests[0].reservationId);
    EXPECT_EQ(10, requests[0].reason);
    // The drive request comes before the release, which still happens.
    EXPECT_TRUE(site->Reservations().empty());
}

TEST_F(DataMoverBaseTeardown, HealthyMediaLeavesTheDriveOnline) {
    TestMover mover;
    Reserve(mover);
    // The counterpart of the stuck-media test: the same reservation without the error number must
    // not send a drive request.
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_TRUE(site->DriveOfflineRequests().empty());
}

TEST_F(DataMoverBaseTeardown, RefusedDriveOfflineStillReleasesTheReservation) {
    TestMover mover;
    Reserve(mover);
    // The refused request leaves no record on the site. It is logged, and the release that follows
    // must not depend on it.
    site->SetFault("mm.setDriveStateOffline", 902);
    mover.setErrorCode(993);
    EXPECT_EQ(0, mover.Destroy(nullptr));
    EXPECT_TRUE(site->DriveOfflineRequests().empty());
    EXPECT_TRUE(LogContains("Could not set the drive"));
    EXPECT_TRUE(site->Reservations().empty());
}

TEST_F(DataMoverBaseInit, FullTextFieldsWithoutTerminatorAreReadWithinTheirSize) {
    DMInitParams p = Params(false);
    // Fills the whole field and leaves no room for a terminator, so reading it as a plain C string
    // would run on into the next member.
    std::memset(p.jobToken, 'T', sizeof(p.jobToken));
    // A non-zero byte here makes such an overrun visible: the token would come out longer than the
    // field, and the exact comparison below would fail.
    p.closeChunkArgsFlag = true;  // the byte right after the token
    TestMover mover;
    ASSERT_EQ(0, mover.Init(p, nullptr));
    EXPECT_EQ(std::string(sizeof(p.jobToken), 'T'), mover.m_sJobToken);
}
