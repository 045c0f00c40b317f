// The chunk map trailer (version 5): the ASCII record written after a chunk that makes a
// medium readable without the backup database. Sized in whole volume blocks, built from
// the chunk record and its archive-file map, and parsed back into a ChunkMapTrailerInfo.
#include "DataMover2/ChunkInfo.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "DataMover2/ChunkInfoInternal.h"

using chunkinfo_detail::TrailerText;

namespace {

// Copies a value into a fixed text field, always leaving it NUL-ended.
void CopyField(char* field, size_t fieldSize, const char* value) {
    // Copies at most fieldSize - 1 bytes, so a longer value is cut, and zero-fills the rest. The
    // field must hold at least one byte.
    std::strncpy(field, value, fieldSize - 1);
    field[fieldSize - 1] = '\0';
}

}  // namespace

// Adds up the header area, one fixed block per archive file and the metadata lines, then rounds up
// to whole volume blocks. On failure size is 0.
bool ChunkInfo::calculateMaxChunkMapTrailerSize(int& blockSize, int& size, int numberOfArchFiles) {
    if (blockSize < 1) {
        TLlog(m_pLogDef, 1, "Failed create chunk map trailer. Invalid block size recieved.");
        size = 0;
        return false;
    }
    int64_t metaData = 0;
    // The extra byte is for the newline that prepareChunkMapTrailer puts after each text.
    for (const std::string& text : m_lstMetaDataStrings) metaData += static_cast<int64_t>(text.size()) + 1;
    const int64_t files = numberOfArchFiles > 0 ? numberOfArchFiles : 0;
    // `files` is 64-bit, so a large count cannot overflow the product before the range check
    // below.
    const int64_t bytes = files * CHUNK_MAP_TRAILER_BLOCK_SIZE + CHUNK_MAP_TRAILER_HEADER_AREA + metaData;
    // Rounds up: 70000 bytes with a block size of 65536 give 135535 / 65536 = 2 blocks, a trailer
    // of 131072 bytes.
    int64_t blocks = (bytes + blockSize - 1) / blockSize;
    if (blocks < 1) blocks = 1;
    const int64_t total = blocks * blockSize;
    // The size goes out as an int and into the header's TrailerSize line, so a larger total is
    // refused rather than cut.
    if (total > INT32_MAX) {
        TLlog(m_pLogDef, 1, "Failed create chunk map trailer. Trailer size %lld is too large.",
              static_cast<long long>(total));
        size = 0;
        return false;
    }
    size = static_cast<int>(total);
    return true;
}

bool ChunkInfo::prepareChunkMapTrailer(int blockSize, char*& buffer, int& size) {
    // An empty host turns off the NAS object name lookup.
    return prepareChunkMapTrailer(blockSize, buffer, size, std::string());
}

