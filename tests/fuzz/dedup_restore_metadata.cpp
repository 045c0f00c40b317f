// Fuzz target: the deduplicating mover's restore over a damaged chunk metadata file. The
// input is the metadata file behind its chunk header (tag headers, their data, links,
// reference headers, object framing) and the data file the older layout reads object
// data from; the restore reads it the way a host does, one tag header per Read and its
// data by the next. Every size the reader takes from the metadata must be bounded
// before it sizes a read: a tag handed out larger than one largest tag, or data beyond
// what the header announced, is a fault.
//
//   byte 0      mode: bit 0 CRC on media, bit 1 the container (device) layout, bit 2 a
//               second archive file in the chunk, bit 3 headers returned as stored
//   bytes 1-4   metadata length (big-endian, cut to what is there), then the metadata
//   the rest    the data file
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    const size_t metaSize = std::min<size_t>(Take32(p, left), left);
    const std::string meta(reinterpret_cast<const char*>(p), metaSize);
    const std::string dataFile(reinterpret_cast<const char*>(p + metaSize), left - metaSize);

    FuzzReader mover(meta, dataFile, mode);
    // One byte past the largest data catches a read beyond it.
    std::vector<char> buffer(kHdr + kMaxTag + 1, '\xA5');
    for (int i = 0; i < 10000; ++i) {
        DMReadParams head;
        head.readTagHeader = true;
        head.physicalBytesToBeRead = kHdr;
        if (mover.Read(buffer.data(), head, false) != 0 || head.physicalBytesRead <= 0) break;
        if (head.physicalBytesRead != kHdr) std::abort();
        _PIPE_LINE_TAG_HEADER host;
        if (convertFromntohTagHeader(&host, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data())) != 0) {
            std::abort();  // the reader handed out a header it could not have converted
        }
        const uint32_t n = TagDataSize(host);
        if (n > static_cast<uint32_t>(kMaxTag)) break;  // the host refuses it
        DMReadParams body;
        body.readTagHeader = false;
        body.physicalBytesToBeRead = static_cast<int>(n);
        buffer[kHdr + n] = '\x5A';
        if (mover.Read(buffer.data() + kHdr, body, false) != 0) break;
        if (buffer[kHdr + n] != '\x5A') std::abort();   // written past the data
        if (body.physicalBytesRead != static_cast<int>(n)) std::abort();
    }
    return 0;
}
