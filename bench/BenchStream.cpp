/*
 * Builds synthetic tag streams, sends them through a data mover in turns and checks them on the
 * way back. Stream::Next lays tags into one reused buffer and numbers them through writeTag;
 * BackUpMultiplexed hands those buffers to the mover and returns the tag counts per archive file.
 * RestoreChecked takes such a count and passes what it reads to Stream::Check, which expects the
 * same numbering. Writer and checker therefore have to change together: the numbering from 0, the
 * place of the stamps and their byte order.
 */
#include "bench/BenchStream.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "DataMover2/DataMoverBase.h"
#include "bench/BenchHost.h"
#include "include/PipeLineTagHeader.h"

namespace vhbench {

const char* Stream::Next(size_t max, size_t& used) {
    used = 0;
    char* const buffer = m_buffer.data();
    // Offset of the previous tag's header in this buffer; SIZE_MAX means there is none yet.
    size_t lastHeader = SIZE_MAX;
    while (!Done()) {
        size_t dataBytes;
        uint32_t type;
        if (!m_headerSent) {
            type = PL_FS_HDR;
            dataBytes = sizeof(_ZN_FILE_HEADER);
        } else {
            type = PL_DATA;
            // The data must hold at least 16 bytes, or the two 8-byte stamps would overlap and
            // Check would fail.
            dataBytes = m_tagBytes - PIPE_LINE_TAG_HEADER_SIZE;
        }
        const size_t tag = PIPE_LINE_TAG_HEADER_SIZE + dataBytes;
        // A first tag larger than max still goes out alone, so every call makes progress; the
        // spare room the caller adds to the buffer is for this.
        if (used + tag > max && used > 0) break;
        if (used + tag > m_buffer.size()) Die("pipeline buffer too small for a tag");
        // A header is linked to its follower only once that follower is known to fit, so the last
        // tag in the buffer keeps the next_offset of 0 from writeTag.
        if (lastHeader != SIZE_MAX) setNextOffset(buffer + lastHeader, static_cast<uint32_t>(used));
        lastHeader = used;
        writeTag(buffer + used, type, dataBytes);
        used += tag;
        m_physical += tag;
        // The file header tag doesn't count towards the stream's share, and data tags are never
        // cut short. A share of 200000 bytes in tags of 65536 takes four data tags, 262144 bytes,
        // since three reach only 196608.
        if (type == PL_DATA) m_sent += tag;
        m_headerSent = true;
    }
    return buffer;
}

bool Stream::Check(const char* tag, uint32_t afileId, uint64_t expectedSeq, uint32_t dataBytes) {
    _PIPE_LINE_TAG_HEADER net, host;
    std::memcpy(&net, tag, sizeof net);
    if (convertFromntohTagHeader(&host, &net) != 0) return false;
    if (host.afile_id != afileId || host.seq_no != expectedSeq) return false;
    // The file header tag carries no stamps, so its id and sequence number are all there is to
    // compare.
    if (host.buf_type != PL_DATA) return true;
    if (TagDataSize(host) != dataBytes) return false;
    uint64_t a, b;
    std::memcpy(&a, tag + PIPE_LINE_TAG_HEADER_SIZE, 8);
    std::memcpy(&b, tag + PIPE_LINE_TAG_HEADER_SIZE + dataBytes - 8, 8);
    return a == expectedSeq && b == expectedSeq;
}

void Stream::setNextOffset(char* header, uint32_t offset) {
    // The header in the buffer is already in network order, so the offset is converted here and
    // patched in place.
    const uint32_t net = htonl(offset);
    std::memcpy(header + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), &net, sizeof net);
}

void Stream::writeTag(char* at, uint32_t type, size_t dataBytes) {
    _PIPE_LINE_TAG_HEADER h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, PIPE_LINE_TAG_MAGIC, 8);
    h.seq_no = m_seq;
    h.buf_type = type;
    h.buf_size = static_cast<uint32_t>(dataBytes);
    h.afile_id = m_afileId;
    _PIPE_LINE_TAG_HEADER net;
    convertFromntohTagHeader(&net, &h);
    std::memcpy(at, &net, sizeof net);
    char* data = at + PIPE_LINE_TAG_HEADER_SIZE;
    if (type == PL_FS_HDR) {
        _ZN_FILE_HEADER zn;
        InitializeZNFileHeader(&zn);
        zn.version = 2;
        std::snprintf(zn.text, sizeof zn.text, "bench-file-%u", m_afileId);
        ConvertZNFileHeaderByteOrderInPlace(&zn);
        std::memcpy(data, &zn, sizeof zn);
    } else {
        // The stamps stay in host byte order, unlike the header, and Check compares them
        // unconverted; backup and restore must run on machines of the same byte order.
        std::memcpy(data, &m_seq, 8);
        std::memcpy(data + dataBytes - 8, &m_seq, 8);
    }
    // The file header tag uses number 0 and the first data tag 1, so after the last tag m_seq
    // equals the number of tags written.
    ++m_seq;
}

