#include "platform/util/PrintableText.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace vh {
namespace {

void AppendByte(std::string& out, unsigned char b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += hex;
}

// Code points that are printable as such, but not kept: C1 controls (which terminals
// take as commands like the escape byte) and the bidirectional marks and overrides,
// which reorder what follows on screen.
bool Hidden(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The length of the valid UTF-8 sequence of two or more bytes at `p` (0 when there is
// none: a stray byte, an overlong form, a surrogate, a code point past U+10FFFF, a cut
// sequence); `cp` its code point.
size_t Utf8Sequence(const unsigned char* p, size_t left, uint32_t& cp) {
    const unsigned char b = p[0];
    size_t n = 0;
    uint32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string PrintableText(const char* text, size_t size) {
    std::string out;
    if (text == nullptr) return out;
    out.reserve(size);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < size;) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b == '\n' || b == '\r' || b == '\t') {
            out += b == '\n' ? "\\n" : b == '\r' ? "\\r" : "\\t";
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t n = b >= 0x80 ? Utf8Sequence(p + i, size - i, cp) : 0;
        if (n == 0) {
            AppendByte(out, b);
            ++i;
        } else if (Hidden(cp)) {
            char u[12];
            std::snprintf(u, sizeof u, "\\u%04X", static_cast<unsigned>(cp));
            out += u;
            i += n;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
    return out;
}

std::string PrintableLine(const std::string& text) {
    if (!text.empty() && text.back() == '\n') return PrintableText(text.data(), text.size() - 1) + "\n";
    return PrintableText(text);
}

void PrintSafely(FILE* stream, const char* format, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::fputs(PrintableLine(text).c_str(), stream);
}

}  // namespace vh
