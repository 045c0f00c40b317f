#pragma once
// TapeAlert: the drive's 64 alert flags, read from LOG SENSE page 2Eh.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/scsi/UXScsi.h"

class TlTapeAlert {
public:
    // Process-wide: true turns the library's TapeAlert reading off (no command is sent;
    // areAlertsSupported answers false and a reader finds no flag).
    static bool disableTapeAlert;

    // Whether the drive lists the TapeAlert page among its log pages.
    static bool areAlertsSupported(const UXScsiTarget& target);

    // Reads the flags. A drive that refuses the page leaves the reader without flags.
    explicit TlTapeAlert(const UXScsiTarget& target);
    ~TlTapeAlert();
    TlTapeAlert(const TlTapeAlert&) = delete;
    TlTapeAlert& operator=(const TlTapeAlert&) = delete;

    // Any flag set / flag `flag` (1..64) set.
    bool isSet() const { return m_flags != 0; }
    bool isSet(int flag) const { return flag >= 1 && flag <= 64 && ((m_flags >> (flag - 1)) & 1); }
    uint64_t getFlags() const { return m_flags; }
    // One line per flag set: "TapeAlert 22: Expired cleaning media"; empty when none.
    const char* getMessage() const { return m_message.c_str(); }
    static const char* flagName(int flag);

private:
    uint64_t m_flags = 0;
    std::string m_message;
};
