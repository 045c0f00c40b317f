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
//   DataMoverSingleInstancerClientLinks.cpp  links and database answers a source sent
//                                         in place of data it deduplicated itself
//
//   DataMoverSingleInstancerRead.cpp      the restore tag loop, read sources and
//                                         accounting
//   DataMoverSingleInstancerLookAhead.cpp the restore through the look-ahead reader
//   DataMoverSingleInstancerReadless.cpp  readless copy through the link-check ring:
//                                         link questions, answers, signature tags
//   DataMoverSingleInstancerNewReadless.cpp  readless copy through the signature
//                                         query; the host's readless queries
//   DataMoverSingleInstancerSeek.cpp      chunk open for reading and seeking
//   DataMoverSingleInstancerLinkRead.cpp  links and reference headers turned back into
//                                         the objects' tags on restore
//   DataMoverSingleInstancerBadChunk.cpp  marking unreadable chunks and primaries bad
//   DataMoverSingleInstancerDiVeravi.cpp  the disaster-recovery walk of a deduplicated
//                                         volume and its chunks read back
//
// Restore reads the chunk metadata file tag by tag. Where the backup stored an object,
// the metadata file holds a link; the reader opens the object in its container and
// hands back the object's own tags until the object's end tag, then goes on with the
// metadata file. Where the next bytes come from is ONE member, `m_nReaderState`, with
// the values of `DMReadFrom` (0 metadata, 1 an object just opened, 2 inside an object,
// 3 after an object); `m_eSIMode` is only the legacy write path's object state. The
// legacy reference header is one record, `SingleInstanceReferenceHdrEx`
// (include/SIDB/SIRefHdr.h), the tag header followed by its data, shared by the legacy
// writer and the reader. A seek that ends inside an object sets one flag,
// `m_bSeekInsideLink`, which the next link clears.
//
// Readless copy (the host sets `m_bReadlessMode`, and `m_bNewReadless` for the
// signature query): every link the tag loop meets is asked about at the destination's
// database; a held object goes out as a link carrying the destination's record (or a
// signature tag) without its container being read. Look-ahead restore (a reader thread
// reads links and container blocks ahead of the mover) is off for every host: the mover
// clears its switch whenever it makes its media object, whatever the host's flag and
// the setting say; only SetLookAheadForTest, called by a test or benchmark before Init,
// turns it on again.
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/AuxCopyCorruptedChunkInfo.h"
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/ReadlessFailure.h"
#include "DataMover2/SIObjectCheck.h"
#include "DataMover2/SIObjectPrefetcher.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "include/SIDB/AsyncMsgQueue.h"
#include "include/SIDB/SILinkHdr.h"
#include "include/SIDB/SIRefHdr.h"
#include "MediaFileSystem/SIFile.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/perf/Counters.h"
#include "platform/sidb/SIDBAsyncMsg.h"
#include "platform/sidb/SIDBRecords.h"
#include "platform/sidb/SignatureQuery.h"
#include "platform/util/AutoMemory.h"

