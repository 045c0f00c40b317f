// Fuzz target: the deduplicating mover's auxiliary-copy and index-free readers over a
// damaged chunk metadata file (tags out of the order of their numbers among the
// damage). The input is the metadata file behind its chunk header
// and the data file the older layout reads object data from. Whatever the media hold,
// every tag handed out must lie whole inside the host's buffer: a batch's records and
// their chain of next-record offsets stay inside it, a single tag fits the buffer, and
// an index-free data read writes no byte beyond what was asked.
//
//   byte 0      mode: bit 0 CRC on media, bit 1 the container (device) layout, bit 2 a
//               second archive file in the chunk, bits 4-5 the reader (0 one tag per
//               call, 1 batches of 256 KiB, 2 batches of 70,000 bytes, 3 index-free)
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

namespace {

void OneTagPerCall(FuzzReader& mover) {
    std::vector<char> buffer(kHdr + kMaxTag + 1, '\xA5');
    for (int i = 0; i < 10000; ++i) {
        DMReadParams p;
        bool end = false;
        buffer[kHdr + kMaxTag] = '\x5A';
        if (mover.ReadForAuxCopy(buffer.data(), p, end, false) != 0) return;
        if (buffer[kHdr + kMaxTag] != '\x5A') std::abort();
        if (p.physicalBytesRead < 0 || p.physicalBytesRead > kHdr + kMaxTag) std::abort();
        if (end) return;
    }
}

void Batches(FuzzReader& mover, size_t bufferSize) {
    std::vector<char> buffer(bufferSize + 1, '\xA5');
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams p;
    for (int i = 0; i < 10000; ++i) {
        bool end = false;
        buffer[bufferSize] = '\x5A';
        if (mover.ReadForAuxCopy(buffer.data(), static_cast<int>(bufferSize), saved, p, end, false, nullptr,
                                 nullptr) != 0) {
            return;
        }
        if (buffer[bufferSize] != '\x5A') std::abort();
        if (p.physicalBytesToBeRead < 0 || static_cast<size_t>(p.physicalBytesToBeRead) > bufferSize) std::abort();
        if (p.physicalBytesRead > 0) {
            size_t at = 0;
            for (int k = 0; k < 100000; ++k) {
                if (at + kHdr > bufferSize) std::abort();
                _PIPE_LINE_TAG_HEADER h;
                convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data() + at));
                if (at + kHdr + TagDataSize(h) > bufferSize) std::abort();
                if (h.next_offset == 0) break;
                if (h.next_offset <= at) std::abort();
                at = h.next_offset;
            }
        }
        if (end) return;
    }
}

void IndexFree(FuzzReader& mover) {
    std::vector<char> buffer(kHdr + kMaxTag + 1, '\xA5');
    for (int i = 0; i < 10000; ++i) {
        DMReadParams head;
        bool end = false;
        unsigned long long offset = 0;
        if (mover.ReadChunkForIndexFreeRestore(buffer.data(), head, end, offset) != 0 || end) return;
        if (head.physicalBytesRead != kHdr) std::abort();
        _PIPE_LINE_TAG_HEADER host;
        if (convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data())) != 0) {
            std::abort();
        }
        const uint32_t n = TagDataSize(host);
        if (n > static_cast<uint32_t>(kMaxTag)) return;  // the host refuses it
        DMReadParams body;
        body.readTagHeader = false;
        body.physicalBytesToBeRead = static_cast<int>(n);
        buffer[kHdr + n] = '\x5A';
        if (mover.ReadChunkForIndexFreeRestore(buffer.data() + kHdr, body, end, offset) != 0) return;
        if (buffer[kHdr + n] != '\x5A') std::abort();
        if (body.physicalBytesRead != static_cast<int>(n)) std::abort();
    }
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    const size_t metaSize = std::min<size_t>(Take32(p, left), left);
    const std::string meta(reinterpret_cast<const char*>(p), metaSize);
    const std::string dataFile(reinterpret_cast<const char*>(p + metaSize), left - metaSize);

    FuzzReader mover(meta, dataFile, static_cast<uint8_t>(mode & 0x7));
    switch ((mode >> 4) & 3) {
    case 0:
        OneTagPerCall(mover);
        break;
    case 1:
        Batches(mover, 256 * 1024);
        break;
    case 2:
        Batches(mover, 70000);
        break;
    default:
        IndexFree(mover);
        break;
    }
    return 0;
}
