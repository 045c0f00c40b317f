/*
 * Carries one request from Submit to its answer. Submit keeps the client's handle in m_uHandle,
 * Receive exchanges it for the reply, and OnReply copies that into the message. A handle of 0
 * means nothing is outstanding.
 */
#include "platform/sidb/SIDBAsyncMsg.h"

void CAsyncMsg::Reset() {
    m_bReceived = false;
    m_uHandle = 0;
}

int CAsyncMsg::Submit(CSIDBClientApi* /*api*/) { return kSIDBErrInvalidArgument; }

int CAsyncMsg::Receive(CSIDBClientApi* api, unsigned int timeoutSec) {
    if (api == nullptr) return kSIDBErrNotConnected;
    if (m_uHandle == 0) return kSIDBErrUnknownRequest;
    SIDBAsyncReply reply;
    int rc = api->ReceiveAsync(m_uHandle, timeoutSec, reply);
    // The handle is kept here, so a Receive after a timeout can ask for the same answer.
    if (rc == kSIDBErrNotReady || rc == kSIDBErrUnknownRequest) return rc;
    // Any other code, errors included, ends the request.
    m_uHandle = 0;
    m_bReceived = true;
    OnReply(reply);
    return rc;
}

void CQueryAsyncMsg::Reset() {
    CAsyncMsg::Reset();
    m_iError = 0;
    uExists = 0;
}

int CQueryAsyncMsg::Submit(CSIDBClientApi* api) {
    if (api == nullptr) return kSIDBErrNotConnected;
    m_iError = 0;
    uExists = 0;
    return api->SubmitAsync(CSIDBClientApi::AsyncKind::LinkCheck, m_QueryRec, CSecondaryRecord(), 0, m_uHandle);
}

void CQueryAsyncMsg::OnReply(const SIDBAsyncReply& reply) {
    m_iError = reply.code;
    uExists = reply.exists ? 1 : 0;
    // On a miss or an error the record still holds the question.
    if (reply.code == 0 && reply.exists) m_QueryRec = reply.primary;
}

void CQueryAndInsertAsyncMsg::Reset() {
    CAsyncMsg::Reset();
    m_bInserted = 0;
    m_iError = 0;
}

int CQueryAndInsertAsyncMsg::Submit(CSIDBClientApi* api) {
    if (api == nullptr) return kSIDBErrNotConnected;
    // Checked before sending because OnReply writes through both pointers unchecked.
    if (m_pPrimary == nullptr || m_pSecondary == nullptr) return kSIDBErrInvalidArgument;
    m_bInserted = 0;
    m_iError = 0;
    return api->SubmitAsync(CSIDBClientApi::AsyncKind::QueryAndInsert, *m_pPrimary, *m_pSecondary, m_uRequest,
                            m_uHandle);
}

void CQueryAndInsertAsyncMsg::OnReply(const SIDBAsyncReply& reply) {
    m_iError = reply.code;
    // After an error the caller's records stay untouched and m_bInserted keeps Submit's 0.
    if (reply.code != 0) return;
    m_bInserted = reply.inserted ? 1 : 0;
    *m_pPrimary = reply.primary;
    *m_pSecondary = reply.secondary;
}
