#include "DataMover2/DataMoverSingleInstancer.h"

#include <cstdio>

DataMoverSingleInstancer::DataMoverSingleInstancer(bool dedupDeviceMode, bool cloudMode)
    : DataMoverBase() {
    m_bDedupDeviceMode = dedupDeviceMode;
    m_bWebStorage = cloudMode;
    m_bSingleInstanced = true;
}

DataMoverSingleInstancer::~DataMoverSingleInstancer() = default;

bool DataMoverSingleInstancer::IsSingleInstanced() { return true; }

int DataMoverSingleInstancer::DedupReadNotAvailable(const char* function) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "**ERROR** %s: The chunks of a deduplicated volume cannot be read by this disaster-recovery reader. "
                  "Nothing was read.",
                  function);
    setErrorCode(DM_ERR_NOT_AVAILABLE);
    SetErrorString(text);
    return -1;
}

int DataMoverSingleInstancer::DiVeraviGetChunkInformation(DiVeraviMetaData&, bool& end, bool) {
    // The walk ends here: every further file mark of the volume would fail the same way.
    end = true;
    return DedupReadNotAvailable("DataMoverSingleInstancer::DiVeraviGetChunkInformation");
}

int DataMoverSingleInstancer::DiVeraviReadChunk(char*, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER&) {
    end = true;
    params.physicalBytesRead = -1;
    params.logicalBytesRead = -1;
    return DedupReadNotAvailable("DataMoverSingleInstancer::DiVeraviReadChunk");
}
