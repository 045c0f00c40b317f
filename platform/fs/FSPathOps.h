#pragma once
// Test control of the folder, space and walk operations of CFSInterface
// (FSInterface.h): the free space a test wants a path to report, and small file systems
// stood in for by folders.
#include <cstdint>
#include <string>

namespace vh {
namespace fs {

// Paths containing `pathPart` report `freeBytes` free (and at least that much in total)
// from CFSInterface::GetSpace; the latest setting that matches wins. Without such a
// setting, a path on a mount path that the site gave a capacity answers the site's free
// bytes (vh::site::SiteCapacityFreeBytes), any other path the file system's.
void SetFreeSpace(const std::string& pathPart, uint64_t freeBytes);
void ClearFreeSpace();

// Makes `folder` (and everything below it) behave as a file system of `totalBytes`, so
// that a test fills a small disk without a real one: what the regular files below the
// folder hold (their sizes, whoever wrote them) is used, the rest is free. GetSpace on
// a path below the folder answers that total and free space (a mount path the site gave
// a capacity answers the smaller of that free space and its room), and a write or a
// size change through CFileInterface that would take more than is free lands what
// fits and fails with ENOSPC, as a full disk does. A later setting of the same folder
// replaces the earlier one; folders may nest (the innermost wins). Paths are compared
// as absolute paths, lexically.
void SetFileSystemSize(const std::string& folder, uint64_t totalBytes);
void ClearFileSystemSizes();

namespace detail {
// Used by the library itself: whether `path` lies on a file system set up by
// SetFileSystemSize, and then its size and free bytes.
bool SizedFileSystemSpace(const std::string& path, uint64_t& totalBytes, uint64_t& freeBytes);
// How many of `length` bytes written at `offset` (-1: the file position) of the open
// file `fd` (of `path`) fit on the file system of `path`; `length` when it is not a
// sized one.
uint64_t SizedFileSystemAdmit(const std::string& path, int fd, int64_t offset, uint64_t length);
}  // namespace detail

}  // namespace fs
}  // namespace vh
