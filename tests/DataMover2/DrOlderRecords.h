#pragma once
// Builds the text records of older media, which this system reads but never writes:
// the archive-file header (versions 1 and 2), the archive-file trailer (versions 1 and
// 2), the version-1 chunk header and the version-1 chunk trailer, each as the 1024-byte block that stands on media
// (the text, a NUL byte, blanks to the end). Tests of the disaster-recovery reader plant
// them on a volume; the record parsers' tests read them back.
//
//   vh::test::OlderArchiveFile af;            // defaults give a valid version-2 record
//   af.fileId = 7;
//   std::vector<char> block = vh::test::ArchiveFileHeaderBlock(af);
#include <cstdio>
#include <string>
#include <vector>

namespace vh {
namespace test {

// The values of an archive-file header or trailer. Version 1 records carry only the
// values up to appId (and a trailer its two sizes).
struct OlderArchiveFile {
    int version = 2;
    int size = 1024;  // HeaderSize, or the trailer's size line
    int fileId = 31;
    int fileSeqNo = 1;
    int streamId = 2;
    std::string archiveFileGroup = "SP_Copy1";
    int agroupId = 5;
    int copyId = 6;
    int appId = 17;
    long long jobId = 4242;
    int appType = 29;
    int backupLevel = 1;
    int backupTime = 1700000000;
    int fileType = 1;
    int subAppType = 3;
    std::string clientName = "drclient";
    std::string archiveFileName = "JOB 4242 DATA";   // may hold blanks
    std::string meridelVersion = "11.0 SP 4";        // may hold blanks
    long long physicalFileSize = 123456;
    long long logicalFileSize = 100000;
};

// The version-1 chunk trailer at the end of a version-1 chunk.
struct OlderChunkTrailer {
    int trailerSize = 1024;
    int fileId = 31;
    int fileSeqNo = 1;
    int chunkSeqNo = 1;
    long long chunkVol = 9;
    int chunkVolFM = 4;
    long long chunkLogicalSize = 5000;
    long long chunkPhysicalSize = 6000;
};

// A version-1 chunk header (the chunk that ends with a chunk trailer).
struct OlderChunkHeader {
    int headerSize = 1024;
    unsigned long fileId = 31;
    unsigned long fileSeqNo = 1;
    unsigned long chunkSeqNo = 1;
    unsigned long long chunkVol = 9;
    int chunkVolFM = 4;
};

namespace older_detail {

template <typename... Args>
std::string Format(const char* pattern, Args... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string out(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
    std::snprintf(&out[0], out.size(), pattern, args...);
    out.resize(out.size() - 1);
    return out;
}

}  // namespace older_detail

inline std::string ArchiveFileHeaderText(const OlderArchiveFile& a) {
    using older_detail::Format;
    const std::string common = Format(
        "HeaderSize %d \n FileId %d \n FileSeqNo %d \n StreamId %d \n ArchiveFileGroup %s \n AgroupId %d \n "
        "CopyId %d \n AppId %d \n ",
        a.size, a.fileId, a.fileSeqNo, a.streamId, a.archiveFileGroup.c_str(), a.agroupId, a.copyId, a.appId);
    if (a.version == 1) return "ARCHIVE_FILE_HEADER_VERSION 1 \n " + common + "ARCHIVE_FILE_HEADER_END 1 \n";
    return Format("ARCHIVE_FILE_HEADER_VERSION %d \n ", a.version) + common +
           Format("JobId %lld\n AppType %d \n BackupLevel %d \n BackupTime %d \n FileType %d \n SubAppType %d \n "
                  "ClientName %s \n ArchiveFileName %s \n MeridelVersion %s \n ARCHIVE_FILE_HEADER_END %d \n",
                  a.jobId, a.appType, a.backupLevel, a.backupTime, a.fileType, a.subAppType, a.clientName.c_str(),
                  a.archiveFileName.c_str(), a.meridelVersion.c_str(), a.version);
}

inline std::string ArchiveFileTrailerText(const OlderArchiveFile& a) {
    using older_detail::Format;
    if (a.version == 1) {
        return Format(
            "ARCHIVE_FILE_TRAILER_VERSION 1 \n HeaderSize %d \n FileId %d \n FileSeqNo %d \n StreamId %d \n "
            "ArchiveFileGroup %s \n AgroupId %d \n CopyId %d \n AppId %d \n PhysicalFileSize %lld\nLogicalFileSize "
            "%lld\nARCHIVE_FILE_TRAILER_VERSION 1 \n",
            a.size, a.fileId, a.fileSeqNo, a.streamId, a.archiveFileGroup.c_str(), a.agroupId, a.copyId, a.appId,
            a.physicalFileSize, a.logicalFileSize);
    }
    return Format(
               "ARCHIVE_FILE_TRAILER_VERSION %d \n TrailerSize %d \n FileId %d \n FileSeqNo %d \n StreamId %d \n "
               "ArchiveFileGroup %s \n AgroupId %d \n CopyId %d \n AppId %d \n JobId %lld\n AppType %d \n ",
               a.version, a.size, a.fileId, a.fileSeqNo, a.streamId, a.archiveFileGroup.c_str(), a.agroupId,
               a.copyId, a.appId, a.jobId, a.appType) +
           Format("BackupLevel %d \n BackupTime %d \n FileType %d \n SubAppType %d \n ClientName %s \n "
                  "ArchiveFileName %s \n MeridelVersion %s \n PhysicalFileSize %lld\nLogicalFileSize "
                  "%lld\nARCHIVE_FILE_TRAILER_END %d \n",
                  a.backupLevel, a.backupTime, a.fileType, a.subAppType, a.clientName.c_str(),
                  a.archiveFileName.c_str(), a.meridelVersion.c_str(), a.physicalFileSize, a.logicalFileSize,
                  a.version);
}

inline std::string ChunkTrailerText(const OlderChunkTrailer& t) {
    return older_detail::Format(
        "CHUNK_TRAILER_VERSION 1 \n TrailerSize %d \n FileId %d \n FileSeqNo %d \n ChunkSeqNo %d \n ChunkVol %lld "
        "\n ChunkVolFM %d \n ChunkLogicalSize %lld \n ChunkPhysicalSize %lld \n CHUNK_TRAILER_END 1 \n",
        t.trailerSize, t.fileId, t.fileSeqNo, t.chunkSeqNo, t.chunkVol, t.chunkVolFM, t.chunkLogicalSize,
        t.chunkPhysicalSize);
}

inline std::string ChunkHeaderV1Text(const OlderChunkHeader& h) {
    return older_detail::Format(
        "CHUNK_HEADER_VERSION 1 \n HeaderSize %d \n FileId %lu \n FileSeqNo %lu \n ChunkSeqNo %lu \n ChunkVol %llu "
        "\n ChunkVolFM %d \n CHUNK_HEADER_END 1 \n",
        h.headerSize, h.fileId, h.fileSeqNo, h.chunkSeqNo, h.chunkVol, h.chunkVolFM);
}

// A record as it stands on media: its text, a NUL byte, then blanks to `size` bytes (a
// text of `size` bytes or more is cut to size - 1 and NUL-ended).
inline std::vector<char> RecordBlock(const std::string& text, size_t size = 1024) {
    std::vector<char> block(size, ' ');
    if (size == 0) return block;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    text.copy(block.data(), n);
    block[n] = '\0';
    return block;
}

inline std::vector<char> ArchiveFileHeaderBlock(const OlderArchiveFile& a) {
    return RecordBlock(ArchiveFileHeaderText(a));
}
inline std::vector<char> ArchiveFileTrailerBlock(const OlderArchiveFile& a) {
    return RecordBlock(ArchiveFileTrailerText(a));
}
inline std::vector<char> ChunkTrailerBlock(const OlderChunkTrailer& t) { return RecordBlock(ChunkTrailerText(t)); }
inline std::vector<char> ChunkHeaderV1Block(const OlderChunkHeader& h) { return RecordBlock(ChunkHeaderV1Text(h)); }

}  // namespace test
}  // namespace vh
