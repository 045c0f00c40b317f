// Media error reporting: job events and texts of media-manager errors, the tape append
// guard, error conversion, and the judgement whether a failed chunk access means a bad
// chunk (with the mount-path probe).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/TempSite.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/fs/FaultInjection.h"
#include "platform/mm/MMS2BaseError.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// Fixture for what a media object on a mounted volume reports when something fails. The
// DisplayError tests pass a number, a kind (0, 1 or 2) and the caller's text, then compare three
// results: the causes pending for kJobId, the events sent for it, and the text left in
// GetLastErrorMessage. Causes and events are kept in the site, not in the media object, so several
// calls within one test add up there.
class MediaFsErrors : public MediaFsFixture {
protected:
    void SetUp() override {
        // The texts below name the volume by its number: the site numbers from 1.
        vh::test::TempSite::PinIdBase(0);
        // The base fixture comes after the pinned id base, because volume names such as
        // DiskVolume_1 in the expected texts depend on it; the path is read last, from the media
        // InitMedia has set up.
        MediaFsFixture::SetUp();
        InitMedia();
        path = media->GetPath();
    }
    // Blanks the barcode in the media record behind the mounted volume. It changes the database
    // directly and does not tell the media object, so it also works on media that is already
    // initialised: the name is looked up when the error is shown.
    void ForgetBarcode() {
        int mediaId = site->Volume(mount->getVolumeID()).mediaId;
        site->db().Exec("UPDATE media SET barcode = '' WHERE id = ?", {mediaId});
    }
    std::string path;
};

// Two separate guards: number 0 is no error, and standalone mode has no job to report to. Both
// must leave the last message empty too, not just skip the event. Mode() hands out a reference, so
// the test can switch the mode after initialisation.
TEST_F(MediaFsErrors, NothingForErrorZeroOrAStandaloneReader) {
    media->DisplayError(0, 1, "Failed to write to media");
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
    EXPECT_TRUE(media->GetLastErrorMessage().empty());
    media->Mode() = MEDIAFS_MODE_STANDALONE;
    media->DisplayError(993, 1, "Failed to write to media");
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
    EXPECT_TRUE(media->GetLastErrorMessage().empty());
}

// The full message is put together from a prefix naming the path, the caller's text and the advice
// for the number. For 993 the pending cause and the sent event carry different codes, 0x28000041
// and 0x28000044, so the two lists are checked separately.
TEST_F(MediaFsErrors, MissingPathOnDisk) {
    media->DisplayError(993, 1, "Failed to write to media");
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x28000041, causes[0].code);
    EXPECT_EQ(100, causes[0].type);
    EXPECT_TRUE(causes[0].withEvent);
    auto events = site->Events(kJobId);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0x28000044, events[0].code);
    EXPECT_NE(std::string::npos, events[0].args.find(path));
    EXPECT_EQ("Error occurred in Magnetic Media, Path [" + path + "]. Failed to write to media. Check whether the path " +
                  path + " is accessible",
              media->GetLastErrorMessage());
    EXPECT_TRUE(LogContains("The operation failed because Check whether the path"));
}

// A number without a text of its own borrows the message that was set before: prefix, caller's
// text, then the earlier words. Its event has type 300 and a code computed from the number, unlike
// the fixed codes that 993 and 761 get.
TEST_F(MediaFsErrors, UnknownNumberKeepsThePreviousText) {
    media->ConvertAndSetLastMMError(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "disk said no"));
    // Copied before DisplayError runs, because that call replaces the last message with the longer
    // one it builds.
    const std::string previous = media->GetLastErrorMessage();
    media->DisplayError(12345, 1, "Failed to read from the media");
    auto events = site->Events(kJobId);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(300, events[0].type);
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(12345), events[0].code);
    EXPECT_EQ("Error occurred in Magnetic Media, Path [" + path + "]. Failed to read from the media. " + previous,
              media->GetLastErrorMessage());
    EXPECT_TRUE(LogContains("The operation failed. errorno [12345]"));
}