// On success the caller owns the buffer and gives it back through freeChunkMapTrailer. On failure
// the buffer is null and size is 0, so there is nothing to free.
bool ChunkInfo::prepareChunkMapTrailer(int blockSize, char*& buffer, int& size, const std::string& host) {
    size = 0;
    buffer = nullptr;
    // This count sizes the buffer and is written to the header. It must use the same test as the
    // block loop below, or the reader would look for blocks that are not there.
    int withData = 0;
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second.PhysicalSizeInChunk != 0) ++withData;
    int trailerSize = 0;
    if (!calculateMaxChunkMapTrailerSize(blockSize, trailerSize, withData)) return false;
    // A failed allocation has to come back as null to be logged and returned as false; the plain
    // form of new would throw.
    char* buf = new (std::nothrow) char[trailerSize];
    if (buf == nullptr) {
        TLlog(m_pLogDef, 1, "Failed to allocate memory for chunk map trailer");
        return false;
    }
    // Unused space is filled with the character '0', not with zero bytes. The text of the header
    // and of each block still ends in the NUL that snprintf writes.
    std::memset(buf, '0', trailerSize);

    // Every text goes in cleaned of control characters: a name holding a newline would
    // otherwise add name-value pairs of its own to the record.
    const int headerLen = std::snprintf(
        buf, CHUNK_MAP_TRAILER_HEADER_AREA,
        "CHUNK_MAP_TRAILER_VERSION %d\nTrailerSize %d\nNumberOfArchFilesInChunk %d\nQuenfieldId %ld\nChunkId "
        "%lld\nArchGroupId %d\nCopyId %d\nStreamId %d\nMediaGroupId %d\nFileMarkNumber %d\nVolumeId "
        "%d\nTotalPhysicalChunkSize %lld\nTotalLogicalChunkSize %lld\nMeridelVersion %s\nuniqueMediaIdString "
        "%s\nHwEncKey %s\nSIDBEngineId %d\nVarnholdVersion %s\n",
        CHUNK_MAP_TRAILER_VERSION_WRITTEN, trailerSize, withData, static_cast<long>(m_lQuenfieldId),
        static_cast<long long>(m_llChunkId), m_nArchGroupId, m_nCopyId, m_nStreamId, m_nMediaGroupId, m_nFileNumber,
        m_nVolumeId, static_cast<long long>(m_llTotalPhysicalSize), static_cast<long long>(m_llTotalLogicalSize),
        TrailerText(m_sQHVersion).c_str(), TrailerText(m_sUniqueMediaIdString).c_str(),
        TrailerText(m_sHwEncKeyForTrailer).c_str(), static_cast<int>(m_uSIDBEngineId),
        TrailerText(m_sVHVersion).c_str());
    // snprintf returns the length the full text needs without its NUL, so a result equal to the
    // area size already means that a character was lost.
    if (headerLen < 0 || headerLen >= CHUNK_MAP_TRAILER_HEADER_AREA) {
        // A cut header would lose its last lines; the trailer must describe the chunk whole.
        TLlog(m_pLogDef, 1, "Failed to build chunk map trailer: the header text of %d bytes exceeds %d bytes.",
              headerLen, CHUNK_MAP_TRAILER_HEADER_AREA - 1);
        delete[] buf;
        return false;
    }

    // Blocks start at a fixed offset whatever the length of the header text; the parser computes
    // the same positions.
    int64_t offset = CHUNK_MAP_TRAILER_HEADER_AREA;
    for (auto& entry : m_archFileInfoMap) {
        CDMArchFileInfo& r = entry.second;
        // `r` refers to the map's own entry, so a name the lookup stores in it stays in the chunk
        // record too. This comes before the size test, so entries without data are looked up as
        // well.
        if (r.AppType == DM_APP_TYPE_NDMP && r.FileType == 1 && r.ChunkSeqNumber == 1 && r.ObjNameForNAS == "N/A" &&
            !host.empty()) {
            lookUpNasObjectName(r, host);
        }
        if (r.PhysicalSizeInChunk == 0) continue;
        // The parser depends on the order of these lines. ArchiveFileVersion comes first because
        // it decides which line ends the block, and ObjNameVersionForNAS comes last because
        // reading stops there.
        const int blockLen = std::snprintf(
            buf + offset, CHUNK_MAP_TRAILER_BLOCK_SIZE,
            "ArchiveFileVersion %d\nArchFileId %d\nIsArchFileClosed %d\nAppId %d\nJobId %lld\nCreateJobId "
            "%lld\nAppType %d\nBackupLevel %d\nBackupTime %d\nFileType %d\nFileSeqNo %ld\nClientName "
            "%s\nArchiveFileName %s\nChunkSeqNumber %ld\nPhysicalSizeInChunk %lld\nLogicalSizeInChunk "
            "%lld\nPhysicalOffsetForChunk %lld\nLogicalOffsetForChunk %lld\nEncryptionType %d\nNeedPassPhrase "
            "%d\nDataEncKey %s\nRsaPriKey %s\nObjNameForNAS %s\nObjNameVersionForNAS %lu\n",
            CHUNK_MAP_TRAILER_ARCHIVE_FILE_VERSION, r.ArchFileId, r.CloseState == DM_AF_CLOSE_PENDING ? 1 : 0,
            r.AppId, static_cast<long long>(r.JobId), static_cast<long long>(r.CreateJobId), r.AppType,
            r.BackupLevel, r.BackupTime, r.FileType, static_cast<long>(r.FileSeqNo),
            TrailerText(r.ClientName).c_str(), TrailerText(r.ArchiveFileName).c_str(),
            static_cast<long>(r.ChunkSeqNumber), static_cast<long long>(r.PhysicalSizeInChunk),
            static_cast<long long>(r.LogicalSizeInChunk), static_cast<long long>(r.PhysicalOffsetForChunk),
            static_cast<long long>(r.LogicalOffsetForChunk), r.EncryptionType, r.NeedPassPhrase,
            TrailerText(r.DataEncKey).c_str(), TrailerText(r.RsaPriKey).c_str(),
            TrailerText(r.ObjNameForNAS).c_str(), static_cast<unsigned long>(r.ObjNameVersionForNAS));
        if (blockLen < 0 || blockLen >= CHUNK_MAP_TRAILER_BLOCK_SIZE) {
            // A longer block would run into the next one and both would be lost on restore.
            TLlog(m_pLogDef, 1,
                  "Failed to build chunk map trailer: the block of archive file [%d] of %d bytes exceeds %d bytes.",
                  r.ArchFileId, blockLen, CHUNK_MAP_TRAILER_BLOCK_SIZE - 1);
            // `buffer` is set only at the very end, so the caller cannot release this memory and
            // it has to be freed here.
            delete[] buf;
            return false;
        }
        offset += CHUNK_MAP_TRAILER_BLOCK_SIZE;
    }

    // Metadata lines follow directly after the last block, at the position where one more block
    // would start.
    for (const std::string& text : m_lstMetaDataStrings) {
        const std::string line = text + "\n";
        const int64_t room = trailerSize - offset;
        if (static_cast<int64_t>(line.size()) > room) {
            TLlog(m_pLogDef, 1, "Optional metadata size exceeded chunk map trailer buffer size");
            // Metadata is optional: a line that does not fit ends the copying, but the trailer is
            // still returned, with the archive files complete.
            break;
        }
        // strncpy fills the rest of the room with zero bytes, so the '0' filler behind the
        // metadata disappears. The next line then overwrites the start of that zeroed space.
        std::strncpy(buf + offset, line.c_str(), static_cast<size_t>(room));
        offset += static_cast<int64_t>(line.size());
    }
    buffer = buf;
    size = trailerSize;
    return true;
}

