#include "tools/demo/Backup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/mm/MountPathPresence.h"
#include "platform/site/SiteHostJobs.h"
#include "platform/util/PrintableText.h"
#include "tools/demo/DedupClient.h"
#include "tools/demo/FolderTree.h"
#include "tools/demo/MountWait.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/PruneAccounts.h"
#include "tools/demo/Progress.h"
#include "tools/demo/RegularFile.h"
#include "tools/demo/StopSignals.h"

namespace vh {
namespace demo {

namespace {
// Run right before the catalog step, for tests that stop a backup there.
std::function<void()> g_catalogStepHook;
}  // namespace

void CatalogStepHookForTest(const std::function<void()>& hook) { g_catalogStepHook = hook; }

namespace {

// Pipeline buffers the host hands the mover, and the largest data tag in them.
constexpr size_t kPipelineBufferBytes = 256 * 1024;
constexpr size_t kHeaderBytes = PIPE_LINE_TAG_HEADER_SIZE;
constexpr size_t kMaxTagData = PIPE_LINE_TAG_MAX_SIZE - PIPE_LINE_TAG_HEADER_SIZE;

// A deduplicated backup cuts each file into objects of this many bytes (the last one of
// a file shorter), each sent as the largest data tags a pipeline carries, flagged
// dedup-able and closed by its signature tag. Its pipeline buffers hold a whole object.
constexpr size_t kObjectBytes = 1048576;
constexpr size_t kDedupTagData = kMaxTagData;
constexpr uint32_t kTagFlagDedupable = 0x1;
constexpr size_t kDedupPipelineBufferBytes = kObjectBytes + 64 * 1024;
// Objects each stream keeps read and handed to the hashing threads ahead of the mover,
// per hashing thread: enough that no thread waits while the mover writes.
constexpr size_t kObjectsAheadPerThread = 2;

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Whether an open or a look failed because the user may not read the entry: it is
// skipped and named, and the backup completes without it (incomplete, and saying so).
bool Unreadable(int err) { return err == EACCES || err == EPERM; }

// Whether an open or a look without following links failed because the entry was
// removed, or replaced by a link or by something else, since it was listed or looked at:
// whoever may write the folder (another user among them) can do that at any moment, and
// it costs the backup that entry alone, skipped and named.
bool ReplacedMeanwhile(int err) { return err == ENOENT || err == ELOOP || err == ENOTDIR || err == ENXIO; }

// What ScanFolder counts of what it leaves out.
struct ScanCounts {
    size_t unreadable = 0;
    size_t leftOut = 0;
    size_t changed = 0;
};

bool ScanFolder(int dirFd, const std::string& root, const std::string& rel, std::vector<SourceEntry>& entries,
                std::vector<std::string>& skipped, ScanCounts& counts, std::string& why) {
    const std::string dirPath = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    {
        const int listFd = ::dup(dirFd);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (dir == nullptr) {
            why = "cannot read the folder " + dirPath + ": " + std::strerror(errno);
            if (listFd >= 0) ::close(listFd);
            return false;
        }
        errno = 0;
        while (struct dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            names.push_back(e->d_name);
        }
        const int readErr = errno;
        ::closedir(dir);
        if (readErr != 0) {
            why = "cannot read the folder " + dirPath + ": " + std::strerror(readErr);
            return false;
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        SourceEntry entry;
        entry.record.path = rel.empty() ? name : rel + "/" + name;
        entry.fullPath = root + "/" + entry.record.path;
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (Unreadable(errno)) {
                skipped.push_back(entry.record.path + ": cannot be read: " + std::strerror(errno));
                ++counts.unreadable;
                continue;
            }
            if (errno == ENOENT) {
                skipped.push_back(entry.record.path + ": it was removed as the scan looked at it (changed since the scan)");
                ++counts.changed;
                continue;
            }
            why = "cannot look at " + entry.fullPath + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            skipped.push_back(entry.record.path + ": not a regular file or folder");
            continue;
        }
        // A path the file header cannot carry is one entry that cannot be saved (with
        // what lies below it, for a folder), not a reason to save nothing; the backup
        // is then not whole, as for an entry it may not read.
        std::string pathWhy;
        if (!IsSafeRelativePath(entry.record.path, pathWhy)) {
            skipped.push_back(entry.record.path + ": " + pathWhy + (S_ISDIR(st.st_mode) ? " (nor anything in it)" : ""));
            ++counts.leftOut;
            continue;
        }
        entry.record.kind = S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::File;
        entry.record.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        entry.record.mode = st.st_mode & 07777;
        entry.record.mtime = st.st_mtime;
        entry.record.mtimeNanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
        entry.device = static_cast<uint64_t>(st.st_dev);
        entry.inode = static_cast<uint64_t>(st.st_ino);
        entry.changeSec = static_cast<int64_t>(st.st_ctim.tv_sec);
        entry.changeNsec = static_cast<long>(st.st_ctim.tv_nsec);
        if (!S_ISDIR(st.st_mode)) {
            entries.push_back(entry);
            continue;
        }
        // Into the folder without following a link that took its place since the look.
        Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) {
            if (Unreadable(errno)) {
                skipped.push_back(entry.record.path + ": cannot be read: " + std::strerror(errno) +
                                  " (nor anything in it)");
                ++counts.unreadable;
                continue;
            }
            if (ReplacedMeanwhile(errno)) {
                skipped.push_back(entry.record.path +
                                  ": the folder was removed or replaced (by a link or a file) as the scan looked at it, "
                                  "nor is anything in it backed up (changed since the scan)");
                ++counts.changed;
                continue;
            }
            why = "cannot open the folder " + entry.fullPath + ": " + std::strerror(errno);
            return false;
        }
        entries.push_back(entry);
        if (!ScanFolder(sub.get(), root, entry.record.path, entries, skipped, counts, why)) return false;
    }
    return true;
}

void PutBE32(char* p, uint32_t v) {
    const uint32_t be = htonl(v);
    std::memcpy(p, &be, 4);
}

// The folder that holds `rel`'s last component, opened by walking down from `rootFd`
// without following links; -1 with errno set when a component is missing, a link or
// not a folder.
int OpenParentBelow(int rootFd, const std::string& rel, std::string& last) {
    int dirFd = ::dup(rootFd);
    size_t start = 0;
    for (;;) {
        if (dirFd < 0) return -1;
        const size_t slash = rel.find('/', start);
        if (slash == std::string::npos) break;
        const std::string part = rel.substr(start, slash - start);
        const int next = ::openat(dirFd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dirFd);
        errno = err;
        dirFd = next;
        start = slash + 1;
    }
    last = rel.substr(start);
    return dirFd;
}

// One archive file's stream of tags: its entries one after another, each a file-header
// tag, then the file's bytes in data tags, packed into pipeline buffers whose tags are
// chained by next_offset.
class ArchiveFileStream {
public:
    using Note = std::function<void(const std::string&)>;

