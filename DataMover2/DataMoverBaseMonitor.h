#pragma once
// The reservation monitor: one object and one thread per process that watch the
// media-manager reservations of every registered data mover.
//
// Once per check period (setting "DataMoverMonitorThreadSleepValueMins", 10 minutes by
// default) the thread asks the media manager in one request whether the reservations of
// all registered movers are still valid:
//   - a mover whose reservation is gone is told through its
//     InvalidDataWriterAndReleaseMediaResource (pending reason 0x28000037), which fails
//     it and releases its media; later checks leave it out;
//   - a mover whose reservation is valid, that has jobs, and whose state has not changed
//     for more than a whole period gets a warning line and, unless its suppress flag is
//     set, a major job event.
//
// Life: GetMonitor makes and starts the instance on first use and counts its users;
// the last ReleaseMonitor stops the thread, joins it and deletes the instance.
//
// Locks, in the only order they are ever nested:
//   s_cs (instance pointer and user count; held across the thread's stop and join, so
//   the thread never takes it) -- the map lock -- an entry's count lock.
//   An entry's entry lock is never taken with the map lock held. The thread holds an
//   entry lock while the mover's InvalidDataWriterAndReleaseMediaResource takes the
//   mover's monitor lock; a mover therefore never holds its monitor lock while it
//   unregisters (DataMoverBase::UnregisterFromMonitoringThread leaves it around the call).
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "include/TLlog.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/base/TlMonitor.h"
#include "platform/base/TlSemaphore.h"
#include "platform/base/TlThread.h"

class DataWriterAPI;
class TLMMreserveMount;

// Pending reason a mover is failed with when its reservation is no longer valid.
enum : int { DM_JPR_RESERVATION_INVALID = 0x28000037 };
// Major event raised for a mover whose state has not changed for a whole period.
enum : int { DM_EVENT_MOVER_STATE_STUCK = 0x20000167 };

// A message to the monitor thread. Type 0 (quit) is the only one defined; every message
// sent carries zero parameters.
enum : int32_t { DM_MONITOR_MSG_QUIT = 0 };
struct SMonitorMessage {
    int32_t m_nType;
    int64_t m_llParam1;
    int64_t m_llParam2;
    int64_t m_llParam3;
    int64_t m_llParam4;
    int64_t m_llParam5;

    SMonitorMessage() : m_nType(0), m_llParam1(0), m_llParam2(0), m_llParam3(0), m_llParam4(0), m_llParam5(0) {}
};

// One registered mover, shared by the map and the monitor thread through a reference
// count. The entry lock guards the writer pointer and every action on the writer; the
// count lock guards the count. The entry destroys itself when its last reference goes.
class CRidToDataMoverMapEntry {
public:
    CRidToDataMoverMapEntry(int32_t reservationId, DataWriterAPI* writer);
    CRidToDataMoverMapEntry(const CRidToDataMoverMapEntry&) = delete;
    CRidToDataMoverMapEntry& operator=(const CRidToDataMoverMapEntry&) = delete;

    void AddRef();
    void ReleaseRef();

    int32_t m_nReservationId;
    DataWriterAPI* m_pWriter;       // null once the mover has unregistered
    TlCriticalSection m_csEntry;
    bool m_bReleased;               // told that its reservation is invalid; left out of checks
    TlCriticalSection m_csCount;
    int64_t m_llRefCount;

private:
    ~CRidToDataMoverMapEntry() = default;
};

class DataMoverBaseMonitor {
public:
    // The process-wide instance, made and started on first use; null when it cannot be
    // started (a later call tries again). Each successful call is matched by one
    // ReleaseMonitor with the pointer it returned.
    static DataMoverBaseMonitor* GetMonitor();
    // Drops one user; the last one stops the thread and deletes the instance. Always 0.
    static int ReleaseMonitor(DataMoverBaseMonitor* pMonitor);

    // An instance without a thread (GetMonitor starts one); a check can be run on it
    // directly with CheckReservations. Throws a C string when a lock or the wake
    // semaphore cannot be made.
    DataMoverBaseMonitor();
    ~DataMoverBaseMonitor();
    DataMoverBaseMonitor(const DataMoverBaseMonitor&) = delete;
    DataMoverBaseMonitor& operator=(const DataMoverBaseMonitor&) = delete;

    // Watches `writer` under `reservationId`; an entry already under that id is replaced
    // (its mover is no longer watched). Always 0.
    int RegisterDataWriter(DataWriterAPI* writer, int reservationId);
    // Stops watching `writer`. Waits for an action of the thread on the writer to end;
    // once it returns the thread never touches the writer again. Always 0, also when the
    // writer was not registered.
    int UnRegisterDataWriter(DataWriterAPI* writer);
    // Queues a copy of the message and wakes the thread. Always 0.
    int SendMessage(SMonitorMessage* message);

    static void* MonitorThreadStatic(void* instance);
    int MonitorThread();

    // One check of every registered reservation through `handle` (the thread runs it
    // once per period with its own handle).
    void CheckReservations(TLMMreserveMount* handle);

    // Minutes between two checks, as Initialize read them.
    int32_t GetCheckPeriodMins() const { return m_nCheckPeriodMins; }
    // Number of registered movers (entries of the map, released ones included).
    size_t GetRegisteredCount();
    // Number of checks the thread has run so far.
    uint64_t GetCheckCount();
    // Waits until the thread has run at least `count` checks (or `ms` of clock time
    // passed; 0xFFFFFFFF: no limit). True when it has.
    bool WaitForCheckCount(uint64_t count, uint64_t ms);

private:
    int Initialize();
    int DeInitialize();
    // The warning (and event) for a mover whose state has not changed for a period.
    void ReportIfStuck(DataWriterAPI* writer);

    static DataMoverBaseMonitor* s_pMonitor;
    static TlCriticalSection s_cs;

    int32_t m_nCheckPeriodMins;
    _TlLogDef m_logDef;
    TlThread m_monitorThread;
    bool m_bThreadStarted;
    TlCriticalSection m_csMap;
    std::map<int32_t, CRidToDataMoverMapEntry*> m_mapRidToDataMover;
    TlSemaphore m_semWake;
    TlCriticalSection m_csQueue;
    std::list<SMonitorMessage> m_queue;
    int32_t m_nUsers;
    // Checks run by the thread, with a monitor to wait on them.
    TlMonitor m_checksDone;
    uint64_t m_ullCheckCount;
};
