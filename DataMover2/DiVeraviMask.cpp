/*
 * Copies the text word by word and, after a word ending in the key suffix, puts a fixed mask in
 * place of the rest of that line, so the output shows neither the value nor its length.
 */
#include "DataMover2/DiVeraviMask.h"

#include <cstring>

namespace {

const char kMasked[] = "********";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

bool NamesKey(const std::string& word) {
    static const char kSuffix[] = "Key";
    const size_t n = sizeof(kSuffix) - 1;
    return word.size() >= n && word.compare(word.size() - n, n, kSuffix) == 0;
}

char Shown(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (IsLineEnd(c) || c == '\t') return c;
    return (u >= 0x20 && u < 0x7F) ? c : '.';
}

}  // namespace

std::string DiVeraviMaskKeyMaterial(const char* text, size_t size) {
    std::string out;
    if (text == nullptr) return out;
    // Bounded by size, so a record field that fills its buffer without a NUL can be passed as it
    // is.
    const size_t len = strnlen(text, size);
    out.reserve(len);
    size_t i = 0;
    while (i < len) {
        // One word, then what follows it.
        if (IsBlank(text[i]) || IsLineEnd(text[i])) {
            out += text[i++];
            continue;
        }
        const size_t wordStart = i;
        while (i < len && !IsBlank(text[i]) && !IsLineEnd(text[i])) ++i;
        const std::string word(text + wordStart, i - wordStart);
        for (char c : word) out += Shown(c);
        if (!NamesKey(word)) continue;
        // The blanks after the name, then its value up to the end of the line.
        while (i < len && IsBlank(text[i])) out += text[i++];
        const size_t valueStart = i;
        while (i < len && !IsLineEnd(text[i])) ++i;
        // "HwEncKey ab cd" becomes "HwEncKey ********": blanks inside the value do not end it.
        if (i > valueStart) out += kMasked;
    }
    return out;
}
