// The end game of archive files on the mover (register for close, commit, poll, wait,
// close) and giving volumes back (release of a reader's volume, teardown).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "DataMover2/DataMoverBase.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "tests/support/ChunkLifeFixture.h"
#include "tests/support/MoverSiteTest.h"
#include "tests/support/TestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

using vh::test::LogContains;
using vh::test::LogCount;
using vh::test::MoverSiteTest;
using vh::test::TestMedia;
using vh::test::TestMover;

namespace {

// The expected log texts below spell this id out, as in "Archive File Close [11]", so a new value
// here needs those strings changed too.
constexpr int kAf1 = 11;
constexpr int kAf2 = 12;
constexpr int64_t kMiB = 1048576;

// A mover holding the first volume of the site's disk library and a media object on it,
// with the archive files of a chunk in its records.
class CloseRelease : public MoverSiteTest {
protected:
    // The mover starts without a volume; a test picks its role with MakeWriter or MakeReader
    // before it does anything else with it.
    void SetUp() override {
        MoverSiteTest::SetUp();
        mover.reset(new TestMover());
    }
    void TearDown() override {
        // The mover gives its reservation back while the site is still there.
        mover.reset();
        MoverSiteTest::TearDown();
    }

    // A backup mover with the media group's active volume mounted and reserved.
    void MakeWriter() {
        HoldActiveVolumeForWriting(*mover);
        Hold();
    }
    // A restore mover with the first volume reserved and mounted for reading.
    void MakeReader() {
        HoldVolumeForReading(*mover, lib.volumeIds[0]);
        Hold();
    }
    // Finishes what both roles share: the drive pool comes from the reservation just made, and the
    // media object points at the mount point of the reserved volume.
    void Hold() {
        // A fatal assertion inside a helper leaves just that helper, so a failed reservation has
        // to be caught here, before m_tlmmReserveMount is dereferenced.
        ASSERT_FALSE(HasFatalFailure());
        mover->m_nDrivePoolId = mover->m_tlmmReserveMount->getDrivePoolID();
        media = new TestMedia(&mover->m_jobContext);
        media->SetPath(site->Volume(mover->m_nVolumeId).mountPoint.c_str());
        mover->m_MediaObject = media;
        // The baseline for the release tests: they start from one reservation and check whether it
        // is gone, unmounted or untouched.
        ASSERT_EQ(1u, site->Reservations().size());
    }
    void AddArchFile(int afId) { ASSERT_TRUE(mover->TrackArchiveFile(afId, kJobId)); }
    // Returns -1 when the chunk's records do not have the archive file, which the tests read as
    // "the mover has forgotten it".
    int CloseState(int afId) {
        CDMArchFileInfo record;
        if (!mover->m_chunkInfo.getArchFileInfoFromMap(afId, record)) return -1;
        return record.CloseState;
    }
    // Reads the archive manager's side from the site, not the mover's records. The two change at
    // different moments: after a commit the mover's record says closed while this is still false.
    bool ClosedAtArchiveManager(int afId) { return site->ArchiveFileCopy(afId, group.copyId).closed; }

    std::unique_ptr<TestMover> mover;
    // A release empties m_MediaObject but not this copy of the pointer, so it must not be used
    // after ReleaseVolume or Destroy.
    TestMedia* media = nullptr;  // owned by the mover
};

// ---------------------------------------------------------------------------------
// RegisterForClose

TEST_F(CloseRelease, RegisterForCloseAsksForTheCloseWhenItIsWorthIt) {
    struct Case {
        const char* what;
        int64_t writtenMiB;     // of a 1 GiB chunk
        int archiveFiles;       // in the chunk; the first registers
        bool closeImmediately;  // the media server's setting
        bool closeNow;
        const char* reason;     // the line that names why (null: none)
    };
    // With a 1024 MiB maximum the limit is 512 MiB, and the second row shows that reaching it
    // exactly is enough. The rows with 400 MiB stay below it, so there the answer depends on the
    // number of archive files or on the setting. Two archive files keep the "all have registered"
    // reason out of the other rows.
    const Case cases[] = {
        {"600 MiB written", 600, 2, false, true, "The Chunk size is at least more than half.."},
        {"exactly half written", 512, 2, false, true, "The Chunk size is at least more than half.."},
        {"400 MiB written", 400, 2, false, false, nullptr},
        {"last archive file of the chunk", 400, 1, false, true, "All the archive files have registered for close.."},
        {"close-immediately setting", 400, 2, true, true,
         "The registry key to close the chunk immediately has been enabled"},
    };
    MakeWriter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One mover serves all the rows. The record of the row before is already waiting for its
        // close and would distort the count of archive files that have registered.
        mover->m_chunkInfo.DeleteAllArchFilesFromMap();
        for (int k = 0; k < c.archiveFiles; ++k) AddArchFile(kAf1 + k);
        mover->m_chunkInfo.setMaxChunkSize(1024 * kMiB);
        mover->m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CREATED);
        // Books the row's bytes to the first archive file. The 400 MiB row that expects no close
        // also relies on sizes starting afresh: added to the 600 and 512 MiB of the rows before,
        // they would be well over half.
        mover->m_chunkInfo.incrementSize(kAf1, c.writtenMiB * kMiB, c.writtenMiB * kMiB, c.writtenMiB * kMiB, true,
                                         false);
        mover->m_bCloseChunkImmediately = c.closeImmediately;
        // The reason is expected exactly once, so lines of earlier rows must not be counted.
        vh::test::ClearCapturedLog();

