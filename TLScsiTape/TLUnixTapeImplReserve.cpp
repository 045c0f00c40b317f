// SCSI-2 reservation. A reserve that the drive refuses for any reason but another
// initiator's reservation is tried once more after the drive has had up to two minutes
// to become ready; the release reports only failures to deliver it.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include <cstring>

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/UXScsiSense.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"

namespace {

const int64_t kReadyWaitMs = 120 * 1000;  // how long the drive may take to become ready
const unsigned long kReadyPollMs = 3000;  // pause before each look at the drive
const int kSenseLength = 64;

}  // namespace

bool TLUnixTapeImpl::ReserveDrive() {
    // Only the first attempt's own outcome decides whether another initiator holds the
    // drive: an older error left by some other operation says nothing about it.
    bool conflict = false;
    bool reserved = false;
    LogEventMessage(3, "call TLUnixTapeImpl::ReserveDrive().");
    RunMapped("ReserveDrive", [&] {
        try {
            reserved = m_pTape->ReserveDrive() != 0;
        } catch (const TlException& e) {
            conflict = MapLibraryException(e) == MM_ERR_TAPE_RESERVATION_CONFLICT;
            throw;
        }
    });
    if (reserved) return true;
    if (conflict) return false;

    return RunMapped("ReserveDrive", [&] {
        // The wait is measured on the monotonic reading of the process clock: a change
        // of the calendar time neither stretches nor cuts it, and tests can pace it.
        const int64_t start = vh::clk::MonotonicMs();
        while (vh::clk::MonotonicMs() - start < kReadyWaitMs) {
            KOSLEEP_InTeRnAl(kReadyPollMs, "TLScsiTape/TLUnixTapeImpl", __LINE__);
            // A fresh buffer for every poll: a poll must never judge the drive by the
            // sense an earlier command left behind.
            unsigned char sense[kSenseLength];
            std::memset(sense, 0, sizeof sense);
            m_pTape->testUnitReady(sense, kSenseLength);
            const UXScsiSense info(sense, kSenseLength);
            if (info.asc() == 0x3A && info.ascq() == 0x00) {
                LogEventMessage(1, "ReserveDrive() -- No media in the drive.");
                break;
            }
            const int key = info.key();
            if (key != 2 && key != 6 && key != 1) break;  // ready, or a state waiting will not change
        }
        return m_pTape->ReserveDrive() != 0;
    });
}

bool TLUnixTapeImpl::ReleaseDrive() {
    return RunOperation("ReleaseDrive", true, [&] { m_pTape->ReleaseDrive(); });
}
