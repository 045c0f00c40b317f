#include "tools/drreader/VolumeWalk.h"
#include "tools/drreader/SiteChunks.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/SIObjectCheck.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/scsi/IscsiTransport.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/site/Site.h"
#include "platform/util/PrintableText.h"
#include "platform/util/SiteFolder.h"

namespace vh {
namespace drreader {

const int kDiskMediaType = 10001;
// Bounds the walk: a volume folder with more files than this is not walked to its end.
const int kMaxSteps = 10000000;

// Why a volume folder the walk would read is refused ("" when none is): with a site at
// hand (VARNHOLD_SITE naming a folder that holds a site's database), a folder that lies
// in another site's folder holds that site's chunks and containers. Sites made alike
// (in the same second, or before ids were drawn from a random base) name their volume,
// chunk and archive-file ids alike, so such a folder can pass for one of this site's
// and a link into it would read the other store's objects. Without a site nothing
// tells whose a folder is but what its media carry.
static std::string ForeignFolderRefusal(const Options& o) {
    if (o.Tape()) return std::string();
    const std::string siteFolder = vh::CurrentSiteFolder();
    struct stat st;
    if (siteFolder.empty() || ::stat((siteFolder + "/site.db").c_str(), &st) != 0) return std::string();
    const std::shared_ptr<vh::site::Site> site = vh::site::CurrentSite();
    if (!site) return std::string();
    for (const std::string& folder : FoldersRead(o)) {
        const std::string refusal = site->ForeignFolderRefusal(folder);
        if (!refusal.empty()) return refusal;
    }
    return std::string();
}

bool IsVolumeFolderName(const std::string& name) {
    return name.size() > 2 && name.compare(0, 2, "V_") == 0 &&
           name.find_first_not_of("0123456789", 2) == std::string::npos;
}

bool IsChunkFileName(const std::string& name) {
    return name.compare(0, 6, "CHUNK_") == 0 || name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0;
}

// The volume folders below `folder`, at most `depth` levels down (not below a volume
// folder), in name order.
static void VolumeFoldersBelow(const std::string& folder, int depth, std::vector<std::string>& out) {
    if (depth <= 0) return;
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = (folder == "/" ? "" : folder) + "/" + name;
        if (IsVolumeFolderName(name)) {
            out.push_back(path);
        } else {
            VolumeFoldersBelow(path, depth - 1, out);
        }
    }
}

// Why --volume is refused as no volume folder ("" when it is taken): a folder above
// volume folders (a site's folder, a mount path) holds the files of several volumes in
// folders of their own. A listing would walk them all while an extract reads the chunk
// files of the folder itself; both refuse it alike instead, naming the volume folders
// below it. A folder of another name that holds chunk files itself (a copy of a volume
// folder) is read as one.
static std::string NoVolumeFolderRefusal(const Options& o) {
    if (o.Tape()) return std::string();
    std::string folder = o.volume;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.find_last_of('/');
    if (IsVolumeFolderName(slash == std::string::npos ? folder : folder.substr(slash + 1))) return std::string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (IsChunkFileName(it->path().filename().string())) return std::string();
    }
    // A site's folder, its mount paths (TL_MAGNETIC) and the folder of their volumes.
    std::vector<std::string> below;
    VolumeFoldersBelow(folder, 3, below);
    if (below.empty()) return std::string();
    std::string list;
    for (size_t k = 0; k < below.size() && k < 8; ++k) list += (k == 0 ? "" : ", ") + below[k];
    if (below.size() > 8) list += " and " + std::to_string(below.size() - 8) + " more";
    return "--volume " + o.volume + " is no volume folder: it holds the volume folders " + list +
           "; give one of them (and each further one the archive file spans to in a run of its own)";
}

// The tape media's number for a record of another size than the block size given.
const int kOtherBlockSizeError = 763;

// The mover's last error, for a message.
std::string MoverError(DiVeraviHesk& reader) {
    DataMoverBase* mover = reader.GetDataMover();
    if (mover == nullptr) return "no reader";
    // The number with what it means, then the mover's text.
    const int number = mover->getErrorCode();
    const std::string meaning = MMS2BaseError::getErrorMeaning(number);
    const char* text = mover->getErrorString();
    // Never an empty meaning: the number alone says what the text does not.
    std::string out = "error " + std::to_string(number);
    if (!meaning.empty()) out += " (" + meaning + ")";
    // A tape LUN whose target went away fails with a drive's number: the lost
    // connection is the cause.
    const std::string lost = vh::scsi::LostIscsiConnection();
    const std::string cause = lost.empty() ? std::string() : "; " + lost;
    if (text != nullptr && *text != '\0') return out + ": " + text + cause;
    return meaning.empty() && lost.empty() ? out + ": the reader gave no account of it" : out + cause;
}


