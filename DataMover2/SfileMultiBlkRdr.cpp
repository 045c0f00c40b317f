// Container block cache of the look-ahead restore reader: settings, cached containers and
// blocks with their reference counts, the opening of a container (inline, or for one of
// the simulated read managers) with retries and repair, delayed close and purging.
#include "DataMover2/SfileMultiBlkRdr.h"

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SCmpctChnkLockCtx.h"
#include "MediaFileSystem/SimulatedIoMgr.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/SIDB/SILinkHdr.h"
#include "include/TLlog.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/fs/FSInterface.h"
#include "platform/fs/SorrelFS.h"
#include "platform/mm/MMRecords.h"
#include "platform/mm/MediaManager.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/perf/Timers.h"
#include "platform/util/KoSleep.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>

std::atomic<int> g_nLookAheadDebugLvl{1};

namespace {

const char* const kVarnholdSection = "Varnhold";

// Bytes a stored object occupies besides its data: one tag header per tag it holds and
// its two framing tags.
constexpr uint32_t kTagHdrSize = 96;
constexpr uint32_t kFramingTagsSize = 192;

// Mode bits that force inline reading, by file-system type.
constexpr int kInlineCloudBit = 0x8;
constexpr int kInlineDataServerBit = 0x4;
constexpr int kInlineOtherBit = 0x2;
constexpr int kSimOvlCloudBit = 0x100;
constexpr int kSimNonOvlCloudBit = 0x2000;

// Attribute flag of a cloud mount path whose containers carry compaction maps to read.
constexpr uint32_t kMPAttrReadCompactionMap = 0x200;

// Default of the link pool of the look-ahead reader (the mover's default link count).
constexpr unsigned int kDefaultLinkPoolSize = 256;

template <class T>
bool ReadSetting(const char* name, T& value) {
    TLPlatformInfo info;
    T v{};
    if (!info.getNumber(kVarnholdSection, name, &v)) return false;
    value = v;
    return true;
}

bool SettingPresent(const char* name) {
    uint64_t v = 0;
    return ReadSetting(name, v);
}

// `base` + "/" + `leaf`, with exactly one separator between them.
std::string PathAppend(const std::string& base, const std::string& leaf) {
    if (base.empty()) return leaf;
    if (base.back() == '/') return base + leaf;
    return base + "/" + leaf;
}

// The folder that holds a mount path's volume folders: the store keeps them in
// "TL_MAGNETIC" below the mount path (<mount path>/TL_MAGNETIC/V_<id>), while the mount
// path's settings record names the mount path itself.
std::string StoreFolderOfMountPath(const std::string& mountPath) {
    if (mountPath.empty() || mountPath.find("TL_MAGNETIC") != std::string::npos) return mountPath;
    return PathAppend(mountPath, "TL_MAGNETIC");
}

// A failure that means the file is not there.
bool IsMissingFileError(const CKoError& err) {
    return IsMediaFSItemNotFoundError(err) || MMS2BaseError::ConvertToMMError(err) == LOOK_AHEAD_MMERR_SFILE_NOT_FOUND;
}

// Media-manager number of a failure, with every form of "file missing" as one number.
int MMErrorOf(const CKoError& err) {
    return IsMissingFileError(err) ? LOOK_AHEAD_MMERR_SFILE_NOT_FOUND : MMS2BaseError::ConvertToMMError(err);
}

// Further attempts after a failed asynchronous open: one value for the process, read by
// the first open of any reader.
int ProcessOpenRetryCount(_TlLogDef* pLog) {
    static const int s_count = [&]() {
        int count = 1;
        ReadSetting("SILookAheadSfileOpenRetryCount", count);
        if (count < 0) count = 0;  // a negative count means no retries, never no attempt
        if (g_nLookAheadDebugLvl > 0) {
            TLlog(pLog, 1, "%s: SI Look Ahead Sfile open retry count is [%d].", "OpenForAioReadWithRcvry", count);
        }
        return count;
    }();
    return s_count;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SSfileBlock
// ---------------------------------------------------------------------------------------

SSfileBlock::SSfileBlock(SFileInfoCached* pSFileInfo, _TlLogDef* pLog)
    : m_ullPrimaryId(0),
      m_ullLogicalOffset(0),
      m_ullPhysicalOffset(0),
      m_iDataSize(0),
      m_iSizeWithHdrs(0),
      m_nRefCount(0),
      m_pSFileInfo(pSFileInfo),
      m_pLog(pLog) {}

SSfileBlock::~SSfileBlock() = default;

unsigned long long SSfileBlock::GetChunkId() const { return m_pSFileInfo->m_ullChunkId; }

bool SSfileBlock::UseAIO() const { return m_pSFileInfo->m_bUseAIO; }

CSIFile* SSfileBlock::GetSIFile() const { return &m_pSFileInfo->m_SIFile; }

// ---------------------------------------------------------------------------------------
// SFileInfoCached
// ---------------------------------------------------------------------------------------

SFileInfoCached::SFileInfoCached(_TlLogDef* pLog) : m_SIFile(pLog), m_CmpctMap(nullptr, 0), m_pLog(pLog) { _Init(); }

SFileInfoCached::~SFileInfoCached() = default;

void SFileInfoCached::_Init() {
    m_uMountPathId = 0;
    m_uVolumeId = 0;
    m_ullChunkId = 0;
    m_iSfileNum = -1;
    m_fd = INVALID_AIO_FD;
    m_pFileIfc = nullptr;
    m_pIoMgr = nullptr;
    m_iCmpctMapState = SFILE_CMPCT_MAP_NONE;
    m_pCmpctMapSlot = nullptr;
    m_bUseAIO = true;
    m_bGlusterPath = false;
    m_uDelayedCloseCount = 0;
    m_iError = 0;
    m_iMMError = 0;
    m_iIgnoreLogCount = 0;
    m_nRefInfo = 0;
    m_bExpired = false;
}

SSfileBlock* SFileInfoCached::AddRequiredBlockInCache(SILinkHdr* pLink, bool& bFound) {
    const CPrimaryRecord& rec = pLink->Primary;
    const unsigned long long off = rec.ObjectOffset & 0xFFFFFFFFull;
    bFound = false;

    auto it = m_lstCachedBlks.begin();
    while (it != m_lstCachedBlks.end() && (*it)->m_ullLogicalOffset < off) ++it;

    if (it != m_lstCachedBlks.end() && (*it)->m_ullLogicalOffset == off) {
        SSfileBlock* pBlk = *it;
        bFound = true;
        if (pBlk->AddRefBlk() == 1) AddRefInfo();
        if ((pBlk->m_ullPhysicalOffset == static_cast<unsigned long long>(-1) ||
             pBlk->m_ullPhysicalOffset < SFILE_CONTAINER_HEADER_SIZE) &&
            g_nLookAheadDebugLvl > 0) {
            TLlog(m_pLog, 1,
                  "%s: Warning: Invalid PhyOffset found in cache. Sfile %d [%u, %u, %llu], Offset=%u, PrimId=%llu",
                  "AddReqBlkInCache", m_iSfileNum, m_uMountPathId, m_uVolumeId, m_ullChunkId,
                  static_cast<unsigned int>(off), static_cast<unsigned long long>(rec.Id));
        }
        return pBlk;
    }

    SSfileBlock* pBlk = new SSfileBlock(this, m_pLog);
    pBlk->m_ullPrimaryId = rec.Id;
    pBlk->m_ullLogicalOffset = off;
    pBlk->m_ullPhysicalOffset = off;
    pBlk->m_iDataSize = static_cast<int>(static_cast<uint32_t>(rec.Size));
    pBlk->m_iSizeWithHdrs =
        static_cast<int>(static_cast<uint32_t>(rec.Size) + kTagHdrSize * rec.TagHdrs + kFramingTagsSize);
    pBlk->AddRefBlk();
    AddRefInfo();
    m_lstCachedBlks.insert(it, pBlk);
    return pBlk;
}

int SFileInfoCached::PurgeUnusedBlocks() {
    int freed = 0;
    for (auto it = m_lstCachedBlks.begin(); it != m_lstCachedBlks.end();) {
        SSfileBlock* pBlk = *it;
        if (pBlk->m_nRefCount != 0) {
            ++it;
            continue;
        }
        for (IoSlot* pSlot : pBlk->m_vSlots) {
            if (pSlot->ReleaseRefSlot() == 0) pSlot->pIoMgr->FreeSlot(pSlot);
        }
        pBlk->m_vSlots.clear();
        it = m_lstCachedBlks.erase(it);
        delete pBlk;
        ++freed;
    }
    return freed;
}

// ---------------------------------------------------------------------------------------
// SFileInfo
// ---------------------------------------------------------------------------------------

SFileInfo::SFileInfo() : m_pCachedInfo(nullptr) { m_itCurrBlk = m_lstBlks.end(); }

SFileInfo::~SFileInfo() = default;

SFileInfo::SFileInfo(SFileInfo&& other) noexcept : m_pCachedInfo(other.m_pCachedInfo) {
    m_lstBlks = std::move(other.m_lstBlks);
    m_setRuns = std::move(other.m_setRuns);
    m_itCurrBlk = m_lstBlks.end();
}

SFileInfo& SFileInfo::operator=(SFileInfo&& other) noexcept {
    if (this != &other) {
        m_pCachedInfo = other.m_pCachedInfo;
        m_lstBlks = std::move(other.m_lstBlks);
        m_setRuns = std::move(other.m_setRuns);
        m_itCurrBlk = m_lstBlks.end();
    }
    return *this;
}

// ---------------------------------------------------------------------------------------
// CSfileMultiBlkRdr: construction, settings, counters
// ---------------------------------------------------------------------------------------

CSfileMultiBlkRdr::CSfileMultiBlkRdr()
    : m_pAsyncMgr(nullptr),
      m_pSimNonOvlMgr(nullptr),
      m_pSimOvlMgr(nullptr),
      m_pLog(nullptr),
      m_pDataMover(nullptr),
      m_iIoMode(0),
      m_uOvlThreadLimit(2),
      m_uNonOvlThreadLimit(2),
      m_uGlusterThreadLimit(2),
      // Until Init reads the settings (or when it fails) the reader still works with the
      // defaults: 128 KiB slots, 128 KiB map reads, containers closed three batches late.
      m_iSlotSize(128 << 10),
      m_iDelayedCloseCount(3),
      m_iPurgeLimit(0),
      m_ullBlksRead(0),
      m_ullRuns(0),
      m_ullRunBytes(0),
      m_ullAsyncReads(0),
      m_uNativeOpens(0),
      m_uNonOvlOpens(0),
      m_uOvlReads(0),
      m_uInlineOpens(0),
      m_uHits(0),
      m_ullRandomBytes(0),
      m_ullLastChunkId(0),
      m_iLastSfileNum(0),
      m_ullLastRunEnd(0),
      m_uCompactMapReadSize(128 << 10),
      m_OpenAvg(100),
      m_State(0),
      m_bLimitsAdjusted(false),
      m_uLinkPoolSize(kDefaultLinkPoolSize),
      m_ullPurgedBlks(0) {}

CSfileMultiBlkRdr::~CSfileMultiBlkRdr() {
    // DeInit frees the entries; what a caller left behind is freed here so that nothing
    // leaks (no link can hold a block once its owner is being destroyed).
    for (SFileInfoCached* pInfo : m_lstActive) FreeSFileInfo(pInfo, false, true);
    for (SFileInfoCached* pInfo : m_lstDelayedClose) FreeSFileInfo(pInfo, false, true);
    m_lstActive.clear();
    m_lstDelayedClose.clear();
    DeInitializeIoMgr();
}

bool CSfileMultiBlkRdr::LogOn(int above) const { return g_nLookAheadDebugLvl > above; }

int CSfileMultiBlkRdr::Init(_TlLogDef* pLog, DataMoverSingleInstancer* pDataMover) {
    static const char* const kFn = "Init";
    m_pLog = pLog;
    m_pDataMover = pDataMover;

    uint64_t slotKB = 128;
    if (!ReadSetting("SILookAheadAsyncIOBlockSizeKB", slotKB)) {
        slotKB = 128;
        if (pDataMover != nullptr && pDataMover->IsCloudMode() && pDataMover->m_tlmmReserveMount != nullptr) {
            REL100MMMediaInfoForDM* pMedia = pDataMover->m_tlmmReserveMount->getMediaInfoForDM();
            if (pMedia != nullptr && pMedia->lookAheadBlockKB > 0) {
                slotKB = static_cast<uint64_t>(2 * static_cast<int64_t>(pMedia->lookAheadBlockKB));
            }
        }
    }
    m_iSlotSize = static_cast<int>(static_cast<uint32_t>(slotKB) << 10);

    m_uCompactMapReadSize = 131072;
    uint64_t mapKB = 0;
    if (ReadSetting("SILookAheadMaxCompacMapSizeToReadKB", mapKB)) {
        m_uCompactMapReadSize = static_cast<uint32_t>(mapKB) << 10;
    }

    if (m_uCompactMapReadSize > static_cast<unsigned int>(m_iSlotSize)) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Error: Compac Map Size cannot be greater than slot size. [%u, %u]", kFn,
                  m_uCompactMapReadSize, static_cast<unsigned int>(m_iSlotSize));
        }
        // The reader is used all the same: a map read must still fit in one slot.
        m_uCompactMapReadSize = static_cast<unsigned int>(m_iSlotSize);
        return -1;
    }

    m_iDelayedCloseCount = 3;
    ReadSetting("SILookAheadSfileDelayedCloseCount", m_iDelayedCloseCount);
    ReadSetting("SILookAheadBlockPurgeLimit", m_iPurgeLimit);
    ReadSetting("SILookAheadIOMode", m_iIoMode);
    m_uOvlThreadLimit = 64;
    m_uNonOvlThreadLimit = 32;
    m_uGlusterThreadLimit = 64;
    ReadSetting("SILookAheadOvlIOThreadLimit", m_uOvlThreadLimit);
    ReadSetting("SILookAheadNonOvlIOThreadLimit", m_uNonOvlThreadLimit);
    ReadSetting("SILookAheadNonOvlIOGlusterThreadLimit", m_uGlusterThreadLimit);

    if (pDataMover != nullptr && pDataMover->m_uLookAheadLinkSlots > 0) {
        m_uLinkPoolSize = static_cast<unsigned int>(pDataMover->m_uLookAheadLinkSlots);
    }

    if (LogOn()) {
        TLlog(m_pLog, 1,
              "%s: AIoMode [0x%x], Slot size [%d] KB, PurgeLimit [%d], Delay Count [%d]; Thds Ovl:%u, NonOvl:%u, "
              "Glus:%u",
              kFn, static_cast<unsigned int>(m_iIoMode), m_iSlotSize / 1024, m_iPurgeLimit, m_iDelayedCloseCount,
              static_cast<unsigned int>(m_uOvlThreadLimit), static_cast<unsigned int>(m_uNonOvlThreadLimit),
              static_cast<unsigned int>(m_uGlusterThreadLimit));
    }

    m_OpenAvg.SetConfig(1000, "Open File");
    m_OpenRecoveryCtr.Init("Avg Open File Recvry", pDataMover != nullptr ? pDataMover->m_jobContext.jobId : 0);
    m_OpenRecoveryCtr.EnableLogging();
    return 0;
}

