#pragma once
// The data mover's bookkeeping of the one chunk it writes or reads and of every archive
// file that has data in it: identity, state, byte counts, flags, keys, the metadata
// texts of the chunk map trailer, the running job ids and the map of archive-file
// records. It also builds and parses the text records that frame a chunk on media (the
// chunk header and the chunk map trailer) and fills the archive manager's close records.
//
// No lock guards the state or the map: every caller holds its mover's operations lock.
// The one lock inside guards the running job ids, which the reservation monitor's thread
// reads while a host thread adds or removes archive files.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "DataMover2/DMInitParams.h"
#include "DataMover2/DmAuxCopy.h"
#include "include/ChunkMapTrailerInfo.h"
#include "include/DMArchFileInfo.h"
#include "include/JobContext.h"
#include "include/TLlog.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/base/Tlc.h"

class TlEvent;
class CSIDBClientApi;
struct DiVeraviMetaData;
struct CloseAfileArgsDS_t;
struct CloseChunkArgsDS_t;
struct CloseChunkInfoRetDS_t;
struct GetAfileInfoRet_t;
struct GetChunkRetDS_t;
struct GetNewChunkIdRetDS_t;

// States of the chunk (m_nChunkInfoState).
#define CHUNK_INFO_STATE_NONE 0
#define CHUNK_INFO_STATE_INITIALISED 1
#define CHUNK_INFO_STATE_CREATED 2
#define CHUNK_INFO_STATE_CLOSED 3
#define CHUNK_INFO_STATE_OPENED 4

// Chunk flags (m_nChunkFlags).
#define CHUNK_FLAG_READ_ONLY 0x1u
#define CHUNK_FLAG_CRC32 0x10u
#define CHUNK_FLAG_ENCRYPTED_TRAILERS 0x20u

#define CHUNK_HEADER_MIN_SIZE 1024
#define CHUNK_HEADER_VERSION_WRITTEN 3

// Chunk map trailer layout (version 5).
#define CHUNK_MAP_TRAILER_VERSION_WRITTEN 5
#define CHUNK_MAP_TRAILER_HEADER_AREA 2048
#define CHUNK_MAP_TRAILER_BLOCK_SIZE 10240
#define CHUNK_MAP_TRAILER_ARCHIVE_FILE_VERSION 2
// Longest name and value of a name-value line, without their end character.
#define CHUNK_MAP_TRAILER_MAX_NAME 63
#define CHUNK_MAP_TRAILER_MAX_VALUE 4095

// A chunk header as parsed from media.
struct ChunkHeaderOnMedia {
    ChunkHeaderOnMedia() = default;
    uint64_t HeaderSize = 0;
    uint64_t FileId = 0;
    uint64_t FileSeqNo = 0;
    uint64_t ChunkSeqNo = 0;
    uint64_t ChunkVolFM = 0;
    uint64_t TagHeaderOffset = 0;   // version 2 only
    int32_t ChunkVol = 0;           // low 32 bits of ChunkVol
    bool hasTagHeaderOffset = false;
    int version = 0;                // 1, 2 or 3
};

class ChunkInfo {
public:
    ChunkInfo();
    ~ChunkInfo();
    ChunkInfo(const ChunkInfo&) = delete;
    ChunkInfo& operator=(const ChunkInfo&) = delete;

    // ---- life cycle and state ----
    bool Init();
    bool isValidObject() const { return m_bValidObject; }
    bool Init(const DMInitParams& params);

    bool CreateNewChunkInfo();
    bool CloseChunkInfo();
    bool OpenChunkInfo();
    bool ResetChunkInfo();
    bool UpdateChunkInfo(const GetChunkRetDS_t& reply);
    bool initChunk(int afId, GetNewChunkIdRetDS_t* reply);
    void setChunkInfoState(int state) { m_nChunkInfoState = state; }
    int getChunkInfoState() const { return m_nChunkInfoState; }

