#pragma once
// Access parameters of a mount path for the file-system access library: what kind of
// storage the path is on and under which user it is reached. A plain record, copied
// member by member; every file-system and file object is made from one.
#include <cstdint>
#include <string>

#include "platform/base/TlCriticalSection.h"

// Where the storage is.
struct CFSHost {
    int32_t iPort = 0;       // gluster server port
    std::string sHostName;   // data-server or gluster host
    std::string sPath;       // the mount path (plain or cloud); the path on the data server
    std::string sVolume;     // gluster volume name
};

// Who reaches it. The password is overwritten in memory when the record goes away.
struct CFSUser {
    CFSUser() = default;
    CFSUser(const CFSUser&) = default;
    CFSUser& operator=(const CFSUser&) = default;
    ~CFSUser() {
        // Growing to the capacity (no reallocation) also covers what an earlier, longer
        // password left beyond the size.
        sPassword.resize(sPassword.capacity());
        volatile char* p = &sPassword[0];
        for (size_t i = 0; i < sPassword.size(); ++i) p[i] = '\0';
    }

    std::string sUserName;
    std::string sPassword;
    int64_t hToken = 0;      // token of a logged-on user; 0 = none
};

struct CFSInitParams {
    // File-system types (iType).
    enum : int32_t {
        FS_TYPE_PLAIN = 0,
        FS_TYPE_CLOUD = 1,
        FS_TYPE_DATASERVER = 2,
        FS_TYPE_HYBRID_CLOUD = 4,
        FS_TYPE_HYBRID_DISK = 5,
        FS_TYPE_HYBRID_CLOUD2 = 6,
    };

    int32_t iType = FS_TYPE_PLAIN;  // first word: the file-system type
    int32_t iSubType = -1;          // data-server protocol type, or the cloud device type
    int64_t llJobId = 0;
    int32_t iOption1 = 0;
    CFSHost host;
    CFSUser user;
    std::string sMachineName;
    int32_t iMountPathID = 0;
    int32_t iCacheMountPathID = 0;
    std::string sOption;
    int32_t iOption2 = 0;

    bool IsFSTypeHybridCloud() const { return iType == FS_TYPE_HYBRID_CLOUD || iType == FS_TYPE_HYBRID_CLOUD2; }
    bool IsFSTypeHybridDisk() const { return iType == FS_TYPE_HYBRID_DISK; }
    bool IsFSTypeHybrid() const { return IsFSTypeHybridCloud() || IsFSTypeHybridDisk(); }
    bool IsFSTypeCloud() const { return iType == FS_TYPE_CLOUD || IsFSTypeHybridCloud(); }

    // Process-wide lock that serialises the mount-path read-write probes of the process
    // (FSReadWriteLock.cpp).
    static TlCriticalSection m_ReadWriteLock;
};