void CSfileMultiBlkRdr::AdjustLimitsOnce(bool bScaleOut) {
    if (m_bLimitsAdjusted) return;
    m_bLimitsAdjusted = true;
    if (!bScaleOut) return;
    if (!SettingPresent("SILookAheadSfileDelayedCloseCount")) m_iDelayedCloseCount = 16;
    if (!SettingPresent("SILookAheadBlockPurgeLimit")) m_iPurgeLimit = 50;
    if (LogOn()) {
        TLlog(m_pLog, 1, "%s: Adjusted values for Tessmark. PurgeLimit [%d], Delay Count [%d]", "AdjustLimits",
              m_iPurgeLimit, m_iDelayedCloseCount);
    }
}

bool CSfileMultiBlkRdr::IsForcedInlineRead(int fsType) const {
    if (fsType == CFSInitParams::FS_TYPE_CLOUD) return (m_iIoMode & kInlineCloudBit) != 0;
    if (fsType == CFSInitParams::FS_TYPE_DATASERVER) return (m_iIoMode & kInlineDataServerBit) != 0;
    return (m_iIoMode & kInlineOtherBit) != 0;
}

bool CSfileMultiBlkRdr::IsForcedSimulatedOvlRead(int fsType) const {
    return fsType == CFSInitParams::FS_TYPE_CLOUD && (m_iIoMode & kSimOvlCloudBit) != 0;
}

