#pragma once
// Media-server settings objects of the base library.
//
// TLPI_Focus: which settings a settings object serves. getFocus() answers the current
//   site; a focus without a site cannot be set.
// TLPI_PlatformBase: setFocus (non-zero on success; fails without a site, or when a test
//   made it fail with vh::base::SetFocusFault), getLastError, and the host values
//   getQuenhostHostName (base section "sQuenhostHostName", default gethostname) and
//   getBaseHomeDirectory (base section "sBaseHomeDirectory", default the site folder).
// TLPI_Varnhold: the data-mover values, numbers of the "Varnhold" section:
//   getDMMaxMountRetry             "DataMoverMaxMountRetryValue"            default 3
//   getDMMaxRetrySleepTime         "DataMoverMaxMountRetrySleepTime" (min)  default 0
//   getDMMaxReadRetry              "DataMoverMaxReadRetryValue"             default 3
//   getDMWaitTimeBeforeChunkClose  "DataMoverWaitTimeBeforeChunkCloseInSec" default -1
//   getDMCloseChunkImmediately     "DataMoverCloseChunkImmediately"         default 0
//   getMeridelCalculatedSpace      "bMeridelCalculatedSpace"                default 0
//   IsFileMarkCachingDisabled      "bDisableFileMarkCaching"                default 0
//   getDMDoNotWriteToMedia         "DataMoverDoNotWriteToMedia"             default 0
//   getSyncWriteFileMark           "bSyncWriteFileMark"                     default 0
//   Each value is taken as the low 32 bits of the setting, as a signed number; the
//   getters do not bound it (callers do). The bool argument of some getters is accepted
//   and has no effect here.
#include "platform/base/TLPlatformInfo.h"

#include <functional>
#include <string>

class EvEvent;

class TLPI_Focus {
public:
    TLPI_Focus() = default;
    explicit TLPI_Focus(const std::string& site) : m_site(site) {}
    static TLPI_Focus getFocus();
    const std::string& site() const { return m_site; }

private:
    std::string m_site;
};

class TLPI_PlatformBase {
public:
    TLPI_PlatformBase() = default;
    explicit TLPI_PlatformBase(EvEvent* event) : m_info(event) {}
    virtual ~TLPI_PlatformBase() = default;

    // Non-zero on success.
    int setFocus(const TLPI_Focus& focus);
    bool isFocused() const { return m_focused; }
    unsigned long getLastError() const { return m_lastError; }
    // Valid until the next call on this object; null when no name is known.
    const char* getQuenhostHostName();
    const char* getBaseHomeDirectory();

protected:
    // A number of a section of the focused site; `fallback` when absent.
    int number32(const char* section, const char* name, int fallback);

    TLPlatformInfo m_info;
    bool m_focused = false;
    unsigned long m_lastError = 0;
    std::string m_text;
};

class TLPI_Varnhold : public TLPI_PlatformBase {
public:
    TLPI_Varnhold() = default;
    explicit TLPI_Varnhold(EvEvent* event) : TLPI_PlatformBase(event) {}

    int getDMMaxMountRetry(bool = true);
    int getDMMaxRetrySleepTime(bool = true);
    int getDMMaxReadRetry();
    int getDMWaitTimeBeforeChunkClose();
    bool getDMCloseChunkImmediately();
    int getMeridelCalculatedSpace(bool = true);
    int IsFileMarkCachingDisabled(bool = true);
    bool getDMDoNotWriteToMedia();
    int getSyncWriteFileMark();
};

// TLPI_FileSystemAgent: the settings of one magnetic (disk) mount path. The mount paths
//   are the site's, so the answer comes from the provider the site installs
//   (vh::base::SetMountPathInfoProvider); without one every mount path is unknown
//   (ENOENT). getMagneticMountPathInfo answers 1 when found, 0 with getLastError set.
class TLPI_FileSystemAgent : public TLPI_PlatformBase {
public:
    TLPI_FileSystemAgent() = default;
    explicit TLPI_FileSystemAgent(EvEvent* event) : TLPI_PlatformBase(event) {}

    int getMagneticMountPathInfo(int mountPathId, int backupDomainId, std::string& mountPath, std::string& userName,
                                 std::string& password, int& mountType, int& subType, int& extraInfo,
                                 int& attributes);
};

namespace vh {
namespace base {
// Test switch: every setFocus fails (last error EACCES) while set.
void SetFocusFault(bool fail);

struct MagneticMountPathInfo {
    std::string mountPath;
    std::string userName;
    std::string password;
    int mountType = 0;
    int subType = -1;
    int extraInfo = 0;
    int attributes = 0;
};
// Answers 0 with `out` filled, or an errno (ENOENT: no such mount path).
using MountPathInfoProvider = std::function<int(int mountPathId, int backupDomainId, MagneticMountPathInfo* out)>;
// Installs the provider (an empty function removes it).
void SetMountPathInfoProvider(MountPathInfoProvider provider);
}  // namespace base
}  // namespace vh
