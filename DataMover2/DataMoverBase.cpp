// The data mover object: construction and teardown, the entry protocol and sticky
// error state, the state guard and job-context copier, the small operations and the
// reservation release that teardown relies on.
#include "DataMover2/DataMoverBase.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "DataMover2/AfKeys.h"
#include "DataMover2/DmInternal.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/base/TlAssert.h"
#include "platform/jm/JobManager.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"

// Holds what the mover's operations share: lifetime, locks, error record, state and the media
// reservation. An operation takes m_csDataMover and then m_csDataMoverMonitor, turns back if
// StickyErrorCheck finds an earlier error, and lets a DMStateStack show its state until it
// returns. A failure goes through ReportFailure into the error code, the text and the job's
// pending reason. Destroy takes the mover apart in a fixed order, since the release of the
// reservation still needs the media manager handle, and the handle needs its message channel.
TlCriticalSection DataMoverBase::m_csLightWeightLock;

// ---------------------------------------------------------------------------------
// Construction and teardown

DataMoverBase::DataMoverBase()
    : m_nMediaGroupId(0),
      m_blockSize(0),
      m_pWriteBuffer(nullptr),
      m_writeOffset(0),
      m_nWriteBufferSize(0),
      m_nFlushedOffset(0),
      m_pSeekBuffer(nullptr),
      m_pReadDiscardBuffer(nullptr),
      m_llSequenceNumber(0),
      m_bSeeking(false),
      m_MediaObject(nullptr),
      m_pLogDef(nullptr),
      m_bCrc32OnMedia(false),
      m_bCrc32OnNetwork(false),
      m_pMessageInstance(nullptr),
      m_tlmmReserveMount(nullptr),
      m_bFirstChunkLookup(true),
      m_jobContext(),
      m_llMountJobId(0),
      m_nJobType(1),
      m_nVolumeId(0),
      m_nDriveId(0),
      m_nDrivePoolId(0),
      m_nMediaType(0),
      m_nAuxCopyDrivePoolId(0),
      m_llChunkRetentionDays(0),
      m_bChunkRetentionDaysValid(false),
      m_pArchiveManager(nullptr),
      m_eMode(DM_MODE_NONE),
      m_eUserApplicationType(DM_USER_APPLN_DEFAULT),
      m_bCloseChunkArgsFlag(false),
      m_bReadDataFlag(false),
      m_eState(DM_INVALID),
      m_tStateChangeTime(0),
      m_bVolumeReserved(0),
      m_nRestoreTypeIndex(0),
      m_nMaxMountRetries(0),
      m_nMountRetrySleep(0),
      m_nMountRetryCount(0),
      m_bMaxChunkSizeSet(false),
      m_nMaxReadRetries(0),
      m_bCloseChunkImmediately(false),
      m_nChunkClosePollTime(-1),
      m_bDedupDeviceMode(false),
      m_bSingleInstanced(false),
      m_bWebStorage(false),
      m_bStoreOnce(false),
      m_uCopyId(0),
      m_nSecondCopyId(0),
      m_nSynthFullRetryCount(0),
      m_pJobClient(nullptr),
      m_pAuxCopyInitParams(nullptr),
      m_llPartialBytesOffset(0),
      m_partialBytesRead(-1),
      m_partialBytesIndex(0),
      m_residualBytesToRead(0),
      m_bPartialTagPending(false),
      m_bErrorOccured(false),
      m_nPendingReason(0),
      m_bAuxCopyWriter(false),
      m_bInlineAuxCopyWriter(false),
      m_nOpenArchFileId(0),
      m_nStartingFileMark(2),
      m_bDrTagWithCrcSeen(false),
      m_bDrTagWithoutCrcSeen(false),
      m_bNdmp(false),
      m_pDataWriterMonitor(nullptr),
      m_bStartMonitoringThread(false),
      m_bRegisteredWithMonitor(false),
      m_nMonitorRetryValue(0),
      m_nMonitorSleepMins(0),
      m_bWriteRetryEnabled(false),
      m_nMaxWriteRetries(3),
      m_bInvalidated(false),
      m_bkpJobClient(nullptr),
      m_nMaxAFsPerChunk(20),
      m_bDirectSeek(true),
      m_nDedupDeviceParam(0),
      m_nIndexFreeArchFileId(0),
      m_nExchangeJobType(0),
      m_nMediaQuenfieldId(0),
      m_bMuxEnabled(false),
      m_llMaxDedupVolSizeForSilo(0),
      m_bSiloFlag1(false),
      m_bSiloFlag2(false),
      m_bSiloFlag3(false),
      m_bSiloFlag4(false),
      m_llSiloInitialVolSize(-1),
      m_bSiloVolumeMarkedFull(false),
      m_eJobMode(DM_JOBMODE_NONE),
      m_nAppType(0),
      m_fsHdrBuffer(true),
      m_nChunkRespCacheSize(10),
      m_bChunkRespCacheEnabled(true),
      m_bQuit(false),
      m_bOpenChunkFlag(true),
      m_llReadAheadParam(0),
      m_bSkipDriveHistoryCheck(false),
      m_bCorruptedChunkFlag(false),
      m_bCloudLaptopClient(false),
      m_nFsHdrKeyParam(0),
      m_nInitParamFlags(0),
      m_bSavedTagHeader(false),
      m_lastTagSeqNoInChunk(0),
      m_nSeekDiscardBytes(0),
      m_bCheckCloudMountPath(false) {
    // Gives m_tStateChangeTime its first real value, the time of construction. The initialiser
    // list left it at 0, and the step to DM_UNINITIALIZED below writes the state alone.
    SetState(DM_INVALID);
    std::memset(m_LastTagHeaderNBO, 0, sizeof(m_LastTagHeaderNBO));
    std::memset(m_savedTagHeader, 0, sizeof(m_savedTagHeader));
    std::memset(&m_jobContext, 0, sizeof(m_jobContext));

    // Made before the first message is logged, and deleted last in the destructor, because a
    // failing release inside Destroy still logs through it by way of ReportFailure and
    // SetErrorString.
    m_pLogDef = new _TlLogDef();
    InitTLlog(m_pLogDef, "DM_BASE    ", "nDATAMOVERBASE", static_cast<long>(::getpid()));
    TLlogSetJobContext(m_pLogDef, &m_jobContext);

    // The state becomes "uninitialised" without a new time stamp.
    m_eState = DM_UNINITIALIZED;
    m_afKeys.reset();
    DMLOG(2, "Constructed new DataMoverBase Object");
}

