#include "platform/site/Site.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <system_error>
#include <utility>

#include "platform/base/MDLock.h"
#include "platform/base/SettingsStore.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/fs/FSInterface.h"
#include "platform/util/BindMounts.h"
#include "platform/util/SiteFolder.h"

namespace vh {
namespace site {

// Here `fs` is the standard library's (vh::fs, the file-system access library, is
// named in full).
namespace fs = std::filesystem;

namespace {

std::mutex g_currentMutex;
std::map<std::string, std::shared_ptr<Site>>* g_sites = nullptr;

// A child made with fork (and no exec) must not use the parent's database connection:
// it forgets the parent's sites (without closing them) and opens its own on first use.
void forkPrepare() { g_currentMutex.lock(); }
void forkParent() { g_currentMutex.unlock(); }
void forkChild() {
    g_sites = nullptr;  // the parent's connections are left alone, not closed
    g_currentMutex.unlock();  // locked by this same thread in forkPrepare
}
struct ForkGuard {
    ForkGuard() { ::pthread_atfork(forkPrepare, forkParent, forkChild); }
} g_forkGuard;

// The site's folders are made 0700 whatever the umask.
void makeOwnerOnlyFolder(const std::string& path) {
    errno = 0;
    if (!vh::base::MakeDirs(path, 0700))
        throw SiteDbError("cannot create folder " + path + ": " + std::strerror(errno != 0 ? errno : ENOTDIR));
}

thread_local std::string t_lastOpenError;
thread_local bool t_lastOpenBusy = false;

int64_t folderBytes(const std::string& path) {
    std::error_code ec;
    int64_t total = 0;
    if (!fs::exists(path, ec)) return 0;
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) {
            auto sz = it->file_size(fec);
            if (!fec) total += static_cast<int64_t>(sz);
        }
    }
    return total;
}

VolumeRecord volumeFromRow(const DbRow& r) {
    VolumeRecord v;
    v.id = static_cast<int>(r.i(0));
    v.mediaId = static_cast<int>(r.i(1));
    v.mediaGroupId = static_cast<int>(r.i(2));
    v.mountPathId = static_cast<int>(r.i(3));
    v.libraryId = static_cast<int>(r.i(4));
    v.mediaType = static_cast<int>(r.i(5));
    v.blockSizeKB = static_cast<int>(r.i(6));
    v.numFiles = r.i(7);
    v.fileMarker = r.i(8);
    v.usedBytes = r.i(9);
    v.logicalBytes = r.i(10);
    v.physicalBytes = r.i(11);
    v.freeMB = r.i(12);
    v.volumeSizeMB = r.i(13);
    v.writeTime = r.i(14);
    v.streamId = static_cast<int>(r.i(15));
    v.full = r.i(16) != 0;
    v.fullReason = static_cast<int>(r.i(17));
    if (!r.isNull(18)) v.mountPoint = Site::DiskVolumeFolder(r.s(18), v.id);
    return v;
}

const char* const kVolumeSelect =
    "SELECT v.id, v.media_id, v.media_group_id, v.mount_path_id, v.library_id, v.media_type, v.block_size_kb,"
    " v.num_files, v.file_marker, v.used_bytes, v.logical_bytes, v.physical_bytes, v.free_mb, v.volume_size_mb,"
    " v.write_time, v.stream_id, v.full, v.full_reason, mp.path FROM volumes v"
    " LEFT JOIN mount_paths mp ON mp.id = v.mount_path_id";

ChunkRecord chunkFromRow(const DbRow& r) {
    ChunkRecord c;
    c.id = r.i(0);
    c.copyId = r.i(1);
    c.quenfieldId = r.i(2);
    c.volumeId = r.i(3);
    c.fileMarker = r.i(4);
    c.hdrVersion = r.i(5);
    c.physicalSize = r.i(6);
    c.logicalSize = r.i(7);
    c.writeTime = r.i(8);
    c.flags = static_cast<uint64_t>(r.i(9));
    c.drivePoolId = r.i(10);
    c.phase = static_cast<int>(r.i(11));
    c.jobId = r.i(12);
    return c;
}

const char* const kChunkSelect =
    "SELECT id, copy_id, quenfield_id, volume_id, file_marker, hdr_version, physical_size, logical_size,"
    " write_time, flags, drive_pool_id, phase, job_id FROM chunks";

ChunkAfileRecord chunkAfileFromRow(const DbRow& r) {
    ChunkAfileRecord a;
    a.chunkId = r.i(0);
    a.afileId = r.i(1);
    a.copyId = r.i(2);
    a.seqNo = r.i(3);
    a.physicalOffset = r.i(4);
    a.logicalOffset = r.i(5);
    a.physicalSize = r.i(6);
    a.logicalSize = r.i(7);
    a.uncompSize = r.i(8);
    a.flags = static_cast<uint64_t>(r.i(9));
    a.isLast = r.i(10) != 0;
    a.jobId = r.i(11);
    return a;
}

const char* const kChunkAfileSelect =
    "SELECT chunk_id, afile_id, copy_id, seq_no, physical_offset, logical_offset, physical_size, logical_size,"
    " uncomp_size, flags, is_last, job_id FROM chunk_afiles";

}  // namespace

std::string Site::DiskVolumeFolder(const std::string& mountPath, int volumeId) {
    std::string p = mountPath;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p + "/TL_MAGNETIC/V_" + std::to_string(volumeId);
}

namespace {

bool SameFolder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string Untrailed(std::string name) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

// The nearest folder at or above `at` (by names) that holds a site database; "" for none.
fs::path SiteFolderAbove(fs::path at, struct stat& db) {
    for (;; at = at.parent_path()) {
        if (::stat((at / "site.db").c_str(), &db) == 0) return at;
        if (at == at.parent_path() || at.empty()) return fs::path();
    }
}

// `held` is the folder `name` (the deepest part of `shown` that exists) led to when it
// was looked at. It is looked for where its name leads with links resolved and behind
// the bind mounts that show it, and each place that is still `held` is held against the
// site folders above it.
std::string ForeignRefusalOf(const std::string& siteFolder, const std::string& shown, const fs::path& name,
                                    const struct stat& held) {
    struct stat own;
    if (::stat((siteFolder + "/site.db").c_str(), &own) != 0) return std::string();
    std::error_code ec;
    fs::path real = fs::canonical(name, ec);
    if (ec) real = name;
    const fs::path behind = vh::PathBehindBindMounts(real.string());
    bool found = false;
    for (const fs::path& place : {real, behind}) {
        struct stat st;
        if (::stat(place.c_str(), &st) != 0 || !SameFolder(st, held)) continue;
        found = true;
        struct stat db;
        const fs::path site = SiteFolderAbove(place, db);
        if (site.empty() || SameFolder(db, own)) continue;
        std::string how;
        if (place != real) {
            how = " (it is " + place.string() + " shown through a bind mount)";
        } else if (real != name.lexically_normal()) {
            how = " (it is " + real.string() + " reached through a link)";
        }
        return "The folder [" + Untrailed(shown) + "]" + how + " belongs to the site [" + site.string() +
               "], not to this site [" + siteFolder + "]" +
               (how.empty() ? std::string() : ": it is another site's folder") +
               ": a site reads and writes only its own volume folders";
    }
    if (found) return std::string();
    return "The folder [" + Untrailed(shown) + "] is no longer where it was when it was looked at (moved, or a mount "
           "changed meanwhile): it is not used";
}

}  // namespace

