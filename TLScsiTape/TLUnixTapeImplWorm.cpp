// WORM media: operations of the Linux tape adapter (not yet available here).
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

bool TLUnixTapeImpl::isAITWormCartridge(int& /*status*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::isAITWormCartridge");
}

bool TLUnixTapeImpl::is3592WormCartridge(int& /*status*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::is3592WormCartridge");
}

bool TLUnixTapeImpl::isSTKVolSafeWormCartridge(int& /*status*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::isSTKVolSafeWormCartridge");
}

bool TLUnixTapeImpl::isDLTWormCartridge(int& /*status*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::isDLTWormCartridge");
}

bool TLUnixTapeImpl::isLTOWormCartridge(int& /*status*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::isLTOWormCartridge");
}

bool TLUnixTapeImpl::convertToWormCartridge(int /*mediaType*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::convertToWormCartridge");
}

bool TLUnixTapeImpl::ForwardToEODForWorm(int /*lastFileMark*/, int& /*actualLastFileMark*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::ForwardToEODForWorm");
}
