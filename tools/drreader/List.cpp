#include "tools/drreader/List.h"

#include <cstring>
#include <map>

#include "platform/util/PrintableText.h"
#include "tools/drreader/VolumeWalk.h"

namespace vh {
namespace drreader {

struct ArchiveFileTotal {
    int chunks = 0;
    long long physical = 0;
    long long logical = 0;
    bool closed = false;
    std::string client;
    long long jobId = 0;
};

int List(DiVeraviHesk& reader, const Options& o, const TapeLabelRead& label) {
    Walk walk;
    const int walked = WalkVolume(reader, o, walk);
    if (o.Tape()) {
        PrintSafely(stdout, "Tape in %s, media type %d, from file mark %d%s\n", o.drive.c_str(), o.mediaType, o.startMark,
                    o.endMark == -1 ? " to its end" : (" to file mark " + std::to_string(o.endMark)).c_str());
    } else {
        PrintSafely(stdout, "Volume folder %s\n", o.volume.c_str());
    }
    std::map<int, ArchiveFileTotal> files;
    for (const auto& t : walk.trailers) {
        const _DiVeraviChunkInfo& c = t->ChunkDetails;
        PrintSafely(stdout, "Chunk %lld: volume %d, %zu archive files, %lld physical bytes, %lld logical bytes, drive key %s\n",
                    static_cast<long long>(c.ChunkId), c.VolumeId, t->ArchiveInfoList.size(),
                    static_cast<long long>(c.PhysicalChunkSize), static_cast<long long>(c.LogicalChunkSize),
                    c.HwEncKey[0] != '\0' ? "yes" : "none");
        // The chunk's file mark is the one --start-mark takes (and the media manager records);
        // its chunk map trailer follows at the next.
        if (o.Tape()) {
            PrintSafely(stdout, "  at file mark %lld, its chunk map trailer at file mark %lld\n",
                        static_cast<long long>(c.CurrentFileMarker), static_cast<long long>(c.CurrentFileMarker) + 1);
        }
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            PrintSafely(stdout, "  archive file %d: chunk sequence %d, %lld physical bytes from offset %lld, %lld logical "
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
    PrintSafely(stdout, "Archive files\n");
    for (const auto& f : files) {
        PrintSafely(stdout, "Archive file %d: %d chunks, %lld physical bytes, %lld logical bytes, client %s, job %lld, %s\n",
                    f.first, f.second.chunks, f.second.physical, f.second.logical, f.second.client.c_str(),
                    f.second.jobId, f.second.closed ? "closed" : (o.Tape() ? "not closed on this tape" : "not closed on this volume"));
    }
    PrintSafely(stdout, "Found %zu chunk map trailers", walk.trailers.size());
    for (const auto& h : walk.chunkHeaders) PrintSafely(stdout, ", %d chunk headers of version %d", h.second, h.first);
    PrintSafely(stdout, ", %d archive-file headers, %d archive-file trailers, %d files not read\n", walk.archiveHeaders,
                walk.archiveTrailers, walk.failedSteps);
    if (o.Tape() && walked >= 0 && ReportContradictions(o, TapeContradictions(walk, label))) return 1;
    // Not damage: the walk was told to stop there.
    for (const std::string& past : TrailersPastEndMark(walk, o)) PrintSafely(stderr, "drreader: %s\n", past.c_str());
    return walked == 0 ? 0 : 1;
}

}  // namespace drreader
}  // namespace vh
