// media_fs: retention of closed chunks and the volume size walk on disk mount paths.
#include "MediaFileSystem/varnholdFS.h"

#include <ctime>
#include <string>
#include <sys/stat.h>

#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlException.h"
#include "platform/util/KoFile.h"

namespace {
// The largest time a signed 32-bit time field holds (2038-01-19 03:14:07 UTC).
const long long kMax32BitTime = 2147483647LL;
// Times past it are stored less 2^31, so that 2038..2071 read back as 1970..2003.
const long long kWrapOffset = 2147483648LL;
// The latest wrapped time kept: 2071-01-19 08:14:07 UTC before the wrap. Later retention
// ends are held here.
const long long kMaxWrappedTime = 1041397199LL;
const long long kSecondsPerDay = 86400LL;
// Mode of a chunk file kept for retention: read for everyone, write for nobody.
const mode_t kReadOnlyMode = 0444;
}  // namespace

long long media_fs::RetentionTime(long long changeTime, long long days, bool smartLock, bool& cut) {
    cut = false;
    long long t = changeTime + days * kSecondsPerDay;
    if (smartLock) return t;
    if (t > kMax32BitTime) {
        t -= kWrapOffset;
        if (t > kMaxWrappedTime) {
            t = kMaxWrappedTime;
            cut = true;
        }
    }
    return t;
}

int media_fs::markFileReadOnly(const char* path) {
    struct stat st;
    CKoError err = CKoFile::Stat(path, &st);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Cannot stat file [%s], error=%s", path, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    // Owner-write already clear: marked before. Its retention time must not move.
    if ((st.st_mode & S_IWUSR) == 0) return 0;

    bool cut = false;
    const time_t retention = static_cast<time_t>(
        RetentionTime(static_cast<long long>(st.st_ctime), static_cast<long long>(m_nRetentionDays), m_bIsilonSmartLock, cut));
    if (cut) {
        TLlog(m_pLogDef, 1,
              "The retention time of the file [%s] to be set is [%d] days. This value is more than the supported "
              "limit.Setting it to the Max possible.",
              path, m_nRetentionDays);
    }
    err = CKoFile::SetTimes(path, nullptr, &retention, nullptr);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Cannot set the access time of [%s], error=%s", path, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    err = CKoFile::Chmod(path, kReadOnlyMode);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Cannot change to read only mode for [%s], error=%s", path, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    return 0;
}

int media_fs::markMagneticPathReadOnly(const char* path) {
    if (!m_bChunkReadOnly) return 0;
    CKoFile::EnableLongNamespace(path);

    bool isFolder = false;
    CKoError err = CKoPath::IsDirectory(path, isFolder);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Failed to check whether path [%s] is a directory or not, error=%s", path,
              err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    if (!isFolder) {
        if (markFileReadOnly(path) != 0) {
            TLlog(m_pLogDef, 1, "Cannot mark the file [%s] as read only.", path);
            return -1;
        }
        return 0;
    }

    // A chunk folder: its own files only; "." and ".." and subfolders are not listed.
    CKoDirectory folder;
    err = folder.Open(path, "*", true);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "Cannot open the directory [%s] for iterating, error=%s", path, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        return -1;
    }
    for (;;) {
        SKoDirEntry entry;
        bool end = false;
        err = folder.GetEntry(entry, end);
        if (err.IsError()) {
            TLlog(m_pLogDef, 1, "Cannot get the directory entry for path [%s], error=%s", path, err.AsString().c_str());
            ConvertAndSetLastMMError(err);
            return -1;
        }
        if (end) break;
        const std::string file = CKoPath::Append(path, entry.m_sName.c_str());
        if (markFileReadOnly(file.c_str()) != 0) {
            TLlog(m_pLogDef, 1, "Cannot mark the file [%s] as read only.", file.c_str());
            return -1;
        }
    }
    folder.Close();
    return 0;
}

int media_fs::PopulateMagneticVolumeSize() {
    static const char* const kTag = "media_fs::PopulateMagneticVolumeSize";
    m_llMagneticVolumeSize = 0;
    CKoError err;
    try {
        CImpersonator impersonation(m_loggedOnUser);
        err = CKoDirectory::Walk(m_szPath, this, -1, false, &media_fs::DirectoryWalkerStatic);
    } catch (const TlException& e) {
        // Without the mount path user's identity the folder cannot be read as it should:
        // a size from it would be wrong, so the walk fails.
        TLlog(m_pLogDef, 1, "%s: Caught exception in impersonation: %s", kTag, e.getMessage());
        setError(MEDIAFS_ERR_LOGON, "User impersonation failure");
        m_llMagneticVolumeSize = -1;
        return -1;
    }
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: CKoDirectory::Walk failed, path=[%s], error=%s", kTag, m_szPath, err.AsString().c_str());
        ConvertAndSetLastMMError(err);
        m_llMagneticVolumeSize = -1;
        return -1;
    }
    return 0;
}

CKoError media_fs::DirectoryWalkerStatic(const char* folder, const char* name, bool isFolder, void* context) {
    return static_cast<media_fs*>(context)->DirectoryWalker(folder, name, isFolder);
}

CKoError media_fs::DirectoryWalker(const char* folder, const char* name, bool isFolder) {
    if (isFolder) return CKoError::Success();
    const std::string file = CKoPath::Append(folder != nullptr ? folder : "", name != nullptr ? name : "");
    struct stat st;
    CKoError err = CKoFile::Stat(file.c_str(), &st);
    if (err.IsError()) {
        TLlog(m_pLogDef, 1, "%s: CKoFile::Stat failed, File=[%s], error=%s", "media_fs::DirectoryWalker()", file.c_str(),
              err.AsString().c_str());
        return err;
    }
    m_llMagneticVolumeSize += static_cast<long long>(st.st_size);
    return CKoError::Success();
}
