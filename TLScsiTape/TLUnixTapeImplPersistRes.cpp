// Persistent reservations: operations of the Linux tape adapter (not yet available here).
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

bool TLUnixTapeImpl::QueryPRReg(std::list<std::string>& /*keys*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::QueryPRReg");
}

bool TLUnixTapeImpl::QueryPRRsrv(std::string& /*holderKey*/, unsigned long& /*type*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::QueryPRRsrv");
}

bool TLUnixTapeImpl::Register_PR(const std::string& /*key*/, bool /*ignoreExisting*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::Register_PR");
}

bool TLUnixTapeImpl::Reserve_PR(const std::string& /*key*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::Reserve_PR");
}

bool TLUnixTapeImpl::Clear_PR(const std::string& /*key*/, const std::string& /*otherKey*/,
                              unsigned char /*operation*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::Clear_PR");
}
