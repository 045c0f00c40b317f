#pragma once
// Container block cache of the look-ahead restore reader.
//
// The look-ahead link reader hands every link it reads ahead to CSfileMultiBlkRdr, which
// answers with the block (SSfileBlock) that stands for the linked object's bytes in its
// container file (SFILE_CONTAINER_<n> of the chunk folder). The reader keeps the open
// containers (SFileInfoCached) with the blocks asked of them and the I/O slots that hold
// or will hold their bytes, so a link to an object already asked for costs no read and a
// link into an open container costs no open. A container whose blocks are all released
// moves to the delayed-close list and is closed a few batches later unless a link names
// it again; blocks nobody holds are purged beyond a limit.
//
// Once per batch the new blocks of every container (SFileInfo, one per container of the
// batch) are translated through the container's compaction map, merged into runs and read
// in slot-sized pieces from the container's read manager (SfileMultiBlkRdrRuns.cpp).
//
// Threads: everything runs on the read-ahead thread, except ReleaseBlock (the consumer's
// thread, when it is done with a link) and GetState (any thread). m_csLock guards both
// lists, every entry's block list and the reference counts of entries and blocks; it is
// never held while a container is opened or repaired. The run code works without it on
// blocks that are new in the batch (their links have not reached the consumer yet).
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/ExpMovingAverage.h"
#include "MediaFileSystem/SFileCompactionMap.h"
#include "MediaFileSystem/SIFile.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/fs/FSInitParams.h"
#include "platform/perf/Counters.h"

#include <boost/icl/interval_set.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct _TlLogDef;
struct SILinkHdr;
struct SMountInfo;
class CFileInterface;
class CSimulatedIoOvlMgr;
class CSimulatedIoNonOvlMgr;
class DataMoverSingleInstancer;
struct SSfileBlock;
struct SFileInfoCached;

// Lines of the look-ahead readers are written only while this is above 0 (some need it
// above 1, 2 or 3). 1 at load. Every look-ahead reader's Initialize sets it while the
// threads of other readers may be reading it.
extern std::atomic<int> g_nLookAheadDebugLvl;

// Error kinds a cached container carries (SFileInfoCached::m_iError). The consumer takes a
// non-zero kind or error number as a failed read of every link into the container.
enum ELookAheadSfileError : int {
    LOOK_AHEAD_ERROR_NONE = 0,
    LOOK_AHEAD_ERROR_OPENING_SFILE = 4,          // open (inline or asynchronous) or repair failed
    LOOK_AHEAD_ERROR_GETTING_MP_INFO = 7,        // mount path settings or file-system parameters unavailable
    LOOK_AHEAD_ERROR_GETTING_IO_MGR = 8,         // no read manager
    LOOK_AHEAD_ERROR_SFILE_NOT_FOUND = 11,       // the container file is missing
    LOOK_AHEAD_ERROR_GETTING_CMPCT_MAP = 16,     // the compaction map was not read
    LOOK_AHEAD_ERROR_INVALID_SFILE_OFFSET = 17,  // a block has no place in the compacted container
};

// Media-manager error numbers the cache reports with those kinds.
enum : int {
    LOOK_AHEAD_MMERR_NO_IO_MGR = 124,            // with kind 8
    LOOK_AHEAD_MMERR_INVALID_SFILE_OFFSET = 986, // with kind 17
    LOOK_AHEAD_MMERR_SFILE_NOT_FOUND = 1005,     // with kind 11
    LOOK_AHEAD_MMERR_CMPCT_MAP_TOO_LARGE = 1210, // the map needs more bytes than were read
};

// Bits of CSfileMultiBlkRdr::m_State, each set while the reader does that.
enum : int {
    SFILE_RDR_STATE_WAIT_CMPCT_MAP = 1,  // waiting for a compaction-map read
    SFILE_RDR_STATE_OPEN_ASYNC = 2,      // opening a container for asynchronous reading
    SFILE_RDR_STATE_RECOVER = 4,         // repairing a container left by an interrupted compaction
    SFILE_RDR_STATE_OPEN_INLINE = 8,     // opening a container for inline reading
};

