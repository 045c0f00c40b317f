// Drive status and medium loading: operations of the Linux tape adapter (not yet available here).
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

bool TLUnixTapeImpl::DoCheckStatus(unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoCheckStatus");
}

bool TLUnixTapeImpl::DoLoad(unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoLoad");
}

bool TLUnixTapeImpl::DoUnload(unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoUnload");
}

bool TLUnixTapeImpl::GetMediaType(int& /*mediaType*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::GetMediaType");
}
