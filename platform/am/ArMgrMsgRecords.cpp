/*
 * Zeroes the three key message records whole, so a new reply starts with null keys, no entries and
 * status 0.
 */
#include <cstring>

#include "platform/am/ArMgrMsgHandler.h"

TLA_GetAfileEncKey70Req_t::TLA_GetAfileEncKey70Req_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
TLA_AfileEncKeyEntry_t::TLA_AfileEncKeyEntry_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
TLA_GetAfileEncKey70Resp_t::TLA_GetAfileEncKey70Resp_t() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }
