#include "tests/support/ReadTagsBack.h"

#include "include/PipeLineTagHeader.h"

namespace vh {
namespace test {

int ReadTagsBack(DataMoverBase& mover, std::vector<std::vector<char>>& tags, size_t maxTags) {
    constexpr int kHdr = PIPE_LINE_TAG_HEADER_SIZE;
    std::vector<char> buffer(PIPE_LINE_TAG_MAX_SIZE + kHdr);
    for (size_t taken = 0; taken < 1000000; ++taken) {
        if (taken == maxTags) return 0;
        DMReadParams head;
        head.readTagHeader = true;
        head.physicalBytesToBeRead = kHdr;
        if (mover.Read(buffer.data(), head, false) != 0 || head.physicalBytesRead < 0) return -1;
        if (head.physicalBytesRead == 0) return 0;
        _PIPE_LINE_TAG_HEADER h;
        convertFromntohTagHeader(&h, reinterpret_cast<const _PIPE_LINE_TAG_HEADER*>(buffer.data()));
        const int n = static_cast<int>(TagDataSize(h));
        if (n > 0) {
            DMReadParams data;
            data.readTagHeader = false;
            data.physicalBytesToBeRead = n;
            data.logicalBytesToBeRead =
                (h.buf_type == PL_DATA || h.buf_type == PL_COUNTED_DATA_9D) ? static_cast<int>(h.buf_size) : 0;
            if (mover.Read(buffer.data() + kHdr, data, false) != 0 || data.physicalBytesRead != n) return -1;
        }
        tags.emplace_back(buffer.begin(), buffer.begin() + kHdr + n);
    }
    return -1;
}

}  // namespace test
}  // namespace vh
