#include "tools/drreader/Extract.h"

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SIObjectCheck.h"
#include "include/PipeLineTagHeader.h"
#include "platform/util/PrintableText.h"
#include "tools/drreader/OutputSafety.h"
#include "tools/drreader/SiteChunks.h"
#include "tools/drreader/TestHold.h"
#include "tools/drreader/VolumeWalk.h"

namespace vh {
namespace drreader {

// The size of a chunk that no record gives: more than any chunk holds, so that its read
// ends where its data does.
const long long kNoChunkSize = 1LL << 40;

// True for the tag types a backup stream carries: those the pipeline's producers send
// and the mover's own fill. Any other type word (the deduplicated store's own framing
// among them, which a read resolves) is damage: a host restoring the stream refuses it,
// and the digest of an object, taken over its data, does not cover its tags' headers.
static bool BackupSendsTagType(uint32_t type) {
    return type == PL_DATA || type == PL_FS_HDR || IsPLFsOptHdr(type) || type == PL_SDM_PADDING ||
           type == PL_COUNTED_DATA_9D || type == PL_SQL_DB_HDR || type == PL_FS_SIGNATURE || type == PL_FS_SIGNATURE_2;
}

// Says which deduplication stores gave objects that no check proved.
static void ReportUncheckedStores(DiVeraviHesk& reader) {
    auto* dedup = dynamic_cast<DataMoverSingleInstancer*>(reader.GetDataMover());
    if (dedup == nullptr) return;
    for (uint32_t store : dedup->DiVeraviStoresReadUnchecked()) {
        PrintSafely(stderr,
                    "drreader: the objects of the deduplication store [%u] were read without a check: the store is "
                    "taken to sign with no digest of the data (\"%s\"), so none of them was proven to be the one its "
                    "link names\n",
                    store, kSIStoreDigestNone);
    }
}

int Extract(DiVeraviHesk& reader, const Options& o, const TapeLabelRead& label) {
    Walk walk;
    // A file that could not be read is reported by the walk; whether the archive file
    // lost a part by it shows below.
    if (WalkVolume(reader, o, walk) < 0) return 1;
    const std::string where = o.Where();
    const int wanted = static_cast<int>(o.archiveFile);
    // Nothing is extracted from a tape whose files are not those of the medium its label
    // names: a chunk of another medium could pass for one of the archive file's.
    if (o.Tape() && ReportContradictions(o, TapeContradictions(walk, label))) {
        PrintSafely(stderr, "drreader: archive file %d was not extracted; nothing was written to %s\n", wanted,
                    o.out.c_str());
        return 1;
    }

    // The archive file's parts, in the order of their offsets within it.
    struct Part {
        DiVeraviMetaData* chunk;
        DiVeraviArchiveInfo info;
        bool byHeader;  // found by its chunk header alone: its size and offset are not known
    };
    std::multimap<long long, Part> byOffset;
    for (const auto& t : walk.trailers) {
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            if (a.ArchFileId == wanted) {
                byOffset.emplace(static_cast<long long>(a.PhysicalOffsetForChunk), Part{t.get(), a, false});
            }
        }
    }
    std::vector<Part> parts;
    for (auto& entry : byOffset) parts.push_back(entry.second);
    // A chunk of a deduplicated volume whose chunk map trailer could not be read is still
    // found by its chunk header, in the chunk's metadata file: when the header names this
    // archive file, the chunk takes its place by the sequence number the header gives it
    // and, where the chunks that trailers describe leave a gap, is read whole for the
    // archive file's tags.
    std::vector<std::unique_ptr<DiVeraviMetaData>> headerOnly;
    for (const _DiVeraviChunkInfo& h : walk.headers) {
        if (h.ChunkId == 0 || h.HeaderFileId != wanted) continue;
        bool trailerRead = false;
        for (const auto& t : walk.trailers) trailerRead = trailerRead || t->ChunkDetails.ChunkId == h.ChunkId;
        if (trailerRead) continue;
        std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
        meta->MetaDataType = DR_METADATA_CHUNK_HEADER_OTHER;
        meta->ChunkDetails = h;
        // Nothing says how much the chunk holds: its read ends where its metadata does.
        meta->ChunkDetails.PhysicalChunkSize = kNoChunkSize;
        meta->ChunkDetails.LogicalChunkSize = kNoChunkSize;
        DiVeraviArchiveInfo info;
        std::memset(&info, 0, sizeof info);
        info.ArchFileId = wanted;
        info.FileSeqNo = static_cast<int>(h.ChunkSeqNo);
        info.PhysicalSizeInChunk = kNoChunkSize;
        info.LogicalSizeInChunk = kNoChunkSize;
        meta->ArchiveInfoList.push_back(info);
        auto at = parts.begin();
        while (at != parts.end() && at->info.FileSeqNo <= info.FileSeqNo) ++at;
        parts.insert(at, Part{meta.get(), info, true});
        headerOnly.push_back(std::move(meta));
    }
    // With a site at hand, a chunk it has no record of, or one found in a place of the
    // archive file where the site records another chunk (or none), is not read, and is
    // named. Nothing is changed by the refusal: the site and the volume stay as found.
    const SiteChunkRecords records(wanted);
    if (!records.Error().empty()) {
        PrintSafely(stderr, "drreader: %s; archive file %d was not extracted; nothing was written to %s\n",
                    records.Error().c_str(), wanted, o.out.c_str());
        return 1;
    }
    size_t refused = 0;
    size_t unknown = 0;
    for (auto at = parts.begin(); at != parts.end();) {
        const ChunkRefusal refusal =
            records.Refusal(static_cast<long long>(at->chunk->ChunkDetails.ChunkId), at->info.FileSeqNo);
        if (refusal.why.empty()) {
            ++at;
            continue;
        }
        PrintSafely(stderr, "drreader: archive file %d: %s; it is not read\n", wanted, refusal.why.c_str());
        ++refused;
        if (refusal.unknown) ++unknown;
        at = parts.erase(at);
    }
    if (unknown > 0) {
        PrintSafely(stderr,
                    "drreader: to read chunks the site has no record of on purpose, run drreader without "
                    "VARNHOLD_SITE: the chunks are then read as their media give them, unchecked against the site\n");
    }
    const std::vector<std::string> pastEnd = TrailersPastEndMark(walk, o);
    if (parts.empty() && refused > 0) {
        PrintSafely(stderr,
                    "drreader: archive file %d was not extracted: %s holds no chunk of it that the site recorded; "
                    "nothing was written to %s\n",
                    wanted, where.c_str(), o.out.c_str());
        return 1;
    }
    if (parts.empty()) {
        if (!pastEnd.empty()) {
            for (const std::string& past : pastEnd) {
                PrintSafely(stderr, "drreader: archive file %d has no chunk map trailer within the walk: %s\n", wanted,
                            past.c_str());
            }
            PrintSafely(stderr, "drreader: archive file %d was not extracted; nothing was written to %s\n", wanted,
                        o.out.c_str());
            return 1;
        }
        PrintSafely(stderr, "drreader: archive file %d has no chunk on %s%s%s\n", wanted, where.c_str(),
                    o.Tape() ? "" : " ", o.volume.c_str());
        return 1;
    }

