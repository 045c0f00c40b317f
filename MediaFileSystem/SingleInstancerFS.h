#pragma once
// The media file system of deduplicated disk stores: one object per mounted volume of a
// deduplicating data mover.
//
// Where the disk media write each archive file as one file, this store turns a chunk into
// a chunk folder in the volume folder:
//   <mount path>/V_<volume id>/CHUNK_<chunk id>/          the chunk folder
//       CHUNK_META_DATA_<chunk id>                        the chunk metadata file
//       CHUNK_META_DATA_<chunk id>.idx                    its index
//       SFILE_CONTAINER_001, _002, ... (_1000, ...)        container files
//       SFILE_CONTAINER.idx                               the container index
//       NFILE_CONTAINER                                   non-deduplicated data (read only)
//   <mount path>/V_<volume id>/CHUNKMAP_TRAILER_<chunk id> the chunk map trailer
//   <mount path>/V_<volume id>/MEDIA_TRAILER               the media trailer
// Containers and the metadata file are written through two block-aligned write caches;
// finished containers are flushed on the process's file flusher thread (CFileFlusher)
// and closed once their flush has finished.
//
// The bodies are split by concern:
//   SingleInstancerFS.cpp            construction, settings, initialisation, the file
//                                    object and flush pools, statistics, the static
//                                    volume size walk
//   SingleInstancerFSLayout.cpp      name builders, existence tests, path parsing
//   SingleInstancerFSWrite.cpp       the write caches, flushes and file offsets
//   SingleInstancerFSContainers.cpp  container files, rollover and delayed flushes
//   SingleInstancerFSCreate.cpp      creating and appending to a chunk
//   SingleInstancerFSClose.cpp       closing a chunk
//   SingleInstancerFSOpen.cpp        opening a chunk for reading
//   SingleInstancerFSRead.cpp        reading the metadata file and containers
//   SingleInstancerFSSeek.cpp        seeking in the metadata file, trailer version
//   SingleInstancerFSIndex.cpp       the chunk metadata index and the container index
//   SingleInstancerFSSpace.cpp       free and remaining space, volume size, silo hooks
//   SingleInstancerFSCatalog.cpp     the catalog scan into the chunk collect file
//   SingleInstancerFSMountPaths.cpp  mount-path list, hybrid volumes, cache mount paths
//   SingleInstancerFSCompactLock.cpp     the chunk lock of compactions
//   SingleInstancerFSCompactRecover.cpp  recovery of interrupted compactions
//   SingleInstancerFSCompactCommit.cpp   committing a compacted container
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "MediaFileSystem/ExpMovingAverage.h"
#include "MediaFileSystem/SCmpctChnkLockCtx.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/fs/FSInitParams.h"
#include "platform/fs/FileFlusher.h"
#include "platform/mm/MMStoreRecords.h"
#include "platform/perf/Counters.h"
#include "platform/perf/Timers.h"
#include "platform/util/KoError.h"

class CFSInterface;
class CFileInterface;
class CHybridVolumesIndexFile;
class EvDebug;
class TLBaseRemoteFile;
class TlException;
struct IoSlot;
struct _JobPerfCounterCollection;

// What the volume size walk hands to its callback: the file-system object that answers
// the status of each file, and the running total in bytes.
struct SSizeWalkContext {
    CFSInterface* pFS = nullptr;
    long long* pllSize = nullptr;
};

// Error numbers of the store's own conditions.
enum : int {
    SIFS_ERR_NOT_AVAILABLE = 120,       // an operation this media does not offer yet
    SIFS_ERR_DISK_FULL = 767,           // a short write: the disk is full
    SIFS_ERR_PERMISSION = 996,
    SIFS_ERR_IMPERSONATION = 751,
    SIFS_ERR_CACHE_CORRUPT = 30077,     // a broken guard word of a write cache
    SIFS_ERR_COLLECT_CREATE = 30056,    // the chunk collect file cannot be created or written
    SIFS_ERR_COLLECT_REOPEN = 30057,
    SIFS_ERR_COLLECT_WALK = 30058,      // the walk of the volume folder failed
    SIFS_FULL_REASON = 42001,           // reason given when the store marks a volume full
};

// Permissions of what the store creates: its owner's alone, whatever the umask (the same
// as the disk media's files).
enum : unsigned int { SIFS_FILE_MODE = 0600, SIFS_FOLDER_MODE = 0700 };

