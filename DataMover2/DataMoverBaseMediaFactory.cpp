// The media object factory: what the media manager mounted (GetMountInfo), the media
// object that fits it (CreateMediaObject), the media trailer written when a backup
// leaves a full volume (handleEndofMedia) and the least free space a volume needs for
// one more chunk (MinChunkFreeKb, MinReserveKb).
//
// A mover given NDMP information gets an ndmp_fs_tape whatever the media type; media
// types 1 to 9000 are tape drives attached to this host (nt_fs_tape); disk mount paths
// (media type 10001) get a RealMagneticFS; any other type fails as unknown media.
#include <cstring>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/RealMagnetic.h"
#include "MediaFileSystem/ndmpTape.h"
#include "MediaFileSystem/nttape.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/fs/FSInitParams.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"

namespace {

// Turns a media reservation into a working m_MediaObject and later sizes and closes volumes
// through it. CreateMediaObject sets the order: mount data first, because media type and access
// path select the class, then construction, initialisation, and finally the stream, compression
// and retry settings. Two hooks, CreateMediaObjectSpecific and InitMediaObjectSpecific, run ahead
// of the general steps and can take their place. A mover run by the DR tool goes without the
// reservation's answers. The trailer and free space methods work on the same m_MediaObject and
// m_chunkInfo and cope with a missing media object.
enum : int { kMediaTypeDiskMountPath = 10001, kMountPathTypeCloud = 7 };
enum : uint32_t { kOmlChunksReadOnly = 0x800000, kDriveReadRetryApplies = 0x40000000, kDriveTapeFlag = 0x2 };

// Both ends belong to the range: 1 and 9000 are tape, 0 and 9001 are not. The disk type 10001 lies
// outside it, so the tape and disk tests in CreateMediaObject cannot both match.
bool IsTapeMediaType(int mediaType) { return mediaType >= 1 && mediaType <= 9000; }

// Gate for FillDataServerHost, which copies the type on unchecked. Type 5, for instance, ends
// CreateMediaObject as unknown media.
bool IsKnownDataServerType(int type) { return type == 4 || type == 1 || type == 2 || type == 3; }

}  // namespace

// Fills m_sAccessPath, m_nMediaType and m_mountPathInfo, on which CreateMediaObject bases its
// choice. In DR tool mode these three are left as they stand, so they must be set before the call;
// just the volume and drive ids are zeroed.
int DataMoverBase::GetMountInfo() {
    if (m_eUserApplicationType == DM_USER_APPLN_DR_TOOL) {
        DMLOG(1, " DataMoverBase running in NON TLD MODE ");
        m_nVolumeId = 0;
        m_nDriveId = 0;
        return 0;
    }
    if (m_tlmmReserveMount == nullptr) {
        setErrorCode(DM_ERR_NOT_INITIALIZED);
        SetErrorString("**ERROR** No reservation handle to ask for the mount point.");
        return -1;
    }

    char mountPoint[1024] = {};
    if (m_tlmmReserveMount->getMntPnt(mountPoint, sizeof(mountPoint)) != 0) {
        const int mmError = FetchMediaManagerError();
        DMLOG(1,
              "**ERROR** getMntPnt() Failed for Volume Id = %d MediaGroupId = %d VH HostName- %sClientName - %s "
              "MediaManager returned error [%d], errorString [%s]",
              m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(), mmError,
              getErrorString());
        return -1;
    }
    // Ends the string inside the buffer even if the mount point took up all 1024 bytes; the steps
    // below read it as a C string.
    mountPoint[sizeof(mountPoint) - 1] = '\0';
    DMLOG(5, "Mount path from reserveMount : %s", mountPoint);
    // Runs before the copy into m_sAccessPath, so the data server test and the media object work
    // from the converted path.
    pathconvert(mountPoint);
    m_sAccessPath = mountPoint;
    m_nMediaType = m_tlmmReserveMount->getMedType();

    if (media_fs::IsDataServerMountPath(m_sAccessPath)) {
        // The host names of an earlier mount must not survive into this parse, as
        // FillDataServerHost passes sHostName on.
        m_mountPathInfo.sHostName.clear();
        m_mountPathInfo.sHostName2.clear();
        if (!media_fs::ParseDataServerMountPath(m_sAccessPath, m_mountPathInfo)) {
            DMLOG(1, "Cannot parse Data Server mount path info from string [%s].", m_sAccessPath.c_str());
            return -1;
        }
        DMLOG(5, "Mount path from reserveMount : %s bIsDataServMP [%d] Protocol [%d], host:[%s] ",
              m_sAccessPath.c_str(), m_mountPathInfo.bParsed ? 1 : 0, m_mountPathInfo.iProtocolType,
              m_mountPathInfo.sHostName.c_str());
    } else {
        // CreateMediaObject tests bParsed to choose the file system and the path for Init. Data
        // left from an earlier data server mount would send this ordinary path down the wrong
        // branch.
        m_mountPathInfo.Reset();
    }
    return 0;
}

