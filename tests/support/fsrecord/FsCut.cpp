// The power-cut rebuilder: from a snapshot of folders taken before a job and the log the
// recorder (FsRecorder.c) kept of the job's changes below them, it lays the folders out
// as a power cut after any logged change would leave them, under what POSIX promises:
// a file keeps the bytes it had at its last fsync/fdatasync (none it was given later),
// and a folder keeps the names it held at its last sync (a name made, renamed or removed
// since is undone; a folder whose name was never made durable is gone with its content).
//
//   vh_fscut snap SNAP ROOT...      copy the folders ROOT... into SNAP, with the identity
//                                   (device, inode) of everything below them
//   vh_fscut ops SNAP LOG           one line per logged change: its number and what it did
//   vh_fscut cuts SNAP LOG          the cut points worth trying: the start, after each
//                                   sync and after each mark (between them a cut leaves
//                                   the same bytes)
//   vh_fscut cut SNAP LOG K         the folders as a cut after the first K changes leaves
//                                   them (their content replaced), and what the cut undid;
//                                   files ending in --drop SUFFIX (default -shm: SQLite's
//                                   memory) left out
//   --keep-names (cuts, cut)        the file system kept every name change (its metadata
//                                   went to disk on its own) while unsynced bytes are
//                                   lost: the other end of what a cut may leave, where
//                                   removals stay although the records of them are gone
//   --keep-small N (cuts, cut)      as --keep-names, and files of at most N bytes kept
//                                   whole (writeback took the small files out, not the
//                                   large): a state file ahead of its image
//   vh_fscut verify SNAP LOG [SKIP...]  the snapshot with every logged change is what the
//                                   disk holds now (but the folders SKIP): nothing the
//                                   job changed went unseen
//   vh_fscut mark LOG TEXT          a note of the test's own in the log (a command's end)
//
// Everything that would make the model wrong (a write to a file it does not know, a
// writable shared map of a file that must survive) stops it with a message.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fsrecord/FsRecordFormat.h"

namespace {

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "vh_fscut: %s\n", why.c_str());
    std::exit(2);
}

struct Node {
    int id = 0;
    char kind = 'f';  // f file, d folder, l link
    unsigned mode = 0600;
    std::string data, syncedData;              // a file's bytes now and at its last sync
    std::map<std::string, int> names, syncedNames;  // a folder's names now and at its last sync
    std::string target;                        // a link's
};

struct Entry {
    FsRecHeader h;
    std::string path, path2, data;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Die("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("cannot make " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) Die("cannot write " + path);
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::vector<Entry> ReadLog(const std::string& path) {
    const std::string bytes = ReadFile(path);
    std::vector<Entry> out;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < sizeof(FsRecHeader)) Die("the log ends inside an entry");
        Entry e;
        std::memcpy(&e.h, bytes.data() + at, sizeof e.h);
        if (e.h.magic != FSREC_MAGIC) Die("the log holds no entry at byte " + std::to_string(at));
        at += sizeof e.h;
        const size_t need = size_t(e.h.pathLen) + e.h.path2Len + e.h.dataLen;
        if (bytes.size() - at < need) Die("the log ends inside an entry");
        e.path = bytes.substr(at, e.h.pathLen);
        at += e.h.pathLen;
        e.path2 = bytes.substr(at, e.h.path2Len);
        at += e.h.path2Len;
        e.data = bytes.substr(at, e.h.dataLen);
        at += e.h.dataLen;
        out.push_back(std::move(e));
    }
    return out;
}

const char* OpName(uint32_t op) {
    switch (op) {
        case FSREC_CREATE: return "create";
        case FSREC_WRITE: return "write";
        case FSREC_TRUNCATE: return "truncate";
        case FSREC_FSYNC: return "fsync";
        case FSREC_FDATASYNC: return "fdatasync";
        case FSREC_SYNCALL: return "sync-all";
        case FSREC_RANGESYNC: return "sync_file_range";
        case FSREC_RENAME: return "rename";
        case FSREC_RENAME_IN: return "rename-in";
        case FSREC_RENAME_OUT: return "rename-out";
        case FSREC_UNLINK: return "unlink";
        case FSREC_RMDIR: return "rmdir";
        case FSREC_MKDIR: return "mkdir";
        case FSREC_LINK: return "link";
        case FSREC_SYMLINK: return "symlink";
        case FSREC_TMPFILE: return "tmpfile";
        case FSREC_ALLOCATE: return "fallocate";
        case FSREC_MMAP_SHARED: return "mmap-shared";
        case FSREC_MARK: return "mark";
        case FSREC_MODE: return "chmod";
    }
    return "?";
}

