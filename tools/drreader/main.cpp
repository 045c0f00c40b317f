// drreader: the disaster-recovery reader's command line. It walks a disk volume folder,
// or a tape in a drive file mark by file mark, with the stand-alone reader
// (DiVeraviHesk), without the backup database or the site's archive-manager records, and
//
//   drreader list    --volume DIR [--block-kb N] [--dedup [--other-volume DIR]...] [--log-level N]
//   drreader list    --drive PATH --media-type N [--start-mark N] [--end-mark N] [--block-kb N] [--log-level N]
//       lists the chunks, archive files and sizes that the chunk map trailers describe,
//       and the other records found (on tape with the file marks of each chunk and its
//       chunk map trailer, in the numbering --start-mark takes);
//   drreader extract --volume DIR --archive-file ID --out FILE [--block-kb N] [--dedup [--other-volume DIR]...]
//   drreader extract --drive PATH --media-type N --archive-file ID --out FILE [--start-mark N] [--end-mark N] ...
//       writes the archive file's tag stream to FILE: each tag's 96-byte header in
//       network byte order followed by its data, chunk after chunk, exactly as a restore
//       through a data mover hands it out.
//
// --block-kb is the volume's block size in KB (64 by default); --dedup reads the volume
// as a deduplicated one (its links come back as the data they point to, read from the
// containers in the volume folder; a link into another volume needs that volume's
// folder, V_<id>, named by --other-volume, and fails the read naming the volume when it
// is not; neither the site's records of chunks nor its database is asked). Every
// object read through a link is checked against the link's signature with the digest
// the store signs with: the site (VARNHOLD_SITE) keeps it in its record of the store;
// --digest NAME gives it where no site is at hand (it must agree with the site's record
// when there is one), and without either a deduplicated read fails saying so. With a
// site at hand, a volume folder (--volume, --other-volume) that lies in another site's
// folder is refused before anything is read, naming the folder and that site; without
// one, nothing but its media says whose a folder is. --drive names the tape drive's
// device path ("vtape:<folder>", a SCSI device) and --media-type the tape's media type
// (1 to 9000); a tape written under drive encryption is read with the volume's drive
// key as the media manager of the site the tool runs on (VARNHOLD_SITE) gives it (no
// chunk record is needed; without such a key its encrypted data stay unreadable and the
// read fails saying so); the walk starts at
// --start-mark (2 by default: the first file after the tape's label) and stops before
// --end-mark (no limit by default). The tape is taken as a job takes it: its drive's
// per-drive lock, held until the tool ends, keeps jobs of any site and other readers off
// it meanwhile. A drive that a job or another reader holds is not waited for: the tool
// says that the drive is in use and exits 1 without moving the tape.
//
// A tape is read only as the medium its label names: the label at file mark 1 is read
// first, and every chunk header and chunk map trailer the walk finds is held against it
// and against each other (the volume they were written on, the file mark they were
// written at, the medium id of the trailers, the archive file and sequence number of the
// chunk each trailer follows, each archive file's sequence numbers rising along the
// tape). A file that contradicts the label (a file of another medium behind a new label,
// another site's chunk, a chunk moved, repeated or swapped) is named; `list` then exits
// 1 and `extract` writes nothing. With a site (VARNHOLD_SITE), the label must be one the
// site wrote (its "tape_labels"), else the medium is refused before the walk, and the
// trailers must carry the medium id the site gave it (a volume of the site whose label
// it did not keep is read with a note saying so).
//
// The library's log lines go to standard error only when --log-level N is given, those
// of level N and below; by default standard error holds the reader's own messages alone.
//
// Exit status: 0 success; 1 failure (the reason on standard error); 2 wrong usage;
// --help prints the usage and exits 0. A file of the volume folder that cannot be read
// (a damaged chunk map trailer, say) is named on standard error and fails `list`, which
// still lists everything else. An archive file with a part missing from the volume
// folder (bytes that no chunk holds, or a chunk that holds less than its trailer says)
// is written as far as it goes and reported as a failure. A chunk that cannot be read
// to its end, a tag whose data fails its CRC among them, fails `extract` and leaves no
// FILE: the stream is written to a temporary file beside FILE that takes FILE's name
// only once it is complete. A FILE inside a folder the reader reads (the volume folder,
// an --other-volume folder, a virtual drive's folder), however its path gets there, is
// refused before anything is read: the rename would put the stream in place of the
// volume's own files. Only a regular FILE (or a new one) is replaced so: a FIFO or a
// character device is written to as a stream, never unlinked or renamed over, and gets
// what was read up to a failure, which the message then says; a folder, a socket or a
// block device is refused before anything is read. A FILE whose last component is a
// link is refused too, naming it (another user may have put it in a folder anyone can
// write), unless it names the reader's own standard output. A FILE that names a
// descriptor the caller opened (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N)
// is written to as that descriptor, as a stream, whatever it is: a file opened for
// appending keeps what it held. The closing summary goes to standard error when the
// stream goes to such a descriptor or to standard output.
//
// --volume names a volume folder: a folder above volume folders (a site's folder, a
// mount path) is refused by list and extract alike, naming the volume folders below it.
//
// Nothing is written into the working folder: the scan of the volume folder keeps its
// list of files in a private temporary folder that it removes, and the library's debug
// lines go to standard error like its log lines. An extract or a listing ended by
// SIGTERM, SIGINT or SIGHUP removes its temporary output and that folder first.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeraviHesk.h"
#include "DataMover2/DiVeraviRecords.h"
#include "DataMover2/SIObjectCheck.h"
#include "TLScsiTape/TLBaseTapeImpl.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "MediaFileSystem/nttape.h"
#include "platform/base/EvDebug.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/site/Site.h"
#include "platform/site/SiteTapeLibrary.h"
#include "platform/util/KoFile.h"
#include "platform/util/PrintableText.h"
#include "platform/scsi/IscsiTransport.h"
#include "platform/scsi/VirtualTapeDrive.h"
#include "platform/util/SiteFolder.h"

