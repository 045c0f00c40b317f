// The look-ahead link reader: construction and sizing, the link pool with its free and
// busy queues and batch credits, the command handshake with the read-ahead thread, and
// the start, stop and resume of a run. The run itself is the batch loop
// (LookAheadLinkReaderBatch.cpp).
#include "DataMover2/LookAheadLinkReader.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/OffsetQueue.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/DMArchFileInfo.h"
#include "include/TLlog.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/base/TlWait.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"

namespace {

// The settings section from which Initialize reads the wait interval, log level, batch count and
// batch size.
const char* const kSection = "Varnhold";
// The mover's error when the impersonation around the metadata file's open throws.
constexpr int kErrImpersonation = 751;

// Names of the average-rate counters by index, and the order they are made in.
const char* const kAvgCounterNames[CLookAheadLinkReader::LA_CTR_COUNT] = {
    "MdOpen", "Free Slot Wait", "Get Link", "DDB Check", "Batch Wait", "Loop", "Offset Wait",
};
// MakeCounters fills only the slots named here, so an index left out would keep an empty pointer
// in m_vCtrs, and the first Start or Stop on it would fail. The order is independent of the index:
// LA_CTR_GET_LINK is made fifth.
const int kAvgCounterMakeOrder[CLookAheadLinkReader::LA_CTR_COUNT] = {
    CLookAheadLinkReader::LA_CTR_MD_OPEN,    CLookAheadLinkReader::LA_CTR_FREE_SLOT_WAIT,
    CLookAheadLinkReader::LA_CTR_DDB_CHECK,  CLookAheadLinkReader::LA_CTR_BATCH_WAIT,
    CLookAheadLinkReader::LA_CTR_GET_LINK,   CLookAheadLinkReader::LA_CTR_LOOP,
    CLookAheadLinkReader::LA_CTR_OFFSET_WAIT,
};

// Answers with a usable counter in every case: without a group, or when the group hands back none,
// the counter is free-standing. Callers can therefore use the result without a test.
CPtr<CAvgRateCounter> MakeAvgCounter(CCounterGroup* group, const char* name) {
    if (group != nullptr) {
        CPtr<CAvgRateCounter> c = group->CreateAvgRateCounter(name);
        if (c) return c;
    }
    return CPtr<CAvgRateCounter>(std::make_shared<CAvgRateCounter>());
}

// Falls back to a free-standing counter in the same way as MakeAvgCounter.
CPtr<CSimpleCounter> MakeSimpleCounter(CCounterGroup* group, const char* name) {
    if (group != nullptr) {
        CPtr<CSimpleCounter> c = group->CreateSimpleCounter(name);
        if (c) return c;
    }
    return CPtr<CSimpleCounter>(std::make_shared<CSimpleCounter>());
}

}  // namespace

// ---------------------------------------------------------------------------------
// LookAheadLink

LookAheadLink::LookAheadLink() : pSfileBlock(nullptr), iError(0), iMMError(0), bBatchEnd(false), LinkCheckMsg() {}

// std::vector::resize needs an element type that can be moved, and the pool is a vector. The block
// pointer is copied and the source keeps its own; that causes no double release, because the
// destructor gives no block back.
LookAheadLink::LookAheadLink(LookAheadLink&& other) noexcept
    : pSfileBlock(other.pSfileBlock),
      iError(other.iError),
      iMMError(other.iMMError),
      bBatchEnd(other.bBatchEnd),
      LinkCheckMsg(std::move(other.LinkCheckMsg)) {}

// Destroying a link does not return its block to the cache. ReleaseLink or DeInitialize must have
// done that before the pool goes.
LookAheadLink::~LookAheadLink() = default;

// Null while no block is attached to the link.
SFileInfoCached* LookAheadLink::GetSfileInfo() const {
    return pSfileBlock != nullptr ? pSfileBlock->GetSFileInfo() : nullptr;
}

// ---------------------------------------------------------------------------------
// Construction, Initialize, DeInitialize

CLookAheadLinkReader::CLookAheadLinkReader(DataMoverSingleInstancer* pDataMover)
    : m_uMaxLinks(5),
      m_bStarted(false),
      m_bStopReadAheadLoop(false),
      m_bRunning(false),
      m_pOffsetQ(nullptr),
      m_ullTotalLinks(0),
      m_ullUnexpandedLinks(0),
      m_ullExpandedLinks(0),
      m_ullCacheHits(0),
      m_pLoggedOnUser(nullptr),
      m_ullChunkStart(0),
      m_ullChunkEnd(0),
      m_pDataMover(pDataMover),
      m_pLog(pDataMover != nullptr ? pDataMover->m_pLogDef : nullptr),
      m_nAllowedBatchCount(kDefaultBatchCount),
      m_uBatchSize(0),
      m_bInitialized(false),
      m_State(0),
      m_iWaitInterval(kDefaultWaitIntervalMs),
      m_evCommand(false),
      m_evResponse(false),
      m_evReady(false),
      m_uCommand(0),
      m_uResponse(0),
      m_ulThreadId(0) {
    // Free-standing counters until Initialize hangs them under the mover's group, so
    // that no path has to ask whether a counter exists.
    MakeCounters(nullptr);
}

