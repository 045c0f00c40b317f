// Volumes for writing: the first mount of the media group's active volume, the span to
// a new volume when the current one is full, the silo volume-size settings of a
// deduplicating mover and the staging buffer's fit to a spanned volume's block size.
//
// Everything here runs on a host thread inside a data-writer entry point that holds the
// operations lock and then the monitor lock; the mount retries sleep with both held.
#include <cstdio>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

const char* const kVarnholdSection = "Varnhold";

// Silo flag bits of the reservation's store record.
enum : uint32_t { kSiloCopy = 1, kSiloCopyToCloud = 2 };

// A setting that counts only when present and nonzero.
bool NonZeroSetting(const char* name, uint64_t& value) {
    TLPlatformInfo info;
    uint64_t v = 0;
    if (!info.getNumber(kVarnholdSection, name, &v) || v == 0) return false;
    value = v;
    return true;
}

}  // namespace

int DataMoverBase::FetchMediaManagerError() {
    int mmError = 0;
    char text[ERROR_STRING_SIZE] = {};
    if (m_tlmmReserveMount != nullptr) m_tlmmReserveMount->GetLastError(mmError, text, sizeof(text));
    setErrorCode(mmError);
    setErrorString(text);
    return mmError;
}

int DataMoverBase::GetMediaToWrite(bool span) {
    DMStateStack stateGuard(this, DM_MOUNTING);
    m_nMountRetryCount = 0;
    m_nSynthFullRetryCount = 0;

    if (m_tlmmReserveMount == nullptr) {
        // Only a mover that went through Init has a reservation handle.
        setErrorCode(DM_ERR_NOT_INITIALIZED);
        SetErrorString("**ERROR** No reservation handle to mount a volume for writing.");
        return -1;
    }

    int result = 0;
    if (!span) {
        result = mountVolumeToWrite(false);
    } else {
        DestroyMediaObject();
        if (m_bRegisteredWithMonitor) {
            DMLOG(1, "Going to unregister from the monitoring thread as backup is spanning a new volume");
            UnregisterFromMonitoringThread();
        }
        result = spanToNewVolumeToWrite(false);
    }
    if (result != 0) {
        m_jobContext.reservationId = m_tlmmReserveMount->getReservationId();
        return result;
    }

    m_bVolumeReserved = 1;
    m_nDriveId = m_tlmmReserveMount->getDriveID();
    m_nVolumeId = m_tlmmReserveMount->getVolumeID();
    m_nDrivePoolId = m_tlmmReserveMount->getDrivePoolID();
    m_jobContext.reservationId = m_tlmmReserveMount->getReservationId();

    const MMSIDBStoreInfo* store = m_tlmmReserveMount->getSIDBStoreInfo();
    const uint32_t siloFlags = store != nullptr ? store->siloFlags : 0;
    m_bSiloFlag1 = (siloFlags & kSiloCopyToCloud) != 0;
    m_bSiloFlag2 = (siloFlags & kSiloCopy) != 0;
    if (m_bDedupDeviceMode && !m_bSiloFlag3 && (m_bSiloFlag1 || m_bSiloFlag2)) ReadSiloVolumeSizeSettings();

    if (m_nVolumeId < 1) {
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** getVolumeID() Failed for MediaGroupId = %d VH hostname - %sclientname - %s MediaManager "
              "returned error [%d], errorString [%s]",
              m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), mmError,
              getErrorString());
        return -1;
    }

    DMLOG(1, "Successfully mounted Active volume %d  MediaGroupId = %d for writing. Reservation id [%d]", m_nVolumeId,
          m_nMediaGroupId, m_jobContext.reservationId);
    m_chunkInfo.setVolumeId(m_nVolumeId);
    m_chunkInfo.setJobContext(&m_jobContext);

    if (CreateMediaObject() != 0) return -1;

    if (span && FitStagingBufferToVolume() != 0) return -1;

    // The silo size check of a deduplicating mover starts from what the volume holds.
    if (m_bDedupDeviceMode && (m_bSiloFlag1 || m_bSiloFlag2) && m_bSiloFlag4) {
        const int measured = m_MediaObject->PopulateMagneticVolumeSize();
        // -1 when the walk failed: the size is then unknown, not that of the old volume.
        m_llSiloInitialVolSize = m_MediaObject->GetMagneticVolumeSize();
        if (measured != 0) {
            DMLOG(1, "Failed to populate size of magnetic volume for Dedup Mag volume for SILO to Cloud enabled copy");
            return -1;
        }
    }
    return 0;
}

void DataMoverBase::ReadSiloVolumeSizeSettings() {
    m_bSiloFlag3 = true;
    m_bSiloFlag4 = true;

    const bool toCloud = m_bSiloFlag1;
    const char* doNotCheck = toCloud ? "DoNotCheckDedupMagVolSzForSiloToCloud" : "DoNotCheckDedupMagVolSzForSilo";
    const char* sizeName = toCloud ? "DedupMagVolSzMBForSiloToCloud" : "DedupMagVolSzMBForSilo";
    const int defaultMB = toCloud ? 100 : 10240;

    uint64_t value = 0;
    if (NonZeroSetting(doNotCheck, value)) {
        DMLOG(1, "Donot mark DEDUP magnetic volumes FULL based on size for SILO enabled copy.");
        m_bSiloFlag4 = false;
    } else {
        DMLOG(1, "Mark DEDUP magnetic volumes FULL based on size for SILO enabled copy");
    }

    if (NonZeroSetting(sizeName, value)) {
        DMLOG(1, "DEDUP vagnetic volumes size will be approximately [%ld] MB.", static_cast<long>(value));
        m_llMaxDedupVolSizeForSilo = static_cast<int64_t>(value * 1048576ULL);
    } else {
        DMLOG(1, "Default DEDUP magnetic volumes size will be approximately %d MB", defaultMB);
        m_llMaxDedupVolSizeForSilo = static_cast<int64_t>(defaultMB) * 1048576LL;
    }
}

