// Erase, reset, cleaning, TapeAlert texts and the drive dump of the tape drive front end.
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/base/TLPI.h"
#include "platform/base/TlProcess.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/util/Clock.h"

namespace {

// ERASE(6) with the LONG bit: from the position to the end of the partition.
constexpr unsigned int kEraseTimeoutMs = 43200000;  // 12 hours

// One line of the drive's log, cut like every line of the drive dump.
std::string Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Line(const char* format, ...) {
    // Text beyond 1023 characters is dropped, since vsnprintf ends the string within buf whatever
    // the length. The caller gets a copy, so nothing points at the stack buffer afterwards.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// "%x" as scanf reads it: blanks, an optional sign and 0x, hexadecimal digits. False
// when no digit follows.
bool ScanHex(const char*& p, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    // Base 16 takes "0c", "0x0C" and "  c" alike as 12. On success p moves past the digits, so a
    // second call reads the next number on the same line; on failure p stays where it was.
    value = std::strtoul(p, &end, 16);
    if (end == p) return false;
    p = end;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- erase

int TLScsiTapeDrive::eraseTape(bool fromBeginning) {
    // m_lastError carries the outcome from step to step: rewind, erase and final rewind each go
    // ahead only while it is 0, and the conversion at the end turns it into the return value. The
    // closing log line is written after a failure too, so it does not by itself mean that the tape
    // was erased.
    LogEventMessage(1, std::string("!!!!Tape Erase Starts ") + (fromBeginning ? "From BOT" : "From Current Position") +
                           " !!!!");
    try {
        if (!isValid()) {
            SetAccessError("eraseTape");
        } else {
            m_lastError = 0;
            // If the tape cannot be brought to its beginning, the erase must not go out: it would
            // start wherever the tape happens to stand and leave the data before that point.
            if (fromBeginning) rewind();
            if (m_lastError == 0) {
                unsigned char cdb[6] = {0x19, 0x01, 0x00, 0x00, 0x00, 0x00};
                unsigned char key = 0, asc = 0, ascq = 0;
                // Two kinds of failure are kept apart. False means the command could not be issued
                // and the implementation holds the error; true with a nonzero sense key means the
                // drive answered with an error. ERASE transfers no data, hence the null buffer of
                // length 0.
                if (!m_pTapeImpl->SendSCSICommand(1, kEraseTimeoutMs, cdb, sizeof cdb, nullptr, 0, key, asc, ascq)) {
                    CopyImplError();
                } else if (key != 0) {
                    // The drive refused the erase (a write-protected cartridge, say): the
                    // medium was not erased, so this must not read as success.
                    SetErrorCode(MMS2BaseError::ConvertSCSIErrorToMMError(key, asc, ascq),
                                 "ERASE failed: " + m_pTapeImpl->GetSCSIErrorCode(key, asc, ascq));
                    LogEventMessage(1, m_lastErrorText);
                }
            }
            // Leaves a wholly erased tape at its beginning; an erase from the current position
            // does not move the tape back. If this rewind fails, the call reports that error
            // although the erase itself went through.
            if (fromBeginning && m_lastError == 0) rewind();
        }
    } catch (...) {
        SetCaughtError("eraseTape", false);
    }
    LogEventMessage(1, "!!!!Tape Erase Ends!!!!");
    return ConvertToTLScsiTapeDriveError();
}

// ---------------------------------------------------------------- reset

int TLScsiTapeDrive::resetDrive() {
    LogEventMessage(3, "call TLScsiTapeDrive::resetDrive().");
    try {
        if (!isValid()) {
            SetAccessError("resetDrive");
        } else {
            m_lastError = 0;
            // A failed reset is not taken at its word. A reserve followed by a release shows
            // whether the drive obeys commands: if both succeed the reset counts as done,
            // otherwise the error of the command that failed is copied and returned.
            if (!m_pTapeImpl->ResetDrive()) {
                LogEventMessage(1,
                                "Device Reset to Drive failed. We will verify if it actually failed or successful by "
                                "doing SCSI Reserve and Release");
                if (m_pTapeImpl->ReserveDrive()) {
                    // The reserve served only as a probe, so it has to be given back; otherwise
                    // the drive could stay reserved for this host without m_bReserved saying so.
                    if (m_pTapeImpl->ReleaseDrive()) {
                        LogEventMessage(1,
                                        "Successfully verified that Device Reset to drive was successful by sending "
                                        "SCSI Reserve and Release Commands.");
                        m_lastError = 0;
                    } else {
                        LogEventMessage(1,
                                        "While verifying that Device Reset to drive failed, SCSI Release Command to "
                                        "drive failed even though SCSI Reserve Command succeeded.");
                        CopyImplError();
                    }
                } else {
                    LogEventMessage(1,
                                    "Verified that Device Reset to drive actually failied by sending SCSI Reserve "
                                    "Command which also failed.");
                    CopyImplError();
                }
            }
            // A reset, like the verifying release, drops the SCSI-2 reservation. A drive
            // this object held is taken back at once, so that no other host slips in and
            // the reservation flag stays true; when that fails the flag says so and the
            // reset reports the reserve's error.
            if (m_lastError == 0 && m_bReserved) {
                m_bReserved = false;
                reserveDrive();
            }
        }
    } catch (...) {
        SetCaughtError("resetDrive", false);
    }
    return ConvertToTLScsiTapeDriveError();
}

// ---------------------------------------------------------------- cleaning, TapeAlert

int TLScsiTapeDrive::cleanDrive() {
    Wrapped("cleanDrive", true, false, [&] { return m_pTapeImpl->CleanDrive(cleanDriveTimeOut()); });
    return ConvertToTLScsiTapeDriveError();
}

namespace {
// The implementation's TapeAlert flag list: the base class keeps it for its
// implementations and offers no accessor, so it is read through a member pointer.
class AlertFlagsOf : public TLBaseTapeImpl {
public:
    // Naming the member through the derived class satisfies the access rule for protected members,
    // yet the pointer's type still belongs to TLBaseTapeImpl, so it applies to any implementation
    // without a cast. The reference is good only as long as impl lives.
    static const std::vector<bool>& Of(const TLBaseTapeImpl& impl) { return impl.*(&AlertFlagsOf::m_tapeAlertFlags); }
};
}  // namespace

// Works from the flag list the implementation already holds, whereas readTapeAlertsAfterFailure()
// calls ReadTapeAlertFlags() for it. An empty result means either that no flag is set or that the
// call failed, which m_lastError tells apart. After an exception the text gathered so far is
// returned.
std::string TLScsiTapeDrive::getTapeAlertString() {
    LogEventMessage(3, "call TLScsiTapeDrive::getAlertCauseString().");
    std::string text;
    try {
        if (!isValid()) {
            SetErrorCode(kErrNoDevice, "TLScsiTapeDrive::getAlertCauseString(): can't access the device.");
            LogEventMessage(1, m_lastErrorText);
            return text;
        }
        m_lastError = 0;
        const std::vector<bool>& flags = AlertFlagsOf::Of(*m_pTapeImpl);
        // An unexpected size is only logged. The loop goes by the list's real size, so an empty
        // list simply gives an empty text.
        if (flags.size() != 64) LogEventMessage(3, "Tape Alert for this platform is not supported.");
        for (size_t i = 0; i < flags.size(); ++i) {
            if (!flags[i]) continue;
            // TapeAlert flags are numbered from 1 but the list starts at 0: flags[2] is flag 3.
            const unsigned int flag = static_cast<unsigned int>(i + 1);
            text += m_pTapeImpl->getAlertString(flag);
            text += m_pTapeImpl->getAlertRecString(flag);
        }
    } catch (...) {
        SetErrorCode(kErrCaughtException, "TLScsiTapeDrive::getAlertCauseString() caught the exception.");
        LogEventMessage(-1, m_lastErrorText);
    }
    return text;
}

namespace {

// A TapeAlert text on one line: its line breaks become blanks, the last one goes.
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // Only inner line breaks are left by now: "Clean the drive.\nUse a new tape.\n" ends up as
    // "Clean the drive. Use a new tape."
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

}  // namespace

// True means the flags were read or reading them is switched off by kFlagTapeAlertsOff; in both
// cases lines may be empty. False means lines holds one entry with the reason, so a caller can log
// lines without looking at the result.
bool TLScsiTapeDrive::readTapeAlertsAfterFailure(std::vector<std::string>& lines) {
    lines.clear();
    if ((m_giFlag & kFlagTapeAlertsOff) != 0) return true;
    LogEventMessage(3, "call TLScsiTapeDrive::readTapeAlertsAfterFailure().");
    // The failure being explained must remain this object's last error. Number and text are kept
    // here and put back before the return, also after a caught exception, so nothing done in
    // between can replace them.
    const int keptError = m_lastError;
    const std::string keptText = m_lastErrorText;
    bool read = false;
    try {
        std::vector<int> flags;
        if (m_pTapeImpl == nullptr || !m_pTapeImpl->IsValid()) {
            lines.push_back("The drive's TapeAlert flags cannot be read: no usable drive handle.");
        } else if (!m_pTapeImpl->ReadTapeAlertFlags(flags)) {
            std::string text;
            m_pTapeImpl->GetLastErrorCode(text);
            lines.push_back("The drive's TapeAlert flags could not be read: " + text);
        } else {
            read = true;
            // This list holds the flag numbers themselves, unlike the one in getTapeAlertString(),
            // so no 1 is added.
            for (int flag : flags) {
                const unsigned int n = static_cast<unsigned int>(flag);
                lines.push_back("TapeAlert " + std::to_string(flag) + " (" + TlTapeAlert::flagName(flag) +
                                "): " + OneLine(m_pTapeImpl->getAlertString(n)) + " " +
                                OneLine(m_pTapeImpl->getAlertRecString(n)));
            }
        }
    } catch (...) {
        // Replaces whatever was collected, so the caller sees one reason and not a partial list.
        // The result must go back to false as well, because it was already true if a text lookup
        // threw.
        lines.assign(1, "The drive's TapeAlert flags could not be read: TLScsiTapeDrive::readTapeAlertsAfterFailure() "
                        "caught the exception.");
        read = false;
    }
    m_lastError = keptError;
    m_lastErrorText = keptText;
    return read;
}

// ---------------------------------------------------------------- drive dump

void TLScsiTapeDrive::ReadDriveDumpTriggers(FILE* file, std::set<int>& numbers, std::vector<std::string>& lines) {
    // Each line is tried first as two hexadecimal numbers, then as "MMError" with a decimal one:
    // "0c 00" gives ASC 0x0C and ASCQ 0x00, "MMError 84" gives 84. A line in neither form is
    // passed over. Repeated errors appear once in numbers but each time in lines.
    char line[512];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        const char* p = line;
        unsigned long asc = 0, ascq = 0;
        if (ScanHex(p, asc) && ScanHex(p, ascq)) {
            // In SCSI the pair 0, 0 means that there is no additional sense information, so it
            // names no particular error to react to.
            if (asc == 0 && ascq == 0) continue;
            // The line gives no sense key, so 0 is passed for it. Only the low byte of each number
            // counts: 10c is taken as 0c.
            const int number = MMS2BaseError::ConvertSCSIErrorToMMError(0, static_cast<unsigned char>(asc & 0xFF),
                                                                        static_cast<unsigned char>(ascq & 0xFF));
            numbers.insert(number);
            lines.push_back(Line("User has set option to get Drive Dump on Write Failure with sense keys ASC = "
                                 "0x%02x, ASCQ = 0x%02x which translate to MM Error %d.",
                                 static_cast<unsigned>(asc & 0xFF), static_cast<unsigned>(ascq & 0xFF), number));
            continue;
        }
        static const char kWord[] = "MMError";
        // The word must stand at the very start of the line in exactly this spelling. The size
        // less 1 leaves out the terminating zero, so 7 characters are compared.
        if (std::strncmp(line, kWord, sizeof kWord - 1) != 0) continue;
        const char* q = line + sizeof kWord - 1;
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(q, &end, 10);
        // strtol reports overflow only through errno, which is why it is cleared first. Where long
        // is wider than int, 3000000000 is a valid long and has to be stopped here before the cast
        // changes it. No digits after the word leaves end at q.
        if (end == q || errno == ERANGE || value < INT_MIN || value > INT_MAX) continue;
        numbers.insert(static_cast<int>(value));
        lines.push_back(Line("User has set option to get Drive Dump on Write Failure for MM Error %d.",
                             static_cast<int>(value)));
    }
}

// Call this while m_lastError still holds the failure in question, since that is what is looked up
// among the file's numbers. The file is read afresh each time, so an edit counts from the next
// failure. Without a home directory or a readable file the option is off.
bool TLScsiTapeDrive::isOptionToGetDriveDumpSet(unsigned int kind) {
    LogEventMessage(3, "call TLScsiTapeDrive::isOptionToGetDriveDumpSet().");
    if (kind != 10) return false;
    TLPI_PlatformBase platform;
    const char* home = platform.getBaseHomeDirectory();
    if (home == nullptr) return false;
    const std::string path = std::string(home) + "/" + kDriveDumpTriggerFile;
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    std::set<int> numbers;
    std::vector<std::string> lines;
    ReadDriveDumpTriggers(file, numbers, lines);
    std::fclose(file);
    // Logged before the lookup, so the log shows how the file was understood even when the current
    // error is not in it.
    for (const std::string& l : lines) LogEventMessage(-1, l);
    if (numbers.count(m_lastError) == 0) return false;
    LogEventMessage(-1, Line("Error code is %d. So get drive dump for this error code as per user selection",
                             m_lastError));
    return true;
}

std::string TLScsiTapeDrive::DriveDumpArguments(const std::string& devicePath, long long now, bool forChild) {
    std::string path = devicePath;
    if (forChild) {
        // The child's words are split at blanks, with quotes and backslashes read as
        // such: escape every one of them so that the path arrives as it is.
        path.clear();
        for (char c : devicePath) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '"' || c == '\\') path += '\\';
            path += c;
        }
        if (path.empty()) path = "\"\"";  // still one (empty) word
    }
    return std::string(kDriveDumpTool) + " -a " + path + " -j " + std::to_string(now);
}

