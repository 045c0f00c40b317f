/*
 * Collects tags in memory, with headers in host order, and turns them into network-order bytes
 * only when asked to, so one built stream can be cut into buffers in several ways. The tag-making
 * methods all end in Tag(), which fills the header and appends to m_tags; the output methods read
 * that list through Serialize(). Signature() looks back over the tags already appended, so it has
 * to follow the dedup-able tags it closes. The walkers at the end go the other way, from bytes to
 * host-order headers, by one shared loop.
 */
#include "tests/support/StreamBuilder.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <cstring>

#include "include/SIDB/SILinkHdr.h"
#include "platform/sidb/DataTransferCrc.h"

namespace vh {
namespace test {

// Counts buf_size and not data.size(), so a tag made from 400 bytes with storedSize 100 has 400
// logical bytes but only 100 data bytes after its header.
size_t BuiltTag::LogicalSize() const {
    return (header.buf_type == PL_DATA || header.buf_type == PL_COUNTED_DATA_9D) ? header.buf_size : 0;
}

StreamBuilder::StreamBuilder(uint32_t afileId, uint64_t firstSeqNo) : m_afileId(afileId), m_firstSeqNo(firstSeqNo) {}

// Each archive file has its own counter, which survives switching to another file and back. With
// m_firstSeqNo 5 the first call for a file returns 5 and stores 6, the next returns 6.
uint64_t StreamBuilder::nextSeqNo(uint32_t afileId) {
    for (auto& e : m_nextSeq)
        if (e.first == afileId) return e.second++;
    m_nextSeq.emplace_back(afileId, m_firstSeqNo + 1);
    return m_firstSeqNo;
}

StreamBuilder& StreamBuilder::ArchiveFile(uint32_t afileId) {
    m_afileId = afileId;
    return *this;
}

StreamBuilder& StreamBuilder::Tag(uint32_t bufType, const std::vector<char>& data, const TagOptions& opts) {
    BuiltTag t;
    std::memset(&t.header, 0, sizeof t.header);
    std::memcpy(t.header.magic, PIPE_LINE_TAG_MAGIC, 8);
    const uint32_t af = opts.afileId >= 0 ? static_cast<uint32_t>(opts.afileId) : m_afileId;
    t.header.buf_type = bufType;
    // Taken from the caller's data before the resize below, so buf_size keeps the original length
    // while stored_size gives the length that follows the header.
    t.header.buf_size = static_cast<uint32_t>(data.size());
    t.header.stored_size = opts.hasStoredSize ? opts.storedSize : 0;
    t.header.afile_id = af;
    t.header.compenc = opts.compenc;
    t.header.flags = opts.flags;
    t.header.chunk_id = opts.chunkId;
    // An explicit seqNo leaves the archive file's counter where it was; the next derived number
    // does not skip.
    t.header.seq_no = opts.hasSeqNo ? opts.seqNo : nextSeqNo(af);
    if (t.header.stored_size != 0 && t.header.stored_size != t.header.buf_size) t.header.size_changed = 1;
    t.data = data;
    // Cuts the data or fills it up with 'S' to match stored_size: 400 bytes with storedSize 100
    // keep their first 100. A storedSize of 0 leaves the data whole.
    if (opts.hasStoredSize && opts.storedSize != 0) t.data.resize(opts.storedSize, 'S');
    m_tags.push_back(std::move(t));
    return *this;
}

StreamBuilder& StreamBuilder::Data(size_t size, uint32_t seed, const TagOptions& opts) {
    return Tag(PL_DATA, PatternBytes(size, seed), opts);
}

StreamBuilder& StreamBuilder::Text(const std::string& text, const TagOptions& opts) {
    return Tag(PL_DATA, std::vector<char>(text.begin(), text.end()), opts);
}

StreamBuilder& StreamBuilder::FileHeader(uint64_t flags, uint32_t attrFlags, const std::string& name,
                                         const TagOptions& opts) {
    _ZN_FILE_HEADER zn;
    InitializeZNFileHeader(&zn);
    zn.version = 2;
    zn.flags = flags;
    zn.attrFlags = attrFlags;
    std::strncpy(zn.text, name.c_str(), ZN_FILE_HEADER_TEXT_SIZE - 1);
    ConvertZNFileHeaderByteOrderInPlace(&zn);  // its own inverse: host to network order
    const char* p = reinterpret_cast<const char*>(&zn);
    return Tag(PL_FS_HDR, std::vector<char>(p, p + sizeof zn), opts);
}

StreamBuilder& StreamBuilder::Pad(size_t size, const TagOptions& opts) {
    return Tag(PL_SDM_PADDING, std::vector<char>(size, '\0'), opts);
}

size_t StreamBuilder::PhysicalSize() const {
    size_t n = 0;
    for (const auto& t : m_tags) n += t.PhysicalSize();
    return n;
}

size_t StreamBuilder::LogicalSize() const {
    size_t n = 0;
    for (const auto& t : m_tags) n += t.LogicalSize();
    return n;
}

// Unsigned arithmetic wraps at 32 bits, so the bytes depend on the seed and position alone. A
// shorter size with the same seed yields a prefix of the longer one.
std::vector<char> StreamBuilder::PatternBytes(size_t size, uint32_t seed) {
    std::vector<char> out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 16);
    }
    return out;
}

