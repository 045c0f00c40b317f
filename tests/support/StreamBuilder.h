#pragma once
// Builds pipeline streams the way the backup pipeline delivers them: 96-byte tag headers
// in network byte order, each followed by its data, packed into pipeline buffers in
// which each tag's next_offset points at the next tag of the same buffer (0 for the
// last). Tests use it to drive the data movers and to check what comes back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/PipeLineTagHeader.h"

namespace vh {
namespace test {

// One tag as the builder keeps it: the header in host order and its data bytes.
struct BuiltTag {
    _PIPE_LINE_TAG_HEADER header;  // host order; next_offset is set when buffers are cut
    std::vector<char> data;        // the bytes that follow the header on the wire

    // Bytes on media: header plus data.
    size_t PhysicalSize() const { return PIPE_LINE_TAG_HEADER_SIZE + data.size(); }
    // Logical bytes as the write path counts them (buf_size of PL_DATA and 0x9D tags).
    size_t LogicalSize() const;
};

// Optional fields of a tag; what is not set is derived (seq_no counts per archive file).
struct TagOptions {
    bool hasStoredSize = false;
    uint32_t storedSize = 0;    // when set, the number of data bytes that follow
    bool hasSeqNo = false;
    uint64_t seqNo = 0;
    uint32_t compenc = 0;
    uint32_t flags = 0;
    uint64_t chunkId = 0;
    int32_t afileId = -1;       // -1: the builder's archive file
};

// Flag bit of a tag whose data the client marked dedup-able.
constexpr uint32_t kDedupableFlag = 0x1u;

// One deduplicated object of a built stream: the dedup-able run that a PL_FS_SIGNATURE
// tag closed.
struct BuiltObject {
    size_t firstTag = 0;             // index in Tags() of the run's first tag
    size_t tagCount = 0;             // tags of the run (the signature tag not counted)
    size_t signatureTag = 0;         // index in Tags() of the signature tag
    uint64_t dataSize = 0;           // data bytes of the run, headers excluded
    uint64_t logicalSize = 0;        // sum of the run's buffer sizes
    std::vector<char> stored;        // the run as sent: headers (network order, next_offset 0) and data
    std::array<unsigned char, 64> signature{};  // SHA-512 of the data of `stored`'s tags
    std::vector<size_t> headerOffsets;          // where each tag header begins in `stored`

    // The run as the mover stores it for the archive file `afileId` that wrote it first:
    // the archive-file id 0 of each tag header is filled in. The signature covers the run
    // with id 0, so it is the same in every archive file.
    std::vector<char> StoredFor(uint32_t afileId) const;

    // Bytes the object takes in a container: the run framed by a start and an end tag.
    uint64_t Footprint() const { return stored.size() + 2 * PIPE_LINE_TAG_HEADER_SIZE; }
};

// How a signature tag is made; the defaults describe the run truthfully.
struct SignatureOptions {
    uint32_t sigType = 0;            // 0 to 15 on a sound stream
    bool tagCrc = false;             // the mover stores tag CRCs: the signed bytes carry them
    int64_t dataSizeDelta = 0;       // added to the data size the buffer announces
    int64_t tagCountDelta = 0;       // added to the tag count the buffer announces
    int32_t afileId = -1;            // archive file of the signature tag; -1: the builder's
};

class StreamBuilder {
public:
    explicit StreamBuilder(uint32_t afileId = 1, uint64_t firstSeqNo = 0);

    // Any tag: type and data as given.
    StreamBuilder& Tag(uint32_t bufType, const std::vector<char>& data, const TagOptions& opts = TagOptions());
    // A PL_DATA tag of `size` bytes of a pattern derived from `seed` (see PatternBytes).
    StreamBuilder& Data(size_t size, uint32_t seed = 0, const TagOptions& opts = TagOptions());
    // A PL_DATA tag holding `text`.
    StreamBuilder& Text(const std::string& text, const TagOptions& opts = TagOptions());
    // A PL_FS_HDR tag whose data is a ZN file header (in network order) with these flags,
    // the word at offset 108 and a file name in its text area.
    StreamBuilder& FileHeader(uint64_t flags = 0, uint32_t attrFlags = 0, const std::string& name = "file",
                              const TagOptions& opts = TagOptions());
    // A PL_SDM_PADDING tag of `size` zero bytes.
    StreamBuilder& Pad(size_t size, const TagOptions& opts = TagOptions());
    // Switches the archive file of the tags that follow (multiplexed streams).
    StreamBuilder& ArchiveFile(uint32_t afileId);