namespace {

// No library line reaches standard error unless --log-level asks for them.
constexpr int kNoLogLines = -1000;
int g_logLevel = kNoLogLines;

// Every line the reader prints goes through here: the names it prints come from the
// command line, the volume folder and the media (a client name, a damaged record's
// bytes), and none of them may move the cursor, clear the screen or forge a line.
using vh::PrintSafely;

const int kDiskMediaType = 10001;
// The first file after a tape's label.
const int kFirstTapeFileMark = 2;
const char kVirtualDrivePrefix[] = "vtape:";
// Bounds the walk: a volume folder with more files than this is not walked to its end.
const int kMaxSteps = 10000000;
// The size of a chunk that no record gives: more than any chunk holds, so that its read
// ends where its data does.
const long long kNoChunkSize = 1LL << 40;

struct Options {
    std::string command;
    std::string volume;
    std::string drive;
    int mediaType = 0;
    int startMark = kFirstTapeFileMark;
    int endMark = -1;
    std::string out;
    long long archiveFile = -1;
    int blockKB = 64;
    bool dedup = false;
    std::vector<std::string> otherVolumes;  // further volume folders the links may point into
    std::string digest;                     // the store's signature digest, when no site says it

    bool Tape() const { return !drive.empty(); }
    // What the walk reads, for messages.
    std::string Where() const { return Tape() ? "the tape in " + drive : "the volume folder"; }
};

const char kUsage[] =
    "usage: drreader list --volume DIR [--block-kb N] [--dedup [--other-volume DIR]... [--digest NAME]] [--log-level N]\n"
    "       drreader list --drive PATH --media-type N [--start-mark N] [--end-mark N] [--block-kb N] [--log-level N]\n"
    "       drreader extract --volume DIR --archive-file ID --out FILE [--block-kb N] [--dedup [--other-volume DIR]...\n"
    "                        [--digest NAME]] [--log-level N]\n"
    "       drreader extract --drive PATH --media-type N --archive-file ID --out FILE [--start-mark N]\n"
    "                        [--end-mark N] [--block-kb N] [--log-level N]\n"
    "       drreader --help\n";

// The names --digest takes: the strong digests this build checks objects with, and
// "none" for a store that signs with no digest of the data (its objects are then read
// without a check).
std::string DigestNames() {
    std::string names;
    for (const std::string& name : SIObjectDigestNames()) names += name + ", ";
    return names + kSIStoreDigestNone;
}

void PrintUsage(FILE* to) {
    std::fputs(kUsage, to);
    std::fprintf(to, "--digest NAME is one of %s\n", DigestNames().c_str());
}

int Usage(const char* why) {
    if (why != nullptr) PrintSafely(stderr, "drreader: %s\n", why);
    PrintUsage(stderr);
    return 2;
}

bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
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

// `path` with every link and "." or ".." resolved; for a path that does not exist yet,
// its folder resolved and its last name kept. Empty when its folder cannot be resolved.
std::string ResolvedPath(const std::string& path) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        const std::string out = real;
        std::free(real);
        return out;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string();
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string out = real;
    std::free(real);
    return (out == "/" ? "" : out) + "/" + name;
}

