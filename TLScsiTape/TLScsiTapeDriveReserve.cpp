// SCSI-2 and persistent reservations of the tape drive front end.
#include "TLScsiTape/TLScsiTapeDrive.h"

namespace {
int NotAvailable(TLScsiTapeDrive& drive, const char* function) {
    const std::string text = std::string(function) + ": not available";
    drive.SetErrorCode(TLScsiTapeDrive::kErrCaughtException, text);
    drive.LogEventMessage(1, text);
    return drive.ConvertToTLScsiTapeDriveError();
}
}  // namespace

int TLScsiTapeDrive::reserveDrive() { return NotAvailable(*this, "reserveDrive"); }
int TLScsiTapeDrive::releaseDrive() { return NotAvailable(*this, "releaseDrive"); }
int TLScsiTapeDrive::PR_queryRegKey(std::vector<std::string>&) { return NotAvailable(*this, "PR_queryRegKey"); }
int TLScsiTapeDrive::PR_queryRsrv(std::string&, unsigned long&) { return NotAvailable(*this, "PR_queryRsrv"); }
int TLScsiTapeDrive::PR_register(const std::string&, bool) { return NotAvailable(*this, "PR_register"); }
int TLScsiTapeDrive::PR_reserve(const std::string&) { return NotAvailable(*this, "PR_reserve"); }
int TLScsiTapeDrive::PR_clear(const std::string&, const std::string&, _PR_CLS_OP) {
    return NotAvailable(*this, "PR_clear");
}
int TLScsiTapeDrive::makeReservationKey(int, int, int, std::string& key) {
    key.clear();
    return NotAvailable(*this, "makeReservationKey");
}
int TLScsiTapeDrive::doForcePR_Reserve(int, int, int, std::string&) { return NotAvailable(*this, "doForcePR_Reserve"); }
int TLScsiTapeDrive::doForcePR_Clear(int, int, int) { return NotAvailable(*this, "doForcePR_Clear"); }
int TLScsiTapeDrive::doPR_Release(const std::string&) { return NotAvailable(*this, "doPR_Release"); }
