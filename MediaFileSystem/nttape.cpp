#include "MediaFileSystem/nttape.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TLScsiTape/TLScsiTapeDrive.h"
#include "platform/base/TLPI.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/KoSleep.h"

const TapeFsPolicy nt_fs_tape::kPolicy = {
    "nt_fs_tape",
    /*ndmp=*/false,
    /*persistentReserveTries=*/3,
    /*writeRetry=*/true,
    /*driveEncryption=*/true,
    /*locateChunk=*/true,
    /*crcCleaningOption=*/true,
    /*wormDetectionOption=*/true,
    /*fullAccounting=*/true,
    /*markFullAtLogicalEnd=*/true,
    /*endOfDataCheck=*/false,
    /*appendProof=*/true,
};

nt_fs_tape::nt_fs_tape(_JobContext* jobContext, int mediaType, const char* devicePath, bool)
    : TapeMediaFs(jobContext, mediaType, devicePath, kPolicy) {}

namespace {

// Drives pad their serial number field with blanks.
std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

TapeMediaFs::TapeMediaFs(_JobContext* jobContext, int mediaType, const char* devicePath, const TapeFsPolicy& policy,
                         const char* ndmpHost, const char* ndmpText2, const char* ndmpText3)
    : media_fs(jobContext),
      m_policy(policy),
      m_ndmpHostName(ndmpHost != nullptr ? ndmpHost : ""),
      m_ndmpText2(ndmpText2 != nullptr ? ndmpText2 : ""),
      m_ndmpText3(ndmpText3 != nullptr ? ndmpText3 : "") {
    if (!m_policy.ndmp) TLScsiTapeDrive::SetUXScsiCallback();
    m_markType = 4;
    m_llFileMarkerSize = 32768;
    m_mediaType = mediaType;
    if (m_policy.ndmp) {
        TLlog(m_pLogDef, 1, "The mediatype is %d", mediaType);
        TLlog(m_pLogDef, 1, "The mount path is %s", devicePath != nullptr ? devicePath : "");
    } else {
        TLlog(m_pLogDef, 1, "mediatype [%d], mountpath [%s]", mediaType, devicePath != nullptr ? devicePath : "");
    }
    SetPath(devicePath != nullptr ? devicePath : "");
    Construct();
    m_bMediaTape = true;
    m_bEndOfFile = false;
    m_reservationKey.clear();
    m_bMarkDriveCleaningOnCRC = false;
    m_bVerifyTapePosition = false;
    m_lastTapePosition = -1;
}

TapeMediaFs::~TapeMediaFs() {
    if (!m_reservationKey.empty() && m_pScsiTapeDrive != nullptr) {
        const bool scsi3 = !m_policy.ndmp;
        TLlog(m_pLogDef, 1, scsi3 ? "Releasing SCSI3 reservation for drive Reservation key[%s] "
                                  : "Releasing SCSI reservation for drive Reservation key[%s] ",
              m_reservationKey.c_str());
        if (m_pScsiTapeDrive->doPR_Release(m_reservationKey) != 0) {
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1,
                  scsi3 ? "Failed to release SCSI3 reservation for drive accesspath %s. reservation key[%s]. Error:(%s)"
                        : "Failed to release SCSI reservation for drive accesspath %s. reservation key[%s]. Error:(%s)",
                  GetPath(), m_reservationKey.c_str(), m_driveErrorText.c_str());
            if (scsi3) MediaFSSetLastError(err);
        } else {
            TLlog(m_pLogDef, 1,
                  scsi3 ? "Successfully completed SCSI3 Release for drive accesspath %s. Reservation Key:(%s)"
                        : "Successfully completed SCSI reservation for drive accesspath %s. Reservation Key:(%s)",
                  GetPath(), m_reservationKey.c_str());
        }
    }
    releaseDrive();
}

