#pragma once
// The settings store behind TLPlatformInfo: plain text files of a site.
//
//   <site>/registry/<section>   one setting per line: "<name> <value>"
//
//   - The first blank (space or tab) ends the name; the value is the rest of the line,
//     as it stands (a line without a blank is a name with an empty value). Lines that
//     are empty or begin with '#' are ignored; a trailing '\r' is dropped.
//   - Names are matched without regard to case; writers keep one line per name, and
//     should a file hold several, the last one counts. A name is 1 to 255 characters
//     without blanks or control characters; a value holds no line break.
//   - Sections: the unnamed base section (null or "") is the file "_base"; a section
//     name beginning with "~" ("~Varnhold") is the same file as without it; every other
//     character that is not a letter, digit, '_', '-' or '.' becomes '_', and a leading
//     '.' becomes '_', so a section never names a file outside the folder.
//   - Numbers are written in decimal; on reading "0x" hexadecimal and a leading '-'
//     (two's complement) are accepted too. A value that is not a whole number is no
//     number (getNumber answers "absent" with EINVAL as the last error).
//   - Writers take a lock on "<site>/registry/.lock-<file>" (an open-file-description
//     lock, which also excludes other threads), write a temporary file beside it, flush
//     it and rename it over the section file; readers take no lock and always see a whole
//     file.
// Errors are errno values: ENOENT (no site, no such value), EINVAL (bad name or value),
// ERANGE (value longer than the caller's buffer), others from the file system.
#include <cstdint>
#include <string>

namespace vh {
namespace base {
namespace settings {

std::string SectionFile(const char* section);
bool ValidName(const char* name);
bool ParseNumber(const std::string& text, uint64_t* out);

// Looks `name` up in the text of one section file: 0 with `value` set, ENOENT when
// absent, EINVAL for a bad name.
int Lookup(const std::string& fileText, const char* name, std::string* value);
// 0 with `value` set, or an errno (ENOENT: absent).
int Read(const std::string& site, const char* section, const char* name, std::string* value);
// Sets (value != null) or deletes (value == null) one setting; 0 or an errno
// (deleting an absent value gives ENOENT).
int Write(const std::string& site, const char* section, const char* name, const std::string* value);

}  // namespace settings
}  // namespace base
}  // namespace vh
