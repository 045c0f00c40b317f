// Fuzz target: the demo host's prune reads the names it finds in a volume folder and
// takes only the chunk and chunk map trailer names the disk media write. A name it
// accepts must be exactly the media's name of the id it gives.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/demo/Prune.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    int64_t id = -1;
    if (!vh::demo::ChunkIdOfFileName(name, id)) return 0;
    if (id < 0) std::abort();
    if (name != "CHUNK_" + std::to_string(id) && name != "CHUNKMAP_TRAILER_" + std::to_string(id)) std::abort();
    return 0;
}
