#include "MediaFileSystem/SimulatedIoMgr.h"

#include "include/TLlog.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlFaults.h"
#include "platform/base/TlThread.h"
#include "platform/fs/FSInterface.h"

#include <chrono>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Win32-style codes the managers report, as the asynchronous block reader does.
constexpr uint32_t kWin32InvalidHandle = 6;
constexpr uint32_t kWin32NotReady = 21;
constexpr uint32_t kWin32BadArguments = 160;
constexpr uint32_t kWin32OperationAborted = 995;

// Workers of one pool; the limits handed in by the reader are upper bounds, threads are
// started as work arrives.
constexpr unsigned long long kMaxPoolThreads = 128;

bool DebugOn() { return g_nAsyncIoMgrDebugLvl > 0; }

int PoolSize(unsigned long long limit) {
    if (limit == 0) return 1;
    return static_cast<int>(limit > kMaxPoolThreads ? kMaxPoolThreads : limit);
}

// Seek and read of one file object are two calls: slots of one container that are read
// by different workers (a map read beside a run, two batches of the same container) must
// not interleave them. Locks are picked by the object's address.
std::mutex& FileLock(const CFileInterface* pIfc) {
    static std::mutex s_locks[64];
    return s_locks[(reinterpret_cast<uintptr_t>(pIfc) >> 4) % 64];
}

// A slot that is not read: complete, no bytes, `err` as its status.
void Refuse(IoSlot* pSlot, const CKoError& err) {
    pSlot->llBytesRead = 0;
    pSlot->status = err;
    pSlot->bComplete = true;
}

// Reads `size` bytes from the slot's offset through `pIfc` into its buffer. A file object
// may return fewer bytes than asked in one call: the read goes on until the size is in or
// the file ends (bEof). Status and byte count are set.
void ReadWhole(IoSlot* pSlot, CFileInterface* pIfc, unsigned int size) {
    CKoError err = pIfc->Seek(static_cast<int64_t>(pSlot->llOffset), SEEK_SET);
    unsigned long long got = 0;
    while (!err.IsError() && got < size) {
        unsigned int n = 0;
        err = pIfc->Read(pSlot->pBuffer + got, size - static_cast<unsigned int>(got), n);
        if (err.IsError()) break;
        if (n == 0) {
            pSlot->bEof = true;
            break;
        }
        got += n;
    }
    pSlot->llBytesRead = static_cast<long long>(got);
    pSlot->status = err;
}

// The last touch of a slot on a worker: once the event is set the slot's holder owns it
// again and marks it complete (IoSlot::WaitForIO).
void Finish(IoSlot* pSlot) {
    pSlot->tiElapsed = CTimeStamp::Now() - pSlot->tsStart;
    pSlot->pEvent->set();
}

// Delay of the fault table, taken on the worker before a read.
void TestDelay() {
    const unsigned ms = vh::base::SimIoReadDelayMs();
    if (ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Checks common to both managers before a slot is queued. 0 when it may be queued; -1
// after the slot was refused (complete, no bytes, error status).
int CheckSubmission(IoSlot* pSlot, unsigned int& readSize, bool initialised, bool running, _TlLogDef* pLog,
                    const char* fn) {
    if (!tlassert(pSlot->bBusy == true)) {
        Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32BadArguments));
        return -1;
    }
    // A slot still in flight belongs to a worker: it cannot take a second read.
    if (!pSlot->IsComplete()) {
        if (DebugOn()) TLlog(pLog, 1, "%s: Error: The slot is still being read.", fn);
        return -1;
    }
    if (!initialised || !running) {
        if (DebugOn()) TLlog(pLog, 1, "%s: Error: The manager is not initialized.", fn);
        Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotReady));
        return -1;
    }
    if (readSize == 0) readSize = pSlot->uBufSize;
    if (readSize > pSlot->uBufSize || pSlot->pEvent == nullptr) {
        if (DebugOn()) {
            TLlog(pLog, 1, "%s: Invalid read size provided. ReadSize=%u, BufSize=%u", fn, readSize, pSlot->uBufSize);
        }
        Refuse(pSlot, FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "read of %u bytes into a slot of %u refused",
                                              readSize, pSlot->uBufSize));
        return -1;
    }
    return 0;
}

