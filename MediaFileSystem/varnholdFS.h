#pragma once
// The abstract media file system: one object per mounted volume, owned by one data mover.
//
// A media object writes archive files onto its volume in whole volume blocks, reads them
// back through a read buffer, keeps the volume's file count and the current file number,
// reports every closed file to the media manager and keeps the last media-manager error
// number with its text. The medium itself is reached only through the media primitives
// that each subclass supplies (CreateSpecific, WriteToMedia, CloseSpecific, ...).
//
// The bodies are split by concern:
//   varnholdFS.cpp            construction, Init, accessors
//   varnholdFSIO.cpp          Create / Write2 / Write / Close / Open / Read / Peek, media
//                             header and trailer, the chunk map trailer reader
//   varnholdFSErrors.cpp      error conversion, job events, the mark-chunk-bad judgement
//   varnholdFSMountPath.cpp   mount-path records, parsing, settings lookup, host names
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <string>

#include "include/ChunkMapTrailerInfo.h"
#include "include/DmDataType.h"
#include "include/JobContext.h"
#include "include/TLlog.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/Tlc.h"
#include "platform/base/TlCriticalSection.h"
#include "platform/fs/FSInitParams.h"
#include "platform/util/KoError.h"

class MLMMessageInstance;
class TLMMreserveMount;
class TLMMvolInfo;
class TLMMdriveInfo;
class TLJobClient;
class TlException;

// Sizes of the object's text buffers (a text of up to 1,024 characters and its zero).
enum : int { MEDIAFS_TEXT_SIZE = 1025, MEDIAFS_HEADER_SIZE = 1024, MEDIAFS_TRAILER_SIZE = 1024 };

// Media-manager error numbers the base media object sets of its own.
enum : int {
    MEDIAFS_ERR_INVALID_PATH = 87,  // a path longer than the object's buffers hold
    MEDIAFS_ERR_NO_MEMORY = 104,
    MEDIAFS_ERR_LOGON = 751,
    MEDIAFS_ERR_INIT_TWICE = 30042,
    MEDIAFS_ERR_NO_BLOCK_SIZE = 30043,
    MEDIAFS_ERR_FILE_COUNT = 30045,
    MEDIAFS_ERR_NO_VOLUME_RECORD = 30046,
    MEDIAFS_ERR_MOUNT_PATH_LOOKUP = 30079,
    MEDIAFS_ERR_NO_OBJECT = 40012,
    MEDIAFS_VOLUME_FULL = 61695,   // Create's answer for a volume without room (0xF0FF)
};

// Space, in MB, that the disk media leave free on every mount path they write to, so
// that the site can still run jobs and prune once a library is full.
enum : int { MEDIAFS_DISK_RESERVE_MB = 50 };

// The shortest stretch written between two looks at the free space near the reserve.
constexpr unsigned long long MEDIAFS_MIN_SPACE_CHECK_BYTES = 1048576ULL;

// Bytes a disk medium may write before it looks at the free space again, after a look
// found `freeBytes` free with `reserveBytes` to be kept: the regular `interval`, but no
// more than half the room above the reserve (and no less than
// MEDIAFS_MIN_SPACE_CHECK_BYTES). Far from the reserve this is the interval; close to
// it the looks come closer together, so that the volume is found full within about a
// MB of its reserve, not a whole interval past it, even while other writers take from
// the same file system.
inline unsigned long long MediaFsSpaceCheckInterval(unsigned long long interval, unsigned long long freeBytes,
                                                    unsigned long long reserveBytes) {
    const unsigned long long room = freeBytes > reserveBytes ? freeBytes - reserveBytes : 0;
    unsigned long long next = room / 2;
    if (next > interval) next = interval;
    if (next < MEDIAFS_MIN_SPACE_CHECK_BYTES) next = MEDIAFS_MIN_SPACE_CHECK_BYTES;
    return next < interval ? next : interval;
}

// Operation mode of a standalone reader without the management services.
enum : int { MEDIAFS_MODE_STANDALONE = 16 };

// Kinds of archive file (MediaFSArchiveFileId_t::type).
enum MediaFSFileType : int {
    MEDIA_HEADER = 0,
    MEDIA_TRAILER = 1,
    ARCHIVE_HEADER = 2,
    ARCHIVE_TRAILER = 3,
    ARCHIVE_CHUNK = 4,
    ARCHIVE_CHUNK_MAP_TRAILER = 5,
};

// Names one archive file on media for Create and Open.
struct MediaFSArchiveFileId_t {
    MediaFSArchiveFileId_t() = default;
    ~MediaFSArchiveFileId_t() { key.clear(); }
    MediaFSArchiveFileId_t(const MediaFSArchiveFileId_t&) = default;
    MediaFSArchiveFileId_t& operator=(const MediaFSArchiveFileId_t&) = default;

    int32_t quenfieldId = 0;        // backup-domain id of the chunk
    int32_t archGroupId = 0;
    int32_t archFileId = 0;
    int32_t type = 0;               // MediaFSFileType
    int64_t appId = 0;
    int64_t fileMark = 0;           // Open sets the file number to this minus 1
    int64_t chunkId = 0;
    int32_t formatVersion = 0;      // chunk header version; below 3: 2,048 header bytes
    int64_t chunkSeqNo = 0;
    int64_t copyId = 0;
    int64_t physicalSize = 0;       // Open reads at most this plus the header allowance
    int64_t logicalSize = 0;
    int32_t dataType = 0;           // DmDataType the file carries
    void* omlParams = nullptr;      // not owned
    bool reuseChunk = false;
    TlcBucket key;                  // drive encryption key (tape media)
    int32_t keyState = 2;           // 2 none offered, 1 key present, 0 refused or failed
    bool openFlag = false;
    bool hotTier = false;
};

// Parameters of media_fs::Init (by value).
struct MediaFsInitParams {
    MediaFsInitParams() = default;
    MediaFsInitParams(const MediaFsInitParams&) = default;
    MediaFsInitParams& operator=(const MediaFsInitParams&) = default;
    ~MediaFsInitParams() = default;

    int32_t volId = 0;
    int32_t quenfieldId = 0;
    std::string path;
    MLMMessageInstance* messageInstance = nullptr;
    int32_t driveId = 0;
    int32_t mode = 0;
    void* omlParams = nullptr;
    void* driveDetails = nullptr;
    TLMMreserveMount* reserveMount = nullptr;
    std::string varnholdHostName;
    std::string clientName;
    int32_t dataMoverMode = 0;      // 1 write (backup), 2 read
};

// A data-server mount path taken apart (text form "KIND|n1|n2|host|n3|path") or a gluster
// mount path taken apart by the scale-out storage library.
struct DataServerMountPathInfo {
    DataServerMountPathInfo() = default;
    void Reset();

    bool bParsed = false;
    int32_t iProtocolType = -1;     // 4 IP, 1 SAN or FC, 2 ISCSI, 3 gluster volume
    int32_t iNumber1 = 0;
    int32_t iNumber2 = 0;
    std::string sHostName;
    std::string sHostName2;
    int32_t iNumber3 = 0;
    std::string sPath;
    int32_t iGlusterPort = 0;
    int32_t iSpare = 0;
    std::string sGlusterVolume;
    std::string sSpare;
};

// One mount path's settings, as looked up and cached by a media object. The password is
// wiped from memory when the record is destroyed or overwritten.
struct SMountInfo {
    SMountInfo() = default;
    SMountInfo(const SMountInfo&) = default;
    SMountInfo& operator=(const SMountInfo& other);
    ~SMountInfo();

    uint32_t iMountPathId = 0;
    uint32_t iQuenfieldId = 0;
    std::string sUserName;
    std::string sPassword;
    std::string sMountPath;
    int64_t hUserToken = 0;
    int32_t iMountType = 0;
    int32_t iSubType = 0;
    int32_t iExtraInfo = 0;
    int32_t iMountPathAttributes = 0;
    DataServerMountPathInfo dsInfo;
};

// Overwrites a text's whole buffer with zero bytes, then empties it.
void WipeString(std::string& text);

// A copy of `path` with every backslash turned into '/'.
std::string convertSlashes(const char* path);

// True when the error value means that a file or folder does not exist.
bool IsMediaFSItemNotFoundError(CKoError error);

// After a failed chunk access with media-manager error `code`: true when the chunk itself
// is to be marked bad, false when the fault lies with the mount path. `reason` (may be
// null) receives the code of the rule that decided.
bool IsMarkChunkBadMMError(long long code, CFSInitParams* params, std::string path, int* reason);

// Reason codes of IsMarkChunkBadMMError.
enum : int {
    MCB_REASON_NONE = 0,
    MCB_REASON_DEVICE_ERROR = 3759,
    MCB_REASON_ALWAYS_BAD = 3763,
    MCB_REASON_CLOUD_MISSING = 3781,
    MCB_REASON_CLOUD_UNREACHABLE = 3786,
    MCB_REASON_CLOUD_OTHER = 3788,
    MCB_REASON_DATASERVER_CONNECTION = 3805,
    MCB_REASON_DATASERVER_UNPARSABLE = 3826,
    MCB_REASON_NO_FOLDER = 3849,
    MCB_REASON_NO_FILE_OBJECT = 3862,
    MCB_REASON_PROBE_OK = 3889,
    MCB_REASON_PROBE_FAILED = 3901,
    MCB_REASON_IMPERSONATION_EXCEPTION = 3911,
    MCB_REASON_PROBE_EXCEPTION = 3918,
};

class media_fs {
public:
    explicit media_fs(_JobContext* jobContext);

    // ---- virtual operations, in their fixed order
    virtual long long ConvertAndSetLastMMError(CKoError error);
    virtual bool CheckQuitFlag() { return m_bQuit; }
    virtual ~media_fs();
    virtual int WriteIntercept(const char* data, unsigned long size, DmDataType type);
    virtual int WriteInterceptPadding(int padBytes);
    virtual bool shouldFlushBuffer() { return true; }
    virtual void closeDeviceHandle();
    virtual void setMaxChunkSize(long long) {}
    virtual int WriteMediaHeader(const MediaFSArchiveFileId_t* id);
    virtual int WriteMediaTrailer(const MediaFSArchiveFileId_t* id);
    virtual bool isNAS() { return false; }
    virtual bool isInitialized() { return m_pVolInfo != nullptr; }
    virtual long getBlockSize();
    virtual int WriteRetrySupported();
    virtual int WriteFileMark() { return 0; }
    virtual int InitRecycled() { return 0; }
    virtual int InitSpecific() = 0;
    virtual int CreateSpecific(const MediaFSArchiveFileId_t* id) = 0;
    virtual int OpenSpecific(const MediaFSArchiveFileId_t* id) = 0;
    virtual int CloseSpecific(long markType) = 0;
    virtual long WriteToMedia(const char* data, long size, int* endOfMedia) = 0;
    virtual long ReadFromMedia(char* buffer, long size) = 0;
    virtual long GetMarkType() const = 0;
    virtual int UpdateNumPhysicalBytes(long long writeTimeSeconds) = 0;
    virtual int getFreeSpaceFromMedia(unsigned long long& freeBytes) = 0;
    virtual long long GetRemainingSpace() = 0;
    virtual int ReInitializeMedia() { return -1; }
    virtual int InitCatalogOperationOnMedia(int kind) = 0;
    virtual int RepositionMediaForWrite(bool& retryAgain);
    virtual int SetSeekOffset(long long) { return 0; }
    virtual int WriteToDataFile(const char*, long, int*) { return 0; }
    virtual int WriteToMetaData(const char*, long, int*) { return 0; }
    virtual int StartDataFile(unsigned long long, unsigned long long, unsigned int) { return 0; }
    virtual int EndDataFile() { return 0; }
    virtual int getSingleInstanceID(char*, int) { return 0; }
    virtual int OpenDataFile(char*) { return 0; }
    virtual long ReadFromDataFile(char*, long) { return 0; }
    virtual long ReadFromMetaData(char*, long) { return 0; }
    virtual int GetMetaDataSeekOffset(long long, long long, long long&) { return 0; }
    virtual int GetMeridelVersionFromChunkMapTrailer(long long, std::string&) { return 0; }
    virtual void resetDataFileNumber() {}
    virtual bool validateChunkSize() { return true; }
    virtual bool isHardWareEncryptionSupported() { return false; }
    virtual int enableHardwareEncryption(unsigned int, unsigned char*) { return 0; }
    virtual int disableHardwareEncryption() { return 0; }
    virtual int CheckAndRecallVolumeFromTape(std::string, unsigned long long, unsigned int, int, unsigned int,
                                             unsigned int&, unsigned int&, void*, bool) {
        return 1;
    }
    virtual int ReleaseSiloVolResourceLock(unsigned int, bool, bool) { return 1; }
    virtual int LocateChunk(long long) { return 1; }
    virtual void SetQuitFlag() { m_bQuit = true; }

