// media_fs: mount-path records, data-server and gluster mount paths, access parameters,
// the cached settings lookup under the named lock, and the host services.
#include "MediaFileSystem/varnholdFS.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/base/EvDebug.h"
#include "platform/base/MDLock.h"
#include "platform/base/TLPI.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/fs/SorrelFS.h"
#include "platform/fs/ScaleOut.h"

namespace {

// Settings section shared by the gluster switch, the lookup retry switch and the last SCSI update
// time; the getter and the setter of that time must both use it.
const char* const kSection = "Varnhold";
const char* const kMountPathLockName = "HVLNLxeBlxcAdbUvya";
// Five minutes for one wait. A GetMountPathInfo call that retries can wait this long twice.
constexpr unsigned long kMountPathLockWaitMs = 300000;

// The gluster support switch of the process: -1 until the setting has been read.
std::atomic<long long> lEnableLibGFAPI{-1};
// Has a meaning only once lEnableLibGFAPI is no longer -1; before that, false means not read yet.
std::atomic<bool> bEnableLibGFAPISupport{false};

// Builds the log definition on first use. The function-local static makes that happen once even
// when threads race here, and the object is never deleted, so it can still be used while the
// process shuts down.
_TlLogDef* MountPathLog() {
    static _TlLogDef* def = [] {
        _TlLogDef* d = new _TlLogDef();
        InitTLlog(d, "MEDIAFS    ", "V_MEDIAFS", static_cast<long>(getpid()));
        return d;
    }();
    return def;
}

}  // namespace

// ---------------------------------------------------------------------------- records

void WipeString(std::string& text) {
    if (text.capacity() == 0) return;
    // Growing to the full capacity first lets the loop also reach bytes left behind by a longer
    // earlier value. It needs no new buffer, so the old bytes are the ones overwritten.
    text.resize(text.capacity());
    // Writes through a volatile pointer count as visible effects, so the compiler may not drop
    // them although the text is cleared right after.
    volatile char* p = &text[0];
    for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
    text.clear();
}

void DataServerMountPathInfo::Reset() {
    bParsed = false;
    // -1 is none of the values 1 to 4 that the two parsers store, so it marks a record with no
    // known protocol.
    iProtocolType = -1;
    iNumber1 = 0;
    iNumber2 = 0;
    iNumber3 = 0;
    iGlusterPort = 0;
    iSpare = 0;
}

SMountInfo& SMountInfo::operator=(const SMountInfo& other) {
    // More than a shortcut: on self-assignment the wipe below would erase the very password that
    // is about to be copied.
    if (this == &other) return *this;
    iMountPathId = other.iMountPathId;
    iQuenfieldId = other.iQuenfieldId;
    sUserName = other.sUserName;
    // Plain assignment may free the old buffer or overwrite only part of it, so the old password
    // is cleared beforehand.
    WipeString(sPassword);
    sPassword = other.sPassword;
    sMountPath = other.sMountPath;
    hUserToken = other.hUserToken;
    iMountType = other.iMountType;
    iSubType = other.iSubType;
    iExtraInfo = other.iExtraInfo;
    iMountPathAttributes = other.iMountPathAttributes;
    dsInfo = other.dsInfo;
    return *this;
}

SMountInfo::~SMountInfo() { WipeString(sPassword); }

