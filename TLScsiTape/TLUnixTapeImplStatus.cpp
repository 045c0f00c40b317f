// Drive status and medium loading: TEST UNIT READY with the medium conditions it
// reports, load (with the drive's TapeAlert support recorded), unload and the medium
// type.
#include <cstring>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "TLScsiTape/TLUnixTapeImpl.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/scsi/UXScsiSense.h"

namespace {

const int kSenseLength = 64;

}  // namespace

bool TLUnixTapeImpl::DoCheckStatus(unsigned long /*timeout*/) {
    return RunOperation("DoCheckStatus", false, [&] {
        // Cleared before the command, so that what is read afterwards can only be the
        // sense of this very TEST UNIT READY and never bytes of an earlier answer.
        unsigned char senseBuffer[kSenseLength];
        std::memset(senseBuffer, 0, sizeof senseBuffer);
        m_pTape->testUnitReady(senseBuffer, kSenseLength);
        const UXScsiSense sense(senseBuffer, kSenseLength);
        // Any non-zero key counts: a drive reports these as NOT READY or as UNIT
        // ATTENTION depending on how the medium went or came.
        if (sense.key() != 0 && sense.asc() == 0x28 && sense.ascq() == 0x00) {
            const std::string text = "Media In drive has changed.";
            SetErrorCode(MM_ERR_TAPE_MEDIA_CHANGED, text);
            LogEventMessage(1, text);
            return false;
        }
        if (sense.key() != 0 && sense.asc() == 0x3A && sense.ascq() == 0x00) {
            const std::string text = "There is no Media in drive.";
            SetErrorCode(MM_ERR_TAPE_NO_MEDIA, text);
            LogEventMessage(1, text);
            return false;
        }
        return true;
    });
}

bool TLUnixTapeImpl::DoLoad(unsigned long /*timeout*/) {
    return RunOperation("DoLoad", false, [&] {
        // The switch belongs to the whole process and is only ever turned on.
        if ((TLScsiTapeDrive::m_giFlag & TLScsiTapeDrive::kFlagTapeAlertsOff) != 0)
            TlTapeAlert::disableTapeAlert = true;
        m_bAlertsSupported = TlTapeAlert::areAlertsSupported(m_pTape->getTarget());
        m_bAlertsSupportKnown = true;
        m_pTape->load();
    });
}

bool TLUnixTapeImpl::DoUnload(unsigned long /*timeout*/) {
    return RunOperation("DoUnload", false, [&] {
        m_pTape->unload();
        LogTapeAlerts();
    });
}

bool TLUnixTapeImpl::GetMediaType(int& mediaType) {
    return RunOperation("GetMediaType", true, [&] { m_pTape->getMediaType(mediaType); });
}