// Defaults of the store's settings.
enum : unsigned int {
    SIFS_DEFAULT_CACHE_KB = 1024,
    SIFS_DEFAULT_WRITE_BLOCK = 524288,
    SIFS_MIN_WRITE_BLOCK = 65536,
    SIFS_DEFAULT_FLUSH_QUEUE = 4,
    SIFS_METADATA_READ_SIZE = 262144,
};
constexpr unsigned long long SIFS_DEFAULT_SPACE_CHECK = 26214400ULL;  // 25 MiB
constexpr unsigned long long SIFS_CACHE_GUARD = 0xABABABABABABABABULL;

// The first three values of a chunk metadata index entry, as GetNextFileHdrOffset gives
// them.
struct ChunkMetaDataIndexEntry {
    unsigned long long ullAFileOffset = 0;
    unsigned long long ullMetaDataOffset = 0;
    unsigned long long ullValue3 = 0;
};

// Splits a volume folder path (".../TL_MAGNETIC/V_<id>...") into the mount path folder
// and the volume id. True with both set; false with neither touched.
bool ParseMountPathAndVolId(const std::string& path, std::string& mountPath, unsigned int& volId);

// Reads one mount path's settings (media_fs::LookupMPInfoFromReg); 1 found, 0 not found.
extern "C" int LookupMountPathInfo(int mountPathId, int quenfieldId, SMountInfo& info);

class SingleInstancer_FS : public media_fs {
public:
    // One delayed flush of a container: the flusher's request and whether the file stays
    // open afterwards (a commit point's flush of the container still being written).
    struct SFlushReq : public CFileFlusher::SRequest {
        bool bKeepOpen = false;
    };

    // ---- construction (SingleInstancerFS.cpp)
    // The full object for backup and restore on the mount path of `params`.
    SingleInstancer_FS(_JobContext* jobContext, CFSInitParams params, bool tlSIDevice, int webStorageDeviceType);
    // An object with defaults only: no file-system objects, no init parameters.
    explicit SingleInstancer_FS(_JobContext* jobContext);

    // ---- overrides of media_fs, in the base's order
    long long ConvertAndSetLastMMError(CKoError error) override;
    ~SingleInstancer_FS() override;
    int InitSpecific() override;
    int CreateSpecific(const MediaFSArchiveFileId_t* id) override;
    int OpenSpecific(const MediaFSArchiveFileId_t* id) override;
    int CloseSpecific(long markType) override;
    long WriteToMedia(const char* data, long size, int* endOfMedia) override;
    long ReadFromMedia(char* buffer, long size) override;
    long GetMarkType() const override;
    int UpdateNumPhysicalBytes(long long writeTimeSeconds) override;
    int getFreeSpaceFromMedia(unsigned long long& freeBytes) override;
    long long GetRemainingSpace() override;
    int InitCatalogOperationOnMedia(int listNumber) override;
    int SetSeekOffset(long long offset) override;
    int WriteToDataFile(const char* data, long size, int* endOfMedia) override;
    int WriteToMetaData(const char* data, long size, int* endOfMedia) override;
    int StartDataFile(unsigned long long afileOffset, unsigned long long metaOffset, unsigned int fileNumber) override;
    int EndDataFile() override;
    int getSingleInstanceID(char* buffer, int size) override;
    int OpenDataFile(char* path) override;
    long ReadFromDataFile(char* buffer, long size) override;
    long ReadFromMetaData(char* buffer, long size) override;
    int GetMetaDataSeekOffset(long long afileOffset, long long chunkId, long long& metaOffset) override;
    int GetMeridelVersionFromChunkMapTrailer(long long chunkId, std::string& version) override;
    int CheckAndRecallVolumeFromTape(std::string path, unsigned long long chunkId, unsigned int volId, int quenfieldId,
                                     unsigned int mountPathId, unsigned int& out1, unsigned int& out2, void* context,
                                     bool flag) override;
    int ReleaseSiloVolResourceLock(unsigned int volId, bool flag1, bool flag2) override;

    // ---- the store's own virtual operations, in their order
    virtual long long GetMetaDataFileOffset();
    virtual int SetMetaDataFileOffset(unsigned long long offset);
    virtual int SetDataFileOffset(unsigned long long offset);
    virtual int StartDataFile2(unsigned int engineId, unsigned int* containerNumber, unsigned long long* offset);
    virtual int OpenDataFile2(const char* path, unsigned long long objectOffset);
    virtual long ReadFromNonSIFile(char* buffer, long size);
    virtual int SetSeekOffset2(unsigned long long metaOffset, unsigned long long ulNonSIFileOffset);

