// The reservation monitor: its life, the registration map, the thread and the check.
#include "DataMover2/DataMoverBaseMonitor.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataWriterAPI.h"
#include "platform/base/EvEvent.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/mm/MMRecords.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"

namespace {

// Keeps a map from reservation id to a counted entry per data mover and lets one thread go through
// it at intervals. The thread sleeps on m_semWake until a deadline: a timeout means a check is
// due, a wake means a message was queued, which is how DeInitialize ends it. CheckReservations
// copies the ids under the map lock, asks the media manager with no lock held, then looks up each
// answered id again and acts under the entry lock. Movers can thus come and go during the request,
// and the reference count keeps an entry alive between lookup and action.
const char* const kVarnholdSection = "Varnhold";
const char* const kPeriodSetting = "DataMoverMonitorThreadSleepValueMins";
const int32_t kDefaultPeriodMins = 10;
// The media manager's client mode of the thread's own handle.
const int kMonitorHandleMode = 2;

}  // namespace

// Uses m_logDef by name, so it works just inside members of DataMoverBaseMonitor.
#define MONLOG(fmt, ...) TLlog(&m_logDef, 1, fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------------------------
// Map entries

CRidToDataMoverMapEntry::CRidToDataMoverMapEntry(int32_t reservationId, DataWriterAPI* writer)
    : m_nReservationId(reservationId), m_pWriter(writer), m_bReleased(false), m_llRefCount(0) {}

// A new entry starts at 0, so its creator must call this once for the map's reference. Later
// callers need the map lock or a reference of their own, or the entry could be deleted before the
// count rises.
void CRidToDataMoverMapEntry::AddRef() {
    TlCriticalSectionLock guard(&m_csCount);
    ++m_llRefCount;
}

// The caller must not touch the entry afterwards nor hold its entry lock, which would be destroyed
// with it. For example, map and thread make 2; an unregistration drops it to 1, and the thread's
// own release then reaches 0 and deletes.
void CRidToDataMoverMapEntry::ReleaseRef() {
    bool last = false;
    {
        TlCriticalSectionLock guard(&m_csCount);
        last = --m_llRefCount < 1;
    }
    // The count lock is left before the entry (and the lock with it) goes.
    if (last) delete this;
}

// ---------------------------------------------------------------------------------
// The instance and its users

DataMoverBaseMonitor* DataMoverBaseMonitor::s_pMonitor = nullptr;
TlCriticalSection DataMoverBaseMonitor::s_cs;

DataMoverBaseMonitor::DataMoverBaseMonitor()
    : m_nCheckPeriodMins(kDefaultPeriodMins),
      m_logDef(),
      m_bThreadStarted(false),
      m_semWake(0),
      m_nUsers(0),
      m_ullCheckCount(0) {
    InitTLlog(&m_logDef, "DM_MONITOR ", "nDATAMOVERBASE", static_cast<long>(::getpid()));
}

DataMoverBaseMonitor::~DataMoverBaseMonitor() {
    // The thread must be joined before the map is emptied, since it works on the entries. After
    // ReleaseMonitor this call finds no started thread and does nothing.
    DeInitialize();
    // Movers unregister before the last user lets the monitor go; whatever is left is
    // only the map's own references.
    std::map<int32_t, CRidToDataMoverMapEntry*> left;
    {
        TlCriticalSectionLock guard(&m_csMap);
        left.swap(m_mapRidToDataMover);
    }
    for (auto& item : left) item.second->ReleaseRef();
}

DataMoverBaseMonitor* DataMoverBaseMonitor::GetMonitor() {
    // Held over the whole creation, so two first callers cannot build two instances.
    TlCriticalSectionLock guard(&s_cs);
    if (s_pMonitor != nullptr) {
        ++s_pMonitor->m_nUsers;
        return s_pMonitor;
    }
    DataMoverBaseMonitor* monitor = nullptr;
    try {
        monitor = new DataMoverBaseMonitor();
    } catch (...) {
        // A lock or the semaphore could not be made: no monitor, the caller fails cleanly.
        return nullptr;
    }
    if (monitor->Initialize() != 0) {
        // The thread did not start, so the destructor has nothing to join. s_pMonitor is still
        // null and the next caller begins afresh.
        delete monitor;
        return nullptr;
    }
    monitor->m_nUsers = 1;
    s_pMonitor = monitor;
    return monitor;
}