bool CSfileMultiBlkRdr::IsForcedSimulatedNonOvlRead(int fsType) const {
    return fsType == CFSInitParams::FS_TYPE_CLOUD && (m_iIoMode & kSimNonOvlCloudBit) != 0;
}

bool CSfileMultiBlkRdr::ShouldReadCompactionMap(const CFSInitParams& params) {
    if (params.iType != CFSInitParams::FS_TYPE_CLOUD) return true;
    tlassert(m_pDataMover != nullptr && m_pDataMover->m_iWebDeviceType != 0);
    tlassert(params.iMountPathID != 0);
    auto it = m_mMPAttr.find(static_cast<uint32_t>(params.iMountPathID));
    tlassert(it != m_mMPAttr.end());
    if (it == m_mMPAttr.end()) return false;
    return (it->second & kMPAttrReadCompactionMap) != 0;
}

void CSfileMultiBlkRdr::CountRun(const SFileInfoCached* pInfo, unsigned long long blocks, unsigned long long runStart,
                                 int runLength) {
    TlCriticalSectionLock counters(&m_csCounters);
    m_ullBlksRead += blocks;
    m_mapMPBlks[pInfo->m_uMountPathId] += blocks;
    ++m_ullRuns;
    m_ullRunBytes += static_cast<unsigned long long>(runLength);
    const bool sequential = pInfo->m_ullChunkId == m_ullLastChunkId && pInfo->m_iSfileNum == m_iLastSfileNum &&
                            runStart == m_ullLastRunEnd;
    if (!sequential) m_ullRandomBytes += static_cast<unsigned long long>(runLength);
    m_ullLastChunkId = pInfo->m_ullChunkId;
    m_iLastSfileNum = pInfo->m_iSfileNum;
    m_ullLastRunEnd = runStart + static_cast<unsigned long long>(runLength);
}

void CSfileMultiBlkRdr::CountOne(unsigned int& counter) {
    TlCriticalSectionLock counters(&m_csCounters);
    ++counter;
}

void CSfileMultiBlkRdr::CountOne(unsigned long long& counter) {
    TlCriticalSectionLock counters(&m_csCounters);
    ++counter;
}

