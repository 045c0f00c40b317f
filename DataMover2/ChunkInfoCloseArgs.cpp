// The archive manager's close records as the chunk record fills them: the chunk-close
// record of both close phases, the archive-file close record, the commit check and the
// marking of the records once a chunk is committed.
#include "DataMover2/ChunkInfo.h"

#include <cstring>
#include <new>

#include "DataMover2/ChunkInfoInternal.h"
#include "platform/am/ArMgrRecords.h"
#include "platform/sidb/SIDBClientApi.h"

namespace {

// Turns the chunk's members and its archive-file records into the heap-allocated close record,
// releases that record, and derives an archive file's closing totals. The close record is a tree
// of raw arrays: the archive-file slots own their sub-store, silo and token arrays, and the top
// level owns the key and client texts. Those texts are copies made by NewText, which returns null
// when memory runs out, so each caller tests the result. SetChunkClosedOnArchFiles drops the silo
// entries of records without data, so a close record that is to list them has to be filled before
// it runs.
char* NewText(const std::string& text) {
    char* copy = new (std::nothrow) char[text.size() + 1];
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

// A failing path returns at once and frees nothing, leaving the partly built record to
// freeChunkAfileDetails. The incoming pointer is overwritten without being released, so a record
// from an earlier call must be freed first. includeEmpty decides whether archive files without
// physical data are listed.
bool ChunkInfo::fillChunkAfileDetails(CSIDBClientApi* dedupClient, CloseChunkArgsDS_t*& args, int logLevel,
                                      bool includeEmpty, bool /*lastSwitch*/) {
    args = new (std::nothrow) CloseChunkArgsDS_t();
    if (args == nullptr) {
        TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for close chunk args.");
        return false;
    }
    // The array is sized for the whole map, which is an upper bound because empty records may be
    // skipped. With three records, one of them empty and includeEmpty false, three slots are
    // allocated and numArchFiles ends at 2.
    args->archFiles = new (std::nothrow) CloseChunkArchFile110Msg_t[m_archFileInfoMap.size()];
    if (args->archFiles == nullptr) {
        TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for chunk details.");
        return false;
    }
    args->closeKind = m_bCloudLaptopClient ? 2 : 1;
    args->quenfieldId = m_lQuenfieldId;
    args->copyId = m_nCopyId;
    args->chunkId = m_llChunkId;
    args->volumeId = m_nVolumeId;
    args->fileMarker = m_nFileNumber;
    args->chunkHdrVersion = m_nChunkHeaderVersion;
    args->chunkWriteTime = m_nChunkWriteTime;
    // The flags widen through a signed 32-bit value, so a set top bit would fill the upper half
    // with ones. The chunk flags defined in ChunkInfo.h lie well below it: 0x10 | 0x20 arrives as
    // 0x30.
    args->flags = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(m_nChunkFlags)));
    // Key details are reported only when both the key and the client name are known. A key shared
    // on the media is left out of the record and only marked by a flag; otherwise its text is
    // copied in.
    if (!m_sHwEncKey.empty() && !m_sHwEncClientName.empty()) {
        if (m_bEncKeySharedOnMedia) {
            args->flags |= CLOSECHUNK_FLAG_KEY_SHARED_ON_MEDIA;
        } else {
            args->hwEncKey = NewText(m_sHwEncKey);
            if (args->hwEncKey == nullptr) {
                TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for close chunk args.");
                return false;
            }
        }
        // The client name goes in either way, whether the key itself was copied or only flagged.
        args->hwEncClientName = NewText(m_sHwEncClientName);
        if (args->hwEncClientName == nullptr) {
            TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for close chunk args.");
            return false;
        }
    }

    // The record keeps the sizes of DM_MAX_SUBSTORE_SPLITS splits: a database with more
    // cannot be described, and reporting a part of its splits would misstate the store.
    int numSplits = 0;
    // Without a deduplication client the count stays 0 and no slot gets sub-store sizes. A
    // negative count becomes 0 because the number later sizes an array and bounds a loop; the
    // upper limit likewise keeps the split index within the sizes each record holds.
    if (dedupClient != nullptr) {
        numSplits = dedupClient->GetConfig().GetNumSplits();
        if (numSplits < 0) numSplits = 0;
        if (numSplits > DM_MAX_SUBSTORE_SPLITS) {
            TLlog(m_pLogDef, 1,
                  "**ERROR** The deduplication database has %d splits; a chunk close can describe at most %d.",
                  numSplits, DM_MAX_SUBSTORE_SPLITS);
            return false;
        }
    }
    // Asked once for all records: on such a host the job tokens are left out of the close record.
    const bool hostIsLaptop = chunkinfo_detail::HostIsCloudLaptopClient();

