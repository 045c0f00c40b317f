#pragma once
// Data movers on a tape library whose media are the tape LUNs of a tgt iSCSI target of
// the test's own (TgtTarget): TgtTapeMoverTest is a TapeMoverTest (quiet movers, 1 MB
// chunks, the job kJobId) whose library has one drive and one medium per LUN, each
// labelled on its LUN, in library order. A mount hands the mover the medium's LUN and
// nothing moves between jobs: a tape stays where the last job left it, in whichever
// process. The test is skipped, naming the cause, only where the machine cannot run
// tgtd; the daemon is stopped before the site goes.
//
//   class MyTest : public vh::test::TgtTapeMoverTest {
//       std::vector<int> TapeSizesMb() override { return {4, 64}; }
//   };
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TapeMoverFixture.h"
#include "tests/support/TgtFixture.h"

namespace vh {
namespace test {

class TgtTapeMoverTest : public TapeMoverTest {
protected:
    // The media: one tape LUN each, of this many megabytes (tgtimg's unit).
    virtual std::vector<int> TapeSizesMb() { return {64, 64}; }

    void SetUp() override;
    void TearDown() override;
    vh::site::TapeSiteLibrarySpec LibrarySpec() override;

    // The LUN of a volume's medium ("iscsi://...").
    std::string LunOf(int volumeId);
    // The files on a volume's LUN, read from its beginning; the tape is rewound after.
    std::vector<TapeFileImage> ReadLun(int volumeId) { return ReadWholeTape(LunOf(volumeId)); }
    // Whether a volume's tape stands at its end of data: no file mark lies ahead (a
    // tape that does not stand there is moved by the question).
    bool LunAtEndOfData(int volumeId);
    // Spaces a volume's tape to its end of data, where a job that wrote last left it.
    void SpaceLunToEndOfData(int volumeId);

    std::unique_ptr<TgtTarget> tgt;
};

}  // namespace test
}  // namespace vh