// Does nothing more when DeInitialize was already called or Initialize never succeeded, because
// DeInitialize tests m_bInitialized first.
CLookAheadLinkReader::~CLookAheadLinkReader() { DeInitialize(); }

// Runs once from the constructor with no group and again from Initialize. It replaces every
// counter object, so it must not run while the read-ahead thread is using them.
void CLookAheadLinkReader::MakeCounters(CCounterGroup* group) {
    m_vCtrs.clear();
    m_vCtrs.resize(LA_CTR_COUNT);
    for (int idx : kAvgCounterMakeOrder) m_vCtrs[static_cast<size_t>(idx)] = MakeAvgCounter(group, kAvgCounterNames[idx]);
    m_pInternalStops = MakeSimpleCounter(group, "Internal Stops");
    m_pExternalStops = MakeSimpleCounter(group, "External Stops");
    m_pExternalOffsets = MakeSimpleCounter(group, "External Offsets");
    m_pInternalOffsets = MakeSimpleCounter(group, "Internal Offsets");
    m_pOffsetQEmpty = MakeSimpleCounter(group, "Offset Queue Empty");
    m_pOffsetOutOfRange = MakeSimpleCounter(group, "Offset Out of Range");
    m_pDDBWait = MakeSimpleCounter(group, "DDB Wait");
}

// The comparison is strict: at the default level 1, LogOn(1) is false, and the counters that
// LogWaiting adds appear only from level 2.
bool CLookAheadLinkReader::LogOn(int above) { return g_nLookAheadDebugLvl > above; }

unsigned long CLookAheadLinkReader::WaitSliceMs() const {
    // A time-out only writes a waiting line. With the clock scaled to 0 every timed wait
    // would end at once and push the clock on by the whole interval, so a waiter would
    // spin; such a wait is made without a limit instead.
    if (vh::clk::GetScale() <= 0.0) return static_cast<unsigned long>(vh::base::kWaitForever);
    return static_cast<unsigned long>(m_iWaitInterval > 0 ? m_iWaitInterval : kDefaultWaitIntervalMs);
}

