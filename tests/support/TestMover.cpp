/*
 * Feeds a built stream to a mover tag by tag, copying each header out of its byte buffer to find
 * the archive file id, which is in network byte order.
 */
#include "tests/support/TestMover.h"

#include <arpa/inet.h>

#include <cstring>

namespace vh {
namespace test {

void WriteEachTag(TestMover& mover, const StreamBuilder& tags) {
    for (const std::vector<char>& buffer : tags.TagBuffers()) {
        _PIPE_LINE_TAG_HEADER h;
        std::memcpy(&h, buffer.data(), sizeof(h));
        int afId = static_cast<int>(ntohl(h.afile_id));
        bool closed = false;
        DMDataWritten written;
        int unused = 0;
        ASSERT_EQ(0, mover.Write(afId, buffer.data(), closed, written, 0, unused, nullptr));
    }
}

}  // namespace test
}  // namespace vh
