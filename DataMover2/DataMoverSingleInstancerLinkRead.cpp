// Links and legacy reference headers turned back into the objects' tags on restore.
//
// A link names a primary record; opening it points the container reader
// (`m_pPrimaryFile`) at the object's start tag, and the tag loop then reads the object's
// own tags from it until the object's end tag, where the byte count is checked and reads
// go back to the chunk metadata file. When the primary cannot be opened the database is
// asked for other good copies of the same data (alternate primaries), tried in order.
// Older chunks frame each object with reference headers instead; their handlers open
// the object's data file (or the primary a secondary reference names) and close it.
#include "DataMover2/DataMoverSingleInstancer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DmInternal.h"
#include "DataMover2/DmLinkRead.h"
#include "DataMover2/LookAheadLinkReader.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "MediaFileSystem/varnholdFS.h"
#include "platform/base/EvEvent.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlAssert.h"
#include "platform/base/TlException.h"
#include "platform/mm/MMS2BaseError.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/sidb/SIDBClientApi.h"
#include "platform/util/KoFile.h"

namespace {

constexpr uint32_t kPrimaryFlagContainer = 0x40;
constexpr int kErrNotFound = 993;                  // media manager: the data is not there
constexpr int kErrDamagedData = 0x4b4;             // damaged data on media
constexpr int kJprLinkedDataNotFound = 0x2800007D;
constexpr uint32_t kTagHdrSize = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint32_t kTagTypeRefHdrEnd = 0x8C;
constexpr size_t kMaxControlRead = 65536;          // the largest single data read

uint32_t wordAt(const char* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, sizeof v);
    return ntohl(v);
}

// The data-file name of a reference header: NUL-padded, at most the field's size and
// never beyond the `length` bytes of data its tag holds (a damaged tag may be shorter
// than the field).
std::string refHdrDataFileName(const char* data, uint32_t length) {
    return std::string(data, strnlen(data, std::min<size_t>(length, SI_REF_HDR_DATA_FILE_NAME_SIZE)));
}

}  // namespace

std::string DataMoverSingleInstancer::LinkStoreRoot(const std::string& mountPath) {
    // Volumes lie in <mount path>/TL_MAGNETIC/V_<id>; a path that already names that
    // folder (or one inside it) is cut back to it.
    static const char kMagnetic[] = "TL_MAGNETIC";
    const size_t at = mountPath.find(kMagnetic);
    if (at != std::string::npos) return mountPath.substr(0, at + sizeof kMagnetic - 1);
    return CKoPath::Append(mountPath, kMagnetic);
}

// ---------------------------------------------------------------------------------
// Mount path lookup and access parameters of the storage that holds a primary.

bool DataMoverSingleInstancer::LookUpLinkMountPath(unsigned int mountPathId, SMountInfo& out) {
    if (m_MediaObject != nullptr && m_MediaObject->GetMountPathInfo(mountPathId, GetQFIdToUse(), out)) return true;
    setErrorCode(static_cast<int>(media_fs::MediaFSGetLastError(m_MediaObject)));
    SetJobPendingReason(MMS2BaseError::getEvEventErrorCodeID(getErrorCode()), DM_MSG_TYPE_FAILURE,
                        m_jobContext.jobId, nullptr);
    return false;
}