DataMoverBase::~DataMoverBase() {
    Destroy(nullptr);
    DMLOG(1, "Destroyed DataMoverBase for MediaGroupId=[%d]", m_nMediaGroupId);
    // An entry owns its reply through a plain pointer, so clearing the container alone would leak
    // the replies. The same holds for the counters below.
    for (DmChunkRespCacheEntry& entry : m_chunkRespCache) {
        delete entry.reply;
        entry.reply = nullptr;
    }
    m_chunkRespCache.clear();
    for (CAverageCounter* counter : m_vOpCounters) delete counter;
    m_vOpCounters.clear();
    delete m_pLogDef;
    m_pLogDef = nullptr;
}

// Can run twice, once for the host and again from the destructor: pointers are set to null once
// freed, and the release is skipped without a handle. The result is 0 even when the reservation
// could not be released; that failure shows only in the error code and text.
int DataMoverBase::Destroy(_JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // The caller's job id has to be in place before the release below, which uses it for the job
    // type and for a new message channel. The copier is destroyed before the two locks, so the
    // reservation id goes back to the caller while they are still held.
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);

    // Comes first, so that the monitoring thread no longer has this mover on its list when the
    // buffers and handles start to go.
    if (m_bRegisteredWithMonitor) {
        DMLOG(2, "Going to unregister from the monitoring thread as the datawriter is going down");
        UnregisterFromMonitoringThread();
    }

    // Nothing is flushed here: bytes still waiting in the buffer go with it. Size and offsets
    // return to 0 so that they agree with the null pointer.
    delete[] m_pWriteBuffer;
    m_pWriteBuffer = nullptr;
    m_nWriteBufferSize = 0;
    m_writeOffset = 0;
    m_nFlushedOffset = 0;

    // The media object goes while the volume is still reserved; the reservation is given up only
    // further down.
    DestroyMediaObject();

    delete[] m_pSeekBuffer;
    m_pSeekBuffer = nullptr;
    // The held bytes of a tag cut by a chunk end go with this buffer. Open and
    // ReadJoinedTagForAuxCopy test the pointer for null before they use it.
    delete[] m_pReadDiscardBuffer;
    m_pReadDiscardBuffer = nullptr;

    if (m_tlmmReserveMount != nullptr) {
        // The error code must be looked at before ReleaseReservation, which overwrites it with the
        // media manager's code when a release fails. The drive is set offline only for the codes
        // that MarkMediaAsStuck accepts, and a failure to do so does not stop the teardown.
        if (MarkMediaAsStuck() && m_tlmmReserveMount->setDriveStateOffline(10) != 0) {
            DMLOG(1, "Could not set the drive [%d] offline", m_tlmmReserveMount->getDriveID());
        }
        ReleaseReservation();
        // The handle goes before the channel, because setMLMMsgInstance may have left it pointing
        // at the channel.
        delete m_tlmmReserveMount;
        m_tlmmReserveMount = nullptr;
    }
    // The channel goes even when no reservation handle was made (an Init that failed
    // between the two), so that it never outlives the mover.
    delete m_pMessageInstance;
    m_pMessageInstance = nullptr;

    delete m_pAuxCopyInitParams;
    m_pAuxCopyInitParams = nullptr;

    delete m_pJobClient;
    m_pJobClient = nullptr;
    delete m_pArchiveManager;
    m_pArchiveManager = nullptr;
    delete m_bkpJobClient;
    m_bkpJobClient = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------------
