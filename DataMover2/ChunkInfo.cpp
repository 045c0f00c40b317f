// Chunk state: life cycle, state transitions, byte accounting and the per-archive-file
// settings of the chunk record.
#include "DataMover2/ChunkInfo.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unistd.h>

#include "DataMover2/ChunkInfoInternal.h"

// Keeps the running record of one chunk: its state, its byte totals and a map with one record per
// archive file, through which most setters and getters go. A usual write pass calls Init with
// parameters, setChunkId and CreateNewChunkInfo, then incrementSize for the bytes written, and
// CloseChunkInfo at the end. CreateNewChunkInfo rolls each file's in-chunk sizes into its offsets,
// so the same records carry on from chunk to chunk. Space queries answer only in the CREATED
// state. No method here takes a lock, so callers sharing an object must serialise their calls.
ChunkInfo::ChunkInfo() {
    Init();
    // Only Init (const DMInitParams&) decides whether this host is a cloud laptop client.
    m_bCloudLaptopClient = false;
}

// Frees the log definition, the header buffer and the close event. The job context is only
// borrowed and stays with its owner.
ChunkInfo::~ChunkInfo() {
    delete m_pLogDef;
    m_pLogDef = nullptr;
    delete[] m_pChunkHeader;
    m_pChunkHeader = nullptr;
    chunkinfo_detail::DestroyCloseEvent(m_pChunkCloseEvent);
}

// May be called again: the log definition is kept, while the header buffer is replaced by a zeroed
// one. False means that an allocation failed.
bool ChunkInfo::Init() {
    if (m_pLogDef == nullptr) {
        m_pLogDef = new (std::nothrow) _TlLogDef();
        if (m_pLogDef == nullptr) return false;
        InitTLlog(m_pLogDef, "DM_CHUNK   ", "nCHUNKINFO", static_cast<long>(::getpid()));
    }
    m_nChunkHeaderSize = CHUNK_HEADER_MIN_SIZE;
    delete[] m_pChunkHeader;
    // One byte more than the header size is allocated and zeroed, so a zero byte follows a header
    // that fills its full size.
    m_pChunkHeader = new (std::nothrow) char[CHUNK_HEADER_MIN_SIZE + 1];
    if (m_pChunkHeader == nullptr) return false;
    std::memset(m_pChunkHeader, 0, CHUNK_HEADER_MIN_SIZE + 1);
    // Reached only after both allocations have succeeded.
    m_bValidObject = true;
    m_bCloudLaptopClient = chunkinfo_detail::HostIsCloudLaptopClient();
    return true;
}

// Starts over for a new stream. Dropping the archive-file records also drops their keys, offsets
// and close states, and pointers from find become invalid. The read totals and the header buffer
// are not touched.
bool ChunkInfo::Init(const DMInitParams& params) {
    m_nStreamId = params.streamId;
    m_nMediaGroupId = params.mediaGroupId;
    m_nArchGroupId = static_cast<int32_t>(params.archiveGroupId);
    m_nCopyId = params.copyId;
    m_lQuenfieldId = params.quenfieldId;
    m_nFileNumber = 0;
    m_nVolumeId = 0;
    m_llTotalPhysicalSize = 0;
    m_llTotalLogicalSize = 0;
    m_llTotalUnCompBytesSize = 0;
    m_llChunkId = 0;
    m_archFileInfoMap.clear();
    m_nChunkInfoState = CHUNK_INFO_STATE_INITIALISED;
    m_bCloudLaptopClient = chunkinfo_detail::HostIsCloudLaptopClient();
    return true;
}