class SingleInstancer_FS;
class TLPlatformInfo;
class CFSInterface;
class CHybridVolumesIndexFile;
struct _JobPerfCounterCollection;
// Restore-side types (link reader, look-ahead reader, link checks, corrupted-chunk
// substitution); their owners come with the read modes that use them.
class CLinkReader;
struct SMountInfo;
class CLookAheadLinkReader;
struct LookAheadLink;
struct IoSlot;
class AuxCopyCorruptedChunkInfo;
// Primary-file reads: the host's mount-path statistics (DDBMntPathInfo.h).
struct _SDDBMntPathInfo;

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
    CPrimaryRecord QueryPrimary;     // the records as the query sent them, for asking again
    CSecondaryRecord QuerySecondary;
    bool Inserted = false;           // the signature was new: the bytes must be stored
    int32_t Index = -1;              // position in the ring, set once
    uint64_t ArchFileOffset = 0;     // where the object begins in its archive file
    uint64_t SeqNo = 0;              // submission sequence number
    uint64_t LinkTagSeqNo = 0;       // the number of the object's signature tag, its link's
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
    // The chunk metadata link reader hangs its counters under the mover's group and
    // asks whether the mover serves a cloud-laptop client before it enforces a seek range.
    friend class CLinkReader;
    // The look-ahead link reader reads the mover's media object, chunk, job, counters and
    // link-check operations from its read-ahead thread.
    friend class CLookAheadLinkReader;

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
    // One tag of the chunk, links resolved; params.physicalBytesToBeRead gives the
    // buffer's size, at least kDiVeraviReadBufferSize.
    int DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag) override;
    // Disaster-recovery reading: a further volume folder ("V_<volume id>", as the store
    // names them) whose containers links of the walked volume may point into. 0, or -1
    // with the error text set when the folder's name is not a volume folder's.
    int DiVeraviAddVolumeFolder(const std::string& folder);
    // The digest the store signs its objects with, for a reader that has no site to ask
    // (a strong digest's name, or "none"); it must agree with the site's record when there
    // is one. 0, or -1 for a name this build cannot check with.
    int DiVeraviSetStoreDigest(const std::string& name);
    // Disaster-recovery reading of one archive file (0: every archive file, as by
    // default): the tags of the others in a multiplexed chunk are passed over and their
    // links not followed, so that damage to an object only they name does not fail it.
    void DiVeraviReadArchiveFile(int archFileId) { m_nDiVeraviArchFileId = archFileId; }
    // The deduplication stores whose objects this reader handed out without a check
    // against their signatures (the store signs with no digest of the data, "none").
    std::vector<uint32_t> DiVeraviStoresReadUnchecked() const;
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
    // Client-sent links and client-side signatures (DataMoverSingleInstancerClientLinks.cpp).
    int OnWritePlDmSiLink(unsigned int offsetInBlock);
    bool OnPlFsCLDedupSignature(char* data, unsigned int archFileId, bool& chunkClosed);
    // Auxiliary-copy writer (DataMoverSingleInstancerAuxCopyWrite.cpp): the archive file
    // of a tag created in the current chunk at its first tag, a chunk holding another
    // archive file closed first; its offset in the copy set. 0, -1 or CloseChunk's code.
    int StartAuxCopyArchFile(int archFileId, bool& chunkClosed, unsigned long long& archFileOffset, int& flags,
                             _JobContext* ctx);
    int AuxArchFileMissing(int archFileId);

    // ---- client-sent links and client-side signatures
    //      (DataMoverSingleInstancerClientLinks.cpp)
    // Takes the oldest add-reference answer, waiting at most `timeoutSec`, and rewrites
    // its link inside its block: 0 (also for an empty list), 53013 not in yet, or the
    // database client's code.
    int WaitAddRefQueue(uint32_t timeoutSec);
    // The store key of archive file `archFileId` made known to copy `copyId`; true when
    // it is, by an earlier clone or this one.
    bool CloneSIDBKey(uint32_t storeId, uint32_t archFileId, uint32_t copyId);
    // Keys (archive file << 32 | copy) cloned during the mover's life.
    std::vector<uint64_t> m_vClonedSIDBKeys;
    // The write path's share: a client link just appended to the current block handed
    // to the add-reference queue (0 or -1); the archive-file bytes a client link or a
    // client-side signature (network-order data) stands for, accounted.
    int HandOnClientLink(int unitSize);
    void AccountClientLink(int archFileId, const char* linkNBO, CDMArchFileInfo* record,
                           unsigned long long& archFileOffset);
    static uint64_t ClientSignatureStandsFor(const char* responseNBO);
    // The "DebugTraceTag" line of a client-side signature tag (its 240 data bytes, network
    // order): the answer the source was given, besides the sizes.
    void TraceClientSignatureTag(const char* responseNBO, uint32_t dataSize);
    // Asks the database (query only) whether it holds the block's signature, and with
    // `mustBeNamedPrimary` whether as the primary the block names. Yes: the block takes
    // the database's records and is marked not inserted. No: the job's pending reason
    // is set and false.
    bool ConfirmHeldPrimary(SDataBlock* blk, bool mustBeNamedPrimary);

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

    // ---- linking decision (DataMoverSingleInstancerHeldCheck.cpp)
    // Whether the container of a held primary is there: 1 yes (or not checked: not the
    // container layout, or the chunk being written), 0 gone, -1 cannot be judged, -2 the
    // store's digest record is wrong (another digest made the signature: the failure is
    // reported, nothing is marked, and the backup fails). Each container is opened once
    // per mover; the answer is kept.
    int HeldContainerState(const CPrimaryRecord& held);
    // Whether the held object lies whole in its container (as judged by its first
    // object): 1, 0 not, -1 cannot be judged, -2 as HeldContainerState. In a container
    // that is not as the store recorded it the object is read whole and proven; in one
    // that is, it must end inside the container's length (0: not known; its framing is
    // then read).
    struct SHeldContainer {
        int state = -1;
        uint64_t bytes = 0;
        bool eachObject = false;  // every object linked into it is read and proven first
    };
    int HeldObjectState(const CPrimaryRecord& held, const SHeldContainer& container);
    // The held object read whole and its data digested against its signature: 1
    // proven, 0 not the object (or not whole), -1 cannot be judged, -2 as
    // HeldContainerState.
    int ProveHeldObject(const CPrimaryRecord& held, std::string& why);
    // Reports that the store's digest record (`recorded`) is wrong: `signedWith` made
    // the signature of held copy `held`. -2.
    int FailHeldByDigestRecord(const CPrimaryRecord& held, const std::string& recorded, const std::string& signedWith);
    // Whether the container of a held primary is the file the store recorded at its
    // writer's last commit, with no damage found in it since: 1 yes, 0 no (or no
    // record: storage reached through a data server or a cloud has none); `why` says
    // what differs.
    // `renewable` is set when the store recorded the container, found no damage in it, and
    // only its file's facts differ from the record (a copy put in its place, say); `now`
    // then holds them.
    int HeldContainerAsRecorded(const CPrimaryRecord& held, const SMountInfo& mp, std::string& why,
                                bool* renewable = nullptr, SIDBContainerState* now = nullptr);
    // A container whose file is not the one recorded, though no damage was found in it:
    // every object the store names in it read whole and proven; when all are, and the
    // file did not change meanwhile (`now`, taken before), its record is taken anew, so
    // that later backups need not prove it again. True when renewed.
    bool RenewHeldContainerRecord(const CPrimaryRecord& held, const SMountInfo& mp, const SIDBContainerState& now);
    // Records with the store the containers this mover wrote into since the last record,
    // as they now lie on disk (after a commit of their objects).
    void RecordWrittenContainers();
    // A block the database answered with a held copy whose container is gone: the copy
    // is marked bad and the database asked again, until it names a copy that is there
    // or takes the object as new. 0, or the failure.
    int StoreAnewWhenHeldIsGone(SDataBlock* pBlk);
    // A client-built link, or a client's answer that the database holds the object,
    // whose copy's container is gone: the copy is marked bad (the client's next query
    // then takes the object as new) and the backup fails, since the client sent no bytes
    // to store anew. 0 when the copy is there or cannot be judged.
    int RefuseClientLinkToLostCopy(const CPrimaryRecord& held);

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
    // `tagSeqNo`: the link stands in the stream for the object and its signature tag,
    // and carries that tag's number, so that a restore holds it to its place.
    int WriteLinkTag(CPrimaryRecord* pri, CSecondaryRecord* sec, int* written, uint64_t tagSeqNo = 0);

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
    // The length and digest of the closed chunk's metadata file, recorded in the store
    // (DataMoverSingleInstancerChunkRecord.cpp).
    int RecordClosedChunkSpecific() override;
    // Before a chunk opened for reading gives a byte: its metadata file held against the
    // store's record of it. 0 (as recorded, or recorded before such records were kept), or
    // -1 with the failure reported: the file is another chunk's (of another history of
    // the site), or the store or the file cannot be read.
    int HoldChunkAgainstRecord();
    // After the metadata file of chunk `chunkId` of volume `volumeId` was proven as
    // recorded: the chunk's bad mark is lifted in the store (a failure is logged only).
    void LiftChunkMarkAfterProof(uint32_t volumeId, long long chunkId);
    // The device and inode of the metadata file the chunk's reader has open (taken when
    // the chunk is held against its record): the file every other reader of the chunk
    // must open too. Known when m_bMetadataFileKnown.
    bool m_bMetadataFileKnown = false;
    uint64_t m_ullMetadataDevice = 0;
    uint64_t m_ullMetadataInode = 0;

    // ==== restore ====
    // Where the next bytes of a restore come from. As the source argument of
    // ReadDataSpecific only the first two are given: tag headers, links and the data of
    // control tags come from the metadata side, the data of the tag returned last from
    // wherever the reader state points. As the reader state (`m_nReaderState`):
    enum DMReadFrom : int {
        eReadFromMetaData = 0,              // data of ordinary tags lies in the metadata file
        eReadFromDataFile = 1,              // an object has just been opened
        eReadFromLinkedData = 2,            // a tag inside an open object is being returned
        eReadFromMetaDataAfterObject = 3,   // the object ended; back on the metadata side
    };
    // Judges a link that a reader skips without resolving it (auxiliary copy,
    // verification): the primary record in host order, whether it is an alternate the
    // database offered, the bytes the link stands for (0 for alternates). 0: valid.
    typedef int (*LPFN_IS_PRIMARY_VALID)(void* ctx, const CPrimaryRecord& primary, bool isAlternate,
                                         unsigned long long physicalSize);

    // ---- tag loop, read sources, accounting (DataMoverSingleInstancerRead.cpp)
    // One restore read: the next tag header (params.readTagHeader) or the data of the
    // header returned last; 0 bytes at the end of the archive file. 0 or -1.
    int Read(char* buffer, DMReadParams& params, bool readData) override;
    // The next tag header of the stream, links resolved into their objects' tags:
    // 96, 0 at the end of the chunk's stream, -1 on error, -2 on a read error that does
    // not mark the chunk bad. `header` receives it in network order, `host` converted.
    int ReadTagHeader(char* header, tag_header_t& host, bool query, LPFN_IS_PRIMARY_VALID isValid, void* ctx);
    // The next tag header of the metadata file as stored (links not resolved).
    int ReadTagHeaderNoQuery(char* header, tag_header_t& host);
    // Exactly `count` bytes from the side `from` chooses: `count`, 0 (end), -1 or -2.
    virtual int ReadDataSpecific(char* buffer, int count, DMDataType type, DMReadFrom from, int archFileId);
    // Bytes of the chunk metadata file: the count read (short at its end) or a negative
    // media result.
    long ReadFromMetaData(char* buffer, unsigned int count);

    // ---- readless link checking through the link-check ring
    //      (DataMoverSingleInstancerReadless.cpp). The tag loop submits every link it
    //      meets and serves the answers strictly in the order the links were met.
    // Sends one link (tag header and link record as read, network order) as a
    // question: 0 or -1. The link's time word is stamped with the current time.
    int SubmitLinkForChecking(char* tagNBO, char* linkNBO);
    // The oldest answer: 1 with `msg` set, 0 none ready (or none pending), -1 failed.
    int CheckAsyncLinkCheckQueue(CAsyncLinkCheckMsg*& msg);
    // True when questions are pending: from now on every answer is waited for.
    bool MarkAsyncLinkCheckQueueForFlush();
    // Waits for and drops every pending answer: 0 or the first error.
    int CleanupAsyncLinkCheckQueue();
    bool IsPendingLinkChecks();
    // A PL_FS_SIGNATURE tag header (network order) for `archFileId`: 0.
    int ConstructSignatureTagNBO(uint32_t archFileId, char* header);
    // The 88-byte PL_FS_SIGNATURE data of an answer: 88 or -1.
    int ConstructSignatureTagDataNBO(CAsyncLinkCheckMsg* msg, char* buffer, int count);
    // The data of a served answer: the link with the destination's record (208), or
    // the client-side signature record (240); -1 on a misuse.
    int ReadLinkInfo(char* buffer, int count);
    int ReadCLDedupInfo(char* buffer, int count);

    // ---- look-ahead consumer (DataMoverSingleInstancerLookAhead.cpp)
    // The tag loop's hand-over for a link tag (header and 208 link bytes as read): 0 when
    // the held look-ahead link is the link at the mover's position and its data can be
    // read, -1 otherwise.
    int SyncWithReadAheadThread(char* header, char* link);
    // The next `count` bytes of the held look-ahead link's object: `count`, a short
    // count, -1 (the chunk is bad) or -2 (a failure that is not the chunk's fault).
    int ReadDataFromLookAheadLink(char* buffer, int count);
    // Test and benchmark hook, never reached by a host or a setting: called before Init,
    // it switches look-ahead restore on again after each media object's creation has
    // cleared the switch.
    void SetLookAheadForTest(bool on);
    // Objects this mover took read and proven ahead by its prefetcher (tests, benchmarks).
    uint64_t ObjectsProvenAheadForTest() const { return m_pPrefetcher ? m_pPrefetcher->Taken() : 0; }
    // Primary-id mismatches between the mover and its look-ahead reader so far.
    uint32_t GetLookAheadOutOfSyncCount() const { return m_nLookAheadOutOfSyncCount; }
    // High-latency signature query: the tag header of its first synthetic tag, and the
    // tag's 240 data bytes.
    int BuildHighLatencyFirstTagHeader(char* header);
    int FillHighLatencyFirstTagData(char* buffer);

    // ---- readless copy switches: the host sets them before it opens the first chunk.
    //      `m_bReadlessMode`: ask the destination's database about every link met and
    //      hand on what it holds without reading it; `m_bNewReadless` with it: ask
    //      through the signature query. The mover itself only turns them off (index
    //      restore, a failed signature query) and suspends and resumes them together.
    bool m_bReadlessMode = false;
    bool m_bNewReadless = false;

    // ---- new readless: readless copy through the signature query
    //      (DataMoverSingleInstancerNewReadless.cpp)
    bool IsReadlessEnabled();
    // Asks the media manager whether the destination store takes readless copies: 0
    // with the out values set, -1 on failure.
    int useReadlessDedupe(uint32_t jobId, int32_t copyId, int32_t streamReaderId, bool& useReadless,
                          uint32_t& cacheDBSize, bool& highLatency, uint32_t& propertyWord);
    // Makes and initialises the signature query; may clear `newReadless` (answer 12).
    int InitializeSignatureQuery(bool& newReadless);
    int SubmitLinkForSignatureQuery(char* tagNBO, SILinkHdr* linkNBO);
    int CheckSignatureQueryresponse(CAsyncLinkCheckMsg*& msg);
    bool MarkSignatureQueryForFlush();
    int CleanupSignatureQuery();
    int UninitializeSignatureQuery();
    int GetResponseSignatureQuery();
    int GetPendingResponseSignatureQuery();
    int GetQueryPropFromList(uint32_t requestId, _QueryMessageProp& prop);
    void SetPendingReasonReadless(int errorNumber);
    void SetPendingReasonReadless(int msgId, bool dbError, uint32_t copyId);
    // Takes the ready (or, with `all`, every outstanding) answer into m_lstSigResponses;
    // 0 or the library's error, reported with the tag of the caller `tag`.
    int collectSignatureAnswers(bool all, const char* tag);
    // A wait for every answer that ended with some still out (the query was told to
    // quit): the read fails with the reason; the code stored as the mover's error.
    int failAnswersOutstanding(const char* tag);

    // ---- readless failures met off the mover's thread (DataMoverSingleInstancerReadless.cpp)
    // The read-ahead thread asks the destination's database on the mover's behalf while
    // the mover's thread serves earlier links. It must not change the mover's error, its
    // failed state or the job's pending reason behind that thread's back: while a capture
    // is open on a thread, the readless operations record their first failure in it
    // instead, the failure travels with the failed link, and the mover's thread applies
    // it when it takes that link (DataMover2/ReadlessFailure.h).
    class CReadlessFailureCapture {
    public:
        explicit CReadlessFailureCapture(SReadlessFailure* sink);
        ~CReadlessFailureCapture();
        CReadlessFailureCapture(const CReadlessFailureCapture&) = delete;
        CReadlessFailureCapture& operator=(const CReadlessFailureCapture&) = delete;

    private:
        SReadlessFailure* m_pPrev;
    };
    // Reports a readless failure: into the capture open on this thread, else to the mover
    // and the job at once. `text` may be null.
    void ReportReadlessFailure(bool pendingReason, int pendingCode, const char* text, int errorCode);
    // The mover's thread: applies a failure captured elsewhere (nothing when none is set).
    void ApplyReadlessFailure(const SReadlessFailure& failure);
    // Signature query: waits for the outstanding answers and drops them with every
    // answer not yet served (DataMoverSingleInstancerNewReadless.cpp). 0 or -1.
    int DiscardSignatureQueryAnswers();

    // ---- chunk open and seek (DataMoverSingleInstancerSeek.cpp)
    int OpenChunkSpecific() override;
    int Seek(long long offset, bool logical) override;
    // The metadata-file offset of the file header at `afOffset`, from the chunk metadata
    // index: 0 found, 1 no usable index, 2 not found (index version <= 2), 3 not found.
    int GetMetadataOffset(unsigned long long afOffset, unsigned long long& metaOffset);

    // ---- links and reference headers on restore (DataMoverSingleInstancerLinkRead.cpp)
    bool OnPlSiLink(_PIPE_LINE_TAG_HEADER* tag, char* data);
    bool OpenLink(CPrimaryRecord& primary, CSecondaryRecord& secondary);
    bool OnPlSiStart(char* data);
    bool OnPlSiEnd(char* data);
    bool OnPlRefHdrStart(char* data);
    bool OnPlRefHdrEnd(char* data, uint32_t length);  // the tag's `length` data bytes
    bool ResetReaderState();

    // ---- objects held against their links (DataMoverSingleInstancerObjectCheck.cpp)
    // The digest of store `engineId`: 1 with `md` (checked), 0 for a store recorded as
    // signing with none (unchecked), -1 with the failure reported (no digest recorded,
    // or one this build cannot check with).
    int StoreDigestFor(uint32_t engineId, const EVP_MD*& md, std::string& name, bool report = true);
    // At a link: proves the object before any byte of it is handed out (its bytes read
    // whole, or taken from the prefetcher, and served from memory), or, for an object in
    // more tags than is read whole, starts gathering its data bytes. False with the
    // failure reported.
    bool BeginObjectCheck(const SILinkHdr& link);
    // The object of `link` read whole from the open container (or the look-ahead block),
    // where the copy `opened` lies, and proven against the link; served from memory from
    // then on.
    bool LoadAndProveObject(const SILinkHdr& link, const CPrimaryRecord& opened, const EVP_MD* md,
                            const std::string& digestName);
    // The object of `link` as the prefetcher read and proved it ahead: 1; 0 when it did
    // not; -1 with the failure reported when its threads failed (the read fails).
    int TakePrefetchedObject(const SILinkHdr& link);
    // The prefetcher stopped and every place forgotten: the media object whose user tokens
    // they hold goes.
    void ForgetObjectPlaces();
    // Starts the prefetcher behind the link the tag loop stands at, when this read can use it.
    void StartObjectPrefetch(const SILinkHdr& link, const EVP_MD* md);
    void StopObjectPrefetch();
    // Where the objects of a mount path and volume are read, as the open of one there found.
    void RememberObjectPlace(const CPrimaryRecord& p, const CFSInitParams& params, uint64_t token);
    // Every tag of the object just read whole whose header carries a CRC holds it; false
    // with the CRC failure reported as the tag loop reports it.
    bool ObjectTagCrcsHold(const CPrimaryRecord& opened);
    // One tag of an object of `opened`'s copy against its CRC, as the tag loop holds it;
    // `hasCrcs` says whether the copy's tags carry CRCs (an earlier tag of it did).
    bool ObjectTagCrcHolds(const char* headerNBO, const char* data, uint32_t n, bool& hasCrcs);
    // ---- objects past the bytes read whole (DataMoverSingleInstancerPieces.cpp)
    // They are proven whole before any byte goes out, streaming by: framing, digest and
    // tag CRCs, and a digest of each piece of their bytes. The tag loop is then served
    // piece by piece from an opening of their own, each piece held against its digest
    // before a byte of it is handed out: what goes out is what was proven.
    // The object of `link` in the copy `opened`, proven and made the one the tag loop reads,
    // or an alternate copy proven in its place; false with the failure reported.
    bool ProveObjectInPieces(const SILinkHdr& link, const CPrimaryRecord& opened, const EVP_MD* md,
                             const std::string& digestName);
    // The copy `copy` proven against `named` (the link's signature): 0 proven (with the
    // digests of its pieces), 1 its data digests otherwise, 2 a tag's CRC failed
    // (reported as the tag loop reports it), else StreamStoredObject's failure or -1 for
    // framing that does not hold, with `why`.
    int ProveCopyInPieces(const CPrimaryRecord& copy, const CPrimaryRecord& named, const EVP_MD* md,
                          std::vector<std::string>& pieceDigests, std::string& why, uint64_t* streamed = nullptr);
    // Makes the proven copy the one the tag loop reads; false when it cannot be opened.
    bool ServeObjectInPieces(const CPrimaryRecord& copy, std::vector<std::string> pieceDigests);
    // The next piece of the object served in pieces, held against its digest; false (the
    // copy marked bad) when its bytes are not those proven.
    bool LoadNextObjectPiece();
    void CloseObjectPieceReader();
    // The digest of another than `md` that made the signature of the copy `p` (read once
    // more), "" when none did.
    std::string DigestThatSignedStoredObject(const CPrimaryRecord& p, const EVP_MD* md);
    // The proven object's next bytes.
    // An object whose proof failed (`failure` says how), read instead from another good
    // copy the database holds of it (an alternate primary, such as a later backup stored
    // anew), proven against the link and served from memory: 1 served, 0 none proven
    // (the copy opened is marked bad), -1 not looked for (nothing marked), -2 an
    // alternate's signature is made by another digest than the store's `digestName`
    // (the store's record is wrong; the alternate is not marked, and `failure` says so).
    int ServeProvenAlternate(const SILinkHdr& link, const CPrimaryRecord& opened, const EVP_MD* md,
                             const std::string& digestName, std::string& failure);
    // A copy whose proof failed (`text` says how; `crcError` the number of a CRC failure
    // reported, 0 for any other failure): a proven alternate read in its place (true, the
    // error state as it was before, `errorBefore` and `textBefore`), or the read failed
    // and the copy marked bad.
    bool ReadAlternateOfFailedCopy(const SILinkHdr& link, const CPrimaryRecord& opened, const EVP_MD* md,
                                   const std::string& digestName, std::string text, int crcError, int errorBefore,
                                   const std::string& textBefore);
    // Marks a copy that failed its proof bad in the database (not in a read without it).
    void MarkUnprovenCopyBad(uint64_t primaryId);
    long ReadProvenObject(char* buffer, int count);
    // Data bytes of the open object as the tag loop reads them.
    void CaptureObjectData(const char* data, long n);
    // A seek moved the reader inside the open object: what was gathered is not the object.
    void ObjectCaptureInterrupted();
    // At the object's end tag: the object goes to the checking threads. False with the
    // failure reported when this or an earlier check failed.
    bool EndObjectCheck();
    // A failed check reported (no wait); false then.
    bool PollObjectChecks();
    // Every outstanding check waited for; false with the failure reported when one failed.
    bool DrainObjectChecks();
    // Reports a failed check; marks `primaryId` bad (when not 0) so that no backup links
    // to it again.
    bool FailObjectCheck(const std::string& text, uint64_t primaryId, int error = 0x4b4);
    // A proof of the object `p` names that failed on its digest: reported as the store's
    // wrong digest record (the primary left alone) when another digest made its
    // signature (`signedWith`), else as the object's failure (the primary marked bad).
    bool FailObjectDigest(const CPrimaryRecord& p, const std::string& digestName, const std::string& signedWith);
    // The object's container file (relative to the site) and the words that name it.
    std::string ObjectFileName(const CPrimaryRecord& p);
    // "**ERROR** <the open object's file and chunk>: <detail>", for a failure inside it.
    std::string ObjectDamageText(const std::string& detail);
    // Through a link, the object's container (ObjectDamageText); else the chunk's file.
    std::string TagDamageText(const std::string& detail) override;
    std::string ObjectWhat(const CPrimaryRecord& p, const std::string& file) const;
    // The object's bytes as its container holds them (start tag to end tag): 0; -1 the
    // container cannot be opened or read (the chunk's failure); -2 the storage cannot be
    // reached; -3 the container ends inside the object. `why` says what went wrong. With
    // `containerBytes`, the container file's length when it opened and was never compacted
    // (its offsets are then those of the file), else 0.
    // An object of any size: its bytes are taken as they are read, never more than the
    // container holds.
    int ReadWholeObject(const CPrimaryRecord& p, std::vector<char>& bytes, std::string& why,
                        uint64_t* containerBytes = nullptr);
    // The same bytes handed to `piece` as they are read, in pieces of at most a megabyte;
    // `piece` returning false ends the read early (0: what was read was handed over).
    // Opens `reader` at the object of the copy `p`, impersonating the user its mount path
    // is read as (`token`): 0, or -2 (not the copy's fault) / -1 with `why`.
    int OpenStoredObject(const CPrimaryRecord& p, CSIFile& reader, uint64_t& token, std::string& why);
    int StreamStoredObject(const CPrimaryRecord& p, const std::function<bool(const char*, size_t)>& piece,
                           std::string& why, uint64_t* containerBytes = nullptr);
    // Proves the object `p` names (framing, and the data against `p`'s signature) as its
    // bytes stream from its container: 0 proven; 1 the digest differs (`signedWith` names
    // the other digest that made the signature, if one did); otherwise what
    // StreamStoredObject gives, or -1 for framing that does not hold, with `why`.
    int ProveStoredObject(const CPrimaryRecord& p, const EVP_MD* md, std::string& why, std::string& signedWith);
    // An object's stored bytes copied out of its container to be stored again under
    // `archFileId`; out the key id and whether its tags are encrypted.
    bool ReadSfileData(unsigned int archFileId, unsigned int& keyId, CPrimaryRecord& primary, char* buffer,
                       unsigned long long count, bool& encrypted);
    // Whether an object's tags read to be copied (`n` bytes at `tags`) hold the data the
    // link's signature names; false with the failure reported (the copy marked bad).
    bool ClonedObjectMatchesLink(const CPrimaryRecord& primary, const char* tags, uint32_t n);
    // The same for a network-order record, into `data` (its size is the byte count). The
    // string is written, so it is taken by non-const reference.
    bool ReadSfileData(uint32_t archFileId, const CPrimaryRecord& primaryNBO, std::string& data);
    void LogPrimaryFileDetails();

    // ---- bad chunks and primaries (DataMoverSingleInstancerBadChunk.cpp)
    int StoreBadChunkInfoInDB(std::vector<int>* volumeIds, std::vector<long long>* chunkIds,
                              std::vector<long long>* primaryIds) override;
    int MarkChunkBadSpecific() override;
    int MarkSfileChunkBad();
    // The copy of the object being read (id, mount path, volume and chunk); false when no
    // object is being read.
    bool ObjectCopyBeingRead(CPrimaryRecord& copy) const;
    // True when the volume folder or the chunk folder of a chunk is not there to be looked
    // into (or cannot be looked into): what failed to read there proves nothing of the
    // data, which may come back with the folder.
    bool ChunkFolderAway(unsigned int mountPathId, unsigned int volId, unsigned long long chunkId);
    void CheckAndMarkPrimarySIDBRecordsBad(int64_t userToken, const std::string& mountPath,
                                           const CPrimaryRecord& primary, bool newFormat);

    // ---- link read: additions of its group (DataMoverSingleInstancerLinkRead.cpp)
    // A reference header tag whose data is `dataLen` bytes long: its fixed fields are
    // read only as far as the data reaches. The one-argument form, which cannot know the
    // length, reads no further than the mover's read buffer or a whole header.
    bool OnPlRefHdrStart(char* data, uint32_t dataLen);

    // ---- primary-file reads and the database reconstruction reader
    //      (DataMoverSingleInstancerPrimary.cpp). Outside hosts call these; each takes the
    //      mover's operations lock, since they share m_pPrimaryFile with the restore.
    // Result codes of the primary-file reads (hosts act on them).
    enum : int {
        PRIM_ERR_TRANSIENT = -1,         // index or container read error, mount path not reachable
        PRIM_ERR_CHUNK_FOLDER = -2,      // chunk folder not found
        PRIM_ERR_INDEX = -3,             // container index read error of another kind
        PRIM_ERR_BUFFER_SMALL = -4,      // the needed size is handed back
        PRIM_ERR_SFILE_OPEN = -5,
        PRIM_ERR_SFILE_DAMAGED = -6,
        PRIM_ERR_NO_ACCESS = -7,
        PRIM_ERR_MP_NOT_IN_LIST = -8,
        PRIM_ERR_MP_NOT_IN_SETTINGS = -9,
        PRIM_ERR_MP_OFFLINE = -10,
        PRIM_ERR_INACCESSIBLE = -11,
        PRIM_ERR_SFILE_MISSING = -13,
        PRIM_ERR_BEYOND_LAST_SFILE = -14,
        PRIM_ERR_INIT = -100,
    };
    // Flags of ReadChunkPrimaryData.
    enum : int { PRIM_READ_IDS_ONLY = 0x1, PRIM_READ_VALIDATE_SFILE = 0x400 };
    virtual int ReadChunkPrimaryData(int flags, bool testOpenFirst, unsigned int lastSfile, char* buffer,
                                     unsigned int bufferSize, unsigned long long& neededSize, unsigned int& sfile,
                                     std::list<ReadPrimary>& objects, unsigned long long& highestOffset,
                                     _SDDBMntPathInfo& stats, bool& endOfIndex);
    virtual int ReadPrimaryDataIds(std::list<unsigned long long>& ids, unsigned int maxCount, bool& endOfIndex,
                                   bool testOpenFirst);
    virtual int InitPrimaryFile(unsigned long long chunkId, int volumeId, int mountPathId, unsigned long backupDomainId,
                                _SDDBMntPathInfo* stats, int engineId);
    virtual int DeInitPrimaryFile();
    int GetDataVerfErrorForSFileIndexOpenFailure(int result, bool afterTestOpen);
    int CheckChunkFolderAccess(const std::string& chunkFolder);
    int InitializeDedupDBReconstructorLinkReader() override;
    int GetDedupDBReconstructorLinks(char* buffer, int size, int& used, int& count, bool& end) override;
    int DeInitializeDedupDBReconstructorLinkReader() override;