std::string Site::ForeignFolderRefusal(const std::string& folder) const {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(folder), ec);
    if (ec) return std::string();
    p = p.lexically_normal();
    // The deepest part that exists is the folder held.
    while (!p.empty() && !fs::exists(p, ec)) {
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    struct stat held;
    if (::stat(p.c_str(), &held) != 0) return std::string();
    return ForeignRefusalOf(m_folder, folder, p, held);
}

std::string Site::HeldFolderRefusal(int fd, const std::string& name) const {
    struct stat held;
    if (::fstat(fd, &held) != 0) return "The folder [" + Untrailed(name) + "] cannot be looked at: " + std::strerror(errno);
    return ForeignRefusalOf(m_folder, name, fs::path(name).lexically_normal(), held);
}

namespace {

// Syncs the folder open at `fd` (named `path`), whose entries were just changed; throws
// when it cannot.
void SyncMadeFolderAt(int fd, const std::string& path, const std::string& made) {
    const CKoError rc = ::vh::fs::SyncFolderAt(fd, path);
    if (rc.IsError()) throw SiteDbError("cannot make the folder " + made + " durable: " + rc.AsString());
}

// makeOwnerOnlyFolder whose folders outlive a power cut: each folder it makes gets its
// name made durable (the folder that holds it synced once, after all are made), since
// what the site records next relies on it (site.db naming a medium's slot in
// tape_media, a volume's chunks in a mount path, a drive's files in its folder). A
// folder that was there already costs nothing.
void makeDurableFolders(std::initializer_list<std::string> paths) {
    // The folders to sync (the outermost first), each with a folder made in it.
    std::vector<std::pair<std::string, std::string>> parents;
    for (const std::string& path : paths) {
        std::vector<std::string> missing;  // the folders to be made, deepest first
        std::string p = path;
        struct stat st;
        while (!p.empty() && p != "/" && ::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
            missing.push_back(p);
            const size_t slash = p.find_last_of('/');
            if (slash == std::string::npos) break;
            p = slash == 0 ? std::string("/") : p.substr(0, slash);
        }
        makeOwnerOnlyFolder(path);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            const size_t slash = it->find_last_of('/');
            const std::string parent = slash == std::string::npos ? std::string(".")
                                       : slash == 0                ? std::string("/")
                                                                   : it->substr(0, slash);
            if (std::find_if(parents.begin(), parents.end(), [&](const std::pair<std::string, std::string>& q) {
                    return q.first == parent;
                }) == parents.end())
                parents.emplace_back(parent, *it);
        }
    }
    for (const auto& q : parents) {
        const int fd = ::open(q.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throw SiteDbError("cannot make the folder " + q.second + " durable: " + std::strerror(errno));
        try {
            SyncMadeFolderAt(fd, q.first, q.second);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
    }
}

void makeDurableFolder(const std::string& path) { makeDurableFolders({path}); }

}  // namespace

std::string Site::OpenMountPathFolder(const std::string& mountPathIn, bool make, int& fd) const {
    fd = -1;
    const std::string mountPath = Untrailed(mountPathIn);
    if (make) makeDurableFolder(mountPath);
    const int held = ::open(mountPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) {
        const int err = errno;
        struct stat link;
        if (::lstat(mountPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            // Where the link leads says whose folder it is, when it is a site's.
            const std::string foreign = ForeignFolderRefusal(mountPath);
            return "the mount path " + mountPath + " is a link, which the site does not follow (its mount paths are "
                   "its own folders)" + (foreign.empty() ? std::string() : ": " + foreign) + "; nothing is written there";
        }
        return "the mount path " + mountPath + " cannot be opened: " + std::strerror(err);
    }
    const std::string why = HeldFolderRefusal(held, mountPath);
    if (!why.empty()) {
        ::close(held);
        return "the mount path " + mountPath + " is not the site's own: " + why + "; nothing is written there";
    }
    fd = held;
    return std::string();
}

namespace {

// Opens the folder `name` in the folder open at `dirFd`, made owner-only when missing,
// never through a link; -1 with errno when it cannot. `made` tells whether it was made
// here (its name is then not durable until the folder at `dirFd` is synced).
int OpenOrMakeFolderAt(int dirFd, const char* name, bool& made) {
    made = ::mkdirat(dirFd, name, 0700) == 0;
    if (!made && errno != EEXIST) return -1;
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool Site::IsLocalFolderMountPath(const std::string& path, int type) {
    return type == 0 && !path.empty() && path.front() == '/' && path.find('|') == std::string::npos;
}

void Site::MakeVolumeFolderIn(int fd, const std::string& mountPathIn, int volumeId) {
    // Each folder made here is made durable in the folder held (synced once, when made):
    // the first chunk's commit relies on the volume folder's name.
    const std::string mountPath = Untrailed(mountPathIn);
    bool madeMagnetic = false, madeVolume = false;
    const int magnetic = OpenOrMakeFolderAt(fd, "TL_MAGNETIC", madeMagnetic);
    const std::string folder = DiskVolumeFolder(mountPath, volumeId);
    if (magnetic < 0) throw SiteDbError("cannot create folder " + folder + ": " + std::strerror(errno));
    const std::string name = "V_" + std::to_string(volumeId);
    const int volume = OpenOrMakeFolderAt(magnetic, name.c_str(), madeVolume);
    const int err = errno;
    if (volume < 0) {
        ::close(magnetic);
        throw SiteDbError("cannot create folder " + folder + ": " + std::strerror(err));
    }
    ::close(volume);
    try {
        if (madeVolume) SyncMadeFolderAt(magnetic, mountPath + "/TL_MAGNETIC", folder);
        if (madeMagnetic) SyncMadeFolderAt(fd, mountPath, mountPath + "/TL_MAGNETIC");
    } catch (...) {
        ::close(magnetic);
        throw;
    }
    ::close(magnetic);
}

Site::Site(const std::string& folder, SiteDbAccess access) : m_folder(folder) {
    const std::string refusal = vh::NewSiteRefusal(folder);
    if (!refusal.empty()) throw SiteDbError(refusal);
    if (access == SiteDbAccess::kReadOnly) {
        m_db.reset(new SiteDb(folder + "/site.db", access));
        DbRow r;
        if (m_db->QueryOne("SELECT value FROM meta WHERE name = 'id_base'", {}, r)) m_idBase = r.i(0);
        return;
    }
    // The site's folder and its settings and lock folders are named durably before the
    // database is made in them.
    makeDurableFolders({folder + "/registry", folder + "/locks"});
    // SiteDb keeps the database and its journals to the owner.
    m_db.reset(new SiteDb(folder + "/site.db"));
    ensureSecrets();
    ensureIdBase();
}

namespace {
std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw SiteDbError("no random bytes for the site's keys");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
}  // namespace

// The site's key (wraps archive-file and drive keys) and this machine's network
// password are made once, at random, when the site is created; they live only in the
// site. INSERT OR IGNORE: two processes opening a new site at once keep one value.
void Site::ensureSecrets() {
    m_db->Exec("INSERT OR IGNORE INTO meta (name, value) VALUES ('site_key', ?)", {randomHex(32)});
    m_db->Exec("INSERT OR IGNORE INTO meta (name, value) VALUES ('network_password', ?)", {randomHex(16)});
}

// Ids of volumes, chunks, archive files and jobs start above a base drawn at random when
// the site is made, so that the ids the media carry (chunk headers, chunk map trailers,
// volume folder names, labels) differ between sites made alike, even in the same second:
// a chunk, volume or medium of another site then fails its identity checks instead of
// passing for one of this site's. The base leaves kIdRoom ids below 2^31, the widest
// that the 32-bit fields on media (archive-file and volume ids) hold. A site made before
// bases existed keeps numbering from where it is. The setting "SiteIdBase" in the
// site's registry, when present at creation, pins the base (reproducible tests).
namespace {
constexpr int64_t kIdBaseMin = int64_t{1} << 20;
constexpr int64_t kIdRoom = int64_t{1} << 30;
const char* const kIdTables[] = {"volumes", "chunks"};
}  // namespace

void Site::ensureIdBase() {
    DbRow r;
    if (m_db->QueryOne("SELECT value FROM meta WHERE name = 'id_base'", {}, r)) {
        m_idBase = r.i(0);
        return;
    }
    int64_t base = 0;
    uint64_t pinned = 0;
    std::string text;
    if (vh::base::settings::Read(m_folder, "", "SiteIdBase", &text) == 0 &&
        vh::base::settings::ParseNumber(text, &pinned) && pinned < static_cast<uint64_t>(kIdRoom)) {
        base = static_cast<int64_t>(pinned);
    } else {
        uint32_t draw = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1)
            throw SiteDbError("no random bytes for the site's id base");
        base = kIdBaseMin + static_cast<int64_t>(draw % static_cast<uint32_t>(kIdRoom - kIdBaseMin));
    }
    SiteDb::Tx tx(*m_db);
    if (m_db->Exec("INSERT OR IGNORE INTO meta (name, value) VALUES ('id_base', ?)", {base}) == 0) {
        // Another process made the site at the same time: take its base.
        m_db->QueryOne("SELECT value FROM meta WHERE name = 'id_base'", {}, r);
        m_idBase = r.i(0);
        tx.Commit();
        return;
    }
    bool fresh = true;
    for (const char* t : kIdTables) {
        DbRow n;
        m_db->QueryOne((std::string("SELECT COUNT(*) FROM sqlite_sequence WHERE name = '") + t + "'").c_str(), {},
                       n);
        if (n.i(0) != 0) fresh = false;
    }
    if (fresh) {
        for (const char* t : kIdTables)
            m_db->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?, ?)", {std::string(t), base});
    }
    m_db->Exec("INSERT OR IGNORE INTO meta (name, value) VALUES ('next_id.jobs', ?)", {base + 1});
    m_db->Exec("INSERT OR IGNORE INTO meta (name, value) VALUES ('next_id.archive_files', ?)", {base + 1});
    tx.Commit();
    m_idBase = base;
}

int64_t Site::newId(const char* table) {
    const std::string counter = std::string("next_id.") + table;
    const std::string known = std::string("SELECT 1 FROM ") + table + " WHERE id = ?";
    SiteDb::Tx tx(*m_db);
    DbRow r;
    int64_t id = m_idBase + 1;
    if (m_db->QueryOne("SELECT value FROM meta WHERE name = ?", {counter}, r)) id = r.i(0);
    // Skip ids a host or test registered by hand.
    while (m_db->QueryOne(known.c_str(), {id}, r)) ++id;
    RefuseIdPastLimit(table, id);
    m_db->Exec("INSERT OR REPLACE INTO meta (name, value) VALUES (?, ?)", {counter, id + 1});
    tx.Commit();
    return id;
}

int64_t Site::NewJobId(const JobSpec& job) {
    SiteDb::Tx tx(*m_db);
    JobSpec j = job;
    j.jobId = newId("jobs");
    AddJob(j);
    tx.Commit();
    return j.jobId;
}

int64_t Site::NewArchiveFileId(const ArchiveFileSpec& afile) {
    SiteDb::Tx tx(*m_db);
    ArchiveFileSpec a = afile;
    a.id = newId("archive_files");
    AddArchiveFile(a);
    tx.Commit();
    return a.id;
}

namespace {
// The largest random step a writing job moves the counters on by: wide enough that two
// histories of one site rarely land on the same ids, narrow enough to leave room for
// some hundred thousand jobs in the 2^30 ids above any base.
constexpr int64_t kIdStepRoom = int64_t{1} << 13;
constexpr int64_t kIdLimit = INT32_MAX;

// A step fixed by a test (SetIdStepForTest); 0: drawn at random.
std::atomic<int64_t> g_fixedIdStep{0};

int64_t RandomStep() {
    const int64_t fixed = g_fixedIdStep.load();
    if (fixed > 0) return std::min(fixed, kIdStepRoom);
    uint32_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1)
        throw SiteDbError("no random bytes for the site's ids");
    return 1 + static_cast<int64_t>(draw % static_cast<uint32_t>(kIdStepRoom));
}

// The id in a name the media give a chunk's files and folders; 0 for any other name.
int64_t ChunkIdOfName(const std::string& name) {
    static const char* const kPrefixes[] = {"CHUNKMAP_TRAILER_", "CHUNK_META_DATA_", "CHUNK_"};
    for (const char* prefix : kPrefixes) {
        const size_t n = std::strlen(prefix);
        if (name.compare(0, n, prefix) != 0) continue;
        const std::string digits = name.substr(n);
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stoll(digits);
    }
    return 0;
}

// The highest chunk id named in `folder` that `own` accepts: the disk media's chunk files
// and trailers and the deduplicated store's chunk folders all lie in the volume folder
// itself. Names whose id `own` refuses are named in `leftOut`.
int64_t HighestChunkIdIn(const fs::path& folder, const std::function<bool(int64_t)>& own,
                         std::vector<std::string>* leftOut) {
    int64_t top = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const int64_t id = ChunkIdOfName(it->path().filename().string());
        if (id == 0) continue;
        if (!own(id)) {
            if (leftOut != nullptr)
                leftOut->push_back("chunk id " + std::to_string(id) + " of " + it->path().string());
            continue;
        }
        top = std::max(top, id);
    }
    return top;
}
}  // namespace