// Must be given a buffer from prepareChunkMapTrailer, since it uses delete[]. The pointer is
// cleared, so a second call does nothing.
void ChunkInfo::freeChunkMapTrailer(char*& buffer) const {
    if (buffer == nullptr) return;
    delete[] buffer;
    buffer = nullptr;
}

int ChunkInfo::GetNextNameValue(char*& cursor, char*& name, char*& value) {
    // With a null end only a NUL byte or the length limits stop the scan, so the text must be
    // NUL-ended.
    return GetNextNameValue(cursor, nullptr, name, value);
}

// Splits the text in place: "CopyId 7\nStreamId 2\n" gives the name "CopyId" and the value "7",
// and leaves the cursor at "StreamId". Name and value point into the text and live only as long as
// it does. The separators become NUL bytes, so a second scan from the same start stops at the
// first name; it needs a fresh copy.
int ChunkInfo::GetNextNameValue(char*& cursor, const char* end, char*& name, char*& value) {
    // Looks at no more than `limit` characters, never at `end` or past a NUL byte.
    auto split = [&cursor, end](char wanted, int limit, char*& start) -> int {
        start = cursor;
        for (int i = 0; i < limit; ++i) {
            // The end is tested before the byte is read, so a text without a NUL is never read
            // past its size.
            if (end != nullptr && cursor >= end) return -1;
            const char c = *cursor;
            if (c == '\0') return -1;
            if (c == wanted) {
                *cursor = '\0';
                ++cursor;
                return 0;
            }
            ++cursor;
        }
        return -1;
    };
    // The limit counts the separator too, hence the + 1: a name of exactly
    // CHUNK_MAP_TRAILER_MAX_NAME characters is still accepted.
    if (split(' ', CHUNK_MAP_TRAILER_MAX_NAME + 1, name) != 0) return -1;
    // Only the newline ends a value, so it may contain spaces, as client names can, or be empty.
    if (split('\n', CHUNK_MAP_TRAILER_MAX_VALUE + 1, value) != 0) return -1;
    return 0;
}

bool ChunkInfo::GetChunkMapTrailerSize(char* text, int& size) {
    return GetChunkMapTrailerSize(text, -1, size);
}

// Scans only as far as the TrailerSize line, so the beginning of a trailer is enough. Returns true
// only for a positive size. The scan alters the text up to that line.
bool ChunkInfo::GetChunkMapTrailerSize(char* text, int textSize, int& size) {
    size = 0;
    if (text == nullptr) {
        TLlog(m_pLogDef, 1, "Failed to GetChunkMapTrailerSize(). charChunkMapTrailer recieved is NULL.");
        return false;
    }
    // A negative textSize means the length is unknown; the text must then be NUL-ended.
    const char* end = textSize >= 0 ? text + textSize : nullptr;
    char* cursor = text;
    char* name = nullptr;
    char* value = nullptr;
    // A malformed line or the end of the text stops the loop with size still 0, which is reported
    // as failure.
    while (GetNextNameValue(cursor, end, name, value) == 0) {
        if (std::strcmp(name, "TrailerSize") == 0) {
            size = chunkinfo_detail::ValueToInt32(value);
            break;
        }
    }
    // A size that is not positive cannot be read from media: the caller would size its
    // buffer with it.
    if (size < 0) size = 0;
    return size != 0;
}