bool IsSync(uint32_t op) { return op == FSREC_FSYNC || op == FSREC_FDATASYNC || op == FSREC_SYNCALL; }

// The folders, files and names of the watched trees, as now and as synced.
class Model {
public:
    // Loads SNAP (its manifest and copies).
    explicit Model(const std::string& snap) : snap_(snap) {
        std::ifstream in(snap + "/manifest");
        if (!in) Die("no snapshot in " + snap);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            std::string tag;
            s >> tag;
            if (tag == "root") {
                int index;
                unsigned long long dev, ino;
                unsigned mode;
                std::string path;
                s >> index >> dev >> ino >> mode;
                std::getline(s >> std::ws, path);
                const int id = NewNode('d', mode);
                roots_.push_back({path, id});
                byIdentity_[{dev, ino}] = id;
            } else if (tag == "entry") {
                int index;
                char kind;
                unsigned long long dev, ino;
                unsigned mode;
                std::string rel;
                s >> index >> kind >> dev >> ino >> mode;
                std::getline(s >> std::ws, rel);
                const std::string full = roots_.at(index).first + "/" + rel;
                std::string name;
                Node& parent = ParentOf(full, name);
                const int parentId = parent.id;
                auto known = byIdentity_.find({dev, ino});
                int id;
                if (known != byIdentity_.end() && kind == 'f') {
                    id = known->second;  // a second name of a file
                } else {
                    id = NewNode(kind, mode);
                    byIdentity_[{dev, ino}] = id;
                    Node& n = node(id);
                    const std::string copy = snap + "/" + std::to_string(index) + "/" + rel;
                    if (kind == 'f') n.data = n.syncedData = ReadFile(copy);
                    if (kind == 'l') {
                        char buf[4096];
                        const ssize_t len = ::readlink(copy.c_str(), buf, sizeof buf);
                        if (len > 0) n.target.assign(buf, static_cast<size_t>(len));
                    }
                }
                node(parentId).names[name] = id;
                node(parentId).syncedNames[name] = id;
            }
        }
    }

    void Apply(const Entry& e, size_t index) {
        index_ = index;
        const FsRecHeader& h = e.h;
        switch (h.op) {
            case FSREC_CREATE:
            case FSREC_MKDIR:
            case FSREC_SYMLINK: {
                std::string name;
                const int parentId = ParentOf(e.path, name).id;
                const int id = NewNode(h.op == FSREC_MKDIR ? 'd' : h.op == FSREC_SYMLINK ? 'l' : 'f', h.flags);
                byIdentity_[{h.dev, h.ino}] = id;
                if (h.op == FSREC_SYMLINK) node(id).target = e.path2;
                node(parentId).names[name] = id;
                break;
            }
            case FSREC_TMPFILE: byIdentity_[{h.dev, h.ino}] = NewNode('f', 0600); break;
            case FSREC_WRITE: {
                Node& n = ByIdentity(h, e);
                const size_t end = static_cast<size_t>(h.off) + e.data.size();
                if (n.data.size() < end) n.data.resize(end, '\0');
                n.data.replace(static_cast<size_t>(h.off), e.data.size(), e.data);
                break;
            }
            case FSREC_TRUNCATE: ByIdentity(h, e).data.resize(static_cast<size_t>(h.len), '\0'); break;
            case FSREC_ALLOCATE: {
                Node& n = ByIdentity(h, e);
                const size_t end = static_cast<size_t>(h.off + h.len);
                if ((h.flags & 0x01) == 0 && n.data.size() < end) n.data.resize(end, '\0');  // not KEEP_SIZE
                if (h.flags & 0x02) {                                                        // PUNCH_HOLE
                    for (size_t k = static_cast<size_t>(h.off); k < end && k < n.data.size(); ++k) n.data[k] = '\0';
                }
                break;
            }
            case FSREC_FSYNC:
            case FSREC_FDATASYNC: Sync(ByIdentity(h, e)); break;
            case FSREC_SYNCALL:
                for (auto& n : nodes_) Sync(*n);
                break;
            case FSREC_RANGESYNC:
            case FSREC_MARK: break;
            case FSREC_MODE: ByIdentity(h, e).mode = h.flags; break;
            case FSREC_RENAME: {
                std::string from, to;
                const int fromParent = ParentOf(e.path, from).id;
                const int toParent = ParentOf(e.path2, to).id;
                auto moved = node(fromParent).names.find(from);
                if (moved == node(fromParent).names.end()) Die(At() + "renames " + e.path + ", a name the model lacks");
                const int id = moved->second;
                if (h.flags & 2) {  // RENAME_EXCHANGE
                    auto other = node(toParent).names.find(to);
                    if (other == node(toParent).names.end()) Die(At() + "exchanges with " + e.path2 + ", a name the model lacks");
                    const int otherId = other->second;
                    node(toParent).names[to] = id;
                    node(fromParent).names[from] = otherId;
                } else {
                    node(fromParent).names.erase(from);
                    node(toParent).names[to] = id;
                }
                break;
            }
            case FSREC_RENAME_OUT:
            case FSREC_UNLINK:
            case FSREC_RMDIR: {
                std::string name;
                Node& parent = ParentOf(e.path, name);
                if (parent.names.erase(name) == 0) Die(At() + "removes " + e.path + ", a name the model lacks");
                break;
            }
            case FSREC_LINK: {
                std::string name;
                const int parentId = ParentOf(e.path, name).id;
                node(parentId).names[name] = ByIdentity(h, e).id;
                break;
            }
            case FSREC_RENAME_IN: Die(At() + "moves " + e.path + " in from outside the watched folders: its bytes are unknown");
            case FSREC_MMAP_SHARED:
                if (!EndsWith(e.path, "-shm"))
                    Die(At() + "maps " + e.path + " writable and shared: its changes bypass the log");
                break;
            default: Die(At() + "an entry of unknown kind " + std::to_string(h.op));
        }
    }

    // Replaces each root's content with what the synced state holds; `dropSuffix` names
    // files that live only in memory (gone with the power whatever was synced).
    void Materialise(const std::string& dropSuffix, bool keepNames, size_t keepSmall) {
        keepNames_ = keepNames;
        keepSmall_ = keepSmall;
        for (const auto& root : roots_) {
            Clear(root.first);
            std::set<int> onPath;
            LayOut(root.first, node(root.second), onPath, dropSuffix);
        }
    }

    // What a cut now undoes, one line each.
    std::vector<std::string> Undone(bool keepNames) {
        std::vector<std::string> out;
        for (const auto& root : roots_) {
            std::set<int> seen;
            Compare(root.first, node(root.second), seen, out, keepNames);
        }
        return out;
    }

    // Where the model of the folders now differs from the disk, one line each (the folders
    // named in `skip` and files ending in `dropSuffix` left out): a change the recorder
    // did not see.
    std::vector<std::string> Differences(const std::vector<std::string>& skip, const std::string& dropSuffix) {
        std::vector<std::string> out;
        for (const auto& root : roots_) {
            std::set<int> seen;
            Differ(root.first, node(root.second), skip, dropSuffix, seen, out);
        }
        return out;
    }

    std::string Describe(const Entry& e) {
        std::ostringstream s;
        s << OpName(e.h.op);
        auto known = byIdentity_.find({e.h.dev, e.h.ino});
        if (!e.path.empty()) s << " " << e.path;
        if (!e.path2.empty()) s << " -> " << e.path2;
        if (e.path.empty() && known != byIdentity_.end()) s << " " << NameOf(known->second);
        if (e.h.op == FSREC_WRITE) s << " @" << e.h.off << "+" << e.data.size();
        if (e.h.op == FSREC_TRUNCATE) s << " to " << e.h.len;
        s << " (pid " << e.h.pid << ")";
        return s.str();
    }