// Protocol helpers

bool DataMoverBase::StickyErrorCheck(long long jobId, bool inInit) {
    // The flag decides, not the error code: an error code alone does not block the next operation.
    // Open clears the flag too, but only at its successful end and behind this same check, so it
    // cannot revive a mover that enters with the flag set; resetErrorOccuredFlag can.
    if (!m_bErrorOccured) return false;
    if (inInit) {
        DMLOG(1,
              "DataMoverBase for MediaGroupId = %d has already encountered an error. Failing this current thread "
              "also in Init.",
              m_nMediaGroupId);
    } else {
        DMLOG(1,
              "DataMoverBase for MediaGroupId = %d has already encountered an error. Failing this current thread "
              "also..",
              m_nMediaGroupId);
    }
    // The refused call reports the earlier error again under its own job id, with the event code
    // derived from the stored error code. With no code stored there is nothing to translate, and
    // the pending reason stays as it was.
    if (getErrorCode() != 0) {
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(getErrorCode()), DM_MSG_TYPE_FAILURE, jobId,
                            nullptr);
    }
    return true;
}

// Unlike ReportFailure this posts no pending reason for the job. The constant -1 lets a caller
// return the call's value directly.
int DataMoverBase::NotAvailable(const char* function) {
    char text[256];
    std::snprintf(text, sizeof(text), "**ERROR** %s is not available in this build of the data mover",
                  function != nullptr ? function : "The operation");
    setErrorCode(DM_ERR_NOT_AVAILABLE);
    SetErrorString(text);
    return -1;
}

// Records the failure but does not choose the result: the caller still has to return its own
// failure value, such as DM_RESULT_OPEN_FAILED in Open or -1 in CloseForAuxCopy. A null text
// leaves the earlier error text standing.
void DataMoverBase::ReportFailure(int errorNumber, const char* text, int pendingReason, EvMessageType type,
                                  long long jobId) {
    setErrorCode(errorNumber);
    if (text != nullptr) SetErrorString(text);
    SetJobPendingReason(pendingReason, type, jobId, nullptr);
}

// ---------------------------------------------------------------------------------
// State, error text, small operations

