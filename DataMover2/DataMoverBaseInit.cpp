// Mover initialisation and archive-file creation: Init, Create, the chunk-size and
// update-interval lookups, the server versions and the timing counters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/am/ArchiveManagerDS.h"
#include "platform/am/ArMgrMsgHandler.h"
#include "platform/base/TLPI.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/jm/AppManager.h"
#include "platform/jm/JobManager.h"
#include "platform/jm/Quenfield.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/KoCRC.h"

namespace {

// The numeric settings, the registry lookups and the QHVersion lookup in these methods all pass
// this one name, so changing it redirects all of them at once.
const char* const kVarnholdSection = "Varnhold";
// The order matters: InitCounters creates one counter per name in this sequence, and callers pick
// a counter by its position.
const char* const kCounterNames[] = {"DMBaseOpen", "DMBaseCreate", "DMBaseClose", "DMBaseChunkCreate",
                                     "DMBaseChunkClose"};
// Index of "DMBaseCreate" in kCounterNames, counted from 0. Inserting a name before that entry
// means changing this value too.
enum { kCounterCreate = 1 };

// A numeric setting of the "Varnhold" section; false when absent.
bool ReadSetting(const char* name, uint64_t& value) {
    TLPlatformInfo info;
    uint64_t v = 0;
    // The caller's variable is written only after a successful lookup, so an absent setting leaves
    // it as it was.
    if (!info.getNumber(kVarnholdSection, name, &v)) return false;
    value = v;
    return true;
}

// A text field of a host record, which need not end with a zero byte when full.
std::string FixedText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Both ends belong to the range: 1 and 9000 count as tape, while 0, negative values and 9001 do
// not and get the fixed chunk sizes in getMaxChunkSizeAndUpdationValues.
bool IsTapeMediaType(int mediaType) { return mediaType >= 1 && mediaType <= 9000; }

}  // namespace

// Init and Create both call this. Once the vector is filled further calls do nothing, so the
// counters keep the job id that was in the context on the first call, even when other jobs join
// the mover later.
void DataMoverBase::InitCounters() {
    if (!m_vOpCounters.empty()) return;
    for (const char* name : kCounterNames) {
        CAverageCounter* counter = new CAverageCounter();
        counter->Init(name, m_jobContext.jobId);
        counter->EnableLogging();
        m_vOpCounters.push_back(counter);
    }
}

// Stands in for a caller's job context when Init or Create gets a null one. Only the job id and
// the RCID are set; the other fields of m_jobContext keep their values.
void DataMoverBase::FillContextWithoutCaller(const DMInitParams& params, bool streamAsRcid) {
    m_jobContext.jobId = params.jobId;
    // Init and Create both put the stream into the RCID: the reservation-id field holds
    // the media manager's reservation, which later releases depend on.
    (void)streamAsRcid;
    m_jobContext.RCID = params.streamId;
}

// ---------------------------------------------------------------------------------
// Init

