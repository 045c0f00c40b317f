// SingleInstancer_FS: construction, settings, initialisation, the file object and flush
// pools, the statistics, and the static volume size walk.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cerrno>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>

#include "platform/base/EvDebug.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MediaManager.h"
#include "platform/perf/JobPerfCounters.h"
#include "platform/util/KoFile.h"

namespace {

// Sets up and tears down a store object, keeps its pools of file objects and flush requests, and
// measures its writes. Construction resets every pointer before creating the objects that need
// mount path parameters; InitSpecific then reads the settings that govern the write cache, block
// size and space checks. InitFileInterfaceCache builds the pools on demand and can enlarge a
// reading pool for writing, while DisposePools returns them to the unbuilt state. The write speed
// average is shared by the counter update and the closing log line. The volume size walk at the
// end is static and needs only a file-system object, not a store.
const char kSection[] = "Varnhold";

// Job performance counter of the store's writes (time and bytes).
constexpr uint32_t kWriteSpeedCounterId = 6014;

}  // namespace

// Builds a store bound to one mount path. The file-system object, the file object for non-SI files
// and the metadata reader are created here and owned until the destructor; the container file
// objects wait for InitFileInterfaceCache.
SingleInstancer_FS::SingleInstancer_FS(_JobContext* jobContext, CFSInitParams params, bool tlSIDevice,
                                       int webStorageDeviceType)
    : media_fs(jobContext),
      m_fdSFileIdx(nullptr, &params),
      m_fdChunkMetaDataIdx(nullptr, &params),
      m_fdChunkMetaDataIdx90(nullptr, &params) {
    // Must come before the assignments below: _Init clears the device flags and nulls the very
    // pointers this constructor fills, so a later call would undo them and leak the objects.
    _Init();
    m_bTLSIDevice = tlSIDevice;
    m_nCloudDeviceType = webStorageDeviceType;
    // File operations on a disk mount path run as the mount path's user; cloud stores are
    // reached through their own credentials.
    if (m_nCloudDeviceType == 0) {
        m_loggedOnUser.Init(params.user.sUserName.c_str(), params.user.sPassword.c_str(), true);
    }
    m_pFSInterface = CFSInterface::GetFSInterfaceInstance(params);
    m_pFdNonSIFile = CFileInterface::GetFileInterfaceInstance(params);
    m_pMetaDataReader = new CBufferedFileReader(&params);
    m_pMetaDataReader->Init(SIFS_METADATA_READ_SIZE);
    // Kept because InitFileInterfaceCache creates the data and metadata file objects from these
    // parameters, long after the constructor's argument is gone.
    m_FileInitParams = params;
    m_ullTotalBytesWritten = 0;
}

// Without mount path parameters the file-system object, the non-SI file object and the metadata
// reader stay null, which is why the destructor has to cope with null pointers.
SingleInstancer_FS::SingleInstancer_FS(_JobContext* jobContext)
    : media_fs(jobContext),
      m_fdSFileIdx(nullptr, nullptr),
      m_fdChunkMetaDataIdx(nullptr, nullptr),
      m_fdChunkMetaDataIdx90(nullptr, nullptr) {
    _Init();
}

// Gives both constructors the same starting state. It only overwrites pointers and frees nothing,
// so it is fit for a fresh object and not for resetting one in use.
void SingleInstancer_FS::_Init() {
    m_bTLSIDevice = false;
    m_nCloudDeviceType = 0;
    m_bSiloRetrievalFailure = false;
    m_sChunkDirName.clear();
    m_sCurDataFileName.clear();
    m_tLastStatsLog = std::time(nullptr);
    m_bPerfLogEnabled = true;
    m_pOtherMountPathToken = nullptr;
    m_bNFileContainerFound = false;
    m_bNewTLSIFormat = true;
    m_uCurSFileNumber = 0;
    m_uCurSFileItems = 0;
    m_ullMaxSFileContainerSize = 0;
    m_ullMaxSFileContainerItems = 0;
    m_ullCurSFileBytes = 0;
    m_nTapeSilo = -1;
    m_MDIdxState = -1;
    m_MDIdxVersion = -1;
    m_pFSInterface = nullptr;
    m_pFdNonSIFile = nullptr;
    m_pMetaDataReader = nullptr;
    m_pFdMetaDataFile = nullptr;
    m_pFdDataFile = nullptr;
    m_bFileInterfaceCacheInitialized = false;
    m_bFilePoolBuiltForWrite = false;
    m_MaxDelayedSfileFlushQSize = 0;
    m_pFileFlusher = nullptr;
    m_uCacheSize = 0;
    // Null buffers with zero free bytes describe a cache that does not exist yet; InitSpecific
    // requests one through SetBufferedWriteCache in data mover mode 1.
    m_pDataCacheBuf = m_pDataCachePos = nullptr;
    m_pMetaCacheBuf = m_pMetaCachePos = nullptr;
    m_uDataCacheFree = m_uMetaCacheFree = 0;
    m_ullMetaDataFileOffset = 0;
    m_ullDataFileOffset = 0;
    m_uWriteBlockSize = SIFS_DEFAULT_WRITE_BLOCK;
    m_bAllowIncrChunk = false;
    InitializePerfCounter();
    m_ullTotalBytesWritten = 0;
    m_ullChunkId = 0;
    m_bHotTier = false;
    m_pChunkCollectFile = nullptr;
}

