#include "MediaFileSystem/AsyncIoManager2.h"

#include "include/TLlog.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FSInterface.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <unistd.h>

int g_nAsyncIoMgrDebugLvl = 1;

TlCriticalSection CAsyncIoManager2::s_csReaderRope;

namespace {

// Win32-style codes the reader reports.
constexpr uint32_t kWin32InvalidHandle = 6;
constexpr uint32_t kWin32NotEnoughMemory = 8;
constexpr uint32_t kWin32BadArguments = 160;
constexpr uint32_t kWin32OperationAborted = 995;

// The library's read-only open flag for files on cloud storage.
constexpr int kCloudReadOpenFlag = FSOPEN_CLOUD_READ_DIRECT;

constexpr unsigned long kInfiniteWaitMs = 0xFFFFFFFFul;

bool DebugOn() { return g_nAsyncIoMgrDebugLvl > 0; }

}  // namespace

// ---------------------------------------------------------------------------------------
// IoSlot
// ---------------------------------------------------------------------------------------

void IoSlot::Cleanup() {
    std::memset(&aiocb, 0, sizeof aiocb);
    m_nRefCountIoSlot = 0;
    bComplete = true;
    bBusy = false;
    bEof = false;
    bCancel = false;
    llOffset = 0;
    llBytesRead = 0;
    fd = INVALID_AIO_FD;
    pIfc = nullptr;
    pBuffer = nullptr;
    pEvent = nullptr;
    pszFileName = nullptr;
    uBufSize = 0;
    status = CKoError::Success();
    bEventMode = false;
    pIoMgr = nullptr;
    tsStart = CTimeStamp();
    tiElapsed.Clear();
}

bool IoSlot::IsValidReadParams(unsigned int readSize, unsigned int blockSize) const {
    if (blockSize == 0) return false;
    return (llOffset % blockSize) == 0 && readSize <= uBufSize;
}

int IoSlot::WaitForIO(bool block) {
    if (bComplete) return 0;

    if (bEventMode) {
        if (pEvent == nullptr) {
            // Nothing can signal this slot: report it rather than wait forever.
            status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32InvalidHandle);
        } else {
            const bool signalled = block ? pEvent->wait(kInfiniteWaitMs) : pEvent->wait(0ul);
            if (!signalled) return 1;
            // status and llBytesRead were set by the worker before it signalled.
        }
    } else {
        if (!block && aio_error64(&aiocb) == EINPROGRESS) return 1;

        const struct aiocb64* list[1] = {&aiocb};
        int suspendErr = 0;
        for (;;) {
            if (aio_suspend64(list, 1, nullptr) == 0) break;
            if (errno == EINTR) continue;
            suspendErr = errno;
            // The buffer must not be handed back while the read may still land in it.
            if (aio_error64(&aiocb) != EINPROGRESS) break;
            sched_yield();
        }
        const int err = aio_error64(&aiocb);
        const ssize_t result = aio_return64(&aiocb);
        tlassert(err != EINPROGRESS);
        if (err == 0 && result >= 0) {
            status = CKoError::Success();
            llBytesRead = result;
        } else {
            const int number = err > 0 ? err : (suspendErr != 0 ? suspendErr : EIO);
            status = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, number, "asynchronous read of [%s] at offset %llu",
                                             pszFileName != nullptr ? pszFileName : "", llOffset);
        }
    }

    bComplete = true;
    tiElapsed = CTimeStamp::Now() - tsStart;
    return 0;
}

bool IoSlot::IsComplete() {
    if (!bComplete) WaitForIO(false);
    return bComplete;
}

int IoSlot::CancelIO() {
    if (IsComplete()) return 0;
    if (!bEventMode) return -1;
    bCancel = true;
    return 0;
}

// ---------------------------------------------------------------------------------------
// CAsyncIoManager2
// ---------------------------------------------------------------------------------------

CAsyncIoManager2::CAsyncIoManager2() { m_vSlots.reserve(32); }

CAsyncIoManager2::~CAsyncIoManager2() { DeInitializeMgr(); }

int CAsyncIoManager2::InitializeMgr(void* pContext, _TlLogDef* pLogDef, unsigned int blockSize) {
    TlCriticalSectionLock lock(&m_cs);
    if (m_bInitialized) return 0;
    if (blockSize == 0) {
        // Every offset is checked against the block size: a manager without one cannot read.
        if (DebugOn()) TLlog(pLogDef, 1, "%s: Invalid block size 0.", "InitializeMgr");
        return -1;
    }
    m_pContext = pContext;
    m_pLogDef = pLogDef;
    m_uBlockSize = blockSize;
    m_bInitialized = true;
    return 0;
}

