#pragma once
// The data mover of deduplicated disk stores. It keeps the whole host protocol of
// DataMoverBase and replaces what touches media: its own media object (a
// SingleInstancer_FS), dedup blocks checked against the deduplication database, link
// records turned back into data on restore.
//
// Backup in the container (device) layout: every pipeline tag goes through the per-tag
// step into a block of the block ring. Dedup-able tags of one object gather in a dedup
// block; the signature tag that closes them hands the block to the database as an
// asynchronous query-and-insert. Everything else gathers in non-dedup blocks. Blocks
// are written out strictly in the order they were submitted: a non-dedup block's bytes
// unchanged into the chunk metadata file, a dedup block as one 304-byte link (and, when
// its signature was new, as one object framed by start and end tags in a container).
// New records are committed to the database after the files were flushed.
//
// The body is split by concern:
//   DataMoverSingleInstancer.cpp          construction, destruction, media object and
//                                         the settings read with it, chunk-creation and
//                                         recall-scheme hooks
//   DataMoverSingleInstancerWrite.cpp     the write entry points and the per-tag step
//   DataMoverSingleInstancerCounters.cpp  timing counters and job performance counters
//   DataMoverSingleInstancerRing.cpp      the block ring and the insert pipeline
//   DataMoverSingleInstancerSIDB.cpp      database connection, chunk space rules,
//                                         process-wide objects
//   DataMoverSingleInstancerLink.cpp      signatures, object framing, link units
//   DataMoverSingleInstancerFlush.cpp     block buffers, flushes and database commits
//   DataMoverSingleInstancerChunk.cpp     chunk header and chunk close
//
// The restore side (link-driven reads, readless copy, look-ahead readers, primary-file
// reads) is not carried by this build: the restore entry points keep the base mover's
// bodies, and the restore members whose types do not exist yet are held as pointers to
// forward-declared types that stay null.
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/SIDB/AsyncMsgQueue.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/perf/Counters.h"
#include "platform/sidb/SIDBAsyncMsg.h"
#include "platform/sidb/SIDBRecords.h"
#include "platform/util/AutoMemory.h"

class SingleInstancer_FS;
class TLPlatformInfo;
class CFSInterface;
class CHybridVolumesIndexFile;
struct _JobPerfCounterCollection;
// Restore-side types (link reader, look-ahead reader, container reader, link checks,
// corrupted-chunk substitution); their owners come with the restore paths.
class CSIFile;
class CLinkReader;
class CLookAheadLinkReader;
class CAsyncLinkCheckMsg;
struct LookAheadLink;
class AuxCopyCorruptedChunkInfo;

// States and types of a block of the block ring.
enum : int {
    DATA_BLOCK_STATE_NONE = -1,      // allocated or idle, not submitted
    DATA_BLOCK_STATE_PENDING = 0,    // submitted, waiting for its reply
    DATA_BLOCK_STATE_COMPLETE = 1,   // may be written out
};
enum : int {
    DATA_BLOCK_TYPE_UNSET = -1,
    DATA_BLOCK_TYPE_NON_DEDUP = 0,
    DATA_BLOCK_TYPE_DEDUP = 1,
};

// One slot of the block ring.
struct SDataBlock {
    CAutoMemory<char> Buffer;        // whole tag headers, each followed by its data
    uint32_t BytesUsed = 0;
    int32_t State = DATA_BLOCK_STATE_NONE;
    int32_t Type = DATA_BLOCK_TYPE_UNSET;
    CPrimaryRecord Primary;          // the object's record (dedup block); the reply overwrites it
    CSecondaryRecord Secondary;      // filled by the reply
    bool Inserted = false;           // the signature was new: the bytes must be stored
    int32_t Index = -1;              // position in the ring, set once
    uint64_t ArchFileOffset = 0;     // where the object begins in its archive file
    uint64_t SeqNo = 0;              // submission sequence number
    int32_t AllocLine = 0;           // caller's source line, for traces
    uint32_t MaxSize = 0;            // most bytes the block may hold
    uint32_t InitSize = 0;           // usable size the buffer is cut back to at allocation
    int32_t PendingAddRefs = 0;      // outstanding add-references of client links inside
    // The archive file whose tags filled the block, recorded when it is allocated: with
    // multiplexed archive files the mover's current archive file may have moved on by
    // the time the block completes, and the link and counters belong to this one.
    int32_t ArchFileId = 0;
};

// The ring: the slots from iHead, iPendingBlks of them (modulo the size), are the
// pending blocks in submission order; the slot at iTail may be the current block.
struct SDataBlockQ {
    std::vector<SDataBlock> vBlocks;
    int32_t iTail = 0;
    int32_t iHead = 0;
    int32_t iPendingBlks = 0;
};

