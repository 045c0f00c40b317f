/*
 * Holds the help texts as constants and hands them out by command name. CommandHelpText picks a
 * command's text and adds the common options; CommandSynopsis cuts the usage lines off the front
 * of that result, so it needs no copy of its own. UsageText has its own copy of each synopsis, so
 * a changed option has to be changed there and in the command's text. The cutting relies on
 * layout: a command's text starts with "usage: demo ", its further usage lines are indented by at
 * least two spaces, and the description starts at the left edge.
 */
#include "tools/demo/Help.h"

namespace vh {
namespace demo {
namespace {

// Appended with no separator by UsageText and CommandHelpText, so the text in front of it must end
// with a line break.
const char kCommonOptions[] =
    "common options:\n"
    "  --log-level N    how much goes to DIR/logs/demo.log, -1 to 10 (default 1)\n"
    "  --progress       a progress line on stderr about once a second (also when\n"
    "                   stderr is a terminal)\n"
    "  --help           this text\n"
    "Values go as \"--name value\" or \"--name=value\". Every folder may be relative to\n"
    "the folder the host starts in.\n";

// The usage part is four lines long; "Backs up", at the left edge, ends it for CommandSynopsis.
// Indenting that line would pull description into the message shown after a mistyped command line.
// The literals are joined as they stand, so each needs its own line break.
const char kBackupHelp[] =
    "usage: demo backup --site DIR --source DIR [--archive-files N] [--dedup]\n"
    "                   [--mount-paths N] [--mount-path-mb MB] [--chunk-mb MB]\n"
    "                   [--tape vtape:DIR | --tape iscsi://HOST:PORT/TARGET/LUN]...\n"
    "                   [--tape-mb MB]\n"
    "Backs up the folder --source to the site in --site as one job, and adds it to the\n"
    "site's catalog (DIR/demo-catalog) as the next backup number. The backup that finds\n"
    "no site in DIR makes one.\n"
    "  --site DIR           the site's folder\n"
    "  --source DIR         the folder to back up\n"
    "  --archive-files N    archive files the job's files are spread over, sent\n"
    "                       multiplexed on one data mover, 1 to 64 (default 3)\n"
    "  --dedup              to the site's deduplicated library (mount paths DIR/dmp1,\n"
    "                       ...; made on first use, laid out by the options below):\n"
    "                       files are cut into 1 MB objects, signed on all cores, and only\n"
    "                       objects the store lacks are written; the backup that makes\n"
    "                       the library prints the digest it signs with: keep that name\n"
    "                       for a disaster recovery without the site\n"
    "Layout options, taken when the backup makes the site (or its deduplicated library);\n"
    "a site laid out otherwise refuses them, saying what it has:\n"
    "  --mount-paths N      mount paths of the disk library, folders DIR/mp1, ...,\n"
    "                       1 to 64 (default 3)\n"
    "  --mount-path-mb MB   room of each mount path beyond the 50 MB the disk media keep\n"
    "                       free (default 256; 0: the file system's free space above the\n"
    "                       reserve)\n"
    "  --chunk-mb MB        chunk size, 1 to 4096 (default 8)\n"
    "  --tape DRIVE         a tape library instead of the disk library: one drive and one\n"
    "                       medium per --tape, in the order given, all of one kind:\n"
    "                       vtape:DIR, a virtual drive (folder DIR) with a fresh medium of\n"
    "                       --tape-mb MB; iscsi://HOST:PORT/TARGET/LUN, a tape LUN of an\n"
    "                       iSCSI target, of the size the target gives it. Every medium is\n"
    "                       labelled afresh: whatever a LUN held is overwritten\n"
    "  --tape-mb MB         size of each virtual drive's medium, at least 2 (default 64);\n"
    "                       refused with tape LUNs and without --tape\n"
    "--dedup with --tape, and mount-path options with --tape, are refused.\n"
    "exit status: 0 the backup is whole and in the catalog; 3 it completed without\n"
    "some of the source (files or folders it may not read or whose paths a file header\n"
    "cannot carry, or files that changed between its scan and its read of them or while\n"
    "it read them: each named on stderr; `list` marks it incomplete; links and special\n"
    "files are not backed up and leave it whole); 1 it failed;\n"
    "2 a wrong command line; 128 + the signal's number when stopped by SIGINT, SIGTERM\n"
    "or SIGHUP (it says what it sent and what it leaves: it is not in the catalog).\n";

// A single usage line, so the synopsis of restore is that line and the pointer to its help. The
// indented option lines further down do not count, because the cut stops at the first line that is
// not indented.
const char kRestoreHelp[] =
    "usage: demo restore --site DIR --target DIR [--backup N]\n"
    "Restores a whole backup of the site into a new or empty folder, after holding the\n"
    "catalog's lines of it against the site's records; nothing is written when they\n"
    "disagree.\n"
    "  --site DIR     the site's folder\n"
    "  --target DIR   the folder to restore into: absent or empty, and outside the site's\n"
    "                 mount paths and volume folders\n"
    "  --backup N     the backup number, as `list` shows it (default: the latest)\n"
    "Owners are not restored (every entry belongs to the user who restores, without\n"
    "set-user-id and set-group-id bits); permissions and modification times are.\n"
    "exit status: 0 the whole backup is in the target; 1 it failed (after it began to\n"
    "write it names the target as holding a partial tree); 2 a wrong command line;\n"
    "128 + the signal's number when stopped by SIGINT, SIGTERM or SIGHUP (the target\n"
    "then holds a partial tree).\n";

// The disagreements named here are ones RunList looks for: finished backups without a catalog
// line, catalog lines at odds with the site's records, and unknown chunks on the volumes. Finding
// them does not make RunList return false, so they are part of a listing that succeeded. A new
// kind of finding should be told here as well.
const char kListHelp[] =
    "usage: demo list --site DIR\n"
    "Shows the site's backups (from its catalog) with their archive files, chunk counts,\n"
    "bytes on media and volumes, and the volumes of its libraries (on a tape site each\n"
    "medium's files by file mark, numbered as drreader numbers them). It names backups\n"
    "the site records as finished that the catalog lacks, backups whose catalog lines\n"
    "disagree with the site's records, and chunks on the volumes that the records do\n"
    "not know. It changes none of the site's records.\n"
    "  --site DIR     the site's folder\n"
    "exit status: 0 listed; 1 it failed; 2 a wrong command line.\n";

// This text promises what is deleted and what is kept, so a change to the conditions under which
// prune frees a chunk has to be carried over here.
const char kPruneHelp[] =
    "usage: demo prune --site DIR\n"
    "On a disk site, removes the chunk files that failed or killed backups left in the\n"
    "site's volume folders (of chunks the site recorded and never committed, and of the\n"
    "committed chunks of backups that did not finish and no catalog line names) and, on\n"
    "the deduplicated library, the chunks of deduplicated backups that did not finish\n"
    "unless a kept backup links into them; it reports the bytes freed of each kind. It\n"
    "frees a chunk only when every account agrees it is garbage: the site's database,\n"
    "the catalog, the chunk map trailers on the volumes and every volume folder (a\n"
    "missing one is not an empty one); otherwise it keeps the chunk and says which\n"
    "account kept it. It leaves (and names) files of chunks the site has no record of\n"
    "and any chunk file or folder that does not hold the chunk its name says, and never\n"
    "touches a finished backup's chunk. On a tape site it removes nothing (a tape is appended to,\n"
    "never cut) and hands out again the tapes marked full for a reason that passes. It\n"
    "does not run while a backup of the site or another prune does.\n"
    "  --site DIR     the site's folder\n"
    "exit status: 0 pruned; 1 it failed or was refused; 2 a wrong command line.\n";

// The three large files are the three entries of `shares` in GenerateTree, and a megabyte is
// 1048576 bytes there. The tree depends on the size as well as the seed, since the large files are
// cut as shares of the total.
const char kGenerateHelp[] =
    "usage: demo generate --target DIR [--size MB] [--seed N]\n"
    "Makes a deterministic tree to back up: many small files in nested folders, three\n"
    "large files, an empty file and an empty folder.\n"
    "  --target DIR   the folder to make the tree in\n"
    "  --size MB      about how large the tree is (default 300)\n"
    "  --seed N       the same seed makes the same tree (default 1)\n"
    "exit status: 0 made; 1 it failed; 2 a wrong command line.\n";

}  // namespace

std::string UsageText() {
    // One side of the + has to be a std::string, as two character arrays cannot be added.
    return std::string(
               "usage:\n"
               "  demo backup   --site DIR --source DIR [--archive-files N] [--dedup]\n"
               "                [--mount-paths N] [--mount-path-mb MB] [--chunk-mb MB]\n"
               "                [--tape vtape:DIR | --tape iscsi://...]... [--tape-mb MB]\n"
               "  demo restore  --site DIR --target DIR [--backup N]\n"
               "  demo list     --site DIR\n"
               "  demo prune    --site DIR\n"
               "  demo generate --target DIR [--size MB] [--seed N]\n"
               "`demo COMMAND --help` tells what a command does, its options and its exit\n"
               "statuses. The log is DIR/logs/demo.log.\n") +
           kCommonOptions;
}

// Works on the finished help text rather than on the constants, so a command added to
// CommandHelpText gets its synopsis without a change here.
std::string CommandSynopsis(const std::string& command) {
    const std::string help = CommandHelpText(command);
    // The prefix is 12 characters long. UsageText has a line break right after "usage:", so the
    // fallback for an unknown command fails this test and is returned whole, with no second list
    // of commands to keep.
    if (help.compare(0, 12, "usage: demo ") != 0) return UsageText();
    // The "usage:" line and the lines that go on with it (indented).
    std::string out;
    for (size_t at = 0; at < help.size();) {
        size_t end = help.find('\n', at);
        // `end` goes one past the line break, so each line keeps its own. A last line without one
        // ends at the text's size; adding 1 to npos would wrap to 0 and send the loop back to the
        // start.
        end = end == std::string::npos ? help.size() : end + 1;
        const std::string line = help.substr(at, end - at);
        // The first line is taken unconditionally, as it starts with "usage:" and not with spaces.
        // For "backup" the loop copies four lines and stops at the fifth; an empty line would stop
        // it too.
        if (!out.empty() && line.compare(0, 2, "  ") != 0) break;
        out += line;
        at = end;
    }
    return out + "`demo " + command + " --help` tells what it does, its options and its exit statuses.\n";
}

std::string CommandHelpText(const std::string& command) {
    // Names are matched exactly, case included. A new command needs its own arm here, its own text
    // above and its lines in UsageText.
    const char* text = command == "backup"     ? kBackupHelp
                       : command == "restore"  ? kRestoreHelp
                       : command == "list"     ? kListHelp
                       : command == "prune"    ? kPruneHelp
                       : command == "generate" ? kGenerateHelp
                                               : nullptr;
    // The null test has to come first, since a std::string must not be built from a null pointer.
    // UsageText already ends with the common options, so they are added only to a command's own
    // text.
    return text == nullptr ? UsageText() : std::string(text) + kCommonOptions;
}

}  // namespace demo
}  // namespace vh