    // k is the next free slot, not the position in the map. It advances only at the end of a pass,
    // so skipped records leave no gaps and the slots follow the map's ascending archive file ids.
    uint64_t k = 0;
    for (const auto& entry : m_archFileInfoMap) {
        const CDMArchFileInfo& r = entry.second;
        // Only the physical size decides: a record with silo entries but no physical bytes is
        // skipped too unless includeEmpty is set.
        if (r.PhysicalSizeInChunk == 0 && !includeEmpty) {
            TLlog(m_pLogDef, 2, "Skipping the updation of archive file [%d] as the physical size is zero ",
                  r.ArchFileId);
            continue;
        }
        CloseChunkArchFile110Msg_t& el = args->archFiles[k];
        args->numArchFiles = k + 1;  // so that a failed fill frees what this slot holds
        el.ArchFileId = r.ArchFileId;
        el.chunkSeqNumber = r.ChunkSeqNumber;
        el.PhysicalOffset = r.PhysicalOffsetForChunk;
        el.logicalOffset = r.LogicalOffsetForChunk;
        el.physicalSize = r.PhysicalSizeInChunk;
        el.logicalSize = r.LogicalSizeInChunk;
        el.uncompSize = r.UncompSizeInChunk;
        el.primaryObjects = r.primaryObjects;
        el.secondaryObjects = r.secondaryObjects;
        el.primaryObjSize = r.primaryObjSize;
        el.secondaryObjSize = r.secondaryObjSize;
        el.primaryMetaDataSize = r.primaryMetaDataSize;
        el.secondaryMetaDataSize = r.secondaryMetaDataSize;

        if (dedupClient != nullptr) {
            const CDBConfig& config = dedupClient->GetConfig();
            // A database reporting no splits yields a zero-length array, which is not null and is
            // released like the others.
            el.subStores = new (std::nothrow) SubStoreInfoMsg_t[numSplits];
            if (el.subStores == nullptr) {
                TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for chunk details.");
                return false;
            }
            el.numSubStores = numSplits;
            for (int i = 0; i < numSplits; ++i) {
                SubStoreInfoMsg_t& s = el.subStores[i];
                s.primaryBytes = static_cast<int64_t>(r.SubStoreSizes[i].primary);
                s.secondaryBytes = static_cast<int64_t>(r.SubStoreSizes[i].secondary);
                // The record holds its sizes by split index; the configuration supplies the id
                // that is reported beside them.
                s.subStoreId = config.GetSplitId(i);
                TLlog(m_pLogDef, 1, "Split [%d], SubStore [%d], Primary [%llu], Secondary [%llu]", i,
                      static_cast<int>(s.subStoreId), static_cast<unsigned long long>(r.SubStoreSizes[i].primary),
                      static_cast<unsigned long long>(r.SubStoreSizes[i].secondary));
            }
        }

        // The bits are independent and add up: a software-compressed record that also has
        // isTLSingleInstanced set gives 0x1 | 0x10 = 0x11.
        uint64_t flags = 0;
        if (r.isSoftwareCompressed) flags |= 0x1;
        if (r.isSingleDataInstance) flags |= 0x4;
        if (r.isTLSingleInstanced) flags |= 0x10;
        // Either source is enough for this bit, while the log line below prints isNRS alone; the
        // two can therefore differ when the bit comes from AfileFlags.
        if (r.isNRS || (r.AfileFlags & 0x20) != 0) flags |= 0x20;
        if (r.isTLSIWebStorage) flags |= 0x200;
        el.flags = flags;
        // A pending close means that the archive file ends in this chunk, so the chunk is reported
        // as its last.
        el.isLastChunk = r.CloseState == DM_AF_CLOSE_PENDING ? 1 : 0;

        // With no silo entries this allocates a zero-length array, which is still not null, so the
        // null test reports only a lack of memory.
        el.siloVolumes = new (std::nothrow) SiloVolumeMsg_t[r.SiloSrcVolChunks.size()];
        if (el.siloVolumes == nullptr) {
            TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for chunk details.");
            return false;
        }
        int n = 0;
        for (const auto& silo : r.SiloSrcVolChunks) {
            el.siloVolumes[n].srcVolumeId = silo.first;
            el.siloVolumes[n].lastSiloedChunkId = silo.second;
            TLlog(m_pLogDef, 1, "SILO SRC V_%d   <-->   Last completely SILOED CHUNK_%lld.", silo.first,
                  static_cast<long long>(silo.second));
            ++n;
        }
        // The count is set once the slots are filled. Releasing the array does not depend on it.
        el.numSiloVolumes = n;

        el.JobId = r.JobId;
        // The job id is reported in any case; the token is omitted when it is empty or the host is
        // a cloud laptop client, and the log then shows "null".
        if (!r.JobToken.empty() && !hostIsLaptop) {
            el.JobToken = NewText(r.JobToken);
            if (el.JobToken == nullptr) {
                TLlog(m_pLogDef, 1, "**ERROR** Failed to allocate memory for chunk details.");
                return false;
            }
        }
        // The token authenticates the stream: the log shows its first field only.
        const std::string tokenForLog = el.JobToken != nullptr ? TokenForLog(r.JobToken) : std::string("null");
        TLlog(m_pLogDef, logLevel,
              "[CloseChunkInfo] ArchFileId [%d], JobId [%lld], chunkSeqNumber[%d], PhysicalOffset [%lld], "
              "logicalOffset [%lld], physicalSize [%lld], logicalSize[%lld], uncompSize[%lld], primaryObjects [%d], "
              "primaryObjSize [%lld], primaryMetaDataSize[%lld], secondaryObjects [%d], secondaryObjSize [%lld], "
              "secondaryMetaDataSize[%lld], isSingleDataInstance [%d], isTLSingleInstanced [%d], isTLSIWebStorage "
              "[%d], isSoftwareCompressed [%d], isNRS [%d], isLastChunk [%lu] JobId:[%u] JobToken[%s].",
              static_cast<int>(el.ArchFileId), static_cast<long long>(el.JobId), static_cast<int>(el.chunkSeqNumber),
              static_cast<long long>(el.PhysicalOffset), static_cast<long long>(el.logicalOffset),
              static_cast<long long>(el.physicalSize), static_cast<long long>(el.logicalSize),
              static_cast<long long>(el.uncompSize), static_cast<int>(el.primaryObjects),
              static_cast<long long>(el.primaryObjSize), static_cast<long long>(el.primaryMetaDataSize),
              static_cast<int>(el.secondaryObjects), static_cast<long long>(el.secondaryObjSize),
              static_cast<long long>(el.secondaryMetaDataSize), r.isSingleDataInstance ? 1 : 0,
              r.isTLSingleInstanced ? 1 : 0, r.isTLSIWebStorage ? 1 : 0, r.isSoftwareCompressed ? 1 : 0,
              r.isNRS ? 1 : 0, static_cast<unsigned long>(el.isLastChunk), static_cast<unsigned>(el.JobId),
              tokenForLog.c_str());
        TLlog(m_pLogDef, logLevel,
              "[CloseChunkInfo] ArchFileId [%d], Primary Objects [%d], Size [%llu], Metadata Size [%llu]Secondary "
              "Objects [%d], Size [%llu], Metadata Size [%llu]",
              static_cast<int>(el.ArchFileId), static_cast<int>(el.primaryObjects),
              static_cast<unsigned long long>(el.primaryObjSize),
              static_cast<unsigned long long>(el.primaryMetaDataSize), static_cast<int>(el.secondaryObjects),
              static_cast<unsigned long long>(el.secondaryObjSize),
              static_cast<unsigned long long>(el.secondaryMetaDataSize));
        ++k;
    }
    // Covers the case in which no record reached a slot, and otherwise confirms the count set in
    // the last pass.
    args->numArchFiles = k;
    TLlog(m_pLogDef, logLevel,
          "[CloseChunkInfo] Current Chunk Info : Chunk Id %lld QuenfieldId [%d], CopyId[%d], VolumeId [%d], "
          "FileNumber [%d], Total No. of ArchFiles in Chunk [%d], No. of ArchFiles with NonZero size [%d],Total "
          "amount data size in the chunk [%lld], HwEncrypted [%s], EncKeySharedOnMedia [%s]",
          static_cast<long long>(m_llChunkId), static_cast<int>(m_lQuenfieldId), m_nCopyId, m_nVolumeId,
          m_nFileNumber, static_cast<int>(m_archFileInfoMap.size()), static_cast<int>(k),
          static_cast<long long>(m_llTotalPhysicalSize), m_sHwEncKey.empty() ? "N" : "Y",
          m_bEncKeySharedOnMedia ? "Y" : "N");
    return true;
}