// Reads and checks the settings, then builds the pool and queues, then the counters, and starts
// the thread last. A failure on the way leaves m_bInitialized false, so the call can be repeated
// and DeInitialize has nothing to undo. On a reader already initialised it returns 0 and ignores
// maxLinks, even when the number differs.
int CLookAheadLinkReader::Initialize(uint32_t maxLinks) {
    static const char* const kFn = "CLookAheadLinkReader::Init";
    if (m_bInitialized.load()) return 0;

    TLPlatformInfo info;
    // The wait interval is set in seconds; 0 (or less) would make every logged wait
    // write a line at each test of its condition, so it keeps the default.
    m_iWaitInterval = kDefaultWaitIntervalMs;
    int waitSecs = 0;
    if (info.getNumber(kSection, "SILookAheadWaitLogIntervalSecs", &waitSecs) && waitSecs > 0) {
        // Multiplied in 64 bits so that a large setting is capped and does not overflow: 2147483
        // seconds give 2147483000 ms, which fits an int, while 2147484 seconds would give
        // 2147484000 and become INT_MAX.
        const long long ms = static_cast<long long>(waitSecs) * 1000;
        m_iWaitInterval = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    int logLevel = 1;
    info.getNumber(kSection, "SILookAheadLogLevel", &logLevel);
    // The level is a global, so the reader initialised last sets it for all of them.
    g_nLookAheadDebugLvl = logLevel;

    m_uMaxLinks = maxLinks;
    int batchCount = kDefaultBatchCount;
    info.getNumber(kSection, "SILookAheadBatchCount", &batchCount);
    // The count is the number of batch credits the thread starts with. With none,
    // WaitForBatchCredit would wait for the release of a batch that was never read.
    if (batchCount < 1) {
        if (LogOn()) TLlog(m_pLog, 1, "%s: Error: Invalid batch count [%d] provided.", kFn, batchCount);
        return -1;
    }
    m_nAllowedBatchCount = batchCount;

    // Half the pool unless the setting says otherwise: 1000 links give batches of 500. A pool of
    // one link gives 0 here and is refused below unless the setting supplies 1; a pool of 0 is
    // refused whatever the setting is.
    unsigned int batchSize = maxLinks / 2;
    info.getNumber(kSection, "SILookAheadBatchSize", &batchSize);
    // The links of a batch come out of the pool, so a batch cannot be larger than the pool.
    if (batchSize == 0 || batchSize > maxLinks) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Error: Invalid batch size provided. BatchSize [%u], MaxLinks [%u]", kFn, batchSize,
                  maxLinks);
        }
        return -1;
    }
    m_uBatchSize = batchSize;

    // No thread runs yet: the pool and the queues are the caller's alone.
    m_FreeQ.clear();
    m_BusyQ.clear();
    m_vTempQ.clear();
    m_uTempQCount.store(0);
    m_vLinkPool.clear();
    // The queues hold pointers to the elements of this vector, so it must not be resized again
    // while a link is in use.
    m_vLinkPool.resize(maxLinks);
    // The ring has a fixed capacity and has to be sized before the first push. It has room for the
    // whole pool and some more: 100 links give 116 places.
    m_FreeQ.set_capacity(static_cast<size_t>(maxLinks) + 16);
    m_BusyQ.set_capacity(static_cast<size_t>(maxLinks) + 16);
    m_vTempQ.reserve(batchSize);
    // All links start out free. From here a link moves from m_FreeQ to the read-ahead thread,
    // through m_vTempQ to m_BusyQ, then to the caller of GetLink, and back through ReleaseLink.
    for (LookAheadLink& link : m_vLinkPool) m_FreeQ.push_back(&link);
    // A signal left from an earlier thread would let SendCommand run ahead of the new one, so all
    // three events start unset.
    m_evCommand.reset();
    m_evResponse.reset();
    m_evReady.reset();

    (void)m_SfileRdr.Init(m_pLog, m_pDataMover);
    m_SfileRdr.SetLinkPoolSize(maxLinks);

    m_pCtrGroup = CPtr<CCounterGroup>();
    // Without a mover, or when the mover has no group, m_pCtrGroup stays empty and MakeCounters is
    // given null, which makes free-standing counters.
    if (m_pDataMover != nullptr && m_pDataMover->m_pCtrGroup) m_pCtrGroup = m_pDataMover->m_pCtrGroup->CreateGroup("LookAhead");
    MakeCounters(m_pCtrGroup.get());

    // The thread comes last because it uses the counters as soon as it runs, and the pool and
    // queues above were filled without the monitor.
    if (m_Thread.createThread(&CLookAheadLinkReader::ReadAheadStatic, this) < 0) {
        if (LogOn()) TLlog(m_pLog, 1, "%s: Cannot start the read ahead thread.", kFn);
        return -1;
    }

    if (LogOn()) {
        TLlog(m_pLog, 1,
              "%s: Initialized Lookahead Rdr %p. Max links to read ahead [%u], Batch # [%d], Links/Batch [%u], LogLvl "
              "[%u], WaitLogT [%d], (%s %s)",
              kFn, static_cast<void*>(this), m_uMaxLinks, m_nAllowedBatchCount.load(), m_uBatchSize,
              static_cast<unsigned int>(g_nLookAheadDebugLvl.load()), m_iWaitInterval / 1000, __DATE__, __TIME__);
    }
    m_bInitialized = true;
    return 0;
}

// The order matters. The run is stopped first, since the thread takes the exit command only when
// it is back at its command wait. Joining it next makes the pool this thread's alone, so the loop
// below needs no monitor. The blocks go back before m_SfileRdr is shut down.
int CLookAheadLinkReader::DeInitialize() {
    if (!m_bInitialized.load()) return 0;
    LogCounters();
    StopReadAhead(LA_STOP_DEINIT);
    (void)SendCommand(LA_CMD_EXIT);
    (void)m_Thread.joinThread();
    // Walks the pool and not the queues, so it also reaches links that a caller of GetLink has not
    // given back. Such pointers must not be used after this.
    for (LookAheadLink& link : m_vLinkPool) {
        if (link.pSfileBlock != nullptr) {
            m_SfileRdr.ReleaseBlock(link.pSfileBlock);
            link.pSfileBlock = nullptr;
        }
        (void)CleanupLink(link);
    }
    (void)m_SfileRdr.DeInit();
    m_bInitialized = false;
    return 0;
}

// ---------------------------------------------------------------------------------
// The handshake and the thread

