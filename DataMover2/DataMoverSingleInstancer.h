#pragma once
// The data mover of deduplicated disk stores. It keeps the whole host protocol of
// DataMoverBase and replaces what touches media: its own media object, dedup blocks
// checked against the deduplication database, link records turned back into data on
// restore.
//
// This build carries the class, its construction with the two mode flags and the
// answer to IsSingleInstanced. The disaster-recovery reader's two deduplicated
// operations (what lies at a file mark, one tag of a chunk) are not carried yet: they
// fail with a clear error instead of reading a deduplicated chunk as a plain one.
#include "DataMover2/DataMoverBase.h"

class DataMoverSingleInstancer : public DataMoverBase {
public:
    // `dedupDeviceMode`: the store is written in the container (device) layout;
    // `cloudMode`: the store lies on cloud storage. Reads no setting, opens nothing.
    DataMoverSingleInstancer(bool dedupDeviceMode, bool cloudMode);
    ~DataMoverSingleInstancer() override;

    bool IsSingleInstanced() override;

    int DiVeraviGetChunkInformation(DiVeraviMetaData& meta, bool& end, bool scanV1) override;
    int DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end, _PIPE_LINE_TAG_HEADER& tag) override;

    bool IsCloudMode() const { return m_bWebStorage; }

private:
    // Sets the error that a deduplicated chunk cannot be read by this build; -1.
    int DedupReadNotAvailable(const char* function);
};
