// Fuzz target: the chunk map trailer parser and its size probe over bytes read from
// media (the parsers edit the text in place and must stay inside it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ChunkInfo* chunk = new ChunkInfo();
    if (size > (1u << 20)) return 0;
    const int n = static_cast<int>(size);

    // The buffer holds exactly the bytes read: no NUL byte is added after them.
    std::vector<char> text(data, data + size);
    ChunkMapTrailerInfo info;
    std::string fault;
    const int rc = chunk->parseChunkMapTrailer(size ? text.data() : nullptr, n, info, fault);
    if (rc == 0) {
        // A trailer taken holds exactly the records it counts, and no fault was found.
        if (info.NumberOfArchFilesInChunk < 0 ||
            info.ArchFileList.size() != static_cast<size_t>(info.NumberOfArchFilesInChunk) || !fault.empty())
            std::abort();
        const size_t next = CHUNK_MAP_TRAILER_HEADER_AREA +
                            static_cast<size_t>(info.NumberOfArchFilesInChunk) * CHUNK_MAP_TRAILER_BLOCK_SIZE;
        if (next + 19 <= size && std::memcmp(data + next, "ArchiveFileVersion ", 19) == 0) std::abort();
        if (std::memchr(info.MeridelVersion, 0, sizeof info.MeridelVersion) == nullptr ||
            std::memchr(info.uniqueMediaIdString, 0, sizeof info.uniqueMediaIdString) == nullptr ||
            std::memchr(info.HwEncKey, 0, sizeof info.HwEncKey) == nullptr)
            std::abort();
    }

    std::vector<char> peek(data, data + size);
    int trailerSize = -1;
    const bool found = chunk->GetChunkMapTrailerSize(size ? peek.data() : nullptr, n, trailerSize);
    if (found != (trailerSize > 0)) std::abort();

    // The C-text form stops at the NUL byte added here.
    std::vector<char> ctext(data, data + size);
    ctext.push_back('\0');
    int trailerSize2 = -1;
    (void)chunk->GetChunkMapTrailerSize(ctext.data(), trailerSize2);
    return 0;
}
