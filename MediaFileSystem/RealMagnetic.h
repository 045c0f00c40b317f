#pragma once
// The media object of a disk mount path (media type 10001).
//
// Every archive file that a data mover creates or opens on a disk volume is one ordinary
// file in the volume folder (<mount path>/TL_MAGNETIC/V_<volume id>, given by the media
// manager with the reservation):
//   CHUNK_<chunk id>              a chunk
//   CHUNKMAP_TRAILER_<chunk id>   the chunk map trailer of that chunk
//   MEDIA_TRAILER                 the media trailer
//   AF_<afile id>/CHUNK_<seq>     a chunk of the older layout (format version 1; read only)
// Every byte goes through the file-system access library (platform/fs), which hides
// whether the mount path is a local folder, a network share, a data server or cloud
// storage.
//
// The bodies are split by concern:
//   RealMagnetic.cpp        construction, the file primitives (create, open, close, write,
//                           read, seek, re-initialise)
//   RealMagneticSpace.cpp   free space and accounting, chunk finalisation and size
//                           validation, the chunk collect file of a catalog scan, and the
//                           static path operations (exists, delete)
#include <cstdint>
#include <cstdio>
#include <string>

#include "MediaFileSystem/varnholdFS.h"
#include "platform/fs/FSInitParams.h"
#include "platform/util/KoError.h"

class CFSInterface;
class CFileInterface;
class TLMMmountPath;
class EvDebug;
class TlException;

// Error numbers the disk media set of their own.
enum : int {
    RMFS_ERR_NO_INTERFACE = 124,           // a file-system or file interface cannot be made
    RMFS_ERR_PERMISSION = 996,             // permission denied (marks the volume full)
    RMFS_ERR_DISK_FULL = 767,              // the mount path is full
    RMFS_ERR_NOT_FOUND = 993,              // a file or folder does not exist
    RMFS_ERR_CHUNK_MISSING = 1005,         // a file is missing while its volume folder exists
    RMFS_ERR_CHUNK_SIZE = 1208,            // the chunk file's size disagrees with the database
    RMFS_ERR_FILE_EXISTS = 975,            // a committed chunk of the id already lies on the volume
    RMFS_ERR_UNKNOWN_TYPE = 30047,         // a kind of archive file a disk does not hold
    RMFS_ERR_ZERO_WRITE = 30050,           // a write of zero bytes
    RMFS_ERR_NO_COLLECT_FILE = 30053,      // standalone open without a chunk collect file
    RMFS_ERR_COLLECT_READ = 30054,         // a line of the chunk collect file cannot be read
    RMFS_ERR_COLLECT_END = 30055,          // the chunk collect file is exhausted
    RMFS_ERR_COLLECT_CREATE = 30056,       // the chunk collect file cannot be created
    RMFS_ERR_COLLECT_REOPEN = 30057,       // the chunk collect file cannot be reopened
    RMFS_ERR_COLLECT_WALK = 30058,         // the walk of the volume folder failed
};

// Size of the chunk header that leads every chunk file.
enum : int { RMFS_CHUNK_HEADER_SIZE = 1024 };
// Reserve that must stay free on a mount path, in MB.
enum : int { RMFS_MIN_SPACE_MB = MEDIAFS_DISK_RESERVE_MB };
// Default number of bytes written between two free-space checks (25 MiB).
constexpr unsigned long long RMFS_DEFAULT_SPACE_CHECK_LIMIT = 25ULL * 1024 * 1024;

class RealMagneticFS : public media_fs {
public:
    // The job context belongs to the data mover; the access parameters are copied.
    // `cloudDeviceType` is the device type of the reservation's web-storage media for
    // cloud storage and 0 for an ordinary disk mount path.
    RealMagneticFS(_JobContext* jobContext, CFSInitParams& fsInitParams, int cloudDeviceType);
    ~RealMagneticFS() override;

    // ---- media primitives of media_fs
    int InitSpecific() override;
    int CreateSpecific(const MediaFSArchiveFileId_t* id) override;
    int OpenSpecific(const MediaFSArchiveFileId_t* id) override;
    int CloseSpecific(long markType) override;
    long WriteToMedia(const char* data, long size, int* endOfMedia) override;
    long ReadFromMedia(char* buffer, long size) override;
    long GetMarkType() const override { return 0; }  // a disk has no file marks
    int UpdateNumPhysicalBytes(long long writeTimeSeconds) override;
    int getFreeSpaceFromMedia(unsigned long long& freeBytes) override;
    long long GetRemainingSpace() override;
    int ReInitializeMedia() override;
    int InitCatalogOperationOnMedia(int catalogNumber) override;
    int SetSeekOffset(long long offset) override;

    // ---- further operations of the disk media
    int initializeMountPathInfo();
    int lockUnLockMagneticVolume(const std::string&) { return 1; }
    bool isUnbufferedIOEnabled() { return false; }

