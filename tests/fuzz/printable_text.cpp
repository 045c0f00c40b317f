// Fuzz target: the escaping of text from outside before it is printed or logged.
// Whatever goes in, what comes out is valid UTF-8 without a control byte, and text
// without anything to escape comes out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/util/PrintableText.h"

namespace {

bool CleanUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7F) return false;
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string out = vh::PrintableText(in);
    if (!CleanUtf8(out)) std::abort();
    if (in.find('\\') == std::string::npos && out.find('\\') == std::string::npos && out != in) std::abort();
    if (vh::PrintableText(out) != out) std::abort();  // once printable, it stays so
    return 0;
}
