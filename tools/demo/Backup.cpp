#include "tools/demo/Backup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "DataMover2/DataMoverBase.h"
#include "tools/demo/MoverHost.h"
#include "tools/demo/Progress.h"

namespace vh {
namespace demo {
namespace {

// Pipeline buffers the host hands the mover, and the largest data tag in them.
constexpr size_t kPipelineBufferBytes = 256 * 1024;
constexpr size_t kHeaderBytes = PIPE_LINE_TAG_HEADER_SIZE;
constexpr size_t kMaxTagData = PIPE_LINE_TAG_MAX_SIZE - PIPE_LINE_TAG_HEADER_SIZE;

bool ScanFolder(const std::string& root, const std::string& rel, std::vector<SourceEntry>& entries,
                std::vector<std::string>& skipped, std::string& why) {
    const std::string dirPath = rel.empty() ? root : root + "/" + rel;
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) {
        why = "cannot read the folder " + dirPath + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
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
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        SourceEntry entry;
        entry.record.path = rel.empty() ? name : rel + "/" + name;
        entry.fullPath = root + "/" + entry.record.path;
        struct stat st;
        if (::lstat(entry.fullPath.c_str(), &st) != 0) {
            why = "cannot look at " + entry.fullPath + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            skipped.push_back(entry.record.path);
            continue;
        }
        std::string pathWhy;
        if (!IsSafeRelativePath(entry.record.path, pathWhy)) {
            why = "cannot back up " + entry.fullPath + ": " + pathWhy;
            return false;
        }
        entry.record.kind = S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::File;
        entry.record.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        entry.record.mode = st.st_mode & 07777;
        entry.record.mtime = st.st_mtime;
        entries.push_back(entry);
        if (S_ISDIR(st.st_mode) && !ScanFolder(root, entry.record.path, entries, skipped, why)) return false;
    }
    return true;
}

void PutBE32(char* p, uint32_t v) {
    const uint32_t be = htonl(v);
    std::memcpy(p, &be, 4);
}

// One archive file's stream of tags: its entries one after another, each a file-header
// tag, then the file's bytes in data tags, packed into pipeline buffers whose tags are
// chained by next_offset.
class ArchiveFileStream {
public:
    ArchiveFileStream(int64_t afId, std::vector<SourceEntry> entries) : m_afId(afId), m_entries(std::move(entries)) {}
    ~ArchiveFileStream() { CloseFile(); }
    ArchiveFileStream(const ArchiveFileStream&) = delete;
    ArchiveFileStream& operator=(const ArchiveFileStream&) = delete;

    int64_t id() const { return m_afId; }
    bool done() const { return m_next >= m_entries.size() && m_fd < 0 && !m_headerPending; }
    uint64_t entriesSent() const { return m_entriesSent; }
    uint64_t bytesSent() const { return m_bytesSent; }