    media_fs(const media_fs&) = delete;
    media_fs& operator=(const media_fs&) = delete;

    // ---- set-up
    int Init(MediaFsInitParams params, bool recycled);

    // ---- accessors
    void SetVolId(int volId) { m_nVolId = volId; }
    int GetVolId() const { return m_nVolId; }
    // Copies at most 1,024 characters; false (and the path unchanged) for a longer one.
    bool SetPath(const char* path);
    const char* GetPath() const { return m_szPath; }
    void SetErrorString(const char* text);
    const char* GetErrorString() const { return m_szErrorString; }
    // The last media-manager error number. Callers that may hold no media object call the
    // static form, which answers 40012 for a null object.
    long long MediaFSGetLastError() const { return m_llLastMMError; }
    static long long MediaFSGetLastError(const media_fs* media) {
        return media != nullptr ? media->m_llLastMMError : static_cast<long long>(MEDIAFS_ERR_NO_OBJECT);
    }
    void MediaFSSetLastError(long long error) { m_llLastMMError = error; }
    const std::string& GetLastErrorMessage() const { return m_sErrorMessage; }
    void SetMaxChunkSize(long long size) { m_llMaxChunkSize = size; }
    long GetFileNumber() const { return m_llFileNumber; }
    long GetNumFiles() const { return m_llNumFiles; }
    int GetHeaderSize() const { return MEDIAFS_HEADER_SIZE; }
    int GetTrailerSize() const { return MEDIAFS_TRAILER_SIZE; }
    void SetHardwareComp(bool on) { m_bHardwareComp = on; }
    bool GetHardwareComp() const { return m_bHardwareComp; }
    long GetCurrentTransferCount() const { return m_llCurrentTransferCount; }
    bool GetCloseChunkFlag() const { return m_bCloseChunk; }
    unsigned long GetVolBlockSize() const { return m_ulVolBlockSize; }
    void SetVolBlockSize(unsigned long size) { m_ulVolBlockSize = size; }
    long GetFileMarkerSize() const { return m_llFileMarkerSize; }
    bool IsMediaTape() { return m_bMediaTape; }
    void SetStreamId(int id) { m_nStreamId = id; }
    void SetChunkAsReadOnly(unsigned long days);
    void SetChunkRetentionDays(unsigned long days);
    int GetChunkWriteTime() { return static_cast<int>(m_llChunkWriteTime); }
    void SetWriteRetryOptions(bool retry, int maxRetries) {
        m_bWriteRetry = retry;
        m_nMaxWriteRetries = maxRetries;
    }
    long long GetMagneticVolumeSize() { return m_llMagneticVolumeSize; }
    CLoggedOnUser* GetLoggedOnUser() { return &m_loggedOnUser; }
    void SetMlmContext(MLMMessageInstance* msg) { m_pMessageInstance = msg; }
    void EnableMux(bool mux) { m_bMux = mux; }
    long long getMaxDiskSpaceToBeFilled() { return m_llMaxDiskSpaceToBeFilled; }
    void setChunkPhysicalSizeInDB(long long size) { m_llChunkPhysicalSizeInDB = size; }
    void SetDDBRecoveryMode() { m_bDDBRecoveryMode = true; }
    bool IsMetaDataFileSizeZero() { return m_bMetaDataFileSizeZero; }
    void SetCMTDriveHistorySkipCheck(bool skip) { m_bCMTDriveHistorySkipCheck = skip; }
    void InitForChunkReuse();
    int InitLowFragmentationParams(bool) { return 0; }

    // The device and inode of the chunk file (ARCHIVE_CHUNK) or chunk map trailer
    // (ARCHIVE_CHUNK_MAP_TRAILER) of chunk `chunkId` that this object created last, taken
    // from the very descriptor it writes the file through and kept after its close: a
    // caller that removes such a file proves with it that the name still leads to what was
    // written. False when this object created no such file on a local file system (or the
    // last creation of that kind failed, or was of another chunk).
    bool CreatedFileIdentity(int type, long long chunkId, dev_t& device, ino_t& inode) const;

    void SetMinFreeKb(long long kb);
    unsigned long getBlockWriteRemainder(unsigned long size);
    void InitJobClient();

