/*
 * Lays out a sequence of TEST UNIT READY answers as faults on a virtual drive, and counts logged
 * commands by opcode.
 */
#include "tests/support/VirtualTapeScript.h"

#include "platform/scsi/ScsiCdb.h"

namespace vh {
namespace test {

void ScriptTestUnitReady(VirtualTape& drive, const std::vector<TurAnswer>& answers) {
    int before = 0;  // polls answered by the earlier entries
    for (const TurAnswer& a : answers) {
        const bool passes = a.key == 0 && a.asc == 0 && a.ascq == 0;
        if (!passes)
            drive.FailWithSense(vh::scsi::kTestUnitReady, VirtualTape::FixedSense(a.key, a.asc, a.ascq), before,
                                a.times);
        // A negative count has no end, so later entries are dropped. Otherwise passing entries
        // count too: 3 failures, 2 passes, then a failure puts the second fault after 5 polls.
        if (a.times < 0) return;
        before += a.times;
    }
}

size_t CountCommands(const VirtualTape& drive, uint8_t opcode) {
    size_t n = 0;
    for (const auto& cdb : drive.CommandBlocks())
        if (!cdb.empty() && cdb[0] == opcode) ++n;
    return n;
}

}  // namespace test
}  // namespace vh