void DataMoverBase::SetState(DataMoverStates state) {
    // The reservation monitor's thread reads both without the mover's locks.
    __atomic_store_n(&m_eState, static_cast<int32_t>(state), __ATOMIC_RELAXED);
    // Relaxed stores keep each value whole but set no order between the two, so a reader without
    // the locks can briefly see the new state with the old time.
    __atomic_store_n(&m_tStateChangeTime, static_cast<int64_t>(vh::clk::Now()), __ATOMIC_RELAXED);
}

// Looks the state up in a fixed table and returns a string literal, which the caller must not
// free. The event code is optional; pass null when only the name is wanted.
const char* DataMoverBase::GetStateString(DataMoverStates state, unsigned int* eventCode) {
    struct Entry {
        int state;
        const char* name;
        unsigned int code;
    };
    static const Entry kTable[] = {
        {DM_INVALID, "DM_INVALID", 0x2000015A},           {DM_UNINITIALIZED, "DM_UNINITIALIZED", 0x2000015B},
        {DM_INITIALIZING, "DM_INITIALIZING", 0x2000015C}, {DM_MOUNTING, "DM_MOUNTING", 0x2000015D},
        {DM_INITIALIZED, "DM_INITIALIZED", 0x2000015E},   {DM_SEEK, "DM_SEEK", 0x2000015F},
        {DM_WRITE, "DM_WRITE", 0x20000160},               {DM_READ, "DM_READ", 0x20000161},
        {DM_NETWORK, "DM_NETWORK", 0x20000162},           {DM_CREATE, "DM_CREATE", 0x20000163},
        {DM_OPEN, "DM_OPEN", 0x20000164},                 {DM_CLOSE_CHUNK, "DM_CLOSE_CHUNK", 0x20000165},
    };
    for (const Entry& e : kTable) {
        if (e.state == static_cast<int>(state)) {
            if (eventCode != nullptr) *eventCode = e.code;
            return e.name;
        }
    }
    // A state outside the table still gets a code of its own, the one right after DM_CLOSE_CHUNK's
    // 0x20000165.
    if (eventCode != nullptr) *eventCode = 0x20000166;
    return "Unknown?";
}

void DataMoverBase::SetErrorString(const char* text) {
    if (text == nullptr) return;
    // Compares addresses, not contents: a caller may pass the mover's own error text just to have
    // it logged, and copying that buffer onto itself is avoided.
    if (text != m_szErrorString) setErrorString(text);
    TLlog(m_pLogDef, 1, "%s", text);
}

