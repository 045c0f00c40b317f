#pragma once
// TapeWormMediaTest: a TapeMoverTest whose library holds WORM media only, of the media
// type WormMediaType() names (the library's own, 1, unless a test says otherwise), in
// drives with WORM detection switched on.
#include "MediaFileSystem/nttape.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeMoverFixture.h"

namespace vh {
namespace test {

class TapeWormMediaTest : public TapeMoverTest {
protected:
    virtual int WormMediaType() { return 1; }
    vh::site::TapeSiteLibrarySpec LibrarySpec() override {
        vh::site::TapeSiteLibrarySpec spec = TapeMoverTest::LibrarySpec();
        spec.library.mediaType = WormMediaType();
        for (int k = 0; k < MediaCount(); ++k) {
            vh::site::TapeMediumSpec medium;
            medium.worm = true;
            spec.media.push_back(medium);
        }
        return spec;
    }
    void SetUp() override {
        TapeMoverTest::SetUp();
        for (int drive : lib.tape.driveIds) vh::site::SetTapeDriveDetailOptions(*site, drive, TAPEFS_DRIVE_DETECT_WORM);
    }
};

}  // namespace test
}  // namespace vh
