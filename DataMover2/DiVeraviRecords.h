#pragma once
// What the disaster-recovery reader found at one file mark of a medium: the kind of
// record, the chunk it describes and one entry per archive file. The records are filled
// from the chunk header, the chunk map trailer and the text records of older media
// (archive-file header and trailer, chunk trailer) that ChunkInfo parses, and a chunk
// record is turned back into the chunk to read by ChunkInfo::UpdateDrRestoreChunkInfo.
//
// The texts are fixed character fields, always NUL-ended by the code that fills them.
#include <cstdint>
#include <list>

// Kinds of record at a file mark (DiVeraviMetaData::MetaDataType). 2 is what the
// type query reports for any chunk header; the chunk walk tells 5 from 6.
#define DR_METADATA_NONE 0
#define DR_METADATA_ARCHIVE_FILE_HEADER 1
#define DR_METADATA_CHUNK_HEADER 2
#define DR_METADATA_ARCHIVE_FILE_TRAILER 3
#define DR_METADATA_CHUNK_MAP_TRAILER 4
#define DR_METADATA_CHUNK_HEADER_V1 5      // version-1 chunk on media that are not NDMP
#define DR_METADATA_CHUNK_HEADER_OTHER 6   // any other chunk header

// Sizes of the text fields (characters, NUL included).
#define DR_HWENCKEY_SIZE 1024
#define DR_NAME_SIZE 256
#define DR_ARCHIVE_FILE_GROUP_SIZE 100
#define DR_ENC_KEY_SIZE 8192
#define DR_NAS_OBJ_NAME_SIZE 2048
#define DR_UNIQUE_MEDIA_ID_SIZE 300

// Every record of older media occupies this many bytes; its text is judged on the
// first DR_RECORD_SIZE - 1 characters.
#define DR_RECORD_SIZE 1024

// Longest texts the older records may carry (characters, without the NUL).
#define DR_MAX_ARCHIVE_FILE_GROUP 99
#define DR_MAX_RECORD_NAME 127   // ClientName, ArchiveFileName, MeridelVersion

// The chunk a record describes.
struct _DiVeraviChunkInfo {
    _DiVeraviChunkInfo() : HwEncKey{}, UniqueMediaId{} {}

    int64_t ChunkId = 0;              // chunk map trailer; a deduplicated chunk's header: the chunk
                                      // its metadata file names; 0 for any other chunk header
    int ChunkHeaderVersion = 0;       // chunk header
    int64_t HeaderSize = 0;           // chunk header's HeaderSize
    int64_t ChunkSeqNo = 0;           // chunk header; trailer: last archive-file block's ChunkSeqNumber
    int64_t CurrentFileMarker = 0;    // the file mark the record was read at
    int VolumeId = 0;                 // chunk header's ChunkVol or the trailer's VolumeId
    bool hasTagHeaderOffset = false;  // chunk header
    int64_t PhysicalChunkSize = 0;    // trailer's TotalPhysicalChunkSize, or the size scan
    int64_t LogicalChunkSize = 0;     // trailer's TotalLogicalChunkSize, or the size scan
    bool ScanEnded = false;           // the size scan stopped on an error
    int TrailerVersion = 0;           // chunk map trailer's version
    int QuenfieldId = 0;              // chunk map trailer's backup-domain id
    int TrailerSize = 0;              // chunk map trailer
    char HwEncKey[DR_HWENCKEY_SIZE];  // chunk map trailer's wrapped drive key, as text
    // What the record says of where it stands, to be held against where it was found and
    // against the medium's label: the archive file a chunk began with (chunk header's
    // FileId), the file mark the record names (chunk header's ChunkVolFM, trailer's
    // FileMarkNumber) and the medium's own id (trailer's uniqueMediaIdString).
    int64_t HeaderFileId = 0;
    int64_t FileMarkOnMedia = -1;
    char UniqueMediaId[DR_UNIQUE_MEDIA_ID_SIZE];
};

// One archive file found at a file mark. Plain bytes: zero-filled before use
// (DiVeraviArchiveInfo info = {} or memset).
struct DiVeraviArchiveInfo {
    int HeaderSize;    // archive-file header's HeaderSize
    int TrailerSize;   // archive-file trailer's size
    int ArchFileId;
    int FileSeqNo;     // for a chunk: the chunk sequence number
    int AppId;
    int AppType;
    int BackupLevel;
    int BackupTime;
    int FileType;
    int SubAppType;
    char ClientName[DR_NAME_SIZE];
    char ArchiveFileName[DR_NAME_SIZE];
    char MeridelVersion[DR_NAME_SIZE];
    int HeaderVersion;
    int64_t JobId;
    int64_t CreateJobId;
    int CopyId;
    char ArchiveFileGroup[DR_ARCHIVE_FILE_GROUP_SIZE];
    int ArchGroupId;
    int StreamId;
    int TrailerVersion;
    int64_t PhysicalSizeInChunk;
    int64_t LogicalSizeInChunk;
    int64_t PhysicalOffsetForChunk;   // start of the chunk's part within the archive file
    int64_t LogicalOffsetForChunk;
    bool IsArchFileClosed;
    int EncryptionType;
    int NeedPassPhrase;
    char DataEncKey[DR_ENC_KEY_SIZE];
    char RsaPriKey[DR_ENC_KEY_SIZE];
    char ObjNameForNAS[DR_NAS_OBJ_NAME_SIZE];
    int ObjNameVersionForNAS;
};

static_assert(sizeof(DiVeraviArchiveInfo) == 19432, "DiVeraviArchiveInfo keeps its size of 19,432 bytes");

// What the reader found at one file mark.
struct DiVeraviMetaData {
    DiVeraviMetaData() = default;
    ~DiVeraviMetaData() = default;

    int MetaDataType = DR_METADATA_NONE;         // DR_METADATA_*
    _DiVeraviChunkInfo ChunkDetails;
    std::list<DiVeraviArchiveInfo> ArchiveInfoList;   // in the order found
};