        // Starts as the opposite of the expected answer, so the check fails if the call leaves the
        // flag alone.
        bool closeNow = !c.closeNow;
        EXPECT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
        EXPECT_EQ(c.closeNow, closeNow);
        EXPECT_EQ(DM_AF_CLOSE_PENDING, CloseState(kAf1));
        EXPECT_TRUE(LogContains("Registering for Archive File Close [11]"));
        if (c.reason != nullptr) {
            EXPECT_EQ(1u, LogCount(c.reason));
        }
        // Registering closes nothing.
        EXPECT_EQ(CHUNK_INFO_STATE_CREATED, mover->m_chunkInfo.getChunkInfoState());
    }
}

TEST_F(CloseRelease, SecondOfTwoArchiveFilesToRegisterAsksForTheClose) {
    MakeWriter();
    AddArchFile(kAf1);
    AddArchFile(kAf2);
    mover->m_chunkInfo.setMaxChunkSize(1024 * kMiB);
    mover->m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CREATED);
    // Nothing is written in this test, so size cannot ask for the close. The count decides: one of
    // two registered gives false, two of two gives true.
    bool closeNow = true;
    EXPECT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
    EXPECT_FALSE(closeNow);
    EXPECT_EQ(0, mover->RegisterForClose(kAf2, closeNow, nullptr));
    EXPECT_TRUE(closeNow);
}

TEST_F(CloseRelease, RegisterForCloseOfAnUnknownArchiveFileFailsWithoutHarm) {
    MakeWriter();
    AddArchFile(kAf1);
    bool closeNow = true;
    // An unknown id is the caller's mistake and not a failure of the mover: the flag is cleared
    // and error 30026 set, but the mover stays valid, the job gets no pending reason, and the
    // known archive file can still register afterwards.
    EXPECT_EQ(-1, mover->RegisterForClose(99, closeNow, nullptr));
    EXPECT_FALSE(closeNow);
    EXPECT_EQ(30026, mover->getErrorCode());
    EXPECT_TRUE(LogContains("Failed to register close for archive file id 99"));
    EXPECT_TRUE(mover->IsValid());
    EXPECT_TRUE(PendingCodes(kJobId).empty());
    EXPECT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
}

TEST_F(CloseRelease, RegisterAndPollFailAtOnceOnAFailedMover) {
    MakeWriter();
    AddArchFile(kAf1);
    mover->m_bErrorOccured = true;
    bool flag = true;
    EXPECT_EQ(-1, mover->RegisterForClose(kAf1, flag, nullptr));
    // The refusal comes before the record is touched, so the archive file is still open and not
    // waiting for a close.
    EXPECT_EQ(DM_AF_OPEN, CloseState(kAf1));
    EXPECT_EQ(-1, mover->PollForClose(kAf1, flag, nullptr));
    // This checks the poll's answer; the flag was last passed to PollForClose, and what
    // RegisterForClose left in it is not tested here.
    EXPECT_FALSE(flag);
}

// ---------------------------------------------------------------------------------
// CommitData and PollForClose

