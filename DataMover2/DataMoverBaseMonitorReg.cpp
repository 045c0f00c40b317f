// The mover's side of the reservation monitor: registering once a volume is reserved,
// unregistering before the volume goes, and the teardown the monitor's thread runs on a
// mover whose reservation the media manager no longer knows.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverBaseMonitor.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/TlAssert.h"
#include "platform/mm/MediaManager.h"

int DataMoverBase::RegisterWithMonitoringThread() {
    if (m_bRegisteredWithMonitor) {
        DMLOG(1, "There is a monitoring thread already running. we are trying to start one more. This is an error");
        return -1;
    }
    if (m_tlmmReserveMount == nullptr || !m_tlmmReserveMount->isCurVolReserved()) {
        DMLOG(1, "Not starting the reservation monitoring thread as the media has not been reserved.");
        return 0;
    }
    tlassert(m_pDataWriterMonitor == NULL);

    m_pDataWriterMonitor = DataMoverBaseMonitor::GetMonitor();
    if (m_pDataWriterMonitor == nullptr) {
        setErrorCode(DM_ERR_MSG_INSTANCE_INIT);
        SetErrorString("Unable to get handle to the DataMoverMonitor object.");
        DMLOG(1, "Unable to get handle to the DataMoverMonitor object.");
        return -1;
    }

    const int reservationId = getReservationId();
    const int iRet = m_pDataWriterMonitor->RegisterDataWriter(this, reservationId);
    if (iRet == 0) {
        DMLOG(1, "Registered RID [%d] with the monitoring thread.", reservationId);
        m_bRegisteredWithMonitor = true;
        return 0;
    }
    DataMoverBaseMonitor::ReleaseMonitor(m_pDataWriterMonitor);
    m_pDataWriterMonitor = nullptr;
    setErrorCode(DM_ERR_MSG_INSTANCE_INIT);
    SetErrorString("Unable to register with the DataMoverMonitor object.");
    DMLOG(1, "Unable to register with the DataMoverMonitor object. iRet [%d]", iRet);
    return -1;
}

int DataMoverBase::UnregisterFromMonitoringThread() {
    if (!m_bRegisteredWithMonitor) return 0;
    tlassert(m_csDataMoverMonitor.locked() == true);
    tlassert(m_pDataWriterMonitor != NULL);
    if (m_pDataWriterMonitor != nullptr) {
        // The monitor's thread holds the mover's registration entry while it waits for
        // this monitor lock (InvalidDataWriterAndReleaseMediaResource), and the
        // unregistration waits for that entry: the lock is given up around the call, at
        // every depth the caller holds it, or the two threads would wait on each other.
        // The operations lock stays held, so no host call gets in meanwhile.
        int depth = 0;
        while (m_csDataMoverMonitor.locked()) {
            m_csDataMoverMonitor.leave();
            ++depth;
        }
        m_pDataWriterMonitor->UnRegisterDataWriter(this);
        for (; depth > 0; --depth) m_csDataMoverMonitor.enter();
        DataMoverBaseMonitor::ReleaseMonitor(m_pDataWriterMonitor);
    }
    m_pDataWriterMonitor = nullptr;
    m_bRegisteredWithMonitor = false;
    DMLOG(2, "Successfully unregistered from the monitoring thread");
    return 0;
}

int DataMoverBase::InvalidDataWriterAndReleaseMediaResource(int pendingReason) {
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    m_bInvalidated = true;
    DMLOG(1,
          "Going to delete the media object and set the status to error occurred in DataWriter. Pending reason [%d]",
          pendingReason);
    m_bErrorOccured = true;
    DestroyMediaObject();
    SetJobPendingReason(pendingReason, DM_MSG_TYPE_FAILURE, 0, nullptr);
    ReleaseReservation();
    return 0;
}