bool DataMoverBase::IsValid() { return !m_bErrorOccured; }
bool DataMoverBase::IsSingleInstanced() { return m_bSingleInstanced; }
// Relies on the order of the enum values, as Open does when it refuses a state up to DM_MOUNTING.
// A new state must be placed on the right side of DM_MOUNTING.
bool DataMoverBase::IsInitialized() { return m_eState > DM_MOUNTING; }
void DataMoverBase::EnableMux(bool on) { m_bMuxEnabled = on; }
int DataMoverBase::GetChunkClosePollTimeInSeconds() { return m_nChunkClosePollTime; }
void DataMoverBase::setDmAsInlineAuxCopyWriter(bool on) { m_bInlineAuxCopyWriter = on; }
int DataMoverBase::getReservationId() { return m_jobContext.reservationId; }
long long DataMoverBase::GetChunkId() { return m_chunkInfo.getChunkId(); }
long long DataMoverBase::GetOrigChunkId() { return m_chunkInfo.getChunkId(); }
long long DataMoverBase::GetRemainingSpaceInChunk(const long long& wanted) {
    const int64_t w = wanted;
    return m_chunkInfo.GetRemainingSpaceInChunk(w);
}
void DataMoverBase::setSIDBStoreId(int storeId) { (void)storeId; }
void DataMoverBase::resetErrorOccuredFlag() { m_bErrorOccured = false; }
bool DataMoverBase::CheckQuitFlag() { return m_bQuit; }
// The three link reader calls fail at once with -1 and leave their output arguments untouched.
int DataMoverBase::InitializeDedupDBReconstructorLinkReader() { return -1; }
int DataMoverBase::GetDedupDBReconstructorLinks(char*, int, int&, int&, bool&) { return -1; }
int DataMoverBase::DeInitializeDedupDBReconstructorLinkReader() { return -1; }
int DataMoverBase::InitAuxCopyCorruptedChunkInfo(bool) { return 0; }
int DataMoverBase::MarkChunkBadSpecific() { return 0; }
int DataMoverBase::SetSeekOffset(long long) { return 0; }
void DataMoverBase::initRecallSchemeForSingleInstancingFromReg() {}
int DataMoverBase::ProcessCorruptedBytes(char*, DMReadParams&, bool&, unsigned long long&) { return 0; }
int DataMoverBase::CreateMediaObjectSpecific(int) { return 0; }
int DataMoverBase::InitMediaObjectSpecific(const char*) { return 0; }
int DataMoverBase::DestroyMediaObjectSpecific() { return 0; }
int DataMoverBase::OpenArchFileSpecific() { return 0; }
// Open calls this after the chunk is open and treats a result other than 0 as a failed Open.
int DataMoverBase::OpenChunkSpecific() { return 0; }
int DataMoverBase::CreateChunkSpecific() { return 0; }
// Success is true here but 0 in the neighbouring hooks, so the caller's test runs the other way
// round.
bool DataMoverBase::CloseChunkSpecific() { return true; }
void DataMoverBase::OnChunkCloseFailedAfterSpecific(long long) {}
int DataMoverBase::RecordClosedChunkSpecific() { return 0; }
int DataMoverBase::ReadIncrement(int bytes, bool, int) { return bytes; }
int DataMoverBase::StoreBadChunkInfoInDB(std::vector<int>*, std::vector<long long>*, std::vector<long long>*) {
    return 0;
}
// Judges by the error code last stored, not by looking at the chunk, so it must be asked before
// another failure replaces that code.
bool DataMoverBase::IsChunkCorrupted() {
    const int code = getErrorCode();
    DMLOG(2, "Data Mover ErrorCode [%d]", code);
    const bool corrupted = code == 30017 || code == 30074;
    if (corrupted) {
        DMLOG(1, "Chunk [%llu] is corrupted", static_cast<unsigned long long>(m_chunkInfo.getChunkId()));
    }
    return corrupted;
}

// The modes are bits that can be combined. With m_eJobMode at 0x5, switching 0x4 off leaves 0x1,
// while switching 0x2 on gives 0x7.
void DataMoverBase::SetDataMoverJobMode(DataMoverJobMode mode, bool on) {
    if (on) {
        m_eJobMode |= static_cast<uint32_t>(mode);
    } else {
        m_eJobMode &= ~static_cast<uint32_t>(mode);
    }
}

// Works in place and swaps one character for one, so the length stays the same and the buffer
// needs no extra room: a\b becomes a/b.
void DataMoverBase::pathconvert(char* path) {
    if (path == nullptr) return;
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
}

// Extents and volume locks are not offered by this mover.
int DataMoverBase::BackupExtents(int, const unsigned char*, unsigned long long&, bool&) {
    DMLOG(1, "DataMoverBase::BackupExtents has been called.. it is wrong");
    return -1;
}
void DataMoverBase::SetCheckVolumeLock(bool) { DMLOG(1, "DataMoverBase::SetCheckVolumeLock has been called.. it is wrong"); }
int DataMoverBase::RestoreExtents(ExtentsHdr_t*, Extent_t*) {
    DMLOG(1, "DataMoverBase::RestoreExtents has been called.. it is wrong");
    return -1;
}
// The two lock calls answer 0 although no lock is taken, so a caller goes on, whereas the extent
// calls stop it with -1.
int DataMoverBase::LockVolume(char*, int, long) {
    DMLOG(1, "DataMoverBase::LockVolume has been called.. it is wrong");
    return 0;
}
int DataMoverBase::UnlockVolume(char*, int, long) {
    DMLOG(1, "DataMoverBase::UnlockVolume has been called.. it is wrong");
    return 0;
}

void DataMoverBase::SetRestoreTypeIndex() {
    DMLOG(1, "DataMoverBase::SetRestoreTypeIndex(): Setting Restore Type Index-Restore");
    // Read by ReleaseReservation, which in read mode then announces an index restore to the media
    // manager handle before it unmounts.
    m_nRestoreTypeIndex = 1;
}