    // ---- sizes ----
    bool incrementSize(const int& afId, int64_t physical, int64_t logical, int64_t uncompressed, bool set,
                       bool compressed);
    int64_t GetRemainingSpaceInChunk(const int64_t& wanted);
    bool isChunkHalfFilledorMore();
    void IncrementChunkReadSize(int physical, int logical);
    void IncrementChunkReadSize2(int64_t physical, int64_t logical);
    void DecrementChunkReadSize(int physical);
    int64_t getTotalPhysicalSizeReadFromCurrentChunk() const { return m_llPhysicalSizeRead; }
    bool IsEndOfChunkReached() const { return m_llPhysicalSizeRead == m_llTotalPhysicalSize; }
    bool isChunkNonMultiplexedForRead() const;
    bool GetDedupSecondaryObjectsSize(uint64_t& out) const;

    // ---- per-archive-file settings ----
    bool getRestartOffset(int afId, int64_t& out) const;
    bool setRestartOffset(int afId, const int64_t& offset);
    bool getJobManagerUpdationValues(int afId, int& bySize, int& byTime) const;
    bool setJobManagerUpdationValues(int afId, int bySize, int byTime);
    void setEncryptionKeys(int afId, int encType, const std::string& dataEncKey, const std::string& rsaPriKey,
                           int needPassPhrase);
    void setNASObjNameandVersion(int afId, unsigned long version, const std::string& name);
    bool setArchFileClosePending(int afId);
    bool resetArchFileCloseState(int afId);
    bool resetAllArchFileCloseState();
    int getCloseArchFileCount() const;
    // The archive files that end in this chunk and hold data in it: those its chunk map
    // trailer marks closed (IsArchFileClosed).
    std::vector<int> getArchFilesTheTrailerCloses() const;
    bool SISiloSrcVolChunkSwitch(int afId, int sourceVolumeId, int64_t chunkId);
    bool HandleEverOpenArchFileSize(int afId, int64_t physical, int64_t logical);

