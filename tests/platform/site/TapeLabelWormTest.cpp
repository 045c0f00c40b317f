// Labelling a medium for a new site looks before it writes: a WORM medium that holds data
// is refused, naming the drive and what the medium holds, and is left as it was; a blank
// WORM medium and any ordinary medium are labelled. A medium is WORM when its drive says
// so (the medium configuration page) or when the site is told it is. On the virtual
// drive, whose WORM flag the medium carries, and on tgt's tape over iSCSI, which reports
// the same medium configuration page for a WORM and a data medium: there only a medium
// the site is told is WORM is known as one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/TlException.h"
#include "platform/scsi/TlTape.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/TapeSiteFixture.h"
#include "tests/support/TempSite.h"
#include "tests/support/TgtFixture.h"
#include "tests/support/VirtualTapeFixture.h"

using ::testing::HasSubstr;

namespace vh {
namespace test {
namespace {

enum class Drive { kVirtual, kTgt };

struct Row {
    const char* name;
    bool drive;     // the drive reports the medium WORM (the virtual drive only)
    bool declared;  // the site is told the medium is WORM
    bool written;   // the medium holds data
    bool refused;
};

const Row kRows[] = {
    {"DeclaredWormHoldingData", false, true, true, true},
    {"DeclaredWormBlank", false, true, false, false},
    {"OrdinaryHoldingData", false, false, true, false},
    {"OrdinaryBlank", false, false, false, false},
};
// Only the virtual drive tells a WORM medium by itself.
const Row kDriveWormRows[] = {
    {"WormByTheDriveHoldingData", true, false, true, true},
    {"WormByTheDriveBlank", true, false, false, false},
};

class TapeLabelWormTest : public ::testing::TestWithParam<std::tuple<Drive, Row>> {
protected:
    bool Tgt() const { return std::get<0>(GetParam()) == Drive::kTgt; }
    const Row& row() const { return std::get<1>(GetParam()); }

    TempSite site;
};

TEST_P(TapeLabelWormTest, AWormMediumHoldingDataIsNotLabelledAnew) {
    const Row& r = row();
    std::unique_ptr<TgtTarget> target;
    std::unique_ptr<VirtualTape> drive;
    std::string path;
    if (Tgt()) {
        target.reset(new TgtTarget(site.path("tgt")));
        TGT_SKIP_UNLESS_AVAILABLE(*target);
        ASSERT_TRUE(target->ok()) << target->failure();
        path = target->TapePath(0);
    } else {
        drive.reset(new VirtualTape(site.path("drive")));
        drive->Insert(true);
        if (r.drive) drive->Set("worm", 1);
        path = drive->path();
    }
    if (r.written) {
        // Another site's label and a file of its data.
        UXScsiTarget unit(path);
        ASSERT_TRUE(unit.isOpen()) << unit.getOpenError();
        TlTapePT tape(unit);
        unsigned char sense[32];
        for (int k = 0; k < 3 && tape.testUnitReady(sense, sizeof sense) != 0; ++k) {
        }
        tape.rewind();
        tape.setBlockSize(0);
        std::string label = "MEDIA_HEADER_VERSION 1 \n HeaderSize 1024 \n VolId 917 \n CreateTime 1700000000 \n";
        label.resize(1024, ' ');
        tape.write(label.data(), int(label.size()));
        tape.writeFileMark();
        const std::string data(4096, 'd');
        tape.write(data.data(), int(data.size()));
        tape.writeFileMark();
        tape.rewind();
    }
    const std::vector<TapeFileImage> before = ReadWholeTape(path);

    std::shared_ptr<vh::site::Site> current = vh::site::Site::Current();
    ASSERT_TRUE(current);
    vh::site::TapeSiteLibrarySpec spec;
    spec.library.name = "Lib";
    spec.library.mediaType = 1;
    spec.library.blockSizeKB = 64;
    spec.library.drivePaths = {"iscsi-drive-1"};
    spec.media.resize(1);
    spec.media[0].devicePath = path;
    spec.media[0].worm = r.declared;
    std::string refusal;
    int volumeId = 0;
    try {
        volumeId = vh::site::AddTapeSiteLibrary(*current, spec).tape.volumeIds.at(0);
    } catch (const TlException& e) {
        refusal = e.what();
    } catch (const std::exception& e) {
        refusal = e.what();
    }
    const std::vector<TapeFileImage> after = ReadWholeTape(path);
    if (r.refused) {
        ASSERT_NE("", refusal) << "a WORM medium holding data was labelled anew";
        EXPECT_THAT(refusal, HasSubstr(path));
        EXPECT_THAT(refusal, HasSubstr("WORM medium"));
        EXPECT_THAT(refusal, HasSubstr("holds data (its first file holds the label VolId 917 CreateTime 1700000000)"));
        ASSERT_EQ(before.size(), after.size());
        for (size_t f = 0; f < before.size(); ++f) EXPECT_EQ(before[f].records, after[f].records) << "file " << f;
        return;
    }
    ASSERT_EQ("", refusal);
    ASSERT_EQ(1u, after.size()) << "the label alone, then the end of data";
    ASSERT_EQ(1u, after[0].records.size());
    const std::string text(after[0].records[0].begin(), after[0].records[0].begin() + 80);
    EXPECT_THAT(text, HasSubstr("VolId " + std::to_string(volumeId) + " \n CreateTime "));
}

std::string WormCaseName(const ::testing::TestParamInfo<std::tuple<Drive, Row>>& info) {
    return std::string(std::get<0>(info.param) == Drive::kTgt ? "Tgt_" : "Virtual_") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Media, TapeLabelWormTest,
                         ::testing::Combine(::testing::Values(Drive::kVirtual, Drive::kTgt), ::testing::ValuesIn(kRows)),
                         WormCaseName);
INSTANTIATE_TEST_SUITE_P(DriveWorm, TapeLabelWormTest,
                         ::testing::Combine(::testing::Values(Drive::kVirtual), ::testing::ValuesIn(kDriveWormRows)),
                         WormCaseName);

}  // namespace
}  // namespace test
}  // namespace vh
