// What the site knows of virtual tape drives: their settings (the drive's make, limits
// and medium conditions that a test sets up) and the faults their commands are to meet.
// Both live in site.db, so a child process's drive obeys them as well. A drive is named
// by its folder (the part after "vtape:" of its device path); a fault of drive "" hits
// every virtual drive of the site.
//
// Faults: a command matches a fault by operation code and, when the fault gives one,
// by its service action or page (`sub`: PERSISTENT RESERVE service action, LOG SENSE /
// MODE SENSE / INQUIRY VPD page, SECURITY PROTOCOL page; -1 matches any). A fault
// lets `after` matching commands pass, then answers the next `times` ones (-1: for
// ever) with its kind; faults are tried in the order they were set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vh {
namespace site {

class Site;

enum class ScsiFaultKind {
    kSense = 0,                // CHECK CONDITION with the given sense bytes; the command is not carried out
    kBusy = 1,                 // status BUSY
    kReservationConflict = 2,  // status RESERVATION CONFLICT
    kTransportFailure = 3,     // the command never reaches the drive
    kShortTransfer = 4,        // carried out, but `shortBytes` of its data are not transferred
};

struct ScsiFault {
    std::string drive;
    int opcode = 0;
    int sub = -1;
    ScsiFaultKind kind = ScsiFaultKind::kSense;
    std::vector<uint8_t> sense;
    int shortBytes = 0;
    int after = 0;
    int times = 1;
};

void SetScsiFault(Site& site, const ScsiFault& fault);
// Removes the faults of one drive ("" : those of every drive as well).
void ClearScsiFaults(Site& site, const std::string& drive);
// The fault that the command is to meet now, counting the command; false when none.
bool TakeScsiFault(Site& site, const std::string& drive, int opcode, int sub, ScsiFault& fault);

void SetTapeDriveSetting(Site& site, const std::string& drive, const std::string& name, const std::string& value);
void RemoveTapeDriveSetting(Site& site, const std::string& drive, const std::string& name);
// Every setting of the drive by name.
std::map<std::string, std::string> TapeDriveSettings(Site& site, const std::string& drive);

}  // namespace site
}  // namespace vh