    // Deduplicated streams. A dedup-able tag is a PL_DATA tag with flag 0x1, archive-file
    // id 0 and sequence number 0, so that its stored bytes depend only on its data and
    // equal data makes equal objects in every archive file and every backup.
    StreamBuilder& DedupData(const std::vector<char>& data, const TagOptions& opts = TagOptions());
    // Closes the dedup-able run that ends the stream so far (the tags after the last
    // tag that is not dedup-able) with a PL_FS_SIGNATURE tag: signature type, tag count,
    // data size and the SHA-512 of the run's data bytes (its tags' data, headers left out). Records the object in
    // Objects() unless the options make the buffer announce another size.
    StreamBuilder& Signature(const SignatureOptions& opts = SignatureOptions());
    // One whole object: `size` pattern bytes of `seed` in `tags` dedup-able tags (the
    // last one takes the remainder), then its signature.
    StreamBuilder& DedupObject(size_t size, uint32_t seed, size_t tags = 1,
                               const SignatureOptions& opts = SignatureOptions());
    const std::vector<BuiltObject>& Objects() const { return m_objects; }

    const std::vector<BuiltTag>& Tags() const { return m_tags; }
    size_t PhysicalSize() const;   // all tags, headers included
    size_t LogicalSize() const;

    // All tags in one pipeline buffer.
    std::vector<char> Buffer() const;
    // The tags cut into pipeline buffers of at most `maxBytes` each (a tag larger than
    // that gets a buffer of its own).
    std::vector<std::vector<char>> Buffers(size_t maxBytes) const;
    // Each tag in a buffer of its own (header and data), as Write takes them.
    std::vector<std::vector<char>> TagBuffers() const;
    // The tags back to back with next_offset 0, as a restore returns them.
    std::vector<char> Concatenated() const;

    // `bytes` of back-to-back tags (as stored on media) with each header's next_offset set
    // to 0: a mover keeps the offsets the tags had in their pipeline buffers.
    static std::vector<char> WithoutNextOffsets(std::vector<char> bytes);
    // SHA-512 of `bytes`.
    static std::array<unsigned char, 64> Sha512(const std::vector<char>& bytes);
    // The 88-byte PL_FS_SIGNATURE data for an object (network order).
    static std::vector<char> SignatureBuffer(uint32_t sigType, uint32_t tagCount, uint64_t dataSize,
                                             const std::array<unsigned char, 64>& signature);

    // Deterministic bytes for data tags.
    static std::vector<char> PatternBytes(size_t size, uint32_t seed);
    // Serialises one tag: header to network order with the given next_offset, then data.
    static std::vector<char> Serialize(const BuiltTag& tag, uint32_t nextOffset);

private:
    uint32_t m_afileId;
    uint64_t m_firstSeqNo;
    std::vector<std::pair<uint32_t, uint64_t>> m_nextSeq;  // archive file -> next seq_no
    std::vector<BuiltTag> m_tags;
    std::vector<BuiltObject> m_objects;

    uint64_t nextSeqNo(uint32_t afileId);
};

// The tag header at the start of `bytes` (network order, as on the wire and on media)
// in host order.
_PIPE_LINE_TAG_HEADER HostHeader(const char* bytes);

// Walks the tags of one pipeline buffer by next_offset (headers converted to host order).
// The callback gets the host-order header and a pointer to the data; it returns false
// to stop. Returns the number of tags walked, or -1 when a header is bad or a tag runs
// past the buffer.
int WalkPipelineBuffer(const char* buffer, size_t size,
                       const std::function<bool(const _PIPE_LINE_TAG_HEADER&, const char*)>& visit);
// Walks tags laid back to back (as on media or as a restore returns them), ignoring
// next_offset. Same result convention.
int WalkConcatenatedTags(const char* bytes, size_t size,
                         const std::function<bool(const _PIPE_LINE_TAG_HEADER&, const char*)>& visit);

}  // namespace test
}  // namespace vh