bool ChunkInfo::CreateNewChunkInfo() {
    // A cloud laptop client needs a positive chunk id before this call, normally from setChunkId.
    // The check comes first, so a refused call leaves sizes, offsets and state as they were.
    if (m_bCloudLaptopClient && m_llChunkId <= 0) {
        TLlog(m_pLogDef, 1, "newChunkId is [%lld]. Failing the stream.", static_cast<long long>(m_llChunkId));
        return false;
    }
    // A reused chunk keeps its totals and per-file sizes, so writing goes on where it stopped.
    // setChunkId clears the flag, so a newly assigned chunk takes this branch.
    if (!m_bReuseChunk) {
        m_llTotalPhysicalSize = 0;
        m_llTotalLogicalSize = 0;
        m_llTotalUnCompBytesSize = 0;
        for (auto& entry : m_archFileInfoMap) {
            CDMArchFileInfo& r = entry.second;
            // The offset must take in the old size before that size is zeroed. A file at offset
            // 1000 with 400 bytes in the finished chunk starts the next one at 1400 with size 0. A
            // second call with nothing written leaves the offset at 1400 but still raises the
            // sequence number.
            r.PhysicalOffsetForChunk += r.PhysicalSizeInChunk;
            r.PhysicalSizeInChunk = 0;
            r.LogicalOffsetForChunk += r.LogicalSizeInChunk;
            r.LogicalSizeInChunk = 0;
            r.UncompSizeInChunk = 0;
            r.ClearDedupCounts();
            r.ChunkSeqNumber += 1;
            r.LastTagSeqNoWritten = 0;  // a restore counts each chunk's tags afresh
        }
    }
    m_nChunkInfoState = CHUNK_INFO_STATE_CREATED;
    m_nChunkHeaderVersion = CHUNK_HEADER_VERSION_WRITTEN;
    TLlog(m_pLogDef, 2, "Chunk Info state is: CREATED.");
    TLlog(m_pLogDef, 2, "Reset the chunk Info for starting to write to new chunk");
    printToLog();
    return true;
}

bool ChunkInfo::CloseChunkInfo() {
    // The state changes before the pulse, so a waiter that wakes up already finds the chunk
    // closed.
    m_nChunkInfoState = CHUNK_INFO_STATE_CLOSED;
    // A pulse: whoever waits right now is released; a later wait waits for the next close.
    chunkinfo_detail::PulseCloseEvent(m_pChunkCloseEvent);
    TLlog(m_pLogDef, 2, "Chunk Info state is: CLOSED.");
    return true;
}

// OPENED is not CREATED: in this state GetRemainingSpaceInChunk gives 0 and
// isChunkHalfFilledorMore gives false, whatever the sizes are.
bool ChunkInfo::OpenChunkInfo() {
    m_nChunkInfoState = CHUNK_INFO_STATE_OPENED;
    TLlog(m_pLogDef, 2, "Chunk Info state is: OPENED.");
    return true;
}

// Zeroes positions and sizes but keeps the records themselves, with their keys, restart offsets
// and close states. The chunk's written totals, id and state also stay; only the read totals and
// the metadata texts are cleared with the records.
bool ChunkInfo::ResetChunkInfo() {
    for (auto& entry : m_archFileInfoMap) {
        CDMArchFileInfo& r = entry.second;
        r.PhysicalSizeInChunk = 0;
        r.LogicalSizeInChunk = 0;
        r.UncompSizeInChunk = 0;
        r.ChunkSeqNumber = 0;
        r.PhysicalOffsetForChunk = 0;
        r.LogicalOffsetForChunk = 0;
        r.PhysicalReadOffset = 0;
        r.LogicalReadOffset = 0;
        r.ClearDedupCounts();
    }
    m_llPhysicalSizeRead = 0;
    m_llLogicalSizeRead = 0;
    m_lstMetaDataStrings.clear();
    return true;
}

bool ChunkInfo::incrementSize(const int& afId, int64_t physical, int64_t logical, int64_t uncompressed, bool set,
                              bool compressed) {
    CDMArchFileInfo* r = find(afId);
    // An unknown file changes nothing, not even the chunk totals, so no bytes are counted that
    // belong to no record.
    if (r == nullptr) {
        TLlog(m_pLogDef, 1,
              "**ERROR** Could not %s the byte sizes for archive file id = %d as this archFile is not found in the "
              "chunk map.",
              set ? "set" : "increment", afId);
        return false;
    }
    if (set) {
        r->PhysicalSizeInChunk = physical;
        r->LogicalSizeInChunk = logical;
        r->UncompSizeInChunk = uncompressed;
        m_llTotalPhysicalSize = physical;
        m_llTotalLogicalSize = logical;
        m_llTotalUnCompBytesSize = uncompressed;
    } else {
        // Record and total grow by the same amounts. Adding 100 physical bytes to file 1 and 50 to
        // file 2 in an empty chunk gives a total of 150.
        r->PhysicalSizeInChunk += physical;
        r->LogicalSizeInChunk += logical;
        r->UncompSizeInChunk += uncompressed;
        m_llTotalPhysicalSize += physical;
        m_llTotalLogicalSize += logical;
        m_llTotalUnCompBytesSize += uncompressed;
    }
    TLlog(m_pLogDef, 3,
          "**After.Increment size** [this-Physical %llu ][thisLogical - %llu ][thisUncomp - %llu ] [Compressed - "
          "%s][total-Physical %llu ][totalLogical - %llu ][totalUncomp - %llu ]",
          static_cast<unsigned long long>(r->PhysicalSizeInChunk),
          static_cast<unsigned long long>(r->LogicalSizeInChunk),
          static_cast<unsigned long long>(r->UncompSizeInChunk), "-",
          static_cast<unsigned long long>(m_llTotalPhysicalSize),
          static_cast<unsigned long long>(m_llTotalLogicalSize),
          static_cast<unsigned long long>(m_llTotalUnCompBytesSize));
    // The mark is sticky: one compressed write sets it, and later uncompressed writes do not clear
    // it.
    if (compressed) r->isSoftwareCompressed = true;
    return true;
}

