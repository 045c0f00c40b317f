// The chunk header: the blank-filled name-value text at the start of every chunk.
// Version 3 is written for every chunk, version 2 for NAS media; 1 to 3 are read.
#include "DataMover2/ChunkInfo.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "DataMover2/ChunkInfoInternal.h"

namespace {

const char kHeaderV3[] =
    "CHUNK_HEADER_VERSION 3 \n HeaderSize %d \n FileId %lu \n FileSeqNo %lu \n ChunkSeqNo %lu \n ChunkVol %llu \n "
    "ChunkVolFM %d \n CHUNK_HEADER_END 3 \n";
const char kHeaderV2[] =
    "CHUNK_HEADER_VERSION 2 HeaderSize %d FileId %lu FileSeqNo %lu ChunkSeqNo %lu ChunkVol %llu ChunkVolFM %d "
    "TagHeaderOffset %lu CHUNK_HEADER_END 2";

const char kScanV2[] =
    "CHUNK_HEADER_VERSION 2 HeaderSize %lu FileId %lu FileSeqNo %lu ChunkSeqNo %lu ChunkVol %llu ChunkVolFM %lu "
    "TagHeaderOffset %lu CHUNK_HEADER_END 2";
const char kScanV3[] =
    "CHUNK_HEADER_VERSION 3 \n HeaderSize %lu \n FileId %lu \n FileSeqNo %lu \n ChunkSeqNo %lu \n ChunkVol %llu \n "
    "ChunkVolFM %lu \n CHUNK_HEADER_END 3 \n";
const char kScanV1[] =
    "CHUNK_HEADER_VERSION 1 \n HeaderSize %lu \n FileId %lu \n FileSeqNo %lu \n ChunkSeqNo %lu \n ChunkVol %llu \n "
    "ChunkVolFM %lu \n CHUNK_HEADER_END 1 \n";

}  // namespace

char* ChunkInfo::GetChunkHeader(int afId, unsigned long fileSeqNo, bool version2, unsigned long tagHeaderOffset,
                                unsigned long* size) {
    unsigned long newSize = size != nullptr ? *size : CHUNK_HEADER_MIN_SIZE;
    const CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        TLlog(m_pLogDef, 1,
              "**ERROR** Could not create chunk header for archive file id = %d as this archFile is not found in the "
              "chunk map.",
              afId);
        return nullptr;
    }
    if (m_pChunkHeader == nullptr) return nullptr;
    if (newSize <= CHUNK_HEADER_MIN_SIZE) newSize = CHUNK_HEADER_MIN_SIZE;
    // The size is printed as an int and kept in m_nChunkHeaderSize: refuse what does not fit.
    if (newSize > 0x7FFFFFFEul) return nullptr;
    if (size != nullptr) *size = newSize;
    if (newSize > static_cast<unsigned long>(m_nChunkHeaderSize)) {
        char* grown = new (std::nothrow) char[newSize + 1];
        if (grown == nullptr) return nullptr;
        delete[] m_pChunkHeader;
        m_pChunkHeader = grown;
        m_nChunkHeaderSize = static_cast<int32_t>(newSize);
    }
    std::memset(m_pChunkHeader, ' ', newSize);
    m_pChunkHeader[newSize] = '\0';
    const unsigned long long volume = static_cast<uint32_t>(m_nVolumeId);
    if (version2) {
        std::snprintf(m_pChunkHeader, newSize + 1, kHeaderV2, static_cast<int>(newSize),
                      static_cast<unsigned long>(static_cast<uint32_t>(afId)), fileSeqNo,
                      static_cast<unsigned long>(r->ChunkSeqNumber), volume, m_nFileNumber, tagHeaderOffset);
    } else {
        std::snprintf(m_pChunkHeader, newSize + 1, kHeaderV3, static_cast<int>(newSize),
                      static_cast<unsigned long>(static_cast<uint32_t>(afId)), fileSeqNo,
                      static_cast<unsigned long>(r->ChunkSeqNumber), volume, m_nFileNumber);
    }
    return m_pChunkHeader;
}

