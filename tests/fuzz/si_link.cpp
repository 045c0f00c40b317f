// Fuzz target: link units and link records as read from a chunk metadata file, and the
// client-side signature record of a 0x142 tag, all from bytes off media.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/SIDB/SILinkHdr.h"
#include "include/TLlog.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the input on the heap, so that a read past it is caught.
    std::vector<uint8_t> in(data, data + size);
    SILinkHdr link;
    const int unitRc = ParseLinkUnit(in.data(), in.size(), &link);
    if (size < SI_LINK_UNIT_SIZE && unitRc != -1) std::abort();
    const int recRc = ParseLinkRecord(in.data(), in.size(), &link);
    if (size < SI_LINK_RECORD_SIZE && recRc != -1) std::abort();
    if (recRc == 0 || recRc == -2) {
        // Converting back gives the bytes read.
        SILinkHdr back = link;
        ConvertByteOrder(&back);
        if (std::memcmp(&back, in.data(), sizeof back) != 0) std::abort();
        if (recRc == -2 && link.Version == SI_LINK_VERSION) std::abort();
        // Sizes and the writer's rules answer for any record.
        (void)GetLinkedDataPhysicalSizeNBO(&back);
        (void)GetLinkedDataLogicalSizeNBO(&back);
        (void)IsLinkedDataCompressedNBO(&back);
        (void)LinkFaultText(CheckLinkRecords(link.Primary, link.Secondary, link.EngineId));
        // A record the writer accepts builds a unit that parses back to it.
        SILinkHdrWithTagHdr unit;
        if (BuildLinkUnit(&unit, 1, link.EngineId, link.Primary, link.Secondary, true) == LinkFault::None) {
            SILinkHdr again;
            if (ParseLinkUnit(&unit, sizeof unit, &again) != 0 || std::memcmp(&again.Primary, &link.Primary, 152) != 0)
                std::abort();
        }
    }
    if (size >= sizeof(SIDBQueryAndInsertSignaturesResponseParam)) {
        SIDBQueryAndInsertSignaturesResponseParam resp;
        std::memcpy(&resp, in.data(), sizeof resp);
        ConvertToHostByteOrder(&resp.Primary);
        ConvertToHostByteOrder(&resp.Secondary);
        (void)GetLinkedDataPhysicalSizeHBO(resp.Primary);
    }
    return 0;
}
