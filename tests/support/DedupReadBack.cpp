/*
 * Restores an archive file tag by tag and checks the result against the tags that were sent. Tags
 * stay in wire byte order throughout, and only headers are converted when a field is needed.
 * SentDedupTags produces the expected list, RestoreDedupArchiveFile the actual one, and
 * ExpectRestoredAsSent pairs them by position. RestoredTagDifference decides for one pair which
 * changes are acceptable.
 */
#include "tests/support/DedupReadBack.h"

#include <gtest/gtest.h>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"
#include "tests/support/ReadTagsBack.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

namespace {

constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;

_PIPE_LINE_TAG_HEADER HostOf(const char* nbo) {
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(nbo));
    return h;
}

}  // namespace

DedupRestored RestoreDedupArchiveFile(const DMInitParams& readParams, const DMOpenArchiveParams& open,
                                      int64_t seekTo, bool cloudMode) {
    DedupRestored out;
    DataMoverSingleInstancer mover(true, cloudMode);
    // The steps depend on one another, and the first failure skips the rest. A negative seekTo
    // leaves out Seek altogether.
    if (mover.Init(readParams, nullptr) != 0 || mover.Open(open) != 0 ||
        (seekTo >= 0 && mover.Seek(seekTo, false) != 0)) {
        out.rc = -1;
        out.error = mover.getErrorCode();
        const char* text = mover.getErrorString();
        // The text is copied before Destroy, as the pointer belongs to the mover.
        out.text = text != nullptr ? text : "";
        mover.Destroy(nullptr);
        return out;
    }
    // Tags read before a failure stay in the result, so a partial restore can still be examined.
    if (ReadTagsBack(mover, out.tags) != 0) out.rc = -1;
    for (const std::vector<char>& tag : out.tags) {
        out.chunkIds.insert(static_cast<int64_t>(HostOf(tag.data()).chunk_id));
    }
    out.error = mover.getErrorCode();
    const char* text = mover.getErrorString();
    out.text = text != nullptr ? text : "";
    mover.Destroy(nullptr);
    return out;
}

std::vector<std::vector<char>> SentDedupTags(const std::vector<PipelineBuffer>& buffers, uint32_t afId) {
    std::vector<std::vector<char>> out;
    for (const PipelineBuffer& b : buffers) {
        if (b.afileId != afId) continue;
        WalkPipelineBuffer(b.bytes.data(), b.bytes.size(), [&](const _PIPE_LINE_TAG_HEADER& h, const char* d) {
            if (h.buf_type != PL_FS_SIGNATURE && h.buf_type != PL_FS_SIGNATURE_2) {
                // The callback gets a pointer to the data; the header lies directly before it in
                // the buffer, so stepping back kHdr bytes copies the tag with its original header.
                out.emplace_back(d - kHdr, d + TagDataSize(h));
            }
            return true;
        });
    }
    return out;
}

std::string RestoredTagDifference(const std::vector<char>& wire, const std::vector<char>& got, uint32_t afId) {
    // Comes first because the byte loop below indexes both tags by one size.
    if (wire.size() != got.size()) {
        return "size " + std::to_string(got.size()) + " instead of " + std::to_string(wire.size());
    }
    const _PIPE_LINE_TAG_HEADER want = HostOf(wire.data());
    const _PIPE_LINE_TAG_HEADER h = HostOf(got.data());
    if (h.buf_type >= PL_DM_SI_LINK && h.buf_type <= PL_DM_SI_END) return "a link or framing tag came back";
    if (h.afile_id != afId) return "afile_id " + std::to_string(h.afile_id);
    if ((h.flags & PL_TAG_FLAG_CHUNK_ID_SET) == 0 || h.chunk_id == 0) return "no chunk id";
    if (h.next_offset != 0) return "next_offset " + std::to_string(h.next_offset);
    // With 0x2 as the cleared flag and 0x40 as the chunk id flag, a tag sent with 0x13 must come
    // back with 0x51: both sides reduce to 0x11.
    if ((h.flags & ~PL_TAG_FLAG_CHUNK_ID_SET) != (want.flags & ~(PL_TAG_FLAG_CLEARED_ON_RESTORE | 0x40u))) {
        return "flags " + std::to_string(h.flags);
    }
    // A nonzero upper half of compenc, such as 0x00010002, means that bytes 80 to 83 must come
    // back unchanged.
    const bool afAt80 = (want.compenc >> 16) == 0;
    if (afAt80 && TlLoadBE32(got.data() + 80) != afId) return "archive-file id at 80";
    for (size_t b = 0; b < got.size(); ++b) {
        // These ranges are rewritten by the read path and so are left out of the byte comparison.
        const bool stamped = (b >= 8 && b < 16) || (b >= 44 && b < 48) || (b >= 56 && b < 60) || (b >= 72 && b < 76) ||
                             (afAt80 && b >= 80 && b < 84);
        if (!stamped && wire[b] != got[b]) return "byte " + std::to_string(b) + " differs";
    }
    return "";
}

void ExpectRestoredAsSent(const std::vector<std::vector<char>>& sent, const DedupRestored& got, uint32_t afId,
                          bool prefixOnly) {
    // A restore must succeed even with prefixOnly; only the number of tags may then fall short,
    // down to none.
    ASSERT_EQ(0, got.rc) << "archive file " << afId << ": " << got.text;
    if (prefixOnly) {
        ASSERT_LE(got.tags.size(), sent.size()) << "archive file " << afId << ": more tags than were sent";
    } else {
        ASSERT_EQ(sent.size(), got.tags.size()) << "archive file " << afId;
    }
    // The size checks above keep sent[i] in range.
    for (size_t i = 0; i < got.tags.size(); ++i) {
        const std::string d = RestoredTagDifference(sent[i], got.tags[i], afId);
        ASSERT_EQ("", d) << "archive file " << afId << " tag " << i;
    }
}

}  // namespace test
}  // namespace vh
