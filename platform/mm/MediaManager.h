// Media manager client: the message channel, the reservation and mount handle of a
// data mover, and the volume, drive, media, library and mount-path records. Backed by
// the site (platform/site/Site.h, which documents the site's semantics).
//
// Results: 0 for success and -1 for failure unless a call says otherwise; after a
// failure GetLastError gives the media-manager error number and its text. Every call
// that can fail at a real media manager can be made to fail through the site's fault
// injection under the name "mm.<call>" (e.g. "mm.mountActiveVol", "mm.unmountVol",
// "mm.markFull", "mm.setFileMarker", "mm.incrNumFiles"); the injected code becomes the
// last error number.
//
// Plain answers where the callers leave them open:
// - getDrivePoolID is -1 and the volume, drive and mount-path ids 0 without a mount.
// - A disk volume's drive is the library's one disk "drive"; its details carry no read
//   retry count.
// - checkMediaFound finds every volume the site has (disk media need no search); an
//   unknown volume answers -1 with error 915.
// - getInlineAuxCopyInformation lists the inline auxiliary copies that the site holds
//   for the copy it is asked about (Site::AddInlineAuxCopy), whatever the job and the
//   host's value; found tells whether there is any.
// - The wrapped drive key is empty and shouldUseHardwareEncryption false unless the
//   site's meta value "drive_key" is set (tape stand-ins use it).
// - A mount's OML flags, unique media id and store silo flags come from the site's meta
//   values "oml_flags", "unique_media_id" and "silo_flags" (none by default); a tape
//   mount's OML record and drive details follow platform/site/SiteTapeLibrary.h.
// - getNumCachedFileMarkOnVolume answers the cached marker the site holds for the
//   volume, kind 0 (nothing cached) by default; setFileMarker keeps it for tape volumes.
// - Tape: mounts load the medium into a drive, unmounts unload it, and replaceActiveVol
//   loads the group's next medium (platform/site/SiteTapeLibrary.h); with every drive
//   of the pool holding another medium a mount fails with vh::site::kMMErrNoFreeDrive.
//   With the site's meta value "tape_keep_mounted" at 1 an unmount leaves the medium in
//   its drive where the job left the tape, and the next mount finds it there while the
//   volume's cached mark is one of a write (else the medium is loaded again, rewound).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mm/MMRecords.h"
#include "platform/mm/MMStoreRecords.h"

// Mount flags the data mover passes.
enum : int { MM_MOUNT_FLAGS_DEFAULT = 1 };

namespace vh {
namespace site {
class Site;
class SiteDb;
}
}  // namespace vh

// Reasons for markFull the disk media give.
enum : int { MM_FULL_REASON_SPACE = 42001, MM_FULL_REASON_REPLACED = 42002, MM_FULL_REASON_FILEMARKER = 42009,
             MM_FULL_REASON_PATH_OFFLINE = 42010 };

// OML parameters of a reservation: how chunks on the volume are to be written.
struct MMOmlParams {
    uint32_t flags = 0;             // 0x800000: chunks are created read-only; tape: 0x20000 check the
                                    // drive serial, 0x80000 tape alerts on, 0x1000000 persistent
                                    // reservation, 0x2000000 a CRC error asks for cleaning
    int32_t retentionDays = 0;
    std::string uniqueMediaId;      // written into every chunk map trailer
    std::string driveSerialNumber;  // tape: the serial the drive must report; "" no check
    int32_t keyNumbers[3] = {0, 0, 0};  // tape: the numbers of the persistent reservation key
    // Tape: the label the site wrote on the mounted medium (its VolId and CreateTime);
    // labelKnown false when the site keeps none.
    bool labelKnown = false;
    int32_t labelVolId = 0;
    int64_t labelCreateTime = 0;
};

// Deduplication store facts of a reservation.
struct MMSIDBStoreInfo {
    uint32_t siloFlags = 0;         // 1 silo copy, 2 silo copy to cloud storage
    int64_t storeId = 0;
};

// One volume's size for setVolumeSize.
struct MMVolumeSize {
    int volumeId = 0;
    int sizeMB = 0;
};

// One mount path of a copy, as getMountPathListForCopy lists it.
struct MMMountPathStatusInfo {
    uint32_t mountPathId = 0;
    bool offline = false;
    int32_t type = 0;
    std::string path;
};

