// Signature tags, the framing of objects in containers and the link units of the
// chunk metadata file.
//
// A signature tag turns the dedup block gathered before it into an object: the block's
// primary record is filled from the signature and the block goes to the database as an
// asynchronous query-and-insert. When the answer says the signature is new, the object
// is written into a container between a start and an end tag; in every case the block
// completes as one 304-byte link in the chunk metadata file.
#include <cstdio>
#include <cstring>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlByteOrder.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/mm/MediaManager.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

// Tag header of a link unit and of the two framing tags: magic, type, no data, the
// archive file, the restore-cleared flag bit clear.
void FillEmptyTag(_PIPE_LINE_TAG_HEADER* tag, uint32_t bufType, uint32_t bufSize, int32_t archFileId) {
    std::memset(static_cast<void*>(tag), 0, sizeof(*tag));
    std::memcpy(tag->magic, PIPE_LINE_TAG_MAGIC, sizeof(PIPE_LINE_TAG_MAGIC));
    tag->buf_type = TlHostToNet32(bufType);
    tag->buf_size = TlHostToNet32(bufSize);
    tag->afile_id = TlHostToNet32(static_cast<uint32_t>(archFileId));
    tag->flags &= ~TlHostToNet32(PL_TAG_FLAG_CLEARED_ON_RESTORE);
}

}  // namespace

bool DataMoverSingleInstancer::OnPlFsSignature(SPlSignatureBuffer* sig, unsigned int archFileId) {
    static const char* const kFn = "DataMoverSingleInstancer::OnPlFsSignature";
    if (!tlassert(m_bDedupDeviceMode == true) || !tlassert(m_pCurBlk != nullptr) || sig == nullptr) return false;

    ++m_uSigsSinceCommit;
    SDataBlock* blk = m_pCurBlk;
    blk->Primary = CPrimaryRecord();
    blk->Secondary = CSecondaryRecord();

    const uint32_t sigType = TlNetToHost32(sig->SigType);
    const uint32_t tagCount = TlNetToHost32(sig->TagHdrCount);
    const uint64_t dataSize = TlNetToHost64(sig->DataSize);

    const uint64_t expected = static_cast<uint64_t>(tagCount) * PIPE_LINE_TAG_HEADER_SIZE + dataSize;
    if (expected != blk->BytesUsed) {
        TLlog(m_pLogDef, 1,
              "[ERROR]: %s Invalid size of SI-Data [Expected - %u] [returned - %u] [Tags - %u] [Data-size - %u]", kFn,
              static_cast<unsigned>(expected), static_cast<unsigned>(blk->BytesUsed), tagCount,
              static_cast<unsigned>(dataSize));
        return false;
    }

    // An object above the link limit could be stored, but its link would be refused
    // after the database had taken it as a new primary and the container had its
    // bytes: refuse it now, before anything leaves the mover.
    if (dataSize > kSILinkMaxObjectSize) {
        TLlog(m_pLogDef, 1,
              "%s: [ERROR] Got invalid link params: Id [%llu], ChnkId [%llu], Size [%llu], Tag [%u], SFile [%u:%u] "
              "Sec-Pri Id  [%llu].",
              kFn, 0ull, static_cast<unsigned long long>(m_chunkInfo.getChunkId()),
              static_cast<unsigned long long>(dataSize), tagCount, 0u, 0u, 0ull);
        char text[512];
        std::snprintf(text, sizeof text,
                      "**ERROR** An object of %llu data bytes in archive file %u is larger than a link can describe "
                      "(%llu bytes at most). Nothing of it was stored.",
                      static_cast<unsigned long long>(dataSize), archFileId,
                      static_cast<unsigned long long>(kSILinkMaxObjectSize));
        setErrorCode(SI_ERR_INVALID_LINK_PARAMS);
        SetErrorString(text);
        return false;
    }

    std::memcpy(blk->Primary.Signature, sig->Signature, SIDB_SIGNATURE_SIZE);
    if (!tlassert(sigType <= 0x0000000F)) return false;
    blk->Primary.Flags = (blk->Primary.Flags & ~0xFu) | sigType | 0x40u;

    CDMArchFileInfo* afile = m_chunkInfo.getArchFilePtrFromMap(static_cast<int>(archFileId));
    if (afile == nullptr) {
        TLlog(m_pLogDef, 1, "ERROR: %s failed to get the afile info for file id = %d", kFn,
              static_cast<int>(archFileId));
        return false;
    }

    const int connect = ConnectSIDB();
    if (connect != 0) {
        SetPendingReasonSIDBConnect(connect);
        return false;
    }

    // Before the first file header of the stream there is no file offset to name yet.
    const uint64_t fileHdrOffset =
        m_ullLastFileHdrAFileOffset == static_cast<uint64_t>(-1) ? 0 : m_ullLastFileHdrAFileOffset;
    CPrimaryRecord& pri = blk->Primary;
    pri.AFileId = archFileId;
    pri.BackupTime = static_cast<uint32_t>(afile->BackupTime);
    pri.AFileOffset = fileHdrOffset;
    blk->ArchFileOffset = fileHdrOffset;
    pri.MetaOffset = 0;
    pri.Object = ++m_uObjectCounter;
    pri.ObjectOffset = 0;
    pri.MountPathId = m_tlmmReserveMount != nullptr ? static_cast<uint32_t>(m_tlmmReserveMount->getMountPathId()) : 0;
    pri.ChunkId = static_cast<uint64_t>(m_chunkInfo.getChunkId());
    pri.Vol = static_cast<uint32_t>(m_nVolumeId);
    pri.Reserved92 = 1;
    pri.Size = dataSize;
    pri.TagHdrs = tagCount;
    pri.LogicalSize = LinkLogicalSizeField(m_ullDedupLogicalBytes);

    const int rc = SubmitAndAllocDataBlock(DATA_BLOCK_TYPE_NON_DEDUP, __LINE__);
    if (rc != 0) {
        TLlog(m_pLogDef, 1, "ERROR: %s failed to insert the SIDB record. Error = %d, %s", kFn, rc,
              CSIDBClientApi::GetErrorString(rc));
        SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(rc), DM_MSG_TYPE_FAILURE, 0, nullptr);
        return false;
    }
    return true;
}