int CLookAheadLinkReader::SendCommand(uint32_t command) {
    // Every wait below is without a limit: only a running thread ever answers. A reader
    // whose Initialize failed (or that was de-initialised) has none.
    if (!m_Thread.isStarted()) {
        if (LogOn()) TLlog(m_pLog, 1, "%s: No read ahead thread. Command [%u] refused.", "SendCommand", command);
        return -1;
    }
    // The thread sets this event only when it is idle, so m_uCommand is never overwritten while a
    // command is in work. While a run is going on, the call blocks here until that run ends. One
    // shared command and one shared answer mean that only one thread may send at a time.
    m_evReady.wait();
    m_uCommand = command;
    m_evCommand.set();
    m_evResponse.wait();
    return static_cast<int>(m_uResponse);
}

void CLookAheadLinkReader::SendCommandResponse(uint32_t answer) {
    // Stored before the event is set, because SendCommand reads the answer as soon as it wakes.
    m_uResponse = answer;
    m_evResponse.set();
}

void* CLookAheadLinkReader::ReadAheadStatic(void* pReader) {
    static_cast<CLookAheadLinkReader*>(pReader)->ReadAhead();
    return nullptr;
}

// The body of the read-ahead thread: announce that it is ready, wait for a command, carry it out,
// and start again until the exit command. Each command gets exactly one answer. A run is answered
// before it begins, so the starter goes on while the links are being read.
int CLookAheadLinkReader::ReadAhead() {
    static const char* const kFn = "ReadAhead";
    m_ulThreadId = TlThread::currentThreadID();
    if (LogOn()) TLlog(m_pLog, 1, "%s: Readahead thread [%p] started.", kFn, static_cast<void*>(this));
    m_vCtrs[LA_CTR_OFFSET_WAIT]->Start();
    for (;;) {
        m_evReady.set();
        while (!m_evCommand.wait(WaitSliceMs())) LogWaiting(kFn, "Waiting for Datamover Cmd", false, 595);
        const uint32_t command = m_uCommand;
        if (command == LA_CMD_RUN) {
            m_vCtrs[LA_CTR_OFFSET_WAIT]->Stop();
            // Set before the answer. A GetLink that follows a successful start must find the run
            // active; otherwise it would see an empty busy queue with no run and report the end at
            // once.
            m_bRunning = true;
            SendCommandResponse(0);
            if (LogOn()) {
                TLlog(m_pLog, 1, "Started LA loop. Batches=%d, Links=%llu/%llu/%llu, Offset:%lld",
                      m_nAllowedBatchCount.load(), m_ullExpandedLinks.load(), m_ullUnexpandedLinks.load(),
                      m_ullTotalLinks.load(), static_cast<long long>(m_CurOffset.MdOffset));
            }
            m_vCtrs[LA_CTR_LOOP]->Start();
            if (m_fnRunForTest)
                m_fnRunForTest();
            else
                (void)ReadAheadChunk();
            m_vCtrs[LA_CTR_LOOP]->Stop();
            // The flag is cleared under the monitor because GetLink and StopReadAhead test it
            // there before they wait. A change between their test and their wait is impossible, so
            // the broadcast cannot be missed.
            TlMonitorLock lock(&m_Monitor);
            m_bRunning = false;
            m_Monitor.broadcast();
        } else if (command == LA_CMD_EXIT) {
            if (LogOn()) TLlog(m_pLog, 1, "%s: Received exit command.", kFn);
            CleanupQueue();
            // Closed before the answer, so the metadata file is no longer open when the sender of
            // the exit command returns. The reader object itself goes after the loop, before the
            // join completes.
            if (m_pLinkReader) (void)m_pLinkReader->Close();
            SendCommandResponse(0);
            break;
        } else {
            if (LogOn()) TLlog(m_pLog, 1, "%s: Unknown command [%d] received", kFn, static_cast<int>(command));
            // An unknown command needs an answer too, since SendCommand waits for one without a
            // limit.
            SendCommandResponse(LA_CMD_REFUSED);
        }
    }
    if (LogOn()) TLlog(m_pLog, 1, "%s: LookAhead thread exiting.", kFn);
    m_pLinkReader.reset();
    return 0;
}

// ---------------------------------------------------------------------------------
// Start, stop, resume