// Teardown order matters: the volume lock and open files go first, then the pools, the flusher,
// the cache buffers, and last the objects made by the constructor.
SingleInstancer_FS::~SingleInstancer_FS() {
    ReleaseSiloVolResourceLock(0, false, true);
    CloseSpecific(-1);
    {
        // The lock is confined to this block, so it is no longer held when DisposePools may have
        // to wait for a flush.
        TlCriticalSectionLock lock(&m_csMountPathCache);
        m_mountPathCache.clear();
    }
    // The pools go before the flusher: a request the flusher still holds is withdrawn or
    // waited for first, so its thread never touches a file object that is gone.
    DisposePools();
    if (m_pFileFlusher != nullptr) {
        CFileFlusher::Release(m_pFileFlusher);
        m_pFileFlusher = nullptr;
    }
    FreeCacheBuffers();
    if (m_pChunkCollectFile != nullptr) {
        std::fclose(m_pChunkCollectFile);
        m_pChunkCollectFile = nullptr;
    }
    LogStats();
    delete m_pMetaDataReader;
    m_pMetaDataReader = nullptr;
    if (m_pFdNonSIFile != nullptr) m_pFdNonSIFile->Close();
    delete m_pFdNonSIFile;
    m_pFdNonSIFile = nullptr;
    delete m_pFSInterface;
    m_pFSInterface = nullptr;
}

// The base does the conversion and its code is returned unchanged; the disk-full case only adds
// the marking of the volume.
long long SingleInstancer_FS::ConvertAndSetLastMMError(CKoError error) {
    const long long code = media_fs::ConvertAndSetLastMMError(error);
    // A file of the store that found no room, whichever it is (a container, the metadata
    // file, an index page, a trailer): the volume is full. Marked so, the next job takes
    // a volume with room instead of meeting the same full disk again.
    if (code == SIFS_ERR_DISK_FULL) diskMarkFull(static_cast<unsigned int>(code));
    return code;
}

// Records the error, logs it and returns -1, so an unsupported operation can return this call's
// result directly. Text beyond 255 characters is cut off by snprintf.
int SingleInstancer_FS::NotAvailable(const char* function) {
    char text[256];
    std::snprintf(text, sizeof(text), "%s: not available on this media yet", function);
    setError(SIFS_ERR_NOT_AVAILABLE, text);
    TLlog(m_pLogDef, 1, "%s", text);
    return -1;
}

