// Fuzz target: every recogniser and parser of the records that can stand at a file mark
// of older media, on the bytes as read from media (no NUL byte added), then the import
// of what the archive-file parsers found as the chunk to read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DiVeraviRecords.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

// A text field must end with a NUL byte within its size.
template <size_t N>
void CheckText(const char (&field)[N]) {
    if (std::memchr(field, '\0', N) == nullptr) std::abort();
}

void CheckEntry(const DiVeraviArchiveInfo& e) {
    CheckText(e.ClientName);
    CheckText(e.ArchiveFileName);
    CheckText(e.MeridelVersion);
    CheckText(e.ArchiveFileGroup);
    if (std::strlen(e.ArchiveFileGroup) > DR_MAX_ARCHIVE_FILE_GROUP || std::strlen(e.ClientName) > DR_MAX_RECORD_NAME ||
        std::strlen(e.ArchiveFileName) > DR_MAX_RECORD_NAME || std::strlen(e.MeridelVersion) > DR_MAX_RECORD_NAME)
        std::abort();
    // Fields no older record carries stay zero.
    if (e.PhysicalSizeInChunk != 0 || e.DataEncKey[0] != '\0' || e.ObjNameForNAS[0] != '\0') std::abort();
    if ((e.HeaderVersion == 0) == (e.TrailerVersion == 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    static ChunkInfo* chunk = new ChunkInfo();
    // The bytes exactly as read: the parsers must not look beyond them.
    std::vector<char> raw(data, data + size);
    const char* b = raw.empty() ? "" : raw.data();
    const unsigned n = static_cast<unsigned>(size);

    const int kinds = ChunkInfo::IsArchiveHeader(b, n) + ChunkInfo::IsArchiveTrailer(b, n) +
                      ChunkInfo::IsChunkHeader(b, n) + ChunkInfo::IsChunkMapTrailer(b, n);
    if (kinds > 1) std::abort();

    DiVeraviMetaData meta;
    const int header = chunk->ParseArchiveFileHeader(b, size, meta);
    if (header == 0 && !ChunkInfo::IsArchiveHeader(b, n)) std::abort();
    const int trailer = chunk->ParseArchiveFileTrailer(b, size, meta);
    if (trailer == 0 && !ChunkInfo::IsArchiveTrailer(b, n)) std::abort();
    if (meta.ArchiveInfoList.size() != static_cast<size_t>((header == 0) + (trailer == 0))) std::abort();
    for (const DiVeraviArchiveInfo& e : meta.ArchiveInfoList) CheckEntry(e);

    long long physical = -1, logical = -1;
    if (chunk->ParseChunkTrailer(b, size, physical, logical) != 0 && (physical != -1 || logical != -1)) std::abort();

    // The same bytes as a C text agree with the sized form up to their first NUL byte.
    std::vector<char> text(raw);
    text.push_back('\0');
    DiVeraviMetaData plain;
    if ((chunk->ParseArchiveFileHeader(text.data(), plain) == 0) != (header == 0)) std::abort();
    if ((chunk->ParseArchiveFileTrailer(text.data(), plain) == 0) != (trailer == 0)) std::abort();

    // What was found becomes the chunk to read, with a key text taken from the input.
    const size_t keyBytes = size < sizeof(meta.ChunkDetails.HwEncKey) ? size : sizeof(meta.ChunkDetails.HwEncKey);
    std::memcpy(meta.ChunkDetails.HwEncKey, b, keyBytes);
    const bool unique = meta.ArchiveInfoList.size() < 2 ||
                        meta.ArchiveInfoList.front().ArchFileId != meta.ArchiveInfoList.back().ArchFileId;
    if (chunk->UpdateDrRestoreChunkInfo(meta) != unique) std::abort();
    return 0;
}
