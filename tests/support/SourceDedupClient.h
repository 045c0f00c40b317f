#pragma once
// A client that deduplicates at its source: before it sends an object it asks the
// destination's deduplication database itself, and then sends, in place of what the
// database already holds, a finished link (tag 0x8D) or the database's answer (tag
// 0x142, the 240-byte signature response). Its streams are built with StreamBuilder.
//
//   SourceDedupClient client(kEngineId);
//   StreamBuilder s(afId);
//   s.FileHeader();
//   SourceAnswer a = client.Object(s, afId, 20000, 7);   // data + 0x142, or 0x142 alone
//   client.Link(s, heldPrimary);                          // a 0x8D link
#include <cstdint>
#include <vector>

#include "platform/sidb/SIDBClientApi.h"
#include "platform/sidb/SIDBRecords.h"
#include "tests/support/StreamBuilder.h"

namespace vh {
namespace test {

// What the database told the client about one object, and the record the client built.
struct SourceAnswer {
    int rc = 0;
    bool inserted = false;
    CPrimaryRecord primary;      // host order
    CSecondaryRecord secondary;  // host order
};

// The fields of a 0x142 tag beyond the two records.
struct ResponseOptions {
    uint32_t modeAndFlags = 0;   // low byte: mode (2 local cache, 3 sealed store); 0x100, 0x200
    uint32_t threshold = 0;      // the word at 216
    uint8_t storeKind = 0;       // byte 5
    uint64_t commitValue = 0;    // offset 208
    uint32_t commitWord = 0;     // offset 220
    uint32_t commitWord2 = 0;    // offset 224 (sent in network order)
};

class SourceDedupClient {
public:
    // Connected to the store `engineId` of the current site.
    explicit SourceDedupClient(uint32_t engineId);
    CSIDBClientApi& Api() { return m_api; }

    // The primary record a client builds for a run of dedup-able tags (the first
    // object of `run`): signature, sizes, tag count, archive file.
    static CPrimaryRecord RecordOf(const BuiltObject& run, uint32_t afId);
    // Asks the database about the object (query and insert in `mode`).
    SourceAnswer Ask(const BuiltObject& run, uint32_t afId, uint32_t mode = kSIDBModeQueryAndInsert);

    // Appends one object of `size` pattern bytes of `seed` in `tags` dedup-able tags as
    // the client sends it after asking the database: its tags and a 0x142 answer when
    // the database inserted it, the 0x142 answer alone when the database held it.
    SourceAnswer Object(StreamBuilder& b, uint32_t afId, size_t size, uint32_t seed, size_t tags = 1,
                        const ResponseOptions& opts = ResponseOptions());
    // The object's run (its tags and signature), not appended anywhere.
    static BuiltObject Run(size_t size, uint32_t seed, size_t tags = 1);

    // The 240 data bytes of a 0x142 tag (network order).
    static std::vector<char> Response(bool inserted, const CPrimaryRecord& pri, const CSecondaryRecord& sec,
                                      const ResponseOptions& opts = ResponseOptions());
    // The 208 data bytes of a 0x8D link the client built (network order).
    static std::vector<char> LinkRecord(const CPrimaryRecord& pri, const CSecondaryRecord& sec = CSecondaryRecord(),
                                        uint32_t version = 1, uint32_t engineId = 1);
    // Appends a 0x8D link tag for `pri`.
    static void Link(StreamBuilder& b, const CPrimaryRecord& pri, const CSecondaryRecord& sec = CSecondaryRecord(),
                     uint32_t version = 1, uint32_t engineId = 1);

private:
    CSIDBClientApi m_api;
};

}  // namespace test
}  // namespace vh