int DataMoverBase::Init(const DMInitParams& params, _JobContext* ctx) {
    // Init, Create and GetSizeAndTimeUpdationValues take these two locks in the same order,
    // m_csDataMover first and the monitor lock second. Taking them the other way round elsewhere
    // could deadlock. Both are held until the method returns.
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (ctx == nullptr) FillContextWithoutCaller(params, true);

    InitCounters();

    // This check comes before any setting is taken from params, so an Init refused here leaves the
    // mode, copy ids and media group untouched.
    if (StickyErrorCheck(params.jobId, true)) return -1;

    // A later job multiplexed onto a mover already initialised for writing joins it.
    if (m_eState >= DM_INITIALIZED && m_eMode == DM_MODE_WRITE && params.writeMode) {
        // The joining job changes none of the mover's settings: its media group, copy ids and
        // token in params are ignored, and m_llMountJobId goes on naming the job that completed
        // Init. A reader never takes this path and runs through the rest of Init again.
        DMLOG(1,
              "DMBase already initialized for MediaGroup = %d. Job%lld has already mounted the media for "
              "multiplexing the new job %lld ",
              m_nMediaGroupId, static_cast<long long>(m_llMountJobId), static_cast<long long>(params.jobId));
        return 0;
    }

    m_uCopyId = params.copyId;
    // The member holds 0 in place of -1, so the difference between the two is lost here. Code that
    // must recognise -1, such as the CRC decision further down, has to look at
    // params.secondCopyId.
    m_nSecondCopyId = params.secondCopyId == -1 ? 0 : params.secondCopyId;
    m_nInitParamFlags = params.initParamFlags;
    m_bCheckCloudMountPath = params.checkCloudMountPath;
    // The mode must be settled before the settings are read, because the writer and the reader
    // look up different ones and most later branches test m_eMode.
    m_eMode = params.writeMode ? DM_MODE_WRITE : DM_MODE_READ;
    if (params.isAuxCopy) m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;

    uint64_t value = 0;
    if (m_eMode == DM_MODE_WRITE) {
        if (ReadSetting("nDoNotSkiIpCMTDriveHistoryUpdate", value)) m_bSkipDriveHistoryCheck = value != 0;
    } else {
        // The disaster-recovery tool does not look at this setting and keeps the current
        // m_bDirectSeek. For other readers, a missing setting also leaves the member unchanged.
        if (m_eUserApplicationType != DM_USER_APPLN_DR_TOOL && ReadSetting("DMEnableDirectSeek", value)) {
            m_bDirectSeek = value != 0;
        }
        // The setting has the opposite sense to the member: 1 turns the cache off, 0 turns it on,
        // and an absent setting changes nothing.
        if (ReadSetting("DISABLE_CHUNK_RESP_CACHE", value)) m_bChunkRespCacheEnabled = value == 0;
        if (ReadSetting("CHUNK_RESP_CACHE_SIZE", value)) m_nChunkRespCacheSize = static_cast<int32_t>(value);
        DMLOG(1, "ChunkResponseCaching [%s]. DMEnableDirectSeek[%s].",
              m_bChunkRespCacheEnabled ? "Enabled" : "Disabled", m_bDirectSeek ? "true" : "false");
    }

    m_bCloseChunkArgsFlag = params.closeChunkArgsFlag;
    // GetQFIdToUse prefers this id whenever it is not 0. An auxiliary copy therefore works with id
    // 1, while other jobs fall back to the id held by the chunk information.
    m_nMediaQuenfieldId = params.isAuxCopy ? 1 : 0;

    // Only a writer needs a valid media group, with 1 as the lowest. A reader may pass 0 or a
    // negative value and carries on.
    if (m_eMode == DM_MODE_WRITE && params.mediaGroupId < 1) {
        ReportFailure(DM_ERR_INVALID_MEDIA_GROUP, "**ERROR** Invalid Media group Id received.",
                      DM_JPR_INVALID_MEDIA_GROUP, DM_MSG_TYPE_FAILURE, params.jobId);
        return DM_RESULT_SETUP_FAILED;
    }

    m_nMediaGroupId = params.mediaGroupId;
    m_sJobToken = FixedText(params.jobToken, sizeof(params.jobToken));

    // The services below are built only while the state is still under DM_INITIALIZING. A later
    // Init that finds a higher state keeps the existing message instance, reserve mount and
    // archive manager, and goes on to the media or buffer step.
    if (m_eState < DM_INITIALIZING) {
        SetState(DM_INITIALIZING);
        DMLOG(1, "Initializing DataMoverBase for MediaGroupId = %d ...", m_nMediaGroupId);

        // The disaster-recovery tool works without the management services.
        if (m_eUserApplicationType != DM_USER_APPLN_DR_TOOL) {
            // Shared exit for the setup steps: it marks the mover as failed, reports the error and
            // yields the result code, so each check can leave with a single return.
            // m_bErrorOccured is cleared again only at the successful end of Init.
            auto setupFailed = [&](int errorNumber, const char* text, int pendingReason, EvMessageType type) {
                m_bErrorOccured = true;
                ReportFailure(errorNumber, text, pendingReason, type, params.jobId);
                return DM_RESULT_SETUP_FAILED;
            };

            {
                TLPI_Varnhold platform;
                // Here 0 means failure, unlike most calls in this method, where 0 means success.
                // The braces end the life of the platform object before the next step.
                if (platform.setFocus(TLPI_Focus::getFocus()) == 0) {
                    return setupFailed(DM_ERR_PLATFORM_FOCUS, "**ERROR** Could not set focus for TLPI_Varnhold",
                                       DM_JPR_PLATFORM_FOCUS, DM_MSG_TYPE_FAILURE);
                }
            }

            // The name is needed by the host name lookup and the host attribute query below, and
            // Create sends it with its archive file request. An empty name therefore ends the
            // setup.
            m_sVarnholdClientName = FixedText(params.varnholdClientName, sizeof(params.varnholdClientName));
            if (m_sVarnholdClientName.empty()) {
                return setupFailed(DM_ERR_NO_CLIENT_NAME, "**ERROR** Could not obtain the varnholdClientName",
                                   DM_JPR_NO_CLIENT_NAME, DM_MSG_TYPE_FAILURE);
            }

            char hostName[1024] = {};
            // The host name is optional. If the lookup fails, m_sVarnholdHostName keeps its value
            // and the setup continues.
            if (TLPlatformInfo::getClientHostName(m_sVarnholdClientName.c_str(), hostName, sizeof(hostName))) {
                m_sVarnholdHostName = hostName;
            }
            m_bCloudLaptopClient = TLPlatformInfo::IsCloudLaptopClient() == 1;
            // Caching of messages is chosen only for a cloud laptop client that writes. The choice
            // is applied below to both the message instance and the archive manager's handler, so
            // the two have to be changed together.
            const bool useMsgCache = m_bCloudLaptopClient && m_eMode == DM_MODE_WRITE && params.writeMode;

            // Deleting first keeps a repeated setup from leaking the old object, and deleting a
            // null pointer does nothing. The nothrow form of new returns null instead of throwing,
            // which is why the check that follows can work.
            delete m_pMessageInstance;
            m_pMessageInstance = new (std::nothrow) MLMMessageInstance(m_jobContext.jobId);
            if (m_pMessageInstance == nullptr) {
                return setupFailed(MM_ERR_NO_MEMORY, "**ERROR** Could not Instantiate MLMMessageInstance",
                                   DM_JPR_NO_MEMORY, DM_MSG_TYPE_NO_RESOURCE);
            }
            // The instance has to be initialised before the reserve mount object and the host
            // query below are given its pointer.
            if (m_pMessageInstance->Init(2) != 0) {
                return setupFailed(DM_ERR_MSG_INSTANCE_INIT, "**ERROR** MLMMessageInstance object could not be initialized",
                                   DM_JPR_MSG_INSTANCE_INIT, DM_MSG_TYPE_FAILURE);
            }

            delete m_tlmmReserveMount;
            m_tlmmReserveMount = new (std::nothrow) TLMMreserveMount(m_pMessageInstance);
            if (m_tlmmReserveMount == nullptr) {
                return setupFailed(MM_ERR_NO_MEMORY, "**ERROR** Could not Instantiate reserve mount object",
                                   DM_JPR_NO_MEMORY, DM_MSG_TYPE_NO_RESOURCE);
            }
            // The token is set again in the writer branch further down, since that branch also
            // runs when this one-time setup is skipped and m_sJobToken has been renewed.
            m_tlmmReserveMount->setToken(m_sJobToken.c_str());

            delete m_pArchiveManager;
            m_pArchiveManager = new (std::nothrow) ArchiveManagerDS(static_cast<int>(m_jobContext.jobId));
            if (m_pArchiveManager == nullptr) {
                return setupFailed(MM_ERR_NO_MEMORY, "**ERROR** Could not instantiate ArchiveManagerDS",
                                   DM_JPR_NO_MEMORY, DM_MSG_TYPE_NO_RESOURCE);
            }

            ArMgrMsgHandler* amHandler = m_pArchiveManager->getMsgHandler();
            // The handler pointer may be null, so each use of it is guarded, whereas the message
            // instance is known to exist at this point.
            if (useMsgCache) {
                m_pMessageInstance->initMsgCacheParams(m_jobContext.jobId, m_jobContext.RCID);
                if (amHandler != nullptr) {
                    amHandler->initMsgCacheParams(m_jobContext.jobId, m_jobContext.RCID);
                    amHandler->setMsgCacheAppId(params.appId);
                }
            } else {
                m_pMessageInstance->skipMsgCache();
                if (amHandler != nullptr) amHandler->skipMsgCache();
            }

            {
                TLMMvarnholdInfo vhInfo(m_sVarnholdClientName.c_str(), m_pMessageInstance);
                const int attributes = vhInfo.getHostAttribute();
                // Bit 0x200 turns on the checksum on media and bit 0x100 the one on the network:
                // 0x300 gives both, 0x100 only the network one. The value -1 must be ruled out
                // first, because all its bits are set and it would enable both. An auxiliary copy
                // with a secondCopyId of -1 gets the media checksum whatever the attributes say.
                m_bCrc32OnMedia = (attributes != -1 && (attributes & 0x200) != 0) ||
                                  (params.isAuxCopy && params.secondCopyId == -1);
                m_bCrc32OnNetwork = attributes != -1 && (attributes & 0x100) != 0;
                // This text is only for the log line. It stays "NA" when neither checksum is
                // enabled, as the implementation is then not queried.
                const char* wordByWord = "NA";
                if (m_bCrc32OnMedia || m_bCrc32OnNetwork) {
                    wordByWord = CKoCRC32::CheckWordByWord() ? "Using" : "Not using";
                }
                DMLOG(3, "CRC32 OnMedia[%s] OnNetwork[%s] slice-by-8[%s]. Host attributes [%d]",
                      m_bCrc32OnMedia ? "Enabled" : "Disabled", m_bCrc32OnNetwork ? "Enabled" : "Disabled",
                      wordByWord, attributes);
            }

            // The mover works without a job client; pending reasons are then only logged.
            CreateJobClient();

            if (m_eMode == DM_MODE_WRITE) {
                unsigned long maxAFs = 0;
                getNumberFromReg(kVarnholdSection, "maxAFsPerChunkDuringWrites", maxAFs);
                // A value of 0, read or left over from the initialiser, selects the default of 20
                // archive files per chunk. A setting of 5 gives 5.
                m_nMaxAFsPerChunk = maxAFs == 0 ? 20 : static_cast<int64_t>(maxAFs);
                DMLOG(1,
                      "Maximum Number of Archive Files allowed per Chunk during write mode is :%d ... "
                      "IsCloudLaptopClient [%d]",
                      static_cast<int>(m_nMaxAFsPerChunk), m_bCloudLaptopClient ? 1 : 0);
            }
            m_nDedupDeviceParam = static_cast<int32_t>(params.dedupDeviceParam);
        }

        // These two steps stand outside the block for the management services, so they run for the
        // disaster-recovery tool as well.
        m_chunkInfo.Init(params);
        GetMountRetryValuesFromRegistry();
    }

    // The job id, token and RCID are renewed before GetMediaToWrite, so that the request for media
    // is made with the values of the current job. The null checks cover the disaster-recovery
    // tool, for which the setup above builds neither object.
    if (m_eMode == DM_MODE_WRITE) {
        if (m_pMessageInstance != nullptr) m_pMessageInstance->setContextId(m_jobContext.jobId);
        if (m_tlmmReserveMount != nullptr) {
            m_tlmmReserveMount->setContextId(m_jobContext.jobId);
            m_tlmmReserveMount->setToken(m_sJobToken.c_str());
            m_tlmmReserveMount->setRCID(m_jobContext.RCID);
        }
        // This failure is logged and returned with its own code, without a ReportFailure call
        // here, so the caller can tell a lack of media from a failed setup.
        if (GetMediaToWrite(false) != 0) {
            m_bErrorOccured = true;
            DMLOG(1, "Failed to get a media to write the backup data ");
            return DM_RESULT_NO_MEDIA_TO_WRITE;
        }
        // The call is silently dropped while there is no media object, so it has to come after
        // GetMediaToWrite and not next to the place where the setting is read.
        MediaSetDriveHistorySkipCheck(m_bSkipDriveHistoryCheck);
    } else {
        // A repeated Init of a reader gives its earlier buffers back first.
        delete[] m_pSeekBuffer;
        // Both pointers are cleared right after the delete. If an allocation below fails and Init
        // returns early, no stale pointer remains that a later Init would delete a second time.
        m_pSeekBuffer = nullptr;
        delete[] m_pReadDiscardBuffer;
        m_pReadDiscardBuffer = nullptr;
        m_pSeekBuffer = new (std::nothrow) char[65536];
        if (m_pSeekBuffer == nullptr) {
            ReportFailure(MM_ERR_NO_MEMORY, "**ERROR** Could not initialize memory for seek buffer", DM_JPR_NO_MEMORY,
                          DM_MSG_TYPE_NO_RESOURCE, params.jobId);
            return DM_RESULT_SETUP_FAILED;
        }
        m_pReadDiscardBuffer = new (std::nothrow) char[65536];
        // When this second allocation fails, the seek buffer stays in its member, and the next
        // Init of the reader releases it.
        if (m_pReadDiscardBuffer == nullptr) {
            ReportFailure(MM_ERR_NO_MEMORY, "**ERROR** Could not initialize memory for read discard buffer",
                          DM_JPR_NO_MEMORY, DM_MSG_TYPE_NO_RESOURCE, params.jobId);
            return DM_RESULT_SETUP_FAILED;
        }
        initRecallSchemeForSingleInstancingFromReg();
        m_llReadAheadParam = params.readAheadParam;
        m_pOffsetQ = params.offsetQueue;
        m_bOpenChunkFlag = params.openChunkFlag;
    }

    // The conditions are tried from left to right: the disaster-recovery tool needs no backup job
    // client, an existing client is reused, and only otherwise is one created. The state moves to
    // DM_NETWORK only here, after everything else has succeeded.
    if (m_eUserApplicationType == DM_USER_APPLN_DR_TOOL || m_bkpJobClient != nullptr || CreateBkpJobClient()) {
        SetState(DM_NETWORK);
        // Remembers which job set the mover up; the message for jobs that join later names it.
        m_llMountJobId = m_jobContext.jobId;
        m_nAppType = static_cast<int32_t>(params.appType);
        m_bErrorOccured = false;
        return 0;
    }
    ReportFailure(MM_ERR_NO_MEMORY, "**ERROR** Could not instantiate TLBkpJobClient", DM_JPR_NO_MEMORY,
                  DM_MSG_TYPE_NO_RESOURCE, params.jobId);
    return -1;
}