class MLMMessageInstance {
public:
    explicit MLMMessageInstance(int64_t jobId = 0) : m_jobId(jobId) {}
    ~MLMMessageInstance() = default;

    int Init(int type) { return Init(type, nullptr); }
    // Opens the channel: 0, or the injected error of "mm.MLMMessageInstance.Init".
    int Init(int type, const char* text);
    void setContextId(int64_t jobId) { m_jobId = jobId; }
    int64_t getContextId() const { return m_jobId; }
    bool isInitialized() const { return m_initialized; }
    void initMsgCacheParams(int64_t jobId, int rcid) { m_cacheJobId = jobId; m_cacheRcid = rcid; m_useCache = true; }
    void skipMsgCache() { m_useCache = false; }
    // Closes the channel (MediaManagerStoreKeys.cpp).
    void abort();

private:
    int64_t m_jobId;
    bool m_initialized = false;
    bool m_useCache = false;
    int64_t m_cacheJobId = 0;
    int m_cacheRcid = 0;
};

class TLMMbase {
public:
    explicit TLMMbase(MLMMessageInstance* msg = nullptr) : m_msg(msg) {}
    virtual ~TLMMbase() = default;

    // The number and text of the last failure (text cut to `size` - 1 characters).
    int GetLastError(int& errorNumber, char* text, int size) const;
    int GetLastError(int* errorNumber, char* text, int size) const;
    int getLastErrorNumber() const { return m_lastError; }
    void setContextId(int64_t jobId) { m_contextId = jobId; }
    int64_t getContextId() const { return m_contextId; }
    void setMLMMsgInstance(MLMMessageInstance* msg) { m_msg = msg; }
    MLMMessageInstance* getMLMMsgInstance() const { return m_msg; }

protected:
    // Records a failure and returns -1.
    int setError(int code, const std::string& text);
    // The calls of deduplicated stores (MediaManagerStore.cpp): the injected fault of `op`
    // first, then `body(site, db)` on the current site; a missing site or a failing
    // database becomes the last error.
    template <class Body>
    int onSite(const char* op, Body body);
    void clearError() { m_lastError = 0; m_lastErrorText.clear(); }

    MLMMessageInstance* m_msg;
    int64_t m_contextId = 0;
    int m_lastError = 0;
    std::string m_lastErrorText;
};

namespace vh {
namespace mm {
// A job's last refused mount for writing, as the media manager gave it: the error, its
// text, and the folder whose coming back ends the cause ("" when nothing the media
// manager can look at tells that). The host names it while the job waits.
struct MountRefusalFacts {
    int64_t jobId = 0;
    int error = 0;
    std::string text;
    std::string awaited;
};
// The last refusal of job `jobId` in this process since its last mount; jobId 0 when
// there is none.
MountRefusalFacts LastMountRefusal(int64_t jobId);
// How many waits of the process's movers ended because the folder they waited for came
// back (TLMMreserveMount::isMountCauseGone answered true).
uint64_t MountWaitsEndedByTheirCause();
}  // namespace mm
}  // namespace vh

class TLMMreserveMount : public TLMMbase {
public:
    explicit TLMMreserveMount(MLMMessageInstance* msg = nullptr);
    // A handle in the given client mode without a message channel (the reservation
    // monitor's validity checks use mode 2); the stand-in keeps the mode only.
    explicit TLMMreserveMount(int clientMode);
    ~TLMMreserveMount() override;

    // --- reservation and mount
    // Reserves and mounts the media group's active volume (its first volume that is not
    // full and whose mount path is online). Any result but -1 means mounted.
    int mountActiveVol(const char* clientName, int mediaGroupId, int mountFlags);
    // Replaces the volume this reservation writes to: it is marked full (unless the
    // media object already did so at the end of the media) and the next volume that is
    // not full becomes active. Without a volume of its own the handle replaces the
    // group's active volume. No further volume: -1 with vh::site::kMMErrNoSpareMedia.
    int replaceActiveVol(int mediaGroupId, int reservationId, int flags);
    // Reserves and mounts a given volume for reading.
    int reserveMountVol(const char* clientName, int drivePoolId, int volumeId, int mountFlags);
    // Moves the reservation from the current volume to another and mounts it.
    int exchangeVolReserve(int curVolumeId, int newVolumeId, int drivePoolId, int reservationId, int rcid);
    // Mounts a volume without reserving it.
    int mountVol(const char* clientName, int volumeId, int mountFlags);
    // Unmounts the current volume; the reservation stays. A tape medium goes back to its
    // slot.
    int unmountVol(const char* clientName, int volumeId, int mountFlags, int reservationId,
                   bool trailerEncrypted = false);
    // Unmounts the volume and releases the volume and drive reservation.
    int unmountUnreserveVol(const char* clientName, int drivePoolId, int volumeId, int reservationId,
                            int mountFlags);

