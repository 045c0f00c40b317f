// Construction and destruction of the deduplicating mover, its media object with the
// settings read each time one is made, and the chunk-creation and recall-scheme hooks.
#include "DataMover2/DataMoverSingleInstancer.h"

#include <cstdio>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DmInternal.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/EvEvent.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"

DataMoverSingleInstancer::DataMoverSingleInstancer(bool dedupDeviceMode, bool cloudMode) : DataMoverBase() {
    m_bDedupDeviceMode = dedupDeviceMode;
    m_bWebStorage = cloudMode;
    m_bSingleInstanced = true;
    m_tConstructed = vh::clk::Now();
}

DataMoverSingleInstancer::~DataMoverSingleInstancer() {
    // The read-ahead thread reads the mover's members: it is stopped and joined first.
    m_pLookAheadReader.reset();
    ResetWriteCache(m_MetaCache);
    ResetWriteCache(m_DataFileCache);
    m_bUsingPrimaryFile = false;
    ReleasePrimaryReadState();
    UninitializeSignatureQuery();
    delete m_pLinkCheckQ;
    m_pLinkCheckQ = nullptr;
    m_pFSInterface.reset();
    // The insert ring only borrows the client: it lets go of it before the client goes.
    m_InsertQ.SetApiPtr(nullptr);
    m_pSIDBClient.reset();
    // The media object is the base's; what is left of it the base destroys.
    m_pSIFS = nullptr;
}

bool DataMoverSingleInstancer::IsSingleInstanced() { return true; }

int DataMoverSingleInstancer::SINotAvailable(const char* function) {
    DMLOG(1, "%s: not available", function);
    return NotAvailable(function);
}

namespace {

const char* const kVarnholdSection = "Varnhold";
constexpr uint32_t kDefaultDedupBlockSize = 1048576;     // when the media manager gives none
constexpr uint32_t kDedupBlockHeadroom = 2097152;        // max block = min + this when unset
constexpr int64_t kGiB = 1073741824LL;
constexpr int64_t kDefaultMaxChunkSize = 64 * kGiB;

// One setting of the "Varnhold" section; `value` keeps its default when it is absent.
template <class T>
void ReadSetting(TLPlatformInfo& info, const char* name, T& value) {
    uint64_t v = 0;
    if (info.getNumber(kVarnholdSection, name, &v)) value = static_cast<T>(v);
}

bool IsKnownDataServerConfigType(int type) { return type >= 1 && type <= 4; }

}  // namespace

