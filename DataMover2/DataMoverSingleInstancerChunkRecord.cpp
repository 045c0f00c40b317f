// What the store keeps of each deduplicated chunk it committed, and a restore's check of a
// chunk against it.
//
// The ids a chunk's files carry (chunk, archive file, volume) are 31-bit numbers that two
// histories of a site may both issue: the site's records and volume folders put back from
// an older copy issue again ids that the history put aside had used, and a chunk folder of
// that history copied back then agrees with every id the restore asks of it. So when a
// chunk is committed, the length and digest of its metadata file (the links and plain tags
// a restore reads) go to the store, and a restore holds the file it opens against that
// record before it hands out a byte of the chunk. Every object behind a link is proven
// against the link's signature, so a metadata file as recorded restores the bytes that
// were written. A chunk committed before such records were kept has none and is read as
// before. Only the recorded length is digested: bytes a later, unfinished append left
// behind it are never read for this chunk's archive files. The restore reads the recorded
// length once through the descriptor it opened, digests that copy and serves its tags
// from it alone, and every other opening of the file
// by a reader of the chunk (the threads that read it ahead) must find that same file: a
// name pointed at another file between two openings changes nothing. The
// disaster-recovery reader holds the chunks it reads against the same records wherever a
// site is at hand; without one, nothing but the media says what a chunk is.
#include <cstdint>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

// The store cannot record or give its record of a chunk, or the chunk's metadata file
// cannot be read to hold it against the record.
constexpr int kErrChunkRecord = 30084;

std::string ShortDigest(const std::string& digest) { return digest.size() > 16 ? digest.substr(0, 16) : digest; }

}  // namespace