int64_t ChunkInfo::GetRemainingSpaceInChunk(const int64_t& wanted) {
    if (m_nChunkInfoState != CHUNK_INFO_STATE_CREATED) {
        TLlog(m_pLogDef, 1, "%s: Chunk Info state is not in CREATED state. Returning 0 remaining space.",
              "GetRemainingSpaceInChunk()");
        return 0;
    }
    // Physical bytes count against the limit, not logical ones. With a limit of 1000 and 900
    // written, a wish for 200 gets 100 and a wish for 50 gets 50; at 1000 or more written the
    // answer is 0.
    const int64_t room = m_llMaxChunkSize - m_llTotalPhysicalSize;
    if (room < 1 || wanted < 1) return 0;
    return std::min(wanted, room);
}

bool ChunkInfo::isChunkHalfFilledorMore() {
    if (m_nChunkInfoState != CHUNK_INFO_STATE_CREATED) {
        TLlog(m_pLogDef, 1, "%s: Chunk Info state is not in CREATED state. Returning 0 remaining space.",
              "isChunkHalfFilledorMore(void)");
        return false;
    }
    TLlog(m_pLogDef, 2, "The current size of the chunk is [%lld] ", static_cast<long long>(m_llTotalPhysicalSize));
    const int64_t half = m_llMaxChunkSize / 2;
    // Compares the room left with half the limit, rounded down. For a limit of 1000, 500 written
    // bytes are enough. For a limit of 7, half is 3, so 3 written bytes leave 4 and give false,
    // while 4 leave 3 and give true.
    return m_llMaxChunkSize - m_llTotalPhysicalSize <= half;
}

void ChunkInfo::IncrementChunkReadSize(int physical, int logical) {
    m_llPhysicalSizeRead += static_cast<int64_t>(physical);
    m_llLogicalSizeRead += static_cast<int64_t>(logical);
}

// The 64-bit form, for steps that do not fit the int parameters of IncrementChunkReadSize; both
// add to the same totals.
void ChunkInfo::IncrementChunkReadSize2(int64_t physical, int64_t logical) {
    m_llPhysicalSizeRead += physical;
    m_llLogicalSizeRead += logical;
}

// Takes back physical bytes only; the logical read total stays as it is.
void ChunkInfo::DecrementChunkReadSize(int physical) { m_llPhysicalSizeRead -= physical; }

// True when the only record accounts for all physical bytes of the chunk. One record with 300
// bytes against a total of 500 gives false, because the other 200 belong to something not in the
// map.
bool ChunkInfo::isChunkNonMultiplexedForRead() const {
    return m_archFileInfoMap.size() == 1 &&
           m_archFileInfoMap.begin()->second.PhysicalSizeInChunk == m_llTotalPhysicalSize;
}

bool ChunkInfo::GetDedupSecondaryObjectsSize(uint64_t& out) const {
    if (m_archFileInfoMap.empty()) return false;
    // Reads the first record of the map only. With an empty map the output is left untouched.
    out = static_cast<uint64_t>(m_archFileInfoMap.begin()->second.secondaryObjSize);
    return true;
}

// An unknown file leaves the output as the caller set it, so the return value must be checked.
bool ChunkInfo::getRestartOffset(int afId, int64_t& out) const {
    const CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return false;
    out = r->RestartOffset;
    return true;
}

