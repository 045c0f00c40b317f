// The mount retry policy: after the media manager refused to reserve, mount, exchange or
// replace a volume, whether the same call is to be made again, and the wait before it.
//
// The waits run on the mounting host thread with the mover's operation and monitor
// locks held (the reservation monitor's call on this mover waits for them). Every sleep
// goes through the utility library's sleep, which the controllable clock paces.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DmInternal.h"
#include "platform/mm/MediaManager.h"
#include "platform/site/Site.h"
#include "platform/util/KoSleep.h"

namespace {

enum : int {
    kJobTypeAuxCopy = 13,
    kJobTypeSynthFull = 14,
    kJobTypeNasContentIndexing = 53,
    kJobTypeBriskCopy = 104,
};

enum : int {
    kErrWrongMedia = 913,
    kErrMediaSearchFailed = 915,
    kErrAuxCopyNoRetry = 793,
};

const int kSynthFullMaxRetries = 5;
const int kDefaultRetrySleepSeconds = 120;
const int kMediaSearchPollSeconds = 60;

bool IsSynthFullSourceInterruption(int error) { return error == 20004 || error == 20005 || error == 340; }
bool IsMediaOutsideLibrary(int error) { return error == 273 || error == 20008 || error == 329; }

void SleepSeconds(int seconds) { KOSLEEP(static_cast<unsigned long>(seconds) * 1000UL); }

// A backup's wait before it mounts again: ended early once the media manager sees the
// cause of its refusal gone (the folder it waited for is back), so that the job goes on
// then rather than at the wait's end. The wait's length stays the bound.
// Whether the cause ended it.
bool SleepUntilMountCauseGone(TLMMreserveMount* mm, int seconds) {
    return KOSLEEP_UNTIL(static_cast<unsigned long>(seconds) * 1000UL,
                         [mm] { return mm != nullptr && mm->isMountCauseGone(); });
}

const char* OrDash(const char* text) { return (text != nullptr && *text != '\0') ? text : "-"; }

// The local operator message box. This platform shows no box: the message has already
// been logged by the caller, and the box reports itself cancelled.
class TLVHMessageBox {
public:
    TLVHMessageBox(const char* text, unsigned long style, bool, bool)
        : m_text(text != nullptr ? text : ""), m_style(style) {}
    void enableCancel(bool) {}
    void setTimeout(int) {}
    int DoModal() { return 0; }
    bool wasCancelled() const { return true; }
    unsigned long style() const { return m_style; }

private:
    std::string m_text;
    unsigned long m_style;
};

}  // namespace