    OutputFile out(o);
    if (!out.Open()) return 1;
    HoldForTest();
    // A multiplexed chunk is read for this archive file alone: an object that only the
    // others name is not read, and its damage fails them, not this one.
    if (auto* dedup = dynamic_cast<DataMoverSingleInstancer*>(reader.GetDataMover())) {
        dedup->DiVeraviReadArchiveFile(wanted);
    }
    std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + 1024);
    long long expectedOffset = 0;
    bool whole = true;
    bool ended = false;
    int rc = 0;
    const Part* lastRead = &parts.front();
    for (size_t i = 0; i < parts.size(); ++i) {
        Part& part = parts[i];
        const long long chunkId = static_cast<long long>(part.chunk->ChunkDetails.ChunkId);
        if (part.byHeader) {
            // Only where the chunks described by trailers leave a gap: a chunk without a
            // trailer may be one a failed or killed backup left behind, which a retry
            // wrote again.
            long long next = -1;
            for (size_t j = i + 1; j < parts.size() && next < 0; ++j) {
                if (!parts[j].byHeader) next = parts[j].info.PhysicalOffsetForChunk;
            }
            if (ended || (next >= 0 && next <= expectedOffset)) continue;
            PrintSafely(stderr,
                        "drreader: chunk %lld, whose chunk map trailer could not be read, was found by its chunk "
                        "header: archive file %d's part of it is read from its metadata file\n",
                        chunkId, wanted);
            part.info.PhysicalOffsetForChunk = expectedOffset;
        }
        if (part.info.PhysicalOffsetForChunk < expectedOffset) {
            // Two chunks claim the same bytes of the archive file, and nothing at hand
            // says which one is its: the first one found was read, this one is not.
            PrintSafely(stderr,
                         "drreader: archive file %d: chunk %lld holds its bytes from byte %lld on, which the chunk "
                         "before it (chunk %lld, up to byte %lld) also holds; chunk %lld is not read\n",
                         wanted, chunkId, static_cast<long long>(part.info.PhysicalOffsetForChunk),
                         static_cast<long long>(lastRead->chunk->ChunkDetails.ChunkId), expectedOffset - 1, chunkId);
            whole = false;
            continue;
        }
        if (part.info.PhysicalOffsetForChunk != expectedOffset) {
            PrintSafely(stderr,
                         "drreader: archive file %d: bytes %lld to %lld are in no chunk of %s (chunk %lld starts at "
                         "%lld)\n",
                         wanted, expectedOffset, static_cast<long long>(part.info.PhysicalOffsetForChunk) - 1, where.c_str(), chunkId,
                         static_cast<long long>(part.info.PhysicalOffsetForChunk));
            whole = false;
        }
        if (reader.SetRestoreChunkInformation(*part.chunk) != 0) {
            PrintSafely(stderr, "drreader: cannot open chunk %lld (%s)\n", chunkId, MoverError(reader).c_str());
            rc = 1;
            break;
        }
        long long written = 0;
        bool end = false;
        while (!end) {
            DMReadParams params;
            params.physicalBytesToBeRead = static_cast<int32_t>(buffer.size());
            _PIPE_LINE_TAG_HEADER tag;
            if (reader.ReadDataFromChunk(buffer.data(), params, end, tag) != 0) {
                PrintSafely(stderr, "drreader: cannot read chunk %lld (%s)\n", chunkId, MoverError(reader).c_str());
                rc = 1;
                break;
            }
            if (end || static_cast<int>(tag.afile_id) != wanted) continue;
            if (!BackupSendsTagType(tag.buf_type)) {
                PrintSafely(stderr,
                            "drreader: cannot read chunk %lld: it holds a tag of type 0x%X that the backup does not "
                            "send (archive file %d, tag %llu): the chunk or an object it links to is damaged\n",
                            chunkId, tag.buf_type, wanted, static_cast<unsigned long long>(tag.seq_no));
                rc = 1;
                break;
            }
            // As a restore hands a tag out: the header ends the buffer.
            std::memset(buffer.data() + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0, sizeof tag.next_offset);
            const size_t n = static_cast<size_t>(params.physicalBytesRead);
            if (!out.Write(buffer.data(), n)) {
                rc = 1;
                break;
            }
            written += static_cast<long long>(n);
        }
        if (rc != 0) break;
        // A part found by its header is as long as what its chunk holds of the archive
        // file; whether the archive file ends in it, no record says.
        if (part.byHeader) part.info.PhysicalSizeInChunk = written;
        if (written != part.info.PhysicalSizeInChunk) {
            PrintSafely(stderr,
                         "drreader: archive file %d: chunk %lld holds %lld of its bytes, its chunk map trailer says "
                         "%lld\n",
                         wanted, chunkId, written, static_cast<long long>(part.info.PhysicalSizeInChunk));
            whole = false;
        }
        expectedOffset = part.info.PhysicalOffsetForChunk + part.info.PhysicalSizeInChunk;
        ended = part.info.IsArchFileClosed;
        lastRead = &part;
    }
    ReportUncheckedStores(reader);
    if (rc != 0) {
        if (out.stream() && out.written() > 0) {
            PrintSafely(stderr, "drreader: archive file %d was not extracted; the stream %s got its first %lld bytes only\n",
                        wanted, o.out.c_str(), out.written());
        } else {
            PrintSafely(stderr, "drreader: archive file %d was not extracted; nothing was written to %s\n", wanted,
                        o.out.c_str());
        }
        return rc;
    }
    // A stream on standard output keeps it for the archive file's bytes alone.
    FILE* summary = out.ToCallersDescriptor() ? stderr : stdout;
    if (!out.Keep()) return 1;
    if (!ended) {
        // Only the chunk map trailer of the chunk where an archive file ends marks it as
        // ended: without that mark its last chunks are gone, unreadable, or on another
        // volume or tape, and what was written is not the whole archive file.
        const Part& last = *lastRead;
        if (!pastEnd.empty()) {
            // The walk was bounded before a chunk's trailer: that chunk may hold the rest.
            for (const std::string& past : pastEnd) {
                PrintSafely(stderr, "drreader: archive file %d is not whole within the walk: %s\n", wanted,
                            past.c_str());
            }
            PrintSafely(stderr, "drreader: archive file %d: %s holds what was found up to chunk %d of it (up to byte %lld)\n",
                        wanted, o.out.c_str(), last.info.FileSeqNo, expectedOffset);
            return 1;
        }
        PrintSafely(stderr,
                     "drreader: archive file %d: no chunk of %s is marked as its end: the chunks after chunk %d of it "
                     "(chunk id %lld, up to byte %lld) are missing%s%s, or it continues on another %s; %s holds what "
                     "was found\n",
                     wanted, where.c_str(), last.info.FileSeqNo, static_cast<long long>(last.chunk->ChunkDetails.ChunkId),
                     expectedOffset,
                     walk.failedSteps > 0 ? (" (" + std::to_string(walk.failedSteps) + " files could not be read)").c_str()
                                          : "",
                     o.Tape() && o.endMark != -1 ? (", lie past --end-mark " + std::to_string(o.endMark)).c_str() : "",
                     o.Tape() ? "tape" : "volume", o.out.c_str());
        return 1;
    }
    if (!whole) {
        PrintSafely(stderr, "drreader: archive file %d is not whole on %s; %s holds what was found\n", wanted,
                    where.c_str(), o.out.c_str());
        return 1;
    }
    PrintSafely(summary, "Archive file %d: %zu chunks, %lld bytes written to %s\n", wanted, parts.size(), expectedOffset,
                o.out.c_str());
    return 0;
}

}  // namespace drreader
}  // namespace vh
