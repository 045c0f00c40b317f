#pragma once
// What must hold of a deduplicated store after a job that failed or died: every primary
// the database committed lies whole inside its container.
//
//   ExpectCommittedPrimariesWhole(*site, kEngineId, temp->folder(), "after the kill");
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/site/Site.h"

namespace vh {
namespace test {

// The folder of chunk `chunkId` of a deduplicated store anywhere below `root`; empty
// when there is none.
std::filesystem::path DedupChunkFolder(const std::filesystem::path& root, uint64_t chunkId);

// Every committed primary of store `engineId` lies whole inside its container below
// `root`: start tag, its tags with their data, end tag. Failures name `after`.
void ExpectCommittedPrimariesWhole(vh::site::Site& site, uint32_t engineId, const std::filesystem::path& root,
                                   const std::string& after);

}  // namespace test
}  // namespace vh