bool LiesInside(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              (folder == "/" || path[folder.size()] == '/'));
}

// The folders the walk reads from: the volume folder and the further ones of a
// deduplicated read, or a virtual drive's folder (where its medium's image lies).
std::vector<std::string> FoldersRead(const Options& o) {
    std::vector<std::string> folders;
    if (!o.volume.empty()) folders.push_back(o.volume);
    folders.insert(folders.end(), o.otherVolumes.begin(), o.otherVolumes.end());
    if (o.drive.compare(0, sizeof kVirtualDrivePrefix - 1, kVirtualDrivePrefix) == 0) {
        folders.push_back(o.drive.substr(sizeof kVirtualDrivePrefix - 1));
    }
    return folders;
}

// Why --out may not be written ("" when it may): it lies inside a folder the walk reads.
std::string OutputRefusal(const Options& o) {
    const std::string out = ResolvedPath(o.out);
    if (out.empty()) return std::string();  // its folder is missing: creating it fails with the reason
    for (const std::string& folder : FoldersRead(o)) {
        const std::string real = ResolvedPath(folder);
        if (!real.empty() && LiesInside(out, real)) {
            return "--out " + o.out + " lies inside " + folder +
                   ", which the reader reads: its files would be replaced; write the stream elsewhere";
        }
    }
    return std::string();
}

// Why --out may not be written ("" when it may) for where it lies, whatever the walk
// reads: inside a site's folder (one that holds a site database, or the current site's)
// or inside a virtual drive's folder (one that holds a drive's state), its files being
// a site's records, media slot files and drive images, which the stream would replace.
std::string DataFolderRefusal(const std::string& given) {
    const std::string out = ResolvedPath(given);
    if (out.empty()) return std::string();
    const std::string currentSite = vh::CurrentSiteFolder().empty() ? "" : ResolvedPath(vh::CurrentSiteFolder());
    struct stat st;
    for (std::string folder = out.substr(0, out.find_last_of('/')); !folder.empty();
         folder = folder.substr(0, folder.find_last_of('/'))) {
        std::string what;
        if (folder == currentSite || ::stat((folder + "/site.db").c_str(), &st) == 0)
            what = "the site folder ";
        else if (::stat((folder + "/" + vh::scsi::VirtualTapeDrive::kStateFile).c_str(), &st) == 0)
            what = "the virtual drive's folder ";
        if (!what.empty())
            return "--out " + given + " lies inside " + what + folder +
                   ": its files would be replaced; write the stream elsewhere";
    }
    return std::string();
}