int DataMoverSingleInstancer::RecordClosedChunkSpecific() {
    if (!m_bDedupDeviceMode || m_pSIFS == nullptr) return 0;
    const long long chunkId = m_chunkInfo.getChunkId();
    const std::string path = m_pSIFS->ChunkMetadataFilePath();
    SIDBChunkMetadataRecord record;
    record.ChunkId = static_cast<uint64_t>(chunkId);
    record.Recorded = true;
    std::string why;
    CKoError err = path.empty() ? FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "No metadata file is known")
                                : m_pSIFS->DigestChunkMetadataFile(path, UINT64_MAX, record.Bytes, record.Digest);
    int rc = 0;
    if (err.IsError()) {
        why = "cannot read its metadata file [" + path + "]: " + err.AsString();
        rc = kErrChunkRecord;
    } else {
        // Recorded in the store of the chunk's volume, which its restores ask.
        rc = CSIDBClientApi::RecordChunkMetadata(static_cast<uint32_t>(m_nVolumeId), record);
        if (rc == kSIDBErrStoreNotFound) {
            // A volume of no store: its restores find no record to ask for either.
            DMLOG(1, "Volume %d is of no deduplication store: chunk %lld is not recorded", m_nVolumeId, chunkId);
            return 0;
        }
        if (rc != 0) why = "the deduplication store did not record it (" + std::to_string(rc) + ": " +
                           CSIDBClientApi::GetErrorString(rc) + ")";
    }
    if (rc != 0) {
        // Without the record a restore could not tell this chunk from another history's.
        const std::string text = "**ERROR** Cannot record what chunk " + std::to_string(chunkId) +
                                 " holds for its restores: " + why;
        ReportFailure(rc, text.c_str(), DM_JPR_CLOSE_CHUNK, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    DMLOG(2, "Recorded the metadata file of chunk %lld: %llu bytes, SHA-256 %s", chunkId,
          static_cast<unsigned long long>(record.Bytes), record.Digest.c_str());
    return 0;
}

void DataMoverSingleInstancer::LiftChunkMarkAfterProof(uint32_t volumeId, long long chunkId) {
    bool lifted = false;
    uint32_t madeGood = 0, keptBad = 0;
    const int rc = CSIDBClientApi::LiftChunkMark(volumeId, static_cast<uint64_t>(chunkId), lifted, madeGood, keptBad);
    if (rc != 0) {
        // The mark staying costs later backups a new copy of the chunk's objects, never a
        // byte of this restore.
        DMLOG(1, "Chunk %lld read as recorded, but its bad mark could not be lifted (%d: %s); it stays marked",
              chunkId, rc, CSIDBClientApi::GetErrorString(rc));
        return;
    }
    if (lifted)
        DMLOG(1, "Chunk %lld read as recorded: its bad mark is lifted, %u of its primaries are good again, %u stay "
                 "bad for damage of their own",
              chunkId, madeGood, keptBad);
}

int DataMoverSingleInstancer::HoldChunkAgainstRecord() {
    m_bMetadataFileKnown = false;
    if (m_pSIFS == nullptr) return 0;
    // The disaster-recovery reader reads the chunk the walk found: its id from its
    // metadata file's name, its volume from its header.
    const bool disasterRecovery = ReadsWholeChunk();
    if (!disasterRecovery && m_eMode != DM_MODE_READ) return 0;
    // Whatever the record says, every other opening of the file by the readers of this
    // chunk must find the file the reads go through.
    m_bMetadataFileKnown = m_pSIFS->MetaDataReaderIdentity(m_ullMetadataDevice, m_ullMetadataInode);
    const long long chunkId = m_chunkInfo.getChunkId();
    const std::string path = m_pSIFS->ChunkMetadataFilePath();
    if (chunkId <= 0 || (!disasterRecovery && path.empty())) return 0;
    const uint32_t volumeId =
        static_cast<uint32_t>(disasterRecovery ? m_chunkInfo.getVolumeId() : m_nVolumeId);

    // The store of the chunk's volume is asked, whatever store the mover's own client
    // serves (a readless copy's is the destination's).
    SIDBChunkMetadataRecord record;
    const int rc = CSIDBClientApi::QueryChunkMetadata(volumeId, static_cast<uint64_t>(chunkId), record);
    if (disasterRecovery && rc == kSIDBErrStoreNotFound) {
        // No site at hand: nothing but the media says what the chunk is.
        DMLOG(2, "No site to hold chunk %lld against: read as its media give it", chunkId);
        return 0;
    }
    if (rc != 0) {
        const std::string text = "**ERROR** Cannot ask the deduplication store what " + ChunkPlaceName() +
                                 " (chunk " + std::to_string(chunkId) + ") is to hold (" + std::to_string(rc) + ": " +
                                 CSIDBClientApi::GetErrorString(rc) + ")";
        ReportFailure(kErrChunkRecord, text.c_str(), DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    if (!record.Recorded) {
        DMLOG(2, "Chunk %lld was committed before its metadata file was recorded: read unchecked", chunkId);
        return 0;
    }

    // Read once through the handle the restore reads and kept: the bytes held against the
    // record are the bytes the tags and links come from, whatever is written to the file
    // or its name meanwhile.
    uint64_t bytes = 0;
    std::string digest;
    CKoError err = m_pSIFS->HoldOpenChunkMetadataFile(record.Bytes, bytes, digest);
    if (err.IsError()) {
        const std::string text = "**ERROR** Cannot read the metadata file of " + ChunkPlaceName() + " (chunk " +
                                 std::to_string(chunkId) + "): " + err.AsString();
        ReportFailure(kErrChunkRecord, text.c_str(), DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    if (bytes == record.Bytes && digest == record.Digest) {
        // The file the chunk's tags come from is the one committed: a mark its chunk got
        // when the file was not as recorded no longer holds, so later backups may link to
        // its objects again. A reader of the media alone changes nothing in the site.
        if (!disasterRecovery) LiftChunkMarkAfterProof(volumeId, chunkId);
        return 0;
    }

    const std::string found =
        bytes < record.Bytes
            ? "holds only " + std::to_string(bytes) + " of the " + std::to_string(record.Bytes) + " bytes the site recorded"
            : "has its first " + std::to_string(record.Bytes) + " bytes with the SHA-256 digest " + ShortDigest(digest) +
                  "..., not the " + ShortDigest(record.Digest) + "... the site recorded";
    const std::string text = "**ERROR** " + ChunkPlaceName() + " is not the chunk this site recorded as chunk " +
                             std::to_string(chunkId) + ": its metadata file " + found +
                             "; the site's records and its volumes come from different histories (a site.db, catalog "
                             "or volume folder put back from an older copy, or chunk folders of the history put aside "
                             "copied back), or the file was changed since it was written";
    ReportFailure(DM_ERR_WRONG_CHUNK_ON_MEDIA, text.c_str(), DM_JPR_CHUNK_HEADER_PARSE, DM_MSG_TYPE_FAILURE, 0);
    DMLOG(1, "%s", text.c_str());
    // A reader of the media alone changes nothing in the site.
    if (disasterRecovery) return -1;
    // Its objects are not on the volume: no later backup may link to them.
    std::vector<long long> chunkIds(1, chunkId);
    if (StoreBadChunkInfoInDB(nullptr, &chunkIds, nullptr) != 0) {
        DMLOG(1, "Cannot mark chunk %lld bad after its metadata file was found not as recorded", chunkId);
    } else {
        // Why it is marked: a later read that finds the file as recorded again lifts this
        // mark. Without the note the mark stays, as any mark of another cause.
        const int noted = CSIDBClientApi::NoteChunkMetadataMismatch(volumeId, static_cast<uint64_t>(chunkId));
        if (noted != 0)
            DMLOG(1, "Cannot note why chunk %lld is marked bad (%d: %s): only a new copy of its objects replaces it",
                  chunkId, noted, CSIDBClientApi::GetErrorString(noted));
    }
    return -1;
}
