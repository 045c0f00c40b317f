// The end game of an archive file on the mover: registering it for close and learning
// whether its chunk should be closed now, committing the chunk, asking or waiting whether
// the chunk is closed, closing an archive file outright; and giving the volume and drive
// back to the media manager between chunks of a restore.
//
// Several archive files of multiplexed jobs share one chunk, so closing one archive file
// closes the chunk for all of them; the others find their record in the closed state at
// their own Close or PollForClose and are closed at the archive manager there.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"

#include <cstring>

#include "platform/base/TlEvent.h"
#include "platform/mm/MediaManager.h"

namespace {

// An archive file to be closed has no record in the chunk.
constexpr int kErrArchFileNotInChunk = 30026;
// Index of the timing counter of Close.
constexpr size_t kCounterClose = 2;

// Times one call with one of the mover's counters, on every way out.
class CounterRun {
public:
    explicit CounterRun(CAverageCounter* counter) : m_counter(counter) {
        if (m_counter != nullptr) m_counter->Start();
    }
    ~CounterRun() {
        if (m_counter != nullptr) m_counter->Stop();
    }
    CounterRun(const CounterRun&) = delete;
    CounterRun& operator=(const CounterRun&) = delete;

private:
    CAverageCounter* m_counter;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Registering, committing, polling, waiting

int DataMoverBase::RegisterForClose(const int& archFileId, bool& closeChunkNow, _JobContext* ctx) {
    closeChunkNow = false;
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (StickyErrorCheck(0)) return -1;

    DMLOG(2, "Registering for Archive File Close [%d]", archFileId);
    if (!m_chunkInfo.setArchFileClosePending(archFileId)) {
        setErrorCode(kErrArchFileNotInChunk);
        DMLOG(1, "Failed to register close for archive file id %d", archFileId);
        return -1;
    }

    // Each test stands on its own and names itself when it asks for the close.
    if (m_chunkInfo.isChunkHalfFilledorMore()) {
        DMLOG(2,
              "The Chunk size is at least more than half.. Indicating to close the chunk immediately [%d]. The "
              "current size of the chunk is [%lld ]",
              archFileId, static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
        closeChunkNow = true;
    }
    if (m_chunkInfo.getCloseArchFileCount() == m_chunkInfo.getArchFileInfoMapSize()) {
        DMLOG(2, "All the archive files have registered for close..  Indicating to close the chunk immediately [%d]",
              archFileId);
        closeChunkNow = true;
    }
    if (m_bCloseChunkImmediately) {
        DMLOG(1, "The registry key to close the chunk immediately has been enabled");
        closeChunkNow = true;
    }
    return 0;
}

int DataMoverBase::CommitData(const int& archFileId, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);

    const int result = CloseChunk(archFileId, false, false);
    // The volume's size is reported whatever the close did: whatever reached the volume
    // takes room on it.
    if (m_eUserApplicationType != DM_USER_APPLN_AUXCOPY && UpdatePhysicalBytesForMagneticVolumes() != 0) {
        DMLOG(1, "Failed to update volume size for Volume[%d]", m_chunkInfo.getVolumeId());
    }
    return result;
}

int DataMoverBase::PollForClose(const int& archFileId, bool& closed, _JobContext*) {
    closed = false;
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    if (StickyErrorCheck(0)) return -1;

    CDMArchFileInfo record;
    if (!m_chunkInfo.getArchFileInfoFromMap(archFileId, record)) {
        DMLOG(1, "**ERROR** :RegisterForClose():Failed to get Archive file info for Id = %d from Chunk Map.",
              archFileId);
        setErrorCode(kErrArchFileNotInChunk);
        return -1;
    }
    if (record.CloseState == DM_AF_CLOSED) {
        DMLOG(1, "Chunk already closed for archive File [%d]", archFileId);
        closed = true;
        // The record stays until the archive manager has the archive file closed, so a
        // failed close can be asked again.
        const int result = ArchMgrCloseArchiveFile(archFileId);
        if (result != 0) return result;
        if (!m_chunkInfo.deleteArchFileInfoFromMap(archFileId)) return -1;
    } else {
        DMLOG(2, "Chunk not yet closed for archive File [%d]", archFileId);
    }
    return 0;
}

int DataMoverBase::WaitForClose(int milliseconds, _JobContext*) {
    // No lock of the mover is held here: the thread that closes the chunk needs them to
    // pulse the event this thread waits for.
    TlEvent* event = m_chunkInfo.getChunkCloseEvent();
    if (event == nullptr) return -1;
    const unsigned long ms = milliseconds < 0 ? 0UL : static_cast<unsigned long>(milliseconds);
    return event->wait(ms) ? 0 : 1;
}

// ---------------------------------------------------------------------------------
// Closing an archive file outright

int DataMoverBase::Close(const int& archFileId, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    InitCounters();
    CounterRun timing(m_vOpCounters.size() > kCounterClose ? m_vOpCounters[kCounterClose] : nullptr);

    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
        // An auxiliary copy closes its archive files at the archive manager elsewhere.
        DMLOG(1, "Going to close chunk for Aux Copy in DatamoverBase");
        const int result = CloseChunk(archFileId, true, false);
        if (result != 0) return result;
    } else {
        CDMArchFileInfo record;
        if (!m_chunkInfo.getArchFileInfoFromMap(archFileId, record)) {
            DMLOG(1, "**ERROR** :RegisterForClose():Failed to get Archive file info for Id = %d from Chunk Map.",
                  archFileId);
            setErrorCode(kErrArchFileNotInChunk);
            return -1;
        }
        if (record.CloseState == DM_AF_CLOSED) {
            // Another archive file's close already closed the chunk that holds this one.
            DMLOG(1, "Chunk already closed for archive File [%d]", archFileId);
        } else {
            DMLOG(1, "Going to close chunk for archive File [%d] The current size of the chunk is [%lld ]", archFileId,
                  static_cast<long long>(m_chunkInfo.getTotalPhysicalSize()));
            // The archive file ends in this chunk: its part in the chunk map trailer says so
            // (IsArchFileClosed), also when the host did not register the close first.
            if (m_eMode == DM_MODE_WRITE) m_chunkInfo.setArchFileClosePending(archFileId);
            const int result = CloseChunk(archFileId, true, false);
            if (result != 0) return result;
        }
        const int result = ArchMgrCloseArchiveFile(archFileId);
        if (result != 0) return result;
        if (!m_chunkInfo.deleteArchFileInfoFromMap(archFileId)) return -1;
    }