// The read managers' own type numbers (CAsyncIoManager2::GetIoMgrType).
enum EIoMgrType : int {
    IOMGR_ASYNC = 1,             // "Async"
    IOMGR_SIMULATED_OVL = 2,     // "Simulated Ovl Async"
    IOMGR_SIMULATED_NONOVL = 3,  // "Simulated NonOvl Async"
};

// Compaction-map state of a cached container (SFileInfoCached::m_iCmpctMapState).
enum : int {
    SFILE_CMPCT_MAP_NONE = 0,       // not asked for
    SFILE_CMPCT_MAP_SUBMITTED = 1,  // the read of the container's head is in m_pCmpctMapSlot
    SFILE_CMPCT_MAP_LOADED = 2,     // m_CmpctMap holds the map
    SFILE_CMPCT_MAP_FAILED = 3,     // read or parse failed (kind 16)
};

// Bytes of the container header that no object can start in.
constexpr unsigned long long SFILE_CONTAINER_HEADER_SIZE = 128;

// One object of a container as a unit of caching and reading. Owned by its entry's block
// list.
struct SSfileBlock {
    SSfileBlock(SFileInfoCached* pSFileInfo, _TlLogDef* pLog);
    // Frees only the slot vector; whoever deletes the block gives its slots back first.
    ~SSfileBlock();
    SSfileBlock(const SSfileBlock&) = delete;
    SSfileBlock& operator=(const SSfileBlock&) = delete;

    // Reference count of the links holding the block (under the reader's lock).
    int AddRefBlk() { return ++m_nRefCount; }
    int ReleaseRefBlk() { return --m_nRefCount; }

    // What the consumer reads of a block it holds.
    unsigned long long GetChunkId() const;
    bool UseAIO() const;
    CSIFile* GetSIFile() const;
    SFileInfoCached* GetSFileInfo() const { return m_pSFileInfo; }

    unsigned long long m_ullPrimaryId;       // Id of the link
    unsigned long long m_ullLogicalOffset;   // offset of the object as written in the container
    unsigned long long m_ullPhysicalOffset;  // offset in the file as it now is (after compaction)
    int m_iDataSize;                         // Size of the link
    int m_iSizeWithHdrs;                     // bytes the object occupies: Size + 96 x TagHdrs + 192
    std::vector<IoSlot*> m_vSlots;           // slots overlapping the block, ascending; one slot reference each
    int m_nRefCount;                         // links holding the block
    SFileInfoCached* m_pSFileInfo;           // the owning entry
    _TlLogDef* m_pLog;

    // ---- runs group (SfileMultiBlkRdrRuns.cpp)
    // A block whose object has no place in the compacted container carries that failure
    // itself (kind 17, error number 986): only the links to that object fail, the
    // container's other objects are read. The consumer reads it beside the entry's error.
    int m_iBlkError = 0;
    int m_iBlkMMError = 0;
};

// One open container. Created by the reader and owned by exactly one of its two lists.
struct SFileInfoCached {
    explicit SFileInfoCached(_TlLogDef* pLog);
    // Destroys the members; the blocks are freed by CSfileMultiBlkRdr::FreeSFileInfo.
    ~SFileInfoCached();
    SFileInfoCached(const SFileInfoCached&) = delete;
    SFileInfoCached& operator=(const SFileInfoCached&) = delete;

    // Under the reader's lock: the block of the link's object, cached already (found true,
    // one more reference) or made (one reference), kept in logical-offset order.
    SSfileBlock* AddRequiredBlockInCache(SILinkHdr* pLink, bool& bFound);
    // Under the reader's lock: frees every unreferenced block with its slot references;
    // the number of blocks freed.
    int PurgeUnusedBlocks();
    int AddRefInfo() { return ++m_nRefInfo; }
    int ReleaseRefInfo() { return --m_nRefInfo; }
    int GetRefInfo() const { return m_nRefInfo; }
    int ResetRefInfo() {
        const int prev = m_nRefInfo;
        m_nRefInfo = 0;
        return prev;
    }
    // True when the container failed (open, map, submission) and must not be read.
    bool HasError() const { return m_iError != 0 || m_iMMError != 0; }

