// Fuzz target: the disaster-recovery reader over a damaged volume folder. The input is
// the one file of the folder. The reader walks the folder (recognising and parsing
// whatever record the file begins with, scanning a version-1 chunk, telling regular
// data from NAS data), then reads the file back as a chunk of every size up to the
// input's (each archive file's tags held to the order of their numbers), and masks the
// input as a log line would. Nothing may be read or written
// outside the buffers, whatever the file holds.
#include <cstdint>
#include <string>

#include "DataMover2/DiVeraviMask.h"
#include "tests/fuzz/DrFuzzVolume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vh_fuzz::DrScratchVolume setup("vh_fuzz_drreader");
    vh_fuzz::WriteScratchFile(setup.volume + "/CHUNK_1", data, size);

    (void)DiVeraviMaskKeyMaterial(reinterpret_cast<const char*>(data), size);

    vh_fuzz::RunDrReader(setup.volume, {DIVERAVI_READER_REGULAR, 4, static_cast<int64_t>(size), 0,
                                        static_cast<size_t>(PIPE_LINE_TAG_MAX_SIZE)});
    return 0;
}