TEST_F(CloseRelease, PollReportsTheCloseOnlyAfterTheCommitAndThenForgetsTheArchiveFile) {
    MakeWriter();
    AddArchFile(kAf1);
    bool closeNow = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));

    bool closed = true;
    // A result of 0 with the flag false means "not yet", which a caller must keep apart from the
    // -1 of a real error.
    EXPECT_EQ(0, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_FALSE(closed);
    EXPECT_TRUE(LogContains("Chunk not yet closed for archive File [11]"));
    EXPECT_FALSE(ClosedAtArchiveManager(kAf1));

    // The commit closes the chunk and marks the record, but the archive manager hears of the
    // archive file's close only from the poll that follows.
    EXPECT_EQ(0, mover->CommitData(kAf1, nullptr));
    EXPECT_EQ(DM_AF_CLOSED, CloseState(kAf1));

    EXPECT_EQ(0, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(LogContains("Chunk already closed for archive File [11]"));
    EXPECT_TRUE(ClosedAtArchiveManager(kAf1));
    EXPECT_EQ(-1, CloseState(kAf1));

    // The successful poll dropped the record, so asking again is the same as asking for an unknown
    // id: -1 and 30026. A caller must stop polling once it has seen true.
    EXPECT_EQ(-1, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_FALSE(closed);
    EXPECT_EQ(30026, mover->getErrorCode());
}

TEST_F(CloseRelease, FailedArchiveFileCloseKeepsTheRecordForTheNextPoll) {
    MakeWriter();
    AddArchFile(kAf1);
    bool flag = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, flag, nullptr));
    ASSERT_EQ(0, mover->CommitData(kAf1, nullptr));

    // The last argument is the number of calls that are refused: one here, so the second poll gets
    // through.
    site->SetFault("am.closeAfile", 0x10000006, 0, 1);
    bool closed = false;
    EXPECT_NE(0, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_FALSE(ClosedAtArchiveManager(kAf1));
    // The record goes only after the archive manager has accepted the close. Dropped earlier, the
    // archive file could never be closed by a later poll.
    EXPECT_EQ(DM_AF_CLOSED, CloseState(kAf1));

    mover->m_bErrorOccured = false;  // the host resets the mover's error state
    EXPECT_EQ(0, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ClosedAtArchiveManager(kAf1));
}

TEST_F(CloseRelease, CommitReportsTheVolumeSizeExceptForAnAuxiliaryCopy) {
    MakeWriter();
    AddArchFile(kAf1);
    const int volumeId = mover->m_nVolumeId;
    ASSERT_EQ(-1, site->Volume(volumeId).volumeSizeMB);
    // The media manager is told "unknown" (-1) unless measuring is switched on: make the
    // volume's record show a value first so that the report is seen.
    TLMMvolInfo volume(volumeId, mover->m_pMessageInstance);
    std::vector<MMVolumeSize> sizes{{volumeId, 77}};
    ASSERT_EQ(0, volume.setVolumeSize(sizes));

    // The auxiliary copy has to commit first. It must leave the 77 in place, and the ordinary
    // commit then replaces it with -1; the other way round, the 77 would be gone before the
    // auxiliary copy could be checked.
    mover->m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
    EXPECT_EQ(0, mover->CommitData(kAf1, nullptr));
    EXPECT_EQ(77, site->Volume(volumeId).volumeSizeMB);

    mover->m_eUserApplicationType = DM_USER_APPLN_DEFAULT;
    EXPECT_EQ(0, mover->CommitData(kAf1, nullptr));
    EXPECT_EQ(-1, site->Volume(volumeId).volumeSizeMB);
}

TEST_F(CloseRelease, RefusedVolumeSizeIsOnlyLogged) {
    MakeWriter();
    AddArchFile(kAf1);
    // Two refusals, because the size is reported twice: CommitData uses up the first and Close the
    // second. Each logs its own wording, and neither lets the refusal change its result.
    site->SetFault("mm.setVolumeSize", 979, 0, 2);
    EXPECT_EQ(0, mover->CommitData(kAf1, nullptr));
    EXPECT_TRUE(LogContains("Failed to update volume size for Volume[" + std::to_string(mover->m_nVolumeId) + "]"));
    EXPECT_EQ(0, mover->Close(kAf1, nullptr));
    EXPECT_TRUE(LogContains("Failed to update volumesize for vid [" + std::to_string(mover->m_nVolumeId) + "]"));
    EXPECT_TRUE(mover->IsValid());
}

// ---------------------------------------------------------------------------------
// WaitForClose

TEST_F(CloseRelease, WaitForCloseNeedsARegisteredArchiveFileAndTimesOutOnTheClock) {
    MakeWriter();
    AddArchFile(kAf1);
    // With no archive file registered there is no close to wait for, so the call fails instead of
    // running into its timeout.
    EXPECT_EQ(-1, mover->WaitForClose(100, nullptr));

    bool flag = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, flag, nullptr));
    vh::clk::SetScale(0);
    const int64_t before = vh::clk::NowMs();
    // The three results of the wait are told apart in these tests: 1 for a timeout, 0 for a close
    // that was seen, -1 for a wait that was not possible.
    EXPECT_EQ(1, mover->WaitForClose(100, nullptr));
    EXPECT_GE(vh::clk::NowMs() - before, 100);
    // The checks since SetScale are EXPECTs, which do not leave the test, so the clock is put back
    // for later tests even when one of them fails.
    vh::clk::Reset();
}

