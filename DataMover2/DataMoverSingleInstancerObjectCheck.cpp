// Every object read through a link is held against that link: its data bytes are
// digested with the digest its store signs with and compared with the link's signature
// (DataMover2/SIObjectCheck.h says why a check of form is not enough).
//
// The object's data bytes are gathered as the tag loop reads them (CaptureObjectData);
// at the object's end tag they go to the mover's pool of checking threads, and the loop
// goes on with the next objects meanwhile. A failed check fails the next step of the
// read; before any read reports an end of data (the chunk's metadata read to its end,
// the archive file's part of a chunk read, the chunk closed) every outstanding check is
// waited for. An object that was not read whole in one pass (a seek into it) is read
// again whole from its container and checked there and then.
//
// The digest is the store's, as the site records it for the store's engine id
// (TLMMIdxSIDBStoreInfo::getStoreDigest); a store recorded as "none" signs with
// something that is not a digest of the data: its objects are read unchecked, and the
// mover says so in its log once per store. A store with no record at all is refused:
// reading it unchecked would look like a checked read.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmLinkRead.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SIFile.h"
#include "MediaFileSystem/SingleInstancerFS.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/mm/MediaManager.h"
#include "platform/sidb/DataTransferCrc.h"
#include "platform/util/KoFile.h"
#include "platform/util/SiteFolder.h"