    // ---- layout: names, existence tests (SingleInstancerFSLayout.cpp)
    static std::string GetVolumeDirName(unsigned int volId);
    static std::string GetChunkDirName(unsigned long long chunkId);
    static std::string GetChunkMetadataName(unsigned long long chunkId);
    static std::string GetChunkMapTrailerName(unsigned long long chunkId);
    static std::string GetSFileContainerName(unsigned int containerNumber);
    static std::string GetSIFileName(unsigned long long afileOffset, unsigned long long metaOffset, int objectNumber,
                                     unsigned long long objectOffset, bool dedupData);
    // The name of the chunk collect file of list number `listNumber`.
    static std::string GetChunkCollectFileName(int listNumber);
    // Full paths of the current chunk folder and metadata file; empty before a chunk.
    std::string GetChunkDirName() const { return m_sChunkDirName; }
    std::string GetMetaDataFileName() const { return m_sMetaDataFileName; }
    // The metadata file of the chunk created or opened last, also after its close; empty
    // before a chunk (SingleInstancerFSMetadataDigest.cpp).
    std::string ChunkMetadataFilePath() const;
    // The length and SHA-256 digest (lower-case hexadecimal) of the first `limit` bytes of
    // a chunk's metadata file (all of it when it is shorter), read as the store's user
    // through a file object of its own.
    CKoError DigestChunkMetadataFile(const std::string& path, uint64_t limit, uint64_t& bytes, std::string& digest);
    // The same of the metadata file the reader has open, read once through the reader's
    // own file object and kept: the reads that follow hand out those very bytes and read
    // the file no more, so the bytes held against the store's record are the bytes the
    // restore uses, whatever is written to the file or its name meanwhile.
    CKoError HoldOpenChunkMetadataFile(uint64_t limit, uint64_t& bytes, std::string& digest);
    // The device and inode of the metadata file the reader has open: any later opening of
    // the file by name is held to them. False when no file is open.
    bool MetaDataReaderIdentity(uint64_t& device, uint64_t& inode);
    // 1 exists, 0 does not, -1 the test itself failed (logged).
    static int DoesVolFolderExist(const std::string& mountPath, unsigned int volId);
    static int DoesChunkFolderExist(const std::string& mountPath, unsigned int volId, unsigned long long chunkId);
    static int DoesChunkMetadataExist(const std::string& mountPath, unsigned int volId, unsigned long long chunkId);
    static int DoesSFileContainerExist(const std::string& mountPath, unsigned int volId, unsigned long long chunkId,
                                       unsigned int containerNumber);
    static int DoesPrimaryFileExist(const std::string& mountPath, unsigned int volId, unsigned long long chunkId,
                                    unsigned long long afileOffset, unsigned long long metaOffset, int objectNumber,
                                    unsigned long long objectOffset);

    // ---- initialisation, pools, statistics (SingleInstancerFS.cpp)
    // Builds the container file pool, the delayed flush pool and the metadata file object
    // on first use (again for writing when they were built for reading); false when the
    // file flusher cannot be started.
    bool InitFileInterfaceCache();
    int InitializePerfCounter();
    void UpdatePerfCounters(_JobPerfCounterCollection* collection, unsigned int value);
    void LogStats();

    // ---- accessors
    unsigned long long GetChunkId() const { return m_ullChunkId; }
    void SetChunkDirName(const std::string& path) { m_sChunkDirName = path; }
    void AttachUserToken(void* token) { m_loggedOnUser.Attach(token); }
    void* DetachUserToken() { return m_loggedOnUser.Detach(); }
    void* GetUserToken() { return m_loggedOnUser.GetToken(); }
    bool IsSiloRetrievalFailure() const { return m_bSiloRetrievalFailure; }
    CFSInitParams GetFileInitParams() const { return m_FileInitParams; }
    unsigned long long getTotalBytesWritten() const { return m_ullTotalBytesWritten; }
    // The file of the catalog scan's list that the stand-alone walk opened last.
    const std::string& CollectedPath() const { return m_sCollectedPath; }

    // ---- write caches, flushes, file offsets (SingleInstancerFSWrite.cpp)
    int SetBufferedWriteCache(unsigned int sizeKB);
    int WriteToFile(int mode, const char* data, long size, int* endOfMedia);
    int WriteToCache(int mode, const char* data, long size);
    int WriteCacheBuffersToFile(int modeMask, bool final);
    int WriteToFileInternal(int mode, char* cache, long bytesInUse, bool final);
    int GrowFileIfNecessary(int mode, unsigned long long position, long size);
    int FlushMetaDataFile();
    int FlushDataFile();
    // Makes durable the names created since the last call: the chunk folder is synced
    // when files were created in it (metadata, index, containers), the volume folder when
    // a chunk folder, a trailer or the volume marker was created in it. A commit that
    // names them comes after; FlushDataFile, the commit point, ends with it. 0, or -1 with
    // the error set.
    int SyncCreatedNames();
    // Makes the names created here durable before the volume is marked full.
    void SyncNamesBeforeFullMark();
    long long GetFileOffset(int mode);
    int SetFileOffset(int mode, unsigned long long offset);
    unsigned long long GetMetaDataFileSize();
    void diskMarkFull(unsigned int mmError);