// 767 explains itself in the message but leaves no pending cause, neither for the disk nor for the
// tape in the second half.
TEST_F(MediaFsErrors, FullMountPathHasAReasonButNoEvent) {
    media->DisplayError(767, 1, "Failed to write to media");
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
    EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find("The mount path " + path + " is full"));

    ForgetBarcode();
    // A new object starts without an earlier message. That is why the text expected below ends in
    // a blank with nothing behind it.
    TestMedia tape(&ctx);
    ASSERT_EQ(0, tape.Init(Params(), false));
    tape.DisplayError(767, 0, "Failed to write to media");
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
    // No prefix (the tape is not named), no reason: the text and the previous message.
    EXPECT_EQ("Failed to write to media. ", tape.GetLastErrorMessage());
}

// The fixture's medium is switched to tape, and its barcode is still on record. This is what
// brings the library, drive and barcode into the prefix and lets a cause and an event go out;
// UnnamedTapeGetsNoPrefixAndNoEvent shows the same 761 without the barcode.
TEST_F(MediaFsErrors, NamedTapeGetsThePrefixAndTheEvent) {
    media->MediaTape() = true;
    media->DisplayError(761, 0, "Failed to read from the media");
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x28000040, causes[0].code);
    EXPECT_EQ(100, causes[0].type);
    auto events = site->Events(kJobId);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0x28000043, events[0].code);
    // The event must carry the three names among its arguments, not merely in the message text;
    // their order is left open.
    for (const char* part : {"DiskLib1", "DiskLib1_Drive", "DiskVolume_1"}) {
        EXPECT_NE(std::string::npos, events[0].args.find(part)) << part;
    }
    EXPECT_EQ("Error occurred in Library [DiskLib1], Drive Name [DiskLib1_Drive], Barcode [DiskVolume_1], Path [" +
                  path + "]. Failed to read from the media. The device is busy or not yet initialized Please check "
                  "whether the device is initialized and working properly",
              media->GetLastErrorMessage());

    // The drive's alias names a further argument of 977.
    media->DisplayError(977, 0, "Failed to write to media");
    // Events are appended, so the one for 761 stays at index 0 and the new one is looked for at
    // index 1.
    events = site->Events(kJobId);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0x28000048, events[1].code);
}

// Without a barcode 761 loses the whole prefix, the path included, and leaves no cause. The reason
// still reaches both the last message and the log, so the failure can be traced even though the
// job is not told.
TEST_F(MediaFsErrors, UnnamedTapeGetsNoPrefixAndNoEvent) {
    ForgetBarcode();
    media->MediaTape() = true;
    media->DisplayError(761, 0, "Failed to read from the media");
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
    EXPECT_EQ("Failed to read from the media. The device is busy or not yet initialized Please check whether the "
              "device is initialized and working properly",
              media->GetLastErrorMessage());
    EXPECT_TRUE(LogContains("The operation failed because The device is busy or not yet initialized"));
}

// 793 is passed here with kind 1 on a disk medium, and the drive is marked all the same. The mark
// is a column in the drive's record, so it is read back from the database, while no cause is left
// for the job.
TEST_F(MediaFsErrors, CleaningIsMarkedWhateverTheKind) {
    media->DisplayError(793, 1, "Failed to write to media");
    EXPECT_TRUE(LogContains("Marking that the drive needs cleaning "));
    vh::site::DbRow r;
    ASSERT_TRUE(site->db().QueryOne("SELECT needs_cleaning FROM drives WHERE id = ?", {mount->getDriveID()}, r));
    EXPECT_EQ(1, r.i(0));
    EXPECT_TRUE(site->PendingCauses(kJobId).empty());
}

// Kind 2 takes a path of its own: the caller's text is dropped and the bare number goes into the
// message instead, here as Error Code [44036].
TEST_F(MediaFsErrors, CloudLibraryAlwaysSendsAndIgnoresTheText) {
    media->DisplayError(44036, 2, "ignored text");
    auto causes = site->PendingCauses(kJobId);
    ASSERT_EQ(1u, causes.size());
    EXPECT_EQ(0x2800006D, causes[0].code);
    EXPECT_EQ(100, causes[0].type);
    EXPECT_EQ("Error occurred in Cloud Storage Library Path [" + path + "], Error Code [44036].",
              media->GetLastErrorMessage());
}

