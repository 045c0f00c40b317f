// Fuzz target: the input is the head of a container file. Its compaction map is read
// from an open file and from a read slot (twice: the slot must not change), offsets are
// translated through it in both modes, and a merge is run with drop ranges taken from
// the input against the input's size.
#include "MediaFileSystem/AsyncIoManager2.h"
#include "MediaFileSystem/SFileCompactionMapRead.h"
#include "platform/fs/FSInterface.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void WriteFile(const char* path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

uint64_t Word(const uint8_t* data, size_t size, size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < 8; ++k) v = (v << 8) | (at + k < size ? data[at + k] : 0);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFile("fuzz.sfile", data, size);
    CFSInitParams params;
    std::unique_ptr<CFileInterface> f(CFileInterface::GetFileInterfaceInstance(params));
    if (f->Open("fuzz.sfile", O_RDONLY, 0, 0).IsError()) return 0;

    CSFileCompactionMap map;
    if (!SFileCompactionMapReader::GetCompactionMap(f.get(), map).IsError() && !map.Empty()) {
        for (size_t k = 0; k < 8; ++k) {
            const uint64_t logical = k < 4 ? Word(data, size, size >= 8 * k + 8 ? size - 8 * k - 8 : 0) % (size + 512)
                                           : map.Entries()[k % map.EntryCount()].uLogicalOff + k;
            map.GetPhysicalOffset(logical, (k & 1) != 0);
            uint64_t phys = 0;
            SFileCompactionMapReader::GetCompactedOffset(f.get(), logical, (k & 1) != 0, phys);
        }
        // Drop ranges from the input's last bytes, kept ascending as a compactor hands
        // them in; the merge must refuse or merge them without leaving the map.
        std::vector<SSFileRange> ranges;
        uint64_t at = 128;
        for (size_t k = 0; k < 4 && size >= 16 * (k + 1); ++k) {
            at += Word(data, size, size - 16 * (k + 1)) % 600;
            const uint64_t len = 1 + Word(data, size, size - 16 * (k + 1) + 8) % 300;
            ranges.push_back(SSFileRange(at, len));
            at += len;
        }
        std::vector<SSFileRange> valid;
        uint64_t kept = 0, dropped = 0;
        CSFileCompactionMap copy = map;
        if (copy.Merge(&ranges, 0, size, valid, kept, dropped) == 0 && copy.EntryCount() != 0) {
            std::vector<SCompactionMapEntry> out(copy.EntryCount());
            copy.Serialize(out.data());
        }
    }

    // The slot form over the same bytes: two parses give the same answer.
    std::vector<char> buffer(data, data + size);
    IoSlot slot;
    slot.pBuffer = buffer.empty() ? nullptr : buffer.data();
    slot.uBufSize = static_cast<unsigned int>(buffer.size());
    slot.llBytesRead = static_cast<long long>(buffer.size());
    CSFileCompactionMap first, second;
    int needed1 = 0, needed2 = 0;
    CKoError e1 = SFileCompactionMapReader::GetCompactionMapBySlot(&slot, first, needed1);
    CKoError e2 = SFileCompactionMapReader::GetCompactionMapBySlot(&slot, second, needed2);
    if (e1.GetErrorCode() != e2.GetErrorCode() || needed1 != needed2 ||
        !first.Compare(second.Entries(), second.EntryCount()) ||
        (size > 0 && std::memcmp(buffer.data(), data, size) != 0)) {
        std::abort();
    }
    slot.pBuffer = nullptr;
    return 0;
}