private:
    static bool EndsWith(const std::string& s, const std::string& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    }
    std::string At() const { return "change " + std::to_string(index_) + " "; }

    int NewNode(char kind, unsigned mode) {
        auto n = std::make_unique<Node>();
        n->id = static_cast<int>(nodes_.size());
        n->kind = kind;
        n->mode = mode & 07777;
        nodes_.push_back(std::move(n));
        return nodes_.back()->id;
    }
    Node& node(int id) { return *nodes_.at(static_cast<size_t>(id)); }

    Node& ByIdentity(const FsRecHeader& h, const Entry& e) {
        auto it = byIdentity_.find({h.dev, h.ino});
        if (it == byIdentity_.end())
            Die(At() + OpName(h.op) + " of a file the model does not know (inode " + std::to_string(h.ino) + " " + e.path +
                "): a change made outside the recorder's sight");
        return node(it->second);
    }

    static void Sync(Node& n) {
        n.syncedData = n.data;
        n.syncedNames = n.names;
    }

    // The folder holding `path` now, and the last name.
    Node& ParentOf(const std::string& path, std::string& name) {
        for (const auto& root : roots_) {
            const std::string& r = root.first;
            if (path.compare(0, r.size(), r) != 0 || path.size() <= r.size() + 1 || path[r.size()] != '/') continue;
            std::string rest = path.substr(r.size() + 1);
            int at = root.second;
            size_t slash;
            while ((slash = rest.find('/')) != std::string::npos) {
                const std::string part = rest.substr(0, slash);
                rest = rest.substr(slash + 1);
                auto it = node(at).names.find(part);
                if (it == node(at).names.end() || node(it->second).kind != 'd')
                    Die(At() + "names " + path + " in a folder the model lacks");
                at = it->second;
            }
            name = rest;
            return node(at);
        }
        Die(At() + "names " + path + ", outside every watched folder");
    }

    std::string NameOf(int id) {
        for (const auto& root : roots_)
            if (root.second == id) return root.first + "/";
        for (const auto& root : roots_) {
            std::string found;
            std::set<int> seen;
            if (Find(root.first, root.second, id, seen, found)) return found;
        }
        return "(inode no longer named)";
    }
    bool Find(const std::string& path, int at, int id, std::set<int>& seen, std::string& found) {
        if (!seen.insert(at).second) return false;
        for (const auto& [name, child] : node(at).names) {
            if (child == id) {
                found = path + "/" + name;
                return true;
            }
            if (node(child).kind == 'd' && Find(path + "/" + name, child, id, seen, found)) return true;
        }
        return false;
    }

    void Differ(const std::string& path, Node& folder, const std::vector<std::string>& skip, const std::string& dropSuffix,
                std::set<int>& seen, std::vector<std::string>& out) {
        if (!seen.insert(folder.id).second) return;
        std::set<std::string> onDisk;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (struct dirent* d = ::readdir(dir)) {
                const std::string n = d->d_name;
                if (n != "." && n != "..") onDisk.insert(n);
            }
            ::closedir(dir);
        }
        for (const std::string& n : onDisk) {
            const std::string full = path + "/" + n;
            bool skipped = EndsWith(n, dropSuffix);
            for (const std::string& sk : skip) skipped = skipped || full == sk;
            if (!skipped && !folder.names.count(n)) out.push_back("on disk, not in the model: " + full);
        }
        for (const auto& [name, id] : folder.names) {
            const std::string full = path + "/" + name;
            bool skipped = EndsWith(name, dropSuffix);
            for (const std::string& sk : skip) skipped = skipped || full == sk;
            if (skipped) continue;
            if (!onDisk.count(name)) {
                out.push_back("in the model, not on disk: " + full);
                continue;
            }
            Node& n = node(id);
            if (n.kind == 'd') {
                Differ(full, n, skip, dropSuffix, seen, out);
            } else if (n.kind == 'f') {
                struct stat st;
                if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                    out.push_back("not a file on disk: " + full);
                } else if (ReadFile(full) != n.data) {
                    out.push_back("other bytes on disk than in the model: " + full + " (" + std::to_string(st.st_size) +
                                  " bytes on disk, " + std::to_string(n.data.size()) + " in the model)");
                }
            }
        }
    }

    static void Clear(const std::string& folder) {
        const std::string command = "find '" + folder + "' -mindepth 1 -maxdepth 1 -exec rm -rf {} +";
        if (std::system(command.c_str()) != 0) Die("cannot empty " + folder);
    }

    void LayOut(const std::string& path, Node& folder, std::set<int>& onPath, const std::string& dropSuffix) {
        onPath.insert(folder.id);
        for (const auto& [name, id] : keepNames_ ? folder.names : folder.syncedNames) {
            Node& n = node(id);
            const std::string full = path + "/" + name;
            if (n.kind == 'd') {
                if (onPath.count(id)) continue;  // a cycle the cut made of two renames: ended here
                if (::mkdir(full.c_str(), 0700) != 0) Die("cannot make " + full);
                LayOut(full, n, onPath, dropSuffix);
                ::chmod(full.c_str(), n.mode);
            } else if (n.kind == 'l') {
                if (::symlink(n.target.c_str(), full.c_str()) != 0) Die("cannot make " + full);
            } else if (!(!dropSuffix.empty() && EndsWith(name, dropSuffix))) {
                auto made = laidOut_.find(id);
                if (made != laidOut_.end() && ::link(made->second.c_str(), full.c_str()) == 0) continue;
                WriteFile(full, n.data.size() <= keepSmall_ ? n.data : n.syncedData, n.mode);
                laidOut_[id] = full;
            }
        }
        onPath.erase(folder.id);
    }

    void Compare(const std::string& path, Node& folder, std::set<int>& seen, std::vector<std::string>& out, bool keepNames) {
        if (!seen.insert(folder.id).second) return;
        if (!keepNames) for (const auto& [name, id] : folder.names) {
            auto synced = folder.syncedNames.find(name);
            if (synced == folder.syncedNames.end()) {
                out.push_back("name undone: " + path + "/" + name + (node(id).kind == 'd' ? "/ (with its content)" : ""));
            } else if (synced->second != id) {
                out.push_back("name back to its older file: " + path + "/" + name);
            }
        }
        if (!keepNames)
            for (const auto& [name, id] : folder.syncedNames)
                if (!folder.names.count(name)) out.push_back("removal undone: " + path + "/" + name);
        for (const auto& [name, id] : folder.names) {
            Node& n = node(id);
            if (n.kind == 'd') {
                Compare(path + "/" + name, n, seen, out, keepNames);
            } else if (n.kind == 'f' && n.data != n.syncedData && !EndsWith(name, "-shm")) {
                out.push_back("bytes lost: " + path + "/" + name + " (" + std::to_string(n.syncedData.size()) + " of " +
                              std::to_string(n.data.size()) + " synced" +
                              (n.data.compare(0, n.syncedData.size(), n.syncedData) == 0 ? ")" : ", and older)"));
            }
        }
    }

    std::string snap_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<std::pair<std::string, int>> roots_;
    std::map<std::pair<uint64_t, uint64_t>, int> byIdentity_;
    std::map<int, std::string> laidOut_;
    size_t index_ = 0;
    bool keepNames_ = false;
    size_t keepSmall_ = 0;
};

