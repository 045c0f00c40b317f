#pragma once
// A temporary site with one tape library of virtual drives, for tests of the tape
// media and of the media manager's tape services.
//
//   class MyTest : public vh::test::TapeSiteFixture {};
//   TEST_F(MyTest, ...) { auto mount = MountActive(); ... ReadMedium(lib.tape.volumeIds[0]) ... }
//
// The library has the drives <site>/drive1 .. driveN (DriveCount(), default 2) and
// MediaCount() media (default 3), each labelled (one media header file and its mark),
// in one media group; the backup job kJobId of client kClient is configured. Override
// LibrarySpec() for another library (block size, media type, WORM media).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/mm/MediaManager.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TempSite.h"
#include "tests/support/VirtualTapeFixture.h"

namespace vh {
namespace test {

// One tape file as it lies on a medium: its records, and whether a file mark ends it
// (only the last file before end of data may lack one).
struct TapeFileImage {
    std::vector<std::vector<uint8_t>> records;
    bool marked = false;
};

// Reads the tape of a device path ("vtape:..." or "iscsi://...") from its beginning to
// end of data (the tape is rewound at the end). Records longer than `maxRecord` fail the
// test.
std::vector<TapeFileImage> ReadWholeTape(const std::string& devicePath, int maxRecord = 4 * 1048576);
inline std::vector<TapeFileImage> ReadWholeTape(const VirtualTape& drive) { return ReadWholeTape(drive.path()); }

class TapeSiteFixture : public ::testing::Test {
public:
    static constexpr int64_t kJobId = 1001;
    static constexpr const char* kClient = "vhclient";

protected:
    void SetUp() override;
    void TearDown() override;

    virtual int DriveCount() { return 2; }
    virtual int MediaCount() { return 3; }
    // The library: DriveCount() virtual drives, blocks of 64 KB, media type 1.
    virtual vh::site::TapeSiteLibrarySpec LibrarySpec();

    // A reservation of kJobId mounting the group's active volume; fails the test when
    // the mount fails.
    std::unique_ptr<TLMMreserveMount> MountActive();
    // The drive folder of drive `index` (0-based) of the library.
    VirtualTape Drive(size_t index) const { return VirtualTape(temp->path("drive" + std::to_string(index + 1))); }
    // The drive that holds the volume's medium (the test fails when it is in its slot).
    VirtualTape DriveOf(int volumeId);
    // The files of a volume's medium, wherever it is (a medium in its slot is read in a
    // drive of the test's own that no library holds).
    std::vector<TapeFileImage> ReadMedium(int volumeId);

    std::unique_ptr<TempSite> temp;
    std::shared_ptr<vh::site::Site> site;
    vh::site::TapeSiteLibrary lib;
};

}  // namespace test
}  // namespace vh