// Prepares the object for a job: counters restart, settings are read, and space limits are taken
// over from the reserved mount. Returns -1 only when the write cache cannot be set up.
int SingleInstancer_FS::InitSpecific() {
    m_bDiskFull = false;
    m_ullBytesSinceSpaceCheck = 0;
    m_ullTotalBytesWritten = 0;
    unsigned long long freeBytes = 0;
    TLPlatformInfo settings;
    if (m_nDataMoverMode == 1) {
        getFreeSpaceFromMedia(freeBytes);
        int cacheKB = static_cast<int>(SIFS_DEFAULT_CACHE_KB);
        int value = 0;
        // The setting goes into a separate variable and is taken only from 1 upwards, so zero or a
        // negative number leaves the default cache size in force.
        if (settings.getNumber(kSection, "nSIFSCacheSizeKB", &value) && value >= 1) cacheKB = value;
        unsigned int flag = 0;
        if (settings.getNumber(kSection, "bSIFSDoIncrChunk", &flag) && flag >= 1) m_bAllowIncrChunk = true;
        unsigned int blockKB = 0;
        if (settings.getNumber(kSection, "nSIFSWriteBlockSizeKB", &blockKB) && blockKB >= 1) {
            m_uWriteBlockSize = blockKB * 1024U;
        }
        if (SetBufferedWriteCache(static_cast<unsigned int>(cacheKB)) != 0) return -1;
        m_ullSpaceCheckLimit = SIFS_DEFAULT_SPACE_CHECK;
        unsigned long long limitMB = 0;
        // The configured limit can only raise the default. The bound of 2^44 MB guards the
        // multiplication: 2^44 times 2^20 is 2^64, which no longer fits in 64 bits and would wrap
        // to 0.
        if (settings.getNumber(kSection, "nSpaceCheckLimitMB", &limitMB) && limitMB * 1048576ULL > SIFS_DEFAULT_SPACE_CHECK &&
            limitMB < (1ULL << 44)) {
            m_ullSpaceCheckLimit = limitMB * 1048576ULL;
            TLlog(m_pLogDef, 1, "DiskSpaceCheckLimit Set to %llu", m_ullSpaceCheckLimit);
        }
    }
    m_ullSpaceCheckDue = m_ullSpaceCheckLimit;
    // Zero free bytes, whether reported or never asked for, leaves the earlier figure alone. The
    // next line keeps at least 1 KB: 512 free bytes divide down to 0 and are then raised to 1.
    if (freeBytes != 0) m_llKBRemaining = static_cast<long long>(freeBytes / 1024);
    if (m_llKBRemaining < 1) m_llKBRemaining = 1;
    if (m_nMode != MEDIAFS_MODE_STANDALONE) {
        REL100MMMediaInfoForDM* info = m_pReserveMount != nullptr ? m_pReserveMount->getMediaInfoForDM() : nullptr;
        if (info != nullptr) {
            // The two limits are held in different units: the minimum stays in megabytes, while
            // the maximum is converted to bytes.
            m_llMinFreeSpaceMB = info->minSpaceMB;
            m_llMaxDiskSpaceToBeFilled = info->maxSpaceMB * 1048576LL;
        }
        TLlog(m_pLogDef, 5,
              "The minimum space in MB that will be left on the disk [%lld]. Maximum space in MB that will be filled by "
              "meridel on disk [%d]",
              m_llMinFreeSpaceMB, static_cast<int>(info != nullptr ? info->maxSpaceMB : 0));
        if (!m_bWriteMode) {
            unsigned long long noCheck = 0;
            if (settings.getNumber(kSection, "DoNotCheckForSIVolDBCorruption", &noCheck) && noCheck != 0) {
                TLlog(m_pLogDef, 1, "Do not check for SIVolumeDB Corruption errors during SILO Restores.");
            }
        }
    }
    return 0;
}

// Obtains the flusher once and keeps it for the object's lifetime; the destructor gives it back
// through CFileFlusher::Release. False means none could be obtained.
bool SingleInstancer_FS::EnsureFileFlusher() {
    if (m_pFileFlusher == nullptr) m_pFileFlusher = CFileFlusher::Get(nullptr);
    return m_pFileFlusher != nullptr;
}

