// Text from outside made printable: control bytes, C1 controls, the marks that reorder
// text on screen and invalid UTF-8 come out escaped; printable ASCII and valid UTF-8
// stay as they are.
#include <gtest/gtest.h>

#include <string>

#include "platform/util/PrintableText.h"

namespace {

TEST(PrintableText, EscapesWhatATerminalWouldObeyAndKeepsTheRest) {
    const struct Case {
        const char* what;
        // Kept as std::string because an input may hold a NUL, which needs an explicit length.
        // Some literals are split in two since a hex escape takes in all hex digits after it, such
        // as the 2 after \x9B.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ASCII", "mp1/TL_MAGNETIC/V_3 (error 767)", "mp1/TL_MAGNETIC/V_3 (error 767)"},
        {"a screen clear and a forged line", "evil\x1b[2J\nforged line", "evil\\x1B[2J\\nforged line"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
        {"valid UTF-8 of two, three and four bytes", "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x93\xBC",
         "K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x93\xBC"},
        {"a C1 control (CSI) in UTF-8", "a\xC2\x9B" "2Jb", "a\\u009B2Jb"},
        {"a right-to-left override", "txt\xE2\x80\xAEgpj.exe", "txt\\u202Egpj.exe"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a lone lead byte at the end", "a\xE2\x82", "a\\xE2\\x82"},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"an encoded surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a raw CSI byte (Latin-1)", "a\x9b" "2J", "a\\x9B2J"},
        {"a tag header's bad magic", std::string("TAG\x01\xff\x1b]0;x\x07", 11), "TAG\\x01\\xFF\\x1B]0;x\\x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.out, vh::PrintableText(c.in));
    }
}

// Only a newline at the very end survives: of two newlines the first is escaped and the second
// kept. None is added where the text has none.
TEST(PrintableText, ALineKeepsItsOwnLineBreakOnly) {
    EXPECT_EQ("demo: a\\nb\n", vh::PrintableLine("demo: a\nb\n"));
    EXPECT_EQ("no break", vh::PrintableLine("no break"));
    EXPECT_EQ("\n", vh::PrintableLine("\n"));
    EXPECT_EQ("\\n\n", vh::PrintableLine("\n\n"));
}

}  // namespace