    void reserveNextVolume() { m_reserveNextVolume = true; }
    void doNotReserveNextVolume(const REL100MMMediaInfoForDM* media, const MMDriveInfoForDM* drive,
                                const MMLibInfoForDM* lib);
    bool isNextVolToBeReserved() const { return m_reserveNextVolume; }
    bool isCurVolReserved() const { return m_reserved; }
    void setIsIndexRestore() { m_indexRestore = true; }
    bool isIndexRestore() const { return m_indexRestore; }

    // Asks the media manager to set the reservation's drive offline (a mover that finds
    // its media stuck does so before it releases the reservation). The site records the
    // request with the drive, reservation and volume of the handle. 0, or -1 with the
    // last error set.
    int setDriveStateOffline(int reason);

    // Whether each reservation of the list is still valid. The reply array of `count`
    // records is allocated here with new[]; the caller frees it with delete[].
    int isReservationValidForResvOrRCIDList(const MMRCIdAndResvIdInfo* request, int count,
                                            MMRCIdAndResvIdIsValidInfo*& reply);

    // --- identity of the handle
    int getReservationId() const { return m_reservationId; }
    int getClientMode() const { return m_clientMode; }
    void setRCID(int rcid) { m_rcid = rcid; }
    int getRcId() const { return m_rcid; }
    void setToken(char* token);
    void setToken(const char* token) { setToken(const_cast<char*>(token)); }
    const char* getToken() const { return m_token; }

    // --- mounted media facts
    int getVolumeID() const { return m_volumeId; }
    int getDriveID() const { return m_driveId; }
    int getDrivePoolID() const { return m_drivePoolId; }
    int getMediaGroupId() const { return m_mediaGroupId; }
    int getMntPnt(char* buffer, int size);
    int getMedType() const { return m_mediaType; }
    int getMountPathId() const { return m_mediaInfo.mountPathId; }
    int getMountPathType() const { return m_mediaInfo.mountPathType; }
    uint32_t getMountPathAttributes() const { return m_mediaInfo.mountPathAttributes; }
    int getDeviceTypeIdForWebStorageMedia() const { return m_deviceType; }
    const char* getUserName() const;
    const char* getUserPassword() const;
    long getBlockSizeKB() const { return m_blockSizeKB; }
    long getChunkSizeMB() const { return m_chunkSizeMB; }
    // Free space of the mounted volume's mount path in KB (the site's capacity rule).
    int64_t getFreeBytesKB();
    int64_t getNumFilesOnVolume();
    int getNumCachedFileMarkOnVolume(int& fileMark, int& kind);
    REL100MMMediaInfoForDM* getMediaInfoForDM() { return m_mounted ? &m_mediaInfo : nullptr; }
    MMDriveInfoForDM* getDriveInfoForDM() { return m_mounted ? &m_driveInfo : nullptr; }
    MMDriveInfoForDM* getDriveDetails() { return m_mounted ? &m_driveInfo : nullptr; }
    MMOmlParams* getOmlParams() { return m_mounted ? &m_omlParams : nullptr; }
    MMSIDBStoreInfo* getSIDBStoreInfo() { return &m_storeInfo; }
    int isHardwareCompressionOn() const { return m_hwCompression ? 1 : 0; }
    bool doesVolumeHaveHardwareEncryptedTrailers();