TEST_F(CloseRelease, WaitForCloseWakesWhenAnotherThreadClosesTheChunk) {
    MakeWriter();
    AddArchFile(kAf1);
    bool flag = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, flag, nullptr));

    // The waiter holds no lock of the mover, so the closing thread gets in while it waits.
    std::future<int> waiter =
        std::async(std::launch::async, [&] { return mover->WaitForClose(60 * 1000, nullptr); });
    // The chunk-close event is a pulse: close until the waiter has seen one.
    while (waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        mover->m_chunkInfo.CloseChunkInfo();
        std::this_thread::yield();
    }
    // The loop also ends if the waiter gives up after its 60 seconds, so a lost wake-up does not
    // hang the test but shows here as 1 instead of 0.
    EXPECT_EQ(0, waiter.get());
}

// ---------------------------------------------------------------------------------
// Close

TEST_F(CloseRelease, CloseOfAnArchiveFileWhoseChunkIsClosedOnlyClosesTheArchiveFile) {
    MakeWriter();
    AddArchFile(kAf1);
    AddArchFile(kAf2);
    bool flag = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, flag, nullptr));
    ASSERT_EQ(0, mover->RegisterForClose(kAf2, flag, nullptr));
    // Committing for one archive file closes the chunk they share, so the other one's record is
    // marked closed as well, before its own Close is called.
    ASSERT_EQ(0, mover->CommitData(kAf2, nullptr));
    ASSERT_EQ(DM_AF_CLOSED, CloseState(kAf1));

    vh::test::ClearCapturedLog();
    EXPECT_EQ(0, mover->Close(kAf1, nullptr));
    EXPECT_TRUE(LogContains("Chunk already closed for archive File [11]"));
    // The absence of this line shows that Close took the short way and did not close the chunk a
    // second time.
    EXPECT_FALSE(LogContains("Going to close chunk for archive File"));
    EXPECT_TRUE(ClosedAtArchiveManager(kAf1));
    EXPECT_EQ(-1, CloseState(kAf1));
    // The other archive file is left for its own close.
    EXPECT_FALSE(ClosedAtArchiveManager(kAf2));
    EXPECT_EQ(DM_AF_CLOSED, CloseState(kAf2));
}

TEST_F(CloseRelease, CloseOfAnOpenArchiveFileClosesItsChunkForEveryArchiveFile) {
    MakeWriter();
    AddArchFile(kAf1);
    AddArchFile(kAf2);
    bool flag = false;
    // Only the second archive file registers. The first is still open when Close is called, so
    // Close has to close the chunk itself.
    ASSERT_EQ(0, mover->RegisterForClose(kAf2, flag, nullptr));

    EXPECT_EQ(0, mover->Close(kAf1, nullptr));
    // The size in the line is 0 because no data was written in this test; the blank before the
    // bracket is part of the text.
    EXPECT_TRUE(LogContains("Going to close chunk for archive File [11] The current size of the chunk is [0 ]"));
    EXPECT_TRUE(ClosedAtArchiveManager(kAf1));
    EXPECT_EQ(-1, CloseState(kAf1));
    // The one that was waiting for the close finds it at its next poll.
    EXPECT_EQ(DM_AF_CLOSED, CloseState(kAf2));
    bool closed = false;
    EXPECT_EQ(0, mover->PollForClose(kAf2, closed, nullptr));
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ClosedAtArchiveManager(kAf2));
    EXPECT_EQ(0, mover->m_chunkInfo.getArchFileInfoMapSize());
}

TEST_F(CloseRelease, CloseFailuresAreReturnedAndKeepTheRecord) {
    MakeWriter();
    AddArchFile(kAf1);

    EXPECT_EQ(-1, mover->Close(99, nullptr));
    EXPECT_EQ(30026, mover->getErrorCode());
    EXPECT_TRUE(LogContains("Failed to get Archive file info for Id = 99 from Chunk Map."));
    EXPECT_TRUE(mover->IsValid());

    site->SetFault("am.closeAfile", 0x10000006, 0, 1);
    EXPECT_NE(0, mover->Close(kAf1, nullptr));
    // The record must survive so that the close can be tried again. The exact state it is left in
    // is not fixed here, just that it is still there.
    EXPECT_NE(-1, CloseState(kAf1));
    EXPECT_FALSE(ClosedAtArchiveManager(kAf1));
}