    // ---- containers and delayed flushes (SingleInstancerFSContainers.cpp)
    int GetSFileNumber() const { return static_cast<int>(m_uCurSFileNumber); }
    unsigned int GetLastObjectNumber();
    int WaitAndProcessSfileFlush(unsigned int timeoutMs);
    void FlushOneDelayedSfileAsync();
    SFlushReq* AllocFlushReq();
    void FreeFlushReq(SFlushReq* request);

    // ---- chunk create (SingleInstancerFSCreate.cpp)
    CKoError InitializeExistingChunkForWriting();
    CKoError SkipContainersPastIndex();
    CKoError OpenCurSFile(bool existing);
    // Makes a folder of the store (a chunk folder) for the owner and the group only.
    CKoError CreateStoreFolder(const std::string& path);

    // ---- chunk close (SingleInstancerFSClose.cpp)
    int FinalizeChunkForBackup(CFileInterface* file, bool container, unsigned long long size);

    // ---- chunk open (SingleInstancerFSOpen.cpp)
    std::string GetDataFileName() const { return m_sCurDataFileName; }
    bool NFileContainerExists() const { return m_bNFileContainerFound; }
    bool ChunkMetaDataIndexExists() const { return m_MDIdxState > 0; }

    // ---- reads (SingleInstancerFSRead.cpp)
    long ReadFromFile(int selector, char* buffer, long size);

    // ---- index access (SingleInstancerFSIndex.cpp)
    CKoError GetChunkMetadataIndexSize(unsigned long long& size);
    CKoError GetSfileContainerIndexSize(unsigned long long& size);
    int AddChunkMetaDataIndexEntry(SChunkMetaDataIndexEntry& entry);
    // The chunk being written holds more than one archive file: its index, keyed by
    // archive-file offsets alone, could send a restore to another archive file's tag.
    // Removes the index (restores of the chunk then scan) and adds nothing to it from
    // here on. 0, or -1 when the index file could not be removed.
    int DropChunkMetaDataIndex();
    int SearchChunkMetaDataIndex(unsigned long long key, SChunkMetaDataIndexEntry& entry);
    int SearchChunkMetaDataIndex90(unsigned long long key, SChunkMetaDataIndexEntry90& entry);
    int SearchNextChunkMetaDataIndex(unsigned long long key, SChunkMetaDataIndexEntry& entry);
    int SearchNextChunkMetaDataIndex90(unsigned long long key, SChunkMetaDataIndexEntry90& entry);
    int GetNextFileHdrOffset(unsigned long long afileOffset, bool& found, ChunkMetaDataIndexEntry& position);
    int GetChunkMetaDataIndexFileVersion() const { return m_MDIdxVersion; }
    int TryOpeningSFileContainerIndex();
    int GetFirstSfileContainerIndexEntry(long* position, SSfileContainerIndexEntry& entry);
    int GetNextSfileContainerIndexEntry(long* position, SSfileContainerIndexEntry& entry);
    int AddSfileContainerIndexEntry(SSfileContainerIndexEntry& entry);
    int GetSfileSizesCloud(std::map<int, unsigned long long>& sizes);
    // The container number that a name listed in a cloud chunk folder carries: -1 for a
    // name that is no container's (no "SFILE_CONTAINER_", or a ".SIZE" companion), else
    // the decimal number right after the first "SFILE_CONTAINER_" (0 when there is none
    // or it does not fit an int).
    static int SfileNumberFromListedName(const std::string& name);
    TLBaseRemoteFile* GetNewTLRemoteFile();

    // ---- space and silo (SingleInstancerFSSpace.cpp)
    int updateVolumeSize();
    int RecallVolumeFromTape(std::string path, unsigned long long chunkId, unsigned int volId, int quenfieldId,
                             unsigned int mountPathId, bool flag);
    bool IsTapeSI() const { return m_nTapeSilo > 0; }
    bool QuerySILOVolumeInfoFromQH(unsigned int volId, int quenfieldId, unsigned int mountPathId);

