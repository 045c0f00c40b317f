#include "tools/drreader/TapeLabels.h"

#include <map>

#include "DataMover2/DataMoverBase.h"
#include "TLScsiTape/TLBaseTapeImpl.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/PrintableText.h"
#include "platform/util/SiteFolder.h"

namespace vh {
namespace drreader {

// ---------------------------------------------------------------------------------
// Which medium the tape is, and whether its files are the ones its label stands for

const char kWrongMedium[] = "a wrong or moved medium is loaded";


static std::string LabelText(int volId, long long createTime) {
    return "the label VolId " + std::to_string(volId) + " CreateTime " + std::to_string(createTime);
}

// Reads the label at the tape's first file mark; false when the first file cannot be
// read at all (the reason on standard error).
static bool ReadTapeLabel(DiVeraviHesk& reader, TapeLabelRead& out) {
    std::string record;
    if (reader.GetDataMover()->DiVeraviReadFirstRecord(record) != 0) {
        out.found = "no readable first file (" + MoverError(reader) + ")";
        return false;
    }
    out.labelled = !record.empty() && ParseTapeMediaLabel(record.data(), record.size(), out.label);
    out.found = record.empty() ? "an empty first file"
                               : out.labelled ? LabelText(out.label.volId, out.label.createTime)
                                              : DescribeTapeRecord(record.data(), record.size());
    return true;
}

// With a site (VARNHOLD_SITE), the label must be one the site wrote: "" when it is, else
// why the medium is refused. The site's id of the medium is kept for the trailers.
static std::string SiteLabelRefusal(const Options& o, TapeLabelRead& read) {
    std::shared_ptr<vh::site::Site> site = vh::site::Site::Current();
    if (!site) return "the site " + vh::CurrentSiteFolder() + " cannot be opened (" + vh::site::Site::LastOpenError() +
                      "): the medium's label cannot be held against the labels it wrote";
    const std::string head = "the medium in " + o.drive + " is not one this site labelled (";
    if (!read.labelled) return head + "found " + read.found + " at file mark 1): " + kWrongMedium;
    vh::site::TapeLabel own;
    const bool kept = vh::site::TapeLabelOf(site->db(), read.label.volId, own);
    if (!kept && vh::site::IsTapeVolume(site->db(), read.label.volId)) {
        // A volume of the site labelled before the site kept its labels: nothing to hold
        // the label against but the volume id.
        PrintSafely(stderr, "drreader: this site kept no label of its volume %d: the label of the medium is not checked\n",
                    read.label.volId);
        return std::string();
    }
    if (!kept || own.volId != read.label.volId) {
        return head + "found " + read.found + "; this site labelled no medium VolId " +
               std::to_string(read.label.volId) + "): another site's medium or " + kWrongMedium;
    }
    if (own.createTime != read.label.createTime) {
        return head + "expected " + LabelText(own.volId, own.createTime) + ", found " + read.found +
               "): a relabelled medium or " + kWrongMedium;
    }
    read.mediaId = own.uniqueMediaId;
    return std::string();
}

// Every file the walk found, held against the label and against each other: a chunk
// header and a chunk map trailer name the volume they were written on and the file mark
// they were written at, a trailer the medium's own id and, with the header before it,
// the archive file and sequence number of the chunk. Each contradiction, named; none
// when the tape is what its label says.
std::vector<std::string> TapeContradictions(const Walk& walk, const TapeLabelRead& read) {
    std::vector<std::string> out;
    if (!read.labelled) {
        out.push_back("its first file holds " + read.found +
                      ", not a label: nothing on the tape can be held against the medium it belongs to");
        return out;
    }
    const int volId = read.label.volId;
    const std::string ofLabel = " (" + LabelText(volId, read.label.createTime) + ")";
    std::map<long long, const _DiVeraviChunkInfo*> headerAt;
    // File marks as --start-mark and the listing number them: a file by the mark it
    // starts after, plus one (a chunk header names the mark its chunk starts after).
    for (const _DiVeraviChunkInfo& h : walk.headers) {
        const long long mark = static_cast<long long>(h.CurrentFileMarker);
        headerAt[mark + 1] = &h;
        const std::string what = "the chunk at file mark " + std::to_string(mark + 1) + " (chunk " +
                                 std::to_string(h.ChunkSeqNo) + " of archive file " + std::to_string(h.HeaderFileId) + ")";
        if (h.VolumeId != volId) {
            out.push_back(what + " was written on volume " + std::to_string(h.VolumeId) + ", not on volume " +
                          std::to_string(volId) + ofLabel);
        } else if (h.FileMarkOnMedia != mark) {
            out.push_back(what + " was written at file mark " + std::to_string(h.FileMarkOnMedia + 1) + ": it was moved");
        }
    }
    std::string mediaId = read.mediaId;
    long long mediaIdMark = -1;
    std::map<int, std::pair<int, long long>> lastSeq;  // archive file -> its last chunk seen, at which mark
    for (const auto& t : walk.trailers) {
        const _DiVeraviChunkInfo& c = t->ChunkDetails;
        const long long mark = static_cast<long long>(c.CurrentFileMarker);
        const std::string what = "the chunk map trailer of chunk " + std::to_string(c.ChunkId) + " at file mark " +
                                 std::to_string(mark + 1);
        if (c.VolumeId != volId) {
            out.push_back(what + " was written on volume " + std::to_string(c.VolumeId) + ", not on volume " +
                          std::to_string(volId) + ofLabel);
            continue;
        }
        if (c.FileMarkOnMedia != mark) {
            out.push_back(what + " was written for the chunk at file mark " + std::to_string(c.FileMarkOnMedia) +
                          ": it was moved");
            continue;
        }
        const std::string id(c.UniqueMediaId);
        if (mediaId.empty()) {
            mediaId = id;
            mediaIdMark = mark + 1;
        } else if (id != mediaId) {
            out.push_back(what + " was written on the medium [" + id + "], not on [" + mediaId + "] " +
                          (mediaIdMark < 0 ? std::string("that this site labelled")
                                           : "as the trailer at file mark " + std::to_string(mediaIdMark)));
            continue;
        }
        // The chunk before the trailer must be the one it describes: the archive file the
        // header names, at the sequence number the trailer gives it.
        auto header = headerAt.find(mark);
        if (header != headerAt.end()) {
            const _DiVeraviChunkInfo& h = *header->second;
            // A multiplexed chunk's header names the archive file the chunk was opened
            // for, which may own no part of it (its data came after the others had filled
            // the chunk): a header naming an archive file the trailer does not list is
            // that one's.
            bool described = true;
            for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
                if (a.ArchFileId != h.HeaderFileId) continue;
                described = a.FileSeqNo == h.ChunkSeqNo;
                if (described) break;
            }
            if (!described) {
                out.push_back("the chunk at file mark " + std::to_string(mark) + " holds chunk " +
                              std::to_string(h.ChunkSeqNo) + " of archive file " + std::to_string(h.HeaderFileId) +
                              ", which " + what + " does not describe: a chunk was moved");
            }
        }
        // Each archive file's chunks follow each other on the tape in the order of their
        // sequence numbers (a chunk of the stream without a part of it takes one too).
        for (const DiVeraviArchiveInfo& a : t->ArchiveInfoList) {
            auto last = lastSeq.find(a.ArchFileId);
            if (last != lastSeq.end() && a.FileSeqNo <= last->second.first) {
                out.push_back(what + " describes chunk " + std::to_string(a.FileSeqNo) + " of archive file " +
                              std::to_string(a.ArchFileId) + ", after its chunk " +
                              std::to_string(last->second.first) + " at file mark " +
                              std::to_string(last->second.second) + ": a chunk is repeated or moved");
            }
            lastSeq[a.ArchFileId] = std::make_pair(a.FileSeqNo, mark);
        }
    }
    return out;
}

// Reads the tape's label; with a site, refuses a medium the site did not label (1).
int TakeTapeLabel(DiVeraviHesk& reader, const Options& o, TapeLabelRead& label) {
    const bool read = ReadTapeLabel(reader, label);
    if (vh::CurrentSiteFolder().empty()) return 0;  // the walk holds the files against the label read
    const std::string refusal = read ? SiteLabelRefusal(o, label)
                                     : "the label of the medium in " + o.drive + " cannot be read: " + label.found;
    if (refusal.empty()) return 0;
    PrintSafely(stderr, "drreader: %s; nothing was read\n", refusal.c_str());
    return 1;
}

// The chunks whose chunk map trailer (the file after the chunk) lies at or after
// --end-mark: the walk found their headers and stopped before their trailers, so what
// they hold is not known. One sentence each, naming the end mark that takes it in.
std::vector<std::string> TrailersPastEndMark(const Walk& walk, const Options& o) {
    std::vector<std::string> out;
    if (!o.Tape() || o.endMark == -1) return out;
    for (const _DiVeraviChunkInfo& h : walk.headers) {
        const long long chunkMark = static_cast<long long>(h.CurrentFileMarker) + 1;
        const long long trailerMark = chunkMark + 1;
        if (trailerMark < o.endMark) continue;
        out.push_back("the chunk map trailer of the chunk at file mark " + std::to_string(chunkMark) + " (chunk " +
                      std::to_string(h.ChunkSeqNo) + " of archive file " + std::to_string(h.HeaderFileId) +
                      ") lies at file mark " + std::to_string(trailerMark) + ", past --end-mark " +
                      std::to_string(o.endMark) + ": the walk stopped before it, so what that chunk holds is not "
                      "known; --end-mark " + std::to_string(trailerMark + 1) + " takes it in");
    }
    return out;
}

// Names each contradiction; true when there was any.
bool ReportContradictions(const Options& o, const std::vector<std::string>& found) {
    for (const std::string& f : found) {
        PrintSafely(stderr, "drreader: the tape in %s does not hold what its label says: %s\n", o.drive.c_str(),
                    f.c_str());
    }
    return !found.empty();
}

}  // namespace drreader
}  // namespace vh