    using ReadHook = std::function<void(const std::string&, uint64_t)>;

    // `pool`: the stream is deduplicated, its objects signed by the pool's threads.
    ArchiveFileStream(int64_t afId, int rootFd, std::vector<SourceEntry> entries, Note note, HashPool* pool = nullptr,
                      ReadHook readHook = ReadHook())
        : m_afId(afId),
          m_rootFd(rootFd),
          m_entries(std::move(entries)),
          m_note(std::move(note)),
          m_pool(pool),
          m_readHook(std::move(readHook)) {}
    ~ArchiveFileStream() { m_fd.reset(); }
    ArchiveFileStream(const ArchiveFileStream&) = delete;
    ArchiveFileStream& operator=(const ArchiveFileStream&) = delete;

    int64_t id() const { return m_afId; }
    bool done() const { return m_next >= m_entries.size() && !m_inData && !m_headerPending && m_ahead.empty(); }
    uint64_t entriesSent() const { return m_files + m_folders; }
    uint64_t filesSent() const { return m_files; }
    uint64_t foldersSent() const { return m_folders; }
    uint64_t bytesSent() const { return m_bytesSent; }
    size_t unreadable() const { return m_unreadable; }
    size_t changed() const { return m_changed; }

    // Fills `buf` with the next pipeline buffer; `used` is 0 when the stream is done,
    // `dataBytes` the file bytes in it. False with `why` when a file cannot be read.
    bool Fill(std::vector<char>& buf, size_t& used, uint64_t& dataBytes, std::string& why) {
        if (m_pool != nullptr) return FillDedup(buf, used, dataBytes, why);
        used = 0;
        dataBytes = 0;
        m_lastTag = -1;
        buf.resize(kPipelineBufferBytes);
        for (;;) {
            if (!m_inData && !m_headerPending) {
                if (m_next >= m_entries.size()) return true;
                if (!StartEntry(why)) return false;
                continue;  // its header, or the next entry when it was skipped
            }
            if (m_headerPending) {
                const std::vector<char> header = EncodeFileRecord(Current().record);
                if (used + kHeaderBytes + header.size() > buf.size()) return true;
                AddTag(buf, used, PL_FS_HDR, header.data(), static_cast<uint32_t>(header.size()));
                m_headerPending = false;
                ++(Current().record.kind == EntryKind::Directory ? m_folders : m_files);
                if (!m_inData) {
                    FinishFile();  // a folder, or an empty file
                    continue;
                }
            }
            // Data of the current file, as much as fits in this buffer.
            if (used + kHeaderBytes + 1 > buf.size()) return true;
            const size_t room = std::min(kMaxTagData, buf.size() - used - kHeaderBytes);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(room, m_remaining));
            if (!ReadData(buf.data() + used + kHeaderBytes, want, why)) return false;
            AddTagHeader(buf, used, PL_DATA, static_cast<uint32_t>(want));
            used += want;
            m_remaining -= want;
            m_bytesSent += want;
            dataBytes += want;
            if (m_remaining == 0) FinishFile();
        }
    }


    // A deduplicated stream: the entries are read ahead into items (file headers, and
    // objects handed to the hashing threads); the buffer takes the items in order, each
    // object as its data tags and its signature tag, once its signature is made.
    // A file of the stream whose objects the hashing threads read: what it was at its
    // opening, held against what it is once its last object is read.
    struct OpenFile {
        Fd fd;
        size_t entry = 0;
        struct timespec openedChange = {};
        uint64_t openedSize = 0;
        bool changedSinceScan = false;
        bool padding = false;  // an object found the file's end early
        uint64_t readBeforeEnd = 0;
    };

    struct Item {
        std::vector<char> header;             // a file header's data; empty for an object
        std::shared_ptr<SignedObject> object;
        std::shared_ptr<OpenFile> file;       // the file the object is read from
        bool lastOfFile = false;
    };

