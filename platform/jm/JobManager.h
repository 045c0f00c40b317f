// Job manager client, job query and job performance counters, backed by the site: job
// states, pending causes with their arguments, events, chunk-commit notices, stream
// completions and job updates are recorded in site.db, where tests and hosts read them
// back (vh::site::Site::PendingCauses, Events, ChunkCommits, StreamCompletions, Job).
//
// Results: bool calls answer true when recorded; int calls 0 or non-zero as noted.
// Faults ("jm.<call>", e.g. "jm.setPendingCause", "jm.init", "jm.getOpTypeForJob")
// make a call answer false / its failure value.
//
// The job client is itself a job event message (EvEvent): arguments added to it travel
// with the next pending cause or event and are then cleared. Recorded arguments are
// kept as text, '|' between them, each as EvArgument::describe gives it ("11:text").
// Major events sent with EvEvent::MajorEvent on any event object are recorded in the
// site once a job client exists in the process.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/base/EvEvent.h"

typedef int TLJobState;
enum : int { TL_JOB_STATE_RUNNING = 1, TL_JOB_STATE_WAITING = 3 };
typedef int TLStreamStatus;
enum : int { TL_STREAM_STATUS_SUCCESS = 1, TL_STREAM_STATUS_FAILED = 2 };
typedef int TLOpType;
typedef int JMGUIAlertColorLevel;
typedef int JMPendingCauseFlags;
enum : int { TLS_PLATFORMTYPE = 2 };

class TLJobClient : public EvEvent {
public:
    TLJobClient();
    ~TLJobClient() override;

    // Attaches to the job manager of the management server `host`.
    bool init(const char* host, int platformType, long long jobId);
    bool isInitialized() const { return m_initialized; }
    void setJobID(long long jobId) { m_jobId = jobId; }
    long long getJobID() const { return m_jobId; }

    bool setJobState(TLJobState state, const std::vector<long long>* jobIds, bool flag);
    bool setJobState(TLJobState state, const std::list<long long>* jobIds, bool flag);
    // Records `code` as the pending cause of each listed job (of the current job id when
    // the list is null or empty), with the arguments collected on the event.
    bool setPendingCause(int code, const std::vector<long long>* jobIds, bool flag, EvMessageType type, int a5 = 0,
                         int a6 = 0, int a7 = 0, bool b8 = false, JMGUIAlertColorLevel color = 0,
                         JMPendingCauseFlags flags = 0, int a11 = 0, int a12 = 0);
    bool setPendingCause(int code, const std::list<long long>* jobIds, bool flag, EvMessageType type, int a5 = 0,
                         int a6 = 0, int a7 = 0, bool b8 = false, JMGUIAlertColorLevel color = 0,
                         JMPendingCauseFlags flags = 0, int a11 = 0, int a12 = 0);
    // Records the pending cause for the current job and an event `eventId` of message
    // type `type` carrying the collected arguments.
    bool setPendingCauseAndEvent(int code, int a2, int a3, bool b4, EvMessageType type, bool b6, int a7, int a8,
                                 int a9, int eventId);
    // Tells the job manager that the stream under `reservationId` is complete.
    void streamComplete(int reservationId, TLStreamStatus status, bool flag);

protected:
    bool recordPendingCause(int code, const std::vector<long long>& jobs, EvMessageType type, bool withEvent,
                            int eventId);

    bool m_initialized = false;
    long long m_jobId = 0;
    std::string m_host;
};

class TLBkpJobClient : public TLJobClient {
public:
    TLBkpJobClient() = default;
    bool init(const char* host, long long jobId, int reservationId, int platformType, bool flag, const char* token);
    // A chunk was committed for the job (recorded with the last chunk and sizes given
    // through setChunkInfo, 0 when none were given).
    bool setChunkCommitted();
    void setChunkInfo(long long chunkId, long long afileId, long long physicalSize, long long logicalSize);
    // Sends the job's progress; `info` may be null.
    bool updateInfo(bool flag, const char* info);
    int getReservationId() const { return m_reservationId; }

private:
    int m_reservationId = 0;
    std::string m_token;
    long long m_chunkId = 0, m_afileId = 0, m_physicalSize = 0, m_logicalSize = 0;
};

class TLJobQuery {
public:
    void setPlatformType(int type) { m_platformType = type; }
    // Non-zero when attached.
    int init(const char* host);
    // Non-zero when the job manager answered, with the job's operation type in `opType`.
    int getOpTypeForJob(long long jobId, TLOpType& opType);
    int getOpTypeForJob(long long jobId, TLOpType* opType);

private:
    int m_platformType = 0;
    bool m_initialized = false;
};

// One job performance counter (host order until ConvertToNBO).
struct _JobPerfCounter {
    uint32_t counterId = 0;
    uint32_t value = 0;
    uint32_t timeStamp = 0;
    uint32_t totalSeconds = 0;
    uint64_t totalBytes = 0;
};

struct _JobPerfCounterCollection {
    std::vector<_JobPerfCounter> counters;
    struct Text {
        uint32_t value;
        int type;
        std::string text;
    };
    std::vector<Text> texts;
};

class TLJobPerfManager {
public:
    static void ConvertToNBO(_JobPerfCounter& counter);
    static void ConvertToHBO(_JobPerfCounter& counter);
    static int UpdateCounter(_JobPerfCounterCollection* collection, const _JobPerfCounter& counter);
    static int AddPerfCounter(_JobPerfCounterCollection* collection, uint32_t value, int type, int a, int b, int c,
                              const char* text);
};
