#pragma once
// Every tag of the open archive file read back through a mover as a host reads it for
// a restore or a copy: one Read for each tag header, the next for its data.
//
//   std::vector<std::vector<char>> tags;
//   int rc = vh::test::ReadTagsBack(mover, tags);   // 0 at the archive file's end
//
// or tag by tag, for tests that look at the mover between tags:
//
//   std::vector<char> tag;
//   while (vh::test::ReadNextTag(mover, tag) == 1) { ... }

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DataMover2/DataMoverBase.h"

namespace vh {
namespace test {

// The next tag of the open archive file into `tag` (header in network order, then its
// data): 1 when a tag was read, 0 at the archive file's end, -1 when a Read failed (the
// mover's error says why).
int ReadNextTag(DataMoverBase& mover, std::vector<char>& tag);

// Appends each tag (header in network order, then its data) to `tags` until the mover
// reports the end (0) or a read fails (-1); with `maxTags`, stops (0) after that many.
int ReadTagsBack(DataMoverBase& mover, std::vector<std::vector<char>>& tags, size_t maxTags = SIZE_MAX);

}  // namespace test
}  // namespace vh
