// The deduplication property request and reply of the media manager
// (TLMMIdxSIDBStoreInfo::getDedupInfo): what a storage copy's deduplication store
// offers an auxiliary copy that reads into it. Host byte order, in memory only; both
// records are all zero after construction.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mm/MMStoreRecords.h"

struct MMIdxSIDBPropertiesReq {
    MMSRequestHdr hdr;
    uint32_t copyId;
    uint32_t word36;
    uint32_t jobId;
    uint32_t words44[3];
    uint32_t streamReaderId;
    uint32_t words60[3];
    uint64_t word72;
    uint64_t word80;

    MMIdxSIDBPropertiesReq();
};
static_assert(sizeof(MMIdxSIDBPropertiesReq) == 88, "dedup property request is 88 bytes");
static_assert(offsetof(MMIdxSIDBPropertiesReq, copyId) == 32 && offsetof(MMIdxSIDBPropertiesReq, jobId) == 40 &&
                  offsetof(MMIdxSIDBPropertiesReq, streamReaderId) == 56,
              "dedup property request fields");

// Option bits of the reply's option word.
constexpr uint32_t kMMDedupOptHighLatency = 0x4;
constexpr uint32_t kMMDedupOptReadlessOff = 0x100000;
constexpr uint32_t kMMDedupOptReadless = 0x800000;
constexpr uint32_t kMMDedupOptCacheDB = 0x40000000;

// Offsets inside the reply's property block.
constexpr size_t kMMDedupPropertyBlockSize = 7848;
constexpr size_t kMMDedupOptionWordOffset = 6792;

struct MMIdxSIDBPropertiesResp {
    MMSResponseHdr hdr;
    unsigned char properties[kMMDedupPropertyBlockSize];   // first word: the property word
    uint32_t word7880;
    uint32_t pad7884;
    uint64_t word7888;
    uint32_t words7896[7];                                  // the fourth: the cache database size
    uint32_t pad7924;
    uint64_t words7928[3];

    MMIdxSIDBPropertiesResp();
    uint32_t PropertyWord() const;
    void SetPropertyWord(uint32_t v);
    uint32_t OptionWord() const;
    void SetOptionWord(uint32_t v);
    uint32_t CacheDBSize() const { return words7896[3]; }
    void SetCacheDBSize(uint32_t v) { words7896[3] = v; }
};
static_assert(sizeof(MMIdxSIDBPropertiesResp) == 7952, "dedup property reply is 7952 bytes");
static_assert(offsetof(MMIdxSIDBPropertiesResp, properties) == 32 && offsetof(MMIdxSIDBPropertiesResp, word7888) == 7888 &&
                  offsetof(MMIdxSIDBPropertiesResp, words7896) == 7896 &&
                  offsetof(MMIdxSIDBPropertiesResp, words7928) == 7928,
              "dedup property reply fields");
