#pragma once
// Scripted answers of a virtual tape drive to TEST UNIT READY, for waits that poll the
// drive: the answers are laid out as faults of the drive (platform/site/SiteTapeDrives.h)
// one after another, so the drive gives them in order, one per command. An answer of
// key 0 with ASC and ASCQ 0 lets the command through to the drive, which answers by
// itself; after the last scripted answer the drive answers by itself as well.
#include <cstdint>
#include <vector>

#include "tests/support/VirtualTapeFixture.h"

namespace vh {
namespace test {

struct TurAnswer {
    int key;
    int asc;
    int ascq;
    int times = 1;  // given this many polls in a row; -1: for ever
};

void ScriptTestUnitReady(VirtualTape& drive, const std::vector<TurAnswer>& answers);

// How many logged commands carry operation code `opcode`.
size_t CountCommands(const VirtualTape& drive, uint8_t opcode);

}  // namespace test
}  // namespace vh
