// The chunk record's few calls into the base library: the host facts, the chunk-close
// event and the assertion reporter.
#include <new>

#include "DataMover2/ChunkInfoInternal.h"
#include "platform/base/TLPlatformInfo.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlEvent.h"

namespace chunkinfo_detail {

bool HostIsCloudLaptopClient() { return TLPlatformInfo::IsCloudLaptopClient() == 1; }

TlEvent* MakeCloseEvent() {
    // Manual reset, so that a pulse releases every stream waiting at that moment.
    return new (std::nothrow) TlEvent(true);
}

void PulseCloseEvent(TlEvent* event) {
    if (event == nullptr) return;
    event->set();
    event->reset();
}

void DestroyCloseEvent(TlEvent*& event) {
    delete event;
    event = nullptr;
}

void ReportFailedAssertion(const char* expression, const char* file, const char* function, int line) {
    TlAssertFailed(expression, file, function, line);
}

}  // namespace chunkinfo_detail