bool DataMoverBase::RetryMount(int error, int volumeId) {
    const int jobType = GetJobType(m_jobContext.jobId);
    const int writeSleepSeconds = m_nMountRetrySleep >= 1 ? m_nMountRetrySleep * 60 : kDefaultRetrySleepSeconds;
    const long long jobId = static_cast<long long>(m_jobContext.jobId);

    if (jobType == kJobTypeSynthFull) {
        if (!IsSynthFullSourceInterruption(error)) {
            DMLOG(1, "Job %lld is a syncthetic full job. The mount will not be retried, err: %d", jobId, error);
            return false;
        }
        if (m_nSynthFullRetryCount < kSynthFullMaxRetries) {
            DMLOG(1,
                  "Going to sleep for [%d] seconds before retrying the mount. Already retried mount [%d] times Max Retry "
                  "is [%d] times ",
                  kDefaultRetrySleepSeconds, m_nSynthFullRetryCount, kSynthFullMaxRetries);
            SleepSeconds(kDefaultRetrySleepSeconds);
            ++m_nSynthFullRetryCount;
            DMLOG(1, "Retrying Mount for SynthFull Job %lld due to Source Media Interruptions ", jobId);
            return true;
        }
        DMLOG(1, "Failing Mount SynthFull Job %lld due to Source Media Interruptions after retry", jobId);
        m_nSynthFullRetryCount = 0;
        return false;
    }

    if (error == kErrWrongMedia) return WaitForMediaSearch(volumeId);

    if (m_eUserApplicationType == DM_USER_APPLN_AUXCOPY && error == kErrAuxCopyNoRetry) {
        DMLOG(1, "Mount for Aux Copy Job will not be retried for the MediaManager error [%d] ", error);
        return false;
    }

    if (IsMediaOutsideLibrary(error) && jobType != kJobTypeAuxCopy && jobType != kJobTypeBriskCopy &&
        jobType != kJobTypeNasContentIndexing) {
        return WaitForMediaImport(volumeId);
    }

    if (m_eMode == DM_MODE_READ) {
        if (m_bQuit) {
            DMLOG(1, "Quit flag is set. Mount will not be retried for the MediaManager error [%d] ", error);
            return false;
        }
        DMLOG(1, "Going to check whether the mount should be retried for the above mediamanager error");
        if (m_tlmmReserveMount == nullptr || !m_tlmmReserveMount->shouldApplicationRetryOnError(error)) {
            DMLOG(1, "The mount will not be retried for the MediaManager error [%d] ", error);
            return false;
        }
        if (m_nMaxMountRetries == 0) {
            DMLOG(1, "The mount will be retried for the MediaManager error [%d] after sleeping for [%d] seconds.", error,
                  kDefaultRetrySleepSeconds);
            SetJobCurrentStateWaiting();
            SleepSeconds(kDefaultRetrySleepSeconds);
            SetJobCurrentStateRunning();
            DMLOG(1, "Going to retry the Restore Mount.");
            return true;
        }
        if (m_nMountRetryCount < m_nMaxMountRetries) {
            ++m_nMountRetryCount;
            DMLOG(1,
                  "The mount will be retried for the MediaManager error [%d] after sleeping for [%d] seconds. Current "
                  "Retry Count [%d], Max Retry value [%d]",
                  error, kDefaultRetrySleepSeconds, m_nMountRetryCount, m_nMaxMountRetries);
            SetJobCurrentStateWaiting();
            SleepSeconds(kDefaultRetrySleepSeconds);
            SetJobCurrentStateRunning();
            DMLOG(1, "Going to retry the Restore Mount. Current Retry Count [%d], Max Retry value [%d]",
                  m_nMountRetryCount, m_nMaxMountRetries);
            return true;
        }
        DMLOG(1, "DataMoverBase::RetryMount : Failing mount after [%d] attempts. Max Retry Val [%d]",
              m_nMountRetryCount, m_nMaxMountRetries);
        return false;
    }

    if (m_eMode == DM_MODE_WRITE) {
        if (vh::site::MountRefusalOutlastsAWait(error)) {
            // Nothing the wait could bring: no tape of the group will take data again, or
            // the cause is one only someone's hand changes (a folder of another user, a
            // drive folder removed).
            DMLOG(1, "The mount will not be retried: no wait changes the cause of the media manager's error [%d] ",
                  error);
            m_nMountRetryCount = 0;
            return false;
        }
        DMLOG(1, "Going to check whether the mount should be retried for the above mediamanager error");
        if (m_tlmmReserveMount != nullptr && m_tlmmReserveMount->shouldBackupRetryOnError(error)) {
            DMLOG(1,
                  "The backup mount will be retried for the MediaManager error [%d] after sleeping for [%d] seconds ",
                  error, kDefaultRetrySleepSeconds);
            SetJobCurrentStateWaiting();
            if (SleepUntilMountCauseGone(m_tlmmReserveMount, kDefaultRetrySleepSeconds))
                DMLOG(1, "The cause of the media manager's refusal is gone: the mount is tried again now");
            SetJobCurrentStateRunning();
            DMLOG(1, "Going to retry the backup Mount");
            return true;
        }
        if (m_nMountRetryCount < m_nMaxMountRetries) {
            DMLOG(1,
                  "Going to sleep for [%d] seconds before retrying the mount. Already retried mount [%d] times Max Retry "
                  "is [%d] times ",
                  writeSleepSeconds, m_nMountRetryCount, m_nMaxMountRetries);
            SetJobCurrentStateWaiting();
            if (SleepUntilMountCauseGone(m_tlmmReserveMount, writeSleepSeconds))
                DMLOG(1, "The cause of the media manager's refusal is gone: the mount is tried again now");
            SetJobCurrentStateRunning();
            ++m_nMountRetryCount;
            DMLOG(1, "Going to retry the mount once again... ");
            return true;
        }
        return false;
    }

    m_nMountRetryCount = 0;
    DMLOG(1, "Mount will not be retried. Returning a mount failure ");
    return false;
}

