// Records of older media for the disaster-recovery reader: the recognisers of every
// record that can stand at a file mark, the parsers of the archive-file header and
// trailer (versions 1 and 2) and of the version-1 chunk trailer, and the import of a
// found chunk as the chunk to read.
//
// The records are short decimal texts in a 1024-byte block; this system writes none of
// them. They come from media that may be damaged, so every parser works on a bounded,
// NUL-ended copy of at most 1023 characters, refuses numbers that do not fit their field
// and texts longer than the format allows, and never writes past a field.
#include "DataMover2/ChunkInfo.h"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "DataMover2/DiVeraviRecords.h"

namespace {

const char kArchiveHeaderKeyword[] = "ARCHIVE_FILE_HEADER_VERSION";
const char kArchiveTrailerKeyword[] = "ARCHIVE_FILE_TRAILER_VERSION";
const char kChunkHeaderKeyword[] = "CHUNK_HEADER_VERSION";
const char kChunkMapTrailerKeyword[] = "CHUNK_MAP_TRAILER_VERSION";

bool StartsWith(const char* buffer, unsigned int length, const char* keyword, size_t keywordLength) {
    return buffer != nullptr && length >= keywordLength && std::memcmp(buffer, keyword, keywordLength) == 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The part of a record that is judged: at most DR_RECORD_SIZE - 1 characters, ending
// earlier at a NUL byte or at the end of the input.
struct WorkText {
    char text[DR_RECORD_SIZE];
    size_t length;

    WorkText(const char* input, size_t size) {
        length = 0;
        if (input != nullptr) {
            const size_t limit = size < DR_RECORD_SIZE - 1 ? size : DR_RECORD_SIZE - 1;
            while (length < limit && input[length] != '\0') ++length;
            std::memcpy(text, input, length);
        }
        text[length] = '\0';
    }
};

// Length of a text of which at most `limit` bytes may be looked at.
size_t BoundedLength(const char* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

// Where one value of a record goes.
struct Target {
    enum Kind { Int32, Int64, Word } kind;
    void* dest;
    size_t maxLength;  // Word: longest text accepted; the field holds one byte more
};

Target IntTo(int& v) { return Target{Target::Int32, &v, 0}; }
Target Int64To(int64_t& v) { return Target{Target::Int64, &v, 0}; }
template <size_t N>
Target WordTo(char (&field)[N], size_t maxLength) {
    return Target{Target::Word, field, maxLength < N - 1 ? maxLength : N - 1};
}

// Formatted input over a work text in the manner of sscanf, with the conversions the
// records use: "%d" (32-bit), "%lld" (64-bit) and "%s" (one word). White space in a
// pattern matches any run of white space, also none; other characters must match as
// they stand. Unlike sscanf, a number that does not fit or a word longer than its field
// allows ends the scan, so a damaged record is refused rather than cut or wrapped.
class RecordScanner {
public:
    explicit RecordScanner(const WorkText& work) : m_text(work.text), m_length(work.length) {}

    // Returns the number of values read; `complete` tells whether the whole pattern
    // matched, its last literal characters included.
    int scan(const char* pattern, const Target* targets, int targetCount, bool& complete) {
        complete = false;
        int count = 0;
        for (const char* f = pattern; *f != '\0';) {
            if (IsSpace(*f)) {
                while (IsSpace(*f)) ++f;
                skipSpace();
                continue;
            }
            if (*f == '%') {
                Target::Kind kind;
                if (std::strncmp(f, "%lld", 4) == 0) {
                    kind = Target::Int64;
                    f += 4;
                } else if (std::strncmp(f, "%d", 2) == 0) {
                    kind = Target::Int32;
                    f += 2;
                } else if (std::strncmp(f, "%s", 2) == 0) {
                    kind = Target::Word;
                    f += 2;
                } else {
                    return count;
                }
                if (count >= targetCount || targets[count].kind != kind) return count;
                if (!readValue(targets[count])) return count;
                ++count;
                continue;
            }
            if (m_pos >= m_length || m_text[m_pos] != *f) return count;
            ++m_pos;
            ++f;
        }
        complete = true;
        return count;
    }

    // A free text (it may hold blanks) that ends before `keyword`, where the keyword
    // stands as a word of its own; white space around the text is not part of it. The
    // position moves past the keyword. False when the keyword is not found or the text
    // is longer than `maxLength`.
    bool textBefore(const char* keyword, char* field, size_t maxLength) {
        skipSpace();
        const size_t start = m_pos;
        const size_t keywordLength = std::strlen(keyword);
        for (size_t k = start; k + keywordLength <= m_length; ++k) {
            if (k > start && !IsSpace(m_text[k - 1])) continue;
            if (std::memcmp(m_text + k, keyword, keywordLength) != 0) continue;
            const size_t after = k + keywordLength;
            if (after < m_length && !IsSpace(m_text[after])) continue;
            size_t end = k;
            while (end > start && IsSpace(m_text[end - 1])) --end;
            if (end - start > maxLength) return false;
            std::memcpy(field, m_text + start, end - start);
            field[end - start] = '\0';
            m_pos = after;
            return true;
        }
        return false;
    }

private:
    void skipSpace() {
        while (m_pos < m_length && IsSpace(m_text[m_pos])) ++m_pos;
    }

    bool readValue(const Target& t) {
        skipSpace();
        if (t.kind == Target::Word) {
            const size_t start = m_pos;
            while (m_pos < m_length && !IsSpace(m_text[m_pos])) ++m_pos;
            const size_t n = m_pos - start;
            if (n == 0 || n > t.maxLength) return false;
            char* field = static_cast<char*>(t.dest);
            std::memcpy(field, m_text + start, n);
            field[n] = '\0';
            return true;
        }
        const long long low =
            t.kind == Target::Int32 ? std::numeric_limits<int>::min() : std::numeric_limits<long long>::min();
        const long long high =
            t.kind == Target::Int32 ? std::numeric_limits<int>::max() : std::numeric_limits<long long>::max();
        size_t p = m_pos;
        bool negative = false;
        if (p < m_length && (m_text[p] == '+' || m_text[p] == '-')) {
            negative = m_text[p] == '-';
            ++p;
        }
        if (p >= m_length || m_text[p] < '0' || m_text[p] > '9') return false;
        // Accumulated as a negative number, whose range reaches one further.
        long long value = 0;
        const long long limit = negative ? low : -high;
        for (; p < m_length && m_text[p] >= '0' && m_text[p] <= '9'; ++p) {
            const int digit = m_text[p] - '0';
            if (value < (limit + digit) / 10) return false;
            value = value * 10 - digit;
        }
        if (!negative) value = -value;
        m_pos = p;
        if (t.kind == Target::Int32) *static_cast<int*>(t.dest) = static_cast<int>(value);
        else *static_cast<int64_t*>(t.dest) = static_cast<int64_t>(value);
        return true;
    }

    const char* m_text;
    size_t m_length;
    size_t m_pos = 0;
};

template <size_t N>
void SetText(char (&field)[N], const char* text) {
    const size_t n = BoundedLength(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

// The values an archive-file header or trailer carries.
struct ArchiveFileRecord {
    int version = 0;
    int size = 0;  // HeaderSize or TrailerSize
    int fileId = 0;
    int fileSeqNo = 0;
    int streamId = 0;
    char archiveFileGroup[DR_ARCHIVE_FILE_GROUP_SIZE] = {};
    int agroupId = 0;
    int copyId = 0;
    int appId = 0;
    int64_t jobId = 0;
    int appType = 0;
    int backupLevel = 0;
    int backupTime = 0;
    int fileType = 0;
    int subAppType = 0;
    char clientName[DR_NAME_SIZE] = {};
    char archiveFileName[DR_NAME_SIZE] = {};
    char meridelVersion[DR_NAME_SIZE] = {};
    int64_t physicalFileSize = 0;
    int64_t logicalFileSize = 0;
};

// What every archive-file header and trailer holds after its version line and the name
// of its size line (HeaderSize, or TrailerSize in a version-2 trailer).
const char kCommonLines[] =
    " %d \n FileId %d \n FileSeqNo %d \n StreamId %d \n ArchiveFileGroup %s \n AgroupId %d \n CopyId %d \n "
    "AppId %d \n ";

// Reads an archive-file header (trailer = false) or trailer of version `version`, whose
// version line the scanner has already passed. A version-2 record must be whole: its
// end keyword (for a trailer, the two sizes and the end keyword) after the texts.
bool ScanArchiveFileRecord(RecordScanner& sc, bool trailer, int version, ArchiveFileRecord& r) {
    const char* sizeName = (trailer && version == 2) ? "TrailerSize" : "HeaderSize";
    std::string pattern = std::string(sizeName) + kCommonLines;
    Target common[] = {IntTo(r.size),
                       IntTo(r.fileId),
                       IntTo(r.fileSeqNo),
                       IntTo(r.streamId),
                       WordTo(r.archiveFileGroup, DR_MAX_ARCHIVE_FILE_GROUP),
                       IntTo(r.agroupId),
                       IntTo(r.copyId),
                       IntTo(r.appId)};
    bool complete = false;
    if (sc.scan(pattern.c_str(), common, 8, complete) != 8 || !complete) return false;

    if (version == 1) {
        if (!trailer) return true;
        Target sizes[] = {Int64To(r.physicalFileSize), Int64To(r.logicalFileSize)};
        return sc.scan("PhysicalFileSize %lld\nLogicalFileSize %lld\n", sizes, 2, complete) == 2;
    }

    Target more[] = {Int64To(r.jobId),      IntTo(r.appType),  IntTo(r.backupLevel),
                     IntTo(r.backupTime),   IntTo(r.fileType), IntTo(r.subAppType),
                     WordTo(r.clientName, DR_MAX_RECORD_NAME)};
    if (sc.scan("JobId %lld\n AppType %d \n BackupLevel %d \n BackupTime %d \n FileType %d \n SubAppType %d \n "
                "ClientName %s \n ArchiveFileName",
                more, 7, complete) != 7 ||
        !complete) {
        return false;
    }
    // The archive-file name and the version text may hold blanks: each runs up to the
    // keyword of the next line.
    if (!sc.textBefore("MeridelVersion", r.archiveFileName, DR_MAX_RECORD_NAME)) return false;
    if (!sc.textBefore(trailer ? "PhysicalFileSize" : "ARCHIVE_FILE_HEADER_END", r.meridelVersion,
                       DR_MAX_RECORD_NAME)) {
        return false;
    }
    if (!trailer) return sc.scan(" 2", nullptr, 0, complete) == 0 && complete;
    Target sizes[] = {Int64To(r.physicalFileSize), Int64To(r.logicalFileSize)};
    return sc.scan(" %lld\nLogicalFileSize %lld\nARCHIVE_FILE_TRAILER_END 2", sizes, 2, complete) == 2 && complete;
}

// The entry both parsers append; the caller adds what differs between them.
DiVeraviArchiveInfo EntryFrom(const ArchiveFileRecord& r) {
    DiVeraviArchiveInfo info = {};
    info.ArchFileId = r.fileId;
    info.FileSeqNo = r.fileSeqNo;
    info.AppId = r.appId;
    info.AppType = r.appType;
    info.BackupLevel = r.backupLevel;
    info.BackupTime = r.backupTime;
    info.FileType = r.fileType;
    info.SubAppType = r.subAppType;
    SetText(info.ClientName, r.clientName);
    SetText(info.ArchiveFileName, r.archiveFileName);
    SetText(info.MeridelVersion, r.meridelVersion);
    info.JobId = r.jobId;
    info.CreateJobId = r.jobId;
    info.CopyId = r.copyId;
    SetText(info.ArchiveFileGroup, r.archiveFileGroup);
    info.ArchGroupId = r.agroupId;
    info.StreamId = r.streamId;
    return info;
}

void SetVersion1Placeholders(ArchiveFileRecord& r) {
    SetText(r.clientName, "<unknown client>");
    SetText(r.archiveFileName, "<unknown archive file name>");
    SetText(r.meridelVersion, "<unknown meridel version string>");
}

// A part of a chunk as a damaged record may give it: sizes and offsets that are negative
// or whose end does not fit 64 bits would send the read path's arithmetic astray.
bool ValidPart(int64_t offset, int64_t size) {
    return offset >= 0 && size >= 0 && size <= std::numeric_limits<int64_t>::max() - offset;
}

bool Append(DiVeraviMetaData& meta, const DiVeraviArchiveInfo& info) {
    try {
        meta.ArchiveInfoList.push_back(info);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

bool ChunkInfo::IsArchiveHeader(const char* buffer, unsigned int length) {
    return StartsWith(buffer, length, kArchiveHeaderKeyword, sizeof(kArchiveHeaderKeyword) - 1);
}

bool ChunkInfo::IsArchiveTrailer(const char* buffer, unsigned int length) {
    return StartsWith(buffer, length, kArchiveTrailerKeyword, sizeof(kArchiveTrailerKeyword) - 1);
}

bool ChunkInfo::IsChunkHeader(const char* buffer, unsigned int length) {
    return StartsWith(buffer, length, kChunkHeaderKeyword, sizeof(kChunkHeaderKeyword) - 1);
}

bool ChunkInfo::IsChunkMapTrailer(const char* buffer, unsigned int length) {
    return StartsWith(buffer, length, kChunkMapTrailerKeyword, sizeof(kChunkMapTrailerKeyword) - 1);
}

int ChunkInfo::ParseArchiveFileHeader(const char* text, DiVeraviMetaData& meta) {
    return ParseArchiveFileHeader(text, DR_RECORD_SIZE - 1, meta);
}

int ChunkInfo::ParseArchiveFileHeader(const char* text, size_t size, DiVeraviMetaData& meta) {
    if (text == nullptr) return -1;
    const WorkText work(text, size);
    RecordScanner sc(work);
    ArchiveFileRecord r;
    Target version[] = {IntTo(r.version)};
    bool complete = false;
    if (sc.scan("ARCHIVE_FILE_HEADER_VERSION %d \n ", version, 1, complete) != 1) {
        TLlog(m_pLogDef, 1, "Incorrect archive file header version string [%s]", work.text);
        return -1;
    }
    if (r.version != 1 && r.version != 2) return -1;
    if (!ScanArchiveFileRecord(sc, false, r.version, r)) {
        TLlog(m_pLogDef, 1, "Incorrect archive file header string [%s]", work.text);
        return -1;
    }
    if (r.version == 1) SetVersion1Placeholders(r);
    DiVeraviArchiveInfo info = EntryFrom(r);
    info.HeaderSize = r.size;
    info.HeaderVersion = r.version;
    return Append(meta, info) ? 0 : -1;
}

int ChunkInfo::ParseArchiveFileTrailer(const char* text, DiVeraviMetaData& meta) {
    return ParseArchiveFileTrailer(text, DR_RECORD_SIZE - 1, meta);
}

int ChunkInfo::ParseArchiveFileTrailer(const char* text, size_t size, DiVeraviMetaData& meta) {
    if (text == nullptr) return -1;
    const WorkText work(text, size);
    RecordScanner sc(work);
    ArchiveFileRecord r;
    Target version[] = {IntTo(r.version)};
    bool complete = false;
    if (sc.scan("ARCHIVE_FILE_TRAILER_VERSION %d \n ", version, 1, complete) != 1) return -1;
    if (r.version != 1 && r.version != 2) return -1;
    if (!ScanArchiveFileRecord(sc, true, r.version, r)) {
        TLlog(m_pLogDef, 1, "Invalid archive file trailer version string [%s]", work.text);
        return -1;
    }
    if (r.version == 1) SetVersion1Placeholders(r);
    DiVeraviArchiveInfo info = EntryFrom(r);
    info.TrailerSize = r.size;
    info.TrailerVersion = r.version;
    info.IsArchFileClosed = true;
    return Append(meta, info) ? 0 : -1;
}

int ChunkInfo::ParseChunkTrailer(const char* text, long long& physicalSize, long long& logicalSize) {
    return ParseChunkTrailer(text, DR_RECORD_SIZE - 1, physicalSize, logicalSize);
}

int ChunkInfo::ParseChunkTrailer(const char* text, size_t size, long long& physicalSize, long long& logicalSize) {
    if (text == nullptr) return -1;
    const WorkText work(text, size);
    RecordScanner sc(work);
    int trailerSize = 0, fileId = 0, fileSeqNo = 0, chunkSeqNo = 0, chunkVolFM = 0;
    int64_t chunkVol = 0, logical = 0, physical = 0;
    Target values[] = {IntTo(trailerSize), IntTo(fileId),       IntTo(fileSeqNo),  IntTo(chunkSeqNo),
                       Int64To(chunkVol),  IntTo(chunkVolFM),   Int64To(logical),  Int64To(physical)};
    bool complete = false;
    if (sc.scan("CHUNK_TRAILER_VERSION 1 \n TrailerSize %d \n FileId %d \n FileSeqNo %d \n ChunkSeqNo %d \n "
                "ChunkVol %lld \n ChunkVolFM %d \n ChunkLogicalSize %lld \n ChunkPhysicalSize %lld \n "
                "CHUNK_TRAILER_END 1 \n",
                values, 8, complete) != 8) {
        TLlog(m_pLogDef, 1, "Invalid chunk trailer [%s]", work.text);
        return -1;
    }
    physicalSize = physical;
    logicalSize = logical;
    return 0;
}

bool ChunkInfo::UpdateDrRestoreChunkInfo(const DiVeraviMetaData& meta) {
    const _DiVeraviChunkInfo& chunk = meta.ChunkDetails;
    if (chunk.PhysicalChunkSize < 0 || chunk.LogicalChunkSize < 0) {
        TLlog(m_pLogDef, 1,
              "**ERROR** Invalid Dr Restore Chunk Info: ChunkId [%lld], PhysicalChunkSize [%lld], "
              "LogicalChunkSize [%lld]",
              static_cast<long long>(chunk.ChunkId), static_cast<long long>(chunk.PhysicalChunkSize),
              static_cast<long long>(chunk.LogicalChunkSize));
        return false;
    }
    m_archFileInfoMap.clear();
    // The parts a chunk map trailer names are what the chunk's header is held against; a
    // chunk found by its header alone (no trailer read) has nothing else to be held to.
    m_replyParts.clear();
    m_replyChunkArchFile = 0;
    if (meta.MetaDataType == DR_METADATA_CHUNK_MAP_TRAILER) {
        m_replyChunkArchFile = -1;
        for (const DiVeraviArchiveInfo& entry : meta.ArchiveInfoList)
            m_replyParts.emplace_back(entry.ArchFileId, entry.FileSeqNo);
    }
    m_llChunkId = chunk.ChunkId;
    m_nVolumeId = chunk.VolumeId;
    m_nFileNumber = static_cast<int32_t>(chunk.CurrentFileMarker);
    m_llTotalPhysicalSize = chunk.PhysicalChunkSize;
    m_llTotalLogicalSize = chunk.LogicalChunkSize;
    m_nChunkHeaderVersion = chunk.ChunkHeaderVersion;
    m_llPhysicalSizeRead = 0;
    m_llLogicalSizeRead = 0;

    const size_t keyLength = BoundedLength(chunk.HwEncKey, sizeof(chunk.HwEncKey));
    if (keyLength > 0) {
        // The key of this chunk replaces the previous chunk's, also when it cannot be
        // unwrapped: reading with another chunk's key would return wrong data.
        const std::string wrapped(chunk.HwEncKey, keyLength);
        m_hwEncKeyBucket = Tlc::unWrapKey(wrapped.c_str());
        if (m_hwEncKeyBucket.isEmpty()) {
            TLlog(m_pLogDef, 1, "Failed to unwrap the hardware encryption key of chunk [%lld]",
                  static_cast<long long>(m_llChunkId));
        }
    }

    TLlog(m_pLogDef, 1,
          "Got new Chunk Info. ChunkId [%lld], QuenfieldId [%d], CopyId[%d], VolumeId [%d], FileNumber [%d], "
          "NumberOfArchFiles [%d]",
          static_cast<long long>(m_llChunkId), static_cast<int>(m_lQuenfieldId), m_nCopyId, m_nVolumeId,
          m_nFileNumber, static_cast<int>(meta.ArchiveInfoList.size()));

    for (const DiVeraviArchiveInfo& entry : meta.ArchiveInfoList) {
        CDMArchFileInfo record;
        record.ArchFileId = entry.ArchFileId;
        record.PhysicalSizeInChunk = entry.PhysicalSizeInChunk;
        record.LogicalSizeInChunk = entry.LogicalSizeInChunk;
        record.PhysicalOffsetForChunk = entry.PhysicalOffsetForChunk;
        record.LogicalOffsetForChunk = entry.LogicalOffsetForChunk;
        record.PhysicalReadOffset = entry.PhysicalOffsetForChunk;
        record.LogicalReadOffset = entry.LogicalOffsetForChunk;
        record.PhysicalReadStartOffset = 0;
        record.LogicalReadStartOffset = 0;
        record.ChunkSeqNumber = chunk.ChunkSeqNo;
        // An archive file named twice in one chunk's record (a damaged trailer) cannot be
        // told apart on reading: the second is not taken over the first. Nor is a part
        // whose offsets and sizes no medium can hold.
        bool added = false;
        if (ValidPart(entry.PhysicalOffsetForChunk, entry.PhysicalSizeInChunk) &&
            ValidPart(entry.LogicalOffsetForChunk, entry.LogicalSizeInChunk)) {
            try {
                added = m_archFileInfoMap.emplace(record.ArchFileId, record).second;
            } catch (const std::bad_alloc&) {
                added = false;
            }
        }
        if (!added) {
            TLlog(m_pLogDef, 1,
                  "Failed to insert New Chunk Info: Archive FileId [%d], PhysicalSizeInCurrChunk [%lld], "
                  "LogicalSizeInCurrChunk [%lld], PhysicalStartOffset [%lld],LogicalStartOffset [%lld]",
                  entry.ArchFileId, static_cast<long long>(entry.PhysicalSizeInChunk),
                  static_cast<long long>(entry.LogicalSizeInChunk),
                  static_cast<long long>(entry.PhysicalOffsetForChunk),
                  static_cast<long long>(entry.LogicalOffsetForChunk));
            return false;
        }
        TLlog(m_pLogDef, 1,
              "New Chunk Info: Archive FileId [%d], PhysicalSizeInCurrChunk [%lld], LogicalSizeInCurrChunk [%lld], "
              "PhysicalStartOffset [%lld], LogicalStartOffset [%lld]",
              entry.ArchFileId, static_cast<long long>(entry.PhysicalSizeInChunk),
              static_cast<long long>(entry.LogicalSizeInChunk), static_cast<long long>(entry.PhysicalOffsetForChunk),
              static_cast<long long>(entry.LogicalOffsetForChunk));
    }
    return true;
}