int CLookAheadLinkReader::StartReadAhead(SOffset& wanted) {
    // Runs on the caller's thread up to the run command: the open and the seek happen while the
    // read-ahead thread is idle, so the link reader needs no lock. Answers 0 when the run has
    // started, -1 when the state or the mover does not allow it, 7 without file system parameters,
    // 1 when the open fails, 3 when the seek fails, 14 when the link check queue cannot be
    // emptied; anything else is the thread's own answer.
    static const char* const kFn = "StartReadAhead";
    if (m_bStarted.load()) {
        if (LogOn()) TLlog(m_pLog, 1, "Lookahead reader already started. Stop it first.");
        return -1;
    }
    // Without a thread the run command would never be answered.
    if (!m_bInitialized.load()) {
        if (LogOn()) TLlog(m_pLog, 1, "%s: Lookahead reader is not initialized. Cannot start it.", kFn);
        return -1;
    }
    DataMoverSingleInstancer* dm = m_pDataMover;
    SingleInstancer_FS* sifs = dm != nullptr ? dm->m_pSIFS : nullptr;
    if (sifs == nullptr) {
        if (LogOn()) TLlog(m_pLog, 1, "%s: No deduplicated media object to read ahead from.", kFn);
        return -1;
    }

    const std::string mdName = sifs->GetMetaDataFileName();
    // A start on the metadata file already open skips this whole part and only seeks.
    if (mdName != m_sMetaDataPath || !m_pLinkReader) {
        const int afId = dm->m_nOpenArchFileId;
        CDMArchFileInfo* af = dm->m_chunkInfo.getArchFilePtrFromMap(afId);
        if (af == nullptr) {
            if (LogOn()) TLlog(m_pLog, 1, "Cannot get archive file ptr from chunk AfId [%d].", afId);
            return -1;
        }
        m_ullChunkStart = static_cast<unsigned long long>(af->PhysicalOffsetForChunk);
        // The range is half open: a physical offset of 1000 and a size of 500 give [1000, 1500).
        m_ullChunkEnd = m_ullChunkStart + static_cast<unsigned long long>(af->PhysicalSizeInChunk);
        // A size of 0 would make the range empty and put every offset outside it. For this client
        // the end becomes the largest 64-bit value, which leaves the range open upwards.
        if (dm->m_bCloudLaptopClient && af->PhysicalSizeInChunk == 0) m_ullChunkEnd = ~0ULL;
        m_pLoggedOnUser = sifs->GetLoggedOnUser();
        m_pOffsetQ = dm->m_pOffsetQ;
        if (LogOn()) {
            TLlog(m_pLog, 1,
                  "Starting read ahead. MDChunkId [%llu], OffQInUse [%d], AfId [%d], Offset [Af:%lld, Md:%lld, "
                  "Fs:%lld], ChunkOff [%lld-%lld], CloudLaptop [%d]",
                  sifs->GetChunkId(), (m_pOffsetQ != nullptr && m_pOffsetQ->InUse()) ? 1 : 0, afId,
                  static_cast<long long>(wanted.AfOffset), static_cast<long long>(wanted.MdOffset),
                  static_cast<long long>(wanted.FsOffset), static_cast<long long>(m_ullChunkStart),
                  static_cast<long long>(m_ullChunkEnd), dm->m_bCloudLaptopClient ? 1 : 0);
        }

        // A reader is kept from chunk to chunk, but it was built with the parameters of one mount
        // path. When the mounted media has another path, new parameters and a new reader are
        // needed.
        bool newReader = !m_pLinkReader;
        if (!newReader && dm->m_tlmmReserveMount != nullptr) {
            REL100MMMediaInfoForDM* media = dm->m_tlmmReserveMount->getMediaInfoForDM();
            if (media != nullptr && m_FSInitParams.host.sPath != media->mountPath) newReader = true;
        }
        if (newReader) {
            if (GetCMDFSInitParams(m_FSInitParams) != 0) {
                if (LogOn()) TLlog(m_pLog, 1, "%s: Error in getting FSInitParams for metadata file.", kFn);
                return 7;
            }
            m_pLinkReader.reset(new CLinkReader(dm, m_FSInitParams, nullptr, false));
        }

        try {
            // Lives to the end of the try block, so the open runs within its scope and the seek
            // further down runs outside it.
            CImpersonator impersonate(m_pLoggedOnUser != nullptr ? m_pLoggedOnUser->GetToken() : nullptr);
            m_pLinkReader->SetChunkHeaderSize(static_cast<uint32_t>(sifs->GetVolBlockSize()));
            // Must come before Open, because the requirement applies only to later opens.
            if (dm->m_bMetadataFileKnown) m_pLinkReader->RequireFile(dm->m_ullMetadataDevice, dm->m_ullMetadataInode);
            SetState(LA_STATE_MD_OPEN);
            m_vCtrs[LA_CTR_MD_OPEN]->Start();
            const int rc = m_pLinkReader->Open(mdName, m_ullChunkStart, m_ullChunkEnd);
            // The timer is stopped and the state cleared before the result is looked at, so a
            // failed open leaves neither of them set.
            m_vCtrs[LA_CTR_MD_OPEN]->Stop();
            ClearState(LA_STATE_MD_OPEN);
            if (rc != 0) {
                if (LogOn()) TLlog(m_pLog, 1, "%s: Error in opening metadata file [%s], error=%d", kFn, mdName.c_str(), rc);
                dm->setErrorCode(m_pLinkReader->GetLastMMErrorCode());
                return 1;
            }
            // While the offset queue is in use, GetNextLink answers 2 at an end-of-file tag and
            // does not read on into the next file. The choice is made at the open and stays for
            // later starts on the same file.
            m_pLinkReader->SetStopAtEof(m_pOffsetQ != nullptr && m_pOffsetQ->InUse());
        } catch (const TlException& e) {
            ClearState(LA_STATE_MD_OPEN);
            if (LogOn()) TLlog(m_pLog, 1, "%s: Cannot impersonate as user, error=%s", kFn, e.getMessage());
            dm->setErrorCode(kErrImpersonation);
            return 1;
        }
        // Recorded only after a successful open, so a new name that failed still differs at the
        // next start and is opened again.
        m_sMetaDataPath = mdName;
    }

    // Counts only starts that name another file header than the one the position already has.
    if (wanted.FsOffset != m_CurOffset.FsOffset) m_pExternalOffsets->Increment();
    m_CurOffset = wanted;
    const int rc = m_pLinkReader->Seek(m_CurOffset);
    if (rc != 0) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Error in seeking to offset [%lld:%lld:%lld], File [%s], error=%d", kFn,
                  static_cast<long long>(m_CurOffset.MdOffset), static_cast<long long>(m_CurOffset.AfOffset),
                  static_cast<long long>(m_CurOffset.FsOffset), m_sMetaDataPath.c_str(), rc);
        }
        dm->setErrorCode(m_pLinkReader->GetLastMMErrorCode());
        return 3;
    }

    // Done before the run command, while the thread is still waiting and cannot touch the queues.
    CleanupQueue();
    if (dm->m_bReadlessMode) {
        const int rc = dm->CleanupAsyncLinkCheckQueue();
        if (rc != 0) {
            if (LogOn()) TLlog(m_pLog, 1, "%s: Error in cleaning up the link check queue", kFn);
            // The start runs on the mover's thread: the failure is the mover's, as the
            // other failures of a start are, so that its read does not fail without one.
            char text[200];
            std::snprintf(text, sizeof text,
                          "**ERROR** Readless copy: the answers of an earlier read ahead could not be taken. Error [%d]",
                          rc);
            dm->SetErrorString(text);
            dm->setErrorCode(rc);
            return 14;
        }
    }

    // Cleared before the command is sent. Otherwise the new run could see the stop request of the
    // last one and end at once.
    m_bStopReadAheadLoop = false;
    const int answer = SendCommand(LA_CMD_RUN);
    if (answer == 0) {
        m_bStarted = true;
        return 0;
    }
    if (LogOn()) TLlog(m_pLog, 1, "Failed to start readahead thread [%p] loop. Ret [%d]", static_cast<void*>(this), answer);
    m_bStarted = false;
    return answer;
}