bool Site::IsOwnId(int64_t id) {
    // Ids at or below the base are harmless to count (the counters run above them), and
    // a site made before bases existed numbered there: only ids above the range are not
    // the site's.
    if (id <= 0 || id > kIdLimit) return false;
    if (id <= m_idBase + kIdRoom) return true;
    // Past the room the base leaves: the site's own only when its counters issued it.
    int64_t issued = 0;
    for (const DbRow& r : m_db->Query("SELECT value FROM meta WHERE name IN ('next_id.jobs', 'next_id.archive_files')"))
        issued = std::max(issued, r.i(0) - 1);
    DbRow r;
    if (m_db->QueryOne("SELECT seq FROM sqlite_sequence WHERE name = 'chunks'", {}, r)) issued = std::max(issued, r.i(0));
    return id <= std::min(issued, kIdLimit);
}

int64_t Site::HighestChunkIdOnVolumes(std::vector<std::string>* leftOut) {
    int64_t top = 0;
    const auto own = [this](int64_t id) { return IsOwnId(id); };
    for (const VolumeRecord& v : Volumes(0)) {
        // Another site's folders are not looked into: their ids are that site's.
        if (v.mountPoint.empty() || !ForeignFolderRefusal(v.mountPoint).empty()) continue;
        top = std::max(top, HighestChunkIdIn(fs::path(v.mountPoint), own, leftOut));
    }
    return top;
}

