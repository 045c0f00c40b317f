#pragma once
// The look-ahead link reader of a deduplicated restore.
//
// With its look-ahead switch on, the deduplicating mover does not open each link's data
// itself: one CLookAheadLinkReader reads the chunk metadata file ahead of it on a thread
// of its own (through a CLinkReader), lets the destination database look at each link
// first in readless mode, resolves every link to a block of its container file in the
// embedded container block cache (CSfileMultiBlkRdr) and starts the block reads there.
// The links reach the mover in metadata-file order: it takes one with GetLink, waits for
// that link's block itself and gives the link back with ReleaseLink.
//
// The links live in a pool made once by Initialize. A pool link is always in exactly one
// place: the free queue, the temporary queue (the batch the thread is building), the busy
// queue (ready for the mover) or the mover's hands. The thread builds batches of up to
// the batch size; each batch that holds links takes one batch credit, which comes back
// when the mover releases the batch's last link, so the reader never runs more than the
// credits' worth of batches ahead of the mover, whatever the pool size.
//
// Threads. The mover's thread commands the reader's thread through three auto-reset
// events (ready, command, response); a command is only taken while the thread waits
// between runs. One re-entrant monitor guards the free and busy queues, the credits, the
// stop flag and the end of a run; every change a waiter waits for is made under it and
// followed by a broadcast, and a waiter tests its condition under it before it waits.
// Every wait is logged at each wait interval ("... Line=%d") while the look-ahead log
// level is above 0; a time-out never ends a wait.
//
// Calling order: construct; Initialize (the thread waits for commands from then on);
// per chunk StopReadAhead(5); StartReadAhead at the mover's position, GetLink and
// ReleaseLink per link, StopReadAhead and StartReadAhead or ResumeReadAhead when the
// mover must reposition; StopReadAhead(4) and LogCounters at chunk close; destruction,
// which stops the run and joins the thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "DataMover2/AsyncLinkCheckMsg.h"
#include "DataMover2/LinkReader.h"
#include "DataMover2/LookAheadOffset.h"
#include "DataMover2/ReadlessFailure.h"
#include "DataMover2/SIObjectCheck.h"
#include "DataMover2/SfileMultiBlkRdr.h"
#include "platform/base/TlEvent.h"
#include "platform/base/TlMonitor.h"
#include "platform/base/TlThread.h"
#include "platform/fs/FSInitParams.h"
#include "platform/perf/Counters.h"

struct _TlLogDef;
class CLoggedOnUser;
class COffsetQueue;
class DataMoverSingleInstancer;

// One element of the link pool.
struct LookAheadLink {
    // Errors a link carries to the mover (iError).
    enum : int {
        LINK_ERROR_NONE = 0,
        LINK_ERROR_DDB_CHECK = 12,  // the database check of the link could not be submitted or failed
        LINK_ERROR_READLESS = 13,   // the destination holds the data: no block is read for the link
        // The link names an object larger than a backup writes (a damaged link): no block
        // is read for it. LinkCheckMsg holds the link's tag header and record as read
        // (network order); iMMError is 30101.
        LINK_ERROR_OUT_OF_BOUNDS = 18,
    };

    LookAheadLink();
    // Copies the plain members and moves the message (the pool is built once and never
    // copied).
    LookAheadLink(LookAheadLink&& other) noexcept;
    ~LookAheadLink();
    LookAheadLink(const LookAheadLink&) = delete;
    LookAheadLink& operator=(const LookAheadLink&) = delete;
    LookAheadLink& operator=(LookAheadLink&&) = delete;

    // The container entry of the link's block; only for a link that has a block.
    SFileInfoCached* GetSfileInfo() const;

    SSfileBlock* pSfileBlock;  // block of the linked object; null for a link in error or without data, and when free
    int iError;                // LINK_ERROR_*; 0 a normal link
    int iMMError;              // media-manager error number that goes with error 12 when the submit failed; else 0
    bool bBatchEnd;            // last link of its batch: releasing it gives one batch credit back
    // readless: the link's database check with its answer and the link record; stale
    // for links read without a check
    CAsyncLinkCheckMsg LinkCheckMsg;

