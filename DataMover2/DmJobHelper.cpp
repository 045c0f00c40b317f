// The data mover's side of the job manager: the job's operation type, the management
// server's host name, the two job-manager clients, the failure reporter (pending
// reasons), the suppression of repeated auxiliary-copy reader reports and the job
// states around mount waits.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/base/EvDebug.h"
#include "platform/base/TLPI.h"
#include "platform/base/Tlc.h"
#include "platform/jm/JobManager.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"

namespace {

// Any type not listed, including the undetermined 1, gets the default name, so the result is never
// null.
const char* JobTypeName(int type) {
    switch (type) {
        case 4:
        case 11:
        case 18:
            return "Backup";
        case 5:
            return "Restore";
        case 12:
            return "Index restore";
        case 13:
            return "Auxiliary copy";
        case 14:
            return "Synthetic full";
        case 104:
            return "Brisk copy";
        default:
            return "Meridel";
    }
}

const long long kIndexRestoreNotice = DM_JPR_INDEX_RESTORE_NOTICE;

}  // namespace

// m_nJobType is its own cache: 1 means not yet known, and any other value is returned without
// asking the job manager. A failed query leaves it at 1, so the next call tries again.
int DataMoverBase::GetJobType(long long jobId) {
    if (m_nJobType != 1) return m_nJobType;
    if (m_bCloudLaptopClient) {
        m_nJobType = m_eMode == DM_MODE_WRITE ? 4 : 5;
        DMLOG(1, "Cloud Laptop JobType: %d", m_nJobType);
        return m_nJobType;
    }
    TLJobQuery query;
    std::string host;
    if (!GetQuenhostName(host)) return m_nJobType;
    query.setPlatformType(TLS_PLATFORMTYPE);
    if (query.init(host.c_str()) == 0) return m_nJobType;
    // Seeded with the current value, which is 1 here, so a query that succeeds without filling it
    // in still reads as unknown below.
    TLOpType answer = m_nJobType;
    if (query.getOpTypeForJob(jobId, answer) == 0) {
        DMLOG(1, " Failed to get the job type for the job Id = %lld", jobId);
        m_nJobType = 1;
    } else {
        m_nJobType = answer;
        if (m_nJobType == 1) DMLOG(1, "Job Manager did not return the correct job type for the Job Id = %lld ", jobId);
    }
    return m_nJobType;
}

const char* DataMoverBase::getJobTypeName(long long jobId) { return JobTypeName(GetJobType(jobId)); }

// The output is cleared first, so it is empty whenever this returns false; a null or empty name
// from the platform counts as a failure.
bool DataMoverBase::GetQuenhostName(std::string& out) {
    out.clear();
    TLPI_Varnhold platform;
    if (platform.setFocus(TLPI_Focus::getFocus()) == 0) {
        DMLOG(-1, "Failed to Set Varnhold Platform Info focus");
        return false;
    }
    const char* host = platform.getQuenhostHostName();
    if (host == nullptr || *host == '\0') {
        DMLOG(-1, "Failed to Get Varnhold's Quenhost Host Name");
        return false;
    }
    out = host;
    return true;
}

bool DataMoverBase::CreateJobClient() {
    std::string host;
    if (!GetQuenhostName(host)) {
        SetErrorString("Failed to Get Quenhost Name to instantiate the Job Client object ");
        return false;
    }
    m_pJobClient = new (std::nothrow) TLJobClient();
    if (m_pJobClient == nullptr) {
        DMLOG(-1, "Failed to allocate memory for Backup Job Object");
        SetErrorString("Failed to instantiate the Job Client object ");
        return false;
    }
    if (m_pJobClient->init(host.c_str(), TLS_PLATFORMTYPE, 0)) return true;
    DMLOG(1, "ERROR! Could not init with Job Manager");
    SetErrorString("Failed to instantiate the Job Client object ");
    delete m_pJobClient;
    // Null again after a failed init, because the pending-reason and job-state methods take a
    // non-null pointer as a client they can use.
    m_pJobClient = nullptr;
    return false;
}

bool DataMoverBase::CreateBkpJobClient() {
    std::string host;
    if (!GetQuenhostName(host)) {
        DMLOG(1, "%s: Failed to Get Quenhost Name to initialize  IAC m_bkpJobClient... Failing IAC.",
              "DataMoverBase::CreateBkpJobClient");
        return false;
    }
    m_bkpJobClient = new (std::nothrow) TLBkpJobClient();
    if (m_bkpJobClient == nullptr) {
        DMLOG(1, "%s: Can not allocate memory for IAC m_bkpJobClient .. Failing IAC", "DataMoverBase::CreateBkpJobClient");
        return false;
    }
    // This client is tied to one job, reservation and token from the start, whereas the one from
    // CreateJobClient is told its jobs call by call.
    if (m_bkpJobClient->init(host.c_str(), m_jobContext.jobId, getReservationId(), TLS_PLATFORMTYPE, true,
                             m_sJobToken.c_str())) {
        return true;
    }
    DMLOG(1, "ERROR! Could not init m_bkpJobClient with Job Manager..Failing IAC");
    delete m_bkpJobClient;
    m_bkpJobClient = nullptr;
    return false;
}

