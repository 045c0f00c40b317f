// Asynchronous messages of the deduplication database client. A message is filled,
// submitted on a client and later received: Receive waits at most the given seconds
// of clock time for the answer and answers 53013 while it is not in (the request stays
// outstanding and a later Receive takes it). The received flag tells that the answer
// is in the message; rings reuse messages, clearing the flag before each submit.
#pragma once

#include <cstdint>

#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBRecords.h"

class CAsyncMsg {
public:
    CAsyncMsg() = default;
    virtual ~CAsyncMsg() = default;
    // Forgets the request and the answer.
    virtual void Reset();
    // Sends the request on `api`: 0 or the client's code.
    virtual int Submit(CSIDBClientApi* api);
    // Takes the answer: 0, 53013 when it is not in within `timeoutSec`, or the
    // answer's error.
    virtual int Receive(CSIDBClientApi* api, unsigned int timeoutSec);

    bool m_bReceived = false;
    uint64_t m_uHandle = 0;          // the client's handle of the outstanding request

protected:
    // The answer has arrived: store what the message keeps of it.
    virtual void OnReply(const SIDBAsyncReply& /*reply*/) {}
};

// A link check: does the store hold an object with the query record's signature?
// Inserts nothing and counts no reference.
class CQueryAsyncMsg : public CAsyncMsg {
public:
    void Reset() override;
    int Submit(CSIDBClientApi* api) override;

    int m_iError = 0;                // the database's answer for the query
    uint32_t uExists = 0;            // not 0: the store holds the object
    CPrimaryRecord m_QueryRec;       // the question (host order); the store's record when found
    uint64_t m_Words[4] = {};

protected:
    void OnReply(const SIDBAsyncReply& reply) override;
};

// Query-and-insert of one dedup block: the answer is written through the two record
// pointers, which must stay valid until the answer is received.
class CQueryAndInsertAsyncMsg : public CAsyncMsg {
public:
    void Reset() override;
    int Submit(CSIDBClientApi* api) override;

    CPrimaryRecord* m_pPrimary = nullptr;
    CSecondaryRecord* m_pSecondary = nullptr;
    uint32_t m_uRequest = 0;         // mode of the query (0: query and insert)
    uint32_t m_uContext = 0;         // the caller's, given back unchanged
    uint8_t m_bInserted = 0;         // the signature was inserted as new
    int m_iError = 0;

protected:
    void OnReply(const SIDBAsyncReply& reply) override;
};
