// Text helpers of the chunk records: bounded formatted input for the chunk header, the
// decimal conversions of name-value values and the cleaning of texts written into them.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "DataMover2/ChunkInfoInternal.h"

namespace chunkinfo_detail {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads an unsigned decimal as strtoull does (leading white space, optional sign,
// saturation on overflow, a minus sign negates). False when no digit follows.
bool ScanUnsigned(const char* text, size_t size, size_t& pos, uint64_t& out) {
    while (pos < size && text[pos] != '\0' && IsSpace(text[pos])) ++pos;
    bool negative = false;
    size_t p = pos;
    if (p < size && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    if (p >= size || text[p] < '0' || text[p] > '9') return false;
    uint64_t value = 0;
    bool overflow = false;
    for (; p < size && text[p] >= '0' && text[p] <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(text[p] - '0');
        if (value > (UINT64_MAX - digit) / 10) overflow = true;
        else value = value * 10 + digit;
    }
    if (overflow) value = UINT64_MAX;
    else if (negative) value = 0 - value;
    out = value;
    pos = p;
    return true;
}

}  // namespace

int ScanText(const char* text, size_t size, const char* pattern, uint64_t* values, int maxValues) {
    size_t pos = 0;
    int count = 0;
    for (const char* f = pattern; *f != '\0';) {
        if (IsSpace(*f)) {
            while (IsSpace(*f)) ++f;
            while (pos < size && text[pos] != '\0' && IsSpace(text[pos])) ++pos;
            continue;
        }
        if (*f == '%') {
            if (std::strncmp(f, "%llu", 4) == 0) f += 4;
            else if (std::strncmp(f, "%lu", 3) == 0) f += 3;
            else return count;  // the patterns here use no other conversion
            if (count >= maxValues) return count;
            if (!ScanUnsigned(text, size, pos, values[count])) return count;
            ++count;
            continue;
        }
        if (pos >= size || text[pos] != *f) return count;
        ++pos;
        ++f;
    }
    return count;
}

int32_t ValueToInt32(const char* value) {
    // atoi without its undefined overflow: the value is read as a 64-bit number and cut.
    return static_cast<int32_t>(std::strtoll(value, nullptr, 10));
}

long ValueToLong(const char* value) { return std::strtol(value, nullptr, 10); }

bool ValueToInt64(const char* value, int64_t& out) {
    char* end = nullptr;
    const long long v = std::strtoll(value, &end, 10);
    if (end == value) return false;
    out = v;
    return true;
}

bool ValueToUInt32(const char* value, uint32_t& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(value, &end, 10);
    if (end == value) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::string TrailerText(const std::string& text) {
    std::string clean(text);
    for (char& c : clean) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    return clean;
}

}  // namespace chunkinfo_detail