    // ---- batch loop group (LookAheadLinkReaderBatch.cpp)
    // A link with error 12 carries the failure its database check met, for the mover's
    // thread to apply (DataMoverSingleInstancer::ApplyReadlessFailure): the read-ahead
    // thread does not change the mover's error or the job's pending reason itself.
    SReadlessFailure ReadlessFailure;
    // A link error besides 12 and 13: the link's container file is missing (media-manager
    // error 1005 with it); the link keeps its block, whose entry names the container.
    static constexpr int LINK_ERROR_SFILE_NOT_FOUND = 11;
    // A link of a layout before containers (container flag clear, or object 0) carries no
    // block and no error: the mover opens its data itself. LinkCheckMsg then holds the
    // link's tag header and record as read (network order).
    bool IsPassThrough() const { return pSfileBlock == nullptr && iError == LINK_ERROR_NONE; }
};

class CLookAheadLinkReader {
public:
    // A position in the chunk: metadata-file offset, archive-file offset, file-header
    // offset (DataMover2/LookAheadOffset.h).
    using SOffset = SLookAheadOffset;
    // The blocks of one batch: chunk id -> container number -> that container's share.
    typedef SfileBatchMap mapChunkBlks;

    // Commands of the handshake.
    enum : uint32_t {
        LA_CMD_RUN = 1,   // run ReadAheadChunk; answered as the run begins
        LA_CMD_EXIT = 2,  // empty the queues and end the thread
    };
    // The answer to a refused or unknown command.
    static constexpr uint32_t LA_CMD_REFUSED = 0xFFFFFFFFu;

    // Reasons given to StopReadAhead (only logged).
    enum : int {
        LA_STOP_LINK_MISMATCH = 1,   // the link got is not the link the restore is at
        LA_STOP_MEDIA_DESTROYED = 2,
        LA_STOP_READER_RESET = 3,
        LA_STOP_CHUNK_CLOSE = 4,
        LA_STOP_CHUNK_OPEN = 5,
        LA_STOP_DEINIT = 6,
        LA_STOP_NO_LINK = 7,         // GetLink gave none: the run is restarted
    };

    // Bits of the state word, each set while the thread does that.
    enum : int {
        LA_STATE_MD_OPEN = 1,
        LA_STATE_BUILD_BATCH = 2,
        LA_STATE_READ_BLOCKS = 4,
        LA_STATE_READ_LINK = 8,
        LA_STATE_DDB_WAIT = 16,
    };

    // Indexes of the average-rate counters.
    enum : int {
        LA_CTR_MD_OPEN = 0,         // "MdOpen"
        LA_CTR_FREE_SLOT_WAIT = 1,  // "Free Slot Wait"
        LA_CTR_GET_LINK = 2,        // "Get Link"
        LA_CTR_DDB_CHECK = 3,       // "DDB Check"
        LA_CTR_BATCH_WAIT = 4,      // "Batch Wait"
        LA_CTR_LOOP = 5,            // "Loop"
        LA_CTR_OFFSET_WAIT = 6,     // "Offset Wait"
        LA_CTR_COUNT = 7,
    };

    // Defaults of the settings Initialize reads.
    static constexpr int kDefaultWaitIntervalMs = 300000;
    static constexpr int kDefaultBatchCount = 16;
    // The most bytes of one object the reader reads ahead into its slots: 2 MiB of data
    // in 65536 tags, their headers and the two framing tags. A link's tag count has no
    // bound of its own (an object holds as many tags as its dedup block takes): a link
    // whose object takes more is handed over without a block, and the mover reads that
    // object from its container itself. So no slot is sized from a larger count.
    static constexpr uint64_t kMaxReadAheadObjectBytes = kSIObjectWholeMaxBytes;
    // Whether the reader reads the object of a link (host order) ahead into a block: a
    // container-layout object within the size rule and kMaxReadAheadObjectBytes.
    static bool ReadsObjectAhead(const CPrimaryRecord& primary);

    // Builds the members; reads no setting and starts no thread. `pDataMover` may be
    // null (a reader without a mover keeps its counters to itself).
    explicit CLookAheadLinkReader(DataMoverSingleInstancer* pDataMover);
    // DeInitialize, then the members.
    ~CLookAheadLinkReader();
    CLookAheadLinkReader(const CLookAheadLinkReader&) = delete;
    CLookAheadLinkReader& operator=(const CLookAheadLinkReader&) = delete;