    // ---- catalog scan and walks (SingleInstancerFSCatalog.cpp; the size walk is in
    //      SingleInstancerFS.cpp)
    int TraverseMountPathDirectory(const std::string& folder);
    static CKoError MountPathWalkerStatic(const char* folder, const char* name, bool isFolder, void* context);
    CKoError MountPathWalker(const char* folder, const char* name, bool isFolder);
    // `*size` = the space taken by every file under `path`, down to three levels, through
    // the file-system object `fs`. On a failure `*size` holds what was counted before it and
    // the walk's error comes back with this function's location added.
    static CKoError GetSizeOfVolumeDirectory(CFSInterface* fs, const char* path, long long* size);
    // Walk callback of GetSizeOfVolumeDirectory; `context` is an SSizeWalkContext. "." and
    // ".." and folders add nothing. A file adds the smaller of its length and its allocated
    // space (512-byte blocks), or its length when it reports no blocks. A file whose status
    // cannot be read ends the walk with that error.
    static CKoError GetSizeWalkerStatic(const char* parent, const char* name, bool isFolder, void* context);
    // The space a file with this length and these allocated 512-byte blocks is counted with.
    static long long AllocatedSize(long long length, long long blocks);

    // ---- mount paths and hybrid volumes (SingleInstancerFSMountPaths.cpp)
    int AddMPInfoToList(SMountInfo& info);
    static bool CanMPHaveHybridVolumes(unsigned int attributes) { return (attributes & 0x800) != 0; }
    static long long FindCacheMountPath(unsigned long long volId, unsigned int storeId,
                                        CHybridVolumesIndexFile* index, unsigned int attributes, EvDebug* log,
                                        bool* indexOpened, bool readOnly);

    // ---- compaction: the chunk lock (SingleInstancerFSCompactLock.cpp)
    // Takes the chunk lock of `ctx`: an exclusive record lock on "SFILE_CONTAINER.idx"
    // (`useSfileIdx`, when a container is to change) or ".compactlock" (when the container
    // index is to change), created when absent. Never blocks for long: 400 attempts 5 ms
    // apart. Media-manager error 103 without a context; success at once when `ctx` is
    // already locked. A null `log` logs to a default log object.
    static CKoError LockChunkForCompaction(SCmpctChnkLockCtx* ctx, EvDebug* log, bool useSfileIdx);

    // ---- compaction: recovery of interrupted compactions
    //      (SingleInstancerFSCompactRecover.cpp)
    // Finishes a committed compaction of `path` (a container or "SFILE_CONTAINER.idx") or
    // throws an uncommitted one away, by the companions found (SCmpctChnkLockCtx.h).
    // `callerHoldsLock`: the caller holds the chunk lock; one attempt only.
    static CKoError RecoverCompactableFileByParams(CFSInitParams& params, const char* path, ECompactFileType kind,
                                                   EvDebug* log, bool callerHoldsLock);
    static CKoError RecoverCompactableFileByInterface(CFSInterface* fs, const char* path, ECompactFileType kind,
                                                      EvDebug* log, bool callerHoldsLock);
    // One pass over the ".compact"/".temp" companions.
    static CKoError RecoverCompactableFileEx(CFSInterface* fs, const char* path, EvDebug* log, bool callerHoldsLock);
    // One pass over the ".compact2" companion on local storage.
    static CKoError RecoverCompactableFileEx2(CFSInterface* fs, const char* path, EvDebug* log, bool callerHoldsLock,
                                              bool& compact2Seen);
    // One pass over the ".compact2" companions on cloud storage, under the chunk lock
    // like the local passes (taken unless `callerHoldsLock`); a refused lock gives 996.
    static CKoError RecoverCompactableFileByInterfaceCloud(CFSInterface* fs, const char* path, EvDebug* log,
                                                           bool callerHoldsLock = false);
    static CKoError ShouldRecoverCompactableFile(CFSInterface* fs, const char* path, EvDebug* log,
                                                 bool& compactPresent, bool& tempPresent);
    // A container on a gluster path that has more than one link.
    static bool IsSfileHardLink(const std::string& path);
    static int GetPermissionsResetFlag(EvDebug* log);
    static CKoError AttemptPermissionsReset(CFSInterface* fs, const char* path, EvDebug* log, bool folder,
                                            bool& resetDone);
    static bool SetFilePermissionsForEveryone(const std::string& path, bool folder, EvDebug* log);
    static int SetFolderPermissionsForEveryone(const std::string& path, EvDebug* log);

