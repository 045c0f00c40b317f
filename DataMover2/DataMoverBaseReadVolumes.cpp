// Volumes for reading: a reading mover mounts nothing at Init. The chunk open mounts the
// volume of the first chunk it reads, and moves to another volume whenever the next
// chunk lies elsewhere: by moving the reservation (exchange), by releasing the current
// volume and reserving the new one, or by a plain mount, as the reservation handle's two
// answers (is the current volume reserved, is the next one to be reserved) direct.
//
// Everything here runs on a host thread inside a reading entry point that holds the
// operations lock and then the monitor lock; mount retries sleep with both held.
#include <cstdio>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/mm/MediaManager.h"

namespace {

// Operation type of a synthetic full job: its failed exchanges are retried, not released.
constexpr int kJobTypeSynthFull = 14;
// The result of a reserve-and-mount that the retry policy gave up.
constexpr int kReadMountGivenUp = 5001;

const char* TrueFalse(bool v) { return v ? "True" : "False"; }

}  // namespace

int DataMoverBase::GetMediaToRead(int volumeId) {
    DMStateStack stateGuard(this, DM_MOUNTING);
    m_nMountRetryCount = 0;
    m_nSynthFullRetryCount = 0;

    if (m_tlmmReserveMount == nullptr) {
        // Only a mover that went through Init has a reservation handle.
        setErrorCode(DM_ERR_NOT_INITIALIZED);
        SetErrorString("**ERROR** No reservation handle to mount a volume for reading.");
        return -1;
    }

    int result = 0;
    if (m_MediaObject == nullptr) {
        result = mountVolumeToRead(volumeId);
    } else {
        DestroyMediaObject();
        if (m_bRegisteredWithMonitor) {
            DMLOG(1, "Going to unregister from the monitoring thread to exchange with a new volume for reading");
            UnregisterFromMonitoringThread();
        }
        result = spanToNewVolumeToRead(volumeId);
    }
    if (result != 0) return result;

    m_bVolumeReserved = 1;
    m_nDriveId = m_tlmmReserveMount->getDriveID();
    m_nVolumeId = m_tlmmReserveMount->getVolumeID();
    m_nDrivePoolId = m_tlmmReserveMount->getDrivePoolID();
    m_jobContext.reservationId = m_tlmmReserveMount->getReservationId();
    DMLOG(1, "Successfully mounted Volume %d  for Reading. Reservation id [%d]", m_nVolumeId,
          m_jobContext.reservationId);

    return CreateMediaObject() == 0 ? 0 : -1;
}

int DataMoverBase::mountVolumeToRead(int volumeId) {
    m_nMountRetryCount = 0;
    m_nSynthFullRetryCount = 0;
    DMLOG(1, "Loading the VolId=%d HostName=%s, ClientName=%s", volumeId, m_sVarnholdHostName.c_str(),
          m_sVarnholdClientName.c_str());

    if (m_nRestoreTypeIndex == 1) {
        DMLOG(1, "Passing the restore type as index restore to MediaManager when mounting the first media during "
                 "restore");
        m_tlmmReserveMount->setIsIndexRestore();
        // An informational notice: it does not put the mover into its error state.
        SetJobPendingReason(DM_JPR_INDEX_RESTORE_NOTICE, DM_MSG_TYPE_FAILURE, 0, nullptr);
    }

    const int drivePool = m_nAuxCopyDrivePoolId > 0 ? m_nAuxCopyDrivePoolId : 0;
    for (;;) {
        if (m_tlmmReserveMount->reserveMountVol(m_sVarnholdClientName.c_str(), drivePool, volumeId,
                                                MM_MOUNT_FLAGS_DEFAULT) == 0) {
            DMLOG(2, "Successfully mounted the volume [%d] ", volumeId);
            return 0;
        }
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** reserveMountVol Failed VolumeId = %d VH hostName- %sClientName - %s MediaManager returned "
              "error [%d], errorString [%s]",
              volumeId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), mmError, getErrorString());
        if (!RetryMount(mmError, volumeId)) return kReadMountGivenUp;
    }
}

