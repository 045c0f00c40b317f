#pragma once
// A deduplicating mover reading a chunk whose metadata file and older-layout data file
// are held in memory, as the fuzz targets of its readers make them up: the chunk is
// open with one archive file (kAf), or two (kOther), and a total size no read reaches.
//
//   mode bit 0 CRC on media, bit 1 the container (device) layout, bit 2 a second
//   archive file in the chunk, bit 3 headers returned as stored
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/am/ArMgrRecords.h"

namespace vh_fuzz {

constexpr int kAf = 1;
constexpr int kOther = 2;
constexpr int kMaxTag = PIPE_LINE_TAG_MAX_SIZE;
constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;

// The store's media object with its metadata and data file held in memory.
class MemorySIFS : public SingleInstancer_FS {
public:
    MemorySIFS(_JobContext* ctx, std::string metadata, std::string dataFile)
        : SingleInstancer_FS(ctx), meta(std::move(metadata)), data(std::move(dataFile)) {}
    long ReadFromMetaData(char* buffer, long size) override { return Serve(meta, metaPos, buffer, size); }
    long ReadFromDataFile(char* buffer, long size) override { return Serve(data, dataPos, buffer, size); }
    long getBlockSize() override { return 4; }

private:
    static long Serve(const std::string& from, size_t& pos, char* buffer, long size) {
        if (size < 0) std::abort();
        const size_t n = std::min(static_cast<size_t>(size), from.size() - pos);
        std::memcpy(buffer, from.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    }
    std::string meta;
    std::string data;
    size_t metaPos = 0;
    size_t dataPos = 0;
};

class FuzzReader : public DataMoverSingleInstancer {
public:
    FuzzReader(const std::string& meta, const std::string& dataFile, uint8_t mode)
        : DataMoverSingleInstancer((mode & 2) != 0, false) {
        m_eMode = DM_MODE_READ;
        m_bCrc32OnMedia = (mode & 1) != 0;
        if ((mode & 8) != 0) m_eJobMode = 0x4;
        m_bUseLookAhead = false;
        MemorySIFS* media = new MemorySIFS(&m_jobContext, meta, dataFile);
        m_MediaObject = media;
        m_pSIFS = media;

        GetChunkRetDS_t reply;
        reply.chunkId = 9;
        reply.chunkHdrVersion = 3;
        reply.totalPhysicalSize = static_cast<int64_t>(1) << 40;
        for (int afId : {kAf, kOther}) {
            if (afId == kOther && (mode & 4) == 0) break;
            CDMArchFileInfo r;
            r.ArchFileId = afId;
            m_chunkInfo.addArchFileInfoToMap(r);
            MMChunkArchFileMsg_t el;
            el.archFileId = afId;
            el.physicalSize = afId == kAf ? reply.totalPhysicalSize : 0;
            reply.afiles.push_back(el);
        }
        m_chunkInfo.UpdateChunkInfo(reply);
        m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_OPENED);
        m_nOpenArchFileId = kAf;
    }
};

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

}  // namespace vh_fuzz