bool DataMoverBase::WaitForMediaSearch(int volumeId) {
    DMLOG(1, "Going to wait for the required media to be searched by the inventory process ");
    int polls = 0;
    bool answer = false;
    bool found = false;
    while (!found) {
        if (polls % 10 == 0) {
            DMLOG(1,
                  "Tried to mount the media with volume Id [%d], but the mounted media is wrong Now will sleep for [%d] "
                  "seconds and check whether the required media was found or notSleep Count is [%d]",
                  volumeId, kMediaSearchPollSeconds, polls);
        }
        ++polls;
        SleepSeconds(kMediaSearchPollSeconds);

        // The search has no end of its own: a job told to stop does not wait for it.
        if (m_bQuit) {
            DMLOG(1, "Quit flag is set. Giving up the wait for the media search of volume [%d] ", volumeId);
            return false;
        }

        if (m_tlmmReserveMount == nullptr) {
            // Nobody can search without a reservation handle.
            DMLOG(1, "CheckMediaFound failed for volume Id [%d], error [%d] [%s]", volumeId, 0, "no reservation");
            return false;
        }
        const int rc = m_tlmmReserveMount->checkMediaFound(volumeId, found);
        if (rc == -1 || !found) {
            found = false;
            const int mmError = FetchMediaManagerError();
            if (mmError == kErrMediaSearchFailed) {
                DMLOG(1, "Search for Volume [%d] failed due to error [%d][%s]", volumeId, mmError, getErrorString());
                return true;
            }
            DMLOG(1, "CheckMediaFound failed for volume Id [%d], error [%d] [%s]", volumeId, mmError,
                  getErrorString());
            answer = false;
        } else {
            DMLOG(1, "Found the media that has required for the job ");
            answer = true;
        }
    }
    return answer;
}

bool DataMoverBase::WaitForMediaImport(int volumeId) {
    const int drivePoolId = m_tlmmReserveMount != nullptr ? m_tlmmReserveMount->getDrivePoolID() : -1;
    if (drivePoolId == -1) {
        DMLOG(1, "Failed to get the reserved drive pool id to put the pop up for media outside library ");
        return false;
    }

    TLMMvolInfo volume(volumeId, m_pMessageInstance);
    TLMMmedInfo media(m_pMessageInstance);
    media.setMediaId(volume.getMediaID());
    TLMMdrivePoolInfo pool(drivePoolId, m_pMessageInstance);
    TLMMlibInfo library(pool.getLibraryId(), m_pMessageInstance);
    const char* jobTypeName = getJobTypeName(m_jobContext.jobId);
    const char* libraryName = OrDash(library.getLibAliasName(nullptr));

    std::unique_ptr<char[]> text(new (std::nothrow) char[2049]);
    if (!text) {
        DMLOG(1, "Failed to allocate memory for the gui string");
        return false;
    }
    std::memset(text.get(), 0, 2048);
    text[2048] = '\0';
    // The message is cut at 2048 characters when the media manager's names are long.
    std::snprintf(text.get(), 2048,
                  "The required media \"%s\" for the %s job %lld is not in the Library \"%s\" on Varnhold \"%s\".\n\n"
                  "Please use this product's import functionality to import the media from the location \"%s\" "
                  "container \"%s\" into the library \"%s\".",
                  OrDash(media.getBarCode()), jobTypeName != nullptr ? jobTypeName : "-",
                  static_cast<long long>(m_jobContext.jobId), libraryName, m_sVarnholdHostName.c_str(),
                  OrDash(media.getMediaLocation()), OrDash(media.getMediaContainerName()), libraryName);
    DMLOG(1,
          " Popping up the dialog boxes on Meridel GUI and Locally on Varnhold with the string information [%s] ",
          text.get());
    return false;
}

bool DataMoverBase::PopUpMessageLocally(char* text) {
    TLVHMessageBox box(text, 0, true, false);
    box.enableCancel(true);
    box.setTimeout(240000);
    box.DoModal();
    return !box.wasCancelled();
}
