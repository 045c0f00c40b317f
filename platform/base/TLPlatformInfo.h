#pragma once
// Settings store and host facts of the base library.
//
// Values live in the current site's settings files (vh::CurrentSiteFolder()); the file
// format is described in platform/base/SettingsStore.h: <site>/registry/<section>, one
// "name value" per line; the unnamed base section (null or "") is "_base", "~Varnhold"
// is the same file as "Varnhold". Every call reads the file afresh, so a value written
// by another process is seen at once; writes are safe across processes and threads.
// Without a current site every value is absent (last error ENOENT) and writes fail.
//
// Host facts, each a value of the base section, with the stand-in's answer when absent:
//   "sClientHostName"      getClientHostName   (default: gethostname)
//   "sPhysicalMachineName" getPhysicalMachine  (default: gethostname)
//   "sQuenhostHostName"    getVarnholdQHHostName and TLPI_PlatformBase::getQuenhostHostName
//                                              (default: gethostname)
//   "bCloudLaptopClient"   IsCloudLaptopClient (default 0)
//   "bCoreVHInstalled", "bFullVHInstalled"     (default 1 each)
// The stand-in serves one media server: the client name handed to getClientHostName
// does not change the answer.
#include <cstddef>
#include <cstdint>
#include <string>

class EvEvent;
class TLPassword;

class TLPlatformInfo {
public:
    TLPlatformInfo();
    // Built on the caller's event object (its debug sink); the object is not owned.
    explicit TLPlatformInfo(EvEvent* event);
    explicit TLPlatformInfo(EvEvent& event);
    virtual ~TLPlatformInfo();

    // True when the value exists and is a number; `*out` is then set (64 bits).
    bool getNumber(const char* section, const char* name, uint64_t* out);
    bool getNumber(const char* section, const char* name, unsigned long long* out);
    // 32-bit form: reads the 64-bit value into a local that starts at 0 and stores its low
    // 32 bits into `*out` only when the value exists, so the caller's default survives an
    // absent value.
    bool getNumber(const char* section, const char* name, unsigned int* out);
    // The same for callers that keep the value as a signed 32-bit number.
    bool getNumber(const char* section, const char* name, int* out);

    // String values. The buffer form copies the value with its terminating zero; a value
    // that does not fit fails with ERANGE and leaves an empty text.
    bool getString(const char* section, const char* name, char* buf, size_t bufLen);
    bool getString(const char* section, const char* name, std::string& out);

    // True on success; on failure getLastError tells why.
    bool setNumber(const char* section, const char* name, uint64_t value);
    bool setString(const char* section, const char* name, const char* value);
    // Removes one value; deleting an absent value fails with ENOENT.
    bool delRegField(const char* section, const char* name);

    // errno of the last failed call of this object (0 after a success).
    unsigned long getLastError() const { return m_lastError; }
    EvEvent* getEvent() const { return m_event; }

    // Serve another site than the current one (empty: the current one again).
    void setSiteFolder(const std::string& site) { m_site = site; }
    std::string siteFolder() const;

    // Host facts.
    static bool getClientHostName(const char* clientName, char* buf, size_t bufLen);
    static std::string getClientHostName(const char* clientName = nullptr);
    // Valid until the next call on the same thread.
    static const char* getPhysicalMachine();
    // 1 for a cloud-laptop client, else 0.
    static int IsCloudLaptopClient();
    static bool getVarnholdQHHostName(char* buf, size_t bufLen);
    static bool IsCoreVHInstalled();
    static bool IsFullVHInstalled();

    // This machine's network password record. Defined with TLPassword
    // (platform/base/TLPassword.cpp).
    bool findNetworkPassword(const char* clientName, TLPassword& out);

private:
    EvEvent* m_event = nullptr;
    std::string m_site;  // empty: the current site
    unsigned long m_lastError = 0;
};

namespace vh {
namespace base {

// Values written by CreateSiteRegistry.
constexpr const char* kDefaultProductVersion = "11.0.0";  // "sProductVersion", base section
constexpr const char* kDefaultQHVersion = "11.0.0";       // "QHVersion", section "Varnhold"
constexpr const char* kDefaultQuenhostHostName = "localhost";  // "sQuenhostHostName", base section

// Makes a fresh site's settings: creates <site>/registry and <site>/locks and writes,
// where they are absent, the values a data mover needs to start: "sProductVersion" and
// "sQuenhostHostName" in the base section, "QHVersion" in the "Varnhold" section.
// Existing values are kept; both folders are owner-only (0700). False when a folder or
// value cannot be written, or, writing nothing, when the folder holds the volumes of a
// site whose database is missing (vh::NewSiteRefusal says why).
bool CreateSiteRegistry(const std::string& siteFolder);

// The host name of this machine (gethostname; "localhost" when that fails).
std::string LocalHostName();

}  // namespace base
}  // namespace vh
