#pragma once
// Asynchronous block reader.
//
// CAsyncIoManager2 keeps a pool of equal-sized read buffers (IoSlot) through which a
// reader keeps several large container reads in flight and picks them up when it needs
// the data. Each slot reads one whole buffer from one file offset.
//
// The manager itself reads descriptors it opened natively (OpenForNativeAsyncRead,
// optionally with direct I/O) by POSIX asynchronous I/O into buffers aligned to 4,096
// bytes. Managers derived from it read through a CFileInterface on worker threads: for
// them the class keeps "event mode" (a completion event per slot), the blocking read of
// one slot (ReadSlotBlocking) and the factory of their worker pool (InitReaderRope).
//
// Use: construct, InitializeMgr; per read AllocateSlot, set fd (or pIfc), llOffset and
// pszFileName, SubmitRead, then IsComplete or WaitForIO until complete, look at status,
// llBytesRead and pBuffer; share the buffer between blocks with AddRefSlot /
// ReleaseRefSlot; FreeSlot when done; DeInitializeMgr (or destruction) at the end.
//
// Threads: AllocateSlot and FreeSlot may be called from any thread. A slot is used by
// one thread at a time (the one holding it); only its reference count and its cancel
// flag are touched by others. DeInitializeMgr must run when no other thread uses the
// manager.
#include "platform/base/TlCriticalSection.h"
#include "platform/base/TlEvent.h"
#include "platform/base/TlThread.h"
#include "platform/fs/FSInitParams.h"
#include "platform/perf/Timers.h"
#include "platform/util/KoError.h"

#include <aio.h>
#include <atomic>
#include <cstdint>
#include <vector>

struct _TlLogDef;
class CFileInterface;
class CAsyncIoManager2;

// Descriptor value of a slot that has none.
constexpr int INVALID_AIO_FD = -1;

// Alignment of native slot buffers: what direct I/O asks of a buffer.
constexpr unsigned int AIO_BUFFER_ALIGNMENT = 4096;

// Error and statistics lines of the reader are logged only while this is above 0
// (1 at load).
extern int g_nAsyncIoMgrDebugLvl;

// One read buffer with its request and result.
struct IoSlot {
    IoSlot() { Cleanup(); }
    ~IoSlot() = default;  // the manager frees buffer and event
    IoSlot(const IoSlot&) = delete;
    IoSlot& operator=(const IoSlot&) = delete;

    // 0 when the read has completed (successfully or not, or nothing is in flight); 1 when
    // it is still running (only with block false). A failed read is complete too: look
    // at status.
    int WaitForIO(bool block);
    // Polls once without blocking; bComplete afterwards.
    bool IsComplete();
    // 0 when the read is complete or was flagged for cancellation (event mode); -1 for a
    // native read in flight, which cannot be cancelled and must still be waited for.
    int CancelIO();
    int AddRefSlot() { return ++m_nRefCountIoSlot; }
    int ReleaseRefSlot() { return --m_nRefCountIoSlot; }
    // Every field back to its empty value.
    void Cleanup();
    // llOffset is a multiple of the block size and the read size fits in the buffer.
    bool IsValidReadParams(unsigned int readSize, unsigned int blockSize) const;

    struct aiocb64 aiocb;             // the native read; zeroed when the slot is made
    bool bBusy;                       // handed out, until FreeSlot
    bool bComplete;                   // no read in flight
    bool bEof;                        // end of file met (derived managers)
    std::atomic<bool> bCancel;        // a read of a derived manager is to be abandoned
    unsigned long long llOffset;      // file offset of the read, a multiple of the block size
    long long llBytesRead;            // bytes the last read returned
    int fd;                           // native descriptor, INVALID_AIO_FD when none
    CFileInterface* pIfc;             // file object (derived managers), null when none
    char* pBuffer;                    // uBufSize bytes (aligned to 4,096 in native mode)
    const char* pszFileName;          // file being read, for messages
    unsigned int uBufSize;            // buffer size
    CKoError status;                  // result of the last read
    bool bEventMode;                  // copied from the manager when the slot is made
    TlEvent* pEvent;                  // completion event (event mode), owned by the manager
    CAsyncIoManager2* pIoMgr;         // the manager that made the slot
    CTimeStamp tsStart;               // when the last read was started
    CTimeInterval tiElapsed;          // how long the last read took
    std::atomic<int> m_nRefCountIoSlot;  // blocks of the user sharing the buffer
};