    if (m_eMode == DM_MODE_READ) {
        // A reader that failed on one archive file may go on with the next.
        DMLOG(1, "Resurrecting the Datamover for MediaGroupId = %d", m_nMediaGroupId);
        m_bErrorOccured = false;
    } else if (m_eMode == DM_MODE_WRITE) {
        if (UpdatePhysicalBytesForMagneticVolumes() != 0) {
            DMLOG(1, "Failed to update volumesize for vid [%d]", m_chunkInfo.getVolumeId());
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Giving the volume back

int DataMoverBase::ReleaseVolume(bool) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // No sticky test: a failed mover must still be able to give its volume back.
    if (m_MediaObject == nullptr || m_tlmmReserveMount == nullptr) return -1;

    DMLOG(1, "Deleting the mediaobject ");
    DestroyMediaObject();
    if (m_bRegisteredWithMonitor) {
        DMLOG(1, "Going to unregister from the monitoring thread to exchange with a new volume for reading");
        UnregisterFromMonitoringThread();
    }

    const int drivePoolId = m_tlmmReserveMount->getDrivePoolID();
    const int reservationId = m_jobContext.reservationId;
    DMLOG(1,
          "Releasing the volume [%d, and drive in drivepool [%d] : Reservation id [%d] reservation on the media "
          "manager",
          m_nVolumeId, drivePoolId, reservationId);
    if (m_tlmmReserveMount->unmountUnreserveVol(m_sVarnholdClientName.c_str(), drivePoolId, m_nVolumeId,
                                                reservationId, MM_MOUNT_FLAGS_DEFAULT) == 0) {
        m_jobContext.reservationId = 0;
        m_nVolumeId = 0;
        m_bVolumeReserved = 0;
        return 0;
    }

    int mmError = 0;
    char text[ERROR_STRING_SIZE] = {};
    m_tlmmReserveMount->GetLastError(mmError, text, sizeof(text));
    setErrorCode(mmError);
    setErrorString(text);
    DMLOG(1, "Failed to unreserve the volume [%d] and drive in drivepool [%d] error code [%d] error string [%s] ",
          m_nVolumeId, drivePoolId, mmError, text);
    return -1;
}

int DataMoverBase::CloseCurrentDataReaderAndReleaseVolume(bool flag) {
    if (Close(m_nOpenArchFileId, nullptr) != 0) {
        DMLOG(1, "Failed to close the archive file while trying to release only the volume");
        return -1;
    }
    if (ReleaseVolume(flag) != 0) {
        DMLOG(1, "Failed to release the volume reservation");
        return -1;
    }
    return 0;
}