int CLookAheadLinkReader::StopReadAhead(int reason) {
    static const char* const kFn = "StopReadAhead";
    // m_bStarted stays set when a run ends by itself, so this call is needed before the next start
    // or resume even then. In that case m_bRunning is already false and there is nothing to wait
    // for. The reason is used only in the log.
    if (!m_bStarted.load()) return 0;
    {
        TlMonitorLock lock(&m_Monitor);
        if (m_bRunning.load()) {
            if (LogOn()) TLlog(m_pLog, 1, "Stopping LA thread [%p] loop. Reason [%d]", static_cast<void*>(this), reason);
            // Set under the monitor, where GetFreeLink and WaitForBatchCredit test it before they
            // wait, so neither can fall asleep after missing the request.
            m_bStopReadAheadLoop = true;
            while (m_bRunning.load()) {
                // The thread may wait for a free link or a credit; the stop ends either
                // wait. A wake-up by any other change only makes this test again.
                m_Monitor.broadcast();
                if (!m_Monitor.wait(WaitSliceMs())) LogWaiting(kFn, "Waiting for LA thread to stop", false, 556);
            }
            if (LogOn()) TLlog(m_pLog, 1, "Stopped LA thread [%p] loop", static_cast<void*>(this));
        }
    }
    m_bStarted = false;
    return 0;
}

