// The media object's reader of a chunk map trailer's header values and its name-value
// splitter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "MediaFileSystem/varnholdFS.h"
#include "tests/MediaFileSystem/MediaFsTestMedia.h"
#include "tests/support/LogCapture.h"

namespace vh {
namespace test {
namespace {

// Feeds small trailer texts to a media object and checks which values come out and which texts are
// refused. One method fills a ChunkMapTrailerInfo from the header lines; the other splits off one
// name and value at a cursor and moves the cursor on, so repeated calls walk through the text.
// Each text sits in a writable heap buffer of its exact size, which must stay alive while the
// returned pointers are in use.
class TrailerReader : public ::testing::Test {
protected:
    // The text in a heap buffer of exactly its length and zero byte, so that the
    // address sanitizer catches any read beyond it.
    std::unique_ptr<char[]> Text(const std::string& s) {
        std::unique_ptr<char[]> p(new char[s.size() + 1]);
        // The extra byte takes the terminating zero along, the only mark of where the text ends.
        std::memcpy(p.get(), s.c_str(), s.size() + 1);
        return p;
    }
    // A null context is enough, as these methods work on the given text and need no Init.
    TestMedia media{nullptr};
};

TEST_F(TrailerReader, TakesTheHeaderValues) {
    auto text = Text(
        "CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 4096\nFileMarkNumber 3\nChunkId 123456789012\nCopyId 9\n"
        "VolumeId 7\nMeridelVersion 11.0.0\nuniqueMediaIdString V_7_abc\nNumberOfArchFiles 1\n");
    ChunkMapTrailerInfo info;
    // Old content shows that the field is really overwritten.
    std::strcpy(info.MeridelVersion, "stale");
    ASSERT_EQ(0, media.GetMediaInfoFromChunkMapTrailer(text.get(), info));
    EXPECT_EQ(5, info.Version);
    EXPECT_EQ(4096, info.TrailerSize);
    EXPECT_EQ(3, info.FileMarkNumber);
    // Too large for 32 bits, so a narrower conversion on the way would show here.
    EXPECT_EQ(123456789012LL, info.ChunkId);
    EXPECT_EQ(7, info.VolumeId);
    EXPECT_EQ(0, info.CopyId);  // only the listed values are taken
    EXPECT_STREQ("11.0.0", info.MeridelVersion);
    EXPECT_STREQ("V_7_abc", info.uniqueMediaIdString);
}

TEST_F(TrailerReader, RefusedTexts) {
    struct Case {
        std::string text;
        const char* log;
    };
    // The first line must carry the expected identifier and end in a newline. The fourth text is
    // well formed line by line but ends before any MeridelVersion or uniqueMediaIdString. A name
    // of 64 characters, a value of 4096 and a last line without its newline are refused too.
    const Case cases[] = {
        {"", "**ERROR** Failed to parse Chunk Map."},
        {"CHUNK_MAP_TRAILER_VERSION 5", "**ERROR** Failed to parse Chunk Map."},
        {"VERSION 5\nTrailerSize 1\n", "Identifier did not match."},
        {"CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 4096\nVolumeId 7\n", "**ERROR** Could not Parse Chunk Map trailer"},
        {"CHUNK_MAP_TRAILER_VERSION 5\n" + std::string(64, 'N') + " 1\n", "**ERROR** Could not Parse Chunk Map trailer"},
        {"CHUNK_MAP_TRAILER_VERSION 5\nChunkId " + std::string(4096, '1') + "\n",
         "**ERROR** Could not Parse Chunk Map trailer"},
        {"CHUNK_MAP_TRAILER_VERSION 5\nChunkId 12", "**ERROR** Could not Parse Chunk Map trailer"},
    };
    for (const Case& c : cases) {
        // Keeps a message from an earlier case from satisfying this one, as several share the same
        // text.
        ClearCapturedLog();
        auto text = Text(c.text);
        ChunkMapTrailerInfo info;
        EXPECT_EQ(-1, media.GetMediaInfoFromChunkMapTrailer(text.get(), info)) << c.text.substr(0, 60);
        EXPECT_TRUE(LogContains(c.log)) << c.text.substr(0, 60);
    }
    ChunkMapTrailerInfo info;
    EXPECT_EQ(-1, media.GetMediaInfoFromChunkMapTrailer(nullptr, info));
}

TEST_F(TrailerReader, LongestNameAndValueAreAccepted) {
    // These are the limits: 63 and 4095 characters pass, while one more of either is refused
    // above.
    const std::string name(63, 'n');
    const std::string value(4095, 'v');
    auto text = Text(name + " " + value + "\nnext 1\n");
    char* cursor = text.get();
    char* n = nullptr;
    char* v = nullptr;
    ASSERT_EQ(0, media.GetNextNameValue(cursor, n, v));
    EXPECT_EQ(name, n);
    EXPECT_EQ(value, v);
    ASSERT_EQ(0, media.GetNextNameValue(cursor, n, v));
    EXPECT_STREQ("next", n);
    EXPECT_STREQ("1", v);
    EXPECT_EQ(-1, media.GetNextNameValue(cursor, n, v));
    // The 9 is the blank and newline of the first line plus the 7 characters of the second. The
    // cursor thus rests on the terminating zero, and the failed third call did not move it
    // further.
    EXPECT_EQ(text.get() + name.size() + value.size() + 9, cursor);
}

TEST_F(TrailerReader, OverLongTextFieldsAreCutAndTerminated) {
    // Both values are within the 4095 limit of a line but too long for their fields, so they are
    // cut and not refused.
    auto text = Text("CHUNK_MAP_TRAILER_VERSION 5\nMeridelVersion " + std::string(300, 'm') +
                     "\nuniqueMediaIdString " + std::string(500, 'u') + "\n");
    ChunkMapTrailerInfo info;
    ASSERT_EQ(0, media.GetMediaInfoFromChunkMapTrailer(text.get(), info));
    // One byte less than the field, which leaves room for the terminating zero.
    EXPECT_EQ(std::string(sizeof info.MeridelVersion - 1, 'm'), info.MeridelVersion);
    EXPECT_EQ(std::string(sizeof info.uniqueMediaIdString - 1, 'u'), info.uniqueMediaIdString);
}

TEST_F(TrailerReader, SplitterStopsAtTheEndOfTheText) {
    // A name without its blank and a value without its newline, each running to the
    // text's end: refused without reading past it.
    for (const std::string& s : {std::string(10, 'a'), std::string("name ") + std::string(10, 'b'), std::string()}) {
        auto text = Text(s);
        char* cursor = text.get();
        char* n = nullptr;
        char* v = nullptr;
        EXPECT_EQ(-1, media.GetNextNameValue(cursor, n, v)) << s;
    }
    // A null cursor is refused like an empty text.
    char* none = nullptr;
    char* n = nullptr;
    char* v = nullptr;
    EXPECT_EQ(-1, media.GetNextNameValue(none, n, v));
}

}  // namespace
}  // namespace test
}  // namespace vh
