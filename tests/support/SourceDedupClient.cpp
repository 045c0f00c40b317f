/*
 * Acts as a client that deduplicates at the source: it queries the engine for an object's
 * signature and puts into a stream what such a client would send. Object runs the whole exchange
 * through Run, Ask and Response, while Link adds a link tag from records the caller already has.
 * Records stay in host order until Response and LinkRecord convert their own copies.
 */
#include "tests/support/SourceDedupClient.h"

#include <cstring>

#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/TlByteOrder.h"

namespace vh {
namespace test {

SourceDedupClient::SourceDedupClient(uint32_t engineId) { m_api.ConnectByEngineId(engineId); }

// Uses a throwaway builder. Object builds the run a second time and relies on equal arguments
// giving equal bytes.
BuiltObject SourceDedupClient::Run(size_t size, uint32_t seed, size_t tags) {
    StreamBuilder b;
    b.DedupObject(size, seed, tags);
    return b.Objects().front();
}

CPrimaryRecord SourceDedupClient::RecordOf(const BuiltObject& run, uint32_t afId) {
    CPrimaryRecord pri;
    std::memcpy(pri.Signature, run.signature.data(), SIDB_SIGNATURE_SIZE);
    pri.Flags = 0x40;
    pri.AFileId = afId;
    pri.Reserved92 = 1;
    pri.TagHdrs = static_cast<uint32_t>(run.tagCount);
    pri.Size = run.dataSize;
    pri.LogicalSize = static_cast<uint32_t>(run.logicalSize);
    return pri;
}

SourceAnswer SourceDedupClient::Ask(const BuiltObject& run, uint32_t afId, uint32_t mode) {
    SourceAnswer a;
    // The answer's own records are passed by address, so Response later sends them as the query
    // leaves them.
    a.primary = RecordOf(run, afId);
    uint32_t value = 0;
    a.rc = m_api.QueryAndInsert(&a.primary, &a.secondary, mode, a.inserted, value);
    return a;
}

SourceAnswer SourceDedupClient::Object(StreamBuilder& b, uint32_t afId, size_t size, uint32_t seed, size_t tags,
                                       const ResponseOptions& opts) {
    const BuiltObject run = Run(size, seed, tags);
    SourceAnswer a = Ask(run, afId);
    // After a failed query nothing is added to the stream.
    if (a.rc != 0) return a;
    if (a.inserted) {
        StreamBuilder one;
        one.DedupObject(size, seed, tags);
        // Data is sent only for a newly inserted object. Just the first run.tagCount tags are
        // copied, and the response below follows them; for a known object the response is the only
        // tag.
        for (size_t i = 0; i < run.tagCount; ++i) b.DedupData(one.Tags()[i].data);
    }
    b.Tag(PL_FS_SIGNATURE_2, Response(a.inserted, a.primary, a.secondary, opts));
    return a;
}

std::vector<char> SourceDedupClient::Response(bool inserted, const CPrimaryRecord& pri, const CSecondaryRecord& sec,
                                              const ResponseOptions& opts) {
    SIDBQueryAndInsertSignaturesResponseParam r;
    r.ModeAndFlags = TlHostToNet32(opts.modeAndFlags);
    r.Inserted = inserted ? 1 : 0;
    r.Status = opts.storeKind;
    r.Primary = pri;
    r.Secondary = sec;
    // Converts the copies inside `r`; the caller's records stay in host order and can be used
    // again, for instance for Link.
    ConvertByteOrder(&r.Primary);
    ConvertByteOrder(&r.Secondary);
    r.CommitValue = TlHostToNet64(opts.commitValue);
    r.CommitThreshold = TlHostToNet32(opts.threshold);
    r.CommitWord = TlHostToNet32(opts.commitWord);
    r.CommitWord2 = TlHostToNet32(opts.commitWord2);
    const char* p = reinterpret_cast<const char*>(&r);
    return std::vector<char>(p, p + sizeof r);
}

std::vector<char> SourceDedupClient::LinkRecord(const CPrimaryRecord& pri, const CSecondaryRecord& sec,
                                                uint32_t version, uint32_t engineId) {
    SILinkHdr link;
    link.Version = version;
    link.EngineId = engineId;
    link.Primary = pri;
    link.Secondary = sec;
    // Converts the link in one call after all fields are set; a field assigned later would stay in
    // host order.
    ConvertByteOrder(&link);
    const char* p = reinterpret_cast<const char*>(&link);
    return std::vector<char>(p, p + sizeof link);
}

void SourceDedupClient::Link(StreamBuilder& b, const CPrimaryRecord& pri, const CSecondaryRecord& sec,
                             uint32_t version, uint32_t engineId) {
    b.Tag(PL_DM_SI_LINK, LinkRecord(pri, sec, version, engineId));
}

}  // namespace test
}  // namespace vh