    // ---- archive-file input and output
    int SetDiVeraviVolumeBlockSize(int sizeKB);
    int InitCatalogOperation(int kind);
    // Splits the next "name value\n" pair at `cursor` in place. The text ends at its zero
    // byte: the search never reads past it.
    int GetNextNameValue(char*& cursor, char*& name, char*& value);
    int GetMediaInfoFromChunkMapTrailer(char* trailer, ChunkMapTrailerInfo& info);
    int Create(const MediaFSArchiveFileId_t* id, int unused);
    int Write2(const char* block, unsigned long size, bool& endOfMedia);
    int Write(const char* data, unsigned long size);
    int Close();
    int Open(const MediaFSArchiveFileId_t* id, bool wholeBlockHeader);
    int Read(char* buffer, unsigned long size);
    int Peek(char* buffer, unsigned long size);
    void AdjustBytesToRead(long long delta) { m_llBytesToRead += delta; }
    const char* GetHeader();
    const char* GetTrailer();

    // ---- retention and volume size on disk (varnholdFSRetention.cpp)
    // Gives one file its retention time (access time) and mode 0444; a file whose
    // owner-write bit is already clear is left as it is. 0, or -1 with the error kept.
    int markFileReadOnly(const char* path);
    // With read-only chunks on: marks the file at `path`, or every file directly in the
    // folder at `path`. 0 (also with read-only chunks off), or -1 at the first failure.
    int markMagneticPathReadOnly(const char* path);
    // Sets the volume size (GetMagneticVolumeSize) to the sum of the lengths of every
    // file under the volume folder; 0, or -1 with the size -1.
    int PopulateMagneticVolumeSize();
    // Walk callback of PopulateMagneticVolumeSize; `context` is the media object.
    static CKoError DirectoryWalkerStatic(const char* folder, const char* name, bool isFolder, void* context);
    CKoError DirectoryWalker(const char* folder, const char* name, bool isFolder);
    // Retention time, in seconds since 1970, of a file whose status changed at
    // `changeTime`, kept `days` days. Without `smartLock` a time past 2038 is wrapped
    // into 1970..2003 (time - 2^31) and held at 1,041,397,199 at most, so that 32-bit
    // file times can carry it; `cut` tells whether it was held. With `smartLock` the time
    // is kept as computed.
    static long long RetentionTime(long long changeTime, long long days, bool smartLock, bool& cut);

    // ---- error reporting
    void DisplayError(unsigned long code, int kind, const char* text);
    int CheckForDataBeingOverWritten();
    void GetWindowsErrorString(unsigned int code);
    void GetDataBaseErrorString(char* out, int size);

    // ---- mount paths and host services
    static bool IsTessmarkPath(const std::string& path);
    static bool IsGlusterMountPath(std::string path);
    static bool IsDataServerMountPath(std::string path);
    static bool ParseGlusterMountPath(std::string path, DataServerMountPathInfo& out);
    static bool ParseDataServerMountPath(std::string path, DataServerMountPathInfo& out);
    static CKoError GetFSInitParams(unsigned int mountPathId, std::string path, int mountType, int subType,
                                    std::string user, std::string password, CFSInitParams& out);
    static int LookupMPInfoFromReg(int mountPathId, int quenfieldId, SMountInfo& out);
    bool GetMountPathInfo(unsigned int mountPathId, unsigned int quenfieldId, SMountInfo& out);
    bool GetQuenhostName(std::string& out);
    void getLocalHostName(char* out);
    int checkAndDoScsiUpdate(int driveId, std::string& text, const char* name);
    int doScsiUpdate(int driveId, std::string& text, unsigned char mode, const char* name);
    void getLastScsiUpdateTime(unsigned long& t);
    void setLastScsiUpdateTime(unsigned long t);