protected:
    // Releases the store media object and the reconstruction reader (destruction).
    void ReleasePrimaryReadState();
    SingleInstancer_FS* m_pPrimFileSIFS = nullptr;  // owned: walks the bound chunk's container index
    long m_lSfileIdxCursor = -1;                    // -1: the walk has not started
    SSfileContainerIndexEntry m_PrimFileIdxEntry;   // host order: the entry the walk stands on
    bool m_bPrimFileSfileOpened = false;            // the entry's SFile is open (or validated)
    int32_t m_iPrimFileWebSubType = 0;              // cloud storage subtype of the bound mount path
    bool m_bDDBReconReaderOpen = false;

protected:
    // The mount path of a primary; when it is unknown, sets the mover's error and the
    // job's pending reason from the media object's error and answers false.
    bool LookUpLinkMountPath(unsigned int mountPathId, SMountInfo& out);
    // Access parameters of the storage behind a mount path, for the container reader.
    CFSInitParams LinkFSInitParams(const SMountInfo& mp, bool forCloning);
    // The folder of a mount path that holds the store's volume folders.
    static std::string LinkStoreRoot(const std::string& mountPath);
    // The whole byte count the open link's object must yield (Size + 96 x TagHdrs + 192).
    uint64_t m_ullLinkBytesExpected = 0;

