// Fuzz target: sense data as a drive (or a transport) returns it, through the sense
// parser and the status-and-sense table. The first byte picks the SCSI status; the rest
// is the sense, handed over in a heap block of exactly its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "include/TLlog.h"
#include "platform/scsi/ScsiSenseTable.h"
#include "platform/scsi/TlTapeException.h"
#include "platform/scsi/UXScsiSense.h"

// A quiet host logger: the target supplies the log entry points, as a host does.
extern "C" int TLlog(_TlLogDef*, int, const char*, ...) { return 0; }
extern "C" int InitTLlog(_TlLogDef*, const char*, const char*, long) { return 0; }
extern "C" int TLlogSetJobID(_TlLogDef*, int64_t) { return 0; }
extern "C" int TLlogSetJobContext(_TlLogDef*, _JobContext*) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int statuses[] = {0x00, 0x02, 0x08, 0x18, 0x28, 0x40};
    const int status = statuses[data[0] % 6];
    const size_t n = size - 1;
    std::unique_ptr<unsigned char[]> sense(new unsigned char[n ? n : 1]);
    if (n) std::memcpy(sense.get(), data + 1, n);
    UXScsiSense s(sense.get(), int(n));
    if (s.initialized() != (n > 0)) std::abort();
    if (s.key() < 0 || s.key() > 15 || s.asc() < 0 || s.asc() > 255 || s.ascq() < 0 || s.ascq() > 255) std::abort();
    if (!s.initialized() && (s.key() != 0 || s.asc() != 255 || s.ascq() != 255)) std::abort();
    if (s.toString().empty()) std::abort();
    const vh::scsi::Outcome o = vh::scsi::Classify(status, s);
    if (status == 0 && o.condition != vh::scsi::Condition::kNone) std::abort();
    try {
        vh::scsi::ThrowFor(o, "fuzz", "command");
    } catch (const TlException&) {
        // Every failure the table names is one of the library's exceptions.
    }
    return 0;
}