    // Fills `buf` with the next pipeline buffer; `used` is 0 when the stream is done,
    // `dataBytes` the file bytes in it. False with `why` when a file cannot be read.
    bool Fill(std::vector<char>& buf, size_t& used, uint64_t& dataBytes, std::string& why) {
        used = 0;
        dataBytes = 0;
        m_lastTag = -1;
        buf.resize(kPipelineBufferBytes);
        for (;;) {
            if (m_fd < 0 && !m_headerPending) {
                if (m_next >= m_entries.size()) return true;
                if (!StartEntry(why)) return false;
            }
            if (m_headerPending) {
                const std::vector<char> header = EncodeFileRecord(m_entries[m_current].record);
                if (used + kHeaderBytes + header.size() > buf.size()) return true;
                AddTag(buf, used, PL_FS_HDR, header.data(), static_cast<uint32_t>(header.size()));
                m_headerPending = false;
                ++m_entriesSent;
                if (m_fd < 0) continue;  // a folder, or an empty file
            }
            // Data of the current file, as much as fits in this buffer.
            if (used + kHeaderBytes + 1 > buf.size()) return true;
            const size_t room = std::min(kMaxTagData, buf.size() - used - kHeaderBytes);
            const size_t want = static_cast<size_t>(std::min<uint64_t>(room, m_remaining));
            char* data = buf.data() + used + kHeaderBytes;
            size_t got = 0;
            while (got < want) {
                const ssize_t n = ::read(m_fd, data + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    why = "cannot read " + m_entries[m_current].fullPath + ": " + std::strerror(errno);
                    return false;
                }
                if (n == 0) {
                    why = m_entries[m_current].fullPath + " became shorter during the backup";
                    return false;
                }
                got += static_cast<size_t>(n);
            }
            AddTagHeader(buf, used, PL_DATA, static_cast<uint32_t>(want));
            used += want;
            m_remaining -= want;
            m_bytesSent += want;
            dataBytes += want;
            if (m_remaining == 0) CloseFile();
        }
    }

private:
    bool StartEntry(std::string& why) {
        m_current = m_next++;
        const SourceEntry& e = m_entries[m_current];
        m_headerPending = true;
        m_remaining = e.record.size;
        if (e.record.kind == EntryKind::File && e.record.size > 0) {
            m_fd = ::open(e.fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (m_fd < 0) {
                why = "cannot open " + e.fullPath + ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    void CloseFile() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    // A tag header at `used` for `dataSize` bytes of data that follow it; the previous
    // tag of the buffer is chained to it.
    void AddTagHeader(std::vector<char>& buf, size_t& used, uint32_t type, uint32_t dataSize) {
        _PIPE_LINE_TAG_HEADER h;
        std::memset(&h, 0, sizeof h);
        std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
        h.seq_no = m_seqNo++;
        h.buf_type = type;
        h.buf_size = dataSize;
        h.afile_id = static_cast<uint32_t>(m_afId);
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
    std::vector<SourceEntry> m_entries;
    size_t m_next = 0;
    size_t m_current = 0;
    bool m_headerPending = false;
    int m_fd = -1;
    uint64_t m_remaining = 0;
    uint64_t m_seqNo = 0;
    long m_lastTag = -1;
    uint64_t m_entriesSent = 0;
    uint64_t m_bytesSent = 0;
};

}  // namespace

bool ScanSource(const std::string& root, std::vector<SourceEntry>& entries, std::vector<std::string>& skipped,
                std::string& why) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "the source " + root + " is not a folder";
        return false;
    }
    entries.clear();
    skipped.clear();
    return ScanFolder(root, "", entries, skipped, why);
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

bool RunBackup(DemoSite& site, const BackupRequest& req, CatalogBackup& done, double& seconds, std::string& why) {
    // Links and ".." resolved, so that the test below sees where the folders really are.
    char* real = ::realpath(AbsolutePath(req.source).c_str(), nullptr);
    if (real == nullptr) {
        why = "cannot find the source " + req.source + ": " + std::strerror(errno);
        return false;
    }
    const std::string source = real;
    std::free(real);
    char* realSite = ::realpath(site.folder.c_str(), nullptr);
    const std::string siteFolder = realSite != nullptr ? realSite : site.folder;
    std::free(realSite);
    // The site's own files would change under the backup that writes them.
    if (IsInsideFolder(siteFolder, source)) {
        why = "the site " + site.folder + " lies inside the source " + source;
        return false;
    }
    std::vector<SourceEntry> entries;
    std::vector<std::string> skipped;
    if (!ScanSource(source, entries, skipped, why)) return false;
    for (const std::string& s : skipped) {
        std::fprintf(stderr, "demo: not backed up (not a regular file or folder): %s\n", s.c_str());
        TLlog(HostLogDef(), 1, "Not backed up (not a regular file or folder): %s", s.c_str());
    }
    uint64_t total = 0;
    for (const SourceEntry& e : entries) total += e.record.size;

    CatalogBackup rec;
    rec.startTime = static_cast<int64_t>(std::time(nullptr));
    rec.source = source;
    rec.jobId = AddNewJob(site, 1);
    const std::vector<int64_t> afIds =
        AddNewArchiveFiles(site, rec.jobId, req.archiveFiles, "backup of " + source + " (job " + std::to_string(rec.jobId) + ")");
    TLlog(HostLogDef(), 1, "Backup of [%s] as job %lld: %zu entries, %llu bytes, %d archive files", source.c_str(),
          static_cast<long long>(rec.jobId), entries.size(), static_cast<unsigned long long>(total), req.archiveFiles);

    std::vector<std::unique_ptr<ArchiveFileStream>> streams;
    {
        std::vector<std::vector<SourceEntry>> parts = SpreadOverArchiveFiles(entries, req.archiveFiles);
        for (size_t k = 0; k < parts.size(); ++k) {
            streams.emplace_back(new ArchiveFileStream(afIds[k], std::move(parts[k])));
        }
    }

    std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
    // Every failure from here on tears the mover down before it is reported.
    const auto fail = [&](const std::string& text) {
        why = text;
        TLlog(HostLogDef(), 1, "Backup job %lld failed: %s", static_cast<long long>(rec.jobId), text.c_str());
        mover->Destroy(nullptr);
        return false;
    };
    const DMInitParams params = StreamParams(site, rec.jobId, true);
    if (mover->Init(params, nullptr) != 0) return fail("the data mover did not start: " + MoverError(*mover, "Init failed"));
    mover->EnableMux(true);
    for (int64_t af : afIds) {
        DMArchiveFileInit init;
        init.archFileId = static_cast<int32_t>(af);
        std::strncpy(init.clientName, kDemoClient, sizeof(init.clientName) - 1);
        if (mover->Create(params, init, nullptr) != 0) {
            return fail("archive file " + std::to_string(af) + " was not created: " + MoverError(*mover, "Create failed"));
        }
    }

    Progress progress("backup", total, req.progress);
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
            bool chunkClosed = false;
            unsigned long long written = 0;
            int flags = 0;
            if (mover->WritePipeLineBuffer(0, static_cast<int>(s->id()), buf.data(), static_cast<int>(used), chunkClosed,
                                           written, flags, nullptr) != 0) {
                return fail("writing archive file " + std::to_string(s->id()) + " failed: " +
                            MoverError(*mover, "WritePipeLineBuffer failed"));
            }
            progress.Add(dataBytes);
        }
    }
    for (int64_t af : afIds) {
        if (mover->Close(static_cast<int>(af), nullptr) != 0) {
            return fail("archive file " + std::to_string(af) + " was not closed: " + MoverError(*mover, "Close failed"));
        }
    }
    if (mover->Destroy(nullptr) != 0) {
        why = "the data mover did not end cleanly: " + MoverError(*mover, "Destroy failed");
        return false;
    }
    mover.reset();
    progress.Finish();

    // What the archive manager recorded must account for every archive file.
    for (const auto& s : streams) {
        const vh::site::ArchiveFileCopyRecord copy = site.site->ArchiveFileCopy(s->id(), site.copyId);
        if (!copy.closed) {
            why = "the archive manager does not hold archive file " + std::to_string(s->id()) + " as closed";
            return false;
        }
        CatalogArchiveFile af;
        af.id = s->id();
        af.entries = s->entriesSent();
        af.bytes = s->bytesSent();
        rec.archiveFiles.push_back(af);
        rec.entries += af.entries;
        rec.bytes += af.bytes;
    }
    if (!AppendToCatalog(site.folder, rec, why)) {
        why = "the backup is on the volumes but the catalog was not written: " + why;
        return false;
    }
    TLlog(HostLogDef(), 1, "Backup %d (job %lld) done: %llu entries, %llu bytes in %.2f s", rec.number,
          static_cast<long long>(rec.jobId), static_cast<unsigned long long>(rec.entries),
          static_cast<unsigned long long>(rec.bytes), progress.Seconds());
    done = rec;
    seconds = progress.Seconds();
    return true;
}

}  // namespace demo
}  // namespace vh
