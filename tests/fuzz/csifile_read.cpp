// Fuzz target: the container reader CSIFile over a damaged chunk folder. The input is cut
// into a container (with or without a compaction map), a chunk metadata file (chunk
// header, tag headers, reference headers) and a data file of the older layouts; the
// reader then opens and reads them in each of its three layouts, at offsets taken from
// the input.
//
//   byte 0        mode: bits 0-1 which data file name the metadata's reference header
//                 may name, bit 2 a compaction copy ".compact2" instead of the container
//   bytes 1-4     container length (big-endian, cut to what is there), then the container
//   bytes         metadata length (4 bytes), then the metadata file
//   the rest      the data file of the older layouts
//
// Whatever the bytes, a read that succeeds must hand out the container's own bytes at
// the physical offset its map gives: anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/TLlog.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

uint32_t Take32(const uint8_t*& p, size_t& left) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        v = (v << 8) | (left != 0 ? *p : 0);
        if (left != 0) {
            ++p;
            --left;
        }
    }
    return v;
}

uint64_t Word(const uint8_t* data, size_t size, size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 8) | (at + k < size ? data[at + k] : 0);
    return v;
}

// Reads through the open container at `logical` and checks the bytes against the file.
void ReadContainerAt(CSIFile& reader, const std::string& container, uint64_t logical, unsigned int count) {
    if (reader.Seek(logical) != 0) return;
    CSFileCompactionMap map = reader.GetCompactionMap();
    const uint64_t physical = map.GetPhysicalOffset(logical, false);
    std::vector<char> buf(count + 1);
    const unsigned int got = reader.ReadData(buf.data(), count);
    if (got >= 0xFFFFFFFEu) return;
    if (got > count) std::abort();
    if (got != 0 && (physical >= container.size() || container.size() - physical < got ||
                     std::memcmp(buf.data(), container.data() + physical, got) != 0)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* p = data;
    size_t left = size;
    const uint8_t mode = left != 0 ? *p : 0;
    if (left != 0) {
        ++p;
        --left;
    }
    const size_t containerSize = std::min<size_t>(Take32(p, left), left);
    const std::string container(reinterpret_cast<const char*>(p), containerSize);
    p += containerSize;
    left -= containerSize;
    const size_t metaSize = std::min<size_t>(Take32(p, left), left);
    const uint8_t* meta = p;
    p += metaSize;
    left -= metaSize;

    const std::string mountPath = "fz";
    const std::string chunk = mountPath + "/V_1/CHUNK_1";
    std::error_code ec;
    std::filesystem::remove_all(mountPath, ec);
    std::filesystem::create_directories(chunk, ec);
    const std::string containerPath = chunk + "/SFILE_CONTAINER_001";
    WriteFile((mode & 4) != 0 ? containerPath + ".compact2" : containerPath,
              reinterpret_cast<const uint8_t*>(container.data()), container.size());
    WriteFile(chunk + "/CHUNK_META_DATA_1", meta, metaSize);
    static const char* const kDataNames[4] = {"SI_DATA", "SFILE_CONTAINER_001", "data..x", "SFILE_1-2_3-4"};
    WriteFile(chunk + "/" + kDataNames[mode & 3], p, left);
    WriteFile(chunk + "/SFILE_1-2_3-4", p, left);

    CFSInitParams params;
    params.host.sPath = mountPath;
    _TlLogDef logDef{};
    CSIFile reader(&logDef);
    if (reader.Init(&params, 1, 1, false) != 0) std::abort();

    // The container layout.
    reader.IsSFileValid(1);
    std::string onDisk;
    if (reader.OpenDataFile_4(0, 1, 0, false) == 0) {
        // What the reader opened, perhaps after repairing a compaction copy.
        std::FILE* f = std::fopen(containerPath.c_str(), "rb");
        if (f != nullptr) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) != 0;) onDisk.append(buf, n);
            std::fclose(f);
        }
        const CSFileCompactionMap& map = reader.GetCompactionMap();
        for (size_t k = 0; k < 6; ++k) {
            const uint64_t logical = k < 3 || map.Empty()
                                         ? Word(data, size, size > 8 * k + 8 ? size - 8 * k - 8 : 0) % (size + 512)
                                         : map.Entries()[k % map.EntryCount()].uLogicalOff + k;
            ReadContainerAt(reader, onDisk, logical, static_cast<unsigned int>(1 + (logical % 700)));
        }
        char tags[96];
        reader.ReadMetaData(tags, sizeof tags);
    }

    // The reference-header layout, at the first reference headers of the metadata file
    // and at an offset the input gives; then the oldest layout.
    std::vector<uint64_t> refOffsets;
    static const uint8_t kRefTag[] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};
    for (size_t at = 0; at + 96 <= metaSize && refOffsets.size() < 2; ++at) {
        if (std::memcmp(meta + at, kRefTag, sizeof kRefTag) == 0 && meta[at + 35] == 0x8B) refOffsets.push_back(at);
    }
    refOffsets.push_back(Word(data, size, 1) % (metaSize + 64));
    char buf[512];
    for (uint64_t metaOffset : refOffsets) {
        if (reader.OpenDataFile_1(metaOffset) == 0) {
            reader.ReadMetaData(buf, sizeof buf);
            reader.ReadData(buf, sizeof buf);
        }
        if (reader.GetSFileNumber() != 0) std::abort();
    }
    if (reader.OpenDataFile_5(1, 2, 3, 4, true) == 0) {
        reader.ReadMetaData(buf, sizeof buf);
        reader.ReadData(buf, sizeof buf);
    }
    if (reader.GetSFileNumber() != 0) std::abort();

    // Back to the container: it is opened again, never read from what the others left.
    if (!onDisk.empty() && reader.OpenDataFile_4(0, 1, 0, false) == 0) {
        ReadContainerAt(reader, onDisk, 128, 64);
    }
    reader.ToString();
    reader.DeInit();
    std::filesystem::remove_all(mountPath, ec);
    return 0;
}
