// Tape positioning: operations of the Linux tape adapter (not yet available here).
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

bool TLUnixTapeImpl::DoRewind(unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoRewind");
}

bool TLUnixTapeImpl::DoForwardFileMark(unsigned long /*count*/, unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoForwardFileMark");
}

bool TLUnixTapeImpl::DoBackwardFileMark(unsigned long /*count*/, unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoBackwardFileMark");
}

bool TLUnixTapeImpl::DoReadTapePosition(int& /*position*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoReadTapePosition");
}
