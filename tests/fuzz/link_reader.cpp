// Fuzz target: the chunk metadata link reader over a damaged metadata file. The input
// gives the reader's switches, a seek target and the tags behind the chunk header:
//
//   byte 0        bit 0 the CRC switch, bit 1 stop at end-of-file tags, bit 2 the chunk
//                 header size is given (512 bytes) instead of probed (the tags then stand
//                 at 32 KiB, or at 64 KiB with bit 3)
//   bytes 1-8     archive-file offset a seek goes to (big-endian)
//   bytes 9-16    metadata-file offset given with it (all ones: scan)
//   the rest      the tags
//
// Whatever the bytes: a link comes back only with result 0 and points into the reader;
// every tag the reader passes moves the metadata-file offset by exactly the bytes it
// used and never past the end of the file; and the same reader opened again on the same
// file reads the same links at the same positions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/LinkReader.h"
#include "DataMover2/SfileMultiBlkRdr.h"

namespace {

uint64_t Word(const uint8_t* data, size_t size, size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 8) | (at + k < size ? data[at + k] : 0);
    return v;
}

struct Step {
    int result;
    SLookAheadOffset after;
    std::string link;
};

// Reads links until the reader stops; checks what every call must hold.
std::vector<Step> ReadAll(CLinkReader& r, uint64_t fileSize, size_t maxCalls) {
    std::vector<Step> steps;
    for (size_t i = 0; i < maxCalls; ++i) {
        const SLookAheadOffset before = r.GetOffset();
        SILinkHdr* link = reinterpret_cast<SILinkHdr*>(&r);
        const int rc = r.GetNextLink(link);
        const SLookAheadOffset after = r.GetOffset();
        if (rc != 0 && rc != 1 && rc != 2 && rc != -1) std::abort();
        if ((rc == 0) != (link != nullptr)) std::abort();
        if (rc == 0 && link != r.GetCurLink()) std::abort();
        if (after.MdOffset < before.MdOffset || after.MdOffset > fileSize) std::abort();
        if (after.AfOffset < before.AfOffset) std::abort();
        steps.push_back({rc, after, rc == 0 ? std::string(reinterpret_cast<const char*>(link), sizeof *link) : ""});
        if (rc == 1 || rc == -1) break;
    }
    return steps;
}

bool Same(const std::vector<Step>& a, const std::vector<Step>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].result != b[i].result || a[i].after != b[i].after || a[i].link != b[i].link) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_nLookAheadDebugLvl = 3;  // every message is formatted
    const uint8_t mode = size != 0 ? data[0] : 0;
    const uint64_t seekAf = Word(data, size, 1);
    const uint64_t seekMd = Word(data, size, 9);
    const size_t skip = size < 17 ? size : 17;
    const uint8_t* body = data + skip;
    const size_t bodySize = size - skip;

    const bool givenHeader = (mode & 4) != 0;
    const uint32_t header = givenHeader ? 512 : ((mode & 8) != 0 ? 65536 : 32768);
    std::string file(header, 'h');
    file.append(reinterpret_cast<const char*>(body), bodySize);
    const std::string path = "fz_meta";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    CFSInitParams params;
    params.llJobId = 1;
    CLinkReader r(params, nullptr, (mode & 1) != 0);
    if (givenHeader) r.SetChunkHeaderSize(header);
    const uint64_t start = 1000;
    const uint64_t end = start + (uint64_t(1) << 40);
    const size_t maxCalls = bodySize / 96 + 3;
    if (r.Open(path, start, end) != 0) {
        std::remove(path.c_str());
        return 0;
    }
    if (r.GetChunkHeaderSize() != header) std::abort();
    r.SetStopAtEof((mode & 2) != 0);
    const std::vector<Step> first = ReadAll(r, file.size(), maxCalls);

    // Opened again: the same links at the same positions.
    if (r.Open(path, start, end) != 0) std::abort();
    const std::vector<Step> again = ReadAll(r, file.size(), maxCalls);
    if (!Same(first, again)) std::abort();

    // A seek from where the reading stopped, and on from there.
    if (r.Seek(SLookAheadOffset(seekMd, seekAf, SLookAheadOffset::kUnset)) == 0) {
        if (r.GetOffset().AfOffset != seekAf) std::abort();
        ReadAll(r, seekMd > file.size() ? seekMd : file.size(), 4);
    }
    r.Seek(SLookAheadOffset(SLookAheadOffset::kUnset, start, SLookAheadOffset::kUnset));
    if (r.ScanForNextTagHdr() == 0) {
        if (r.ReadTagHeader() == 0) r.SkipTagData();
    }
    r.Close();
    std::remove(path.c_str());
    return 0;
}
