// Messages of the media manager client library about deduplicated stores and their
// volumes: the silo volume request and reply, and one mount path of a store's volume.
// Host byte order, in memory only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The header every request to the media manager starts with; zero until the library
// fills it when the request is sent.
struct MMSRequestHdr {
    uint32_t msgType;
    uint32_t msgLength;
    int64_t contextId;
    int32_t clientMode;
    int32_t requestId;
    int64_t reserved;

    MMSRequestHdr();
};
static_assert(sizeof(MMSRequestHdr) == 32, "request header is 32 bytes");

// The header every reply starts with.
struct MMSResponseHdr {
    uint32_t msgType;
    uint32_t msgLength;
    int32_t status;
    int32_t errorCode;
    int64_t contextId;
    int64_t reserved;

    MMSResponseHdr();
};
static_assert(sizeof(MMSResponseHdr) == 32, "response header is 32 bytes");

// Asks for what the media manager knows of a volume whose data may have gone to a silo.
struct MMGetSiloVolInfoReq {
    MMSRequestHdr hdr;
    uint32_t volumeId;
    int32_t quenfieldId;
    uint32_t mountPathId;
    uint32_t reserved32[3];
    uint64_t reserved64[6];

    MMGetSiloVolInfoReq();
};
static_assert(sizeof(MMGetSiloVolInfoReq) == 104, "silo volume request is 104 bytes");
static_assert(offsetof(MMGetSiloVolInfoReq, volumeId) == 32 && offsetof(MMGetSiloVolInfoReq, mountPathId) == 40,
              "silo volume request fields");

// The reply. The field at offset 112 points to an array the reply owns (new[]); whoever
// reuses a reply releases it first (ReleaseArray). The other fields are the media
// manager's; a volume that has no silo copy answers them all zero.
struct MMGetSiloVolInfoResp {
    MMSResponseHdr hdr;
    uint32_t values32a[5];
    uint32_t pad;
    uint64_t value64a;
    uint32_t values32b[6];
    uint64_t values64b[3];
    uint64_t* pSiloItems;
    uint64_t values64c[3];

    MMGetSiloVolInfoResp();
    ~MMGetSiloVolInfoResp();
    MMGetSiloVolInfoResp(const MMGetSiloVolInfoResp&) = delete;
    MMGetSiloVolInfoResp& operator=(const MMGetSiloVolInfoResp&) = delete;
    void ReleaseArray();
};
static_assert(sizeof(MMGetSiloVolInfoResp) == 144, "silo volume reply is 144 bytes");
static_assert(offsetof(MMGetSiloVolInfoResp, value64a) == 56 && offsetof(MMGetSiloVolInfoResp, pSiloItems) == 112,
              "silo volume reply fields");

// One mount path that holds a volume of a deduplicated store.
struct MMMountPathInfoForStore {
    uint32_t mountPathId = 0;
    int32_t type = 0;
    uint32_t attributes = 0;
    bool offline = false;
    std::string path;            // the mount path folder
    std::string userName;
    std::string password;        // the stored form (CFSInterface::GetDPassword), never logged
};