    // Marks the volume full when `mmError` says the disk is full (767) or access is
    // denied (996); any other number does nothing.
    void diskMarkFull(unsigned int mmError);
    // Marks the volume out of reach, not full for space, for a folder that refuses writes.
    void markVolumeRefusingWrites();
    // 1 when the file at `path` has the size the database expects of the chunk
    // (m_llChunkPhysicalSizeInDB plus the chunk header, rounded up to whole volume
    // blocks), 0 otherwise (error 1208, or the converted error of the size query).
    using media_fs::validateChunkSize;
    int validateChunkSize(const char* path);
    // Records the volume folder's size with the media manager; 0 or -1.
    int updateVolumeSize();
    // Flushes the file being written to stable storage; 0 or -1.
    int FinalizeChunkForBackup();
    // Walks `folder` and writes every chunk file found to the chunk collect file.
    int TraverseMountPathDirectory(std::string folder);
    CKoError MountPathWalker(const char* parent, const char* name, bool isFolder);
    static CKoError MountPathWalkerStatic(const char* parent, const char* name, bool isFolder, void* context);

    // Name of the chunk collect file of a catalog number (no folder part).
    static std::string ChunkCollectFileName(int catalogNumber);
    // The file that the last open of a catalog scan took from the chunk collect file
    // (empty before the first), to name it when it cannot be read.
    const std::string& CatalogEntryPath() const { return m_sCatalogEntry; }

    // ---- static path operations (any thread, any file-system interface; a null log
    // means a log object of their own)
    // Whether `path` exists. A path below a "TL_MAGNETIC" folder whose mount root has
    // gone as a whole is an error ("Entire path is offline"), never "missing".
    static CKoError PathExists(CFSInterface* fs, const char* path, bool* exists, EvDebug* log);
    // Removes a file (making it writable first when the delete is refused); success when
    // it does not exist.
    static CKoError DeleteFile(CFSInterface* fs, const char* path, EvDebug* log);
    // Removes an empty folder; success when it does not exist.
    static CKoError DeleteDirectory(CFSInterface* fs, const char* path, EvDebug* log);
    // No permission change is made on this platform.
    static int GrantDeletePermissions(CFSInterface*, const char*, EvDebug*) { return 0; }
    static int RevokeDeletePermissionsFromAll(CFSInterface*, const char*, EvDebug*) { return 0; }

    RealMagneticFS(const RealMagneticFS&) = delete;
    RealMagneticFS& operator=(const RealMagneticFS&) = delete;

protected:
    // Sets the error number and the detail text and logs the text at `level`.
    void setFailure(long long number, int level, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // Makes the interfaces that are still missing; false when either is still null.
    bool makeInterfaces();
    // Whether a path read from the chunk collect file lies inside the scanned folder.
    bool isInsideScannedFolder(const std::string& path) const;
    // False (error number, text and job event set) when a committed chunk of the id, a
    // chunk file with its chunk map trailer, lies in the volume folder: it is never
    // overwritten.
    bool refuseCommittedChunk(const MediaFSArchiveFileId_t& id, const std::string& chunkPath);
    // After an open found no file: empty when the volume folder exists, else which of
    // the mount path or the volume folder is missing, by name ("The mount path [..]").
    std::string missingFolderOf() const;
    // Path of the file of an archive file to be opened; false (error set) when none.
    bool chooseOpenPath(const MediaFSArchiveFileId_t* id, std::string& path);
    // The reserve check of a chunk creation; true when the volume has no room left.
    bool reserveReachedAtCreate();
    // The look at the free space while a chunk grows; true when the reserve is reached
    // (the volume is then marked full).
    bool reserveReachedWhileWriting();
    // Marks the volume full with the media manager for reason `reason`.
    void markVolumeFull(int reason);
    // Records the free space and marks the volume full for lack of space; false when
    // there is no volume record.
    bool markFullAtReserve(unsigned long long freeBytes);

    long long m_llBytesWritten = 0;
    char m_szFileName[1024];
    FILE* m_pChunkCollectFile = nullptr;
    unsigned long long m_llBytesSinceSpaceCheck = 0;
    unsigned long long m_llSpaceCheckLimit = RMFS_DEFAULT_SPACE_CHECK_LIMIT;
    // Bytes to be written before the next look at the free space: m_llSpaceCheckLimit,
    // or less once the last look found the reserve near (MediaFsSpaceCheckInterval).
    unsigned long long m_llSpaceCheckDue = RMFS_DEFAULT_SPACE_CHECK_LIMIT;
    long long m_llMinSpaceMBToBeLeft = 0;
    bool m_bDiskFull = false;
    // A chunk or trailer file was created in the volume folder since the folder was last
    // synced: its name is not durable yet.
    bool m_bVolumeNamesUnsynced = false;
    TLMMmountPath* m_pMountPath = nullptr;
    CFSInterface* m_pGenericFS = nullptr;
    CFileInterface* m_pFile = nullptr;
    CFSInitParams m_fsInitParams;
    // The folder whose chunk files the chunk collect file lists.
    std::string m_sScannedFolder;
    // The chunk collect file and the private folder made for it (empty when none).
    std::string m_sCollectFolder;
    std::string m_sCollectFile;
    std::string m_sCatalogEntry;

private:
    // Closes the chunk collect file and removes it with its folder.
    void removeCollectFile();
    // Syncs the volume folder when a file was created in it since its last sync; false
    // (error number and text set) when the sync fails.
    bool syncVolumeNames();
};