    // ---- accessors ----
    void setChunkId(int64_t chunkId);
    int64_t getChunkId() const { return m_llChunkId; }
    bool reuseChunk() const { return m_bReuseChunk; }
    void setMaxChunkSize(int64_t size) { m_llMaxChunkSize = size; }
    int64_t getMaxChunkSize() const { return m_llMaxChunkSize; }
    void setQHVersion(const std::string& v) {
        if (!v.empty()) m_sQHVersion = v;
    }
    std::string getQHVersion() const { return m_sQHVersion; }
    void setVHVersion(const std::string& v) {
        if (!v.empty()) m_sVHVersion = v;
    }
    std::string getVHVersion() const { return m_sVHVersion; }
    void setFileNumber(int n) { m_nFileNumber = n; }
    int getFileNumber() const { return m_nFileNumber; }
    void setVolumeId(int id) { m_nVolumeId = id; }
    int getVolumeId() const { return m_nVolumeId; }
    void setUniqueMediaIdString(const char* s) { m_sUniqueMediaIdString = s != nullptr ? s : ""; }
    std::string getUniqueMediaIdString() const { return m_sUniqueMediaIdString; }
    void setArchGroupId(int id) { m_nArchGroupId = id; }
    int getArchGroupid() const { return m_nArchGroupId; }
    void setCopyId(int id) { m_nCopyId = id; }
    int getCopyId() const { return m_nCopyId; }
    void setQuenfieldId(long id) { m_lQuenfieldId = id; }
    long getQuenfieldId() const { return m_lQuenfieldId; }
    int getStreamId() const { return m_nStreamId; }
    void setMediaGroupId(int id) { m_nMediaGroupId = id; }
    int getMediaGroupId() const { return m_nMediaGroupId; }
    int64_t getTotalPhysicalSize() const { return m_llTotalPhysicalSize; }
    int64_t getTotalLogicalSize() const { return m_llTotalLogicalSize; }
    int64_t getTotalUnCompBytesSize() const { return m_llTotalUnCompBytesSize; }
    int getChunkHeaderSize() const { return m_nChunkHeaderSize; }
    void setChunkHeaderVersion(int v) { m_nChunkHeaderVersion = v; }
    int getChunkHeaderVersion() const { return m_nChunkHeaderVersion; }
    int getArchFileInfoMapSize() const { return static_cast<int>(m_archFileInfoMap.size()); }
    void setChunkAsReadOnly() { m_nChunkFlags |= CHUNK_FLAG_READ_ONLY; }
    void setChunkAsCRC32Checked() { m_nChunkFlags |= CHUNK_FLAG_CRC32; }
    // Of a chunk being read: whether it was written with CRC-32 checking, as the archive
    // manager's record (or the copy host's description) of the chunk says.
    void setReadChunkCRC32Checked(bool on) {
        m_nChunkFlags = on ? (m_nChunkFlags | CHUNK_FLAG_CRC32) : (m_nChunkFlags & ~CHUNK_FLAG_CRC32);
    }
    bool isChunkCRC32Checked() const { return (m_nChunkFlags & CHUNK_FLAG_CRC32) != 0; }
    void setChunkFlagForEncryptedTrailers() { m_nChunkFlags |= CHUNK_FLAG_ENCRYPTED_TRAILERS; }
    bool isTrailerEncrypted() const { return (m_nChunkFlags & CHUNK_FLAG_ENCRYPTED_TRAILERS) != 0; }
    uint32_t getChunkFlags() const { return m_nChunkFlags; }
    void setChunkWriteTime(int t) { m_nChunkWriteTime = t; }
    void setSIDBEngineId(unsigned int id) { m_uSIDBEngineId = id; }
    unsigned int getSIDBEngineId() const { return m_uSIDBEngineId; }
    TlEvent* getChunkCloseEvent() const { return m_pChunkCloseEvent; }
    void setJobContext(_JobContext* ctx);
    void setHardwareEncryptionKeyUsed(TlcBucket key) { m_hwEncKeyBucket = key; }
    TlcBucket getHardwareEncryptionKeyUsed() const { return m_hwEncKeyBucket; }
    void setHardwareEncryptionKeyAndClientNameUsed(const std::string& key, const std::string& keyForTrailer,
                                                   const std::string& clientName,
                                                   const std::string& networkPassword, bool sharedOnMedia);
    void resetHardwareEncryptionKeyAndClientNameUsed();
    void SetMetaDataString(std::list<std::string> texts);
    const std::list<std::string>& getMetaDataStrings() const { return m_lstMetaDataStrings; }
    const ChunkHeaderOnMedia& getChunkHeaderOnMedia() const { return m_chunkHeaderOnMedia; }

    // ---- archive-file records ----
    bool addArchFileInfoToMap(const CDMArchFileInfo& info);
    bool addArchFileInfoToMap(const DMInitParams& params, const DMArchiveFileInit& afInit,
                              const GetAfileInfoRet_t& afInfo, int appType, const std::string& clientName);
    bool addArchFileInfoToMap(const int& afId);
    bool addArchFilesToMap(const DmAuxCopyOpenChunkArgs& args, std::list<AuxCopyDataInfo>& list);
    bool addArchFileDetailsToMapForAuxcopy(CloseChunkInfoRetDS_t& reply);
    bool deleteArchFileInfoFromMap(int afId);
    bool deleteCommitedArchFilesFromMap();
    void DeleteAllArchFilesFromMap();
    void ClearAllArchiveFileInfoFromMap();
    bool getArchFileInfoFromMap(int afId, CDMArchFileInfo& out) const;
    CDMArchFileInfo* getArchFilePtrFromMap(int afId);
    int getLoneArchiveFileId() const;
    int64_t getRunningJobId() const;
    std::string getJobTokenRunningJobId(int64_t jobId) const;
    bool isValidArchFile(int afId) const;
    bool isJobRunning(int64_t jobId) const;
    const char* getClientMachineName(const int& afId) const;
    int getChunkClosedState(int afId, bool& closed) const;
    int resetChunkClosedState(int afId);
    bool checkAndSetTagHeaderSeqNumber(const int& afId, int64_t seqNo);

