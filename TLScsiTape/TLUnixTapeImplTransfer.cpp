// Data transfer and file marks: operations of the Linux tape adapter (not yet available here).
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

bool TLUnixTapeImpl::DoRead(unsigned char* /*buffer*/, unsigned long /*size*/, unsigned long& /*bytesRead*/,
                            unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoRead");
}

bool TLUnixTapeImpl::DoWrite(const unsigned char* /*buffer*/, unsigned long /*size*/,
                             unsigned long& /*bytesWritten*/, unsigned long /*timeout*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoWrite");
}

bool TLUnixTapeImpl::DoWriteFileMark(unsigned long /*count*/, unsigned long /*timeout*/, bool /*sync*/) {
    return NotAvailable(*this, "TLUnixTapeImpl::DoWriteFileMark");
}
