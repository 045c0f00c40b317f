#pragma once
// Simulated read managers.
//
// These two classes stand in for the overlapped and non-overlapped read managers of the
// outside file-system access library. They sit here, beside their base, because they
// derive from CAsyncIoManager2 and the platform layer includes nothing above it.
//
// Both read through file objects (CFileInterface) on a worker pool of their own, with the
// base's event mode: every slot is read whole into its buffer, and its status and byte
// count are set before IoSlot::WaitForIO returns. A slot that was allocated but never
// submitted reads as complete with 0 bytes, so a reader waiting on it fails at once
// instead of hanging.
//
//   CSimulatedIoOvlMgr (type 2): one slot per submission; the manager opens the container
//     by the slot's path (pszFileName) for each slot it reads, with the parameters given
//     by SetFSInitParams. Used for cloud mount paths.
//   CSimulatedIoNonOvlMgr (type 3): a slot alone or a whole vector of slots of one
//     container per submission, read through the slot's file object (pIfc) that the
//     caller opened with OpenForAsyncRead. Used for every other mount path.
//
// Delays and failures of the reads come through the test fault table.
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/ExpMovingAverage.h"
#include "platform/fs/FSInitParams.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class TlThreadPool;

class CSimulatedIoOvlMgr : public CAsyncIoManager2 {
public:
    CSimulatedIoOvlMgr();
    ~CSimulatedIoOvlMgr() override;

    // Base initialisation in event mode plus a worker pool of at most `threadLimit`
    // threads. 0, or non-zero when the pool or the base cannot be set up.
    int InitializeMgr(void* pContext, _TlLogDef* pLogDef, unsigned int slotSize, unsigned long long threadLimit);
    // Stops the worker pool (after the reads in flight), then frees every slot.
    int DeInitializeMgr();

    IoSlot* AllocateSlot(unsigned int mountPathId) override;
    // Queues the read of one slot (readSize 0: the whole slot). 0 when queued.
    int SubmitRead(IoSlot* pSlot, unsigned int readSize, bool scaleOut, _SChunkInfo* pChunkInfo) override;
    int GetIoMgrType() override { return 2; }
    void IncrementReaderCount(bool scaleOut) override;
    void DecrementReaderCount() override;
    int SetFSInitParams(const CFSInitParams& params) override;

    // Time of the per-slot opens, in seconds.
    CExpMovingAverage& GetOpenAvg() { return m_OpenAvg; }
    // A copy taken under the lock its workers update it under, for logging from any thread.
    CExpMovingAverage OpenAvgCopy() {
        std::lock_guard<std::mutex> g(m_muOpenAvg);
        return m_OpenAvg;
    }

    int GetReaderCount() const { return m_nReaders.load(); }

protected:
    TlThreadPool* m_pRope = nullptr;
    CFSInitParams m_FSInitParams;
    CExpMovingAverage m_OpenAvg;
    unsigned long long m_uThreadLimit = 0;
    std::atomic<int> m_nReaders{0};

    // ---- kept by the managers' bodies (SimulatedIoMgr.cpp)
    // The work item of one slot on a worker: opens `path` with `params`, reads, closes.
    void ReadSlotByPath(IoSlot* pSlot, unsigned int readSize, CFSInitParams& params, const std::string& path);
    // One manager serves every cloud mount path of its reader: a slot is read with the
    // parameters of the mount path it was allocated for (m_FSInitParams: the last set).
    std::map<int32_t, CFSInitParams> m_mapMPParams;
    std::unordered_map<const IoSlot*, int32_t> m_mapSlotMP;
    bool m_bHaveParams = false;
    std::mutex m_muOpenAvg;               // the workers add to m_OpenAvg
    std::atomic<bool> m_bStopping{false}; // taken down: queued reads are abandoned
};

class CSimulatedIoNonOvlMgr : public CAsyncIoManager2 {
public:
    CSimulatedIoNonOvlMgr();
    ~CSimulatedIoNonOvlMgr() override;

    // Base initialisation in event mode plus a worker pool sized by the larger of the two
    // limits (the scale-out one serves gluster and Sorrel paths). 0, or non-zero.
    int InitializeMgr(void* pContext, _TlLogDef* pLogDef, unsigned int slotSize, unsigned long long threadLimit,
                      unsigned long long glusterThreadLimit);
    // Stops the worker pool (after the reads in flight), then frees every slot.
    int DeInitializeMgr();

    IoSlot* AllocateSlot(unsigned int mountPathId) override;
    // One slot (readSize 0: the whole slot). 0 when queued.
    int SubmitRead(IoSlot* pSlot, unsigned int readSize, bool scaleOut, _SChunkInfo* pChunkInfo) override;
    // Every slot of the vector, all of one container. 0 when all were queued; on a
    // refusal the slots not queued stay complete with 0 bytes.
    int SubmitRead(std::vector<IoSlot*>& slots, bool scaleOut, _SChunkInfo* pChunkInfo);
    int GetIoMgrType() override { return 3; }
    void IncrementReaderCount(bool scaleOut) override;
    void DecrementReaderCount() override;
    int SetFSInitParams(const CFSInitParams& params) override;

    int GetReaderCount() const { return m_nReaders.load(); }

protected:
    TlThreadPool* m_pRope = nullptr;
    CFSInitParams m_FSInitParams;
    unsigned long long m_uThreadLimit = 0;
    unsigned long long m_uGlusterThreadLimit = 0;
    std::atomic<int> m_nReaders{0};
    std::atomic<int> m_nScaleOutReaders{0};

    // ---- kept by the managers' bodies (SimulatedIoMgr.cpp)
    // Both submissions: all slots checked, then queued as one work item in vector order.
    int Submit(std::vector<IoSlot*>& slots, unsigned int readSize, bool scaleOut, _SChunkInfo* pChunkInfo);
    // Reads one slot through its file object on a worker.
    void ReadSlot(IoSlot* pSlot, unsigned int readSize);
    std::atomic<bool> m_bStopping{false}; // taken down: queued reads are abandoned
};