const char* TapeMediaFs::tag(const char* op) const {
    std::snprintf(m_tagBuffer, sizeof m_tagBuffer, "%s::%s", m_policy.name, op);
    return m_tagBuffer;
}

void TapeMediaFs::releaseDrive() {
    if (m_pScsiTapeDrive == nullptr) return;
    TLlog(m_pLogDef, 1, "Closing and deleting the SCSITapeDrive object ");
    closeDeviceHandle();
    delete m_pScsiTapeDrive;
    m_pScsiTapeDrive = nullptr;
}

void TapeMediaFs::closeDeviceHandle() {
    if (m_pScsiTapeDrive != nullptr) m_pScsiTapeDrive->close();
}

int TapeMediaFs::takeDriveError() {
    if (m_pScsiTapeDrive == nullptr) {
        m_driveErrorText = "The tape drive object could not be built: can't access the device.";
        return MMS2BaseError::TLScsiTapeErrorConvertToMMError(TLScsiTapeDrive::kErrNoDevice);
    }
    const int number = m_pScsiTapeDrive->getLastError(m_driveErrorText);
    const int err = MMS2BaseError::TLScsiTapeErrorConvertToMMError(static_cast<unsigned long>(number));
    // A failure of the drive goes into the job's log with the TapeAlert flags the drive
    // raised with it (when the mount asked for TapeAlert): they often say what the
    // sense alone does not (a worn head, a cartridge near its end). The conditions a
    // tape meets in normal use (end of data, a file mark, the logical end) are no
    // failures and cost no extra command.
    if (m_bLogTapeAlerts && err != 0 && err != 773 && err != 785 && err != 786) {
        std::vector<std::string> alerts;
        m_pScsiTapeDrive->readTapeAlertsAfterFailure(alerts);
        for (const std::string& line : alerts) TLlog(m_pLogDef, 1, "Drive [%s] %s", GetPath(), line.c_str());
    }
    return err;
}

void TapeMediaFs::recordError(int error, bool copyText) {
    if (copyText) m_sErrorMessage = m_driveErrorText;
    MediaFSSetLastError(error);
}

