// Fuzz target: the backup write path over one pipeline buffer as it arrives from the
// pipeline: tag headers, their chain, file headers (plain and encrypted), sizes, the
// CRC and the staging buffer, on a mover mid-chunk whose medium is memory.
//
// The buffer's tags must lie in the caller's buffer (the host hands the mover whole
// tags); the target walks the chain first and gives the mover only inputs whose tags
// it may read, so every read the mover makes beyond that is a fault.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

constexpr int kBlock = 4096;

class MemoryMedia : public media_fs {
public:
    explicit MemoryMedia(_JobContext* ctx) : media_fs(ctx) { SetVolBlockSize(kBlock); }
    std::string bytes;
    long long remaining = 1LL << 30;
    int InitSpecific() override { return 0; }
    int CreateSpecific(const MediaFSArchiveFileId_t*) override { return 0; }
    int OpenSpecific(const MediaFSArchiveFileId_t*) override { return 0; }
    int CloseSpecific(long) override { return 0; }
    long WriteToMedia(const char* data, long size, int*) override {
        bytes.append(data, static_cast<size_t>(size));
        return size;
    }
    long ReadFromMedia(char*, long) override { return -1; }
    long GetMarkType() const override { return 0; }
    int UpdateNumPhysicalBytes(long long) override { return 0; }
    int getFreeSpaceFromMedia(unsigned long long& freeBytes) override {
        freeBytes = 0;
        return -1;
    }
    long long GetRemainingSpace() override { return remaining; }
    int InitCatalogOperationOnMedia(int) override { return 0; }
};

class FuzzMover : public DataMoverBase {
public:
    FuzzMover() {
        media = new MemoryMedia(&m_jobContext);
        m_MediaObject = media;
        m_eMode = DM_MODE_WRITE;
        m_blockSize = kBlock;
        m_pWriteBuffer = new char[kBlock];
        m_nWriteBufferSize = kBlock;
        m_chunkInfo.setMaxChunkSize(1LL << 30);
        m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_CREATED);
        for (int id : {1, 2}) {
            CDMArchFileInfo r;
            r.ArchFileId = id;
            m_chunkInfo.addArchFileInfoToMap(r);
        }
    }
    void SetCrc(bool on) { m_bCrc32OnMedia = on; }
    int64_t Physical() const { return m_chunkInfo.getTotalPhysicalSize(); }
    int Staged() const { return m_writeOffset; }
    MemoryMedia* media;
};

uint32_t BE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
}

// True when every tag of the chain (header and announced data) lies in the buffer.
bool ChainInBounds(const std::vector<uint8_t>& buf) {
    uint64_t pos = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        if (pos + PIPE_LINE_TAG_HEADER_SIZE > buf.size()) return false;
        const uint8_t* h = buf.data() + pos;
        const uint32_t stored = BE32(h + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
        const uint32_t size = stored != 0 ? stored : BE32(h + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
        // A tag the mover refuses by its size is never read beyond its header.
        if (static_cast<uint64_t>(size) + PIPE_LINE_TAG_HEADER_SIZE <= PIPE_LINE_TAG_MAX_SIZE &&
            pos + PIPE_LINE_TAG_HEADER_SIZE + size > buf.size())
            return false;
        const uint32_t next = BE32(h + offsetof(_PIPE_LINE_TAG_HEADER, next_offset));
        if (next == 0) return true;
        if (next <= pos) return true;  // the mover refuses a chain that goes back
        pos = next;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses CRC on media and the call's archive-file id.
    const uint8_t mode = data[0];
    std::vector<uint8_t> buf(data + 1, data + size);
    if (!ChainInBounds(buf)) return 0;

    FuzzMover mover;
    mover.SetCrc((mode & 1) != 0);
    bool closed = false;
    unsigned long long unusedBytes = 0;
    int unusedFlags = 0;
    const int afId = (mode & 2) != 0 ? 2 : 1;
    const int rc = mover.WritePipeLineBuffer(0, afId, reinterpret_cast<const char*>(buf.data()),
                                             static_cast<int>(buf.size()), closed, unusedBytes, unusedFlags, nullptr);
    // What was counted is exactly what reached media or waits in the staging buffer.
    if (static_cast<int64_t>(mover.media->bytes.size()) + mover.Staged() != mover.Physical()) std::abort();
    if (rc == 0 && mover.FlushDataBuffer() != 0) std::abort();
    if (mover.media->bytes.size() % kBlock != 0) std::abort();
    return 0;
}
