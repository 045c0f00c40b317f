// Cleaning and raw SCSI commands: operations of the Linux tape adapter (not yet available here).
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

bool TLUnixTapeImpl::CleanDrive(unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::CleanDrive");
}

bool TLUnixTapeImpl::SendSCSICommand(unsigned int /*direction*/, unsigned int /*timeout*/, unsigned char* /*cdb*/,
                                     unsigned int /*cdbLength*/, unsigned char* /*data*/, unsigned int /*dataLength*/,
                                     unsigned char& /*senseKey*/, unsigned char& /*asc*/, unsigned char& /*ascq*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::SendSCSICommand");
}