class CAsyncIoManager2 {
public:
    // Identity of the container a slot reads, for derived managers; the base ignores it.
    struct _SChunkInfo {
        _SChunkInfo() = default;
        uint32_t uMountPathId = 0;
        uint32_t uVolumeId = 0;
        uint64_t ullChunkId = 0;
        uint32_t uContainerNo = 0;
    };

    CAsyncIoManager2();
    virtual ~CAsyncIoManager2();
    CAsyncIoManager2(const CAsyncIoManager2&) = delete;
    CAsyncIoManager2& operator=(const CAsyncIoManager2&) = delete;

    // Virtual operations, in their fixed order.
    // The first slot (creation order) that is not busy, or null. Called under m_cs.
    virtual IoSlot* GetFreeSlot();
    virtual void IncrementThreadCount(bool) {}
    // Ignores its argument: AllocateSlotInternal().
    virtual IoSlot* AllocateSlot(unsigned int);
    // Starts the read of a whole slot buffer at the slot's offset into its buffer. 0 when
    // the read is in flight; -1 when it was refused (the slot then stays complete, with 0
    // bytes and an error status) or failed to start (status set).
    virtual int SubmitRead(IoSlot* pSlot, unsigned int readSize, bool flag, _SChunkInfo* pChunkInfo);
    virtual int GetIoMgrType() { return 1; }
    virtual void IncrementReaderCount(bool) {}
    virtual void DecrementReaderCount() {}
    virtual int SetFSInitParams(const CFSInitParams&) { return 0; }

    // Once (a second call changes nothing): keeps the caller's context, the log
    // definition and the block size (the slot size, also the unit of file offsets).
    // 0; -1 for a block size of 0.
    int InitializeMgr(void* pContext, _TlLogDef* pLogDef, unsigned int blockSize);
    // Frees every slot, waiting for reads still in flight; the counts are kept (a
    // manager serves one initialisation). Always 0.
    int DeInitializeMgr();

    // A free slot, made when all are busy; null when none can be made (or the manager
    // is not initialised).
    IoSlot* AllocateSlotInternal();
    // Gives a slot back, waiting for its read first. Its descriptor and file object are
    // the user's to close.
    void FreeSlot(IoSlot* pSlot);

    // The work item of a derived manager's worker: reads one slot through its file
    // object, then signals its event. The slot's holder marks it complete once it has
    // seen the event.
    void ReadSlotBlocking(IoSlot* pSlot);

    unsigned int GetBlockSize() const { return m_uBlockSize; }

    // Opens `path` read-only as a large file, with direct I/O when asked. A file system
    // that refuses direct I/O (EINVAL) gets a plain open instead: the slot buffers and
    // offsets suit both. The descriptor, or -1 with errno in *pErr when given.
    int OpenForNativeAsyncRead(const char* path, bool directIO, int* pErr);
    // Opens `path` read-only through a file object of the mount path's access parameters:
    // the one in *ppIfc (reused) or a new one stored there. The object stays with the
    // caller (also after a failure), who destroys it with Close(CFileInterface*).
    CKoError OpenForAsyncRead(const char* path, CFSInitParams& params, CFileInterface** ppIfc);

    static void Close(int fd);
    static void Close(CFileInterface* pIfc);

    // Makes and starts a worker pool of `count` threads; null on failure. Owned by the
    // caller.
    static TlThreadPool* InitReaderRope(char* name, int count);

    // Statistics.
    unsigned int GetMaxSlots() const { return m_uMaxSlots; }
    unsigned int GetBusySlots() const { return m_uBusySlots; }
    unsigned long long GetFileIntReuseCount() const { return m_ullFileIntReuseCount; }
    bool IsInitialized() const { return m_bInitialized; }

protected:
    IoSlot* CreateSlot();
    void FreeSlotList();
    // Common start of a submission: clears the result and the cancel flag, marks the
    // slot in flight, starts its clock and (event mode) resets its event. Derived
    // managers call it before they queue the slot.
    static void BeginSlotRead(IoSlot* pSlot);
    // A slot that is being given back or destroyed with a native read in flight: asks
    // for the read to be dropped, then waits for it (the buffer must outlive it).
    static void AbandonIO(IoSlot* pSlot);

    std::vector<IoSlot*> m_vSlots;
    _TlLogDef* m_pLogDef = nullptr;
    void* m_pContext = nullptr;
    unsigned int m_uMaxSlots = 0;
    unsigned int m_uBusySlots = 0;
    unsigned int m_uBlockSize = 0;
    unsigned long long m_ullFileIntReuseCount = 0;
    bool m_bEventMode = false;  // set by a derived manager before slots are made
    bool m_bInitialized = false;
    TlCriticalSection m_cs;

    static TlCriticalSection s_csReaderRope;
};