    bool FillDedup(std::vector<char>& buf, size_t& used, uint64_t& dataBytes, std::string& why) {
        used = 0;
        dataBytes = 0;
        m_lastTag = -1;
        buf.resize(kDedupPipelineBufferBytes);
        for (;;) {
            if (!ReadAhead(why)) return false;
            if (m_ahead.empty()) return true;
            Item& item = m_ahead.front();
            if (!item.object) {
                if (used + kHeaderBytes + item.header.size() > buf.size()) return true;
                AddTag(buf, used, PL_FS_HDR, item.header.data(), static_cast<uint32_t>(item.header.size()));
                m_ahead.pop_front();
                continue;
            }
            const SignedObject& obj = *item.object;
            const size_t tags = (obj.bytes.size() + kDedupTagData - 1) / kDedupTagData;
            const size_t need = obj.bytes.size() + (tags + 1) * kHeaderBytes + sizeof(SPlSignatureBuffer);
            if (used + need > buf.size()) return true;  // whole objects only: the next buffer
            m_pool->Wait(item.object);
            if (item.file && !TakeRead(item, why)) return false;
            if (!obj.ok) {
                why = "cannot sign an object with " + m_pool->digest();
                return false;
            }
            for (size_t at = 0; at < obj.bytes.size(); at += kDedupTagData) {
                const size_t n = std::min(kDedupTagData, obj.bytes.size() - at);
                // The tags of an object carry no archive file and no sequence number, so
                // that the same bytes are stored alike whichever stream sent them.
                AddTagHeader(buf, used, PL_DATA, static_cast<uint32_t>(n), kTagFlagDedupable, 0, false);
                std::memcpy(buf.data() + used, obj.bytes.data() + at, n);
                used += n;
            }
            SPlSignatureBuffer sig;
            sig.SigType = 0;
            sig.TagHdrCount = static_cast<uint32_t>(tags);
            sig.DataSize = obj.bytes.size();
            std::memcpy(sig.Signature, obj.signature, sizeof sig.Signature);
            ConvertByteOrder(&sig);  // host to network order
            AddTag(buf, used, PL_FS_SIGNATURE, reinterpret_cast<const char*>(&sig), static_cast<uint32_t>(sizeof sig));
            dataBytes += obj.bytes.size();
            KeepForReuse(std::move(item.object));
            m_ahead.pop_front();
        }
    }

    // An object whose bytes went into the buffer lends its buffer to a later read: a
    // megabyte allocated anew for every object cost page faults on the reading
    // thread, which sets the pace of a backup whose objects are all duplicates.
    void KeepForReuse(std::shared_ptr<SignedObject> object) {
        if (object.use_count() != 1 || m_spare.size() >= kObjectsAheadPerThread * std::max(1u, m_pool->threads())) return;
        object->ok = false;
        object->done = false;
        m_spare.push_back(std::move(object));
    }

    // An object read by a hashing thread, as ReadData would have read it: a failed read
    // ends the backup, an early end pads with zeros and is named, and the file's last
    // object closes it with the checks of FinishFile.
    bool TakeRead(const Item& item, std::string& why) {
        OpenFile& f = *item.file;
        const SignedObject& o = *item.object;
        const SourceEntry& e = m_entries[f.entry];
        if (o.readErrno != 0) {
            why = "cannot read " + e.fullPath + ": " + std::strerror(o.readErrno);
            return false;
        }
        if (!f.padding && o.readGot < o.bytes.size()) {
            f.padding = true;
            f.readBeforeEnd = o.readOffset + o.readGot;
        }
        m_bytesSent += o.bytes.size();
        if (m_readHook) m_readHook(e.fullPath, o.readOffset + o.bytes.size());
        if (item.lastOfFile) {
            NoteChanges(f.fd.get(), e, f.padding, f.readBeforeEnd, f.openedChange, f.openedSize, f.changedSinceScan);
            f.fd.reset();
        }
        return true;
    }

    // Reads entries into items until enough objects are ahead or the entries are done.
    bool ReadAhead(std::string& why) {
        const size_t limit = kObjectsAheadPerThread * std::max(1u, m_pool->threads());
        while (ObjectsAhead() < limit) {
            if (!m_inData && !m_headerPending) {
                if (m_next >= m_entries.size()) return true;
                if (!StartEntry(why)) return false;
                continue;
            }
            if (m_headerPending) {
                Item item;
                item.header = EncodeFileRecord(Current().record);
                m_ahead.push_back(std::move(item));
                m_headerPending = false;
                ++(Current().record.kind == EntryKind::Directory ? m_folders : m_files);
                if (!m_inData) FinishFile();  // a folder, or an empty file
                continue;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kObjectBytes, m_remaining));
            Item item;
            if (m_spare.empty()) {
                // Room for any object, so that a buffer lent on never grows by a copy.
                item.object = std::make_shared<SignedObject>();
                item.object->bytes.reserve(kObjectBytes);
            } else {
                item.object = std::move(m_spare.back());
                m_spare.pop_back();
            }
            item.object->bytes.resize(n);
            if (!m_reading) {
                // The file's descriptor goes with its objects: the next file opens before
                // the hashing threads are done with this one.
                m_reading = std::make_shared<OpenFile>();
                m_reading->fd.reset(m_fd.release());
                m_reading->entry = m_current;
                m_reading->openedChange = m_openedChange;
                m_reading->openedSize = m_openedSize;
                m_reading->changedSinceScan = m_changedSinceScan;
            }
            SignedObject& o = *item.object;
            o.readFd = m_reading->fd.get();
            o.readOffset = Current().record.size - m_remaining;
            o.readKeep = m_reading;
            o.readGot = 0;
            o.readErrno = 0;
            item.file = m_reading;
            m_remaining -= n;
            item.lastOfFile = m_remaining == 0;
            m_pool->Submit(item.object);
            m_ahead.push_back(std::move(item));
            if (m_remaining == 0) {
                m_inData = false;
                m_reading.reset();
            }
        }
        return true;
    }

    size_t ObjectsAhead() const {
        size_t n = 0;
        for (const Item& i : m_ahead) n += i.object ? 1 : 0;
        return n;
    }

    SourceEntry& Current() { return m_entries[m_current]; }

