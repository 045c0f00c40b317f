/*
 * Reads and writes a site's settings by name and derives host facts from them. Instance calls work
 * on the folder set with setSiteFolder, or else on the current site, and leave their result code
 * in m_lastError; the static host facts have no instance, so they look only at the current site's
 * base section and fall back to a default without reporting an error. Nothing is cached here: each
 * call goes to the settings store again. Setting up a new site's registry takes its folder as an
 * argument and depends on neither.
 */
#include "platform/base/TLPlatformInfo.h"

#include "platform/base/EvDebug.h"
#include "platform/base/MDLock.h"
#include "platform/base/SettingsStore.h"
#include "platform/util/SiteFolder.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// An empty value is treated like an absent one, so a host name left blank in the file still yields
// the fallback.
std::string baseValue(const char* name, const std::string& fallback) {
    std::string v;
    if (vh::base::settings::Read(vh::CurrentSiteFolder(), "", name, &v) == 0 && !v.empty()) return v;
    return fallback;
}

// Any non-zero number means true; a value that does not parse as a number gives the fallback, not
// false.
bool baseFlag(const char* name, uint64_t fallback) {
    std::string v;
    uint64_t n = 0;
    if (vh::base::settings::Read(vh::CurrentSiteFolder(), "", name, &v) == 0 &&
        vh::base::settings::ParseNumber(v, &n))
        return n != 0;
    return fallback != 0;
}

bool copyOut(const std::string& v, char* buf, size_t bufLen) {
    if (buf == nullptr || bufLen == 0) return false;
    // The terminator needs room too: "localhost" has 9 characters and fits from bufLen 10 on. A
    // value too long is not cut short but replaced by an empty text.
    if (v.size() + 1 > bufLen) {
        buf[0] = '\0';
        return false;
    }
    std::memcpy(buf, v.c_str(), v.size() + 1);
    return true;
}

}  // namespace

TLPlatformInfo::TLPlatformInfo() = default;
TLPlatformInfo::TLPlatformInfo(EvEvent* event) : m_event(event) {}
TLPlatformInfo::TLPlatformInfo(EvEvent& event) : m_event(&event) {}
TLPlatformInfo::~TLPlatformInfo() = default;

// Resolved on each call, so an object without its own folder follows a change of the current site.
std::string TLPlatformInfo::siteFolder() const { return m_site.empty() ? vh::CurrentSiteFolder() : m_site; }

// The base of the other number forms, which leave m_lastError to it. `*out` is written only on
// success, and a null `out` just tests whether a number is there.
bool TLPlatformInfo::getNumber(const char* section, const char* name, uint64_t* out) {
    std::string v;
    const int rc = vh::base::settings::Read(siteFolder(), section, name, &v);
    if (rc != 0) {
        m_lastError = static_cast<unsigned long>(rc);
        return false;
    }
    uint64_t n = 0;
    if (!vh::base::settings::ParseNumber(v, &n)) {
        m_lastError = EINVAL;
        return false;
    }
    if (out != nullptr) *out = n;
    m_lastError = 0;
    return true;
}

// Where uint64_t is unsigned long, unsigned long long is a distinct type of the same width, so its
// pointer needs this overload and the value passes through a local.
bool TLPlatformInfo::getNumber(const char* section, const char* name, unsigned long long* out) {
    uint64_t v = 0;
    if (!getNumber(section, name, &v)) return false;
    if (out != nullptr) *out = v;
    return true;
}

bool TLPlatformInfo::getNumber(const char* section, const char* name, unsigned int* out) {
    uint64_t v = 0;
    const bool found = getNumber(section, name, &v);
    // Higher bits are dropped without an error: a stored 4294967298 arrives as 2.
    if (found && out != nullptr) *out = static_cast<unsigned int>(v & 0xFFFFFFFFu);
    return found;
}

// Goes through the unsigned form, so a stored -1 is cut to 4294967295 and turns back into -1 in
// the cast.
bool TLPlatformInfo::getNumber(const char* section, const char* name, int* out) {
    unsigned int v = out != nullptr ? static_cast<unsigned int>(*out) : 0;
    const bool found = getNumber(section, name, &v);
    if (found && out != nullptr) *out = static_cast<int>(v);
    return found;
}

bool TLPlatformInfo::getString(const char* section, const char* name, std::string& out) {
    std::string v;
    const int rc = vh::base::settings::Read(siteFolder(), section, name, &v);
    if (rc != 0) {
        m_lastError = static_cast<unsigned long>(rc);
        return false;
    }
    out = v;
    m_lastError = 0;
    return true;
}

