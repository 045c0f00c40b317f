// drreader: the disaster-recovery reader's command line. It walks a disk volume folder
// with the stand-alone reader (DiVeraviHesk), without the backup database or the site's
// archive-manager records, and
//
//   drreader list    --volume DIR [--block-kb N] [--dedup] [--log-level N]
//       lists the chunks, archive files and sizes that the chunk map trailers describe,
//       and the other records found;
//   drreader extract --volume DIR --archive-file ID --out FILE [--block-kb N] [--log-level N]
//       writes the archive file's tag stream to FILE: each tag's 96-byte header in
//       network byte order followed by its data, chunk after chunk, exactly as a restore
//       through a data mover hands it out.
//
// --block-kb is the volume's block size in KB (64 by default); --dedup reads the volume
// as a deduplicated one. The library's log lines go to standard error when their level
// is at most --log-level (0 by default: only the most severe).
//
// Exit status: 0 success; 1 failure (the reason on standard error); 2 wrong usage. An
// archive file with a part missing from the volume folder (bytes that no chunk holds,
// or a chunk that holds less than its trailer says) is written as far as it goes and
// reported as a failure.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"

namespace {

int g_logLevel = 0;

const int kDiskMediaType = 10001;
// Bounds the walk: a volume folder with more files than this is not walked to its end.
const int kMaxSteps = 10000000;

struct Options {
    std::string command;
    std::string volume;
    std::string out;
    long long archiveFile = -1;
    int blockKB = 64;
    bool dedup = false;
};

int Usage(const char* why) {
    if (why != nullptr) std::fprintf(stderr, "drreader: %s\n", why);
    std::fprintf(stderr,
                 "usage: drreader list --volume DIR [--block-kb N] [--dedup] [--log-level N]\n"
                 "       drreader extract --volume DIR --archive-file ID --out FILE [--block-kb N] [--log-level N]\n");
    return 2;
}

bool ParseNumber(const char* text, long long low, long long high, long long& out) {
    if (text == nullptr || *text == '\0') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

int ParseOptions(int argc, char** argv, Options& o) {
    if (argc < 2) return Usage(nullptr);
    o.command = argv[1];
    if (o.command != "list" && o.command != "extract") return Usage("unknown command");
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long long n = 0;
        if (arg == "--dedup") {
            o.dedup = true;
            continue;
        }
        if (value == nullptr) return Usage(("missing value after " + arg).c_str());
        ++i;
        if (arg == "--volume") {
            o.volume = value;
        } else if (arg == "--out") {
            o.out = value;
        } else if (arg == "--archive-file") {
            if (!ParseNumber(value, 1, 0x7FFFFFFF, n)) return Usage("--archive-file takes an archive-file id");
            o.archiveFile = n;
        } else if (arg == "--block-kb") {
            if (!ParseNumber(value, 1, 1048576, n)) return Usage("--block-kb takes a block size in KB");
            o.blockKB = static_cast<int>(n);
        } else if (arg == "--log-level") {
            if (!ParseNumber(value, -1, 100, n)) return Usage("--log-level takes a number");
            g_logLevel = static_cast<int>(n);
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (o.volume.empty()) return Usage("--volume is required");
    if (o.command == "extract" && (o.archiveFile < 0 || o.out.empty())) {
        return Usage("extract needs --archive-file and --out");
    }
    return 0;
}

// The mover's last error, for a message.
std::string MoverError(DiVeraviHesk& reader) {
    DataMoverBase* mover = reader.GetDataMover();
    if (mover == nullptr) return "no reader";
    char text[2200];
    std::snprintf(text, sizeof text, "error %d: %s", mover->getErrorCode(), mover->getErrorString());
    return text;
}

// What the walk found.
struct Walk {
    std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;  // chunk map trailers
    std::map<int, int> chunkHeaders;                           // by header version
    int archiveHeaders = 0;
    int archiveTrailers = 0;
    int failedSteps = 0;
};

int OpenVolume(DiVeraviHesk& reader, const Options& o) {
    reader.SetAccessPath(o.volume.c_str());
    reader.SetMediaType(kDiskMediaType);
    reader.SetReadBlockSize(o.blockKB);
    if (reader.InitDiVeravi(o.dedup ? DIVERAVI_READER_SINGLE_INSTANCE : DIVERAVI_READER_REGULAR) != 0) {
        std::fprintf(stderr, "drreader: cannot make the reader\n");
        return 1;
    }
    if (reader.InitRestoreMedia(0) != 0) {
        std::fprintf(stderr, "drreader: cannot open the volume folder %s (%s)\n", o.volume.c_str(),
                     MoverError(reader).c_str());
        return 1;
    }
    if (reader.StartCatalogOperation(0) != 0) {
        std::fprintf(stderr, "drreader: cannot scan the volume folder %s (%s)\n", o.volume.c_str(),
                     MoverError(reader).c_str());
        return 1;
    }
    return 0;
}

// 0 when every file of the volume folder was read, 1 when some could not be (each
// reported), -1 when the walk could not finish.
int WalkVolume(DiVeraviHesk& reader, Walk& walk) {
    for (int step = 0; step < kMaxSteps; ++step) {
        std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
        bool done = false;
        const int rc = reader.GetChunkInformation(*meta, done);
        if (rc != 0) {
            ++walk.failedSteps;
            std::fprintf(stderr, "drreader: a file of the volume could not be read (%s)\n", MoverError(reader).c_str());
        }
        if (done) return walk.failedSteps == 0 ? 0 : 1;
        switch (meta->MetaDataType) {
            case DR_METADATA_CHUNK_MAP_TRAILER:
                walk.trailers.push_back(std::move(meta));
                break;
            case DR_METADATA_CHUNK_HEADER_V1:
            case DR_METADATA_CHUNK_HEADER_OTHER:
                ++walk.chunkHeaders[meta->ChunkDetails.ChunkHeaderVersion];
                break;
            case DR_METADATA_ARCHIVE_FILE_HEADER:
                ++walk.archiveHeaders;
                break;
            case DR_METADATA_ARCHIVE_FILE_TRAILER:
                ++walk.archiveTrailers;
                break;
            default:
                break;
        }
    }
    std::fprintf(stderr, "drreader: the volume folder holds more files than the walk takes\n");
    return -1;
}

struct ArchiveFileTotal {
    int chunks = 0;
    long long physical = 0;
    long long logical = 0;
    bool closed = false;
    std::string client;
    long long jobId = 0;
};

int List(DiVeraviHesk& reader, const Options& o) {
    Walk walk;
    const int walked = WalkVolume(reader, walk);
    std::printf("Volume folder %s\n", o.volume.c_str());
    std::map<int, ArchiveFileTotal> files;
    for (const auto& t : walk.trailers) {
        const _DiVeraviChunkInfo& c = t->ChunkDetails;
        std::printf("Chunk %lld: volume %d, %zu archive files, %lld physical bytes, %lld logical bytes, drive key %s\n",
                    static_cast<long long>(c.ChunkId), c.VolumeId, t->ArchiveInfoList.size(),
                    static_cast<long long>(c.PhysicalChunkSize), static_cast<long long>(c.LogicalChunkSize),
                    c.HwEncKey[0] != '\0' ? "yes" : "none");
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            std::printf("  archive file %d: chunk sequence %d, %lld physical bytes from offset %lld, %lld logical "
                        "bytes from offset %lld%s\n",
                        a.ArchFileId, a.FileSeqNo, static_cast<long long>(a.PhysicalSizeInChunk),
                        static_cast<long long>(a.PhysicalOffsetForChunk), static_cast<long long>(a.LogicalSizeInChunk),
                        static_cast<long long>(a.LogicalOffsetForChunk), a.IsArchFileClosed ? ", ends here" : "");
            ArchiveFileTotal& f = files[a.ArchFileId];
            ++f.chunks;
            f.physical += a.PhysicalSizeInChunk;
            f.logical += a.LogicalSizeInChunk;
            f.closed = f.closed || a.IsArchFileClosed;
            f.client = std::string(a.ClientName, strnlen(a.ClientName, sizeof a.ClientName));
            f.jobId = a.JobId;
        }
    }
    std::printf("Archive files\n");
    for (const auto& f : files) {
        std::printf("Archive file %d: %d chunks, %lld physical bytes, %lld logical bytes, client %s, job %lld, %s\n",
                    f.first, f.second.chunks, f.second.physical, f.second.logical, f.second.client.c_str(),
                    f.second.jobId, f.second.closed ? "closed" : "not closed on this volume");
    }
    std::printf("Found %zu chunk map trailers", walk.trailers.size());
    for (const auto& h : walk.chunkHeaders) std::printf(", %d chunk headers of version %d", h.second, h.first);
    std::printf(", %d archive-file headers, %d archive-file trailers, %d files not read\n", walk.archiveHeaders,
                walk.archiveTrailers, walk.failedSteps);
    return walked == 0 ? 0 : 1;
}

int Extract(DiVeraviHesk& reader, const Options& o) {
    Walk walk;
    // A file that could not be read is reported by the walk; whether the archive file
    // lost a part by it shows below.
    if (WalkVolume(reader, walk) < 0) return 1;
    const int wanted = static_cast<int>(o.archiveFile);

    // The archive file's parts, in the order of their offsets within it.
    struct Part {
        DiVeraviMetaData* chunk;
        DiVeraviArchiveInfo info;
    };
    std::multimap<long long, Part> parts;
    for (const auto& t : walk.trailers) {
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            if (a.ArchFileId == wanted) parts.emplace(static_cast<long long>(a.PhysicalOffsetForChunk), Part{t.get(), a});
        }
    }
    if (parts.empty()) {
        std::fprintf(stderr, "drreader: archive file %d has no chunk on the volume folder %s\n", wanted,
                     o.volume.c_str());
        return 1;
    }

    FILE* out = std::fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "drreader: cannot create %s: %s\n", o.out.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + 1024);
    long long expectedOffset = 0;
    bool whole = true;
    bool ended = false;
    int rc = 0;
    for (auto& entry : parts) {
        Part& part = entry.second;
        const long long chunkId = static_cast<long long>(part.chunk->ChunkDetails.ChunkId);
        if (part.info.PhysicalOffsetForChunk != expectedOffset) {
            std::fprintf(stderr,
                         "drreader: archive file %d: bytes %lld to %lld are in no chunk of the volume folder (chunk "
                         "%lld starts at %lld)\n",
                         wanted, expectedOffset, static_cast<long long>(part.info.PhysicalOffsetForChunk) - 1, chunkId,
                         static_cast<long long>(part.info.PhysicalOffsetForChunk));
            whole = false;
        }
        if (reader.SetRestoreChunkInformation(*part.chunk) != 0) {
            std::fprintf(stderr, "drreader: cannot open chunk %lld (%s)\n", chunkId, MoverError(reader).c_str());
            rc = 1;
            break;
        }
        long long written = 0;
        bool end = false;
        while (!end) {
            DMReadParams params;
            _PIPE_LINE_TAG_HEADER tag;
            if (reader.ReadDataFromChunk(buffer.data(), params, end, tag) != 0) {
                std::fprintf(stderr, "drreader: cannot read chunk %lld (%s)\n", chunkId, MoverError(reader).c_str());
                rc = 1;
                break;
            }
            if (end || static_cast<int>(tag.afile_id) != wanted) continue;
            // As a restore hands a tag out: the header ends the buffer.
            std::memset(buffer.data() + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0, sizeof tag.next_offset);
            const size_t n = static_cast<size_t>(params.physicalBytesRead);
            if (std::fwrite(buffer.data(), 1, n, out) != n) {
                std::fprintf(stderr, "drreader: cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
                rc = 1;
                break;
            }
            written += static_cast<long long>(n);
        }
        if (rc != 0) break;
        if (written != part.info.PhysicalSizeInChunk) {
            std::fprintf(stderr,
                         "drreader: archive file %d: chunk %lld holds %lld of its bytes, its chunk map trailer says "
                         "%lld\n",
                         wanted, chunkId, written, static_cast<long long>(part.info.PhysicalSizeInChunk));
            whole = false;
        }
        expectedOffset = part.info.PhysicalOffsetForChunk + part.info.PhysicalSizeInChunk;
        ended = part.info.IsArchFileClosed;
    }
    if (std::fclose(out) != 0 && rc == 0) {
        std::fprintf(stderr, "drreader: cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
        rc = 1;
    }
    if (rc != 0) return rc;
    if (!ended) {
        // Chunk map trailers do not always mark the chunk where an archive file ends: its
        // last part here may still be followed by more on another volume.
        std::fprintf(stderr,
                     "drreader: note: archive file %d: no chunk of the volume folder is marked as its end; it may go "
                     "on on another volume\n",
                     wanted);
    }
    if (!whole) {
        std::fprintf(stderr, "drreader: archive file %d is not whole on the volume folder; %s holds what was found\n",
                     wanted, o.out.c_str());
        return 1;
    }
    std::printf("Archive file %d: %zu chunks, %lld bytes written to %s\n", wanted, parts.size(), expectedOffset,
                o.out.c_str());
    return 0;
}

}  // namespace

// The library logs through these (in place of its fallback log file).
extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    if (level > g_logLevel || format == nullptr) return 0;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const size_t len = std::strlen(text);
    const bool newline = len > 0 && text[len - 1] == '\n';
    std::fprintf(stderr, "[%s] %s%s", def != nullptr ? def->szModule : "", text, newline ? "" : "\n");
    return 0;
}

extern "C" int InitTLlog(_TlLogDef* def, const char* module, const char* valueName, long pid) {
    if (def == nullptr) return 0;
    std::memset(def, 0, sizeof *def);
    if (module != nullptr) std::snprintf(def->szModule, sizeof def->szModule, "%s", module);
    if (valueName != nullptr) std::snprintf(def->szValueName, sizeof def->szValueName, "%s", valueName);
    def->lPid = pid;
    return 0;
}

extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

int main(int argc, char** argv) {
    Options o;
    const int usage = ParseOptions(argc, argv, o);
    if (usage != 0) return usage;
    int rc = 0;
    {
        DiVeraviHesk reader;
        rc = OpenVolume(reader, o);
        if (rc == 0) rc = o.command == "list" ? List(reader, o) : Extract(reader, o);
        reader.Destroy();
    }
    return rc;
}
