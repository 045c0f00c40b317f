/*
 * Builds container files in memory as strings and moves such strings to and from disk. Headers are
 * filled in as structs, converted to big-endian and copied out raw, so the image follows the
 * struct's memory layout. CompactContainer combines the other builders, and its result can be fed
 * back in as the next `current` with the same map.
 */
#include "tests/support/SFileFormatHelpers.h"

#include "MediaFileSystem/SFileFormat.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vh {
namespace test {

std::string SFileHeaderBytes(uint32_t version, const char* magic) {
    SDataFileHeader h;
    std::memset(h.szMagic, 0, sizeof h.szMagic);
    // A longer magic is cut to the field; a shorter one keeps the zeros behind it.
    std::memcpy(h.szMagic, magic, std::min(std::strlen(magic), sizeof h.szMagic));
    h.uVersion = version;
    h.ConvertToNBO();
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

std::string CompactionMapBytes(const CSFileCompactionMap& map) {
    SCompactionMapHeader h = map.Header();
    std::memcpy(h.szMagic, COMPACTION_MAP_MAGIC, sizeof COMPACTION_MAP_MAGIC);
    h.ConvertToNBO();
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    std::vector<SCompactionMapEntry> entries(map.EntryCount());
    map.Serialize(entries.data());
    out.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(SCompactionMapEntry));
    return out;
}

std::string ContainerBytes(const std::vector<std::string>& objects, std::vector<uint64_t>* offsets) {
    std::string out = SFileHeaderBytes(1);
    if (offsets != nullptr) offsets->clear();
    for (const std::string& o : objects) {
        // Taken before the append: objects of 100 and 50 bytes give 128 and 228.
        if (offsets != nullptr) offsets->push_back(out.size());
        out += o;
    }
    return out;
}

std::string CompactContainer(const std::string& current, CSFileCompactionMap& map, std::vector<SSFileRange> drops, int* rc) {
    std::vector<SSFileRange> valid;
    uint64_t kept = 0, dropped = 0;
    const int r = map.Merge(&drops, 0, current.size(), valid, kept, dropped);
    // Stored before the early return, so the caller can tell a failed merge from one that keeps
    // nothing.
    if (rc != nullptr) *rc = r;
    if (r != 0 || valid.empty()) return current;
    // The map is serialised after Merge, so the new container carries the merged map.
    std::string out = SFileHeaderBytes(2) + CompactionMapBytes(map);
    for (const SSFileRange& v : valid) out += current.substr(v.ullOffset, v.ullLength);
    return out;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace test
}  // namespace vh