// Swaps separators one for one and does not merge doubled ones: \\srv\share becomes //srv/share. A
// null path gives an empty string.
std::string convertSlashes(const char* path) {
    std::string out;
    out.reserve(128);
    if (path == nullptr) return out;
    out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// ---------------------------------------------------------------------------- path kinds

void media_fs::ResetGlusterSwitchForTest() {
    lEnableLibGFAPI.store(-1);
    bEnableLibGFAPISupport.store(false);
}

// The first call reads the setting and later calls use the stored answer, so a changed setting
// shows only after a restart or ResetGlusterSwitchForTest. With the switch off, the volume itself
// is never asked about.
bool media_fs::IsGlusterMountPath(std::string path) {
    if (lEnableLibGFAPI.load() == -1) {
        TLPlatformInfo settings;
        uint64_t value = 0;
        bool read = settings.getNumber(kSection, "nEnableLibGFAPI", &value);
        // A setting that cannot be read counts as off. The signed cast makes a stored negative
        // number count as off too: all 64 bits set is -1 here, not a huge positive value.
        bool on = read && static_cast<int64_t>(value) >= 1;
        // Stored before lEnableLibGFAPI, because another thread that sees that one leave -1 goes
        // straight on to read this flag.
        bEnableLibGFAPISupport.store(on);
        lEnableLibGFAPI.store(on ? 1 : 0);
    }
    if (!bEnableLibGFAPISupport.load()) return false;
    return gluster_storage::is_on_gluster_volume(path);
}

bool media_fs::IsTessmarkPath(const std::string& path) {
    return CSorrelFS::IsSorrelPath(path) || IsGlusterMountPath(path);
}

bool media_fs::IsDataServerMountPath(std::string path) {
    if (IsGlusterMountPath(path)) return true;
    // The match is case-sensitive and includes the bar, so a plain folder called IPdata is not
    // taken for a data-server path.
    for (const char* kind : {"IP|", "SAN|", "FC|", "ISCSI|"}) {
        if (path.compare(0, std::strlen(kind), kind) == 0) return true;
    }
    return false;
}

// Fills out only when the volume information can be extracted; on failure the record stays as the
// caller passed it. The one host goes into both host name fields.
bool media_fs::ParseGlusterMountPath(std::string path, DataServerMountPathInfo& out) {
    std::string host, volume, inner;
    int port = 0;
    if (gluster_storage::extract_gluster_volume_info(path, host, volume, port, inner) != 0) return false;
    out.bParsed = true;
    out.iProtocolType = 3;
    out.sHostName = host;
    out.iGlusterPort = port;
    out.sGlusterVolume = volume;
    out.sPath = inner;
    out.sHostName2 = host;
    return true;
}

// Splits kind|number|number|host|number|path. "IP|12|3|hostA|8400|/data" gives protocol 4, numbers
// 12, 3 and 8400, host hostA and path /data. A false return can leave out partly filled, so
// callers must go by the return value.
bool media_fs::ParseDataServerMountPath(std::string path, DataServerMountPathInfo& out) {
    size_t bar = path.find('|');
    if (bar == std::string::npos) return false;
    const std::string kind = path.substr(0, bar);
    if (kind == "IP") {
        out.iProtocolType = 4;
    } else if (kind == "SAN" || kind == "FC") {
        out.iProtocolType = 1;
    } else if (kind == "ISCSI") {
        out.iProtocolType = 2;
    } else {
        return false;
    }
    out.bParsed = true;

    // The next field after `bar`, up to the following separator; false when there is none.
    size_t start = bar + 1;
    // Two bars in a row yield an empty text and true; each caller decides whether empty is
    // allowed. start moves on only when a bar was found.
    auto field = [&](std::string& text) {
        size_t next = path.find('|', start);
        if (next == std::string::npos) return false;
        text = path.substr(start, next - start);
        start = next + 1;
        return true;
    };
    // atol reads leading digits and gives 0 for text without any, so a field that is not a number
    // does not fail the parse.
    auto number = [](const std::string& text) { return static_cast<int32_t>(std::atol(text.c_str())); };

    std::string text;
    if (!field(text) || text.empty()) return false;
    out.iNumber1 = number(text);
    if (!field(text) || text.empty()) return false;
    out.iNumber2 = number(text);
    if (!field(text)) return false;
    // The host is the one field that may be empty; sHostName then keeps its earlier value.
    if (!text.empty()) out.sHostName = text;
    if (!field(text) || text.empty()) return false;
    out.iNumber3 = number(text);
    std::string rest = path.substr(start);
    // The path is the last field and must not be empty. A further bar means too many fields, so
    // the whole text is refused.
    if (rest.empty() || rest.find('|') != std::string::npos) return false;
    out.sPath = rest;
    return true;
}

// Turns a mount path into access parameters. User, password and id are stored before the path is
// examined, so an error return still leaves them in out.
CKoError media_fs::GetFSInitParams(unsigned int mountPathId, std::string path, int mountType, int subType,
                                   std::string user, std::string password, CFSInitParams& out) {
    out.user.sUserName = user;
    out.user.sPassword = password;
    out.iMountPathID = static_cast<int32_t>(mountPathId);
    // The password came by value; this clears the local copy, while the caller's string and the
    // one in out remain.
    WipeString(password);
    if (!IsDataServerMountPath(path)) {
        out.host.sPath = path;
        if (mountType == 7) {
            out.iType = CFSInitParams::FS_TYPE_CLOUD;
            out.iSubType = subType;
        } else {
            out.iType = CFSInitParams::FS_TYPE_PLAIN;
        }
        return CKoError::Success();
    }
    DataServerMountPathInfo ds;
    if (!ParseDataServerMountPath(path, ds)) {
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 103, "Cannot parse dataserver mountpath info [%s].",
                                    path.c_str());
    }
    // The parser also accepts SAN, FC and ISCSI, but access parameters are made just for protocol
    // 4, the IP kind. "SAN|..." therefore parses and then ends here with its type 1 in the
    // message.
    if (ds.iProtocolType != 4) {
        return FXErrorUtil::ErrorMM(FX_CODE_LOCATION, 103, "Unsupported dataserver type [%d].", ds.iProtocolType);
    }
    out.iType = CFSInitParams::FS_TYPE_DATASERVER;
    out.iSubType = 4;
    out.host.sPath = ds.sPath;
    const char* machine = TLPlatformInfo::getPhysicalMachine();
    out.sMachineName = machine != nullptr ? machine : "";
    out.host.sHostName = ds.sHostName;
    return CKoError::Success();
}