void TapeMediaFs::errorString(int level, const char* format, ...) {
    char text[MEDIAFS_TEXT_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    SetErrorString(text);
    TLlog(m_pLogDef, level, "%s", text);
}

int TapeMediaFs::Construct(bool) {
    // One drive object at a time: an earlier one is closed and deleted first.
    releaseDrive();
    m_implementationType = 0;
    const long long jobId = m_pJobContext != nullptr ? static_cast<long long>(m_pJobContext->jobId) : 0;
    m_pScsiTapeDrive = TLScsiTapeDrive::instance(m_mediaType, GetPath(), jobId, 0, m_ndmpHostName, m_ndmpText2,
                                                 m_ndmpText3, -1);
    if (m_pScsiTapeDrive == nullptr || !m_pScsiTapeDrive->isValid()) {
        TLlog(m_pLogDef, 1, m_policy.ndmp ? "Could not instantiate a NDMP SCSITapeDrive object "
                                          : "Could not instantiate a SCSITapeDrive object ");
        int err = TLScsiTapeDrive::kErrNoDevice;
        if (m_pScsiTapeDrive != nullptr)
            err = takeDriveError();
        else
            m_driveErrorText = std::string(m_policy.name) + "::Construct: can't access the device.";
        TLlog(m_pLogDef, 1,
              m_policy.ndmp ? "Encounted the error %s while instantiating the NDMP SCSITapeDrive Object"
                            : "Encounted the error %s while instantiating the SCSITapeDrive Object",
              m_driveErrorText.c_str());
        m_sErrorMessage = m_driveErrorText;
        // The NDMP object records no number here; its first drive operation does.
        if (!m_policy.ndmp) MediaFSSetLastError(err);
        return -1;
    }
    m_markType = static_cast<long>(m_pScsiTapeDrive->markType());
    m_llFileMarkerSize = static_cast<long long>(m_pScsiTapeDrive->markSize());
    return 0;
}

void TapeMediaFs::takeMediumChangedAttention() {
    // Each job is an initiator of its own to the drive, and a drive that has just taken
    // a medium tells every initiator it knows, once, that the medium may have changed
    // (the library's own readiness wait takes only its own). The medium a mount loaded
    // is expected to have changed (the label check proves which one it is): that answer
    // is taken here, before the reservation and the first command that moves anything.
    if (m_policy.ndmp || m_pScsiTapeDrive == nullptr || !m_pScsiTapeDrive->isValid()) return;
    std::string text;
    for (int poll = 0; poll < 4; ++poll) {
        if (m_pScsiTapeDrive->checkStatus() == 0 || m_pScsiTapeDrive->getLastError(text) != 768) return;
    }
}

bool TapeMediaFs::driveTakesNoReservations() {
    if (m_pScsiTapeDrive == nullptr || !m_pScsiTapeDrive->lastCommandUnknown()) return false;
    // Said once per drive and process: every mount meets the same refusal.
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> guard(mutex);
    if (told.insert(GetPath()).second)
        TLlog(m_pLogDef, 1,
              "The drive accesspath %s does not take reservations (it refuses the reservation commands as unknown): "
              "only the per-drive lock of this machine keeps other jobs and readers off it",
              GetPath());
    return true;
}

void TapeMediaFs::reportReservedByAnother() {
    if (MediaFSGetLastError() != MM_ERR_TAPE_RESERVATION_CONFLICT) return;
    m_driveErrorText = std::string("the drive ") + GetPath() +
                       " is in use: it is reserved by another job or host, and was left as it is (" +
                       m_driveErrorText + ")";
    m_sErrorMessage = m_driveErrorText;
    TLlog(m_pLogDef, 1, "%s", m_driveErrorText.c_str());
}

int TapeMediaFs::InitSpecific() {
    m_bMarkDriveCleaningOnCRC = false;
    m_bLogTapeAlerts = false;
    bool serialCheck = false, persistent = false, scsi2 = false;
    MMOmlParams* oml = static_cast<MMOmlParams*>(m_pOmlParams);
    MMDriveInfoForDM* details = static_cast<MMDriveInfoForDM*>(m_pDriveDetails);

    if (m_nMode != MEDIAFS_MODE_STANDALONE) {
        if (oml == nullptr) {
            TLlog(m_pLogDef, 1, "m_pOMLParams object is invalid while checking for serial number");
            m_driveErrorText = "Serial number of the drive is missing that is needed to validate the drive";
            m_sErrorMessage = m_driveErrorText;
            return -1;
        }
        if (!m_policy.ndmp && details == nullptr) {
            TLlog(m_pLogDef, 1, "m_pDriveDetails object NULL");
            m_driveErrorText = "Scsi Update cannot be completed as the drive details are NULL";
            m_sErrorMessage = m_driveErrorText;
            return -1;
        }
        if (details != nullptr) scsi2 = (details->detailOptions & TAPEFS_DRIVE_SCSI2_RESERVE) != 0;
        if (!m_policy.ndmp && (m_pScsiTapeDrive == nullptr || !m_pScsiTapeDrive->isValid())) {
            TLlog(m_pLogDef, 1, "Could not instantiate a SCSITapeDrive object ");
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encounted the error %s while instantiating the SCSITapeDrive Object",
                  m_driveErrorText.c_str());
            recordError(err, true);
            return -1;
        }
        serialCheck = (oml->flags & TAPEFS_OML_CHECK_SERIAL) != 0;
        m_bLogTapeAlerts = (oml->flags & TAPEFS_OML_TAPE_ALERTS) != 0;
        TLScsiTapeDrive::SetGoblalFlag(TLScsiTapeDrive::kFlagTapeAlertsOff, !m_bLogTapeAlerts);
        if (!m_policy.ndmp) {
            TLPI_Varnhold varnhold;
            varnhold.setFocus(TLPI_Focus::getFocus());
            if (varnhold.getSyncWriteFileMark() != 0) TLScsiTapeDrive::SetGoblalFlag(TLScsiTapeDrive::kFlagSyncFileMarks, true);
        }
        persistent = (oml->flags & TAPEFS_OML_PERSISTENT_RESERVE) != 0;
        if (m_policy.crcCleaningOption) {
            m_bMarkDriveCleaningOnCRC = (oml->flags & TAPEFS_OML_CLEAN_ON_CRC) != 0;
            TLlog(m_pLogDef, 1, m_bMarkDriveCleaningOnCRC
                                    ? "The option to mark the drives as cleaning when CRC errors has been encountered has "
                                      "been selected "
                                    : "The option to mark the drives as cleaning when CRC errors has NOT been selected ");
        }

        const std::string expected = oml->driveSerialNumber;
        if (serialCheck && !expected.empty()) {
            if (m_pScsiTapeDrive == nullptr || !m_pScsiTapeDrive->isValid()) {
                TLlog(m_pLogDef, 1, "SCSITapeDrive object is invalid while checking for serial number");
                recordError(TLScsiTapeDrive::kErrNoDevice, false);
                return -1;
            }
            std::string serial;
            if (m_pScsiTapeDrive->GetImplementationType() != 4 && m_pScsiTapeDrive->getSerialNumber(serial) != 0) {
                const int err = takeDriveError();
                recordError(err, false);
                TLlog(m_pLogDef, 1, "Encountered the error %s while getting serial number from Drive",
                      m_driveErrorText.c_str());
                m_sErrorMessage = m_driveErrorText.size() < 100 ? m_driveErrorText : "Failed to get Serial Number from Drive.";
                return -1;
            }
            // Drives pad the field: equal once the blanks are cut is a full match.
            const std::string got = Trimmed(serial), want = Trimmed(expected);
            if (m_pScsiTapeDrive->GetImplementationType() == 4 || got == want) {
                TLlog(m_pLogDef, 1, "Serial number %s for drive, access path- %s Matched successfully.", expected.c_str(),
                      GetPath());
            } else if (!got.empty() && (got.find(want) != std::string::npos || want.find(got) != std::string::npos)) {
                // Taken as a full match from here on: no drive is written without its reservation.
                TLlog(m_pLogDef, 1,
                      "Serial number for drive, access path- %s Matched Partially successfully.Expected [%s], Got [%s]",
                      GetPath(), expected.c_str(), serial.c_str());
            } else {
                m_driveErrorText = "Serial Number of the drive is mismatched. The Drive Access Paths may have changed";
                TLlog(m_pLogDef, 1, "%s", m_driveErrorText.c_str());
                TLlog(m_pLogDef, 1, "For Drive access path- %s, Expected Serial Number [%s], Got [%s]", GetPath(),
                      expected.c_str(), serial.c_str());
                recordError(TAPEFS_ERR_SERIAL_MISMATCH, true);
                return -1;
            }
        }
    }

    // Reservation. A job holds the drive reserved from its mount to its unmount, under
    // its own initiator and key, so that the drive itself keeps every other job and
    // reader off it (of another host, or of this one when the per-drive lock folder is
    // not shared). The stand-alone reader takes a SCSI-2 reservation as well: it must
    // never move a tape a job is writing. A drive that does not know the reservation
    // commands is said so once and used under the per-drive lock alone.
    const bool standalone = m_nMode == MEDIAFS_MODE_STANDALONE;
    takeMediumChangedAttention();
    if (!standalone && persistent) {
        const bool scsi3 = !m_policy.ndmp;
        bool reserved = false;
        for (int attempt = 1; attempt <= m_policy.persistentReserveTries && !reserved; ++attempt) {
            m_reservationKey.clear();
            if (m_pScsiTapeDrive != nullptr &&
                m_pScsiTapeDrive->doPR_Reserve(oml->keyNumbers[1], oml->keyNumbers[2], oml->keyNumbers[0],
                                               m_reservationKey) == 0) {
                TLlog(m_pLogDef, 1,
                      scsi3 ? "Successfully completed SCSI3 reservation for drive accesspath %s. Reservation Key:(%s)"
                            : "Successfully completed SCSI reservation for drive accesspath %s. Reservation Key:(%s)",
                      GetPath(), m_reservationKey.c_str());
                reserved = true;
                break;
            }
            m_reservationKey.clear();
            if (driveTakesNoReservations()) {
                reserved = true;
                break;
            }
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1,
                  scsi3 ? "Failed to do SCSI3 reservation for drive accesspath %s. Error:(%s). Retrying..."
                        : "Failed to do SCSI reservation for drive accesspath %s. Error:(%s)",
                  GetPath(), m_driveErrorText.c_str());
            recordError(err, true);
            if (scsi3) KOSLEEP_InTeRnAl(1000, __FILE__, __LINE__);
        }
        if (!reserved) {
            if (scsi3)
                TLlog(m_pLogDef, 1, "Returning error due to SCSI3 reservation failure for drive accesspath %s. Error:(%s).",
                      GetPath(), m_driveErrorText.c_str());
            reportReservedByAnother();
            return -1;
        }
    } else if ((standalone && m_pScsiTapeDrive != nullptr && m_pScsiTapeDrive->isValid()) || scsi2) {
        // (A reader whose drive object could not be made, the per-drive lock held by
        // another, reports that from its first use of the drive.)
        // A persistent reservation that a killed job of this host left would refuse
        // the RESERVE for ever: it is taken back first. Any other holder is left, and
        // the RESERVE below meets it.
        if (m_pScsiTapeDrive != nullptr && m_pScsiTapeDrive->isValid()) {
            const int self = static_cast<int>(::getpid() % 100);
            if (oml != nullptr && !standalone)
                m_pScsiTapeDrive->doPR_ReleaseGoneHolder(oml->keyNumbers[1], oml->keyNumbers[2], oml->keyNumbers[0]);
            else
                m_pScsiTapeDrive->doPR_ReleaseGoneHolder(99, self, 99);
        }
        if (m_pScsiTapeDrive == nullptr || m_pScsiTapeDrive->reserveDrive() != 0) {
            if (!driveTakesNoReservations()) {
                const int err = takeDriveError();
                TLlog(m_pLogDef, 1, "Failed to do SCSI2 reservation for drive accesspath %s. Error:(%s).", GetPath(),
                      m_driveErrorText.c_str());
                recordError(err, true);
                reportReservedByAnother();
                return -1;
            }
        } else {
            TLlog(m_pLogDef, 1, "Successfully completed SCSI2 reservations for drive accesspath %s.", GetPath());
        }
    }

    // The drive records in the mode the volume is written with, variable records of the
    // volume's blocks, whatever mode another program left it in (a drive left in fixed
    // blocks of 512 bytes would cut a backup into records that its restore does not read
    // back): set before any data moves, on every mount, and a drive that does not take it
    // fails the mount. A read sets the volume's block size itself before it reads.
    if (m_pScsiTapeDrive != nullptr) {
        TLlog(m_pLogDef, 1, "Setting the drive to variable blocks for the volume %d ", m_nVolId);
        if (!m_pScsiTapeDrive->isValid() || !m_pScsiTapeDrive->SetBlockSize(0)) {
            const int err = takeDriveError();
            TLlog(m_pLogDef, 1, "Encountered the error %s while setting the drive accesspath %s to variable blocks",
                  m_driveErrorText.c_str(), GetPath());
            recordError(err, true);
            return -1;
        }
        m_bFixedBlockSizeSet = false;
    }

    if (m_policy.crcCleaningOption && m_bWriteMode) {
        m_bVerifyTapePosition = false;
        TLPlatformInfo settings(&m_event);
        int verify = 0;
        if (settings.getNumber("Varnhold", "nVerifyTapePosition", &verify) && verify != 0) m_bVerifyTapePosition = true;
    }
    return 0;
}

