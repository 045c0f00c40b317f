// Fuzz target: the chunk header parser over bytes read from media, and the header
// builder on what it parsed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DataMover2/ChunkInfo.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ChunkInfo* chunk = new ChunkInfo();
    // The bytes as read from media: no NUL byte is added.
    std::vector<char> raw(data, data + size);
    ChunkHeaderOnMedia sized;
    const int rcSized = chunk->ParseHeader(raw.data(), raw.size(), sized);
    // The same bytes as a C text agree with the sized form up to their first NUL byte.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    ChunkHeaderOnMedia plain;
    const int rcPlain = chunk->ParseHeader(text.data(), plain);
    if (rcSized != rcPlain) std::abort();
    if (rcSized != 0) return 0;
    if (sized.version < 1 || sized.version > 3 || sized.HeaderSize != plain.HeaderSize ||
        sized.FileId != plain.FileId || sized.TagHeaderOffset != plain.TagHeaderOffset)
        std::abort();
    if ((sized.version == 2) != sized.hasTagHeaderOffset) std::abort();

    // Build a header from what was parsed and read it back.
    if (sized.version == 1) return 0;
    ChunkInfo builder;
    CDMArchFileInfo r;
    r.ArchFileId = static_cast<int32_t>(sized.FileId & 0x7FFFFFFF);
    r.ChunkSeqNumber = static_cast<int64_t>(sized.ChunkSeqNo & 0x7FFFFFFFFFFFFFFFull);
    builder.addArchFileInfoToMap(r);
    builder.setVolumeId(sized.ChunkVol);
    builder.setFileNumber(static_cast<int>(sized.ChunkVolFM & 0x7FFFFFFF));
    unsigned long want = static_cast<unsigned long>(sized.HeaderSize % 70000);
    char* built = builder.GetChunkHeader(r.ArchFileId, static_cast<unsigned long>(sized.FileSeqNo),
                                         sized.version == 2, static_cast<unsigned long>(sized.TagHeaderOffset), &want);
    if (built == nullptr || want < CHUNK_HEADER_MIN_SIZE) std::abort();
    ChunkHeaderOnMedia again;
    if (builder.ParseHeader(built, want, again) != 0) std::abort();
    if (again.version != sized.version || again.HeaderSize != want ||
        again.FileId != static_cast<uint64_t>(r.ArchFileId) || again.FileSeqNo != sized.FileSeqNo ||
        again.ChunkSeqNo != static_cast<uint64_t>(r.ChunkSeqNumber) || again.ChunkVol != sized.ChunkVol ||
        again.TagHeaderOffset != (sized.version == 2 ? sized.TagHeaderOffset : 0))
        std::abort();
    if (built[want] != '\0' || built[want - 1] != ' ') std::abort();
    return 0;
}