int DataMoverSingleInstancer::CreateMediaObjectSpecific(int) {
    static const char* const kFunc = "DataMoverSingleInstancer::CreateMediaObjectSpecific";
    TLMMreserveMount* const resv = m_tlmmReserveMount;

    // 1. Credentials of the mount path and, on cloud storage, its device type.
    std::string user;
    std::string password;
    DmSecretGuard passwordGuard(password);
    if (resv != nullptr) {
        const char* u = resv->getUserName();
        const char* pw = resv->getUserPassword();
        user = u != nullptr ? u : "";
        password = pw != nullptr ? pw : "";
        if (m_bWebStorage) m_iWebDeviceType = resv->getDeviceTypeIdForWebStorageMedia();
    }

    // 2. What the store's file-system layer needs to reach the mount path.
    CFSInitParams fsParams;
    const int mountPathId = resv != nullptr ? resv->getMountPathId() : 0;
    if (m_bWebStorage) {
        fsParams.iType = CFSInitParams::FS_TYPE_CLOUD;
        fsParams.iSubType = m_iWebDeviceType;
        fsParams.host.sPath = m_sAccessPath;
    } else if (m_mountPathInfo.bParsed) {
        const int type = m_mountPathInfo.iProtocolType;
        if (!IsKnownDataServerConfigType(type)) {
            DMLOG(1, "%s : Invalid  Data Server configuration type [%d].", kFunc, type);
            return -1;
        }
        FillDataServerHost(fsParams, type);
    } else {
        fsParams.iType = CFSInitParams::FS_TYPE_PLAIN;
        fsParams.iSubType = -1;
        fsParams.host.sPath = m_sAccessPath;
    }
    fsParams.iMountPathID = mountPathId;
    fsParams.llJobId = m_jobContext.jobId;
    fsParams.user.sUserName = user;
    fsParams.user.sPassword = password;
    fsParams.sMachineName = m_sVarnholdClientName;
    DmSecretGuard fsPasswordGuard(fsParams.user.sPassword);

    // 3. The media object itself.
    if (m_eUserApplicationType != DM_USER_APPLN_DR_TOOL && resv == nullptr) {
        DMLOG(1, " %s : Reserve Mount has not been initialized.", kFunc);
        return -1;
    }
    SingleInstancer_FS* fs = new (std::nothrow)
        SingleInstancer_FS(&m_jobContext, fsParams, m_bDedupDeviceMode, m_bWebStorage ? m_iWebDeviceType : 0);
    if (fs == nullptr) {
        DMLOG(1, " %s : Failed to allocate memory for SingleInstancer Media Object.", kFunc);
        return -1;
    }
    m_MediaObject = fs;
    m_pSIFS = fs;

    // 4. and 5. Mount paths the store may reach the volume's chunks through.
    DMLOG(2, "%s [%d]: Storage accelerator enabled mode [%s]", kFunc, __LINE__, m_bCheckCloudMountPath ? "Yes" : "No");
    if (m_bCloudLaptopClient || m_bCheckCloudMountPath ||
        (TLPlatformInfo::IsCoreVHInstalled() && !TLPlatformInfo::IsFullVHInstalled())) {
        RegisterMountPaths(fsParams.iSubType, user, password);
    }

    // 6. Nothing of an earlier media object's write state carries over.
    ResetWriteCache(m_MetaCache);
    ResetWriteCache(m_DataFileCache);
    m_bIsSIData = false;
    m_pPrimaryFile.reset();
    m_bUsingPrimaryFile = false;
    m_uObjectCounter = 0;

    // 7. Settings, read again for every media object.
    ReadMediaObjectSettings();
    return 0;
}

void DataMoverSingleInstancer::ResetWriteCache(SSIWriteCache& cache) {
    delete[] cache.pBuffer;
    cache = SSIWriteCache();
}

void DataMoverSingleInstancer::RegisterMountPaths(int subType, const std::string& user, const std::string& password) {
    static const char* const kFunc = "DataMoverSingleInstancer::CreateMediaObjectSpecific";
    TLMMreserveMount* const resv = m_tlmmReserveMount;
    SMountInfo reserved;
    reserved.iMountPathId = resv != nullptr ? static_cast<uint32_t>(resv->getMountPathId()) : 0;
    reserved.iQuenfieldId = GetQFIdToUse();
    reserved.iMountType = resv != nullptr ? resv->getMountPathType() : 0;
    reserved.iMountPathAttributes = resv != nullptr ? static_cast<int32_t>(resv->getMountPathAttributes()) : 0;
    reserved.iSubType = subType;
    reserved.sUserName = user;
    reserved.sPassword = password;
    reserved.sMountPath = m_sAccessPath;
    reserved.dsInfo = m_mountPathInfo;
    m_pSIFS->AddMPInfoToList(reserved);

    if (m_eMode != DM_MODE_READ) return;
    TLMMmountPath mountPaths(m_pMessageInstance);
    std::vector<MMMountPathInfoForStore> list;
    if (mountPaths.getMountPathListForStore(m_nVolumeId, 0, list) != 0 || list.empty()) return;
    DMLOG(2, "%s [%d]: Mount count for volume id [%d]: [%d]", kFunc, __LINE__, m_nVolumeId,
          static_cast<int>(list.size()));
    for (MMMountPathInfoForStore& entry : list) {
        if (entry.mountPathId == reserved.iMountPathId) continue;
        SMountInfo other;
        other.iMountPathId = entry.mountPathId;
        other.iQuenfieldId = reserved.iQuenfieldId;
        other.iMountType = reserved.iMountType;
        other.iSubType = reserved.iSubType;
        other.iMountPathAttributes = static_cast<int32_t>(entry.attributes);
        other.sMountPath = entry.path;
        other.sUserName = entry.userName;
        other.sPassword = entry.password;
        m_pSIFS->AddMPInfoToList(other);
        DmWipe(entry.password);
    }
}