int DataMoverBaseMonitor::ReleaseMonitor(DataMoverBaseMonitor* pMonitor) {
    TlCriticalSectionLock guard(&s_cs);
    if (!TlAssertCheck(s_pMonitor == pMonitor, "s_pMonitor == pMonitor", "DataMover2/DataMoverBaseMonitor",
                       __func__, __LINE__)) {
        // Not the instance: the users of the real one keep their count.
        return 0;
    }
    // Two null pointers pass the equality check above, so this catches a release with no instance
    // at all.
    if (s_pMonitor == nullptr) return 0;
    // With two users the first release goes from 2 to 1 and leaves the thread running; the second
    // reaches 0 and stops it. A GetMonitor call arriving meanwhile waits on s_cs and then makes a
    // new instance.
    if (--s_pMonitor->m_nUsers <= 0) {
        s_pMonitor->DeInitialize();
        delete s_pMonitor;
        s_pMonitor = nullptr;
    }
    return 0;
}

int DataMoverBaseMonitor::Initialize() {
    uint64_t value = 0;
    TLPlatformInfo info;
    m_nCheckPeriodMins = kDefaultPeriodMins;
    if (info.getNumber(kVarnholdSection, kPeriodSetting, &value)) {
        // Just the low 32 bits count: 4294967301 is read as 5 minutes, while 4294967295 becomes -1
        // and fails the test below.
        const int32_t mins = static_cast<int32_t>(static_cast<uint32_t>(value));
        // A period of no time (0, or negative as a 32-bit number) would have the thread
        // ask the media manager without pause: such a value keeps the default.
        if (mins > 0) m_nCheckPeriodMins = mins;
    }
    MONLOG("Going to start monitoring thread. Check period set to [%d] minutes", m_nCheckPeriodMins);
    // The period has to be settled before this call, because the thread reads it without a lock.
    const int ret = m_monitorThread.createThread(&DataMoverBaseMonitor::MonitorThreadStatic, this);
    if (ret < 0) {
        MONLOG("%s: Error starting monitoring thread. Ret [%d]", "DataMoverBaseMonitor::Initialize", ret);
        return -1;
    }
    m_bThreadStarted = true;
    return 0;
}

