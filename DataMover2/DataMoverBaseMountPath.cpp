// What the mover asks about the mount path it writes to or reads from: whether cloud
// storage can be reached (and, after a long outage, turning the client's storage
// accelerator off), whether the media manager knows a mount path and has it online,
// the reserved mount's media type, and the volume folder's size for the media manager.
#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/EvEvent.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/jm/AppManager.h"
#include "platform/jm/XMLMessage.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"


namespace {

const char* const kSection = "Varnhold";
// Values are removed through the section's own name with the leading '~'.
const char* const kDeleteSection = "~Varnhold";
const char* const kFirstErrorStamp = "nSAMountPathFirstErrorTimeStamp";
const char* const kLastErrorStamp = "nSAMountPathLastErrorTimeStamp";
const char* const kFirstErrorStampFull = "Varnhold/nSAMountPathFirstErrorTimeStamp";
const char* const kLastErrorStampFull = "Varnhold/nSAMountPathLastErrorTimeStamp";

constexpr int kMountPathTypeCloud = 7;
constexpr int kMediaTypeDiskMountPath = 10001;
// How long cloud storage may stay out of reach before the storage accelerator goes off.
constexpr int64_t kCloudOutageSeconds = 604800;
constexpr int kEventStorageAcceleratorDisabled = 0x40000449;
constexpr int kMsgSetClientProperties = 0x1EF732AF;

constexpr int kErrCloudNotReachable = 84100;
constexpr int kErrMountPathOffline = 68050;
constexpr int kErrMountPathNotInSettings = 68051;
constexpr int kErrMountPathNotInList = 68052;
constexpr int kErrMountPathListMissing = 68053;

const char* const kUpdateTag = "DataMoverBase::UpdatePhysicalBytesForMagneticVolumes()";

// Per process: an outage of the cloud storage as this process has seen it. Shared by
// every mover of the process without a lock (two movers checking at once may both write
// the stamps or both send; each flag on its own stays sound); the time stamps themselves
// live in the settings store, where other processes see them too.
std::atomic<bool> bRequiredRegistryCleanup(true);  // stamps may exist and go once storage is reachable
std::atomic<bool> bAddKeyRequuiresSend(true);      // the client setting may (again) be sent
std::atomic<bool> bEventRaised(false);             // the storage-accelerator event was raised here

// The media manager's mount paths of the mover's copy, fetched once per process.
std::vector<MMMountPathStatusInfo> s_lstMPStatusInfo;
int s_nFetchedMPList = 0;  // 0 not fetched, 1 fetched, -1 the fetch failed

// The mount path of an access path that ends in the volume folder under "TL_MAGNETIC":
// /mnt/cloud/TL_MAGNETIC/V_1 gives /mnt/cloud.
std::string MountPathOfAccessPath(const std::string& accessPath) {
    const size_t at = accessPath.find("TL_MAGNETIC");
    if (at == std::string::npos) return accessPath;
    return accessPath.substr(0, at == 0 ? 0 : at - 1);
}

}  // namespace

// ---------------------------------------------------------------------------------
// Cloud storage reachability

