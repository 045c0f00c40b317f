// Signature query library: asks a deduplication store about many signatures at once
// and answers in batches. The readless copy of the deduplicating mover sends one
// request per link it meets and takes the answers back in the order they arrive.
//
// Results of every operation: 0 for success, else the library's error number.
// Initialize answers 12 where the query is not available here (the caller then asks
// through the database client's link checks instead).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sidb/SIDBRecords.h"

// One answer of the signature query, laid out as the database client's response
// record: request id (first word), inserted byte, status byte, the primary record.
struct _SignatureRespParam : SIDBQueryAndInsertSignaturesResponseParam {
    _SignatureRespParam() : SIDBQueryAndInsertSignaturesResponseParam() {}
};

// The record handed to Initialize, in the order the caller fills it.
struct _stSQueryInitParameters {
    uint64_t Word0 = 0;
    const char* ClientName = nullptr;
    uint8_t UseCacheDB = 0;
    uint8_t DBLookup = 1;            // ask the database (off in high-latency mode)
    uint32_t CacheDBSize = 0;
    uint32_t CopyId = 0;
    uint64_t JobId = 0;
    int32_t StreamId = 0;
    uint32_t Word9 = 0;
    uint32_t CommitThreshold = 0;    // high-latency mode only; else 0
    uint32_t TimeoutSec = 1800;
    uint32_t EngineId = 0;
    void* Scratch = nullptr;         // caller's scratch area, valid for the call only
};

class CSignatureQuery {
public:
    CSignatureQuery() = default;
    virtual ~CSignatureQuery();
    CSignatureQuery(const CSignatureQuery&) = delete;
    CSignatureQuery& operator=(const CSignatureQuery&) = delete;

    virtual int Initialize(_stSQueryInitParameters* params);
    virtual int Release();
    // Sends the requests; answers come back through the two Get operations.
    virtual int QuerySignaturesAsync(std::vector<SIDBQueryAndInsertSignaturesRequestParam>& requests);
    // The answers that are ready now (none is fine).
    virtual int GetQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers);
    // Every outstanding answer, waiting for them.
    virtual int GetPendingQuerySignaturesResponse(std::vector<_SignatureRespParam>& answers);
    // The 240-byte data of a client-side signature tag (0x142) for a held link, in
    // network order, from its answer.
    virtual int BuildCLDedupSignatureData(const _SignatureRespParam& answer, char* buffer, uint32_t size);
    // The 96-byte tag header (network order) that replaces a held link or an object's
    // end tag, for the archive file `archFileId`.
    virtual int BuildSignatureTagHeader(uint32_t archFileId, char* header);
    // High-latency mode: the 240 data bytes of the first synthetic tag, from the commit
    // threshold.
    virtual int BuildFirstTagData(uint32_t commitThreshold, char* buffer, uint32_t size);
    virtual int UpdatePerfCounters(int collection, uint64_t value);
    virtual int SetQuitFlag();
};

// A new query object (owned by the caller), or null.
CSignatureQuery* GetSignatureQuery();
