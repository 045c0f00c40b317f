#pragma once
// What the demo host puts in front of every file it backs up: a ZN file header (the
// data of a PL_FS_HDR tag) carrying the entry's path relative to the backed-up folder,
// its kind, size, permission bits and modification time (seconds at offset 24, the
// nanoseconds of the fraction in the word at offset 44, which headers of builds that kept
// whole seconds leave 0: each build reads the other's). The restore reads these
// headers back from media, so decoding trusts nothing: the header must be whole, carry
// our mark, name a kind we write, and its path must stay inside the restore folder.
//
// Header-only so that the fuzz target can take the decoder without the rest of the host.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "include/PipeLineTagHeader.h"

namespace vh {
namespace demo {

enum class EntryKind : uint32_t { File = 1, Directory = 2 };

struct FileRecord {
    std::string path;   // relative, '/' between components
    EntryKind kind = EntryKind::File;
    uint64_t size = 0;  // data bytes that follow (0 for a folder)
    uint32_t mode = 0;  // permission bits (07777 at most)
    int64_t mtime = 0;  // seconds since the epoch
    uint32_t mtimeNanos = 0;  // and the fraction of a second (below 1,000,000,000)
};

// Marks a file header as written by this host ("VDMO"), in the word at offset 8.
constexpr uint32_t kFileHeaderMark = 0x56444D4Fu;
constexpr uint32_t kFileHeaderVersion = 2;
// Longest path a header holds: the text area less its closing NUL.
constexpr size_t kMaxRecordPath = ZN_FILE_HEADER_TEXT_SIZE - 1;

// True when `path` is a relative path that cannot leave the folder it is joined to:
// not empty, not absolute, no empty, "." or ".." component, no NUL, not too long.
// `why` says what is wrong otherwise.
inline bool IsSafeRelativePath(const std::string& path, std::string& why) {
    if (path.empty()) {
        why = "empty path";
        return false;
    }
    if (path.size() > kMaxRecordPath) {
        why = "path longer than " + std::to_string(kMaxRecordPath) + " bytes";
        return false;
    }
    if (path.find('\0') != std::string::npos) {
        why = "path holds a NUL byte";
        return false;
    }
    if (path.front() == '/') {
        why = "absolute path";
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) {
            why = "empty path component";
            return false;
        }
        if (part == "." || part == "..") {
            why = "path component '" + part + "'";
            return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

// The header of `rec` in network byte order (ZN_FILE_HEADER_SIZE bytes). The path must
// already have passed IsSafeRelativePath.
inline std::vector<char> EncodeFileRecord(const FileRecord& rec) {
    _ZN_FILE_HEADER zn;
    InitializeZNFileHeader(&zn);
    zn.version = kFileHeaderVersion;
    zn.word4 = static_cast<uint32_t>(rec.kind);
    zn.word8 = kFileHeaderMark;
    zn.quad16 = rec.size;
    zn.quad24 = static_cast<uint64_t>(rec.mtime);
    zn.word40 = rec.mode & 07777u;
    zn.word44 = rec.mtimeNanos;
    std::memcpy(zn.text, rec.path.data(), std::min(rec.path.size(), kMaxRecordPath));
    ConvertZNFileHeaderByteOrderInPlace(&zn);  // its own inverse: host to network order
    const char* p = reinterpret_cast<const char*>(&zn);
    return std::vector<char>(p, p + sizeof zn);
}

// Decodes a header read back from media. False with `why` set when it is short, not
// ours, of an unknown kind, or names an unsafe path.
inline bool DecodeFileRecord(const char* data, size_t size, FileRecord& out, std::string& why) {
    if (data == nullptr || size != ZN_FILE_HEADER_SIZE) {
        why = "file header of " + std::to_string(size) + " bytes, expected " + std::to_string(ZN_FILE_HEADER_SIZE);
        return false;
    }
    _ZN_FILE_HEADER zn;
    std::memcpy(&zn, data, sizeof zn);
    ConvertZNFileHeaderByteOrderInPlace(&zn);
    if (zn.word8 != kFileHeaderMark || zn.version != kFileHeaderVersion) {
        why = "file header not written by this host";
        return false;
    }
    if (zn.word4 != static_cast<uint32_t>(EntryKind::File) && zn.word4 != static_cast<uint32_t>(EntryKind::Directory)) {
        why = "file header of unknown kind " + std::to_string(zn.word4);
        return false;
    }
    if (zn.text[ZN_FILE_HEADER_TEXT_SIZE - 1] != '\0') {
        why = "file header path is not terminated";
        return false;
    }
    if (zn.word44 >= 1000000000u) {
        why = "file header with a fraction of a second of " + std::to_string(zn.word44) + " nanoseconds";
        return false;
    }
    FileRecord rec;
    rec.kind = static_cast<EntryKind>(zn.word4);
    rec.size = zn.quad16;
    rec.mtime = static_cast<int64_t>(zn.quad24);
    rec.mode = zn.word40 & 07777u;
    rec.mtimeNanos = zn.word44;
    rec.path.assign(zn.text, ::strnlen(zn.text, ZN_FILE_HEADER_TEXT_SIZE));
    if (rec.kind == EntryKind::Directory && rec.size != 0) {
        why = "folder header with a size of " + std::to_string(rec.size);
        return false;
    }
    std::string pathWhy;
    if (!IsSafeRelativePath(rec.path, pathWhy)) {
        why = "unsafe path in file header (" + pathWhy + ")";
        return false;
    }
    out = rec;
    return true;
}

}  // namespace demo
}  // namespace vh