public:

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
    // ---- disaster-recovery reading (DataMoverSingleInstancerDiVeravi.cpp)
    // The least buffer DiVeraviReadChunk takes (given in physicalBytesToBeRead): one tag
    // header and the largest tag data a chunk's stream holds.
    static constexpr int kDiVeraviReadBufferSize = PIPE_LINE_TAG_HEADER_SIZE + PIPE_LINE_TAG_MAX_SIZE;
    // The record at the start of the file the walk has open; 0 or -1 with the error set.
    int DiVeraviReadDedupRecord(DiVeraviMetaData& meta);
    // The disaster-recovery reader hands out a chunk's whole stream: the tags of every
    // archive file of a multiplexed chunk, each under its own archive file.
    bool ReadsWholeChunk() const { return m_eUserApplicationType == DM_USER_APPLN_DR_TOOL; }
    // While an object is open in a whole-chunk read: the archive file of its link.
    int m_nWholeChunkLinkArchFileId = 0;
    // The copy readers and the index-free reader hand out the tags of every archive file
    // of a chunk that their host asked for (those the chunk map holds), each under its
    // own archive file; the tags of the others are passed over with their bytes counted
    // as read, so that the chunk's end is reached. Set for the length of their calls.
    bool m_bReadsAskedArchFiles = false;
    bool HandsOutEveryArchFile() const { return ReadsWholeChunk() || m_bReadsAskedArchFiles; }
    // The container reader's access to the volume folder that holds a link's object,
    // among the walked folder and the further ones given; false, with the error set
    // naming the volume, when none is that volume's.
    bool DiVeraviLinkFSInitParams(const CPrimaryRecord& primary, CFSInitParams& params);
    // After a link's object failed to open: the error text names where it was looked for.
    void DiVeraviNameLinkInError(const CPrimaryRecord& primary, const CFSInitParams& params);
    std::vector<std::string> m_vDiVeraviVolumeFolders;  // further volume folders, slashes only
    int m_nDiVeraviArchFileId = 0;  // the one archive file a whole-chunk read hands out; 0 all
    // A whole-chunk read's tag of archive file `afId` that the reader does not hand out.
    bool DiVeraviPassesOver(int afId) const {
        return ReadsWholeChunk() && m_nDiVeraviArchFileId != 0 && afId != m_nDiVeraviArchFileId;
    }

    // An operation of this class that this build does not carry: logs
    // "<function>: not available", sets the error and returns -1.
    int SINotAvailable(const char* function);

    // ---- tag loop helpers (DataMoverSingleInstancerRead.cpp)
    // Fails a read of damaged deduplicated data: error 1204 with `text`, the job's
    // pending reason for unreadable data (the mover's failed state); -1.
    int FailDamagedData(const char* text);
    // The returned header's fields the reader owns: archive file, chunk id, flags.
    void StampReturnedHeader(char* header, tag_header_t& host, int archFileId);
    // A tag of the stream's own (a plain tag or a link of the chunk metadata file, of
    // archive file `afId`) against the order its archive file's tags were read in the
    // chunk (TagFollowsInChunk); false, reported naming the chunk and the tag. A restore
    // counts the one archive file it reads; whole-chunk and copy reads count each
    // archive file on its own.
    bool OwnTagFollows(const tag_header_t& host, int afId, bool wholeChunk);
    // A link that a reader skips without opening it, judged by `isValid` (alternates
    // from the database when it refuses the link's own primary): 0 or -1.
    int JudgeSkippedLink(SILinkHdr* link, LPFN_IS_PRIMARY_VALID isValid, void* ctx);
    // The data of a tag of another archive file (a multiplexed chunk), read and dropped;
    // with `counted` the bytes the tag stands for count as read from the chunk.
    int SkipOtherArchFileTagData(const tag_header_t& host, int archFileId, bool counted = false);
    // After a failed read: the chunk of the open object marked bad (with `markBad`) and
    // the reader's state logged, the failure's error left as it was.
    void MarkBadAndLogPrimary(bool markBad = true);
    // Makes sure m_vReadBuf holds `count` bytes.
    char* ReadBuffer(uint32_t count);

    // ---- chunk open and seek helpers (DataMoverSingleInstancerSeek.cpp)
    // Remembers a seek's offset unless the job type keeps none.
    void RecordSeekOffset(long long offset);
    // Direct seeks: by the name of a legacy data file (1 positioned, 0 not found, -1
    // failed) and through the chunk metadata index (true when positioned).
    int DirectSeekByDataFileName(long long offset, CDMArchFileInfo& record);
    bool DirectSeekByIndex(long long offset, CDMArchFileInfo& record);
    void TakeDirectSeekPosition(long long offset, unsigned long long metaOffset, CDMArchFileInfo& record);
    // Reads forward to the offset: 0 when the scan ended, -1 when the seek fails at once.
    int ScanTo(long long offset, bool logical, int archFileId);
    int ScanLink(const _PIPE_LINE_TAG_HEADER& host, long long offset, bool logical, CDMArchFileInfo& record);
    // readless: serves an answer taken from the questions in the tag loop. 1: `header`
    // (and `host`) is the tag to return (a held object), 0: the object was opened and
    // the loop reads its tags, -1: failed.
    int ServeLinkCheckAnswer(CAsyncLinkCheckMsg* msg, char* header, tag_header_t& host);
    // readless: the data of the answer's tag being served, by the tag's type.
    int ReadAnswerData(char* buffer, int count);
    // readless through the signature query: the end tag of an object read because the
    // destination lacked it becomes a signature tag (into `header`); 0 or -1.
    int EndObjectWithSignatureTag(char* endData, char* header, tag_header_t& host);
    // readless through the signature query: the flag rules of a returned tag; 0 or -1.
    int ApplySignatureQueryTagRules(char* header, tag_header_t& host, int archFileId);
    // readless: a link check that failed or was not answered in time fails the read
    // with a clear error (and the job's pending reason); -1.
    int FailLinkCheck(int code, uint64_t primaryId);
    // The link-check ring and the look-ahead reader of a chunk open. The ring is made
    // and connected once per mover (DataMoverSingleInstancerReadless.cpp).
    int InitLinkCheckQueue();
    int InitLookAheadReader();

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
    int NoteArchiveFileOfChunk(int afId);
    // The number of a tag of the container layout held as a restore will hold it, once
    // the chunk it goes into is settled (see WrittenTagFollows); false when refused.
    bool HoldWrittenTagNumber(uint32_t type, bool dedupable, int afId, uint64_t seqNo, bool answerOnlySetsThreshold);
    // A source's answer (0x142 pair) that carries only a commit threshold: nothing of it
    // is stored.
    static bool ClientAnswerOnlySetsThreshold(const char* pair, uint32_t dataSize);
    // The number of the source's answer being handled: its object's link carries it.
    uint64_t m_ullClientSignatureSeqNo = 0;

    // ---- 1. write path, container layout
    SingleInstancer_FS* m_pSIFS = nullptr;       // the media object (the base owns it)
    bool m_bIsSIData = false;                    // last tags were dedup data awaiting their signature
    // The numbers of that dedup data's tags: a signature makes them an object's, which a
    // restore does not count; a plain tag after them makes them plain, which it does.
    std::vector<uint64_t> m_unsignedDedupSeqNos;
    SDataBlock* m_pCurBlk = nullptr;             // block being filled (always vBlocks[iTail])
    SDataBlockQ m_BlkQ;
    int32_t m_BytesInMetadataBuf = 0;            // metadata bytes the ring still holds back
    uint64_t m_ullCurTagAFileOffset = 0;         // archive-file offset of the current tag
    uint64_t m_ullLastFileHdrAFileOffset = static_cast<uint64_t>(-1);  // of the last file header
    uint64_t m_ullDedupLogicalBytes = 0;         // buffer sizes gathered into the dedup block
    uint32_t m_uObjectCounter = 0;               // objects of the chunk
    int32_t m_iCurArchFileId = 0;                // archive file being written
    // The one archive file whose tags the chunk holds, for its metadata index (keyed by
    // archive-file offsets alone); 0 none yet, -1 more than one (the index is dropped).
    int32_t m_iChunkIndexAfId = 0;
    // Physical bytes accounted in the chunk since it began or since the commit they
    // forced: past 0xFFFFFFFF the next completed object commits what the chunk holds.
    uint64_t m_ullChunkPhysicalBytes = 0;
    bool ChunkBytesBoundCommit() const { return m_ullChunkPhysicalBytes > 0xFFFFFFFFull; }

    // ---- 2. write path, legacy layout; read state
    int32_t m_eSIMode = 0;                       // legacy write path: where the object stands
    uint64_t m_ullObjMetaOffset = 0;             // metadata offset at the current object's start
    uint64_t m_ullMetaBytesWritten = 0;          // bytes written to the metadata file
    SSIWriteCache m_MetaCache;                   // legacy metadata write cache
    SSIWriteCache m_DataFileCache;               // legacy data-file write cache

    // ---- 3. deduplication database
    uint32_t m_uCurEngineId = 0;
    CAsyncMsgQueue<CQueryAndInsertAsyncMsg> m_InsertQ;
    std::list<SAddRefCtx> m_AddRefQ;
    std::vector<uint64_t> m_CommitPriIds;
    std::vector<SIDBCommitPrimaryData> m_CommitPrimaryList;
    // Containers of held primaries checked by this mover: (mount path, volume, chunk,
    // container) -> HeldContainerState, the container's length when it was judged (0
    // unknown: its objects' framing is then read), and whether each of its objects is
    // proven before it is linked to (SHeldContainer).
    std::set<uint64_t> m_ProvenHeldObjects;      // held primaries proven by this mover
    std::set<uint32_t> m_ContainersToRecord;     // containers written since the last record
    std::map<std::tuple<uint32_t, uint32_t, uint64_t, unsigned int>, SHeldContainer> m_HeldContainers;
    std::unique_ptr<CSIFile> m_pHeldReader;  // reads the framing of held objects
    // Objects checked against their links: the digest of each store met (engine id ->
    // state), the checking threads, and the open object's data as read.
    struct SStoreDigest {
        int state = -1;  // as StoreDigestFor
        const EVP_MD* md = nullptr;
        std::string name, why;
    };
    std::map<uint32_t, SStoreDigest> m_StoreDigests;
    std::string m_sGivenStoreDigest;     // DiVeraviSetStoreDigest's; "" none given
    std::unique_ptr<CSIObjectCheckPool> m_pObjectChecks;
    std::unique_ptr<SIObjectCheckJob> m_pObjectCapture;
    CPrimaryRecord m_ObjectCapturePrimary;
    bool m_bObjectCapture = false;       // the open object's data is being gathered
    bool m_bObjectCaptureWhole = false;  // ... in one pass from its start
    // The open object proven and held whole (its bytes as its container holds them); the
    // tag loop reads it from here.
    CObjectBytes m_vProvenObject;
    CPrimaryRecord m_ProvenPrimary;  // the copy it was read from
    size_t m_nProvenObjectPos = 0;
    bool m_bObjectInMemory = false;
    // ... or, past the bytes held whole, its current piece (see ProveObjectInPieces).
    bool m_bObjectInPieces = false;
    std::unique_ptr<CSIFile> m_pObjectPieceReader;
    uint64_t m_ullObjectPieceToken = 0;
    std::vector<std::string> m_vObjectPieceDigests;
    uint64_t m_ullObjectPiecesLoaded = 0;  // bytes of the object taken into pieces so far
    std::unique_ptr<CSIObjectPrefetcher> m_pPrefetcher;
    std::map<std::pair<uint32_t, uint32_t>, CSIObjectPrefetcher::SPlace> m_ObjectPlaces;
    // Runs of the prefetcher in this chunk that gave the mover nothing: past a few, the
    // chunk is read without it.
    uint32_t m_nFruitlessPrefetchRuns = 0;
    uint64_t m_nPrefetchTakenAtStart = 0;
    // Restore: a tag of the object being read through a link carried a CRC.
    bool m_bLinkedObjectHasCrcs = false;
    std::vector<SIDBCommitAndUpdateRecordsRequestParam> m_CommitRecs;
    SSfileContainerIndexEntry m_SfileIdxEntry;
    std::unique_ptr<CSIDBClientApi> m_pUnusedSidbApi;  // stays empty; the base's client is in use
    uint64_t m_uLastSubmitSeqNo = 0;
    uint64_t m_uNextCompleteSeqNo = 1;
    int32_t m_iCurSFileNo = -1;                  // container for the next object; -1 none
    uint64_t m_uCurSFileOffset = 0;
    uint32_t m_uSigsSinceCommit = 0;
    bool m_bSrcUsesCacheDB = false;
    int32_t m_iWebDeviceType = 0;                // device type of web storage media (cloud)
    // block ring: the failure that stopped the ring (0 none), answered by every later
    // ring operation so that nothing behind a failed block reaches the files.
    int32_t m_iRingError = 0;

    // ---- 4. restore path
    // reader state (DMReadFrom values) and its value at the last successful data read,
    // which a logical seek restores
    int32_t m_nReaderState = eReadFromMetaData;
    int32_t m_nPrevReaderState = eReadFromMetaData;
    std::string m_strDataFile;                   // data file a reference header opened or closed
    int32_t m_nLinkBytesRead = 0;                // bytes of the open object read so far
    int32_t m_nLinkBytesExpected = 0;            // low 32 bits of Size + 96 x TagHdrs + 192
    // legacy metadata read window: one volume block, its valid bytes (-1: refill from
    // empty) and the bytes already handed out
    std::vector<char> m_vMetaReadBlock;
    int32_t m_nMetaReadValid = -1;
    int32_t m_nMetaReadIndex = 0;
    std::unique_ptr<CSIFile> m_pPrimaryFile;     // container reader; outlives its object
    bool m_bUsingPrimaryFile = false;            // reads go to m_pPrimaryFile
    CPrimaryRecord m_CurPrimary;                 // host order: the primary being opened or open
    bool m_bLinksSeen = false;                   // a link was opened since the chunk was opened
    bool m_bProcessingLink = false;              // between a link and its object's end tag
    LookAheadLink* m_pCurLookAheadLink = nullptr;
    bool m_bSeekInsideLink = false;              // a seek ended inside an object; the next link clears it
    bool m_bObjectOpenedInChunk = false;         // an object was opened since the chunk was opened
    tag_header_t m_LastTagheaderHBO = {};        // host order: the last header returned
    // readless only: a header held back until the pending link checks are answered
    char m_HeldBackTag[PIPE_LINE_TAG_HEADER_SIZE] = {};
    bool m_bHeldBackTagValid = false;
    uint64_t m_ullMetaDataOffset = 0;            // position in the chunk metadata file (legacy reader)
    std::vector<char> m_vReadBuf;                // data of control tags and links; skipped tags' data
    uint64_t m_ullReadlessLinks = 0;             // links answered by readless checking
    uint64_t m_ullReadlessBytesSaved = 0;        // bytes those answers saved
    int64_t m_llLastSeekOffset = -1;             // offset of the last successful seek
    bool m_bReadlessOffForChunk = false;
    // Readless through the signature query was switched off at a chunk's end that cut a
    // signature data block; the index-free reader switches it on again at the first tag
    // that is not dedup-able data.
    bool m_bNewReadlessSuspended = false;
    uint64_t m_ullReadlessLinkSize = 0;
    bool m_bHighLatency = false;             // signature query: a synthetic first tag leads
    bool m_bFirstSyntheticTagDone = false;
    CAsyncMsgQueue<CAsyncLinkCheckMsg>* m_pLinkCheckQ = nullptr;  // owned
    bool m_bLinkCheckFlush = false;              // every pending answer is wanted now
    CAsyncLinkCheckMsg* m_pCurLinkCheckMsg = nullptr;  // the answer being served
    bool m_bUseLookAhead = true;
    uint32_t m_nSlotOffset = 0;                  // read position in the current I/O slot's buffer
    uint64_t m_uLookAheadLinkSlots = 16;
    size_t m_uCurSlotIdx = 0;                    // which of the held block's slots is consumed
    IoSlot* m_pCurIoSlot = nullptr;              // that slot; null when none
    std::unique_ptr<CLookAheadLinkReader> m_pLookAheadReader;  // made at the first chunk open with the switch on
    uint32_t m_nLookAheadOutOfSyncCount = 0;     // primary-id mismatches met so far
    bool m_bLookAheadForTest = false;            // SetLookAheadForTest: the switch re-applied after media creation
    CLinkReader* m_pDDBReconLinkReader = nullptr;
    std::unique_ptr<CFSInterface> m_pFSInterface;
    bool m_bSIDirectSeek = true;                 // restore seeks straight to an object by its name
    time_t m_tConstructed = 0;
    uint32_t m_uHLCommitThreshold = 4096;        // commit threshold of high-latency mode

    // ---- new readless (DataMoverSingleInstancerNewReadless.cpp)
    bool m_bUseCacheDB = false;                  // cache-DB switch handed to the signature query
    uint32_t m_uCacheDBSize = 0;
    CSignatureQuery* m_pSignatureQuery = nullptr;  // owned once made
    bool m_bSigQueryReady = false;               // its initialisation succeeded
    uint32_t m_uPendingSigQueries = 0;           // sent and not yet answered
    uint32_t m_uNextSigQueryId = 0;
    bool m_bSigQueryFlush = false;               // every outstanding answer is wanted now
    TlCriticalSection m_csSigQuery;              // submission against collection
    // The query's making and deletion against a quit from another thread, which must not
    // wait behind a collection that waits for answers under m_csSigQuery.
    TlCriticalSection m_csSigQueryObject;
    std::list<_SignatureRespParam> m_lstSigResponses;  // collected, not yet served; oldest first
    std::list<_QueryMessageProp> m_lstQueryProps;      // sent, answer not served; sending order
    CAsyncLinkCheckMsg m_SigRespMsg;             // through which an answer is served

    // ---- 5. settings kept for the other groups
    uint64_t m_uSIDBCommitThreshold = 1;         // 0: commit only at chunk close
    bool m_bMarkInaccessibleDataBad = false;     // "SIDBMarkInaccessibleDataBad": 0 marks nothing bad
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
    // A failure of the write path whose cause the media object holds: `text` (naming
    // what failed and why) becomes the mover's error text, the media's error number its
    // error code; -1.
    int FailWithMediaCause(const char* text);
    int FlushStoreFailed(const char* what);
    bool CloseChunkForWrite();
    bool CloseChunkForRead();
    int32_t m_iLastReadCloseArchFileId = 0;      // archive file of the last read-mode close
    time_t m_tLastCounterReport = 0;             // 0: not yet (the construction time counts)

    // ---- 6. counters
    CCounters m_Counters;
    CPtr<CCounterGroup> m_pCtrGroup;
    std::vector<CPtr<CAvgRateCounter>> m_vCtrs;

    // legacy layout (DataMoverSingleInstancerLegacy.cpp): the per-tag step of a store
    // not in dedup-device mode. Each object's data goes into a data file of its own; the
    // metadata file keeps the tag headers, reference headers around each object and an
    // offset tag before each file header.
    int WriteATagHdrDataPairLegacy(int archFileId, const char* pair, const _PIPE_LINE_TAG_HEADER& host,
                                   bool& chunkClosed, bool& firstTagOfChunk);
    // Writes the end reference header, closes the object's data file and, when `pair` is
    // a data tag, writes that pair into the metadata file. 0 or -1.
    int writeReferenceHDREnd(int archFileId, int dataSize, _PIPE_LINE_TAG_HEADER* hostHdr, const char* pair,
                             int& cacheResult);
    // The next single-instance mode from the current one and a pair's dedup-able bit.
    static int NextLegacySIMode(int mode, bool dedupable);
    int StartLegacyObject(int archFileId, int& cacheResult);
    // A reference header of `type` naming the current data file: the tag this writer
    // stores is its first 288 bytes (version 0, no records).
    int BuildReferenceHdr(uint32_t type, SingleInstanceReferenceHdrEx& hdr, int archFileId);
    int WriteLegacyMeta(const char* bytes, int count, int& cacheResult, int archFileId, bool hdrInfo);
    int LegacyMediaFailed();
    int LegacyNoMediaObject();
    bool CloseLegacyChunkForWrite();
    bool m_bLegacyObjectOpen = false;            // an object's data file is open, its end not written

    // ---- 7. locks: the mover's own, and the chunk metadata index lookup shared with the
    //      restore's read-ahead
    TlCriticalSection m_csSI;
    TlCriticalSection m_csMetaIdxLookup;

    // ==== auxiliary-copy and index-free readers, corrupted-chunk substitution
    //      (DataMoverSingleInstancerAuxCopy.cpp, DataMoverSingleInstancerCorrupt.cpp)