bool ChunkInfo::setRestartOffset(int afId, const int64_t& offset) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return false;
    r->RestartOffset = offset;
    return true;
}

bool ChunkInfo::getJobManagerUpdationValues(int afId, int& bySize, int& byTime) const {
    const CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        // Unlike getRestartOffset, a miss sets both outputs to zero.
        bySize = 0;
        byTime = 0;
        return false;
    }
    bySize = r->JmUpdateSize;
    byTime = r->JmUpdateTime;
    return true;
}

bool ChunkInfo::setJobManagerUpdationValues(int afId, int bySize, int byTime) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return false;
    r->JmUpdateSize = bySize;
    r->JmUpdateTime = byTime;
    return true;
}

void ChunkInfo::setEncryptionKeys(int afId, int encType, const std::string& dataEncKey, const std::string& rsaPriKey,
                                  int needPassPhrase) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return;
    // The condition governs only the log line. The values are stored in any case, so empty
    // arguments clear keys set earlier.
    if (encType != 0 || !dataEncKey.empty() || !rsaPriKey.empty() || needPassPhrase != 0) {
        // Only the lengths: the keys themselves never go to a log.
        TLlog(m_pLogDef, 1, "encType=%d, dataEncKey=(%d bytes), rsaPriKey=(%d bytes), needPassPhrase=%d", encType,
              static_cast<int>(dataEncKey.size()), static_cast<int>(rsaPriKey.size()), needPassPhrase);
    }
    r->EncryptionType = encType;
    r->DataEncKey = dataEncKey;
    r->RsaPriKey = rsaPriKey;
    r->NeedPassPhrase = needPassPhrase;
}

void ChunkInfo::setNASObjNameandVersion(int afId, unsigned long version, const std::string& name) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return;
    // The name is logged by its length only.
    TLlog(m_pLogDef, 1, "NASObjVersion=%lu, NASobjNameLength=%d", version, static_cast<int>(name.size()));
    r->ObjNameVersionForNAS = version;
    r->ObjNameForNAS = name;
}

bool ChunkInfo::setArchFileClosePending(int afId) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return false;
    // The earlier close state is not checked, so a file already marked closed becomes pending
    // again.
    r->CloseState = DM_AF_CLOSE_PENDING;
    // The event is made when the first file goes pending and then reused; the destructor destroys
    // it.
    if (m_pChunkCloseEvent == nullptr) m_pChunkCloseEvent = chunkinfo_detail::MakeCloseEvent();
    return true;
}

bool ChunkInfo::resetArchFileCloseState(int afId) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) return false;
    // Only a pending file moves to closed. For a file in another state nothing changes, yet the
    // result is still true because the file is known.
    if (r->CloseState == DM_AF_CLOSE_PENDING) r->CloseState = DM_AF_CLOSED;
    return true;
}

bool ChunkInfo::resetAllArchFileCloseState() {
    for (auto& entry : m_archFileInfoMap)
        if (entry.second.CloseState == DM_AF_CLOSE_PENDING) entry.second.CloseState = DM_AF_CLOSED;
    return true;
}

// Counts pending and closed files alike, so moving a file from pending to closed does not change
// the number.
int ChunkInfo::getCloseArchFileCount() const {
    int n = 0;
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second.CloseState == DM_AF_CLOSE_PENDING || entry.second.CloseState == DM_AF_CLOSED) ++n;
    return n;
}

// Lists files that are pending and have physical bytes in this chunk. If file 7 is pending with
// 4096 bytes and file 8 is pending with 0, only 7 is listed. Call it before the close states are
// reset or CreateNewChunkInfo zeroes the sizes, or those files drop out.
std::vector<int> ChunkInfo::getArchFilesTheTrailerCloses() const {
    std::vector<int> out;
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second.CloseState == DM_AF_CLOSE_PENDING && entry.second.PhysicalSizeInChunk != 0)
            out.push_back(entry.second.ArchFileId);
    return out;
}