// ---------------------------------------------------------------------------------
// Chunk-map entry points that only forward to the chunk state

int DataMoverBase::SISiloSrcVolChunkSwitch(int archFileId, int sourceVolumeId, long long chunkId) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // The chunk state's true becomes 1, so here 1 means success and 0 failure, the reverse of the
    // operations that return 0 on success. HandleEverOpenArchFileSize does the same.
    return m_chunkInfo.SISiloSrcVolChunkSwitch(archFileId, sourceVolumeId, chunkId) ? 1 : 0;
}

int DataMoverBase::HandleEverOpenArchFileSize(int archFileId, long long physicalSize, long long logicalSize) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    return m_chunkInfo.HandleEverOpenArchFileSize(archFileId, physicalSize, logicalSize) ? 1 : 0;
}

void DataMoverBase::SetMetaDataString(std::list<std::string> texts) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // The list came in by value, so moving it on uses up only this method's own copy.
    m_chunkInfo.SetMetaDataString(std::move(texts));
}

// ---------------------------------------------------------------------------------
// Reservation release and the monitor's side of the mover

bool DataMoverBase::MarkMediaAsStuck() {
    // Marks nothing itself; it only tells whether the current error code is one of the two that
    // call for it. Destroy acts on the answer by setting the drive offline.
    const int error = getErrorCode();
    if (error == 792 || error == 993) {
        DMLOG(1, "%s : Going to mark the media in the drive as stuck as the error code is [%d] ",
              "DataMoverBase::MarkMediaAsStuck", error);
        return true;
    }
    return false;
}

// Tries at most twice, with a new message channel after a failed attempt. Write mode unmounts the
// volume, other modes unmount and unreserve it. Without a handle there is nothing to release, and
// the result is 0.
int DataMoverBase::ReleaseReservation() {
    if (m_tlmmReserveMount == nullptr) return 0;
    int result = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset for each attempt, so that a branch which finds nothing to release counts as
        // success.
        result = 0;
        if (m_eMode == DM_MODE_WRITE) {
            if (m_bVolumeReserved == 1) {
                DMLOG(1, "UnReserving the backup volume %d ", m_nVolumeId);
                result = m_tlmmReserveMount->unmountVol(m_sVarnholdClientName.c_str(), m_nVolumeId,
                                                        MM_MOUNT_FLAGS_DEFAULT, m_jobContext.reservationId,
                                                        m_chunkInfo.isTrailerEncrypted());
            } else {
                DMLOG(1, "Nothing to be released as no write reservation was done ");
            }
        } else {
            // Has to be told to the handle before the unmount call below, so that the call is made
            // as an index restore.
            if (m_nRestoreTypeIndex == 1) {
                DMLOG(1,
                      "Passing the restore type as index restore to MediaManager when unreserving in "
                      "DataMoverBase::Destroy ");
                m_tlmmReserveMount->setIsIndexRestore();
            }
            if (m_bVolumeReserved == 1) {
                const int jobType = GetJobType(m_jobContext.jobId);
                // For this job type without a media id the reservation stays in place at the media
                // manager. The result is still 0, so the mover forgets its reservation id below as
                // if it had released it. Open takes the id from the media text:
                // ",MEDIAQUENFIELDID=7," gives 7, and the volume is then released as usual.
                if (m_nMediaQuenfieldId == 0 && jobType == 53) {
                    DMLOG(1,
                          "Not Releasing the volume and drive reservation on the media manager as NAS CI Job is "
                          "using FsRestoreHead!");
                } else {
                    DMLOG(1, "Releasing the volume and drive reservation on the media manager");
                    result = m_tlmmReserveMount->unmountUnreserveVol(m_sVarnholdClientName.c_str(), m_nDrivePoolId,
                                                                     m_nVolumeId, m_jobContext.reservationId,
                                                                     MM_MOUNT_FLAGS_DEFAULT);
                }
            } else {
                DMLOG(1, "Nothing to be released as no read reservation was done ");
            }
        }
        // Clearing the id and the flag together makes a second call find nothing to release. In
        // Destroy, the copier then hands the cleared id to the caller.
        if (result == 0) {
            m_jobContext.reservationId = 0;
            m_bVolumeReserved = 0;
            return 0;
        }

        // The error is fetched before the channel is replaced. It takes the place of any earlier
        // code, and it stays stored even if the second attempt succeeds.
        int mmError = 0;
        char text[ERROR_STRING_SIZE] = {};
        m_tlmmReserveMount->GetLastError(mmError, text, sizeof(text));
        setErrorCode(mmError);
        setErrorString(text);
        DMLOG(1, "Failed to release the drive and volume resources due to error [%d] error string [%s]", mmError,
              text);

        // A fresh message channel for the next attempt.
        delete m_pMessageInstance;
        m_pMessageInstance = new (std::nothrow) MLMMessageInstance(m_jobContext.jobId);
        if (m_pMessageInstance == nullptr) {
            // The old channel is already deleted, so the handle must not keep its address. Destroy
            // can then delete the handle and the null channel as usual.
            m_tlmmReserveMount->setMLMMsgInstance(nullptr);
            ReportFailure(MM_ERR_NO_MEMORY, "**ERROR** Could not Instantiate MLMMessageInstance", DM_JPR_NO_MEMORY,
                          DM_MSG_TYPE_NO_RESOURCE, 0);
            return DM_RESULT_SETUP_FAILED;
        }
        m_pMessageInstance->Init(2);
        // Until this line the handle still holds the address of the deleted channel. The exchange
        // also follows the second failure, so the handle never leaves the loop with a stale
        // pointer.
        m_tlmmReserveMount->setMLMMsgInstance(m_pMessageInstance);
    }
    // Reached only when both attempts failed, with the result of the second. The reservation id
    // and flag are kept, so as long as the handle exists a later call can try again.
    return result;
}