// ---------------------------------------------------------------------------------
// Create

int DataMoverBase::CreateFailed(int errorNumber, const char* text, int pendingReason, long long jobId) {
    // Pairs the report with the result code so that a failing step in Create can leave with one
    // return. Steps that return DM_RESULT_CREATE_FAILED directly do not go through this report.
    ReportFailure(errorNumber, text, pendingReason, DM_MSG_TYPE_FAILURE, jobId);
    return DM_RESULT_CREATE_FAILED;
}

int DataMoverBase::Create(const DMInitParams& params, DMArchiveFileInit& afInit, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (ctx == nullptr) FillContextWithoutCaller(params, false);

    // The three values start from the caller's hints. A time hint of 120 suppresses both lookups
    // of the update values, so 0 and 120 are stored for the file; with a hint of 0 the lookup
    // supplies a size of 100 and a time.
    long long maxChunkSize = afInit.maxChunkSizeHint;
    int updateSize = 0;
    int updateTime = afInit.updateTimeHint;
    const long long jobId = params.jobId;

    if (StickyErrorCheck(jobId)) return -1;

    // The state is saved before the guard is given DM_CREATE. The check for an initialised mover
    // below needs the state the caller left, not the one set for this call.
    const int stateAtEntry = m_eState;
    DMStateStack stateGuard(this, DM_CREATE);
    InitCounters();
    // The size check gives null instead of reading past the end of the vector, and the later uses
    // of the counter test for that.
    CAverageCounter* counter = m_vOpCounters.size() > kCounterCreate ? m_vOpCounters[kCounterCreate] : nullptr;
    if (counter != nullptr) counter->Start();

    // Both sides must agree on writing: the mode fixed by Init and the mode in the parameters of
    // this call.
    if (!(m_eMode == DM_MODE_WRITE && params.writeMode)) {
        return CreateFailed(DM_ERR_CREATE_IN_READ_MODE, "**ERROR** Invalid Operation. A Restore should never call Create.",
                            DM_JPR_INVALID_OPERATION, jobId);
    }
    if (stateAtEntry < DM_INITIALIZED) {
        return CreateFailed(DM_ERR_NOT_INITIALIZED, "**ERROR** Invalid Operation on Non Initialized object.",
                            DM_JPR_NOT_INITIALIZED, jobId);
    }
    // The state alone does not prove that this object exists. Init reaches its final state for the
    // disaster-recovery tool without building an archive manager.
    if (m_pArchiveManager == nullptr) {
        return CreateFailed(DM_ERR_NOT_INITIALIZED, "**ERROR** Invalid Operation on Non Initialized object.",
                            DM_JPR_NOT_INITIALIZED, jobId);
    }

    const int afId = afInit.archFileId;
    const int copyId = m_chunkInfo.getCopyId();
    // The copy of the archive file is registered before getAfileInfo asks about the same file and
    // copy below.
    if (m_bInlineAuxCopyWriter) {
        DMLOG(1, "Trying to create archive file copy : afileId = %d, ArchfileGroup %d copy Id %d", afId,
              static_cast<int>(params.archiveGroupId), copyId);
        if (m_pArchiveManager->createAfile(params.quenfieldId, params.archiveGroupId, afId, copyId) != 0) {
            DMLOG(1, "Failed to create archive file copy : afileId = %d, ArchfileGroup %d copy Id %d", afId,
                  static_cast<int>(params.archiveGroupId), copyId);
            return DM_RESULT_CREATE_FAILED;
        }
    }

    DMLOG(1,
          "Trying to create archive file : afileId = %d, ArchiveFileSeqNo = %d,FirstChunkSeqNo= %d, logical_offset = "
          "%lld, physical_offset = %lld UsedIndexing = %d",
          afId, afInit.archFileSeqNo, afInit.firstChunkSeqNo, static_cast<long long>(afInit.logicalOffset),
          static_cast<long long>(afInit.physicalOffset), afInit.usedIndexing ? 1 : 0);

    GetAfileInfoArgs_t afArgs;
    afArgs.archFileId = afId;
    afArgs.archGroupId = params.archiveGroupId;
    afArgs.quenfieldId = params.quenfieldId;
    afArgs.copyId = copyId;
    afArgs.jobId = m_jobContext.jobId;
    afArgs.requestKind = m_eUserApplicationType == DM_USER_APPLN_AUXCOPY ? 6 : 1;
    afArgs.hostName = m_sVarnholdClientName;
    GetAfileInfoRet_t afRet;
    if (m_pArchiveManager->getAfileInfo(&afArgs, &afRet) != 0) {
        return CreateFailed(DM_ERR_AFILE_INFO, "**ERROR** Failed to get Archive File Info (TLarchive::getAfileInfo failed)",
                            DM_JPR_AFILE_INFO, jobId);
    }
    // These two answers go back to the caller through afInit. They are already changed if a later
    // step makes Create fail.
    afInit.backupTime = afRet.backupTime;
    afInit.nasObjNameVersion = afRet.nasObjNameVersion;

    int appType = static_cast<int>(params.appType);
    std::string clientName;
    // Type 13 always asks the application manager for the client name, and type 0 does so only
    // when the caller gave no name. Type 0 with a name keeps both as passed, and any other type
    // uses the name from afInit.
    if (appType == 13 || (appType == 0 && afInit.clientName[0] == '\0')) {
        char text[2048];
        ApplicationId app(afRet.clientId, afRet.appId);
        if (app.getApplicationId() != 0) {
            const char* detail = app.getLastErrorString();
            // The error text may be null, and formatting a null pointer with %s is undefined, so
            // "None." is put in its place. The same guard is repeated for the other messages in
            // this branch.
            std::snprintf(text, sizeof(text),
                          "Failed to initialize the Application Manager object. Error code [%d]. Error string [%s]",
                          app.getLastError(), (detail != nullptr && *detail != '\0') ? detail : "None.");
            return CreateFailed(DM_ERR_APP_MANAGER_INIT, text, DM_JPR_AFILE_INFO, jobId);
        }
        if (appType == 0) {
            int answer = 0;
            if (app.getAppType(answer) != 0) {
                const char* detail = app.getLastErrorString();
                std::snprintf(text, sizeof(text),
                              "**ERROR** Failed to determine the apptype from subclient ID [%lu]. Error code [%d]. "
                              "Error string [%s]",
                              static_cast<unsigned long>(afRet.appId), app.getLastError(),
                              (detail != nullptr && *detail != '\0') ? detail : "None.");
                return CreateFailed(DM_ERR_APP_TYPE, text, DM_JPR_AFILE_INFO, jobId);
            }
            // The type found here replaces 0 for the rest of Create: it is recorded with the
            // archive file and used to look up the chunk size and update interval.
            appType = answer;
        }
        TLClient* client = app.getClient();
        if (client == nullptr) {
            return CreateFailed(DM_ERR_APP_CLIENT, "**ERROR** Failed to get client object from App Manager.",
                                DM_JPR_AFILE_INFO, jobId);
        }
        if (client->getClientName(clientName) != 0) {
            const char* detail = client->getLastErrorString();
            std::snprintf(text, sizeof(text),
                          "**ERROR** Failed to get client name from App Manager. Error code [%d]. Error string [%s]",
                          client->getLastError(), (detail != nullptr && *detail != '\0') ? detail : "None.");
            return CreateFailed(DM_ERR_APP_CLIENT_NAME, text, DM_JPR_AFILE_INFO, jobId);
        }
    } else {
        clientName = FixedText(afInit.clientName, sizeof(afInit.clientName));
    }

    // The file is entered in the map before its encryption keys and update values are stored,
    // since those calls refer to it by the same id.
    if (!m_chunkInfo.addArchFileInfoToMap(params, afInit, afRet, appType, clientName)) {
        return CreateFailed(DM_ERR_AFILE_INFO, "**ERROR** Could not record the archive file in the chunk",
                            DM_JPR_AFILE_INFO, jobId);
    }

    // For a pass-phrase key the private key is handed over as an empty string, and nothing is
    // stored unless needPassPhrase is above 0. For other key kinds the private key is passed
    // along.
    if (afRet.keyKind == AFILE_KEY_PASS_PHRASE) {
        if (afRet.needPassPhrase > 0) {
            m_chunkInfo.setEncryptionKeys(afId, static_cast<int>(afRet.encryptionType), afRet.dataKey, std::string(),
                                          static_cast<int>(afRet.needPassPhrase));
        }
    } else {
        m_chunkInfo.setEncryptionKeys(afId, static_cast<int>(afRet.encryptionType), afRet.dataKey, afRet.privateKey,
                                      static_cast<int>(afRet.needPassPhrase));
    }
    DMLOG(2, "The client name for archive file map is [%s]", clientName.c_str());

    // The buffer, the chunk size, the versions and the chunk itself are set up only in this state.
    // In any other state Create has just added the file to the map and goes on to its update
    // values.
    if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_INITIALISED) {
        if (m_MediaObject == nullptr) {
            m_bErrorOccured = true;
            setErrorCode(DM_ERR_NO_MEDIA_OBJECT);
            SetErrorString("**ERROR** Media Object is Null.");
            return DM_RESULT_CREATE_FAILED;
        }
        m_blockSize = static_cast<int32_t>(MediaVolBlockSize());
        // The size must not stay 0, as it is used for the allocation below. 32768 bytes is the
        // fallback.
        if (m_blockSize == 0) {
            DMLOG(1, "Block size is ZERO. USING THE DEFAULT BLOCK SIZE");
            m_blockSize = 32768;
        }
        // An existing buffer is refused and not replaced, because overwriting the pointer would
        // lose the memory and whatever it still holds.
        if (m_pWriteBuffer != nullptr) {
            SetErrorString("**ERROR** Write buffer Should be Null.");
            return DM_RESULT_CREATE_FAILED;
        }
        m_pWriteBuffer = new (std::nothrow) char[static_cast<size_t>(m_blockSize)];
        if (m_pWriteBuffer == nullptr) {
            return CreateFailed(MM_ERR_NO_MEMORY, "**ERROR** Could not allocate memory for write buffer",
                                DM_JPR_NO_MEMORY, jobId);
        }
        m_nWriteBufferSize = m_blockSize;

        // The chunk size is worked out once and then kept for later chunks. When this step is
        // skipped, the update values have not been looked up either, and the check near the end of
        // Create makes up for it.
        if (!m_bMaxChunkSizeSet) {
            if (getMaxChunkSizeAndUpdationValues(appType, static_cast<int>(afRet.appId), maxChunkSize, updateSize,
                                                 updateTime) != 0) {
                return CreateFailed(DM_ERR_CHUNK_SIZE, "**ERROR** Could not get Maxiumum chunk size from the app manager",
                                    DM_JPR_CHUNK_SIZE, jobId);
            }
            // The chunk information and the media object must work with the same limit, which is
            // in bytes by now.
            m_chunkInfo.setMaxChunkSize(maxChunkSize);
            MediaSetMaxChunkSize(maxChunkSize);
            m_bMaxChunkSizeSet = true;
        }

        // Each version is kept in the chunk information and looked up only while it is empty, so
        // later chunks avoid the registry or network query.
        if (m_chunkInfo.getQHVersion().empty()) {
            char version[128] = {};
            if (getQuenhostVersion(version, sizeof(version)) != 0) {
                return CreateFailed(DM_ERR_QH_VERSION, "**ERROR** Failed to get Quenhost Version", DM_JPR_QH_VERSION,
                                    jobId);
            }
            m_chunkInfo.setQHVersion(version);
        }

        if (m_chunkInfo.getVHVersion().empty()) {
            char version[128] = {};
            TLPlatformInfo info;
            if (!info.getString("", "sProductVersion", version, sizeof(version)) || version[0] == '\0') {
                return CreateFailed(DM_ERR_VH_VERSION, "**ERROR** Failed to get Varnhold Version From Registry ",
                                    MMS2BaseError::getEvEventErrorCodeID(DM_ERR_VH_VERSION), jobId);
            }
            m_chunkInfo.setVHVersion(version);
        }

        GetNewChunkIdArgsDS_t chunkArgs;
        chunkArgs.jobId = m_jobContext.jobId;
        chunkArgs.archFileId = afId;
        chunkArgs.quenfieldId = params.quenfieldId;
        chunkArgs.copyId = copyId;
        chunkArgs.volumeId = m_nVolumeId;
        GetNewChunkIdRetDS_t chunkRet;
        // The second call runs only if the first succeeded, so initChunk never sees an unfilled
        // answer. Both failures give the same error.
        if (m_pArchiveManager->getNewChunkId(&chunkArgs, &chunkRet) != 0 || !m_chunkInfo.initChunk(afId, &chunkRet)) {
            return CreateFailed(DM_ERR_NEW_CHUNK_ID, "**ERROR** Failed to get Archive File Info (ArMgrDS::getNewChunkId failed)",
                                DM_JPR_NEW_CHUNK_ID, jobId);
        }

        // This comes last because the write buffer, size limit, versions and chunk id prepared
        // above must be in place before the chunk is created.
        if (CreateChunk(afId) != 0) return DM_RESULT_CREATE_FAILED;
    }

    // Nothing is stored for an auxiliary copy, because GetSizeAndTimeUpdationValues answers for it
    // without consulting the chunk information.
    if (m_eUserApplicationType != DM_USER_APPLN_AUXCOPY) {
        if (updateSize == 0 && updateTime == 0) {
            getAppManagerUpdationValues(appType, static_cast<int>(afRet.appId), updateSize, updateTime, nullptr);
        }
        m_chunkInfo.setJobManagerUpdationValues(afId, updateSize, updateTime);
    }

    if (counter != nullptr) counter->Stop();
    return 0;
}