int ChunkInfo::ParseHeader(const char* text, ChunkHeaderOnMedia& out) {
    if (text == nullptr) return -1;
    return ParseHeader(text, std::strlen(text), out);
}

int ChunkInfo::ParseHeader(const char* text, size_t size, ChunkHeaderOnMedia& out) {
    if (text == nullptr) return -1;
    uint64_t v[7] = {};
    ChunkHeaderOnMedia parsed;
    using chunkinfo_detail::ScanText;
    if (ScanText(text, size, kScanV2, v, 7) == 7) {
        parsed.version = 2;
        parsed.hasTagHeaderOffset = true;
        parsed.TagHeaderOffset = v[6];
    } else if (ScanText(text, size, kScanV3, v, 6) == 6) {
        parsed.version = 3;
    } else if (ScanText(text, size, kScanV1, v, 6) == 6) {
        parsed.version = 1;
    } else {
        return -1;
    }
    parsed.HeaderSize = v[0];
    parsed.FileId = v[1];
    parsed.FileSeqNo = v[2];
    parsed.ChunkSeqNo = v[3];
    parsed.ChunkVol = static_cast<int32_t>(static_cast<uint32_t>(v[4]));
    parsed.ChunkVolFM = v[5];
    out = parsed;
    m_chunkHeaderOnMedia = parsed;
    return 0;
}

namespace {
std::string chunkOfArchiveFile(uint64_t seq, uint64_t afile) {
    return "chunk " + std::to_string(static_cast<unsigned long long>(seq)) + " of archive file " +
           std::to_string(static_cast<unsigned long long>(afile));
}
}  // namespace

std::string ChunkInfo::HeaderIdentityMismatch(const ChunkHeaderOnMedia& header) const {
    if (m_replyParts.empty()) return std::string();
    bool named = false;
    bool headerFileHasPart = false;
    for (const auto& part : m_replyParts) {
        if (part.first < 0 || static_cast<uint64_t>(part.first) != header.FileId) continue;
        headerFileHasPart = true;
        if (part.second >= 0 && static_cast<uint64_t>(part.second) == header.ChunkSeqNo) {
            named = true;
            break;
        }
    }
    // A multiplexed chunk is opened for one archive file, which its header names, and
    // may fill with the others' data before that one sends any: the chunk then has no
    // part of it. Such a header is this chunk's when it names the archive file the chunk
    // was made for; where that archive file does own a part, its sequence number must
    // match as for any other.
    // A chunk map trailer does not say which archive file that was: a header naming an
    // archive file the trailer does not list is taken as the opener's, and the volume
    // must still match.
    // An archive manager that keeps the older reply record names no such archive file (0):
    // its header is then taken as the opener's as a trailer's is, on the same volume.
    if (!named && !headerFileHasPart &&
        (m_replyChunkArchFile <= 0 ||
         static_cast<uint64_t>(m_replyChunkArchFile) == header.FileId))
        named = true;
    // The header keeps the low 32 bits of the volume id.
    const bool sameVolume = static_cast<uint32_t>(header.ChunkVol) == static_cast<uint32_t>(m_nVolumeId);
    if (named && sameVolume) return std::string();
    std::string what = chunkOfArchiveFile(header.ChunkSeqNo, header.FileId);
    if (named || !sameVolume) what += " on volume " + std::to_string(static_cast<uint32_t>(header.ChunkVol));
    return what;
}

std::string ChunkInfo::ExpectedChunkIdentity() const {
    if (m_replyParts.empty()) return "chunk " + std::to_string(static_cast<long long>(m_llChunkId));
    std::string what;
    for (const auto& part : m_replyParts) {
        if (!what.empty()) what += " or ";
        what += chunkOfArchiveFile(static_cast<uint64_t>(part.second), static_cast<uint64_t>(part.first));
    }
    return what + " on volume " + std::to_string(m_nVolumeId);
}
