// Erase, reset, cleaning, TapeAlert texts and the drive dump of the tape drive front end.
#include "TLScsiTape/TLScsiTapeDrive.h"

int TLScsiTapeDrive::eraseTape(bool) {
    SetErrorCode(kErrCaughtException, "eraseTape: not available");
    return ConvertToTLScsiTapeDriveError();
}
int TLScsiTapeDrive::resetDrive() {
    SetErrorCode(kErrCaughtException, "resetDrive: not available");
    return ConvertToTLScsiTapeDriveError();
}
int TLScsiTapeDrive::cleanDrive() {
    Wrapped("cleanDrive", true, false, [&] { return m_pTapeImpl->CleanDrive(cleanDriveTimeOut()); });
    return ConvertToTLScsiTapeDriveError();
}
std::string TLScsiTapeDrive::getTapeAlertString() { return std::string(); }
bool TLScsiTapeDrive::isOptionToGetDriveDumpSet(unsigned int) { return false; }
void TLScsiTapeDrive::getDriveDump() {}
