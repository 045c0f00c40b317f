#pragma once
// Scale-out storage queries: whether a path lies on a gluster volume, and that volume's
// server host, volume name, port and the path within the volume.
//
// This stand-in has no gluster client: it answers from a table of volumes that a host or
// test configured (SetGlusterVolumes), each mounted at a local folder. A path lies on a
// volume when it is that folder or below it; the longest matching folder wins. Nothing is
// configured by default, so every path is off gluster.
#include <cstdint>
#include <string>
#include <vector>

namespace gluster_storage {

// True when `path` lies on a configured gluster volume.
bool is_on_gluster_volume(const std::string& path);

// 0 with the volume's server host, volume name, port and the path within the volume
// ("/" for the mount folder itself); -1 when the path is on no configured volume (the out
// values are then left alone).
int extract_gluster_volume_info(const std::string& path, std::string& host, std::string& volume, int& port,
                                std::string& pathInVolume);

}  // namespace gluster_storage

namespace vh {
namespace fs {

struct GlusterVolume {
    std::string mountFolder;   // local folder the volume is mounted at
    std::string host;          // the volume's server
    std::string volume;        // the volume's name
    int port = 24007;
};

// Replaces the table of gluster volumes (empty: no path is on gluster).
void SetGlusterVolumes(const std::vector<GlusterVolume>& volumes);
// Number of queries the two functions above answered since the last reset (tests check
// that a switched-off feature does not ask the library).
uint64_t GlusterQueryCount();
void ResetGlusterQueryCount();

}  // namespace fs
}  // namespace vh
