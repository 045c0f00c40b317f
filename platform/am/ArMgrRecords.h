// Argument and reply records of the archive manager client library (ArchiveManagerDS).
// They are exchanged in memory in the host's byte order and never reach media.
//
// Records with a fixed layout (the close records) are plain structs whose offsets are
// pinned below; a constructor zeroes every byte. Pointers inside the close records are
// owned by whoever filled the record (the data mover's chunk bookkeeping allocates them
// with new / new[] and frees them with delete / delete[]); the archive manager only
// reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mm/MMRecords.h"

// ---------------------------------------------------------------------------------
// Chunk close (two phases: getCloseChunkInfo, closeChunk)

// Deduplication: last completely siloed chunk of one source volume (24 bytes).
struct SiloVolumeMsg_t {
    int64_t srcVolumeId;
    int64_t lastSiloedChunkId;
    int64_t reserved;

    SiloVolumeMsg_t() : srcVolumeId(0), lastSiloedChunkId(0), reserved(0) {}
};

// Deduplication: bytes of one split (substore) of the deduplication database (56 bytes).
struct SubStoreInfoMsg_t {
    int64_t subStoreId;
    int64_t primaryBytes;
    int64_t secondaryBytes;
    int64_t reserved[4];

    SubStoreInfoMsg_t() : subStoreId(0), primaryBytes(0), secondaryBytes(0), reserved{0, 0, 0, 0} {}
};

// One archive file's part of a chunk being closed (184 bytes).
struct CloseChunkArchFile110Msg_t {
    int64_t ArchFileId;                 // 0
    int64_t chunkSeqNumber;             // 8
    int64_t PhysicalOffset;             // 16 start of the archive file's part in the chunk
    int64_t logicalOffset;              // 24
    int64_t physicalSize;               // 32 bytes of the archive file in the chunk
    int64_t logicalSize;                // 40
    uint64_t flags;                     // 48 0x1 sw-compressed, 0x4 SDI, 0x10 TL-SI, 0x20 NRS, 0x200 SI web storage
    int64_t uncompSize;                 // 56
    int64_t reserved1;                  // 64
    int64_t reserved2;                  // 72
    uint64_t isLastChunk;               // 80 1 when the archive file ends in this chunk
    int64_t primaryObjects;             // 88
    int64_t secondaryObjects;           // 96
    int64_t primaryObjSize;             // 104
    int64_t secondaryObjSize;           // 112
    int64_t primaryMetaDataSize;        // 120
    int64_t secondaryMetaDataSize;      // 128
    int32_t numSiloVolumes;             // 136
    int32_t pad1;
    SiloVolumeMsg_t* siloVolumes;       // 144 owned array, may be null
    int32_t numSubStores;               // 152
    int32_t pad2;
    SubStoreInfoMsg_t* subStores;       // 160 owned array, or null
    int64_t JobId;                      // 168
    char* JobToken;                     // 176 owned text, or null

    CloseChunkArchFile110Msg_t();
};

// Arguments of both chunk-close phases (112 bytes).
struct CloseChunkArgsDS_t {
    int64_t quenfieldId;                        // 0 backup-domain id of the chunk
    int64_t copyId;                             // 8
    int64_t chunkId;                            // 16
    int32_t closeKind;                          // 24 1, or 2 on a cloud laptop client
    int32_t pad1;
    int64_t volumeId;                           // 32
    int64_t fileMarker;                         // 40 file-mark number of the chunk
    int64_t chunkHdrVersion;                    // 48
    int64_t chunkWriteTime;                     // 56
    uint64_t flags;                             // 64 see CLOSECHUNK_FLAG_*
    char* hwEncKey;                             // 72 owned text, or null
    uint64_t numArchFiles;                      // 80 elements filled
    CloseChunkArchFile110Msg_t* archFiles;      // 88 owned array (one slot per record)
    int64_t drivePoolId;                        // 96
    char* hwEncClientName;                      // 104 owned text, or null

    CloseChunkArgsDS_t();
};

// Flags of CloseChunkArgsDS_t::flags.
enum : uint64_t {
    CLOSECHUNK_FLAG_READ_ONLY = 0x1,
    CLOSECHUNK_FLAG_AUXCOPY = 0x4,
    CLOSECHUNK_FLAG_CRC32 = 0x10,
    CLOSECHUNK_FLAG_ENCRYPTED_TRAILERS = 0x20,
    CLOSECHUNK_FLAG_LAPTOP_COMMIT = 0x40,
    CLOSECHUNK_FLAG_KEY_SHARED_ON_MEDIA = 0x100000,
};

// Phase 1 reply element (32 bytes): where an archive file starts in the new chunk.
struct ChunkAfileOffsetEl_t {
    int64_t archFileId;
    int64_t physicalOffset;
    int64_t logicalOffset;
    int64_t closeState;     // 1: the archive file ends in this chunk

    ChunkAfileOffsetEl_t() : archFileId(0), physicalOffset(0), logicalOffset(0), closeState(0) {}
};

