// Drive encryption of the tape drive front end.
#include "TLScsiTape/TLScsiTapeDrive.h"

namespace {
int NotAvailable(TLScsiTapeDrive& drive, const char* function) {
    const std::string text = std::string(function) + ": not available";
    drive.SetErrorCode(TLScsiTapeDrive::kErrCaughtException, text);
    drive.LogEventMessage(1, text);
    return drive.ConvertToTLScsiTapeDriveError();
}
}  // namespace

int TLScsiTapeDrive::IsSupportedDataEncrypt(bool& supported) {
    supported = false;
    return NotAvailable(*this, "IsSupportedDataEncrypt");
}
int TLScsiTapeDrive::SetDataEncrypt(unsigned int, unsigned char*) { return NotAvailable(*this, "SetDataEncrypt"); }
int TLScsiTapeDrive::DisableDataEncrypt() { return NotAvailable(*this, "DisableDataEncrypt"); }