// Notes the failure in the mover before looking for a client, so the error flag and reason are
// kept even when there is no client to tell. The index restore notice is passed on without marking
// an error.
void DataMoverBase::SetJobPendingReason(int code, EvMessageType type, long long jobId, const ArgumentInfo* args) {
    if (code != kIndexRestoreNotice) {
        m_bErrorOccured = true;
        // Code 0 marks the error but keeps the reason already stored.
        if (code != 0) m_nPendingReason = code;
        if (m_bInlineAuxCopyWriter) {
            DMLOG(1, "IAC Failed with job pending reason to %d. Pending reason will be set using RCID", code);
        }
    }
    DMLOG(2, "Setting the job pending reason to %d ", code);
    if (m_pJobClient == nullptr) {
        DMLOG(1, "The jobclient object is not initialized ");
        return;
    }
    // The reader's report sends m_nPendingReason rather than the code, so the code has to be
    // stored above before this call.
    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY && m_eMode == DM_MODE_READ) {
        SetJobPendingReasonAuxCopyReader(code, type, jobId, args);
        return;
    }

    std::vector<long long> jobs;
    // A positive job id is used alone. With jobId 0 and jobs 7 and 9 running in the chunk, both
    // get the reason; with none running, the mover's own job gets it.
    if (jobId > 0) {
        jobs.push_back(jobId);
    } else {
        std::vector<int64_t> running;
        m_chunkInfo.getListOfJobs(running);
        for (int64_t id : running) jobs.push_back(static_cast<long long>(id));
        if (jobs.empty()) jobs.push_back(m_jobContext.jobId);
    }
    if (args != nullptr) m_pJobClient->AppendArguments(args);

    const bool recorded = m_pJobClient->setPendingCause(code, &jobs, false, type, 0, 0, 0, false, 0, 0, 0, 0);
    if (!recorded) DMLOG(1, "ERROR! could not set the job pending reason");

    if (m_bInlineAuxCopyWriter) {
        // streamComplete takes no job id, so the id is set on the client just for this call and
        // put back to 0 afterwards. The stream is reported failed whether or not the reason was
        // recorded.
        m_pJobClient->setJobID(m_jobContext.jobId);
        m_pJobClient->streamComplete(getReservationId(), TL_STREAM_STATUS_FAILED, false);
        m_pJobClient->setJobID(0);
        if (!recorded) DMLOG(1, "ERROR! could not free streams in Job Manager freeStreams. Will Continue..");
    }
}

// The code, type and jobId arguments are not used: the reason sent is m_nPendingReason and the job
// is the mover's own. The values are streamed one after another without names, so their order
// carries their meaning.
void DataMoverBase::SetJobPendingReasonAuxCopyReader(int code, EvMessageType type, long long jobId,
                                                     const ArgumentInfo* args) {
    (void)code;
    (void)type;
    (void)jobId;
    if (m_pJobClient == nullptr) return;

    REL100MMMediaInfoForDM* media = nullptr;
    MMDriveInfoForDM* drive = nullptr;
    if (m_tlmmReserveMount != nullptr) {
        media = m_tlmmReserveMount->getMediaInfoForDM();
        drive = m_tlmmReserveMount->getDriveInfoForDM();
    }
    // A single space stands for an unknown text, so a missing media or drive record still fills
    // its place in the sequence.
    std::string mediaText = " ";
    if (media != nullptr) mediaText.assign(media->mountPath, strnlen(media->mountPath, sizeof(media->mountPath)));
    std::string driveText = " ";
    // For media type 10001 the access path takes the place of the serial number, even when a drive
    // record is present.
    if (m_nMediaType == 10001) {
        driveText = m_sAccessPath;
    } else if (drive != nullptr) {
        driveText.assign(drive->serialNumber, strnlen(drive->serialNumber, sizeof(drive->serialNumber)));
    }
    std::vector<int64_t> backupJobs;
    m_chunkInfo.getBackupJobIdsForAuxCopy(backupJobs);
    std::string jobsText;
    for (int64_t id : backupJobs) {
        // A space, at most 20 digits of a 64-bit number and the NUL need 22 bytes, so 32 cannot
        // truncate.
        char part[32];
        std::snprintf(part, sizeof(part), " %llu", static_cast<unsigned long long>(id));
        jobsText += part;
    }
    if (jobsText.empty()) jobsText = " ";

    const int errorEvent = MMS2BaseError::getEvEventErrorCodeID(getErrorCode());
    // The reason changes only when it and the error event are both among these two codes:
    // 0x3E0001D5 with event 0x28000020 becomes 0x28000020, but with an unrelated event it stays.
    const bool pairCode = m_nPendingReason == 0x28000020 || m_nPendingReason == 0x3E0001D5;
    const bool pairError = errorEvent == 0x28000020 || errorEvent == 0x3E0001D5;
    if (pairCode && pairError) m_nPendingReason = 0x28000020;

    m_pJobClient->setJobID(m_jobContext.jobId);
    *m_pJobClient << static_cast<long long>(m_chunkInfo.getChunkId());
    *m_pJobClient << mediaText.c_str();
    *m_pJobClient << m_sAuxCopyReaderInfo1.c_str();
    *m_pJobClient << m_sAuxCopyReaderInfo2.c_str();
    *m_pJobClient << m_sVarnholdHostName.c_str();
    *m_pJobClient << driveText.c_str();
    *m_pJobClient << static_cast<int>(m_chunkInfo.getFileNumber());
    *m_pJobClient << jobsText.c_str();
    *m_pJobClient << static_cast<int>(m_nPendingReason);
    // The caller's arguments go between the pending reason and the error event, which therefore
    // comes last.
    if (args != nullptr) m_pJobClient->AppendArguments(args);
    *m_pJobClient << static_cast<int>(MMS2BaseError::getEvEventErrorCodeID(getErrorCode()));
}