CFSInitParams DataMoverSingleInstancer::LinkFSInitParams(const SMountInfo& mp, bool forCloning) {
    CFSInitParams params;
    if (!m_bWebStorage) {
        const DataServerMountPathInfo& ds = mp.dsInfo;
        if (ds.bParsed && ds.iProtocolType >= 1 && ds.iProtocolType <= 4) {
            params.iType = CFSInitParams::FS_TYPE_DATASERVER;
            params.iSubType = ds.iProtocolType;
            params.host.sHostName = ds.sHostName;
            params.host.sPath = LinkStoreRoot(ds.sPath);
            // A gluster port and volume belong to the mount path looked up; the copy
            // for cloning asks the mover's own mount path.
            const bool gluster = forCloning ? (m_mountPathInfo.bParsed && m_mountPathInfo.iProtocolType == 3)
                                            : ds.iProtocolType == 3;
            if (gluster) {
                params.host.iPort = ds.iGlusterPort;
                params.host.sVolume = ds.sGlusterVolume;
            }
        } else {
            params.iType = CFSInitParams::FS_TYPE_PLAIN;
            params.iSubType = -1;
            params.host.sPath = LinkStoreRoot(mp.sMountPath);
        }
    } else {
        // Cloud storage is reached by its device type and mount path like the mover's
        // own media; without them the reader would look for the chunk nowhere.
        params.iType = CFSInitParams::FS_TYPE_CLOUD;
        params.iSubType = m_iWebDeviceType;
        params.host.sPath = LinkStoreRoot(mp.sMountPath);
    }
    params.iMountPathID = static_cast<int32_t>(mp.iMountPathId);
    params.llJobId = m_jobContext.jobId;
    if (forCloning) params.iOption1 = -1;
    params.user.hToken = mp.hUserToken;
    params.user.sUserName = mp.sUserName;
    params.user.sPassword = mp.sPassword;
    params.sMachineName = m_sVarnholdClientName;
    return params;
}

// ---------------------------------------------------------------------------------
// Links.

bool DataMoverSingleInstancer::OnPlSiLink(_PIPE_LINE_TAG_HEADER* tag, char* data) {
    static const char* const kFn = "OnPlSiLink";
    if (tag == nullptr || data == nullptr) {
        DMLOG(1, "pTag or tagData is NULL.");
        return false;
    }
    // The caller's buffer holds the record in host order afterwards.
    SILinkHdr link;
    std::memcpy(&link, data, sizeof link);
    ConvertByteOrder(&link);
    std::memcpy(data, &link, sizeof link);
    if (link.Version != SI_LINK_VERSION) {
        DMLOG(1, "Unknown PL_DM_SI_LINK version [%d] found.", static_cast<int>(link.Version));
        return false;
    }
    m_uCurEngineId = link.EngineId;
    m_bObjectInMemory = false;

    const int prefetched = m_pCurLookAheadLink == nullptr ? TakePrefetchedObject(link) : 0;
    if (prefetched < 0) return false;
    if (prefetched > 0) {
        // Read and proven ahead: served from memory, nothing to open.
    } else if (m_pCurLookAheadLink == nullptr) {
        // With the look-ahead reader running it opens links itself; the mover only opens
        // one while a seek positions it, while readless through the signature query
        // rests, or one the reader passes on unread (a layout without containers, an
        // object in more tags than it reads ahead).
        const bool readAhead = CLookAheadLinkReader::ReadsObjectAhead(link.Primary);
        if (m_bUseLookAhead && !m_bReadlessOffForChunk && !m_bNewReadlessSuspended && readAhead &&
            !tlassert(m_bSeeking == true))
            return false;
        if (!OpenLink(link.Primary, link.Secondary)) {
            DMLOG(1, "%s: Failed to process the PL_DM_SI_LINK message.", kFn);
            if (getErrorCode() == kErrNotFound) {
                SetJobPendingReason(kJprLinkedDataNotFound, DM_MSG_TYPE_FAILURE, m_jobContext.jobId, nullptr);
                EvEvent event;
                event.MajorEvent(kJprLinkedDataNotFound, m_jobContext.jobId, 0);
            }
            return false;
        }
        if (!tlassert(m_bUsingPrimaryFile == true)) return false;
    }
    // A link whose object is not read here (the destination of a readless copy holds
    // it) hands out no byte of it.
    const bool objectRead = m_pCurLookAheadLink == nullptr || m_pCurLookAheadLink->pSfileBlock != nullptr;
    if (objectRead && !BeginObjectCheck(link)) return false;
    m_ullLinkBytesExpected = SIStoredObjectBytes(link.Primary);
    m_nLinkBytesRead = 0;
    m_nLinkBytesExpected = static_cast<int32_t>(static_cast<uint32_t>(m_ullLinkBytesExpected));
    m_bLinksSeen = true;
    m_nReaderState = eReadFromDataFile;
    m_bProcessingLink = true;
    m_bSeekInsideLink = false;
    return true;
}