    uint32_t m_uMountPathId;
    uint32_t m_uVolumeId;
    unsigned long long m_ullChunkId;
    int m_iSfileNum;                         // container number; -1 before it is set
    std::string m_sSfilePath;                // full path of the container file
    int m_fd;                                // native descriptor; INVALID_AIO_FD when none
    CFileInterface* m_pFileIfc;              // file object of an asynchronous open; null when none
    CAsyncIoManager2* m_pIoMgr;              // read manager; null for inline reading
    CSIFile m_SIFile;                        // container reader for inline reading
    CFSInitParams m_FSInitParams;            // how to reach the mount path
    int m_iCmpctMapState;                    // SFILE_CMPCT_MAP_*
    CSFileCompactionMap m_CmpctMap;
    IoSlot* m_pCmpctMapSlot;                 // slot of the compaction-map read; null when none
    bool m_bUseAIO;                          // true: read through m_pIoMgr; false: through m_SIFile
    bool m_bGlusterPath;                     // on a scale-out path (gluster or Sorrel)
    uint32_t m_uDelayedCloseCount;           // batch boundaries passed in the delayed-close list
    int m_iError;                            // ELookAheadSfileError; 0 none
    int m_iMMError;                          // media-manager error number of that failure; 0 none
    int m_iIgnoreLogCount;                   // "Ignoring read" lines written (at most 2)
    std::list<SSfileBlock*> m_lstCachedBlks; // owned; ascending logical offset, no duplicates
    int m_nRefInfo;                          // cached blocks whose reference count is above 0
    _TlLogDef* m_pLog;

    // ---- kept by the cache for the expiry of failed entries
    // A failed entry (open, map or submission) is no longer found by lookups from the
    // batch boundary after its failure on, so a later batch tries the container afresh
    // instead of failing it for as long as the entry stays cached; the entry itself is
    // freed once its links are released.
    bool m_bExpired;

private:
    void _Init();
};

// Merged byte runs of one container: closed intervals that join when they overlap or
// touch.
typedef boost::icl::interval_set<unsigned long long, std::less,
                                 boost::icl::closed_interval<unsigned long long, std::less>>
    SfileRunSet;

// One container's share of one batch. Owns nothing.
struct SFileInfo {
    SFileInfo();
    ~SFileInfo();
    SFileInfo(SFileInfo&& other) noexcept;
    SFileInfo& operator=(SFileInfo&& other) noexcept;
    SFileInfo(const SFileInfo&) = delete;
    SFileInfo& operator=(const SFileInfo&) = delete;

    // ---- runs group (SfileMultiBlkRdrRuns.cpp)
    // Adds a block new to the cache to the batch list, in logical-offset order.
    void AddRequiredBlock(SSfileBlock* pBlk);
    // m_itCurrBlk = the first block.
    void ResetBlockPos();
    // Gives the slot to every block it overlaps from the current block on; how many.
    int AssignSlotToBlock(IoSlot* pSlot);

    SFileInfoCached* m_pCachedInfo;
    std::list<SSfileBlock*> m_lstBlks;                 // new blocks of the batch; not owned
    std::list<SSfileBlock*>::iterator m_itCurrBlk;     // first block not yet covered by slots
    SfileRunSet m_setRuns;
};

// The blocks of one batch: chunk id -> container number -> that container's share.
typedef std::map<unsigned long long, std::map<int, SFileInfo>> SfileBatchMap;

class CSfileMultiBlkRdr {
public:
    CSfileMultiBlkRdr();
    // Destroys the members only; DeInit closes and frees the entries.
    ~CSfileMultiBlkRdr();
    CSfileMultiBlkRdr(const CSfileMultiBlkRdr&) = delete;
    CSfileMultiBlkRdr& operator=(const CSfileMultiBlkRdr&) = delete;

    // Keeps the log and the mover, reads the settings. 0; -1 when the compaction-map read
    // size exceeds the slot size.
    int Init(_TlLogDef* pLog, DataMoverSingleInstancer* pDataMover);
    // Closes and frees every entry, takes the managers down. Always 0. The caller releases
    // every link first; blocks still referenced are freed all the same (logged).
    int DeInit();
    int GetState() const { return m_State.load(); }

