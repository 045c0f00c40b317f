#pragma once
// `generate`: a deterministic tree of about `sizeMB` megabytes to back up: many small
// files in nested folders, a few files of several chunks, files of odd sizes, an empty
// file and an empty folder. The same size and seed give the same tree, byte for byte.
#include <cstdint>
#include <string>

namespace vh {
namespace demo {

struct GeneratedTree {
    uint64_t files = 0;
    uint64_t folders = 0;
    uint64_t bytes = 0;
};

// The target must be absent or an empty folder.
bool GenerateTree(const std::string& target, int64_t sizeMB, uint64_t seed, GeneratedTree& out, std::string& why);

}  // namespace demo
}  // namespace vh