TEST_F(CloseRelease, CloseInWriteModeReportsTheVolumeSize) {
    MakeWriter();
    AddArchFile(kAf1);
    const int volumeId = mover->m_nVolumeId;
    TLMMvolInfo volume(volumeId, mover->m_pMessageInstance);
    // The 77 only serves as a mark: the record starts at -1, so without it a report of -1 could
    // not be told from no report.
    std::vector<MMVolumeSize> sizes{{volumeId, 77}};
    ASSERT_EQ(0, volume.setVolumeSize(sizes));
    EXPECT_EQ(0, mover->Close(kAf1, nullptr));
    // Measuring is off by default: the media manager hears "unknown".
    EXPECT_EQ(-1, site->Volume(volumeId).volumeSizeMB);
}

TEST_F(CloseRelease, CloseInReadModeResurrectsAFailedMover) {
    MakeReader();
    AddArchFile(kAf1);
    // Registering and polling fail at once on a writer in this state. Close on a reader goes
    // through and clears the error, so the mover can be used again.
    mover->m_bErrorOccured = true;
    EXPECT_EQ(0, mover->Close(kAf1, nullptr));
    EXPECT_TRUE(mover->IsValid());
    EXPECT_TRUE(LogContains("Resurrecting the Datamover for MediaGroupId = "));
    EXPECT_EQ(-1, CloseState(kAf1));
    // A reader does not close archive files at the archive manager.
    EXPECT_FALSE(ClosedAtArchiveManager(kAf1));
}

TEST_F(CloseRelease, CloseIsTimedByItsCounter) {
    MakeWriter();
    AddArchFile(kAf1);
    EXPECT_EQ(0, mover->Close(kAf1, nullptr));
    ASSERT_GT(mover->m_vOpCounters.size(), 2u);
    // Index 2 is the counter that Close samples. The order of m_vOpCounters therefore matters to
    // this test.
    EXPECT_EQ(1u, mover->m_vOpCounters[2]->Samples());
    // The record is gone after the first Close, so this one fails, yet it still adds a sample:
    // failed calls are timed too.
    EXPECT_EQ(-1, mover->Close(kAf1, nullptr));
    EXPECT_EQ(2u, mover->m_vOpCounters[2]->Samples());
}

// ---------------------------------------------------------------------------------
// ReleaseVolume and the reader's release between volumes

TEST_F(CloseRelease, ReleaseVolumeWithoutMediaObjectTellsTheMediaManagerNothing) {
    MakeReader();
    delete mover->m_MediaObject;
    // The mover owns the media object, so the pointer must be cleared after the delete or the
    // mover would be left with a dangling one.
    mover->m_MediaObject = nullptr;
    // The call gives up before it reaches the media manager: the reservation stays mounted and the
    // mover still counts its volume as reserved.
    EXPECT_EQ(-1, mover->ReleaseVolume(false));
    ASSERT_EQ(1u, site->Reservations().size());
    EXPECT_TRUE(site->Reservations()[0].mounted);
    EXPECT_EQ(1, mover->m_bVolumeReserved);
}

TEST_F(CloseRelease, ReleaseVolumeGivesTheVolumeAndDriveBackEvenOnAFailedMover) {
    MakeReader();
    mover->m_bErrorOccured = true;
    EXPECT_EQ(0, mover->ReleaseVolume(false));
    EXPECT_TRUE(site->Reservations().empty());
    EXPECT_EQ(nullptr, mover->m_MediaObject);
    EXPECT_EQ(0, mover->m_bVolumeReserved);
    EXPECT_EQ(0, mover->m_nVolumeId);
    EXPECT_EQ(0, mover->getReservationId());
    EXPECT_TRUE(LogContains("Deleting the mediaobject "));
    // The id comes from the library because the mover's own m_nVolumeId is already 0 after the
    // release.
    EXPECT_TRUE(LogContains("Releasing the volume [" + std::to_string(lib.volumeIds[0]) + ", and drive in drivepool"));
}

TEST_F(CloseRelease, RefusedReleaseKeepsTheVolumeAndTakesTheMediaManagersError) {
    MakeReader();
    // Saved before the call, since a release that succeeds sets m_nVolumeId to 0; comparing with
    // the saved value shows that a refused one does not.
    const int volumeId = mover->m_nVolumeId;
    site->SetFault("mm.unmountUnreserveVol", 902, 0, 1);
    EXPECT_EQ(-1, mover->ReleaseVolume(false));
    EXPECT_EQ(902, mover->getErrorCode());
    EXPECT_EQ(1, mover->m_bVolumeReserved);
    EXPECT_EQ(volumeId, mover->m_nVolumeId);
    EXPECT_TRUE(LogContains("Failed to unreserve the volume [" + std::to_string(volumeId) + "]"));
    EXPECT_EQ(1u, site->Reservations().size());
}