// Expects a parsed m_mountPathInfo and a type that passed IsKnownDataServerType. Host and path
// travel separately here; type 3 alone also needs a port and a volume.
void DataMoverBase::FillDataServerHost(CFSInitParams& params, int type) const {
    params.iType = CFSInitParams::FS_TYPE_DATASERVER;
    params.iSubType = type;
    params.host.sHostName = m_mountPathInfo.sHostName;
    params.host.sPath = m_mountPathInfo.sPath;
    if (type == 3) {
        params.host.iPort = m_mountPathInfo.iGlusterPort;
        params.host.sVolume = m_mountPathInfo.sGlusterVolume;
    }
}

// Returns 0 once the object is built, set up and, if asked for, registered with the monitor. An
// m_MediaObject already present when the class is chosen is kept and goes through the same set-up
// as a new one.
int DataMoverBase::CreateMediaObject() {
    if (GetMountInfo() != 0) return -1;

    const bool standalone = m_eUserApplicationType == DM_USER_APPLN_DR_TOOL;
    // A DR tool mover counts as having no handle even if the pointer is set, so the guarded
    // questions below fall back to null, 0 or false.
    const bool haveHandle = m_tlmmReserveMount != nullptr && !standalone;

    // A cloud mount path reached through the storage accelerator must be reachable.
    if (m_bCheckCloudMountPath && haveHandle && m_tlmmReserveMount->getMountPathType() == kMountPathTypeCloud) {
        const int deviceType = m_tlmmReserveMount->getDeviceTypeIdForWebStorageMedia();
        // Device types 41 to 60, both included, skip the status check; 40 and 61 go through it,
        // and a failed check ends the creation before anything is built.
        if (!(deviceType >= 41 && deviceType <= 60) && CheckMPStatusAndSetClntAdnlSetting() != 0) return -1;
    }

    MMOmlParams* oml = nullptr;
    MMDriveInfoForDM* drive = nullptr;
    bool tapeFlag = false;
    if (haveHandle) {
        oml = m_tlmmReserveMount->getOmlParams();
        drive = m_tlmmReserveMount->getDriveDetails();
        // The drive's retry count replaces the mover's own only if it is positive and the
        // attribute bit is set. A count of 0 therefore leaves m_nMaxReadRetries as it was.
        if (drive != nullptr && drive->readRetryCount > 0 && (drive->driveAttributes & kDriveReadRetryApplies) != 0) {
            m_nMaxReadRetries = drive->readRetryCount;
        }
        if (oml != nullptr) m_chunkInfo.setUniqueMediaIdString(oml->uniqueMediaId.c_str());
        // The tape flag of the drive's second flag word; the tape media object keeps it
        // without acting on it.
        tapeFlag = drive != nullptr && (drive->detailOptions & kDriveTapeFlag) != 0;
    }

    // This hook may set m_MediaObject itself. If it returns 0 and leaves the pointer null, the
    // general choice below decides.
    if (CreateMediaObjectSpecific(m_nMediaType) != 0) return -1;

    if (m_MediaObject != nullptr) {
        DMLOG(1, "Looks like it is SDM, NAS, Centera, Single Instance or Web Storage Backup.");
    } else if (m_bNdmp) {
        // The nothrow form yields null when memory runs out, which the shared null check after the
        // branches turns into a reported failure instead of an exception.
        m_MediaObject = new (std::nothrow) ndmp_fs_tape(&m_jobContext, m_nMediaType, m_sAccessPath.c_str(),
                                                        m_sNdmpHost.c_str(), m_sNdmpInfo1.c_str(),
                                                        m_sNdmpInfo2.c_str());
    } else if (IsTapeMediaType(m_nMediaType)) {
        m_MediaObject = new (std::nothrow) nt_fs_tape(&m_jobContext, m_nMediaType, m_sAccessPath.c_str(), tapeFlag);
    } else if (m_nMediaType == kMediaTypeDiskMountPath) {
        CFSInitParams fsParams;
        // Tested before bParsed, so a web storage mover gets the cloud file system even when its
        // path parsed as a data server path.
        if (m_bWebStorage) {
            fsParams.iType = CFSInitParams::FS_TYPE_CLOUD;
            fsParams.iSubType = haveHandle ? m_tlmmReserveMount->getDeviceTypeIdForWebStorageMedia() : 0;
            fsParams.host.sPath = m_sAccessPath;
        } else if (m_mountPathInfo.bParsed) {
            const int type = m_mountPathInfo.iProtocolType;
            if (!IsKnownDataServerType(type)) {
                DMLOG(1,
                      "**ERROR** Received Invalid DataServer Protocol type = %d for Volume Id = %d MediaGroupId = %d "
                      "VH HostName = %s ClientName = %s",
                      type, m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str());
                ReportFailure(DM_ERR_UNKNOWN_MEDIA_TYPE, nullptr, DM_JPR_UNKNOWN_MEDIA_TYPE, DM_MSG_TYPE_FAILURE, 0);
                return -1;
            }
            FillDataServerHost(fsParams, type);
        } else {
            fsParams.iType = CFSInitParams::FS_TYPE_PLAIN;
            fsParams.iSubType = -1;
            fsParams.host.sPath = m_sAccessPath;
        }
        fsParams.llJobId = m_jobContext.jobId;
        fsParams.iMountPathID = m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getMountPathId() : 0;
        if (haveHandle) {
            const char* user = m_tlmmReserveMount->getUserName();
            const char* password = m_tlmmReserveMount->getUserPassword();
            // Building a std::string from a null pointer is undefined, so missing credentials
            // become empty strings.
            fsParams.user.sUserName = user != nullptr ? user : "";
            fsParams.user.sPassword = password != nullptr ? password : "";
        }
        fsParams.sMachineName = m_sVarnholdClientName;
        const int cloudDeviceType =
            (haveHandle && m_bWebStorage) ? m_tlmmReserveMount->getDeviceTypeIdForWebStorageMedia() : 0;
        m_MediaObject = new (std::nothrow) RealMagneticFS(&m_jobContext, fsParams, cloudDeviceType);
        // Comes after the constructor call because fsParams carries the password into it. It also
        // runs when the allocation gave null.
        DmWipe(fsParams.user.sPassword);
    } else {
        DMLOG(1, "Unable to determine the type of media");
        DMLOG(1,
              "**ERROR** Received Invalid MediaType = %d for Volume Id = %d MediaGroupId = %d VH HostName = %s "
              "ClientName = %s",
              m_nMediaType, m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str());
        ReportFailure(DM_ERR_UNKNOWN_MEDIA_TYPE, nullptr, DM_JPR_UNKNOWN_MEDIA_TYPE, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }

    if (m_MediaObject == nullptr) {
        DMLOG(1,
              "**ERROR** Fail to create Media Object: MediaType = %d for Volume Id = %d MediaGroupId = %d VH HostName = "
              "%s  ClientName = %s MountPath = %s",
              m_nMediaType, m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(),
              m_sAccessPath.c_str());
        ReportFailure(MM_ERR_NO_MEMORY, nullptr, DM_JPR_NO_MEDIA_OBJECT_MEMORY, DM_MSG_TYPE_NO_RESOURCE, 0);
        return -1;
    }

    // Set ahead of both initialisation steps, so they run with the multiplexing choice already
    // made.
    m_MediaObject->EnableMux(m_bMuxEnabled);
    DMLOG(2, "INFO: Created Media Object for Active VolId= %d, mountPath=%s, read retry set to %d ", m_nVolumeId,
          m_sAccessPath.c_str(), m_nMaxReadRetries);

    // If this hook leaves the object initialised, the general Init below is skipped, and with it
    // the read-only marking of the chunk.
    if (InitMediaObjectSpecific(m_sAccessPath.c_str()) != 0) {
        DMLOG(1,
              "**ERROR** Fail to Initialise Media Object: MediaType = %d for Volume Id = %d MediaGroupId = %d VH "
              "HostName = %s ClientName = %s MountPath = %s",
              m_nMediaType, m_nVolumeId, m_nMediaGroupId, m_sVarnholdHostName.c_str(), m_sVarnholdClientName.c_str(),
              m_sAccessPath.c_str());
        return -1;
    }

    bool chunksReadOnly = false;
    if (!m_MediaObject->isInitialized()) {
        MediaFsInitParams init;
        init.volId = m_nVolumeId;
        init.quenfieldId = static_cast<int32_t>(m_chunkInfo.getQuenfieldId());
        // For a data server this is the path without its host, which went into fsParams.host;
        // otherwise it is the whole access path.
        init.path = m_mountPathInfo.bParsed ? m_mountPathInfo.sPath : m_sAccessPath;
        init.messageInstance = m_pMessageInstance;
        init.driveId = m_nDriveId;
        init.mode = m_eUserApplicationType;
        init.omlParams = oml;
        init.driveDetails = drive;
        init.reserveMount = standalone ? nullptr : m_tlmmReserveMount;
        init.varnholdHostName = m_sVarnholdHostName;
        init.clientName = m_sVarnholdClientName;
        init.dataMoverMode = m_eMode;
        // The chunk record is marked before Init. The media object itself is told after Init, in
        // write mode, together with the retention days.
        if (oml != nullptr && (oml->flags & kOmlChunksReadOnly) != 0) {
            m_chunkInfo.setChunkAsReadOnly();
            chunksReadOnly = true;
        }
        if (m_MediaObject->Init(init, false) != 0) {
            // One media error feeds three places: the mover's error code, its error text and,
            // translated to an event code, the job's pending reason.
            const int mediaError = static_cast<int>(m_MediaObject->MediaFSGetLastError());
            setErrorCode(mediaError);
            SetErrorString(("**ERROR** Failed to initialise the media: " + MediaErrorText()).c_str());
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(mediaError), DM_MSG_TYPE_FAILURE, 0, nullptr);
            DMLOG(1, "Media FS Init failed");
            return -1;
        }
    }

    m_MediaObject->SetStreamId(m_chunkInfo.getStreamId());
    if (m_eMode == DM_MODE_WRITE) {
        if (chunksReadOnly) m_MediaObject->SetChunkAsReadOnly(static_cast<unsigned long>(GetChunkRetentionDays()));
        // Without a usable handle this is false, and compression is then switched off explicitly
        // instead of being left at the object's own setting.
        const bool compress = haveHandle && m_tlmmReserveMount->isHardwareCompressionOn() != 0;
        m_MediaObject->SetHardwareComp(compress);
        DMLOG(2, "Hardware Compression Status = %d", compress ? 1 : 0);
    }
    m_MediaObject->SetWriteRetryOptions(m_bWriteRetryEnabled, m_nMaxWriteRetries);

    // Comes last because the monitor thread may act on the mover as soon as it is registered, so
    // its media object must be complete by then.
    if (m_bStartMonitoringThread && RegisterWithMonitoringThread() != 0) {
        m_bErrorOccured = true;
        DMLOG(1, "Failed to register with the monitoring thread");
        SetJobPendingReason(DM_JPR_MONITOR_REGISTRATION, DM_MSG_TYPE_FAILURE, 0, nullptr);
        return -1;
    }
    return 0;
}

