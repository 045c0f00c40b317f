#pragma once
// The data mover: what a host process drives, through the data-writer interface, to
// write a job's pipeline buffers into chunks on a mounted volume and to read them back.
//
// One mover serves one stream of one media group. It owns one media object, one
// ChunkInfo, a staging buffer of one volume block, a media-manager reservation, the
// archive-manager and job-manager clients and its own log definition.
//
// Threads: hosts call a mover from several threads (multiplexed jobs share it). Every
// host entry point takes the operations lock, then the monitor lock (both recursive),
// so an entry point may call another on the same thread. The reservation monitor's
// thread enters only through InvalidDataWriterAndReleaseMediaResource, which takes the
// monitor lock alone.
//
// Errors: a failure sets the mover's error number and text and reports a pending
// reason, which also sets the sticky error flag; while the flag is set every entry
// point that tests it fails at once with -1.
//
// The body is split by concern: DataMoverBase.cpp (object, protocol, teardown),
// DataMoverBaseInit.cpp (Init and Create), DmJobHelper.cpp (job manager),
// DmRegistry.cpp (settings), DataMoverBaseRetention.cpp (retention, drive keys,
// archive-file tests), DataMoverBaseMedia.cpp (what touches the media object), and one
// file per path: volumes, chunks, write, close, restore read and seek, auxiliary copy
// (DataMoverAuxCopy.cpp, DataMoverBaseAuxCopyWriter.cpp) and the disaster-recovery
// reader (DataMoverDiVeravi.cpp).
#include <sys/types.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DMInitParams.h"
#include "DataMover2/DataWriterAPI.h"
#include "DataMover2/DmAuxCopy.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/DMArchFileInfo.h"
#include "include/DmDataType.h"
#include "include/JobContext.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/am/ArMgrRecords.h"
#include "platform/base/EvEvent.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/util/AutoMemory.h"

#include "platform/perf/Counters.h"

class media_fs;
struct MediaFSArchiveFileId_t;
class ArchiveManagerDS;
class MLMMessageInstance;
class TLMMreserveMount;
class TLJobClient;
class TLBkpJobClient;
class TLGlobalParam;
class TlcBucket;
class CAfKeys;
class DataMoverBaseMonitor;
class CPrimaryRecord;
struct DiVeraviMetaData;
struct ExtentsHdr_t;
struct Extent_t;

// States of a mover, with the time each was entered.
enum DataMoverStates {
    DM_INVALID = 0,
    DM_UNINITIALIZED = 1,
    DM_INITIALIZING = 2,
    DM_MOUNTING = 3,
    DM_INITIALIZED = 4,
    DM_SEEK = 5,
    DM_WRITE = 6,
    DM_READ = 7,
    DM_NETWORK = 9,
    DM_CREATE = 10,
    DM_OPEN = 11,
    DM_CLOSE_CHUNK = 12,
};

// Kind of host application that drives the mover.
enum DataMoverUserAppln {
    DM_USER_APPLN_DEFAULT = 1,
    DM_USER_APPLN_AUXCOPY = 2,
    DM_USER_APPLN_DR_TOOL = 16,
};

// Bits of the mover's job-mode word.
enum DataMoverJobMode : unsigned int {
    DM_JOBMODE_NONE = 0,
    DM_JOBMODE_DDB_RECON_READER = 1,
};

// Mode of the mover.
enum : int { DM_MODE_NONE = 0, DM_MODE_WRITE = 1, DM_MODE_READ = 2 };

// Error numbers of the mover's own (media-manager numbering).
enum : int {
    DM_ERR_INVALID_MEDIA_GROUP = 30001,
    DM_ERR_PLATFORM_FOCUS = 30002,
    DM_ERR_NO_CLIENT_NAME = 30003,
    DM_ERR_MSG_INSTANCE_INIT = 30005,
    DM_ERR_CREATE_IN_READ_MODE = 30006,
    DM_ERR_NOT_INITIALIZED = 30007,
    DM_ERR_AFILE_INFO = 30008,
    DM_ERR_APP_MANAGER_INIT = 30009,
    DM_ERR_APP_TYPE = 30010,
    DM_ERR_APP_CLIENT = 30011,
    DM_ERR_APP_CLIENT_NAME = 30012,
    DM_ERR_NO_MEDIA_OBJECT = 30013,
    DM_ERR_CHUNK_SIZE = 30014,
    DM_ERR_QH_VERSION = 30015,
    DM_ERR_NEW_CHUNK_ID = 30016,
    DM_ERR_AFILE_NOT_IN_CHUNK = 30019,
    DM_ERR_WRONG_CHUNK_RECORD = 30025,
    DM_ERR_GET_CHUNK = 30030,
    DM_ERR_CHUNK_VOLUME_INVALID = 30031,
    DM_ERR_CHUNK_HEADER_READ = 30032,
    DM_ERR_UPDATE_CHUNK_INFO = 30040,
    DM_ERR_CHUNK_INFO_RESET = 30028,
    DM_ERR_NO_FILE_NUMBER = 30029,
    DM_ERR_TRAILER_PREPARE = 30033,
    DM_ERR_CLOSE_ARGS = 30034,
    DM_ERR_CLOSE_CHUNK = 30035,
    DM_ERR_MARK_CHUNK_CLOSED = 30036,
    DM_ERR_CLOSE_AFILE = 30037,
    DM_ERR_NO_FILE_NUMBER_AT_CLOSE = 30038,
    DM_ERR_RESET_CLOSE_STATE = 30039,
    DM_ERR_SET_CHUNK_VOLUME = 30062,
    DM_ERR_HW_ENCRYPTION_UNSUPPORTED = 30069,
    DM_ERR_HW_ENCRYPTION_ON = 30070,
    DM_ERR_HW_ENCRYPTION_OFF = 30071,
    DM_ERR_NO_SPARE_MEDIA = 30076,
    DM_ERR_VH_VERSION = 30080,
    DM_ERR_UNKNOWN_MEDIA_TYPE = 30041,
    // An operation that this build of the mover does not carry.
    DM_ERR_NOT_AVAILABLE = 30099,
};