// One outstanding add-reference call of a client-built link.
struct SAddRefCtx {
    int32_t Index = 0;               // block holding the link
    uint64_t Handle = 0;             // the database's handle of the call
    uint32_t Offset = 0;             // offset of the 304-byte link unit in the block
};

// A heap write cache with its fill and flush positions (legacy layout, metadata read).
struct SSIWriteCache {
    char* pBuffer = nullptr;
    uint32_t uSize = 0;
    uint32_t uFill = 0;
    uint32_t uFlushed = 0;
};

class DataMoverSingleInstancer : public DataMoverBase {
    // The look-ahead container cache reads the mover's media object, job, client and mode.
    friend class CSfileMultiBlkRdr;

public:
    // `dedupDeviceMode`: the store is written in the container (device) layout;
    // `cloudMode`: the store lies on cloud storage. Reads no setting, opens nothing.
    DataMoverSingleInstancer(bool dedupDeviceMode, bool cloudMode);
    ~DataMoverSingleInstancer() override;

    bool IsSingleInstanced() override;
    bool IsCloudMode() const { return m_bWebStorage; }

    // ---- overrides of the base mover, in the order of its virtual operations
    void UpdatePerfCounters(_JobPerfCounterCollection* counters, unsigned int value) override;
    int Write(int& archFileId, const char* buffer, bool& chunkClosed, DMDataWritten& written,
              unsigned long long archFileOffset, int& flags, _JobContext* ctx) override;
    int WritePipeLineBuffer(int keyParam, int archFileId, const char* buffer, int size, bool& chunkClosed,
                            unsigned long long& archFileOffset, int& flags, _JobContext* ctx) override;
    void setSIDBStoreId(int storeId) override;
    int DiVeraviGetChunkInformation(DiVeraviMetaData& meta, bool& end, bool scanV1) override;
    int DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag) override;
    int CreateMediaObjectSpecific(int mediaType) override;
    int DestroyMediaObjectSpecific() override;
    int WriteChunkHeader(const int& archFileId) override;
    bool CloseChunkSpecific() override;
    int CreateChunkSpecific() override;
    int FlushDataBuffer() override;
    int checkMediaSpaceAndSpanIfNeeded(const int& archFileId, const long& bytes, bool& chunkClosed,
                                       bool forceNewChunk) override;
    void initRecallSchemeForSingleInstancingFromReg() override;
    long long GetRemainingSpaceInChunk(const long long& wanted) override;

    // ---- write path (DataMoverSingleInstancerWrite.cpp)
    // The per-tag step for the pair at `pairOffset` of `buffer`: 0, -1 or a callee's code.
    // `pairOffset` becomes the next-pair offset; `morePairs` is cleared after the last.
    int WriteATagHdrDataPair(int archFileId, const char* buffer, int length, bool& chunkClosed,
                             unsigned long long& archFileOffset, bool& morePairs, unsigned long& pairOffset,
                             DMDataWritten& written, int& flags, bool& firstTagOfChunk, _JobContext* ctx);
    // The container-layout handling of one pair (network order, data behind it).
    int WriteATagHdrDataPairForTLSIDevice(tag_header_t* tag, bool& chunkClosed);
    // Client-sent links and client-side signatures; refused by this build.
    int OnWritePlDmSiLink(unsigned int offsetInBlock);
    bool OnPlFsCLDedupSignature(char* data, unsigned int archFileId, bool& chunkClosed);

    // ---- counters (DataMoverSingleInstancerCounters.cpp)
    void InitCtrs();

    // ---- block ring and insert pipeline (DataMoverSingleInstancerRing.cpp)
    int AllocDataBlock(int blockType, int line);
    int SubmitAndAllocDataBlock(int blockType, int line);
    int SubmitDataBlock();
    int WaitInsertQueue();
    SDataBlock* GetHeadBlock();
    int WaitAndProcessHeadBlock();
    int WaitAndProcessAllBlocks();
    int ProcessCompletedBlocks();
    int WriteDedupBlock(SDataBlock* pBlk);
    int OnDedupBlockComplete(SDataBlock* pBlk, bool fromRing);
    int StartDataFile();
    // block ring: keeps the first failure that leaves the ring unable to complete a
    // block and returns `code` (-1 for 0); every later ring operation answers it.
    int RingFailed(int code);

    // ---- database connection, space rules, statics (DataMoverSingleInstancerSIDB.cpp)
    int ConnectSIDB();
    void SetPendingReasonSIDBConnect(int code);
    int GetCacheMPIdForHybridVolume();
    bool IsCurVolumeHybrid();
    static TlCriticalSection m_dataVerfActivityLock;
    static CHybridVolumesIndexFile* s_pHybVols;
    // database connection: a new client in place of the current one, handed to the
    // insert ring before the old one is deleted; the ring's pending queries are written
    // out first (their replies live with the old client). 0, or the drain's failure
    // (the old client then stays).
    int ReplaceSIDBClient(bool withJob);

    // ---- signatures, framing, links (DataMoverSingleInstancerLink.cpp)
    bool OnPlFsSignature(SPlSignatureBuffer* sig, unsigned int archFileId);
    int WriteDedupStartTag(int* written);
    int WriteDedupEndTag(int* written);
    int WriteLinkTag(CPrimaryRecord* pri, CSecondaryRecord* sec, int* written);

    // ---- block buffers, flushes, commits (DataMoverSingleInstancerFlush.cpp)
    int WriteToMetaDataCache(const char* data, int count, int* mediaFull);
    int WriteToDataFileCache(const char* data, int count, int* mediaFull);
    int FlushMetaDataBuffer(bool pad);
    int FlushDataFileBuffer();
    int FlushAndUpdateDDB();

    // ---- links and chunk close (DataMoverSingleInstancerLink.cpp, ...Flush.cpp,
    //      ...Chunk.cpp)
    enum : int {
        SI_ERR_INVALID_TAG_SIZE = 30018,     // a tag does not fit into a block of the ring
        SI_ERR_INVALID_LINK_PARAMS = 30101,  // an object a link cannot describe
        SI_ERR_NOT_WRITING = 30102,          // a write while the mover is not writing
    };
    // The chunk's close failed after its records were committed to the database: the
    // chunk is reported bad so that no later backup links to it.
    void OnChunkCloseFailedAfterSpecific(long long chunkId) override;

    // Indexes of the six timing counters, in the order they are created.
    enum : int {
        CTR_RAW_IO = 0,
        CTR_IO = 1,
        CTR_GET_LINK = 2,
        CTR_SYNC_READ_AHEAD = 3,
        CTR_ADD_REF = 4,
        CTR_QUERY_INSERT = 5,
        CTR_COUNT = 6,
    };