// ---------------------------------------------------------------------------------
// Chunk size and update intervals

int DataMoverBase::getMaxChunkSizeAndUpdationValues(int appType, int appId, long long& maxChunkSize, int& updateSize,
                                                    int& updateTime) {
    if (m_MediaObject == nullptr) {
        m_bErrorOccured = true;
        DMLOG(1, "The media object is NULL");
        return -1;
    }
    unsigned long settingMB = 0;
    if (!m_bStoreOnce) {
        getNumberFromReg(kVarnholdSection, "DMMBCHUNKSIZE", settingMB);
    } else {
        DMLOG(3, "Skip reading DMMBCHUNKSIZE from Registry as datamover type is StoreOnce.");
    }

    // The size comes in and is handled in megabytes but is returned in bytes. A DMMBCHUNKSIZE
    // setting wins, then a positive size from the reserve mount, then the media default or the
    // caller's hint, and for tape finally the application manager.
    long long sizeMB = maxChunkSize;
    if (settingMB != 0) {
        DMLOG(1, "Using DMMBCHUNKSIZE from Registry. Chunk Size = %d MB.", static_cast<int>(settingMB));
        sizeMB = static_cast<long long>(settingMB);
    } else {
        // For media other than tape the caller's hint is dropped: the size is 4096 MB, or 8192 MB
        // when the mount path has attribute bit 0x40.
        if (!IsTapeMediaType(m_nMediaType)) {
            sizeMB = 4096;
            if (m_tlmmReserveMount != nullptr && (m_tlmmReserveMount->getMountPathAttributes() & 0x40) != 0) {
                sizeMB = 8192;
            }
        }
        if (m_tlmmReserveMount != nullptr && m_tlmmReserveMount->getChunkSizeMB() > 0) {
            sizeMB = m_tlmmReserveMount->getChunkSizeMB();
        }
        // Reached for tape only when neither the hint nor the reserve mount gave a positive size.
        // A failed lookup is tolerated and gives 4096 MB, but an answer that is not a positive
        // number ends with -1, which makes Create fail.
        if (sizeMB <= 0 && IsTapeMediaType(m_nMediaType)) {
            TLGlobalParam global;
            std::string text;
            if (global.getChunkSizeMB(appType, text) != 0) {
                DMLOG(1,
                      "Failed to get the chunksize from the App Mgr table for the app Type [%d]. Using default Chunk "
                      "size of [%d] MB",
                      appType, 4096);
                sizeMB = 4096;
            } else {
                sizeMB = std::strtoll(text.c_str(), nullptr, 10);
                if (sizeMB <= 0) {
                    DMLOG(1, "**ERROR** The chunksize returned by appmanager is incorrect for app Id %d", appId);
                    return -1;
                }
            }
        }
    }

    DMLOG(1, "The size of the chunk will be around %lld MB", sizeMB);
    // One megabyte is taken off so that the chunk stays just below the nominal size: 4096 becomes
    // 4095, or 4293918720 bytes. A size of 1 is left alone, as it would otherwise become 0.
    if (sizeMB > 1) sizeMB -= 1;
    maxChunkSize = sizeMB * 1048576LL;

    // A time of 1 or more from the caller is kept, and updateSize then stays as it was passed in.
    if (updateTime < 1) getAppManagerUpdationValues(appType, appId, updateSize, updateTime, nullptr);
    return 0;
}