// Why --out cannot take the stream ("" when it can): a folder, a socket or a block
// device is no place for it, and replacing one would destroy it.
std::string OutputKindRefusal(const std::string& out) {
    struct stat st;
    if (::stat(out.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        return std::string();
    }
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                                              : "no file";
    return "--out " + out + " is " + kind +
           ": give a file to write (a new one or a regular file, which is replaced), a FIFO or a character device "
           "(written to as a stream)";
}

// The descriptor --out names when it names one this process holds open (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N): the stream goes to that descriptor as the
// caller opened it (appending when it was opened so), never to a file made by name. -1
// when it names none.
int NamedDescriptor(const std::string& out) {
    int fd = -1;
    if (out == "/dev/stdout") {
        fd = STDOUT_FILENO;
    } else if (out == "/dev/stderr") {
        fd = STDERR_FILENO;
    } else {
        for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
            const size_t n = std::strlen(prefix);
            long long v = 0;
            if (out.compare(0, n, prefix) == 0 && ParseNumber(out.c_str() + n, 0, 0x7FFFFFFF, v)) fd = static_cast<int>(v);
        }
    }
    if (fd < 0 || ::fcntl(fd, F_GETFL) < 0) return -1;
    return fd;
}

// Why --out may not be taken because its last component is a link ("" when it is none,
// or names this process's standard output): the file a link names is not the caller's to
// choose. In a folder others may write (/tmp), another user could have put the link
// there, pointing at a file of the user who runs the reader; the rename of a finished
// stream would replace that file.
std::string OutputLinkRefusal(const std::string& out) {
    if (NamedDescriptor(out) >= 0) return std::string();
    struct stat st;
    if (::lstat(out.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
    struct stat target, standard;
    if (::stat(out.c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &standard) == 0 &&
        target.st_dev == standard.st_dev && target.st_ino == standard.st_ino) {
        return std::string();
    }
    std::string to(4096, '\0');
    const ssize_t n = ::readlink(out.c_str(), &to[0], to.size() - 1);
    to.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "--out " + out + " is a link (to " + to +
           "): the reader follows no link in the output's name; give the file itself";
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
        } else if (arg == "--other-volume") {
            o.otherVolumes.push_back(value);
        } else if (arg == "--digest") {
            o.digest = value;
        } else if (arg == "--drive") {
            o.drive = value;
        } else if (arg == "--media-type") {
            if (!ParseNumber(value, 1, 9000, n)) return Usage("--media-type takes a tape media type (1 to 9000)");
            o.mediaType = static_cast<int>(n);
        } else if (arg == "--start-mark") {
            if (!ParseNumber(value, 1, 0x7FFFFFFF, n)) return Usage("--start-mark takes a file mark");
            o.startMark = static_cast<int>(n);
        } else if (arg == "--end-mark") {
            if (!ParseNumber(value, 1, 0x7FFFFFFF, n)) return Usage("--end-mark takes a file mark");
            o.endMark = static_cast<int>(n);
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
    if (o.volume.empty() == o.drive.empty()) return Usage("either --volume or --drive is required");
    if (o.Tape() && o.mediaType == 0) return Usage("--drive needs --media-type");
    if (o.Tape() && o.dedup) return Usage("--dedup reads a volume folder");
    if (!o.otherVolumes.empty() && !o.dedup) return Usage("--other-volume goes with --dedup");
    if (!o.digest.empty() && !o.dedup) return Usage("--digest goes with --dedup");
    if (o.Tape() && o.endMark != -1 && o.endMark <= o.startMark) return Usage("--end-mark must lie after --start-mark");
    if (o.command == "extract" && (o.archiveFile < 0 || o.out.empty())) {
        return Usage("extract needs --archive-file and --out");
    }
    if (o.command == "extract") {
        std::string refusal = OutputLinkRefusal(o.out);
        if (refusal.empty() && NamedDescriptor(o.out) < 0) refusal = OutputKindRefusal(o.out);
        if (refusal.empty()) refusal = OutputRefusal(o);
        if (refusal.empty()) refusal = DataFolderRefusal(o.out);
        if (!refusal.empty()) return Usage(refusal.c_str());
    }
    return 0;
}

// Why a volume folder the walk would read is refused ("" when none is): with a site at
// hand (VARNHOLD_SITE naming a folder that holds a site's database), a folder that lies
// in another site's folder holds that site's chunks and containers. Sites made alike
// (in the same second, or before ids were drawn from a random base) name their volume,
// chunk and archive-file ids alike, so such a folder can pass for one of this site's
// and a link into it would read the other store's objects. Without a site nothing
// tells whose a folder is but what its media carry.
std::string ForeignFolderRefusal(const Options& o) {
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

// Whether `name` is one the media manager gives a volume folder: "V_" and a volume id.
bool IsVolumeFolderName(const std::string& name) {
    return name.size() > 2 && name.compare(0, 2, "V_") == 0 &&
           name.find_first_not_of("0123456789", 2) == std::string::npos;
}

// The volume folders below `folder`, at most `depth` levels down (not below a volume
// folder), in name order.
void VolumeFoldersBelow(const std::string& folder, int depth, std::vector<std::string>& out) {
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
std::string NoVolumeFolderRefusal(const Options& o) {
    if (o.Tape()) return std::string();
    std::string folder = o.volume;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const size_t slash = folder.find_last_of('/');
    if (IsVolumeFolderName(slash == std::string::npos ? folder : folder.substr(slash + 1))) return std::string();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, 6, "CHUNK_") == 0 || name.compare(0, 17, "CHUNKMAP_TRAILER_") == 0) return std::string();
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

// What the walk found.
struct Walk {
    std::vector<std::unique_ptr<DiVeraviMetaData>> trailers;  // chunk map trailers
    std::map<int, int> chunkHeaders;                           // by header version
    int archiveHeaders = 0;
    int archiveTrailers = 0;
    int failedSteps = 0;  // files that could not be read, each reported
    std::vector<_DiVeraviChunkInfo> headers;                   // chunk headers found
};

int OpenVolume(DiVeraviHesk& reader, const Options& o) {
    std::string foreign = ForeignFolderRefusal(o);
    if (foreign.empty()) foreign = NoVolumeFolderRefusal(o);
    if (!foreign.empty()) {
        PrintSafely(stderr, "drreader: nothing was read: %s\n", foreign.c_str());
        return 1;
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

// ---------------------------------------------------------------------------------
// Which medium the tape is, and whether its files are the ones its label stands for

const char kWrongMedium[] = "a wrong or moved medium is loaded";

// What the tape's first file holds.
struct TapeLabelRead {
    bool labelled = false;  // a label
    TapeLabelOnMedia label;
    std::string found;      // what stands there, for messages
    std::string mediaId;    // the medium's own id, as the site that labelled it keeps it ("" unknown)
};

std::string LabelText(int volId, long long createTime) {
    return "the label VolId " + std::to_string(volId) + " CreateTime " + std::to_string(createTime);
}

// Reads the label at the tape's first file mark; false when the first file cannot be
// read at all (the reason on standard error).
bool ReadTapeLabel(DiVeraviHesk& reader, TapeLabelRead& out) {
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
std::string SiteLabelRefusal(const Options& o, TapeLabelRead& read) {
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

// What an extract or a listing leaves while it runs, removed when a signal ends it
// (SIGTERM, SIGINT, SIGHUP): the temporary output beside --out, and the private
// temporary folder where the library's scan of the volume folder keeps its list of
// files. The signals are taken by a thread of their own (sigwait), so that the removal
// runs as ordinary code, and the process then ends as the signal would have ended it.
std::mutex& CleanupLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::string* g_tempOutput = new std::string;  // under CleanupLock
std::string* g_scratch = new std::string;     // under CleanupLock

void RemoveOnSignalLocked(const std::string& temp) { *g_tempOutput = temp; }
void RemoveOnSignal(const std::string& temp) {
    std::lock_guard<std::mutex> hold(CleanupLock());
    RemoveOnSignalLocked(temp);
}

void RemoveScratch() {
    std::error_code ec;
    if (!g_scratch->empty()) std::filesystem::remove_all(*g_scratch, ec);
}

// Blocks the signals in this thread and every thread made after it, and starts the
// thread that waits for them. Gives the library a private temporary folder of the
// reader's own (TMPDIR), so that whatever it makes there goes with it.
void CleanUpOnSignals() {
    std::string why;
    const std::string scratch = vh::util::MakePrivateFolder("drreader-", &why);
    if (!scratch.empty()) {
        *g_scratch = scratch;
        ::setenv("TMPDIR", scratch.c_str(), 1);
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) return;
        CleanupLock().lock();  // held to the end: no rename after this
        if (!g_tempOutput->empty()) ::unlink(g_tempOutput->c_str());
        RemoveScratch();
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
    }).detach();
}

// A point where the tests hold an extract, its output open and its scan made, to end it
// there by a signal or to change the world under it (its drive's target gone): with
// VH_DRREADER_TEST_HOLD naming a FIFO, the extract says so by a byte into the FIFO and
// then waits until a byte comes back through it (for ever when none does). Without it,
// nothing.
void HoldForTest() {
    const char* fifo = std::getenv("VH_DRREADER_TEST_HOLD");
    if (fifo == nullptr || *fifo == '\0') return;
    struct stat st;
    if (::lstat(fifo, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const int fd = ::open(fifo, O_WRONLY | O_CLOEXEC);  // waits for the test to read
    if (fd < 0) return;
    const char held = 'h';
    const bool said = ::write(fd, &held, 1) == 1;
    ::close(fd);
    if (!said) return;
    // Opening for reading waits for the test to open the FIFO for writing.
    const int back = ::open(fifo, O_RDONLY | O_CLOEXEC);
    char go = 0;
    if (back < 0) {
        for (;;) ::pause();
    }
    while (::read(back, &go, 1) < 0 && errno == EINTR) {
    }
    ::close(back);
}

// `path` with its folder resolved (links, "." and "..") and its last name kept as it is.
std::string WithFolderResolved(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr || name.empty() || name == "." || name == "..") {
        std::free(real);
        return path;
    }
    const std::string out = real;
    std::free(real);
    return (out == "/" ? "" : out) + "/" + name;
}

// True for the tag types a backup stream carries: those the pipeline's producers send
// and the mover's own fill. Any other type word (the deduplicated store's own framing
// among them, which a read resolves) is damage: a host restoring the stream refuses it,
// and the digest of an object, taken over its data, does not cover its tags' headers.
bool BackupSendsTagType(uint32_t type) {
    return type == PL_DATA || type == PL_FS_HDR || IsPLFsOptHdr(type) || type == PL_SDM_PADDING ||
           type == PL_COUNTED_DATA_9D || type == PL_SQL_DB_HDR || type == PL_FS_SIGNATURE || type == PL_FS_SIGNATURE_2;
}

// Says which deduplication stores gave objects that no check proved.
void ReportUncheckedStores(DiVeraviHesk& reader) {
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

// The extracted stream under a temporary name beside its target, which it takes only
// through Keep: a failed extract leaves no file that could pass for the archive file.
// A target that is a FIFO or a character device is written to as it is, as a stream:
// it is never unlinked or renamed over.
class OutputFile {
public:
    explicit OutputFile(const std::string& target) : m_target(target) {}
    ~OutputFile() {
        if (m_file != nullptr) std::fclose(m_file);
        if (!m_temp.empty()) {
            RemoveOnSignal(std::string());
            ::unlink(m_temp.c_str());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open() {
        // A descriptor the caller opened (or a link that names standard output) takes
        // the stream as it is, whatever it is: a file opened for appending keeps what
        // it held.
        int fd = NamedDescriptor(m_target);
        struct stat st;
        const bool exists = ::lstat(m_target.c_str(), &st) == 0;
        if (fd < 0 && exists && S_ISLNK(st.st_mode)) fd = STDOUT_FILENO;  // the only link let through
        if (fd >= 0) return OpenDescriptor(fd);
        if (exists && !S_ISREG(st.st_mode)) return OpenStream();
        // Its folder resolved, its own name kept: a link put in its place meanwhile is
        // replaced by the rename, never followed to the file it names.
        m_target = WithFolderResolved(m_target);
        std::string name = m_target + ".XXXXXX";
        fd = ::mkstemp(&name[0]);
        if (fd < 0) return Failed("cannot create a temporary file beside", m_target);
        m_temp = name;
        RemoveOnSignal(m_temp);
        return Adopt(fd, m_temp);
    }
    bool Write(const char* bytes, size_t n) {
        if (std::fwrite(bytes, 1, n, m_file) != n) return Failed("cannot write", m_stream ? m_target : m_temp);
        m_written += static_cast<long long>(n);
        return true;
    }
    // Completes the file and gives it the target's name; a stream is flushed.
    bool Keep() {
        const int closed = std::fclose(m_file);
        m_file = nullptr;
        if (closed != 0) return Failed("cannot write", m_stream ? m_target : m_temp);
        if (m_stream) return true;
        // Under the cleanup's lock: a signal now finds the stream either complete under
        // its name or still temporary, and removed.
        std::lock_guard<std::mutex> hold(CleanupLock());
        if (std::rename(m_temp.c_str(), m_target.c_str()) != 0) return Failed("cannot rename the output to", m_target);
        RemoveOnSignalLocked(std::string());
        m_temp.clear();
        return true;
    }
    // The target is written to as a stream (what went out of it stays out).
    bool stream() const { return m_stream; }
    long long written() const { return m_written; }
    // The stream goes to a descriptor the caller opened (standard output among them):
    // the closing summary keeps off it.
    bool ToCallersDescriptor() const {
        if (m_descriptor) return true;
        struct stat out, std;
        return m_file != nullptr && ::fstat(fileno(m_file), &out) == 0 && ::fstat(STDOUT_FILENO, &std) == 0 &&
               out.st_dev == std.st_dev && out.st_ino == std.st_ino;
    }

private:
    bool OpenDescriptor(int fd) {
        m_stream = true;
        m_descriptor = true;
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) return Failed("cannot write a stream to", m_target);
        return Adopt(own, m_target);
    }
    bool OpenStream() {
        m_stream = true;
        const int fd = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Failed("cannot open", m_target);
        struct stat st;
        if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
            ::close(fd);
            errno = EINVAL;
            return Failed("cannot write a stream to", m_target);
        }
        return Adopt(fd, m_target);
    }
    bool Adopt(int fd, const std::string& name) {
        m_file = ::fdopen(fd, "wb");
        if (m_file != nullptr) return true;
        const int error = errno;
        ::close(fd);
        errno = error;
        return Failed("cannot write", name);
    }
    static bool Failed(const char* what, const std::string& path) {
        PrintSafely(stderr, "drreader: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
        return false;
    }

    std::string m_target;
    std::string m_temp;
    FILE* m_file = nullptr;
    bool m_stream = false;
    bool m_descriptor = false;  // the stream goes to a descriptor the caller opened
    long long m_written = 0;
};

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
    const std::vector<std::string> pastEnd = TrailersPastEndMark(walk, o);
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

    OutputFile out(o.out);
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

}  // namespace

// The library logs through these (in place of its fallback log file).
extern "C" int TLlog(_TlLogDef* def, int level, const char* format, ...) {
    if (level > g_logLevel || format == nullptr) return 0;
    char text[4096];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) text[--len] = '\0';
    PrintSafely(stderr, "[%s] %s\n", def != nullptr ? def->szModule : "", text);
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
    if (AsksForHelp(argc, argv)) {
        PrintUsage(stdout);
        return 0;
    }
    // The base library's debug lines would go to a file in the working folder.
    vh::base::SetEvDebugHook([](int level, long long, const std::string& text) {
        if (level <= g_logLevel) PrintSafely(stderr, "[EvDebug] %s\n", text.c_str());
    });
    Options o;
    const int usage = ParseOptions(argc, argv, o);
    if (usage != 0) return usage;
    CleanUpOnSignals();
    // A reader does not queue behind a job: a drive in use is refused at once.
    if (o.Tape()) TLBaseTapeImpl::SetDriveLockWaitMs(0);
    int rc = 0;
    {
        DiVeraviHesk reader;
        rc = OpenVolume(reader, o);
        TapeLabelRead label;
        if (rc == 0 && o.Tape()) rc = TakeTapeLabel(reader, o, label);
        if (rc == 0) rc = o.command == "list" ? List(reader, o, label) : Extract(reader, o, label);
        reader.Destroy();
    }
    {
        std::lock_guard<std::mutex> hold(CleanupLock());
        RemoveScratch();
    }
    return rc;
}
