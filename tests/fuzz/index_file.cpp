// Fuzz target: an index file (and optionally its ".change" journal) made of the input
// bytes is opened and read: entries, exact and next-key searches, the walk, and for a
// read-write open one more append and the close that flushes it.
//
// Input: byte 0 selects the instance (bits 0-1: 0 chunk metadata 80-byte, 1 chunk
// metadata 32-byte, 2 container), the mode (bit 2: read-write) and whether a journal
// follows (bit 3); with a journal, bytes 1-2 (big-endian) give the length of the index
// part; the index bytes come next and the rest is the journal.
#include "include/MediaFileSystem/SingleInstancerIndexFile.h"
#include "platform/base/EvDebug.h"
#include "platform/fs/FaultInjection.h"

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace {

void WriteFile(const char* path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void SetKey(SChunkMetaDataIndexEntry& e, uint64_t k) { e.AFileOffset = k; }
void SetKey(SChunkMetaDataIndexEntry90& e, uint64_t k) { e.AFileOffset = k; }
void SetKey(SSfileContainerIndexEntry& e, uint64_t k) { e.ObjectNumber = k; }

template <class Idx>
void Exercise(int mode) {
    using Record = typename Idx::Record;
    CFSInitParams params;
    Idx idx(nullptr, &params);
    if (idx.Open("fuzz.idx", mode).IsError()) return;
    const uint64_t count = idx.EntryCount();
    int64_t pos = 0;
    std::vector<uint64_t> keys;
    for (int64_t i = 0; i < static_cast<int64_t>(count) && i < 64; ++i) {
        Record entry;
        if (idx.GetEntry(i, &entry).IsError()) break;
        keys.push_back(entry.Key());
    }
    keys.push_back(0);
    keys.push_back(idx.GetLastKey());
    keys.push_back(idx.GetLastKey() + 1);
    keys.push_back(~0ull);
    for (uint64_t k : keys) {
        Record entry;
        idx.SearchEntry(k, &entry, &pos);
        idx.SearchNextEntry(k, &entry, &pos);
    }
    {
        Record entry;
        int n = 0;
        CKoError err = idx.GetFirstEntry(&pos, &entry);
        while (!err.IsError() && pos != -1 && ++n < 256) err = idx.GetNextEntry(&pos, &entry);
    }
    uint64_t size = 0;
    idx.GetSize(size);
    if (mode == 2 && idx.GetLastKey() < ~0ull) {
        Record entry;
        SetKey(entry, idx.GetLastKey() + 1);
        idx.AddEntry(&entry);
    }
    idx.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        vh::base::SetEvDebugHook([](int, long long, const std::string&) {});
        vh::fs::SetSyncToDisk(false);
        return true;
    }();
    (void)once;
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    ++data;
    --size;
    size_t indexLen = size;
    const bool journal = (sel & 8) != 0;
    if (journal) {
        if (size < 2) return 0;
        indexLen = (static_cast<size_t>(data[0]) << 8) | data[1];
        data += 2;
        size -= 2;
        if (indexLen > size) indexLen = size;
    }
    ::unlink("fuzz.idx");
    ::unlink("fuzz.idx.change");
    WriteFile("fuzz.idx", data, indexLen);
    if (journal) WriteFile("fuzz.idx.change", data + indexLen, size - indexLen);
    const int mode = (sel & 4) != 0 ? 2 : 1;
    switch (sel & 3) {
        case 0: Exercise<CChunkMetaDataIndexFile>(mode); break;
        case 1: Exercise<CChunkMetaDataIndexFile90>(mode); break;
        default: Exercise<CSfileContainerIndexFile>(mode); break;
    }
    ::unlink("fuzz.idx");
    ::unlink("fuzz.idx.change");
    return 0;
}
