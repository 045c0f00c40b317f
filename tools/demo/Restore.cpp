#include "tools/demo/Restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "platform/util/HeldPath.h"
#include "tools/demo/MountWait.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Progress.h"
#include "tools/demo/StopSignals.h"

namespace vh {
namespace demo {
namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool IsEmptyFolder(int fd) {
    const int dup = ::dup(fd);
    if (dup < 0) return false;
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return false;
    }
    bool empty = true;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// The permissions an entry is restored with. Owners are not restored (every entry
// belongs to the user who restores), so neither are the set-user-id and set-group-id
// bits, as tar and cp drop them when they do not keep the owner: a program another user
// made set-user-id would else come back running as the restoring user, root among them.
mode_t RestoredMode(uint32_t mode) { return static_cast<mode_t>(mode & 01777); }

}  // namespace

RestoreWriter::RestoreWriter(const std::string& target) : m_target(target) {}

RestoreWriter::~RestoreWriter() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_targetFd >= 0) ::close(m_targetFd);
}

void RestoreWriter::SetTargetRecord(uint32_t mode, int64_t mtime) {
    m_hasTargetRecord = true;
    m_targetMode = mode;
    m_targetMtime = mtime;
}

bool RestoreWriter::Open(std::string& why) {
    // The folders above the target are made as `mkdir -p` makes them, walked one by one
    // without following a link another user may have planted; the target itself is made
    // and opened through its parent, without following a link in its place.
    const size_t slash = m_target.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : m_target.substr(0, slash);
    const std::string last = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
    bool made = false;
    if (last.empty() || last == "." || last == "..") {
        m_targetFd = OpenFolderByWalk(m_target, false, O_RDONLY, why);
        if (m_targetFd < 0) {
            why = "cannot open the target folder " + m_target + ": " + why;
            return false;
        }
    } else {
        const int parentFd = OpenFolderByWalk(parent, true, O_PATH, why);
        if (parentFd < 0) {
            why = "cannot reach the folder " + parent + " of the target: " + why;
            return false;
        }
        made = ::mkdirat(parentFd, last.c_str(), m_hasTargetRecord ? 0700 : 0755) == 0;
        if (!made && errno != EEXIST) {
            why = "cannot create the target folder " + m_target + ": " + std::strerror(errno);
            ::close(parentFd);
            return false;
        }
        m_targetFd = ::openat(parentFd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        struct stat st;
        if (m_targetFd < 0 && (err == ELOOP || err == ENOTDIR) &&
            ::fstatat(parentFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            char to[4096];
            const ssize_t n = ::readlinkat(parentFd, last.c_str(), to, sizeof to - 1);
            const std::string leads = n > 0 ? std::string(to, static_cast<size_t>(n)) : std::string("?");
            why = "the target " + m_target + " is a link (to " + leads +
                  "): the restore does not follow a link in the target's place, which another user may have put "
                  "there; give a folder";
            ::close(parentFd);
            return false;
        }
        ::close(parentFd);
        if (m_targetFd < 0) {
            why = "cannot open the target folder " + m_target + ": " + std::strerror(err);
            return false;
        }
    }
    struct stat st;
    if (::fstat(m_targetFd, &st) != 0) {
        why = "cannot look at the target folder " + m_target + ": " + std::strerror(errno);
        return false;
    }
    m_targetDevice = static_cast<uint64_t>(st.st_dev);
    m_targetInode = static_cast<uint64_t>(st.st_ino);
    // A folder another user owns or may write is theirs to read from and to move: what
    // the restore wrote there would be theirs as well. One the restore just made and
    // that is not its own was swapped in by someone else between the two calls.
    const std::string foreign = ForeignFolderText(m_target, st);
    if (!foreign.empty()) {
        why = made ? "the target folder " + m_target + " was replaced as the restore made it (" + foreign +
                         "): the restore writes only into a folder of its own"
                   : "the target folder " + foreign +
                         ": the restore writes only into a folder its own user owns and no other user may write; "
                         "give a new folder for it to make";
        return false;
    }
    if (!IsEmptyFolder(m_targetFd)) {
        why = "the target folder " + m_target + " is not empty";
        return false;
    }
    return true;
}

bool RestoreWriter::StillAtTarget() const {
    if (m_targetFd < 0) return false;
    std::string ignored;
    const int fd = OpenFolderByWalk(m_target, false, O_PATH, ignored);
    if (fd < 0) return false;
    struct stat st;
    const bool same = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == m_targetDevice &&
                      static_cast<uint64_t>(st.st_ino) == m_targetInode;
    ::close(fd);
    return same;
}

std::string RestoreWriter::WhereTheTreeLies() const {
    if (m_targetFd < 0) return std::string();
    char buf[4096];
    const std::string handle = "/proc/self/fd/" + std::to_string(m_targetFd);
    const ssize_t n = ::readlink(handle.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    const std::string path(buf, static_cast<size_t>(n));
    if (path.empty() || path.front() != '/' ||
        (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0))
        return std::string();
    return path;
}

// The words that say where the tree the restore wrote lies, when its target's name no
// longer leads there.
static std::string MovedTreeText(const RestoreWriter& w) {
    const std::string where = w.WhereTheTreeLies();
    return where.empty() ? std::string("the restored tree is not there, and where it went is not known")
                         : "the restored tree now lies at " + where + ", its folders private to you: do not take it "
                           "for the backup";
}

int RestoreWriter::EnterFolder(int dirFd, const std::string& name, const std::string& path, bool made,
                               std::string& why) {
    // O_NOFOLLOW: a link in the way, however it got there, is not followed out of the
    // target.
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    struct stat st;
    if (fd < 0) {
        if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            why = "a link stands in the place of the restored folder " + path +
                  " (it was moved or replaced while the restore ran): the restore does not follow it";
        } else {
            why = "cannot enter the folder " + path + ": " + std::strerror(err);
        }
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        why = "cannot look at the folder " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const auto it = m_made.find(path);
    if (it == m_made.end() && made) {
        m_made[path] = MadeFolder{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        return fd;
    }
    if (it == m_made.end() || it->second.device != static_cast<uint64_t>(st.st_dev) ||
        it->second.inode != static_cast<uint64_t>(st.st_ino)) {
        // The target was empty: a folder the restore did not make was put there by
        // someone else, who may also control what lies below it.
        why = "the restored folder " + path + " was replaced while the restore ran (another folder stands in its place)";
        ::close(fd);
        return -1;
    }
    return fd;
}

int RestoreWriter::OpenParent(const std::string& path, std::string& last, std::string& why, bool create) {
    int dirFd = ::dup(m_targetFd);
    if (dirFd < 0) {
        why = std::string("cannot open the target folder: ") + std::strerror(errno);
        return -1;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = path.substr(start, slash - start);
        bool made = false;
        if (create) {
            made = ::mkdirat(dirFd, part.c_str(), 0700) == 0;
            if (!made && errno != EEXIST) {
                why = "cannot create the folder of " + path + ": " + std::strerror(errno);
                ::close(dirFd);
                return -1;
            }
        }
        const int next = EnterFolder(dirFd, part, path.substr(0, slash), made, why);
        ::close(dirFd);
        if (next < 0) {
            if (why.compare(0, 23, "cannot enter the folder") == 0) {
                why = "cannot enter the folder of " + path + ": " + why.substr(why.find(": ") + 2);
            }
            return -1;
        }
        dirFd = next;
        start = slash + 1;
    }
    last = path.substr(start);
    return dirFd;
}

bool RestoreWriter::StartEntry(const FileRecord& rec, std::string& why) {
    if (!m_seen.insert(rec.path).second) {
        why = "the backup holds " + rec.path + " twice";
        return false;
    }
    std::string last;
    const int parent = OpenParent(rec.path, last, why);
    if (parent < 0) return false;
    ++m_entries;
    if (rec.kind == EntryKind::Directory) {
        const bool made = ::mkdirat(parent, last.c_str(), 0700) == 0;
        const int err = errno;
        struct stat st;
        if (!made && err != EEXIST) {
            ::close(parent);
            why = "cannot create the folder " + rec.path + ": " + std::strerror(err);
            return false;
        }
        if (!made && (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
                      m_made.count(rec.path) == 0)) {
            ::close(parent);
            why = "cannot create the folder " + rec.path + ": a file is in the way";
            return false;
        }
        const int fd = EnterFolder(parent, last, rec.path, made, why);
        ::close(parent);
        if (fd < 0) return false;
        ::close(fd);
        m_folders.push_back(rec);
        return true;
    }
    m_fd = ::openat(parent, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int err = errno;
    ::close(parent);
    if (m_fd < 0) {
        why = "cannot create " + rec.path + ": " + std::strerror(err);
        return false;
    }
    ++m_files;
    m_current = rec;
    m_written = 0;
    m_inFile = true;
    if (rec.size == 0) return CloseFile(why);
    return true;
}

bool RestoreWriter::CloseFile(std::string& why) {
    if (!m_inFile) return true;
    m_inFile = false;
    const int fd = m_fd;
    m_fd = -1;
    if (m_written != m_current.size) {
        ::close(fd);
        why = m_current.path + ": " + std::to_string(m_written) + " bytes came back, the backup sent " +
              std::to_string(m_current.size);
        return false;
    }
    struct timespec times[2];
    times[0].tv_sec = m_current.mtime;
    times[0].tv_nsec = m_current.mtimeNanos;
    times[1] = times[0];
    const bool ok = ::fchmod(fd, RestoredMode(m_current.mode)) == 0 && ::futimens(fd, times) == 0;
    const int err = errno;
    if (::close(fd) != 0 || !ok) {
        why = "cannot finish " + m_current.path + ": " + std::strerror(ok ? errno : err);
        return false;
    }
    return true;
}

bool RestoreWriter::Tag(const _PIPE_LINE_TAG_HEADER& h, const char* data, size_t dataSize, std::string& why) {
    switch (h.buf_type) {
        case PL_SDM_PADDING:
            return true;  // the mover's own fill
        case PL_FS_SIGNATURE:
            return true;  // an object's signature, sent by a deduplicated backup
        case PL_FS_HDR: {
            FileRecord rec;
            std::string decodeWhy;
            if (!DecodeFileRecord(data, dataSize, rec, decodeWhy)) {
                why = "refused a file header: " + decodeWhy;
                return false;
            }
            if (!CloseFile(why)) return false;
            return StartEntry(rec, why);
        }
        case PL_DATA:
            if (!m_inFile) {
                why = "data of " + std::to_string(dataSize) + " bytes without a file header before it";
                return false;
            }
            if (dataSize > m_current.size - m_written) {
                why = m_current.path + ": more bytes came back than the backup sent (" + std::to_string(m_current.size) +
                      ")";
                return false;
            }
            if (!WriteAll(m_fd, data, dataSize)) {
                why = "cannot write " + m_current.path + ": " + std::strerror(errno);
                return false;
            }
            m_written += dataSize;
            m_bytes += dataSize;
            if (m_written == m_current.size) return CloseFile(why);
            return true;
        default: {
            char text[64];
            std::snprintf(text, sizeof text, "a tag of type 0x%X that the backup does not send", h.buf_type);
            why = text;
            return false;
        }
    }
}

bool RestoreWriter::EndArchiveFile(std::string& why) { return CloseFile(why); }

bool RestoreWriter::Finish(std::string& why) {
    if (!CloseFile(why)) return false;
    // The tree stays private (its folders 0700) unless the target's name still leads to
    // the folder it was written into: one moved aside and replaced by another's folder
    // is not reported as restored, nor opened up where it now lies.
    if (!StillAtTarget()) {
        why = "the target folder " + m_target +
              " no longer leads to the folder the restore wrote into (it was moved or replaced while the restore "
              "ran): " + MovedTreeText(*this);
        return false;
    }
    // Deepest first, so that a folder made read-only does not stop its children.
    std::sort(m_folders.begin(), m_folders.end(),
              [](const FileRecord& a, const FileRecord& b) { return a.path.size() > b.path.size(); });
    for (const FileRecord& rec : m_folders) {
        // Through a handle on the folder the restore made, never through its name: a
        // link put in its place is not followed, it fails the restore.
        std::string last;
        const int parent = OpenParent(rec.path, last, why, false);
        if (parent < 0) return false;
        const int fd = EnterFolder(parent, last, rec.path, false, why);
        ::close(parent);
        if (fd < 0) return false;
        struct timespec times[2];
        times[0].tv_sec = rec.mtime;
        times[0].tv_nsec = rec.mtimeNanos;
        times[1] = times[0];
        const bool ok = ::fchmod(fd, RestoredMode(rec.mode)) == 0 && ::futimens(fd, times) == 0;
        const int err = errno;
        ::close(fd);
        if (!ok) {
            why = "cannot finish the folder " + rec.path + ": " + std::strerror(err);
            return false;
        }
    }
    m_folders.clear();
    // The target last, once nothing more is written into it.
    if (m_hasTargetRecord) {
        struct timespec times[2];
        times[0].tv_sec = m_targetMtime;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        if (::fchmod(m_targetFd, RestoredMode(m_targetMode)) != 0 || ::futimens(m_targetFd, times) != 0) {
            why = "cannot finish the target folder " + m_target + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

namespace {

// The next tag of the archive file into `buffer`, header and data: its length, 0 at the
// end, -1 on failure. A deduplicating mover returns the header and the data in two
// reads; the disk mover gives both at once.
int ReadTag(DataMoverBase& mover, bool dedup, std::vector<char>& buffer) {
    if (!dedup) return mover.ReadOneTagHeaderAndData(buffer.data());
    DMReadParams params;
    params.readTagHeader = true;
    params.physicalBytesToBeRead = static_cast<int32_t>(PIPE_LINE_TAG_HEADER_SIZE);
    if (mover.Read(buffer.data(), params, false) != 0) return -1;
    if (params.physicalBytesRead == 0) return 0;
    if (params.physicalBytesRead != static_cast<int32_t>(PIPE_LINE_TAG_HEADER_SIZE)) return -1;
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, buffer.data(), sizeof net);
    _PIPE_LINE_TAG_HEADER h;
    if (convertFromntohTagHeader(&h, &net) != 0) return static_cast<int>(PIPE_LINE_TAG_HEADER_SIZE);  // caller refuses it
    const size_t dataSize = TagDataSize(h);
    if (dataSize == 0) return static_cast<int>(PIPE_LINE_TAG_HEADER_SIZE);
    if (dataSize > buffer.size() - PIPE_LINE_TAG_HEADER_SIZE) return -1;
    DMReadParams data;
    data.readTagHeader = false;
    data.physicalBytesToBeRead = static_cast<int32_t>(dataSize);
    data.logicalBytesToBeRead = static_cast<int32_t>(h.buf_size);
    if (mover.Read(buffer.data() + PIPE_LINE_TAG_HEADER_SIZE, data, false) != 0) return -1;
    if (data.physicalBytesRead != static_cast<int32_t>(dataSize)) return -1;
    return static_cast<int>(PIPE_LINE_TAG_HEADER_SIZE + dataSize);
}

// Reads one archive file to its end into `writer`.
bool RestoreArchiveFile(DemoSite& site, int64_t jobId, const CatalogArchiveFile& af, RestoreWriter& writer,
                        Progress& progress, std::string& why) {
    std::unique_ptr<DataMoverBase> mover(site.dedup ? new DataMoverSingleInstancer(true, false) : new DataMoverBase);
    const auto fail = [&](const std::string& text) {
        why = "archive file " + std::to_string(af.id) + ": " + text;
        TLlog(HostLogDef(), 1, "Restore job %lld failed: %s", static_cast<long long>(jobId), why.c_str());
        mover->Destroy(nullptr);
        return false;
    };
    if (mover->Init(StreamParams(site, jobId, false), nullptr) != 0) {
        return fail("the data mover did not start: " + MoverError(site, *mover, "Init failed"));
    }
    DMOpenArchiveParams open;
    open.archFileId = static_cast<int32_t>(af.id);
    open.archiveGroupId = kDemoArchiveGroup;
    open.copyId = site.copyId;
    open.quenfieldId = kDemoQuenfield;
    if (mover->Open(open) != 0) return fail("cannot open it: " + MoverError(site, *mover, "Open failed"));

    const uint64_t entriesBefore = writer.entries();
    const uint64_t bytesBefore = writer.bytes();
    // A tag is at most PIPE_LINE_TAG_MAX_SIZE bytes; the rest is room for the mover.
    std::vector<char> buffer(2 * PIPE_LINE_TAG_MAX_SIZE);
    for (;;) {
        const int n = ReadTag(*mover, site.dedup, buffer);
        if (n == 0) break;
        if (n < 0) return fail("reading failed: " + MoverError(site, *mover, "Read failed"));
        if (static_cast<size_t>(n) < PIPE_LINE_TAG_HEADER_SIZE || static_cast<size_t>(n) > buffer.size()) {
            return fail("a read returned " + std::to_string(n) + " bytes, not a whole tag");
        }
        _PIPE_LINE_TAG_HEADER net;
        std::memcpy(&net, buffer.data(), sizeof net);
        _PIPE_LINE_TAG_HEADER h;
        if (convertFromntohTagHeader(&h, &net) != 0) return fail("a tag came back without its header mark");
        const size_t dataSize = TagDataSize(h);
        if (dataSize != static_cast<size_t>(n) - PIPE_LINE_TAG_HEADER_SIZE) {
            return fail("a tag came back with " + std::to_string(n - PIPE_LINE_TAG_HEADER_SIZE) +
                        " data bytes, its header says " + std::to_string(dataSize));
        }
        if (h.buf_type != PL_SDM_PADDING && h.afile_id != static_cast<uint32_t>(af.id)) {
            return fail("a tag of archive file " + std::to_string(h.afile_id) + " came back");
        }
        const uint64_t before = writer.bytes();
        std::string tagWhy;
        if (!writer.Tag(h, buffer.data() + PIPE_LINE_TAG_HEADER_SIZE, dataSize, tagWhy)) return fail(tagWhy);
        progress.Add(writer.bytes() - before);
        SetStopTally({writer.files(), writer.folders(), writer.bytes()});
    }
    std::string endWhy;
    if (!writer.EndArchiveFile(endWhy)) return fail(endWhy);
    if (mover->Destroy(nullptr) != 0) {
        why = "archive file " + std::to_string(af.id) + ": the data mover did not end cleanly: " +
              MoverError(site, *mover, "Destroy failed");
        return false;
    }
    const uint64_t entries = writer.entries() - entriesBefore;
    const uint64_t bytes = writer.bytes() - bytesBefore;
    if (entries != af.entries || bytes != af.bytes) {
        why = "archive file " + std::to_string(af.id) + ": " + std::to_string(entries) + " entries and " +
              std::to_string(bytes) + " bytes came back, the backup sent " + std::to_string(af.entries) +
              " entries and " + std::to_string(af.bytes) + " bytes";
        return false;
    }
    return true;
}

struct CommittedArchiveFile {
    int64_t jobId = 0;
    uint64_t bytes = 0;  // data bytes of its committed chunks
};

// Every archive file of the site's copy that has committed chunks, by id.
std::map<int64_t, CommittedArchiveFile> CommittedArchiveFiles(DemoSite& site) {
    std::map<int64_t, CommittedArchiveFile> out;
    for (const vh::site::ChunkRecord& c : site.site->Chunks(site.copyId)) {
        if (c.phase != 2) continue;
        for (const vh::site::ChunkAfileRecord& part : site.site->ChunkArchiveFiles(c.id)) {
            auto it = out.find(part.afileId);
            if (it == out.end()) {
                it = out.emplace(part.afileId, CommittedArchiveFile()).first;
                it->second.jobId = site.site->ArchiveFile(part.afileId).spec.jobId;
            }
            it->second.bytes += static_cast<uint64_t>(part.logicalSize);
        }
    }
    return out;
}

// Why there is no backup `number` (0: none at all) to restore. A backup the site records
// as finished but the catalog has no line of is the catalog's loss, not the site's: the
// text names the catalog, as `list` does.
std::string MissingBackupText(DemoSite& site, const std::vector<CatalogBackup>& backups, int number) {
    const std::string catalog = site.folder + "/demo-catalog";
    std::set<int64_t> named;
    for (const CatalogBackup& b : backups) named.insert(b.jobId);
    std::vector<std::pair<int, int64_t>> lacked;  // backup number, job
    for (const auto& job : RecordedBackups(site)) {
        if (named.count(job.first) == 0 && (number == 0 || job.second == number)) lacked.emplace_back(job.second, job.first);
    }
    if (lacked.empty()) {
        return number == 0 ? "the site in " + site.folder + " holds no backup"
                           : "the site holds no backup " + std::to_string(number);
    }
    std::string which;
    for (const auto& l : lacked) {
        which += (which.empty() ? "" : ", ") + std::string("backup ") + std::to_string(l.first) + " (job " +
                 std::to_string(l.second) + ")";
    }
    return "the catalog " + catalog + " lacks " + which + ", which the site records as finished: the catalog " +
           (number == 0 ? "holds no backup" : "was put back from an older copy or edited") +
           "; bring its lines back into the catalog to restore it";
}

}  // namespace

bool CheckBackupAgainstSite(DemoSite& site, const CatalogBackup& b, std::string& why) {
    const std::string name = "backup " + std::to_string(b.number);
    // `olderRecords`: what the catalog names may also be missing from the records because
    // they are the older side (they lack what was recorded after them), not because the
    // catalog was changed: both are named, and where to read how to bring them together.
    const auto refuse = [&](const std::string& text, bool olderRecords = false) {
        why = "the catalog disagrees with the site's records: " + name + " " + text;
        if (!olderRecords) {
            why += " (the catalog " + site.folder + "/demo-catalog was changed or damaged)";
        } else {
            why += ". Either the catalog " + site.folder +
                   "/demo-catalog was changed or damaged, or the site's records are older than the catalog and the "
                   "volumes (a site.db put back alone, without the site.db-wal taken with it, or its site.db-wal cut "
                   "short): put back the records that go with them (see \"Records older than the volumes\" in the "
                   "README)";
        }
        return false;
    };
    const vh::site::JobRecord job = site.site->Job(b.jobId);
    if (!job.known) {
        return refuse("names job " + std::to_string(b.jobId) + ", which is no backup job of the site (it records no such job)",
                      true);
    }
    if (job.opType != 1) {
        return refuse("names job " + std::to_string(b.jobId) + ", which is no backup job of the site");
    }
    const int recorded = RecordedBackupNumber(site, b.jobId);
    if (recorded != 0 && recorded != b.number) {
        return refuse("names job " + std::to_string(b.jobId) + ", which the site records as the job of backup " +
                      std::to_string(recorded));
    }
    // The job's archive files, by the archive manager's committed chunks: every byte a
    // backup sends lies in one of them.
    std::map<int64_t, uint64_t> committed;  // archive file -> data bytes committed
    for (const auto& af : CommittedArchiveFiles(site)) {
        if (af.second.jobId == b.jobId) committed[af.first] = af.second.bytes;
    }
    uint64_t entries = 0, bytes = 0;
    std::set<int64_t> named;
    for (const CatalogArchiveFile& caf : b.archiveFiles) {
        const std::string afName = "archive file " + std::to_string(caf.id);
        if (!named.insert(caf.id).second) return refuse("names " + afName + " twice");
        const vh::site::ArchiveFileRecord af = site.site->ArchiveFile(caf.id);
        if (!af.known) return refuse("names " + afName + ", which the site does not hold", true);
        if (af.spec.jobId != b.jobId) {
            return refuse("names " + afName + ", which belongs to job " + std::to_string(af.spec.jobId) + ", not to job " +
                          std::to_string(b.jobId));
        }
        if (!site.site->ArchiveFileCopy(caf.id, site.copyId).closed) {
            return refuse("names " + afName + ", which was never closed as the site's records show (its backup did not finish)",
                          true);
        }
        const auto it = committed.find(caf.id);
        const uint64_t held = it == committed.end() ? 0 : it->second;
        if (held != caf.bytes) {
            return refuse("says " + std::to_string(caf.bytes) + " bytes went to " + afName +
                              ", its committed chunks hold " + std::to_string(held),
                          held < caf.bytes);
        }
        entries += caf.entries;
        bytes += caf.bytes;
    }
    for (const auto& c : committed) {
        if (named.count(c.first) == 0) {
            return refuse("lacks archive file " + std::to_string(c.first) + " of job " + std::to_string(b.jobId) +
                          " (" + std::to_string(c.second) + " bytes)");
        }
    }
    if (entries != b.entries || bytes != b.bytes) {
        return refuse("counts " + std::to_string(b.entries) + " entries and " + std::to_string(b.bytes) +
                      " bytes, its archive files " + std::to_string(entries) + " and " + std::to_string(bytes));
    }
    return true;
}

bool CheckNoNewerBackupLost(DemoSite& site, const std::vector<CatalogBackup>& backups, const CatalogBackup& latest,
                            std::string& why) {
    std::set<int64_t> cataloged;
    for (const CatalogBackup& b : backups) cataloged.insert(b.jobId);
    // Archive files with committed chunks, by the job they belong to, of jobs newer than
    // the latest backup of the catalog that it does not name.
    std::map<int64_t, std::set<int64_t>> lost;
    for (const auto& af : CommittedArchiveFiles(site)) {
        const int64_t job = af.second.jobId;
        if (job > latest.jobId && cataloged.count(job) == 0) lost[job].insert(af.first);
    }
    for (const auto& job : lost) {
        if (site.site->Job(job.first).opType != 1) continue;
        bool finished = true;
        for (int64_t af : job.second) finished = finished && site.site->ArchiveFileCopy(af, site.copyId).closed;
        if (!finished) continue;  // a backup that failed: nothing to restore
        why = "the catalog disagrees with the site's records: the site holds a finished backup (job " +
              std::to_string(job.first) + ") newer than the catalog's latest, backup " + std::to_string(latest.number) +
              " (the catalog " + site.folder + "/demo-catalog lost it); name a backup with --backup N to restore it";
        return false;
    }
    return true;
}

bool RunRestore(DemoSite& siteIn, const RestoreRequest& req, RestoreResult& out, std::string& why) {
    DemoSite site = siteIn;
    std::vector<CatalogBackup> backups;
    if (!LoadCatalog(site.folder, site.siteId, backups, why)) return false;
    const CatalogBackup* chosen = nullptr;
    for (const CatalogBackup& b : backups) {
        if (req.backupNumber == 0 ? (chosen == nullptr || b.number > chosen->number) : b.number == req.backupNumber) {
            chosen = &b;
        }
    }
    if (chosen == nullptr) {
        why = MissingBackupText(site, backups, req.backupNumber);
        return false;
    }
    // A deduplicated backup is read from the site's deduplicated library.
    if (chosen->dedup) {
        DedupLibraryInfo lib;
        std::string chosenDigest;
        if (!OpenDedupLibrary(site, false, SiteLayout(), lib, chosenDigest, why)) return false;
        site = DedupView(siteIn, lib);
    }
    // "The latest" must be the latest the site holds, not the latest the catalog kept.
    if (req.backupNumber == 0 && !CheckNoNewerBackupLost(site, backups, *chosen, why)) return false;
    if (!CheckBackupAgainstSite(site, *chosen, why)) return false;
    const std::string target = AbsolutePath(req.target);
    // Refused before anything is made there, the target folder itself included.
    why = SiteFolderRefusal(siteIn, target);
    if (!why.empty()) return false;
    RestoreWriter writer(target);
    if (chosen->hasRoot) writer.SetTargetRecord(chosen->rootMode, chosen->rootMtime);
    if (!writer.Open(why)) return false;
    SetStopNote("the target folder " + target + " holds a partial tree of backup " + std::to_string(chosen->number) +
                ": do not take it for the backup (remove it, or restore again into an empty folder)");
    // From here on the target holds what was restored: a failure says that it is not
    // the whole backup, and where it lies.
    const auto partial = [&]() {
        if (!writer.StillAtTarget()) {
            if (why.find("no longer leads to the folder the restore wrote into") == std::string::npos)
                why += "; what was restored is not at " + target + " (its name no longer leads to the folder written "
                       "into): " + MovedTreeText(writer);
            TLlog(HostLogDef(), 1, "Restore of backup %d failed; %s no longer leads to the folder written into",
                  chosen->number, target.c_str());
            return false;
        }
        if (writer.files() == 0 && writer.folders() == 0) {
            // The target was absent or empty, and the restore wrote nothing into it.
            why += "; nothing was restored: the target folder " + target + " is empty (restore again into it)";
            TLlog(HostLogDef(), 1, "Restore of backup %d failed; nothing was restored into %s", chosen->number,
                  target.c_str());
            return false;
        }
        why += "; the target folder " + target + " holds a partial tree (" + std::to_string(writer.files()) +
               " files and " + std::to_string(writer.folders()) + " folders restored before the failure, of the " +
               std::to_string(chosen->entries) + " entries of backup " + std::to_string(chosen->number) +
               "): do not take it for the backup";
        TLlog(HostLogDef(), 1, "Restore of backup %d failed; %s holds a partial tree", chosen->number, target.c_str());
        return false;
    };

    TapeJobLock tapeLock(site, "restore");
    if (!tapeLock.ok(why)) return partial();
    const int64_t jobId = AddNewJob(site, 2);
    TLlog(HostLogDef(), 1, "Restore of backup %d (job %lld) into [%s] as job %lld", chosen->number,
          static_cast<long long>(chosen->jobId), target.c_str(), static_cast<long long>(jobId));
    Progress progress("restore", chosen->bytes, req.progress);
    {
        // Tells of the mover's waits for a volume while it reads.
        MountWaitWatcher watcher(site, jobId, progress);
        for (const CatalogArchiveFile& af : chosen->archiveFiles) {
            if (!RestoreArchiveFile(site, jobId, af, writer, progress, why)) return partial();
        }
    }
    if (!FinishBeforeStop([&] { return writer.Finish(why); },
                          [&] { return "the target folder " + target + " holds the whole of backup " +
                                       std::to_string(chosen->number); })) {
        return partial();
    }
    progress.Finish();
    RestoreResult result;
    result.backup = *chosen;
    result.files = writer.files();
    result.folders = writer.folders();
    result.bytes = writer.bytes();
    result.seconds = progress.Seconds();
    TLlog(HostLogDef(), 1, "Restore job %lld done: %llu files, %llu folders, %llu bytes in %.2f s",
          static_cast<long long>(jobId), static_cast<unsigned long long>(result.files),
          static_cast<unsigned long long>(result.folders), static_cast<unsigned long long>(result.bytes),
          result.seconds);
    out = result;
    return true;
}

}  // namespace demo
}  // namespace vh