TEST_F(CloseRelease, ReaderClosesItsArchiveFileAndGivesItsVolumeBack) {
    MakeReader();
    AddArchFile(kAf1);
    // This member tells the mover which archive file to close before it gives the volume back.
    mover->m_nOpenArchFileId = kAf1;
    EXPECT_EQ(0, mover->CloseCurrentDataReaderAndReleaseVolume(false));
    EXPECT_EQ(-1, CloseState(kAf1));
    EXPECT_TRUE(site->Reservations().empty());
    EXPECT_EQ(0, mover->m_bVolumeReserved);
}

TEST_F(CloseRelease, ReaderKeepsItsVolumeWhenItsArchiveFileCannotBeClosed) {
    MakeReader();
    mover->m_nOpenArchFileId = kAf1;  // not in the chunk's records
    // The order is close first, then release: when the close fails, the release is not tried, and
    // both the reservation and the media object stay.
    EXPECT_EQ(-1, mover->CloseCurrentDataReaderAndReleaseVolume(false));
    EXPECT_TRUE(LogContains("Failed to close the archive file while trying to release only the volume"));
    EXPECT_EQ(1u, site->Reservations().size());
    EXPECT_NE(nullptr, mover->m_MediaObject);
}

TEST_F(CloseRelease, ReaderReportsARefusedVolumeRelease) {
    MakeReader();
    AddArchFile(kAf1);
    mover->m_nOpenArchFileId = kAf1;
    site->SetFault("mm.unmountUnreserveVol", 902, 0, 1);
    // Here the close of the archive file succeeds and the refusal of the volume alone turns the
    // result into -1.
    EXPECT_EQ(-1, mover->CloseCurrentDataReaderAndReleaseVolume(false));
    EXPECT_TRUE(LogContains("Failed to release the volume reservation"));
}

// ---------------------------------------------------------------------------------
// Teardown after the end game

TEST_F(CloseRelease, BackupEndGameThenDestroyLeavesNothingMountedOrHeld) {
    MakeWriter();
    AddArchFile(kAf1);
    AddArchFile(kAf2);
    // Both ids are taken now because Destroy resets the mover's own, and they are needed
    // afterwards for the log line and the reservation check.
    const int volumeId = mover->m_nVolumeId;
    const int reservationId = mover->getReservationId();

    bool closeNow = true;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
    EXPECT_FALSE(closeNow);
    ASSERT_EQ(0, mover->RegisterForClose(kAf2, closeNow, nullptr));
    EXPECT_TRUE(closeNow);
    // One commit is enough for both archive files, as they share the chunk; each is then closed by
    // its own poll.
    ASSERT_EQ(0, mover->CommitData(kAf2, nullptr));
    for (int af : {kAf1, kAf2}) {
        bool closed = false;
        EXPECT_EQ(0, mover->PollForClose(af, closed, nullptr));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(ClosedAtArchiveManager(af));
    }
    EXPECT_EQ(0, mover->m_chunkInfo.getArchFileInfoMapSize());

    EXPECT_EQ(0, mover->Destroy(nullptr));
    EXPECT_TRUE(LogContains("UnReserving the backup volume " + std::to_string(volumeId)));
    EXPECT_EQ(nullptr, mover->m_MediaObject);
    EXPECT_EQ(nullptr, mover->m_tlmmReserveMount);
    EXPECT_EQ(0, mover->m_bVolumeReserved);
    EXPECT_EQ(0, mover->getReservationId());
    // The backup volume is unmounted; what the media manager keeps of the job's
    // reservation is no longer mounted for this mover.
    for (const vh::site::ReservationRecord& r : site->Reservations()) {
        EXPECT_EQ(reservationId, r.id);
        EXPECT_FALSE(r.mounted);
    }
}

TEST_F(CloseRelease, RestoreEndGameThenDestroyLeavesNoReservation) {
    MakeReader();
    AddArchFile(kAf1);
    ASSERT_EQ(0, mover->Close(kAf1, nullptr));
    ASSERT_EQ(0, mover->ReleaseVolume(false));
    EXPECT_EQ(0, mover->Destroy(nullptr));
    EXPECT_TRUE(site->Reservations().empty());
    // ReleaseVolume has already given the reservation back, so Destroy finds nothing to release
    // and must not try a second time.
    EXPECT_TRUE(LogContains("Nothing to be released as no read reservation was done "));
}

TEST_F(CloseRelease, DestroyOfAReaderStillHoldingItsVolumeReleasesIt) {
    MakeReader();
    EXPECT_EQ(0, mover->Destroy(nullptr));
    EXPECT_TRUE(site->Reservations().empty());
}

