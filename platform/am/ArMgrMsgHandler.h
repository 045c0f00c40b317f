// Archive manager message library: one request and reply exchange with the archive
// manager. The site answers the archive-file key request (0xD0000FA / 0xD0000FB):
// the wrapped key of an archive file that the site was given (vh::site::Site::
// setArchiveFileKey). The reply's memory belongs to the library until it is handed
// back with FreeMessageReceivedFromArchiveManager.
#pragma once

#include <cstdint>

// Archive-file key request (64 bytes).
struct TLA_GetAfileEncKey70Req_t {
    uint64_t jobId;             // 0
    uint64_t reserved1;         // 8
    uint64_t copyId;            // 16
    uint64_t reserved2;         // 24
    uint64_t quenfieldId;       // 32
    uint32_t numAfiles;         // 40
    uint32_t pad;               // 44
    uint64_t* afileIds;         // 48
    const char* clientName;     // 56 physical machine name

    TLA_GetAfileEncKey70Req_t();
};

// One key entry of the reply (32 bytes).
struct TLA_AfileEncKeyEntry_t {
    uint64_t afileId;           // 0
    uint64_t cipherType;        // 8 low 32 bits: Tlc::CIPHER
    uint64_t keyLength;         // 16 bytes of the unwrapped key
    char* wrappedKey;           // 24 hexadecimal text, or null

    TLA_AfileEncKeyEntry_t();
};

// Archive-file key reply (32 bytes).
struct TLA_GetAfileEncKey70Resp_t {
    uint32_t numKeys;                   // 0
    uint32_t pad;                       // 4
    TLA_AfileEncKeyEntry_t* keys;       // 8
    uint64_t reserved;                  // 16
    int64_t status;                     // 24 0 = success

    TLA_GetAfileEncKey70Resp_t();
};

static_assert(sizeof(TLA_GetAfileEncKey70Req_t) == 64, "key request is 64 bytes");
static_assert(sizeof(TLA_GetAfileEncKey70Resp_t) == 32, "key reply is 32 bytes");
static_assert(sizeof(TLA_AfileEncKeyEntry_t) == 32, "key entry is 32 bytes");

constexpr uint32_t TLA_GET_AFILE_ENC_KEY_REQ = 0xD0000FA;
constexpr uint32_t TLA_GET_AFILE_ENC_KEY_RESP = 0xD0000FB;

class ArMgrMsgHandler {
public:
    ArMgrMsgHandler() = default;
    ~ArMgrMsgHandler() = default;

    // Sends the request and fills the reply. 0 on success, an error number otherwise
    // (unknown request id, wrong sizes, injected fault "am.msg").
    int HandleArchiveManagerCommunications(uint32_t reqId, uint32_t reqSize, void* req, uint32_t respId,
                                           uint32_t respSize, void* resp);
    // Hands back the memory behind a reply's pointers.
    void FreeMessageReceivedFromArchiveManager(uint32_t respId, void* resp);

    void initMsgCacheParams(int64_t jobId, int rcid) { m_cacheJobId = jobId; m_cacheRcid = rcid; m_useCache = true; }
    void setMsgCacheAppId(int64_t appId) { m_cacheAppId = appId; }
    void skipMsgCache() { m_useCache = false; }

private:
    bool m_useCache = false;
    int64_t m_cacheJobId = 0;
    int m_cacheRcid = 0;
    int64_t m_cacheAppId = 0;
};
