#pragma once
// Job performance counters: the records that movers and media objects add to the
// collection a host hands to UpdatePerfCounters, and the manager functions that convert
// and add them. The collection lives in memory; the host reads it back.
#include <cstdint>
#include <string>
#include <vector>

// One numeric job performance counter. Added to a collection in network byte order.
struct _JobPerfCounter {
    uint32_t uCounterId;  // what is counted (e.g. 6014: time and bytes of store writes)
    uint32_t uValue;      // the host's value passed to UpdatePerfCounters
    uint32_t uTimeStamp;  // seconds since 1970
    uint32_t uSeconds;    // time spent, whole seconds
    uint64_t ullBytes;    // bytes moved

    _JobPerfCounter() : uCounterId(0), uValue(0), uTimeStamp(0), uSeconds(0), ullBytes(0) {}
};

// One text job performance counter.
struct SJobPerfTextCounter {
    uint32_t uValue;  // the host's value passed to UpdatePerfCounters
    uint32_t uType;   // e.g. 10002: a text shown as it is
    uint64_t ullValue1, ullValue2, ullValue3;
    std::string sText;
};

struct _JobPerfCounterCollection {
    std::vector<_JobPerfCounter> counters;  // as added (network byte order)
    std::vector<SJobPerfTextCounter> texts;
};

class TLJobPerfManager {
public:
    // Host to network byte order and back (the same swap).
    static void ConvertToNBO(_JobPerfCounter* counter);
    static void ConvertToHBO(_JobPerfCounter* counter);
    // Adds a counter (already in network byte order); -1 without a collection or counter.
    static int UpdateCounter(_JobPerfCounterCollection* collection, const _JobPerfCounter* counter);
    // Adds a text counter; -1 without a collection.
    static int AddPerfCounter(_JobPerfCounterCollection* collection, uint32_t value, uint32_t type, uint64_t value1,
                              uint64_t value2, uint64_t value3, const char* text);
};
