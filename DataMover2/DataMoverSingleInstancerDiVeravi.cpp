// The deduplicating mover's disaster-recovery operations: how the stand-alone reader
// (DiVeraviHesk) walks a deduplicated volume folder without the backup database and
// reads its chunks back. Every other disaster-recovery operation is the base mover's.
//
// The walk of a deduplicated volume goes file by file through the list that the store's
// catalog scan made (every chunk metadata file and chunk map trailer of the folder):
// each step opens the next listed file, tells from its first 1,024 bytes what record it
// begins with and parses it. A chunk of a deduplicated store is always written with a
// version-3 chunk header: an older one is not a chunk of such a store.
//
// A chunk is read back through the restore's own tag loop, so that every link comes
// back as the tags of the object it points to (read from the object's container), never
// as the link itself, and the stream equals what a normal restore hands out. The whole
// chunk comes back, not one archive file of it: the tags of every archive file of a
// multiplexed chunk, each under its own archive-file id (an object's tags under that of
// the link that named the object), so that one read of a chunk serves each archive file
// it holds.
//
// Links are resolved without the database and the media manager: a link names its
// object by volume, chunk and container, and the store names folders by those numbers,
// so the object is looked for in the volume folder "V_<volume>" among the folder walked
// and the further volume folders the caller gave; the mount path the link names is not
// asked for. A link into a volume none of them is fails with an error naming it.
//
// Chunk map trailers carry key material (the drive key, each archive file's data key
// and private key): every text read from media is logged masked (DiVeraviMask.h),
// the dump of a record that does not parse too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DiVeraviMask.h"
#include "DataMover2/DiVeraviRecords.h"
#include "DataMover2/DmInternal.h"
#include "DataMover2/DmReadInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "include/PipeLineTagHeader.h"
#include "platform/mm/MMS2BaseError.h"

