// Cleaning and raw SCSI commands. The cleaning wait moves no cartridge: it watches the
// drive through TEST UNIT READY until the drive reports the cleaning over or the time
// runs out, then checks that no data cartridge is in the drive and that the cleaning
// cartridge has not expired. A raw command goes to the drive as its caller built it;
// the caller judges the outcome from the sense handed back.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include <cstring>

#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/UXScsiSense.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"

namespace {

const unsigned long kErrDataCartridgeLoaded = 46008;
const unsigned long kErrCleaningMediaExpired = 46007;
const int kSenseLength = 64;
const int kAlertExpiredCleaningMedia = 22;

const char* const kSleepSource = "TLScsiTape/TLUnixTapeImpl";

// Whether the sense carries this additional sense code and qualifier.
bool Is(const UXScsiSense& s, int asc, int ascq) { return s.asc() == asc && s.ascq() == ascq; }

}  // namespace

bool TLUnixTapeImpl::CleanDrive(unsigned long timeout) {
    LogEventMessage(3, "TLUnixTapeImpl::CleanDrive() called");
    try {
        RequireTape("CleanDrive");
        unsigned char sense[kSenseLength];
        // One TEST UNIT READY on a fresh buffer: the sense judged is always this
        // command's own.
        auto poll = [&]() {
            std::memset(sense, 0, sizeof sense);
            m_pTape->testUnitReady(sense, kSenseLength);
            return UXScsiSense(sense, kSenseLength);
        };

        bool cleaningCartridge = false, aboutToFinish = false;
        int loggedKey = 0xff, loggedAsc = 0xff, loggedAscq = 0xff;
        // Measured on the monotonic reading of the process clock, which tests can pace.
        const int64_t start = vh::clk::MonotonicMs();
        for (;;) {
            const unsigned long elapsed = static_cast<unsigned long>((vh::clk::MonotonicMs() - start) / 1000);
            if (elapsed >= timeout) break;
            const UXScsiSense s = poll();
            const int key = s.key();
            if (key != 2 && key != 6) {
                // Only a sense that differs in every part from the last one logged.
                if (key != loggedKey && s.asc() != loggedAsc && s.ascq() != loggedAscq) {
                    LogEventMessage(1, s.toString());
                    loggedKey = key;
                    loggedAsc = s.asc();
                    loggedAscq = s.ascq();
                }
                KOSLEEP_InTeRnAl(1000, kSleepSource, __LINE__);
            } else if (key == 6) {
                KOSLEEP_InTeRnAl(1000, kSleepSource, __LINE__);
            } else if (!cleaningCartridge) {
                if (Is(s, 0x30, 0x03)) cleaningCartridge = true;  // CLEANING CARTRIDGE INSTALLED
                KOSLEEP_InTeRnAl(1000, kSleepSource, __LINE__);
            } else if (Is(s, 0x04, 0x01) || Is(s, 0x3A, 0x00) || Is(s, 0x04, 0x02)) {
                if (aboutToFinish) {
                    LogEventMessage(1, "Cleaning operation finished and the media has been unloaded");
                    break;
                }
                LogEventMessage(1, "Cleaning operation is about to finish.");
                aboutToFinish = true;
                KOSLEEP_InTeRnAl(15000, kSleepSource, __LINE__);
                KOSLEEP_InTeRnAl(1000, kSleepSource, __LINE__);
            } else if (Is(s, 0x3A, 0x04)) {
                KOSLEEP_InTeRnAl(5000, kSleepSource, __LINE__);
                LogEventMessage(1, "Sense info: ASC = 0x3a, ASCQ = 0x04, Cleaning operation has finished successfully!!");
                break;
            } else {
                KOSLEEP_InTeRnAl(1000, kSleepSource, __LINE__);
            }
        }

        // A drive that is ready holds a data cartridge, not a cleaning one.
        const UXScsiSense last = poll();
        if (last.key() == 0 && last.asc() == 0 && last.ascq() == 0) {
            const std::string text =
                "Cleaning operation detected that a data Cartridge is loaded in the drive instead of Cleaning Media.";
            SetErrorCode(kErrDataCartridgeLoaded, text);
            LogEventMessage(1, text);
            return false;
        }
        const UXScsiTarget& target = m_pTape->getTarget();
        if (TlTapeAlert::areAlertsSupported(target)) {
            TlTapeAlert alerts(target);
            if (alerts.isSet(kAlertExpiredCleaningMedia)) {
                const std::string text = "The cleaning tape has expired";
                SetErrorCode(kErrCleaningMediaExpired, text);
                LogEventMessage(1, text);
                return false;
            }
        }
        return true;
    } catch (const TlException& e) {
        SetErrorCode(kErrCaughtException, e.formatError());
        std::string stored;
        GetLastErrorCode(stored);
        LogEventMessage(-1, stored);
        return false;
    }
}

bool TLUnixTapeImpl::SendSCSICommand(unsigned int direction, unsigned int timeout, unsigned char* cdb,
                                     unsigned int cdbLength, unsigned char* data, unsigned int dataLength,
                                     unsigned char& senseKey, unsigned char& asc, unsigned char& ascq) {
    senseKey = asc = ascq = 0xff;  // also what every failure leaves
    return RunOperation("SendSCSICommand", true, [&] {
        unsigned char sense[kSenseLength];
        std::memset(sense, 0, sizeof sense);
        const int delivered = m_pTape->sendSCSI(cdb, static_cast<int>(cdbLength), data, static_cast<int>(dataLength),
                                                direction == 2, false, sense, kSenseLength, static_cast<int>(timeout));
        if (delivered != 0) return;  // no sense to hand back
        const UXScsiSense s(sense, kSenseLength);
        senseKey = static_cast<unsigned char>(s.key());
        asc = static_cast<unsigned char>(s.asc());
        ascq = static_cast<unsigned char>(s.ascq());
    });
}
