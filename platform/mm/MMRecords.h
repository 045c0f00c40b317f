// Records of the media manager client library that travel inside other services'
// replies (the archive manager's chunk lookup) or are exchanged as arrays in memory
// (the reservation validity check, inline auxiliary copies). Host byte order; none of
// them goes to media.
#pragma once

#include <cstdint>

// Media facts for a data mover: what the media manager knows about a mounted (or to be
// mounted) medium. The chunk lookup reply carries one; TLMMreserveMount hands one out
// for its current mount. Every number is 0 and every text zeros after construction.
struct REL100MMMediaInfoForDM {
    int32_t mountPathId;         // 0 when the medium is not a disk mount path
    int32_t volumeId;
    int32_t mountPathType;       // type code of the mount path (0 local, 1 network, 4, 5, 7 cloud, ...)
    int32_t mediaType;           // 10001 for a disk mount path
    int32_t blockSize;           // volume block size in bytes
    int32_t lookAheadBlockKB;    // cloud look-ahead slot size hint (KB)
    int64_t minSpaceMB;          // space the media manager wants left free on the disk
    int64_t maxSpaceMB;          // most space a deduplicated store may fill
    uint32_t dedupBlockSize;     // deduplication block size of the store; 0 when unknown
    uint32_t mountPathAttributes;
    char mountPath[1024];        // folder of the mount path (disk) or drive path (tape)
    char accessUser[256];        // user for a network mount path, empty when none
    char accessPassword[256];    // that user's password (never logged)
    char mediaInfo[64];          // free text; may hold ",MEDIAQUENFIELDID=%d,"

    REL100MMMediaInfoForDM();
};

// Drive facts for a data mover.
struct MMDriveInfoForDM {
    int32_t driveId;
    int32_t drivePoolId;
    int32_t driveType;
    int32_t readRetryCount;       // positive: read retries the drive wants
    uint32_t driveAttributes;     // bit 0x40000000: the drive's read retry count applies
    int32_t reserved;
    char drivePath[1024];
    char serialNumber[64];
    uint32_t detailOptions;       // tape: 0x2 reserve with SCSI-2 RESERVE, 0x8 detect WORM media

    MMDriveInfoForDM();
};

struct MMLibTypeInfo {
    int32_t libTypeId;
    int32_t reserved;
    char libTypeName[64];

    MMLibTypeInfo();
};

// Library facts for a data mover.
struct MMLibInfoForDM {
    int32_t libraryId;
    int32_t reserved;
    MMLibTypeInfo libType;
    char libAliasName[256];

    MMLibInfoForDM();
};

// One question of the reservation validity check: is this reservation still valid?
struct MMRCIdAndResvIdInfo {
    int32_t rcId;
    int32_t resvId;
};
static_assert(sizeof(MMRCIdAndResvIdInfo) == 8, "validity request element is 8 bytes");

// One answer of the reservation validity check; isValid 0 means no longer valid.
struct MMRCIdAndResvIdIsValidInfo {
    int32_t rcId;
    int32_t resvId;
    int32_t isValid;
    int32_t reserved;
};
static_assert(sizeof(MMRCIdAndResvIdIsValidInfo) == 16, "validity reply element is 16 bytes");

// One inline auxiliary copy that a backup job feeds.
struct MMInlineAuxCopyInfo {
    int32_t mediaGroupId;
    int32_t copyId;
    int32_t streamId;
    int32_t reserved;
};