// ---------------------------------------------------------------------------- settings lookup

int media_fs::LookupMPInfoFromReg(int mountPathId, int quenfieldId, SMountInfo& out) {
    static const char* const kTag = "media_fs::GetMountPathInfoFromReg";
    out.hUserToken = 0;
    out.iMountPathId = static_cast<uint32_t>(mountPathId);
    out.iQuenfieldId = static_cast<uint32_t>(quenfieldId);

    // Every mover of every media-server process on this host looks mount paths up one at
    // a time.
    MDLock lock(kMountPathLockName);
    if (!lock.set(kMountPathLockWaitMs)) {
        TLlog(MountPathLog(), 1,
              "%s: Failed to set Named lock (HVLNLxeBlxcAdbUvya) before looking up mount path info from registry for "
              "MPID %d.",
              kTag, mountPathId);
        return 0;
    }
    TLPI_FileSystemAgent agent;
    int mountType = 0, subType = 0, extraInfo = 0, attributes = 0;
    if (agent.getMagneticMountPathInfo(mountPathId, quenfieldId, out.sMountPath, out.sUserName, out.sPassword,
                                       mountType, subType, extraInfo, attributes) != 1) {
        TLlog(MountPathLog(), 1,
              "%s: Error: getMagneticMountPathInfo failed to retrieve mount path information for %d. Error = %lu",
              kTag, mountPathId, agent.getLastError());
        lock.unset();
        return 0;
    }
    out.iMountType = mountType;
    out.iSubType = subType;
    out.iExtraInfo = extraInfo;
    out.iMountPathAttributes = attributes;
    // A plain path needs no dsInfo and passes. A path of a data-server kind that does not parse
    // fails the whole lookup, though the settings were read.
    if (IsDataServerMountPath(out.sMountPath) && !ParseDataServerMountPath(out.sMountPath, out.dsInfo)) {
        lock.unset();
        return 0;
    }
    lock.unset();
    return 1;
}