int ChunkInfo::parseChunkMapTrailer(char* text, int size, ChunkMapTrailerInfo& out) {
    std::string fault;
    // For callers that need only the result code; the description of a contradicted count is
    // dropped.
    return parseChunkMapTrailer(text, size, out, fault);
}

// Returns 0 or -1. `fault` gets a text only when the archive file count is contradicted; other
// failures leave it empty. On failure `out` keeps what was read so far, and archive files are
// appended to its list, so a fresh `out` is expected.
int ChunkInfo::parseChunkMapTrailer(char* text, int size, ChunkMapTrailerInfo& out, std::string& fault) {
    using namespace chunkinfo_detail;
    fault.clear();
    if (text == nullptr) {
        TLlog(m_pLogDef, 1, "Failed to parseChunkMapTrailer(). charChunkMapTrailer recieved is NULL.");
        return -1;
    }
    // A zero or negative size becomes an empty text, which then fails because no header end is
    // found.
    const int64_t textSize = size > 0 ? size : 0;
    const char* end = text + textSize;
    // Only these two fields are cleared up front. Any other field whose line is absent keeps the
    // value the caller had in it.
    out.MeridelVersion[0] = '\0';
    out.HwEncKey[0] = '\0';

    // Header: name-value lines from offset 0 up to the HwEncKey line (uniqueMediaIdString
    // for a version-1 trailer).
    bool headerDone = false;
    {
        char* cursor = text;
        char* name = nullptr;
        char* value = nullptr;
        // Names that match no branch are skipped, so an unknown line does not stop the parse. A
        // name that occurs twice takes its last value.
        while (!headerDone && GetNextNameValue(cursor, end, name, value) == 0) {
            if (std::strcmp(name, "CHUNK_MAP_TRAILER_VERSION") == 0) {
                out.Version = ValueToInt32(value);
            } else if (std::strcmp(name, "TrailerSize") == 0) {
                out.TrailerSize = ValueToInt32(value);
            } else if (std::strcmp(name, "NumberOfArchFilesInChunk") == 0) {
                out.NumberOfArchFilesInChunk = ValueToInt32(value);
            } else if (std::strcmp(name, "QuenfieldId") == 0) {
                out.QuenfieldId = ValueToLong(value);
            } else if (std::strcmp(name, "ChunkId") == 0) {
                // The break leaves the loop with headerDone still false, so an unreadable 64-bit
                // number fails the whole parse. The values read through ValueToInt32 become 0
                // instead when they hold no digits.
                if (!ValueToInt64(value, out.ChunkId)) break;
            } else if (std::strcmp(name, "ArchGroupId") == 0) {
                out.ArchGroupId = ValueToInt32(value);
            } else if (std::strcmp(name, "CopyId") == 0) {
                out.CopyId = ValueToInt32(value);
            } else if (std::strcmp(name, "StreamId") == 0) {
                out.StreamId = ValueToInt32(value);
            } else if (std::strcmp(name, "MediaGroupId") == 0) {
                out.MediaGroupId = ValueToInt32(value);
            } else if (std::strcmp(name, "FileMarkNumber") == 0) {
                out.FileMarkNumber = ValueToInt32(value);
            } else if (std::strcmp(name, "VolumeId") == 0) {
                out.VolumeId = ValueToInt32(value);
            } else if (std::strcmp(name, "TotalPhysicalChunkSize") == 0) {
                if (!ValueToInt64(value, out.TotalPhysicalChunkSize)) break;
            } else if (std::strcmp(name, "TotalLogicalChunkSize") == 0) {
                if (!ValueToInt64(value, out.TotalLogicalChunkSize)) break;
            } else if (std::strcmp(name, "MeridelVersion") == 0) {
                CopyField(out.MeridelVersion, sizeof out.MeridelVersion, value);
            } else if (std::strcmp(name, "uniqueMediaIdString") == 0) {
                CopyField(out.uniqueMediaIdString, sizeof out.uniqueMediaIdString, value);
                // Works because the version line comes before this one; a version-1 header has no
                // HwEncKey line to wait for.
                if (out.Version == 1) headerDone = true;
            } else if (std::strcmp(name, "HwEncKey") == 0) {
                CopyField(out.HwEncKey, sizeof out.HwEncKey, value);
                headerDone = true;
            } else if (std::strcmp(name, "SIDBEngineId") == 0) {
                if (!ValueToUInt32(value, out.SIDBEngineId)) {
                    TLlog(m_pLogDef, 1, "Incorrect engine id [%s]", value);
                    return -1;
                }
            } else if (std::strcmp(name, "VarnholdVersion") == 0) {
                CopyField(out.VarnholdVersion, sizeof out.VarnholdVersion, value);
            }
        }
    }
    if (!headerDone) {
        TLlog(m_pLogDef, 1, "**ERROR** Could not Parse Chunk Map trailer");
        return -1;
    }

    // The count says how many archive-file blocks follow, each at its fixed offset. A
    // count no writer gives, or one that leaves out blocks the trailer holds, is damage:
    // taken as it stands it would drop archive files from the chunk (an empty chunk, to
    // the reader, when it is 0) and the volume would read as if they were never written.
    auto contradicted = [&](const char* what) {
        char text[200];
        std::snprintf(text, sizeof text, "its NumberOfArchFilesInChunk %d %s", out.NumberOfArchFilesInChunk, what);
        fault = text;
        TLlog(m_pLogDef, 1, "**ERROR** The chunk map trailer of chunk [%lld] is damaged: %s",
              static_cast<long long>(out.ChunkId), text);
        return -1;
    };
    // A negative count would otherwise skip the loop below and pass for a chunk without archive
    // files.
    if (out.NumberOfArchFilesInChunk < 0) return contradicted("is no number of archive files");
    for (int64_t k = 0; k < out.NumberOfArchFilesInChunk; ++k) {
        // Block 0 starts right after the header area and block 2 two block sizes later. The 64-bit
        // k keeps the product from overflowing for any count.
        const int64_t blockOffset = CHUNK_MAP_TRAILER_HEADER_AREA + k * CHUNK_MAP_TRAILER_BLOCK_SIZE;
        bool blockDone = false;
        CDMArchFileInfo r;
        // A block that would start past the text leaves blockDone false, so a count that is too
        // large fails at the first missing block instead of running on.
        if (blockOffset < textSize) {
            char* cursor = text + blockOffset;
            char* name = nullptr;
            char* value = nullptr;
            int blockVersion = 0;
            // The scan is bounded by the end of the text, not of the block; it is the block's last
            // line that stops it from reading on into the next one.
            while (!blockDone && GetNextNameValue(cursor, end, name, value) == 0) {
                if (std::strcmp(name, "ArchiveFileVersion") == 0) {
                    blockVersion = ValueToInt32(value);
                } else if (std::strcmp(name, "ArchFileId") == 0) {
                    r.ArchFileId = ValueToInt32(value);
                } else if (std::strcmp(name, "IsArchFileClosed") == 0) {
                    // Takes the 0 or 1 that the writer stored, so the states other than
                    // DM_AF_CLOSE_PENDING can no longer be told apart.
                    r.CloseState = ValueToInt32(value);
                } else if (std::strcmp(name, "AppId") == 0) {
                    r.AppId = ValueToInt32(value);
                } else if (std::strcmp(name, "JobId") == 0) {
                    // As in the header, a failed 64-bit scan leaves the loop before blockDone is
                    // set and so rejects the block.
                    if (!ValueToInt64(value, r.JobId)) break;
                } else if (std::strcmp(name, "CreateJobId") == 0) {
                    if (!ValueToInt64(value, r.CreateJobId)) break;
                } else if (std::strcmp(name, "AppType") == 0) {
                    r.AppType = ValueToInt32(value);
                } else if (std::strcmp(name, "BackupLevel") == 0) {
                    r.BackupLevel = ValueToInt32(value);
                } else if (std::strcmp(name, "BackupTime") == 0) {
                    r.BackupTime = ValueToInt32(value);
                } else if (std::strcmp(name, "FileType") == 0) {
                    r.FileType = ValueToInt32(value);
                } else if (std::strcmp(name, "FileSeqNo") == 0) {
                    r.FileSeqNo = ValueToInt32(value);
                } else if (std::strcmp(name, "ClientName") == 0) {
                    // Assigning to a string copies the value, so the record stays valid after the
                    // text buffer is released.
                    r.ClientName = value;
                } else if (std::strcmp(name, "ArchiveFileName") == 0) {
                    r.ArchiveFileName = value;
                } else if (std::strcmp(name, "ChunkSeqNumber") == 0) {
                    r.ChunkSeqNumber = ValueToInt32(value);
                } else if (std::strcmp(name, "PhysicalSizeInChunk") == 0) {
                    if (!ValueToInt64(value, r.PhysicalSizeInChunk)) break;
                } else if (std::strcmp(name, "LogicalSizeInChunk") == 0) {
                    if (!ValueToInt64(value, r.LogicalSizeInChunk)) break;
                } else if (std::strcmp(name, "PhysicalOffsetForChunk") == 0) {
                    if (!ValueToInt64(value, r.PhysicalOffsetForChunk)) break;
                } else if (std::strcmp(name, "LogicalOffsetForChunk") == 0) {
                    if (!ValueToInt64(value, r.LogicalOffsetForChunk)) break;
                } else if (std::strcmp(name, "EncryptionType") == 0) {
                    r.EncryptionType = ValueToInt32(value);
                } else if (std::strcmp(name, "NeedPassPhrase") == 0) {
                    r.NeedPassPhrase = ValueToInt32(value);
                } else if (std::strcmp(name, "DataEncKey") == 0) {
                    r.DataEncKey = value;
                } else if (std::strcmp(name, "RsaPriKey") == 0) {
                    r.RsaPriKey = value;
                    // A version-1 block ends here, without the NAS object lines. For other
                    // versions reading goes on to ObjNameVersionForNAS.
                    if (blockVersion == 1) blockDone = true;
                } else if (std::strcmp(name, "ObjNameForNAS") == 0) {
                    r.ObjNameForNAS = value;
                } else if (std::strcmp(name, "ObjNameVersionForNAS") == 0) {
                    r.ObjNameVersionForNAS = static_cast<uint64_t>(ValueToLong(value));
                    blockDone = true;
                }
            }
        }
        // One incomplete block fails the whole trailer; the archive files before it are already in
        // the list.
        if (!blockDone) {
            TLlog(m_pLogDef, 1, "**ERROR** Could not Parse Chunk Map trailer- Archive File Information");
            return -1;
        }
        out.ArchFileList.push_back(std::move(r));
    }
    static const char kBlockStart[] = "ArchiveFileVersion ";
    // The slot just behind the counted blocks. With a count of 2 it lies two block sizes after the
    // header area; a third block found there proves the count too low.
    const int64_t next = CHUNK_MAP_TRAILER_HEADER_AREA +
                         static_cast<int64_t>(out.NumberOfArchFilesInChunk) * CHUNK_MAP_TRAILER_BLOCK_SIZE;
    // The length is tested first, so memcmp stays inside the text. The - 1 leaves the literal's
    // NUL out of the comparison, since the text has a version number at that place.
    if (next + static_cast<int64_t>(sizeof kBlockStart) - 1 <= textSize &&
        std::memcmp(text + next, kBlockStart, sizeof kBlockStart - 1) == 0) {
        return contradicted("leaves out the archive-file records that follow its last one");
    }
    return 0;
}