bool DataMoverSingleInstancer::OpenLink(CPrimaryRecord& primary, CSecondaryRecord& secondary) {
    CPrimaryRecord current = primary;
    CSecondaryRecord sec = secondary;
    std::vector<CPrimaryRecord> alternates;
    size_t nextAlternate = 0;
    bool alternatesAsked = false;

    for (;;) {
        m_CurPrimary = current;
        SMountInfo mp;
        CFSInitParams params;
        const unsigned int qfid = GetQFIdToUse();
        if (ReadsWholeChunk()) {
            // The disaster-recovery reader has no media manager to ask: the object lies in
            // one of the volume folders it was given.
            if (!DiVeraviLinkFSInitParams(current, params)) {
                m_bUsingPrimaryFile = false;
                return false;
            }
        } else if (!LookUpLinkMountPath(current.MountPathId, mp)) {
            DMLOG(1, "Cannot get information pertaining to mount path id [%d], QFID [%ld].",
                  static_cast<int>(current.MountPathId), static_cast<long>(qfid));
            // A record that names no place at all says more about the chunk being read
            // than about any mount path.
            if (current.MountPathId == 0 || current.Vol == 0 || current.ChunkId == 0) {
                std::vector<long long> chunks(1, static_cast<long long>(m_chunkInfo.getChunkId()));
                if (StoreBadChunkInfoInDB(nullptr, &chunks, nullptr) != 0)
                    DMLOG(1, "Failed to store bad chunk info in QHDB");
            }
            m_bUsingPrimaryFile = false;
            return false;
        }

        if (!ReadsWholeChunk() && !m_bWebStorage && m_pSIFS != nullptr) {
            const std::string base = LinkStoreRoot(mp.dsInfo.bParsed ? mp.dsInfo.sPath : mp.sMountPath);
            const std::string volPath = CKoPath::Append(base, SingleInstancer_FS::GetVolumeDirName(current.Vol));
            unsigned int transformed = 0, second = 0;
            if (!m_pSIFS->CheckAndRecallVolumeFromTape(volPath, current.ChunkId, current.Vol, static_cast<int>(qfid),
                                                       current.MountPathId, transformed, second,
                                                       reinterpret_cast<void*>(mp.hUserToken), true)) {
                DMLOG(1, "CheckAndRecallVolumeFromTape failed.");
                m_bUsingPrimaryFile = false;
                return false;
            }
            if (transformed != 0) {
                const uint32_t original = current.MountPathId;
                if (!LookUpLinkMountPath(transformed, mp)) {
                    DMLOG(1, "Cannot get information pertaining to transformed MPID = %d...",
                          static_cast<int>(transformed));
                    m_bUsingPrimaryFile = false;
                    return false;
                }
                DMLOG(5, "Reinit SiFile for VolID [%d] ===> transformed MPID = %d, OrigMP = %d",
                      static_cast<int>(current.Vol), static_cast<int>(transformed), static_cast<int>(original));
            }
        }

        if (!ReadsWholeChunk()) params = LinkFSInitParams(mp, false);
        const bool legacy = (current.Flags & kPrimaryFlagContainer) == 0;
        int rc;
        if (legacy || current.Object == 0 || !m_pPrimaryFile) m_pPrimaryFile.reset(new CSIFile(m_pLogDef));
        // A failed Init shows in the open that follows.
        m_pPrimaryFile->Init(&params, current.ChunkId, current.Vol, false);
        if (legacy) {
            rc = m_pPrimaryFile->OpenDataFile_5(current.AFileOffset, current.MetaOffset,
                                                static_cast<int>(current.Object), current.ObjectOffset, true);
        } else if (current.Object == 0) {
            rc = m_pPrimaryFile->OpenDataFile_1(current.ObjectOffset);
        } else {
            rc = m_pPrimaryFile->OpenDataFileAndSeek(current.Object, static_cast<unsigned int>(current.ObjectOffset >> 32),
                                                     current.ObjectOffset & 0xFFFFFFFFull, 0);
        }
        if (rc != 0) {
            setErrorCode(MMS2BaseError::ConvertToMMError(m_pPrimaryFile->GetLastError()));
            const unsigned long long id = current.Id;
            if (legacy)
                DMLOG(1, "Failed to open the data file representing the primary files object. Prim [%llu]", id);
            else if (current.Object == 0)
                DMLOG(1, "Failed to open the data file representing the primary files object. retCode [%d], Prim [%llu]",
                      rc, id);
            else
                DMLOG(1,
                      "Failed to open SI link. MPId [%d], Vol [%d], Chunk [%llu], Object No [%d], SFile No [%d], Offset "
                      "[%llu]. Primary Id [%llu]",
                      static_cast<int>(current.MountPathId), static_cast<int>(current.Vol),
                      static_cast<unsigned long long>(current.ChunkId), static_cast<int>(current.Object),
                      static_cast<int>(current.ObjectOffset >> 32),
                      static_cast<unsigned long long>(current.ObjectOffset & 0xFFFFFFFFull), id);
            if (rc != -2 && !ReadsWholeChunk())
                CheckAndMarkPrimarySIDBRecordsBad(mp.hUserToken, LinkStoreRoot(mp.sMountPath), current, !legacy);
            if (ReadsWholeChunk()) {
                DiVeraviNameLinkInError(current, params);
            } else if (!legacy && current.Object != 0) {
                SetErrorString(ObjectDamageText("it cannot be opened (" + m_pPrimaryFile->GetLastError().Account() + ")")
                                   .c_str());
            }
        }
        m_bUsingPrimaryFile = true;
        if (rc == 0) {
            if (!legacy && current.Object != 0)
                RememberObjectPlace(current, params, ReadsWholeChunk() ? 0 : static_cast<uint64_t>(mp.hUserToken));
            break;
        }

        // Without the database (disaster recovery) there is nothing to ask.
        if (!alternatesAsked && !ReadsWholeChunk()) {
            alternatesAsked = true;
            if (!m_bLookForAltPrimary) {
                DMLOG(1, "Not looking for alternate primaries of Prim id [%llu]: DV2LookForAltPrimary is 0",
                      static_cast<unsigned long long>(current.Id));
            } else {
                // The open's error tells the caller why the link failed, whatever the
                // database connection does.
                const int openError = getErrorCode();
                const int connected = ConnectSIDB();
                if (connected != 0) {
                    SetPendingReasonSIDBConnect(connected);
                    DMLOG(1, "Cannot talk to SIDB engine.");
                    m_bUsingPrimaryFile = false;
                    return false;
                }
                setErrorCode(openError);
                DMLOG(1, "Talking to SIDB engine to get alternate records for Prim id [%llu],  Sec Id [%llu]",
                      static_cast<unsigned long long>(current.Id), static_cast<unsigned long long>(sec.SecondaryId));
                const int asked = m_pSIDBClient->QueryAlternatePrimaries(&current, &sec, 0, alternates);
                if (asked != 0 || alternates.empty()) {
                    DMLOG(1, "Cannot get the alternate primaries for Prim id [%llu],  Sec Id [%llu], Alternates [%d]",
                          static_cast<unsigned long long>(current.Id),
                          static_cast<unsigned long long>(sec.SecondaryId), static_cast<int>(alternates.size()));
                    m_bUsingPrimaryFile = false;
                    return false;
                }
                DMLOG(1, "Got [%d] alternate primary records.", static_cast<int>(alternates.size()));
            }
        }

        m_bUsingPrimaryFile = false;
        m_pPrimaryFile.reset();
        if (nextAlternate < alternates.size()) {
            current = alternates[nextAlternate++];
            DMLOG(1, "Going to use primary record [%llu], Afid [%d], Chunk id [%llu], Meta Offset [%llu], Obj Meta "
                     "Offset [%llu]",
                  static_cast<unsigned long long>(current.Id), static_cast<int>(current.AFileId),
                  static_cast<unsigned long long>(current.ChunkId), static_cast<unsigned long long>(current.MetaOffset),
                  static_cast<unsigned long long>(current.ObjectOffset));
            continue;
        }
        DMLOG(1, "Cannot find any alternate records for prim id [%llu], Sec Id [%llu]",
              static_cast<unsigned long long>(primary.Id), static_cast<unsigned long long>(sec.SecondaryId));
        return false;
    }

    if (!tlassert(m_bUsingPrimaryFile == true) || !tlassert(m_pPrimaryFile.get() != nullptr)) return false;
    m_nReaderState = eReadFromDataFile;
    return true;
}