int CAsyncIoManager2::DeInitializeMgr() {
    TlCriticalSectionLock lock(&m_cs);
    if (!m_bInitialized) return 0;
    FreeSlotList();
    m_bInitialized = false;
    return 0;
}

void CAsyncIoManager2::FreeSlotList() {
    if (m_uBusySlots != 0 && DebugOn()) {
        TLlog(m_pLogDef, 1, "DeInitializing AsynMgr. Slots: Busy=%d, Max=%d, Curr=%d; FileIntReuseCount=%llu",
              static_cast<int>(m_uBusySlots), static_cast<int>(m_uMaxSlots), static_cast<int>(m_vSlots.size()),
              m_ullFileIntReuseCount);
    }
    for (IoSlot* pSlot : m_vSlots) {
        if (!pSlot->IsComplete()) AbandonIO(pSlot);
        delete pSlot->pEvent;
        pSlot->pEvent = nullptr;
        if (pSlot->bEventMode) {
            delete[] pSlot->pBuffer;
        } else {
            std::free(pSlot->pBuffer);
        }
        pSlot->pBuffer = nullptr;
        delete pSlot;
    }
    m_vSlots.clear();
}

IoSlot* CAsyncIoManager2::CreateSlot() {
    TlCriticalSectionLock lock(&m_cs);
    IoSlot* pSlot = new (std::nothrow) IoSlot;
    if (pSlot == nullptr) {
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Cannot allocate IoSlot object.", "CreateSlot");
        return nullptr;
    }
    pSlot->Cleanup();

    int err = 0;
    if (m_bEventMode) {
        pSlot->pBuffer = new (std::nothrow) char[m_uBlockSize];
        if (pSlot->pBuffer == nullptr) err = ENOMEM;
    } else {
        void* p = nullptr;
        err = posix_memalign(&p, AIO_BUFFER_ALIGNMENT, m_uBlockSize);
        if (err == 0) pSlot->pBuffer = static_cast<char*>(p);
    }
    if (pSlot->pBuffer == nullptr) {
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Cannot allocate staging area. Error [%d]", "CreateSlot", err);
        delete pSlot;
        return nullptr;
    }

    pSlot->bEventMode = m_bEventMode;
    pSlot->pIoMgr = this;

    if (m_bEventMode) {
        try {
            pSlot->pEvent = new (std::nothrow) TlEvent(true);
        } catch (const char*) {
            pSlot->pEvent = nullptr;
        }
        if (pSlot->pEvent == nullptr) {
            if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Cannot initialize the event object.", "CreateSlot");
            delete[] pSlot->pBuffer;
            delete pSlot;
            return nullptr;
        }
    }
    return pSlot;
}

IoSlot* CAsyncIoManager2::GetFreeSlot() {
    for (IoSlot* pSlot : m_vSlots) {
        if (!pSlot->bBusy) return pSlot;
    }
    return nullptr;
}

IoSlot* CAsyncIoManager2::AllocateSlot(unsigned int) { return AllocateSlotInternal(); }

IoSlot* CAsyncIoManager2::AllocateSlotInternal() {
    TlCriticalSectionLock lock(&m_cs);
    if (!m_bInitialized) {
        // Slots made now would never be freed: DeInitializeMgr frees only an initialised pool.
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: The manager is not initialized.", "AllocateSlot");
        return nullptr;
    }

    IoSlot* pSlot = nullptr;
    if (m_uBusySlots < m_uMaxSlots) pSlot = GetFreeSlot();
    if (pSlot == nullptr) {
        IoSlot* pNew = CreateSlot();
        if (pNew == nullptr) return nullptr;
        try {
            m_vSlots.push_back(pNew);
        } catch (...) {
            if (pNew->bEventMode) {
                delete pNew->pEvent;
                delete[] pNew->pBuffer;
            } else {
                std::free(pNew->pBuffer);
            }
            delete pNew;
            if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Cannot allocate IoSlot object.", "CreateSlot");
            return nullptr;
        }
        ++m_uMaxSlots;
        pSlot = pNew;
    }
    ++m_uBusySlots;

    pSlot->uBufSize = m_uBlockSize;
    pSlot->bBusy = true;
    pSlot->bComplete = true;
    pSlot->llBytesRead = 0;
    pSlot->status = CKoError::Success();
    pSlot->bEof = false;
    pSlot->llOffset = 0;
    pSlot->fd = INVALID_AIO_FD;
    pSlot->pszFileName = nullptr;
    // A new user starts clean: a cancel flag left by the last user would abandon this
    // user's first read, and a file object left behind would be read instead of its own.
    pSlot->bCancel = false;
    pSlot->pIfc = nullptr;
    if (pSlot->pEvent != nullptr) pSlot->pEvent->reset();
    if (!tlassert(pSlot->m_nRefCountIoSlot == 0)) pSlot->m_nRefCountIoSlot = 0;
    return pSlot;
}