public:
    int ReadForAuxCopy(char* buffer, DMReadParams& params, bool& end, bool flag) override;
    int ReadForAuxCopy(char* buffer, int bufferSize, _PIPE_LINE_TAG_HEADER& savedTag, DMReadParams& params,
                       bool& end, bool verify, DmLinkCallback callback, void* context) override;
    int ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& end,
                                     unsigned long long& tagOffset) override;
    // Writer side: where the single archive file of the chunk being written starts, as
    // the archive manager has it; 0 when not an auxiliary-copy writer, -1 on failure.
    virtual long long getPhysicalStartOffsetforCurrChunkForAuxCopy();
    void resetErrorOccuredFlag() override;
    void SetQuitFlag() override;
    bool IsChunkCorrupted() override;
    // Sets up the substitution of the unreadable rest of the current file by zero data;
    // `headerNotAccounted` false: the failed tag's header had been handed out. 1 set up.
    int InitAuxCopyCorruptedChunkInfo(bool headerNotAccounted) override;
    long long GetOrigChunkId() override;
    int ProcessCorruptedBytes(char* buffer, DMReadParams& params, bool& end, unsigned long long& offset) override;
    bool OnEndOfProcessCorruptedBytes();

protected:
    // The tag loop for the copy readers: an object's signature comes in its end tag's
    // place (see DataMoverSingleInstancerAuxCopy.cpp).
    int ReadTagHeaderForAuxCopy(char* header, tag_header_t& host, bool query, LPFN_IS_PRIMARY_VALID isValid,
                                void* ctx);
    int ReadTagDataForAuxCopy(char* buffer, int count, int archFileId);
    bool AuxCopyChunkEnded();
    bool AuxCopyObjectOpen() const;
    bool NewReadlessSignatureAhead() const;
    void ResetAuxCopyReader();
    bool KeepForAuxCopy(const CDMArchFileInfo& af, bool signature) const;
    // The bytes of the source chunk and archive file a handed-out tag (host-order header,
    // network-order data of `n` bytes) stands for; false for an impossible answer.
    bool AuxCopyTagStandsFor(const tag_header_t& host, const char* data, int n, int64_t& physical,
                             int64_t& logical);
    // An object is open whose bytes have not all been read.
    bool IsObjectShort() const;
    // A copy or index-free reader found the end of the chunk's metadata before the
    // chunk's recorded size was read: error 1204 with a text that says how much, -1.
    int FailChunkEndedEarly(const char* reader);
    // What the data of the last header returned by the index-free reader stands for in
    // the archive file (`advance`), its chunk read size accounted; false for a record
    // that cannot be what its type says.
    bool IndexFreeDataAdvance(uint32_t type, const char* data, int n, int64_t& advance);

    static constexpr int kNoAuxHeldTag = -100;
    int m_nAuxHeldResult = kNoAuxHeldTag;        // tag-loop result held behind a signature
    char m_AuxHeldTag[PIPE_LINE_TAG_HEADER_SIZE] = {};
    tag_header_t m_AuxHeldHost = {};
    bool m_bAuxSignatureOut = false;             // the last header handed out is a signature built here
    char m_AuxSignature[sizeof(SPlSignatureBuffer)] = {};  // its data, network order
    uint64_t m_ullAuxTotalPhysBytesRead = 0;
    int64_t m_llAuxObjectStart = 0;              // archive-file offset of the open object's first tag
    int64_t m_llAuxSignatureObjectStart = 0;     // the same for the signature handed out
    std::unique_ptr<AuxCopyCorruptedChunkInfo> m_pCorruptedChunkInfo;
    bool m_bProcessingCorruptedBytes = false;    // reads are served from the region

    // ==== look-ahead consumer: the mover's side of the hand-over
    //      (DataMoverSingleInstancerLookAhead.cpp)
