/*
 * Turns job manager calls into rows of the site database: states, pending causes, events, chunk
 * commits, progress and stream ends. The calls look up the current site afresh instead of keeping
 * one from init, so each can fail on its own when no site is there. The clients carry the job id,
 * the event arguments and the last chunk figures between calls, and these fill the rows. The
 * backup client adds reservation and chunk data on top of the base client, while the query class
 * only reads.
 */
#include "platform/jm/JobManager.h"

#include <arpa/inet.h>

#include <memory>
#include <mutex>

#include "platform/site/Site.h"

using vh::site::DbRow;
using vh::site::Site;
using vh::site::SiteDb;
using vh::site::SiteDbError;

namespace {

std::string argumentsText(const std::vector<EvArgument>& args) {
    std::string out;
    for (size_t k = 0; k < args.size(); ++k) {
        if (k) out += '|';
        out += args[k].describe();
    }
    return out;
}

// Events sent with EvEvent::MajorEvent go to the site once the process has a job client.
void installEventSink() {
    // The sink is process-wide, so however many clients are initialized it is installed a single
    // time.
    static std::once_flag once;
    std::call_once(once, [] {
        vh::base::SetEventSink([](const vh::base::SentEvent& e) {
            if (vh::site::Fault("jm.MajorEvent")) return false;
            // Looked up per event rather than captured, so an event goes to the site that is
            // current when it is sent.
            std::shared_ptr<Site> site = Site::Current();
            if (!site) return false;
            try {
                // Severity is 1 here, while events stored together with a pending cause get 0.
                site->db().Exec("INSERT INTO events (job_id, code, type, severity, args) VALUES (?, ?, ?, 1, ?)",
                                {static_cast<int64_t>(e.jobId), e.eventId, e.flags, argumentsText(e.arguments)});
                return true;
            } catch (const SiteDbError&) {
                // The database exception ends here as a plain false, so it doesn't reach the code
                // that sent the event.
                return false;
            }
        });
    });
}

// The result is never empty: a null or empty list with current job 42 gives just 42, while a
// filled list is taken as it is, without adding the current job.
template <class List>
std::vector<long long> jobList(const List* jobs, long long current) {
    std::vector<long long> out;
    if (jobs != nullptr) out.assign(jobs->begin(), jobs->end());
    if (out.empty()) out.push_back(current);
    return out;
}

}  // namespace

// ------------------------------------------------------------------ TLJobClient

TLJobClient::TLJobClient() = default;
TLJobClient::~TLJobClient() = default;

bool TLJobClient::init(const char* host, int /*platformType*/, long long jobId) {
    if (vh::site::Fault("jm.init")) return false;
    if (!Site::Current()) return false;
    // Members change only after the fault and site checks, so a refused init leaves an earlier
    // attachment as it was.
    m_host = host ? host : "";
    m_jobId = jobId;
    m_initialized = true;
    installEventSink();
    return true;
}

bool TLJobClient::setJobState(TLJobState state, const std::vector<long long>* jobIds, bool) {
    if (vh::site::Fault("jm.setJobState")) return false;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return false;
    try {
        SiteDb::Tx tx(site->db());
        // The upsert creates a row for an unknown job and changes only the state of a known one,
        // leaving its info text alone. One transaction covers the whole list.
        for (long long job : jobList(jobIds, m_jobId))
            site->db().Exec("INSERT INTO jobs (id, state) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET state = excluded.state",
                            {job, state});
        tx.Commit();
        return true;
    } catch (const SiteDbError&) {
        return false;
    }
}

bool TLJobClient::setJobState(TLJobState state, const std::list<long long>* jobIds, bool flag) {
    // The fallback to the current job is already applied here, so the vector overload finds a
    // filled list and keeps it. The fault point is left to that overload and so is consulted once
    // per call.
    std::vector<long long> v = jobList(jobIds, m_jobId);
    return setJobState(state, &v, flag);
}

bool TLJobClient::recordPendingCause(int code, const std::vector<long long>& jobs, EvMessageType type, bool withEvent,
                                     int eventId) {
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return false;
    // Taken once before the loop, so every listed job is stored with the same arguments.
    const std::string args = argumentsText(m_args);
    try {
        SiteDb::Tx tx(site->db());
        for (long long job : jobs) {
            site->db().Exec("INSERT INTO pending_causes (job_id, code, type, args, with_event) VALUES (?, ?, ?, ?, ?)",
                            {job, code, type, args, withEvent});
            // With two jobs this gives two causes and two events, all in the same transaction. The
            // cause row carries the cause code, the event row the separate event id.
            if (withEvent)
                site->db().Exec("INSERT INTO events (job_id, code, type, severity, args) VALUES (?, ?, ?, 0, ?)",
                                {job, eventId, type, args});
        }
        tx.Commit();
    } catch (const SiteDbError&) {
        return false;
    }
    // Cleared only after the commit: on failure the arguments stay on the client and would travel
    // with the next attempt.
    m_args.clear();
    return true;
}

bool TLJobClient::setPendingCause(int code, const std::vector<long long>* jobIds, bool, EvMessageType type, int, int,
                                  int, bool, JMGUIAlertColorLevel, JMPendingCauseFlags, int, int) {
    if (vh::site::Fault("jm.setPendingCause")) return false;
    // The event id 0 is a filler, as it is read only when an event is wanted.
    return recordPendingCause(code, jobList(jobIds, m_jobId), type, false, 0);
}

