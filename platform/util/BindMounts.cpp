#include "platform/util/BindMounts.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace vh {
namespace {

// Undoes the octal escapes (\040 for a blank) of a path in /proc/self/mountinfo.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 3 < text.size()) {
            out += static_cast<char>(((text[k + 1] - '0') << 6) | ((text[k + 2] - '0') << 3) | (text[k + 3] - '0'));
            k += 3;
        } else {
            out += text[k];
        }
    }
    return out;
}

struct Mount {
    std::string device;  // major:minor
    std::string root;    // the folder of its file system it shows
    std::string point;   // where it shows it
};

std::vector<Mount> Mounts() {
    std::vector<Mount> out;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent;
        Mount m;
        if (fields >> id >> parent >> m.device >> m.root >> m.point) {
            m.root = Unescape(m.root);
            m.point = Unescape(m.point);
            out.push_back(m);
        }
    }
    return out;
}

// `path` relative to `prefix` ("" for the prefix itself), or false when it lies outside.
bool Below(const std::string& path, const std::string& prefix, std::string& rest) {
    if (prefix == "/") {
        rest = path == "/" ? std::string() : path;
        return true;
    }
    if (path == prefix) {
        rest.clear();
        return true;
    }
    if (path.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
    rest = path.substr(prefix.size());
    return true;
}

}  // namespace

std::string PathBehindBindMounts(const std::string& path) {
    const std::vector<Mount> mounts = Mounts();
    // The mount `path` lies on: the one with the longest mount point above it, the last
    // mounted of those on one point.
    const Mount* on = nullptr;
    std::string rest;
    for (const Mount& m : mounts) {
        std::string r;
        if (Below(path, m.point, r) && (on == nullptr || m.point.size() >= on->point.size())) {
            on = &m;
            rest = r;
        }
    }
    if (on == nullptr || on->root == "/") return path;
    const std::string inFileSystem = on->root + rest;
    // The same file system shown from a folder above it, by the mount that shows most.
    const Mount* whole = nullptr;
    std::string under;
    for (const Mount& m : mounts) {
        std::string r;
        if (&m == on || m.device != on->device || !Below(inFileSystem, m.root, r)) continue;
        if (whole == nullptr || m.root.size() < whole->root.size()) {
            whole = &m;
            under = r;
        }
    }
    if (whole == nullptr) return path;
    return whole->point == "/" ? (under.empty() ? "/" : under) : whole->point + under;
}

}  // namespace vh