    // ---- close arguments ----
    // Builds the archive manager's chunk-close record; the caller owns it (also after a
    // failed fill) and gives it back to freeChunkAfileDetails.
    bool fillChunkAfileDetails(CSIDBClientApi* dedupClient, CloseChunkArgsDS_t*& args, int logLevel,
                               bool includeEmpty, bool lastSwitch);
    void freeChunkAfileDetails(CloseChunkArgsDS_t*& args) const;
    bool fillArchivefileCloseArgs(const int& afId, CloseAfileArgsDS_t& out);
    bool CheckWhetherChunkWillBeCommitted() const;
    bool SetChunkClosedOnArchFiles();

    // ---- chunk header ----
    char* GetChunkHeader(int afId, unsigned long fileSeqNo, bool version2, unsigned long tagHeaderOffset,
                         unsigned long* size);
    int ParseHeader(const char* text, ChunkHeaderOnMedia& out);
    // The same for a text of `size` bytes that need not end with a NUL byte (bytes read
    // from media): nothing beyond the first `size` bytes is read.
    int ParseHeader(const char* text, size_t size, ChunkHeaderOnMedia& out);
    // Holds a parsed chunk header against the chunk the archive manager named in its last
    // reply (UpdateChunkInfo): the archive file and chunk sequence number the header names
    // must be one of the chunk's parts, and the volume the chunk's. Empty when they are;
    // else what the header names, "chunk 4 of archive file 101" or "chunk 4 of archive
    // file 101 on volume 7", for the caller to put after the chunk's own name. Disk and
    // tape reads alike call it before a byte of the chunk goes out.
    std::string HeaderIdentityMismatch(const ChunkHeaderOnMedia& header) const;
    // What the reply named for the chunk: "chunk 3 of archive file 101" (its first part).
    std::string ExpectedChunkIdentity() const;

    // ---- chunk map trailer ----
    bool calculateMaxChunkMapTrailerSize(int& blockSize, int& size, int numberOfArchFiles);
    bool prepareChunkMapTrailer(int blockSize, char*& buffer, int& size, const std::string& host);
    bool prepareChunkMapTrailer(int blockSize, char*& buffer, int& size);
    void freeChunkMapTrailer(char*& buffer) const;
    // Splits the next "name value\n" line in place. The form with `end` reads nothing at or
    // beyond it; both stop at a NUL byte.
    static int GetNextNameValue(char*& cursor, char*& name, char*& value);
    static int GetNextNameValue(char*& cursor, const char* end, char*& name, char*& value);
    bool GetChunkMapTrailerSize(char* text, int& size);
    // The same for a text of `textSize` bytes (a peeked block): nothing beyond it is read.
    bool GetChunkMapTrailerSize(char* text, int textSize, int& size);
    int parseChunkMapTrailer(char* text, int size, ChunkMapTrailerInfo& out);
    // The same; a trailer whose archive-file count contradicts the records it holds (a
    // count below zero, or a record after the last one it counts) fails with `fault`
    // saying so.
    int parseChunkMapTrailer(char* text, int size, ChunkMapTrailerInfo& out, std::string& fault);
    void printToLog();
    void PrintChunkInfoToLog() { printToLog(); }

    // ---- records of older media, for the disaster-recovery reader ----
    // Whether `length` bytes of `buffer` begin with the record's keyword.
    static bool IsArchiveHeader(const char* buffer, unsigned int length);
    static bool IsArchiveTrailer(const char* buffer, unsigned int length);
    static bool IsChunkHeader(const char* buffer, unsigned int length);
    static bool IsChunkMapTrailer(const char* buffer, unsigned int length);
    // Each parser judges the first 1023 characters of the text (fewer when it ends
    // earlier, with a NUL byte or after `size` bytes) and reads nothing beyond them. The
    // archive-file parsers append one entry to meta.ArchiveInfoList; on -1 the record is
    // as it was.
    int ParseArchiveFileHeader(const char* text, DiVeraviMetaData& meta);
    int ParseArchiveFileHeader(const char* text, size_t size, DiVeraviMetaData& meta);
    int ParseArchiveFileTrailer(const char* text, DiVeraviMetaData& meta);
    int ParseArchiveFileTrailer(const char* text, size_t size, DiVeraviMetaData& meta);
    int ParseChunkTrailer(const char* text, long long& physicalSize, long long& logicalSize);
    int ParseChunkTrailer(const char* text, size_t size, long long& physicalSize, long long& logicalSize);
    // Makes the chunk that the record describes the chunk to read; false when an
    // archive-file entry could not be taken (the map then holds the entries before it)
    // and, with nothing changed, when the chunk's sizes are negative.
    bool UpdateDrRestoreChunkInfo(const DiVeraviMetaData& meta);

