/*
 * Answers media-server settings for one site: a focus object carries a site folder, setFocus hands
 * it to the inner TLPlatformInfo, and the getters read that site's values through it. Until a
 * setFocus succeeds the inner object has no folder of its own, so reads follow the current site.
 * Disk mount paths take another route, through one process-wide provider function that must be
 * installed before a lookup can succeed.
 */
#include "platform/base/TLPI.h"

#include "platform/util/SiteFolder.h"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {
std::atomic<bool> g_focusFault{false};

// A std::function may not be replaced in one thread while another copies it, so each access to
// provider holds mu.
struct ProviderState {
    std::mutex mu;
    vh::base::MountPathInfoProvider provider;
};

ProviderState& providerState() {
    static ProviderState* s = new ProviderState;  // never destroyed: used until exit
    return *s;
}
}  // namespace

namespace vh {
namespace base {
void SetFocusFault(bool fail) { g_focusFault.store(fail); }

void SetMountPathInfoProvider(MountPathInfoProvider provider) {
    ProviderState& s = providerState();
    std::lock_guard<std::mutex> g(s.mu);
    s.provider = std::move(provider);
}
}  // namespace base
}  // namespace vh

TLPI_Focus TLPI_Focus::getFocus() { return TLPI_Focus(vh::CurrentSiteFolder()); }

int TLPI_PlatformBase::setFocus(const TLPI_Focus& focus) {
    // Both refusals return before m_info is touched, so a focus set earlier stays in force and
    // isFocused keeps its answer.
    if (g_focusFault.load()) {
        m_lastError = EACCES;
        return 0;
    }
    if (focus.site().empty()) {
        m_lastError = ENOENT;
        return 0;
    }
    m_info.setSiteFolder(focus.site());
    m_focused = true;
    m_lastError = 0;
    return 1;
}

const char* TLPI_PlatformBase::getQuenhostHostName() {
    // An empty stored value counts as absent. m_text owns the characters, which is why the
    // returned pointer outlives the call.
    if (!m_info.getString("", "sQuenhostHostName", m_text) || m_text.empty()) m_text = vh::base::LocalHostName();
    return m_text.c_str();
}

const char* TLPI_PlatformBase::getBaseHomeDirectory() {
    if (!m_info.getString("", "sBaseHomeDirectory", m_text) || m_text.empty()) m_text = m_info.siteFolder();
    if (m_text.empty()) {
        m_lastError = ENOENT;
        return nullptr;
    }
    return m_text.c_str();
}

// The fallback is v's starting value and getNumber writes v only when it finds a number, so a
// fallback of -1 travels as 4294967295 and comes back as -1. A failed read leaves this object's
// own m_lastError as it was.
int TLPI_PlatformBase::number32(const char* section, const char* name, int fallback) {
    unsigned int v = static_cast<unsigned int>(fallback);
    m_info.getNumber(section, name, &v);
    return static_cast<int>(v);
}

int TLPI_Varnhold::getDMMaxMountRetry(bool) { return number32("Varnhold", "DataMoverMaxMountRetryValue", 3); }
int TLPI_Varnhold::getDMMaxRetrySleepTime(bool) { return number32("Varnhold", "DataMoverMaxMountRetrySleepTime", 0); }
int TLPI_Varnhold::getDMMaxReadRetry() { return number32("Varnhold", "DataMoverMaxReadRetryValue", 3); }
int TLPI_Varnhold::getDMWaitTimeBeforeChunkClose() {
    return number32("Varnhold", "DataMoverWaitTimeBeforeChunkCloseInSec", -1);
}
bool TLPI_Varnhold::getDMCloseChunkImmediately() {
    return number32("Varnhold", "DataMoverCloseChunkImmediately", 0) != 0;
}
int TLPI_Varnhold::getMeridelCalculatedSpace(bool) { return number32("Varnhold", "bMeridelCalculatedSpace", 0); }
int TLPI_Varnhold::IsFileMarkCachingDisabled(bool) { return number32("Varnhold", "bDisableFileMarkCaching", 0); }
bool TLPI_Varnhold::getDMDoNotWriteToMedia() { return number32("Varnhold", "DataMoverDoNotWriteToMedia", 0) != 0; }
int TLPI_Varnhold::getSyncWriteFileMark() { return number32("Varnhold", "bSyncWriteFileMark", 0); }

int TLPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int backupDomainId, std::string& mountPath,
                                                   std::string& userName, std::string& password, int& mountType,
                                                   int& subType, int& extraInfo, int& attributes) {
    vh::base::MountPathInfoProvider provider;
    {
        // Only the copy is made under the lock; the provider runs outside it, so a slow one does
        // not hold up others and one that calls SetMountPathInfoProvider does not deadlock.
        ProviderState& s = providerState();
        std::lock_guard<std::mutex> g(s.mu);
        provider = s.provider;
    }
    if (!provider) {
        m_lastError = ENOENT;
        return 0;
    }
    vh::base::MagneticMountPathInfo info;
    const int rc = provider(mountPathId, backupDomainId, &info);
    if (rc != 0) {
        m_lastError = static_cast<unsigned long>(rc);
        return 0;
    }
    // The caller's variables are written only from here on, so a failed lookup leaves all of them
    // unchanged.
    mountPath = info.mountPath;
    userName = info.userName;
    password = info.password;
    mountType = info.mountType;
    subType = info.subType;
    extraInfo = info.extraInfo;
    attributes = info.attributes;
    m_lastError = 0;
    return 1;
}