    // Takes the next entry: a folder goes as it was scanned; a file is opened and must
    // still be the regular file the scan saw, else it is skipped with a note and counted
    // as changed: what the backup holds of it is then no version of it. A file that is
    // the one scanned but was written to since (its change time or size moved) is read
    // as scanned and counted as changed by FinishFile. False with `why` only for a
    // failure that ends the backup.
    bool StartEntry(std::string& why) {
        m_current = m_next++;
        SourceEntry& e = Current();
        m_remaining = e.record.size;
        m_padding = false;
        m_changedSinceScan = false;
        if (e.record.kind == EntryKind::Directory) {
            m_headerPending = true;
            return true;
        }
        std::string last;
        Fd parent(OpenParentBelow(m_rootFd, e.record.path, last));
        if (parent.get() < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
                SkipChanged(e, "its folder was removed or replaced since the scan");
                return true;
            }
            why = "cannot open the folder of " + e.fullPath + ": " + std::strerror(errno);
            return false;
        }
        // O_NONBLOCK: should a FIFO or a device have taken the file's place, the open
        // returns at once instead of waiting for a writer or a carrier.
        m_fd.reset(::openat(parent.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (m_fd.get() < 0) {
            const int err = errno;
            if (::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    SkipChanged(e, "it was removed since the scan");
                    return true;
                }
            } else if (!S_ISREG(st.st_mode)) {
                SkipChanged(e, "it is now " + KindOfFile(st.st_mode));
                return true;
            } else if (Unreadable(err)) {
                Skip(e, std::string("cannot be read: ") + std::strerror(err));
                ++m_unreadable;
                return true;
            }
            // A regular file again by the look, after a link (or nothing) stood there at the
            // open: another user who may write its folder exchanged it at that moment.
            if (ReplacedMeanwhile(err)) {
                SkipChanged(e, "it was replaced (by a link or removed) as it was opened");
                return true;
            }
            why = "cannot open " + e.fullPath + ": " + std::strerror(err);
            return false;
        }
        if (::fstat(m_fd.get(), &st) != 0) {
            why = "cannot look at " + e.fullPath + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            SkipChanged(e, "it is now " + KindOfFile(st.st_mode));
            return true;
        }
        if (static_cast<uint64_t>(st.st_dev) != e.device || static_cast<uint64_t>(st.st_ino) != e.inode) {
            SkipChanged(e, "another file took its place since the scan");
            return true;
        }
        m_changedSinceScan = static_cast<int64_t>(st.st_ctim.tv_sec) != e.changeSec ||
                             static_cast<long>(st.st_ctim.tv_nsec) != e.changeNsec ||
                             static_cast<uint64_t>(st.st_size) != e.record.size;
        // Held against the file once its bytes are read: a writer meanwhile moves them.
        m_openedChange = st.st_ctim;
        m_openedSize = static_cast<uint64_t>(st.st_size);
        m_headerPending = true;
        m_inData = e.record.size > 0;
        return true;
    }

    void Skip(const SourceEntry& e, const std::string& reason) {
        m_fd.reset();
        m_note("not backed up: " + e.fullPath + ": " + reason);
    }

    // A file the scan found that is no longer there to read as it was scanned: the
    // backup holds no version of it.
    void SkipChanged(const SourceEntry& e, const std::string& reason) {
        ++m_changed;
        Skip(e, reason + " (changed since the scan)");
    }

    // Reads `want` bytes of the current file; past an early end, zeros.
    bool ReadData(char* data, size_t want, std::string& why) {
        size_t got = 0;
        while (got < want && !m_padding) {
            const ssize_t n = ::read(m_fd.get(), data + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = "cannot read " + Current().fullPath + ": " + std::strerror(errno);
                return false;
            }
            if (n == 0) {
                // Its header went out with the scanned size, and the restore holds every
                // file to the size its header announced: the rest goes as zeros, and
                // FinishFile names the file.
                m_readBeforeEnd = Current().record.size - m_remaining + got;
                m_padding = true;
                break;
            }
            got += static_cast<size_t>(n);
        }
        if (got < want) std::memset(data + got, 0, want - got);
        if (m_readHook) m_readHook(Current().fullPath, Current().record.size - m_remaining + want);
        return true;
    }

    // The current file is sent whole. Its change time and size after reading, held
    // against those at its opening, tell whether it was written to while it was read;
    // those at its opening, held against the scan's, whether it was written to since the
    // scan. Either way what was saved (the scanned size of it, zeros where it shrank)
    // may be part one version and part another, a file that never was, and the backup
    // is incomplete. A file empty when scanned is saved as it was then.
    void FinishFile() {
        m_inData = false;
        if (m_fd.get() < 0) return;
        NoteChanges(m_fd.get(), Current(), m_padding, m_readBeforeEnd, m_openedChange, m_openedSize,
                    m_changedSinceScan);
        m_fd.reset();
    }

    void NoteChanges(int fd, const SourceEntry& e, bool padding, uint64_t readBeforeEnd,
                     const struct timespec& openedChange, uint64_t openedSize, bool changedSinceScan) {
        const std::string& path = e.fullPath;
        const uint64_t scanned = e.record.size;
        struct stat st;
        const bool looked = ::fstat(fd, &st) == 0;
        const bool moved = !looked || st.st_ctim.tv_sec != openedChange.tv_sec ||
                           st.st_ctim.tv_nsec != openedChange.tv_nsec ||
                           static_cast<uint64_t>(st.st_size) != openedSize;
        if (padding) {
            ++m_changed;
            m_note("changed while it was read: " + path + " shrank during the backup: " +
                   std::to_string(readBeforeEnd) + " of its " + std::to_string(scanned) +
                   " bytes were read, the rest is saved as zeros");
        } else if (moved && scanned > 0) {
            ++m_changed;
            m_note("changed while it was read: " + path + " was written to while the backup read it, so the " +
                   std::to_string(scanned) + " bytes saved may match no version of it");
        } else if (changedSinceScan && scanned > 0) {
            ++m_changed;
            if (openedSize > scanned) {
                m_note("changed since the scan: " + path + " grew during the backup: its first " +
                       std::to_string(scanned) + " bytes, as scanned, are saved, and may match no version of it");
            } else {
                m_note("changed since the scan: " + path + " was written to before the backup read it, so the " +
                       std::to_string(scanned) + " bytes saved may match no version of it");
            }
        }
    }