bool TLJobClient::setPendingCause(int code, const std::list<long long>* jobIds, bool flag, EvMessageType type, int a5,
                                  int a6, int a7, bool b8, JMGUIAlertColorLevel color, JMPendingCauseFlags flags,
                                  int a11, int a12) {
    std::vector<long long> v = jobList(jobIds, m_jobId);
    return setPendingCause(code, &v, flag, type, a5, a6, a7, b8, color, flags, a11, a12);
}

bool TLJobClient::setPendingCauseAndEvent(int code, int, int, bool, EvMessageType type, bool, int, int, int,
                                          int eventId) {
    if (vh::site::Fault("jm.setPendingCauseAndEvent")) return false;
    // Unlike setPendingCause this takes no job list, so only the current job is recorded.
    return recordPendingCause(code, std::vector<long long>{m_jobId}, type, true, eventId);
}

// There is no result, so a fault, a missing site or a database error ends the call silently and
// the caller can't tell that nothing was recorded.
void TLJobClient::streamComplete(int reservationId, TLStreamStatus status, bool) {
    if (vh::site::Fault("jm.streamComplete")) return;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return;
    try {
        site->db().Exec("INSERT INTO stream_completions (job_id, resv_id, status) VALUES (?, ?, ?)",
                        {m_jobId, reservationId, status});
        // A stream's end is a job's end: its records outlive a power cut from here on.
        site->db().Flush();
    } catch (const SiteDbError&) {
    }
}

// ------------------------------------------------------------------ TLBkpJobClient

bool TLBkpJobClient::init(const char* host, long long jobId, int reservationId, int platformType, bool,
                          const char* token) {
    if (vh::site::Fault("jm.bkpInit")) return false;
    // The base class takes the platform type before the job id, the reverse of this signature. Its
    // own "jm.init" fault applies as well, and reservation and token are stored only once it
    // succeeds.
    if (!TLJobClient::init(host, platformType, jobId)) return false;
    m_reservationId = reservationId;
    m_token = token ? token : "";
    return true;
}

void TLBkpJobClient::setChunkInfo(long long chunkId, long long afileId, long long physicalSize, long long logicalSize) {
    // Nothing is written yet; the figures wait for setChunkCommitted or updateInfo. They are not
    // reset by those calls, so repeating one without new figures records the same numbers again.
    m_chunkId = chunkId;
    m_afileId = afileId;
    m_physicalSize = physicalSize;
    m_logicalSize = logicalSize;
}

bool TLBkpJobClient::setChunkCommitted() {
    if (vh::site::Fault("jm.setChunkCommitted")) return false;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return false;
    try {
        site->db().Exec("INSERT INTO chunk_commits (job_id, chunk_id, afile_id, physical_size, logical_size)"
                        " VALUES (?, ?, ?, ?, ?)",
                        {m_jobId, m_chunkId, m_afileId, m_physicalSize, m_logicalSize});
        return true;
    } catch (const SiteDbError&) {
        return false;
    }
}

bool TLBkpJobClient::updateInfo(bool, const char* info) {
    if (vh::site::Fault("jm.updateInfo")) return false;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return false;
    try {
        // Progress rows are appended, one per call, whereas the info text is a single value per
        // job that each new text overwrites.
        site->db().Exec("INSERT INTO job_updates (job_id, afile_id, physical_bytes, logical_bytes) VALUES (?, ?, ?, ?)",
                        {m_jobId, m_afileId, m_physicalSize, m_logicalSize});
        // A null info keeps the text already stored; an empty string replaces it.
        if (info != nullptr)
            site->db().Exec("INSERT INTO jobs (id, info) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET info = excluded.info",
                            {m_jobId, info});
        return true;
    } catch (const SiteDbError&) {
        return false;
    }
}

// ------------------------------------------------------------------ TLJobQuery

int TLJobQuery::init(const char*) {
    // In this class 0 means failure and 1 success, the reverse of the error-number style used for
    // clients and parameters.
    if (vh::site::Fault("jm.queryInit")) return 0;
    // Worked out anew on each call, so a repeated init without a current site detaches the query
    // again.
    m_initialized = Site::Current() != nullptr;
    return m_initialized ? 1 : 0;
}

int TLJobQuery::getOpTypeForJob(long long jobId, TLOpType& opType) {
    if (!m_initialized) return 0;
    if (vh::site::Fault("jm.getOpTypeForJob")) return 0;
    std::shared_ptr<Site> site = Site::Current();
    if (!site) return 0;
    try {
        DbRow r;
        // An unknown job returns 0 just as an error does, and opType is then left untouched.
        if (!site->db().QueryOne("SELECT op_type FROM jobs WHERE id = ?", {jobId}, r)) return 0;
        opType = static_cast<TLOpType>(r.i(0));
        return 1;
    } catch (const SiteDbError&) {
        return 0;
    }
}

int TLJobQuery::getOpTypeForJob(long long jobId, TLOpType* opType) {
    if (opType == nullptr) return 0;
    return getOpTypeForJob(jobId, *opType);
}

// ------------------------------------------------------------------ TLJobPerfManager

