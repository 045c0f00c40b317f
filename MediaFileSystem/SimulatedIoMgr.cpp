// Simulated overlapped and non-overlapped read managers.
#include "MediaFileSystem/SimulatedIoMgr.h"

#include "include/TLlog.h"

CSimulatedIoOvlMgr::CSimulatedIoOvlMgr() : m_OpenAvg(100) {}

CSimulatedIoOvlMgr::~CSimulatedIoOvlMgr() { DeInitializeMgr(); }

int CSimulatedIoOvlMgr::InitializeMgr(void* /*pContext*/, _TlLogDef* pLogDef, unsigned int /*slotSize*/,
                                      unsigned long long /*threadLimit*/) {
    TLlog(pLogDef, 1, "%s: not available", "CSimulatedIoOvlMgr::InitializeMgr");
    return -1;
}

int CSimulatedIoOvlMgr::DeInitializeMgr() { return CAsyncIoManager2::DeInitializeMgr(); }

IoSlot* CSimulatedIoOvlMgr::AllocateSlot(unsigned int /*mountPathId*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoOvlMgr::AllocateSlot");
    return nullptr;
}

int CSimulatedIoOvlMgr::SubmitRead(IoSlot* /*pSlot*/, unsigned int /*readSize*/, bool /*scaleOut*/,
                                   _SChunkInfo* /*pChunkInfo*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoOvlMgr::SubmitRead");
    return -1;
}

void CSimulatedIoOvlMgr::IncrementReaderCount(bool /*scaleOut*/) {}

void CSimulatedIoOvlMgr::DecrementReaderCount() {}

int CSimulatedIoOvlMgr::SetFSInitParams(const CFSInitParams& /*params*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoOvlMgr::SetFSInitParams");
    return -1;
}

CSimulatedIoNonOvlMgr::CSimulatedIoNonOvlMgr() = default;

CSimulatedIoNonOvlMgr::~CSimulatedIoNonOvlMgr() { DeInitializeMgr(); }

int CSimulatedIoNonOvlMgr::InitializeMgr(void* /*pContext*/, _TlLogDef* pLogDef, unsigned int /*slotSize*/,
                                         unsigned long long /*threadLimit*/,
                                         unsigned long long /*glusterThreadLimit*/) {
    TLlog(pLogDef, 1, "%s: not available", "CSimulatedIoNonOvlMgr::InitializeMgr");
    return -1;
}

int CSimulatedIoNonOvlMgr::DeInitializeMgr() { return CAsyncIoManager2::DeInitializeMgr(); }

IoSlot* CSimulatedIoNonOvlMgr::AllocateSlot(unsigned int /*mountPathId*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoNonOvlMgr::AllocateSlot");
    return nullptr;
}

int CSimulatedIoNonOvlMgr::SubmitRead(IoSlot* /*pSlot*/, unsigned int /*readSize*/, bool /*scaleOut*/,
                                      _SChunkInfo* /*pChunkInfo*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoNonOvlMgr::SubmitRead");
    return -1;
}

int CSimulatedIoNonOvlMgr::SubmitRead(std::vector<IoSlot*>& /*slots*/, bool /*scaleOut*/,
                                      _SChunkInfo* /*pChunkInfo*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoNonOvlMgr::SubmitRead");
    return -1;
}

void CSimulatedIoNonOvlMgr::IncrementReaderCount(bool /*scaleOut*/) {}

void CSimulatedIoNonOvlMgr::DecrementReaderCount() {}

int CSimulatedIoNonOvlMgr::SetFSInitParams(const CFSInitParams& /*params*/) {
    TLlog(m_pLogDef, 1, "%s: not available", "CSimulatedIoNonOvlMgr::SetFSInitParams");
    return -1;
}