// Accepts null as well as a record whose fill stopped halfway. It clears the caller's pointer at
// the end, so a second call with the same variable returns at once.
void ChunkInfo::freeChunkAfileDetails(CloseChunkArgsDS_t*& args) const {
    if (args == nullptr) return;
    if (args->archFiles != nullptr) {
        // The inner arrays go first, since their pointers are stored in the slots that are deleted
        // after the loop. Only the counted slots are visited, which is why the fill raises the
        // count before it allocates anything for a slot.
        for (uint64_t i = 0; i < args->numArchFiles; ++i) {
            CloseChunkArchFile110Msg_t& el = args->archFiles[i];
            delete[] el.subStores;
            el.subStores = nullptr;
            delete[] el.siloVolumes;
            el.siloVolumes = nullptr;
            delete[] el.JobToken;
            el.JobToken = nullptr;
        }
        delete[] args->archFiles;
        args->archFiles = nullptr;
    }
    delete[] args->hwEncKey;
    args->hwEncKey = nullptr;
    delete[] args->hwEncClientName;
    args->hwEncClientName = nullptr;
    delete args;
    args = nullptr;
}

// One record with physical bytes is enough. An empty map, or one whose records hold no physical
// data, gives false.
bool ChunkInfo::CheckWhetherChunkWillBeCommitted() const {
    for (const auto& entry : m_archFileInfoMap)
        if (entry.second.PhysicalSizeInChunk > 0) return true;
    TLlog(m_pLogDef, 1,
          "%s : Found that the following chunk Chunk Id [%lld],  QuenfieldId [%d], CopyId[%d], VolumeId [%d], "
          "FileNumber [%d] does not have any data in any of the archive files. So the chunk map trailer will not be "
          "written for this chunk and also no arhive manager update will be done ",
          "ChunkInfo::CheckWhetherChunkWillBeCommitted", static_cast<long long>(m_llChunkId),
          static_cast<int>(m_lQuenfieldId), m_nCopyId, m_nVolumeId, m_nFileNumber);
    return false;
}