    // ---- compaction: committing a compacted container (SingleInstancerFSCompactCommit.cpp)
    // Puts the complete copy `path`.compact2 in the place of the container `path`: on
    // local storage by deleting `path` (the commit point) and renaming the copy, on cloud
    // storage through SwitchCompactableFileCloud. Neither takes the chunk lock: the caller
    // holds it (a compactor through its whole run, a recovery through its pass).
    static CKoError SwitchCompactableFile(const CFSInitParams& params, const char* path, EvDebug* log);
    // The cloud switch: create the checkpoint (the commit point), delete `path`, rename
    // the copy to `path`, delete the checkpoint, delete the copy. Safe to run again from
    // the start after it stopped at any step.
    static CKoError SwitchCompactableFileCloud(const CFSInitParams& params, const char* path, EvDebug* log);
    // Renames a compaction file over `to` with the method learnt for the interface's
    // mount path (in place first, by copy once that failed there).
    static CKoError RenameCompactableFile(const std::string& from, const std::string& to, CFSInterface* fs,
                                          EvDebug* log);
    // A remote file object for the cloud mount path of `params` (owned by the caller), or
    // null when its host has no root folder.
    static TLBaseRemoteFile* GetTLRemoteFile(const CFSInitParams& params);

    // ---- compaction: reading compaction maps (SingleInstancerFSCompactMap.cpp)
    // The entry points an outside compaction program links against; each reads and checks
    // the whole map at every call (SFileCompactionMapRead.h tells the results).
    static CKoError GetCompactionMap(CFileInterface* file, CSFileCompactionMap& map);
    static CKoError GetCompactionMapBySlot(IoSlot* slot, CSFileCompactionMap& map, int& bytesNeeded);
    static CKoError GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, bool prunerMode,
                                       uint64_t& physicalOffset);
    static CKoError GetCompactedOffset(CFileInterface* file, uint64_t logicalOffset, uint64_t& physicalOffset);

    // ---- read-only views for tests and tools
    size_t DataFilePoolSize() const { return m_lstDataFileCache.size(); }
    size_t FreeFlushReqCount() const { return m_FreeFlushReqsQ.size(); }
    size_t PendingFlushCount() const { return m_lstPendingFlushReqs.size(); }
    size_t BusyFlushCount() const { return m_lstBusyFlushReqs.size(); }
    bool HasFileFlusher() const { return m_pFileFlusher != nullptr; }
    bool IsFilePoolBuilt() const { return m_bFileInterfaceCacheInitialized; }
    unsigned int GetMaxDelayedSfileFlushQSize() const { return m_MaxDelayedSfileFlushQSize; }
    unsigned int GetCacheSize() const { return m_uCacheSize; }
    unsigned int GetWriteBlockSize() const { return m_uWriteBlockSize; }
    unsigned long long GetSpaceCheckLimit() const { return m_ullSpaceCheckLimit; }
    long long GetMinFreeSpaceMB() const { return m_llMinFreeSpaceMB; }
    // The free space, in bytes, at or below which the volume counts as full: the
    // volume's minimum, but never less than the reserve the disk media keep free on a
    // mount path (a store may share its mount paths with them, and a mount path filled
    // to its last byte can run no job and free nothing).
    long long LowWaterMarkBytes() const;
    bool IsPerfLogEnabled() const { return m_bPerfLogEnabled; }
    bool IsAllowIncrChunk() const { return m_bAllowIncrChunk; }
    bool IsDiskFull() const { return m_bDiskFull; }
    bool IsTLSIDevice() const { return m_bTLSIDevice; }
    int GetWebStorageDeviceType() const { return m_nCloudDeviceType; }
    CFileInterface* GetCurrentDataFile() const { return m_pFdDataFile; }
    CFileInterface* GetMetaDataFile() const { return m_pFdMetaDataFile; }
    CExpMovingAverage& WriteSpeed() { return m_WriteSpeed; }