std::vector<char> StreamBuilder::Serialize(const BuiltTag& tag, uint32_t nextOffset) {
    _PIPE_LINE_TAG_HEADER h = tag.header;
    h.next_offset = nextOffset;
    _PIPE_LINE_TAG_HEADER net;
    convertFromntohTagHeader(&net, &h);
    // The converter writes size_changed as a host-order 1; on the wire it is big-endian.
    net.size_changed = htonl(h.size_changed);
    std::vector<char> out(sizeof net + tag.data.size());
    std::memcpy(out.data(), &net, sizeof net);
    if (!tag.data.empty()) std::memcpy(out.data() + sizeof net, tag.data.data(), tag.data.size());
    return out;
}

std::vector<char> StreamBuilder::Buffer() const {
    // The largest size_t as limit makes everything fit in one buffer; a builder without tags gives
    // no buffer, hence the empty result.
    std::vector<std::vector<char>> all = Buffers(static_cast<size_t>(-1));
    return all.empty() ? std::vector<char>() : all.front();
}

std::vector<std::vector<char>> StreamBuilder::Buffers(size_t maxBytes) const {
    std::vector<std::vector<char>> out;
    size_t i = 0;
    while (i < m_tags.size()) {
        // Take as many tags as fit (at least one).
        size_t j = i;
        size_t bytes = 0;
        // The j == i case admits a tag larger than maxBytes; without it such a tag would never be
        // taken and the outer loop would not advance. With maxBytes 1000 and three tags of 496
        // bytes, the first buffer takes two (992) and the second takes one.
        while (j < m_tags.size() && (j == i || bytes + m_tags[j].PhysicalSize() <= maxBytes)) {
            bytes += m_tags[j].PhysicalSize();
            ++j;
        }
        std::vector<char> buf;
        for (size_t k = i; k < j; ++k) {
            // Offsets count from the start of this buffer, and buf does not hold tag k yet, so its
            // size plus the tag's size is where tag k + 1 will begin. The last tag gets 0, which
            // ends the chain.
            const uint32_t next =
                k + 1 < j ? static_cast<uint32_t>(buf.size() + m_tags[k].PhysicalSize()) : 0;
            std::vector<char> one = Serialize(m_tags[k], next);
            buf.insert(buf.end(), one.begin(), one.end());
        }
        out.push_back(std::move(buf));
        i = j;
    }
    return out;
}

std::vector<std::vector<char>> StreamBuilder::TagBuffers() const {
    std::vector<std::vector<char>> out;
    for (const auto& t : m_tags) out.push_back(Serialize(t, 0));
    return out;
}