// ---- snap

void SnapTree(const std::string& root, const std::string& rel, const std::string& copy, int index, std::ostream& manifest) {
    const std::string here = rel.empty() ? root : root + "/" + rel;
    DIR* dir = ::opendir(here.c_str());
    if (dir == nullptr) Die("cannot list " + here);
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir)) {
        const std::string n = d->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(dir);
    for (const std::string& n : names) {
        const std::string r = rel.empty() ? n : rel + "/" + n;
        const std::string full = root + "/" + r;
        struct stat st;
        if (::lstat(full.c_str(), &st) != 0) Die("cannot stat " + full);
        const char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        manifest << "entry " << index << " " << kind << " " << st.st_dev << " " << st.st_ino << " " << (st.st_mode & 07777)
                 << " " << r << "\n";
        const std::string target = copy + "/" + r;
        if (kind == 'd') {
            if (::mkdir(target.c_str(), 0700) != 0) Die("cannot make " + target);
            SnapTree(root, r, copy, index, manifest);
        } else if (kind == 'l') {
            char buf[4096];
            const ssize_t len = ::readlink(full.c_str(), buf, sizeof buf);
            if (len < 0 || ::symlink(std::string(buf, static_cast<size_t>(len)).c_str(), target.c_str()) != 0)
                Die("cannot copy the link " + full);
        } else {
            WriteFile(target, ReadFile(full), st.st_mode & 07777);
        }
    }
}

