#pragma once
// A chunk file held in memory as a disk medium hands it back: reads in whole volume
// blocks until the bytes run out. The fuzz targets of the mover's readers feed it the
// damaged chunk files they make up.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "MediaFileSystem/varnholdFS.h"

namespace vh_fuzz {

class ChunkFileMedia : public media_fs {
public:
    static constexpr int kBlock = 4096;
    explicit ChunkFileMedia(_JobContext* ctx, std::string file = std::string())
        : media_fs(ctx), bytes(std::move(file)) {
        SetVolBlockSize(kBlock);
        m_ulReadBufferSize = kBlock;
        m_pReadBuffer = static_cast<char*>(std::malloc(kBlock));
    }
    std::string bytes;
    size_t pos = 0;
    int InitSpecific() override { return 0; }
    int CreateSpecific(const MediaFSArchiveFileId_t*) override { return -1; }
    int OpenSpecific(const MediaFSArchiveFileId_t*) override {
        pos = 0;
        return 0;
    }
    int CloseSpecific(long) override { return 0; }
    long WriteToMedia(const char*, long, int*) override { return -1; }
    long ReadFromMedia(char* buffer, long size) override {
        const size_t n = std::min(static_cast<size_t>(size), bytes.size() - pos);
        std::memcpy(buffer, bytes.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    }
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long) override { return 0; }
    int getFreeSpaceFromMedia(unsigned long long& freeBytes) override {
        freeBytes = 0;
        return -1;
    }
    long long GetRemainingSpace() override { return 0; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
};

}  // namespace vh_fuzz