void CSfileMultiBlkRdr::LogCounters() {
    static const char* const kFn = "SfileRdrCtrs";
    // The counts are copied under their lock and logged from the copy: the read-ahead
    // thread goes on adding to them meanwhile.
    unsigned long long blksRead, runs, runBytes, randomBytes, asyncReads;
    unsigned int hits, nativeOpens, nonOvlOpens, ovlReads, inlineOpens;
    std::map<uint32_t, unsigned long long> mpBlocks;
    CExpMovingAverage avg(1);
    uint32_t recoverySamples = 0;
    {
        TlCriticalSectionLock counters(&m_csCounters);
        blksRead = m_ullBlksRead;
        runs = m_ullRuns;
        runBytes = m_ullRunBytes;
        randomBytes = m_ullRandomBytes;
        asyncReads = m_ullAsyncReads;
        hits = m_uHits;
        nativeOpens = m_uNativeOpens;
        nonOvlOpens = m_uNonOvlOpens;
        ovlReads = m_uOvlReads;
        inlineOpens = m_uInlineOpens;
        mpBlocks = m_mapMPBlks;
        if (m_pSimOvlMgr == nullptr) avg = m_OpenAvg;
        recoverySamples = m_OpenRecoveryCtr.Samples();
    }
    if (m_pSimOvlMgr != nullptr) avg = m_pSimOvlMgr->OpenAvgCopy();
    if (LogOn()) {
        const double runKB = static_cast<double>(runBytes) / 1024.0;
        const double runMB = static_cast<double>(runBytes) / 1048576.0;
        const double randomPct = runBytes == 0 ? 0.0 : 100.0 * static_cast<double>(randomBytes) / static_cast<double>(runBytes);
        TLlog(m_pLog, 1,
              "%s: Blks read [%llu], Runs [%llu], Run Len [%.2f] KB (%.2f MB), Random Pcnt [%.2f%%], Async Reads "
              "[%llu], MPIds [%d], Files: Hits/Opened [%u/%u (W:%u+NO:%u+O:%u+I:%u)]",
              kFn, blksRead, runs, runKB, runMB, randomPct, asyncReads, static_cast<int>(mpBlocks.size()), hits,
              nativeOpens + nonOvlOpens + ovlReads + inlineOpens, nativeOpens, nonOvlOpens, ovlReads, inlineOpens);
        TLlog(m_pLog, 1, "%s: [%s] Exp Avg [%.2f], Total Avg [%.2f], Total Time [%.2f], Total Count [%llu]", kFn,
              avg.GetName().c_str(), avg.AvgExp(), avg.AvgTotal(), avg.GetTotalTime(),
              static_cast<unsigned long long>(avg.GetTotalCount()));
    }
    if (avg.GetTotalCount() > recoverySamples) {
        TlCriticalSectionLock counters(&m_csCounters);
        m_OpenRecoveryCtr.Print();
    }
    PrintMountPathBlocksInfo(mpBlocks, false);
}

void CSfileMultiBlkRdr::PrintMountPathBlocksInfo(bool bForce) {
    std::map<uint32_t, unsigned long long> mpBlocks;
    {
        TlCriticalSectionLock counters(&m_csCounters);
        mpBlocks = m_mapMPBlks;
    }
    PrintMountPathBlocksInfo(mpBlocks, bForce);
}

void CSfileMultiBlkRdr::PrintMountPathBlocksInfo(const std::map<uint32_t, unsigned long long>& mpBlocks, bool bForce) {
    if (!(g_nLookAheadDebugLvl > 1 || bForce)) return;
    std::string text = "MPId:Blks {";
    int n = 0;
    for (const auto& kv : mpBlocks) {
        if (n++ >= 51) break;
        char item[64];
        std::snprintf(item, sizeof item, "%d:%llu, ", static_cast<int>(kv.first), kv.second);
        text += item;
    }
    text += "}";
    if (LogOn()) TLlog(m_pLog, 1, "Lookahead %s %s", "MPBlkInfo", text.c_str());
}

size_t CSfileMultiBlkRdr::GetActiveCount() {
    TlCriticalSectionLock lock(&m_csLock);
    return m_lstActive.size();
}

size_t CSfileMultiBlkRdr::GetDelayedCloseListCount() {
    TlCriticalSectionLock lock(&m_csLock);
    return m_lstDelayedClose.size();
}

// ---------------------------------------------------------------------------------------
// Read managers
// ---------------------------------------------------------------------------------------

CAsyncIoManager2* CSfileMultiBlkRdr::InitializeIoMgr(EIoMgrType type) {
    static const char* const kFn = "InitializeIoMgr";
    int ret = 0;
    const char* name = "";
    switch (type) {
        case IOMGR_ASYNC: {
            if (m_pAsyncMgr != nullptr) return m_pAsyncMgr;
            name = "Async";
            CAsyncIoManager2* pMgr = new CAsyncIoManager2();
            ret = pMgr->InitializeMgr(this, m_pLog, static_cast<unsigned int>(m_iSlotSize));
            if (ret == 0) return m_pAsyncMgr = pMgr;
            delete pMgr;
            break;
        }
        case IOMGR_SIMULATED_OVL: {
            if (m_pSimOvlMgr != nullptr) return m_pSimOvlMgr;
            name = "Simulated Ovl Async";
            CSimulatedIoOvlMgr* pMgr = new CSimulatedIoOvlMgr();
            ret = pMgr->InitializeMgr(this, m_pLog, static_cast<unsigned int>(m_iSlotSize), m_uOvlThreadLimit);
            if (ret == 0) {
                m_pSimOvlMgr = pMgr;
                return pMgr;
            }
            delete pMgr;
            break;
        }
        case IOMGR_SIMULATED_NONOVL: {
            if (m_pSimNonOvlMgr != nullptr) return m_pSimNonOvlMgr;
            name = "Simulated NonOvl Async";
            CSimulatedIoNonOvlMgr* pMgr = new CSimulatedIoNonOvlMgr();
            ret = pMgr->InitializeMgr(this, m_pLog, static_cast<unsigned int>(m_iSlotSize), m_uNonOvlThreadLimit,
                                      m_uGlusterThreadLimit);
            if (ret == 0) {
                m_pSimNonOvlMgr = pMgr;
                return pMgr;
            }
            delete pMgr;
            break;
        }
        default:
            tlassert(false);
            return nullptr;
    }
    // A manager that failed to initialise is not kept: a later request tries again.
    if (LogOn()) {
        TLlog(m_pLog, 1, "%s: Cannot initialize %s(%d) mgr i/o framework. Err [%d]", kFn, name,
              static_cast<int>(type), ret);
    }
    return nullptr;
}