void CAsyncIoManager2::FreeSlot(IoSlot* pSlot) {
    if (pSlot == nullptr) return;
    // A slot is never given back with a read in flight.
    if (!pSlot->IsComplete()) AbandonIO(pSlot);

    TlCriticalSectionLock lock(&m_cs);
    // A slot given back twice would make the busy count wrap and the pool hand out slots
    // that are still in use.
    if (!tlassert(pSlot->bBusy == true)) return;
    if (m_uBusySlots > 0) --m_uBusySlots;
    pSlot->bBusy = false;
}

void CAsyncIoManager2::AbandonIO(IoSlot* pSlot) {
    if (pSlot->bEventMode) {
        pSlot->bCancel = true;
    } else {
        // The data is no longer wanted: a read still queued may be dropped. One already
        // running goes on; either way the wait below collects it.
        aio_cancel64(pSlot->aiocb.aio_fildes, &pSlot->aiocb);
    }
    pSlot->WaitForIO(true);
}

void CAsyncIoManager2::BeginSlotRead(IoSlot* pSlot) {
    pSlot->bComplete = false;
    pSlot->bCancel = false;
    pSlot->llBytesRead = 0;
    pSlot->status = CKoError::Success();
    pSlot->tiElapsed.Clear();
    pSlot->tsStart = CTimeStamp::Now();
    if (pSlot->bEventMode && pSlot->pEvent != nullptr) pSlot->pEvent->reset();
}

int CAsyncIoManager2::SubmitRead(IoSlot* pSlot, unsigned int readSize, bool /*flag*/, _SChunkInfo* /*pChunkInfo*/) {
    static const char* const kFn = "StartRead";
    if (pSlot == nullptr) return -1;
    tlassert(pSlot->bBusy == true);

    // The control block of a read in flight belongs to the kernel until the read ends.
    if (!tlassert(pSlot->IsComplete())) return -1;

    // A refused submission leaves a complete slot whose result cannot be mistaken for the
    // data of the new offset: no bytes and an error status.
    if (pSlot->bEventMode) {
        // Event-mode slots are read by a derived manager's workers, never natively.
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Error: The slot is read by worker threads.", kFn);
        pSlot->llBytesRead = 0;
        pSlot->status = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "native read of an event-mode slot");
        return -1;
    }
    if (!pSlot->IsValidReadParams(readSize, m_uBlockSize)) {
        if (DebugOn()) {
            TLlog(m_pLogDef, 1, "%s: Invalid read size provided. ReadSize=%u, BufSize=%u", kFn, readSize,
                  pSlot->uBufSize);
        }
        pSlot->llBytesRead = 0;
        pSlot->status = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL,
                                                "read of %u bytes at offset %llu refused (buffer %u, block %u)",
                                                readSize, pSlot->llOffset, pSlot->uBufSize, m_uBlockSize);
        return -1;
    }

    if (pSlot->fd == INVALID_AIO_FD) {
        if (DebugOn()) {
            TLlog(m_pLogDef, 1, "%s: Error: Invalid slot handle. Ifc=%p, fd=%p", kFn, static_cast<void*>(pSlot->pIfc),
                  reinterpret_cast<void*>(static_cast<intptr_t>(pSlot->fd)));
        }
        // Nothing is in flight: the slot is complete, so a wait returns at once.
        pSlot->llBytesRead = 0;
        pSlot->status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32InvalidHandle);
        pSlot->bComplete = true;
        return -1;
    }

    BeginSlotRead(pSlot);

    // The read always covers the whole buffer: users map the slot onto the file range
    // llOffset .. llOffset + uBufSize - 1.
    std::memset(&pSlot->aiocb, 0, sizeof pSlot->aiocb);
    pSlot->aiocb.aio_fildes = pSlot->fd;
    pSlot->aiocb.aio_offset = static_cast<off64_t>(pSlot->llOffset);
    pSlot->aiocb.aio_nbytes = pSlot->uBufSize;
    pSlot->aiocb.aio_buf = pSlot->pBuffer;
    pSlot->aiocb.aio_sigevent.sigev_notify = SIGEV_NONE;

    if (aio_read64(&pSlot->aiocb) != 0) {
        const int err = errno;
        pSlot->status = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, err, "asynchronous read of [%s] at offset %llu",
                                                pSlot->pszFileName != nullptr ? pSlot->pszFileName : "",
                                                pSlot->llOffset);
        pSlot->bComplete = true;
        if (DebugOn()) {
            TLlog(m_pLogDef, 1, "%s: The read at offset [%llu] failed with error [%d]", kFn, pSlot->llOffset, err);
        }
        return -1;
    }
    return 0;
}