// Both calls send an event. The code for 751 comes from the general conversion, while 1207 has a
// fixed one whose arguments also name the host.
TEST_F(MediaFsErrors, ImpersonationAndNetworkErrorsOnDisk) {
    media->DisplayError(751, 1, "Failed to open");
    media->DisplayError(1207, 1, "Failed to open");
    auto events = site->Events(kJobId);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(MMS2BaseError::getEvEventErrorCodeID(751), events[0].code);
    EXPECT_EQ(0x28000077, events[1].code);
    EXPECT_NE(std::string::npos, events[1].args.find("mediaagent1"));
}

// The append guard compares the volume with the chunk table. The added row claims file marker 9 on
// a volume to which this test has written nothing, so appending could overwrite data: the call
// returns -1 and marks the volume full with reason 42009, which keeps it from being filled
// further.
TEST_F(MediaFsErrors, TablesAgreeOrTheVolumeIsMarkedFull) {
    EXPECT_EQ(0, media->CheckForDataBeingOverWritten());
    site->db().Exec("INSERT INTO chunks (volume_id, file_marker, phase) VALUES (?, 9, 2)", {mount->getVolumeID()});
    EXPECT_EQ(-1, media->CheckForDataBeingOverWritten());
    auto vol = site->Volume(mount->getVolumeID());
    EXPECT_TRUE(vol.full);
    EXPECT_EQ(42009, vol.fullReason);
    EXPECT_TRUE(LogContains("Marking the media full as there the archchunk filemarker entry"));
}

// Three ways of setting or fetching the last message. ENOENT becomes media-manager number 993 and
// keeps its own words; GetWindowsErrorString replaces the text with that of strerror;
// GetDataBaseErrorString copies the current text into the caller's buffer.
TEST_F(MediaFsErrors, ErrorTexts) {
    long long n = media->ConvertAndSetLastMMError(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "gone"));
    EXPECT_EQ(993, n);
    EXPECT_EQ(993, media->MediaFSGetLastError());
    EXPECT_NE(std::string::npos, media->GetLastErrorMessage().find("gone"));

    media->GetWindowsErrorString(ENOSPC);
    EXPECT_EQ(std::strerror(ENOSPC), media->GetLastErrorMessage());

    char out[8];
    // The buffer is filled with x so that a missing end would show. With 8 bytes, 7 characters of
    // the text fit and the eighth byte must be the zero.
    std::memset(out, 'x', sizeof out);
    media->GetDataBaseErrorString(out, sizeof out);
    EXPECT_EQ(std::string(media->GetLastErrorMessage(), 0, 7), std::string(out));
    char big[64];
    std::memset(big, 'x', sizeof big);
    media->GetWindowsErrorString(EIO);
    media->GetDataBaseErrorString(big, sizeof big);
    EXPECT_STREQ(std::strerror(EIO), big);
    // The text for EIO is far shorter than 64 bytes, so this last byte can only be zero if the
    // copy also wrote beyond the end of the text.
    EXPECT_EQ('\0', big[63]);
}

// The same number means different things in different classes: 2 is a missing item as an errno but
// not as a media-manager number. An access refusal (errno 13, Win32 5) is not a missing item, and
// neither is success.
TEST(MediaFsItemNotFound, ByClassAndNumber) {
    struct Case {
        CKoError error;
        bool missing;
    };
    const Case cases[] = {
        {FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 2), true},
        {FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 20), true},
        {FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 14), true},
        {FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 13), false},
        {FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 1005), true},
        {FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 993), true},
        {FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 2), false},
        {FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 3), true},
        {FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 5), false},
        {CKoError::Success(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.missing, IsMediaFSItemNotFoundError(c.error)) << c.error.AsString();
}

// ---------------------------------------------------------------- the mark-chunk-bad judgement

class MarkChunkBad : public ::testing::Test {
protected:
    // Builds a real mount path under /tmp, since the probe works on actual files. Only the
    // TL_MAGNETIC folder is made; the chunk below it is just a path, because the judgement needs
    // its text and the folder, not the chunk itself.
    void SetUp() override {
        char tmpl[] = "/tmp/vh-mcb-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        magnetic = root + "/TL_MAGNETIC";
        ASSERT_EQ(0, mkdir(magnetic.c_str(), 0700));
        chunk = magnetic + "/V_1/CHUNK_5/SFILE_CONTAINER_001";
        params.iType = CFSInitParams::FS_TYPE_PLAIN;
        params.host.sPath = root;
    }
    // Faults and impersonation settings are not tied to the fixture, so they are taken back here
    // or the next test would inherit them. The probe file has to go before its folder, as rmdir
    // removes empty folders only.
    void TearDown() override {
        vh::fs::ResetAll();
        vh::base::SetImpersonationFault(vh::base::UserFault::kNone);
        ::unlink((magnetic + "/ReadWriteTest.txt").c_str());
        ::rmdir(magnetic.c_str());
        ::rmdir(root.c_str());
    }
    // Asks the operating system directly, so an injected Exists fault cannot distort the answer.
    bool ProbeExists() { return ::access((magnetic + "/ReadWriteTest.txt").c_str(), F_OK) == 0; }