int TapeMediaFs::ReInitializeMedia() {
    if (m_bWriteMode) return -1;
    m_llFileNumber = -1;
    // The new drive object starts with encryption off; the reader hands the key again.
    m_driveDataKey.clear();
    releaseDrive();
    if (Construct() != 0) {
        TLlog(m_pLogDef, 1, "Failed to create a handle to the tape drive while re-initilizing ");
        return -1;
    }
    if (InitSpecific() != 0) {
        TLlog(m_pLogDef, 1, "InitSpecfic failed while re-initializing the media ");
        return -1;
    }
    TLlog(m_pLogDef, 1, "Successfully re-initialized the scsi tape drive object ");
    return 0;
}

bool TapeMediaFs::isHardWareEncryptionSupported() {
    if (!m_policy.driveEncryption) return media_fs::isHardWareEncryptionSupported();
    if (m_pScsiTapeDrive == nullptr) {
        TLlog(m_pLogDef, 1, "[%s]: Tape Drive handle is invalid.", tag("isHardWareEncryptionSupported"));
        return false;
    }
    bool supported = false;
    return m_pScsiTapeDrive->IsSupportedDataEncrypt(supported) == 0 && supported;
}

// The drive takes 256-bit keys only: any other length is refused before the key is read,
// so that the drive is never handed bytes past the end of the caller's key.
static constexpr unsigned int kDriveKeyLength = 32;