TEST_F(CloseRelease, ReaderOfAJobOfType53KeepsItsReservationAtTeardown) {
    vh::site::JobSpec job;
    job.jobId = kJobId + 1;
    // The type is what makes the release skip the media manager. It belongs to a job of its own,
    // so the fixture's usual job is left as it is.
    job.opType = 53;
    job.client = kClient;
    site->AddJob(job);
    MakeReader();
    // The volume was reserved under the usual job; switching the mover to the new one afterwards
    // makes the release see type 53.
    mover->m_jobContext.jobId = kJobId + 1;
    mover->m_nMediaQuenfieldId = 0;
    EXPECT_EQ(0, mover->ReleaseReservation());
    EXPECT_TRUE(LogContains("Not Releasing the volume and drive reservation on the media manager as NAS CI Job is "
                            "using FsRestoreHead!"));
    // The two sides part here on purpose: the media manager keeps the reservation, while the mover
    // drops its id and flag and so no longer counts it as its own.
    EXPECT_EQ(1u, site->Reservations().size());
    EXPECT_EQ(0, mover->getReservationId());
    EXPECT_EQ(0, mover->m_bVolumeReserved);
}

TEST_F(CloseRelease, ReleaseReservationRefusedTwiceReturnsTheMediaManagersResultWithAFreshChannel) {
    MakeReader();
    // The first channel is marked so that its replacement can be told apart even when the
    // allocator hands the new one the same address.
    mover->m_pMessageInstance->setContextId(-77);
    // ReleaseReservation tries twice within one call, so two refusals are needed to make it fail;
    // the failure line is accordingly logged twice.
    site->SetFault("mm.unmountUnreserveVol", 902, 0, 2);
    EXPECT_EQ(-1, mover->ReleaseReservation());
    EXPECT_EQ(902, mover->getErrorCode());
    EXPECT_EQ(1, mover->m_bVolumeReserved);
    ASSERT_NE(nullptr, mover->m_pMessageInstance);
    EXPECT_NE(-77, mover->m_pMessageInstance->getContextId());
    EXPECT_TRUE(mover->m_pMessageInstance->isInitialized());
    // The reservation object has its own pointer to the channel. It must follow the replacement,
    // or the next release would go out on the old one.
    EXPECT_EQ(mover->m_pMessageInstance, mover->m_tlmmReserveMount->getMLMMsgInstance());
    EXPECT_EQ(2u, LogCount("Failed to release the drive and volume resources due to error [902]"));

    // The next release goes through on the fresh channel.
    EXPECT_EQ(0, mover->ReleaseReservation());
    EXPECT_TRUE(site->Reservations().empty());
}

TEST_F(CloseRelease, ReleaseReservationRefusedOnceSucceedsOnTheSecondAttempt) {
    MakeWriter();
    // A writer's release goes through the unmount call, a reader's through the one that also gives
    // up the reservation. A fault set for the wrong one would never be hit.
    site->SetFault("mm.unmountVol", 902, 0, 1);
    EXPECT_EQ(0, mover->ReleaseReservation());
    EXPECT_EQ(1u, LogCount("Failed to release the drive and volume resources due to error [902]"));
    EXPECT_EQ(0, mover->m_bVolumeReserved);
    // For a writer the reservation record stays at the media manager and is merely unmounted,
    // unlike a reader's, which disappears.
    ASSERT_EQ(1u, site->Reservations().size());
    EXPECT_FALSE(site->Reservations()[0].mounted);
}

// ---------------------------------------------------------------------------------
// The end game over a chunk really written: the commit reaches the archive manager

class WrittenChunkEndGame : public vh::test::ChunkLifeTest {
protected:
    // Creates the archive file through the mover (its first chunk starts on the media).
    void Start(int afId) {
        ASSERT_EQ(0, CreateThroughMover(afId));
    }
    vh::site::ArchiveFileCopyRecord AtArchiveManager(int afId) {
        return site->ArchiveFileCopy(afId, group.copyId);
    }
};