    // A tag header at `used` for `dataSize` bytes of data that follow it; the previous
    // tag of the buffer is chained to it.
    void AddTagHeader(std::vector<char>& buf, size_t& used, uint32_t type, uint32_t dataSize, uint32_t flags = 0,
                      int64_t afId = -1, bool numbered = true) {
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
        h.seq_no = numbered ? m_seqNo++ : 0;
        h.buf_type = type;
        h.buf_size = dataSize;
        h.flags = flags;
        h.afile_id = static_cast<uint32_t>(afId < 0 ? m_afId : afId);
        _PIPE_LINE_TAG_HEADER net;
        convertFromntohTagHeader(&net, &h);
        std::memcpy(buf.data() + used, &net, sizeof net);
        if (m_lastTag >= 0) {
            PutBE32(buf.data() + m_lastTag + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), static_cast<uint32_t>(used));
        }
        m_lastTag = static_cast<long>(used);
        used += sizeof net;
    }

    void AddTag(std::vector<char>& buf, size_t& used, uint32_t type, const char* data, uint32_t size) {
        AddTagHeader(buf, used, type, size);
        std::memcpy(buf.data() + used, data, size);
        used += size;
    }

    int64_t m_afId;
    int m_rootFd;
    std::vector<SourceEntry> m_entries;
    Note m_note;
    size_t m_next = 0;
    size_t m_current = 0;
    bool m_headerPending = false;
    bool m_inData = false;   // file bytes of the current entry still to send
    bool m_padding = false;  // the current file ended early: zeros from here
    uint64_t m_readBeforeEnd = 0;  // its bytes read before that end
    struct timespec m_openedChange = {};  // its change time and size when it was opened
    uint64_t m_openedSize = 0;
    bool m_changedSinceScan = false;  // opened with another change time or size than scanned
    Fd m_fd;
    HashPool* m_pool = nullptr;
    ReadHook m_readHook;
    std::deque<Item> m_ahead;
    std::shared_ptr<OpenFile> m_reading;  // the file whose objects are being handed out
    std::vector<std::shared_ptr<SignedObject>> m_spare;  // buffers of objects already sent
    uint64_t m_remaining = 0;
    uint64_t m_seqNo = 0;
    long m_lastTag = -1;
    uint64_t m_files = 0;
    uint64_t m_folders = 0;
    uint64_t m_bytesSent = 0;
    size_t m_unreadable = 0;  // files skipped as the user may not read them
    size_t m_changed = 0;     // files written to while they were read
};

}  // namespace

bool ScanSource(const std::string& root, std::vector<SourceEntry>& entries, std::vector<std::string>& skipped,
                std::string& why, size_t* unreadable, size_t* leftOut, size_t* changed) {
    entries.clear();
    skipped.clear();
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0) {
        why = "the source " + root + " is not a folder" + (errno == ENOTDIR ? "" : std::string(": ") + std::strerror(errno));
        return false;
    }
    ScanCounts counts;
    const bool ok = ScanFolder(rootFd.get(), root, "", entries, skipped, counts, why);
    if (unreadable != nullptr) *unreadable = counts.unreadable;
    if (leftOut != nullptr) *leftOut = counts.leftOut;
    if (changed != nullptr) *changed = counts.changed;
    return ok;
}

std::vector<std::vector<SourceEntry>> SpreadOverArchiveFiles(const std::vector<SourceEntry>& entries, int count) {
    std::vector<std::vector<SourceEntry>> out(static_cast<size_t>(std::max(count, 1)));
    std::vector<uint64_t> bytes(out.size(), 0);
    for (const SourceEntry& e : entries) {
        const size_t k = static_cast<size_t>(std::min_element(bytes.begin(), bytes.end()) - bytes.begin());
        out[k].push_back(e);
        // A header counts too, so that many empty entries still spread.
        bytes[k] += e.record.size + kHeaderBytes + ZN_FILE_HEADER_SIZE;
    }
    return out;
}

namespace {

// The catalog keeps a backup's source on a line of its own: a name that would break
// the line is refused before a byte is written, not after the backup is committed.
bool SourceNameFitsTheCatalog(const std::string& source, std::string& why) {
    if (source.find('\n') == std::string::npos) return true;
    why = "the source folder name " + source +
          " holds a line break, which the catalog cannot keep; rename the folder (or back up a folder above it)";
    return false;
}

}  // namespace

bool SourceIsAFolder(const std::string& source, std::string& why) {
    if (!SourceNameFitsTheCatalog(ResolvedPath(source), why)) return false;
    struct stat st;
    if (::stat(AbsolutePath(source).c_str(), &st) != 0) {
        why = "cannot find the source " + source + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = "the source " + source + " is not a folder";
        return false;
    }
    return true;
}

bool ScanBackupSource(const DemoSite& site, const std::string& sourceIn, ScannedSource& out, std::string& why) {
    // Links and ".." resolved, so that the test below sees where the folders really are.
    char* real = ::realpath(AbsolutePath(sourceIn).c_str(), nullptr);
    if (real == nullptr) {
        why = "cannot find the source " + sourceIn + ": " + std::strerror(errno);
        return false;
    }
    const std::string source = real;
    std::free(real);
    if (!SourceNameFitsTheCatalog(source, why)) return false;
    // The site's own files would change under the backup that writes them, whichever
    // holds the other, and however the path is spelt (a link, a bind mount).
    if (LiesInside(site.folder, source)) {
        why = "the site " + site.folder + " lies inside the source " + source;
        return false;
    }
    if (!SiteFolderHolding(site, source).empty()) {
        why = "the source " + source + " lies inside the folder of the site " + site.folder +
              " (its mount paths and logs), which the backup itself writes; give a source outside it";
        return false;
    }
    out.root = source;
    return ScanSource(source, out.entries, out.skipped, why, &out.unreadable, &out.leftOut, &out.changed);
}