bool ChunkInfo::SISiloSrcVolChunkSwitch(int afId, int sourceVolumeId, int64_t chunkId) {
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        TLlog(m_pLogDef, 1, "%s: **ERROR** archive file id = %d is not found in the chunk map.",
              "ChunkInfo::SISiloSrcVolChunkSwitch", afId);
        return false;
    }
    TLlog(m_pLogDef, 1, "SILO Source CHUNK_%lld from V_%d will be marked SILOED with next CloseChunk.",
          static_cast<long long>(chunkId), sourceVolumeId);
    // One chunk is kept per source volume: a second call for the same volume replaces the first
    // chunk id.
    r->SiloSrcVolChunks[sourceVolumeId] = chunkId;
    return true;
}

bool ChunkInfo::HandleEverOpenArchFileSize(int afId, int64_t physical, int64_t logical) {
    static const char* const kTag = "ChunkInfo::HandleEverOpenArchFileSize";
    // A reused chunk keeps its offsets, and the call succeeds even for an unknown file because the
    // lookup comes later.
    if (m_bReuseChunk) return true;
    CDMArchFileInfo* r = find(afId);
    if (r == nullptr) {
        TLlog(m_pLogDef, 1, "%s: **ERROR** archive file id = %d is not found in the chunk map.", kTag, afId);
        return false;
    }
    if (physical == 0) {
        TLlog(m_pLogDef, 1,
              "%s: **ERROR** archive file id = %d both logical and physical size passed in is zero for Forever open "
              "AF.",
              kTag, afId);
        return false;
    }
    TLlog(m_pLogDef, 1,
          "%s: Forever open archive file id = %d => Setting PhysicalStartOffsetforCurrChunk =  %lld, "
          "LogicalStartOffsetforCurrChunk =  %lld.",
          kTag, afId, static_cast<long long>(physical), static_cast<long long>(logical));
    // The offsets are replaced, not added to. The next CreateNewChunkInfo for a fresh chunk moves
    // them on by the sizes written meanwhile.
    r->PhysicalOffsetForChunk = physical;
    r->LogicalOffsetForChunk = logical;
    return true;
}

void ChunkInfo::setChunkId(int64_t chunkId) {
    m_llChunkId = chunkId;
    // A new id means a fresh chunk, so the next CreateNewChunkInfo starts its sizes from zero.
    // Call this before CreateNewChunkInfo.
    m_bReuseChunk = false;
    TLlog(m_pLogDef, 2, "THE CHUNK ID IS [%lld] ", static_cast<long long>(chunkId));
}

void ChunkInfo::setJobContext(_JobContext* ctx) {
    m_pJobContext = ctx;
    TLlogSetJobContext(m_pLogDef, ctx);
}

// The five values are replaced as one set, so a new key is not left beside the client name or
// password of an earlier one.
void ChunkInfo::setHardwareEncryptionKeyAndClientNameUsed(const std::string& key, const std::string& keyForTrailer,
                                                          const std::string& clientName,
                                                          const std::string& networkPassword, bool sharedOnMedia) {
    m_sHwEncKey = key;
    m_sHwEncKeyForTrailer = keyForTrailer;
    m_sHwEncClientName = clientName;
    m_sNetworkPassword = networkPassword;
    m_bEncKeySharedOnMedia = sharedOnMedia;
}

void ChunkInfo::resetHardwareEncryptionKeyAndClientNameUsed() {
    m_sHwEncKey.clear();
    m_sHwEncKeyForTrailer.clear();
    m_sHwEncClientName.clear();
    m_sNetworkPassword.clear();
    m_bEncKeySharedOnMedia = false;
}

// The list is taken by value, so sorting and merging do not disturb the caller's list.
void ChunkInfo::SetMetaDataString(std::list<std::string> texts) {
    // An ordered merge: among equal texts the kept one comes first.
    texts.sort();
    // The merge needs both lists sorted. The kept one stays so because each addition here goes
    // through a merge: {b, d} with {c, a} gives {a, b, c, d}.
    m_lstMetaDataStrings.merge(texts);
}

// The pointer leads into the map, so changes through it reach the stored record. It must not be
// kept across Init with parameters, which clears the map.
CDMArchFileInfo* ChunkInfo::find(int afId) {
    auto it = m_archFileInfoMap.find(afId);
    return it == m_archFileInfoMap.end() ? nullptr : &it->second;
}

const CDMArchFileInfo* ChunkInfo::find(int afId) const {
    auto it = m_archFileInfoMap.find(afId);
    return it == m_archFileInfoMap.end() ? nullptr : &it->second;
}