void DataMoverSingleInstancer::ReadMediaObjectSettings() {
    static const char* const kFunc = "DataMoverSingleInstancer::CreateMediaObjectSpecific";
    EvEvent event;
    TLPlatformInfo info(&event);

    // Cloud stores commit only at chunk close: their files are closed before a commit.
    m_uSIDBCommitThreshold = 16384;
    if (m_bWebStorage) {
        m_uSIDBCommitThreshold = 0;
    } else {
        ReadSetting(info, "SIDBCommitThreshold", m_uSIDBCommitThreshold);
    }
    uint64_t markBad = 1, scratch = 0, altPrimary = 1;
    ReadSetting(info, "SIDBMarkInaccessibleDataBad", markBad);
    ReadSetting(info, "SIScratchMemorySize", scratch);
    ReadSetting(info, "DV2LookForAltPrimary", altPrimary);
    m_bMarkInaccessibleDataBad = markBad != 0;
    m_uScratchMemSize = static_cast<uint32_t>(scratch);
    m_bLookForAltPrimary = altPrimary != 0;

    // The block ring is sized once per mover, at its first media object: blocks may be
    // pending across a span, so the ring never changes size under them.
    if (m_BlkQ.vBlocks.empty()) SizeBlockRing(info);

    uint64_t waitCommit = 0, byRange = 1, debugTrace = 0;
    uint64_t lookAhead = m_bUseLookAhead ? 1 : 0;
    uint64_t slots = 256;
    ReadSetting(info, "SIDBWaitForCommitRecordResponse", waitCommit);
    ReadSetting(info, "SIDBUseCommitRecordByRange", byRange);
    ReadSetting(info, "DataMoverUseLookAheadLinkReader", lookAhead);
    ReadSetting(info, "DebugTraceTag", debugTrace);
    ReadSetting(info, "DataMoverLookAheadLinkReaderSlots", slots);
    m_bWaitForCommitResp = waitCommit != 0;
    m_bCommitByRange = byRange != 0;
    m_bDebugTraceTag = debugTrace != 0;
    m_uLookAheadLinkSlots = slots;
    // The look-ahead readers are never started by this mover: link checks and reads of
    // the restore run on the mover's own thread, whatever the setting says.
    m_bUseLookAhead = false;
    // Only a test or benchmark switches it on again, through SetLookAheadForTest.
    if (m_bLookAheadForTest) m_bUseLookAhead = true;

    InitCtrs();

    uint64_t disable = 0;
    ReadSetting(info, "DisableMediaBasedChunkSize", disable);
    m_bDisableMediaBasedChunkSize = disable != 0;
    if (!m_bDisableMediaBasedChunkSize) {
        m_iMaxChunkSize = kDefaultMaxChunkSize;
        uint64_t gb = 0;
        ReadSetting(info, "MaxChunkSizeGB", gb);
        // A size that does not fit the cap's type keeps the default as 0 does.
        if (gb != 0 && gb <= static_cast<uint64_t>(INT64_MAX / kGiB)) m_iMaxChunkSize = static_cast<int64_t>(gb) * kGiB;
    }

    DMLOG(1,
          "Scratch mem [%d], Wait for commit [%d], Commit by rng [%d], DV2LookAltPrim [%d]; Lookahead - [%d], # of "
          "lnks [%d], DisableMediaBasedChunk [%d] MaxChunkSizeGB [%lld]",
          static_cast<int>(m_uScratchMemSize), m_bWaitForCommitResp ? 1 : 0, m_bCommitByRange ? 1 : 0,
          m_bLookForAltPrimary ? 1 : 0, m_bUseLookAhead ? 1 : 0, static_cast<int>(m_uLookAheadLinkSlots),
          m_bDisableMediaBasedChunkSize ? 1 : 0, static_cast<long long>(m_iMaxChunkSize / kGiB));
    (void)kFunc;
}

