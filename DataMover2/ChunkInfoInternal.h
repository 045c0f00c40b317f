#pragma once
// Helpers shared by the ChunkInfo sources; not part of the chunk record's interface.
#include <cstddef>
#include <cstdint>
#include <string>

class TlEvent;

namespace chunkinfo_detail {

// Whether this host is a cloud laptop client (the platform's answer is 1).
bool HostIsCloudLaptopClient();

// The chunk-close event: made without throwing (null when it cannot be made), pulsed
// (set and reset at once) when a chunk closes, destroyed with the record.
TlEvent* MakeCloseEvent();
void PulseCloseEvent(TlEvent* event);
void DestroyCloseEvent(TlEvent*& event);

// A text as it goes into a name-value record: control characters (a newline would
// start a new pair) are replaced by '_'.
std::string TrailerText(const std::string& text);

// Formatted input in the manner of sscanf over at most `size` bytes of `text` (stopping
// at a NUL byte too): a white-space character of the pattern matches any run of white
// space, also none; other characters must match exactly; "%lu" and "%llu" read an
// unsigned decimal (leading white space and a sign allowed, saturating on overflow).
// Returns the number of values read before the first mismatch.
int ScanText(const char* text, size_t size, const char* pattern, uint64_t* values, int maxValues);

// Decimal conversions of name-value values (the value ends at its NUL byte).
int32_t ValueToInt32(const char* value);                  // like atoi; 0 when no digits
bool ValueToInt64(const char* value, int64_t& out);       // false when no number scans
bool ValueToUInt32(const char* value, uint32_t& out);     // false when no number scans
long ValueToLong(const char* value);                      // like atol

}  // namespace chunkinfo_detail

namespace chunkinfo_detail {
// Reports a failed assertion through the base library's assertion reporter.
void ReportFailedAssertion(const char* expression, const char* file, const char* function, int line);
}  // namespace chunkinfo_detail