// Goes on from where the link reader stands. Unlike StartReadAhead it opens nothing, does not seek
// and leaves the queues alone, so links still in m_BusyQ are handed out before newly read ones.
int CLookAheadLinkReader::ResumeReadAhead() {
    static const char* const kFn = "ResumeReadAhead";
    if (m_bStarted.load()) {
        if (LogOn()) TLlog(m_pLog, 1, "Lookahead reader not in stopped state. ");
        return -1;
    }
    if (!m_bInitialized.load()) {
        if (LogOn()) TLlog(m_pLog, 1, "%s: Lookahead reader is not initialized. Cannot resume it.", kFn);
        return -1;
    }
    if (LogOn()) TLlog(m_pLog, 1, "Resuming readahead thread [%p] loop.", static_cast<void*>(this));
    m_bStopReadAheadLoop = false;
    // Set ahead of the command and taken back below when the answer is not 0.
    m_bStarted = true;
    const int answer = SendCommand(LA_CMD_RUN);
    if (answer != 0) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "Failed to resume readahead thread [%p] loop. Ret [%d]", static_cast<void*>(this), answer);
        }
        m_bStarted = false;
    }
    return answer;
}

// ---------------------------------------------------------------------------------
// The queues

LookAheadLink* CLookAheadLinkReader::GetLink() {
    static const char* const kFn = "GetLink";
    TlMonitorLock lock(&m_Monitor);
    for (;;) {
        // The queue is tested before the running flag, so links left over when a run ends are
        // still handed out. Null therefore means both that nothing is queued and that no run is
        // active. The caller owns the link until it passes it to ReleaseLink.
        if (!m_BusyQ.empty()) {
            LookAheadLink* link = m_BusyQ.front();
            m_BusyQ.pop_front();
            return link;
        }
        if (!m_bRunning.load()) return nullptr;
        if (!m_Monitor.wait(WaitSliceMs())) LogWaiting(kFn, "Waiting for link read", false, 242);
    }
}

void CLookAheadLinkReader::ReleaseLink(LookAheadLink*& link) {
    if (link == nullptr) return;
    // The block goes back before the monitor is taken: the cache's lock is never taken
    // under the monitor by the mover's thread.
    if (link->pSfileBlock != nullptr) {
        m_SfileRdr.ReleaseBlock(link->pSfileBlock);
        link->pSfileBlock = nullptr;
    }
    TlMonitorLock lock(&m_Monitor);
    // The ring holds the whole pool; it is full only when a link is given back twice,
    // and a push would then drop another free link.
    if (!tlassert(!m_FreeQ.full())) {
        link = nullptr;
        return;
    }
    // The thread waits for a free link only while the queue is empty, so a push onto a queue that
    // already holds links needs no wake-up.
    const bool wasEmpty = m_FreeQ.empty();
    m_FreeQ.push_back(link);
    bool wake = wasEmpty;
    // The link is already in the free queue, but the monitor is still held, so GetFreeLink cannot
    // take and clean it before this flag is read. The last link of a batch returns the batch's
    // credit: a count going from 0 to 1 ends the wait in WaitForBatchCredit.
    if (link->bBatchEnd) {
        ++m_nAllowedBatchCount;
        wake = true;
    }
    if (wake) m_Monitor.broadcast();
    link = nullptr;
}

LookAheadLink* CLookAheadLinkReader::GetFreeLink() {
    static const char* const kFn = "GetFreeLink";
    LookAheadLink* link = nullptr;
    m_vCtrs[LA_CTR_FREE_SLOT_WAIT]->Start();
    {
        TlMonitorLock lock(&m_Monitor);
        while (m_FreeQ.empty() && !m_bStopReadAheadLoop.load()) {
            if (!m_Monitor.wait(WaitSliceMs())) LogWaiting(kFn, "Waiting for free link", true, 340);
        }
        // A stop wins even when a link is free, so null means that a stop was requested and the
        // caller must end its run.
        if (!m_bStopReadAheadLoop.load()) {
            link = m_FreeQ.front();
            m_FreeQ.pop_front();
        }
    }
    m_vCtrs[LA_CTR_FREE_SLOT_WAIT]->Stop();
    // Cleaned outside the monitor: once it is off the queue, the link belongs to this thread
    // alone, and the mover's thread is not held up.
    if (link != nullptr) (void)CleanupLink(*link);
    return link;
}

bool CLookAheadLinkReader::IsFreeLinkAvailable() {
    // The answer holds for the moment only, since ReleaseLink can add a link as soon as the
    // monitor is free.
    TlMonitorLock lock(&m_Monitor);
    return !m_FreeQ.empty();
}

