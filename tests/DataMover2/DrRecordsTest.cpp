// Records of older media for the disaster-recovery reader: which record a block is taken
// for, the parsers of the archive-file header and trailer and of the chunk trailer on
// texts as written, with other white space, with fields missing, too long, out of range
// or beyond the judged 1023 characters, and the import of a found chunk as the chunk to
// read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/ChunkInfo.h"
#include "DataMover2/DiVeraviRecords.h"
#include "platform/base/Tlc.h"
#include "tests/DataMover2/DrOlderRecords.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SiteFixture.h"

using vh::test::LogContains;
using vh::test::OlderArchiveFile;
using vh::test::OlderChunkTrailer;

namespace {

// Version 1 ends its values with AppId: it has no job, client, file name or program version pairs.
// Tests below cut and edit this text by exact substrings and lengths, such as "AppId 17" with its
// separator or the first 60 characters, so a change of spacing or value here has to be carried
// into them.
const char kHeaderV1[] =
    "ARCHIVE_FILE_HEADER_VERSION 1 \n HeaderSize 1024 \n FileId 31 \n FileSeqNo 2 \n StreamId 3 \n ArchiveFileGroup "
    "SP_Copy1 \n AgroupId 5 \n CopyId 6 \n AppId 17 \n ARCHIVE_FILE_HEADER_END 1 \n";
// Version 2 goes on after AppId with the job values and three names. JobId 9876543210 is above
// 4294967295, so it survives only in a 64-bit field. ArchiveFileName and MeridelVersion hold
// blanks inside their values, which a parser reading word by word would split.
const char kHeaderV2[] =
    "ARCHIVE_FILE_HEADER_VERSION 2 \n HeaderSize 1024 \n FileId 31 \n FileSeqNo 2 \n StreamId 3 \n ArchiveFileGroup "
    "SP_Copy1 \n AgroupId 5 \n CopyId 6 \n AppId 17 \n JobId 9876543210\n AppType 29 \n BackupLevel 1 \n "
    "BackupTime 1700000000 \n FileType 4 \n SubAppType 8 \n ClientName drclient \n ArchiveFileName JOB 42 DATA \n "
    "MeridelVersion 11.0 SP 4 \n ARCHIVE_FILE_HEADER_END 2 \n";
// The version 1 trailer calls its size HeaderSize, as the header does, and closes by repeating the
// ARCHIVE_FILE_TRAILER_VERSION pair instead of an END keyword. Its two file sizes are followed by
// a bare newline without blanks.
const char kTrailerV1[] =
    "ARCHIVE_FILE_TRAILER_VERSION 1 \n HeaderSize 1024 \n FileId 31 \n FileSeqNo 2 \n StreamId 3 \n "
    "ArchiveFileGroup SP_Copy1 \n AgroupId 5 \n CopyId 6 \n AppId 17 \n PhysicalFileSize 123456\nLogicalFileSize "
    "100000\nARCHIVE_FILE_TRAILER_VERSION 1 \n";
// Here the size is called TrailerSize and the record closes with ARCHIVE_FILE_TRAILER_END. The two
// size names are not interchangeable between the versions; TrailerRefusals swaps them both ways
// and expects -1.
const char kTrailerV2[] =
    "ARCHIVE_FILE_TRAILER_VERSION 2 \n TrailerSize 1024 \n FileId 31 \n FileSeqNo 2 \n StreamId 3 \n "
    "ArchiveFileGroup SP_Copy1 \n AgroupId 5 \n CopyId 6 \n AppId 17 \n JobId 9876543210\n AppType 29 \n "
    "BackupLevel 1 \n BackupTime 1700000000 \n FileType 4 \n SubAppType 8 \n ClientName drclient \n "
    "ArchiveFileName JOB 42 DATA \n MeridelVersion 11.0 SP 4 \n PhysicalFileSize 123456\nLogicalFileSize "
    "100000\nARCHIVE_FILE_TRAILER_END 2 \n";
// The logical size stands before the physical one in the text, while ParseChunkTrailer hands back
// the physical size first. The different values 5000 and 6000 make a mix-up visible.
const char kChunkTrailer[] =
    "CHUNK_TRAILER_VERSION 1 \n TrailerSize 1024 \n FileId 31 \n FileSeqNo 2 \n ChunkSeqNo 3 \n ChunkVol 9 \n "
    "ChunkVolFM 4 \n ChunkLogicalSize 5000 \n ChunkPhysicalSize 6000 \n CHUNK_TRAILER_END 1 \n";

// `text` with the first `from` replaced by `to` (which must be there).
std::string Edit(const std::string& text, const std::string& from, const std::string& to) {
    // Only the first match is changed. For "VERSION 1" in the version 1 trailer that would be the
    // opening line and not the closing one, so pick a `from` whose first occurrence is the one
    // meant.
    const size_t at = text.find(from);
    // A missing `from` marks the test as failed but does not end it, since this is EXPECT in a
    // function returning a value. Without the check an edit that no longer matches would quietly
    // test the unedited record.
    EXPECT_NE(std::string::npos, at) << from;
    if (at == std::string::npos) return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// Every white-space run of the separators " \n " and "\n" replaced by `sep`.
std::string Respace(const std::string& text, const std::string& sep) {
    // For example, with a tab as `sep`, "FileId 31", blank, newline, blank, "FileSeqNo 2" becomes
    // "FileId 31", tab, "FileSeqNo 2": the blank between a name and its value stays, the run with
    // the newline goes.
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ' || text[i] == '\n') {
            size_t j = i;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\n')) ++j;
            // Keep the blanks inside a multi-word text: only runs holding a newline are
            // separators.
            const std::string run = text.substr(i, j - i);
            // The whole run is replaced once, however long it is, so blanks on either side of a
            // newline do not survive next to `sep`.
            out += run.find('\n') != std::string::npos ? sep : run;
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The bytes of `text` in a heap block of exactly its length: no NUL byte follows, so a
// parser that reads past its input is caught by the address sanitizer.
std::vector<char> Exact(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Each test starts with an empty `meta`, and each accepted parse adds one entry to its list. Tests
// that count entries or expect an empty list after a refusal depend on this; loops that mix
// accepted and refused texts clear the list themselves.
struct RecordsTest : ::testing::Test {
    ChunkInfo chunk;
    DiVeraviMetaData meta;

    // Goes through the sized form of the parser, on a copy without a closing NUL. The plain form,
    // which takes a pointer alone, is called directly where a test needs it.
    int Header(const std::string& text) {
        const std::vector<char> b = Exact(text);
        return chunk.ParseArchiveFileHeader(b.data(), b.size(), meta);
    }
    int Trailer(const std::string& text) {
        const std::vector<char> b = Exact(text);
        return chunk.ParseArchiveFileTrailer(b.data(), b.size(), meta);
    }
    // The list must not be empty, as back() on an empty container is undefined. Tests therefore
    // ASSERT a successful parse before they look here, and call it again after a further parse
    // because the newest entry is then another one.
    const DiVeraviArchiveInfo& Last() const { return meta.ArchiveInfoList.back(); }
};

// ---- recognisers ----

TEST(DrRecognisers, EachRecordIsTakenForItsOwnKindOnly) {
    // Records this system writes, built by its own writers.
    ChunkInfo writer;
    // The writer needs a known archive file, id 31, before the headers and the map trailer for it
    // are asked for.
    CDMArchFileInfo r;
    r.ArchFileId = 31;
    r.PhysicalSizeInChunk = 100;
    writer.addArchFileInfoToMap(r);
    writer.CreateNewChunkInfo();
    unsigned long headerSize = 1024;
    // The length 1024 is given because a record may hold NUL bytes, at which a string built from
    // the pointer alone would stop. The bytes are copied at once, before the writer is called
    // again.
    const std::string v3(writer.GetChunkHeader(31, 1, false, 0, &headerSize), 1024);
    // Same writer and archive file, but with the third argument true and 96 as the fourth: this
    // call yields the version 2 form, the one above version 3.
    const std::string v2(writer.GetChunkHeader(31, 1, true, 96, &headerSize), 1024);
    writer.incrementSize(31, 100, 50, 50, false, false);
    char* trailer = nullptr;
    int trailerSize = 0;
    // ASSERT and not EXPECT: on failure `trailer` may still be null, and the next statement would
    // build a string from it.
    ASSERT_TRUE(writer.prepareChunkMapTrailer(4096, trailer, trailerSize));
    const std::string mapTrailer(trailer, static_cast<size_t>(trailerSize));
    // The buffer came from the writer and goes back to it. `mapTrailer` already holds its own
    // copy, so the cases below do not depend on the buffer any more.
    writer.freeChunkMapTrailer(trailer);

    // One value per case means that at most one recogniser may answer yes. None demands four
    // refusals, which the chunk trailer gets too: although it has a parser, none of the four
    // recognisers takes it.
    enum Kind { None, AfHeader, AfTrailer, ChunkHeader, MapTrailer };
    // The tag bytes are built with an explicit length of 6 because the first byte is NUL, and a
    // plain conversion would give an empty string. The case with a leading blank shows that the
    // keyword must stand at the very start, the lower-case one that letter case counts.
    const struct {
        const char* what;
        std::string bytes;
        Kind kind;
    } cases[] = {
        {"chunk header v3", v3, ChunkHeader},
        {"chunk header v2", v2, ChunkHeader},
        {"chunk header v1", vh::test::ChunkHeaderV1Text({}), ChunkHeader},
        {"chunk map trailer", mapTrailer, MapTrailer},
        {"archive-file header v1", kHeaderV1, AfHeader},
        {"archive-file header v2", kHeaderV2, AfHeader},
        {"archive-file trailer v1", kTrailerV1, AfTrailer},
        {"archive-file trailer v2", kTrailerV2, AfTrailer},
        {"chunk trailer", kChunkTrailer, None},
        {"tag header bytes", std::string("\x00\x00\x00\x60\xAB\xCD", 6) + std::string(90, '\x01'), None},
        {"keyword later in the block", " CHUNK_HEADER_VERSION 3", None},
        {"lower case", "chunk_header_version 3", None},
        {"empty", "", None},
    };
    for (const auto& c : cases) {
        // Texts shorter than 1024 bytes go through RecordBlock, as records are met on media in
        // blocks. The two headers copied above are exactly 1024 bytes long and are used unpadded.
        const std::vector<char> block = c.bytes.size() < 1024 ? vh::test::RecordBlock(c.bytes) : Exact(c.bytes);
        const char* b = block.data();
        const unsigned n = static_cast<unsigned>(block.size());
        // Every recogniser is asked about every case, not just the one expected to match. That
        // catches keywords sharing a beginning, such as ARCHIVE_FILE_HEADER_VERSION and
        // ARCHIVE_FILE_TRAILER_VERSION, being taken for one another.
        EXPECT_EQ(c.kind == AfHeader, ChunkInfo::IsArchiveHeader(b, n)) << c.what;
        EXPECT_EQ(c.kind == AfTrailer, ChunkInfo::IsArchiveTrailer(b, n)) << c.what;
        EXPECT_EQ(c.kind == ChunkHeader, ChunkInfo::IsChunkHeader(b, n)) << c.what;
        EXPECT_EQ(c.kind == MapTrailer, ChunkInfo::IsChunkMapTrailer(b, n)) << c.what;
    }
}

TEST(DrRecognisers, ShortOrMissingBufferIsNeverRecognised) {
    // A table of function pointers, so that one loop holds the four recognisers to the same rules
    // on length and null.
    const struct {
        const char* keyword;
        bool (*recognise)(const char*, unsigned int);
    } cases[] = {
        {"ARCHIVE_FILE_HEADER_VERSION", ChunkInfo::IsArchiveHeader},
        {"ARCHIVE_FILE_TRAILER_VERSION", ChunkInfo::IsArchiveTrailer},
        {"CHUNK_HEADER_VERSION", ChunkInfo::IsChunkHeader},
        {"CHUNK_MAP_TRAILER_VERSION", ChunkInfo::IsChunkMapTrailer},
    };
    for (const auto& c : cases) {
        // Exactly the keyword, in a block of its own length: found with the whole length,
        // not with one byte less (the byte beyond is never looked at).
        const std::vector<char> exact = Exact(c.keyword);
        // For ARCHIVE_FILE_HEADER_VERSION n is 27: a size of 27 is enough, 26 is not, and neither
        // the blank nor the number after the keyword is needed for recognition.
        const unsigned n = static_cast<unsigned>(exact.size());
        EXPECT_TRUE(c.recognise(exact.data(), n)) << c.keyword;
        EXPECT_FALSE(c.recognise(exact.data(), n - 1)) << c.keyword;
        EXPECT_FALSE(c.recognise(exact.data(), 0)) << c.keyword;
        // The size claims 1024 bytes although the pointer is null, so the pointer itself has to be
        // checked; a size check alone would let it through.
        EXPECT_FALSE(c.recognise(nullptr, 1024)) << c.keyword;
    }
}

// ---- archive-file header ----

TEST_F(RecordsTest, HeaderVersion2TakesEveryValueAndNamesWithBlanks) {
    ASSERT_EQ(0, Header(kHeaderV2));
    ASSERT_EQ(1u, meta.ArchiveInfoList.size());
    const DiVeraviArchiveInfo& e = Last();
    EXPECT_EQ(1024, e.HeaderSize);
    // A header fills HeaderSize and HeaderVersion and leaves the trailer counterparts at 0. A
    // trailer does the reverse, so an entry tells by these fields which record it came from.
    EXPECT_EQ(0, e.TrailerSize);
    EXPECT_EQ(31, e.ArchFileId);
    EXPECT_EQ(2, e.FileSeqNo);
    EXPECT_EQ(3, e.StreamId);
    EXPECT_STREQ("SP_Copy1", e.ArchiveFileGroup);
    EXPECT_EQ(5, e.ArchGroupId);
    EXPECT_EQ(6, e.CopyId);
    EXPECT_EQ(17, e.AppId);
    EXPECT_EQ(9876543210LL, e.JobId);
    // The text has no pair of its own for CreateJobId; it receives the value of JobId.
    EXPECT_EQ(9876543210LL, e.CreateJobId);
    EXPECT_EQ(29, e.AppType);
    EXPECT_EQ(1, e.BackupLevel);
    EXPECT_EQ(1700000000, e.BackupTime);
    EXPECT_EQ(4, e.FileType);
    EXPECT_EQ(8, e.SubAppType);
    EXPECT_STREQ("drclient", e.ClientName);
    EXPECT_STREQ("JOB 42 DATA", e.ArchiveFileName);
    EXPECT_STREQ("11.0 SP 4", e.MeridelVersion);
    EXPECT_EQ(2, e.HeaderVersion);
    EXPECT_EQ(0, e.TrailerVersion);
    // Only the trailer parser marks an entry as closed. After a header alone the end of the
    // archive file has not been seen.
    EXPECT_FALSE(e.IsArchFileClosed);
    // Sizes and offsets within the chunk are not part of this record, so they stay 0, as does the
    // key text below.
    EXPECT_EQ(0, e.PhysicalSizeInChunk);
    EXPECT_EQ(0, e.PhysicalOffsetForChunk);
    EXPECT_EQ('\0', e.DataEncKey[0]);
}

TEST_F(RecordsTest, HeaderVersion1GetsPlaceholdersAndZeroJobValues) {
    ASSERT_EQ(0, Header(kHeaderV1));
    const DiVeraviArchiveInfo& e = Last();
    EXPECT_EQ(1, e.HeaderVersion);
    EXPECT_EQ(31, e.ArchFileId);
    EXPECT_EQ(17, e.AppId);
    EXPECT_STREQ("SP_Copy1", e.ArchiveFileGroup);
    // The three names missing from version 1 get these fixed texts and not empty strings. An empty
    // free text is a legal version 2 value, so the two situations stay distinguishable.
    EXPECT_STREQ("<unknown client>", e.ClientName);
    EXPECT_STREQ("<unknown archive file name>", e.ArchiveFileName);
    EXPECT_STREQ("<unknown meridel version string>", e.MeridelVersion);
    EXPECT_EQ(0, e.JobId);
    EXPECT_EQ(0, e.CreateJobId);
    EXPECT_EQ(0, e.AppType);
    EXPECT_EQ(0, e.BackupLevel);
    EXPECT_EQ(0, e.BackupTime);
    EXPECT_EQ(0, e.FileType);
    EXPECT_EQ(0, e.SubAppType);
}

TEST_F(RecordsTest, AnyWhiteSpaceSeparatesThePairs) {
    // The single blank is the hardest case: "JOB 42 DATA" is then followed by MeridelVersion with
    // the same blank that divides its own words, so the value has to end at the next keyword and
    // not at a kind of white space.
    const char* separators[] = {" ", "\n", "\t", "\r\n", "  \n\n  ", ""};
    for (const char* sep : separators) {
        SCOPED_TRACE(std::string("separator [") + sep + "]");
        for (const char* text : {kHeaderV1, kHeaderV2}) {
            // An empty separator would glue a value to the next name, as in "31FileSeqNo", so it
            // is replaced by one blank.
            const std::string respaced = Respace(text, *sep != '\0' ? sep : " ");
            ASSERT_EQ(0, Header(respaced)) << respaced;
            EXPECT_EQ(31, Last().ArchFileId);
        }
        // The loop above ends with version 2, so the last entry is the one that carries real names
        // and not placeholders.
        EXPECT_STREQ("JOB 42 DATA", Last().ArchiveFileName);
        EXPECT_STREQ("11.0 SP 4", Last().MeridelVersion);
        for (const char* text : {kTrailerV1, kTrailerV2}) {
            ASSERT_EQ(0, Trailer(Respace(text, *sep != '\0' ? sep : " ")));
            EXPECT_EQ(31, Last().ArchFileId);
        }
        EXPECT_STREQ("JOB 42 DATA", Last().ArchiveFileName);
        long long physical = 0, logical = 0;
        const std::string ct = Respace(kChunkTrailer, *sep != '\0' ? sep : " ");
        ASSERT_EQ(0, chunk.ParseChunkTrailer(ct.c_str(), physical, logical));
        EXPECT_EQ(6000, physical);
        EXPECT_EQ(5000, logical);
    }
}

TEST_F(RecordsTest, FreeTextsKeepInnerBlanksAndMayBeEmpty) {
    // White space around a text is a separator, not part of it.
    const struct {
        const char* name;
        const char* version;
        const char* expectName;
        const char* expectVersion;
    } cases[] = {
        {"one", "11", "one", "11"},
        {"three words here", "Release 11 SP 4 HF 2", "three words here", "Release 11 SP 4 HF 2"},
        {"", "", "", ""},
        {"  padded  ", "\tv11\t", "padded", "v11"},
    };
    for (const auto& c : cases) {
        OlderArchiveFile af;
        af.archiveFileName = c.name;
        af.meridelVersion = c.version;
        ASSERT_EQ(0, Header(vh::test::ArchiveFileHeaderText(af))) << c.name;
        EXPECT_STREQ(c.expectName, Last().ArchiveFileName);
        EXPECT_STREQ(c.expectVersion, Last().MeridelVersion);
        // The trailer is parsed from the same values, so both parsers are held to the same
        // trimming.
        ASSERT_EQ(0, Trailer(vh::test::ArchiveFileTrailerText(af))) << c.name;
        EXPECT_STREQ(c.expectName, Last().ArchiveFileName);
        EXPECT_STREQ(c.expectVersion, Last().MeridelVersion);
    }
}

TEST_F(RecordsTest, HeaderRefusals) {
    const std::string v2 = kHeaderV2;
    const std::string v1 = kHeaderV1;
    const char* kVersionMsg = "Incorrect archive file header version string [";
    const char* kStringMsg = "Incorrect archive file header string [";
    // Three outcomes are told apart. An unreadable version number or a foreign keyword logs the
    // version message, a fault in the later pairs logs the string message, and a readable but
    // unsupported number such as 0 or 3 is refused silently. The version 1 text cut at 60
    // characters ends just after "FileId 31", so FileSeqNo is the first pair missing.
    const struct {
        const char* what;
        std::string text;
        const char* message;  // null: refused without a message
    } cases[] = {
        {"no version number", "ARCHIVE_FILE_HEADER_VERSION x \n HeaderSize 1024", kVersionMsg},
        {"only the keyword", "ARCHIVE_FILE_HEADER_VERSION", kVersionMsg},
        {"version 3", Edit(v2, "VERSION 2", "VERSION 3"), nullptr},
        {"version 0", Edit(v1, "VERSION 1", "VERSION 0"), nullptr},
        {"v1 without AppId", Edit(v1, "AppId 17", ""), kStringMsg},
        {"v1 cut inside", v1.substr(0, 60), kStringMsg},
        {"v1 non-numeric CopyId", Edit(v1, "CopyId 6", "CopyId six"), kStringMsg},
        {"v2 without JobId", Edit(v2, "JobId 9876543210", ""), kStringMsg},
        {"v2 without ClientName value", Edit(v2, "drclient", ""), kStringMsg},
        {"v2 without MeridelVersion", Edit(v2, "MeridelVersion", "Version"), kStringMsg},
        {"v2 without end keyword", Edit(v2, "ARCHIVE_FILE_HEADER_END 2", ""), kStringMsg},
        {"v2 end keyword of version 1", Edit(v2, "ARCHIVE_FILE_HEADER_END 2", "ARCHIVE_FILE_HEADER_END 1"),
         kStringMsg},
        {"v2 pairs out of order", Edit(v2, "AppType 29 \n BackupLevel 1", "BackupLevel 1 \n AppType 29"), kStringMsg},
        {"trailer text", kTrailerV2, kVersionMsg},
    };
    for (const auto& c : cases) {
        // The log has to be emptied before each case, or a message left by an earlier one would
        // satisfy the check below.
        vh::test::ClearCapturedLog();
        EXPECT_EQ(-1, Header(c.text)) << c.what;
        // The list is not cleared in this loop on purpose of the check: a refused record must add
        // nothing, not even the values read before the fault.
        EXPECT_TRUE(meta.ArchiveInfoList.empty()) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(LogContains(c.message)) << c.what;
        } else {
            // This phrase occurs in both messages above, so its absence rules out either of them.
            EXPECT_FALSE(LogContains("archive file header")) << c.what;
        }
    }
}

TEST_F(RecordsTest, NumbersMustFitTheirFields) {
    const std::string v2 = kHeaderV2;
    // The limits are those of signed fields: 2147483647 is taken for FileId and 2147483648 is not.
    // BackupTime 4294967295 would fit 32 bits without a sign and is still refused. A value beyond
    // the range refuses the record instead of being clipped or wrapped, and a lone minus sign is
    // no number.
    const struct {
        const char* from;
        const char* to;
        bool accepted;
    } cases[] = {
        {"FileId 31", "FileId 2147483647", true},
        {"FileId 31", "FileId -2147483648", true},
        {"FileId 31", "FileId +31", true},
        {"FileId 31", "FileId 2147483648", false},
        {"FileId 31", "FileId -2147483649", false},
        {"FileId 31", "FileId 99999999999999999999999", false},
        {"FileId 31", "FileId -", false},
        {"JobId 9876543210", "JobId 9223372036854775807", true},
        {"JobId 9876543210", "JobId -9223372036854775808", true},
        {"JobId 9876543210", "JobId 9223372036854775808", false},
        {"BackupTime 1700000000", "BackupTime 4294967295", false},
    };
    for (const auto& c : cases) {
        meta.ArchiveInfoList.clear();
        EXPECT_EQ(c.accepted ? 0 : -1, Header(Edit(v2, c.from, c.to))) << c.to;
    }
    meta.ArchiveInfoList.clear();
    // The return code alone would not show what was stored, so the two lowest values are also read
    // back from the entry.
    ASSERT_EQ(0, Header(Edit(v2, "JobId 9876543210", "JobId -9223372036854775808")));
    EXPECT_EQ(INT64_MIN, Last().JobId);
    ASSERT_EQ(0, Header(Edit(v2, "FileId 31", "FileId -2147483648")));
    EXPECT_EQ(INT32_MIN, Last().ArchFileId);
}

TEST_F(RecordsTest, TextsLongerThanTheFormatAllowsAreRefused) {
    const struct {
        const char* what;
        // A pointer to member lets one loop set any of the four texts in a builder record.
        std::string OlderArchiveFile::*field;
        size_t longest;
        // Only a blank has an effect: it asks for inner blanks in the value. The other letters
        // merely mark single-word fields, since every value is made of 'x'.
        char fill;
    } cases[] = {
        {"ArchiveFileGroup", &OlderArchiveFile::archiveFileGroup, 99, 'g'},
        {"ClientName", &OlderArchiveFile::clientName, 127, 'c'},
        {"ArchiveFileName", &OlderArchiveFile::archiveFileName, 127, ' '},
        {"MeridelVersion", &OlderArchiveFile::meridelVersion, 127, ' '},
    };
    for (const auto& c : cases) {
        // For ClientName the lengths are 127, 128 and 600: the last accepted, the first refused,
        // and one far beyond. Too long a text refuses the whole record and is not cut to fit.
        for (size_t length : {c.longest, c.longest + 1, size_t{600}}) {
            OlderArchiveFile af;
            // Free texts get inner blanks, single words none.
            std::string value(length, 'x');
            // Blanks go to positions 3, 10, 17 and so on, up to 122 for a length of 127. The first
            // and last characters stay 'x', because a blank at either end would be trimmed as a
            // separator and shorten the value under test.
            if (c.fill == ' ')
                for (size_t i = 3; i + 1 < length; i += 7) value[i] = ' ';
            af.*c.field = value;
            const bool fits = length <= c.longest;
            meta.ArchiveInfoList.clear();
            EXPECT_EQ(fits ? 0 : -1, Header(vh::test::ArchiveFileHeaderText(af))) << c.what << " " << length;
            EXPECT_EQ(fits ? 0 : -1, Trailer(vh::test::ArchiveFileTrailerText(af))) << c.what << " " << length;
            if (fits) {
                // The last entry is the one from the trailer parsed just above, so the comparison
                // is made on the trailer's copy of the text.
                const DiVeraviArchiveInfo& e = Last();
                const char* got = c.field == &OlderArchiveFile::archiveFileGroup ? e.ArchiveFileGroup
                                  : c.field == &OlderArchiveFile::clientName     ? e.ClientName
                                  : c.field == &OlderArchiveFile::archiveFileName ? e.ArchiveFileName
                                                                                  : e.MeridelVersion;
                EXPECT_EQ(value, std::string(got)) << c.what;
            }
        }
    }
}

TEST_F(RecordsTest, OnlyTheFirst1023CharactersAreJudged) {
    // Blanks before the end keyword move it: ending within 1023 characters the record
    // stands, ending beyond it does not, also when the bytes beyond are all there.
    const std::string v2 = kHeaderV2;
    // The end keyword with its number is 25 characters long and starts at 330 in the version 2
    // header. To end at 1023 it needs 1023 - 25 - 330 = 668 blanks before it; with 669 its final
    // "2" is character 1024 and falls outside, leaving a keyword without its number.
    const std::string end = "ARCHIVE_FILE_HEADER_END 2";
    const size_t keywordAt = v2.find(end);
    for (size_t endsAt : {size_t{1023}, size_t{1024}, size_t{1500}}) {
        const size_t pad = endsAt - end.size() - keywordAt;
        std::string text = v2.substr(0, keywordAt) + std::string(pad, ' ') + v2.substr(keywordAt);
        // The longest text before this is 1502 characters, so resize only adds and does not cut.
        text.resize(2048, 'Z');  // continues without a NUL byte
        meta.ArchiveInfoList.clear();
        EXPECT_EQ(endsAt <= 1023 ? 0 : -1, Header(text)) << endsAt;
        // The plain form reads no more than the sized one.
        meta.ArchiveInfoList.clear();
        EXPECT_EQ(endsAt <= 1023 ? 0 : -1, chunk.ParseArchiveFileHeader(text.c_str(), meta)) << endsAt;
    }
    // Version 1 is whole with its values: its end marker may fall beyond.
    std::string v1 = Edit(kHeaderV1, "AppId 17 \n ", "AppId 17" + std::string(1100, ' '));
    EXPECT_EQ(0, Header(v1));
}

TEST_F(RecordsTest, TheGivenSizeBoundsTheText) {
    // A text given with a size shorter than itself is judged on that size alone.
    const std::string v2 = kHeaderV2;
    // This is the offset just behind the "2" of the end keyword, 355. A size of 355 holds the
    // complete record, while 354 loses the digit.
    const size_t whole = v2.find(" \n", v2.find("ARCHIVE_FILE_HEADER_END 2"));
    EXPECT_EQ(0, chunk.ParseArchiveFileHeader(v2.data(), whole, meta));
    EXPECT_EQ(-1, chunk.ParseArchiveFileHeader(v2.data(), whole - 1, meta));
    EXPECT_EQ(-1, chunk.ParseArchiveFileHeader(v2.data(), 0, meta));
    EXPECT_EQ(-1, chunk.ParseArchiveFileHeader(nullptr, 1024, meta));
    // The plain form has no size to go by, so it must check the pointer itself.
    EXPECT_EQ(-1, chunk.ParseArchiveFileHeader(nullptr, meta));
    // A NUL byte ends the text before the size does.
    std::string cut = v2;
    // The NUL replaces the first letter of MeridelVersion, and the size passed still covers the
    // full text. Whichever limit comes first counts.
    cut[v2.find("MeridelVersion")] = '\0';
    EXPECT_EQ(-1, chunk.ParseArchiveFileHeader(cut.data(), cut.size(), meta));
    // Of all the calls above only the first one succeeded, so exactly one entry exists.
    EXPECT_EQ(1u, meta.ArchiveInfoList.size());
}

TEST_F(RecordsTest, EntriesAreAppendedInOrder) {
    OlderArchiveFile af;
    // The ids are deliberately unsorted, so a list ordered by id would not pass.
    for (int id : {7, 3, 9}) {
        af.fileId = id;
        ASSERT_EQ(0, Header(vh::test::ArchiveFileHeaderText(af)));
        // A refused text between header and trailer must leave no gap or empty entry in the list.
        ASSERT_EQ(-1, Header("junk"));
        ASSERT_EQ(0, Trailer(vh::test::ArchiveFileTrailerText(af)));
    }
    std::vector<int> ids;
    std::vector<bool> closed;
    for (const DiVeraviArchiveInfo& e : meta.ArchiveInfoList) {
        ids.push_back(e.ArchFileId);
        closed.push_back(e.IsArchFileClosed);
    }
    // Header and trailer of one archive file are not merged: each adds its own entry, which is why
    // every id appears twice, first open and then closed.
    EXPECT_EQ((std::vector<int>{7, 7, 3, 3, 9, 9}), ids);
    EXPECT_EQ((std::vector<bool>{false, true, false, true, false, true}), closed);
}

// ---- archive-file trailer ----

TEST_F(RecordsTest, TrailersOfBothVersions) {
    ASSERT_EQ(0, Trailer(kTrailerV2));
    {
        const DiVeraviArchiveInfo& e = Last();
        EXPECT_EQ(1024, e.TrailerSize);
        EXPECT_EQ(0, e.HeaderSize);
        EXPECT_EQ(2, e.TrailerVersion);
        EXPECT_EQ(0, e.HeaderVersion);
        EXPECT_TRUE(e.IsArchFileClosed);
        EXPECT_EQ(31, e.ArchFileId);
        EXPECT_EQ(2, e.FileSeqNo);
        EXPECT_EQ(9876543210LL, e.JobId);
        EXPECT_EQ(9876543210LL, e.CreateJobId);
        EXPECT_EQ(8, e.SubAppType);
        EXPECT_STREQ("drclient", e.ClientName);
        EXPECT_STREQ("JOB 42 DATA", e.ArchiveFileName);
        EXPECT_STREQ("11.0 SP 4", e.MeridelVersion);
        // The file sizes are checked, not kept.
        EXPECT_EQ(0, e.PhysicalSizeInChunk);
        EXPECT_EQ(0, e.LogicalSizeInChunk);
    }
    ASSERT_EQ(0, Trailer(kTrailerV1));
    const DiVeraviArchiveInfo& e = Last();
    // The version 1 text names this value HeaderSize, yet it lands in TrailerSize, because the
    // entry records what kind of record was read and not what the text called it.
    EXPECT_EQ(1024, e.TrailerSize);
    EXPECT_EQ(1, e.TrailerVersion);
    EXPECT_TRUE(e.IsArchFileClosed);
    EXPECT_EQ(6, e.CopyId);
    EXPECT_STREQ("<unknown client>", e.ClientName);
    EXPECT_STREQ("<unknown archive file name>", e.ArchiveFileName);
    EXPECT_STREQ("<unknown meridel version string>", e.MeridelVersion);
    EXPECT_EQ(0, e.JobId);
    EXPECT_EQ(2u, meta.ArchiveInfoList.size());
}

TEST_F(RecordsTest, TrailerRefusals) {
    const std::string v1 = kTrailerV1;
    const std::string v2 = kTrailerV2;
    const char* kMsg = "Invalid archive file trailer version string [";
    // The log differs from the header's: here an unreadable version number is refused without this
    // message, as are an unsupported version and a foreign keyword. Faults in the pairs log it,
    // including those in the two file sizes, which must be present, numeric and within 64 bits
    // although they are not stored.
    const struct {
        const char* what;
        std::string text;
        bool message;
    } cases[] = {
        {"v2 without LogicalFileSize", Edit(v2, "LogicalFileSize 100000", ""), true},
        {"v2 without LogicalFileSize value", Edit(v2, "LogicalFileSize 100000", "LogicalFileSize"), true},
        {"v2 without PhysicalFileSize", Edit(v2, "PhysicalFileSize 123456\n", ""), true},
        {"v2 non-numeric PhysicalFileSize", Edit(v2, "PhysicalFileSize 123456", "PhysicalFileSize big"), true},
        {"v2 PhysicalFileSize out of range",
         Edit(v2, "PhysicalFileSize 123456", "PhysicalFileSize 9223372036854775808"), true},
        {"v2 without end keyword", Edit(v2, "ARCHIVE_FILE_TRAILER_END 2", ""), true},
        {"v2 size named HeaderSize", Edit(v2, "TrailerSize", "HeaderSize"), true},
        {"v1 size named TrailerSize", Edit(v1, "HeaderSize", "TrailerSize"), true},
        {"v1 without LogicalFileSize", Edit(v1, "LogicalFileSize 100000", ""), true},
        {"v1 without PhysicalFileSize", Edit(v1, "PhysicalFileSize 123456\n", ""), true},
        {"no version number", "ARCHIVE_FILE_TRAILER_VERSION \n TrailerSize 1024", false},
        {"version 3", Edit(v2, "VERSION 2", "VERSION 3"), false},
        {"header text", kHeaderV2, false},
    };
    for (const auto& c : cases) {
        vh::test::ClearCapturedLog();
        EXPECT_EQ(-1, Trailer(c.text)) << c.what;
        EXPECT_TRUE(meta.ArchiveInfoList.empty()) << c.what;
        EXPECT_EQ(c.message, LogContains(kMsg)) << c.what;
    }
}

// ---- chunk trailer ----

TEST_F(RecordsTest, ChunkTrailer) {
    const std::string t = kChunkTrailer;
    // Unlike a version 2 archive-file record, this one stands without its end marker. ChunkSeqNo
    // is held to 32 bits and the sizes to 64, so 4294967296 passes as a size. The sign is not
    // judged: -6000 is handed back with a return code of 0.
    const struct {
        const char* what;
        std::string text;
        int rc;
        long long physical;
        long long logical;
    } cases[] = {
        {"as written", t, 0, 6000, 5000},
        {"64-bit sizes", Edit(Edit(t, "5000", "9223372036854775807"), "6000", "4294967296"), 0, 4294967296LL,
         9223372036854775807LL},
        {"without end marker", Edit(t, "CHUNK_TRAILER_END 1", ""), 0, 6000, 5000},
        {"without ChunkPhysicalSize", Edit(t, "ChunkPhysicalSize 6000", ""), -1, 0, 0},
        {"without ChunkPhysicalSize value", Edit(t, "ChunkPhysicalSize 6000", "ChunkPhysicalSize"), -1, 0, 0},
        {"without ChunkVol", Edit(t, "ChunkVol 9 \n", ""), -1, 0, 0},
        {"version 2", Edit(t, "VERSION 1", "VERSION 2"), -1, 0, 0},
        {"sizes swapped", Edit(Edit(t, "ChunkLogicalSize", "X"), "ChunkPhysicalSize", "ChunkLogicalSize"), -1, 0, 0},
        {"size out of range", Edit(t, "6000", "9223372036854775808"), -1, 0, 0},
        {"ChunkSeqNo out of range", Edit(t, "ChunkSeqNo 3", "ChunkSeqNo 2147483648"), -1, 0, 0},
        {"negative size", Edit(t, "6000", "-6000"), 0, -6000, 5000},
        {"a tag header's bytes", std::string(96, '\x07'), -1, 0, 0},
        {"empty", "", -1, 0, 0},
    };
    for (const auto& c : cases) {
        vh::test::ClearCapturedLog();
        // -7 occurs in none of the cases, so finding it afterwards proves that a refusal left both
        // outputs untouched.
        long long physical = -7, logical = -7;
        const std::vector<char> b = Exact(c.text);
        // data() of an empty vector may be null. The empty string literal keeps this case about a
        // text without characters; null is tested at the end.
        const char* bytes = b.empty() ? "" : b.data();
        EXPECT_EQ(c.rc, chunk.ParseChunkTrailer(bytes, b.size(), physical, logical)) << c.what;
        EXPECT_EQ(c.rc == 0 ? c.physical : -7, physical) << c.what;
        EXPECT_EQ(c.rc == 0 ? c.logical : -7, logical) << c.what;
        // Every refusal logs the same message, the empty text included, and an accepted trailer
        // logs nothing of the kind.
        EXPECT_EQ(c.rc != 0, LogContains("Invalid chunk trailer [")) << c.what;
    }
    // As the reader meets it: 1024 bytes read after the last tag, and the plain form.
    const std::vector<char> block = vh::test::RecordBlock(t);
    long long physical = 0, logical = 0;
    EXPECT_EQ(0, chunk.ParseChunkTrailer(block.data(), block.size(), physical, logical));
    EXPECT_EQ(0, chunk.ParseChunkTrailer(block.data(), physical, logical));
    EXPECT_EQ(6000, physical);
    EXPECT_EQ(-1, chunk.ParseChunkTrailer(nullptr, physical, logical));
}

// ---- the test builders of older records read back ----

TEST_F(RecordsTest, BuiltOlderRecordsReadBack) {
    for (int version : {1, 2}) {
        OlderArchiveFile af;
        af.version = version;
        // The ids 1001 and 1002 differ per version, so an entry left from the first round cannot
        // pass for one of the second.
        af.fileId = 1000 + version;
        af.jobId = 77;
        const std::vector<char> header = vh::test::ArchiveFileHeaderBlock(af);
        const std::vector<char> trailer = vh::test::ArchiveFileTrailerBlock(af);
        ASSERT_EQ(1024u, header.size());
        ASSERT_TRUE(ChunkInfo::IsArchiveHeader(header.data(), 1024));
        ASSERT_TRUE(ChunkInfo::IsArchiveTrailer(trailer.data(), 1024));
        ASSERT_EQ(0, chunk.ParseArchiveFileHeader(header.data(), header.size(), meta)) << version;
        EXPECT_EQ(af.fileId, Last().ArchFileId);
        EXPECT_EQ(version, Last().HeaderVersion);
        // The job id is set in the builder for both versions, but version 1 has no pair to carry
        // it, so it reads back as 0.
        EXPECT_EQ(version == 2 ? 77 : 0, Last().JobId);
        ASSERT_EQ(0, chunk.ParseArchiveFileTrailer(trailer.data(), trailer.size(), meta)) << version;
        EXPECT_EQ(version, Last().TrailerVersion);
        // Version 1 yields placeholders for these names and would not match the builder's values.
        if (version == 2) {
            EXPECT_STREQ(af.archiveFileName.c_str(), Last().ArchiveFileName);
            EXPECT_STREQ(af.meridelVersion.c_str(), Last().MeridelVersion);
        }
    }
    OlderChunkTrailer ct;
    // 1099511627776 needs 41 bits, so the size would be lost if the builder or the parser passed
    // it through 32 bits.
    ct.chunkPhysicalSize = 1LL << 40;
    long long physical = 0, logical = 0;
    const std::vector<char> block = vh::test::ChunkTrailerBlock(ct);
    ASSERT_EQ(0, chunk.ParseChunkTrailer(block.data(), block.size(), physical, logical));
    EXPECT_EQ(1LL << 40, physical);
    EXPECT_EQ(ct.chunkLogicalSize, logical);

    // The version 1 chunk header goes through ParseHeader and its own result type, and adds
    // nothing to `meta`.
    vh::test::OlderChunkHeader ch;
    ch.fileId = 55;
    const std::vector<char> h = vh::test::ChunkHeaderV1Block(ch);
    ChunkHeaderOnMedia parsed;
    ASSERT_EQ(0, chunk.ParseHeader(h.data(), h.size(), parsed));
    EXPECT_EQ(1, parsed.version);
    EXPECT_EQ(55u, parsed.FileId);
}

// ---- the records themselves ----

TEST(DrMetaData, StartsEmptyAndZeroed) {
    DiVeraviMetaData meta;
    EXPECT_EQ(DR_METADATA_NONE, meta.MetaDataType);
    EXPECT_TRUE(meta.ArchiveInfoList.empty());
    const _DiVeraviChunkInfo& c = meta.ChunkDetails;
    EXPECT_EQ(0, c.ChunkId);
    EXPECT_EQ(0, c.PhysicalChunkSize);
    EXPECT_FALSE(c.ScanEnded);
    // The whole array is checked, not just its first character. An empty key text is what tells
    // the import that the record carries no key. ASSERT stops at the first wrong byte instead of
    // reporting each one.
    for (char ch : c.HwEncKey) ASSERT_EQ('\0', ch);
}

// ---- the chunk to read ----

struct DrChunkTest : vh::test::SiteFixture {
    ChunkInfo chunk;
    DiVeraviMetaData meta;

    void SetUp() override {
        // The site has to be set up before the record is filled and the chunk is used.
        SiteFixture::SetUp();
        meta.MetaDataType = DR_METADATA_CHUNK_MAP_TRAILER;
        _DiVeraviChunkInfo& c = meta.ChunkDetails;
        c.ChunkId = 812;
        c.ChunkHeaderVersion = 3;
        c.ChunkSeqNo = 4;
        c.CurrentFileMarker = 6;
        c.VolumeId = 21;
        // The parts add up to 1000000 physical and 500000 logical bytes, less than the 1048576 and
        // 524288 given here. Totals read back from the chunk thus show whether they came from the
        // record or were summed.
        c.PhysicalChunkSize = 1 << 20;
        c.LogicalChunkSize = 1 << 19;
        AddEntry(40, 600000, 300000, 5000, 2500);
        AddEntry(12, 400000, 200000, 0, 0);
    }
    void AddEntry(int afId, int64_t physical, int64_t logical, int64_t physicalOffset, int64_t logicalOffset) {
        // Zeroes the fields not set below, so an entry carries no stray values into the import.
        DiVeraviArchiveInfo e = {};
        e.ArchFileId = afId;
        e.PhysicalSizeInChunk = physical;
        e.LogicalSizeInChunk = logical;
        e.PhysicalOffsetForChunk = physicalOffset;
        e.LogicalOffsetForChunk = logicalOffset;
        e.FileSeqNo = 99;  // the chunk part's sequence number is the one taken
        meta.ArchiveInfoList.push_back(e);
    }
};

TEST_F(DrChunkTest, RecordBecomesTheChunkToRead) {
    // What the chunk held before: another archive file and bytes read.
    chunk.addArchFileInfoToMap(77);
    chunk.IncrementChunkReadSize2(500, 400);

    ASSERT_TRUE(chunk.UpdateDrRestoreChunkInfo(meta));
    EXPECT_EQ(812, chunk.getChunkId());
    EXPECT_EQ(21, chunk.getVolumeId());
    EXPECT_EQ(6, chunk.getFileNumber());
    EXPECT_EQ(3, chunk.getChunkHeaderVersion());
    EXPECT_EQ(1 << 20, chunk.getTotalPhysicalSize());
    EXPECT_EQ(1 << 19, chunk.getTotalLogicalSize());
    EXPECT_EQ(0, chunk.getTotalPhysicalSizeReadFromCurrentChunk());
    EXPECT_EQ(2, chunk.getArchFileInfoMapSize());
    EXPECT_FALSE(chunk.isValidArchFile(77));
    EXPECT_EQ(12, chunk.getLoneArchiveFileId());

    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(40, r));
    EXPECT_EQ(600000, r.PhysicalSizeInChunk);
    EXPECT_EQ(300000, r.LogicalSizeInChunk);
    EXPECT_EQ(5000, r.PhysicalOffsetForChunk);
    EXPECT_EQ(2500, r.LogicalOffsetForChunk);
    // Reading starts where the archive file's part begins, so the read offsets copy 5000 and 2500,
    // while the read start offsets are 0.
    EXPECT_EQ(5000, r.PhysicalReadOffset);
    EXPECT_EQ(2500, r.LogicalReadOffset);
    EXPECT_EQ(0, r.PhysicalReadStartOffset);
    EXPECT_EQ(0, r.LogicalReadStartOffset);
    // 4 is the sequence number of the chunk; the entry's own FileSeqNo of 99 must not appear here.
    EXPECT_EQ(4, r.ChunkSeqNumber);
    EXPECT_TRUE(LogContains("Got new Chunk Info. ChunkId [812], QuenfieldId [0], CopyId[0], VolumeId [21], "
                            "FileNumber [6], NumberOfArchFiles [2]"));
    EXPECT_TRUE(LogContains("New Chunk Info: Archive FileId [40], PhysicalSizeInCurrChunk [600000], "
                            "LogicalSizeInCurrChunk [300000], PhysicalStartOffset [5000], LogicalStartOffset [2500]"));

    // A chunk header's record: no archive files.
    DiVeraviMetaData header;
    header.ChunkDetails.CurrentFileMarker = 9;
    header.ChunkDetails.PhysicalChunkSize = 34359738368LL;
    ASSERT_TRUE(chunk.UpdateDrRestoreChunkInfo(header));
    EXPECT_EQ(0, chunk.getArchFileInfoMapSize());
    EXPECT_EQ(34359738368LL, chunk.getTotalPhysicalSize());
    EXPECT_EQ(9, chunk.getFileNumber());
}

TEST_F(DrChunkTest, ArchiveFileNamedTwiceIsRefused) {
    // SetUp has already added 40 and 12, so this is a second entry for 40. The one for 55 follows
    // it to show where the import stops.
    AddEntry(40, 1, 1, 0, 0);
    AddEntry(55, 1, 1, 0, 0);
    // False does not mean unchanged here: the chunk has already been given the entries before the
    // refused one. A caller must not go on reading with it.
    EXPECT_FALSE(chunk.UpdateDrRestoreChunkInfo(meta));
    // The text is matched exactly, and unlike the line for an accepted entry it has no blank
    // before LogicalStartOffset.
    EXPECT_TRUE(LogContains("Failed to insert New Chunk Info: Archive FileId [40], PhysicalSizeInCurrChunk [1], "
                            "LogicalSizeInCurrChunk [1], PhysicalStartOffset [0],LogicalStartOffset [0]"));
    // The first entry of the id stands; nothing after the refused one was taken.
    CDMArchFileInfo r;
    ASSERT_TRUE(chunk.getArchFileInfoFromMap(40, r));
    EXPECT_EQ(600000, r.PhysicalSizeInChunk);
    EXPECT_FALSE(chunk.isValidArchFile(55));
}

TEST_F(DrChunkTest, SizesNoMediumCanHoldAreRefused) {
    const int64_t kMax = INT64_MAX;
    // Size plus offset must stay within INT64_MAX. With an offset of 10, a size of kMax - 10 ends
    // exactly at the limit and is taken, while kMax - 9 would end one beyond it. The same holds
    // for the logical pair, kMax with offset 1.
    const struct {
        const char* what;
        int64_t physical, logical, physicalOffset, logicalOffset;
        bool taken;
    } cases[] = {
        {"largest part that fits", kMax - 10, 5, 10, 0, true},
        {"negative physical size", -1, 5, 0, 0, false},
        {"negative logical size", 5, -1, 0, 0, false},
        {"negative physical offset", 5, 5, -8, 0, false},
        {"negative logical offset", 5, 5, 0, -8, false},
        {"physical end beyond 64 bits", kMax - 9, 5, 10, 0, false},
        {"logical end beyond 64 bits", 5, kMax, 0, 1, false},
    };
    for (const auto& c : cases) {
        meta.ArchiveInfoList.clear();
        AddEntry(40, c.physical, c.logical, c.physicalOffset, c.logicalOffset);
        vh::test::ClearCapturedLog();
        EXPECT_EQ(c.taken, chunk.UpdateDrRestoreChunkInfo(meta)) << c.what;
        // The first case leaves 40 in the chunk, yet after the next, refused one it is gone: the
        // old entries are dropped before the new ones are judged.
        EXPECT_EQ(c.taken, chunk.isValidArchFile(40)) << c.what;
        EXPECT_EQ(!c.taken, LogContains("Failed to insert New Chunk Info: Archive FileId [40]")) << c.what;
    }

    // A negative chunk size changes nothing.
    meta.ArchiveInfoList.clear();
    AddEntry(40, 1, 1, 0, 0);
    // Gives the chunk a known state, id 812 with archive file 40, against which the refusals below
    // are compared.
    ASSERT_TRUE(chunk.UpdateDrRestoreChunkInfo(meta));
    // The first round makes the physical chunk size negative, the second the logical one.
    for (int which = 0; which < 2; ++which) {
        DiVeraviMetaData bad;
        bad.ChunkDetails.ChunkId = 900;
        (which == 0 ? bad.ChunkDetails.PhysicalChunkSize : bad.ChunkDetails.LogicalChunkSize) = -1;
        EXPECT_FALSE(chunk.UpdateDrRestoreChunkInfo(bad));
        // The chunk sizes are judged before anything is replaced, so both the old id and the old
        // archive file remain. This differs from a refused entry, which is noticed after the old
        // content has gone.
        EXPECT_EQ(812, chunk.getChunkId());
        EXPECT_TRUE(chunk.isValidArchFile(40));
    }
    EXPECT_TRUE(LogContains("**ERROR** Invalid Dr Restore Chunk Info: ChunkId [900]"));
}

TEST_F(DrChunkTest, HardwareKeyIsTakenOnlyWhenTheRecordCarriesOne) {
    const unsigned char raw[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // This key is unlike the one wrapped below, so each step can tell whether it was kept,
    // replaced or cleared.
    const TlcBucket previous("previous-key", 12);
    chunk.setHardwareEncryptionKeyUsed(previous);

    // An empty key text keeps the previous chunk's key.
    ASSERT_TRUE(chunk.UpdateDrRestoreChunkInfo(meta));
    EXPECT_TRUE(previous == chunk.getHardwareEncryptionKeyUsed());

    // A key text replaces it with the key unwrapped.
    const TlcBucket wrapped = Tlc::wrapKey(TlcBucket(raw, sizeof(raw)));
    const std::string hex = Tlc::bin2hex(wrapped);
    // Strictly less, because strcpy below also writes the closing NUL into the array.
    ASSERT_LT(hex.size(), sizeof(meta.ChunkDetails.HwEncKey));
    std::strcpy(meta.ChunkDetails.HwEncKey, hex.c_str());
    ASSERT_TRUE(chunk.UpdateDrRestoreChunkInfo(meta));
    EXPECT_TRUE(TlcBucket(raw, sizeof(raw)) == chunk.getHardwareEncryptionKeyUsed());

    // A key text that cannot be unwrapped leaves no key of another chunk behind.
    chunk.setHardwareEncryptionKeyUsed(previous);
    // With every byte filled, the key text has no end of its own, and reading it must stop at the
    // size of the array.
    std::memset(meta.ChunkDetails.HwEncKey, 'A', sizeof(meta.ChunkDetails.HwEncKey));  // no NUL byte at all
    // A key that cannot be unwrapped does not refuse the record: the import returns true, and the
    // failure shows only in the log and in the empty key.
    ASSERT_TRUE(chunk.UpdateDrRestoreChunkInfo(meta));
    EXPECT_TRUE(chunk.getHardwareEncryptionKeyUsed().isEmpty());
    EXPECT_TRUE(LogContains("Failed to unwrap the hardware encryption key of chunk [812]"));
}

}  // namespace