MuxBackupResult BackUpMultiplexed(const DMInitParams& params, const MuxBackupShape& shape,
                                  const std::vector<char>& pattern) {
    std::vector<Stream> streams;
    for (int i = 0; i < shape.afiles; ++i)
        streams.emplace_back(static_cast<uint32_t>(shape.firstAf + i), shape.tagBytes,
                             shape.bytes / static_cast<uint64_t>(shape.afiles), pattern,
                             shape.pipelineBytes + PIPE_LINE_TAG_MAX_SIZE);
    std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
    if (mover->Init(params, nullptr) != 0) Die("backup Init: %s", mover->getErrorString());
    mover->EnableMux(shape.afiles > 1);
    for (int i = 0; i < shape.afiles; ++i) {
        DMArchiveFileInit init;
        init.archFileId = shape.firstAf + i;
        std::strncpy(init.clientName, shape.client, sizeof(init.clientName) - 1);
        if (mover->Create(params, init, nullptr) != 0)
            Die("Create of archive file %d: %s", init.archFileId, mover->getErrorString());
    }
    // Each round sends one buffer per unfinished stream, and the loop ends after a round that
    // leaves none with more to send.
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < shape.afiles; ++i) {
            if (streams[i].Done()) continue;
            size_t n = 0;
            const char* buffer = streams[i].Next(shape.pipelineBytes, n);
            bool chunkClosed = false;
            unsigned long long written = 0;
            int flags = 0;
            if (mover->WritePipeLineBuffer(0, shape.firstAf + i, buffer, static_cast<int>(n), chunkClosed, written,
                                           flags, nullptr) != 0)
                Die("WritePipeLineBuffer: %s (error %d)", mover->getErrorString(), mover->getErrorCode());
            more = more || !streams[i].Done();
        }
    }
    for (int i = 0; i < shape.afiles; ++i)
        if (mover->Close(shape.firstAf + i, nullptr) != 0)
            Die("Close of archive file %d: %s", shape.firstAf + i, mover->getErrorString());
    if (mover->Destroy(nullptr) != 0) Die("backup Destroy: %s", mover->getErrorString());
    MuxBackupResult r;
    for (const auto& st : streams) {
        r.physicalBytes += st.PhysicalBytes();
        r.tagCounts.push_back(st.SeqCount());
    }
    return r;
}

uint64_t RestoreChecked(const DMInitParams& params, const DMOpenArchiveParams& open, uint64_t expectedTags) {
    // Shared by all calls and kept between them, so two restores must not run at the same time.
    static std::vector<char> tag(PIPE_LINE_TAG_MAX_SIZE);
    const uint32_t afId = static_cast<uint32_t>(open.archFileId);
    std::unique_ptr<DataMoverBase> mover(new DataMoverBase);
    if (mover->Init(params, nullptr) != 0) Die("restore Init: %s", mover->getErrorString());
    if (mover->Open(open) != 0) Die("Open of archive file %u: %s", afId, mover->getErrorString());
    uint64_t seq = 0;
    uint64_t bytes = 0;
    for (;;) {
        const int n = mover->ReadOneTagHeaderAndData(tag.data());
        if (n < 0) Die("restore of archive file %u: %s (error %d)", afId, mover->getErrorString(), mover->getErrorCode());
        if (n == 0) break;
        uint32_t type;
        std::memcpy(&type, tag.data() + offsetof(_PIPE_LINE_TAG_HEADER, buf_type), 4);
        // Padding tags are not part of the stream that was sent; counting them would shift the
        // expected sequence numbers and the byte total.
        if (ntohl(type) == PL_SDM_PADDING) continue;
        const uint32_t dataBytes = static_cast<uint32_t>(n) - PIPE_LINE_TAG_HEADER_SIZE;
        if (!Stream::Check(tag.data(), afId, seq, dataBytes))
            Die("restore of archive file %u: tag %" PRIu64 " came back wrong", afId, seq);
        ++seq;
        bytes += static_cast<uint64_t>(n);
    }
    mover->Destroy(nullptr);
    // Catches a restore that ends early at a tag boundary, where every tag that did arrive was
    // correct.
    if (seq != expectedTags) Die("restore of archive file %u gave %" PRIu64 " tags of %" PRIu64, afId, seq, expectedTags);
    return bytes;
}

}  // namespace vhbench