// Can be called repeatedly. False is returned only when a writer on a disk mount path gets no
// flusher.
bool SingleInstancer_FS::InitFileInterfaceCache() {
    const bool forWrite = m_bWriteMode;
    // Pools built for writing serve both uses, and pools built for reading serve further reading.
    // Only the change from reading to writing passes this test with pools already in place.
    if (m_bFileInterfaceCacheInitialized && (m_bFilePoolBuiltForWrite || !forWrite)) return true;
    // Either nothing is built yet, or the pools were built for reading and this object now
    // writes: then they grow to the writing size and get their flush requests and flusher
    // before the first container is written.
    TLlog(m_pLogDef, 1, "Initializing file interface cache.");
    unsigned int size = 1;
    if (forWrite) {
        size = SIFS_DEFAULT_FLUSH_QUEUE;
        TLPlatformInfo settings;
        settings.getNumber(kSection, "MaxDelayedFlushQueueSize", &size);
        // The writer needs at least the file object of its current container.
        if (size == 0) size = 1;
        TLlog(m_pLogDef, 1, "Max delayed flush queue size set to [%u]", size);
    }
    // The flusher is obtained before anything is built, so a failed start leaves the pools
    // as they were and the next call starts afresh.
    if (forWrite && m_nCloudDeviceType == 0 && !EnsureFileFlusher()) {
        TLlog(m_pLogDef, 1, "Failed to start the file flusher thread.");
        return false;
    }
    const unsigned int haveFiles = m_MaxDelayedSfileFlushQSize;
    // Only the missing file objects are added, so existing ones, including the current container,
    // stay valid. With 1 object from reading and a new size of 4, the loop runs for i = 1, 2 and
    // 3.
    for (unsigned int i = haveFiles; i < size; ++i) {
        m_lstDataFileCache.push_back(CFileInterface::GetFileInterfaceInstance(m_FileInitParams));
    }
    if (forWrite) {
        while (m_FreeFlushReqsQ.size() < size) m_FreeFlushReqsQ.push_back(new SFlushReq());
    }
    m_MaxDelayedSfileFlushQSize = size;
    // This is a second pointer to the pool's first object, not a separate one. DisposePools
    // therefore deletes it through the list and merely nulls this member.
    if (m_pFdDataFile == nullptr) m_pFdDataFile = m_lstDataFileCache.front();
    if (m_pFdMetaDataFile == nullptr) {
        m_pFdMetaDataFile = CFileInterface::GetFileInterfaceInstance(m_FileInitParams);
        m_ullMetaDataFileOffset = 0;
    }
    m_bFileInterfaceCacheInitialized = true;
    m_bFilePoolBuiltForWrite = forWrite;
    return true;
}

// Frees the requests in all three lists, then the file objects, and clears the built flags so that
// InitFileInterfaceCache can start again from nothing.
void SingleInstancer_FS::DisposePools() {
    // A keep-open request carries the current container, which also stays in the pool:
    // only finished containers travel in requests alone.
    auto disposeFile = [](CFileInterface* file) {
        if (file == nullptr) return;
        file->Close();
        delete file;
    };
    for (SFlushReq* request : m_lstBusyFlushReqs) {
        // Cancel has to precede the close and both deletes, since the flusher may still be using
        // the request and its file. Pending requests below are freed without this step.
        if (m_pFileFlusher != nullptr) m_pFileFlusher->Cancel(request);
        // A keep-open request's file is skipped here because the pool loop further down deletes
        // it; disposing of it in both places would free it twice.
        if (!request->bKeepOpen) disposeFile(request->pFile);
        delete request;
    }
    m_lstBusyFlushReqs.clear();
    for (SFlushReq* request : m_lstPendingFlushReqs) {
        if (!request->bKeepOpen) disposeFile(request->pFile);
        delete request;
    }
    m_lstPendingFlushReqs.clear();
    for (SFlushReq* request : m_FreeFlushReqsQ) delete request;
    m_FreeFlushReqsQ.clear();
    for (CFileInterface* file : m_lstDataFileCache) disposeFile(file);
    m_lstDataFileCache.clear();
    m_pFdDataFile = nullptr;
    disposeFile(m_pFdMetaDataFile);
    m_pFdMetaDataFile = nullptr;
    m_MaxDelayedSfileFlushQSize = 0;
    m_bFileInterfaceCacheInitialized = false;
    m_bFilePoolBuiltForWrite = false;
}

// Logging is on unless the setting is found and equals 0. The flag decided here also gates
// UpdatePerfCounters and LogStats.
int SingleInstancer_FS::InitializePerfCounter() {
    m_bPerfLogEnabled = true;
    TLPlatformInfo settings;
    unsigned int enabled = 1;
    if (settings.getNumber(kSection, "SIFilePerfLogEnabled", &enabled) && enabled == 0) {
        TLlog(m_pLogDef, 1, "Disabling SI-File I/O performance log...");
        m_bPerfLogEnabled = false;
    }
    if (m_bPerfLogEnabled) m_WriteSpeed.SetConfig(1000, "SI-FS Write Speed");
    return 0;
}

