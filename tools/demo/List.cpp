#include "tools/demo/List.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <map>
#include <set>
#include <vector>

#include "tools/demo/Catalog.h"
#include "tools/demo/Progress.h"

namespace vh {
namespace demo {
namespace {

std::string LocalTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char text[32];
    if (::localtime_r(&tt, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        return std::to_string(t);
    }
    return text;
}

// A tape's files in order: the label (file 0), each chunk followed by its chunk map
// trailer, and the media trailer of a tape that was closed full. File k of a tape lies
// after k file marks; the media manager records a chunk by the file mark that ends it.
void ListTapeFiles(DemoSite& site, const vh::site::VolumeRecord& v, std::ostream& out) {
    std::map<int64_t, vh::site::ChunkRecord> byFile;
    for (const vh::site::ChunkRecord& c : site.site->Chunks(site.copyId))
        if (c.volumeId == v.id && c.fileMarker >= 1) byFile[c.fileMarker - 1] = c;  // 0: never written
    out << "    file 0: label\n";
    for (const auto& entry : byFile) {
        const vh::site::ChunkRecord& c = entry.second;
        out << "    file " << entry.first << ": chunk " << c.id << "  "
            << site.site->ChunkArchiveFiles(c.id).size() << " archive files  "
            << FormatMB(static_cast<uint64_t>(std::max<int64_t>(c.physicalSize, 0)))
            << (c.phase == 2 ? "" : "  NOT COMMITTED") << "\n";
        out << "    file " << entry.first + 1 << ": chunk map trailer of chunk " << c.id << "\n";
    }
    if (v.full && v.numFiles > 1) out << "    file " << v.numFiles - 1 << ": media trailer\n";
}

}  // namespace

bool RunList(DemoSite& site, std::ostream& out, std::string& why) {
    std::vector<CatalogBackup> backups;
    if (!LoadCatalog(site.folder, backups, why)) return false;
    out << "site " << site.folder << "\n";
    if (backups.empty()) out << "no backups\n";
    for (const CatalogBackup& b : backups) {
        out << "backup " << b.number << "  " << LocalTime(b.startTime) << "  job " << b.jobId << "  " << b.entries
            << " entries  " << FormatMB(b.bytes) << "  from " << b.source << "\n";
        for (const CatalogArchiveFile& af : b.archiveFiles) {
            const std::vector<vh::site::ChunkAfileRecord> parts = site.site->ArchiveFileChunks(af.id, site.copyId);
            const vh::site::ArchiveFileCopyRecord copy = site.site->ArchiveFileCopy(af.id, site.copyId);
            std::set<int64_t> volumes;
            int64_t physical = 0;
            for (const auto& p : parts) {
                physical += p.physicalSize;
                vh::site::ChunkRecord c;
                if (site.site->Chunk(p.chunkId, c)) volumes.insert(c.volumeId);
            }
            out << "  archive file " << af.id << "  " << af.entries << " entries  " << FormatMB(af.bytes) << " of data  "
                << parts.size() << " chunks  " << FormatMB(static_cast<uint64_t>(physical)) << " on media  volumes";
            for (int64_t v : volumes) out << " " << v;
            out << (copy.closed ? "  closed" : "  NOT CLOSED") << "\n";
        }
    }
    out << "volumes:\n";
    for (const vh::site::VolumeRecord& v : site.site->Volumes(site.mediaGroupId)) {
        out << "  volume " << v.id << "  " << (site.tape ? "tape medium " + std::to_string(v.mediaId) : v.mountPoint)
            << "  " << v.numFiles << " files  "
            << FormatMB(static_cast<uint64_t>(std::max<int64_t>(v.physicalBytes, 0))) << (v.full ? "  full" : "")
            << "\n";
        if (site.tape) ListTapeFiles(site, v, out);
    }
    return true;
}

}  // namespace demo
}  // namespace vh