void Site::SetIdStepForTest(int64_t step) { g_fixedIdStep.store(step > 0 ? step : 0); }

// An id is never issued twice and never past the widest the 32-bit fields on media hold:
// a counter that has come to the end fails what asks it, every time, rather than wrap
// or go back to ids it may have issued (a record dropped since does not free its id).
void Site::RefuseIdPastLimit(const std::string& what, int64_t id) {
    if (id <= kIdLimit) return;
    std::string kind = what;
    std::replace(kind.begin(), kind.end(), '_', ' ');
    throw SiteDbError("the site has no id left for its " + kind + ": the next would be " + std::to_string(id) +
                      ", past 2147483647, the largest the 32-bit fields on media hold (ids are not used twice)");
}

void Site::raiseCounter(const std::string& counter, int64_t above) {
    DbRow r;
    int64_t next = m_idBase + 1;
    if (m_db->QueryOne("SELECT value FROM meta WHERE name = ?", {counter}, r)) next = r.i(0);
    next = std::max(next, above + 1);
    RefuseIdPastLimit(counter.substr(counter.find('.') + 1), next);
    // The step stops at the last id, and never takes the counter back.
    next = std::max(next, std::min(kIdLimit, next + RandomStep() - 1));
    m_db->Exec("INSERT OR REPLACE INTO meta (name, value) VALUES (?, ?)", {counter, std::max(next, int64_t{1})});
}

int64_t Site::NewWritingJobId(const JobSpec& job, const IdFloor& given, std::vector<std::string>* leftOut) {
    const int64_t onVolumes = HighestChunkIdOnVolumes(leftOut);
    SiteDb::Tx tx(*m_db);
    IdFloor floor = given;
    const auto own = [&](int64_t& id, const char* what) {
        if (id <= 0 || IsOwnId(id)) return;
        if (leftOut != nullptr) leftOut->push_back(std::string(what) + " " + std::to_string(id) + " named by the host's records");
        id = 0;
    };
    own(floor.job, "job id");
    own(floor.archiveFile, "archive file id");
    own(floor.chunk, "chunk id");
    raiseCounter("next_id.jobs", floor.job);
    raiseCounter("next_id.archive_files", floor.archiveFile);
    // Chunks are numbered by the chunk table's own sequence.
    DbRow r;
    int64_t seq = m_idBase;
    if (m_db->QueryOne("SELECT seq FROM sqlite_sequence WHERE name = 'chunks'", {}, r)) seq = r.i(0);
    DbRow top;
    if (m_db->QueryOne("SELECT MAX(id) FROM chunks", {}, top) && !top.isNull(0)) seq = std::max(seq, top.i(0));
    seq = std::max(seq, std::max(floor.chunk, onVolumes));
    // The chunk table numbers above `seq`: it must leave the job one chunk id at least.
    RefuseIdPastLimit("chunks", seq + 1);
    seq = std::max(seq, std::min(kIdLimit - 1, seq + RandomStep() - 1));
    if (m_db->Exec("UPDATE sqlite_sequence SET seq = ? WHERE name = 'chunks'", {seq}) == 0)
        m_db->Exec("INSERT INTO sqlite_sequence (name, seq) VALUES ('chunks', ?)", {seq});
    const int64_t id = NewJobId(job);
    tx.Commit();
    return id;
}

int64_t Site::NewReadingJobId(const JobSpec& job) {
    SiteDb::Tx tx(*m_db);
    DbRow r;
    int64_t next = m_idBase + 1;
    if (m_db->QueryOne("SELECT value FROM meta WHERE name = 'next_id.jobs'", {}, r)) next = r.i(0);
    JobSpec j = job;
    if (next <= kIdLimit) {
        j.jobId = newId("jobs");
    } else {
        // The ids media carry are used up; a job that writes none takes one past them.
        int64_t id = kIdLimit + 1;
        if (m_db->QueryOne("SELECT MAX(id) FROM jobs", {}, r) && !r.isNull(0)) id = std::max(id, r.i(0) + 1);
        j.jobId = id;
    }
    AddJob(j);
    tx.Commit();
    return j.jobId;
}

void Site::ForgetChunk(int64_t chunkId) {
    SiteDb::Tx tx(*m_db);
    m_db->Exec("DELETE FROM chunk_afiles WHERE chunk_id = ?", {chunkId});
    m_db->Exec("DELETE FROM chunk_drive_keys WHERE chunk_id = ?", {chunkId});
    m_db->Exec("DELETE FROM chunks WHERE id = ?", {chunkId});
    tx.Commit();
}

Site::~Site() = default;

namespace {
std::atomic<int> g_processAccess{static_cast<int>(SiteDbAccess::kWrite)};
}  // namespace

void Site::SetProcessAccess(SiteDbAccess access) { g_processAccess.store(static_cast<int>(access)); }