void CSfileMultiBlkRdr::DeInitializeIoMgr() {
    if (m_pAsyncMgr != nullptr) {
        m_pAsyncMgr->DeInitializeMgr();
        delete m_pAsyncMgr;
        m_pAsyncMgr = nullptr;
    }
    if (m_pSimOvlMgr != nullptr) {
        m_pSimOvlMgr->DecrementReaderCount();
        m_pSimOvlMgr->DeInitializeMgr();
        delete m_pSimOvlMgr;
        m_pSimOvlMgr = nullptr;
    }
    if (m_pSimNonOvlMgr != nullptr) {
        m_pSimNonOvlMgr->DecrementReaderCount();
        m_pSimNonOvlMgr->DeInitializeMgr();
        delete m_pSimNonOvlMgr;
        m_pSimNonOvlMgr = nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// Entries: lookup, open, release, close
// ---------------------------------------------------------------------------------------

SFileInfoCached* CSfileMultiBlkRdr::FindCached(std::list<SFileInfoCached*>& list, unsigned long long chunkId,
                                               int sfileNum) {
    for (SFileInfoCached* pInfo : list) {
        if (pInfo->m_bExpired) continue;
        if (pInfo->m_ullChunkId == chunkId && pInfo->m_iSfileNum == sfileNum) return pInfo;
    }
    return nullptr;
}

void CSfileMultiBlkRdr::SetEntryError(SFileInfoCached* pInfo, int kind, int mmError) {
    pInfo->m_iError = kind;
    pInfo->m_iMMError = mmError;
}

int CSfileMultiBlkRdr::GetSfileHandleInfo(SILinkHdr* pLink, SFileInfoCached*& pInfo, SSfileBlock*& pBlk,
                                          bool& bFound) {
    const CPrimaryRecord& rec = pLink->Primary;
    const int sfileNum = static_cast<int>(static_cast<uint32_t>(rec.ObjectOffset >> 32));
    pInfo = nullptr;
    pBlk = nullptr;
    bFound = false;

    {
        TlCriticalSectionLock lock(&m_csLock);
        SFileInfoCached* pHit = FindCached(m_lstActive, rec.ChunkId, sfileNum);
        if (pHit != nullptr) {
            tlassert(pHit->m_uDelayedCloseCount == 0);
        } else {
            pHit = FindCached(m_lstDelayedClose, rec.ChunkId, sfileNum);
            if (pHit != nullptr) {
                m_lstDelayedClose.remove(pHit);
                pHit->m_uDelayedCloseCount = 0;
                tlassert(pHit->ResetRefInfo() == 0);
                m_lstActive.push_back(pHit);
            }
        }
        if (pHit != nullptr) {
            CountOne(m_uHits);
            pInfo = pHit;
            pBlk = pHit->AddRequiredBlockInCache(pLink, bFound);
            return 0;
        }
    }

    SFileInfoCached* pNew = new SFileInfoCached(m_pLog);
    pNew->m_uMountPathId = rec.MountPathId;
    pNew->m_uVolumeId = rec.Vol;
    pNew->m_ullChunkId = rec.ChunkId;
    pNew->m_iSfileNum = sfileNum;
    pNew->m_uDelayedCloseCount = 0;
    pNew->m_pCmpctMapSlot = nullptr;
    pInfo = pNew;
    {
        TlCriticalSectionLock lock(&m_csLock);
        pBlk = pNew->AddRequiredBlockInCache(pLink, bFound);
        m_lstActive.push_back(pNew);
    }
    // The entry is cached from here on; a failure leaves it there with its error so that
    // the links to it get their blocks and the consumer learns the failure from them.
    return OpenNewEntry(pNew);
}

SSfileBlock* CSfileMultiBlkRdr::AddBlockInCache(SFileInfoCached* pInfo, SILinkHdr* pLink, bool& bFound) {
    TlCriticalSectionLock lock(&m_csLock);
    return pInfo->AddRequiredBlockInCache(pLink, bFound);
}

int CSfileMultiBlkRdr::OpenNewEntry(SFileInfoCached* pInfo) {
    static const char* const kFn = "GetSfileInfo";
    DataMoverSingleInstancer* pMover = m_pDataMover;
    media_fs* pMedia = pMover != nullptr ? pMover->m_MediaObject : nullptr;
    const unsigned int qfId = pMover != nullptr ? pMover->GetQFIdToUse() : 0;

    SMountInfo mountInfo;
    if (pMedia == nullptr || !pMedia->GetMountPathInfo(pInfo->m_uMountPathId, qfId, mountInfo)) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Failed to get MP Info for Sfile %u, Chunk [%u, %u, %llu], QFId=%u", kFn,
                  static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, qfId);
        }
        const long long mmError = pMedia != nullptr ? pMedia->MediaFSGetLastError() : 0;
        // A lookup that failed without an error number still fails the container.
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_MP_INFO,
                      mmError != 0 ? static_cast<int>(mmError) : MM_ERR_INVALID_ARGUMENT);
        return -1;
    }

    std::string base = mountInfo.sMountPath;
    if (media_fs::IsDataServerMountPath(base)) {
        DataServerMountPathInfo ds = mountInfo.dsInfo;
        if (ds.bParsed || media_fs::ParseDataServerMountPath(base, ds)) base = ds.sPath;
    }
    pInfo->m_sSfilePath = PathAppend(
        PathAppend(PathAppend(StoreFolderOfMountPath(base), SingleInstancer_FS::GetVolumeDirName(pInfo->m_uVolumeId)),
                   SingleInstancer_FS::GetChunkDirName(pInfo->m_ullChunkId)),
        SingleInstancer_FS::GetSFileContainerName(static_cast<unsigned int>(pInfo->m_iSfileNum)));
    const char* path = pInfo->m_sSfilePath.c_str();

    CImpersonator impersonate(mountInfo.hUserToken);

    if (GetSFileFSInitParams(pInfo->m_sSfilePath, mountInfo, pInfo->m_FSInitParams) != 0) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Failed to get FSInitParams for Sfile %u, Chunk [%u, %u, %llu], File [%s]", kFn,
                  static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, path);
        }
        // Without parameters nothing of the container can be read: fail it so that no
        // open, map read or block read is tried.
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_MP_INFO, MM_ERR_INVALID_ARGUMENT);
        return -1;
    }

    const int fsType = pInfo->m_FSInitParams.iType;
    if (IsForcedInlineRead(fsType)) {
        pInfo->m_bUseAIO = false;
        if (LogOn(2)) {
            TLlog(m_pLog, 1, "%s: Using inline mode for Sfile %u, Chunk [%u, %u, %llu], FSType [%d], File [%s]", kFn,
                  static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, fsType, path);
        }
        pInfo->m_SIFile.Init(&pInfo->m_FSInitParams, pInfo->m_ullChunkId, pInfo->m_uVolumeId, false);
        CStopWatch watch;
        watch.Start();
        m_State.fetch_or(SFILE_RDR_STATE_OPEN_INLINE);
        const int ret = pInfo->m_SIFile.OpenDataFile_4(0, static_cast<unsigned int>(pInfo->m_iSfileNum), 65536, false);
        m_State.fetch_and(~SFILE_RDR_STATE_OPEN_INLINE);
        watch.Stop();
        {
            TlCriticalSectionLock counters(&m_csCounters);
            m_OpenAvg.UpdateTimeDelta(watch.Time());
        }
        if (ret == 0) {
            CountOne(m_uInlineOpens);
            return 0;
        }
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: OpenDataFile failed for Sfile %u, Chunk [%u, %u, %llu], Err [%d], File [%s]", kFn,
                  static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, ret, path);
        }
        const int mmError = MMS2BaseError::ConvertToMMError(pInfo->m_SIFile.GetLastError());
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_OPENING_SFILE, mmError != 0 ? mmError : MM_ERR_GENERIC);
        return -1;
    }

    pInfo->m_bUseAIO = true;
    CAsyncIoManager2* pMgr = nullptr;
    if (fsType == CFSInitParams::FS_TYPE_CLOUD) {
        if (LogOn(2)) {
            TLlog(m_pLog, 1, "%s: Using Simulated Ovl mode for Sfile %u, Chunk [%u, %u, %llu], FSType [%d], File [%s]",
                  kFn, static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, fsType, path);
        }
        pMgr = GetIoMgr(IOMGR_SIMULATED_OVL);
        pInfo->m_pIoMgr = pMgr;
        if (pMgr != nullptr) {
            pMgr->IncrementReaderCount(false);
            pMgr->SetFSInitParams(pInfo->m_FSInitParams);
            // Without a map to read the container is not opened here: the overlapped
            // manager opens it by path for every slot it reads.
            if (ShouldReadCompactionMap(pInfo->m_FSInitParams)) {
                const int ret = OpenForAsyncReadWithRecovery(pInfo, false);
                if (ret != 0) {
                    if (LogOn()) {
                        TLlog(m_pLog, 1,
                              "%s: OpenForAsyncRead failed for Sfile %u, Chunk [%u, %u, %llu], Simulated [1], Err "
                              "[%d], File [%s]",
                              kFn, static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId,
                              pInfo->m_uVolumeId, pInfo->m_ullChunkId, ret, path);
                    }
                    return -1;
                }
            }
        }
    } else {
        if (LogOn(2)) {
            TLlog(m_pLog, 1,
                  "%s: Using Simulated Non-Ovl mode for Sfile %u, Chunk [%u, %u, %llu], FSType [%d], File [%s]", kFn,
                  static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, fsType, path);
        }
        pMgr = GetIoMgr(IOMGR_SIMULATED_NONOVL);
        pInfo->m_pIoMgr = pMgr;
        if (pMgr != nullptr) {
            const bool scaleOut = strncasecmp(path, "/qd/glus", 8) == 0 || CSorrelFS::IsSorrelPath(path);
            if (scaleOut) {
                AdjustLimitsOnce(true);
                pInfo->m_bGlusterPath = true;
            }
            pMgr->IncrementReaderCount(scaleOut);
            const int ret = OpenForAsyncReadWithRecovery(pInfo, false);
            if (ret != 0) {
                if (LogOn()) {
                    TLlog(m_pLog, 1,
                          "%s: OpenForAsyncRead failed for Sfile %u, Chunk [%u, %u, %llu], NativeIO [0], Err [%d], "
                          "File [%s]",
                          kFn, static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId,
                          pInfo->m_uVolumeId, pInfo->m_ullChunkId, ret, path);
                }
                return -1;
            }
            CountOne(m_uNonOvlOpens);
        }
    }
    if (pMgr == nullptr) {
        SetEntryError(pInfo, LOOK_AHEAD_ERROR_GETTING_IO_MGR, LOOK_AHEAD_MMERR_NO_IO_MGR);
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Error: Unable to get IoMgr for Sfile %u, Chunk [%u, %u, %llu], [%s]", kFn,
                  static_cast<unsigned int>(pInfo->m_iSfileNum), pInfo->m_uMountPathId, pInfo->m_uVolumeId,
                  pInfo->m_ullChunkId, path);
        }
        return -1;
    }
    return 0;
}

