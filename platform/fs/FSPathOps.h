#pragma once
// Test control of the folder, space and walk operations of CFSInterface
// (FSInterface.h): the free space a test wants a path to report.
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

}  // namespace fs
}  // namespace vh