// Returns 0 whatever happens, so a lost trailer shows in the log and not in the result.
int DataMoverBase::handleEndofMedia(const int& archFileId) {
    DMLOG(1, "Marking End of VolId= %d", m_nVolumeId);
    if (m_MediaObject == nullptr) {
        // Nothing to write the trailer on; the caller spans all the same.
        DMLOG(1, "Failed to write the media trailer.");
        DMLOG(1, "But continuing... as it won't affect the back up ");
        return 0;
    }

    MediaFSArchiveFileId_t id;
    id.quenfieldId = static_cast<int32_t>(m_chunkInfo.getQuenfieldId());
    id.archGroupId = m_chunkInfo.getArchGroupid();
    id.copyId = m_chunkInfo.getCopyId();
    id.archFileId = archFileId;
    id.type = MEDIA_TRAILER;
    CDMArchFileInfo record;
    // Application id and chunk sequence number belong to the archive file and come from its map
    // record; the other ids are taken from the chunk.
    m_chunkInfo.getArchFileInfoFromMap(archFileId, record);
    id.appId = record.AppId;
    id.chunkSeqNo = record.ChunkSeqNumber;

    if (m_MediaObject->WriteMediaTrailer(&id) != 0) {
        DMLOG(1, "Failed to write the media trailer.");
        DMLOG(1, "But continuing... as it won't affect the back up ");
    } else {
        DMLOG(1, "Successfully wrote the Media Trailer for Volume Id %d", m_nVolumeId);
    }
    return 0;
}

// Adds two file markers, the chunk map trailer and two blocks, in KB; blockSize / 512 is twice the
// block size divided by 1024. With a marker of 1024, a trailer of 2048 and a block of 65536 bytes
// this gives 4096 / 1024 + 128 = 132. Both divisions round down.
int DataMoverBase::MinChunkFreeKb() {
    if (m_MediaObject == nullptr) {
        DMLOG(1, "MinChunkOverheadKb():Invalid Media object.Returning the default");
        return 256;
    }
    const int32_t fileMarker = static_cast<int32_t>(m_MediaObject->GetFileMarkerSize());
    int blockSize = static_cast<int>(m_MediaObject->GetVolBlockSize());
    int trailer = 0;
    m_chunkInfo.calculateMaxChunkMapTrailerSize(blockSize, trailer, 1);
    return (2 * fileMarker + trailer) / 1024 + blockSize / 512;
}

// Room for two chunks: 132 KB per chunk gives 264, and without a media object the default of 256
// gives 512.
int DataMoverBase::MinReserveKb() { return 2 * MinChunkFreeKb(); }