    // Test access to the gluster switch (decided once per process).
    static void ResetGlusterSwitchForTest();

protected:
    // Formats the detail text (cut to 1,024 characters) and logs it at `level`.
    void setDetail(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Sets the error number and its text together.
    void setError(long long number, const char* message);
    // Whether a media write result counts as one whole block written.
    bool blockWritten(long result, int eom) const;
    // Reports a base-library exception caught around work under the mount-path user's
    // identity: one raised while the identity was being taken is error 751, "User
    // impersonation failure"; a later one is converted from its errno. Returns -1.
    int reportIdentityException(const char* function, const TlException& e, bool duringImpersonation);
    // Forgets what CreatedFileIdentity knew of files of `type`, before a new creation of
    // that kind; then notes the file just created of chunk `chunkId` from the descriptor
    // `fd` it is written through (nothing is noted for a descriptor that cannot be read).
    void forgetCreatedFile(int type);
    void noteCreatedFile(int type, long long chunkId, int fd);

    char m_szTrailerText[MEDIAFS_TEXT_SIZE];
    char m_szHeaderText[MEDIAFS_TEXT_SIZE];
    bool m_bWriteMode = false;
    char m_szErrorString[MEDIAFS_TEXT_SIZE];
    long long m_llLastMMError = 0;
    std::string m_sErrorMessage;
    _TlLogDef* m_pLogDef = nullptr;
    _JobContext* m_pJobContext = nullptr;
    int m_nDeviceHandle = -1;
    char m_szPath[MEDIAFS_TEXT_SIZE];
    std::string m_sVarnholdHostName;
    std::string m_sClientName;
    MLMMessageInstance* m_pMessageInstance = nullptr;
    TLMMreserveMount* m_pReserveMount = nullptr;
    TLMMvolInfo* m_pVolInfo = nullptr;
    TLMMdriveInfo* m_pDriveInfo = nullptr;
    int m_nVolId = 0;
    int m_nQuenfieldId = 0;
    long long m_llFileNumber = -1;
    long long m_llKBRemaining = 0;
    long long m_llMinFreeKb = 0;
    bool m_bCloseChunk = false;
    long long m_llCurrentTransferCount = -1;
    bool m_bEndOfMedia = false;
    bool m_bMediaTape = false;
    CLoggedOnUser m_loggedOnUser;
    char* m_pWriteBuffer = nullptr;
    char* m_pReadBuffer = nullptr;
    unsigned long m_ulReadBufferSize = 0;
    unsigned long m_ulWriteBufferSize = 0;
    unsigned long m_ulWriteOffset = 0;
    unsigned long m_ulFlushOffset = 0;
    unsigned long m_ulReadOffset = 0;
    long long m_llReadFill = 0;
    long long m_llPhysicalBytes = 0;
    long long m_llLogicalBytes = 0;
    unsigned long m_ulVolBlockSize = 0;
    long long m_llNumFiles = 0;
    long long m_llBytesToRead = 0;
    bool m_bHardwareComp = false;
    long long m_llFileMarkerSize = 0;
    long long m_llWriteCachedFileMarker = -1;
    long long m_llReadCachedFileMarker = -1;
    bool m_bMeridelCalculatedSpace = false;
    long long m_llMaxChunkSize = 0;
    long long m_llChunkWriteTime = 0;
    int m_nStreamId = -1;
    int64_t m_startTime = 0;        // clock marks in milliseconds (platform/util/Clock.h)
    int64_t m_endTime = 0;
    bool m_bWriteClockStarted = false;
    long long m_llBytesRead = 0;
    bool m_bReadClockStarted = false;
    bool m_bDoNotWriteToMedia = false;
    int m_nMode = 0;
    void* m_pOmlParams = nullptr;
    void* m_pDriveDetails = nullptr;
    bool m_bChunkReadOnly = false;
    int m_nRetentionDays = 0;
    int m_nFilesIncrement = 1;
    bool m_bWriteRetry = false;
    int m_nMaxWriteRetries = 0;
    long long m_llMaxDiskSpaceToBeFilled = 0;
    long long m_llVolumeUsedBytes = 0;
    int m_nCurrentFileType = 0;
    long long m_llChunkPhysicalSizeInDB = 0;
    std::string m_sQuenhostName;
    bool m_bDDBRecoveryMode = false;
    bool m_bMetaDataFileSizeZero = false;
    bool m_bMux = false;
    int m_nCloudDeviceType = 0;
    TlCriticalSection m_csMountPathCache;
    std::list<SMountInfo> m_mountPathCache;
    bool m_bQuit = false;
    int m_nDataMoverMode = 0;
    bool m_bIsilonSmartLock = false;
    bool m_bUpdDataTransferInfoForRestores = true;
    TLJobClient* m_pJobClient = nullptr;
    bool m_bCMTDriveHistorySkipCheck = false;
    long long m_llMagneticVolumeSize = -1;

private:
    // What CreatedFileIdentity answers, for the last chunk file and the last trailer.
    struct CreatedFile {
        long long chunkId = -1;  // -1: none known
        dev_t device = 0;
        ino_t inode = 0;
    };
    CreatedFile m_createdChunk;
    CreatedFile m_createdTrailer;
    CreatedFile* createdFileOf(int type);
};
