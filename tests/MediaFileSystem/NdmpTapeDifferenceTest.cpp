// Where the NDMP tape media object (with an empty host name, so with a drive) parts from
// the directly attached one: each row runs the same scenario through both, and the one
// thing it observes differs as the row says; everything else of the two is the same
// tape code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>

#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TapeMediaFixture.h"

namespace vh {
namespace test {
namespace {

// A table of scenarios feeds one parameterised test that runs each scenario once per tape object.
// Make picks the object from the test parameter, Ready initialises it against the current mount,
// and the scenario then writes, reads or meets an injected drive fault and returns what it saw as
// text. The test compares that text with the expected string for the object in use. Scenarios
// share the fixture's mount, site and drive 0, so a changed volume record is mounted again before
// the object is made. The class is declared ahead because the row type takes a reference to it,
// while the class takes the row as its parameter.
class NdmpTapeDifferenceTest;

// The scenario is a plain function pointer, so its lambda can capture nothing and reaches the
// mount, the site and the drive through t alone.
struct DifferenceRow {
    const char* what;
    std::string (*run)(NdmpTapeDifferenceTest& t);
    const char* direct;  // what the scenario observes through nt_fs_tape
    const char* ndmp;    // and through ndmp_fs_tape
};

// gtest finds this by argument lookup and prints the row by its text in failure messages instead
// of dumping its bytes.
void PrintTo(const DifferenceRow& row, std::ostream* os) { *os << row.what; }

// The parameter is a pair: the row at index 0 and, at index 1, true for the NDMP object. The using
// declarations make fixture members public here, since the rows' lambdas are not members of this
// class.
class NdmpTapeDifferenceTest : public TapeMediaTest,
                               public ::testing::WithParamInterface<std::tuple<DifferenceRow, bool>> {
public:
    // What the rows' scenarios reach of the fixture.
    using TapeMediaTest::ChunkId;
    using TapeMediaTest::mount;
    using TapeMediaTest::WriteFiles;
    using TapeSiteFixture::Drive;
    using TapeSiteFixture::MountActive;
    using TapeSiteFixture::site;

    bool Ndmp() const { return std::get<1>(GetParam()); }

    // The object under test, not yet initialised.
    std::unique_ptr<TapeMediaFs> Make() {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        if (Ndmp()) return std::make_unique<ndmp_fs_tape>(&ctx, mount->getMedType(), point, "", "", "");
        return std::make_unique<nt_fs_tape>(&ctx, mount->getMedType(), point);
    }
    // Hands back the result of Init unchecked, so that a row expecting a refusal can test for -1
    // itself. The mount point and the drive details come from the mount held at the time of the
    // call.
    int InitOf(media_fs& media, int dataMoverMode) {
        char point[1024] = {};
        mount->getMntPnt(point, sizeof point);
        MediaFsInitParams params = MediaInitParams(*mount, msg.get(), point, kClient, dataMoverMode);
        params.driveDetails = mount->getDriveDetails();
        return media.Init(params, false);
    }
    // The object initialised for writing (1) or reading (2).
    std::unique_ptr<TapeMediaFs> Ready(int dataMoverMode) {
        auto media = Make();
        // EXPECT, because a gtest ASSERT cannot be used in a function that returns a value. After
        // a failed Init the scenario therefore still runs on with the object.
        EXPECT_EQ(0, InitOf(*media, dataMoverMode)) << media->GetLastErrorMessage();
        return media;
    }
    // The volume's OML option word, mounted again so that the reservation carries it.
    void UseOmlFlags(uint32_t flags) {
        // Call this before Make or Ready: it replaces the mount, and an object made earlier was
        // built from the previous one.
        vh::site::TapeOmlSpec oml;
        oml.flags = flags;
        vh::site::SetTapeVolumeOml(*site, mount->getVolumeID(), oml);
        mount = MountActive();
    }
    // The drive's early-warning zone begins right after what its medium holds now.
    void EarlyWarningNow() {
        struct stat st;
        // The size of the image file is taken as the write position, so this belongs after the
        // blocks that must not meet the warning. With an image of 1000 bytes the zone is set to
        // 1001.
        ASSERT_EQ(0, ::stat((Drive(0).folder() + "/medium.img").c_str(), &st));
        Drive(0).Set("early_warning", int64_t(st.st_size) + 1);
    }
    // A chunk created and its first block written.
    void StartChunk(media_fs& media) {
        MediaFSArchiveFileId_t id = ChunkId(0, 3);
        ASSERT_EQ(0, media.Create(&id, 0)) << media.GetLastErrorMessage();
        const std::vector<char> b0 = BlockOf(0, 0);
        bool eom = false;
        ASSERT_EQ(int(kBlock), media.Write2(b0.data(), kBlock, eom));
    }
    // The second block of a chunk meets the injected sense; what the media manager then
    // holds of the volume and the drive.
    vh::site::TapeVolumeFacts volumeAfter;
    vh::site::TapeDriveFacts driveAfter;
    // The order matters: the options come first because they mount again, and the fault is armed
    // only after the first block, so that the second one meets it.
    void FailSecondBlock(int key, int asc, int ascq, uint32_t omlFlags = 0) {
        if (omlFlags != 0) UseOmlFlags(omlFlags);
        auto media = Ready(1);
        StartChunk(*media);
        // 0x0A is the SCSI WRITE(6) command; the three numbers are the sense key, the additional
        // sense code and its qualifier.
        Drive(0).FailWithSense(0x0A, VirtualTape::FixedSense(key, asc, ascq));
        const std::vector<char> b1 = BlockOf(0, 1);
        bool eom = false;
        EXPECT_EQ(-1, media->Write2(b1.data(), kBlock, eom));
        // Both facts are taken while the media object still exists, so nothing its destructor does
        // can show in them.
        volumeAfter = vh::site::TapeVolume(*site, mount->getVolumeID());
        driveAfter = vh::site::TapeDrive(*site, mount->getDriveID());
    }

protected:
    void TearDown() override {
        // Undoes the clock scale that a row may have set, even when that row failed, so that it
        // does not leak into the next test.
        vh::clk::Reset();
        TapeMediaTest::TearDown();
    }
};

// The text of a row also becomes part of its test name, and gtest needs names to be unique within
// the suite.
const DifferenceRow kRows[] = {
    {"a failed block write is retried after repositioning",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         auto media = t.Ready(1);
         media->SetWriteRetryOptions(true, 2);
         t.StartChunk(*media);
         t.Drive(0).FailWithSense(0x0A, VirtualTape::FixedSense(0x4, 0x44, 0x00));
         const std::vector<char> b1 = TapeMediaTest::BlockOf(0, 1);
         bool eom = false;
         return media->Write2(b1.data(), TapeMediaTest::kBlock, eom) == int(TapeMediaTest::kBlock) ? "written"
                                                                                                    : "failed";
     },
     "written", "failed"},
    {"a refused persistent reservation is tried three times",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         vh::clk::SetScale(0);
         t.UseOmlFlags(TAPEFS_OML_PERSISTENT_RESERVE);
         auto media = t.Make();
         // 0x5F is PERSISTENT RESERVE OUT. The conflict has to outlast three tries, or the direct
         // object would get its reservation and Init would not fail.
         t.Drive(0).Fail(0x5F, vh::site::ScsiFaultKind::kReservationConflict, 0, -1);
         // Cleared after the object is made, so that the count covers the messages of Init alone.
         ClearCapturedLog();
         EXPECT_EQ(-1, t.InitOf(*media, 1));
         return std::to_string(LogCount("Failed to do SCSI"));
     },
     "3", "1"},
    {"logical end of tape on a whole block marks the volume full",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         auto media = t.Ready(1);
         t.StartChunk(*media);
         t.EarlyWarningNow();
         const std::vector<char> b1 = TapeMediaTest::BlockOf(0, 1);
         bool eom = false;
         // The block is written in full although the end is signalled: the return value is the
         // whole block size and eom is set as well. The objects differ only in whether the site is
         // then told that the volume is full.
         EXPECT_EQ(int(TapeMediaTest::kBlock), media->Write2(b1.data(), TapeMediaTest::kBlock, eom));
         EXPECT_TRUE(eom);
         std::vector<std::string> calls = t.site->VolumeCalls(t.mount->getVolumeID());
         return std::to_string(std::count(calls.begin(), calls.end(), "markFull"));
     },
     "1", "0"},
    {"the closing mark at logical end of tape spans quietly",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         auto media = t.Ready(1);
         t.StartChunk(*media);
         // Armed after the only data block, so the file mark written by Close is the first thing
         // to meet the warning.
         t.EarlyWarningNow();
         ClearCapturedLog();
         EXPECT_EQ(0, media->Close());
         return LogContains("while writing filemark on to the tape") ? "reported" : "quiet";
     },
     "quiet", "reported"},
    {"a medium error on write adds six soft errors to the volume",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         t.FailSecondBlock(0x3, 0x11, 0x00);
         return std::to_string(t.volumeAfter.softErrors);
     },
     "6", "0"},
    {"another tape error on write adds a soft error",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         t.FailSecondBlock(0x4, 0x00, 0x04);
         // The volume's count stands before the slash and the drive's after it.
         return std::to_string(t.volumeAfter.softErrors) + "/" + std::to_string(t.driveAfter.softErrors);
     },
     "1/1", "0/0"},
    {"a cleaning request on write adds a soft error",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         // Additional sense 0x00 with qualifier 0x17 is the standard code for a cleaning request.
         t.FailSecondBlock(0x4, 0x00, 0x17);
         EXPECT_TRUE(t.driveAfter.needsCleaning) << "reported as the drive asks by both";
         return std::to_string(t.volumeAfter.softErrors) + "/" + std::to_string(t.driveAfter.softErrors);
     },
     "1/1", "0/0"},
    {"a CRC error with the cleaning option marks the drive for cleaning",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         t.FailSecondBlock(0xB, 0x47, 0x03, TAPEFS_OML_CLEAN_ON_CRC);
         EXPECT_EQ(1, t.volumeAfter.softErrors) << "counted by both";
         return t.driveAfter.needsCleaning ? "cleaning" : "no cleaning";
     },
     "cleaning", "no cleaning"},
    {"a further file mark after the append position",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         {
             // The writer lives in its own block, so it is destroyed before the count is changed
             // and the volume is mounted again.
             auto writer = t.Ready(1);
             t.WriteFiles(*writer, {1, 1});
         }
         // The media manager counts one file fewer than the tape holds.
         vh::site::SetVolumeFileCount(*t.site, t.mount->getVolumeID(), 2);
         // The label and two written files make three on tape while the site now counts two.
         // Mounting again lets the new object start from that lower count.
         t.mount = t.MountActive();
         auto media = t.Ready(1);
         MediaFSArchiveFileId_t id = NdmpTapeDifferenceTest::ChunkId(0, 1);
         const int rc = media->Create(&id, 0);
         const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*t.site, t.mount->getVolumeID());
         return "create " + std::to_string(rc) + ", full " + std::to_string(v.full ? v.fullReason : 0) +
                ", error " + std::to_string(media->MediaFSGetLastError());
     },
     // Both refuse to write over the further file: the direct drive says that the
     // medium is not as the site left it.
     "create -1, full 42009, error 30092", "create -1, full 42009, error 0"},
    {"a restore stores the mark it opened as the cached mark",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         {
             auto writer = t.Ready(1);
             t.WriteFiles(*writer, {1, 1});
         }
         auto reader = t.Ready(2);
         // File 3 is the second written file, after the label and the first one, which is why the
         // block read must be BlockOf(1, 0).
         MediaFSArchiveFileId_t id = NdmpTapeDifferenceTest::ChunkId(3, 1);
         EXPECT_EQ(0, reader->Open(&id, true)) << reader->GetLastErrorMessage();
         std::vector<char> first(TapeMediaTest::kBlock);
         EXPECT_EQ(int(TapeMediaTest::kBlock), reader->Read(first.data(), TapeMediaTest::kBlock));
         EXPECT_EQ(TapeMediaTest::BlockOf(1, 0), first) << "both read the wanted file";
         const vh::site::TapeVolumeFacts v = vh::site::TapeVolume(*t.site, t.mount->getVolumeID());
         return "kind " + std::to_string(v.cachedKind) + " mark " + std::to_string(v.cachedMark);
     },
     "kind 2 mark 3", "kind 2 mark -1"},
    {"drive encryption is offered",
     [](NdmpTapeDifferenceTest& t) -> std::string {
         auto media = t.Ready(1);
         return media->isHardWareEncryptionSupported() ? "supported" : "not supported";
     },
     "supported", "not supported"},
};

TEST_P(NdmpTapeDifferenceTest, TheRowsOneDifference) {
    const DifferenceRow& row = std::get<0>(GetParam());
    // Equal columns would let a row pass without showing any difference between the objects.
    ASSERT_STRNE(row.direct, row.ndmp) << "a row names a difference";
    // The scenario returns a std::string, so the comparison is by content and not by pointer.
    EXPECT_EQ(Ndmp() ? row.ndmp : row.direct, row.run(*this));
}

// Combine pairs every row with false and true: eleven rows give 22 tests.
INSTANTIATE_TEST_SUITE_P(
    Rows, NdmpTapeDifferenceTest, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<DifferenceRow, bool>>& info) {
        // The prefix keeps the two runs of one row apart, as they share the same text.
        return RowTestName(std::string(std::get<1>(info.param) ? "ndmp " : "direct ") + std::get<0>(info.param).what);
    });

}  // namespace
}  // namespace test
}  // namespace vh
