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

// Drops what the site's stores recorded of the chunks' metadata files, so that the
// chunks read as ones committed before such records were kept. A test that damages a
// metadata file by hand to reach a reader's own handling of that damage calls it: a
// recorded chunk whose metadata file is not as recorded is refused at its open, before
// any of its tags is read.
void ForgetChunkMetadataRecords(vh::site::Site& site);

}  // namespace test
}  // namespace vh