TEST_F(WrittenChunkEndGame, MultiplexedArchiveFilesAreCommittedWithTheChunkAndClosedAtThePoll) {
    Start(kAf1);
    Start(kAf2);
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    vh::test::StreamBuilder tags(kAf1);
    // One buffer carries both archive files: 2000 bytes for the first, then a switch and 500 bytes
    // for the second, so the sizes checked below also prove that bytes are booked to the right
    // one.
    tags.Data(2000, 1).ArchiveFile(kAf2).Data(500, 2);
    WriteTags(tags);

    bool closeNow = true;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
    EXPECT_FALSE(closeNow) << "the other archive file is still writing";
    bool closed = true;
    ASSERT_EQ(0, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_FALSE(closed);
    ASSERT_EQ(0, mover->RegisterForClose(kAf2, closeNow, nullptr));
    EXPECT_TRUE(closeNow);

    ASSERT_EQ(0, mover->CommitData(kAf2, nullptr));
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site->Chunk(chunkId, chunk));
    EXPECT_EQ(2, chunk.phase) << "committed at the archive manager";
    EXPECT_FALSE(AtArchiveManager(kAf1).closed) << "closed only when its job asks";

    for (int af : {kAf1, kAf2}) {
        ASSERT_EQ(0, mover->PollForClose(af, closed, nullptr));
        EXPECT_TRUE(closed);
        EXPECT_TRUE(AtArchiveManager(af).closed);
    }
    // One data tag each, counted with its 96-byte header: 2000 + 96 = 2096 here and 500 + 96 = 596
    // for the other.
    EXPECT_EQ(2000 + 96, AtArchiveManager(kAf1).totPhysical);
    EXPECT_EQ(500 + 96, AtArchiveManager(kAf2).totPhysical);
    EXPECT_EQ(0, mover->m_chunkInfo.getArchFileInfoMapSize());
}

TEST_F(WrittenChunkEndGame, CloseCommitsTheChunkAndClosesTheArchiveFileInOneCall) {
    Start(kAf1);
    const int64_t chunkId = mover->m_chunkInfo.getChunkId();
    vh::test::StreamBuilder tags(kAf1);
    tags.Data(3000, 1);
    WriteTags(tags);

    // No RegisterForClose comes before this: Close on an open archive file commits the chunk and
    // closes the archive file at the archive manager by itself.
    ASSERT_EQ(0, mover->Close(kAf1, nullptr));
    vh::site::ChunkRecord chunk;
    ASSERT_TRUE(site->Chunk(chunkId, chunk));
    EXPECT_EQ(2, chunk.phase);
    // The chunk holds one archive file, so both have the same size: 3000 + 96 = 3096.
    EXPECT_EQ(3000 + 96, chunk.physicalSize);
    EXPECT_TRUE(AtArchiveManager(kAf1).closed);
    EXPECT_EQ(3000 + 96, AtArchiveManager(kAf1).totPhysical);
    EXPECT_EQ(-1, mover->Close(kAf1, nullptr)) << "the archive file is gone from the chunk";
}

TEST_F(WrittenChunkEndGame, FailedCommitLeavesTheArchiveFileOpenAtTheArchiveManager) {
    Start(kAf1);
    vh::test::StreamBuilder tags(kAf1);
    tags.Data(1000, 1);
    WriteTags(tags);
    bool closeNow = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
    site->SetFault("am.closeChunk", 0x10000006, 0, 1);
    EXPECT_EQ(-1, mover->CommitData(kAf1, nullptr));
    // A refused commit, unlike an unknown id, puts the whole mover into its failed state, which is
    // why the poll below returns -1 and not "not yet".
    EXPECT_FALSE(mover->IsValid());
    bool closed = true;
    EXPECT_EQ(-1, mover->PollForClose(kAf1, closed, nullptr));
    EXPECT_FALSE(closed);
    EXPECT_FALSE(AtArchiveManager(kAf1).closed);
}

TEST_F(WrittenChunkEndGame, WaiterWakesWhenAnotherThreadCommitsTheChunk) {
    Start(kAf1);
    bool closeNow = false;
    ASSERT_EQ(0, mover->RegisterForClose(kAf1, closeNow, nullptr));
    std::atomic<bool> waiting(false);
    std::future<int> waiter = std::async(std::launch::async, [&] {
        // Set just before the wait begins, so it proves that the thread runs but not that it is
        // already waiting; the loop below covers that gap.
        waiting = true;
        return mover->WaitForClose(60 * 1000, nullptr);
    });
    while (!waiting) std::this_thread::yield();
    // A chunk close pulses the event; a waiter that was not yet waiting misses that
    // pulse, so empty chunks are closed until it has seen one.
    while (waiter.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // The first round commits the chunk that Start created. After that the chunk is no longer
        // in the created state, so later rounds need a new one before they can commit again.
        if (mover->m_chunkInfo.getChunkInfoState() != CHUNK_INFO_STATE_CREATED) {
            media->files.clear();
            // If this assertion leaves the test, the future from std::async still blocks in its
            // destructor until the waiter returns, which can take up to its 60 seconds.
            ASSERT_EQ(0, mover->CreateChunk(kAf1));
        }
        ASSERT_EQ(0, mover->CommitData(kAf1, nullptr));
        std::this_thread::yield();
    }
    EXPECT_EQ(0, waiter.get());
}

}  // namespace