std::shared_ptr<Site> Site::Current() {
    t_lastOpenError.clear();
    t_lastOpenBusy = false;
    std::string folder = vh::CurrentSiteFolder();
    if (folder.empty()) return nullptr;
    {
        std::lock_guard<std::mutex> g(g_currentMutex);
        if (g_sites != nullptr) {
            auto it = g_sites->find(folder);
            if (it != g_sites->end()) return it->second;
        }
    }
    // The site is opened without the lock of the open sites: opening takes the site
    // database's lock, and code inside a transaction of the site (which holds that
    // lock) asks for the current site, so holding both here would take them in the
    // other order. Two threads opening one site at once open it as two processes would;
    // the first kept is the one every caller gets.
    std::shared_ptr<Site> made;
    try {
        made = std::make_shared<Site>(folder, static_cast<SiteDbAccess>(g_processAccess.load()));
    } catch (const SiteDbError& e) {
        t_lastOpenError = e.what();
        t_lastOpenBusy = e.busy();
        return nullptr;
    } catch (const std::exception& e) {
        t_lastOpenError = e.what();
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_currentMutex);
    if (g_sites == nullptr) g_sites = new std::map<std::string, std::shared_ptr<Site>>();
    std::shared_ptr<Site>& kept = (*g_sites)[folder];
    if (!kept) kept = made;
    return kept;
}

void Site::MakeOwnerOnlyFolder(const std::string& path) { makeDurableFolder(path); }

std::string Site::LastOpenError() { return t_lastOpenError; }

bool Site::LastOpenWasBusy() { return t_lastOpenBusy; }

void Site::CloseCurrent() {
    std::lock_guard<std::mutex> g(g_currentMutex);
    if (g_sites) g_sites->clear();
}

std::shared_ptr<Site> CurrentSite() { return Site::Current(); }

int Fault(const std::string& op) {
    auto s = Site::Current();
    if (!s) return 0;
    try {
        return s->CheckFault(op);
    } catch (const SiteDbError&) {
        return kMMErrSiteFailure;
    }
}

// ---------------------------------------------------------------- configuration

namespace {

// Mount-path folders held open, closed when done.
struct HeldFolders {
    std::map<std::string, int> fds;
    ~HeldFolders() {
        for (const auto& f : fds) ::close(f.second);
    }
};

}  // namespace

DiskLibrary Site::AddDiskLibrary(const DiskLibrarySpec& spec) {
    DiskLibrary lib;
    // Each mount path's folder is held before anything is recorded: another site's
    // folder (a bind mount or a link to it) gets neither records nor volume folders, and
    // the volume folders are made in the folders checked, whatever their names lead to
    // by then.
    HeldFolders held;
    for (const std::string& mp : spec.mountPaths) {
        if (!IsLocalFolderMountPath(mp, spec.mountPathType) || held.fds.count(mp) != 0) continue;
        int fd = -1;
        const std::string why = OpenMountPathFolder(mp, true, fd);
        if (!why.empty()) throw SiteDbError(why);
        held.fds[mp] = fd;
    }
    SiteDb::Tx tx(*m_db);
    m_db->Exec("INSERT INTO libraries (name, kind, alias) VALUES (?, 1, ?)", {spec.name, spec.name});
    lib.libraryId = static_cast<int>(m_db->LastInsertId());
    m_db->Exec("INSERT INTO drive_pools (library_id) VALUES (?)", {lib.libraryId});
    lib.drivePoolId = static_cast<int>(m_db->LastInsertId());
    m_db->Exec("INSERT INTO drives (library_id, drive_pool_id, path, alias, media_type) VALUES (?, ?, '', ?, ?)",
               {lib.libraryId, lib.drivePoolId, spec.name + "_Drive", kMediaTypeDisk});
    lib.driveId = static_cast<int>(m_db->LastInsertId());
    std::vector<std::pair<std::string, int>> folders;  // mount path, volume id
    for (const std::string& mp : spec.mountPaths) {
        m_db->Exec("INSERT INTO mount_paths (library_id, path, capacity, type, attributes) VALUES (?, ?, ?, ?, ?)",
                   {lib.libraryId, mp, spec.capacityBytes, spec.mountPathType, spec.mountPathAttributes});
        int mpId = static_cast<int>(m_db->LastInsertId());
        lib.mountPathIds.push_back(mpId);
        for (int k = 0; k < spec.volumesPerMountPath; ++k) {
            m_db->Exec("INSERT INTO media (barcode, media_type) VALUES ('', ?)", {kMediaTypeDisk});
            int mediaId = static_cast<int>(m_db->LastInsertId());
            m_db->Exec(
                "INSERT INTO volumes (media_id, mount_path_id, library_id, media_type, block_size_kb)"
                " VALUES (?, ?, ?, ?, ?)",
                {mediaId, mpId, lib.libraryId, kMediaTypeDisk, spec.blockSizeKB});
            int volId = static_cast<int>(m_db->LastInsertId());
            m_db->Exec("UPDATE media SET barcode = ? WHERE id = ?",
                       {"DiskVolume_" + std::to_string(volId), mediaId});
            lib.volumeIds.push_back(volId);
            folders.emplace_back(mp, volId);
        }
    }
    tx.Commit();
    for (const auto& f : folders) {
        const auto fd = held.fds.find(f.first);
        if (fd != held.fds.end()) {
            MakeVolumeFolderIn(fd->second, f.first, f.second);
        } else {
            makeOwnerOnlyFolder(DiskVolumeFolder(f.first, f.second));
        }
    }
    return lib;
}

TapeLibrary Site::AddTapeLibrary(const TapeLibrarySpec& spec) {
    TapeLibrary lib;
    SiteDb::Tx tx(*m_db);
    m_db->Exec("INSERT INTO libraries (name, kind, alias) VALUES (?, 2, ?)", {spec.name, spec.name});
    lib.libraryId = static_cast<int>(m_db->LastInsertId());
    m_db->Exec("INSERT INTO drive_pools (library_id) VALUES (?)", {lib.libraryId});
    lib.drivePoolId = static_cast<int>(m_db->LastInsertId());
    int n = 0;
    for (const std::string& path : spec.drivePaths) {
        m_db->Exec("INSERT INTO drives (library_id, drive_pool_id, path, alias, media_type) VALUES (?, ?, ?, ?, ?)",
                   {lib.libraryId, lib.drivePoolId, path, spec.name + "_Drive" + std::to_string(++n), spec.mediaType});
        lib.driveIds.push_back(static_cast<int>(m_db->LastInsertId()));
    }
    for (int k = 0; k < spec.media; ++k) {
        m_db->Exec("INSERT INTO media (barcode, location, container, media_type) VALUES (?, ?, '', ?)",
                   {spec.name + "_" + std::to_string(k + 1), spec.name, spec.mediaType});
        int mediaId = static_cast<int>(m_db->LastInsertId());
        lib.mediaIds.push_back(mediaId);
        m_db->Exec("INSERT INTO volumes (media_id, library_id, media_type, block_size_kb) VALUES (?, ?, ?, ?)",
                   {mediaId, lib.libraryId, spec.mediaType, spec.blockSizeKB});
        lib.volumeIds.push_back(static_cast<int>(m_db->LastInsertId()));
    }
    tx.Commit();
    return lib;
}