// The fault table's refusal of one submission (of one slot or of a whole vector).
bool RefusedByFaultTable(_TlLogDef* pLog, const char* fn) {
    if (!vh::base::SimIoSubmitFault()) return false;
    if (DebugOn()) TLlog(pLog, 1, "%s: Error: The submission was refused.", fn);
    return true;
}

// Starts a worker pool of `count` threads; null on failure (logged).
TlThreadPool* StartRope(const char* name, int count, _TlLogDef* pLog) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", name);
    TlThreadPool* pRope = CAsyncIoManager2::InitReaderRope(text, count);
    if (pRope == nullptr && DebugOn()) {
        TLlog(pLog, 1, "%s: Cannot start the worker pool [%s] of %d threads.", "InitializeMgr", name, count);
    }
    return pRope;
}

// Lets the queued reads end (a stopping manager reads nothing more: they finish as
// abandoned), then stops the pool.
void StopRope(TlThreadPool*& pRope) {
    if (pRope == nullptr) return;
    pRope->WaitIdle();
    pRope->shutDown();
    delete pRope;
    pRope = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CSimulatedIoOvlMgr
// ---------------------------------------------------------------------------------------

CSimulatedIoOvlMgr::CSimulatedIoOvlMgr() : m_OpenAvg(100) {
    m_bEventMode = true;
    m_OpenAvg.SetConfig(1000, "Open File");
}

CSimulatedIoOvlMgr::~CSimulatedIoOvlMgr() { DeInitializeMgr(); }

int CSimulatedIoOvlMgr::InitializeMgr(void* pContext, _TlLogDef* pLogDef, unsigned int slotSize,
                                      unsigned long long threadLimit) {
    if (IsInitialized()) return 0;
    int rc = CAsyncIoManager2::InitializeMgr(pContext, pLogDef, slotSize);
    if (rc != 0) return rc;
    m_uThreadLimit = threadLimit;
    m_bStopping = false;
    m_pRope = StartRope("SimOvlIo", PoolSize(threadLimit), pLogDef);
    if (m_pRope == nullptr) {
        CAsyncIoManager2::DeInitializeMgr();
        return -1;
    }
    return 0;
}

int CSimulatedIoOvlMgr::DeInitializeMgr() {
    m_bStopping = true;
    StopRope(m_pRope);
    {
        TlCriticalSectionLock lock(&m_cs);
        m_mapSlotMP.clear();
    }
    return CAsyncIoManager2::DeInitializeMgr();
}

IoSlot* CSimulatedIoOvlMgr::AllocateSlot(unsigned int mountPathId) {
    IoSlot* pSlot = AllocateSlotInternal();
    if (pSlot != nullptr) {
        // The slot is read with the parameters of the mount path it was taken for.
        TlCriticalSectionLock lock(&m_cs);
        m_mapSlotMP[pSlot] = static_cast<int32_t>(mountPathId);
    }
    return pSlot;
}

int CSimulatedIoOvlMgr::SetFSInitParams(const CFSInitParams& params) {
    TlCriticalSectionLock lock(&m_cs);
    m_mapMPParams[params.iMountPathID] = params;
    m_FSInitParams = params;
    m_bHaveParams = true;
    return 0;
}

void CSimulatedIoOvlMgr::IncrementReaderCount(bool) { ++m_nReaders; }

void CSimulatedIoOvlMgr::DecrementReaderCount() {
    if (m_nReaders.load() > 0) --m_nReaders;
}

int CSimulatedIoOvlMgr::SubmitRead(IoSlot* pSlot, unsigned int readSize, bool, _SChunkInfo*) {
    static const char* const kFn = "SimOvlSubmitRead";
    if (pSlot == nullptr) return -1;
    if (CheckSubmission(pSlot, readSize, IsInitialized(), m_pRope != nullptr && !m_bStopping, m_pLogDef, kFn) != 0) {
        return -1;
    }
    if (RefusedByFaultTable(m_pLogDef, kFn)) {
        Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotReady));
        return -1;
    }
    if (pSlot->pszFileName == nullptr || pSlot->pszFileName[0] == '\0') {
        // This manager opens the container by its path for every slot.
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Error: No file name for the read at offset [%llu].", kFn, pSlot->llOffset);
        Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32InvalidHandle));
        return -1;
    }

    CFSInitParams params;
    {
        TlCriticalSectionLock lock(&m_cs);
        auto itSlot = m_mapSlotMP.find(pSlot);
        auto itParams = itSlot != m_mapSlotMP.end() ? m_mapMPParams.find(itSlot->second) : m_mapMPParams.end();
        if (itParams != m_mapMPParams.end()) {
            params = itParams->second;
        } else if (m_bHaveParams) {
            params = m_FSInitParams;
        } else {
            if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Error: No mount path parameters for [%s].", kFn, pSlot->pszFileName);
            Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotReady));
            return -1;
        }
    }
    // The path is copied: the slot only points at its holder's string.
    std::string path(pSlot->pszFileName);

    BeginSlotRead(pSlot);
    const bool queued = m_pRope->QueueWork([this, pSlot, readSize, params, path]() mutable {
        ReadSlotByPath(pSlot, readSize, params, path);
    });
    if (!queued) {
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Error: The read of [%s] could not be queued.", kFn, path.c_str());
        Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotReady));
        return -1;
    }
    return 0;
}

