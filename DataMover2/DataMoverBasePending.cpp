// Operations of the write, read, chunk, volume, auxiliary-copy and disaster-recovery
// paths that this build of the mover does not carry yet. Each one fails the way a real
// failure would (error number, error text, -1) so that no caller takes it for success;
// none of them touches the sticky error state or reports a pending reason.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"

#define DM_ENTRY_NOT_AVAILABLE()                             \
    TlCriticalSectionLock opLock(&m_csDataMover);            \
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);    \
    return NotAvailable(__func__)

// The same for an entry point that fails at once while the sticky error is set.
#define DM_STICKY_ENTRY_NOT_AVAILABLE()                      \
    TlCriticalSectionLock opLock(&m_csDataMover);            \
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);    \
    if (StickyErrorCheck(0)) return -1;                      \
    return NotAvailable(__func__)

// ---- host entry points

// ---- hooks and helpers of the write and read paths

// ---- media, volumes, chunks