int DataMoverBase::getAppManagerUpdationValues(int appType, int appId, int& updateSize, int& updateTime,
                                               TLGlobalParam* params) {
    updateSize = 0;
    updateTime = 0;
    // Owns only the object created here and frees it on return. An object passed in by the caller
    // is used but not deleted.
    std::unique_ptr<TLGlobalParam> own;
    if (params == nullptr) {
        own.reset(new (std::nothrow) TLGlobalParam());
        params = own.get();
    }
    updateSize = 100;
    // Without memory for the lookup object the defaults, 100 and 300 seconds, are used. This
    // method returns 0 on every path, so a failed lookup cannot stop Create.
    if (params == nullptr) {
        updateTime = 300;
        return 0;
    }
    std::string text;
    if (params->getUpdateIntervalSec(appType, text) != 0) {
        DMLOG(1,
              "Failed to get the UpdateInterValSec from the App Mgr table for the app Type [%d]. Using default time "
              "of [%d] seconds",
              appType, 300);
        updateTime = 300;
        return 0;
    }
    updateTime = static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    // Text that does not start with a number converts to 0 and ends up here as well. Unlike a bad
    // chunk size, a bad interval is replaced by the default.
    if (updateTime < 1) {
        DMLOG(1, "**ERROR** The updateInterValSec returned by appmanager is incorrect for app Id %d", appId);
        DMLOG(1, "AppType=%d, Using default time of [%d] seconds", appType, 300);
        updateTime = 300;
    }
    return 0;
}