    // ---- the reader, its handshake and its queues (LookAheadLinkReader.cpp)
    // Sizes from the settings, the pool and queues, the counters, the thread. 0 or -1
    // (invalid batch settings, no thread); 0 at once when already initialised.
    int Initialize(uint32_t maxLinks);
    // Stops the run, ends and joins the thread, gives every block back. 0.
    int DeInitialize();
    // Starts a run at `wanted` (opening the mover's current metadata file when it is not
    // the one open). 0, or -1 (started already, not initialised, no archive file), 1
    // (open failed), 3 (seek failed), 7 (no file-system parameters), 14 (link-check
    // ring not emptied), or the thread's answer.
    int StartReadAhead(SOffset& wanted);
    // Ends the run and waits until the thread left it. Always 0.
    int StopReadAhead(int reason);
    // Goes on from where the link reader stands, behind the links still queued. 0, -1
    // (started, or not initialised) or the thread's answer.
    int ResumeReadAhead();
    bool IsStarted() const { return m_bStarted.load(); }
    // The next ready link; null when the run ended and none is queued.
    LookAheadLink* GetLink();
    // Gives a link got from GetLink back (its block to the cache); `link` becomes null.
    void ReleaseLink(LookAheadLink*& link);
    void LogCounters();
    void ResetCounters();
    // Thread side: a free link (cleared), or null when the stop flag is set.
    LookAheadLink* GetFreeLink();
    bool IsFreeLinkAvailable();
    // Thread side: hands the temporary queue to the mover in one step.
    void MoveLinksToBusyQueue();
    // The handshake: the thread's answer as int (-1 when no thread serves commands).
    int SendCommand(uint32_t command);
    void SendCommandResponse(uint32_t answer);
    static void* ReadAheadStatic(void* pReader);
    int ReadAhead();

    // Credit wait of the batch loop, under the monitor: true with a credit present (taken
    // by the batch that closes with links), false when the stop flag ended the wait.
    // `line` is the number the waiting log line ends with.
    bool WaitForBatchCredit(int line);
    // One waiting line: "<tag>: <what>. LinksRead=.../.../..., Batches=%d, FreeQ=%u,
    // TempQ=%u, BusyQ=%u, TID=%u (or RCID=%d, RID=%d with `moverIds`), State=%x/%x,
    // Line=%d", then the counters traced. Written while the log level is above 0.
    void LogWaiting(const char* tag, const char* what, bool moverIds, int line);
    // Whether lines that need the log level above `above` are written.
    static bool LogOn(int above = 0);
    // State word bits (atomic read-modify-write).
    void SetState(int bits) { m_State.fetch_or(bits); }
    void ClearState(int bits) { m_State.fetch_and(~bits); }
    // The wait limit of one logged wait in milliseconds.
    unsigned long WaitSliceMs() const;

    // ---- the batch loop (LookAheadLinkReaderBatch.cpp)
    int ReadAheadChunk();
    int ReadAheadLinks(mapChunkBlks& mapRequiredBlks, int batchSize, int& readCount, int& quitReason);
    int AddLinkInfoToSfileMap(mapChunkBlks& mapRequiredBlks, SILinkHdr* pLink, SSfileBlock*& pBlock);
    // Marks a link whose object breaks the writer's size rules (error 18) and logs it.
    void FailOutOfBoundsLink(LookAheadLink& link, const CPrimaryRecord& primary, LinkFault fault);
    int GetCMDFSInitParams(CFSInitParams& params);
    void CleanupQueue();
    int CleanupLink(LookAheadLink& link);