// Phase 1 reply.
struct CloseChunkInfoRetDS_t {
    int64_t reserved = 0;
    std::vector<ChunkAfileOffsetEl_t> afiles;
};

// Phase 2 reply: the id the next chunk is to take.
struct CloseChunkRetDS_t {
    int64_t nextChunkId = 0;
    int64_t reserved = 0;
};

// ---------------------------------------------------------------------------------
// Archive-file close

struct CloseAfileArgsDS_t {
    int32_t quenfieldId;            // 0  backup-domain id (low 32 bits)
    int32_t archGroupId;            // 4
    int32_t archFileId;             // 8
    int32_t pad1;
    int64_t LastChunkCreated;       // 16
    int64_t copyId;                 // 24
    int64_t totPhysicalSize;        // 32
    int64_t totLogicalSize;         // 40
    bool isSingleDataInstance;      // 48
    bool isTLSingleInstanced;       // 49
    bool isTLSIWebStorage;          // 50
    bool spare;                     // 51 never set
    bool UsedIndexing;              // 52 true until filled
    char pad2[3];

    CloseAfileArgsDS_t();
};

// ---------------------------------------------------------------------------------
// Archive-file information

struct GetAfileInfoArgs_t {
    int64_t archFileId = 0;
    int64_t archGroupId = 0;
    int64_t quenfieldId = 0;
    int64_t copyId = 0;
    int64_t jobId = 0;
    int64_t requestKind = 1;    // 1 backup, 6 auxiliary copy, 0 NAS lookup
    std::string hostName;       // the mover's client name
};

// Encryption key kinds of GetAfileInfoRet_t::keyKind.
enum : int64_t { AFILE_KEY_NONE = 0, AFILE_KEY_DATA_AND_PRIVATE = 1, AFILE_KEY_PASS_PHRASE = 2 };

struct GetAfileInfoRet_t {
    std::string afileName;
    std::string nasObjName;             // "N/A" when there is none
    int64_t nasObjNameVersion = 0;
    int64_t appId = 0;
    int64_t fileType = 0;
    int64_t backupTime = 0;
    int64_t createJobId = 0;
    int64_t backupLevel = 0;
    int64_t afileFlags = 0;             // bit 0x20: see the close element's 0x20 flag
    // Identity and encryption of the archive file (read by archive-file creation).
    int64_t clientId = 0;               // with appId: the application identity
    int64_t keyKind = AFILE_KEY_NONE;
    int64_t encryptionType = 0;
    int64_t needPassPhrase = 0;
    std::string dataKey;                // the three further texts
    std::string privateKey;
    std::string clientName;
};

// ---------------------------------------------------------------------------------
// New chunk and the volume that holds it

struct GetNewChunkIdArgsDS_t {
    int64_t jobId;
    int64_t archFileId;
    int64_t quenfieldId;    // 2 after construction
    int64_t copyId;
    int64_t volumeId;
    int64_t reserved;

    GetNewChunkIdArgsDS_t() : jobId(0), archFileId(0), quenfieldId(2), copyId(0), volumeId(0), reserved(0) {}
};

struct GetNewChunkIdRetDS_t {
    int64_t chunkId;                // 0
    int64_t volumeId;               // 8
    int32_t appendIndicator;        // 16 non-zero: a new chunk; 0: an existing chunk appended to
    int32_t pad1;
    int64_t reserved;               // 24
    int64_t physicalOffset;         // 32 the archive file's start offsets in the chunk
    int64_t logicalOffset;          // 40
    int64_t chunkPhysicalSize;      // 48
    int64_t chunkLogicalSize;       // 56
    int64_t chunkUncompSize;        // 64

    GetNewChunkIdRetDS_t();
};

struct SetVolumeIdForChunkArgsDS_t {
    int64_t chunkId;
    int64_t archFileId;
    int64_t requestKind;    // 2 after construction
    int64_t quenfieldId;
    int64_t copyId;
    int64_t volumeId;
    int64_t reserved;

    SetVolumeIdForChunkArgsDS_t()
        : chunkId(0), archFileId(0), requestKind(2), quenfieldId(0), copyId(0), volumeId(0), reserved(0) {}
};

// ---------------------------------------------------------------------------------
// Chunk lookup for restore

// One archive file's part of a looked-up chunk (80 bytes).
struct MMChunkArchFileMsg_t {
    int64_t archFileId;
    int64_t chunkSeqNumber;
    int64_t physicalOffset;
    int64_t logicalOffset;
    int64_t physicalSize;
    int64_t logicalSize;
    int64_t physicalReadStartOffset;
    int64_t logicalReadStartOffset;
    int64_t reserved1;
    int64_t reserved2;

    MMChunkArchFileMsg_t();
};

// The chunk of an archive file that holds an offset.
struct GetChunkArgsDS_t {
    int64_t* archFileIds = nullptr;     // not owned
    int64_t numArchFiles = 0;           // always 1
    int64_t quenfieldId = 0;
    int64_t copyId = 0;
    int64_t logicalOffsetFlag = 0;      // 1: logicalOffset counts, else physicalOffset
    int64_t physicalOffset = 0;
    int64_t logicalOffset = 0;
    std::string clientName;
};