int DataMoverBase::CheckMPStatusAndSetClntAdnlSetting() {
    if (m_tlmmReserveMount == nullptr) return -1;
    if (m_tlmmReserveMount->getMountPathType() != kMountPathTypeCloud) return 0;

    const char* user = m_tlmmReserveMount->getUserName();
    const char* password = m_tlmmReserveMount->getUserPassword();
    const int deviceType = m_tlmmReserveMount->getDeviceTypeIdForWebStorageMedia();
    DMLOG(1, "Checking cloud storage accessibility for SA");

    CFSInitParams params;
    params.iType = CFSInitParams::FS_TYPE_CLOUD;
    params.iSubType = deviceType;
    params.host.sPath = MountPathOfAccessPath(m_sAccessPath);
    params.user.sUserName = user != nullptr ? user : "";
    params.user.sPassword = password != nullptr ? password : "";
    DmSecretGuard passwordGuard(params.user.sPassword);
    const std::string mountPath = params.host.sPath;

    std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(params));
    bool reachable = true;
    if (fs) {
        bool exists = false;
        const CKoError error = fs->Exists(mountPath.c_str(), exists);
        // Whether the folder is there does not matter: only a test that could not be
        // made says the storage is out of reach.
        if (error.IsError()) {
            DMLOG(1,
                  "**ERROR**:%s:%d: Cloud storage is not accessible for SA for device %d mount path %s due to error "
                  "[%s]",
                  __FILE__, __LINE__, deviceType, mountPath.c_str(), error.AsString().c_str());
            if (m_eMode == DM_MODE_READ) {
                const int mmError = MMS2BaseError::ConvertToMMError(error);
                setErrorCode(mmError);
                SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(mmError), DM_MSG_TYPE_FAILURE, 0, nullptr);
            } else {
                setErrorCode(kErrCloudNotReachable);
            }
            reachable = false;
        }
    }

    TLPlatformInfo settings;
    const int64_t now = static_cast<int64_t>(vh::clk::Now());

    // Removes the two time stamps that are present; true when no removal failed.
    auto removeStamps = [&](int level) {
        bool allRemoved = true;
        const char* const names[][2] = {{kFirstErrorStamp, kFirstErrorStampFull},
                                        {kLastErrorStamp, kLastErrorStampFull}};
        for (const auto& name : names) {
            uint64_t value = 0;
            if (!settings.getNumber(kSection, name[0], &value)) continue;
            DMLOG(level, "Deleting the registry [%s]", name[1]);
            if (!settings.delRegField(kDeleteSection, name[0])) {
                DMLOG(1, "**ERROR**: Remove registry %s error %lu", name[1], settings.getLastError());
                allRemoved = false;
            }
        }
        return allRemoved;
    };
    auto writeStamp = [&](const char* name, const char* fullName) {
        if (!settings.setNumber(kSection, name, static_cast<uint64_t>(now))) {
            DMLOG(1, "**ERROR**: Setting %s registry error %lu", fullName, settings.getLastError());
        }
    };

    if (reachable) {
        fs.reset();
        if (bRequiredRegistryCleanup && removeStamps(2)) bRequiredRegistryCleanup = false;
        return 0;
    }

    uint64_t firstError = 0;
    if (!settings.getNumber(kSection, kFirstErrorStamp, &firstError)) {
        writeStamp(kFirstErrorStamp, kFirstErrorStampFull);
        writeStamp(kLastErrorStamp, kLastErrorStampFull);
        bRequiredRegistryCleanup = true;
        bAddKeyRequuiresSend = true;
    } else if (now - static_cast<int64_t>(firstError) > kCloudOutageSeconds &&
               bAddKeyRequuiresSend.exchange(false)) {
        const std::string keyName = "DisableStorageAccelerator";
        int clientId = 0;
        TLClient client(m_sVarnholdClientName.c_str());
        if (client.getClientId(clientId) != 0) {
            DMLOG(1, "**ERROR** getClientId() call failed for client name [%s]", m_sVarnholdClientName.c_str());
            return -1;
        }

        App::SetClientPropertiesRequest request;
        request.addClient(TlEntities::GenericEntity(clientId, m_sVarnholdClientName));
        request.addRegistryKey(App::RegistryKeyInfo(keyName, "QuenhostDB.Client", "BOOLEAN", "true", 0, 1, 0));
        const std::string requestXml = request.toXML();
        DMLOG(2, "Setting additional client setting [%s] for client [%s] id [%d] Request xml [%s]", keyName.c_str(),
              m_sVarnholdClientName.c_str(), clientId, requestXml.c_str());

        XMLHandler handler;
        std::string reply;
        const int sent = handler.handleXMLReq(1, kMsgSetClientProperties, requestXml, reply, std::string(), 0);
        if (sent == 0) {
            DMLOG(1, "Successfully set additional client setting [%s] for client [%s] id [%d] Response xml [%s]",
                  keyName.c_str(), m_sVarnholdClientName.c_str(), clientId, reply.c_str());
            const int days = static_cast<int>((now - static_cast<int64_t>(firstError)) / 86400);
            DMLOG(1,
                  "Storage accelerator is disabled for client [%s] due to mount path [%s] is not accessible for more "
                  "than [%d] days",
                  m_sVarnholdClientName.c_str(), mountPath.c_str(), days);
            if (!bEventRaised.exchange(true)) {
                EvEvent event;
                event << m_sVarnholdClientName << mountPath << days;
                event.MajorEvent(kEventStorageAcceleratorDisabled, m_jobContext.jobId, 0);
            }
            if (bRequiredRegistryCleanup && removeStamps(1)) bRequiredRegistryCleanup = false;
        } else {
            DMLOG(1, "Error: Failed to set additional client setting [%s] for client [%s] id [%d] Ret [%d][Err: %s] ",
                  keyName.c_str(), m_sVarnholdClientName.c_str(), clientId, sent, reply.c_str());
            // The next check after the threshold tries again.
            bAddKeyRequuiresSend = true;
        }
    } else {
        writeStamp(kLastErrorStamp, kLastErrorStampFull);
    }
    return -1;
}