    // ---- members, in their documented order
    std::vector<LookAheadLink> m_vLinkPool;           // made by Initialize, never reallocated
    boost::circular_buffer<LookAheadLink*> m_FreeQ;   // capacity max links + 16
    boost::circular_buffer<LookAheadLink*> m_BusyQ;   // ready for the mover, metadata-file order
    std::vector<LookAheadLink*> m_vTempQ;             // the batch being built (thread alone)
    // The temporary queue's size for the waiting logs of other threads, which may not
    // look at the vector itself: set wherever the queue grows or is emptied.
    std::atomic<unsigned int> m_uTempQCount{0};
    TlMonitor m_Monitor;
    uint32_t m_uMaxLinks;
    std::atomic<bool> m_bStarted;                     // a run was started and not yet stopped (mover's thread)
    std::atomic<bool> m_bStopReadAheadLoop;           // the run must end as soon as it notices
    std::atomic<bool> m_bRunning;                     // the thread is inside a run
    COffsetQueue* m_pOffsetQ;                         // the mover's wanted offsets; may be null
    std::atomic<unsigned long long> m_ullTotalLinks;       // read from the metadata file
    std::atomic<unsigned long long> m_ullUnexpandedLinks;  // went without a block read
    std::atomic<unsigned long long> m_ullExpandedLinks;    // resolved to a block
    std::atomic<unsigned long long> m_ullCacheHits;        // blocks already in the cache
    TlThread m_Thread;
    CLoggedOnUser* m_pLoggedOnUser;                   // the media object's; impersonated for the open
    std::string m_sMetaDataPath;                      // metadata file the link reader has open
    SOffset m_CurOffset;                              // start of the current run; after a seek the link reader's position
    std::unique_ptr<CLinkReader> m_pLinkReader;       // made at the first start; deleted when the thread ends
    CFSInitParams m_FSInitParams;                     // how to reach the metadata file's mount path
    unsigned long long m_ullChunkStart;               // archive-file offsets the chunk holds: [start, end)
    unsigned long long m_ullChunkEnd;
    DataMoverSingleInstancer* m_pDataMover;           // the owning mover; not owned; may be null
    _TlLogDef* m_pLog;
    std::atomic<int> m_nAllowedBatchCount;            // batch credits (changed under the monitor)
    uint32_t m_uBatchSize;
    std::atomic<bool> m_bInitialized;
    CSfileMultiBlkRdr m_SfileRdr;
    CPtr<CSimpleCounter> m_pInternalStops;            // "Internal Stops"
    CPtr<CSimpleCounter> m_pExternalStops;            // "External Stops"
    CPtr<CSimpleCounter> m_pExternalOffsets;          // "External Offsets"
    CPtr<CSimpleCounter> m_pInternalOffsets;          // "Internal Offsets"
    CPtr<CSimpleCounter> m_pOffsetQEmpty;             // "Offset Queue Empty"
    CPtr<CSimpleCounter> m_pOffsetOutOfRange;         // "Offset Out of Range"
    CPtr<CSimpleCounter> m_pDDBWait;                  // "DDB Wait"
    std::vector<CPtr<CAvgRateCounter>> m_vCtrs;       // LA_CTR_* indexes
    std::atomic<int> m_State;                         // LA_STATE_* bits
    int m_iWaitInterval;                              // milliseconds of one logged wait
    TlEvent m_evCommand;
    TlEvent m_evResponse;
    TlEvent m_evReady;
    uint32_t m_uCommand;
    uint32_t m_uResponse;

    // ---- kept beside the documented members
    CPtr<CCounterGroup> m_pCtrGroup;                  // "LookAhead" under the mover's group
    std::atomic<unsigned long> m_ulThreadId;          // the read-ahead thread's id, set by the thread
    // Test seam: when set, the thread runs this in place of ReadAheadChunk for the run
    // command, so that the reader's handshake, queues and credits can be driven without
    // a chunk on disk. Production code never sets it.
    std::function<void()> m_fnRunForTest;

    // ---- batch loop group (LookAheadLinkReaderBatch.cpp)
    // Quit reason of the last run that ended (0 before the first); for logs and tests.
    std::atomic<int> m_nLastQuitReason{0};
    // The link reader's error number when the last run ended because a seek to a wanted
    // offset or a link read failed (1969, 2008); else 0. Set by the thread before it
    // clears the running flag, so the mover reads it once GetLink has answered null.
    std::atomic<int> m_nLastRunMMError{0};
    // An end-of-file tag was passed with the offset queue in use: seeks to the next wanted
    // offset when there is one in the chunk (0, or the seek's failure with `quitReason`
    // set); 2 when none is wanted.
    int SeekToNextWantedOffset(bool& advanceFirst, bool& offsetFound, bool& offsetInChunk, int& quitReason);
    // A live browse restore does not read ahead what its cache holds.
    bool IsExtentInLiveBrowseCache(uint64_t offset);
    // readless: drops the answers a given-up run left outstanding.
    void DiscardLinkChecks();
    // Links of the batch into a missing container get error 11.
    void MarkMissingContainerLinks();

private:
    // Makes the counters: under `group` when given, else free-standing.
    void MakeCounters(CCounterGroup* group);
};