    // ---- running jobs and attempts ----
    void AddJobIdToList(int64_t jobId);
    void RemoveJobIdFromList(int64_t jobId);
    void getListOfJobs(std::vector<int64_t>& out);
    void getBackupJobIdsForAuxCopy(std::vector<int64_t>& out) const;
    static int AttemptNumFromToken(const char* token);
    bool removeInvalidArchFilesFromMap(_JobContext* ctx);
    bool ValidateArchFileMapEntries(const int& afId, _JobContext* ctx, bool& present);

    // A job token as it may appear in a log line: its first field only.
    static std::string TokenForLog(const std::string& token);

private:
    CDMArchFileInfo* find(int afId);
    const CDMArchFileInfo* find(int afId) const;
    bool jobCarriedByRecord(int64_t jobId) const;
    // Asks the archive manager for the NAS object name of an NDMP archive file whose
    // record still says "N/A".
    void lookUpNasObjectName(CDMArchFileInfo& record, const std::string& host);

    _TlLogDef* m_pLogDef = nullptr;
    TlEvent* m_pChunkCloseEvent = nullptr;
    int64_t m_llChunkId = 0;
    int32_t m_nChunkHeaderVersion = 0;
    int32_t m_nArchGroupId = 0;
    int32_t m_nCopyId = 0;
    int64_t m_lQuenfieldId = 0;
    int32_t m_nStreamId = 0;
    int32_t m_nMediaGroupId = 0;
    int32_t m_nFileNumber = 0;
    int32_t m_nVolumeId = 0;
    std::string m_sUniqueMediaIdString;
    std::map<int32_t, CDMArchFileInfo> m_archFileInfoMap;
    int64_t m_llMaxChunkSize = 0;
    int64_t m_llTotalPhysicalSize = 0;
    int64_t m_llTotalLogicalSize = 0;
    int64_t m_llTotalUnCompBytesSize = 0;
    int64_t m_llPhysicalSizeRead = 0;
    int64_t m_llLogicalSizeRead = 0;
    std::string m_sQHVersion;
    std::string m_sVHVersion;
    int32_t m_nChunkInfoState = CHUNK_INFO_STATE_NONE;
    char* m_pChunkHeader = nullptr;
    int32_t m_nChunkHeaderSize = CHUNK_HEADER_MIN_SIZE;
    ChunkHeaderOnMedia m_chunkHeaderOnMedia;
    // The parts of the chunk last named by the archive manager (archive-file id, chunk
    // sequence number), in its order.
    std::vector<std::pair<int64_t, int64_t>> m_replyParts;
    // The archive file the chunk was made for, as the archive manager knows it: the
    // header names it even where it owns no part of the chunk. 0 when unknown; -1 when
    // the parts come from a chunk map trailer, which does not name it, so that a header
    // naming an archive file without a part in the chunk is taken as this chunk's opener.
    int64_t m_replyChunkArchFile = 0;
    bool m_bValidObject = false;
    uint32_t m_nChunkFlags = 0;
    int32_t m_nChunkWriteTime = 0;
    _JobContext* m_pJobContext = nullptr;
    std::string m_sHwEncKey;
    std::string m_sHwEncKeyForTrailer;
    std::string m_sNetworkPassword;
    std::string m_sHwEncClientName;
    uint32_t m_uSIDBEngineId = 0;
    TlcBucket m_hwEncKeyBucket;
    bool m_bReuseChunk = false;
    std::list<std::string> m_lstMetaDataStrings;
    bool m_bEncKeySharedOnMedia = false;
    TlCriticalSection m_csJobList;
    std::vector<int64_t> m_lstOfJobs;
    bool m_bCloudLaptopClient = false;
};