void CLookAheadLinkReader::MoveLinksToBusyQueue() {
    TlMonitorLock lock(&m_Monitor);
    // The gathered links are published under one hold of the monitor, so GetLink sees them
    // together and in reading order. GetLink waits only while m_BusyQ is empty, which is why a
    // wake-up is needed only then.
    const bool wasEmpty = m_BusyQ.empty();
    for (LookAheadLink* link : m_vTempQ) m_BusyQ.push_back(link);
    if (wasEmpty) m_Monitor.broadcast();
    m_vTempQ.clear();
    m_uTempQCount.store(0);
}

// Waits until at least one credit is there but does not take it. False means a stop came while no
// credit was left; with a credit in hand the answer is true even when a stop is pending. The line
// number only goes into the waiting message.
bool CLookAheadLinkReader::WaitForBatchCredit(int line) {
    static const char* const kFn = "ReadAheadChunk";
    TlMonitorLock lock(&m_Monitor);
    while (m_nAllowedBatchCount.load() <= 0) {
        // Tested under the monitor before every wait: a stop that came between the end
        // of a batch and this wait is not missed.
        if (m_bStopReadAheadLoop.load()) return false;
        m_vCtrs[LA_CTR_BATCH_WAIT]->Start();
        while (!m_Monitor.wait(WaitSliceMs())) LogWaiting(kFn, "Waiting for free slots", true, line);
        m_vCtrs[LA_CTR_BATCH_WAIT]->Stop();
    }
    return true;
}

// ---------------------------------------------------------------------------------
// Logs and counters

void CLookAheadLinkReader::LogWaiting(const char* tag, const char* what, bool moverIds, int line) {
    if (!LogOn()) return;
    unsigned int freeQ = 0, tempQ = 0, busyQ = 0;
    {
        // StopReadAhead, GetLink, GetFreeLink and WaitForBatchCredit call this with the monitor
        // already held, while ReadAhead calls it without. The code therefore relies on a monitor
        // that the same thread can enter again. The sizes are copied so that the line is written
        // from one consistent set.
        TlMonitorLock lock(&m_Monitor);
        freeQ = static_cast<unsigned int>(m_FreeQ.size());
        tempQ = m_uTempQCount.load();
        busyQ = static_cast<unsigned int>(m_BusyQ.size());
    }
    // Waits within a run name the mover's job and reservation, with 0 when there is no mover; the
    // other waits name the read-ahead thread.
    if (moverIds) {
        const int rcid = m_pDataMover != nullptr ? static_cast<int>(m_pDataMover->m_jobContext.RCID) : 0;
        const int rid = m_pDataMover != nullptr ? static_cast<int>(m_pDataMover->m_jobContext.reservationId) : 0;
        TLlog(m_pLog, 1,
              "%s: %s. LinksRead=%llu/%llu/%llu, Batches=%d, FreeQ=%u, TempQ=%u, BusyQ=%u, RCID=%d, RID=%d, "
              "State=%x/%x, Line=%d",
              tag, what, m_ullExpandedLinks.load(), m_ullUnexpandedLinks.load(), m_ullTotalLinks.load(),
              m_nAllowedBatchCount.load(), freeQ, tempQ, busyQ, rcid, rid, static_cast<unsigned int>(m_State.load()),
              static_cast<unsigned int>(m_SfileRdr.GetState()), line);
    } else {
        TLlog(m_pLog, 1,
              "%s: %s. LinksRead=%llu/%llu/%llu, Batches=%d, FreeQ=%u, TempQ=%u, BusyQ=%u, TID=%u, State=%x/%x, "
              "Line=%d",
              tag, what, m_ullExpandedLinks.load(), m_ullUnexpandedLinks.load(), m_ullTotalLinks.load(),
              m_nAllowedBatchCount.load(), freeQ, tempQ, busyQ, static_cast<unsigned int>(m_ulThreadId.load()),
              static_cast<unsigned int>(m_State.load()), static_cast<unsigned int>(m_SfileRdr.GetState()), line);
    }
    if (LogOn(1)) LogCounters();
}

void CLookAheadLinkReader::LogCounters() {
    if (LogOn()) {
        TLlog(m_pLog, 1, "%s: Links (CacheHit/Exp/UnExp/Total): %llu/%llu/%llu/%llu", "LookAheadCtrs",
              m_ullCacheHits.load(), m_ullExpandedLinks.load(), m_ullUnexpandedLinks.load(), m_ullTotalLinks.load());
    }
    m_SfileRdr.LogCounters();
}

// Resets the counters of m_SfileRdr only; the link totals that LogCounters writes keep counting.
void CLookAheadLinkReader::ResetCounters() { m_SfileRdr.ResetCounters(); }
