/*
 * Reads the committed chunk files of one copy back from their volumes' folders and checks them
 * against the site's records. ScanCommittedChunks hands each record to ScanChunkFile, which takes
 * the file apart into header values, tags and byte totals per archive file; the caller then
 * compares these with the recorded volume and sizes. Faults gather as text in the scan instead of
 * ending it, so one damaged chunk still leaves the others scanned. ArchiveFileTags afterwards
 * picks one archive file's tags out of the result, while FilesStartingWith lists a folder on its
 * own.
 */
#include "tests/e2e/VolumeScan.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vh {
namespace test {

namespace {

constexpr size_t kChunkHeaderSize = 1024;

// Each byte is widened before its shift, so a first byte of 0x80 or more cannot run into the sign
// bit of an int. Bytes 00 00 04 00 give 1024.
uint32_t Be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Be64(const unsigned char* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// The header fields the scan needs, read straight from the bytes in network order.
_PIPE_LINE_TAG_HEADER DecodeTagHeader(const unsigned char* p) {
    _PIPE_LINE_TAG_HEADER h;
    // Fields not decoded below stay zero, so a zero there says nothing about the file.
    std::memset(&h, 0, sizeof(h));
    std::memcpy(h.magic, p, sizeof(h.magic));
    h.chunk_id = Be64(p + 8);
    h.seq_no = Be64(p + 16);
    h.buf_type = Be32(p + 32);
    h.buf_size = Be32(p + 36);
    h.stored_size = Be32(p + 40);
    h.afile_id = Be32(p + 44);
    h.next_offset = Be32(p + 56);
    h.compenc = Be32(p + 60);
    h.size_changed = Be32(p + 68);
    h.flags = Be32(p + 72);
    return h;
}

// The format may hold up to three conversions, each for a long long (%lld, %llx), as every
// argument is passed as one. Text past 255 characters is cut, so long strings are appended by the
// caller.
std::string Fmt(const char* format, long long a, long long b = 0, long long c = 0) {
    char text[256];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

// Checks one chunk file and takes its tags apart; faults go to `faults`.
void ScanChunkFile(ScannedChunk& chunk, uint32_t blockSize, std::vector<std::string>& faults) {
    std::ifstream in(chunk.path, std::ios::binary);
    if (!in) {
        faults.push_back("committed chunk " + std::to_string(chunk.record.id) + " has no file " + chunk.path);
        return;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const long long id = chunk.record.id;
    const long long dataEnd = static_cast<long long>(kChunkHeaderSize) + chunk.record.physicalSize;
    // The file is expected to fill whole blocks. With a blockSize of 65536 and a physicalSize of
    // 100000, dataEnd is 101024 and the expected size 131072. A blockSize of 0 means no rounding.
    long long expectedSize = dataEnd;
    if (blockSize != 0 && expectedSize % blockSize != 0) expectedSize += blockSize - expectedSize % blockSize;
    if (static_cast<long long>(bytes.size()) != expectedSize) {
        faults.push_back(Fmt("chunk %lld: file holds %lld bytes, the archive manager's size gives %lld", id,
                             static_cast<long long>(bytes.size()), expectedSize));
        // A file of the wrong size is still scanned if it holds all the recorded data; a shorter
        // one is not, because the loops below index up to dataEnd.
        if (static_cast<long long>(bytes.size()) < dataEnd) return;
    }

    // The header: text, one NUL, blanks up to 1024 bytes.
    const std::string text(bytes.data(), strnlen(bytes.data(), kChunkHeaderSize));
    unsigned long long headerSize = 0, fileId = 0, fileSeq = 0, chunkSeq = 0, vol = 0;
    int fm = 0;
    // All six numbers must convert. A blank in the format matches any run of white space, line
    // ends included.
    if (std::sscanf(text.c_str(),
                    "CHUNK_HEADER_VERSION 3 HeaderSize %llu FileId %llu FileSeqNo %llu ChunkSeqNo %llu ChunkVol %llu "
                    "ChunkVolFM %d CHUNK_HEADER_END 3",
                    &headerSize, &fileId, &fileSeq, &chunkSeq, &vol, &fm) != 6 ||
        headerSize != kChunkHeaderSize) {
        faults.push_back(Fmt("chunk %lld: the header does not parse", id) + ": " + text);
        return;
    }
    chunk.headerFileId = fileId;
    chunk.headerVolume = vol;
    for (size_t i = text.size() + 1; i < kChunkHeaderSize; ++i) {
        if (bytes[i] != ' ') {
            faults.push_back(Fmt("chunk %lld: header byte %lld is not a blank", id, static_cast<long long>(i)));
            break;
        }
    }

    // The tags, back to back up to the recorded size.
    long long pos = kChunkHeaderSize;
    while (pos < dataEnd) {
        // A whole header must remain before DecodeTagHeader reads at its fixed offsets. Tags found
        // before a fault stay in the chunk.
        if (dataEnd - pos < PIPE_LINE_TAG_HEADER_SIZE) {
            faults.push_back(Fmt("chunk %lld: %lld bytes at offset %lld are no tag header", id, dataEnd - pos, pos));
            return;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
        ScannedTag tag;
        tag.header = DecodeTagHeader(p);
        tag.at = pos;
        if (std::strncmp(tag.header.magic, PIPE_LINE_TAG_MAGIC, sizeof(tag.header.magic)) != 0) {
            faults.push_back(Fmt("chunk %lld: no tag magic at offset %lld", id, pos));
            return;
        }
        const long long size = TagDataSize(tag.header);
        // Checked before the copy, which would otherwise read beyond the recorded data.
        if (pos + PIPE_LINE_TAG_HEADER_SIZE + size > dataEnd) {
            faults.push_back(Fmt("chunk %lld: the tag at offset %lld runs past the recorded size", id, pos));
            return;
        }
        const char* data = bytes.data() + pos + PIPE_LINE_TAG_HEADER_SIZE;
        tag.data.assign(data, data + size);
        // Header bytes and padding tags count too; ScanCommittedChunks compares this total with
        // the recorded physicalSize.
        chunk.bytesPerArchiveFile[tag.header.afile_id] += PIPE_LINE_TAG_HEADER_SIZE + size;
        chunk.tags.push_back(std::move(tag));
        pos += PIPE_LINE_TAG_HEADER_SIZE + size;
    }
    // What completes the last block is '0' characters.
    for (size_t i = static_cast<size_t>(dataEnd); i < bytes.size(); ++i) {
        if (bytes[i] != '0') {
            faults.push_back(Fmt("chunk %lld: fill byte at offset %lld is 0x%llx, not '0'", id,
                                 static_cast<long long>(i), static_cast<unsigned char>(bytes[i])));
            break;
        }
    }
}

}  // namespace

// Tags come in the order of the chunks, then by position in the file. Padding tags are left out
// here, though they count in bytesPerArchiveFile.
std::vector<ScannedTag> VolumeScan::ArchiveFileTags(uint32_t afileId) const {
    std::vector<ScannedTag> out;
    for (const ScannedChunk& c : chunks) {
        for (const ScannedTag& t : c.tags) {
            if (t.header.afile_id == afileId && t.header.buf_type != PL_SDM_PADDING) out.push_back(t);
        }
    }
    return out;
}

VolumeScan ScanCommittedChunks(vh::site::Site& site, int64_t copyId, uint32_t blockSize) {
    VolumeScan scan;
    std::vector<vh::site::ChunkRecord> records = site.Chunks(copyId);
    std::sort(records.begin(), records.end(),
              [](const vh::site::ChunkRecord& a, const vh::site::ChunkRecord& b) { return a.id < b.id; });
    for (const vh::site::ChunkRecord& r : records) {
        // Only phase 2 counts as committed; other records are passed over without a fault.
        if (r.phase != 2) continue;
        ScannedChunk chunk;
        chunk.record = r;
        chunk.path = site.Volume(static_cast<int>(r.volumeId)).mountPoint + "/CHUNK_" + std::to_string(r.id);
        ScanChunkFile(chunk, blockSize, scan.faults);
        // A chunk without tags is exempt, so one whose file is missing or whose header does not
        // parse gets no second fault here.
        if (chunk.headerVolume != static_cast<uint64_t>(r.volumeId) && !chunk.tags.empty()) {
            scan.faults.push_back(Fmt("chunk %lld: the header names volume %lld, the archive manager %lld", r.id,
                                      static_cast<long long>(chunk.headerVolume), r.volumeId));
        }
        // The archive manager's per-archive-file sizes are the bytes really on the volume.
        for (const vh::site::ChunkAfileRecord& part : site.ChunkArchiveFiles(r.id)) {
            const auto found = chunk.bytesPerArchiveFile.find(static_cast<uint32_t>(part.afileId));
            // An archive file with no tags in the chunk counts as 0 bytes, a fault unless 0 was
            // recorded.
            const int64_t onVolume = found == chunk.bytesPerArchiveFile.end() ? 0 : found->second;
            if (onVolume != part.physicalSize) {
                scan.faults.push_back(Fmt("chunk %lld archive file %lld: recorded %lld bytes", r.id, part.afileId,
                                          part.physicalSize) +
                                      ", on the volume " + std::to_string(onVolume));
            }
        }
        scan.chunks.push_back(std::move(chunk));
    }
    return scan;
}

// Gives bare names, not paths. A folder that cannot be opened looks the same as one without a
// match. The order is that of text, so CHUNK_10 comes before CHUNK_9.
std::vector<std::string> FilesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace test
}  // namespace vh