void CSimulatedIoOvlMgr::ReadSlotByPath(IoSlot* pSlot, unsigned int readSize, CFSInitParams& params,
                                       const std::string& path) {
    TestDelay();
    pSlot->tsStart = CTimeStamp::Now();
    if (pSlot->bCancel || m_bStopping) {
        pSlot->status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32OperationAborted);
        Finish(pSlot);
        return;
    }
    CFileInterface* pIfc = CFileInterface::GetFileInterfaceInstance(params);
    if (pIfc == nullptr) {
        pSlot->status = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOMEM, "no file object for [%s]", path.c_str());
        Finish(pSlot);
        return;
    }
    int flags = O_RDONLY | O_LARGEFILE;
    if (params.IsFSTypeCloud()) flags |= FSOPEN_CLOUD_READ_DIRECT;
    const CTimeStamp openStart = CTimeStamp::Now();
    CKoError err = pIfc->Open(path.c_str(), flags, 0400, 0);
    {
        std::lock_guard<std::mutex> g(m_muOpenAvg);
        m_OpenAvg.UpdateTimeDelta((CTimeStamp::Now() - openStart).AsSeconds());
    }
    if (err.IsError()) {
        pSlot->status = err;
    } else {
        ReadWhole(pSlot, pIfc, readSize);
        pIfc->Close();
    }
    delete pIfc;
    Finish(pSlot);
}

// ---------------------------------------------------------------------------------------
// CSimulatedIoNonOvlMgr
// ---------------------------------------------------------------------------------------

CSimulatedIoNonOvlMgr::CSimulatedIoNonOvlMgr() { m_bEventMode = true; }

CSimulatedIoNonOvlMgr::~CSimulatedIoNonOvlMgr() { DeInitializeMgr(); }

int CSimulatedIoNonOvlMgr::InitializeMgr(void* pContext, _TlLogDef* pLogDef, unsigned int slotSize,
                                         unsigned long long threadLimit, unsigned long long glusterThreadLimit) {
    if (IsInitialized()) return 0;
    int rc = CAsyncIoManager2::InitializeMgr(pContext, pLogDef, slotSize);
    if (rc != 0) return rc;
    m_uThreadLimit = threadLimit;
    m_uGlusterThreadLimit = glusterThreadLimit;
    m_bStopping = false;
    m_pRope = StartRope("SimNonOvlIo", PoolSize(threadLimit > glusterThreadLimit ? threadLimit : glusterThreadLimit),
                        pLogDef);
    if (m_pRope == nullptr) {
        CAsyncIoManager2::DeInitializeMgr();
        return -1;
    }
    return 0;
}

int CSimulatedIoNonOvlMgr::DeInitializeMgr() {
    m_bStopping = true;
    StopRope(m_pRope);
    return CAsyncIoManager2::DeInitializeMgr();
}

