#pragma once
// The walk of a volume folder, or of a tape file mark by file mark, with the
// stand-alone reader: what it opens and what it finds.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "tools/drreader/Options.h"

namespace vh {
namespace drreader {

// What the walk found.
struct Walk {
    std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;  // chunk map trailers
    std::map<int, int> chunkHeaders;                           // by header version
    int archiveHeaders = 0;
    int archiveTrailers = 0;
    int failedSteps = 0;  // files that could not be read, each reported
    std::vector<_DiVeraviChunkInfo> headers;                   // chunk headers found
};

// Whether `name` is one the media manager gives a volume folder: "V_" and a volume id.
bool IsVolumeFolderName(const std::string& name);
// Whether `name` is one of a volume folder's chunk files (a chunk's data or metadata, its
// chunk map trailer).
bool IsChunkFileName(const std::string& name);
// Whether `folder` is a virtual drive's folder (its state or its medium's image in it).
bool IsVirtualDriveFolder(const std::string& folder);
// The mover's last error, for a message.
std::string MoverError(DiVeraviHesk& reader);
// Opens the volume folder or the tape and starts the scan: 0, or 1 (said why).
int OpenVolume(DiVeraviHesk& reader, const Options& o);
// 0 when every file was read, 1 when some could not be (each reported), -1 when the
// walk could not finish.
int WalkVolume(DiVeraviHesk& reader, const Options& o, Walk& walk);

}  // namespace drreader
}  // namespace vh