    // --- policy questions
    // Whether the cause of this handle's last refused mountActiveVol is gone: the folder
    // it waited for (a slot folder away while its medium holds the drive, a volume folder
    // of a disk not mounted) is there again. False when nothing tells. A mover waiting to
    // mount again asks this at short intervals, so that its wait ends with its cause.
    bool isMountCauseGone();
    bool shouldBackupRetryOnError(int error);
    bool shouldApplicationRetryOnError(int error);
    bool shouldUseHardwareEncryption();
    bool shouldAllowMediaExplorerToReadEncryptedChunks() { return false; }
    // Whether chunk map trailers are encrypted by the drive as well: with a drive key,
    // when the site asks for it (meta value "encrypt_chunk_map_trailers" 1) or the
    // mounted volume has drive-encrypted trailers already.
    bool shouldEncryptChunkMapTrailer();
    // The drive key of the reservation, wrapped, as hexadecimal text ("" when none).
    const char* getWrappedDriveKey();
    int checkMediaFound(int volumeId, bool& found);
    int getInlineAuxCopyInformation(int64_t jobId, int hostValue, int mediaGroupId, int copyId, bool& found,
                                    std::vector<MMInlineAuxCopyInfo>& list);

private:
    // The deduplicated store facts of a volume's library, when it is one, into the media
    // facts and the store facts (MediaManagerStore.cpp).
    void loadStoreFacts(vh::site::SiteDb& db, int64_t libraryId);
    // Tape (MediaManagerTape.cpp): the volume's medium loaded into a drive (the drive
    // this handle used last when it is free) and the drive, its details and the OML
    // record into the handle; the medium of `previousVolumeId` is unloaded first when
    // it is another one. Unloading a volume's medium; loading the media group's next
    // medium after a replace.
    int mountTapeMedium(vh::site::Site& site, int volumeId, int previousVolumeId, int previousDriveId);
    // Takes a tape volume for this reservation before its medium is loaded: fails with
    // kMMErrDriveInUse while another job's reservation holds it mounted (see
    // MediaManagerTape.cpp). `made` tells whether the reservation record was made here.
    int claimTapeVolume(vh::site::Site& site, int volumeId, int mediaGroupId, bool& made);
    // Gives a claim up after the mount failed: the record made by the claim goes, an
    // older one is no longer mounted.
    void dropTapeClaim(vh::site::Site& site, bool made);
    // loadMount, after the claim of a tape volume.
    int claimAndLoadMount(vh::site::Site& site, int volumeId, int mediaGroupId, bool forWriting);
    int unloadTapeMedium(int volumeId);
    int loadNextTapeMedium(int mediaGroupId);
    // Loads the facts of a volume into the handle and marks it mounted; `forWriting` (the
    // active volume of a backup) also makes a missing disk volume folder below its mount
    // path.
    int loadMount(int volumeId, bool forWriting);
    void clearMount();

    int m_clientMode = 0;
    int m_reservationId = 0;
    int m_rcid = 0;
    char m_token[65] = {};
    int m_volumeId = 0;
    int m_driveId = 0;
    int m_drivePoolId = -1;
    int m_mediaGroupId = 0;
    int m_mediaType = 0;
    int m_deviceType = 0;
    long m_blockSizeKB = 0;
    long m_chunkSizeMB = 0;
    bool m_mounted = false;
    bool m_reserved = false;
    bool m_reserveNextVolume = true;
    bool m_indexRestore = false;
    bool m_hwCompression = false;
    // What the last refused mountActiveVol waits for (MountRefusalFacts::awaited).
    std::string m_awaited;
    int mountActiveVolOnce(const char* clientName, int mediaGroupId);
    std::string m_client;
    std::string m_userName;
    std::string m_userPassword;     // stored form
    std::string m_driveKey;
    REL100MMMediaInfoForDM m_mediaInfo;
    MMDriveInfoForDM m_driveInfo;
    MMOmlParams m_omlParams;
    MMSIDBStoreInfo m_storeInfo;
    REL100MMMediaInfoForDM m_nextMedia;
};

// A chunk the site recorded as opened on a tape volume, and whether it was committed.
// `hostState` is what the host's own records say of the job that opened it (asked only
// of a chunk that was not committed; 0 not named finished, 1 named finished, -1 the
// host's records could not be read, `hostWhy` saying why).
struct MMTapeChunkOpening {
    bool known = false;
    bool committed = false;
    int64_t chunkId = 0, afileId = 0, chunkSeqNo = 0, fileMarker = 0, jobId = 0;
    int hostState = 0;
    std::string hostWhy;
};