bool media_fs::GetMountPathInfo(unsigned int mountPathId, unsigned int quenfieldId, SMountInfo& out) {
    // Held across the registry lookup as well, so two threads cannot fetch and append the same
    // record. The price is that others using this cache wait as long as the lookup does.
    TlCriticalSectionLock guard(&m_csMountPathCache);
    for (const SMountInfo& cached : m_mountPathCache) {
        if (cached.iMountPathId == mountPathId && cached.iQuenfieldId == quenfieldId) {
            out = cached;
            return true;
        }
    }
    SMountInfo info;
    info.iMountPathId = mountPathId;
    info.iQuenfieldId = quenfieldId;
    info.hUserToken = 0;
    bool found = LookupMPInfoFromReg(static_cast<int>(mountPathId), static_cast<int>(quenfieldId), info) == 1;
    bool retried = false;
    if (!found && quenfieldId != 2) {
        TLPlatformInfo settings;
        unsigned int retry = 0;
        if (settings.getNumber(kSection, "RetryMPLookupOnQFIdFailure", &retry) && retry != 0) {
            retried = true;
            // The retry fills a fresh record, so nothing that the failed first lookup wrote gets
            // into the result.
            SMountInfo again;
            found = LookupMPInfoFromReg(static_cast<int>(mountPathId), 2, again) == 1;
            if (found) info = again;
        }
    }
    // Only successes are cached; after a failure the next call goes to the registry again.
    if (found) {
        m_mountPathCache.push_back(info);
        out = info;
        return true;
    }
    TLlog(m_pLogDef, 1, "%s: Failed to look up mount path info from registry for MPID %d, QFID %d%s",
          "media_fs::GetMountPathInfo", static_cast<int>(mountPathId), static_cast<int>(quenfieldId),
          retried ? ", lookup for quenfieldid 2 failed also" : ".");
    m_llLastMMError = MEDIAFS_ERR_MOUNT_PATH_LOOKUP;
    return false;
}

// ---------------------------------------------------------------------------- host services

bool media_fs::GetQuenhostName(std::string& out) {
    out.clear();
    TLPI_Varnhold varnhold;
    if (varnhold.setFocus(TLPI_Focus::getFocus()) == 0) {
        TLlog(m_pLogDef, -1, "Failed to Set Varnhold Platform Info focus");
        return false;
    }
    const char* name = varnhold.getQuenhostHostName();
    if (name == nullptr || name[0] == '\0') {
        TLlog(m_pLogDef, -1, "Failed to Get Varnhold's Quenhost Host Name");
        return false;
    }
    out = name;
    return true;
}

// The caller's buffer must have room for 1024 bytes, the size of the local one, as no length is
// passed. On failure it receives an empty string.
void media_fs::getLocalHostName(char* out) {
    if (out == nullptr) return;
    out[0] = '\0';
    char buffer[1024];
    std::memset(buffer, 0, sizeof buffer);
    if (!TLPlatformInfo::getClientHostName(TLPlatformInfo::getPhysicalMachine(), buffer, sizeof buffer) ||
        buffer[0] == '\0') {
        buffer[0] = '\0';
        TLlog(m_pLogDef, 1, ":%s:%d: Failed to get hostname from VH PLATFORM INFO", __FILE__, __LINE__);
    }
    std::memcpy(out, buffer, std::strlen(buffer) + 1);
}

// Goes by the error left in m_llLastMMError, so it has to run before another failing call replaces
// that value. Codes not listed return 0 without calling doScsiUpdate.
int media_fs::checkAndDoScsiUpdate(int driveId, std::string& text, const char* name) {
    switch (m_llLastMMError) {
    case 770:
    case 776:
    case 781:
    case 792:
    case 973:
    case 40012:
        return doScsiUpdate(driveId, text, (name != nullptr && name[0] != '\0') ? 2 : 1, name);
    default:
        return 0;
    }
}

int media_fs::doScsiUpdate(int, std::string&, unsigned char, const char*) { return 0; }

void media_fs::getLastScsiUpdateTime(unsigned long& t) {
    // Zero stands for no recorded time, which is also the result when the setting cannot be read.
    t = 0;
    TLPlatformInfo settings;
    uint64_t value = 0;
    if (settings.getNumber(kSection, "lastUpdateScsiTime", &value)) t = static_cast<unsigned long>(value);
}

void media_fs::setLastScsiUpdateTime(unsigned long t) {
    TLPlatformInfo settings;
    settings.setNumber(kSection, "lastUpdateScsiTime", t);
}