int CSfileMultiBlkRdr::GetSFileFSInitParams(const std::string& sfilePath, const SMountInfo& mountInfo,
                                            CFSInitParams& params) {
    (void)sfilePath;
    DataServerMountPathInfo ds;
    const bool dataServer = media_fs::IsDataServerMountPath(mountInfo.sMountPath);
    if (dataServer && !media_fs::ParseDataServerMountPath(mountInfo.sMountPath, ds)) {
        if (LogOn()) {
            TLlog(m_pLog, 1, "Cannot parse dataserver mount path info from string [%s].", mountInfo.sMountPath.c_str());
        }
        return -1;
    }

    const bool cloudMode = m_pDataMover != nullptr && m_pDataMover->IsCloudMode();
    if (ds.sHostName.empty()) {
        if (!cloudMode) {
            params.iType = CFSInitParams::FS_TYPE_PLAIN;
            params.iSubType = -1;
            params.user.hToken = mountInfo.hUserToken;
        } else {
            params.iType = CFSInitParams::FS_TYPE_CLOUD;
            params.iSubType = mountInfo.iSubType;
            params.user.sUserName = mountInfo.sUserName;
            params.user.sPassword = mountInfo.sPassword;
        }
    } else {
        params.iType = CFSInitParams::FS_TYPE_DATASERVER;
        params.host.sHostName = ds.sHostName;
        switch (ds.iProtocolType) {
            case 4:
                params.iSubType = 4;
                break;
            case 1:
                params.iSubType = 1;
                break;
            case 2:
                params.iSubType = 2;
                break;
            case 3:
                break;  // gluster volume: below
            default:
                if (LogOn()) TLlog(m_pLog, 1, "Invalid  DataServer configuration type [%d] found.", ds.iProtocolType);
                return -1;
        }
        params.user.hToken = mountInfo.hUserToken;
    }
    params.iMountPathID = static_cast<int32_t>(mountInfo.iMountPathId);

    params.llJobId = m_pDataMover != nullptr ? m_pDataMover->m_jobContext.jobId : 0;
    params.iOption1 = -1;
    params.sMachineName = m_pDataMover != nullptr ? m_pDataMover->m_sVarnholdClientName : std::string();

    params.host.sPath = StoreFolderOfMountPath(dataServer ? ds.sPath : mountInfo.sMountPath);
    if (dataServer && ds.iProtocolType == 3) {
        params.iSubType = 3;
        params.host.iPort = ds.iGlusterPort;
        params.host.sHostName = ds.sHostName;
        params.host.sVolume = ds.sGlusterVolume;
        params.host.sPath = StoreFolderOfMountPath(ds.sPath);
    }

    m_mMPAttr[mountInfo.iMountPathId] = static_cast<uint32_t>(mountInfo.iMountPathAttributes);
    return 0;
}

