#include "platform/am/ArMgrRecords.h"

#include <cstring>

// Each constructor clears every byte, the padding included, so that a record copied
// or compared as bytes holds nothing left over from the stack.
CloseChunkArchFile110Msg_t::CloseChunkArchFile110Msg_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
CloseChunkArgsDS_t::CloseChunkArgsDS_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
CloseAfileArgsDS_t::CloseAfileArgsDS_t() {
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    UsedIndexing = true;
}
GetNewChunkIdRetDS_t::GetNewChunkIdRetDS_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
MMChunkArchFileMsg_t::MMChunkArchFileMsg_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