namespace {

constexpr uint32_t kPrimaryFlagContainer = 0x40;
constexpr int kErrDamagedData = 0x4b4;
constexpr int kJprDamagedData = 0x2800007d;
// Numbers of their own: the media manager's "not found" (993) would be taken for a
// missing file of the volume, and the drive set offline for it.
constexpr int kErrNoStoreDigest = 30082;      // the store keeps no digest its objects can be proven with
constexpr int kErrStoreDigestRecord = 30083;  // its objects were signed with another digest than the one recorded
constexpr uint64_t kTagHdr = PIPE_LINE_TAG_HEADER_SIZE;
// Runs of the prefetcher in a row that gave the mover nothing before a chunk is read
// without it.
constexpr uint32_t kMaxFruitlessPrefetchRuns = 4;

bool IsContainerObject(const CPrimaryRecord& p) { return (p.Flags & kPrimaryFlagContainer) != 0 && p.Object != 0; }


// `path` relative to the site's folder when it lies inside it.
std::string SiteRelative(const std::string& path) {
    std::string site = vh::CurrentSiteFolder();
    while (site.size() > 1 && site.back() == '/') site.pop_back();
    if (!site.empty() && path.size() > site.size() + 1 && path.compare(0, site.size(), site) == 0 &&
        path[site.size()] == '/')
        return path.substr(site.size() + 1);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------
// The store's digest

int DataMoverSingleInstancer::StoreDigestFor(uint32_t engineId, const EVP_MD*& md, std::string& name, bool report) {
    md = nullptr;
    auto known = m_StoreDigests.find(engineId);
    if (known == m_StoreDigests.end()) {
        std::string digest;
        std::string why;
        MLMMessageInstance channel(m_jobContext.jobId);
        channel.Init(2);
        TLMMIdxSIDBStoreInfo store(&channel);
        const int rc = store.getStoreDigest(engineId, digest);
        char mmText[400] = {};
        int mmError = 0;
        if (rc != 0) store.GetLastError(mmError, mmText, sizeof mmText);
        channel.abort();
        SStoreDigest d;
        if (!m_sGivenStoreDigest.empty()) {
            // The reader was told the digest: the site's record, when there is one, must
            // say the same.
            if (rc == 0 && digest != m_sGivenStoreDigest) {
                d.why = "the deduplication store [" + std::to_string(engineId) + "] is recorded as signing with \"" +
                        digest + "\", not with the \"" + m_sGivenStoreDigest + "\" given";
                m_StoreDigests.emplace(engineId, d);
                return StoreDigestFor(engineId, md, name, report);
            }
            digest = m_sGivenStoreDigest;
        }
        if (rc != 0 && m_sGivenStoreDigest.empty()) {
            d.state = -1;
            d.why = "the deduplication store [" + std::to_string(engineId) +
                    "] keeps no digest to check its objects with, so none of them can be proven to be the one its "
                    "link names (" + mmText + "); a reader without the site is given it with the digest's name (drreader "
                    "--digest NAME)";
        } else if (digest == kSIStoreDigestNone) {
            d.state = 0;
            d.name = digest;
            DMLOG(1, "The deduplication store [%u] is recorded as signing with no digest of the data: its objects are "
                     "read without a check against their signatures.",
                  engineId);
        } else if ((d.md = SIFindObjectDigest(digest)) == nullptr) {
            d.state = -1;
            d.why = "the deduplication store [" + std::to_string(engineId) + "] signs its objects with \"" + digest +
                    "\", which is not a strong digest this build can check with";
        } else {
            d.state = 1;
            d.name = digest;
        }
        known = m_StoreDigests.emplace(engineId, d).first;
    }
    const SStoreDigest& d = known->second;
    if (d.state < 0) {
        if (!report) return -1;
        const std::string text = "**ERROR** " + d.why;
        DMLOG(1, "%s", text.c_str());
        ReportFailure(kErrNoStoreDigest, text.c_str(), kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    md = d.md;
    name = d.name;
    return d.state;
}

int DataMoverSingleInstancer::DiVeraviSetStoreDigest(const std::string& name) {
    if (name != kSIStoreDigestNone && SIFindObjectDigest(name) == nullptr) {
        const std::string text = "\"" + name + "\" is not a strong digest this build can check objects with";
        setErrorCode(kErrNoStoreDigest);
        SetErrorString(text.c_str());
        return -1;
    }
    m_sGivenStoreDigest = name;
    m_StoreDigests.clear();
    return 0;
}

// ---------------------------------------------------------------------------------
// Naming what is damaged

std::string DataMoverSingleInstancer::ObjectFileName(const CPrimaryRecord& p) {
    const unsigned container = static_cast<unsigned>(p.ObjectOffset >> 32);
    if (m_pPrimaryFile && m_pPrimaryFile->GetChunkId() == p.ChunkId && m_pPrimaryFile->GetVolumeId() == p.Vol &&
        m_pPrimaryFile->GetSFileNumber() == container && !m_pPrimaryFile->GetDataFileName().empty())
        return SiteRelative(m_pPrimaryFile->GetDataFileName());
    // No reader has the file open: its path from where the object's volume lies. Looking
    // that up leaves the error being reported as it is.
    const int code = getErrorCode();
    const std::string text = getErrorString() != nullptr ? getErrorString() : "";
    std::string root;
    SMountInfo mp;
    CFSInitParams params;
    if (ReadsWholeChunk()) {
        if (DiVeraviLinkFSInitParams(p, params)) root = params.host.sPath;
    } else if (m_MediaObject != nullptr && m_MediaObject->GetMountPathInfo(p.MountPathId, GetQFIdToUse(), mp)) {
        root = LinkStoreRoot(mp.dsInfo.bParsed ? mp.dsInfo.sPath : mp.sMountPath);
    }
    setErrorCode(code);
    SetErrorString(text.c_str());
    const std::string chunk = CKoPath::Append(SingleInstancer_FS::GetVolumeDirName(p.Vol),
                                              "CHUNK_" + std::to_string(static_cast<unsigned long long>(p.ChunkId)));
    const std::string file = CKoPath::Append(chunk, SingleInstancer_FS::GetSFileContainerName(container));
    return SiteRelative(root.empty() ? file : CKoPath::Append(root, file));
}

std::string DataMoverSingleInstancer::ObjectDamageText(const std::string& detail) {
    const CPrimaryRecord& p = m_bObjectCapture ? m_ObjectCapturePrimary : m_bObjectInMemory ? m_ProvenPrimary : m_CurPrimary;
    return "**ERROR** " + ObjectWhat(p, ObjectFileName(p)) + ": " + detail;
}

std::string DataMoverSingleInstancer::TagDamageText(const std::string& detail) {
    return m_bProcessingLink ? ObjectDamageText(detail) : DataMoverBase::TagDamageText(detail);
}

std::string DataMoverSingleInstancer::ObjectWhat(const CPrimaryRecord& p, const std::string& file) const {
    char text[200];
    std::snprintf(text, sizeof text, " of chunk %llu (object %u of primary [%llu] at offset %llu of container %u)",
                  static_cast<unsigned long long>(p.ChunkId), p.Object, static_cast<unsigned long long>(p.Id),
                  static_cast<unsigned long long>(p.ObjectOffset & 0xFFFFFFFFull),
                  static_cast<unsigned>(p.ObjectOffset >> 32));
    return file + text;
}

// ---------------------------------------------------------------------------------
// The tag loop's side

bool DataMoverSingleInstancer::BeginObjectCheck(const SILinkHdr& link) {
    m_bObjectCapture = false;
    if (!IsContainerObject(link.Primary)) return true;
    if (!PollObjectChecks()) return false;
    const EVP_MD* md = nullptr;
    std::string name;
    const int state = StoreDigestFor(link.EngineId, md, name);
    if (state < 0) return false;
    if (state == 0) return true;
    // Taken from the prefetcher: proven already.
    if (m_bObjectInMemory) return true;
    // The copy opened may be an alternate of the one the link names: it holds the same
    // object (the same signature) elsewhere.
    const CPrimaryRecord& opened =
        m_pCurLookAheadLink == nullptr && m_bUsingPrimaryFile && m_CurPrimary.Size == link.Primary.Size ? m_CurPrimary
                                                                                                         : link.Primary;
    if (SIStoredObjectBytes(opened) <= kSIObjectWholeMaxBytes) return LoadAndProveObject(link, opened, md, name);
    // Read by the mover from its container: proven before any of it goes out.
    if (m_pCurLookAheadLink == nullptr) return ProveObjectInPieces(link, opened, md, name);

    // An object in more tags than is read whole: its data bytes are gathered as the tag
    // loop hands them out and proven at its end, on the checking threads.
    if (!m_pObjectChecks) m_pObjectChecks.reset(new CSIObjectCheckPool());
    if (!m_pObjectCapture) m_pObjectCapture = m_pObjectChecks->NewJob();
    m_pObjectCapture->data.clear();
    m_pObjectCapture->md = md;
    m_pObjectCapture->digestName = name;
    std::memcpy(m_pObjectCapture->signature, link.Primary.Signature, sizeof m_pObjectCapture->signature);
    m_pObjectCapture->primaryId = opened.Id;
    m_ObjectCapturePrimary = opened;
    m_bObjectCapture = true;
    m_bObjectCaptureWhole = true;
    return true;
}

bool DataMoverSingleInstancer::LoadAndProveObject(const SILinkHdr& link, const CPrimaryRecord& opened,
                                                  const EVP_MD* md, const std::string& digestName) {
    // The framing of the copy opened, the signature of the link.
    CPrimaryRecord named = opened;
    std::memcpy(named.Signature, link.Primary.Signature, sizeof named.Signature);
    const uint64_t need = SIStoredObjectBytes(opened);
    m_vProvenObject.resize(static_cast<size_t>(need));
    long got = -1;
    if (m_pCurLookAheadLink != nullptr) {
        got = ReadDataFromLookAheadLink(m_vProvenObject.data(), static_cast<int>(need));
    } else if (m_bUsingPrimaryFile && m_pPrimaryFile) {
        got = static_cast<int>(m_pPrimaryFile->ReadData(m_vProvenObject.data(), static_cast<unsigned int>(need)));
    }
    // Marking the chunk bad looks at the object being read.
    struct SInsideObject {
        bool& flag;
        bool was;
        explicit SInsideObject(bool& f) : flag(f), was(f) { flag = true; }
        ~SInsideObject() { flag = was; }
    } inside(m_bProcessingLink);
    if (got != static_cast<long>(need)) {
        const std::string text =
            got >= 0 ? "the container ends " + std::to_string(got) + " bytes into the object of " +
                           std::to_string(need) + " bytes"
                     : std::string("the container cannot be read at the object");
        // The same line as for an object whose end tag comes early when read tag by tag.
        DMLOG(1, "Read [%ld] bytes instead of expected [%llu] bytes. Failing. Marking Chunk Bad.", got,
              static_cast<unsigned long long>(need));
        MarkBadAndLogPrimary(got != -2);
        FailDamagedData(ObjectDamageText(text).c_str());
        return false;
    }
    std::string why;
    const int proved = SIProveObjectBytes(md, m_vProvenObject.data(), m_vProvenObject.size(), named, why);
    // The tags' own CRCs are part of the proof: a copy whose data matches its signature but
    // whose CRCs do not would fail the tag loop after the first of its bytes went out.
    const int errorBefore = getErrorCode();
    const std::string textBefore = getErrorString() != nullptr ? getErrorString() : "";
    const bool crcsHold = !m_bCrc32OnMedia || ObjectTagCrcsHold(opened);
    if (!crcsHold) {
        // Reported as a CRC failure, as the tag loop reports it: the chunk that holds the
        // copy is marked bad, and so is the copy, which a proven alternate then stands in
        // for where the store has one.
        MarkBadAndLogPrimary();
        const int crcError = getErrorCode();
        const std::string text = getErrorString() != nullptr ? getErrorString() : "";
        return ReadAlternateOfFailedCopy(link, opened, md, digestName, text, crcError, errorBefore, textBefore);
    }
    if (proved != 0) {
        const std::string file = ObjectFileName(opened);
        std::string text;
        if (proved < 0) {
            text = "**ERROR** " + ObjectWhat(opened, file) + ": " + why;
        } else {
            // Good objects under a wrong record: the read cannot prove them and fails, but
            // neither this copy nor an alternate is to blame, so none is marked bad.
            const std::string signedWith =
                SIDigestThatSignedObject(m_vProvenObject.data(), m_vProvenObject.size(), named, md);
            if (!signedWith.empty())
                return FailObjectCheck(SIStoreDigestRecordText(ObjectWhat(opened, file), digestName, signedWith), 0,
                                       kErrStoreDigestRecord);
            SIObjectCheckJob job;
            job.digestName = digestName;
            job.what = ObjectWhat(opened, file);
            text = SIObjectCheckFailureText(job);
        }
        return ReadAlternateOfFailedCopy(link, opened, md, digestName, text, 0, errorBefore, textBefore);
    }
    m_ProvenPrimary = opened;
    m_nProvenObjectPos = 0;
    m_bObjectInMemory = true;
    m_bObjectInPieces = false;
    if (m_pCurLookAheadLink == nullptr) StartObjectPrefetch(link, md);
    return true;
}

bool DataMoverSingleInstancer::ReadAlternateOfFailedCopy(const SILinkHdr& link, const CPrimaryRecord& opened,
                                                         const EVP_MD* md, const std::string& digestName,
                                                         std::string text, int crcError, int errorBefore,
                                                         const std::string& textBefore) {
    const int alternate = ServeProvenAlternate(link, opened, md, digestName, text);
    if (alternate == 1) {
        // The read goes on through the alternate: a CRC failure reported is behind it.
        if (crcError != 0) {
            resetErrorOccuredFlag();
            setErrorCode(errorBefore);
            SetErrorString(textBefore.c_str());
        }
        return true;
    }
    if (alternate == -2) return FailObjectCheck(text, 0, kErrStoreDigestRecord);
    // Not looked for: the copy is marked all the same, so that no backup links to it.
    if (alternate == -1) MarkUnprovenCopyBad(opened.Id);
    if (crcError == 0) return FailObjectCheck(text, 0);
    setErrorCode(crcError);
    SetErrorString(text.c_str());
    return false;
}

int DataMoverSingleInstancer::ServeProvenAlternate(const SILinkHdr& link, const CPrimaryRecord& opened,
                                                   const EVP_MD* md, const std::string& digestName,
                                                   std::string& failure) {
    // Without the database (disaster recovery) there is nothing to ask.
    if (ReadsWholeChunk() || !m_bLookForAltPrimary || opened.Id == 0) return -1;
    DMLOG(1, "%s", failure.c_str());
    // The copy is marked first: the database then hands out only the other copies, and
    // no backup links to this one again.
    MarkUnprovenCopyBad(opened.Id);
    const int error = getErrorCode();
    const std::string errorText = getErrorString() != nullptr ? getErrorString() : "";
    std::vector<CPrimaryRecord> alternates;
    CPrimaryRecord asked = opened;
    CSecondaryRecord sec = link.Secondary;
    const int connected = ConnectSIDB();
    const int rc = connected != 0 ? connected : m_pSIDBClient->QueryAlternatePrimaries(&asked, &sec, 0, alternates);
    setErrorCode(error);
    SetErrorString(errorText.c_str());
    if (rc != 0 || alternates.empty()) {
        DMLOG(1, "Cannot get the alternate primaries for Prim id [%llu] whose object failed its proof. iRet [%d], "
                 "Alternates [%d]",
              static_cast<unsigned long long>(opened.Id), rc, static_cast<int>(alternates.size()));
        return 0;
    }
    DMLOG(1, "Got [%d] alternate primary records.", static_cast<int>(alternates.size()));
    const bool inPieces = SIStoredObjectBytes(opened) > kSIObjectWholeMaxBytes;
    for (const CPrimaryRecord& alt : alternates) {
        // The link counts the object's bytes as its own copy holds them.
        if (SIStoredObjectBytes(alt) != SIStoredObjectBytes(opened) || !IsContainerObject(alt)) continue;
        std::string why;
        if (inPieces) {
            CPrimaryRecord named = alt;
            std::memcpy(named.Signature, link.Primary.Signature, sizeof named.Signature);
            std::vector<std::string> digests;
            const int code = getErrorCode();
            const std::string codeText = getErrorString() != nullptr ? getErrorString() : "";
            const int proved = ProveCopyInPieces(alt, named, md, digests, why);
            if (proved == 2) {
                // Its CRC failure is the alternate's, not the read's.
                resetErrorOccuredFlag();
                setErrorCode(code);
                SetErrorString(codeText.c_str());
                why = "its tags fail their CRCs";
            }
            if (proved == 1) {
                const std::string signedWith = DigestThatSignedStoredObject(named, md);
                if (!signedWith.empty()) {
                    failure = SIStoreDigestRecordText(ObjectWhat(alt, ObjectFileName(alt)), digestName, signedWith);
                    return -2;
                }
            }
            if (proved != 0 || !ServeObjectInPieces(alt, std::move(digests))) {
                DMLOG(1, "Alternate primary [%llu] is not the object either%s%s",
                      static_cast<unsigned long long>(alt.Id), why.empty() ? "" : ": ", why.c_str());
                if (proved != 0 && proved != -2) MarkUnprovenCopyBad(alt.Id);
                continue;
            }
            DMLOG(1, "Going to use primary record [%llu], Afid [%d], Chunk id [%llu] in place of [%llu], whose "
                     "object failed its proof",
                  static_cast<unsigned long long>(alt.Id), static_cast<int>(alt.AFileId),
                  static_cast<unsigned long long>(alt.ChunkId), static_cast<unsigned long long>(opened.Id));
            return 1;
        }
        std::vector<char> bytes;
        if (ReadWholeObject(alt, bytes, why) != 0) {
            DMLOG(1, "Alternate primary [%llu] cannot be read: %s", static_cast<unsigned long long>(alt.Id),
                  why.c_str());
            continue;
        }
        CPrimaryRecord named = alt;
        std::memcpy(named.Signature, link.Primary.Signature, sizeof named.Signature);
        const int proved = SIProveObjectBytes(md, bytes.data(), bytes.size(), named, why);
        if (proved != 0) {
            // A copy whose signature another digest makes is good under a wrong record:
            // no alternate can be proven then, and none is to blame.
            const std::string signedWith =
                proved == 1 ? SIDigestThatSignedObject(bytes.data(), bytes.size(), named, md) : std::string();
            if (!signedWith.empty()) {
                failure = SIStoreDigestRecordText(ObjectWhat(alt, ObjectFileName(alt)), digestName, signedWith);
                return -2;
            }
            DMLOG(1, "Alternate primary [%llu] is not the object either%s%s", static_cast<unsigned long long>(alt.Id),
                  why.empty() ? "" : ": ", why.c_str());
            MarkUnprovenCopyBad(alt.Id);
            continue;
        }
        if (m_bCrc32OnMedia) {
            // Its tags' CRCs hold too, or the tag loop would fail on it after handing out
            // part of it.
            m_vProvenObject.assign(bytes.begin(), bytes.end());
            const int code = getErrorCode();
            const std::string codeText = getErrorString() != nullptr ? getErrorString() : "";
            const bool crcsHold = ObjectTagCrcsHold(alt);
            resetErrorOccuredFlag();
            setErrorCode(code);
            SetErrorString(codeText.c_str());
            if (!crcsHold) {
                DMLOG(1, "Alternate primary [%llu] fails its tags' CRCs", static_cast<unsigned long long>(alt.Id));
                MarkUnprovenCopyBad(alt.Id);
                continue;
            }
        }
        DMLOG(1, "Going to use primary record [%llu], Afid [%d], Chunk id [%llu] in place of [%llu], whose object "
                 "failed its proof",
              static_cast<unsigned long long>(alt.Id), static_cast<int>(alt.AFileId),
              static_cast<unsigned long long>(alt.ChunkId), static_cast<unsigned long long>(opened.Id));
        m_vProvenObject.assign(bytes.begin(), bytes.end());
        m_ProvenPrimary = alt;
        m_nProvenObjectPos = 0;
        m_bObjectInMemory = true;
        m_bObjectInPieces = false;
        return 1;
    }
    DMLOG(1, "Cannot find any alternate records for prim id [%llu] whose object failed its proof",
          static_cast<unsigned long long>(opened.Id));
    return 0;
}

bool DataMoverSingleInstancer::ObjectTagCrcsHold(const CPrimaryRecord& opened) {
    const char* bytes = m_vProvenObject.data();
    const size_t size = m_vProvenObject.size();
    bool hasCrcs = m_chunkInfo.isChunkCRC32Checked() &&
                   opened.ChunkId == static_cast<unsigned long long>(m_chunkInfo.getChunkId());
    size_t at = kTagHdr;
    while (size >= kTagHdr && at + kTagHdr <= size - kTagHdr) {
        const uint32_t n = TagDataSizeNBO(bytes + at);
        if (n > size - kTagHdr - at - kTagHdr) break;
        if (!ObjectTagCrcHolds(bytes + at, bytes + at + kTagHdr, n, hasCrcs)) return false;
        at += kTagHdr + n;
    }
    return true;
}

bool DataMoverSingleInstancer::ObjectTagCrcHolds(const char* headerNBO, const char* data, uint32_t n, bool& hasCrcs) {
    std::memcpy(m_LastTagHeaderNBO, headerNBO, kTagHdr);
    if (!CheckDataCrc(data, static_cast<int>(n), true, hasCrcs)) return false;
    if (StoredTagCrc32(headerNBO) != 0) hasCrcs = true;
    return true;
}

long DataMoverSingleInstancer::ReadProvenObject(char* buffer, int count) {
    const size_t want = static_cast<size_t>(count > 0 ? count : 0);
    size_t done = 0;
    while (done < want) {
        if (m_nProvenObjectPos >= m_vProvenObject.size()) {
            // An object served in pieces: the next one, proven, once this one is out.
            if (!m_bObjectInPieces || m_ullObjectPiecesLoaded >= SIStoredObjectBytes(m_ProvenPrimary)) break;
            if (!LoadNextObjectPiece()) return -1;
        }
        const size_t n = std::min(want - done, m_vProvenObject.size() - m_nProvenObjectPos);
        std::memcpy(buffer + done, m_vProvenObject.data() + m_nProvenObjectPos, n);
        m_nProvenObjectPos += n;
        done += n;
    }
    return static_cast<long>(done);
}

// ---------------------------------------------------------------------------------
// Objects read and proven ahead

int DataMoverSingleInstancer::TakePrefetchedObject(const SILinkHdr& link) {
    if (!m_pPrefetcher || !m_pPrefetcher->Running() || !IsContainerObject(link.Primary)) return 0;
    if (!m_pPrefetcher->Take(link.Primary, m_vProvenObject)) {
        std::string why;
        int error = 0;
        if (!m_pPrefetcher->Failed(why, error)) return 0;
        m_pPrefetcher->Stop();
        DMLOG(1, "%s", why.c_str());
        ReportFailure(error, why.c_str(), kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
        return -1;
    }
    m_CurPrimary = link.Primary;
    m_ProvenPrimary = link.Primary;
    m_bUsingPrimaryFile = true;
    m_bObjectInMemory = true;
    m_bObjectInPieces = false;
    m_nProvenObjectPos = 0;
    return 1;
}

void DataMoverSingleInstancer::ForgetObjectPlaces() {
    if (m_pPrefetcher) m_pPrefetcher->ForgetPlaces();
    m_ObjectPlaces.clear();
}

void DataMoverSingleInstancer::RememberObjectPlace(const CPrimaryRecord& p, const CFSInitParams& params,
                                                   uint64_t token) {
    const auto key = std::make_pair(p.MountPathId, p.Vol);
    if (m_ObjectPlaces.count(key) != 0) return;
    CSIObjectPrefetcher::SPlace place;
    place.params = params;
    place.token = token;
    m_ObjectPlaces[key] = place;
    if (m_pPrefetcher) m_pPrefetcher->AddPlace(p.MountPathId, p.Vol, place);
}

void DataMoverSingleInstancer::StartObjectPrefetch(const SILinkHdr& link, const EVP_MD* md) {
    // Only where the tag loop reads on through the metadata file by itself: readless
    // reads ask about each link first, and the look-ahead reader reads ahead already.
    if (m_bUseLookAhead || m_bReadlessMode || m_bNewReadless || m_bSeeking || !m_bDedupDeviceMode ||
        m_pSIFS == nullptr)
        return;
    if (m_pPrefetcher) {
        if (m_pPrefetcher->Running()) return;
        m_nFruitlessPrefetchRuns = m_pPrefetcher->Taken() == m_nPrefetchTakenAtStart ? m_nFruitlessPrefetchRuns + 1 : 0;
    }
    if (m_nFruitlessPrefetchRuns >= kMaxFruitlessPrefetchRuns) return;
    const long long offset = m_pSIFS->GetMetaDataFileOffset();
    if (offset <= 0) return;
    if (!m_pPrefetcher) {
        m_pPrefetcher.reset(new CSIObjectPrefetcher(m_pLogDef));
        for (const auto& place : m_ObjectPlaces) m_pPrefetcher->AddPlace(place.first.first, place.first.second, place.second);
    }
    CSIObjectPrefetcher::SStart start;
    start.metadataParams = m_pSIFS->GetFileInitParams();
    start.metadataPath = m_pSIFS->GetMetaDataFileName();
    start.metadataToken = m_pSIFS->GetLoggedOnUser() != nullptr
                              ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(m_pSIFS->GetLoggedOnUser()->GetToken()))
                              : 0;
    start.chunkHeaderSize = static_cast<uint32_t>(m_pSIFS->GetVolBlockSize());
    start.metadataKnown = m_bMetadataFileKnown;
    start.metadataDevice = m_ullMetadataDevice;
    start.metadataInode = m_ullMetadataInode;
    start.metadataOffset = static_cast<uint64_t>(offset);
    start.archFileId = HandsOutEveryArchFile() ? 0 : static_cast<uint32_t>(m_nOpenArchFileId);
    start.engineId = link.EngineId;
    start.md = md;
    m_nPrefetchTakenAtStart = m_pPrefetcher->Taken();
    m_pPrefetcher->Start(start);
}

void DataMoverSingleInstancer::StopObjectPrefetch() {
    if (!m_pPrefetcher) return;
    m_pPrefetcher->Stop();
    DMLOG(3, "Objects read and proven ahead: %llu taken, %llu read by the mover, %llu runs.",
          static_cast<unsigned long long>(m_pPrefetcher->Taken()), static_cast<unsigned long long>(m_pPrefetcher->Missed()),
          static_cast<unsigned long long>(m_pPrefetcher->Runs()));
}

void DataMoverSingleInstancer::CaptureObjectData(const char* data, long n) {
    if (!m_bObjectCapture || n <= 0) return;
    std::vector<char>& d = m_pObjectCapture->data;
    if (d.size() + static_cast<size_t>(n) > m_ObjectCapturePrimary.Size) {
        // More bytes than the object has: read twice after a seek; judged whole at its end.
        m_bObjectCaptureWhole = false;
        return;
    }
    d.insert(d.end(), data, data + n);
}

void DataMoverSingleInstancer::ObjectCaptureInterrupted() { m_bObjectCaptureWhole = false; }

bool DataMoverSingleInstancer::EndObjectCheck() {
    if (!m_bObjectCapture) return PollObjectChecks();
    m_bObjectCapture = false;
    const CPrimaryRecord& p = m_ObjectCapturePrimary;
    const std::string file = ObjectFileName(p);
    if (m_bObjectCaptureWhole && m_pObjectCapture->data.size() == p.Size) {
        m_pObjectCapture->what = ObjectWhat(p, file);
        m_pObjectChecks->Submit(std::move(m_pObjectCapture));
        return PollObjectChecks();
    }
    // Nothing of the object was read (a copy sent its link on instead): nothing to prove.
    if (m_nLinkBytesRead == 0) return PollObjectChecks();
    // Part of the object was passed over by a seek: it is read again from its container
    // and proven as it streams by, whatever its size.
    CPrimaryRecord named = p;
    std::memcpy(named.Signature, m_pObjectCapture->signature, sizeof named.Signature);
    std::string why, signedWith;
    const int rc = ProveStoredObject(named, m_pObjectCapture->md, why, signedWith);
    if (rc == 0) return PollObjectChecks();
    if (rc == 1) return FailObjectDigest(named, m_pObjectCapture->digestName, signedWith);
    return FailObjectCheck("**ERROR** " + ObjectWhat(p, file) + ": " + why, rc == -2 ? 0 : p.Id);
}

bool DataMoverSingleInstancer::PollObjectChecks() {
    std::string text;
    uint64_t primary = 0;
    bool recordWrong = false;
    if (!m_pObjectChecks || !m_pObjectChecks->Failed(text, primary, &recordWrong)) return true;
    return FailObjectCheck(text, primary, recordWrong ? kErrStoreDigestRecord : kErrDamagedData);
}

bool DataMoverSingleInstancer::DrainObjectChecks() {
    m_bObjectCapture = false;
    std::string text;
    uint64_t primary = 0;
    bool recordWrong = false;
    if (!m_pObjectChecks || m_pObjectChecks->Drain(text, primary, &recordWrong)) return true;
    return FailObjectCheck(text, primary, recordWrong ? kErrStoreDigestRecord : kErrDamagedData);
}

bool DataMoverSingleInstancer::FailObjectDigest(const CPrimaryRecord& p, const std::string& digestName,
                                                const std::string& signedWith) {
    const std::string what = ObjectWhat(p, ObjectFileName(p));
    // Good objects under a wrong record: the read cannot prove them and fails, but a
    // backup may still link to them once the record is put right.
    if (!signedWith.empty())
        return FailObjectCheck(SIStoreDigestRecordText(what, digestName, signedWith), 0, kErrStoreDigestRecord);
    SIObjectCheckJob job;
    job.digestName = digestName;
    job.what = what;
    return FailObjectCheck(SIObjectCheckFailureText(job), p.Id);
}

void DataMoverSingleInstancer::MarkUnprovenCopyBad(uint64_t primaryId) {
    // The copy is not the object its link names: a backup must not link to it again
    // (the store then proves the other objects of its container before linking to them).
    if (primaryId == 0 || ReadsWholeChunk()) return;
    std::vector<long long> prims(1, static_cast<long long>(primaryId));
    if (StoreBadChunkInfoInDB(nullptr, nullptr, &prims) != 0)
        DMLOG(1, "Cannot mark primary [%llu] bad.", static_cast<unsigned long long>(primaryId));
}

bool DataMoverSingleInstancer::FailObjectCheck(const std::string& text, uint64_t primaryId, int error) {
    m_pObjectChecks.reset();
    m_pObjectCapture.reset();
    m_bObjectCapture = false;
    DMLOG(1, "%s", text.c_str());
    MarkUnprovenCopyBad(primaryId);
    ReportFailure(error, text.c_str(), kJprDamagedData, DM_MSG_TYPE_FAILURE, 0);
    return false;
}

// ---------------------------------------------------------------------------------
// An object's tags read to be copied into another store

bool DataMoverSingleInstancer::ClonedObjectMatchesLink(const CPrimaryRecord& primary, const char* tags, uint32_t n) {
    if (!IsContainerObject(primary)) return true;
    const EVP_MD* md = nullptr;
    std::string digest;
    const int known = StoreDigestFor(m_uCurEngineId, md, digest);
    if (known != 1) return known == 0;
    std::vector<char> data;
    SIObjectTagsData(tags, n, data);
    if (SIObjectDigestMatches(md, data.data(), data.size(), primary.Signature)) return true;
    return FailObjectDigest(primary, digest, SIDigestThatSigned(data.data(), data.size(), primary.Signature, md));
}

// ---------------------------------------------------------------------------------
// An object's bytes read whole from its container

int DataMoverSingleInstancer::ReadWholeObject(const CPrimaryRecord& p, std::vector<char>& bytes, std::string& why,
                                              uint64_t* containerBytes) {
    bytes.clear();
    // Room grows with the bytes read, not with the size the record names: a damaged
    // record must not cost more memory than its container holds.
    bytes.reserve(static_cast<size_t>(std::min<uint64_t>(SIStoredObjectBytes(p), kSIObjectWholeMaxBytes)));
    return StreamStoredObject(
        p,
        [&bytes](const char* piece, size_t n) {
            bytes.insert(bytes.end(), piece, piece + n);
            return true;
        },
        why, containerBytes);
}

int DataMoverSingleInstancer::ProveStoredObject(const CPrimaryRecord& p, const EVP_MD* md, std::string& why,
                                                std::string& signedWith) {
    signedWith.clear();
    int proved = -1;
    {
        CSIStreamedObjectProof proof(md, p);
        const int rc = StreamStoredObject(p, [&proof](const char* b, size_t n) { return proof.Feed(b, n); }, why);
        if (rc != 0) return rc;
        proved = proof.Finish(why);
    }
    if (proved != 1) return proved;
    signedWith = DigestThatSignedStoredObject(p, md);
    return 1;
}

std::string DataMoverSingleInstancer::DigestThatSignedStoredObject(const CPrimaryRecord& p, const EVP_MD* md) {
    // Only on a failure: whether another digest made the signature, from the bytes once
    // more (an object too large to be held).
    CSIDigestCandidates candidates(md);
    CSIObjectFraming framing(p, [&candidates](const char* d, size_t n) { candidates.Update(d, n); });
    std::string again;
    if (StreamStoredObject(p, [&framing](const char* b, size_t n) { return framing.Feed(b, n); }, again) == 0 &&
        framing.Finish().empty())
        return candidates.Match(p.Signature);
    return std::string();
}

int DataMoverSingleInstancer::OpenStoredObject(const CPrimaryRecord& p, CSIFile& reader, uint64_t& token,
                                               std::string& why) {
    CFSInitParams params;
    token = 0;
    if (ReadsWholeChunk()) {
        if (!DiVeraviLinkFSInitParams(p, params)) {
            why = getErrorString() != nullptr ? getErrorString() : "its volume folder is not among those read";
            return -2;
        }
    } else {
        SMountInfo mp;
        if (m_MediaObject == nullptr || !m_MediaObject->GetMountPathInfo(p.MountPathId, GetQFIdToUse(), mp)) {
            why = "the mount path " + std::to_string(p.MountPathId) + " of the object is not known";
            return -2;
        }
        params = LinkFSInitParams(mp, false);
        token = mp.hUserToken;
    }
    CImpersonator asUser(token);
    int rc = -1;
    if (reader.Init(&params, p.ChunkId, p.Vol, false) == 0)
        rc = reader.OpenDataFileAndSeek(p.Object, static_cast<unsigned int>(p.ObjectOffset >> 32),
                                        p.ObjectOffset & 0xFFFFFFFFull, 0);
    if (rc != 0) {
        why = "the container cannot be opened at the object (" + reader.GetLastError().AsString() + ")";
        return -1;
    }
    return 0;
}

int DataMoverSingleInstancer::StreamStoredObject(const CPrimaryRecord& p,
                                                 const std::function<bool(const char*, size_t)>& piece,
                                                 std::string& why, uint64_t* containerBytes) {
    constexpr uint64_t kPieceBytes = 1u << 20;
    if (containerBytes != nullptr) *containerBytes = 0;
    const uint64_t size = SIStoredObjectBytes(p);
    CSIFile reader(m_pLogDef);
    uint64_t token = 0;
    int rc = OpenStoredObject(p, reader, token, why);
    if (rc == -2) return -2;
    {
        CImpersonator asUser(token);
        if (rc == 0) {
            std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(size, kPieceBytes)));
            for (uint64_t at = 0; at < size;) {
                const unsigned int want = static_cast<unsigned int>(std::min<uint64_t>(size - at, kPieceBytes));
                const unsigned int got = reader.ReadData(buffer.data(), want);
                if (got >= 0xFFFFFFFEu) {
                    rc = got == 0xFFFFFFFEu ? -2 : -1;
                    why = "the container cannot be read at the object (" + reader.GetLastError().AsString() + ")";
                    break;
                }
                at += got;
                if (got != 0 && !piece(buffer.data(), got)) break;
                if (got != want) {
                    rc = -3;
                    why = "the container ends " + std::to_string(at) + " bytes into the object of " +
                          std::to_string(size) + " bytes";
                    break;
                }
            }
            // A compacted container's offsets are not those of its file: its length says
            // nothing about where they end.
            struct stat st;
            if (rc == 0 && containerBytes != nullptr && reader.GetCompactionMap().Empty() &&
                ::stat(reader.GetDataFileName().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                *containerBytes = static_cast<uint64_t>(st.st_size);
        }
        reader.CloseDataFile();
        reader.DeInit();
    }
    return rc == 0 || rc == -2 || rc == -3 ? rc : -1;
}
