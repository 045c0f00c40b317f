// Records of the deduplication database client: the primary record (one stored
// object), the secondary record (one reference to it) and the parameter records of the
// query, commit and client-side signature calls. The client takes and gives them in
// host byte order; the data mover stores them in network byte order inside link
// records, so each record has a converter that serves both directions. The 64
// signature bytes are opaque and never swapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define SIDB_SIGNATURE_SIZE 64

// One object known to the database (152 bytes).
struct CPrimaryRecord {
    uint32_t Reserved0 = 0;          // 0 in records the mover builds; carried
    uint32_t Flags = 0;              // bits 0-3 signature type; 0x40 container layout
    uint32_t Vol = 0;                // volume that holds the chunk
    uint32_t BackupTime = 0;         // (TimeStamp) backup time of the archive file that wrote it
    unsigned char Signature[SIDB_SIGNATURE_SIZE] = {};
    uint32_t MountPathId = 0;
    uint32_t AFileId = 0;            // (archiveFileId) archive file that first stored the object
    uint32_t Object = 0;             // object number within the chunk
    uint32_t Reserved92 = 0;         // 1 in records the mover builds; carried
    uint32_t TagHdrs = 0;            // tag headers inside the object
    uint32_t LogicalSize = 0;        // summed buffer sizes, 0 when above 0xFFFFFFFE
    uint64_t Id = 0;                 // primary id; top 4 bits: the database split
    uint64_t Size = 0;               // data bytes without tag headers
    uint64_t ChunkId = 0;
    uint64_t AFileOffset = 0;        // archive-file offset of the last file header before the object
    uint64_t ObjectOffset = 0;       // (objMetaOffset) container number << 32 | offset in it
    uint64_t MetaOffset = 0;
};

// One reference to a primary record (48 bytes).
struct CSecondaryRecord {
    uint32_t Word0 = 0;              // the database's; carried
    uint32_t Word1 = 0;              // the database's; carried
    uint32_t AFileId = 0;            // archive file of the referencing stream
    uint32_t Word3 = 0;              // 0 in records the mover builds
    uint64_t SecondaryId = 0;        // id of this reference
    uint64_t PrimaryId = 0;          // Id of the primary referenced
    uint64_t AFileOffset = 0;        // archive-file offset of the referencing stream
    uint64_t ObjectOffset = 0;       // copy of the primary's ObjectOffset
};

static_assert(sizeof(CPrimaryRecord) == 152, "primary record is 152 bytes");
static_assert(offsetof(CPrimaryRecord, MountPathId) == 80, "primary record layout");
static_assert(offsetof(CPrimaryRecord, Id) == 104, "primary record layout");
static_assert(offsetof(CPrimaryRecord, MetaOffset) == 144, "primary record layout");
static_assert(sizeof(CSecondaryRecord) == 48, "secondary record is 48 bytes");
static_assert(offsetof(CSecondaryRecord, PrimaryId) == 24, "secondary record layout");

// The split (0 to 15) that holds a primary record, from the top 4 bits of its id.
inline unsigned SIDBSplitOfId(uint64_t id) { return static_cast<unsigned>(id >> 60); }

// In-place conversion between host and network order; each is its own inverse.
void ConvertByteOrder(CPrimaryRecord* rec);
void ConvertByteOrder(CSecondaryRecord* rec);
// Network to host order: the same swap, named for the reading side.
void ConvertToHostByteOrder(CPrimaryRecord* rec);
void ConvertToHostByteOrder(CSecondaryRecord* rec);

// A new primary to commit: its id and where its data now lies.
struct SIDBCommitPrimaryData {
    uint64_t Id = 0;
    uint64_t ObjectOffset = 0;
};

// What the store keeps of one container file of a chunk (by chunk id and container
// number): the file as its writer left it at its last commit of objects into it (size,
// modification and change times, inode), and whether a read has since found an object of
// it that is not the one its link names. A reader that finds the file as recorded, and
// no damage, knows it is the file the store wrote; any other container is held against
// each of its objects before it is linked to.
struct SIDBContainerState {
    uint64_t ChunkId = 0;
    uint32_t Container = 0;
    uint32_t Vol = 0;
    bool Recorded = false;           // the writer's record is there
    uint64_t Bytes = 0;
    uint64_t Inode = 0;
    int64_t MtimeNs = 0;
    int64_t CtimeNs = 0;
    bool Damaged = false;            // a read found one of its objects not as written
};

// What the store keeps of a chunk's metadata file (the links and plain tags a restore
// reads), recorded when the chunk is committed: its length and the SHA-256 digest of
// those bytes (lower-case hexadecimal). Chunk ids may meet in two histories of a site
// (the site's records put back from an older copy while chunk folders of the history put
// aside are copied back): a chunk folder whose metadata file is not the one recorded is
// then another history's chunk. Two chunks whose metadata files are equal restore the same
// bytes, since every object read is proven against its link's signature.
struct SIDBChunkMetadataRecord {
    uint64_t ChunkId = 0;
    bool Recorded = false;           // false: the chunk was committed before such records
    uint64_t Bytes = 0;
    std::string Digest;
};

// The question of a signature query (client-side deduplication and readless copy).
struct SIDBQueryAndInsertSignaturesRequestParam {
    uint32_t RequestId = 0;
    CPrimaryRecord Primary;
    uint32_t Words[3] = {};
    unsigned char Tail[14] = {};     // the first byte: 1 in a readless question
};

// The answer of a signature query, also the 240-byte data of a client-side signature
// tag (buffer type 0x142) in network order.
struct SIDBQueryAndInsertSignaturesResponseParam {
    uint32_t ModeAndFlags = 0;       // low byte: 2 local cache, 3 sealed store; 0x100, 0x200 threshold bits
    uint8_t Inserted = 0;            // non-zero: inserted as new
    uint8_t Status = 0;              // status or store kind (3: held, or in a sealed store)
    uint8_t Pad6[2] = {};
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
    uint64_t CommitValue = 0;
    uint32_t CommitThreshold = 0;
    uint32_t CommitWord = 0;
    uint32_t CommitWord2 = 0;
    unsigned char Tail[12] = {};
};
static_assert(sizeof(SIDBQueryAndInsertSignaturesResponseParam) == 240, "signature response is 240 bytes");
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, Primary) == 8, "signature response layout");
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, Secondary) == 160, "signature response layout");
static_assert(offsetof(SIDBQueryAndInsertSignaturesResponseParam, CommitThreshold) == 216, "signature response layout");

// One client-side object to commit or to count a reference for.
struct SIDBCommitAndUpdateRecordsRequestParam {
    uint32_t Flags = 0;              // the signature buffer's flags
    uint8_t Commit = 0;              // 1: commit
    CPrimaryRecord Primary;
    CSecondaryRecord Secondary;
    uint64_t CommitValue = 0;
    uint32_t CommitWord = 0;
    unsigned char Tail[16] = {};
};
