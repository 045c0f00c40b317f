/*
 * Reads and writes the settings of magnetic mount paths as separate values in one section of the
 * settings store. Reader and writer build their value names through the same helper, so both agree
 * on where a field lives. The presence of the path value alone decides whether a mount path is
 * known. A process-wide atomic counter records the lookups, so that callers' caching can be
 * checked.
 */
#include "platform/fs/FileSystemAgent.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/base/TLPlatformInfo.h"

namespace {

const char* const kSection = "MagneticMountPaths";
std::atomic<uint64_t> g_lookups{0};

// Field(3, 2, "iSubType") gives "MP3.QF2.iSubType". Changing this format would orphan the settings
// already stored.
std::string Field(int mountPathId, int quenfieldId, const char* field) {
    return "MP" + std::to_string(mountPathId) + ".QF" + std::to_string(quenfieldId) + "." + field;
}

}  // namespace

int TLPI_FileSystemAgent::getMagneticMountPathInfo(int mountPathId, int quenfieldId, std::string& mountPath,
                                                   std::string& userName, std::string& password, int& mountType,
                                                   int& subType, int& extraInfo, int& mountPathAttributes) {
    // Counted before the store is asked, so lookups of unknown mount paths count as well.
    ++g_lookups;
    m_lastError = 0;
    std::string path;
    if (!m_info.getString(kSection, Field(mountPathId, quenfieldId, "sMountPath").c_str(), path)) {
        // When the store reports no error of its own the value is just absent, which becomes
        // ENOENT. The output arguments are still untouched at this return.
        m_lastError = m_info.getLastError() != 0 ? m_info.getLastError() : ENOENT;
        return 0;
    }
    std::string user, secret;
    // The results of these reads are not checked: a mount path without user or password is still
    // known.
    m_info.getString(kSection, Field(mountPathId, quenfieldId, "sUserName").c_str(), user);
    m_info.getString(kSection, Field(mountPathId, quenfieldId, "sPassword").c_str(), secret);
    // An absent number leaves `v` at 0. The store holds unsigned values, so a field recorded as -1
    // is kept as 4294967295 and the cast turns it back into -1.
    auto number = [&](const char* field) {
        unsigned int v = 0;
        m_info.getNumber(kSection, Field(mountPathId, quenfieldId, field).c_str(), &v);
        return static_cast<int>(v);
    };
    mountPath = path;
    userName = user;
    password = secret;
    mountType = number("iMountType");
    subType = number("iSubType");
    extraInfo = number("iExtraInfo");
    mountPathAttributes = number("iMountPathAttributes");
    // Do not leave a copy of the password behind in this frame's buffer.
    secret.assign(secret.size(), '\0');
    return 1;
}

bool TLPI_FileSystemAgent::setMagneticMountPathInfo(int mountPathId, int quenfieldId, const std::string& mountPath,
                                                    const std::string& userName, const std::string& password,
                                                    int mountType, int subType, int extraInfo,
                                                    int mountPathAttributes) {
    TLPlatformInfo info;
    // Each write runs only if those before it succeeded. Fields written ahead of a failure stay in
    // the store, so after false the caller should record the whole set again.
    bool ok = info.setString(kSection, Field(mountPathId, quenfieldId, "sMountPath").c_str(), mountPath.c_str());
    ok = ok && info.setString(kSection, Field(mountPathId, quenfieldId, "sUserName").c_str(), userName.c_str());
    ok = ok && info.setString(kSection, Field(mountPathId, quenfieldId, "sPassword").c_str(), password.c_str());
    ok = ok && info.setNumber(kSection, Field(mountPathId, quenfieldId, "iMountType").c_str(),
                              static_cast<uint32_t>(mountType));
    ok = ok && info.setNumber(kSection, Field(mountPathId, quenfieldId, "iSubType").c_str(),
                              static_cast<uint32_t>(subType));
    ok = ok && info.setNumber(kSection, Field(mountPathId, quenfieldId, "iExtraInfo").c_str(),
                              static_cast<uint32_t>(extraInfo));
    ok = ok && info.setNumber(kSection, Field(mountPathId, quenfieldId, "iMountPathAttributes").c_str(),
                              static_cast<uint32_t>(mountPathAttributes));
    return ok;
}

namespace vh {
namespace fs {
uint64_t MountPathLookupCount() { return g_lookups.load(); }
void ResetMountPathLookupCount() { g_lookups.store(0); }
}  // namespace fs
}  // namespace vh
