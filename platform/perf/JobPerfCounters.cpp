/*
 * Swaps a job counter's fields in place between host and network byte order, and appends numeric
 * and text records to the caller's collection. Appending does no conversion, so ConvertToNBO has
 * to run before UpdateCounter.
 */
#include "platform/perf/JobPerfCounters.h"

#include <endian.h>

// Run twice on a little-endian host, this swaps the fields back to host order.
void TLJobPerfManager::ConvertToNBO(_JobPerfCounter* c) {
    if (c == nullptr) return;
    c->uCounterId = htobe32(c->uCounterId);
    c->uValue = htobe32(c->uValue);
    c->uTimeStamp = htobe32(c->uTimeStamp);
    c->uSeconds = htobe32(c->uSeconds);
    c->ullBytes = htobe64(c->ullBytes);
}

void TLJobPerfManager::ConvertToHBO(_JobPerfCounter* c) {
    if (c == nullptr) return;
    c->uCounterId = be32toh(c->uCounterId);
    c->uValue = be32toh(c->uValue);
    c->uTimeStamp = be32toh(c->uTimeStamp);
    c->uSeconds = be32toh(c->uSeconds);
    c->ullBytes = be64toh(c->ullBytes);
}

int TLJobPerfManager::UpdateCounter(_JobPerfCounterCollection* collection, const _JobPerfCounter* counter) {
    if (collection == nullptr || counter == nullptr) return -1;
    // Stores a copy, so the caller may reuse its counter afterwards.
    collection->counters.push_back(*counter);
    return 0;
}

int TLJobPerfManager::AddPerfCounter(_JobPerfCounterCollection* collection, uint32_t value, uint32_t type,
                                     uint64_t value1, uint64_t value2, uint64_t value3, const char* text) {
    if (collection == nullptr) return -1;
    // A null text is stored as an empty one, since std::string must not be built from a null
    // pointer.
    collection->texts.push_back({value, type, value1, value2, value3, text != nullptr ? text : ""});
    return 0;
}