protected:
    void _Init();
    // Fails an operation that this media does not offer yet: sets the last error and its
    // text, logs "<function>: not available on this media yet" and returns -1.
    int NotAvailable(const char* function);

    // ---- mode and identity
    bool m_bTLSIDevice = false;
    bool m_bNewTLSIFormat = true;
    unsigned long long m_ullChunkId = 0;
    bool m_bHotTier = false;
    bool m_bAllowIncrChunk = false;

    // ---- paths
    std::string m_sChunkDirName;
    std::string m_sMetaDataFileName;
    std::string m_sChunkMetaDataIdxFileName;
    std::string m_sSFileIdxFileName;
    std::string m_sNonSIFileName;
    std::string m_sCurDataFileName;
    std::string m_sLastStartedDataFileName;
    std::string m_sLastCreatedFileName;
    std::string m_sOtherMountPathVolumeDir;  // a chunk found on another mount path
    void* m_pOtherMountPathToken = nullptr;

    // ---- file objects
    CFSInterface* m_pFSInterface = nullptr;
    CFileInterface* m_pFdNonSIFile = nullptr;
    CBufferedFileReader* m_pMetaDataReader = nullptr;
    CFileInterface* m_pFdMetaDataFile = nullptr;
    std::list<CFileInterface*> m_lstDataFileCache;
    CFileInterface* m_pFdDataFile = nullptr;
    std::list<SFlushReq*> m_FreeFlushReqsQ;
    std::list<SFlushReq*> m_lstPendingFlushReqs;
    std::list<SFlushReq*> m_lstBusyFlushReqs;
    unsigned int m_MaxDelayedSfileFlushQSize = 0;
    CFileFlusher* m_pFileFlusher = nullptr;
    bool m_bFileInterfaceCacheInitialized = false;
    bool m_bFilePoolBuiltForWrite = false;
    CSfileContainerIndexFile m_fdSFileIdx;
    CChunkMetaDataIndexFile m_fdChunkMetaDataIdx;
    CChunkMetaDataIndexFile90 m_fdChunkMetaDataIdx90;
    int m_MDIdxState = -1;
    int m_MDIdxVersion = -1;
    bool m_bNFileContainerFound = false;
    CFSInitParams m_FileInitParams;

    // ---- containers
    unsigned long long m_ullMaxSFileContainerSize = 0;
    unsigned long long m_ullMaxSFileContainerItems = 0;
    unsigned int m_uCurSFileItems = 0;
    unsigned long long m_ullCurSFileBytes = 0;
    unsigned int m_uCurSFileNumber = 0;

    // ---- write caches and space
    unsigned int m_uCacheSize = 0;
    unsigned int m_uWriteBlockSize = SIFS_DEFAULT_WRITE_BLOCK;
    char* m_pDataCacheBuf = nullptr;      // heap block: guard, cache, guard
    char* m_pDataCachePos = nullptr;
    unsigned int m_uDataCacheFree = 0;
    char* m_pMetaCacheBuf = nullptr;
    char* m_pMetaCachePos = nullptr;
    unsigned int m_uMetaCacheFree = 0;
    // Bytes of a failed write-out that reached the file in front of its position: the
    // cache still holds them, so the file goes back by that much before the next
    // write-out writes them again in their place.
    unsigned long long m_ullDataRewind = 0;
    unsigned long long m_ullMetaRewind = 0;
    unsigned long long m_ullMetaDataFileOffset = 0;
    unsigned long long m_ullDataFileOffset = 0;
    unsigned long long m_ullTotalBytesWritten = 0;
    long long m_llMinFreeSpaceMB = 0;
    bool m_bDiskFull = false;
    // The volume has been marked full in the media manager (once per volume is enough).
    bool m_bVolumeMarkedFull = false;
    // Names created and not yet made durable by a sync of their folder (SyncCreatedNames).
    bool m_bChunkFolderNamesUnsynced = false;
    bool m_bVolumeFolderNamesUnsynced = false;
    unsigned long long m_ullBytesSinceSpaceCheck = 0;
    unsigned long long m_ullSpaceCheckLimit = SIFS_DEFAULT_SPACE_CHECK;
    // Bytes to be written before the next look at the free space: the limit, or less once
    // the last look found the low water mark near (MediaFsSpaceCheckInterval).
    unsigned long long m_ullSpaceCheckDue = SIFS_DEFAULT_SPACE_CHECK;

    // ---- statistics
    bool m_bPerfLogEnabled = true;
    CStopWatch m_StopWatch;
    CExpMovingAverage m_WriteSpeed{100};
    time_t m_tLastStatsLog = 0;
    CAverageCounter m_FlushWaitCounter;

    // ---- silo
    bool m_bSiloRetrievalFailure = false;
    int m_nTapeSilo = -1;

    // ---- catalog scan
    FILE* m_pChunkCollectFile = nullptr;
    std::string m_sCollectedPath;

    // ---- legacy data file lookup
    int m_nLastExceptionErrno = 0;

    // ---- space, silo and catalog scan group (SingleInstancerFSSpace.cpp,
    //      SingleInstancerFSCatalog.cpp)
    // The media manager's last silo volume reply (QuerySILOVolumeInfoFromQH).
    MMGetSiloVolInfoResp m_siloVolInfoResp;
    // Where the chunk collect file lies: a folder made for the scan that only this user
    // can enter. Removed with the file when a new scan begins, a scan fails, or the
    // object goes.
    struct SChunkCollectLocation {
        std::string sFolder;
        std::string sFile;
        SChunkCollectLocation() = default;
        SChunkCollectLocation(const SChunkCollectLocation&) = delete;
        SChunkCollectLocation& operator=(const SChunkCollectLocation&) = delete;
        ~SChunkCollectLocation() { Remove(nullptr); }
        // Removes the file and the folder; a failure is logged to `log` when one is given.
        void Remove(_TlLogDef* log);
    };
    SChunkCollectLocation m_chunkCollect;
    // errno of the first line of the chunk collect file that could not be written.
    int m_nChunkCollectWriteErrno = 0;
    // Closes the chunk collect file and removes it with its folder.
    void RemoveChunkCollectFile();