int TapeMediaFs::enableHardwareEncryption(unsigned int keyLength, unsigned char* key) {
    if (!m_policy.driveEncryption) return media_fs::enableHardwareEncryption(keyLength, key);
    if (keyLength != kDriveKeyLength || key == nullptr) {
        TLlog(m_pLogDef, 1, "[%s]: Key Length passed in invalid or Key value is null. iKeyLength = [%d]",
              tag("enableHardwareEncryption"), static_cast<int>(keyLength));
        return 0;
    }
    if (m_pScsiTapeDrive == nullptr) {
        TLlog(m_pLogDef, 1, "[%s]: Tape Drive handle is invalid.", tag("enableHardwareEncryption"));
        return 0;
    }
    if (m_pScsiTapeDrive->SetDataEncrypt(keyLength, key) == 0) {
        m_driveDataKey.setData(key, keyLength);
        return 1;
    }
    const int err = takeDriveError();
    TLlog(m_pLogDef, 1, "Encountered the error %s while setting Data Encryption key on Tape Drive",
          m_driveErrorText.c_str());
    m_sErrorMessage = m_driveErrorText;
    TLlog(m_pLogDef, 1, "Failed to set Data Encryption Key on the tape drive");
    MediaFSSetLastError(err);
    return 0;
}

int TapeMediaFs::disableHardwareEncryption() {
    if (!m_policy.driveEncryption) return media_fs::disableHardwareEncryption();
    if (m_pScsiTapeDrive == nullptr) {
        TLlog(m_pLogDef, 1, "[%s]: Tape Drive handle is invalid.", tag("disableHardwareEncryption"));
        return 0;
    }
    if (m_pScsiTapeDrive->DisableDataEncrypt() == 0) {
        m_driveDataKey.clear();
        return 1;
    }
    const int err = takeDriveError();
    TLlog(m_pLogDef, 1, "Encountered the error %s while disabling Data Encryption on Tape Drive",
          m_driveErrorText.c_str());
    m_sErrorMessage = m_driveErrorText;
    TLlog(m_pLogDef, 1, "Failed to disable Data Encryption on the tape drive");
    MediaFSSetLastError(err);
    return 0;
}