bool DataMoverSingleInstancer::OnPlSiStart(char*) {
    if (!tlassert(m_bProcessingLink == true)) return false;
    if (!m_bUseLookAhead && !m_bObjectInMemory) {
        if (!tlassert(m_bUsingPrimaryFile == true)) return false;
        if (!tlassert(m_pPrimaryFile.get() != nullptr)) return false;
    }
    return true;
}

bool DataMoverSingleInstancer::OnPlSiEnd(char*) {
    m_nReaderState = (m_bNewReadless && m_pCurLinkCheckMsg != nullptr && m_bProcessingLink)
                         ? eReadFromLinkedData
                         : eReadFromMetaDataAfterObject;
    if (!m_bProcessingLink) tlassert(m_bProcessingLink == true);

    // Compared on the whole 64-bit count: a damaged link whose size wraps 32 bits must
    // not pass with the bytes of a much smaller object.
    const uint64_t read = static_cast<uint32_t>(m_nLinkBytesRead);
    if (read != m_ullLinkBytesExpected) {
        DMLOG(1, "Read [%llu] bytes instead of expected [%llu] bytes. Failing. Marking Chunk Bad.",
              static_cast<unsigned long long>(read), static_cast<unsigned long long>(m_ullLinkBytesExpected));
        // The object's framing does not match its link: damaged data, and the read's
        // failure says so.
        setErrorCode(kErrDamagedData);
        CFSInitParams params = m_pSIFS != nullptr ? m_pSIFS->GetFileInitParams() : CFSInitParams();
        if (IsMarkChunkBadMMError(getErrorCode(), &params, params.host.sPath, nullptr)) {
            MarkSfileChunkBad();
        } else {
            DMLOG(1, " %s IsMarkChunkBadMMError returned false for Err =[%d], Path[%s]", "OnPlSiEnd", getErrorCode(),
                  params.host.sPath.c_str());
        }
        LogPrimaryFileDetails();
        return false;
    }
    if (!EndObjectCheck()) return false;
    const bool fromMemory = m_bObjectInMemory;
    m_bObjectInMemory = false;
    if (!m_bUseLookAhead || m_pCurLookAheadLink == nullptr) {
        if (!tlassert(m_bUsingPrimaryFile == true)) return false;
        if (!fromMemory && !tlassert(m_pPrimaryFile.get() != nullptr)) return false;
        // The container reader stays for the next link into the same container.
        m_bUsingPrimaryFile = false;
    } else {
        // The object was served from the look-ahead reader's block: the link goes back.
        ReleaseCurLookAheadLink();
    }
    m_bProcessingLink = false;
    return true;
}