int Snap(const std::string& snap, const std::vector<std::string>& roots) {
    if (::mkdir(snap.c_str(), 0700) != 0) Die("cannot make " + snap + " (it must not exist)");
    std::ofstream manifest(snap + "/manifest");
    for (size_t k = 0; k < roots.size(); ++k) {
        char real[PATH_MAX];
        if (::realpath(roots[k].c_str(), real) == nullptr) Die("no folder " + roots[k]);
        struct stat st;
        if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) Die(roots[k] + " is not a folder");
        manifest << "root " << k << " " << st.st_dev << " " << st.st_ino << " " << (st.st_mode & 07777) << " " << real << "\n";
        const std::string copy = snap + "/" + std::to_string(k);
        if (::mkdir(copy.c_str(), 0700) != 0) Die("cannot make " + copy);
        SnapTree(real, "", copy, static_cast<int>(k), manifest);
    }
    return 0;
}

int Mark(const std::string& log, const std::string& text) {
    FsRecHeader h;
    std::memset(&h, 0, sizeof h);
    h.magic = FSREC_MAGIC;
    h.op = FSREC_MARK;
    h.pathLen = static_cast<uint32_t>(text.size());
    h.pid = static_cast<int32_t>(::getpid());
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(&h), sizeof h);
    out << text;
    return out ? 0 : 2;
}

}  // namespace