class TLMMvolInfo : public TLMMbase {
public:
    TLMMvolInfo(int volumeId, MLMMessageInstance* msg);

    int getMediaID();
    void setVolumeId(int volumeId) { m_volumeId = volumeId; }
    int getVolumeId() const { return m_volumeId; }
    int incrNumFiles(int count);
    int incrNumLogicalBytes(int64_t bytes);
    // Adds the bytes of a closed file; freeBytes -1 when the free space is unknown.
    int incrNumPhysicalBytes(int64_t bytes, int64_t freeBytes);
    // Records the volume's file marker; usedBytes receives the bytes in use on it.
    int setFileMarker(int64_t fileMarker, int flag, int64_t& usedBytes);
    int setWriteTime(int64_t seconds, int streamId);
    int markFull(int reason, int64_t jobId);
    int setFreeBytesMB(int64_t mb);
    int setVolumeSize(const std::vector<MMVolumeSize>& sizes);
    // 0 with result 305 when the archive manager holds a chunk on a file marker beyond
    // the volume's, else result 0.
    int checkFileMarker(int64_t jobId, int& result, char* text, int size);

    // ---- tape volumes (MediaManagerTape.cpp); each can be made to fail as "mm.<call>".
    // setFileMarker keeps a tape volume's cached mark with its kind (1 written, 2
    // restore positioning); this forgets it. The argument is reserved (0).
    int resetFileMarker(int flag);
    // Adds soft errors to the volume; `kind` is the media manager's error class (5).
    int incrSoftErrors(int count, int kind);
    // Records that the medium is WORM, of the drive's WORM type.
    int setMediaWorm(int type);
    int64_t getNumFiles();
    bool isFull();
    // A chunk opened on this tape volume after file mark `fileMarker` (the mark its file
    // follows), recorded before its first byte is written ("mm.recordTapeChunkOpening").
    int recordTapeChunkOpening(int64_t chunkId, int64_t afileId, int64_t chunkSeqNo, int64_t fileMarker,
                               int64_t jobId);
    // The chunk the site opened on this volume after `fileMarker`, or (by id) the last
    // opening of chunk `chunkId` on it; `out.known` false when the site has none.
    int tapeChunkOpeningAt(int64_t fileMarker, MMTapeChunkOpening& out);
    int tapeChunkOpeningOf(int64_t chunkId, MMTapeChunkOpening& out);
    // A volume of which the site recorded no openings (written by a build that kept
    // none): what the archive manager's records hold of a chunk on it, named by its id
    // (`chunkId` > 0, as a trailer names it) or by the archive file and sequence number
    // its header names. `out.known` false when the volume has openings recorded, or the
    // records hold no such chunk on the volume; `out.fileMarker` is not known (-1).
    int tapeChunkWithoutOpening(int64_t chunkId, int64_t afileId, int64_t chunkSeqNo, MMTapeChunkOpening& out);

    // ---- volumes of deduplicated stores (MediaManagerStore.cpp); each call is recorded
    // (vh::site::MediaManagerCalls) and can be made to fail as "mm.<call>".
    // A handle for store-wide questions in a client mode (the cache mount-path query of
    // hybrid volumes uses (0, 2)).
    TLMMvolInfo(int volumeId, int clientMode);
    // `cacheMountPaths` = volume id -> cache mount path id of every hybrid volume of the
    // store (the volume asked about need not be among them).
    int getCacheMPIdForVolume(uint32_t storeId, uint64_t volumeId, std::map<uint64_t, uint64_t>& cacheMountPaths);
    // Adds megabytes moved to (from) cloud storage to a volume's totals.
    int incrUploadDataForVolume(int volumeId, int megabytes);
    int incrDownloadDataForVolume(int volumeId, int megabytes);

private:
    int m_volumeId;
    int m_clientMode = 0;
};

class TLMMdriveInfo : public TLMMbase {
public:
    TLMMdriveInfo(int driveId, MLMMessageInstance* msg);