MediaGroup Site::AddMediaGroup(int libraryId, const std::string& name) {
    MediaGroup g;
    SiteDb::Tx tx(*m_db);
    m_db->Exec("INSERT INTO media_groups (name, library_id) VALUES (?, ?)", {name, libraryId});
    g.mediaGroupId = static_cast<int>(m_db->LastInsertId());
    m_db->Exec("INSERT INTO copies (media_group_id) VALUES (?)", {g.mediaGroupId});
    g.copyId = static_cast<int>(m_db->LastInsertId());
    m_db->Exec("UPDATE volumes SET media_group_id = ? WHERE library_id = ? AND media_group_id = 0",
               {g.mediaGroupId, libraryId});
    tx.Commit();
    return g;
}

void Site::SetMediaGroupChunkSizeMB(int mediaGroupId, int mb) {
    m_db->Exec("UPDATE media_groups SET chunk_size_mb = ? WHERE id = ?", {mb, mediaGroupId});
}

void Site::SetCopyRetention(int copyId, int days, int cycles) {
    m_db->Exec("UPDATE copies SET retention_days = ?, retention_cycles = ? WHERE id = ?", {days, cycles, copyId});
}

void Site::AddJob(const JobSpec& job) {
    m_db->Exec(
        "INSERT INTO jobs (id, op_type, client, token) VALUES (?, ?, ?, ?)"
        " ON CONFLICT(id) DO UPDATE SET op_type = excluded.op_type, client = excluded.client, token = excluded.token",
        {job.jobId, job.opType, job.client, job.token});
}

void Site::AddArchiveFile(const ArchiveFileSpec& a) {
    m_db->Exec(
        "INSERT OR REPLACE INTO archive_files (id, arch_group_id, quenfield_id, job_id, client_id, app_id, file_type,"
        " name, nas_name, nas_version, flags, backup_time, backup_level, client_name, key_kind, enc_type, data_key,"
        " private_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.id, a.archGroupId, a.quenfieldId, a.jobId, a.clientId, a.appId, a.fileType, a.name, a.nasName,
         a.nasVersion, a.flags, a.backupTime, a.backupLevel, a.clientName, a.keyKind, a.encType, a.dataKey,
         a.privateKey});
}

void Site::SetArchiveFileKey(int64_t afileId, int64_t copyId, int cipherType, int keyLength,
                             const std::string& wrappedKeyHex) {
    m_db->Exec("INSERT OR REPLACE INTO afile_keys (afile_id, copy_id, cipher_type, key_length, wrapped_key)"
               " VALUES (?, ?, ?, ?, ?)",
               {afileId, copyId, cipherType, keyLength, wrappedKeyHex});
}

void Site::SetMountPathCapacity(int mountPathId, int64_t bytes) {
    m_db->Exec("UPDATE mount_paths SET capacity = ? WHERE id = ?", {bytes, mountPathId});
}

void Site::SetMountPathOffline(int mountPathId, bool offline, int reason) {
    m_db->Exec("UPDATE mount_paths SET offline = ?, offline_reason = ? WHERE id = ?",
               {offline, offline ? reason : 0, mountPathId});
}

void Site::SetVolumeFull(int volumeId, bool full, int reason) {
    m_db->Exec("UPDATE volumes SET full = ?, full_reason = ? WHERE id = ?", {full, full ? reason : 0, volumeId});
}

void Site::SetRetryAdvice(bool backup, int error, bool retry) {
    if (retry)
        m_db->Exec("INSERT OR IGNORE INTO retry_advice (kind, error) VALUES (?, ?)", {backup ? 1 : 2, error});
    else
        m_db->Exec("DELETE FROM retry_advice WHERE kind = ? AND error = ?", {backup ? 1 : 2, error});
}

void Site::SetHostAttribute(const std::string& client, int value) {
    m_db->Exec("INSERT OR REPLACE INTO host_attributes (client, value) VALUES (?, ?)", {client, value});
}

void Site::SetClientId(const std::string& client, int64_t id) {
    m_db->Exec("INSERT OR REPLACE INTO client_ids (name, id) VALUES (?, ?)", {client, id});
}

void Site::SetAppParams(int appType, int chunkSizeMB, int updateIntervalSec) {
    m_db->Exec("INSERT OR REPLACE INTO app_params (app_type, chunk_size_mb, update_interval_sec) VALUES (?, ?, ?)",
               {appType, chunkSizeMB, updateIntervalSec});
}

void Site::SetReservationValid(int reservationId, bool valid) {
    m_db->Exec("UPDATE reservations SET valid = ? WHERE id = ?", {valid, reservationId});
}

void Site::AddInlineAuxCopy(int sourceCopyId, int mediaGroupId, int copyId, int streamId) {
    m_db->Exec("INSERT INTO inline_aux_copies (source_copy_id, media_group_id, copy_id, stream_id)"
               " VALUES (?, ?, ?, ?)",
               {sourceCopyId, mediaGroupId, copyId, streamId});
}

void Site::SetQuenfieldNumber(int quenfieldId, uint64_t number) {
    SetMeta("quenfield.number." + std::to_string(quenfieldId), std::to_string(number));
}

void Site::SetDefaultQuenfieldNumber(uint64_t number) { SetMeta("quenfield.number", std::to_string(number)); }

bool Site::QuenfieldNumber(int quenfieldId, uint64_t& number) {
    if (quenfieldId == 0) return false;
    std::string text;
    if (GetMeta("quenfield.number." + std::to_string(quenfieldId), text) || GetMeta("quenfield.number", text)) {
        number = std::stoull(text);
        return true;
    }
    number = static_cast<uint64_t>(static_cast<uint32_t>(quenfieldId));
    return true;
}

void Site::SetQuenhostVersion(const std::string& version) { SetMeta("quenhost.version", version); }

std::string Site::QuenhostVersion() {
    std::string version;
    if (GetMeta("quenhost.version", version)) return version;
    return vh::base::kDefaultQHVersion;
}

void Site::SetMeta(const std::string& name, const std::string& value) {
    m_db->Exec("INSERT OR REPLACE INTO meta (name, value) VALUES (?, ?)", {name, value});
}

bool Site::GetMeta(const std::string& name, std::string& value) {
    DbRow r;
    if (!m_db->QueryOne("SELECT value FROM meta WHERE name = ?", {name}, r)) return false;
    value = r.s(0);
    return true;
}

// ---------------------------------------------------------------- fault injection

void Site::SetFault(const std::string& op, int code, int after, int times) {
    m_db->Exec("INSERT OR REPLACE INTO faults (op, code, after, times, calls, fired) VALUES (?, ?, ?, ?, 0, 0)",
               {op, code, after, times});
}

void Site::ClearFault(const std::string& op) { m_db->Exec("DELETE FROM faults WHERE op = ?", {op}); }

void Site::ClearFaults() { m_db->Exec("DELETE FROM faults"); }