private:
    // ---- chunk create steps (SingleInstancerFSCreate.cpp)
    int CreateUnderIdentity(const MediaFSArchiveFileId_t& id, bool sorrel, std::string& madeChunkFolder);
    // 0, or 61695 with the volume marked full when the free space is at or below the
    // volume's minimum.
    int CheckLowWaterMark(bool sorrel);
    // Tests and makes the chunk folder; `madeChunkFolder` names it when this call made it.
    int PrepareChunkFolder(const std::string& folder, bool append, bool sorrel, std::string& madeChunkFolder);
    void RemoveFailedChunkFolder(const std::string& folder);
    // Leaves the volume marker of the container layout in the volume folder.
    void MarkVolumeFolderAsContainerLayout();
    void ReportCreateFailure(const CKoError& err, const char* what);
    void LoadContainerLimits();

    // ---- chunk close steps (SingleInstancerFSClose.cpp)
    int CloseUnderIdentity();
    // Closes the file of a finished container's request and gives both back to their pools.
    void ReturnFlushFileToPool(SFlushReq* request);
    void StopCloseStopWatch();
    // Tells the media manager the megabytes the chunk's files moved to or from the cloud.
    void ReportCloudTransfer();

    // Obtains the process's file flusher when this object writes to local or network
    // storage and has none yet; false when it cannot be started.
    bool EnsureFileFlusher();
    // Frees both write caches with their guard words.
    void FreeCacheBuffers();
    // Forgets what the cache of `mode` (1 data, 2 metadata) holds: a new file is begun on
    // its file object, and bytes a failed write-out left belong to the file before.
    void EmptyCache(int mode);
    // Closes and deletes every file object and flush request of the pools (waiting for,
    // or withdrawing, whatever the flusher still holds) and marks them unbuilt.
    void DisposePools();

    // ---- index access (SingleInstancerFSIndex.cpp)
    // -1 when the last recorded error is one for which the chunk is to be marked bad
    // (judged with `path`, a file of the chunk), else -2.
    int ClassifyChunkFailure(const std::string& path);
    // Runs `body` under the mount-path user's identity; a TlException is reported as the
    // read side reports it and gives -2 (-1 unless `classify`) before the identity was
    // taken, the classification with `path` (-1 unless `classify`) after.
    int RunUnderIdentity(const char* tag, bool classify, const std::string& path, const std::function<int()>& body);
    template <class Index, class Entry>
    int LookupChunkMetaDataIndex(Index& index, const char* tag, bool next, bool classify, bool rebuildPath,
                                 unsigned long long key, Entry& entry);
    // Whether the container index path names a file of 0 bytes.
    bool SfileContainerIndexIsEmptyFile();

    // chunk reads (SingleInstancerFSRead.cpp)
    // True when there is a path and a current data file object to open it with (the
    // path's long-name form enabled); false after a log line.
    bool CanOpenDataFile(const char* tag, const char* path);
    // Opens `path` read-only through the current data file object, forgetting the
    // remembered data file name first: 0, or the failure reported and classified.
    int OpenCurrentDataFile(const char* tag, const std::string& path);
    // Records `err`, shows it with `display` and gives the chunk-bad classification of
    // `path` (-1 or -2).
    int ReportReadFailure(const CKoError& err, const char* display, const std::string& path);

    // chunk open (SingleInstancerFSOpen.cpp)
    int OpenUnderIdentity(const MediaFSArchiveFileId_t& id);
    // The next path of the chunk collect file; -1 with the error number set at its end or
    // on a failure.
    int NextCollectFilePath(std::string& path);
    int OpenMetaDataReader(const std::string& path, bool fromCollectFile, bool requestFlag);
    int ProbeChunkMetaDataIndex();
    int OpenNonSIFileIfPresent();
};