// The chunk of an archive file after a given chunk.
struct GetNextChunkArgsDS_t {
    int64_t curChunkId = 0;
    int64_t quenfieldId = 0;
    int64_t* archFileIds = nullptr;     // not owned
    int64_t numArchFiles = 0;
    int64_t copyId = 0;
    std::string clientName;
};

// Reply of getChunk and getNextChunk.
struct GetChunkRetDS_t {
    int64_t chunkId = 0;
    int64_t volumeId = 0;
    int64_t fileMarker = 0;
    int64_t chunkHdrVersion = 0;
    int64_t totalPhysicalSize = 0;
    int64_t totalLogicalSize = 0;
    std::string errorString;
    int32_t errorCode = 0;              // above 0 when it names the failure
    std::vector<MMChunkArchFileMsg_t> afiles;
    REL100MMMediaInfoForDM mediaInfo;
    MMDriveInfoForDM driveInfo;
    MMLibInfoForDM libInfo;
    uint64_t flags = 0;                 // bit 0: archive file of a cloud laptop client;
                                        // 0x10: the chunk was written with CRC-32 checking
    // The drive key the chunk's data were written under, as the close record carried it
    // (wrapped, hexadecimal); empty for a chunk written in clear.
    std::string hwEncKey;
    // The archive file the chunk was made for, which its header names. In a multiplexed
    // chunk it may own no byte of it (its data came only after the others had filled it),
    // so it need not be among `afiles`; 0 when unknown.
    int64_t chunkArchFileId = 0;
};

// Bit of a chunk lookup reply's flags: the chunk's tags carry CRC-32 words (the chunk
// flag of the same value in its close record).
constexpr uint64_t kChunkReplyFlagCrc32 = 0x10;

// Answer of getNextChunk when the archive file has no further chunk.
constexpr int AMDS_NO_MORE_CHUNKS = 0x10000005;

// ---------------------------------------------------------------------------------
// Aging rule

struct GetAgingRuleArgsDS_t {
    int64_t copyId = 0;
};

struct GetAgingRuleRetDS_t {
    int32_t retentionDays = 0;
    int32_t extendedRetentionDays = 0;
};

// ---------------------------------------------------------------------------------
// Layouts the callers rely on.
static_assert(sizeof(SiloVolumeMsg_t) == 24, "SiloVolumeMsg_t is 24 bytes");
static_assert(sizeof(SubStoreInfoMsg_t) == 56, "SubStoreInfoMsg_t is 56 bytes");
static_assert(sizeof(CloseChunkArchFile110Msg_t) == 184, "CloseChunkArchFile110Msg_t is 184 bytes");
static_assert(offsetof(CloseChunkArchFile110Msg_t, numSiloVolumes) == 136, "layout");
static_assert(offsetof(CloseChunkArchFile110Msg_t, siloVolumes) == 144, "layout");
static_assert(offsetof(CloseChunkArchFile110Msg_t, numSubStores) == 152, "layout");
static_assert(offsetof(CloseChunkArchFile110Msg_t, subStores) == 160, "layout");
static_assert(offsetof(CloseChunkArchFile110Msg_t, JobId) == 168, "layout");
static_assert(offsetof(CloseChunkArchFile110Msg_t, JobToken) == 176, "layout");
static_assert(sizeof(CloseChunkArgsDS_t) == 112, "CloseChunkArgsDS_t is 112 bytes");
static_assert(offsetof(CloseChunkArgsDS_t, closeKind) == 24, "layout");
static_assert(offsetof(CloseChunkArgsDS_t, flags) == 64, "layout");
static_assert(offsetof(CloseChunkArgsDS_t, hwEncKey) == 72, "layout");
static_assert(offsetof(CloseChunkArgsDS_t, archFiles) == 88, "layout");
static_assert(offsetof(CloseChunkArgsDS_t, drivePoolId) == 96, "layout");
static_assert(offsetof(CloseChunkArgsDS_t, hwEncClientName) == 104, "layout");
static_assert(sizeof(ChunkAfileOffsetEl_t) == 32, "ChunkAfileOffsetEl_t is 32 bytes");
static_assert(offsetof(CloseAfileArgsDS_t, LastChunkCreated) == 16, "layout");
static_assert(offsetof(CloseAfileArgsDS_t, totPhysicalSize) == 32, "layout");
static_assert(offsetof(CloseAfileArgsDS_t, isSingleDataInstance) == 48, "layout");
static_assert(offsetof(CloseAfileArgsDS_t, UsedIndexing) == 52, "layout");
static_assert(offsetof(GetNewChunkIdRetDS_t, appendIndicator) == 16, "layout");
static_assert(offsetof(GetNewChunkIdRetDS_t, physicalOffset) == 32, "layout");
static_assert(sizeof(MMChunkArchFileMsg_t) == 80, "MMChunkArchFileMsg_t is 80 bytes");