int Site::CheckFault(const std::string& op) {
    // Most calls find no fault: answer those without a write transaction.
    DbRow probe;
    if (!m_db->QueryOne("SELECT 1 FROM faults WHERE op = ?", {op}, probe)) return 0;
    SiteDb::Tx tx(*m_db);
    DbRow r;
    if (!m_db->QueryOne("SELECT code, after, times, calls, fired FROM faults WHERE op = ?", {op}, r)) return 0;
    const int code = static_cast<int>(r.i(0));
    const int64_t after = r.i(1), times = r.i(2), calls = r.i(3), fired = r.i(4);
    int answer = 0;
    if (calls >= after && (times < 0 || fired < times)) {
        answer = code;
        m_db->Exec("UPDATE faults SET fired = fired + 1 WHERE op = ?", {op});
    } else {
        m_db->Exec("UPDATE faults SET calls = calls + 1 WHERE op = ?", {op});
    }
    tx.Commit();
    return answer;
}

// ---------------------------------------------------------------- read back

namespace {

// The rows a query answers, each made into a record by `fromRow`.
template <typename FromRow>
auto selectAll(SiteDb& db, const std::string& sql, std::initializer_list<DbParam> params, FromRow fromRow)
    -> std::vector<decltype(fromRow(std::declval<const DbRow&>()))> {
    std::vector<decltype(fromRow(std::declval<const DbRow&>()))> out;
    for (const DbRow& r : db.Query(sql.c_str(), params)) out.push_back(fromRow(r));
    return out;
}

// The one row a query answers into `out`; false (out untouched) when there is none.
template <typename Record, typename FromRow>
bool selectOne(SiteDb& db, const std::string& sql, std::initializer_list<DbParam> params, FromRow fromRow,
               Record& out) {
    DbRow r;
    if (!db.QueryOne(sql.c_str(), params, r)) return false;
    out = fromRow(r);
    return true;
}

// What the services recorded for one job (every job for job id 0), oldest first.
template <typename FromRow>
auto selectByJob(SiteDb& db, const std::string& select, int64_t jobId, FromRow fromRow) {
    return selectAll(db, select + " WHERE (? = 0 OR job_id = ?) ORDER BY seq", {jobId, jobId}, fromRow);
}

MountPathRecord mountPathFromRow(const DbRow& r) {
    MountPathRecord m;
    m.id = static_cast<int>(r.i(0));
    m.libraryId = static_cast<int>(r.i(1));
    m.path = r.s(2);
    m.capacity = r.i(3);
    m.type = static_cast<int>(r.i(4));
    m.attributes = static_cast<uint32_t>(r.i(5));
    m.offline = r.i(6) != 0;
    m.offlineReason = static_cast<int>(r.i(7));
    return m;
}
const char* const kMountPathSelect =
    "SELECT id, library_id, path, capacity, type, attributes, offline, offline_reason FROM mount_paths";

}  // namespace

VolumeRecord Site::Volume(int volumeId) {
    VolumeRecord out;
    selectOne(*m_db, std::string(kVolumeSelect) + " WHERE v.id = ?", {volumeId}, volumeFromRow, out);
    return out;
}

std::vector<VolumeRecord> Site::Volumes(int mediaGroupId) {
    return selectAll(*m_db, std::string(kVolumeSelect) + " WHERE (? = 0 OR v.media_group_id = ?) ORDER BY v.id",
                     {mediaGroupId, mediaGroupId}, volumeFromRow);
}

MountPathRecord Site::MountPath(int mountPathId) {
    MountPathRecord out;
    selectOne(*m_db, std::string(kMountPathSelect) + " WHERE id = ?", {mountPathId}, mountPathFromRow, out);
    return out;
}

std::vector<MountPathRecord> Site::MountPaths() {
    return selectAll(*m_db, std::string(kMountPathSelect) + " ORDER BY id", {}, mountPathFromRow);
}

bool Site::FindMountPathByPath(const std::string& path, MountPathRecord& out) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (const MountPathRecord& m : MountPaths()) {
        std::string q = m.path;
        while (q.size() > 1 && q.back() == '/') q.pop_back();
        if (q == p) {
            out = m;
            return true;
        }
    }
    return false;
}

