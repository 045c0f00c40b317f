// Drive settings, identity and resets: operations of the Linux tape adapter (not yet available here).
#include "TLScsiTape/TLUnixTapeImpl.h"

#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTape.h"

namespace {

bool NotAvailable(TLUnixTapeImpl& adapter, const char* function) {
    const std::string text = std::string(function) + ": not available";
    adapter.LogEventMessage(1, text);
    adapter.SetErrorCode(MM_ERR_TAPE_OTHER, text);
    return false;
}

}  // namespace

bool TLUnixTapeImpl::SetCompression(bool /*compress*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::SetCompression");
}

bool TLUnixTapeImpl::SetBlockSize(unsigned long /*blockSize*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::SetBlockSize");
}

bool TLUnixTapeImpl::ResetDrive() {
    return NotAvailable(*this, "TLUnixTapeImpl::ResetDrive");
}

bool TLUnixTapeImpl::ResetBus() {
    return NotAvailable(*this, "TLUnixTapeImpl::ResetBus");
}
// The per-drive lock is named by this text, so construction needs it from the start.
bool TLUnixTapeImpl::GetDeviceSerialNumber(std::string& serialNumber) {
    return RunOperation("GetDeviceSerialNumber", false, [&] { serialNumber = m_pTape->getSerialNumber(); });
}
