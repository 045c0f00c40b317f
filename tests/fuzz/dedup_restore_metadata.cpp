// Fuzz target: the deduplicating mover's restore over a damaged chunk metadata file. The
// input is the metadata file behind its chunk header (tag headers, their data, links,
// reference headers, object framing) and the data file the older layout reads object
// data from; the restore reads it the way a host does, one tag header per Read and its
// data by the next. Every size the reader takes from the metadata must be bounded
// before it sizes a read: a tag handed out larger than one largest tag, or data beyond
// what the header announced, is a fault.
//
//   byte 0      mode: bit 0 CRC on media, bit 1 the container (device) layout, bit 2 a
//               second archive file in the chunk, bit 3 headers returned as stored
//   bytes 1-4   metadata length (big-endian, cut to what is there), then the metadata
//   the rest    the data file
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "tests/fuzz/DedupMemoryChunk.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/am/ArMgrRecords.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

using namespace vh_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    const size_t metaSize = std::min<size_t>(Take32(p, left), left);
    const std::string meta(reinterpret_cast<const char*>(p), metaSize);
    const std::string dataFile(reinterpret_cast<const char*>(p + metaSize), left - metaSize);

    FuzzReader mover(meta, dataFile, mode);
    // One byte past the largest data catches a read beyond it.
    std::vector<char> buffer(kHdr + kMaxTag + 1, '\xA5');
    for (int i = 0; i < 10000; ++i) {
        DMReadParams head;
        head.readTagHeader = true;
        head.physicalBytesToBeRead = kHdr;
        if (mover.Read(buffer.data(), head, false) != 0 || head.physicalBytesRead <= 0) break;
        if (head.physicalBytesRead != kHdr) std::abort();
        _PIPE_LINE_TAG_HEADER host;
        if (convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data())) != 0) {
            std::abort();  // the reader handed out a header it could not have converted
        }
        const uint32_t n = TagDataSize(host);
        if (n > static_cast<uint32_t>(kMaxTag)) break;  // the host refuses it
        DMReadParams body;
        body.readTagHeader = false;
        body.physicalBytesToBeRead = static_cast<int>(n);
        buffer[kHdr + n] = '\x5A';
        if (mover.Read(buffer.data() + kHdr, body, false) != 0) break;
        if (buffer[kHdr + n] != '\x5A') std::abort();   // written past the data
        if (body.physicalBytesRead != static_cast<int>(n)) std::abort();
    }
    return 0;
}