IoSlot* CSimulatedIoNonOvlMgr::AllocateSlot(unsigned int) { return AllocateSlotInternal(); }

int CSimulatedIoNonOvlMgr::SetFSInitParams(const CFSInitParams& params) {
    TlCriticalSectionLock lock(&m_cs);
    m_FSInitParams = params;
    return 0;
}

void CSimulatedIoNonOvlMgr::IncrementReaderCount(bool scaleOut) {
    ++m_nReaders;
    if (scaleOut) ++m_nScaleOutReaders;
}

void CSimulatedIoNonOvlMgr::DecrementReaderCount() {
    if (m_nReaders.load() > 0) --m_nReaders;
}

int CSimulatedIoNonOvlMgr::SubmitRead(IoSlot* pSlot, unsigned int readSize, bool scaleOut, _SChunkInfo* pChunkInfo) {
    if (pSlot == nullptr) return -1;
    std::vector<IoSlot*> one(1, pSlot);
    return Submit(one, readSize, scaleOut, pChunkInfo);
}

int CSimulatedIoNonOvlMgr::SubmitRead(std::vector<IoSlot*>& slots, bool scaleOut, _SChunkInfo* pChunkInfo) {
    return Submit(slots, 0, scaleOut, pChunkInfo);
}

int CSimulatedIoNonOvlMgr::Submit(std::vector<IoSlot*>& slots, unsigned int readSize, bool, _SChunkInfo*) {
    static const char* const kFn = "SimNonOvlSubmitRead";
    if (slots.empty()) return 0;
    const bool running = m_pRope != nullptr && !m_bStopping;

    // The submission is taken whole or not at all: every slot is checked first, and a
    // refusal leaves all of them complete with 0 bytes.
    std::vector<unsigned int> sizes(slots.size(), readSize);
    int rc = 0;
    for (size_t i = 0; i < slots.size() && rc == 0; ++i) {
        IoSlot* pSlot = slots[i];
        if (pSlot == nullptr) {
            rc = -1;
            break;
        }
        if (CheckSubmission(pSlot, sizes[i], IsInitialized(), running, m_pLogDef, kFn) != 0) {
            rc = -1;
        } else if (pSlot->pIfc == nullptr) {
            // Read through the file object the caller opened: without one nothing can be read.
            if (DebugOn()) {
                TLlog(m_pLogDef, 1, "%s: Error: Invalid slot handle. Ifc=%p, fd=%d", kFn,
                      static_cast<void*>(pSlot->pIfc), pSlot->fd);
            }
            Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32InvalidHandle));
            rc = -1;
        }
    }
    if (rc == 0 && RefusedByFaultTable(m_pLogDef, kFn)) rc = -1;
    if (rc != 0) {
        for (IoSlot* pSlot : slots) {
            if (pSlot != nullptr && pSlot->bComplete && !pSlot->status.IsError()) {
                Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotReady));
            }
        }
        return rc;
    }

    for (IoSlot* pSlot : slots) BeginSlotRead(pSlot);
    // One work item reads the container's slots in file order: that is what keeps the
    // reads of one container sequential.
    std::vector<IoSlot*> work(slots);
    const bool queued = m_pRope->QueueWork([this, work, sizes]() {
        for (size_t i = 0; i < work.size(); ++i) ReadSlot(work[i], sizes[i]);
    });
    if (!queued) {
        if (DebugOn()) TLlog(m_pLogDef, 1, "%s: Error: The reads could not be queued.", kFn);
        for (IoSlot* pSlot : slots) Refuse(pSlot, FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32NotReady));
        return -1;
    }
    return 0;
}

void CSimulatedIoNonOvlMgr::ReadSlot(IoSlot* pSlot, unsigned int readSize) {
    TestDelay();
    pSlot->tsStart = CTimeStamp::Now();
    if (pSlot->bCancel || m_bStopping) {
        pSlot->status = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, kWin32OperationAborted);
    } else {
        std::lock_guard<std::mutex> g(FileLock(pSlot->pIfc));
        ReadWhole(pSlot, pSlot->pIfc, readSize);
    }
    Finish(pSlot);
}