std::vector<char> StreamBuilder::Concatenated() const {
    std::vector<char> out;
    for (const auto& t : m_tags) {
        std::vector<char> one = Serialize(t, 0);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

StreamBuilder& StreamBuilder::DedupData(const std::vector<char>& data, const TagOptions& opts) {
    // Flags are added to the caller's, but any archive file or sequence number the caller set is
    // overridden. Setting hasSeqNo also keeps Tag() from drawing on a counter for archive file 0.
    TagOptions o = opts;
    o.flags |= kDedupableFlag;
    o.afileId = 0;
    o.hasSeqNo = true;
    o.seqNo = 0;
    return Tag(PL_DATA, data, o);
}

std::array<unsigned char, 64> StreamBuilder::Sha512(const std::vector<char>& bytes) {
    std::array<unsigned char, 64> out{};
    SHA512(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
    return out;
}

std::vector<char> StreamBuilder::SignatureBuffer(uint32_t sigType, uint32_t tagCount, uint64_t dataSize,
                                                 const std::array<unsigned char, 64>& signature) {
    SPlSignatureBuffer buf;
    buf.SigType = sigType;
    buf.TagHdrCount = tagCount;
    buf.DataSize = dataSize;
    std::memcpy(buf.Signature, signature.data(), signature.size());
    ConvertByteOrder(&buf);  // its own inverse: host to network order
    const char* p = reinterpret_cast<const char*>(&buf);
    return std::vector<char>(p, p + sizeof buf);
}

StreamBuilder& StreamBuilder::Signature(const SignatureOptions& opts) {
    BuiltObject obj;
    size_t first = m_tags.size();
    // Goes back to the nearest tag that is not dedup-able or is itself a signature, so adjacent
    // objects stay apart. If there is nothing to close, the run is empty and the signature is that
    // of zero bytes.
    while (first > 0 && (m_tags[first - 1].header.flags & kDedupableFlag) != 0 &&
           m_tags[first - 1].header.buf_type != PL_FS_SIGNATURE)
        --first;
    obj.firstTag = first;
    obj.tagCount = m_tags.size() - first;
    for (size_t i = first; i < m_tags.size(); ++i) {
        // Stored as the mover keeps them: next_offset 0, and the tag CRC when it keeps one.
        std::vector<char> one = Serialize(m_tags[i], 0);
        // The CRC goes into this serialised copy only; m_tags, and so the digest below, are the
        // same with or without it.
        if (opts.tagCrc) CalcAndStoreCrc32(one.data());
        obj.headerOffsets.push_back(obj.stored.size());
        obj.stored.insert(obj.stored.end(), one.begin(), one.end());
        obj.dataSize += m_tags[i].data.size();
        obj.logicalSize += m_tags[i].header.buf_size;
    }
    // The signature is the digest of the object's data bytes alone, as a client signs.
    std::vector<char> data;
    data.reserve(obj.dataSize);
    for (size_t i = first; i < m_tags.size(); ++i) data.insert(data.end(), m_tags[i].data.begin(), m_tags[i].data.end());
    obj.signature = Sha512(data);
    // A negative delta wraps as unsigned and the sum wraps back: 1000 with delta -1 announces 999.
    // Only the announced values change, while obj keeps the real ones.
    const uint64_t announcedSize = obj.dataSize + static_cast<uint64_t>(opts.dataSizeDelta);
    const uint32_t announcedTags = static_cast<uint32_t>(obj.tagCount + static_cast<uint64_t>(opts.tagCountDelta));
    TagOptions t;
    t.afileId = opts.afileId;
    Tag(PL_FS_SIGNATURE, SignatureBuffer(opts.sigType, announcedTags, announcedSize, obj.signature), t);
    // Valid only after Tag() has appended the signature, which is then the last element.
    obj.signatureTag = m_tags.size() - 1;
    // With a delta the signature tag is still in the stream but no object is recorded, so
    // Objects() can hold fewer entries than there are signature tags.
    if (opts.dataSizeDelta == 0 && opts.tagCountDelta == 0) m_objects.push_back(std::move(obj));
    return *this;
}

std::vector<char> BuiltObject::StoredFor(uint32_t afileId) const {
    std::vector<char> out = stored;
    const uint32_t net = htonl(afileId);
    for (size_t at : headerOffsets) {
        char* field = out.data() + at + offsetof(_PIPE_LINE_TAG_HEADER, afile_id);
        uint32_t current;
        std::memcpy(&current, field, sizeof current);
        // Zero reads the same in either byte order, so the test needs no conversion. Headers that
        // already carry an id keep it.
        if (current == 0) std::memcpy(field, &net, sizeof net);
    }
    return out;
}

// pos repeats the walk's own steps, since the callback gets no offset. Clearing the field during
// the walk is harmless because this walk ignores next_offset. If the walk stops at a malformed
// tag, the headers from there on stay unchanged.
std::vector<char> StreamBuilder::WithoutNextOffsets(std::vector<char> bytes) {
    size_t pos = 0;
    WalkConcatenatedTags(bytes.data(), bytes.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char*) {
        std::memset(bytes.data() + pos + offsetof(_PIPE_LINE_TAG_HEADER, next_offset), 0, sizeof(uint32_t));
        pos += PIPE_LINE_TAG_HEADER_SIZE + TagDataSize(h);
        return true;
    });
    return bytes;
}

// Splitting does not change the bytes, so the same size and seed give the same signature for any
// tag count. 1000 bytes in 3 tags become 333, 333 and 334; 2 bytes in 3 tags become 0, 0 and 2.
// Dedup-able tags left unclosed just before the call join this object's run.
StreamBuilder& StreamBuilder::DedupObject(size_t size, uint32_t seed, size_t tags, const SignatureOptions& opts) {
    if (tags == 0) tags = 1;
    const std::vector<char> bytes = PatternBytes(size, seed);
    const size_t each = size / tags;
    size_t pos = 0;
    for (size_t i = 0; i < tags; ++i) {
        const size_t n = i + 1 == tags ? size - pos : each;
        DedupData(std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(pos + n)));
        pos += n;
    }
    return Signature(opts);
}

namespace {

// Each tag is checked against size before visit sees it, but a result of -1 can come after earlier
// tags were visited. A visitor that returns false still has its tag counted.
int Walk(const char* bytes, size_t size, bool chained,
         const std::function<bool(const _PIPE_LINE_TAG_HEADER&, const char*)>& visit) {
    size_t pos = 0;
    int count = 0;
    if (size == 0) return 0;
    for (;;) {
        if (pos + PIPE_LINE_TAG_HEADER_SIZE > size) return -1;
        _PIPE_LINE_TAG_HEADER net;
        std::memcpy(&net, bytes + pos, sizeof net);
        _PIPE_LINE_TAG_HEADER host;
        if (convertFromntohTagHeader(&host, &net) != 0) return -1;
        const size_t dataSize = TagDataSize(host);
        if (pos + PIPE_LINE_TAG_HEADER_SIZE + dataSize > size) return -1;
        ++count;
        if (!visit(host, bytes + pos + PIPE_LINE_TAG_HEADER_SIZE)) return count;
        if (chained) {
            if (host.next_offset == 0) return count;
            // Requiring a larger offset each time guarantees that a chain ends, even one that
            // points back at itself.
            if (host.next_offset <= pos) return -1;  // offsets only go forward
            pos = host.next_offset;
        } else {
            pos += PIPE_LINE_TAG_HEADER_SIZE + dataSize;
            // Back-to-back tags must fill the range exactly: two 496-byte tags in 992 bytes return
            // 2, but one extra byte leads to another round and -1. A chained walk ignores bytes
            // after its last tag.
            if (pos == size) return count;
        }
    }
}

}  // namespace

// The caller must provide at least one full header; there is no length to check against. The copy
// through memcpy allows any alignment.
_PIPE_LINE_TAG_HEADER HostHeader(const char* bytes) {
    _PIPE_LINE_TAG_HEADER net;
    std::memcpy(&net, bytes, sizeof net);
    _PIPE_LINE_TAG_HEADER host;
    convertFromntohTagHeader(&host, &net);
    return host;
}

int WalkPipelineBuffer(const char* buffer, size_t size,
                       const std::function<bool(const _PIPE_LINE_TAG_HEADER&, const char*)>& visit) {
    return Walk(buffer, size, true, visit);
}

int WalkConcatenatedTags(const char* bytes, size_t size,
                         const std::function<bool(const _PIPE_LINE_TAG_HEADER&, const char*)>& visit) {
    return Walk(bytes, size, false, visit);
}

}  // namespace test
}  // namespace vh
