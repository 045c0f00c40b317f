// Fuzz target: the reader of an auxiliary copy over two damaged chunk files in a row.
// Both read forms (one tag per call, and the batch that packs tags into the host's
// buffer) must stay inside the buffers whatever the media hold: every tag handed out
// lies whole inside the host's buffer, and a tag cut by the end of the first chunk is
// joined with the start of the second one, as the next Open does, without overrunning
// the held area.
//
// Input: a mode byte (bit 0 two archive files in each chunk, bit 1 the batch reader,
// bits 2-3 the batch buffer: 65,536, 8,192, 2,240 or 131,072 bytes), two bytes with the
// length of the first chunk (big-endian), then the first chunk's tags and the second's.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "DataMover2/DataMoverBase.h"
#include "tests/fuzz/ChunkFileMedia.h"
#include "include/PipeLineTagHeader.h"
#include "include/TLlog.h"

extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

namespace {

constexpr int kBlock = 4096;
constexpr int kMaxTag = PIPE_LINE_TAG_MAX_SIZE;
constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;

using vh_fuzz::ChunkFileMedia;

class FuzzCopyReader : public DataMoverBase {
public:
    explicit FuzzCopyReader(bool twoArchiveFiles) : m_twoArchiveFiles(twoArchiveFiles) {
        m_eMode = DM_MODE_READ;
        m_eUserApplicationType = DM_USER_APPLN_AUXCOPY;
        m_pSeekBuffer = new char[kMaxTag];
        m_pReadDiscardBuffer = new char[kMaxTag];
        m_media = new ChunkFileMedia(&m_jobContext);
        m_MediaObject = m_media;
    }

    // Puts `tags` on the media behind a chunk header and makes it the current chunk of
    // `chunkSize` bytes (more than `tags` when residual bytes went ahead), as the
    // reader's Open leaves it.
    void Load(const std::string& tags, int64_t chunkSize, int64_t chunkId) {
        m_media->bytes.assign(1024, 'H');
        m_media->bytes += tags;
        MediaFSArchiveFileId_t id;
        id.type = 4;
        id.formatVersion = 3;
        id.physicalSize = static_cast<int64_t>(tags.size());
        m_media->Open(&id, false);
        std::vector<char> header(1024);
        m_media->Read(header.data(), 1024);

        DmAuxCopyOpenChunkArgs args;
        args.chunkId = chunkId;
        args.physicalSize = chunkSize;
        std::list<AuxCopyDataInfo> afiles;
        for (int afId = 1; afId <= (m_twoArchiveFiles ? 2 : 1); ++afId) {
            AuxCopyDataInfo info;
            info.archFileId = afId;
            info.physicalSizeInChunk = chunkSize;
            afiles.push_back(info);
        }
        m_chunkInfo.addArchFilesToMap(args, afiles);
        m_chunkInfo.setChunkInfoState(CHUNK_INFO_STATE_OPENED);
        m_nOpenArchFileId = m_twoArchiveFiles ? 0 : 1;
    }
    int Held() const { return m_partialBytesRead; }
    int Residual() const { return m_residualBytesToRead; }
    char* HeldArea() { return m_pReadDiscardBuffer; }

private:
    bool m_twoArchiveFiles;
    ChunkFileMedia* m_media;
};

uint32_t DataSizeOf(const char* header) {
    _PIPE_LINE_TAG_HEADER host;
    std::memcpy(&host, header, sizeof host);
    if (convertFromntohTagHeader(&host, &host) != 0) std::abort();  // a tag handed out is a tag
    return TagDataSize(host);
}

// Reads the current chunk to its end; false when the reader failed.
bool ReadChunk(FuzzCopyReader& mover, bool batch, std::vector<char>& buffer) {
    _PIPE_LINE_TAG_HEADER saved;
    DMReadParams params;
    for (int i = 0; i < 10000; ++i) {
        bool end = false;
        if (batch) {
            const int size = static_cast<int>(buffer.size());
            if (mover.ReadForAuxCopy(buffer.data(), size, saved, params, end, false, nullptr, nullptr) != 0) {
                return false;
            }
            if (params.physicalBytesToBeRead < 0 || params.physicalBytesToBeRead > size) std::abort();
            if (params.physicalBytesRead > 0) {
                // Walk the linked tags: each lies whole inside the buffer, after the last.
                size_t at = 0;
                for (int n = 0;; ++n) {
                    if (n > size / kHdr || at % 8 != 0 || at + kHdr > buffer.size()) std::abort();
                    const size_t end = at + kHdr + DataSizeOf(buffer.data() + at);
                    if (end > buffer.size()) std::abort();
                    uint32_t next = 0;
                    std::memcpy(&next, buffer.data() + at + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 4);
                    next = ntohl(next);
                    if (next == 0) break;
                    if (next < end) std::abort();
                    at = next;
                }
            }
        } else {
            params = DMReadParams();
            if (mover.ReadForAuxCopy(buffer.data(), params, end, false) != 0) return false;
            if (params.physicalBytesRead < 0 || params.physicalBytesRead > kMaxTag) std::abort();
            if (params.physicalBytesRead > 0 &&
                static_cast<size_t>(kHdr) + DataSizeOf(buffer.data()) != static_cast<size_t>(params.physicalBytesRead)) {
                std::abort();
            }
        }
        if (end) return true;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t mode = data[0];
    const size_t firstSize = std::min(static_cast<size_t>(data[1]) << 8 | data[2], size - 3);
    const std::string first(reinterpret_cast<const char*>(data + 3), firstSize);
    const std::string second(reinterpret_cast<const char*>(data + 3 + firstSize), size - 3 - firstSize);
    const size_t bufferSizes[] = {65536, 8192, 2240, 131072};
    const bool batch = (mode & 2) != 0;
    std::vector<char> buffer(batch ? bufferSizes[(mode >> 2) & 3] : static_cast<size_t>(kMaxTag));

    FuzzCopyReader mover((mode & 1) != 0);
    mover.Load(first, static_cast<int64_t>(first.size()), 11);
    if (!ReadChunk(mover, batch, buffer)) return 0;
    if (mover.Held() < 0) return 0;

    // What the next Open does with a held tag: the residual bytes from the start of the
    // next chunk land behind the held ones.
    if (mover.Held() + mover.Residual() > kMaxTag) std::abort();
    const size_t residual = static_cast<size_t>(mover.Residual());
    if (residual > second.size()) return 0;
    std::memcpy(mover.HeldArea() + mover.Held(), second.data(), residual);
    mover.Load(second.substr(residual), static_cast<int64_t>(second.size()), 12);
    ReadChunk(mover, batch, buffer);
    return 0;
}