int DataMoverBase::FitStagingBufferToVolume() {
    const int32_t newBlockSize = static_cast<int32_t>(m_MediaObject->GetVolBlockSize());
    DMLOG(1, "The volume block size of the spanned media is [%d]", newBlockSize);
    if (newBlockSize == m_blockSize) return 0;

    // Bytes still waiting in the buffer were cut for the old block size.
    if (m_nFlushedOffset != 0 || m_writeOffset != 0) {
        DMLOG(1, "All the data in the staging buffer has not been flushed before spanning. Reporting an error");
        return -1;
    }

    delete[] m_pWriteBuffer;
    m_pWriteBuffer = nullptr;
    m_nWriteBufferSize = 0;
    m_blockSize = newBlockSize;
    DMLOG(1, "Reallocating the staging buffer to the new block size [%d]", m_blockSize);
    m_pWriteBuffer = m_blockSize > 0 ? new (std::nothrow) char[static_cast<size_t>(m_blockSize)] : nullptr;
    if (m_pWriteBuffer == nullptr) {
        ReportFailure(MM_ERR_NO_MEMORY, "**ERROR** Could not re allocate memory for write buffer", DM_JPR_NO_MEMORY,
                      DM_MSG_TYPE_NO_RESOURCE, 0);
        return -1;
    }
    m_nWriteBufferSize = m_blockSize;
    m_writeOffset = 0;
    m_nFlushedOffset = 0;
    return 0;
}

int DataMoverBase::mountVolumeToWrite(bool fromSpan) {
    m_nMountRetryCount = 0;
    m_nSynthFullRetryCount = 0;
    m_tlmmReserveMount->setRCID(m_jobContext.RCID);
    DMLOG(1, "Going to mount MediaGroupId = %d for writing, RCID = %d", m_nMediaGroupId, m_jobContext.RCID);

    for (;;) {
        if (m_tlmmReserveMount->mountActiveVol(m_sVarnholdClientName.c_str(), m_nMediaGroupId,
                                               MM_MOUNT_FLAGS_DEFAULT) != -1) {
            DMLOG(2, "Mounted the active volume of MediaGroupId = %d", m_nMediaGroupId);
            return 0;
        }
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** MountActiveVolume Failed to mount volume %d  MediaGroupId = %d VH hostname- %sclientname - %s "
              "MediaManager returned error [%d], errorString [%s]",
              0, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), mmError,
              getErrorString());
        if (!RetryMount(mmError, 0)) break;
    }

    unsigned long spanUponError = 0;
    if (!fromSpan && getNumberFromReg(kVarnholdSection, "EnabledSpanUponError", spanUponError) && spanUponError != 0) {
        DMLOG(1, "Going to span to a new active media as EnabledSpanUponError is set by user.");
        return spanToNewVolumeToWrite(true);
    }

    ArgumentInfo args;
    const char* advice = MMS2BaseError::getAdvise(getErrorCode());
    args << (advice != nullptr ? advice : "");
    // Reported under the stream's RCID: the job manager knows which jobs the stream
    // serves (an inline auxiliary copy's writer stands for its copy, not for the jobs of
    // the primary backup, to which the mover's own chunk jobs would charge it).
    SetJobPendingReason(DM_JPR_MOUNT_FAILED, DM_MSG_TYPE_NO_RESOURCE, m_jobContext.RCID, &args);
    return -1;
}

int DataMoverBase::spanToNewVolumeToWrite(bool afterMountFailure) {
    DMLOG(1, "Replacing the active VolId= %d, HostName=%s, ClientName=%s ReservationId=%d, MediaGroupID=%d.",
          m_nVolumeId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), m_jobContext.reservationId,
          m_nMediaGroupId);

    if (m_tlmmReserveMount->unmountVol(m_sVarnholdClientName.c_str(), m_nVolumeId, MM_MOUNT_FLAGS_DEFAULT,
                                       m_jobContext.reservationId) != 0) {
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** unmountVol Failed %d  MediaGroupId = %d VH HostName - %sClientName - %s MediaManager returned "
              "error [%d], errorString [%s]",
              m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), mmError,
              getErrorString());
        if (!afterMountFailure) return -1;
        DMLOG(1, "Ignoring unmountVol failure as we are trying to replace active volume as per user selection.");
    }

    // The new volume is asked for on behalf of a job that still writes to the chunk.
    int64_t jobId = m_jobContext.jobId;
    if (!m_chunkInfo.isJobRunning(m_jobContext.jobId)) {
        const int64_t running = m_chunkInfo.getRunningJobId();
        if (running >= 1) jobId = running;
    }
    const std::string token = m_chunkInfo.getJobTokenRunningJobId(jobId);
    DMLOG(1, "Replace Active Volume : Setting the job Id on the tlmmclient object to %lld  and Job Token to %s ",
          static_cast<long long>(jobId), token.c_str());
    m_tlmmReserveMount->setContextId(jobId);
    m_tlmmReserveMount->setToken(token.c_str());

    for (;;) {
        if (m_tlmmReserveMount->replaceActiveVol(m_nMediaGroupId, m_jobContext.reservationId, 0) == 0) {
            DMLOG(1, "Successfully replaced the active volume ");
            return mountVolumeToWrite(true);
        }
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** replaceActiveVol failed. Old VolId = %d  MediaGroupId = %d VH HostName - %sClientName - %s "
              "MediaManager returned error [%d], errorString [%s]",
              m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), mmError,
              getErrorString());
        if (!RetryMount(mmError, m_tlmmReserveMount->getVolumeID())) return -1;
    }
}
