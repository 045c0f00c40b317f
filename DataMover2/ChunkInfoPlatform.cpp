// The chunk record's few calls into the base library: the host facts, the chunk-close
// event and the assertion reporter.
#include <cstdio>

#include "DataMover2/ChunkInfoInternal.h"

namespace chunkinfo_detail {

bool HostIsCloudLaptopClient() { return false; }

TlEvent* MakeCloseEvent() { return nullptr; }

void PulseCloseEvent(TlEvent*) {}

void DestroyCloseEvent(TlEvent*& event) { event = nullptr; }

void ReportFailedAssertion(const char* expression, const char* file, const char* function, int line) {
    std::fprintf(stderr, "assertion failed: %s (%s, %s, %d)\n", expression, file, function, line);
}

}  // namespace chunkinfo_detail

#include "DataMover2/ChunkInfo.h"

void ChunkInfo::lookUpNasObjectName(CDMArchFileInfo&, const std::string&) {}