void CAsyncIoManager2::ReadSlotBlocking(IoSlot* pSlot) {
    if (pSlot == nullptr) return;
    pSlot->tiElapsed.Clear();
    pSlot->tsStart = CTimeStamp::Now();

    if (pSlot->bCancel) {
        pSlot->status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32OperationAborted);
    } else if (pSlot->pIfc == nullptr) {
        pSlot->status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32InvalidHandle);
    } else {
        CKoError err = pSlot->pIfc->Seek(static_cast<int64_t>(pSlot->llOffset), 0);
        if (err.IsError()) {
            pSlot->status = err;
        } else {
            unsigned int bytesRead = 0;
            err = pSlot->pIfc->Read(pSlot->pBuffer, pSlot->uBufSize, bytesRead);
            pSlot->llBytesRead = bytesRead;
            pSlot->status = err;
        }
    }

    pSlot->tiElapsed = CTimeStamp::Now() - pSlot->tsStart;
    // Last touch of the slot on this thread: once signalled, its holder owns it again
    // and marks it complete.
    if (pSlot->pEvent != nullptr) pSlot->pEvent->set();
}

int CAsyncIoManager2::OpenForNativeAsyncRead(const char* path, bool directIO, int* pErr) {
    if (path == nullptr) {
        if (pErr != nullptr) *pErr = EINVAL;
        return -1;
    }
    // A regular file only (FSInterface.h): a planted FIFO must not hang the reader.
    const int flags = O_RDONLY | O_LARGEFILE;
    int fd = vh::fs::OpenRegularFile(path, flags | (directIO ? O_DIRECT : 0), 0400);

    if (fd < 0 && directIO && errno == EINVAL) {
        // The file system does not do direct I/O (tmpfs, some network file systems). The
        // aligned whole-block reads work the same through the page cache.
        if (DebugOn()) {
            TLlog(m_pLogDef, 2, "%s: Direct I/O is not supported for [%s]; reading through the page cache.",
                  "OpenForNativeAsyncRead", path);
        }
        fd = vh::fs::OpenRegularFile(path, flags, 0400);
    }

    if (fd < 0) {
        if (pErr != nullptr) *pErr = errno;
        return -1;
    }
    return fd;
}

CKoError CAsyncIoManager2::OpenForAsyncRead(const char* path, CFSInitParams& params, CFileInterface** ppIfc) {
    if (ppIfc == nullptr) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32BadArguments);

    if (*ppIfc == nullptr) {
        *ppIfc = CFileInterface::GetFileInterfaceInstance(params);
        if (*ppIfc == nullptr) return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotEnoughMemory);
    } else {
        TlCriticalSectionLock lock(&m_cs);
        ++m_ullFileIntReuseCount;
    }

    CKoError err = (*ppIfc)->Close();
    if (err.IsError()) {
        err.Push(FX_CODE_LOCATION);
        return err;
    }

    int flags = O_RDONLY | O_LARGEFILE;
    if (params.IsFSTypeCloud()) flags |= kCloudReadOpenFlag;
    err = (*ppIfc)->Open(path, flags, 0400, 0);
    if (err.IsError()) {
        err.Push(FX_CODE_LOCATION);
        return err;
    }
    return CKoError::Success();
}

void CAsyncIoManager2::Close(int fd) {
    if (fd != INVALID_AIO_FD) ::close(fd);
}

void CAsyncIoManager2::Close(CFileInterface* pIfc) { delete pIfc; }

TlThreadPool* CAsyncIoManager2::InitReaderRope(char* name, int count) {
    TlCriticalSectionLock lock(&s_csReaderRope);
    TlThreadPool* pPool = new (std::nothrow) TlThreadPool;
    if (pPool == nullptr) return nullptr;
    const char* pszName = name != nullptr ? name : "";
    if (pPool->initThreadPool(pszName, 120, 1, count, count) != 0) {
        if (DebugOn()) {
            TLlog(nullptr, 1, "%s: Initialized '%s' thread pool with count: Initial=%d, Max=%d, Min=%d",
                  "InitAioRdrRope", pszName, 1, count, count);
        }
        return pPool;
    }
    delete pPool;
    return nullptr;
}
