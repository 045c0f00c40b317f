/*
 * Reads tags from a mover in two steps: one Read for the fixed-size header, then one for the data
 * length that header implies. ReadTagsBack calls ReadNextTag repeatedly with one reused buffer and
 * passes its 0 or -1 on unchanged. Only a local copy of the header is converted to host order.
 */
#include "tests/support/ReadTagsBack.h"

#include "include/PipeLineTagHeader.h"

namespace vh {
namespace test {

int ReadNextTag(DataMoverBase& mover, std::vector<char>& tag) {
    constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
    // Sized for the largest tag, because the data length is known only after the header is in.
    tag.resize(PIPE_LINE_TAG_MAX_SIZE + kHdr);
    DMReadParams head;
    head.readTagHeader = true;
    head.physicalBytesToBeRead = kHdr;
    if (mover.Read(tag.data(), head, false) != 0 || head.physicalBytesRead < 0) return -1;
    if (head.physicalBytesRead == 0) {
        tag.clear();
        return 0;
    }
    // A partial header is a failure; only zero bytes mean the end.
    if (head.physicalBytesRead != kHdr) return -1;
    _PIPE_LINE_TAG_HEADER h;
    convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(tag.data()));
    const int n = static_cast<int>(TagDataSize(h));
    if (n > 0) {
        DMReadParams data;
        data.readTagHeader = false;
        data.physicalBytesToBeRead = n;
        data.logicalBytesToBeRead =
            (h.buf_type == PL_DATA || h.buf_type == PL_COUNTED_DATA_9D) ? static_cast<int>(h.buf_size) : 0;
        if (mover.Read(tag.data() + kHdr, data, false) != 0 || data.physicalBytesRead != n) return -1;
    }
    tag.resize(static_cast<size_t>(kHdr + n));
    return 1;
}

int ReadTagsBack(DataMoverBase& mover, std::vector<std::vector<char>>& tags, size_t maxTags) {
    std::vector<char> tag;
    // The bound ends the loop with -1 if the mover never reports an end.
    for (size_t taken = 0; taken < 1000000; ++taken) {
        if (taken == maxTags) return 0;
        const int rc = ReadNextTag(mover, tag);
        if (rc != 1) return rc;
        tags.push_back(tag);
    }
    return -1;
}

}  // namespace test
}  // namespace vh