bool IsNameChange(uint32_t op) {
    return op == FSREC_CREATE || op == FSREC_MKDIR || op == FSREC_SYMLINK || op == FSREC_LINK || op == FSREC_RENAME ||
           op == FSREC_RENAME_OUT || op == FSREC_UNLINK || op == FSREC_RMDIR;
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool keepNames = false;
    size_t keepSmall = 0;
    std::string drop = "-shm";
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--keep-names") keepNames = true;
        else if (a == "--drop" && k + 1 < argc) drop = argv[++k];
        else if (a == "--keep-small" && k + 1 < argc) keepNames = true, keepSmall = std::strtoull(argv[++k], nullptr, 10);
        else args.push_back(a);
    }
    if (args.size() >= 3 && args[0] == "snap") return Snap(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 3 && args[0] == "mark") return Mark(args[1], args[2]);
    if (args.size() >= 3 && (args[0] == "ops" || args[0] == "cuts" || args[0] == "cut" || args[0] == "verify")) {
        Model model(args[1]);
        const std::vector<Entry> log = ReadLog(args[2]);
        if (args[0] == "verify") {
            for (size_t k = 0; k < log.size(); ++k) model.Apply(log[k], k);
            char real[PATH_MAX];
            std::vector<std::string> skip;
            for (size_t k = 3; k < args.size(); ++k) skip.push_back(::realpath(args[k].c_str(), real) ? real : args[k]);
            const std::vector<std::string> differences = model.Differences(skip, drop);
            for (const std::string& line : differences) std::printf("%s\n", line.c_str());
            return differences.empty() ? 0 : 1;
        }
        if (args[0] == "cuts") {
            // A cut changes what is on disk only at a sync (and, when the file system keeps
            // names, at a name's change); marks say which commands had ended. The cut "after
            // K changes" for each K worth a try, with what came last.
            std::printf("0 start\n");
            for (size_t k = 0; k < log.size(); ++k) {
                const uint32_t op = log[k].h.op;
                if (IsSync(op) || op == FSREC_MARK || (keepNames && IsNameChange(op)))
                    std::printf("%zu after %s\n", k + 1, model.Describe(log[k]).c_str());
                model.Apply(log[k], k);
            }
            return 0;
        }
        if (args[0] == "ops") {
            for (size_t k = 0; k < log.size(); ++k) {
                std::printf("%zu %s\n", k, model.Describe(log[k]).c_str());
                model.Apply(log[k], k);
            }
            return 0;
        }
        if (args.size() < 4) Die("cut needs SNAP LOG K");
        const size_t cut = std::strtoull(args[3].c_str(), nullptr, 10);
        if (cut > log.size()) Die("the log holds " + std::to_string(log.size()) + " changes");
        for (size_t k = 0; k < cut; ++k) model.Apply(log[k], k);
        if (cut > 0) std::printf("cut after change %zu: %s\n", cut - 1, model.Describe(log[cut - 1]).c_str());
        for (const std::string& line : model.Undone(keepNames)) {
            // Bytes a small file keeps under --keep-small are not lost.
            if (keepSmall > 0 && line.rfind("bytes lost: ", 0) == 0) {
                const size_t of = line.find(" of ");
                const size_t end = line.find(" synced");
                if (of != std::string::npos && end != std::string::npos &&
                    std::strtoull(line.c_str() + of + 4, nullptr, 10) <= keepSmall)
                    continue;
            }
            std::printf("  %s\n", line.c_str());
        }
        model.Materialise(drop, keepNames, keepSmall);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: vh_fscut snap SNAP ROOT... | ops SNAP LOG | verify SNAP LOG [SKIP...] | cuts SNAP LOG [--keep-names]\n"
                 "       | cut SNAP LOG K [--keep-names | --keep-small N] [--drop SUFFIX] | mark LOG TEXT\n");
    return 2;
}