int DataMoverBase::spanToNewVolumeToRead(int newVolumeId) {
    const int curVolumeId = m_nVolumeId;
    const char* client = m_sVarnholdClientName.c_str();

    // Releasing a volume gives up its mount and the volume and drive reservation.
    auto release = [&](int volumeId) {
        return m_tlmmReserveMount->unmountUnreserveVol(client, m_tlmmReserveMount->getDrivePoolID(), volumeId,
                                                       m_jobContext.reservationId, MM_MOUNT_FLAGS_DEFAULT);
    };
    auto releaseAndClear = [&](int volumeId) {
        release(volumeId);
        m_jobContext.reservationId = 0;
        m_bVolumeReserved = 0;
    };

    DMLOG(1,
          "Unmounting VolId= %d  Hostname=%s, ClientName=%s. Current Vol Reserved [%s], Next To Be Reserved [%s]",
          curVolumeId, m_sVarnholdHostName.c_str(), client, TrueFalse(m_tlmmReserveMount->isCurVolReserved()),
          TrueFalse(m_tlmmReserveMount->isNextVolToBeReserved()));

    if (m_tlmmReserveMount->unmountVol(client, curVolumeId, MM_MOUNT_FLAGS_DEFAULT, m_jobContext.reservationId) != 0) {
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** Failed to unmount Volume %d  For Exchanging for new VolId %d VH - %sMediaManager returned "
              "error [%d], errorString [%s]",
              curVolumeId, newVolumeId, client, mmError, getErrorString());
        DMLOG(1, "Releasing the volume and drive reservation on the media manager as unmount as a  part of exhange "
                 "volume failed ");
        releaseAndClear(curVolumeId);
        return -1;
    }

    if (m_tlmmReserveMount->isCurVolReserved() && m_tlmmReserveMount->isNextVolToBeReserved()) {
        bool exchanged = false;
        if (m_vRCIDList.empty()) {
            const int rc = ExchangeVolume(newVolumeId, exchanged, m_jobContext.RCID);
            if (rc != 0) {
                DMLOG(1, "Releasing the volume and drive reservation on the media manager as Exchange volume failed");
                releaseAndClear(curVolumeId);
                return rc;
            }
            m_jobContext.RCID = m_tlmmReserveMount->getRcId();
        } else {
            for (int32_t& rcid : m_vRCIDList) {
                exchanged = false;
                const int rc = ExchangeVolume(newVolumeId, exchanged, rcid);
                if (rc != 0) {
                    DMLOG(1,
                          "Releasing the volume and drive reservation on the media manager as Exchange volume failed "
                          "for RCID [%ld], clientName [%s].",
                          static_cast<long>(rcid), client);
                    releaseAndClear(curVolumeId);
                    return rc;
                }
                rcid = m_tlmmReserveMount->getRcId();
            }
        }
        // The exchange gave the current volume up: the new one is reserved from scratch.
        if (!exchanged) return mountVolumeToRead(newVolumeId);
    }

    const bool curReserved = m_tlmmReserveMount->isCurVolReserved();
    const bool nextReserved = m_tlmmReserveMount->isNextVolToBeReserved();
    if (!curReserved && nextReserved) return mountVolumeToRead(newVolumeId);

    if (curReserved && !nextReserved) {
        const int rc = release(curVolumeId);
        if (rc != 0) {
            DMLOG(1, "Cannot unmountUnreserveVol for volume [%d], DrivePool [%d].", curVolumeId,
                  m_tlmmReserveMount->getDrivePoolID());
            return rc;
        }
    }

    for (;;) {
        if (m_tlmmReserveMount->mountVol(client, newVolumeId, MM_MOUNT_FLAGS_DEFAULT) == 0) return 0;
        const int mmError = FetchMediaManagerError();
        DMLOG(1, "**ERROR** Failed to Mount new VolId %d, clientName [%s]. MediaManager returned error [%d],errorString [%s]",
              newVolumeId, client, mmError, getErrorString());
        if (!RetryMount(mmError, newVolumeId)) break;
    }
    DMLOG(1, "Releasing the volume and drive reservation on the media manager as mount after exchange volume failed");
    releaseAndClear(newVolumeId);
    return -1;
}

int DataMoverBase::ExchangeVolume(int newVolumeId, bool& exchanged, int rcid) {
    const int curVolumeId = m_nVolumeId;
    const char* client = m_sVarnholdClientName.c_str();
    DMLOG(1, "Exchanging VolId= %d  with new VolId = %d. Reservation ID %d, RCID %d.", curVolumeId, newVolumeId,
          m_jobContext.reservationId, rcid);
    exchanged = false;

    const int drivePool = m_nAuxCopyDrivePoolId > 0 ? m_nAuxCopyDrivePoolId : 0;
    for (;;) {
        if (m_tlmmReserveMount->exchangeVolReserve(curVolumeId, newVolumeId, drivePool, m_jobContext.reservationId,
                                                   rcid) == 0) {
            exchanged = true;
            DMLOG(1, "Exchange VolId= %d  With new VolId = %d Succeeded. ", curVolumeId, newVolumeId);
            return 0;
        }
        const int mmError = FetchMediaManagerError();
        const std::string mmText = getErrorString();
        DMLOG(1,
              "**ERROR** Failed to ExchangeVolReserve for Volume %d, new VolId %d, ReservationID [%d], RCID [%d]. "
              "MediaManager returned error [%d], errorString [%s]",
              curVolumeId, newVolumeId, m_jobContext.reservationId, rcid, mmError, mmText.c_str());
        if (m_nExchangeJobType == 0) m_nExchangeJobType = GetJobType(m_jobContext.jobId);

        const bool plainRestore = m_eMode == DM_MODE_READ && m_eUserApplicationType != DM_USER_APPLN_AUXCOPY &&
                                  m_nExchangeJobType != kJobTypeSynthFull;
        int released = 0;
        if (plainRestore) {
            DMLOG(1,
                  "Releasing Volume due to exchangeVolReserve failure during restore. old Volume %d  -new VolId %d, "
                  "clientName %s.",
                  curVolumeId, newVolumeId, client);
            released = m_tlmmReserveMount->unmountUnreserveVol(client, m_tlmmReserveMount->getDrivePoolID(),
                                                               curVolumeId, m_jobContext.reservationId,
                                                               MM_MOUNT_FLAGS_DEFAULT);
            if (released != 0) {
                DMLOG(1,
                      "**ERROR** After exchangeVolReserve failed, Failed to Release Volume %d  -new VolId "
                      "%dMediaManager returned error [%d], errorString [%s]",
                      curVolumeId, newVolumeId, mmError, mmText.c_str());
            }
        }

        if (!RetryMount(mmError, newVolumeId)) {
            exchanged = false;
            return -1;
        }
        if (plainRestore) {
            // Released: the caller reserves the new volume from scratch.
            exchanged = false;
            return released;
        }
        // An auxiliary copy or a synthetic full job keeps trying the exchange.
    }
}