bool TLPlatformInfo::getString(const char* section, const char* name, char* buf, size_t bufLen) {
    // Emptied first, so an absent value also leaves a valid empty text behind.
    if (buf != nullptr && bufLen > 0) buf[0] = '\0';
    std::string v;
    if (!getString(section, name, v)) return false;
    if (!copyOut(v, buf, bufLen)) {
        // Replaces the 0 that the successful inner read has just stored; a null or zero-sized
        // buffer ends here as well.
        m_lastError = ERANGE;
        return false;
    }
    return true;
}

// The value is written as unsigned decimal: a caller's int -1 is widened to 18446744073709551615,
// whose low 32 bits the int form of getNumber reads as -1 again.
bool TLPlatformInfo::setNumber(const char* section, const char* name, uint64_t value) {
    const std::string text = std::to_string(value);
    const int rc = vh::base::settings::Write(siteFolder(), section, name, &text);
    m_lastError = static_cast<unsigned long>(rc);
    if (rc != 0) {
        EvDebug log;
        // Null names are replaced because passing null for %s is undefined.
        log.debugLvl(1, 0, "TLPlatformInfo::setNumber: cannot write [%s] [%s]: %s", section ? section : "",
                     name ? name : "", std::strerror(rc));
    }
    return rc == 0;
}

bool TLPlatformInfo::setString(const char* section, const char* name, const char* value) {
    // Null stores an empty value and does not delete the setting; delRegField does that, by
    // passing Write a null value pointer.
    const std::string text = value != nullptr ? value : "";
    const int rc = vh::base::settings::Write(siteFolder(), section, name, &text);
    m_lastError = static_cast<unsigned long>(rc);
    if (rc != 0) {
        EvDebug log;
        log.debugLvl(1, 0, "TLPlatformInfo::setString: cannot write [%s] [%s]: %s", section ? section : "",
                     name ? name : "", std::strerror(rc));
    }
    return rc == 0;
}

bool TLPlatformInfo::delRegField(const char* section, const char* name) {
    const int rc = vh::base::settings::Write(siteFolder(), section, name, nullptr);
    m_lastError = static_cast<unsigned long>(rc);
    return rc == 0;
}

bool TLPlatformInfo::getClientHostName(const char* /*clientName*/, char* buf, size_t bufLen) {
    return copyOut(baseValue("sClientHostName", vh::base::LocalHostName()), buf, bufLen);
}

std::string TLPlatformInfo::getClientHostName(const char* /*clientName*/) {
    return baseValue("sClientHostName", vh::base::LocalHostName());
}

const char* TLPlatformInfo::getPhysicalMachine() {
    // One string per thread, so a call in one thread cannot change the text another is still
    // reading.
    static thread_local std::string s_name;
    s_name = baseValue("sPhysicalMachineName", vh::base::LocalHostName());
    return s_name.c_str();
}

int TLPlatformInfo::IsCloudLaptopClient() { return baseFlag("bCloudLaptopClient", 0) ? 1 : 0; }

bool TLPlatformInfo::getVarnholdQHHostName(char* buf, size_t bufLen) {
    return copyOut(baseValue("sQuenhostHostName", vh::base::LocalHostName()), buf, bufLen);
}

bool TLPlatformInfo::IsCoreVHInstalled() { return baseFlag("bCoreVHInstalled", 1); }
bool TLPlatformInfo::IsFullVHInstalled() { return baseFlag("bFullVHInstalled", 1); }

namespace vh {
namespace base {

std::string LocalHostName() {
    char buf[256] = {0};
    // The size passed is one short of the zero-filled buffer, so even a truncated name stays
    // terminated.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

bool CreateSiteRegistry(const std::string& siteFolder) {
    if (siteFolder.empty()) return false;
    // The folder of a site whose database is missing is left as it is (Site.h).
    if (!vh::NewSiteRefusal(siteFolder).empty()) return false;
    // Comes after the refusal check, so a refused folder gets no new directories. Values are
    // written into registry, so it has to exist before the loop.
    if (!MakeDirs(siteFolder + "/registry", 0700) || !MakeDirs(siteFolder + "/locks", 0700)) return false;
    struct Default {
        const char* section;
        const char* name;
        const char* value;
    };
    const Default defaults[] = {
        {"", "sProductVersion", kDefaultProductVersion},
        {"", "sQuenhostHostName", kDefaultQuenhostHostName},
        {"Varnhold", "QHVersion", kDefaultQHVersion},
    };
    for (const Default& d : defaults) {
        // Only the return code matters here, hence the null value pointer. Skipping what is
        // already there keeps a site's own settings and lets a call that failed halfway be
        // repeated.
        if (settings::Read(siteFolder, d.section, d.name, nullptr) == 0) continue;
        const std::string v = d.value;
        if (settings::Write(siteFolder, d.section, d.name, &v) != 0) return false;
    }
    return true;
}

}  // namespace base
}  // namespace vh