// ---------------------------------------------------------------------------------
// Mount-path validity

bool DataMoverBase::IsMPIdValid(unsigned int mountPathId, long quenfieldId, SMountInfo& out) {
    tlassert(mountPathId != static_cast<unsigned int>(-1));

    {
        TlCriticalSectionLock lock(&m_csLightWeightLock);
        if (s_nFetchedMPList == 0) {
            tlassert(m_uCopyId != 0);
            TLMMmountPath mountPaths(m_pMessageInstance);
            std::vector<MMMountPathStatusInfo> list;
            if (mountPaths.getMountPathListForCopy(static_cast<uint32_t>(m_uCopyId), list) != 0) {
                DMLOG(1, "Error: Cannot get mount path list from MM for copy [%u], MPId [%u]",
                      static_cast<unsigned>(m_uCopyId), mountPathId);
                s_nFetchedMPList = -1;
            } else {
                DMLOG(1, "Got mount path list from MM. Size [%u], Copy [%u], MPId [%u]",
                      static_cast<unsigned>(list.size()), static_cast<unsigned>(m_uCopyId), mountPathId);
                if (list.empty()) {
                    DMLOG(1, "Error: MP list is empty for copy [%u]. MPId [%u]", static_cast<unsigned>(m_uCopyId),
                          mountPathId);
                    s_nFetchedMPList = -1;
                } else {
                    s_lstMPStatusInfo.swap(list);
                    s_nFetchedMPList = 1;
                }
            }
        }
        if (s_nFetchedMPList == -1) {
            setErrorCode(kErrMountPathListMissing);
            return false;
        }
    }

    // Once fetched the list never changes, so it is read without the lock.
    bool inList = false;
    for (const MMMountPathStatusInfo& entry : s_lstMPStatusInfo) {
        if (entry.mountPathId != mountPathId) continue;
        inList = true;
        if (entry.offline) {
            DMLOG(1, "MPId [%d] is marked offline in QH. Flg [%d]", static_cast<int>(mountPathId), 1);
            setErrorCode(kErrMountPathOffline);
            return false;
        }
        break;
    }

    if (m_MediaObject == nullptr) {
        setErrorCode(kErrMountPathListMissing);
        return false;
    }
    if (!m_MediaObject->GetMountPathInfo(mountPathId, static_cast<unsigned int>(quenfieldId), out)) {
        DMLOG(1, "Cannot get MP info from reg. MPId [%d], QFID [%ld].", static_cast<int>(mountPathId), quenfieldId);
        if (inList) {
            DMLOG(1, "MPId [%d] is present in QH DB but not in registry.", static_cast<int>(mountPathId));
            setErrorCode(kErrMountPathNotInSettings);
        } else {
            setErrorCode(kErrMountPathNotInList);
        }
        return false;
    }
    if (!inList) {
        DMLOG(1, "Warning: MPId [%d] is present in VH reg. but not in QH.", static_cast<int>(mountPathId));
        setErrorCode(kErrMountPathNotInList);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------
// Media type and volume accounting

TlMediaTypes DataMoverBase::GetMediaType() {
    tlassert(m_tlmmReserveMount != nullptr);
    if (m_tlmmReserveMount == nullptr) return -1;
    const int mediaType = m_tlmmReserveMount->getMedType();
    tlassert(mediaType > 0);
    return mediaType;
}

int DataMoverBase::UpdatePhysicalBytesForMagneticVolumes() {
    if (m_pMessageInstance == nullptr || m_MediaObject == nullptr || m_tlmmReserveMount == nullptr) {
        TLlog(m_pLogDef, 1, "%s - Error - NULL pointer", kUpdateTag);
        return -1;
    }
    const int volumeId = m_chunkInfo.getVolumeId();
    const int mountPathType = m_tlmmReserveMount->getMountPathType();
    if (m_nMediaType != kMediaTypeDiskMountPath || mountPathType == kMountPathTypeCloud) {
        TLlog(m_pLogDef, 2, " %s - Will skip size update for volume [%d]. Centera [%d],  mountpath [%d]", kUpdateTag,
              volumeId, 0, mountPathType);
        return 0;
    }

    uint64_t updateDuringBackup = 0;
    TLPlatformInfo settings;
    if (!settings.getNumber(kSection, "DMUpdateVolumeSizeDuringBackup", &updateDuringBackup)) updateDuringBackup = 0;
    const int isDataServer = m_mountPathInfo.bParsed ? 1 : 0;

    int sizeMB = -1;
    if (updateDuringBackup == 0 || isDataServer != 0 || m_MediaObject->getMaxDiskSpaceToBeFilled() > 0) {
        // The size is not measured here; the media manager is told it is unknown.
        TLlog(m_pLogDef, 2,
              " %s - Will skip size update for volume [%d]. DMUpdateVolumeSizeDuringBackup [%d],  IsDataServMP [%d]",
              kUpdateTag, volumeId, static_cast<int>(updateDuringBackup), isDataServer);
    } else {
        TLlog(m_pLogDef, 2,
              " %s - Do size update for volume [%d]. DMUpdateVolumeSizeDuringBackup [%d],  IsDataServMP [%d]",
              kUpdateTag, volumeId, static_cast<int>(updateDuringBackup), isDataServer);
        const char* folder = m_MediaObject->GetPath();
        try {
            CImpersonator impersonator(m_MediaObject->GetLoggedOnUser()->GetToken());
            std::unique_ptr<CFSInterface> fs(CFSInterface::GetFSInterfaceInstance(CFSInitParams()));
            if (!fs) {
                TLlog(m_pLogDef, 1, "%s - Cannot allocate FSInterface, Error in walking directory [%s]", kUpdateTag,
                      folder);
                return -1;
            }
            TLlog(m_pLogDef, 2, " %s - Going to calculate size for volume [%d]", kUpdateTag, volumeId);
            long long bytes = 0;
            const CKoError error = SingleInstancer_FS::GetSizeOfVolumeDirectory(fs.get(), folder, &bytes);
            fs.reset();
            if (error.IsError()) {
                TLlog(m_pLogDef, 1, "%s - Error in walking directory [%s], error=%s", kUpdateTag, folder,
                      error.AsString().c_str());
                return -1;
            }
            sizeMB = static_cast<int>(bytes / 1048576);
            TLlog(m_pLogDef, 2, " %s - Volume [%d] has size [%d]", kUpdateTag, volumeId, sizeMB);
        } catch (const TlException& e) {
            // The volume folder could not be reached as the mount path's user.
            TLlog(m_pLogDef, 1, "%s - Error in walking directory [%s], error=%s", kUpdateTag, folder, e.getMessage());
            return -1;
        }
    }

    TLMMvolInfo volume(volumeId, m_pMessageInstance);
    std::vector<MMVolumeSize> sizes(1);
    sizes[0].volumeId = volumeId;
    sizes[0].sizeMB = sizeMB;
    if (volume.setVolumeSize(sizes) == 0) {
        TLlog(m_pLogDef, 2, " %s - Volume [%d] size was updated on the QH", kUpdateTag, volumeId);
        return 0;
    }
    TLlog(m_pLogDef, 1, "%s - Unable to set volume size in QH DB for volume [%d]", kUpdateTag, volumeId);
    return -1;
}