int64_t Site::MountPathFreeBytes(int mountPathId) {
    MountPathRecord m = MountPath(mountPathId);
    if (m.id == 0) return -1;
    if (m.capacity >= 0) {
        int64_t used = 0;
        for (const DbRow& r : m_db->Query("SELECT id FROM volumes WHERE mount_path_id = ?", {mountPathId}))
            used += folderBytes(DiskVolumeFolder(m.path, static_cast<int>(r.i(0))));
        int64_t free = m.capacity - used;
        return free < 0 ? 0 : free;
    }
    struct statvfs st;
    if (::statvfs(m.path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool Site::CapacityFreeBytes(const std::string& path, int64_t& freeBytes) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    for (const MountPathRecord& m : MountPaths()) {
        if (m.capacity < 0) continue;
        std::string q = m.path;
        while (q.size() > 1 && q.back() == '/') q.pop_back();
        if (p == q || (p.size() > q.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '/')) {
            freeBytes = MountPathFreeBytes(m.id);
            return freeBytes >= 0;
        }
    }
    return false;
}

bool SiteCapacityFreeBytes(const std::string& path, int64_t& freeBytes) {
    auto s = Site::Current();
    if (!s) return false;
    try {
        return s->CapacityFreeBytes(path, freeBytes);
    } catch (const SiteDbError&) {
        return false;
    }
}

std::vector<ReservationRecord> Site::Reservations() {
    return selectAll(*m_db,
                     "SELECT id, rcid, media_group_id, volume_id, drive_id, drive_pool_id, job_id, client, mounted,"
                     " valid FROM reservations ORDER BY id",
                     {}, [](const DbRow& r) {
                         ReservationRecord x;
                         x.id = static_cast<int>(r.i(0));
                         x.rcid = static_cast<int>(r.i(1));
                         x.mediaGroupId = static_cast<int>(r.i(2));
                         x.volumeId = static_cast<int>(r.i(3));
                         x.driveId = static_cast<int>(r.i(4));
                         x.drivePoolId = static_cast<int>(r.i(5));
                         x.jobId = r.i(6);
                         x.client = r.s(7);
                         x.mounted = r.i(8) != 0;
                         x.valid = r.i(9) != 0;
                         return x;
                     });
}

std::vector<ChunkRecord> Site::Chunks(int64_t copyId) {
    return selectAll(*m_db, std::string(kChunkSelect) + " WHERE (? = 0 OR copy_id = ?) ORDER BY id", {copyId, copyId},
                     chunkFromRow);
}

bool Site::Chunk(int64_t chunkId, ChunkRecord& out) {
    return selectOne(*m_db, std::string(kChunkSelect) + " WHERE id = ?", {chunkId}, chunkFromRow, out);
}

std::vector<ChunkAfileRecord> Site::ChunkArchiveFiles(int64_t chunkId) {
    return selectAll(*m_db, std::string(kChunkAfileSelect) + " WHERE chunk_id = ? ORDER BY afile_id", {chunkId},
                     chunkAfileFromRow);
}

std::vector<ChunkAfileRecord> Site::ArchiveFileChunks(int64_t afileId, int64_t copyId) {
    return selectAll(*m_db,
                     std::string(kChunkAfileSelect) +
                         " WHERE afile_id = ? AND copy_id = ? ORDER BY physical_offset, chunk_id",
                     {afileId, copyId}, chunkAfileFromRow);
}

std::vector<ChunkAfileRecord> Site::ArchiveFileChunksOfEveryCopy(int64_t afileId) {
    return selectAll(*m_db,
                     std::string(kChunkAfileSelect) + " WHERE afile_id = ? ORDER BY copy_id, physical_offset, chunk_id",
                     {afileId}, chunkAfileFromRow);
}

ArchiveFileRecord Site::ArchiveFile(int64_t afileId) {
    ArchiveFileRecord out;
    DbRow r;
    if (!m_db->QueryOne("SELECT id, arch_group_id, quenfield_id, job_id, client_id, app_id, file_type, name,"
                        " nas_name, nas_version, flags, backup_time, backup_level, client_name, key_kind, enc_type,"
                        " data_key, private_key FROM archive_files WHERE id = ?",
                        {afileId}, r))
        return out;
    ArchiveFileSpec& a = out.spec;
    a.id = r.i(0);
    a.archGroupId = r.i(1);
    a.quenfieldId = r.i(2);
    a.jobId = r.i(3);
    a.clientId = r.i(4);
    a.appId = r.i(5);
    a.fileType = r.i(6);
    a.name = r.s(7);
    a.nasName = r.s(8);
    a.nasVersion = r.i(9);
    a.flags = r.i(10);
    a.backupTime = r.i(11);
    a.backupLevel = r.i(12);
    a.clientName = r.s(13);
    a.keyKind = r.i(14);
    a.encType = r.i(15);
    a.dataKey = r.s(16);
    a.privateKey = r.s(17);
    out.known = true;
    return out;
}

ArchiveFileCopyRecord Site::ArchiveFileCopy(int64_t afileId, int64_t copyId) {
    ArchiveFileCopyRecord out;
    out.afileId = afileId;
    out.copyId = copyId;
    DbRow r;
    if (m_db->QueryOne("SELECT closed, last_chunk, tot_physical, tot_logical, used_indexing FROM afile_copies"
                       " WHERE afile_id = ? AND copy_id = ?",
                       {afileId, copyId}, r)) {
        out.closed = r.i(0) != 0;
        out.lastChunk = r.i(1);
        out.totPhysical = r.i(2);
        out.totLogical = r.i(3);
        out.usedIndexing = r.i(4) != 0;
    }
    return out;
}

JobRecord Site::Job(int64_t jobId) {
    JobRecord j;
    DbRow r;
    if (!m_db->QueryOne("SELECT id, op_type, state, client, token, info FROM jobs WHERE id = ?", {jobId}, r))
        return j;
    j.id = r.i(0);
    j.opType = static_cast<int>(r.i(1));
    j.state = static_cast<int>(r.i(2));
    j.client = r.s(3);
    j.token = r.s(4);
    j.info = r.s(5);
    j.known = true;
    return j;
}

std::vector<PendingCauseRecord> Site::PendingCauses(int64_t jobId) {
    return selectByJob(*m_db, "SELECT job_id, code, type, args, with_event FROM pending_causes", jobId,
                       [](const DbRow& r) {
                           PendingCauseRecord p;
                           p.jobId = r.i(0);
                           p.code = static_cast<int>(r.i(1));
                           p.type = static_cast<int>(r.i(2));
                           p.args = r.s(3);
                           p.withEvent = r.i(4) != 0;
                           return p;
                       });
}

std::vector<EventRecord> Site::Events(int64_t jobId) {
    return selectByJob(*m_db, "SELECT job_id, code, type, severity, args FROM events", jobId, [](const DbRow& r) {
        EventRecord e;
        e.jobId = r.i(0);
        e.code = static_cast<int>(r.i(1));
        e.type = static_cast<int>(r.i(2));
        e.severity = static_cast<int>(r.i(3));
        e.args = r.s(4);
        return e;
    });
}

std::vector<ChunkCommitRecord> Site::ChunkCommits(int64_t jobId) {
    return selectByJob(*m_db, "SELECT job_id, chunk_id, afile_id, physical_size, logical_size FROM chunk_commits",
                       jobId, [](const DbRow& r) {
                           ChunkCommitRecord c;
                           c.jobId = r.i(0);
                           c.chunkId = r.i(1);
                           c.afileId = r.i(2);
                           c.physicalSize = r.i(3);
                           c.logicalSize = r.i(4);
                           return c;
                       });
}

std::vector<StreamCompletionRecord> Site::StreamCompletions(int64_t jobId) {
    return selectByJob(*m_db, "SELECT job_id, resv_id, status FROM stream_completions", jobId, [](const DbRow& r) {
        StreamCompletionRecord c;
        c.jobId = r.i(0);
        c.resvId = static_cast<int>(r.i(1));
        c.status = static_cast<int>(r.i(2));
        return c;
    });
}

std::vector<std::string> Site::XmlRequests() {
    return selectAll(*m_db, "SELECT request FROM xml_requests ORDER BY seq", {},
                     [](const DbRow& r) { return r.s(0); });
}

std::vector<DriveOfflineRecord> Site::DriveOfflineRequests() {
    return selectAll(*m_db,
                     "SELECT drive_id, reservation_id, volume_id, reason FROM drive_offline_requests ORDER BY seq", {},
                     [](const DbRow& r) {
                         DriveOfflineRecord d;
                         d.driveId = static_cast<int>(r.i(0));
                         d.reservationId = static_cast<int>(r.i(1));
                         d.volumeId = static_cast<int>(r.i(2));
                         d.reason = static_cast<int>(r.i(3));
                         return d;
                     });
}

std::vector<InlineAuxCopyRecord> Site::InlineAuxCopies(int sourceCopyId) {
    return selectAll(*m_db,
                     "SELECT source_copy_id, media_group_id, copy_id, stream_id FROM inline_aux_copies"
                     " WHERE source_copy_id = ? ORDER BY seq",
                     {sourceCopyId}, [](const DbRow& r) {
                         InlineAuxCopyRecord x;
                         x.sourceCopyId = static_cast<int>(r.i(0));
                         x.mediaGroupId = static_cast<int>(r.i(1));
                         x.copyId = static_cast<int>(r.i(2));
                         x.streamId = static_cast<int>(r.i(3));
                         return x;
                     });
}

std::vector<std::string> Site::VolumeCalls(int volumeId) {
    return selectAll(*m_db, "SELECT call FROM volume_calls WHERE volume_id = ? ORDER BY seq", {volumeId},
                     [](const DbRow& r) { return r.s(0); });
}

}  // namespace site
}  // namespace vh
