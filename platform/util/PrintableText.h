#pragma once
// Text from outside (file names, client names, bytes read from media, the command line)
// made safe to print on a terminal or to write as one line of a log: control bytes
// (line breaks among them), DEL, C1 controls, the marks that reorder text on screen and
// bytes that are no valid UTF-8 come out as "\n", "\r", "\t", "\xHH" (one per byte) or
// "\uHHHH"; everything else, valid UTF-8 above all, is kept as it is. The hosts pass
// every line they print, and the log entry points every line they write, through it, so
// that no name or medium can clear a screen, move the cursor or forge a line.
#include <cstddef>
#include <cstdio>
#include <string>

namespace vh {

std::string PrintableText(const char* text, size_t size);
inline std::string PrintableText(const std::string& text) { return PrintableText(text.data(), text.size()); }
// A line for a stream: `text` with one line break at its end kept as it is and
// everything before it made printable.
std::string PrintableLine(const std::string& text);
// Prints a formatted message on `stream` as PrintableLine makes it (at most 8 KB).
void PrintSafely(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace vh