    void LogCounters();
    void ResetCounters() {}
    void PrintMountPathBlocksInfo(bool bForce);
    void PrintMountPathBlocksInfo(const std::map<uint32_t, unsigned long long>& mpBlocks, bool bForce);
    // Adds one run of `blocks` blocks of an entry to the run counters.
    void CountRun(const SFileInfoCached* pInfo, unsigned long long blocks, unsigned long long runStart, int runLength);
    // Adds one to a counter of m_csCounters (a hit or an open).
    void CountOne(unsigned int& counter);
    void CountOne(unsigned long long& counter);

    // The entry and block of a link's object (the link in host byte order). 0, or -1 when
    // a new entry failed to open (entry and block given back all the same, the entry
    // carrying the failure).
    int GetSfileHandleInfo(SILinkHdr* pLink, SFileInfoCached*& pInfo, SSfileBlock*& pBlk, bool& bFound);
    // A further link into an entry the batch already holds.
    SSfileBlock* AddBlockInCache(SFileInfoCached* pInfo, SILinkHdr* pLink, bool& bFound);
    // Drops one link's reference (consumer's thread).
    void ReleaseBlock(SSfileBlock* pBlk);
    // Once per batch boundary: ages the delayed-close list, closes what reached the
    // limit, drops failed entries. Always 0.
    int ProcessDelayedCloseQueue();
    // Closes and frees one entry with its blocks; the caller took it out of its list.
    void FreeSFileInfo(SFileInfoCached* pInfo, bool bCheckRefs, bool bCancel);
    // Opens the container for its asynchronous manager with retries and one repair. 0 or
    // the error kind (4 or 11), also left in the entry.
    int OpenForAsyncReadWithRecovery(SFileInfoCached* pInfo, bool bNative);
    // File-system parameters of a mount path. 0 or -1.
    int GetSFileFSInitParams(const std::string& sfilePath, const SMountInfo& mountInfo, CFSInitParams& params);

    bool IsForcedInlineRead(int fsType) const;
    bool IsForcedSimulatedOvlRead(int fsType) const;
    bool IsForcedSimulatedNonOvlRead(int fsType) const;
    // Whether the containers of the parameters' mount path need their compaction map.
    bool ShouldReadCompactionMap(const CFSInitParams& params);

    CAsyncIoManager2* GetIoMgr(EIoMgrType type) { return InitializeIoMgr(type); }
    CAsyncIoManager2* InitializeIoMgr(EIoMgrType type);
    void DeInitializeIoMgr();
    void AdjustLimitsOnce(bool bScaleOut);

    // ---- runs group (SfileMultiBlkRdrRuns.cpp)
    int StartReadCompactionMap(SFileInfo& info);
    int PopulateSfileRunInfo(SfileBatchMap& batch);
    int ReadAheadAllChunkRuns(SfileBatchMap& batch);
    int ReadAheadSfileRuns(SFileInfo& info);
    int AssignSlotsToSfileRun(SFileInfo& info, unsigned long long runStart, int runLength,
                              std::vector<IoSlot*>& slots);
    int ReadAheadRunsOverlapped(std::vector<IoSlot*>& slots, SFileInfo& info);
    int ReadAheadRunsNonOverlapped(std::vector<IoSlot*>& slots, SFileInfo& info);
    int GetCompactionMap(SFileInfo& info);
    int UpdateCompactMapReadSize(int bytesNeeded);
    // The chunk metadata file the mover restores from, for messages; empty without one.
    std::string RestoreMetaDataFileName() const;

    // ---- read-only views for the owner and for tests
    int GetSlotSize() const { return m_iSlotSize; }
    int GetDelayedCloseCount() const { return m_iDelayedCloseCount; }
    int GetPurgeLimit() const { return m_iPurgeLimit; }
    int GetIoMode() const { return m_iIoMode; }
    unsigned int GetCompactMapReadSize() const { return m_uCompactMapReadSize; }
    unsigned int GetHits() const { return m_uHits; }
    unsigned int GetOpenCount() const { return m_uNativeOpens + m_uNonOvlOpens + m_uOvlReads + m_uInlineOpens; }
    size_t GetActiveCount();
    size_t GetDelayedCloseListCount();