// Pending reasons (job event message ids) the mover reports.
enum : int {
    DM_JPR_INVALID_MEDIA_GROUP = 0x28000010,
    DM_JPR_PLATFORM_FOCUS = 0x28000011,
    DM_JPR_NO_CLIENT_NAME = 0x28000012,
    DM_JPR_NO_MEMORY = 0x28000013,
    DM_JPR_MSG_INSTANCE_INIT = 0x28000014,
    DM_JPR_INVALID_OPERATION = 0x28000015,
    DM_JPR_NOT_INITIALIZED = 0x28000016,
    DM_JPR_AFILE_INFO = 0x28000017,
    DM_JPR_CHUNK_SIZE = 0x28000019,
    DM_JPR_QH_VERSION = 0x2800001A,
    DM_JPR_NEW_CHUNK_ID = 0x2800001B,
    DM_JPR_NO_MEDIA_AT_CHUNK_CLOSE = 0x28000018,
    DM_JPR_CHUNK_INFO_RESET = 0x28000021,
    DM_JPR_NO_FILE_NUMBER = 0x28000022,
    DM_JPR_CHUNK_HEADER = 0x28000023,
    DM_JPR_WRONG_CHUNK_RECORD = 0x2800001F,
    DM_JPR_GET_CHUNK = 0x28000024,
    DM_JPR_CHUNK_VOLUME_INVALID = 0x28000025,
    DM_JPR_CHUNK_HEADER_PARSE = 0x28000026,
    DM_JPR_CLOSE_CHUNK = 0x28000027,
    DM_JPR_CLOSE_AFILE = 0x28000028,
    DM_JPR_NO_FILE_NUMBER_AT_CLOSE = 0x28000029,
    DM_JPR_SET_CHUNK_VOLUME = 0x28000033,
    DM_JPR_HW_ENCRYPTION_UNSUPPORTED = 0x28000061,
    DM_JPR_HW_ENCRYPTION_ON = 0x28000062,
    DM_JPR_HW_ENCRYPTION_OFF = 0x28000063,
    DM_JPR_NO_SPARE_MEDIA = 0x28000075,
    DM_JPR_INDEX_RESTORE_NOTICE = 0x2800003B,
    DM_JPR_NO_MEDIA_OBJECT_MEMORY = 0x28000023,
    DM_JPR_UNKNOWN_MEDIA_TYPE = 0x2800002A,
    DM_JPR_MONITOR_REGISTRATION = 0x28000038,
    DM_JPR_MOUNT_FAILED = 0x28000073,
};

// Media type of a reservation as the media manager answers it (1..9000 tape drives,
// 10001 disk mount path; -1 when there is no reservation).
typedef int TlMediaTypes;

// Message types of pending reasons.
enum : int { DM_MSG_TYPE_DRIVE_ENCRYPTION = 100, DM_MSG_TYPE_NO_RESOURCE = 200, DM_MSG_TYPE_FAILURE = 300 };

// One cached chunk lookup reply (owned).
struct DmChunkRespCacheEntry {
    int64_t quenfieldId = 0;
    int64_t copyId = 0;
    GetChunkRetDS_t* reply = nullptr;
};

// Link callback of the batch auxiliary-copy read.
typedef int (*DmLinkCallback)(void* context, CPrimaryRecord& record, bool flag, long long value);

class DataMoverBase : public DataWriterQHBasedAPI {
public:
    // Kind of bytes asked of ReadData.
    // eTagHdr and eTagData are the names the deduplicating mover reads with.
    enum DMDataType { DM_READ_RAW = 0, DM_READ_TAG_HEADER = 1, DM_READ_TAG_DATA = 2, eTagHdr = 1, eTagData = 2 };

    DataMoverBase();
    ~DataMoverBase() override;

    // ---- the data-writer interface (fixed order) ----
    int Init(const DMInitParams& params, _JobContext* ctx) override;
    bool IsValid() override;
    bool IsSingleInstanced() override;
    int Destroy(_JobContext* ctx) override;
    void EnableMux(bool on) override;

    int Create(const DMInitParams& params, DMArchiveFileInit& afInit, _JobContext* ctx) override;
    int Write(int& archFileId, const char* buffer, bool& chunkClosed, DMDataWritten& written,
              unsigned long long unused, int& unused2, _JobContext* ctx) override;
    int WritePipeLineBuffer(int copyParam, int archFileId, const char* buffer, int size, bool& chunkClosed,
                            unsigned long long& bytesWritten, int& flags, _JobContext* ctx) override;
    int Close(const int& archFileId, _JobContext* ctx) override;
    int CommitData(const int& archFileId, _JobContext* ctx) override;
    int RegisterForClose(const int& archFileId, bool& closeChunkNow, _JobContext* ctx) override;
    int PollForClose(const int& archFileId, bool& closed, _JobContext* ctx) override;
    int setRestartOffset(int archFileId, const long long& offset, _JobContext* ctx) override;
    int SetDmAsAuxCopyWriter(const DMInitParams& params, _JobContext* ctx) override;
    int GetChunkClosePollTimeInSeconds() override;
    void removeAllArchFilesMap() override;
    void setDmAsInlineAuxCopyWriter(bool on) override;
    bool IsInlineAuxCopyEnabled() override;
    int GetInLineAuxCopyInfoList(long long jobId, int hostValue, InlineAuxCopyInfo* infos, int capacity, int& count,
                                 _JobContext* ctx) override;
    int GetSizeAndTimeUpdationValues(int archFileId, int& updateSize, int& updateTime, _JobContext* ctx) override;
    int BackupExtents(int archFileId, const unsigned char* extents, unsigned long long& size, bool& done) override;
    void SetCheckVolumeLock(bool on) override;
    int InvalidDataWriterAndReleaseMediaResource(int pendingReason) override;
    int getReservationId() override;
    int SISiloSrcVolChunkSwitch(int archFileId, int sourceVolumeId, long long chunkId) override;
    int HandleEverOpenArchFileSize(int archFileId, long long physicalSize, long long logicalSize) override;
    long long GetChunkId() override;

