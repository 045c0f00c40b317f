// Fuzz target: the disaster-recovery reader over a damaged deduplicated volume folder.
// The input is the chunk metadata file of the folder's one chunk. The deduplicating
// reader walks the folder (telling from the file's first bytes what record it begins
// with, parsing it, refusing chunk headers older than a deduplicated store writes), then
// reads the file back as the chunk of an archive file through the restore's tag loop
// (tag headers, links, object framing, reference headers, each archive file's tags and
// links held to the order of their numbers). Nothing may be read or written outside the
// buffers, whatever the file holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "tests/fuzz/DrFuzzVolume.h"

namespace {

// The scratch volume folder with its one chunk folder, marked as a volume of the
// container layout as the store marks the folders it writes.
struct Setup : vh_fuzz::DrScratchVolume {
    std::string file;
    Setup() : DrScratchVolume("vh_fuzz_drdedup") {
        ::mkdir((volume + "/CHUNK_1").c_str(), 0700);
        FILE* marker = std::fopen((volume + "/.tlsivolume").c_str(), "wb");
        if (marker == nullptr) std::abort();
        std::fclose(marker);
        file = volume + "/CHUNK_1/CHUNK_META_DATA_1";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    vh_fuzz::WriteScratchFile(setup.file, data, size);
    vh_fuzz::RunDrReader(setup.volume, {DIVERAVI_READER_SINGLE_INSTANCE, 64, static_cast<int64_t>(size) * 4, 1,
                                        static_cast<size_t>(PIPE_LINE_TAG_HEADER_SIZE + PIPE_LINE_TAG_MAX_SIZE)});
    return 0;
}