    // Adds megabytes moved (read when isRead is 1) and seconds to the drive's totals.
    int updateDataTransferInfo(int64_t megabytes, int isRead, int seconds);
    int setDriveNeedsCleaning();
    // Adds soft errors to the drive (MediaManagerTape.cpp).
    int incrNumSoftErrs(int count);
    const char* getDriveAliasName();
    const char* getLibAliasName();

private:
    int m_driveId;
    std::string m_driveAlias, m_libAlias;
};

class TLMMmedInfo : public TLMMbase {
public:
    explicit TLMMmedInfo(MLMMessageInstance* msg) : TLMMbase(msg) {}
    int setMediaId(int mediaId);
    const char* getBarCode() const { return m_known && !m_barcode.empty() ? m_barcode.c_str() : nullptr; }
    const char* getMediaLocation() const { return m_known && !m_location.empty() ? m_location.c_str() : nullptr; }
    const char* getMediaContainerName() const {
        return m_known && !m_container.empty() ? m_container.c_str() : nullptr;
    }

private:
    bool m_known = false;
    std::string m_barcode, m_location, m_container;
};

class TLMMdrivePoolInfo : public TLMMbase {
public:
    TLMMdrivePoolInfo(int drivePoolId, MLMMessageInstance* msg);
    int getLibraryId() const { return m_libraryId; }

private:
    int m_libraryId = 0;
};

class TLMMlibInfo : public TLMMbase {
public:
    TLMMlibInfo(int libraryId, MLMMessageInstance* msg);
    // The alias name (copied into `buffer` when one is given), or null when unknown.
    const char* getLibAliasName(char* buffer = nullptr, int size = 0);

private:
    std::string m_alias;
    bool m_known = false;
};

class TLMMmountPath : public TLMMbase {
public:
    explicit TLMMmountPath(MLMMessageInstance* msg) : TLMMbase(msg) {}
    // The mount paths that the copy's volumes lie on.
    int getMountPathListForCopy(uint32_t copyId, std::vector<MMMountPathStatusInfo>& list);
    int setMountPathOfflineByVolume(int volumeId, bool offline, int reason);
    // The mount paths that hold a volume of a deduplicated store, the volume's own first
    // (MediaManagerStore.cpp); `flags` is reserved (0).
    int getMountPathListForStore(int volumeId, int flags, std::vector<MMMountPathInfoForStore>& list);
};

// Deduplicated store questions of the media manager (MediaManagerStore.cpp).
struct MMIdxSIDBPropertiesReq;
struct MMIdxSIDBPropertiesResp;
class TLMMIdxSIDBStoreInfo : public TLMMbase {
public:
    explicit TLMMIdxSIDBStoreInfo(MLMMessageInstance* msg) : TLMMbase(msg) {}
    // The deduplication properties of the request's copy (MMDedupInfoRecords.h,
    // MediaManagerDedupInfo.cpp): 0 with the reply filled, or -1 with the last error.
    int getDedupInfo(const MMIdxSIDBPropertiesReq& request, MMIdxSIDBPropertiesResp& reply);
    // The silo facts of a volume. This media manager keeps no volume in a silo: 0, with
    // the reply all zero (its array released).
    int getSiloVolInfoReq(const MMGetSiloVolInfoReq& request, MMGetSiloVolInfoResp& reply);
    // Makes the key of archive file `afileId` known to copy `copyId` of the store, from
    // the key another copy of it holds (MediaManagerStoreKeys.cpp). 0 when the copy holds
    // it afterwards; -1 with the last error when the archive file has no key anywhere.
    int cloneSIDBKey(uint32_t storeId, uint32_t afileId, uint32_t copyId);
    // The digest the objects of store `engineId` are signed with, as the site records it
    // (platform/site/SiteDedup.h): 0 with its name ("none" for a store whose signatures
    // are not digests of the data); -1 with the last error when the store has no digest
    // recorded (993) or the site cannot be asked.
    int getStoreDigest(uint32_t engineId, std::string& digest);
};

class TLMMvarnholdInfo : public TLMMbase {
public:
    TLMMvarnholdInfo(const char* clientName, MLMMessageInstance* msg);
    // Host attribute bits of this Varnhold (0x200 CRC-32 on media, 0x100 CRC-32 on the
    // network); -1 when the media manager has no value.
    int getHostAttribute();

private:
    std::string m_client;
};
