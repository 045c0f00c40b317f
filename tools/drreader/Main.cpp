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
// is not; with a site at hand (VARNHOLD_SITE) whose records hold the volume's store, each
// chunk's metadata file is held against the site's record of the chunk before it is
// read, and a chunk that is not the one recorded is refused. With a site at hand, a
// chunk the site has no record of is named and not read, whatever archive file it claims
// to be part of; where the site records the chunks of the archive file extracted, only
// the chunk it records in each place of it is read there, and any other chunk claiming
// that place is named and not read; the site is never changed by a read. Media the site
// does not know are read on purpose without VARNHOLD_SITE, unchecked against the site).
// Every
// object read through a link is checked against the link's signature with the digest
// the store signs with: the site (VARNHOLD_SITE) keeps it in its record of the store;
// --digest NAME gives it where no site is at hand (it must agree with the site's record
// when there is one), and without either a deduplicated read fails saying so. With a
// site at hand, a volume folder (--volume, --other-volume) that lies in another site's
// folder is refused before anything is read, naming the folder and that site; without
// one, nothing but its media says whose a folder is. --drive names the tape drive's
// device path ("vtape:<folder>", a SCSI device) and --media-type the tape's media type
// as its site records it (1 to 9000; the demo host's tape sites use 1). A virtual
// drive's folder holds the drive's state (drive.state) or its medium (medium.img): any
// other folder (a tape site's tape_media, where its slots' media lie as medium_N.img) is
// refused before anything is read, and nothing is written there; a slot's medium is
// read by copying it as medium.img into a new folder and giving that folder. A tape written under drive encryption is read with the volume's drive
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
// folder (bytes that no chunk holds, or a chunk that holds less than its trailer says),
// or one whose bytes two chunks claim (the first found is read, the other named), is
// written as far as it goes and reported as a failure. A chunk that cannot be read
// to its end, a tag whose data fails its CRC among them, fails `extract` and leaves no
// FILE: the stream is written to a temporary file beside FILE that takes FILE's name
// only once it is complete. Where the stream goes is decided at the open, through the
// handles then written: FILE's folder is opened once, held against the rules below,
// and the temporary file and the rename go through that handle; FILE's own name is
// opened without following a link. The rename puts the stream in place only while the
// name is still what the open found (absent, or the same regular file): anything put
// there meanwhile is left as it is and the extract fails saying so. A FILE inside a
// folder the reader reads (the volume folder, an --other-volume folder, a virtual
// drive's folder), a site's folder (one holding a site database that the caller or root
// owns, or the current site's), a virtual drive's folder or a volume folder (by its
// name V_<id> or its chunk files) is refused before anything is read, by device and
// inode, whatever path reaches it (a link, "..", a bind mount): the rename would put the
// stream in place of their files. Only a regular FILE (or a new one) is replaced so: a
// FIFO or a character device of the caller's own is written to as a stream, never
// unlinked or renamed over, and gets what was read up to a failure, which the message
// then says; one of another user (made in a folder anyone may write) is refused, as
// are a folder, a socket and a block device. A FILE whose last component is a link is
// refused too, naming it (another user may have put it in a folder anyone can write),
// also when it appears after the start, unless it resolves to the reader's own standard
// output. A FILE that names a descriptor the caller opened (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N) is written to as that descriptor, as a stream, whatever it
// is: a file opened for appending keeps what it held. The closing summary goes to
// standard error when the stream goes to such a descriptor or to standard output.
//
// --volume names a volume folder: a folder above volume folders (a site's folder, a
// mount path) is refused by list and extract alike, naming the volume folders below it.
//
// Nothing is written into the working folder: the scan of the volume folder keeps its
// list of files in a private temporary folder that it removes, and the library's debug
// lines go to standard error like its log lines. An extract or a listing ended by
// SIGTERM, SIGINT or SIGHUP, at any moment, removes its temporary output and that
// folder first.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "DataMover2/DiVeraviHesk.h"
#include "TLScsiTape/TLBaseTapeImpl.h"
#include "include/TLlog.h"
#include "platform/base/EvDebug.h"
#include "platform/site/Site.h"
#include "platform/util/PrintableText.h"
#include "tools/drreader/Extract.h"
#include "tools/drreader/List.h"
#include "tools/drreader/Options.h"
#include "tools/drreader/SignalCleanup.h"
#include "tools/drreader/TapeLabels.h"
#include "tools/drreader/VolumeWalk.h"

using namespace vh::drreader;
using vh::PrintSafely;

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
    // The reader reads a site and never writes it: no record, no log beside site.db.
    vh::site::Site::SetProcessAccess(vh::site::SiteDbAccess::kReadOnly);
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