void DataMoverSingleInstancer::SizeBlockRing(TLPlatformInfo& info) {
    static const char* const kFunc = "DataMoverSingleInstancer::CreateMediaObjectSpecific";
    uint64_t queueLen = 8, maxDedup = 0, nonDedup = 131072, addRefs = 8;
    ReadSetting(info, "MaxAsyncDedupBufQueueLen", queueLen);
    // The ring and the insert ring need a slot to work at all: 0 would make every
    // allocation wait for a head block that can never exist.
    if (queueLen == 0) {
        DMLOG(1, "%s [%d]: MaxAsyncDedupBufQueueLen 0 is not usable. Using 1", kFunc, __LINE__);
        queueLen = 1;
    }
    if (queueLen > static_cast<uint64_t>(INT32_MAX)) queueLen = INT32_MAX;

    uint32_t minBlock = 0;
    REL100MMMediaInfoForDM* media = m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getMediaInfoForDM() : nullptr;
    if (media != nullptr) minBlock = media->dedupBlockSize;
    if (minBlock == 0) {
        DMLOG(1, "%s [%d]: getMediaInfoForDM returned dedup block size as 0. Assuming 1 MB", kFunc, __LINE__);
        minBlock = kDefaultDedupBlockSize;
    }
    m_uMinDedupBlkSize = minBlock;

    ReadSetting(info, "MaxAsyncDedupBufSize", maxDedup);
    ReadSetting(info, "MaxAsyncNonDedupBufSize", nonDedup);
    ReadSetting(info, "MaxAsyncAddRefQueueLen", addRefs);
    m_uMaxDedupBlkSize = maxDedup < minBlock || maxDedup > UINT32_MAX ? minBlock + kDedupBlockHeadroom
                                                                       : static_cast<uint32_t>(maxDedup);
    m_uNonDedupBlkSize = static_cast<uint32_t>(nonDedup);
    m_uMaxAsyncAddRefs = static_cast<uint32_t>(addRefs);

    m_BlkQ.vBlocks.resize(static_cast<size_t>(queueLen));
    for (size_t i = 0; i < m_BlkQ.vBlocks.size(); ++i) m_BlkQ.vBlocks[i].Index = static_cast<int32_t>(i);
    m_InsertQ.Initialize(static_cast<unsigned int>(queueLen));

    DMLOG(1, "%s [%d]: Min/Max Dedup Data Block Size [%u / %u], Non Dedup Blk Size [%u], Dedup Buf Queue Len [%d], "
             "Max Async AddRef [%u]",
          kFunc, __LINE__, m_uMinDedupBlkSize, m_uMaxDedupBlkSize, m_uNonDedupBlkSize, static_cast<int>(queueLen),
          m_uMaxAsyncAddRefs);
}

int DataMoverSingleInstancer::CreateChunkSpecific() {
    m_ullChunkPhysicalBytes = 0;
    // An appended chunk already holds the archive files of an earlier job.
    m_iChunkIndexAfId = m_chunkInfo.reuseChunk() ? -1 : 0;
    // Objects of an appended part continue the numbering of the chunk's container index.
    if (m_chunkInfo.reuseChunk() && m_pSIFS != nullptr) m_uObjectCounter = m_pSIFS->GetLastObjectNumber();
    return 0;
}

void DataMoverSingleInstancer::initRecallSchemeForSingleInstancingFromReg() {
    EvEvent event;
    TLPlatformInfo info(&event);
    uint64_t value = 0;
    ReadSetting(info, "dmSIDONOTRECALLUSINGFILENAME", value);
    if (value == 0) {
        m_bSIDirectSeek = true;
        return;
    }
    m_bSIDirectSeek = false;
    DMLOG(1,
          "dmSIDONOTRECALLUSINGFILENAME key present with value > 0. So Seek will be done using Old Single Instancing "
          "Seek Scheme...");
}
