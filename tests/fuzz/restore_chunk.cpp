// Fuzz target: the mover's readers over a damaged chunk file. The input's first byte
// chooses the reader and its settings, the rest is the chunk file behind its header as
// the media hand it back. Every size the readers take from the media must be bounded
// before it sizes a read: the mover's buffers are exactly one largest tag, and any read
// beyond them (or a tag handed out larger than one) is a fault.
//
// Mode byte: bit 0 CRC on media, bit 1 a second archive file in the chunk, bits 2-3 the
// reader (0 restore Read, 1 restore with headers and data apart, 2 ReadChunk of an
// auxiliary copy, 3 the index-free reader).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "tests/fuzz/ChunkFileMedia.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/am/ArMgrRecords.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

constexpr int kBlock = 4096;
constexpr int kAf = 1;
constexpr int kOther = 2;
constexpr int kMaxTag = PIPE_LINE_TAG_MAX_SIZE;

using vh_fuzz::ChunkFileMedia;

class FuzzReader : public DataMoverBase {
public:
    FuzzReader(const std::string& tags, bool crc, bool twoArchiveFiles, bool auxCopy) {
        m_eMode = DM_MODE_READ;
        m_bCrc32OnMedia = crc;
        if (auxCopy) m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        m_pSeekBuffer = new char[kMaxTag];
        m_pReadDiscardBuffer = new char[kMaxTag];
        std::string file(1024, 'H');
        file += tags;
        ChunkFileMedia* media = new ChunkFileMedia(&m_jobContext, file);
        m_MediaObject = media;
        MediaFSArchiveFileId_t id;
        id.type = 4;
        id.formatVersion = 3;
        id.physicalSize = static_cast<int64_t>(tags.size());
        media->Open(&id, false);
        std::vector<char> header(1024);
        media->Read(header.data(), 1024);

        GetChunkRetDS_t reply;
        reply.chunkId = 9;
        reply.chunkHdrVersion = 3;
        reply.totalPhysicalSize = static_cast<int64_t>(tags.size());
        for (int afId : {kAf, kOther}) {
            if (afId == kOther && !twoArchiveFiles) break;
            CDMArchFileInfo r;
            r.ArchFileId = afId;
            m_chunkInfo.addArchFileInfoToMap(r);
            MMChunkArchFileMsg_t el;
            el.archFileId = afId;
            el.physicalSize = afId == kAf ? static_cast<int64_t>(tags.size()) : 0;
            reply.afiles.push_back(el);
        }
        m_chunkInfo.UpdateChunkInfo(reply);
        m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_OPENED);
        m_nOpenArchFileId = kAf;
        partEnd = static_cast<int64_t>(tags.size());
    }
    int Held() const { return m_partialBytesRead; }
    int Residual() const { return m_residualBytesToRead; }
    char* HeldArea() { return m_pReadDiscardBuffer; }
    int64_t partEnd;
};

uint32_t DataSizeOf(const char* header) {
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, header, sizeof net);
    _PIPE_LINE_TAG_HEADER host;
    if (convertFromntohTagHeader(&host, &net) != 0) return UINT32_MAX;
    return TagDataSize(host);
}

void RestoreLoop(FuzzReader& mover, bool dataApart) {
    std::vector<char> buffer(kMaxTag);
    for (int i = 0; i < 10000; ++i) {
        if (mover.GetCurrentArchiveFileOffset(false) >= mover.partEnd) return;  // the next chunk is not here
        DMReadParams params;
        params.readTagHeader = true;
        if (mover.Read(buffer.data(), params, !dataApart) != 0 || params.physicalBytesRead == 0) return;
        if (params.physicalBytesRead < 0 || params.physicalBytesRead > kMaxTag) std::abort();
        if (!dataApart) continue;
        const uint32_t n = DataSizeOf(buffer.data());
        if (n > static_cast<uint32_t>(kMaxTag - PIPE_LINE_TAG_HEADER_SIZE)) std::abort();  // must have been refused
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = static_cast<int>(n);
        if (mover.Read(buffer.data() + PIPE_LINE_TAG_HEADER_SIZE, data, true) != 0) return;
    }
}

void WholeChunkLoop(FuzzReader& mover, bool indexFree) {
    std::vector<char> buffer(kMaxTag);
    for (int i = 0; i < 10000; ++i) {
        DMReadParams params;
        params.readTagHeader = true;
        params.physicalBytesToBeRead = PIPE_LINE_TAG_HEADER_SIZE;
        bool end = false;
        unsigned long long offset = 0;
        const int rc = indexFree ? mover.ReadChunkForIndexFreeRestore(buffer.data(), params, end, offset)
                                 : mover.ReadChunk(buffer.data(), params, end);
        if (rc != 0) return;
        if (params.physicalBytesRead > kMaxTag) std::abort();
        if (end) {
            if (mover.Held() < 0) return;
            // What the next chunk's open does: the residual bytes land behind the held ones.
            if (mover.Held() + mover.Residual() > kMaxTag) std::abort();
            std::memset(mover.HeldArea() + mover.Held(), 0, static_cast<size_t>(mover.Residual()));
            DMReadParams joined;
            joined.readTagHeader = true;
            joined.physicalBytesToBeRead = std::min(PIPE_LINE_TAG_HEADER_SIZE, mover.Held() + mover.Residual());
            if (indexFree) {
                mover.ReadChunkForIndexFreeRestore(buffer.data(), joined, end, offset);
            } else {
                mover.ReadChunk(buffer.data(), joined, end);
            }
            return;
        }
        if (!indexFree) continue;
        const uint32_t n = DataSizeOf(buffer.data());
        if (n > static_cast<uint32_t>(kMaxTag - PIPE_LINE_TAG_HEADER_SIZE)) std::abort();
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = static_cast<int>(n);
        if (mover.ReadChunkForIndexFreeRestore(buffer.data() + PIPE_LINE_TAG_HEADER_SIZE, data, end, offset) != 0)
            return;
        if (end) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string tags(reinterpret_cast<const char*>(data + 1), size - 1);
    const int reader = (mode >> 2) & 3;
    FuzzReader mover(tags, (mode & 1) != 0, (mode & 2) != 0, reader >= 2);
    switch (reader) {
        case 0: RestoreLoop(mover, false); break;
        case 1: RestoreLoop(mover, true); break;
        case 2: WholeChunkLoop(mover, false); break;
        default: WholeChunkLoop(mover, true); break;
    }
    return 0;
}
