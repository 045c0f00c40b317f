#pragma once
// Container files of a deduplicated store as test bytes: a container header of any
// version, a compaction map as it lies on media, a container of objects written back to
// back, and the compaction of a container the way a compactor does it (merge the map
// with the ranges it drops, then write header, map and the kept ranges).
#include "MediaFileSystem/SFileCompactionMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vh {
namespace test {

// The 128-byte container header with `version` (big-endian) and `magic`.
std::string SFileHeaderBytes(uint32_t version, const char* magic = "SFILHDR");
// Map header (magic, CRC, size, count, all big-endian) and entries of `map`, as they lie
// from offset 128 of a compacted container.
std::string CompactionMapBytes(const CSFileCompactionMap& map);
// A version-1 container holding `objects` back to back from offset 128; `offsets` gets
// where each one begins.
std::string ContainerBytes(const std::vector<std::string>& objects, std::vector<uint64_t>* offsets = nullptr);

// One compaction: merges `map` (which describes `current`) with `drops` and returns the
// compacted container, or `current` itself when nothing changes. `rc` gets Merge's
// result (the container is returned unchanged for -1).
std::string CompactContainer(const std::string& current, CSFileCompactionMap& map, std::vector<SSFileRange> drops,
                             int* rc = nullptr);

void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

}  // namespace test
}  // namespace vh
