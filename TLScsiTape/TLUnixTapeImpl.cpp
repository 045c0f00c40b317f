// The adapter object: construction per implementation type, the per-drive lock,
// destruction, and the small operations that need no tape command of their own.
#include "TLScsiTape/TLUnixTapeImpl.h"

#include <memory>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/scsi/TlTape.h"
#include "platform/scsi/TlTapeAlert.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/UXScsi.h"

TLUnixTapeImpl::TLUnixTapeImpl(const std::string& devicePath, int implementationType, const long long& jobId)
    : TLBaseTapeImpl(devicePath, jobId) {
    if ((TLScsiTapeDrive::m_giFlag & TLScsiTapeDrive::kFlagTapeAlertsOff) != 0) TlTapeAlert::disableTapeAlert = true;

    RunMapped(nullptr, [&] {
        std::string openPath;
        UXScsi::convertToLegato(std::string(devicePath), openPath);
        UXScsiTarget target(openPath, false);
        target.setMeridelConfigStatus(1);
        // The drive tells jobs apart by initiator: its reservations are held per initiator.
        target.setInitiator(vh::scsi::JobInitiator(jobId));
        std::unique_ptr<TlTapePT> tape;
        switch (implementationType) {
        case 0:
        case 1:
            LogEventMessage(1, "Instantiating the TlTapePT class .......");
            tape.reset(new TlTapePT(target, 0));
            break;
        case 3:
            LogEventMessage(1, "Instantiating the TlTapeDual class .......");
            tape.reset(new TlTapeDual(target, 0));
            break;
        default:
            break;
        }
        m_pTape = tape.release();
        m_pUxTape = m_pTape;
    });

    // The per-drive lock keeps every other drive object, of this or another process,
    // off the drive. An adapter that could not get it must not be usable beside the
    // holder: it gives its tape object up and reports the drive as not accessible. (A
    // drive that reports no serial number has no lock to take and stays usable.)
    if (m_pTape != nullptr && !postOpenLock() && lockRefused()) {
        delete m_pTape;
        m_pTape = nullptr;
        m_pUxTape = nullptr;
        SetErrorCode(kErrNoDevice, "Failed to set lock for " + m_devicePath +
                                       (lockBusy() ? ": the drive is in use by another job or reader" +
                                                         (lockHolder().empty() ? std::string()
                                                                               : " (" + lockHolder() + ")")
                                        : !lockRefusal().empty() ? ": " + lockRefusal()
                                                                 : std::string()));
    }
}

TLUnixTapeImpl::TLUnixTapeImpl(int scsiAddress, const long long& jobId) : TLBaseTapeImpl(scsiAddress, jobId) {
    throw TlException("TLUnixTapeImpl::TLUnixTapeImpl",
                      "You have to pass SCSI address or access path to initialize TLScsiTape on UNIX.", __FILE__,
                      __LINE__, -1);
}

TLUnixTapeImpl::~TLUnixTapeImpl() {
    // The lock goes back before the tape object, so that the next holder never finds
    // the drive still in our hands.
    preCloseLock();
    delete m_pTape;
    m_pTape = nullptr;
    m_pUxTape = nullptr;
}

bool TLUnixTapeImpl::IsValid() { return m_pTape != nullptr; }

bool TLUnixTapeImpl::GetLun(unsigned long& lun) {
    LogEventMessage(3, "call TLUnixTapeImpl::GetLun().");
    if (m_pTape == nullptr) return false;
    const UXScsiTarget& target = m_pTape->getTarget();
    if (!target.isOpen()) return false;
    lun = static_cast<unsigned long>(static_cast<long>(target.getLun()));
    return true;
}

void TLUnixTapeImpl::LogTapeAlerts() {
    if ((TLScsiTapeDrive::m_giFlag & TLScsiTapeDrive::kFlagTapeAlertsOff) != 0) return;
    if (!m_bAlertsSupported) return;
    if (m_pTape == nullptr) return;
    TlTapeAlert alert(m_pTape->getTarget());
    if (alert.isSet()) {
        LogEventMessage(1, "##########TAPE ALERT##############");
        LogEventMessage(1, alert.getMessage());
        LogEventMessage(1, "##########END OF TAPE ALERT##############");
    }
}

bool TLUnixTapeImpl::ReadTapeAlertFlags(std::vector<int>& flags) {
    flags.clear();
    if ((TLScsiTapeDrive::m_giFlag & TLScsiTapeDrive::kFlagTapeAlertsOff) != 0) return true;
    return RunOperation("ReadTapeAlertFlags", true, [&] {
        // A drive object that wrote or positioned without a load first has not asked yet.
        if (!m_bAlertsSupportKnown) {
            m_bAlertsSupported = TlTapeAlert::areAlertsSupported(m_pTape->getTarget());
            m_bAlertsSupportKnown = true;
        }
        if (!m_bAlertsSupported) return;
        TlTapeAlert alert(m_pTape->getTarget());
        for (int flag = 1; flag <= 64; ++flag)
            if (alert.isSet(flag)) flags.push_back(flag);
    });
}

void TLUnixTapeImpl::RequireTape(const char* name) const {
    if (m_pTape == nullptr) {
        throw TlTapeInvalidHandle((std::string("TLUnixTapeImpl::") + name).c_str(),
                                  "TlTape object has not been initialized yet.");
    }
}