void SingleInstancer_FS::UpdatePerfCounters(_JobPerfCounterCollection* collection, unsigned int value) {
    if (!m_bPerfLogEnabled) return;
    _JobPerfCounter counter;
    counter.uCounterId = kWriteSpeedCounterId;
    counter.uValue = value;
    time_t now = std::time(nullptr);
    struct tm brokenDown;
    gmtime_r(&now, &brokenDown);
    counter.uTimeStamp = static_cast<uint32_t>(std::mktime(&brokenDown));
    // The cast drops the fraction, so 12.9 seconds of writing are reported as 12.
    counter.uSeconds = static_cast<uint32_t>(m_WriteSpeed.GetTotalTime());
    counter.ullBytes = m_WriteSpeed.GetTotalBytes();
    // Converts the counter in place, so every field must be filled before this call and none read
    // as a plain number after it.
    TLJobPerfManager::ConvertToNBO(&counter);
    TLJobPerfManager::UpdateCounter(collection, &counter);
}

// An object that wrote nothing logs no line. The averages are in bytes per second and are divided
// by 1048576 to print megabytes.
void SingleInstancer_FS::LogStats() {
    if (!m_bPerfLogEnabled || m_WriteSpeed.GetTotalBytes() == 0) return;
    TLlog(m_pLogDef, 1, "stat- ID [%s] Curr Avg [%f] MB/Sec, Bytes [%llu]; Total Avg [%f] MB/Sec, Bytes [%llu], Time [%.2f] Secs",
          m_WriteSpeed.GetName().c_str(), m_WriteSpeed.AvgThroughputCurrSet() / 1048576.0,
          static_cast<unsigned long long>(m_WriteSpeed.GetCurrBytes()), m_WriteSpeed.AvgThroughput() / 1048576.0,
          static_cast<unsigned long long>(m_WriteSpeed.GetTotalBytes()), m_WriteSpeed.GetTotalTime());
}

// ---- the static volume size walk -------------------------------------------------------
long long SingleInstancer_FS::AllocatedSize(long long length, long long blocks) {
    // Some file systems (and some network shares) report no blocks at all: the length is
    // then the best figure there is.
    if (blocks <= 0 || length <= blocks * 512) return length;
    // The result is the smaller of length and allocated space. A sparse file of 1048576 bytes with
    // 8 blocks counts as 4096, whereas 5000 bytes in 16 blocks (8192) count as 5000 above.
    return blocks * 512;
}

// Called by Walk for an entry, adding a file's size to the total behind the context. Folders, dot
// entries and missing names add nothing and count as success, even before the context is checked.
CKoError SingleInstancer_FS::GetSizeWalkerStatic(const char* parent, const char* name, bool isFolder, void* context) {
    if (name == nullptr || ::strcasecmp(name, ".") == 0 || ::strcasecmp(name, "..") == 0 || isFolder) {
        return CKoError::Success();
    }
    SSizeWalkContext* walk = static_cast<SSizeWalkContext*>(context);
    if (walk == nullptr || walk->pFS == nullptr || walk->pllSize == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The size walk was given no context");
    }
    const std::string path = CKoPath::Append(parent != nullptr ? parent : "", name);
    struct stat st;
    CKoError err = walk->pFS->GetAttributes(path.c_str(), st);
    if (err.IsError()) {
        // A static method has no log definition of an object to write to, hence the local logger.
        EvDebug log;
        log.debug("Failed to get size of file [%s] due to error [%s]", path.c_str(), err.AsString().c_str());
        return err;
    }
    *walk->pllSize += AllocatedSize(static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks));
    return CKoError::Success();
}

// Sums the allocated sizes of the files the walk visits. The total is zeroed first and grows
// during the walk, so after an error it may hold a partial sum and the returned status must be
// checked.
CKoError SingleInstancer_FS::GetSizeOfVolumeDirectory(CFSInterface* fs, const char* path, long long* size) {
    if (size == nullptr || fs == nullptr) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "The volume size walk was given no %s",
                                       size == nullptr ? "total" : "file-system object");
    }
    *size = 0;
    // The context lives on this stack frame and points at the caller's total, so it is valid only
    // while Walk runs.
    SSizeWalkContext context;
    context.pFS = fs;
    context.pllSize = size;
    CKoError err = fs->Walk(path, &context, 3, false, &SingleInstancer_FS::GetSizeWalkerStatic);
    if (err.IsError()) return err.Push(FX_CODE_LOCATION);
    return CKoError::Success();
}
