#pragma once
// The reader's command line: what it was asked to do, on which volume folder or tape,
// into which output; and the usage text.
#include <cstdio>
#include <string>
#include <vector>

namespace vh {
namespace drreader {

// Every line the reader prints goes through PrintSafely: the names it prints come from
// the command line, the volume folder and the media (a client name, a damaged record's
// bytes), and none of them may move the cursor, clear the screen or forge a line.

// No library line reaches standard error unless --log-level asks for them.
constexpr int kNoLogLines = -1000;
extern int g_logLevel;

// The first file after a tape's label.
const int kFirstTapeFileMark = 2;
const char kVirtualDrivePrefix[] = "vtape:";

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

std::string DigestNames();
void PrintUsage(FILE* to);
int Usage(const char* why);
bool AsksForHelp(int argc, char** argv);
bool ParseNumber(const char* text, long long low, long long high, long long& out);
// Takes the command line into `o`: 0, or the exit status of wrong usage (said on
// standard error with the usage).
int ParseOptions(int argc, char** argv, Options& o);
// The folders the walk reads from: the volume folder and the further ones of a
// deduplicated read, or a virtual drive's folder (where its medium's image lies).
std::vector<std::string> FoldersRead(const Options& o);

}  // namespace drreader
}  // namespace vh