// Whether `folder` is a virtual drive's folder: one holding the drive's state or its
// medium's image (a folder made for a medium copied in as medium.img is one), as regular
// files. Opening a virtual drive makes those files where they are missing: a folder that
// is none (a site's tape_media, where the slots' media lie as medium_N.img) must not get
// them.
bool IsVirtualDriveFolder(const std::string& folder) {
    struct stat st;
    for (const char* file : {vh::scsi::VirtualTapeDrive::kStateFile, vh::scsi::VirtualTapeDrive::kImageFile}) {
        if (::lstat((folder + "/" + file).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

// Why --drive is refused ("" when it is taken): a virtual drive's path naming a folder
// that is no drive's.
static std::string NoDriveFolderRefusal(const Options& o) {
    const size_t prefix = sizeof kVirtualDrivePrefix - 1;
    if (!o.Tape() || o.drive.compare(0, prefix, kVirtualDrivePrefix) != 0) return std::string();
    const std::string folder = o.drive.substr(prefix);
    if (IsVirtualDriveFolder(folder)) return std::string();
    return "--drive " + o.drive + " names no virtual drive's folder (it holds neither " +
           vh::scsi::VirtualTapeDrive::kStateFile + " nor " + vh::scsi::VirtualTapeDrive::kImageFile +
           "); nothing was written there. To read a medium that lies elsewhere (a tape site's slot medium "
           "SITE/tape_media/medium_N.img), copy it as medium.img into a new folder and give that folder";
}

int OpenVolume(DiVeraviHesk& reader, const Options& o) {
    std::string foreign = NoDriveFolderRefusal(o);
    if (foreign.empty()) foreign = UnreadableSiteRefusal();
    if (foreign.empty()) foreign = ForeignFolderRefusal(o);
    if (foreign.empty()) foreign = NoVolumeFolderRefusal(o);
    if (!foreign.empty()) {
        PrintSafely(stderr, "drreader: nothing was read: %s\n", foreign.c_str());
        return 1;
    }
    // The deduplicated store leaves its marker in every volume folder it writes: a folder
    // without one read with --dedup is most likely a plain volume folder (which reads
    // without --dedup), or a deduplicated one whose marker was lost in a copy. Said, not
    // refused: the read goes on as asked.
    struct stat marker;
    if (o.dedup && !o.Tape() && ::lstat((o.volume + "/.tlsivolume").c_str(), &marker) != 0) {
        PrintSafely(stderr,
                    "drreader: %s holds no .tlsivolume marker, which the deduplicated store leaves in every volume "
                    "folder it writes: it may be no deduplicated volume folder (a plain one is read without --dedup)\n",
                    o.volume.c_str());
    }
    reader.SetAccessPath(o.Tape() ? o.drive.c_str() : o.volume.c_str());
    reader.SetMediaType(o.Tape() ? o.mediaType : kDiskMediaType);
    reader.SetReadBlockSize(o.blockKB);
    if (o.Tape()) {
        reader.SetStartFileMarker(o.startMark);
        reader.SetEndFileMarker(o.endMark);
    }
    if (reader.InitDiVeravi(o.dedup ? DIVERAVI_READER_SINGLE_INSTANCE : DIVERAVI_READER_REGULAR) != 0) {
        PrintSafely(stderr, "drreader: cannot make the reader\n");
        return 1;
    }
    if (!o.digest.empty()) {
        auto* dedup = dynamic_cast<DataMoverSingleInstancer*>(reader.GetDataMover());
        if (dedup == nullptr || dedup->DiVeraviSetStoreDigest(o.digest) != 0) {
            // The name given is at fault, not the media: nothing was read yet.
            PrintSafely(stderr,
                        "drreader: --digest %s is not a strong digest this build can check objects with; give one of "
                        "%s\n",
                        o.digest.c_str(), DigestNames().c_str());
            return 1;
        }
        if (o.digest == kSIStoreDigestNone) {
            PrintSafely(stderr, "drreader: --digest %s: objects read through links are not proven to be the ones "
                        "their links name\n", o.digest.c_str());
        }
    }
    for (const std::string& folder : o.otherVolumes) {
        auto* dedup = dynamic_cast<DataMoverSingleInstancer*>(reader.GetDataMover());
        if (dedup == nullptr || dedup->DiVeraviAddVolumeFolder(folder) != 0) {
            PrintSafely(stderr, "drreader: cannot take --other-volume %s (%s)\n", folder.c_str(),
                        MoverError(reader).c_str());
            return 1;
        }
    }
    if (reader.InitRestoreMedia(0) != 0) {
        if (o.Tape() && MoverError(reader).find("in use") != std::string::npos) {
            PrintSafely(stderr,
                         "drreader: the drive %s is in use by a job or another reader: nothing was read and the tape "
                         "was not moved; try again when it is done (%s)\n",
                         o.drive.c_str(), MoverError(reader).c_str());
            return 1;
        }
        PrintSafely(stderr, "drreader: cannot open %s%s%s (%s)\n", o.Where().c_str(), o.Tape() ? "" : " ",
                    o.volume.c_str(), MoverError(reader).c_str());
        return 1;
    }
    if (reader.StartCatalogOperation(0) != 0) {
        PrintSafely(stderr, "drreader: cannot scan %s%s%s (%s)\n", o.Where().c_str(), o.Tape() ? "" : " ",
                    o.volume.c_str(), MoverError(reader).c_str());
        return 1;
    }
    return 0;
}

// 0 when every file of the volume folder was read, 1 when some could not be (each
// reported), -1 when the walk could not finish.
// On tape the walk ends where the tape cannot be walked on: a step that fails (the
// reader could not reach or read the file) right after another that failed means the
// tape does not move past that place (no medium, a medium cut short or that is no tape,
// a drive that fails), and every later file mark would fail the same way. A walk that
// ends at its first step, having found nothing, met a blank tape.
int WalkVolume(DiVeraviHesk& reader, const Options& o, Walk& walk) {
    int failedInARow = 0, firstFailedMark = 0;
    for (int step = 0; step < kMaxSteps; ++step) {
        std::unique_ptr<DiVeraviMetaData> meta(new DiVeraviMetaData);
        bool done = false;
        const int rc = reader.GetChunkInformation(*meta, done);
        if (o.Tape() && done && step == 0 && rc == 0 && meta->MetaDataType == DR_METADATA_NONE) {
            PrintSafely(stderr, "drreader: the tape in %s is blank from file mark %d on: there is nothing to walk\n",
                        o.drive.c_str(), o.startMark);
            return -1;
        }
        // The walk goes on past a file it cannot take (a damaged record is waived, the
        // step then describes nothing); the mover's error names the file and the cause.
        if (rc != 0 || (!done && meta->MetaDataType == DR_METADATA_NONE)) {
            ++walk.failedSteps;
            if (o.Tape()) {
                PrintSafely(stderr, "drreader: the file at mark %d of %s could not be read (%s)\n",
                            reader.GetFileMarkerCounter() - 1, o.Where().c_str(), MoverError(reader).c_str());
            } else {
                PrintSafely(stderr, "drreader: a file of the volume folder could not be read (%s)\n",
                            MoverError(reader).c_str());
            }
        }
        // A --block-kb the tape was not written with fails every file alike: the walk
        // ends at the first, saying so, rather than passing each file as unreadable.
        if (o.Tape() && rc != 0 && reader.GetDataMover() != nullptr &&
            reader.GetDataMover()->getErrorCode() == kOtherBlockSizeError) {
            PrintSafely(stderr, "drreader: --block-kb %d does not match the tape in %s: nothing more is read (%s)\n",
                        o.blockKB, o.drive.c_str(), MoverError(reader).c_str());
            return -1;
        }
        if (rc != 0 && failedInARow++ == 0) firstFailedMark = reader.GetFileMarkerCounter() - 1;
        if (rc == 0) failedInARow = 0;
        if (o.Tape() && !done && failedInARow >= 2) {
            PrintSafely(stderr, "drreader: the walk of %s cannot go past file mark %d (%s)\n", o.Where().c_str(),
                        firstFailedMark, MoverError(reader).c_str());
            return -1;
        }
        if (done) return walk.failedSteps == 0 ? 0 : 1;
        switch (meta->MetaDataType) {
            case DR_METADATA_CHUNK_MAP_TRAILER:
                walk.trailers.push_back(std::move(meta));
                break;
            case DR_METADATA_CHUNK_HEADER_V1:
            case DR_METADATA_CHUNK_HEADER_OTHER:
                ++walk.chunkHeaders[meta->ChunkDetails.ChunkHeaderVersion];
                walk.headers.push_back(meta->ChunkDetails);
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
    PrintSafely(stderr, "drreader: %s holds more files than the walk takes\n", o.Where().c_str());
    return -1;
}

}  // namespace drreader
}  // namespace vh