int DataMoverSingleInstancer::WriteFramingTag(uint32_t bufType, int* written) {
    if (written != nullptr) *written = 0;
    _PIPE_LINE_TAG_HEADER tag;
    FillEmptyTag(&tag, bufType, 0, m_iCurArchFileId);
    if (m_bCrc32OnMedia) CalcAndStoreCrc32(&tag);
    int mediaFull = 0;
    const int rc = m_pSIFS != nullptr
                       ? m_pSIFS->WriteToDataFile(reinterpret_cast<const char*>(&tag), PIPE_LINE_TAG_HEADER_SIZE,
                                                  &mediaFull)
                       : -1;
    if (rc != PIPE_LINE_TAG_HEADER_SIZE) {
        TLlog(m_pLogDef, 1, "%s [%d]: Cannot write [%d] bytes to the data file. iRet [%d]",
              bufType == PL_DM_SI_START ? "WriteDedupStartTag" : "WriteDedupEndTag", __LINE__,
              PIPE_LINE_TAG_HEADER_SIZE, rc);
        if (m_pSIFS != nullptr) setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
        return -1;
    }
    if (written != nullptr) *written = PIPE_LINE_TAG_HEADER_SIZE;
    return 0;
}

int DataMoverSingleInstancer::WriteDedupStartTag(int* written) { return WriteFramingTag(PL_DM_SI_START, written); }

int DataMoverSingleInstancer::WriteDedupEndTag(int* written) { return WriteFramingTag(PL_DM_SI_END, written); }

int DataMoverSingleInstancer::WriteLinkTag(CPrimaryRecord* pri, CSecondaryRecord* sec, int* written,
                                           uint64_t tagSeqNo) {
    static const char* const kFn = "DataMoverSingleInstancer::WriteLinkTag";
    if (written != nullptr) *written = 0;
    if (pri == nullptr || sec == nullptr) return -1;

    SILinkHdrWithTagHdr unit;
    const LinkFault fault = BuildLinkUnit(&unit, static_cast<uint32_t>(m_iCurArchFileId), m_uCurEngineId, *pri, *sec,
                                          m_bCrc32OnMedia);
    if (fault == LinkFault::NoEngine) {
        tlassert(m_uCurEngineId > 0);
        return -1;
    }
    if (fault != LinkFault::None) {
        TLlog(m_pLogDef, 1,
              "%s: [ERROR] Got invalid link params: Id [%llu], ChnkId [%llu], Size [%llu], Tag [%u], SFile [%u:%u] "
              "Sec-Pri Id  [%llu].",
              kFn, static_cast<unsigned long long>(pri->Id), static_cast<unsigned long long>(pri->ChunkId),
              static_cast<unsigned long long>(pri->Size), pri->TagHdrs, static_cast<unsigned>(pri->ObjectOffset >> 32),
              static_cast<unsigned>(pri->ObjectOffset & 0xFFFFFFFFull),
              static_cast<unsigned long long>(sec->PrimaryId));
        if (m_bMarkInaccessibleDataBad) {
            std::vector<long long> chunkIds(1, static_cast<long long>(pri->ChunkId));
            if (StoreBadChunkInfoInDB(nullptr, &chunkIds, nullptr) == 0)
                TLlog(m_pLogDef, 1, "%s: Stored bad chunk info in QHDB", kFn);
            else
                TLlog(m_pLogDef, 1, "%s: Failed to store bad chunk info in QHDB", kFn);
        }
        return -1;
    }
    // The tag's CRC covers its data only: the number is set after it.
    TlStoreBE64(reinterpret_cast<char*>(&unit.TagHdr) + offsetof(_PIPE_LINE_TAG_HEADER, seq_no), tagSeqNo);

    int mediaFull = 0;
    const int rc = m_pSIFS != nullptr
                       ? m_pSIFS->WriteToMetaData(reinterpret_cast<const char*>(&unit), SI_LINK_UNIT_SIZE, &mediaFull)
                       : -1;
    if (rc != SI_LINK_UNIT_SIZE) {
        TLlog(m_pLogDef, 1, "%s:%d Failed to write [%d] bytes to the meta data file", kFn, __LINE__,
              SI_LINK_UNIT_SIZE);
        if (m_pSIFS != nullptr) setErrorCode(static_cast<int>(m_pSIFS->MediaFSGetLastError()));
        return -1;
    }
    if (written != nullptr) *written = SI_LINK_UNIT_SIZE;
    return 0;
}
