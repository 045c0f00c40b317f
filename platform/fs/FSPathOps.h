#pragma once
// Test control of the folder, space and walk operations of CFSInterface
// (FSInterface.h): the free space a test wants a path to report.
#include <cstdint>
#include <string>

namespace vh {
namespace fs {

// Paths containing `pathPart` report `freeBytes` free (and at least that much in total)
// from CFSInterface::GetSpace; the latest setting that matches wins.
void SetFreeSpace(const std::string& pathPart, uint64_t freeBytes);
void ClearFreeSpace();

}  // namespace fs
}  // namespace vh