// ---------------------------------------------------------------------------------
// Legacy reference headers.

bool DataMoverSingleInstancer::OnPlRefHdrStart(char* data) {
    // A caller that does not say how long the tag's data is: no field is read past the
    // mover's read buffer when the data lies there, nor past a whole header otherwise.
    uint32_t len = SI_REF_HDR_SIZE - kTagHdrSize;
    if (data != nullptr && data == m_vReadBuf.data() && m_vReadBuf.size() < len)
        len = static_cast<uint32_t>(m_vReadBuf.size());
    return OnPlRefHdrStart(data, len);
}

bool DataMoverSingleInstancer::OnPlRefHdrStart(char* data, uint32_t dataLen) {
    const size_t kRecsAt = SIRefHdrDataOffset(offsetof(SingleInstanceReferenceHdrEx, Recs));
    const size_t kPrimaryAt = kRecsAt + offsetof(SIDBRecords, Primary);
    const size_t kSecondaryAt = kRecsAt + offsetof(SIDBRecords, Secondary);

    // The name and the version must be there; the offset and the records only count
    // when the tag carries them (the legacy writer stores 192 data bytes, no records).
    SIRefHdrFields h;
    const int parsed = ParseSIRefHdrData(data, dataLen, h);
    if (parsed != SI_REFHDR_OK || (m_bUsingPrimaryFile && !h.hasRecords)) {
        DMLOG(1, "Reference header of [%u] bytes is too short for its fields. Possibly the data is corrupt", dataLen);
        setErrorCode(kErrDamagedData);
        return false;
    }

    if (m_bUsingPrimaryFile) {
        // The primary's own header, met at the start of the data a secondary opened.
        if (!tlassert(h.version == 0x00000001)) return false;
        // Host order from here on, in the caller's buffer too.
        std::memcpy(data + kPrimaryAt, &h.primary, sizeof h.primary);
        std::memcpy(data + kRecsAt + 4, &h.isPrimary, sizeof h.isPrimary);
        if (h.isPrimary == 1 && h.primary.Size == m_CurPrimary.Size &&
            std::memcmp(h.primary.Signature, m_CurPrimary.Signature, SIDB_SIGNATURE_SIZE) == 0)
            return true;
        DMLOG(1, "The primary records are not equal. IsPrimary [%d]. Possibly the data is corrupt",
              static_cast<int>(h.isPrimary));
        DumpPrimaryRecord(&h.primary, m_pLogDef);
        DumpPrimaryRecord(&m_CurPrimary, m_pLogDef);
        return false;
    }

    if ((h.version == 1 || h.version == 2) && h.recordsWord != 0 && h.isPrimary == 0) {
        // A secondary reference: the data lies with its primary.
        std::memcpy(data + kPrimaryAt, &h.primary, sizeof h.primary);
        std::memcpy(data + kSecondaryAt, &h.secondary, sizeof h.secondary);
        return OpenLink(h.primary, h.secondary);
    }

    if (m_pSIFS == nullptr) {
        DMLOG(1, "The media object is NULL");
        return false;
    }
    if (h.version == 2) {
        if (h.recordsWord == 0) return true;
        tlassert(h.isPrimary != 0);
        if (!IsSIDataFileNameInsideFolder(h.dataFileName)) {
            DMLOG(1, "ReadDataSpecific(): Refusing data file name [%s] outside the chunk folder",
                  h.dataFileName.c_str());
            setErrorCode(kErrDamagedData);
            return false;
        }
        m_strDataFile = CKoPath::Append(m_pSIFS->GetChunkDirName(), h.dataFileName);
        if (m_pSIFS->OpenDataFile2(m_strDataFile.c_str(), h.dataFileOffset) != 0) {
            DMLOG(1, "ReadDataSpecific(): Failed to open the datafile %s", m_strDataFile.c_str());
            std::memcpy(data + kPrimaryAt, &h.primary, sizeof h.primary);
            return false;
        }
        m_nReaderState = eReadFromDataFile;
        return true;
    }

    // Version 0 (what the legacy writer stores) and 1: the file of that name in the
    // current chunk folder, whatever folders the name carries.
    const size_t slash = h.dataFileName.find_last_of('/');
    const std::string base = slash == std::string::npos ? h.dataFileName : h.dataFileName.substr(slash + 1);
    if (!IsSIDataFileNameInsideFolder(base)) {
        DMLOG(1, "ReadDataSpecific(): Refusing data file name [%s] outside the chunk folder", h.dataFileName.c_str());
        setErrorCode(kErrDamagedData);
        return false;
    }
    m_strDataFile = CKoPath::Append(m_pSIFS->GetChunkDirName(), base);
    std::vector<char> path(m_strDataFile.begin(), m_strDataFile.end());
    path.push_back('\0');
    if (m_pSIFS->OpenDataFile(path.data()) < 0) {
        DMLOG(1, "ReadDataSpecific(): Failed to open the datafile %s", m_strDataFile.c_str());
        return false;
    }
    m_nReaderState = eReadFromDataFile;
    return true;
}

