#pragma once
// Where a folder shown at a second path by a bind mount really lies. A bind mount shows
// a folder (and everything below it) at a path whose way up no longer passes the
// folder's own parents, so a test by names alone takes it for a folder of wherever it is
// shown.
#include <string>

namespace vh {

// `path` (absolute, links resolved) by the path that reaches it without a bind mount of
// a folder, when the mount it lies on shows only a folder of its file system and that
// file system is mounted whole elsewhere; `path` itself otherwise.
std::string PathBehindBindMounts(const std::string& path);

}  // namespace vh