void ChunkInfo::printToLog() {
    TLlog(m_pLogDef, 2,
          "\nThe entries in the CHUNK MAP for MEDIAGROUPID %d\n---------------------------------------------\n"
          "Arch Group Id(SP id) =%d\n"
          "Copy Id              =%d\n"
          "Quenfield Id          =%ld\n"
          "Stream   Id          =%d\n"
          "File Number          =%d\n"
          "Volume Id            =%d\n",
          m_nMediaGroupId, m_nArchGroupId, m_nCopyId, static_cast<long>(m_lQuenfieldId), m_nStreamId, m_nFileNumber,
          m_nVolumeId);
    // Each archive file gets a log call of its own. Entries without data in the chunk are listed
    // too, unlike in the trailer.
    for (const auto& entry : m_archFileInfoMap) {
        const CDMArchFileInfo& r = entry.second;
        TLlog(m_pLogDef, 2,
              "Archive file id      = %d\n"
              "Job Id               = %lld\n"
              "App id               = %d\n"
              "App Type             = %d\n"
              "CurrentPhysicalSize  = %lld\n"
              "CurrentLogicalSize   = %lld\n"
              "ChunkSequenceNumber  = %d\n",
              r.ArchFileId, static_cast<long long>(r.JobId), r.AppId, r.AppType,
              static_cast<long long>(r.PhysicalSizeInChunk), static_cast<long long>(r.LogicalSizeInChunk),
              static_cast<int>(r.ChunkSeqNumber));
    }
}