bool SendBackup(DemoSite& siteIn, const BackupRequest& req, const ScannedSource& scanned, BackupResult& out,
                std::string& why, BackupFailure* failure) {
    BackupResult result;
    BackupFailure ignored;
    BackupFailure& failed = failure != nullptr ? *failure : ignored;
    failed = BackupFailure();
    // A deduplicated backup goes to the other library of the site: the same records,
    // that library's media group and copy.
    DemoSite site = siteIn;
    DedupLibraryInfo dedupLib;
    std::unique_ptr<HashPool> pool;
    if (!CheckSiteLayout(siteIn, req.layout, req.dedup, why)) return false;
    if (req.dedup) {
        if (!OpenDedupLibrary(siteIn, true, req.layout, dedupLib, result.digestChosen, why)) return false;
        site = DedupView(siteIn, dedupLib);
        pool.reset(new HashPool(dedupLib.digest));
        result.digest = dedupLib.digest;
        result.hashThreads = pool->threads();
    }
    {
        // A catalog of another site is refused before anything is written.
        std::vector<CatalogBackup> catalog;
        if (!LoadCatalog(site.folder, site.siteId, catalog, why)) return false;
    }
    const CatalogAnswersForJobs catalogAnswers(site.folder, site.siteId);
    // So is a volume folder that lies in another site's folder (this site is a copy of
    // that one, or was moved aside and the other made in its place): the media manager
    // refuses to mount it, and a backup would otherwise wait out its mount retries on
    // each such volume before failing, as a restore fails at once.
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        if (v.mountPoint.empty()) continue;
        why = site.site->ForeignFolderRefusal(v.mountPoint);
        if (!why.empty()) return false;
    }
    const auto note = [&](const std::string& text) {
        vh::PrintSafely(stderr, "demo: %s\n", text.c_str());
        TLlog(HostLogDef(), 1, "%s", text.c_str());
        result.notes.push_back(text);
    };
    const auto notice = [&](const std::string& text) {
        vh::PrintSafely(stderr, "demo: %s\n", text.c_str());
        TLlog(HostLogDef(), 1, "%s", text.c_str());
        result.notices.push_back(text);
    };
    for (const std::string& s : scanned.skipped) {
        note("not backed up: " + scanned.root + "/" + s);
    }
    // A volume older than the site's records takes no writes (the mount passes over it):
    // said here, since the backup may go on to another volume without a word of it. One
    // marked full keeps its mark while its disk lacks the last chunk the records hold on
    // it (prune lifts none such): the room there is the copy's, not the volume's.
    if (!site.tape) {
        for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
            if (v.mountPathId == 0) continue;
            const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
            std::string older = vh::mm::VolumeAgeRefusal(*site.site, m.path, m.type, v.id);
            if (older.empty() && v.full) older = vh::mm::VolumeLastChunkRefusal(*site.site, m.path, m.type, v.id);
            if (!older.empty()) notice("volume " + std::to_string(v.id) + " is passed over: " + older);
        }
    }
    result.unreadable = scanned.unreadable;
    result.leftOut = scanned.leftOut;
    result.changed = scanned.changed;
    // Every open below walks down from here, never through a link.
    Fd rootFd(::open(scanned.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootFd.get() < 0) {
        why = "cannot open the source " + scanned.root + ": " + std::strerror(errno);
        return false;
    }
    // Held while chunks are written, so that prune does not take them for remains.
    BackupLock lock(site.folder, false);
    if (!lock.held()) {
        why = "cannot lock the site in " + site.folder + "/locks: " + std::strerror(lock.error());
        return false;
    }
    TapeJobLock tapeLock(site, "backup");
    if (!tapeLock.ok(why)) return false;
    tapeLock.LetGoDuringMountWaits();
    why = TapeSiteFullRefusal(site);
    if (!why.empty()) return false;
    uint64_t total = 0;
    for (const SourceEntry& e : scanned.entries) total += e.record.size;

    CatalogBackup& rec = result.backup;
    rec.startTime = static_cast<int64_t>(std::time(nullptr));
    rec.source = scanned.root;
    // The folder's own permissions and time, which a restore gives its target: a
    // private folder (a home folder) must not come back open to every user.
    struct stat rootSt;
    if (::fstat(rootFd.get(), &rootSt) == 0 && rootSt.st_mtime >= 0) {
        rec.hasRoot = true;
        rec.rootMode = rootSt.st_mode & 07777;
        rec.rootMtime = rootSt.st_mtime;
    }
    rec.jobId = AddNewJob(site, 1);
    failed.jobId = rec.jobId;
    const std::vector<int64_t> afIds = AddNewArchiveFiles(
        site, rec.jobId, req.archiveFiles, "backup of " + scanned.root + " (job " + std::to_string(rec.jobId) + ")");
    TLlog(HostLogDef(), 1, "Backup of [%s] as job %lld: %zu entries, %llu bytes, %d archive files",
          scanned.root.c_str(), static_cast<long long>(rec.jobId), scanned.entries.size(),
          static_cast<unsigned long long>(total), req.archiveFiles);

    std::vector<std::unique_ptr<ArchiveFileStream>> streams;
    {
        std::vector<std::vector<SourceEntry>> parts = SpreadOverArchiveFiles(scanned.entries, req.archiveFiles);
        for (size_t k = 0; k < parts.size(); ++k) {
            streams.emplace_back(
                new ArchiveFileStream(afIds[k], rootFd.get(), std::move(parts[k]), note, pool.get(), req.readHook));
        }
    }

    Progress progress("backup", total, req.progress);
    std::unique_ptr<DataMoverBase> mover(req.dedup ? new DataMoverSingleInstancer(true, false) : new DataMoverBase);
    // Tells of the mover's waits for a volume while it works.
    std::unique_ptr<MountWaitWatcher> watcher(new MountWaitWatcher(site, rec.jobId, progress));
    // The site keeps a record of a job it saw fail: without one, prune takes a job whose
    // trailers close its archive files for one that may have finished after the site's
    // records were copied. A job killed leaves none. Where the records cannot take it
    // (their disk full), the mover takes back the trailers that would read so, and prune
    // frees the rest once there is room.
    const auto recordFailed = [&] {
        try {
            RecordFailedBackupJob(site, rec.jobId);
        } catch (const std::exception& e) {
            TLlog(HostLogDef(), 1, "Backup job %lld: its failure was not recorded: %s",
                  static_cast<long long>(rec.jobId), e.what());
            if (mover) {
                const int taken = mover->TakeBackTrailersOfUnrecordedCloses();
                TLlog(HostLogDef(), 1, "Backup job %lld: %d chunk map trailers it wrote were taken back",
                      static_cast<long long>(rec.jobId), taken);
            }
        }
    };
    // Every failure from here on tears the mover down before it is reported.
    const auto fail = [&](const std::string& text) {
        why = text;
        failed.moverError = mover->getErrorCode();
        TLlog(HostLogDef(), 1, "Backup job %lld failed: %s", static_cast<long long>(rec.jobId), text.c_str());
        mover->Destroy(nullptr);
        recordFailed();
        return false;
    };
    // A tape is appended to, never cut: prune frees nothing there (see RunPrune).
    SetStopNote("the backup of " + scanned.root + " (job " + std::to_string(rec.jobId) +
                ") is not in the catalog and cannot be restored; " +
                (site.tape ? std::string("what it wrote stays on the site's tapes, which prune does not free: the next "
                                         "backup writes over only a chunk it left unfinished at the end of a tape")
                           : "what it wrote to the site's volumes stays there until `demo prune --site " +
                                 site.folder + "` frees it"));
    // A backup stopped before its catalog line is one that failed, however far it got:
    // recorded so, prune frees what it wrote even where its trailers close every archive
    // file (which alone would keep it as one that may have finished).
    struct StopActionScope {
        ~StopActionScope() { SetStopAction(nullptr); }
    } stopActionScope;
    {
        const int64_t stoppedJob = rec.jobId;
        DemoSite* stoppedSite = &site;
        SetStopAction([stoppedSite, stoppedJob] {
            try {
                RecordFailedBackupJob(*stoppedSite, stoppedJob);
            } catch (const std::exception& e) {
                TLlog(HostLogDef(), 1, "Backup job %lld: its stop was not recorded: %s",
                      static_cast<long long>(stoppedJob), e.what());
            }
        });
    }
    const DMInitParams params = StreamParams(site, rec.jobId, true);
    if (mover->Init(params, nullptr) != 0) {
        return fail("the data mover did not start: " + MoverError(site, *mover, "Init failed"));
    }
    mover->EnableMux(true);
    for (int64_t af : afIds) {
        DMArchiveFileInit init;
        init.archFileId = static_cast<int32_t>(af);
        std::strncpy(init.clientName, kDemoClient, sizeof(init.clientName) - 1);
        if (mover->Create(params, init, nullptr) != 0) {
            return fail("archive file " + std::to_string(af) +
                        " was not created: " + MoverError(site, *mover, "Create failed"));
        }
    }

    std::vector<char> buf;
    bool anyLeft = true;
    while (anyLeft) {
        anyLeft = false;
        // One pipeline buffer of each archive file in turn, as a multiplexed job sends them.
        for (auto& s : streams) {
            if (s->done()) continue;
            size_t used = 0;
            uint64_t dataBytes = 0;
            if (!s->Fill(buf, used, dataBytes, why)) return fail(why);
            if (used == 0) continue;
            anyLeft = true;
            // Told if the backup is stopped: what was handed to the mover, this buffer
            // with it.
            StopTally sent;
            for (const auto& t : streams) {
                sent.files += t->filesSent();
                sent.folders += t->foldersSent();
                sent.bytes += t->bytesSent();
            }
            SetStopTally(sent);
            bool chunkClosed = false;
            unsigned long long written = 0;
            int flags = 0;
            if (mover->WritePipeLineBuffer(0, static_cast<int>(s->id()), buf.data(), static_cast<int>(used), chunkClosed,
                                           written, flags, nullptr) != 0) {
                return fail("writing archive file " + std::to_string(s->id()) +
                            " failed: " + MoverError(site, *mover, "WritePipeLineBuffer failed"));
            }
            progress.Add(dataBytes);
            if (s->done()) {
                // Its last bytes are written: the chunk they went to is where the archive
                // file ends, which that chunk's map trailer records when it closes.
                bool closeNow = false;
                if (mover->RegisterForClose(static_cast<int>(s->id()), closeNow, nullptr) != 0) {
                    return fail("archive file " + std::to_string(s->id()) +
                                " was not registered for close: " + MoverError(site, *mover, "RegisterForClose failed"));
                }
            }
        }
    }
    for (int64_t af : afIds) {
        if (mover->Close(static_cast<int>(af), nullptr) != 0) {
            return fail("archive file " + std::to_string(af) +
                        " was not closed: " + MoverError(site, *mover, "Close failed"));
        }
    }
    if (mover->Destroy(nullptr) != 0) {
        why = "the data mover did not end cleanly: " + MoverError(site, *mover, "Destroy failed");
        recordFailed();
        return false;
    }
    watcher.reset();
    mover.reset();
    progress.Finish();
    if (req.dedup) {
        rec.dedup = true;
        // Only what this job wrote: another backup may be writing into the library too.
        rec.containerBytes = JobContainerBytes(site, dedupLib, rec.jobId);
    }

    // What the archive manager recorded must account for every archive file.
    for (const auto& s : streams) {
        const vh::site::ArchiveFileCopyRecord copy = site.site->ArchiveFileCopy(s->id(), site.copyId);
        if (!copy.closed) {
            why = "the archive manager does not hold archive file " + std::to_string(s->id()) + " as closed";
            recordFailed();
            return false;
        }
        CatalogArchiveFile af;
        af.id = s->id();
        af.entries = s->entriesSent();
        af.bytes = s->bytesSent();
        rec.archiveFiles.push_back(af);
        rec.entries += af.entries;
        rec.bytes += af.bytes;
        result.files += s->filesSent();
        result.unreadable += s->unreadable();
        result.changed += s->changed();
        result.folders += s->foldersSent();
    }
    // A backup that left out or did not save whole an entry it scanned says so for good.
    rec.incomplete = result.unreadable + result.leftOut + result.changed;
    // Not under the number of a backup the site holds that the catalog lost.
    rec.number = 1;
    for (const auto& job : RecordedBackups(site)) rec.number = std::max(rec.number, job.second + 1);
    if (g_catalogStepHook) g_catalogStepHook();
    const bool cataloged = FinishBeforeStop(
        [&] {
            if (!AppendToCatalog(site.folder, site.siteId, rec, why)) return false;
            RecordBackupNumber(site, rec.jobId, rec.number);
            return true;
        },
        [&] { return "backup " + std::to_string(rec.number) + " is whole and in the catalog"; });
    if (!cataloged) {
        why = "the backup is on the volumes but the catalog was not written: " + why;
        return false;
    }
    result.seconds = progress.Seconds();
    TLlog(HostLogDef(), 1, "Backup %d (job %lld) done: %llu files, %llu folders, %llu bytes in %.2f s; %zu notes",
          rec.number, static_cast<long long>(rec.jobId), static_cast<unsigned long long>(result.files),
          static_cast<unsigned long long>(result.folders), static_cast<unsigned long long>(rec.bytes), result.seconds,
          result.notes.size());
    out = result;
    return true;
}