bool CSfileMultiBlkRdr::OpenForAsyncReadOnce(SFileInfoCached* pInfo, const std::string& path, bool bNative,
                                             CKoError& err, int& sysErr) {
    CStopWatch watch;
    watch.Start();
    m_State.fetch_or(SFILE_RDR_STATE_OPEN_ASYNC);
    bool ok = false;
    if (bNative) {
        sysErr = 0;
        const int fd = pInfo->m_pIoMgr->OpenForNativeAsyncRead(path.c_str(), true, &sysErr);
        if (fd != INVALID_AIO_FD && sysErr == 0) {
            pInfo->m_fd = fd;
            ok = true;
        } else {
            if (fd != INVALID_AIO_FD) CAsyncIoManager2::Close(fd);
            err = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, sysErr != 0 ? sysErr : EIO, "%s", path.c_str());
        }
    } else {
        err = pInfo->m_pIoMgr->OpenForAsyncRead(path.c_str(), pInfo->m_FSInitParams, &pInfo->m_pFileIfc);
        ok = !err.IsError();
    }
    m_State.fetch_and(~SFILE_RDR_STATE_OPEN_ASYNC);
    watch.Stop();
    TlCriticalSectionLock counters(&m_csCounters);
    m_OpenAvg.UpdateTimeDelta(watch.Time());
    return ok;
}

int CSfileMultiBlkRdr::OpenForAsyncReadWithRecovery(SFileInfoCached* pInfo, bool bNative) {
    static const char* const kFn = "OpenForAioReadWithRcvry";
    const int retries = ProcessOpenRetryCount(m_pLog);
    {
        TlCriticalSectionLock counters(&m_csCounters);
        m_OpenRecoveryCtr.Start();
    }

    int kind = 0;
    CKoError err;
    int sysErr = 0;
    std::string path = pInfo->m_sSfilePath;
    bool opened = false;
    for (int attempt = 0; attempt <= retries; ++attempt) {
        if (OpenForAsyncReadOnce(pInfo, path, bNative, err, sysErr)) {
            opened = true;
            break;
        }
        if (attempt < retries) KOSLEEP(1000);
    }

    if (!opened) {
        m_State.fetch_or(SFILE_RDR_STATE_RECOVER);
        const CKoError repair = SingleInstancer_FS::RecoverCompactableFileByParams(
            pInfo->m_FSInitParams, pInfo->m_sSfilePath.c_str(), COMPACT_FILE_TYPE_BOTH, nullptr, false);
        m_State.fetch_and(~SFILE_RDR_STATE_RECOVER);

        bool tryAgain = true;
        if (repair.IsError()) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: Cannot recover Sfile file [%s]. Err [%s]", kFn, pInfo->m_sSfilePath.c_str(),
                      repair.GetText().c_str());
            }
            if (FXErrorUtil::IsErrNo(repair, EACCES) || FXErrorUtil::IsMM(repair, MM_ERR_ACCESS_DENIED)) {
                // A compaction holds the chunk: its new copy is complete and readable.
                path = pInfo->m_sSfilePath + ".compact2";
                if (LogOn()) TLlog(m_pLog, 1, "%s: Reading from .compact2 file [%s].", kFn, path.c_str());
            } else {
                tryAgain = false;
                kind = IsMissingFileError(repair) ? LOOK_AHEAD_ERROR_SFILE_NOT_FOUND : LOOK_AHEAD_ERROR_OPENING_SFILE;
                SetEntryError(pInfo, kind, MMErrorOf(repair));
            }
        }

        if (tryAgain) {
            if (OpenForAsyncReadOnce(pInfo, path, bNative, err, sysErr)) {
                kind = 0;
            } else {
                if (LogOn()) {
                    TLlog(m_pLog, 1, "%s: Cannot open file [%s] for reading. Err [%d], SysErr [%d], KoErr [%s]", kFn,
                          pInfo->m_sSfilePath.c_str(), bNative ? sysErr : 0, 0, err.GetText().c_str());
                }
                const bool missing = bNative ? (sysErr == ENOENT || sysErr == ENOTDIR) : IsMissingFileError(err);
                kind = missing ? LOOK_AHEAD_ERROR_SFILE_NOT_FOUND : LOOK_AHEAD_ERROR_OPENING_SFILE;
                int mmError = missing ? LOOK_AHEAD_MMERR_SFILE_NOT_FOUND : MMErrorOf(err);
                if (mmError == 0) mmError = MM_ERR_GENERIC;
                SetEntryError(pInfo, kind, mmError);
            }
        }
    }

    {
        TlCriticalSectionLock counters(&m_csCounters);
        m_OpenRecoveryCtr.Stop();
    }
    if (!bNative) pInfo->m_fd = INVALID_AIO_FD;
    return kind;
}

void CSfileMultiBlkRdr::ReleaseBlockSlots(SSfileBlock* pBlk, bool bCancel) {
    for (IoSlot* pSlot : pBlk->m_vSlots) {
        if (pSlot->ReleaseRefSlot() == 0) {
            if (bCancel) pSlot->CancelIO();
            pSlot->pIoMgr->FreeSlot(pSlot);
        }
    }
    pBlk->m_vSlots.clear();
}