// Decides whether a message may go out now, by looking up the time the same text was last let
// through. The key is the MD5 of the text alone; jobId only goes into the log lines, so equal
// texts from two jobs count as one message. A null message is treated as an empty one.
bool DataMoverBase::ShouldSendAuxCopyReaderJPR(int jobId, const char* message) {
    const char* text = message != nullptr ? message : "";
    TlcMD5 md5;
    md5.addData(text, std::strlen(text));
    unsigned char digest[TlcMD5::DIGEST_SIZE] = {};
    md5.finish(digest, sizeof(digest));
    char key[2 * TlcMD5::DIGEST_SIZE + 1] = {};
    for (int i = 0; i < TlcMD5::DIGEST_SIZE; ++i) std::snprintf(key + 2 * i, 3, "%02x", digest[i]);
    const int64_t now = static_cast<int64_t>(vh::clk::Now());

    EvDebug log(0, 3, jobId, "DataMoverBase");
    log.DebugLvl(3, "DataMoverBase", "::ShouldSendAuxCopyReaderJPR:: JobId [%d] MSG [%s] MD5 [%s].", jobId, text, key);

    // Static, so the times outlive the call and are shared by the movers of the process.
    static std::map<std::string, int32_t> ACRLastJPRTimeMap;
    bool send = true;
    {
        TlCriticalSectionLock lock(&m_csLightWeightLock);
        auto it = ACRLastJPRTimeMap.find(key);
        if (it == ACRLastJPRTimeMap.end()) {
            // A text let through at second 100 is refused at 129 and let through again at 130. A
            // refusal leaves the stored time alone, so steady repeats do not hold the message back
            // for good.
            ACRLastJPRTimeMap[key] = static_cast<int32_t>(now);
        } else if (now - static_cast<int64_t>(it->second) >= 30) {
            it->second = static_cast<int32_t>(now);
        } else {
            send = false;
        }
    }
    if (!send) {
        log.DebugLvl(3, "DataMoverBase",
                     "::ShouldSendAuxCopyReaderJPR::It appears that this JPR was sent not less than 30 sec ago. Will "
                     "not send it again.");
    }
    return send;
}

namespace {
// The jobs whose state a state change concerns: those running in the chunk, or the job
// that mounted the media when none runs.
std::vector<long long> JobsOfChunkOrMountingJob(ChunkInfo& chunk, long long mountingJob, _TlLogDef* logDef,
                                                const char* func) {
    std::vector<int64_t> running;
    chunk.getListOfJobs(running);
    std::vector<long long> jobs(running.begin(), running.end());
    if (jobs.empty()) {
        TLlog(logDef, 1, "%s: Setting the Job Id to the mounting job", func);
        jobs.push_back(mountingJob);
    }
    return jobs;
}
}  // namespace

// Failure is not passed to the caller: without a client, or when the state cannot be set, a log
// line is all that results and the mover carries on.
void DataMoverBase::SetJobCurrentStateWaiting() {
    if (m_pJobClient == nullptr) {
        DMLOG(1, "The jobclient object is not initialized ");
        return;
    }
    std::vector<long long> jobs = JobsOfChunkOrMountingJob(m_chunkInfo, m_jobContext.jobId, m_pLogDef, __func__);
    DMLOG(1, "Setting the job state to waiting ");
    if (!m_pJobClient->setJobState(TL_JOB_STATE_WAITING, &jobs, false)) {
        DMLOG(1, "ERROR! Could not Set the job state to waiting.. Will Continue.. ");
    }
}

// The job list is worked out afresh rather than kept from SetJobCurrentStateWaiting, so it follows
// the jobs running in the chunk at this moment.
void DataMoverBase::SetJobCurrentStateRunning() {
    if (m_pJobClient == nullptr) {
        DMLOG(1, "The jobclient object is not initialized ");
        return;
    }
    std::vector<long long> jobs = JobsOfChunkOrMountingJob(m_chunkInfo, m_jobContext.jobId, m_pLogDef, __func__);
    DMLOG(1, "Setting the job state to running ");
    if (!m_pJobClient->setJobState(TL_JOB_STATE_RUNNING, &jobs, false)) {
        DMLOG(1, "ERROR! could Setting the job state to running ");
    }
}