bool DataMoverSingleInstancer::OnPlRefHdrEnd(char* data, uint32_t length) {
    static const char* const kFn = "OnPlRefHdrEnd";
    m_nReaderState = eReadFromMetaDataAfterObject;
    if (!m_bUsingPrimaryFile) {
        m_strDataFile = data != nullptr ? refHdrDataFileName(data, length) : std::string();
        if (m_pSIFS == nullptr || m_pSIFS->EndDataFile() < 0) {
            DMLOG(1, "ReadDataSpecific(): Failed to close datafile %s for archFile Id = %d", m_strDataFile.c_str(),
                  m_nOpenArchFileId);
            return false;
        }
        return true;
    }

    // The secondary's data came from its primary; its own tag headers in this metadata
    // file stand for the same bytes and are passed over up to its end header.
    m_bUsingPrimaryFile = false;
    m_pPrimaryFile.reset();
    if (m_bLinksSeen) return true;
    char hdr[kTagHdrSize];
    for (;;) {
        const int n = ReadDataSpecific(hdr, kTagHdrSize, eTagHdr, eReadFromMetaData, m_nOpenArchFileId);
        if (n != static_cast<int>(kTagHdrSize)) {
            DMLOG(1, "%s: Error while reading secondary tag headers. Expected %d. Read %d bytes", kFn,
                  static_cast<int>(kTagHdrSize), n);
            return false;
        }
        if (std::memcmp(hdr, "TAGHD01", 7) != 0) {
            DMLOG(1, "%s: Error while checking the tag magic of secondary tag headers. '%.8s'", kFn, hdr);
            return false;
        }
        if (wordAt(hdr, 32) == kTagTypeRefHdrEnd) break;
    }
    uint32_t left = TagDataSizeNBO(hdr);
    std::vector<char> sink(left < kMaxControlRead ? left : kMaxControlRead);
    while (left > 0) {
        const int want = static_cast<int>(left < sink.size() ? left : sink.size());
        const int n = ReadDataSpecific(sink.data(), want, eTagData, eReadFromMetaData, m_nOpenArchFileId);
        if (n != want) {
            DMLOG(1, "%s: Error while reading the data portion of PL_DM_SI_METADATA_REF_HDR_END. Expecting = %d, Read = %d",
                  kFn, want, n);
            return false;
        }
        left -= static_cast<uint32_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------
// Reset, copies of stored objects, diagnostics.

bool DataMoverSingleInstancer::ResetReaderState() {
    m_bObjectCapture = false;
    m_nMetaReadValid = -1;
    m_nMetaReadIndex = 0;
    m_nLinkBytesRead = 0;
    m_nLinkBytesExpected = 0;
    m_ullLinkBytesExpected = 0;
    m_bUsingPrimaryFile = false;
    m_nReaderState = eReadFromMetaData;
    m_bLinksSeen = false;
    m_bProcessingLink = false;
    m_bHeldBackTagValid = false;
    m_pCurLinkCheckMsg = nullptr;
    m_ullReadlessLinkSize = 0;
    if (m_bUseLookAhead && m_pLookAheadReader != nullptr && StopLookAheadReader(CLookAheadLinkReader::LA_STOP_READER_RESET) != 0) {
        DMLOG(1, "%s: Cannot instruct the read ahead thread to stop reading.", "DataMoverSingleInstancer::ResetReaderState");
        return false;
    }
    if (!m_bUseLookAhead && CleanupAsyncLinkCheckQueue() != 0) {
        DMLOG(1, "%s: Cannot discard off link check messages.", "DataMoverSingleInstancer::ResetReaderState");
        return false;
    }
    return true;
}

bool DataMoverSingleInstancer::ReadSfileData(unsigned int archFileId, unsigned int& keyId, CPrimaryRecord& primary,
                                             char* buffer, unsigned long long count, bool& encrypted) {
    static const char* const kFn = "ReadSfileDataForCloning";
    if (count >= 0x100000000ull) {
        TLlog(m_pLogDef, 1,
              "%s  (char *)[ERROR]Read size exceeded the max-size. Cannot read the data file representing the primary "
              "files object. Prim [%llu]",
              kFn, static_cast<unsigned long long>(primary.Id));
        return false;
    }
    encrypted = false;
    SMountInfo mp;
    if (!LookUpLinkMountPath(primary.MountPathId, mp)) {
        TLlog(m_pLogDef, 1, "%s: [ERROR]:Cannot get information pertaining to mount path id [%d], qfid = [%ld].", kFn,
              static_cast<int>(primary.MountPathId), static_cast<long>(GetQFIdToUse()));
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(count);
    const unsigned long long offset = (primary.ObjectOffset & 0xFFFFFFFFull) + kTagHdrSize;
    CFSInitParams params = LinkFSInitParams(mp, true);
    try {
        CImpersonator asUser(mp.hUserToken);
        TLlog(m_pLogDef, 3,
              "%s: [Reading data for backward-referencing]:[AFile-id %u] [Primary-id - %llu] [Sfile - %s].[Offset - "
              "%llu][Size - %u]",
              kFn, archFileId, static_cast<unsigned long long>(primary.Id), mp.sMountPath.c_str(), offset, n);
        if (!m_pPrimaryFile) m_pPrimaryFile.reset(new CSIFile(m_pLogDef));
        if (m_pPrimaryFile->Init(&params, primary.ChunkId, primary.Vol, false) != 0) {
            TLlog(m_pLogDef, -1, "%s: [ERROR]:Cannot create handle for file [%s].", kFn, mp.sMountPath.c_str());
            return false;
        }
        if (m_pPrimaryFile->OpenDataFileAndSeek(0, static_cast<unsigned int>(primary.ObjectOffset >> 32), offset,
                                                0x10000) != 0) {
            TLlog(m_pLogDef, -1, "%s: [ERROR]:Cannot open Sfile [%s], error=%s", kFn, mp.sMountPath.c_str(),
                  m_pPrimaryFile->GetLastError().Account().c_str());
            return false;
        }
        const unsigned int got = n == 0 ? 0 : m_pPrimaryFile->ReadData(buffer, n);
        if (got != n) {
            const CKoError err = m_pPrimaryFile->GetLastError();
            TLlog(m_pLogDef, -1, "[ERROR]: Read SFile (%s) Failed (%s). Error [%d][%s]. Size [%u].",
                  mp.sMountPath.c_str(), kFn, static_cast<int>(got), err.AsString().c_str(), n);
            return false;
        }
        if (n >= kTagHdrSize) encrypted = (wordAt(buffer, 60) >> 16) != 0;
        // Every tag, header and data, must lie inside what was read before it is
        // touched: a damaged size must not send the walk past the buffer.
        uint64_t badOffset = 0;
        if (RestampSIObjectTags(buffer, n, archFileId, keyId, badOffset) != 0) {
            TLlog(m_pLogDef, -1, "%s:[ERROR] TagOffset Not valid[File - %s][Offset - %llu]", kFn,
                  mp.sMountPath.c_str(), static_cast<unsigned long long>(badOffset));
            return false;
        }
        // The copy is held against the link's signature as a restore holds what it
        // reads: bytes that are well formed but not the object are never copied.
        if (!ClonedObjectMatchesLink(primary, buffer, n)) return false;
        TLlog(m_pLogDef, 3,
              "%s: [backward-referencing-Data cloned]: [Primary-id - %llu] [Sfile - %s].[Offset - %llu][Size - "
              "%u][Encrypted - %s]",
              kFn, static_cast<unsigned long long>(primary.Id), mp.sMountPath.c_str(), offset, n,
              encrypted ? "true" : "false");
        return true;
    } catch (const TlException& e) {
        TLlog(m_pLogDef, 1, "%s: [ERROR]Exception thrown. %s", kFn, e.what());
        return false;
    }
}

bool DataMoverSingleInstancer::ReadSfileData(uint32_t archFileId, const CPrimaryRecord& primaryNBO, std::string& data) {
    CPrimaryRecord primary = primaryNBO;
    ConvertByteOrder(&primary);
    unsigned int keyId = 0;
    bool encrypted = false;
    return ReadSfileData(archFileId, keyId, primary, data.empty() ? nullptr : &data[0], data.size(), encrypted);
}

void DataMoverSingleInstancer::LogPrimaryFileDetails() {
    CDMArchFileInfo* af = m_chunkInfo.getArchFilePtrFromMap(0);
    if (af != nullptr)
        DMLOG(1, "The current Read offset into the chunk Physical %lld Logical %lld ArchFileId %d",
              static_cast<long long>(af->PhysicalReadOffset), static_cast<long long>(af->LogicalReadOffset),
              af->ArchFileId);
    if (m_pCurLookAheadLink != nullptr) {
        LogLookAheadLinkDetails();
        return;
    }
    if (m_bUsingPrimaryFile) {
        if (!tlassert(m_pPrimaryFile.get() != nullptr)) return;
        m_pPrimaryFile->ToString();
    }
}
