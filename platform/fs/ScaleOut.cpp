/*
 * Tells which configured gluster volume a path lies on, using an in-memory table. Both queries
 * count themselves and then run the same longest-prefix search, Find, which copies the match out
 * under the mutex, so callers work on their own copy while the table may be replaced. The counter
 * is atomic and needs no lock.
 */
#include "platform/fs/ScaleOut.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex g_mu;
std::vector<vh::fs::GlusterVolume> g_volumes;
std::atomic<uint64_t> g_queries{0};

// A lone "/" survives, so a root mount stays distinct from an empty folder; "/mnt/g//" becomes
// "/mnt/g".
std::string TrimSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The volume `path` lies on and the path within it; false when none.
bool Find(const std::string& path, vh::fs::GlusterVolume& found, std::string& inner) {
    std::lock_guard<std::mutex> lk(g_mu);
    size_t best = 0;
    bool any = false;
    for (const vh::fs::GlusterVolume& v : g_volumes) {
        std::string root = TrimSlashes(v.mountFolder);
        if (root.empty() || path.compare(0, root.size(), root) != 0) continue;
        // The match must end at a folder boundary: root "/mnt/g" takes "/mnt/g/x" but not
        // "/mnt/gx".
        if (path.size() != root.size() && root != "/" && path[root.size()] != '/') continue;
        if (any && root.size() <= best) continue;
        any = true;
        best = root.size();
        found = v;
        // Cutting "/" off would lose the path's leading slash.
        std::string rest = root == "/" ? path : path.substr(root.size());
        inner = rest.empty() ? "/" : rest;
    }
    return any;
}

}  // namespace

namespace gluster_storage {

bool is_on_gluster_volume(const std::string& path) {
    ++g_queries;
    vh::fs::GlusterVolume v;
    std::string inner;
    return Find(path, v, inner);
}

int extract_gluster_volume_info(const std::string& path, std::string& host, std::string& volume, int& port,
                                std::string& pathInVolume) {
    ++g_queries;
    vh::fs::GlusterVolume v;
    std::string inner;
    if (!Find(path, v, inner)) return -1;
    host = v.host;
    volume = v.volume;
    port = v.port;
    pathInVolume = inner;
    return 0;
}

}  // namespace gluster_storage

namespace vh {
namespace fs {

void SetGlusterVolumes(const std::vector<GlusterVolume>& volumes) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_volumes = volumes;
}

uint64_t GlusterQueryCount() { return g_queries.load(); }
void ResetGlusterQueryCount() { g_queries.store(0); }

}  // namespace fs
}  // namespace vh