namespace {

// Whether the mount path shows room for a chunk, as far as the file system and the site's
// capacity rule tell: free space beyond what the disk media keep free. A file system that
// fills under the job can still refuse the next write.
bool MountPathShowsRoom(DemoSite& site, const vh::site::MountPathRecord& m) {
    const uint64_t reserve = static_cast<uint64_t>(vh::site::kDiskMediaReserveBytes);
    struct statvfs st;
    if (::statvfs(m.path.c_str(), &st) != 0 || (st.f_flag & ST_RDONLY) != 0) return false;
    if (static_cast<uint64_t>(st.f_bavail) * st.f_frsize <= reserve) return false;
    if (m.capacity < 0) return true;
    try {
        const int64_t room = site.site->MountPathFreeBytes(m.id);
        return room < 0 || static_cast<uint64_t>(room) > reserve;
    } catch (const std::exception&) {
        return true;  // the records are only asked for a hint: the mount finds out
    }
}

// The volumes of the site's deduplicated library, none when it has none yet.
std::vector<vh::site::VolumeRecord> DedupLibraryVolumes(DemoSite& site, const SiteLayout& layout) {
    DedupLibraryInfo lib;
    std::string chosen, why;
    if (!OpenDedupLibrary(site, false, layout, lib, chosen, why)) return {};
    return site.site->Volumes(lib.mediaGroupId);
}

}  // namespace

