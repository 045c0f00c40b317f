/*
 * Turns the command line into an Options in three stages: the command is picked, each further
 * argument is parsed and range-checked, and then the options are checked against one another. The
 * stages fill a local copy that reaches the caller only when all of them pass, so a refused
 * command line leaves `out` as it was and puts the reason in `why`. The order matters: the command
 * decides which option names are accepted, and the last checks need the complete set of names and
 * tape drives.
 */
#include "tools/demo/Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace vh {
namespace demo {
namespace {

// Accepts text only if strtoll consumes it to the end: "12" passes, while "12x" stops at 'x' and
// is refused. `out` is written on success only.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
    if (text.empty()) return false;
    // strtoll reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Options each command takes (those common to all are checked apart).
const std::set<std::string>& AllowedFor(const std::string& command) {
    // The sets are static because the caller keeps a reference to one. "log-level" and the flags
    // without a value are missing here since ParseOptions handles them itself.
    static const std::set<std::string> backup = {"site",     "source", "archive-files", "mount-paths",
                                                 "mount-path-mb", "chunk-mb", "tape", "tape-mb"};
    static const std::set<std::string> restore = {"site", "target", "backup"};
    static const std::set<std::string> list = {"site"};
    static const std::set<std::string> prune = {"site"};
    static const std::set<std::string> generate = {"target", "size", "seed"};
    static const std::set<std::string> none;
    if (command == "backup") return backup;
    if (command == "restore") return restore;
    if (command == "list") return list;
    if (command == "prune") return prune;
    if (command == "generate") return generate;
    return none;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options& out, std::string& why) {
    Options o;
    int i = 1;
    // Help in first place needs no command, so it is answered before argv[1] is taken for one.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        o.help = true;
        out = o;
        return true;
    }
    if (argc < 2) {
        why = "no command given";
        return false;
    }
    o.command = argv[i++];
    if (o.command != "backup" && o.command != "restore" && o.command != "list" && o.command != "prune" &&
        o.command != "generate") {
        why = "unknown command '" + o.command + "'";
        return false;
    }
    const std::set<std::string>& allowed = AllowedFor(o.command);
    std::set<std::string> seen;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        // Parsing goes on after a help request, so a bad option elsewhere on the line is still
        // refused.
        if (arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            why = "unexpected argument '" + arg + "'";
            return false;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
        // Only the first '=' splits: "--site=/a=b" gives the name "site" and the value "/a=b".
        const size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
            // Kept apart from the value itself, so that "--site=" counts as an empty value and
            // does not swallow the next argument.
            hasValue = true;
        }
        if (name == "help") {
            o.help = true;
            continue;
        }
        if (name == "progress") {
            if (hasValue) {
                why = "--progress takes no value";
                return false;
            }
            o.progress = true;
            continue;
        }
        // With any other command --dedup falls through to the check of allowed names below and is
        // refused there.
        if (name == "dedup" && o.command == "backup") {
            if (hasValue) {
                why = "--dedup takes no value";
                return false;
            }
            o.dedup = true;
            continue;
        }
        if (name != "log-level" && allowed.count(name) == 0) {
            why = "'" + o.command + "' takes no option --" + name;
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                why = "--" + name + " needs a value";
                return false;
            }
            // Advancing `i` consumes the value, so the loop does not read it as an option; this
            // lets "--log-level -1" through despite the dash.
            value = argv[++i];
        }
        // A drive per --tape: the one option that may come more than once.
        if (name != "tape" && !seen.insert(name).second) {
            why = "--" + name + " given twice";
            return false;
        }
        // Records that the option was given, even when its value equals the default in the layout.
        if (name == "mount-paths" || name == "mount-path-mb" || name == "chunk-mb" || name == "tape" ||
            name == "tape-mb") {
            o.layout.given.insert(name);
        }
        int64_t n = 0;
        // Leaves the parsed value in `n`, or a complete message in `why`, so each branch below
        // only states its range: "--chunk-mb 0" is refused as not being from 1 to 4096.
        const auto number = [&](int64_t lo, int64_t hi) {
            if (ParseInt(value, lo, hi, n)) return true;
            why = "--" + name + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                  ", not '" + value + "'";
            return false;
        };
        if (name == "site" || name == "source" || name == "target") {
            if (value.empty()) {
                why = "--" + name + " needs a folder";
                return false;
            }
            (name == "site" ? o.site : name == "source" ? o.source : o.target) = value;
        } else if (name == "log-level") {
            if (!number(-1, 10)) return false;
            o.logLevel = static_cast<int>(n);
        } else if (name == "archive-files") {
            if (!number(1, 64)) return false;
            o.archiveFiles = static_cast<int>(n);
        } else if (name == "mount-paths") {
            if (!number(1, 64)) return false;
            o.layout.mountPaths = static_cast<int>(n);
        } else if (name == "mount-path-mb") {
            // The limit of 2^30 MB is 2^50 bytes, which still fits in 64 bits.
            if (!number(0, 1LL << 30)) return false;
            o.layout.mountPathRoomMB = n;
        } else if (name == "tape") {
            if (value.empty()) {
                why = std::string("--tape needs a drive (") + kTapeDriveForms + ")";
                return false;
            }
            o.layout.tapeDrives.push_back(value);
        } else if (name == "tape-mb") {
            if (!number(2, 1LL << 30)) return false;
            o.layout.tapeMB = n;
        } else if (name == "chunk-mb") {
            if (!number(1, 4096)) return false;
            o.layout.chunkSizeMB = static_cast<int>(n);
        } else if (name == "backup") {
            // Starts at 1 because 0 in backupNumber means the latest backup; the upper limit is
            // the largest 32-bit int, so the cast loses nothing.
            if (!number(1, 0x7fffffff)) return false;
            o.backupNumber = static_cast<int>(n);
        } else if (name == "size") {
            if (!number(0, 1LL << 20)) return false;
            o.sizeMB = n;
        } else if (name == "seed") {
            // Negative seeds are refused, so the cast to unsigned keeps the number as typed.
            if (!number(0, INT64_MAX)) return false;
            o.seed = static_cast<uint64_t>(n);
        }
    }
    // A help request skips these checks: "backup --help" passes without --site or --source.
    if (!o.help) {
        if (o.command != "generate" && o.site.empty()) {
            why = "'" + o.command + "' needs --site DIR";
            return false;
        }
        if (o.command == "backup" && o.source.empty()) {
            why = "'backup' needs --source DIR";
            return false;
        }
        if ((o.command == "restore" || o.command == "generate") && o.target.empty()) {
            why = "'" + o.command + "' needs --target DIR";
            return false;
        }
        bool iscsi = false;
        // Runs for every command, also with an empty drive list, and sets `iscsi` for the
        // --tape-mb check further down.
        if (!CheckTapeDrives(o.layout.tapeDrives, iscsi, why)) return false;
        // Options that could not be honoured are refused rather than left unused.
        const bool tape = !o.layout.tapeDrives.empty();
        if (o.dedup && tape) {
            why = "--dedup backs up to the site's deduplicated library, which lies on disk: it takes no --tape";
            return false;
        }
        // `seen` can answer for --tape-mb but not for --tape, which is never entered there because
        // it may repeat; `tape` comes from the drive list instead.
        if (seen.count("tape-mb") != 0 && !tape) {
            why = "--tape-mb sizes the media of the virtual drives given with --tape";
            return false;
        }
        if (tape && (seen.count("mount-paths") != 0 || seen.count("mount-path-mb") != 0)) {
            // If both mount-path options were given, the message names --mount-paths only.
            why = std::string("--") + (seen.count("mount-paths") != 0 ? "mount-paths" : "mount-path-mb") +
                  " lays out a disk library; a site on --tape has none";
            return false;
        }
        // Refused rather than ignored: a size that is silently not used would leave the
        // user believing the media were cut to it.
        if (iscsi && seen.count("tape-mb") != 0) {
            why = "--tape-mb sizes virtual media only; a tape LUN has the size its target gives it (leave --tape-mb "
                  "out with iscsi:// drives)";
            return false;
        }
    }
    out = o;
    return true;
}

}  // namespace demo
}  // namespace vh