namespace {

const int kRecordSize = 1024;
const int kTagHeaderSize = PIPE_LINE_TAG_HEADER_SIZE;
// The oldest chunk header a deduplicated store writes.
const int kFirstDedupChunkHeaderVersion = 3;
// The text of a failed tag read is shown up to this many bytes.
const size_t kShownTextSize = 512;

// The walk's error for a record it does not take (the base waives it).
const int kErrUnknownRecord = 30060;
// The media manager's error for data that is not where a link says.
const int kErrDataNotFound = 993;

std::string Masked(const char* text, size_t size) { return DiVeraviMaskKeyMaterial(text, size); }

// A folder path with slashes only and no slash at its end ("/" stays).
std::string FolderPath(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The last component of a folder path and the folder that holds it ("." when none).
std::string LastComponent(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
}
std::string ParentFolder(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : folder.substr(0, slash);
}

// True when `name` is a volume folder's name, "V_" and a volume id in decimal.
bool IsVolumeFolderName(const std::string& name) {
    if (name.size() < 3 || name.size() > 12 || name.compare(0, 2, "V_") != 0) return false;
    for (size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return std::strtoull(name.c_str() + 2, nullptr, 10) <= 0xFFFFFFFFull;
}

// The chunk whose metadata file has the name `name` ("CHUNK_META_DATA_<chunk id>"); 0
// for any other name.
int64_t ChunkIdOfMetadataFile(const std::string& name) {
    const std::string prefix = SingleInstancer_FS::GetChunkMetadataName(0);
    const size_t digits = prefix.size() - 1;  // the name without its "0"
    if (name.size() <= digits || name.size() > digits + 19 || name.compare(0, digits, prefix, 0, digits) != 0) return 0;
    for (size_t i = digits; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
    }
    const unsigned long long id = std::strtoull(name.c_str() + digits, nullptr, 10);
    return id <= static_cast<unsigned long long>(INT64_MAX) ? static_cast<int64_t>(id) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------
// One step of the walk

int DataMoverSingleInstancer::DiVeraviGetChunkInformation(DiVeraviMetaData& meta, bool& end, bool) {
    // A deduplicated store's walk never skips a file mark.
    return DiVeraviWalkStep("DiVeraviGetChunkInformation", meta, end,
                            [&](bool&) { return DiVeraviReadDedupRecord(meta); });
}

int DataMoverSingleInstancer::DiVeraviReadDedupRecord(DiVeraviMetaData& meta) {
    // Records are recognised, read and parsed, their texts logged masked, as on any
    // volume; only a chunk header is judged here.
    ChunkHeaderOnMedia header;
    const int taken = DiVeraviTakeRecord(meta, header);
    if (taken != 1) return taken;
    if (header.version < kFirstDedupChunkHeaderVersion) {
        setErrorCode(kErrUnknownRecord);
        char text[200];
        std::snprintf(text, sizeof text,
                      "The chunk header is of version %d: a deduplicated store writes no chunk header older than "
                      "version %d.",
                      static_cast<int>(header.version), kFirstDedupChunkHeaderVersion);
        SetErrorString(text);
        DMLOG(1, "Single instance diVeravi read a chunk which was created before 5.9Single instanced data feature was "
                 "introduces only in 5.9 and hence this chunk is invalid");
        return -1;
    }
    meta.MetaDataType = DR_METADATA_CHUNK_HEADER_OTHER;
    _DiVeraviChunkInfo& chunk = meta.ChunkDetails;
    chunk.ChunkHeaderVersion = header.version;
    chunk.HeaderSize = static_cast<int64_t>(header.HeaderSize);
    chunk.ChunkSeqNo = static_cast<int64_t>(header.ChunkSeqNo);
    chunk.CurrentFileMarker = static_cast<long long>(m_chunkInfo.getFileNumber()) - 1;
    chunk.VolumeId = header.ChunkVol;
    chunk.hasTagHeaderOffset = header.hasTagHeaderOffset;
    chunk.HeaderFileId = static_cast<int64_t>(header.FileId);
    // The chunk header stands at the start of the chunk's metadata file, which the store
    // names by the chunk: a chunk whose chunk map trailer is lost or damaged can still be
    // opened through it.
    if (const auto* store = dynamic_cast<const SingleInstancer_FS*>(m_MediaObject)) {
        chunk.ChunkId = ChunkIdOfMetadataFile(LastComponent(FolderPath(store->CollectedPath())));
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Reading a chunk

int DataMoverSingleInstancer::DiVeraviReadChunk(char* buffer, DMReadParams& params, bool& end,
                                                _PIPE_LINE_TAG_HEADER& tag) {
    static const char* const kFn = "DataMoverSingleInstancer::DiVeraviReadChunk";
    end = false;
    params.archFileId = -1;

    // A tag of a stored object comes back whole: its header and up to 64 KiB of data.
    // The caller states the buffer's size in physicalBytesToBeRead; a smaller buffer
    // would be written past its end by the first large tag.
    if (buffer == nullptr || params.physicalBytesToBeRead < kDiVeraviReadBufferSize) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "**ERROR** %s: The read buffer of [%d] bytes is smaller than one tag of a deduplicated chunk "
                      "([%d] bytes). Nothing was read.",
                      kFn, buffer == nullptr ? 0 : params.physicalBytesToBeRead, kDiVeraviReadBufferSize);
        setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
        SetErrorString(text);
        DMLOG(1, "%s", text);
        params.physicalBytesRead = -1;
        params.logicalBytesRead = -1;
        return -1;
    }

    auto endOfChunk = [&]() {
        DMLOG(1, "The end of the chunk is reached.. while reading for diVeravi \n");
        params.physicalBytesRead = 0;
        params.logicalBytesRead = 0;
        end = true;
        // The chunk's objects are proven before its end is reported.
        return DrainObjectChecks() ? 0 : -1;
    };
    if (m_chunkInfo.IsEndOfChunkReached()) return endOfChunk();

    // Only what this read puts into the buffer may be taken for a chunk trailer below,
    // never the data of the tag the buffer held before.
    std::memset(buffer, 0, kRecordSize);
    tag_header_t host;
    const int got = ReadTagHeader(buffer, host, true, nullptr, nullptr);
    if (got == 0) return endOfChunk();
    if (got == kTagHeaderSize) {
        m_chunkInfo.IncrementChunkReadSize(kTagHeaderSize, 0);
        const int n = static_cast<int>(TagDataSize(host));
        if (ReadDataSpecific(buffer + kTagHeaderSize, n, eTagData, eReadFromDataFile, static_cast<int>(host.afile_id)) !=
            n) {
            DMLOG(1, "%s : Failed to read [%d] bytes from the media \n", kFn, n);
            return -1;
        }
        // The restore's rule for a chunk written with CRCs, which the walk cannot read
        // from a chunk record: the chunk's own tags carry a CRC each or none, so one
        // without a CRC among tags with one lost it to damage. (An object's tags were
        // written by the backup that stored it, maybe with other settings; its digest
        // proves them.)
        if (!m_bProcessingLink && !DiVeraviCrcPresenceAgrees(m_LastTagHeaderNBO)) return -1;
        m_chunkInfo.IncrementChunkReadSize(n, 0);
        params.archFileId = static_cast<int32_t>(host.afile_id);
        params.physicalBytesRead = kTagHeaderSize + n;
        params.logicalBytesRead = kTagHeaderSize + n;
        tag = host;
        return 0;
    }

    DMLOG(1, "%s : Failed to read tag header from the media\n", kFn);
    long long parsedPhysical = 0;
    long long parsedLogical = 0;
    if (m_chunkInfo.ParseChunkTrailer(buffer, kRecordSize - 1, parsedPhysical, parsedLogical) == 0) {
        DMLOG(1, "%s: Found chunk map trailer", kFn);
        return endOfChunk();
    }
    DMLOG(1, "Data read from the tape is not a chunk map trailer. data read [%s] \n",
          Masked(buffer, kShownTextSize).c_str());
    if (getErrorCode() == 0) {
        setErrorCode(DM_ERR_BAD_TAG_ON_MEDIA);
        SetErrorString("**ERROR** DiVeraviReadChunk(): The chunk holds neither a tag header nor a chunk trailer where "
                       "the next tag should begin.");
    }
    return -1;
}

std::vector<uint32_t> DataMoverSingleInstancer::DiVeraviStoresReadUnchecked() const {
    std::vector<uint32_t> out;
    for (const auto& store : m_StoreDigests) {
        if (store.second.state == 0) out.push_back(store.first);
    }
    return out;
}

// ---------------------------------------------------------------------------------
// Volume folders of the links

int DataMoverSingleInstancer::DiVeraviAddVolumeFolder(const std::string& folder) {
    const std::string path = FolderPath(folder);
    if (!IsVolumeFolderName(LastComponent(path))) {
        const std::string text = "[" + folder + "] is not a volume folder: its name is not V_ and a volume id.";
        SetErrorString(text.c_str());
        DMLOG(1, "%s", text.c_str());
        return -1;
    }
    m_vDiVeraviVolumeFolders.push_back(path);
    DMLOG(1, "Links may point into the volume folder [%s]", path.c_str());
    return 0;
}

bool DataMoverSingleInstancer::DiVeraviLinkFSInitParams(const CPrimaryRecord& primary, CFSInitParams& params) {
    const std::string name = SingleInstancer_FS::GetVolumeDirName(primary.Vol);
    std::string found;
    if (LastComponent(FolderPath(m_sAccessPath)) == name) found = FolderPath(m_sAccessPath);
    for (const std::string& folder : m_vDiVeraviVolumeFolders) {
        if (found.empty() && LastComponent(folder) == name) found = folder;
    }
    if (found.empty()) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "A link of chunk %lld points into volume %u (chunk %llu), whose folder %s is not among the volume "
                      "folders read: give that folder as a further volume folder (drreader --other-volume DIR).",
                      static_cast<long long>(m_chunkInfo.getChunkId()), primary.Vol,
                      static_cast<unsigned long long>(primary.ChunkId), name.c_str());
        setErrorCode(kErrDataNotFound);
        SetErrorString(text);
        DMLOG(1, "%s", text);
        return false;
    }
    params = CFSInitParams();
    params.iType = CFSInitParams::FS_TYPE_PLAIN;
    params.iSubType = -1;
    // The container reader finds the volume folder by its name below this folder.
    params.host.sPath = ParentFolder(found);
    params.iMountPathID = static_cast<int32_t>(primary.MountPathId);
    params.llJobId = m_jobContext.jobId;
    params.sMachineName = m_sVarnholdClientName;
    return true;
}

void DataMoverSingleInstancer::DiVeraviNameLinkInError(const CPrimaryRecord& primary, const CFSInitParams&) {
    char detail[200];
    std::snprintf(detail, sizeof detail, "it cannot be read (error %d); the link that names it is in chunk %lld",
                  getErrorCode(), static_cast<long long>(m_chunkInfo.getChunkId()));
    m_CurPrimary = primary;
    SetErrorString(ObjectDamageText(detail).c_str());
}
