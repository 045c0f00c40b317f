// The deduplicating mover as the writer of an auxiliary copy.
//
// A copy's writer gets no Create from its host: each archive file is created in the
// current chunk when its first tag arrives. A deduplicated chunk holds one archive file
// only (its chunk metadata index is keyed by that file's offsets), so a new archive file
// closes the chunk the previous one was written into. The new file's part starts where
// the copy's committed parts of it end: the archive manager tells, and the write path's
// offsets (chunk metadata index entries, the objects' secondary records) count from
// there, as they do in the source.
//
// What the writer then gets is the stream the copy reader hands out: an object's own
// tags closed by a PL_FS_SIGNATURE tag built from its primary record, which the write
// path looks up and inserts like a backup's signature; links the destination already
// holds (readless copies), which get an add-reference; and client-side signature
// answers (readless through the signature query).
#include <cstdio>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"

namespace {

enum : int {
    kErrAuxLazyCreate = 0x7546,
    kErrAuxAfileNotInChunk = 0x7548,
};
// The flags word tells the host that the archive-file offset was set here.
constexpr int kFlagAuxOffsetSet = 2;

}  // namespace

int DataMoverSingleInstancer::StartAuxCopyArchFile(int archFileId, bool& chunkClosed,
                                                   unsigned long long& archFileOffset, int& flags,
                                                   _JobContext* ctx) {
    static const char* const kFn = "DataMoverSingleInstancer::StartAuxCopyArchFile";
    if (m_chunkInfo.getArchFilePtrFromMap(archFileId) != nullptr) return 0;

    if (m_chunkInfo.getChunkInfoState() == CHUNK_INFO_STATE_CREATED) {
        const int previous = m_chunkInfo.getLoneArchiveFileId();
        const int rc = CloseChunk(previous, false, false);
        if (rc != 0) {
            char text[160];
            std::snprintf(text, sizeof text, "Failed to close chunk for the ArchiveFile=%d MediaGroup=%d", previous,
                          m_nMediaGroupId);
            // The close's own failure says why; it is kept behind the words above.
            const char* cause = getErrorString();
            SetErrorString(cause != nullptr && *cause != '\0' ? (std::string(text) + ": " + cause).c_str() : text);
            return rc;
        }
        chunkClosed = true;
        DMLOG(1, "%s: Removing previous archive file %d from map as we have started copying new AF [%d]", kFn,
              previous, archFileId);
        m_chunkInfo.deleteArchFileInfoFromMap(previous);
    }
    if (archFileOffset != 0) flags |= kFlagAuxOffsetSet;
    archFileOffset = 0;

    if (LazyCreate(archFileId, ctx) != 0) {
        DMLOG(1, "**ERROR** %s: Failed to create archive file %d for Aux Copy Write", kFn, archFileId);
        setErrorCode(kErrAuxLazyCreate);
        return -1;
    }
    CDMArchFileInfo* record = m_chunkInfo.getArchFilePtrFromMap(archFileId);
    if (record == nullptr) return AuxArchFileMissing(archFileId);

    const long long start = getPhysicalStartOffsetforCurrChunkForAuxCopy();
    if (start == -1) return -1;
    record = m_chunkInfo.getArchFilePtrFromMap(archFileId);
    if (record == nullptr) return AuxArchFileMissing(archFileId);
    if (start != 0) {
        archFileOffset = static_cast<unsigned long long>(start);
        flags |= kFlagAuxOffsetSet;
        // The archive-file offsets of this chunk's tags count from the part's start.
        record->PhysicalOffsetForChunk = start;
    }
    DMLOG(2, "%s: Archive file [%d] starts in chunk [%lld] at offset [%lld]", kFn, archFileId,
          static_cast<long long>(m_chunkInfo.getChunkId()), start);
    return 0;
}

int DataMoverSingleInstancer::AuxArchFileMissing(int archFileId) {
    char text[160];
    std::snprintf(text, sizeof text, "**ERROR** Could not find the archive file info in map for arch file id %d",
                  archFileId);
    SetErrorString(text);
    setErrorCode(kErrAuxAfileNotInChunk);
    return -1;
}