// Failures here go to the log only. Nothing is returned and m_lastError is not set, so the error
// that called for the dump remains the one the job reports.
void TLScsiTapeDrive::getDriveDump() {
    LogEventMessage(3, "call TLScsiTapeDrive::getDriveDump().");
    TLPI_PlatformBase platform;
    const char* home = platform.getBaseHomeDirectory();
    const std::string program = std::string(home ? home : "") + "/" + kDriveDumpTool;
    // One clock reading serves both strings, so the log shows the very number the tool is given.
    const long long now = static_cast<long long>(vh::clk::Now());
    const std::string shown = DriveDumpArguments(m_devicePath, now, false);
    const std::string childArgs = DriveDumpArguments(m_devicePath, now, true);
    LogEventMessage(1, Line("Starting new Process to get Drive Dump: %s %s.", program.c_str(), shown.c_str()));

    char error[256] = {};
    TlProcess child;
    if (!child.StartProcess(program.c_str(), childArgs.c_str(), error, 0, sizeof error)) {
        // The buffer is printed with %s below, so its last byte is forced to zero in case a
        // message filled it completely.
        error[sizeof error - 1] = '\0';
        LogEventMessage(-1, Line("Failed to Start Process: %s %s to get Drive Dump. Error- %s", program.c_str(),
                                 shown.c_str(), error));
        return;
    }
    int status = 0;
    // The data-mover thread waits for the tool, but not for ever: a tool that hangs on
    // the drive is killed and the job goes on with the write's error.
    if (!child.WaitForProcessToEnd(&status, error, kDriveDumpWaitMs, sizeof error)) {
        error[sizeof error - 1] = '\0';
        // Only a child that is still running is killed; the wait can also have failed for another
        // reason. The second wait collects the killed child and uses its own buffer, so that the
        // first wait's message is still there for the log line below.
        if (child.isRunning() && child.Kill()) {
            char ignored[256] = {};
            int killedStatus = 0;
            child.WaitForProcessToEnd(&killedStatus, ignored, -1, sizeof ignored);
        }
        LogEventMessage(-1, Line("Failed to Wait for Command Completion: %s %s to get Drive Dump. Error- %s",
                                 program.c_str(), shown.c_str(), error));
        return;
    }
    if (status == 0)
        LogEventMessage(-1, "Successfully generated Drive Dump...");
    else
        LogEventMessage(-1, Line("Failed to Wait for process %s %s Completion. Status code: %d", program.c_str(),
                                 shown.c_str(), status));
}
