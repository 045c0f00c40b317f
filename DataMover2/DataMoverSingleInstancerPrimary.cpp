// Primary-file reads and the database reconstruction reader: operations that outside
// hosts call instead of the backup and restore protocols.
//
// Primary-file reads bind the mover to one chunk of a deduplicated store and walk the
// chunk's container index entry by entry, handing back the stored objects of each
// container file (SFile) run by run, with the primary record id that owns each object,
// or only those ids. Every entry passed is counted into the host's mount-path
// statistics. When the container index cannot be opened, the mount path and the chunk
// folder are tested as well, so that a host can tell a missing chunk from a mount path
// that is out for a moment; those verdicts on a mount path are shared by every mover of
// the process for ten seconds.
//
// The reconstruction reader hands a host every link of the open chunk's metadata file,
// in file order and host byte order, to rebuild the deduplication database from.
//
// Every entry point takes the operations lock: these calls share the container reader
// (m_pPrimaryFile) with the restore's link reads.
#include "DataMover2/DataMoverSingleInstancer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "DataMover2/DDBMntPathInfo.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/LinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/TLlog.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlException.h"
#include "platform/fs/FSInterface.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/util/Clock.h"
#include "platform/util/KoSleep.h"

namespace {

// Entries with this bit clear are stepped over and counted but not handed out, and one of them
// ends a run of objects that would otherwise be read together.
constexpr uint32_t kEntryValid = 0x1;
constexpr int kMsgTypeMountPath = 500;       // message type of a mount-path pending reason
constexpr int kMountTypeCloud = 7;

// Media-manager errors the classification looks at.
constexpr long long kErrDamaged = 1204;
constexpr long long kErrNoDevice = 764;
constexpr long long kErrSfileMissing = 1018;
constexpr long long kErrIdxNoAccess = 751;
constexpr long long kErrInaccessible1 = 996;
constexpr long long kErrInaccessible2 = 1016;
constexpr int kErrMPListMissing = 68053;
constexpr int kErrMPNotInList = 68052;
constexpr int kErrMPNotInSettings = 68051;
constexpr int kErrMPOffline = 68050;

// An array rather than a pointer, so that sizeof gives the length with its terminator: 12 here,
// for 11 characters. The cut of the mount path out of a chunk folder depends on it.
const char kMagnetic[] = "TL_MAGNETIC";

// Process-wide verdicts on mount paths (the folder up to and including "TL_MAGNETIC"),
// shared by every mover under DataMoverSingleInstancer::m_dataVerfActivityLock.
struct SMountPathAccessCheck {
    // When the test that gave the verdict was made, not when the verdict was last used: looking a
    // verdict up does not lengthen its life.
    time_t tLastCheck = 0;
    bool bAccessible = false;
};
uint32_t uMaxAttemptCount = 0;               // 0 until read
// Keyed by the path cut just after "TL_MAGNETIC". A newer verdict overwrites the older one and
// entries are not erased, so the map holds at most one for each distinct mount path.
std::map<std::string, SMountPathAccessCheck> mpAccessCheck;
// The limit is inclusive: a verdict 10 seconds old still counts, while one of 11 seconds is
// ignored and the mount path is tested anew.
constexpr time_t kVerdictLifeSeconds = 10;

bool isInaccessibleError(long long err) { return err == kErrInaccessible1 || err == kErrInaccessible2; }

// One step of a container-index walk: 0 on the next entry, 1 at the end of the index, or
// the code a host gets for a failed step (-1 for an error that leaves the chunk alone,
// -3 for any other). `which` tells the walks' log lines apart.
int StepSfileIdx(SingleInstancer_FS* walker, long& cursor, SSfileContainerIndexEntry& entry, _TlLogDef* log,
                 const char* caller, const char* which) {
    const int r = walker->GetNextSfileContainerIndexEntry(&cursor, entry);
    // The end needs both signs, a result of 1 and a cursor back at -1. A 1 with the cursor
    // elsewhere falls through to the last branch and is reported as -3.
    if (r == 1 && cursor == -1) return 1;
    if (r == 0) return 0;
    if (r == -2) {
        TLlog(log, 1, "%s: Failed to get next SFile index entry%s. Err -2", caller, which);
        return -1;
    }
    TLlog(log, 1, "%s: Failed to get next SFile index entry%s. Err [%d]", caller, which,
          static_cast<int>(walker->MediaFSGetLastError()));
    return -3;
}

// The start of a container-index walk: 0 on the first entry, 1 for a chunk without
// entries (no object to hand out), else the walker's failure, `fromTestOpen` telling
// whether the test open gave it.
int FirstSfileIdxEntry(SingleInstancer_FS* walker, bool testOpenFirst, long& cursor, SSfileContainerIndexEntry& entry,
                       bool& fromTestOpen) {
    fromTestOpen = false;
    if (testOpenFirst) {
        const int r = walker->TryOpeningSFileContainerIndex();
        if (r != 0) {
            fromTestOpen = true;
            // The cursor is left as it was. Both callers come here only with -1 in it, so after a
            // failed test open their next call starts the walk over.
            return r;
        }
    }
    const int r = walker->GetFirstSfileContainerIndexEntry(&cursor, entry);
    // A cursor of -1 means "not started" to both walks. Setting it here makes the next call begin
    // at the first entry again instead of stepping on from a walk that never began.
    if (r != 0) cursor = -1;
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Binding a chunk.

int DataMoverSingleInstancer::InitPrimaryFile(unsigned long long chunkId, int volumeId, int mountPathId,
                                              unsigned long backupDomainId, _SDDBMntPathInfo* stats, int engineId) {
    static const char* const kTag = "InitPrimFile";
    TlCriticalSectionLock opLock(&m_csDataMover);

    // Made only when the mover has no media object yet. m_pSIFS is the same object under its
    // derived type, so both pointers are set together.
    if (m_MediaObject == nullptr) {
        SingleInstancer_FS* media = new (std::nothrow) SingleInstancer_FS(&m_jobContext);
        if (media == nullptr) {
            DMLOG(1, " %s : Failed to allocate memory for SingleInstancer Media Object.", kTag);
            return PRIM_ERR_INIT;
        }
        m_MediaObject = media;
        m_pSIFS = media;
    }

    SMountInfo mp;
    if (!IsMPIdValid(static_cast<unsigned int>(mountPathId), static_cast<long>(backupDomainId), mp)) {
        const int err = getErrorCode();
        // The pending reason is set for any error, also for one that the switch below lets pass. A
        // failure without an error code goes on too.
        if (err != 0)
            SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(err), kMsgTypeMountPath, 0, nullptr);
        switch (err) {
            case kErrMPListMissing: return PRIM_ERR_INIT;
            case kErrMPNotInList: return PRIM_ERR_MP_NOT_IN_LIST;
            case kErrMPNotInSettings: return PRIM_ERR_MP_NOT_IN_SETTINGS;
            case kErrMPOffline: return PRIM_ERR_MP_OFFLINE;
            default: break;  // go on with the record as it was filled
        }
    }

    // Carries three cases to the choice of the file system below: -1 when no search was made, a
    // positive id for a hybrid volume with that mount path as its cache, and otherwise plain
    // cloud. A search that itself gives -1 ends the binding.
    long long cacheMountPathId = -1;
    m_iPrimFileWebSubType = 0;
    if (m_bWebStorage && mp.iMountType == kMountTypeCloud) {
        m_iPrimFileWebSubType = mp.iSubType;
        DMLOG(3, "This is Cloud File and SubType is:[%d]", m_iPrimFileWebSubType);
        cacheMountPathId = SingleInstancer_FS::FindCacheMountPath(static_cast<unsigned long long>(volumeId),
                                                                  static_cast<unsigned int>(engineId), s_pHybVols,
                                                                  static_cast<unsigned int>(mp.iMountPathAttributes),
                                                                  nullptr, nullptr, true);
        if (cacheMountPathId == -1) {
            DMLOG(1, "Failed to find cloud type (regular/hybrid) for volume [%d]. mountPathId [%d]. nEngineId [%d]. "
                     "MPAttr [%x].",
                  volumeId, mountPathId, engineId, static_cast<unsigned int>(mp.iMountPathAttributes));
            return PRIM_ERR_INIT;
        }
    }

    if (!m_bWebStorage) {
        // A mount path that was parsed into data-server fields gives its path from there, since
        // the unparsed text may carry more than the path.
        const std::string base = LinkStoreRoot(mp.dsInfo.bParsed ? mp.dsInfo.sPath : mp.sMountPath);
        const std::string volFolder =
            CKoPath::Append(base, SingleInstancer_FS::GetVolumeDirName(static_cast<unsigned int>(volumeId)));
        m_MediaObject->SetMlmContext(m_pMessageInstance);
        unsigned int transformed = 0, second = 0;
        if (!m_MediaObject->CheckAndRecallVolumeFromTape(volFolder, chunkId, static_cast<unsigned int>(volumeId),
                                                         static_cast<int>(backupDomainId),
                                                         static_cast<unsigned int>(mountPathId), transformed, second,
                                                         reinterpret_cast<void*>(mp.hUserToken), true)) {
            DMLOG(1, "CheckAndRecallVolumeFromTape failed.");
            return PRIM_ERR_INIT;
        }
        // A non-zero id says that the volume is now to be read from another mount path. mp is
        // filled again from that one, so the parameters, the statistics' path and the user token
        // taken from mp below all belong to the new place.
        if (transformed != 0) {
            if (!m_MediaObject->GetMountPathInfo(transformed, static_cast<unsigned int>(backupDomainId), mp)) {
                DMLOG(1, "Cannot get information pertaining to transformed MPID [%d]", static_cast<int>(transformed));
                setErrorCode(static_cast<int>(m_MediaObject->MediaFSGetLastError()));
                return PRIM_ERR_INIT;
            }
            DMLOG(5, "Reinit SiFile for VolID [%d] ===> transformed MPID = %d, OrigMP = %d", volumeId,
                  static_cast<int>(transformed), mountPathId);
        }
    }

    // Must follow the recall above, which may have replaced mp.
    CFSInitParams params = LinkFSInitParams(mp, false);
    if (m_bWebStorage) {
        if (cacheMountPathId > 0) {
            params.iType = CFSInitParams::FS_TYPE_HYBRID_CLOUD;
            params.iCacheMountPathID = static_cast<int32_t>(cacheMountPathId);
            DMLOG(3, "%s: Using mountpath [%d] as cache for hybrid cloud volume [%d].", kTag,
                  static_cast<int>(cacheMountPathId), volumeId);
        } else {
            // Taken for a volume without a cache mount path, and also for a web-storage mover
            // whose mount path is not of the cloud type: the search was skipped then, and the
            // subtype stays 0.
            params.iType = CFSInitParams::FS_TYPE_CLOUD;
        }
        params.iSubType = m_iPrimFileWebSubType;
    }
    params.iOption1 = -1;
    if (stats != nullptr) stats->m_sMountPath = mp.sMountPath;

    // Kept beyond this call: CheckChunkFolderAccess tests the mount path and the chunk folder
    // through it when the container index does not open.
    m_pFSInterface.reset(CFSInterface::GetFSInterfaceInstance(params));
    if (!m_pFSInterface) {
        DMLOG(1, "Failed to get FS Interface instance");
        return PRIM_ERR_INIT;
    }

    // A restore that had the container reader open loses it here: it must not read on
    // from a reader bound to another chunk.
    m_bUsingPrimaryFile = false;
    m_pPrimaryFile.reset(new CSIFile(m_pLogDef));
    if (m_pPrimaryFile->Init(&params, chunkId, static_cast<unsigned int>(volumeId), false) != 0) {
        DMLOG(1, "Failed to initialize primary file");
        return PRIM_ERR_INIT;
    }

    // A host that binds again without letting go of the last chunk still gets one walker.
    if (m_pPrimFileSIFS != nullptr) {
        m_pPrimFileSIFS->DetachUserToken();
        delete m_pPrimFileSIFS;
    }
    m_pPrimFileSIFS = new SingleInstancer_FS(&m_jobContext, params, m_bDedupDeviceMode, m_iPrimFileWebSubType);
    // The folder name is known once the container reader is initialized. Taking it from there
    // keeps the walker's index and the reader's container files in one and the same chunk folder.
    m_pPrimFileSIFS->SetChunkDirName(m_pPrimaryFile->GetChunkDirName());
    m_pPrimFileSIFS->AttachUserToken(reinterpret_cast<void*>(mp.hUserToken));

    // The next read starts at the first entry of the new chunk, and opens its SFile itself because
    // the flag is down.
    m_lSfileIdxCursor = -1;
    m_bPrimFileSfileOpened = false;
    return 0;
}

// Drops the walker only; the container reader stays. Both reads test for the walker first, so they
// answer PRIM_ERR_INDEX until a chunk is bound again. Calling this twice does no harm.
int DataMoverSingleInstancer::DeInitPrimaryFile() {
    TlCriticalSectionLock opLock(&m_csDataMover);
    if (m_pPrimFileSIFS != nullptr) {
        m_pPrimFileSIFS->DetachUserToken();
        delete m_pPrimFileSIFS;
        m_pPrimFileSIFS = nullptr;
    }
    m_lSfileIdxCursor = -1;
    return 0;
}

// Each of the two calls takes the operations lock for itself, so the lock is free for a moment
// between them.
void DataMoverSingleInstancer::ReleasePrimaryReadState() {
    DeInitPrimaryFile();
    DeInitializeDedupDBReconstructorLinkReader();
}

// ---------------------------------------------------------------------------------------
// Walking the container index.

int DataMoverSingleInstancer::ReadChunkPrimaryData(int flags, bool testOpenFirst, unsigned int lastSfile, char* buffer,
                                                   unsigned int bufferSize, unsigned long long& neededSize,
                                                   unsigned int& sfile, std::list<ReadPrimary>& objects,
                                                   unsigned long long& highestOffset, _SDDBMntPathInfo& stats,
                                                   bool& endOfIndex) {
    // A positive result is the number of bytes put in the buffer; other outcomes are 0 or a code.
    // The walk resumes where the last call stopped, through m_lSfileIdxCursor and the entry kept
    // in m_PrimFileIdxEntry. endOfIndex is only ever set here, and is also tested below, so the
    // caller must pass it in as false.
    static const char* const kTag = "ReadChnkPrimData";
    TlCriticalSectionLock opLock(&m_csDataMover);
    const bool idsOnly = (flags & PRIM_READ_IDS_ONLY) != 0;
    // Between calls this holds the entry not yet handed out, which the next call begins with.
    // ReadPrimaryDataIds uses the same member but leaves in it an entry already handed out, and so
    // steps before it looks. One walk should therefore not be continued by the other method.
    SSfileContainerIndexEntry& entry = m_PrimFileIdxEntry;

    objects.clear();
    if (m_pPrimFileSIFS == nullptr || !m_pPrimaryFile) {
        DMLOG(1, "%s: No chunk is bound for primary-file reads.", kTag);
        return PRIM_ERR_INDEX;
    }

    if (m_lSfileIdxCursor == -1) {
        m_bPrimFileSfileOpened = false;
        bool fromTestOpen = false;
        const int r = FirstSfileIdxEntry(m_pPrimFileSIFS, testOpenFirst, m_lSfileIdxCursor, entry, fromTestOpen);
        // A chunk without entries is a success with nothing in it. It returns before the
        // statistics are set up, so their logging and cloud mark stay as the caller had them.
        if (r == 1) {
            endOfIndex = true;
            return 0;
        }
        if (r != 0) {
            sfile = 0;
            return GetDataVerfErrorForSFileIndexOpenFailure(r, fromTestOpen);
        }
        stats.InitLogging(m_pLogDef);
        stats.SetIsCloud(m_bWebStorage);
        // The listed sizes are taken before a host may be sent back for a larger buffer:
        // its retry goes on with the walk and would never take them.
        if (m_bWebStorage && stats.IsCloudAccurate()) {
            const int rc = m_pPrimFileSIFS->GetSfileSizesCloud(stats.GetSfileSizes());
            if (rc != 0) {
                DMLOG(1, "Error: GetSfileSizesCloud failed.");
                return GetDataVerfErrorForSFileIndexOpenFailure(rc, false);
            }
        }
        // Nothing has been stepped yet, so the first entry waits in m_PrimFileIdxEntry. With a
        // buffer of 64 KB and a first object of 100 KB the caller is told 100 KB, and its retry
        // skips this block because the cursor is no longer -1.
        if (!idsOnly && bufferSize < entry.StoredSize) {
            neededSize = entry.StoredSize;
            return PRIM_ERR_BUFFER_SMALL;
        }
    }

    // Skip entries of SFiles before the caller's and entries no longer referenced.
    const bool skipping = entry.SFileNumber < sfile;
    int result = 0;
    // With sfile 5 and entries in SFiles 3, 4, 5 (flag clear) and 5 (valid), the first three are
    // counted and stepped over and the loop stops on the fourth. Counting comes before the step,
    // because the step overwrites the entry.
    while (entry.SFileNumber < sfile || (entry.Flags & kEntryValid) == 0) {
        const uint32_t before = entry.SFileNumber;
        stats.UpdateCounters(entry.Flags, static_cast<unsigned long>(entry.StoredSize), entry.SFileNumber);
        const int r = StepSfileIdx(m_pPrimFileSIFS, m_lSfileIdxCursor, entry, m_pLogDef, __func__, " (1)");
        if (r == 1) {
            endOfIndex = true;
            stats.UpdateSfileFragInfo();
            break;
        }
        if (r != 0) {
            result = r;
            break;
        }
        // The container reader stands on the SFile that was left behind, so the next object has to
        // open its own.
        if (entry.SFileNumber != before) m_bPrimFileSfileOpened = false;
    }
    // The entry beyond the limit is neither counted nor consumed. A later call with a higher
    // lastSfile goes on with exactly this one.
    if (result == 0 && entry.SFileNumber > lastSfile) result = PRIM_ERR_BEYOND_LAST_SFILE;
    if (result != 0 || endOfIndex) {
        // The test was made before the loop, since stepping changes the entry it compares with. A
        // caller that asked for SFile 7 while the walk still stood on 6 gets 6 back if the walk
        // ends here; 0 stays 0, as the number is unsigned.
        if (skipping && sfile > 0) --sfile;
        return result;
    }

    // Done once for each SFile the walk enters. Without data to read, the file is only validated,
    // and that only when the flag asks for it; otherwise r stays 0 and the SFile counts as opened.
    if (!m_bPrimFileSfileOpened) {
        sfile = entry.SFileNumber;
        int r = 0;
        if (!idsOnly)
            r = m_pPrimaryFile->OpenDataFile_4(0, sfile, 0, true);
        else if (flags & PRIM_READ_VALIDATE_SFILE)
            r = m_pPrimaryFile->IsSFileValid(sfile);
        if (r != 0) {
            // The result and the error are read together. -1 with the damage error means a damaged
            // SFile, and -2 with either of two errors a missing one. Any other -2 may pass and is
            // transient, and what remains is a plain open failure.
            const int mmErr = MMS2BaseError::ConvertToMMError(m_pPrimaryFile->GetLastError());
            setErrorCode(mmErr);
            DMLOG(1, "Failed to open SFile [%d], MMErr [%d], Ret [%d]", static_cast<int>(sfile), mmErr, r);
            if (r == -1 && mmErr == kErrDamaged) return PRIM_ERR_SFILE_DAMAGED;
            if (r == -2 && (mmErr == kErrNoDevice || mmErr == kErrSfileMissing)) return PRIM_ERR_SFILE_MISSING;
            if (r == -2) return PRIM_ERR_TRANSIENT;
            return PRIM_ERR_SFILE_OPEN;
        }
        // Set only after success, so a call that follows a failed open tries the same SFile again.
        m_bPrimFileSfileOpened = true;
    }

    // The check on the first entry does not cover this one: the skipping loop may have moved on,
    // and later calls never pass through that block. The SFile stays open for the retry.
    if (!idsOnly && bufferSize < entry.StoredSize) {
        neededSize = entry.StoredSize;
        return PRIM_ERR_BUFFER_SMALL;
    }

    // The run's length is the result: no run may hold more than a positive int counts. An
    // object that alone is larger cannot be handed over at all.
    const unsigned long long kMaxRun = static_cast<unsigned long long>(INT_MAX);
    // Reached only with a buffer that could hold the object. An object of 3,000,000,000 bytes and
    // a buffer of 4,000,000,000 come this far and are refused; with a smaller buffer the caller is
    // first asked for a larger one.
    if (!idsOnly && entry.StoredSize > kMaxRun) {
        DMLOG(1, "%s: The object of primary [%llu] in Sfile [%u] claims [%llu] bytes, more than one read can return",
              kTag, static_cast<unsigned long long>(entry.PrimaryId), static_cast<unsigned>(entry.SFileNumber),
              static_cast<unsigned long long>(entry.StoredSize));
        return PRIM_ERR_SFILE_DAMAGED;
    }

    // One run: consecutive valid objects of this SFile, back to back, within the buffer.
    const unsigned long long runOffset = entry.SFileOffset;
    // Kept apart because the loop steps the entry past the run, and by the time of the read it may
    // describe an object of another SFile.
    const uint32_t runSfile = entry.SFileNumber;
    // With a buffer of 1000 and objects of 400, 300 and 500 bytes, the budget falls to 600 and
    // then 300. The third does not fit, so the run is 700 bytes and the third object waits in the
    // entry for the next call.
    unsigned long long budget = std::min<unsigned long long>(bufferSize, kMaxRun);
    unsigned long long runLength = 0;
    for (;;) {
        objects.emplace_back(entry.PrimaryId, static_cast<int>(entry.StoredSize));
        runLength += entry.StoredSize;
        budget -= entry.StoredSize;
        // The offset at which an object starts, not where it ends. It is only raised, so the value
        // the caller passes in counts as a floor.
        if (entry.SFileOffset > highestOffset) highestOffset = entry.SFileOffset;
        stats.UpdateCounters(entry.Flags, static_cast<unsigned long>(entry.StoredSize), entry.SFileNumber);
        const int r = StepSfileIdx(m_pPrimFileSIFS, m_lSfileIdxCursor, entry, m_pLogDef, __func__, " (2)");
        if (r == 1) {
            endOfIndex = true;
            stats.UpdateSfileFragInfo();
            break;
        }
        if (r != 0) return r;
        if (entry.SFileNumber != runSfile) {
            m_bPrimFileSfileOpened = false;
            break;
        }
        // The run is fetched with one seek and one read of the summed sizes, so its objects must
        // lie next to each other. The bytes of an entry with the flag clear would shift those of
        // every object after it, hence the run ends there.
        if ((entry.Flags & kEntryValid) == 0 || entry.StoredSize > budget) break;
    }

    // The loop takes at least one object, so a length of 0 means that each object of the run
    // claims no bytes. A read could not report such a run by its length.
    if (runLength == 0) {
        DMLOG(1, "%s: Internal Error while trying to read from Sfile offset [%llu]", kTag, runOffset);
        return PRIM_ERR_SFILE_DAMAGED;
    }
    // The ids are in the list although the result is 0: in this mode the caller has to look at the
    // list and not at the result.
    if (idsOnly) return 0;

    // The walk already stands past the run. A seek or read that fails from here on is not repeated
    // by the next call, which goes on with the entry after it.
    const int sr = m_pPrimaryFile->Seek(runOffset);
    if (sr != 0) {
        DMLOG(1, "%s: Cannot seek to offset [%llu], errCode [%d]", kTag, runOffset, sr);
        return sr == -2 ? PRIM_ERR_TRANSIENT : PRIM_ERR_SFILE_DAMAGED;
    }
    const int64_t started = vh::clk::NowUs();
    // The cast loses nothing, since the run was held to INT_MAX bytes. Only a read that brings the
    // whole run counts towards the read speed.
    const unsigned int got = m_pPrimaryFile->ReadData(buffer, static_cast<unsigned int>(runLength));
    const double seconds = static_cast<double>(vh::clk::NowUs() - started) / 1e6;
    if (got == runLength) {
        stats.UpdateReadSpeed(seconds, runLength);
        return static_cast<int>(runLength);
    }
    // ReadData reports failures as -1 and -2 in an unsigned result, 0xFFFFFFFF and 0xFFFFFFFE.
    // Neither can be a real count, as no more than INT_MAX bytes were asked for. Any other short
    // count is taken as damage to the SFile.
    const int gotSigned = static_cast<int>(got);
    DMLOG(1, "%s: Cannot read [%d] bytes. ReadBytes [%d]. Sfile Curr/Next=%d", kTag, static_cast<int>(runLength),
          gotSigned, static_cast<int>(runSfile));
    DMLOG(1, "%s: Attempted to read [%d] bytes @ offset [%llu] from [%s] Sfile [%u]", kTag,
          static_cast<int>(runLength), runOffset, m_pPrimaryFile->GetChunkDirName().c_str(),
          m_pPrimaryFile->GetSFileNumber());
    return (gotSigned == -1 || gotSigned == -2) ? PRIM_ERR_TRANSIENT : PRIM_ERR_SFILE_DAMAGED;
}

// Gives 1 at the end of the index, where ReadChunkPrimaryData gives 0, and 0 when maxCount ids
// were added. Ids are appended to what the list holds and no statistics are kept. With maxCount 2
// and valid ids 10, 12 and 13, the first call adds 10 and 12 and returns 0; the second adds 13 and
// returns 1.
int DataMoverSingleInstancer::ReadPrimaryDataIds(std::list<unsigned long long>& ids, unsigned int maxCount,
                                                 bool& endOfIndex, bool testOpenFirst) {
    TlCriticalSectionLock opLock(&m_csDataMover);
    SSfileContainerIndexEntry& entry = m_PrimFileIdxEntry;
    if (m_pPrimFileSIFS == nullptr || !m_pPrimaryFile) {
        DMLOG(1, "No chunk is bound for primary-file reads.");
        return PRIM_ERR_INDEX;
    }
    unsigned int added = 0;
    // A maxCount of 0 means no limit. Only ids added by this call count, not those already in the
    // list.
    const auto full = [&]() { return maxCount != 0 && added >= maxCount; };

    if (m_lSfileIdxCursor == -1) {
        m_bPrimFileSfileOpened = false;
        bool fromTestOpen = false;
        const int r = FirstSfileIdxEntry(m_pPrimFileSIFS, testOpenFirst, m_lSfileIdxCursor, entry, fromTestOpen);
        if (r == 1) {
            endOfIndex = true;
            return 1;
        }
        if (r != 0) return GetDataVerfErrorForSFileIndexOpenFailure(r, fromTestOpen);
        // The loop below steps before it looks, so the first entry has to be handled here or it
        // would be lost.
        if (entry.Flags & kEntryValid) {
            ids.push_back(entry.PrimaryId);
            ++added;
            if (full()) return 0;
        }
    }

    for (;;) {
        const int r = StepSfileIdx(m_pPrimFileSIFS, m_lSfileIdxCursor, entry, m_pLogDef, __func__, "");
        if (r == 1) {
            endOfIndex = true;
            return 1;
        }
        if (r != 0) return r;
        if (entry.Flags & kEntryValid) {
            ids.push_back(entry.PrimaryId);
            ++added;
            if (full()) return 0;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Why the container index could not be opened.

int DataMoverSingleInstancer::GetDataVerfErrorForSFileIndexOpenFailure(int result, bool afterTestOpen) {
    // The reads call this while they hold the same lock, so it must be one that its owning thread
    // can take again.
    TlCriticalSectionLock opLock(&m_csDataMover);
    // Fetched before anything else is asked of the walker or the file system, as it has to be the
    // error of the failed open.
    const long long lastErr = m_pPrimFileSIFS != nullptr ? m_pPrimFileSIFS->MediaFSGetLastError() : 0;
    if (afterTestOpen && isInaccessibleError(lastErr)) return PRIM_ERR_INACCESSIBLE;
    if (result == -2 && lastErr == kErrIdxNoAccess) {
        DMLOG(1, "Failed to get first SFile idx entry. Err [%d]", static_cast<int>(lastErr));
        return PRIM_ERR_NO_ACCESS;
    }
    if (!m_bWebStorage && m_pPrimaryFile) {
        try {
            // The folder has to be tested as the user the walker reads with, or the answer would
            // be about another account's rights. A failed change of user throws, and is reported
            // as no access.
            CImpersonator impersonator(m_pPrimFileSIFS != nullptr ? m_pPrimFileSIFS->GetUserToken() : nullptr);
            const int access = CheckChunkFolderAccess(m_pPrimaryFile->GetChunkDirName());
            // What the folder test finds goes before the walker's own error. Only when mount path
            // and folder are both present does that error decide: 1016, for instance, then gives
            // PRIM_ERR_INACCESSIBLE.
            if (access != 0) return access;
            if (isInaccessibleError(lastErr) || lastErr == kErrNoDevice) return PRIM_ERR_INACCESSIBLE;
        } catch (const TlException& e) {
            DMLOG(1, "Impersonation failure. Exception thrown [%s]", e.getMessage());
            return PRIM_ERR_NO_ACCESS;
        }
    }
    // The walker's -2 stands for a failure that may pass, so the host may try again; any other
    // result is blamed on the index itself.
    if (result == -2) {
        DMLOG(1, "Failed to get first SFile idx entry. Err [%d]", static_cast<int>(lastErr));
        return PRIM_ERR_TRANSIENT;
    }
    DMLOG(1, "Failed to get first SFile container index entry. Err [%d]", static_cast<int>(lastErr));
    return PRIM_ERR_INDEX;
}

// Returns 0 when the chunk folder is there, and otherwise the code for what is wrong. The mount
// path is judged first, because a folder that cannot be found says nothing while the mount path
// above it is out.
int DataMoverSingleInstancer::CheckChunkFolderAccess(const std::string& chunkFolder) {
    uint32_t attempts;
    {
        // Held only around the shared count and map, not across the file-system tests or the
        // waits, so one mover's slow mount path does not hold up the others.
        TlCriticalSectionLock lock(&m_dataVerfActivityLock);
        // Read once for the life of the process; a changed setting takes effect with the next
        // start.
        if (uMaxAttemptCount == 0) {
            unsigned int value = 5;
            TLPlatformInfo settings;
            if (!settings.getNumber("Varnhold", "nMountPathAccessCheckAttemptCount", &value)) value = 5;
            // 0 would never let a present mount path be judged: one test is the least.
            uMaxAttemptCount = value == 0 ? 1 : value;
        }
        attempts = uMaxAttemptCount;
    }

    // The chunk-folder test at the end looks at errno for EACCES, and a value left over from
    // earlier work must not pass for a denial.
    errno = 0;
    const size_t at = chunkFolder.find(kMagnetic);
    if (at == std::string::npos) {
        DMLOG(1, "Invalid mount path [%s] encountered.", chunkFolder.c_str());
        return PRIM_ERR_TRANSIENT;
    }
    // For "/mnt/mp1/TL_MAGNETIC/V_1/CHUNK_2" the name is found at 9, and 9 + 12 - 1 keeps 20
    // characters: "/mnt/mp1/TL_MAGNETIC".
    const std::string key = chunkFolder.substr(0, at + sizeof kMagnetic - 1);

    time_t verdictTime = 0;
    // A mount path without a fresh verdict must be found on every attempt to count as accessible:
    // 5 attempts mean five tests with four waits between them. One failed test ends the loop at
    // once. Since the test comes before the lookup, a path that has just gone is noticed even
    // under a fresh good verdict.
    for (;;) {
        bool exists = false;
        CKoError err;
        if (!m_pFSInterface) {
            DMLOG(1, "FS Interface NULL for MP [%s].", key.c_str());
        } else {
            err = m_pFSInterface->Exists(key.c_str(), exists);
        }
        // Leaving here without an interface also guards the chunk-folder test after the loop,
        // which uses the pointer without looking at it.
        if (!m_pFSInterface || err.IsError() || !exists) {
            DMLOG(1, "MP [%s] not found, considering it as transient error. Exists = [%d], Err=[%s]", key.c_str(),
                  exists ? 1 : 0, err.AsString().c_str());
            TlCriticalSectionLock lock(&m_dataVerfActivityLock);
            mpAccessCheck[key] = SMountPathAccessCheck{vh::clk::Now(), false};
            return PRIM_ERR_TRANSIENT;
        }
        {
            TlCriticalSectionLock lock(&m_dataVerfActivityLock);
            const time_t now = vh::clk::Now();
            const auto found = mpAccessCheck.find(key);
            if (found != mpAccessCheck.end() && now - found->second.tLastCheck <= kVerdictLifeSeconds) {
                // A fresh bad verdict outweighs the test that has just succeeded, so a mount path
                // that comes and goes is held as out until the verdict has aged.
                if (!found->second.bAccessible) {
                    DMLOG(1, "Mount path [%s] is inaccessible, considering it as transient error. Err=[%d]",
                          key.c_str(), errno);
                    return PRIM_ERR_TRANSIENT;
                }
                verdictTime = found->second.tLastCheck;
                break;
            }
            // attempts is this call's own copy. Movers testing the same path count separately, but
            // the first to finish stores a verdict that the others pick up on their next pass.
            if (--attempts == 0) {
                mpAccessCheck[key] = SMountPathAccessCheck{now, true};
                verdictTime = now;
                break;
            }
        }
        KOSLEEP_InTeRnAl(1000, __FILE__, __LINE__);
    }

    DMLOG(2, "Mount path [%s] is accessible. LastAccessChkTime [%d], CurrTime [%d]", key.c_str(),
          static_cast<int>(verdictTime), static_cast<int>(vh::clk::Now()));
    bool exists = false;
    // Tested on each call and not kept: the shared verdicts are about mount paths only.
    const CKoError err = m_pFSInterface->Exists(chunkFolder.c_str(), exists);
    // A denial may show in errno or in the returned error, so both are looked at. It goes before
    // "not found", because a folder the user may not see can look absent.
    const bool denied = errno == EACCES || FXErrorUtil::IsErrNo(err, EACCES);
    if (err.IsError() || !exists || denied) {
        DMLOG(1, "Chunk folder [%s] not found. Err=[%d]", chunkFolder.c_str(), errno);
        return denied ? PRIM_ERR_NO_ACCESS : PRIM_ERR_CHUNK_FOLDER;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Database reconstruction reader.

int DataMoverSingleInstancer::InitializeDedupDBReconstructorLinkReader() {
    static const char* const kTag = "DataMoverBase::InitializeDedupDBReconstructorLinkReader";
    TlCriticalSectionLock opLock(&m_csDataMover);
    // The flag is raised only after a successful open and lowered when the reader is deleted, so
    // the pointer is set whenever the flag is. A second call thus reopens from the first link.
    if (m_bDDBReconReaderOpen) {
        m_pDDBReconLinkReader->Close();
        m_bDDBReconReaderOpen = false;
    }
    if (m_MediaObject == nullptr || m_pSIFS == nullptr) {
        DMLOG(1, "%s: Media Object is not allocated!.", kTag);
        return -1;
    }
    if ((m_eJobMode & DM_JOBMODE_DDB_RECON_READER) == 0) {
        DMLOG(1, "%s: Dedup DB Reconstructor mode is not set.!", kTag);
        return -1;
    }
    const std::string metadataFile = m_pSIFS->GetMetaDataFileName();
    if (metadataFile.empty()) {
        DMLOG(1, "%s: Failed to get meta data file name from media object.", kTag);
        return -1;
    }

    try {
        CLoggedOnUser* user = m_MediaObject->GetLoggedOnUser();
        // Covers both the making of the reader and the opening of the file, and ends with the try
        // block.
        CImpersonator impersonator(user != nullptr ? user->GetToken() : nullptr);
        // The reader and its parameters are made once and kept until
        // DeInitializeDedupDBReconstructorLinkReader. Later calls only open a file with it.
        if (m_pDDBReconLinkReader == nullptr) {
            CFSInitParams params;
            const int mountPathId = m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getMountPathId() : 0;
            if (m_bWebStorage) {
                // The metadata file lies on the mover's own cloud mount path.
                params.iType = CFSInitParams::FS_TYPE_CLOUD;
                params.iSubType = m_iWebDeviceType;
                params.iMountPathID = mountPathId;
            } else if (!m_mountPathInfo.bParsed) {
                params.iType = CFSInitParams::FS_TYPE_PLAIN;
                params.iSubType = -1;
                params.iMountPathID = mountPathId;
            } else {
                const int dsType = m_mountPathInfo.iProtocolType;
                if (dsType < 1 || dsType > 4) {
                    DMLOG(1, "%s : Invalid  Data Server configuration type [%d].", kTag, dsType);
                    return -1;
                }
                params.iType = CFSInitParams::FS_TYPE_DATASERVER;
                params.iSubType = dsType;
                params.iMountPathID = mountPathId;
                params.host.sHostName = m_mountPathInfo.sHostName;
                // This type needs a port and a volume name besides the host; the other three
                // accepted types leave them at their defaults.
                if (dsType == 3) {
                    params.host.iPort = m_mountPathInfo.iGlusterPort;
                    params.host.sVolume = m_mountPathInfo.sGlusterVolume;
                }
            }
            params.llJobId = m_jobContext.jobId;
            params.host.sPath = metadataFile;
            params.user.hToken = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user != nullptr ? user->GetToken()
                                                                                               : nullptr));
            if (m_tlmmReserveMount != nullptr) {
                const char* name = m_tlmmReserveMount->getUserName();
                const char* password = m_tlmmReserveMount->getUserPassword();
                params.user.sUserName = name != nullptr ? name : "";
                params.user.sPassword = password != nullptr ? password : "";
            }
            params.iOption1 = -1;
            params.sMachineName = m_sVarnholdClientName;
            m_pDDBReconLinkReader = new (std::nothrow) CLinkReader(this, params, nullptr, false);
            if (m_pDDBReconLinkReader == nullptr) {
                DMLOG(1, "%s: Failed to allocate memory for CLinkReader.", kTag);
                return -1;
            }
        }
        // Set before each open, as the reader outlives a single file and the block size is the
        // media object's current one.
        m_pDDBReconLinkReader->SetChunkHeaderSize(static_cast<uint32_t>(m_MediaObject->GetVolBlockSize()));
        // After a failed open the reader object stays but the flag is down: links cannot be
        // fetched, and a later call may use the object again.
        if (m_pDDBReconLinkReader->Open(metadataFile, 0, 0) != 0) {
            DMLOG(1, "%s: Error in opening metadata file [%s]. ", kTag, metadataFile.c_str());
            return -1;
        }
    } catch (const TlException& e) {
        DMLOG(1, "%s: Caught exception. Error [%s]", kTag, e.getMessage());
        return -1;
    }
    DMLOG(1, "Initialized DDB Link Reader [%s].", metadataFile.c_str());
    m_bDDBReconReaderOpen = true;
    return 0;
}

// Fills the buffer from position used on, so the caller sets used to 0 for a fresh buffer. count
// starts at 0 in each call, while end is only ever set to true. A result of 0 with count 0 and end
// not set means that there was no room for one more link.
int DataMoverSingleInstancer::GetDedupDBReconstructorLinks(char* buffer, int size, int& used, int& count, bool& end) {
    static const char* const kTag = "DataMoverBase::GetDedupDBReconstructorLinks()";
    static constexpr int kUnit = PIPE_LINE_TAG_HEADER_SIZE + static_cast<int>(sizeof(SILinkHdr));
    static constexpr size_t kHostOwnedTail = 80;  // tag-header bytes from here on are not the file's
    TlCriticalSectionLock opLock(&m_csDataMover);
    if (!m_bDDBReconReaderOpen || m_pDDBReconLinkReader == nullptr) {
        DMLOG(1, "%s: Link Reader not initialize.", kTag);
        return -1;
    }
    const auto failed = [&](int error) {
        setErrorCode(error);
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(error), DM_MSG_TYPE_FAILURE, m_jobContext.jobId,
                            nullptr);
        return -1;
    };
    count = 0;
    // Room is checked before a link is fetched, since a link taken from the reader could not be
    // put back. With room for two and a half units, two links are copied and the third is left for
    // the next call.
    while (buffer != nullptr && used >= 0 && used + kUnit <= size) {
        SILinkHdr* link = nullptr;
        const int r = m_pDDBReconLinkReader->GetNextLink(link);
        if (r == 1) {
            DMLOG(3, "%s: 0 bytes read from meta data file. EOF.", kTag);
            end = true;
            break;
        }
        if (r != 0 || link == nullptr) {
            DMLOG(1, "%s: Cannot read tag header from the metadata file", kTag);
            // Links copied earlier in this call stay in the buffer and are counted in used and
            // count, even though the result is -1.
            return failed(m_pDDBReconLinkReader->GetLastMMErrorCode());
        }
        _PIPE_LINE_TAG_HEADER host;
        if (convertFromntohTagHeader(&host, m_pDDBReconLinkReader->GetTagHdr()) != 0) {
            DMLOG(1, "%s: Failed to convertFromntohTagHeader.", kTag);
            return failed(30077);
        }
        // The header's last 16 bytes do not come from the file: hand them out as zeros
        // rather than whatever the converter left there.
        std::memset(reinterpret_cast<char*>(&host) + kHostOwnedTail, 0, sizeof host - kHostOwnedTail);
        // Converted in a copy, because the conversion works in place and the link itself belongs
        // to the reader.
        SILinkHdr hostLink = *link;
        ConvertByteOrder(&hostLink);
        // Copied bytewise, as used may be any offset and need not suit the alignment of either
        // structure.
        std::memcpy(buffer + used, &host, PIPE_LINE_TAG_HEADER_SIZE);
        std::memcpy(buffer + used + PIPE_LINE_TAG_HEADER_SIZE, &hostLink, sizeof hostLink);
        used += kUnit;
        ++count;
    }
    return 0;
}

// Closes the file only if it is open, as the reader may be left from a failed open. Calling it
// again, or without a reader, changes nothing.
int DataMoverSingleInstancer::DeInitializeDedupDBReconstructorLinkReader() {
    TlCriticalSectionLock opLock(&m_csDataMover);
    if (m_pDDBReconLinkReader != nullptr) {
        if (m_bDDBReconReaderOpen) m_pDDBReconLinkReader->Close();
        delete m_pDDBReconLinkReader;
        m_pDDBReconLinkReader = nullptr;
    }
    m_bDDBReconReaderOpen = false;
    return 0;
}
