#pragma once
// A data mover whose inner state tests may look at and set (TestMover), and helpers
// that drive it the way a host or the mover itself would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "platform/mm/MediaManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

class TestMover : public DataMoverBase {
public:
    using DataMoverBase::m_blockSize;
    using DataMoverBase::m_bCloudLaptopClient;
    using DataMoverBase::m_bCloseChunkImmediately;
    using DataMoverBase::m_bCrc32OnMedia;
    using DataMoverBase::m_bCrc32OnNetwork;
    using DataMoverBase::m_bDirectSeek;
    using DataMoverBase::m_bChunkRespCacheEnabled;
    using DataMoverBase::m_bErrorOccured;
    using DataMoverBase::m_bInlineAuxCopyWriter;
    using DataMoverBase::m_bkpJobClient;
    using DataMoverBase::m_bMuxEnabled;
    using DataMoverBase::m_bRegisteredWithMonitor;
    using DataMoverBase::m_bStartMonitoringThread;
    using DataMoverBase::m_bVolumeReserved;
    using DataMoverBase::m_bWriteRetryEnabled;
    using DataMoverBase::m_chunkInfo;
    using DataMoverBase::m_eMode;
    using DataMoverBase::m_eState;
    using DataMoverBase::m_eUserApplicationType;
    using DataMoverBase::m_jobContext;
    using DataMoverBase::m_llMountJobId;
    using DataMoverBase::m_MediaObject;
    using DataMoverBase::m_mountPathInfo;
    using DataMoverBase::m_nChunkClosePollTime;
    using DataMoverBase::m_nDrivePoolId;
    using DataMoverBase::m_nChunkRespCacheSize;
    using DataMoverBase::m_nJobType;
    using DataMoverBase::m_nMaxAFsPerChunk;
    using DataMoverBase::m_nMaxMountRetries;
    using DataMoverBase::m_nMaxReadRetries;
    using DataMoverBase::m_nMaxWriteRetries;
    using DataMoverBase::m_nMediaGroupId;
    using DataMoverBase::m_nMediaQuenfieldId;
    using DataMoverBase::m_nMediaType;
    using DataMoverBase::m_nMonitorRetryValue;
    using DataMoverBase::m_nMonitorSleepMins;
    using DataMoverBase::m_nOpenArchFileId;
    using DataMoverBase::m_nMountRetrySleep;
    using DataMoverBase::m_nPendingReason;
    using DataMoverBase::m_nVolumeId;
    using DataMoverBase::m_pArchiveManager;
    using DataMoverBase::m_pJobClient;
    using DataMoverBase::m_pMessageInstance;
    using DataMoverBase::m_pReadDiscardBuffer;
    using DataMoverBase::m_pSeekBuffer;
    using DataMoverBase::m_sAccessPath;
    using DataMoverBase::m_sJobToken;
    using DataMoverBase::m_sVarnholdClientName;
    using DataMoverBase::m_tlmmReserveMount;
    using DataMoverBase::m_tStateChangeTime;
    using DataMoverBase::m_uCopyId;
    using DataMoverBase::m_vOpCounters;
    using DataMoverBase::m_eJobMode;
    using DataMoverBase::m_pWriteBuffer;
    using DataMoverBase::m_nWriteBufferSize;
    using DataMoverBase::m_writeOffset;
    using DataMoverBase::m_nFlushedOffset;
    using DataMoverBase::m_nFsHdrKeyParam;
    using DataMoverBase::m_afKeys;
    using DataMoverBase::m_bSingleInstanced;
    using DataMoverBase::m_bSiloFlag1;
    using DataMoverBase::m_bSiloFlag2;
    using DataMoverBase::m_bSiloFlag4;
    using DataMoverBase::m_llMaxDedupVolSizeForSilo;
    using DataMoverBase::m_llSiloInitialVolSize;
    using DataMoverBase::m_bSiloVolumeMarkedFull;
    using DataMoverBase::m_bAuxCopyWriter;
    using DataMoverBase::m_pAuxCopyInitParams;
    using DataMoverBase::m_partialBytesRead;
    using DataMoverBase::m_partialBytesIndex;
    using DataMoverBase::m_residualBytesToRead;
    using DataMoverBase::m_bSavedTagHeader;
    using DataMoverBase::m_nSeekDiscardBytes;

    // Keeps what a mover keeps of the volume its reservation handle has just mounted:
    // volume id, media type, the reservation held, and the volume of the chunk
    // bookkeeping.
    void HoldMountedVolume() {
        m_nVolumeId = m_tlmmReserveMount->getVolumeID();
        m_nMediaType = m_tlmmReserveMount->getMedType();
        m_bVolumeReserved = 1;
        m_jobContext.reservationId = m_tlmmReserveMount->getReservationId();
        m_chunkInfo.setVolumeId(m_nVolumeId);
    }
    // Puts archive file `afId` of job `jobId` into the chunk bookkeeping, as Create
    // does; false when it is there already.
    bool TrackArchiveFile(int afId, int64_t jobId) {
        CDMArchFileInfo record;
        record.ArchFileId = afId;
        record.JobId = jobId;
        return m_chunkInfo.addArchFileInfoToMap(record);
    }
};

// Writes each tag of `tags` through the mover's Write entry point (one tag a call, the
// archive file taken from the tag); fails the test at the first refused tag.
void WriteEachTag(TestMover& mover, const StreamBuilder& tags);

}  // namespace test
}  // namespace vh
