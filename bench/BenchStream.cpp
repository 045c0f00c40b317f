#include "bench/BenchStream.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/BenchHost.h"
#include "include/PipeLineTagHeader.h"

namespace vhbench {

const char* Stream::Next(size_t max, size_t& used) {
    used = 0;
    char* const buffer = m_buffer.data();
    size_t lastHeader = SIZE_MAX;
    while (!Done()) {
        size_t dataBytes;
        uint32_t type;
        if (!m_headerSent) {
            type = PL_FS_HDR;
            dataBytes = sizeof(_ZN_FILE_HEADER);
        } else {
            type = PL_DATA;
            dataBytes = m_tagBytes - PIPE_LINE_TAG_HEADER_SIZE;
        }
        const size_t tag = PIPE_LINE_TAG_HEADER_SIZE + dataBytes;
        if (used + tag > max && used > 0) break;
        if (used + tag > m_buffer.size()) Die("pipeline buffer too small for a tag");
        if (lastHeader != SIZE_MAX) setNextOffset(buffer + lastHeader, static_cast<uint32_t>(used));
        lastHeader = used;
        writeTag(buffer + used, type, dataBytes);
        used += tag;
        m_physical += tag;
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
    if (host.buf_type != PL_DATA) return true;
    if (TagDataSize(host) != dataBytes) return false;
    uint64_t a, b;
    std::memcpy(&a, tag + PIPE_LINE_TAG_HEADER_SIZE, 8);
    std::memcpy(&b, tag + PIPE_LINE_TAG_HEADER_SIZE + dataBytes - 8, 8);
    return a == expectedSeq && b == expectedSeq;
}

void Stream::setNextOffset(char* header, uint32_t offset) {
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
        std::memcpy(data, &m_seq, 8);
        std::memcpy(data + dataBytes - 8, &m_seq, 8);
    }
    ++m_seq;
}

}  // namespace vhbench