size_t CSfileMultiBlkRdr::UnusedBlockSlots(SFileInfoCached* pInfo) {
    size_t slots = 0;
    for (SSfileBlock* pBlk : pInfo->m_lstCachedBlks) {
        if (pBlk->m_nRefCount == 0) slots += pBlk->m_vSlots.size();
    }
    return slots;
}

void CSfileMultiBlkRdr::ReleaseBlock(SSfileBlock* pBlk) {
    static const char* const kFn = "ReleaseBlk";
    if (pBlk == nullptr) return;
    TlCriticalSectionLock lock(&m_csLock);
    if (pBlk->ReleaseRefBlk() != 0) return;

    SFileInfoCached* pInfo = pBlk->m_pSFileInfo;
    if (pInfo->ReleaseRefInfo() == 0) {
        if (pInfo->m_uDelayedCloseCount != 0 && LogOn()) {
            TLlog(m_pLog, 1, "%s Warning: DelayedCloseCount = %d, Chunk=%llu, Sfile=%d", kFn,
                  static_cast<int>(pInfo->m_uDelayedCloseCount), pInfo->m_ullChunkId, pInfo->m_iSfileNum);
        }
        m_lstActive.remove(pInfo);
        m_lstDelayedClose.push_back(pInfo);
        return;
    }

    const int blocks = static_cast<int>(pInfo->m_lstCachedBlks.size());
    int unused = blocks - pInfo->m_nRefInfo;
    tlassert(unused >= 0);
    if (unused < 0) unused = 0;
    // Whatever the purge limit says, unreferenced blocks may not pin more slot buffers
    // than the link pool twice over: the memory of a long restore stays bounded.
    const size_t slotBound = static_cast<size_t>(kUnusedSlotBoundLinkPools) * m_uLinkPoolSize;
    const bool overLimit = m_iPurgeLimit != 0 && unused > m_iPurgeLimit;
    if (overLimit || (unused > 0 && UnusedBlockSlots(pInfo) > slotBound)) {
        const int freed = pInfo->PurgeUnusedBlocks();
        m_ullPurgedBlks += static_cast<unsigned long long>(freed);
        if (LogOn(2)) {
            TLlog(m_pLog, 1,
                  "%s Purged %d blocks from Sfile %d, Chunk [%u, %u, %llu], SfileRef#=%d, SfileBlks=%d, UnusedBlks=%d",
                  kFn, freed, pInfo->m_iSfileNum, pInfo->m_uMountPathId, pInfo->m_uVolumeId, pInfo->m_ullChunkId,
                  pInfo->m_nRefInfo, static_cast<int>(pInfo->m_lstCachedBlks.size()), unused);
        }
    }
}

int CSfileMultiBlkRdr::ProcessDelayedCloseQueue() {
    TlCriticalSectionLock lock(&m_csLock);
    for (auto it = m_lstDelayedClose.begin(); it != m_lstDelayedClose.end();) {
        SFileInfoCached* pInfo = *it;
        ++pInfo->m_uDelayedCloseCount;
        // A failed container holds nothing worth keeping: it goes at the first boundary.
        if (pInfo->HasError() || pInfo->m_bExpired ||
            pInfo->m_uDelayedCloseCount == static_cast<uint32_t>(m_iDelayedCloseCount)) {
            FreeSFileInfo(pInfo, true, false);
            it = m_lstDelayedClose.erase(it);
        } else {
            ++it;
        }
    }
    // A failed container still held by links is no longer found: the next link into it
    // opens it afresh. The entry is freed once its links are released.
    for (SFileInfoCached* pInfo : m_lstActive) {
        if (pInfo->HasError()) pInfo->m_bExpired = true;
    }
    return 0;
}

void CSfileMultiBlkRdr::FreeSFileInfo(SFileInfoCached* pInfo, bool bCheckRefs, bool bCancel) {
    if (pInfo == nullptr) return;
    for (SSfileBlock* pBlk : pInfo->m_lstCachedBlks) {
        if (bCheckRefs) tlassert(pBlk->m_nRefCount == 0);
        ReleaseBlockSlots(pBlk, bCancel);
        delete pBlk;
    }
    pInfo->m_lstCachedBlks.clear();
    if (pInfo->m_pCmpctMapSlot != nullptr) {
        // A map read that was started but never collected: the slot goes back here.
        IoSlot* pSlot = pInfo->m_pCmpctMapSlot;
        pInfo->m_pCmpctMapSlot = nullptr;
        if (bCancel) pSlot->CancelIO();
        pSlot->pIfc = nullptr;  // the entry's file object, closed below
        if (pSlot->pIoMgr != nullptr) pSlot->pIoMgr->FreeSlot(pSlot);
    }
    if (pInfo->m_bUseAIO) {
        CAsyncIoManager2::Close(pInfo->m_fd);
        pInfo->m_fd = INVALID_AIO_FD;
        CAsyncIoManager2::Close(pInfo->m_pFileIfc);
        pInfo->m_pFileIfc = nullptr;
    }
    delete pInfo;
}

int CSfileMultiBlkRdr::DeInit() {
    static const char* const kFn = "CSfileRdr::DeInit";
    {
        TlCriticalSectionLock lock(&m_csLock);
        if (LogOn()) {
            TLlog(m_pLog, 1, "%s: Sfile Cached Info size is [%u + %u]", kFn,
                  static_cast<unsigned int>(m_lstActive.size()), static_cast<unsigned int>(m_lstDelayedClose.size()));
        }
        // Links still holding blocks would be left pointing at freed memory: the owner
        // releases every link first, and until it has, nothing is freed.
        int held = 0;
        for (SFileInfoCached* pInfo : m_lstActive) held += pInfo->m_nRefInfo;
        if (held != 0) {
            if (LogOn()) {
                TLlog(m_pLog, 1, "%s: Error: [%d] blocks are still held by links. Release them first.", kFn, held);
            }
            return -1;
        }
        for (SFileInfoCached* pInfo : m_lstActive) FreeSFileInfo(pInfo, false, true);
        for (SFileInfoCached* pInfo : m_lstDelayedClose) FreeSFileInfo(pInfo, true, true);
        m_lstActive.clear();
        m_lstDelayedClose.clear();
    }
    DeInitializeIoMgr();
    PrintMountPathBlocksInfo(true);
    return 0;
}