public:
    // A read that the look-ahead reader cannot be brought in step with: it keeps handing
    // over another link than the one the restore is at.
    enum : int { SI_ERR_LOOK_AHEAD_OUT_OF_STEP = 30103 };
    // Restarts of the reader at the mover's own position within one hand-over before the
    // read fails with that error (each restart follows a mismatch that the links the
    // reader had prepared did not cure).
    static constexpr uint32_t kMaxLookAheadRestarts = 2;

protected:
    // The held link back to the reader (none held: nothing), its slot forgotten.
    void ReleaseCurLookAheadLink();
    // The held link back and the reader stopped with `reason`; the reader's answer.
    int StopLookAheadReader(int reason);
    // At a chunk close for reading: the reader stopped, the mismatches and its counters
    // logged.
    // The read-mode chunk close's stop of the reader (false: it would not stop).
    bool StopLookAheadAtChunkClose();
    // The out-of-sync count and the reader's counters, at a throttled chunk close.
    void ReportLookAheadCounters();
    // Primary id (host order) of a link the reader handed over.
    uint64_t LookAheadLinkId(const LookAheadLink* link) const;
    // Chunk of the held link's block, 0 without one; with the mount path and volume.
    unsigned long long LookAheadChunkId() const;
    bool LookAheadLinkChunk(uint32_t& mountPathId, uint32_t& volumeId, unsigned long long& chunkId) const;
    void LogLookAheadLinkDetails();
    // readless: the held link is one the destination holds; it goes out as its answer.
    bool IsLookAheadLinkHeldAtDestination() const;
    int ServeLookAheadAnswer(char* header, tag_header_t& host);
    // True when the answer on the link just synced stays current for the object's end.
    bool KeepLookAheadAnswerForObject();

    // Steps of SyncWithReadAheadThread.
    int StartLookAheadAtLink(const char* header);
    LookAheadLink* TakeLookAheadLink();
    int FailLookAheadLink();
    int FailLookAheadOutOfStep(uint64_t wanted, uint64_t got);
    // A run this hand-over started gave no link: the mover's error from the run's end.
    int FailLookAheadNoLink();
    int PrepareLookAheadBlock();
    int WaitForCurIoSlot();
    void LookAheadChunkBadDecision(int mmError, const std::string& path, bool withLine);
    CAvgRateCounter* LookAheadCounter(int index);

    uint32_t m_nLookAheadRestarts = 0;           // reader restarts after a mismatch found no match
    CAsyncLinkCheckMsg m_LookAheadAnswer;        // readless: the synced link's answer, kept past its release
};
