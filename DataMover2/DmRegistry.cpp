// The data mover's settings: retry, chunk-close, write-retry and monitoring values,
// read once at the mover's first Init, and the plain numeric setting reader.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/EvEvent.h"
#include "platform/base/TLPI.h"
#include "platform/base/TLPlatformInfo.h"

namespace {

const char* const kVarnholdSection = "Varnhold";

// The low 32 bits of a setting, as a signed number.
int32_t Low32(unsigned long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace

// The result tells whether the setting exists, `value` tells its number: a stored 0 gives true
// with 0, a missing setting gives false with 0. Several settings below are switches by their
// presence alone and look only at the result.
bool DataMoverBase::getNumberFromReg(const char* section, const char* name, unsigned long& value) {
    EvEvent event;
    TLPlatformInfo info(&event);
    uint64_t v = 0;
    if (!info.getNumber(section, name, &v)) {
        value = 0;
        return false;
    }
    value = static_cast<unsigned long>(v);
    return true;
}

bool DataMoverBase::GetVarnholdClientHostName(std::string& out) {
    out = m_sVarnholdHostName;
    return true;
}

// When the focus cannot be set, the method returns before the monitoring and write-retry part as
// well, so these members keep whatever values they had.
void DataMoverBase::GetMountRetryValuesFromRegistry() {
    {
        EvEvent event;
        TLPI_Varnhold platform(&event);
        if (platform.setFocus(TLPI_Focus::getFocus()) == 0) {
            DMLOG(-1, " %s : Failed to Set Varnhold Platform Info focus", "DataMoverBase::GetMountRetryValuesFromRegistry");
            return;
        }
        m_nMaxMountRetries = platform.getDMMaxMountRetry(true);
        if (m_nMaxMountRetries < 0) m_nMaxMountRetries = 0;
        m_nMountRetrySleep = platform.getDMMaxRetrySleepTime(true);
        if (m_nMountRetrySleep < 0) m_nMountRetrySleep = 0;
        m_nMountRetryCount = 0;
        m_nMaxReadRetries = platform.getDMMaxReadRetry();
        if (m_nMaxReadRetries < 0) m_nMaxReadRetries = 0;
        m_nChunkClosePollTime = platform.getDMWaitTimeBeforeChunkClose();
        // A negative wait is folded into the single value -1 and 0 is kept as it is, unlike the
        // retry numbers above, where a negative becomes 0.
        if (m_nChunkClosePollTime < 0) m_nChunkClosePollTime = -1;
        m_bCloseChunkImmediately = platform.getDMCloseChunkImmediately();
    }

    const bool reconReader = (m_eJobMode & DM_JOBMODE_DDB_RECON_READER) != 0;
    const bool auxCopy = m_eUserApplicationType == DM_USER_APPLN_AUXCOPY;
    // The default decides which of two opposite settings is looked up below. It is off for a recon
    // reader, for an aux copy whose job type is 106, or 104 with RCID 0, and for a cloud laptop
    // client. The job type is asked for only when the job is an aux copy that is not already a
    // recon reader.
    bool monitoringOffByDefault = reconReader;
    if (!monitoringOffByDefault && auxCopy) {
        const int jobType = GetJobType(m_jobContext.jobId);
        if ((jobType == 104 && m_jobContext.RCID == 0) || jobType == 106) monitoringOffByDefault = true;
    }
    if (!monitoringOffByDefault && TLPlatformInfo::IsCloudLaptopClient() == 1) monitoringOffByDefault = true;

    unsigned long value = 0;
    if (monitoringOffByDefault) {
        m_bStartMonitoringThread = false;
        // Presence is enough here: the setting starts the thread even when its number is 0. The
        // opposite setting in the other branch works the same way.
        if (getNumberFromReg(kVarnholdSection, "DataMoverStartMonitoringThread", value)) {
            m_bStartMonitoringThread = true;
            DMLOG(1, "Monitoring thread WILL BE STARTED while using %s once the media is mounted.",
                  m_bMuxEnabled ? "SDT Mode" : "Dedupe DB Synch Job");
        } else if (m_bMuxEnabled) {
            DMLOG(1, "Monitoring thread WILL NOT BE STARTED while using SDT Mode.");
        } else {
            DMLOG(1, "Monitoring thread WILL NOT BE STARTED for %s.",
                  reconReader ? "DDB Recon reader" : "Brisk Copy reader.");
        }
    } else {
        m_bStartMonitoringThread = true;
        if (getNumberFromReg(kVarnholdSection, "DataMoverDoNotStartMonitoringThread", value)) {
            m_bStartMonitoringThread = false;
            DMLOG(1, "Monitoring thread WILL NOT BE STARTED started once the media is mounted");
        }
    }

    // The default is set first and stands when the setting is missing or 0; the sleep minutes and
    // the write retries below follow the same pattern.
    m_nMonitorRetryValue = 5;
    if (getNumberFromReg(kVarnholdSection, "DataMoverMonitorThreadRetryValue", value) && value != 0) {
        m_nMonitorRetryValue = Low32(value);
    }
    m_nMonitorSleepMins = 10;
    if (getNumberFromReg(kVarnholdSection, "DataMoverMonitorThreadSleepValueMins", value) && value != 0) {
        m_nMonitorSleepMins = Low32(value);
    }
    // The switch is the presence of the setting; its number is not looked at.
    m_bWriteRetryEnabled = getNumberFromReg(kVarnholdSection, "DataMoverMaxEnableWriteRetry", value);
    m_nMaxWriteRetries = 5;
    if (getNumberFromReg(kVarnholdSection, "DataMoverMaxWriteRetryValue", value) && value != 0) {
        m_nMaxWriteRetries = Low32(value);
    }
    if (m_eMode == DM_MODE_READ) {
        // In read mode this replaces the number taken from the platform above. Without the setting
        // the result is 0, not the platform's number, so the order of the two steps matters.
        m_nMaxMountRetries = getNumberFromReg(kVarnholdSection, "DMReadMaxMountRetryVal", value) ? Low32(value) : 0;
    }

    // Logged after the read-mode override, so the line shows the mount retry number in effect.
    DMLOG(1,
          "DataMoverMaxMountRetryValue [%d] DataMoverMaxMountRetrySleepTime [%d] DataMoverMaxReadRetryValue [%d] "
          "DataMoverWaitTimeBeforeChunkCloseInSec [%d] DataMoverCloseChunkImmediately [%d]  ",
          m_nMaxMountRetries, m_nMountRetrySleep, m_nMaxReadRetries, m_nChunkClosePollTime,
          m_bCloseChunkImmediately ? 1 : 0);
    if (m_bStartMonitoringThread) {
        DMLOG(1, "DataMoverMonitorThreadRetryValue [%d], DataMoverMonitorThreadSleepValueMins[%d]",
              m_nMonitorRetryValue, m_nMonitorSleepMins);
    }
    if (m_bWriteRetryEnabled) DMLOG(1, "DataMoverMaxWriteRetryValue [%d]", m_nMaxWriteRetries);
}
