#include "platform/base/SettingsStore.h"

#include "platform/base/MDLock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vh {
namespace base {
namespace settings {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Line {
    std::string text;  // the whole line as stored
    std::string name;  // empty for comments and blank lines
};

std::vector<Line> parseLines(const std::string& text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        Line l{text.substr(pos, nl - pos), std::string()};
        pos = nl + 1;
        if (!l.text.empty() && l.text.back() == '\r') l.text.pop_back();
        if (!l.text.empty() && l.text[0] != '#') {
            size_t i = 0;
            while (i < l.text.size() && !isBlank(l.text[i])) ++i;
            l.name = l.text.substr(0, i);
        }
        lines.push_back(std::move(l));
    }
    return lines;
}

// 0 with the file's text, ENOENT when the file does not exist, or another errno.
int readText(const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return errno;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? EIO : 0;
}

int readLines(const std::string& path, std::vector<Line>* lines) {
    std::string text;
    const int rc = readText(path, &text);
    if (rc != 0) return rc;
    *lines = parseLines(text);
    return 0;
}

std::string valueOf(const Line& l) {
    if (l.name.size() >= l.text.size()) return std::string();
    return l.text.substr(l.name.size() + 1);
}

bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

class FileLock {
public:
    explicit FileLock(const std::string& path) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            m_err = errno;
            return;
        }
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int rc;
        do {
            rc = ::fcntl(m_fd, F_OFD_SETLKW, &fl);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == EINVAL) {
            do {
                rc = ::flock(m_fd, LOCK_EX);
            } while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            m_err = errno;
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FileLock() {
        if (m_fd >= 0) ::close(m_fd);  // closing drops the lock
    }
    int error() const { return m_err; }

private:
    int m_fd = -1;
    int m_err = 0;
};

int writeAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string SectionFile(const char* section) {
    std::string s = section != nullptr ? section : "";
    if (!s.empty() && s[0] == '~') s.erase(0, 1);
    if (s.empty()) return "_base";
    for (char& c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) c = '_';
    }
    if (s[0] == '.') s[0] = '_';
    return s;
}

bool ValidName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    size_t n = 0;
    for (const char* p = name; *p != '\0'; ++p, ++n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f || (c == '#' && n == 0)) return false;
    }
    return n <= 255;
}

bool ParseNumber(const std::string& text, uint64_t* out) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b])) ++b;
    while (e > b && isBlank(text[e - 1])) --e;
    if (b == e) return false;
    bool neg = false;
    if (text[b] == '-') {
        neg = true;
        ++b;
    }
    if (b == e) return false;
    int base = 10;
    if (e - b > 2 && text[b] == '0' && (text[b + 1] == 'x' || text[b + 1] == 'X')) {
        base = 16;
        b += 2;
    }
    uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;  // overflow
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    *out = neg ? (~v + 1) : v;
    return true;
}

int Lookup(const std::string& text, const char* name, std::string* value) {
    if (!ValidName(name)) return EINVAL;
    const std::vector<Line> lines = parseLines(text);
    const Line* found = nullptr;
    for (const Line& l : lines)
        if (!l.name.empty() && sameName(l.name, name)) found = &l;
    if (found == nullptr) return ENOENT;
    if (value != nullptr) *value = valueOf(*found);
    return 0;
}

int Read(const std::string& site, const char* section, const char* name, std::string* value) {
    if (site.empty()) return ENOENT;
    if (!ValidName(name)) return EINVAL;
    std::string text;
    const int rc = readText(site + "/registry/" + SectionFile(section), &text);
    if (rc != 0) return rc;
    return Lookup(text, name, value);
}

int Write(const std::string& site, const char* section, const char* name, const std::string* value) {
    if (site.empty()) return ENOENT;
    if (!ValidName(name)) return EINVAL;
    if (value != nullptr && value->find_first_of("\r\n") != std::string::npos) return EINVAL;
    struct stat st;
    if (::stat(site.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    const std::string folder = site + "/registry";
    if (!MakeDirs(folder, 0700)) return errno != 0 ? errno : ENOTDIR;
    const std::string file = SectionFile(section);
    const std::string path = folder + "/" + file;

    FileLock lock(folder + "/.lock-" + file);
    if (lock.error() != 0) return lock.error();

    std::vector<Line> lines;
    int rc = readLines(path, &lines);
    if (rc != 0 && rc != ENOENT) return rc;

    std::string out;
    bool replaced = false;
    for (const Line& l : lines) {
        if (!l.name.empty() && sameName(l.name, name)) {
            if (value != nullptr && !replaced) out += std::string(name) + " " + *value + "\n";
            replaced = true;
            continue;
        }
        out += l.text + "\n";
    }
    if (value == nullptr && !replaced) return ENOENT;
    if (value != nullptr && !replaced) out += std::string(name) + " " + *value + "\n";

    const std::string tmp = folder + "/.tmp-" + file + "-" + std::to_string(::getpid()) + "-" +
                            std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    // Owner-only, as the rest of the site: 0600 whatever the umask.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    rc = writeAll(fd, out);
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) ::unlink(tmp.c_str());
    return rc;
}

}  // namespace settings
}  // namespace base
}  // namespace vh