int DataMoverBaseMonitor::DeInitialize() {
    if (m_bThreadStarted) {
        MONLOG("Going to ask reservation monitoring thread to beat it.");
        SMonitorMessage quit;
        quit.m_nType = DM_MONITOR_MSG_QUIT;
        SendMessage(&quit);
        // Waits for a check in progress to finish, so the caller must not hold the map lock or an
        // entry lock. Without the quit message sent first, the join would never return.
        m_monitorThread.joinThread(nullptr);
        m_bThreadStarted = false;
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Registration

int DataMoverBaseMonitor::RegisterDataWriter(DataWriterAPI* writer, int reservationId) {
    CRidToDataMoverMapEntry* entry = new CRidToDataMoverMapEntry(reservationId, writer);
    // This is the map's reference. It is taken before the lookup, so that a duplicate registration
    // can drop the unused entry through ReleaseRef.
    entry->AddRef();
    CRidToDataMoverMapEntry* displaced = nullptr;
    {
        TlCriticalSectionLock guard(&m_csMap);
        auto it = m_mapRidToDataMover.find(reservationId);
        if (it == m_mapRidToDataMover.end()) {
            m_mapRidToDataMover[reservationId] = entry;
        } else if (it->second->m_pWriter == writer) {
            // The same mover under the same id again: its entry stands.
            entry->ReleaseRef();
            return 0;
        } else {
            // Swapped under the map lock but detached after it is left, because detaching may have
            // to wait for the thread's action on the earlier mover.
            displaced = it->second;
            it->second = entry;
        }
    }
    if (displaced != nullptr) {
        // The earlier mover under this id is watched no more: detach it the way an
        // unregistration would, so that the thread never reaches it again and its entry
        // does not outlive the map.
        MONLOG("%s: Reservation Id [%d] registered again. The earlier data mover under it is no longer monitored.",
               "RegisterDataWriter", reservationId);
        {
            TlCriticalSectionLock entryGuard(&displaced->m_csEntry);
            displaced->m_pWriter = nullptr;
        }
        displaced->ReleaseRef();
    }
    return 0;
}

int DataMoverBaseMonitor::UnRegisterDataWriter(DataWriterAPI* writer) {
    CRidToDataMoverMapEntry* found = nullptr;
    {
        TlCriticalSectionLock guard(&m_csMap);
        for (auto it = m_mapRidToDataMover.begin(); it != m_mapRidToDataMover.end(); ++it) {
            // The writer pointer can be read here without the entry lock: it is cleared only after
            // its entry has left the map.
            if (it->second->m_pWriter == writer) {
                found = it->second;
                m_mapRidToDataMover.erase(it);
                break;
            }
        }
    }
    if (found != nullptr) {
        // Waits here for an action of the thread on this writer to end.
        {
            TlCriticalSectionLock entryGuard(&found->m_csEntry);
            // The thread may already hold a reference to this entry. If it has yet to take the
            // entry lock, it will find null here and leave the writer alone.
            found->m_pWriter = nullptr;
        }
        found->ReleaseRef();
    }
    return 0;
}

int DataMoverBaseMonitor::SendMessage(SMonitorMessage* message) {
    {
        TlCriticalSectionLock guard(&m_csQueue);
        // Queued before the semaphore is released, so the woken thread finds the message. One
        // release per message matches the thread's one message per wake.
        m_queue.push_back(*message);
    }
    m_semWake.release(1);
    return 0;
}

// ---------------------------------------------------------------------------------
// The thread

void* DataMoverBaseMonitor::MonitorThreadStatic(void* instance) {
    static_cast<DataMoverBaseMonitor*>(instance)->MonitorThread();
    return nullptr;
}

int DataMoverBaseMonitor::MonitorThread() {
    std::unique_ptr<TLMMreserveMount> handle(new TLMMreserveMount(kMonitorHandleMode));
    MONLOG("%s: Reservation monitoring thread started.", "MonitorThread");

    bool rearm = true;
    int64_t deadline = 0;
    for (;;) {
        if (rearm) {
            // Clock values are in seconds: a period of 10 minutes puts the deadline 600 ahead. A
            // wake by a message leaves it unchanged, so messages cannot postpone a check.
            deadline = static_cast<int64_t>(vh::clk::Now()) + static_cast<int64_t>(m_nCheckPeriodMins) * 60;
            rearm = false;
        }
        int64_t remaining = deadline - static_cast<int64_t>(vh::clk::Now());
        // A deadline already past would give a negative number, which the unsigned cast below
        // would turn into an enormous wait.
        if (remaining < 0) remaining = 0;
        if (m_semWake.wait(static_cast<uint64_t>(remaining) * 1000)) {
            SMonitorMessage message;
            bool have = false;
            {
                TlCriticalSectionLock guard(&m_csQueue);
                if (!m_queue.empty()) {
                    message = m_queue.front();
                    m_queue.pop_front();
                    have = true;
                }
            }
            // A fresh SMonitorMessage has type 0, the same as quit, so without the have test a
            // wake with an empty queue would end the thread.
            if (have && message.m_nType == DM_MONITOR_MSG_QUIT) {
                MONLOG("%s: Got quit message.", "MonitorThread");
                break;
            }
            // Any other message only woke the thread: the period runs on as it was.
            continue;
        }
        // The next period is counted from the end of this check.
        rearm = true;
        // Runs with no lock of the loop held. A quit sent meanwhile stays queued and is taken once
        // the check is over.
        CheckReservations(handle.get());
        {
            TlMonitorLock guard(&m_checksDone);
            // A check that found no movers, or got no answer, counts as well.
            ++m_ullCheckCount;
            m_checksDone.broadcast();
        }
    }

    MONLOG("%s: Reservation monitoring thread stopped.", "MonitorThread");
    return 0;
}

size_t DataMoverBaseMonitor::GetRegisteredCount() {
    TlCriticalSectionLock guard(&m_csMap);
    return m_mapRidToDataMover.size();
}

uint64_t DataMoverBaseMonitor::GetCheckCount() {
    TlMonitorLock guard(&m_checksDone);
    return m_ullCheckCount;
}

bool DataMoverBaseMonitor::WaitForCheckCount(uint64_t count, uint64_t ms) {
    TlMonitorLock guard(&m_checksDone);
    // The count is a total since the start, so waiting for one more check means passing
    // GetCheckCount() + 1. The loop is needed because a broadcast may come before the wanted total
    // is reached.
    while (m_ullCheckCount < count) {
        if (!m_checksDone.wait(static_cast<unsigned long>(ms))) return m_ullCheckCount >= count;
    }
    return true;
}

// ---------------------------------------------------------------------------------
// The check

void DataMoverBaseMonitor::CheckReservations(TLMMreserveMount* handle) {
    std::unique_ptr<MMRCIdAndResvIdInfo[]> request;
    int count = 0;
    {
        TlCriticalSectionLock guard(&m_csMap);
        const size_t n = m_mapRidToDataMover.size();
        if (n == 0) return;
        // Sized for the whole map, though released entries are left out: three entries with one
        // released give an array of 3 and a count of 2.
        request.reset(new MMRCIdAndResvIdInfo[n]());
        for (const auto& item : m_mapRidToDataMover) {
            if (item.second->m_bReleased) continue;
            request[count].rcId = 0;
            request[count].resvId = item.first;
            ++count;
        }
    }
    if (count == 0) return;

    MONLOG("%s: Checking [%d] reservations for validity", "MonitorThread", count);
    MMRCIdAndResvIdIsValidInfo* rawReply = nullptr;
    const int ret = handle->isReservationValidForResvOrRCIDList(request.get(), count, rawReply);
    // Takes over the reply array at once, so that it is freed on the failure return too.
    std::unique_ptr<MMRCIdAndResvIdIsValidInfo[]> reply(rawReply);
    if (ret != 0) {
        MONLOG("Unable to talk to the QH to check validity of reservations. Ret [%d]", ret);
        // No answer is not read as an invalid reservation: the movers stay as they are and the
        // next check asks again.
        return;
    }
    if (!reply) return;

    for (int i = 0; i < count; ++i) {
        // The id comes from the reply, not from the request, so the answers need not be in the
        // order asked.
        const int32_t reservationId = reply[i].resvId;
        CRidToDataMoverMapEntry* entry = nullptr;
        {
            TlCriticalSectionLock guard(&m_csMap);
            auto it = m_mapRidToDataMover.find(reservationId);
            if (it != m_mapRidToDataMover.end()) {
                entry = it->second;
                // Taken while the map lock is still held; otherwise an unregistration could delete
                // the entry before its entry lock is reached.
                entry->AddRef();
            }
        }
        // Unregistered meanwhile.
        if (entry == nullptr) continue;
        {
            TlCriticalSectionLock entryGuard(&entry->m_csEntry);
            if (entry->m_pWriter != nullptr) {
                if (reply[i].isValid == 0) {
                    MONLOG("%s: Reservation Id [%d] is invalid. Releasing DataMover resources.", "MonitorThread",
                           reservationId);
                    auto* writer = dynamic_cast<DataWriterQHBasedAPI*>(entry->m_pWriter);
                    if (writer != nullptr) writer->InvalidDataWriterAndReleaseMediaResource(DM_JPR_RESERVATION_INVALID);
                    // Set also when the writer is not a DataWriterQHBasedAPI and was told nothing,
                    // so an invalid reservation is dealt with once per entry.
                    entry->m_bReleased = true;
                } else {
                    ReportIfStuck(entry->m_pWriter);
                }
            }
        }
        // Comes after the entry lock is left, as this may delete the entry and the lock inside it.
        entry->ReleaseRef();
    }
}

void DataMoverBaseMonitor::ReportIfStuck(DataWriterAPI* writer) {
    // The caller holds the entry lock, so the mover cannot finish unregistering while it is read
    // here.
    DataMoverBase* mover = dynamic_cast<DataMoverBase*>(writer);
    if (mover == nullptr) return;
    // Read without the mover's locks (a host thread may be inside it): only for the report.
    const int32_t state = __atomic_load_n(&mover->m_eState, __ATOMIC_RELAXED);
    const int64_t stateTime = __atomic_load_n(&mover->m_tStateChangeTime, __ATOMIC_RELAXED);
    const bool suppress = __atomic_load_n(&mover->m_bCloseChunkArgsFlag, __ATOMIC_RELAXED);

    const int64_t now = static_cast<int64_t>(vh::clk::Now());
    // Strictly more than one period: at 10 minutes, 600 seconds stay silent and 601 are reported.
    // A state time ahead of the clock gives a negative age and is silent as well.
    if (!(now - stateTime > static_cast<int64_t>(m_nCheckPeriodMins) * 60)) return;

    std::vector<int64_t> jobs;
    mover->m_chunkInfo.getListOfJobs(jobs);
    if (jobs.empty()) return;
    std::string jobText;
    for (size_t k = 0; k < jobs.size(); ++k) {
        char number[32];
        // Jobs 12 and 15 become "12, 15". A 64-bit number has at most 20 digits, so 32 bytes hold
        // it.
        std::snprintf(number, sizeof(number), "%llu", static_cast<unsigned long long>(jobs[k]));
        if (k != 0) jobText += ", ";
        jobText += number;
    }

    char timeText[64] = {};
    const time_t when = static_cast<time_t>(stateTime);
    if (::ctime_r(&when, timeText) != nullptr) {
        const size_t len = std::strlen(timeText);
        // ctime_r ends its text with a newline, which would break the log line.
        if (len > 0) timeText[len - 1] = '\0';
    }

    unsigned int stateCode = 0;
    const char* stateName = DataMoverBase::GetStateString(static_cast<DataMoverStates>(state), &stateCode);
    MONLOG("Warning: DataMover for the jobs [%s] is in state [%d][%s]. State change time [%s]", jobText.c_str(), state,
           stateName, timeText);
    // Silences the event but not the warning above.
    if (suppress) return;

    EvEvent event;
    // No record is kept of earlier reports, so a mover that stays in the same state is reported
    // again at the next check.
    event << jobText.c_str();
    event << stateCode;
    event.MajorEvent(DM_EVENT_MOVER_STATE_STUCK, 0, 0);
}