    // For a backup whose failure the site's records could not take (their disk full):
    // removes every chunk map trailer this mover wrote to a disk library that closes an
    // archive file whose close the archive manager did not record. With all the trailers
    // that close its archive files on the volumes, a job reads as one that wrote all of
    // its data and may have finished after the records were copied, and prune would keep
    // it for good. A trailer is removed only while its name still leads to the very file
    // the media created, each removal synced in its folder; what its close counted on its
    // volume is given back where the records take it. Safe after Destroy. Returns how
    // many trailers it removed.
    int TakeBackTrailersOfUnrecordedCloses();
    void SetMetaDataString(std::list<std::string> texts) override;
    void setSIDBStoreId(int storeId) override;

    // ---- reader and disaster-recovery entry points ----
    virtual int ReleaseVolume(bool flag);
    virtual int Open(const DMOpenArchiveParams& params);
    virtual int Seek(long long offset, bool logical);
    virtual int Read(char* buffer, DMReadParams& params, bool readData);
    virtual int ReadOneTagHeaderAndData(char* buffer);
    virtual int RestoreExtents(ExtentsHdr_t* header, Extent_t* extents);
    virtual int LockVolume(char* name, int a, long b);
    virtual int UnlockVolume(char* name, int a, long b);
    virtual bool IsInitialized();
    virtual void DiVeraviSetAccessPath(char* path);
    virtual void DiVeraviSetMediaType(int mediaType);
    virtual int DiVeraviInitRestoreMedia();
    virtual int DiVeraviSetVolumeBlockSize(int blockSizeKB);
    virtual int DiVeraviInitCatalogOperation(int mode);
    virtual int DiVeraviGetChunkInformation(DiVeraviMetaData& meta, bool& end, bool scanV1);
    virtual int DiVeraviSetRestoreChunkInformation(DiVeraviMetaData& meta);
    virtual bool DiVeraviIgnoreError(bool& end);
    virtual int DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag);
    virtual void DiVeraviSetStartingFileMarkerNumber(int fileMark);
    virtual int DiVeraviOpen();
    virtual int DiVeraviClose();
    virtual int DiVeraviGetMetaDataTypeAtFileMarker(int fileMark, int& type, bool& end);
    // The first record of a tape's first file (its label, when it has one): 0 with the
    // bytes read (at most 1,024), -1 when the file cannot be read (the error says why).
    int DiVeraviReadFirstRecord(std::string& record);
    virtual void DiVeraviSetNDMPInformation(const std::string& host, const std::string& info1,
                                            const std::string& info2);
    virtual int Open(const DmAuxCopyOpenChunkArgs& args, std::list<AuxCopyDataInfo>& afiles);
    virtual int ReadForAuxCopy(char* buffer, int bufferSize, _PIPE_LINE_TAG_HEADER& savedTag, DMReadParams& params,
                               bool& end, bool flag, DmLinkCallback callback, void* context);
    virtual int ReadForAuxCopy(char* buffer, DMReadParams& params, bool& end, bool flag);
    virtual int ReadChunkForIndexFreeRestore(char* buffer, DMReadParams& params, bool& end,
                                             unsigned long long& tagOffset);
    virtual int UndoReadTagHeader(_PIPE_LINE_TAG_HEADER* tag);
    virtual int CloseForAuxCopy(const int& archFileId);
    virtual int InitializeDedupDBReconstructorLinkReader();
    virtual int GetDedupDBReconstructorLinks(char* buffer, int size, int& used, int& count, bool& end);
    virtual int DeInitializeDedupDBReconstructorLinkReader();
    virtual void resetErrorOccuredFlag();
    virtual void SetQuitFlag();
    virtual int StoreBadChunkInfoInDB(std::vector<int>* ids, std::vector<long long>* chunkIds,
                                      std::vector<long long>* values);
    virtual bool IsChunkCorrupted();
    virtual int InitAuxCopyCorruptedChunkInfo(bool on);
    virtual long long GetOrigChunkId();

    // ---- hooks through which subclasses specialise the mover ----
    virtual int CreateMediaObjectSpecific(int mediaType);
    // The data-server part of the file-system parameters of a parsed mount path of a
    // known data-server type `type`: type, subtype, host and path (and the gluster port
    // and volume for type 3). Callers check the type themselves, each in its own way.
    void FillDataServerHost(CFSInitParams& params, int type) const;
    virtual int InitMediaObjectSpecific(const char* path);
    virtual int DestroyMediaObjectSpecific();
    virtual int OpenArchFileSpecific();
    virtual int WriteChunkHeader(const int& archFileId);
    virtual int PadChunkHeaderToBlockBoundary(int archFileId, bool& chunkClosed);
    virtual int ReadChunkHeader(ChunkHeaderOnMedia& header);
    // The place of the open chunk as a message names it: a disk chunk's file relative to
    // the site ("mp1/TL_MAGNETIC/V_7/CHUNK_12"), a tape chunk's file mark and volume.
    std::string ChunkPlaceName() const;
    // "**ERROR** <the damaged file> of chunk <id>: <detail>" for damage met reading a tag:
    // here the open chunk's file ("**ERROR** <detail>" with no chunk open); the
    // deduplicating mover names an object's container while it reads through a link.
    virtual std::string TagDamageText(const std::string& detail);
    virtual int ReadResidualData(char* buffer, int count);
    virtual int WriteChunkMapTrailer();
    virtual bool CloseChunkSpecific();
    virtual int ReadIncrement(int bytes, bool isTagHeader, int dataSize);
    virtual int LazyCreate(const int& archFileId, _JobContext* ctx);
    virtual int OpenChunkSpecific();
    virtual int CreateChunkSpecific();
    virtual int MarkChunkBadSpecific();
    virtual int FlushDataBuffer();
    virtual int ReadData(char* buffer, int count, DMDataType kind, int archFileId);
    virtual int checkMediaSpaceAndSpanIfNeeded(const int& archFileId, const long& bytes, bool& chunkClosed,
                                               bool forceNewChunk);
    virtual int SetSeekOffset(long long offset);
    virtual void initRecallSchemeForSingleInstancingFromReg();
    virtual bool CheckQuitFlag();
    virtual int ProcessCorruptedBytes(char* buffer, DMReadParams& params, bool& end, unsigned long long& offset);
    virtual long long GetRemainingSpaceInChunk(const long long& wanted);
    // A write-mode chunk close failed after CloseChunkSpecific had succeeded and before the
    // archive manager held the chunk (media close, trailer or archive-manager commit). A
    // mover that committed records of the chunk elsewhere reports the chunk here.
    virtual void OnChunkCloseFailedAfterSpecific(long long chunkId);
    // A write-mode chunk close has closed the chunk's media file, which will be committed
    // at the archive manager: a mover records here what its reads hold the chunk against.
    // 0, or -1 (error set) to fail the close.
    virtual int RecordClosedChunkSpecific();

    // ---- small operations (no lock) ----
    bool ShouldDoNetworkCrc32() const { return m_bCrc32OnNetwork; }
    void SetState(DataMoverStates state);
    DataMoverStates GetState() const { return static_cast<DataMoverStates>(m_eState); }
    static const char* GetStateString(DataMoverStates state, unsigned int* eventCode);
    void SetErrorString(const char* text);
    void SetDataMoverUserApplicationType(DataMoverUserAppln type) { m_eUserApplicationType = type; }
    void SetDataMoverJobMode(DataMoverJobMode mode, bool on);
    bool IsMetaDataFileSizeZero();
    void SetSequenceNumber(long long n) { m_llSequenceNumber = n; }
    void SetRestoreTypeIndex();
    void SetAuxCopyDrivePoolId(int id) { m_nAuxCopyDrivePoolId = id; }
    void ResetInternalError() { m_bErrorOccured = false; }
    bool IsTLSingleInstanced() const { return m_bDedupDeviceMode; }
    void InitCounters();
    static void pathconvert(char* path);

    // ---- initialisation and creation helpers ----
    int getMaxChunkSizeAndUpdationValues(int appType, int appId, long long& maxChunkSize, int& updateSize,
                                         int& updateTime);
    int getAppManagerUpdationValues(int appType, int appId, int& updateSize, int& updateTime,
                                    TLGlobalParam* params);
    int getQuenhostVersion(char* buffer, int length);
    unsigned int GetQFIdToUse();
    unsigned long long GetQuenfieldNumber();
    unsigned long long GetQuenfieldNumber(unsigned int quenfieldId);

    // ---- job manager services ----
    int GetJobType(long long jobId);
    const char* getJobTypeName(long long jobId);
    bool GetQuenhostName(std::string& out);
    bool CreateJobClient();
    bool CreateBkpJobClient();
    void SetJobPendingReason(int code, EvMessageType type, long long jobId, const ArgumentInfo* args);
    void SetJobPendingReasonAuxCopyReader(int code, EvMessageType type, long long jobId, const ArgumentInfo* args);
    static bool ShouldSendAuxCopyReaderJPR(int jobId, const char* message);
    void SetJobCurrentStateWaiting();
    void SetJobCurrentStateRunning();

    // ---- settings ----
    void GetMountRetryValuesFromRegistry();
    bool getNumberFromReg(const char* section, const char* name, unsigned long& value);
    bool GetVarnholdClientHostName(std::string& out);

    // ---- chunk retention, drive keys, archive-file tests ----
    long long GetChunkRetentionDays();
    int getKey(char* wrappedKeyText, TlcBucket* key);
    // The drive key a wrapped key text (of a reservation or of a chunk's record) stands
    // for: 2 no text, 0 a text that gives no key ("NO_DATA", "FAILURE", or one that does
    // not unwrap with this machine's network password), 1 with the key in `key`.
    int DriveKeyOfText(const char* wrappedKeyText, TlcBucket& key);
    // Takes the drive key of the chunk about to be read from the archive manager's
    // record of it (`wrappedKeyText`, empty when the chunk was written in clear); false,
    // with the error reported, when the record names a key that cannot be had.
    bool TakeChunkDriveKey(const std::string& wrappedKeyText);
    bool IsIndexArchFile(CDMArchFileInfo* archFile);
    bool IsHotTierArchFile(CDMArchFileInfo* archFile);

    // ---- media, volumes, chunks (later parts of the mover) ----
    int GetMediaToWrite(bool span);
    int mountVolumeToWrite(bool fromSpan);
    int spanToNewVolumeToWrite(bool afterMountFailure);
    int GetMediaToRead(int volumeId);
    int mountVolumeToRead(int volumeId);
    int spanToNewVolumeToRead(int newVolumeId);
    int ExchangeVolume(int newVolumeId, bool& exchanged, int rcid);
    int GetMountInfo();
    int CreateMediaObject();
    int DestroyMediaObject();
    int handleEndofMedia(const int& archFileId);
    int MinChunkFreeKb();
    int MinReserveKb();
    int CheckMPStatusAndSetClntAdnlSetting();
    int CreateChunk(const int& archFileId);
    int CloseChunk(const int& archFileId, bool flag, bool laptopCommit);
    // CloseChunk's steps; CloseChunk adds the media's cause to a failure that has none.
    int CloseChunkSteps(int afId, bool laptopCommit, bool dedup);
    // A write or close that failed on the media and said nothing of its own: the error
    // string becomes what the media met (the file system's words and the file).
    void GiveMediaCauseIfNone();
    int enableHardwareEncryptionIfNeeded();
    // The volume's drive key as the media manager gives it for reading a chunk that has
    // no key of its own on record (an auxiliary copy's source chunk, a chunk found by the
    // disaster-recovery walk): the reservation's key, or, for the disaster-recovery
    // reader, which holds no reservation, the key the media manager offers for the
    // volume. The key the writer handed the drive; true when it unwraps.
    bool VolumeDriveKeyForReading(TlcBucket& key);
    // Hands that key to the drive for reading (decryption also passes clear records), so
    // that a chunk written under drive encryption reads back; a drive that takes no key
    // is left as it is (a chunk in clear reads anyway). Nothing when there is none.
    void ApplyVolumeDriveKeyForReading();
    // The chunk being opened has no drive key on record and its volume has one: it may
    // have been written under that key, which its header's block then shows.
    bool m_bChunkMayUseVolumeKey = false;
    int disableHardwareEncryptionIfNeeded();
    int openNewChunk(int archFileId, long long offset, bool logical, bool bySeek, unsigned long residualBytes,
                     char* buffer);
    int OpenChunk(const int& archFileId, unsigned long residualBytes, char* buffer);
    int ReadChunk(char* buffer, DMReadParams& params, bool& end);
    int ProcessPartialBytes(char* buffer, DMReadParams& params, bool& end, unsigned long long& tagOffset);
    int MarkJobAsVerificationFailed();
    long long GetCurrentArchiveFileOffset(bool logical);
    bool getArchFileInfo(int archFileId, CDMArchFileInfo& out);
    bool IsEndOfChunkReached();
    bool isDataBadOnMedia();
    // Media read retry and the chunk lookup cache of a restore.
    int RetrySCSIFailure();
    GetChunkRetDS_t* FindInChunkResponseCache(GetChunkArgsDS_t* args);
    bool AddToChunkResponseCache(GetChunkArgsDS_t* args, GetChunkRetDS_t* reply);
    int ArchMgrCloseChunkGetInfo();
    int ArchMgrCloseChunkCommit(bool laptopCommit, long long& nextChunkId);
    int ArchMgrCloseArchiveFile(const int& archFileId);
    int MediaWrite(const char* data, int length, DmDataType kind);
    // A disk volume that answered a chunk's block with "no space left" (another program
    // filled its mount path before the disk media's look at the free space saw it
    // coming) has reached its end, as a volume the look finds full: whether the chunk
    // being written can move on to the next volume, and the move itself. The blocks the
    // full volume took are read back from it, checked against what was written there and
    // written, under a chunk header naming the new volume, as the same chunk on the next
    // volume with room; the block that found no room stays in the staging buffer and is
    // written there next. The chunk's parts on the volumes that filled (the full one,
    // and any that filled during the copy), never committed, are removed once the new
    // volume holds the chunk, and as well when the move fails (no volume left, a write
    // or a close on the new one failing): each through its folder and file held since it
    // was written, and only while its name still leads to the file the media object
    // created there; anything else found at the name is kept, and named in the log. Each
    // removal is made durable with a sync of its folder. 0, or -1 with the error set (no
    // volume left: the file system's words, the mount path and that no volume had room).
    // A volume whose folder refuses writes (read-only: EROFS; immutable or its
    // permissions changed: EPERM, EACCES) is passed over the same way; the media mark it
    // out of reach, not full for space.
    // A chunk whose trailer found no room (`closed`) moves on whole: its file is closed
    // on the new volume and the trailer is written there; the start of the trailer on
    // the full volume is removed as the parts are.
    bool CanMoveChunkOnDiskFull(long long mediaError, bool closed = false) const;
    int MoveChunkToNextVolume(bool closed = false);
    // The media file id of the chunk being written, made by archive file `afId`.
    void FillChunkFileId(int afId, MediaFSArchiveFileId_t& id, TlcBucket& key);
    // Tells the archive manager which volume holds the chunk being written.
    int RecordChunkVolume(int afId);
    int SetFsHdr(_PIPE_LINE_TAG_HEADER* tag);
    int Write2(const int& archFileId, const char* bytes, long size, long logicalBytes, long uncompressedBytes,
               bool& chunkClosed, DmDataType kind, bool compressed);
    // Checks of the write path, each reporting its own failure and logging under the name
    // of the entry point `caller`: a tag's size on media; the archive file a tag names is
    // in the chunk; the archive file of an auxiliary copy's tag created at its first tag.
    // After a tag went to media: whether a chunk holding the archive file's data was
    // committed meanwhile (0 / -1).
    bool CheckTagSizeOnMedia(int64_t size, int archFileId, const char* caller);
    // The number `seqNo` a sender gave the next tag of archive file `archFileId` in the
    // current chunk, held to the rule every reader holds it to (TagFollowsInChunk):
    // whatever is written, a restore reads. Called once the chunk the tag goes into is
    // settled, before the tag is written; false (reported with 30017, naming the tag)
    // when a reader would refuse the chunk for it.
    bool WrittenTagFollows(int archFileId, uint64_t seqNo, const char* caller);
    bool CheckArchFileInChunk(int archFileId, const char* caller);
    bool LazyCreateForTag(uint32_t tagArchFileId, _JobContext* ctx, const char* caller);
    int TakeChunkClosedState(int archFileId, bool& chunkClosed, const char* caller);
    int GetFreeSpaceinStagingBuffer();
    int CreateNewChunk(const int& archFileId, bool& chunkClosed);
    int IsMaxVolumeSizeReachedForSilo(bool& reached);
    bool ShouldCheckDedupVolSizeForSilo();
    int DmConvertFromNtoHTagHeader(_PIPE_LINE_TAG_HEADER* out, _PIPE_LINE_TAG_HEADER* in, int direction,
                                   const char* caller, int archFileId);
    unsigned int GetUncompressedBytesForTagHdr(unsigned int bufType, unsigned int bufSize, CDMArchFileInfo* record);
    int UpdatePhysicalBytesForMagneticVolumes();
    boost::shared_ptr<CAfKeys> GetAfKeys();
    int WaitForClose(int milliseconds, _JobContext* ctx);
    int CloseAuxCopyWriter(const int& archFileId);
    int CloseCurrentDataReaderAndReleaseVolume(bool flag);

    // ---- mount-path status and media type (the cloud check and the volume-size report
    // stand with the media functions above) ----
    bool IsMPIdValid(unsigned int mountPathId, long quenfieldId, SMountInfo& out);
    TlMediaTypes GetMediaType();

    // ---- mount retry policy ----
    bool RetryMount(int error, int volumeId);
    bool WaitForMediaSearch(int volumeId);
    bool WaitForMediaImport(int volumeId);
    bool PopUpMessageLocally(char* text);

    // ---- reservation and monitor ----
    int ReleaseReservation();
    bool MarkMediaAsStuck();
    int RegisterWithMonitoringThread();
    int UnregisterFromMonitoringThread();

    // Process-wide short lock (suppression map, mount-path list).
    static TlCriticalSection m_csLightWeightLock;