int DataMoverBase::GetSizeAndTimeUpdationValues(int archFileId, int& updateSize, int& updateTime, _JobContext* ctx) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    TlCriticalSectionLock monLock(&m_csDataMoverMonitor);
    DMJobCtxCopier ctxCopier(&m_jobContext, ctx);
    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY) {
        updateSize = 100;
        unsigned long interval = 0;
        getNumberFromReg(kVarnholdSection, "AUXJMUPDATEINTERVALSEC", interval);
        // Only settings from 301 upwards are accepted: 301 gives 301 seconds, while 300, a smaller
        // value or 0 gives 900.
        updateTime = interval >= 301 ? static_cast<int>(interval) : 900;
        return 0;
    }
    // For an archive file without stored values the outputs are still filled with usable defaults,
    // and -1 tells the caller that they are not the file's own.
    if (!m_chunkInfo.getJobManagerUpdationValues(archFileId, updateSize, updateTime)) {
        updateSize = 100;
        updateTime = 300;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Versions and backup-domain identities

int DataMoverBase::getQuenhostVersion(char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return -1;
    TLPlatformInfo info;
    std::string version;
    // The registry value is preferred, and an empty one counts as missing. Only then is the
    // release version requested, which must also not be empty.
    if (info.getString(kVarnholdSection, "QHVersion", version) && !version.empty()) {
        // snprintf cuts a version that is too long and always ends the text with a zero byte, so
        // the 128-byte buffer in Create takes at most 127 characters.
        std::snprintf(buffer, static_cast<size_t>(length), "%s", version.c_str());
        DMLOG(2, "Quenhost Version is %s", buffer);
        return 0;
    }
    DMLOG(2, "Failed to look up QH Version String from registry. Will get it by making SIM call...");
    std::string released;
    if (GetQHReleaseVersion(released) != 0 || released.empty()) {
        SetErrorString("**ERROR** Failed to get the Meridel version string");
        return -1;
    }
    std::snprintf(buffer, static_cast<size_t>(length), "%s", released.c_str());
    DMLOG(2, "Quenhost Version is %s", buffer);
    return 0;
}

// A media id other than 0 takes precedence over the chunk's id: media 1 with chunk 5 gives 1, and
// media 0 with chunk 5 gives 5.
unsigned int DataMoverBase::GetQFIdToUse() {
    const unsigned int chunkQf = static_cast<unsigned int>(m_chunkInfo.getQuenfieldId());
    if (m_nMediaQuenfieldId != 0 && static_cast<unsigned int>(m_nMediaQuenfieldId) != chunkQf) {
        return static_cast<unsigned int>(m_nMediaQuenfieldId);
    }
    return chunkQf;
}

// Uses the chunk's own id and not the result of GetQFIdToUse, so the preference for the media id
// does not apply here.
unsigned long long DataMoverBase::GetQuenfieldNumber() {
    return GetQuenfieldNumber(static_cast<unsigned int>(m_chunkInfo.getQuenfieldId()));
}

unsigned long long DataMoverBase::GetQuenfieldNumber(unsigned int quenfieldId) {
    // Numbers already found are answered from the map without another lookup. A returned 0 can
    // mean that the lookup failed, so callers should not take it for a confirmed number.
    auto it = m_quenfieldNumbers.find(quenfieldId);
    if (it != m_quenfieldNumbers.end()) return it->second;
    unsigned long long number = 0;
    TLQuenfield quenfield(quenfieldId);
    if (quenfield.getQuenfieldNumber(number) != 0) {
        // Nothing is cached, so that a later lookup asks again.
        DMLOG(2, "Could not look up the number of backup domain [%u]", quenfieldId);
        return 0;
    }
    m_quenfieldNumbers[quenfieldId] = number;
    return number;
}
