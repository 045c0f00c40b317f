/*
 * Turns the command line into an Options value and holds the usage text. ParseOptions takes the
 * command word, then walks the remaining words, storing each option's value as it comes, and
 * checks how the options fit together only after the last one, so their order does not matter.
 * Refusals of wrong usage go through Usage, whose return value is the exit status. The log level
 * is the one setting kept outside Options, in a global.
 */
#include "tools/drreader/Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DataMover2/SIObjectCheck.h"
#include "platform/util/PrintableText.h"
#include "tools/drreader/OutputSafety.h"

namespace vh {
namespace drreader {

// The starting value lies below the -1 to 100 that --log-level accepts, so no command line can ask
// for it by number.
int g_logLevel = kNoLogLines;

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
    // Each name brings its own separator and the fixed last name follows the loop, so the list is
    // well formed even when there are no digests.
    for (const std::string& name : SIObjectDigestNames()) names += name + ", ";
    return names + kSIStoreDigestNone;
}

void PrintUsage(FILE* to) {
    std::fputs(kUsage, to);
    std::fprintf(to, "--digest NAME is one of %s\n", DigestNames().c_str());
    std::fputs("--drive PATH is a virtual drive's folder as vtape:DIR (a folder holding the drive's drive.state or\n"
               "  medium.img; to read a tape site's slot medium SITE/tape_media/medium_N.img, copy it as medium.img\n"
               "  into a new folder and give vtape:FOLDER), a tape on an iSCSI target as iscsi://HOST:PORT/TARGET/LUN,\n"
               "  or a SCSI device; --media-type N is the tape's media type as its site records it (1 to 9000; the\n"
               "  demo host's tape sites use 1)\n"
               "extract writes the archive file's tag stream to --out FILE (each tag's 96-byte header, then its data,\n"
               "  as a restore through a data mover hands it out); --out - or /dev/stdout is standard output\n"
               "An archive file spanned over volumes or tapes is read one volume (or tape) per run: extract it from\n"
               "  each in turn, in the order of its chunks\n"
               "For disaster recovery leave VARNHOLD_SITE unset: with it set, the volumes are held against that\n"
               "  site's records, and media it does not know are refused\n"
               "Exit status: 0 success; 1 failure (the reason on standard error); 2 wrong command line (with this\n"
               "  usage); a run ended by a signal says so on standard error and ends as that signal ends it\n",
               to);
}

// Gives back 2 so that callers can print and leave in one return statement; a null `why` prints
// the usage with no reason above it.
int Usage(const char* why) {
    if (why != nullptr) PrintSafely(stderr, "drreader: %s\n", why);
    PrintUsage(stderr);
    return 2;
}

// Looks at every word after the program's name, so help is found even in a command line that
// ParseOptions would refuse.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

// Takes a decimal number only when it fills the whole text and lies in low..high, both included:
// "64" passes, "64k" stops at the k and fails. `out` is written only on success.
bool ParseNumber(const char* text, long long low, long long high, long long& out) {
    if (text == nullptr || *text == '\0') return false;
    // strtoll reports overflow through errno but never clears it, so a value left by an earlier
    // call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

std::vector<std::string> FoldersRead(const Options& o) {
    std::vector<std::string> folders;
    if (!o.volume.empty()) folders.push_back(o.volume);
    folders.insert(folders.end(), o.otherVolumes.begin(), o.otherVolumes.end());
    // sizeof counts the closing NUL, hence the - 1: six characters are compared, and "vtape:/a"
    // gives "/a". An empty or shorter drive compares unequal, and other kinds of drive add no
    // folder.
    if (o.drive.compare(0, sizeof kVirtualDrivePrefix - 1, kVirtualDrivePrefix) == 0) {
        folders.push_back(o.drive.substr(sizeof kVirtualDrivePrefix - 1));
    }
    return folders;
}

int ParseOptions(int argc, char** argv, Options& o) {
    // Must come before argv[1] is read as the command.
    if (argc < 2) return Usage(nullptr);
    o.command = argv[1];
    if (o.command != "list" && o.command != "extract") {
        return Usage(("unknown command '" + o.command + "' (the commands are list and extract)").c_str());
    }
    // The options that take a value; any other (but --dedup) is unknown, also as the last
    // word, where it has no value to miss.
    static const char* const kValued[] = {"--volume",     "--other-volume", "--digest", "--drive",
                                          "--media-type", "--start-mark",   "--end-mark", "--out",
                                          "--archive-file", "--block-kb",   "--log-level"};
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        long long n = 0;
        if (arg == "--dedup") {
            o.dedup = true;
            continue;
        }
        bool valued = false;
        for (const char* name : kValued) valued = valued || arg == name;
        if (!valued) return Usage(("unknown option " + arg).c_str());
        if (value == nullptr) return Usage(("missing value after " + arg).c_str());
        // The next word is consumed as the value whatever it looks like, even one starting with
        // dashes.
        ++i;
        if (arg == "--volume") {
            o.volume = value;
        } else if (arg == "--other-volume") {
            // This option adds up when repeated; for the other valued ones the last value wins.
            o.otherVolumes.push_back(value);
        } else if (arg == "--digest") {
            o.digest = value;
        } else if (arg == "--drive") {
            o.drive = value;
        } else if (arg == "--media-type") {
            // Starting at 1 keeps 0 free to mean that no media type was given, which the check
            // after the loop relies on.
            if (!ParseNumber(value, 1, 9000, n)) return Usage("--media-type takes a tape media type (1 to 9000)");
            o.mediaType = static_cast<int>(n);
        } else if (arg == "--start-mark") {
            // The upper bound is the largest 32-bit int, so the cast below loses nothing.
            if (!ParseNumber(value, 1, 0x7FFFFFFF, n)) return Usage("--start-mark takes a file mark");
            o.startMark = static_cast<int>(n);
        } else if (arg == "--end-mark") {
            if (!ParseNumber(value, 1, 0x7FFFFFFF, n)) return Usage("--end-mark takes a file mark");
            o.endMark = static_cast<int>(n);
        } else if (arg == "--out") {
            // "-" is standard output, as /dev/stdout is: never a file of that name.
            o.out = std::strcmp(value, "-") == 0 ? "/dev/stdout" : value;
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
            // Reached only by a name listed in kValued that has no branch above.
            return Usage(("unknown option " + arg).c_str());
        }
    }
    // Equal means both given or neither, so exactly one source passes.
    if (o.volume.empty() == o.drive.empty()) return Usage("either --volume or --drive is required");
    if (o.Tape() && o.mediaType == 0) return Usage("--drive needs --media-type");
    if (o.Tape() && o.dedup) return Usage("--dedup reads a volume folder");
    if (!o.otherVolumes.empty() && !o.dedup) return Usage("--other-volume goes with --dedup");
    if (!o.digest.empty() && !o.dedup) return Usage("--digest goes with --dedup");
    // An end mark of -1 means none was given. Without --start-mark the start is 2, so --end-mark 2
    // is refused and 3 is accepted.
    if (o.Tape() && o.endMark != -1 && o.endMark <= o.startMark) return Usage("--end-mark must lie after --start-mark");
    if (o.command == "extract" && (o.archiveFile < 0 || o.out.empty())) {
        return Usage("extract needs --archive-file and --out");
    }
    // Comes last because the check needs the final output name and the folders to be read, which
    // the output may not lie in. For an output given by path, OutputFile::Open checks the place
    // again when it opens it.
    if (o.command == "extract") {
        // A place the stream may not go is no wrong command line: its reason alone, and
        // the status of a failure.
        const std::string refusal = OutputRefusalAtStart(o);
        if (!refusal.empty()) {
            PrintSafely(stderr, "drreader: %s\n", refusal.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace drreader
}  // namespace vh
