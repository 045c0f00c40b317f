#pragma once
// A volume's medium taken out of its library slot into a drive of the test's own that no
// library holds: the drive of a machine that reads a tape without the backup database,
// or the operator's bench on which a test lays a tape down anew and then puts the medium
// back into its slot.
//
//   VirtualTape bench = LoadMediumOnBench(*site, volumeId, temp->path("bench"));
//   ... read or write through bench.path() ...
//   PutMediumBack(*site, volumeId, bench);
#include <gtest/gtest.h>

#include <string>

#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/SiteTapeLibrary.h"
#include "tests/support/VirtualTapeFixture.h"

namespace vh {
namespace test {

// Loads the medium of `volumeId` (which must be in its slot) into a drive in `folder`.
inline VirtualTape LoadMediumOnBench(vh::site::Site& site, int volumeId, const std::string& folder) {
    VirtualTape bench(folder);
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(site, volumeId);
    EXPECT_EQ(0, facts.driveId) << "the medium of volume " << volumeId << " is in a library drive";
    std::string error;
    auto drive = vh::scsi::VirtualTapeDrive::Open(bench.folder(), error);
    if (!drive || !drive->OperatorLoadFrom(facts.image, error))
        ADD_FAILURE() << "cannot load the medium of volume " << volumeId << ": " << error;
    return bench;
}

// Writes what the bench drive holds back to the medium's slot.
inline void PutMediumBack(vh::site::Site& site, int volumeId, const VirtualTape& bench) {
    const vh::site::TapeVolumeFacts facts = vh::site::TapeVolume(site, volumeId);
    std::string error;
    auto drive = vh::scsi::VirtualTapeDrive::Open(bench.folder(), error);
    if (!drive || !drive->OperatorUnloadTo(facts.image, error))
        ADD_FAILURE() << "cannot put the medium of volume " << volumeId << " back: " << error;
}

}  // namespace test
}  // namespace vh