    // Unreferenced blocks' slots an active entry may keep whatever the purge limit says,
    // as a multiple of the slots of the link pool (see ReleaseBlock).
    static const int kUnusedSlotBoundLinkPools = 2;
    // Links of the look-ahead reader's pool, for the bound above (default: the mover's
    // "DataMoverLookAheadLinkReaderSlots" default).
    void SetLinkPoolSize(unsigned int links) { m_uLinkPoolSize = links; }

private:
    // Marks an entry failed with a kind and error number.
    void SetEntryError(SFileInfoCached* pInfo, int kind, int mmError);
    // Opens a new entry (steps after the lookup of GetSfileHandleInfo). 0 or -1.
    int OpenNewEntry(SFileInfoCached* pInfo);
    // One open attempt of OpenForAsyncReadWithRecovery; true on success.
    bool OpenForAsyncReadOnce(SFileInfoCached* pInfo, const std::string& path, bool bNative, CKoError& err,
                              int& sysErr);
    // Gives back the slots of a block that is being freed.
    static void ReleaseBlockSlots(SSfileBlock* pBlk, bool bCancel);
    // Slots held by unreferenced blocks of an entry (under the lock).
    static size_t UnusedBlockSlots(SFileInfoCached* pInfo);
    SFileInfoCached* FindCached(std::list<SFileInfoCached*>& list, unsigned long long chunkId, int sfileNum);
    bool LogOn(int above = 0) const;

public:
    // Members in their documented order.
    std::list<SFileInfoCached*> m_lstActive;
    std::list<SFileInfoCached*> m_lstDelayedClose;
    TlCriticalSection m_csLock;
    std::map<uint32_t, unsigned long long> m_mapMPBlks;
    CAsyncIoManager2* m_pAsyncMgr;
    CSimulatedIoNonOvlMgr* m_pSimNonOvlMgr;
    CSimulatedIoOvlMgr* m_pSimOvlMgr;
    _TlLogDef* m_pLog;
    DataMoverSingleInstancer* m_pDataMover;
    int m_iIoMode;
    unsigned long long m_uOvlThreadLimit;
    unsigned long long m_uNonOvlThreadLimit;
    unsigned long long m_uGlusterThreadLimit;
    int m_iSlotSize;
    int m_iDelayedCloseCount;
    int m_iPurgeLimit;
    unsigned long long m_ullBlksRead;
    unsigned long long m_ullRuns;
    unsigned long long m_ullRunBytes;
    unsigned long long m_ullAsyncReads;
    unsigned int m_uNativeOpens;
    unsigned int m_uNonOvlOpens;
    unsigned int m_uOvlReads;
    unsigned int m_uInlineOpens;
    unsigned int m_uHits;
    unsigned long long m_ullRandomBytes;
    unsigned long long m_ullLastChunkId;
    int m_iLastSfileNum;
    unsigned long long m_ullLastRunEnd;
    unsigned int m_uCompactMapReadSize;
    CExpMovingAverage m_OpenAvg;
    CAverageCounter m_OpenRecoveryCtr;
    std::atomic<int> m_State;
    bool m_bLimitsAdjusted;
    std::unordered_map<uint32_t, uint32_t> m_mMPAttr;

    // ---- kept by the cache beyond the documented members
    unsigned int m_uLinkPoolSize;            // links of the look-ahead reader's pool
    unsigned long long m_ullPurgedBlks;      // blocks freed by purges
    // Guards the read and open counters above (from m_ullBlksRead to m_ullLastRunEnd,
    // m_OpenAvg, m_OpenRecoveryCtr, m_mapMPBlks): the read-ahead thread adds to them while
    // the mover's thread may log them (a logged wait, a chunk close). Taken for the update
    // or the copy alone, never while anything else is taken or done.
    TlCriticalSection m_csCounters;
};
