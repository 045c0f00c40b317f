// SCSI-2 reservation: operations of the Linux tape adapter (not yet available here).
#include "TLScsiTape/TLUnixTapeImpl.h"

#include "platform/mm/MMS2BaseError.h"

namespace {

bool NotAvailable(TLUnixTapeImpl& adapter, const char* function) {
    const std::string text = std::string(function) + ": not available";
    adapter.LogEventMessage(1, text);
    adapter.SetErrorCode(MM_ERR_TAPE_OTHER, text);
    return false;
}

}  // namespace

bool TLUnixTapeImpl::ReserveDrive() {
    return NotAvailable(*this, "TLUnixTapeImpl::ReserveDrive");
}

bool TLUnixTapeImpl::ReleaseDrive() {
    return NotAvailable(*this, "TLUnixTapeImpl::ReleaseDrive");
}
