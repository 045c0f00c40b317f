/*
 * Reads a drive's TapeAlert flags with LOG SENSE and turns them into a 64-bit mask and a readable
 * message. Both the support test and the constructor fetch their page through ReadLogPage, which
 * separates a refused page (false) from a failed command (exception). The constructor does all the
 * work: it walks the page's parameters, sets the mask, then builds the message from the mask. The
 * target is used during the call and not kept, so a reader is a snapshot.
 */
#include "platform/scsi/TlTapeAlert.h"

#include <vector>

#include "platform/scsi/ScsiCdb.h"
#include "platform/scsi/ScsiSenseTable.h"
#include "platform/scsi/TlTapeException.h"

// Looked at when a support test or a reader starts; changing it later leaves the flags of an
// existing reader as they are.
bool TlTapeAlert::disableTapeAlert = false;

namespace {

// LOG SENSE of one page; false when the drive refuses the page (ILLEGAL REQUEST).
bool ReadLogPage(const UXScsiTarget& target, uint8_t page, std::vector<uint8_t>& out, const char* where) {
    // The size is also sent as the 16-bit allocation length, so it must stay below 65536.
    std::vector<uint8_t> d(1024, 0);
    const vh::scsi::Cdb c = vh::scsi::LogSense(page, uint16_t(d.size()));
    const vh::scsi::Reply r = target.execute(c.data(), c.size(), vh::scsi::Direction::kFromDevice, d.data(), d.size(),
                                             60000);
    if (r.delivery != vh::scsi::Delivery::kDone) throw TlScsiException(where, "LOG SENSE: " + r.error, -1);
    const vh::scsi::Outcome o = vh::scsi::Classify(r.status, UXScsiSense(r.sense));
    // Key 5 is ILLEGAL REQUEST. This test has to come before ThrowFor, or a drive without the page
    // would raise an exception instead of giving false.
    if (o.condition == vh::scsi::Condition::kOther && o.sense.key() == 5) return false;
    vh::scsi::ThrowFor(o, where, "LOG SENSE");
    // A residue larger than the buffer counts as nothing received; a plain subtraction would wrap
    // to a huge size.
    const size_t got = d.size() - (r.residue < d.size() ? r.residue : d.size());
    if (got < 4) return false;
    const size_t end = std::min<size_t>(got, 4 + vh::scsi::Get16(&d[2]));
    out.assign(d.begin(), d.begin() + long(end));
    return true;
}

}  // namespace

bool TlTapeAlert::areAlertsSupported(const UXScsiTarget& target) {
    if (disableTapeAlert) return false;
    std::vector<uint8_t> d;
    if (!ReadLogPage(target, vh::scsi::kLogSupportedPages, d, "TlTapeAlert::areAlertsSupported")) return false;
    for (size_t i = 4; i < d.size(); ++i)
        if ((d[i] & 0x3F) == vh::scsi::kLogTapeAlert) return true;
    return false;
}

TlTapeAlert::TlTapeAlert(const UXScsiTarget& target) {
    if (disableTapeAlert) return;
    std::vector<uint8_t> d;
    if (!ReadLogPage(target, vh::scsi::kLogTapeAlert, d, "TlTapeAlert::TlTapeAlert")) return;
    // Parameters: code (2 bytes), control, length, value; flag n is parameter n.
    for (size_t at = 4; at + 4 <= d.size();) {
        const uint32_t code = vh::scsi::Get16(&d[at]);
        const size_t len = d[at + 3];
        if (at + 4 + len > d.size()) break;
        // The range test keeps the shift within 0 to 63. Code 22 with value 1 sets bit 21, which
        // isSet(22) reads back.
        if (code >= 1 && code <= 64 && len >= 1 && (d[at + 4] & 1)) m_flags |= uint64_t(1) << (code - 1);
        // Moves on by at least 4 bytes even for an empty value, so the loop ends. A one-byte flag
        // takes 5.
        at += 4 + len;
    }
    // Goes by the mask, so the lines come in flag order whatever order the drive sent.
    for (int flag = 1; flag <= 64; ++flag) {
        if (!isSet(flag)) continue;
        if (!m_message.empty()) m_message += "\n";
        m_message += "TapeAlert " + std::to_string(flag) + ": " + flagName(flag);
    }
}

TlTapeAlert::~TlTapeAlert() = default;

const char* TlTapeAlert::flagName(int flag) {
    // TapeAlert flag names as the standard gives them for tape drives.
    static const char* const names[65] = {
        "",
        "Read warning", "Write warning", "Hard error", "Media", "Read failure", "Write failure",
        "Media life", "Not data grade", "Write protect", "No removal", "Cleaning media",
        "Unsupported format", "Recoverable mechanical cartridge failure",
        "Unrecoverable mechanical cartridge failure", "Memory chip in cartridge failure", "Forced eject",
        "Read only format", "Tape directory corrupted on load", "Nearing media life", "Clean now",
        "Clean periodic", "Expired cleaning media", "Invalid cleaning tape", "Retension requested",
        "Dual-port interface error", "Cooling fan failure", "Power supply failure", "Power consumption",
        "Drive maintenance", "Hardware A", "Hardware B", "Interface", "Eject media", "Download fail",
        "Drive humidity", "Drive temperature", "Drive voltage", "Predictive failure", "Diagnostics required",
        "Obsolete", "Obsolete", "Obsolete", "Obsolete", "Obsolete", "Obsolete", "Obsolete",
        "Obsolete", "Obsolete", "Lost statistics", "Tape directory invalid at unload",
        "Tape system area write failure", "Tape system area read failure", "No start of data",
        "Loading failure", "Unrecoverable unload failure", "Automation interface failure", "Firmware failure",
        "WORM medium - integrity check failed", "WORM medium - overwrite attempted", "Reserved", "Reserved",
        "Reserved", "Reserved", "Reserved"};
    return flag >= 1 && flag <= 64 && names[flag] ? names[flag] : "";
}