namespace {
bool BackUp(DemoSite& site, const BackupRequest& req, BackupResult& out, std::string& why);
}  // namespace

bool RunBackup(DemoSite& site, const BackupRequest& req, BackupResult& out, std::string& why) {
    if (BackUp(site, req, out, why)) return true;
    // Whichever step met the site's disk full says so in its own words; the user is to
    // hear the cause, and that prune frees what the backup wrote once there is room.
    why = WithSiteDiskFullAdvice(site.folder, "backup", why);
    return false;
}

namespace {

bool BackUp(DemoSite& site, const BackupRequest& req, BackupResult& out, std::string& why) {
    ScannedSource scanned;
    if (!ScanBackupSource(site, req.source, scanned, why)) return false;
    if (!req.dedup) return SendBackup(site, req, scanned, out, why);
    // The disk library moves a chunk on from a mount path that another program filled
    // under it; the deduplicated store cannot move its open chunk folder (its indexes and
    // containers are live), so the backup goes on as a new job instead. Each new start
    // needs a volume the last one found full for the first time, so the starts end.
    std::vector<std::string> restarts;
    for (;;) {
        std::set<int64_t> fullBefore;
        for (const auto& v : DedupLibraryVolumes(site, req.layout))
            if (v.full) fullBefore.insert(v.id);
        BackupFailure failure;
        if (SendBackup(site, req, scanned, out, why, &failure)) {
            out.notices.insert(out.notices.begin(), restarts.begin(), restarts.end());
            return true;
        }
        if (failure.moverError != MM_ERR_DISK_FULL || failure.jobId == 0) return false;
        std::string filled, room;
        for (const auto& v : DedupLibraryVolumes(site, req.layout)) {
            const vh::site::MountPathRecord m = site.site->MountPath(v.mountPathId);
            const std::string where = "volume " + std::to_string(v.id) + " on " + m.path;
            if (v.full && fullBefore.count(v.id) == 0) filled += (filled.empty() ? "" : ", ") + where;
            // A volume not marked full on a mount path that shows no room would only
            // fill at once: no new start is made for it.
            if (!v.full && room.empty() && MountPathShowsRoom(site, m)) room = where;
        }
        if (filled.empty() || room.empty()) return false;
        // What the next volume holds is known only once the job writes there: it is not
        // promised room, only named as the one not found full.
        const std::string text = "backup job " + std::to_string(failure.jobId) + " stopped: " + filled +
                                 " ran out of room under it (" + why +
                                 "); the backup starts again as a new job on the deduplicated library's volume "
                                 "not found full yet (" + room + "), deduplicating against what job " +
                                 std::to_string(failure.jobId) + " stored; `demo prune --site " + site.folder +
                                 "` frees what it left";
        vh::PrintSafely(stderr, "demo: %s\n", text.c_str());
        TLlog(HostLogDef(), 1, "%s", text.c_str());
        restarts.push_back(text);
    }
}

}  // namespace

}  // namespace demo
}  // namespace vh
