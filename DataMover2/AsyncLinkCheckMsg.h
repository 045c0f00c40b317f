// One readless question about one link: does the destination store already hold the
// object the link names? The same record carries both ways of asking:
//   - through the link-check ring, the message itself goes to the destination's
//     database client; on submit the link's primary record (network order) becomes the
//     query record (host order), and the answer puts the destination's own record and
//     the found word into the base;
//   - through the signature query, the mover fills one of these from each answer
//     (m_SigResp) so that the reader serves both ways alike.
// The link's tag header and link record stay as they were read from the chunk
// metadata file, in network order, until the answer is served.
#pragma once

#include <cstdint>

#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/sidb/SIDBAsyncMsg.h"
#include "platform/sidb/SignatureQuery.h"

class CAsyncLinkCheckMsg : public CQueryAsyncMsg {
public:
    CAsyncLinkCheckMsg() = default;
    CAsyncLinkCheckMsg(const CAsyncLinkCheckMsg&) = default;
    CAsyncLinkCheckMsg(CAsyncLinkCheckMsg&&) = default;
    CAsyncLinkCheckMsg& operator=(const CAsyncLinkCheckMsg&) = default;
    CAsyncLinkCheckMsg& operator=(CAsyncLinkCheckMsg&&) = default;
    ~CAsyncLinkCheckMsg() override = default;

    // Asks about the link in m_LinkHdr: its primary record, turned to host order, is
    // the question. 0 or the client's code.
    int Submit(CSIDBClientApi* api) override {
        m_QueryRec = m_LinkHdr.Primary;
        ConvertByteOrder(&m_QueryRec);
        return CQueryAsyncMsg::Submit(api);
    }

    _SignatureRespParam m_SigResp;   // the signature query's answer (signature query only)
    _PIPE_LINE_TAG_HEADER m_TagHdr;  // the link's tag header as read, network order; filled before use
    SILinkHdr m_LinkHdr;             // the link record as read, network order
};

// One question sent through the signature query whose answer has not been served:
// the request id ties the answer back to its link.
struct _QueryMessageProp {
    uint32_t RequestId = 0;
    _PIPE_LINE_TAG_HEADER TagHdr;    // network order; filled by the sender
    SILinkHdr LinkHdr;               // network order
};