    std::string root, magnetic, chunk;
    CFSInitParams params;
};

// These rows are settled by number and file system type, without the probe. 1204 condemns the
// chunk under both types listed with it, while 993 under type 1, sub type 5 does so as a missing
// cloud item. The reason starts at -7, a value no row expects, to prove that it was written.
TEST_F(MarkChunkBad, DecidedByTheNumberAlone) {
    struct Case {
        int type;
        int subType;
        long long code;
        bool bad;
        int reason;
    };
    const Case cases[] = {
        {0, -1, 764, false, MCB_REASON_DEVICE_ERROR},
        {0, -1, 1204, true, MCB_REASON_ALWAYS_BAD},
        {1, 5, 1204, true, MCB_REASON_ALWAYS_BAD},
        {0, -1, 68013, true, MCB_REASON_ALWAYS_BAD},
        {0, -1, 996, false, MCB_REASON_DEVICE_ERROR},
        {1, 5, 993, true, MCB_REASON_CLOUD_MISSING},
        {1, 5, 44111, true, MCB_REASON_CLOUD_MISSING},
        {1, 5, 1207, false, MCB_REASON_CLOUD_UNREACHABLE},
        {1, 5, 979, false, MCB_REASON_CLOUD_OTHER},
        {2, 4, 52500, false, MCB_REASON_DATASERVER_CONNECTION},
    };
    for (const Case& c : cases) {
        CFSInitParams p = params;
        p.iType = c.type;
        p.iSubType = c.subType;
        int reason = -7;
        EXPECT_EQ(c.bad, IsMarkChunkBadMMError(c.code, &p, chunk, &reason)) << c.code;
        EXPECT_EQ(c.reason, reason) << c.code;
    }
    EXPECT_FALSE(ProbeExists());
}

// Unlike the first row above, sub type 3 returns false for 764 without writing a reason. A caller
// that reads the reason must therefore set it beforehand.
TEST_F(MarkChunkBad, SubTypeThreeDeviceErrorLeavesTheReasonAlone) {
    params.iSubType = 3;
    int reason = -7;
    EXPECT_FALSE(IsMarkChunkBadMMError(764, &params, chunk, &reason));
    EXPECT_EQ(-7, reason);
}

// If a file can be written and read back in the mount path, the storage works, so the fault of 979
// lies with the chunk and the answer is true.
TEST_F(MarkChunkBad, HealthyMountPathBlamesTheChunk) {
    int reason = 0;
    EXPECT_TRUE(IsMarkChunkBadMMError(979, &params, chunk, &reason));
    EXPECT_EQ(MCB_REASON_PROBE_OK, reason);
    EXPECT_FALSE(ProbeExists());
    // Backslashes are turned round first; the caller may also pass no reason.
    std::string windowsStyle = chunk;
    for (char& ch : windowsStyle) {
        if (ch == '/') ch = '\\';
    }
    // The leading slash is put back, so that the path stays absolute while its other separators
    // are backslashes.
    windowsStyle[0] = '/';
    EXPECT_TRUE(IsMarkChunkBadMMError(979, &params, windowsStyle, nullptr));
}

