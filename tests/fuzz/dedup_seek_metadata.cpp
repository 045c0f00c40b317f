// Fuzz target: a seek of the deduplicating mover over a damaged chunk metadata file. The
// seek reads forward tag by tag to its offset: it passes links by the sizes their
// records give, takes offset tags' 64-bit positions, opens or closes objects at their
// framing tags and reads every other tag's data. Every size it takes from the metadata
// must be bounded before it sizes a read, and a seek must end (reached, missed or
// failed) within the metadata it is given; then the tags after it are read as a host
// does.
//
//   byte 0      mode: bit 0 logical seek, bit 1 the container (device) layout
//   bytes 1-4   the offset to seek to (big-endian)
//   the rest    the metadata file behind its chunk header
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"
#include "platform/am/ArMgrRecords.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

constexpr int kAf = 1;
constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr int kMaxTag = PIPE_LINE_TAG_MAX_SIZE;

// The store's media object with the metadata file in memory; there is no data file.
class MetadataInMemory : public SingleInstancer_FS {
public:
    MetadataInMemory(_JobContext* ctx, std::string metadata) : SingleInstancer_FS(ctx), m_meta(std::move(metadata)) {}
    long ReadFromMetaData(char* buffer, long size) override {
        if (size < 0) std::abort();
        const size_t n = std::min(static_cast<size_t>(size), m_meta.size() - m_pos);
        std::memcpy(buffer, m_meta.data() + m_pos, n);
        m_pos += n;
        return static_cast<long>(n);
    }
    long ReadFromDataFile(char*, long size) override {
        if (size < 0) std::abort();
        return 0;
    }

private:
    std::string m_meta;
    size_t m_pos = 0;
};

// A restoring mover standing at the start of one opened chunk that holds the archive
// file from offset 0 on; a seek never needs another chunk.
class SeekingMover : public DataMoverSingleInstancer {
public:
    SeekingMover(const std::string& meta, bool deviceLayout) : DataMoverSingleInstancer(deviceLayout, false) {
        m_eMode = DM_MODE_READ;
        m_nJobType = 0;            // no job manager to ask
        m_bUseLookAhead = false;
        m_bSIDirectSeek = false;   // no index and no data files: read forward
        m_pSeekBuffer = new char[kMaxTag];
        MetadataInMemory* media = new MetadataInMemory(&m_jobContext, meta);
        m_MediaObject = media;
        m_pSIFS = media;

        GetChunkRetDS_t reply;
        reply.chunkId = 9;
        reply.chunkHdrVersion = 3;
        reply.totalPhysicalSize = static_cast<int64_t>(1) << 40;
        CDMArchFileInfo r;
        r.ArchFileId = kAf;
        m_chunkInfo.addArchFileInfoToMap(r);
        MMChunkArchFileMsg_t el;
        el.archFileId = kAf;
        el.physicalSize = reply.totalPhysicalSize;
        el.logicalSize = reply.totalPhysicalSize;
        reply.afiles.push_back(el);
        m_chunkInfo.UpdateChunkInfo(reply);
        m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_OPENED);
        m_nOpenArchFileId = kAf;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const bool logical = (data[0] & 1) != 0;
    const long long offset = (static_cast<long long>(data[1]) << 24) | (data[2] << 16) | (data[3] << 8) | data[4];
    const std::string meta(reinterpret_cast<const char*>(data + 5), size - 5);

    SeekingMover mover(meta, (data[0] & 2) != 0);
    if (mover.Seek(offset, logical) != 0) return 0;
    // One byte past the largest data catches a read beyond it.
    std::vector<char> buffer(kHdr + kMaxTag + 1, '\xA5');
    for (int i = 0; i < 1000; ++i) {
        DMReadParams head;
        head.readTagHeader = true;
        head.physicalBytesToBeRead = kHdr;
        if (mover.Read(buffer.data(), head, false) != 0 || head.physicalBytesRead <= 0) break;
        if (head.physicalBytesRead != kHdr) std::abort();
        _PIPE_LINE_TAG_HEADER host;
        if (convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data())) != 0) {
            std::abort();
        }
        const uint32_t n = TagDataSize(host);
        if (n > static_cast<uint32_t>(kMaxTag)) break;
        DMReadParams body;
        body.readTagHeader = false;
        body.physicalBytesToBeRead = static_cast<int>(n);
        buffer[kHdr + n] = '\x5A';
        if (mover.Read(buffer.data() + kHdr, body, false) != 0) break;
        if (buffer[kHdr + n] != '\x5A') std::abort();
    }
    return 0;
}
