// A fixed ring of preallocated asynchronous database messages: filled and submitted
// at the tail, collected oldest first at the head. The deduplicating mover keeps one
// for its query-and-insert requests (its client lent) and one for link checks (with a
// client of its own). A ring is used from one thread at a time and has no lock.
//
// Results: 0; 53012 when nothing is pending (also on a ring of capacity 0, which is
// always full); 53013 while the oldest answer is not in; any other value is the
// client's code, passed through.
#pragma once

#include <cstdint>

#include "platform/base/EvDebug.h"
#include "platform/base/TlAssert.h"
#include "platform/sidb/SIDBAsyncMsg.h"
#include "platform/sidb/SIDBClientApi.h"

template <class T>
class CAsyncMsgQueue {
public:
    explicit CAsyncMsgQueue(EvDebug* log = nullptr) : m_pLog(log != nullptr ? log : &m_OwnLog) {}

    ~CAsyncMsgQueue() {
        releaseApi();
        // Pending messages go without their answers being taken.
        delete[] m_pMsgs;
    }

    CAsyncMsgQueue(const CAsyncMsgQueue&) = delete;
    CAsyncMsgQueue& operator=(const CAsyncMsgQueue&) = delete;

    // Gives the ring `capacity` fresh messages. Called again, it drops the messages of
    // the earlier call (pending ones without their answers) and starts empty.
    int Initialize(unsigned int capacity) {
        delete[] m_pMsgs;
        m_pMsgs = capacity > 0 ? new T[capacity] : nullptr;
        m_uSize = capacity;
        m_uTail = m_uHead = m_uPending = 0;
        return 0;
    }

    // Connects a client of the ring's own (by copy when storeId is 0, else by engine)
    // and then gives the ring its messages. A failed connect returns the client's code
    // and allocates no messages; the client stays with the ring until it is replaced
    // or the ring is destroyed.
    int Initialize(unsigned int copyId, unsigned int storeId, unsigned int capacity) {
        m_pLog->DebugLvl(1, "Initialize", "Connecting to SIDB Engine with copy [%d], SIDBStoreId [%u]",
                         static_cast<int>(copyId), storeId);
        m_uCopyId = copyId;
        releaseApi();
        m_pApi = new CSIDBClientApi(m_pLog);
        m_bOwnApi = true;
        int rc = storeId == 0 ? m_pApi->ConnectByCopyId(m_uCopyId) : m_pApi->ConnectByEngineId(storeId, kSIDBMaxWaitSec);
        if (rc != 0) {
            m_pLog->DebugLvl(1, "Initialize",
                             "Cannot connect to SIDB engine with copy id [%d] SIDBStoreId [%u]. Error [%d][%s]",
                             static_cast<int>(copyId), storeId, rc, CSIDBClientApi::GetErrorString(rc));
            return rc;
        }
        return Initialize(capacity);
    }

    // The message at the tail, or null when the ring is full. Changes nothing.
    T* AllocateMsg() {
        if (IsFull()) return nullptr;
        return &m_pMsgs[m_uTail];
    }

    // Submits the message AllocateMsg handed out. Any other message (or one on a full
    // ring) is refused and nothing is sent: submitting it would overwrite a pending
    // slot or break the order in which answers are collected.
    int Submit(CAsyncMsg* pMsg) {
        if (IsFull() || !tlassert(pMsg == &m_pMsgs[m_uTail])) {
            m_pLog->DebugLvl(1, "Submit", "Refused a message that is not the next free slot. Ret [%d]",
                             kSIDBErrInvalidArgument);
            return kSIDBErrInvalidArgument;
        }
        pMsg->m_bReceived = false;
        int rc = pMsg->Submit(m_pApi);
        if (rc != 0) {
            m_pLog->DebugLvl(1, "Submit", "Failed to submit query. Ret [%d]", rc);
            return rc;
        }
        ++m_uPending;
        m_uTail = (m_uTail + 1) % m_uSize;
        return 0;
    }

    // The oldest pending message with its answer. 53012 (and null) when nothing is
    // pending; 53013 when its answer is not in (it stays pending at the head); else
    // the slot is released and the answer's code returned. A caller that polls
    // (timeout 0) on a full ring waits all the same.
    int GetResponse(T*& pMsg, int timeoutSec) {
        pMsg = nullptr;
        if (m_uPending == 0) return kSIDBErrNothingPending;
        pMsg = &m_pMsgs[m_uHead];
        if (timeoutSec == 0 && IsFull()) timeoutSec = static_cast<int>(kSIDBMaxWaitSec);
        int rc = 0;
        if (!pMsg->m_bReceived) {
            rc = pMsg->Receive(m_pApi, static_cast<unsigned int>(timeoutSec < 0 ? 0 : timeoutSec));
            if (rc == kSIDBErrNotReady) return rc;
        }
        m_uHead = (m_uHead + 1) % m_uSize;
        --m_uPending;
        return rc;
    }

    unsigned int GetPendingCount() const { return m_uPending; }
    // A ring of capacity 0 is always full.
    bool IsFull() const { return m_uPending == m_uSize; }

    // Takes and drops every pending answer, waiting up to an hour for each; the first
    // error is returned at once and the messages behind it stay pending.
    int DiscardAll() {
        while (m_uPending > 0) {
            T* msg = nullptr;
            int rc = GetResponse(msg, static_cast<int>(kSIDBMaxWaitSec));
            if (rc != 0) return rc;
        }
        return 0;
    }

    // Lends the ring a client (an owned one is deleted first).
    void SetApiPtr(CSIDBClientApi* api) {
        if (api == m_pApi) return;  // already in use, owned or not
        releaseApi();
        m_pApi = api;
        m_bOwnApi = false;
    }
    CSIDBClientApi* GetApiPtr() const { return m_pApi; }

    unsigned int GetCapacity() const { return m_uSize; }
    unsigned int GetHead() const { return m_uHead; }
    unsigned int GetTail() const { return m_uTail; }
    unsigned int GetCopyId() const { return m_uCopyId; }

private:
    void releaseApi() {
        if (m_bOwnApi) delete m_pApi;
        m_pApi = nullptr;
        m_bOwnApi = false;
    }

    T* m_pMsgs = nullptr;
    unsigned int m_uTail = 0;
    unsigned int m_uHead = 0;
    unsigned int m_uPending = 0;
    unsigned int m_uSize = 0;
    EvDebug m_OwnLog;
    EvDebug* m_pLog;
    CSIDBClientApi* m_pApi = nullptr;
    bool m_bOwnApi = false;
    unsigned int m_uCopyId = 0;
};