// Refusing the deletion also shows that a probe file which cannot be removed does not change the
// verdict: the answer is still true.
TEST_F(MarkChunkBad, ProbeFileIsCreatedForTheOwnerToReadAndWrite) {
    // Keep the probe file by refusing its deletion, then look at it.
    vh::fs::FsFault keep;
    keep.op = vh::fs::FsOp::Delete;
    keep.pathPart = "ReadWriteTest.txt";
    keep.times = -1;
    vh::fs::InjectFault(keep);
    EXPECT_TRUE(IsMarkChunkBadMMError(979, &params, chunk, nullptr));
    struct stat st;
    ASSERT_EQ(0, ::stat((magnetic + "/ReadWriteTest.txt").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_EQ(13, st.st_size);
}

// When the probe itself fails, the chunk is not to blame and the answer is false. A failing open,
// write or read gives the same reason; a failing existence check is reported as a missing folder.
TEST_F(MarkChunkBad, MountPathFaultsBlameTheMountPath) {
    struct Case {
        vh::fs::FsOp op;
        int reason;
    };
    const Case cases[] = {
        {vh::fs::FsOp::Open, MCB_REASON_PROBE_FAILED},
        {vh::fs::FsOp::Write, MCB_REASON_PROBE_FAILED},
        {vh::fs::FsOp::Read, MCB_REASON_PROBE_FAILED},
        {vh::fs::FsOp::Exists, MCB_REASON_NO_FOLDER},
    };
    for (const Case& c : cases) {
        vh::fs::FsFault f;
        f.op = c.op;
        f.times = -1;
        int id = vh::fs::InjectFault(f);
        int reason = 0;
        EXPECT_FALSE(IsMarkChunkBadMMError(979, &params, chunk, &reason));
        EXPECT_EQ(c.reason, reason);
        EXPECT_FALSE(ProbeExists()) << "no probe file is left behind";
        // Taken out again so that the next row runs with its own fault alone.
        vh::fs::RemoveFault(id);
    }
}

// Inputs that give the probe no place to work must not condemn the chunk. No TL_MAGNETIC in the
// path, an empty path or missing parameters give MCB_REASON_NONE; a TL_MAGNETIC folder that is not
// there has its own reason, and so has an address that cannot be parsed. The reason is reset to -1
// each time so that an old value cannot pass.
TEST_F(MarkChunkBad, NothingToProbe) {
    int reason = -1;
    EXPECT_FALSE(IsMarkChunkBadMMError(979, &params, "/somewhere/else/CHUNK_5", &reason));
    EXPECT_EQ(MCB_REASON_NONE, reason);
    reason = -1;
    EXPECT_FALSE(IsMarkChunkBadMMError(979, &params, "", &reason));
    EXPECT_EQ(MCB_REASON_NONE, reason);
    reason = -1;
    EXPECT_FALSE(IsMarkChunkBadMMError(979, &params, root + "/gone/TL_MAGNETIC/V_1", &reason));
    EXPECT_EQ(MCB_REASON_NO_FOLDER, reason);
    reason = -1;
    EXPECT_FALSE(IsMarkChunkBadMMError(979, &params, "IP|1||h|3|p", &reason));
    EXPECT_EQ(MCB_REASON_DATASERVER_UNPARSABLE, reason);
    reason = -1;
    EXPECT_FALSE(IsMarkChunkBadMMError(979, nullptr, chunk, &reason));
    EXPECT_EQ(MCB_REASON_NONE, reason);
}

// Without the lock one thread could delete the probe file between another's write and read, and a
// healthy mount path would look broken. Four threads with ten rounds each must give 40 healthy
// results.
TEST_F(MarkChunkBad, ConcurrentProbesOfOneMountPathDoNotRace) {
    // Every probe of the process uses the same probe file; the process-wide lock keeps
    // them apart, so each one finds a healthy mount path.
    std::vector<std::thread> threads;
    std::atomic<int> healthy{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                // Parameters and reason are separate for each call, so the probe file is what the
                // threads compete for, not the test's own data.
                CFSInitParams p = params;
                int reason = 0;
                if (IsMarkChunkBadMMError(979, &p, chunk, &reason) && reason == MCB_REASON_PROBE_OK) ++healthy;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(40, healthy.load());
    EXPECT_FALSE(ProbeExists());
}

// An exception from impersonation does not reach the caller: it becomes a reason of its own, and
// the chunk is not blamed.
TEST_F(MarkChunkBad, ImpersonationFailure) {
    vh::base::SetImpersonationFault(vh::base::UserFault::kThrow);
    int reason = 0;
    EXPECT_FALSE(IsMarkChunkBadMMError(979, &params, chunk, &reason));
    EXPECT_EQ(MCB_REASON_IMPERSONATION_EXCEPTION, reason);
    EXPECT_FALSE(ProbeExists());
}

}  // namespace
}  // namespace test
}  // namespace vh