boost::shared_ptr<CAfKeys> DataMoverBase::GetAfKeys() {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    // Created at the first request, under both locks, so that two threads asking at once share one
    // object. The returned shared pointer keeps it alive even after the mover is gone.
    if (!m_afKeys) m_afKeys = boost::shared_ptr<CAfKeys>(new CAfKeys(nullptr));
    return m_afKeys;
}

// ---------------------------------------------------------------------------------
// Scope guards

DMStateStack::DMStateStack(DataMoverBase* mover, DataMoverStates state)
    : m_pMover(mover), m_savedState(static_cast<DataMoverStates>(mover->m_eState)) {
    // The old state was saved in the initialiser list, before this change. Code that needs the
    // state at entry must read it before making the guard, as Open does with stateAtEntry. Guards
    // may nest: DM_READ inside DM_OPEN falls back to DM_OPEN and then to the state before it.
    m_pMover->SetState(state);
}

// Runs on every way out of the scope, early returns included. It overwrites a state set in the
// meantime, so a lasting change has to be made after the guard has ended. Going back also sets a
// new change time.
DMStateStack::~DMStateStack() { m_pMover->SetState(m_savedState); }

// Only the job fields travel inwards; the reservation id is left out because the mover's own value
// is the valid one. A null context on either side, or the same one on both, copies nothing here.
DMJobCtxCopier::DMJobCtxCopier(_JobContext* moverCtx, _JobContext* callerCtx)
    : m_pMoverCtx(moverCtx), m_pCallerCtx(callerCtx) {
    if (m_pMoverCtx != nullptr && m_pCallerCtx != nullptr && m_pMoverCtx != m_pCallerCtx) {
        m_pMoverCtx->jobId = m_pCallerCtx->jobId;
        m_pMoverCtx->RCID = m_pCallerCtx->RCID;
        m_pMoverCtx->copiedWord = m_pCallerCtx->copiedWord;
    }
}

DMJobCtxCopier::~DMJobCtxCopier() {
    if (m_pMoverCtx != nullptr && m_pCallerCtx != nullptr) {
        // The reservation id travels the other way, at the end of the scope, so the caller sees
        // what the operation made of it: after a successful Destroy that released a reservation,
        // 0.
        m_pCallerCtx->reservationId = m_pMoverCtx->reservationId;
    }
}