protected:
    friend class DMStateStack;
    friend class DMJobCtxCopier;
    // The reservation monitor reads the state, its time, the suppress flag and the job
    // ids of a registered mover for its stuck-mover report.
    friend class DataMoverBaseMonitor;

    // The sticky-error test of the entry protocol: true when the call must fail.
    // `inInit` selects Init's wording; `jobId` is reported with the kept error.
    bool StickyErrorCheck(long long jobId, bool inInit = false);
    // An operation that this build does not carry: error number and text, -1.
    int NotAvailable(const char* function);
    // Reports a failure: error number, error text (when given), pending reason.
    void ReportFailure(int errorNumber, const char* text, int pendingReason, EvMessageType type, long long jobId);
    // A read's look-up of the open archive file's next chunk: 0 with the chunk open, 1
    // when there is none (the archive file is read to its end: `params` says zero bytes
    // read), -1 when the look-up or the open failed.
    int OpenNextChunkForRead(int afId, DMReadParams& params);
    void FillContextWithoutCaller(const DMInitParams& params, bool streamAsRcid);
    int CreateFailed(int errorNumber, const char* text, int pendingReason, long long jobId);
    // What the mover asks of its media object (none: 0 / nothing).
    long long MediaVolBlockSize();
    void MediaSetMaxChunkSize(long long bytes);
    void MediaSetDriveHistorySkipCheck(bool skip);
    // The media manager's last error into the mover's error fields (number returned).
    int FetchMediaManagerError();
    // The silo size settings, read once per mover at its first mount of a silo store.
    void ReadSiloVolumeSizeSettings();
    // After a span: the staging buffer follows the new volume's block size.
    int FitStagingBufferToVolume();
    // Read paths: the CRC check of a tag's data and the bound on a data size read from
    // media.
    // `linkedObject`: the tag was read from a deduplicated object through a link, and is
    // the link's archive file's whichever archive file stored the object first;
    // `objectHasCrcs`: an earlier tag of that object carried a CRC, so a 0 word is damage.
    bool CheckDataCrc(const char* data, int count, bool linkedObject = false, bool objectHasCrcs = false);
    bool CheckTagDataSizeFromMedia(uint32_t dataSize, const char* caller);
    // The place of a tag in its chunk against the number its header carries. The client
    // numbers the tags of each archive file; a misdirected block write can leave two
    // whole tags swapped or one tag written twice over the next, each with a good CRC,
    // and only their numbers then give them away. Within a chunk the numbered tags of one
    // archive file rise; a 0 is a tag nobody numbered (a pad tag, an object's tag, a
    // client that numbers nothing) or numbering that starts again (a copy numbers each
    // chunk anew), and counts from 0 again. `last` is the number of the archive file's
    // tag before in this chunk. One compare per tag; false (reported, the chunk named
    // and the tag) when the tag cannot stand there.
    // `restore`: a restore's read, where the archive file's read position is where the
    // tag begins (the message gives it) and the failure is the job's; else the
    // disaster-recovery reader's, which only sets the error.
    bool TagFollowsInChunk(uint64_t seqNo, uint64_t& last, int afId, bool restore = true) {
        if (seqNo == 0 || seqNo > last) {
            last = seqNo;
            return true;
        }
        return ReportTagOutOfOrder(seqNo, last, afId, restore);
    }
    bool ReportTagOutOfOrder(uint64_t seqNo, uint64_t last, int afId, bool restore);
    bool DiVeraviTagFollows(const _PIPE_LINE_TAG_HEADER& host);
    // Whole-chunk readers: the held bytes of a tag cut by the end of a chunk.
    void ResetPartialState();
    bool HoldCutBytes(const char* from, int count);
    bool ResolveZeroArchFileId(char* header, _PIPE_LINE_TAG_HEADER& host, const char* text);
    // The next tag header of the chunk into `buffer` and, converted, into `host`: 1 when
    // there is one; 0 at the chunk's end (read counts 0, `end` set; `cut` when a header
    // cut by the end is held for the next chunk); -1 on failure.
    int ReadNextChunkTagHeader(char* buffer, _PIPE_LINE_TAG_HEADER& host, DMReadParams& params, bool& end, bool& cut,
                               bool nasTagMagicEnd, const char* caller);
    // Auxiliary copy: the held tag joined with the residual bytes of the next chunk, whole
    // into `buffer` (0 bytes when it is not copied, end set when cut again).
    int ReadJoinedTagForAuxCopy(char* buffer, DMReadParams& params, bool& end);
    // Disaster-recovery reader: the media object's last error into the mover's error
    // fields; what stands at the open media file of the walk; a chunk map trailer taken
    // into the walk's record; the size scan of a version-1 chunk.
    void TakeMediaError();
    // What the media object said of its last failure, for the mover's error text: its
    // error string and, when it says more, the cause it took from the device (a lost
    // connection, a drive's sense). Empty without a media object.
    std::string MediaErrorText() const;
    // A tape medium that is not the one the site wrote (the media's wrong-medium refusal,
    // at the label or at a chunk's header) names what was expected and what was found:
    // that number and text become the mover's error. True when it took them.
    bool KeepWrongMediumRefusal();
    int DiVeraviReadRecordAtFileMark(DiVeraviMetaData& meta, bool scanV1, bool& skipNextFileMark);
    // The record at the start of the open media file, recognised, read whole and parsed:
    // 0 with `meta` filled (archive-file header or trailer, chunk map trailer), 1 for a
    // chunk header (in `header`, `meta` untouched), -1 with the error set.
    int DiVeraviTakeRecord(DiVeraviMetaData& meta, ChunkHeaderOnMedia& header);
    void DiVeraviTakeChunkMapTrailer(const ChunkMapTrailerInfo& trailer, long long currentFileMark,
                                     DiVeraviMetaData& meta);
    int DiVeraviDetectChunkMapTrailer(long long& physical, long long& logical, bool& end);
    // Puts the file the walk step read (or its file mark) in front of the error text.
    void DiVeraviNameWalkFileInError();
    // One step of the walk, for both movers: opens the file at the current file number,
    // lets `readRecord` tell and parse what stands there (setting its bool when the next
    // file mark is to be skipped), waives what the walk waives, closes the file and moves
    // on. `fn` names the operation in the log.
    int DiVeraviWalkStep(const char* fn, DiVeraviMetaData& meta, bool& end,
                         const std::function<int(bool& skipNextFileMark)>& readRecord);
    // Closes the file of a walk step, the step's error left as it was.
    void DiVeraviCloseWalkFile(bool opened);
    // Whether the tag just read agrees with the chunk's other tags on carrying a CRC;
    // false (error set) when the chunk was written with CRCs and one of them was lost.
    bool DiVeraviCrcPresenceAgrees(const char* tagNBO);

    // ---- members, in the order of declaration ----
    int32_t m_nMediaGroupId;
    int32_t m_blockSize;
    char* m_pWriteBuffer;
    int32_t m_writeOffset;
    int32_t m_nWriteBufferSize;
    int32_t m_nFlushedOffset;
    // The chunk file being written: the bytes of it in whole blocks that the media took,
    // the archive file that made it and its header as written (for the move of the chunk
    // when its volume runs out of room); m_bChunkFileOpen until the chunk file is closed.
    int64_t m_llChunkBytesOnMedia = 0;
    int m_nChunkCreatorAfId = 0;
    std::string m_sChunkHeaderOnMedia;
    bool m_bChunkFileOpen = false;
    // The chunk map trailers this mover wrote to a disk library that close archive files
    // whose close the archive manager has not recorded yet: each with its folder, its
    // name and the device and inode the media created it under, its volume, whether its
    // close counted it there, and those archive files.
    struct ClosingTrailer {
        std::string folder;
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        int volumeId = 0;
        bool counted = false;
        std::vector<int> closes;
    };
    std::vector<ClosingTrailer> m_closingTrailers;
    // Notes the trailer just written of the chunk being closed, which closes `closes`,
    // on a plain disk library only. Returns its place in m_closingTrailers, -1 when it
    // is not noted.
    int NoteClosingTrailer(const std::vector<int>& closes);
    // The archive manager recorded the close of archive file `afId`: no trailer need be
    // taken back for it.
    void ArchiveFileCloseRecorded(int afId);
    char* m_pSeekBuffer;
    char* m_pReadDiscardBuffer;
    int64_t m_llSequenceNumber;
    std::vector<CAverageCounter*> m_vOpCounters;
    char m_LastTagHeaderNBO[sizeof(_PIPE_LINE_TAG_HEADER)];
    bool m_bSeeking;
    TlCriticalSection m_csDataMover;
    TlCriticalSection m_csDataMoverMonitor;
    media_fs* m_MediaObject;
    _TlLogDef* m_pLogDef;
    bool m_bCrc32OnMedia;
    bool m_bCrc32OnNetwork;
    MLMMessageInstance* m_pMessageInstance;
    TLMMreserveMount* m_tlmmReserveMount;
    bool m_bFirstChunkLookup;
    _JobContext m_jobContext;
    // RCIDs an auxiliary-copy reader exchanges in turn when it changes volume (empty: the
    // job context's RCID).
    std::vector<int32_t> m_vRCIDList;
    int64_t m_llMountJobId;
    int32_t m_nJobType;
    int32_t m_nVolumeId;
    int32_t m_nDriveId;
    int32_t m_nDrivePoolId;
    int32_t m_nMediaType;
    std::string m_sAccessPath;
    DataServerMountPathInfo m_mountPathInfo;
    std::string m_sVarnholdHostName;
    std::string m_sVarnholdClientName;
    int32_t m_nAuxCopyDrivePoolId;
    int64_t m_llChunkRetentionDays;
    bool m_bChunkRetentionDaysValid;
    ArchiveManagerDS* m_pArchiveManager;
    ChunkInfo m_chunkInfo;
    int32_t m_eMode;
    int32_t m_eUserApplicationType;
    bool m_bCloseChunkArgsFlag;
    bool m_bReadDataFlag;
    int32_t m_eState;
    int64_t m_tStateChangeTime;
    int32_t m_bVolumeReserved;
    int32_t m_nRestoreTypeIndex;
    int32_t m_nMaxMountRetries;
    int32_t m_nMountRetrySleep;
    int32_t m_nMountRetryCount;
    bool m_bMaxChunkSizeSet;
    int32_t m_nMaxReadRetries;
    bool m_bCloseChunkImmediately;
    int32_t m_nChunkClosePollTime;
    bool m_bDedupDeviceMode;
    bool m_bSingleInstanced;
    bool m_bWebStorage;
    bool m_bStoreOnce;
    int32_t m_uCopyId;
    int32_t m_nSecondCopyId;
    int32_t m_nSynthFullRetryCount;
    TLJobClient* m_pJobClient;
    std::string m_sJobToken;
    DMInitParams* m_pAuxCopyInitParams;
    int64_t m_llPartialBytesOffset;
    int32_t m_partialBytesRead;
    int32_t m_partialBytesIndex;
    int32_t m_residualBytesToRead;
    bool m_bPartialTagPending;
    bool m_bErrorOccured;
    int32_t m_nPendingReason;
    bool m_bAuxCopyWriter;
    bool m_bInlineAuxCopyWriter;
    int32_t m_nOpenArchFileId;
    int32_t m_nStartingFileMark;
    // Disaster-recovery read of a chunk: a tag with a CRC, and a tag with data but no
    // CRC, have been met in it.
    bool m_bDrTagWithCrcSeen;
    bool m_bDrTagWithoutCrcSeen;
    // The disaster-recovery read of a chunk: each archive file's number of its last tag
    // read in the chunk (see TagFollowsInChunk).
    std::vector<std::pair<int, uint64_t>> m_drLastTagSeqNo;
    std::string m_sNdmpHost;
    std::string m_sNdmpInfo1;
    std::string m_sNdmpInfo2;
    bool m_bNdmp;
    DataMoverBaseMonitor* m_pDataWriterMonitor;
    bool m_bStartMonitoringThread;
    bool m_bRegisteredWithMonitor;
    int32_t m_nMonitorRetryValue;
    int32_t m_nMonitorSleepMins;
    bool m_bWriteRetryEnabled;
    int32_t m_nMaxWriteRetries;
    bool m_bInvalidated;
    TLBkpJobClient* m_bkpJobClient;
    std::unique_ptr<CSIDBClientApi> m_pSIDBClient;
    int64_t m_nMaxAFsPerChunk;
    std::string m_sAuxCopyReaderInfo1;
    std::string m_sAuxCopyReaderInfo2;
    bool m_bDirectSeek;
    int32_t m_nDedupDeviceParam;
    int64_t m_nIndexFreeArchFileId;
    int32_t m_nExchangeJobType;
    int32_t m_nMediaQuenfieldId;
    bool m_bMuxEnabled;
    std::list<int32_t> m_vSkipVolumes;
    int64_t m_llMaxDedupVolSizeForSilo;
    bool m_bSiloFlag1;
    bool m_bSiloFlag2;
    bool m_bSiloFlag3;
    bool m_bSiloFlag4;
    int64_t m_llSiloInitialVolSize;
    bool m_bSiloVolumeMarkedFull;
    uint32_t m_eJobMode;
    int32_t m_nAppType;
    CAutoMemory<unsigned long> m_fsHdrBuffer;
    std::list<DmChunkRespCacheEntry> m_chunkRespCache;
    int32_t m_nChunkRespCacheSize;
    bool m_bChunkRespCacheEnabled;
    std::atomic<bool> m_bQuit;   // set from another thread than the one reading
    bool m_bOpenChunkFlag;
    int64_t m_llReadAheadParam;
    COffsetQueue* m_pOffsetQ = nullptr;   // the host's wanted offsets of a partial restore; not owned
    boost::shared_ptr<CAfKeys> m_afKeys;
    bool m_bSkipDriveHistoryCheck;
    bool m_bCorruptedChunkFlag;
    bool m_bCloudLaptopClient;
    int32_t m_nFsHdrKeyParam;
    int32_t m_nInitParamFlags;
    std::map<uint32_t, uint64_t> m_quenfieldNumbers;
    char m_savedTagHeader[sizeof(_PIPE_LINE_TAG_HEADER)];
    bool m_bSavedTagHeader;
    // The number of the last tag of the open archive file read in the open chunk (0:
    // none, or one nobody numbered); set back when a chunk is opened and at a seek.
    uint64_t m_lastTagSeqNoInChunk;
    int32_t m_nSeekDiscardBytes;
    bool m_bCheckCloudMountPath;
};

// Sets a state for the length of an operation and puts the previous one back.
class DMStateStack {
public:
    DMStateStack(DataMoverBase* mover, DataMoverStates state);
    ~DMStateStack();
    DMStateStack(const DMStateStack&) = delete;
    DMStateStack& operator=(const DMStateStack&) = delete;

private:
    DataMoverBase* m_pMover;
    DataMoverStates m_savedState;
};

// Puts the caller's job context into the mover for the length of an entry point and
// hands the reservation id back to the caller.
class DMJobCtxCopier {
public:
    DMJobCtxCopier(_JobContext* moverCtx, _JobContext* callerCtx);
    ~DMJobCtxCopier();
    DMJobCtxCopier(const DMJobCtxCopier&) = delete;
    DMJobCtxCopier& operator=(const DMJobCtxCopier&) = delete;

private:
    _JobContext* m_pMoverCtx;
    _JobContext* m_pCallerCtx;
};
