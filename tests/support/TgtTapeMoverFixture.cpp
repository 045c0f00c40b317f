/*
 * Backs the media of a tape mover test with the tape LUNs of a tgt target. LibrarySpec starts the
 * target and gives medium k the path of tape LUN k, so it has to run within the base SetUp, before
 * SetUp looks at tgt. The LUN helpers then find a tape through the device path that the site holds
 * for a volume id.
 */
#include "tests/support/TgtTapeMoverFixture.h"

#include "platform/base/TlException.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/UXScsi.h"
#include "platform/site/SiteTapeLibrary.h"

namespace vh {
namespace test {

vh::site::TapeSiteLibrarySpec TgtTapeMoverTest::LibrarySpec() {
    // The site is made before the library: the target's images live in its folder.
    TgtTarget::Options options;
    options.tapeSizesMb = TapeSizesMb();
    tgt.reset(new TgtTarget(temp->path("tgt"), options));
    // A machine without tgt gets the virtual library, which nothing uses: SetUp skips.
    if (!tgt->ok()) return TapeMoverTest::LibrarySpec();
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "TgtTapeLib";
    spec.library.drivePaths = {"iscsi-drive-1"};
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = 64;
    spec.library.media = int(options.tapeSizesMb.size());
    spec.media.resize(options.tapeSizesMb.size());
    for (size_t k = 0; k < spec.media.size(); ++k) spec.media[k].devicePath = tgt->TapePath(k);
    return spec;
}

void TgtTapeMoverTest::SetUp() {
    TapeMoverTest::SetUp();
    // A fatal failure in the base SetUp ends only that call, so control can get here before
    // LibrarySpec has set tgt.
    ASSERT_TRUE(tgt != nullptr);
    TGT_SKIP_UNLESS_AVAILABLE(*tgt);
}

void TgtTapeMoverTest::TearDown() {
    // The daemon goes while its images are still there.
    tgt.reset();
    TapeMoverTest::TearDown();
}

std::string TgtTapeMoverTest::LunOf(int volumeId) {
    const std::string lun = vh::site::TapeVolume(*site, volumeId).devicePath;
    EXPECT_FALSE(lun.empty()) << "volume " << volumeId << " has no LUN";
    return lun;
}

// Tries to pass one file mark. Hitting the end of data gives true; passing a mark gives false and
// leaves the tape beyond it. Other errors also give false but record a test failure.
bool TgtTapeMoverTest::LunAtEndOfData(int volumeId) {
    try {
        UXScsiTarget target(LunOf(volumeId));
        if (!target.isOpen()) {
            ADD_FAILURE() << target.getOpenError();
            return false;
        }
        TlTapePT tape(target);
        tape.spaceForward(1);
        return false;
    } catch (const TlTapeEOD&) {
        return true;
    } catch (const TlException& e) {
        ADD_FAILURE() << "spacing the tape of volume " << volumeId << " over one mark: " << e.formatError();
        return false;
    }
}

void TgtTapeMoverTest::SpaceLunToEndOfData(int volumeId) {
    try {
        UXScsiTarget target(LunOf(volumeId));
        // ASSERT_TRUE leaves only this helper; the calling test goes on unless it checks for the
        // failure.
        ASSERT_TRUE(target.isOpen()) << target.getOpenError();
        TlTapePT tape(target);
        tape.spaceToEOD();
    } catch (const TlException& e) {
        ADD_FAILURE() << "spacing the tape of volume " << volumeId << " to its end of data: " << e.formatError();
    }
}

}  // namespace test
}  // namespace vh