protected:
    // Sets the error that a deduplicated chunk cannot be read by this build; -1.
    int DedupReadNotAvailable(const char* function);
    // An operation of this class that this build does not carry: logs
    // "<function>: not available", sets the error and returns -1.
    int SINotAvailable(const char* function);

    // ---- media object and settings (DataMoverSingleInstancer.cpp)
    void RegisterMountPaths(int subType, const std::string& user, const std::string& password);
    void ReadMediaObjectSettings();
    void SizeBlockRing(TLPlatformInfo& info);
    static void ResetWriteCache(SSIWriteCache& cache);

    // ---- write path helpers (DataMoverSingleInstancerWrite.cpp)
    // Fails the write of a pair that is not where its buffer says (-1, error reported).
    int FailInvalidPair(int archFileId, unsigned long pairOffset, const char* what);
    // Appends a pair to the current block as metadata bytes; 0 or -1 (logged).
    int AppendNonDedupPair(const char* pair, int toWrite, bool afterDedupData);
    // Fails a client-built link or client-side signature with a clear error; -1.
    int RefuseClientDedup(uint32_t type);

    // ---- 1. write path, container layout
    SingleInstancer_FS* m_pSIFS = nullptr;       // the media object (the base owns it)
    bool m_bIsSIData = false;                    // last tags were dedup data awaiting their signature
    SDataBlock* m_pCurBlk = nullptr;             // block being filled (always vBlocks[iTail])
    SDataBlockQ m_BlkQ;
    int32_t m_BytesInMetadataBuf = 0;            // metadata bytes the ring still holds back
    uint64_t m_ullCurTagAFileOffset = 0;         // archive-file offset of the current tag
    uint64_t m_ullLastFileHdrAFileOffset = static_cast<uint64_t>(-1);  // of the last file header
    uint64_t m_ullDedupLogicalBytes = 0;         // buffer sizes gathered into the dedup block
    uint32_t m_uObjectCounter = 0;               // objects of the chunk
    int32_t m_iCurArchFileId = 0;                // archive file being written
    uint64_t m_ullChunkPhysicalBytes = 0;        // physical bytes accounted in the chunk

    // ---- 2. write path, legacy layout; read state
    int32_t m_eSIMode = 0;                       // legacy write state / restore read state
    uint64_t m_ullObjMetaOffset = 0;             // metadata offset at the current object's start
    uint64_t m_ullMetaBytesWritten = 0;          // bytes written to the metadata file
    SSIWriteCache m_MetaCache;                   // legacy metadata write cache
    SSIWriteCache m_DataFileCache;               // legacy data-file write cache
    SSIWriteCache m_MetaReadBuf;                 // read buffer of the metadata file

    // ---- 3. deduplication database
    uint32_t m_uCurEngineId = 0;
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> m_InsertQ;
    std::list<SAddRefCtx> m_AddRefQ;
    std::vector<uint64_t> m_CommitPriIds;
    std::vector<SIDBCommitPrimaryData> m_CommitPrimaryList;
    std::vector<SIDBCommitAndUpdateRecordsRequestParam> m_CommitRecs;
    SSfileContainerIndexEntry m_SfileIdxEntry;
    std::unique_ptr<CSIDBClientApi> m_pUnusedSidbApi;  // stays empty; the base's client is in use
    uint64_t m_uLastSubmitSeqNo = 0;
    uint64_t m_uNextCompleteSeqNo = 1;
    int32_t m_iCurSFileNo = -1;                  // container for the next object; -1 none
    uint64_t m_uCurSFileOffset = 0;
    uint32_t m_uSigsSinceCommit = 0;
    bool m_bSrcUsesCacheDB = false;
    int64_t m_uCLDedupBytesSinceCommit = 0;
    int32_t m_iWebDeviceType = 0;                // device type of web storage media (cloud)
    // block ring: the failure that stopped the ring (0 none), answered by every later
    // ring operation so that nothing behind a failed block reaches the files.
    int32_t m_iRingError = 0;

    // ---- 4. restore path (types come with the restore issue; pointers stay null)
    CSIFile* m_pPrimaryFile = nullptr;
    bool m_bUsingPrimaryFile = false;
    CPrimaryRecord m_RestorePrimary;
    bool m_bProcessingLink = false;
    bool m_bReadlessMode = false;
    bool m_bNewReadlessMode = false;             // readless through the signature query
    CAsyncMsgQueue<CAsyncLinkCheckMsg>* m_pLinkCheckQ = nullptr;
    CAsyncLinkCheckMsg* m_pCurLinkCheckMsg = nullptr;
    bool m_bUseLookAhead = true;
    uint64_t m_ullLookAheadSlots = 16;
    CLookAheadLinkReader* m_pLookAheadReader = nullptr;
    LookAheadLink* m_pCurLookAheadLink = nullptr;
    CLinkReader* m_pDDBReconLinkReader = nullptr;
    AuxCopyCorruptedChunkInfo* m_pAuxCopyCorruptedChunkInfo = nullptr;
    std::unique_ptr<CFSInterface> m_pFSInterface;
    bool m_bSIDirectSeek = true;                 // restore seeks straight to an object by its name
    time_t m_tConstructed = 0;
    uint32_t m_uSigQueryCommitThreshold = 4096;  // commit threshold of the signature query

    // ---- 5. settings kept for the other groups
    uint64_t m_uSIDBCommitThreshold = 1;         // 0: commit only at chunk close
    bool m_bMarkInaccessibleDataBad = false;
    uint32_t m_uScratchMemSize = 0;
    bool m_bLookForAltPrimary = false;
    bool m_bWaitForCommitResp = false;
    bool m_bCommitByRange = false;
    uint32_t m_uMinDedupBlkSize = 0;
    uint32_t m_uMaxDedupBlkSize = 0;
    uint32_t m_uNonDedupBlkSize = 0;
    uint32_t m_uMaxAsyncAddRefs = 0;
    bool m_bDebugTraceTag = false;
    bool m_bDisableMediaBasedChunkSize = false;
    int64_t m_iMaxChunkSize = 68719476736LL;     // 64 GiB

    // ---- links and chunk close
    int WriteFramingTag(uint32_t bufType, int* written);
    bool CheckWriteMode(const char* fn);
    int AppendToCurrentBlock(const char* data, int count, bool metadata, const char* fn);
    int WriteToLegacyCache(SSIWriteCache& cache, const char* data, int count, int* mediaFull, bool metadata);
    int FlushLegacyCache(SSIWriteCache& cache, bool metadata, bool pad);
    int LegacyWriteFailed();
    int FlushStoreFailed(const char* what);
    bool CloseChunkForWrite();
    bool CloseChunkForRead();
    int32_t m_iLastReadCloseArchFileId = 0;      // archive file of the last read-mode close
    time_t m_tLastCounterReport = 0;             // 0: not yet (the construction time counts)

    // ---- 6. counters
    CCounters m_Counters;
    CPtr<CCounterGroup> m_pCtrGroup;
    std::vector<CPtr<CAvgRateCounter>> m_vCtrs;

    // ---- 7. locks: the mover's own, and the chunk metadata index lookup shared with the
    //      restore's read-ahead
    TlCriticalSection m_csSI;
    TlCriticalSection m_csMetaIdxLookup;
};
