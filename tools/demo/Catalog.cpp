/*
 * Keeps the site's catalog as a text file of one record per line, which is parsed whole, changed
 * in memory and written back whole. An append holds an exclusive lock from load to rename, so two
 * appends cannot number from the same state. Loading takes no lock: a reader opens either the old
 * or the new file, because the new one arrives by rename. The parser refuses what it does not
 * know, and formatter and parser must change together, since each append rewrites the older
 * records from their parsed form. The job query at the end answers from a fresh load.
 */
#include "tools/demo/Catalog.h"

#include "platform/site/SiteHostJobs.h"
#include "tools/demo/RegularFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace vh {
namespace demo {
namespace {

const char* const kCatalogName = "demo-catalog";

// Reads an unsigned decimal number at `pos` (skipping one blank before it).
bool TakeNumber(const std::string& line, size_t& pos, uint64_t& value) {
    // Exactly one blank must stand before the digits: a second one leaves no digit and the call
    // fails. On " 42 7" with `pos` 0 it gives 42 and leaves `pos` at 3, on the blank the next call
    // needs. After a failure `pos` may have moved, but `value` is untouched.
    if (pos >= line.size() || line[pos] != ' ') return false;
    ++pos;
    const size_t start = pos;
    uint64_t v = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(line[pos] - '0');
        // Tests before multiplying, so `v` cannot wrap. With `v` at 1844674407370955161, a digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
        ++pos;
    }
    if (pos == start) return false;
    value = v;
    return true;
}

// Goes through TakeNumber and refuses values above INT64_MAX, which the cast would otherwise turn
// negative.
bool TakeInt(const std::string& line, size_t& pos, int64_t& value) {
    uint64_t v = 0;
    if (!TakeNumber(line, pos, v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(v);
    return true;
}

// Holds an exclusive flock for the life of the object. The file serves only as something to lock:
// nothing is written to it, and it stays in place after the release. Check ok() before relying on
// the lock.
class LockedFile {
public:
    explicit LockedFile(const std::string& path) {
        // O_CREAT makes the file but not its folder, which must already be there.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            // Marks the object as not holding the lock, and keeps the destructor from closing the
            // descriptor a second time.
            m_fd = -1;
        }
    }
    ~LockedFile() {
        if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
    }
    // A copy would close the same descriptor twice, and the first close would drop the lock under
    // the other object.
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// write() may take only part of the text, so this goes on from where it stopped and retries when a
// signal interrupts. Empty text succeeds without a write.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes `text` to `path` through a temporary file beside it, synced before and after
// the rename, so that the catalog is either the old one or the new one, whole.
bool WriteAtomically(const std::string& folder, const std::string& path, const std::string& text, std::string& why) {
    // The temporary file is in the catalog's own folder because rename() cannot cross file
    // systems. O_TRUNC below clears anything left under the same name by an earlier process with
    // this pid.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // The bytes must be on disk before the rename, or a crash could leave the catalog's name on a
    // file with missing content.
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    // Saved here because close() and unlink() may change errno before the message is built.
    const int err = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        why = "cannot write " + tmp + ": " + std::strerror(err);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a crash. A failure here is not
    // reported: the new catalog is already in place under its name.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// A missing file counts as success with `exists` false, so that callers can tell "no catalog yet"
// from one that cannot be opened or read. After a read error `text` may hold part of the file.
bool ReadFile(const std::string& path, std::string& text, bool& exists, std::string& why) {
    exists = false;
    bool missing = false;
    const int fd = OpenRegularFile(path, O_RDONLY, 0, why, &missing);
    if (fd < 0) return missing;
    exists = true;
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

// Builds its result in locals and assigns `out` and `siteIdOut` only at the end, so a malformed
// catalog leaves both as they were. The records after a "backup" line belong to that backup and
// repeat its number, which is checked against the last backup read.
bool ParseCatalog(const std::string& text, std::vector<CatalogBackup>& out, std::string& why, std::string* siteIdOut) {
    std::vector<CatalogBackup> backups;
    std::string siteId;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        // Returns false so that each check can set `why` and leave in one statement. The line
        // number counts blank and comment lines too, matching what an editor shows.
        const auto bad = [&](const char* what) {
            why = "catalog line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        if (line.compare(0, 5, "site ") == 0) {
            const std::string id = line.substr(5);
            if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
                return bad("malformed site record");
            }
            if (!siteId.empty()) return bad("site record given twice");
            // The site record must come before the backups, which is where FormatCatalog puts it.
            if (!backups.empty()) return bad("site record after a backup");
            siteId = id;
        } else if (line.compare(0, 7, "backup ") == 0) {
            CatalogBackup b;
            // Starts on the blank after the keyword, as TakeNumber expects. "backup 3 17
            // 1700000000 2 4096 /home/my files" gives number 3, job 17, that start time, 2 entries
            // and 4096 bytes; the rest of the line is the source, so its blanks survive.
            size_t pos = 6;
            int64_t number = 0;
            if (!TakeInt(line, pos, number) || number < 1 || number > 0x7fffffff || !TakeInt(line, pos, b.jobId) ||
                !TakeInt(line, pos, b.startTime) || !TakeNumber(line, pos, b.entries) || !TakeNumber(line, pos, b.bytes) ||
                pos >= line.size() || line[pos] != ' ') {
                return bad("malformed backup record");
            }
            b.number = static_cast<int>(number);
            b.source = line.substr(pos + 1);
            for (const CatalogBackup& other : backups) {
                if (other.number == b.number) return bad("backup number used twice");
            }
            backups.push_back(b);
        } else if (line.compare(0, 6, "afile ") == 0) {
            size_t pos = 5;
            int64_t number = 0;
            CatalogArchiveFile af;
            if (!TakeInt(line, pos, number) || !TakeInt(line, pos, af.id) || !TakeNumber(line, pos, af.entries) ||
                !TakeNumber(line, pos, af.bytes) || pos != line.size()) {
                return bad("malformed archive file record");
            }
            if (backups.empty() || backups.back().number != number) return bad("archive file outside its backup");
            backups.back().archiveFiles.push_back(af);
        } else if (line.compare(0, 6, "dedup ") == 0) {
            size_t pos = 5;
            int64_t number = 0;
            uint64_t bytes = 0;
            if (!TakeInt(line, pos, number) || !TakeNumber(line, pos, bytes) || pos != line.size()) {
                return bad("malformed deduplication record");
            }
            if (backups.empty() || backups.back().number != number) return bad("deduplication record outside its backup");
            if (backups.back().dedup) return bad("deduplication record given twice");
            backups.back().dedup = true;
            backups.back().containerBytes = bytes;
        } else if (line.compare(0, 5, "root ") == 0) {
            size_t pos = 4;
            int64_t number = 0;
            uint64_t mode = 0;
            int64_t mtime = 0;
            // The mode is stored in decimal though the limit is written in octal: permissions 0755
            // appear in the file as 493.
            if (!TakeInt(line, pos, number) || !TakeNumber(line, pos, mode) || mode > 07777 ||
                !TakeInt(line, pos, mtime) || pos != line.size()) {
                return bad("malformed root folder record");
            }
            if (backups.empty() || backups.back().number != number) return bad("root folder record outside its backup");
            if (backups.back().hasRoot) return bad("root folder record given twice");
            backups.back().hasRoot = true;
            backups.back().rootMode = static_cast<uint32_t>(mode);
            backups.back().rootMtime = mtime;
        } else if (line.compare(0, 11, "incomplete ") == 0) {
            size_t pos = 10;
            int64_t number = 0;
            uint64_t entries = 0;
            // Zero is refused because it is the field's "no record" value, which the repeat check
            // below relies on.
            if (!TakeInt(line, pos, number) || !TakeNumber(line, pos, entries) || pos != line.size() || entries == 0) {
                return bad("malformed incomplete record");
            }
            if (backups.empty() || backups.back().number != number) return bad("incomplete record outside its backup");
            if (backups.back().incomplete != 0) return bad("incomplete record given twice");
            backups.back().incomplete = entries;
        } else {
            // Skipping an unknown record would lose it for good at the next append, which writes
            // back only what was parsed.
            return bad("unknown record");
        }
    }
    out = backups;
    if (siteIdOut != nullptr) *siteIdOut = siteId;
    return true;
}

// Writes what ParseCatalog reads, in an order it accepts: the site first, then each backup
// followed by its own records. Optional records are left out when unset. The source goes last on
// its line because it may hold blanks, and it must hold no line break.
std::string FormatCatalog(const std::vector<CatalogBackup>& backups, const std::string& siteId) {
    std::ostringstream os;
    os << "# demo host catalog: backups and their archive files\n";
    if (!siteId.empty()) os << "site " << siteId << '\n';
    for (const CatalogBackup& b : backups) {
        os << "backup " << b.number << ' ' << b.jobId << ' ' << b.startTime << ' ' << b.entries << ' ' << b.bytes << ' '
           << b.source << '\n';
        for (const CatalogArchiveFile& af : b.archiveFiles) {
            os << "afile " << b.number << ' ' << af.id << ' ' << af.entries << ' ' << af.bytes << '\n';
        }
        if (b.dedup) os << "dedup " << b.number << ' ' << b.containerBytes << '\n';
        if (b.hasRoot) os << "root " << b.number << ' ' << b.rootMode << ' ' << b.rootMtime << '\n';
        if (b.incomplete != 0) os << "incomplete " << b.number << ' ' << b.incomplete << '\n';
    }
    return os.str();
}

namespace {

// Loads the catalog and the id of the site it was written for; with `siteId`, refuses
// another site's.
bool LoadTiedCatalog(const std::string& siteFolder, const std::string& siteId, std::vector<CatalogBackup>& out,
                     std::string& writtenFor, std::string& why) {
    std::string text;
    bool exists = false;
    writtenFor.clear();
    if (!ReadFile(siteFolder + "/" + kCatalogName, text, exists, why)) return false;
    // No catalog yet is an empty one, so the first append needs no special case.
    if (!exists) {
        out.clear();
        return true;
    }
    if (!ParseCatalog(text, out, why, &writtenFor)) return false;
    // A catalog without a site record passes for any site. On a mismatch `out` already holds the
    // other site's backups, so callers must heed the result.
    if (!siteId.empty() && !writtenFor.empty() && writtenFor != siteId) {
        why = "the catalog " + siteFolder + "/" + kCatalogName + " was written for another site (site " + writtenFor +
              "), not for the site in " + siteFolder + " (site " + siteId +
              "): its backups are not this site's; move it out of the folder";
        return false;
    }
    return true;
}

}  // namespace

bool LoadCatalog(const std::string& siteFolder, std::vector<CatalogBackup>& out, std::string& why) {
    return LoadCatalog(siteFolder, std::string(), out, why);
}

bool LoadCatalog(const std::string& siteFolder, const std::string& siteId, std::vector<CatalogBackup>& out,
                 std::string& why) {
    std::string writtenFor;
    return LoadTiedCatalog(siteFolder, siteId, out, writtenFor, why);
}

bool AppendToCatalog(const std::string& siteFolder, CatalogBackup& backup, std::string& why) {
    return AppendToCatalog(siteFolder, std::string(), backup, why);
}

bool AppendToCatalog(const std::string& siteFolder, const std::string& siteId, CatalogBackup& backup,
                     std::string& why) {
    // Records end at a line break, so such a name would split into two lines and make the whole
    // catalog unreadable.
    if (backup.source.find('\n') != std::string::npos) {
        why = "the source folder name holds a line break";
        return false;
    }
    // The lock is on a file of its own because the rename replaces the catalog: a lock on the old
    // file would not stop a writer that opens the new one.
    LockedFile lock(siteFolder + "/locks/demo-catalog.lock");
    if (!lock.ok()) {
        why = "cannot lock the catalog in " + siteFolder + "/locks: " + std::strerror(errno);
        return false;
    }
    std::vector<CatalogBackup> backups;
    std::string writtenFor;
    if (!LoadTiedCatalog(siteFolder, siteId, backups, writtenFor, why)) return false;
    // The caller's number is a lower bound. With backups 1 and 4 in the catalog, a request of 0
    // becomes 5 and a request of 9 stays 9. The chosen number goes back through `backup`, even
    // when the write then fails.
    int next = std::max(1, backup.number);
    for (const CatalogBackup& b : backups) next = std::max(next, b.number + 1);
    backup.number = next;
    backups.push_back(backup);
    // Without a `siteId` the catalog keeps the id it had; with one, a catalog that had none is
    // tied to that site from now on.
    return WriteAtomically(siteFolder, siteFolder + "/" + kCatalogName,
                           FormatCatalog(backups, siteId.empty() ? writtenFor : siteId), why);
}

CatalogAnswersForJobs::CatalogAnswersForJobs(const std::string& folder, const std::string& siteId) {
    // Captures copies, since the query is called after the constructor's arguments may be gone.
    // Each call loads the catalog again, so a backup appended later is found, and a failed load is
    // answered as unreadable rather than as a job not named.
    vh::site::SetHostJobQuery([folder, siteId](const std::string&, int64_t jobId, std::string& why) {
        std::vector<CatalogBackup> catalog;
        if (!LoadCatalog(folder, siteId, catalog, why)) return vh::site::HostJobState::kUnreadable;
        for (const CatalogBackup& b : catalog)
            if (b.jobId == jobId) return vh::site::HostJobState::kFinished;
        return vh::site::HostJobState::kNotNamed;
    });
}

// Puts an empty query in place, so this object's folder is no longer consulted once it is gone.
CatalogAnswersForJobs::~CatalogAnswersForJobs() { vh::site::SetHostJobQuery(vh::site::HostJobQuery()); }

}  // namespace demo
}  // namespace vh