// Marks every record, including those without data in the chunk, and has no failing path.
bool ChunkInfo::SetChunkClosedOnArchFiles() {
    for (auto& entry : m_archFileInfoMap) {
        CDMArchFileInfo& r = entry.second;
        r.IsChunkClosed = true;
        // Records with data keep their silo entries: they were reported with this chunk.
        if (r.PhysicalSizeInChunk == 0) r.SiloSrcVolChunks.clear();
    }
    return true;
}

// Works on a copy of the record, so the map is not changed; when the archive file is unknown, the
// output is left as it was.
bool ChunkInfo::fillArchivefileCloseArgs(const int& afId, CloseAfileArgsDS_t& out) {
    CDMArchFileInfo r;
    if (!getArchFileInfoFromMap(afId, r)) {
        TLlog(m_pLogDef, 1, "Failed to get Arch file info for Id = %d from the chunk info", afId);
        return false;
    }
    out.quenfieldId = static_cast<int32_t>(m_lQuenfieldId);
    out.archGroupId = m_nArchGroupId;
    out.archFileId = r.ArchFileId;
    // The sequence number of the chunk the record currently stands at is reported as the last one
    // created.
    out.LastChunkCreated = r.ChunkSeqNumber;
    out.copyId = m_nCopyId;
    // The archive file's total is where its part in this chunk begins plus what the chunk holds of
    // it. With an offset of 5000 and 1200 bytes in the chunk, 6200 is reported. Sizes of earlier
    // chunks are not summed here, so the offset must already cover them.
    out.totPhysicalSize = r.PhysicalOffsetForChunk + r.PhysicalSizeInChunk;
    out.totLogicalSize = r.LogicalOffsetForChunk + r.LogicalSizeInChunk;
    out.isSingleDataInstance = r.isSingleDataInstance;
    out.isTLSingleInstanced = r.isTLSingleInstanced;
    out.isTLSIWebStorage = r.isTLSIWebStorage;
    // An NDMP archive file is reported as indexed whatever its record says; for other types the
    // record's own setting counts.
    out.UsedIndexing = r.AppType == DM_APP_TYPE_NDMP || r.UsedIndexing;
    return true;
}
