// Objects in more bytes than a reader holds whole (more than 65,536 tags of data with
// their headers): proven before any byte of them goes out, and then handed out piece by
// piece, each piece the bytes that were proven.
//
// The tag loop hands an object's tags out as it reads them. Proving such an object at
// its end, as its bytes streamed by, would find a failed proof when the caller already
// holds the object's first bytes: no other copy could then stand in for it without
// handing bytes out twice or out of order. So the copy is read once from its container
// first, its framing walked, its data digested against the link's signature and each
// tag held against its CRC, while a digest of every piece of its bytes is kept. A copy
// that fails is marked bad and a proven alternate read in its place, as for an object
// read whole. The tag loop is then served from an opening of the proven copy of its
// own, one piece at a time, each piece held against the digest the proof kept before a
// byte of it is handed out: a copy changed between the proof and the read fails the
// read (and is marked bad) instead of handing out bytes that were never proven.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DataMover2/DataMoverSingleInstancer.h"
#include "DataMover2/DmInternal.h"
#include "MediaFileSystem/SIFile.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/sidb/DataTransferCrc.h"

namespace {

constexpr uint64_t kTagHdr = PIPE_LINE_TAG_HEADER_SIZE;
constexpr uint64_t kObjectPieceBytes = 1u << 20;
constexpr int kErrDamagedData = 0x4b4;
constexpr int kErrStoreDigestRecord = 30083;

std::string PieceDigest(const char* bytes, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes, n, out, &len, EVP_sha256(), nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(out), len);
}

// The tags of an object's bytes as its container holds them (start tag, tags, end tag),
// walked as the bytes come in pieces of any size: each whole tag (header and data) goes
// to `tag`. Framing that does not hold stops the walk; the framing proof reports it.
class CObjectTagWalker {
public:
    using Tag = std::function<bool(const char* header, const char* data, uint32_t n)>;
    CObjectTagWalker(uint64_t total, Tag tag) : m_total(total), m_tag(std::move(tag)) {}

    // False once a tag was refused.
    bool Feed(const char* bytes, size_t n) {
        while (n > 0 && !m_stopped) {
            if (m_at < kTagHdr || m_total < 2 * kTagHdr || m_at >= m_total - kTagHdr) {
                // The framing tags carry no data of the object.
                const uint64_t skip = m_at < kTagHdr ? std::min<uint64_t>(n, kTagHdr - m_at) : n;
                m_at += skip;
                bytes += skip;
                n -= static_cast<size_t>(skip);
                continue;
            }
            const size_t need = m_tagBytes.size() < kTagHdr ? kTagHdr - m_tagBytes.size()
                                                             : kTagHdr + m_dataSize - m_tagBytes.size();
            const size_t take = std::min(n, need);
            m_tagBytes.insert(m_tagBytes.end(), bytes, bytes + take);
            m_at += take;
            bytes += take;
            n -= take;
            if (m_tagBytes.size() == kTagHdr) {
                m_dataSize = TagDataSizeNBO(m_tagBytes.data());
                const uint64_t start = m_at - kTagHdr;
                if (m_dataSize > m_total - kTagHdr - start - kTagHdr) {
                    m_stopped = true;
                    break;
                }
            }
            if (m_tagBytes.size() >= kTagHdr && m_tagBytes.size() == kTagHdr + m_dataSize) {
                if (!m_tag(m_tagBytes.data(), m_tagBytes.data() + kTagHdr, m_dataSize)) {
                    m_refused = true;
                    m_stopped = true;
                    break;
                }
                m_tagBytes.clear();
                m_dataSize = 0;
            }
        }
        return !m_refused;
    }

private:
    uint64_t m_total;
    Tag m_tag;
    uint64_t m_at = 0;
    std::vector<char> m_tagBytes;
    uint32_t m_dataSize = 0;
    bool m_stopped = false;
    bool m_refused = false;
};

}  // namespace

bool DataMoverSingleInstancer::ProveObjectInPieces(const SILinkHdr& link, const CPrimaryRecord& opened,
                                                   const EVP_MD* md, const std::string& digestName) {
    // Marking the chunk bad and naming the damage look at the object being read.
    const bool wasInObject = m_bProcessingLink;
    m_bProcessingLink = true;
    struct SRestore {
        bool& flag;
        bool was;
        ~SRestore() { flag = was; }
    } restore{m_bProcessingLink, wasInObject};

    CPrimaryRecord named = opened;
    std::memcpy(named.Signature, link.Primary.Signature, sizeof named.Signature);
    const int errorBefore = getErrorCode();
    const std::string textBefore = getErrorString() != nullptr ? getErrorString() : "";
    std::vector<std::string> digests;
    std::string why;
    uint64_t streamed = 0;
    const int proved = ProveCopyInPieces(opened, named, md, digests, why, &streamed);
    if (proved == 0) {
        if (ServeObjectInPieces(opened, std::move(digests))) return true;
        return FailObjectCheck(ObjectDamageText("the container cannot be opened at the object again"), 0,
                               kErrDamagedData);
    }
    if (proved == -2 || proved == -3) {
        // The container ends inside the object, or cannot be read there: as for an object
        // read whole, or one whose end tag comes early when read tag by tag.
        DMLOG(1, "Read [%llu] bytes instead of expected [%llu] bytes. Failing. Marking Chunk Bad.",
              static_cast<unsigned long long>(streamed), static_cast<unsigned long long>(SIStoredObjectBytes(opened)));
        MarkBadAndLogPrimary(proved != -2);
        FailDamagedData(ObjectDamageText(why).c_str());
        return false;
    }

    const std::string file = ObjectFileName(opened);
    std::string text;
    int crcError = 0;
    if (proved == 2) {
        // Reported as the tag loop reports a CRC failure: the chunk that holds the copy is
        // marked bad, and so is the copy, which a proven alternate stands in for.
        MarkBadAndLogPrimary();
        crcError = getErrorCode();
        text = getErrorString() != nullptr ? getErrorString() : "";
    } else if (proved == 1) {
        const std::string signedWith = DigestThatSignedStoredObject(named, md);
        if (!signedWith.empty())
            return FailObjectCheck(SIStoreDigestRecordText(ObjectWhat(opened, file), digestName, signedWith), 0,
                                   kErrStoreDigestRecord);
        SIObjectCheckJob job;
        job.digestName = digestName;
        job.what = ObjectWhat(opened, file);
        text = SIObjectCheckFailureText(job);
    } else {
        text = "**ERROR** " + ObjectWhat(opened, file) + ": " + why;
    }

    return ReadAlternateOfFailedCopy(link, opened, md, digestName, text, crcError, errorBefore, textBefore);
}

int DataMoverSingleInstancer::ProveCopyInPieces(const CPrimaryRecord& copy, const CPrimaryRecord& named,
                                                const EVP_MD* md, std::vector<std::string>& pieceDigests,
                                                std::string& why, uint64_t* streamed) {
    pieceDigests.clear();
    uint64_t read = 0;
    const uint64_t total = SIStoredObjectBytes(copy);
    CSIStreamedObjectProof proof(md, named);
    bool hasCrcs = m_chunkInfo.isChunkCRC32Checked() &&
                   copy.ChunkId == static_cast<unsigned long long>(m_chunkInfo.getChunkId());
    bool crcFailed = false;
    CObjectTagWalker crcs(total, [this, &hasCrcs, &crcFailed](const char* header, const char* data, uint32_t n) {
        crcFailed = !ObjectTagCrcHolds(header, data, n, hasCrcs);
        return !crcFailed;
    });
    std::vector<char> piece;
    piece.reserve(static_cast<size_t>(std::min(total, kObjectPieceBytes)));
    const int rc = StreamStoredObject(
        copy,
        [&](const char* bytes, size_t n) {
            read += n;
            if (!proof.Feed(bytes, n)) return false;
            if (m_bCrc32OnMedia && !crcs.Feed(bytes, n)) return false;
            while (n > 0) {
                const size_t take = std::min(n, static_cast<size_t>(kObjectPieceBytes - piece.size()));
                piece.insert(piece.end(), bytes, bytes + take);
                bytes += take;
                n -= take;
                if (piece.size() == kObjectPieceBytes) {
                    pieceDigests.push_back(PieceDigest(piece.data(), piece.size()));
                    piece.clear();
                }
            }
            return true;
        },
        why);
    if (streamed != nullptr) *streamed = read;
    if (crcFailed) return 2;
    if (rc != 0 && rc != -1) return rc;
    const int proved = proof.Finish(why);
    if (proved != 0) return proved;
    if (rc != 0) return -1;
    if (!piece.empty()) pieceDigests.push_back(PieceDigest(piece.data(), piece.size()));
    for (const std::string& d : pieceDigests)
        if (d.empty()) {
            why = "the digest of its bytes cannot be made";
            return -1;
        }
    return 0;
}

bool DataMoverSingleInstancer::ServeObjectInPieces(const CPrimaryRecord& copy, std::vector<std::string> pieceDigests) {
    CloseObjectPieceReader();
    std::unique_ptr<CSIFile> reader(new CSIFile(m_pLogDef));
    std::string why;
    uint64_t token = 0;
    if (OpenStoredObject(copy, *reader, token, why) != 0) {
        DMLOG(1, "The proven copy of primary [%llu] cannot be opened again: %s",
              static_cast<unsigned long long>(copy.Id), why.c_str());
        reader->CloseDataFile();
        reader->DeInit();
        return false;
    }
    m_pObjectPieceReader = std::move(reader);
    m_ullObjectPieceToken = token;
    m_vObjectPieceDigests = std::move(pieceDigests);
    m_ullObjectPiecesLoaded = 0;
    m_vProvenObject.clear();
    m_nProvenObjectPos = 0;
    m_ProvenPrimary = copy;
    m_bObjectInPieces = true;
    m_bObjectInMemory = true;
    return true;
}

bool DataMoverSingleInstancer::LoadNextObjectPiece() {
    const uint64_t total = SIStoredObjectBytes(m_ProvenPrimary);
    const size_t index = static_cast<size_t>(m_ullObjectPiecesLoaded / kObjectPieceBytes);
    const uint64_t want = std::min(kObjectPieceBytes, total - m_ullObjectPiecesLoaded);
    std::string why;
    if (!m_pObjectPieceReader || index >= m_vObjectPieceDigests.size()) {
        why = "no proven piece is left to read";
    } else {
        m_vProvenObject.resize(static_cast<size_t>(want));
        uint64_t got = 0;
        {
            CImpersonator asUser(m_ullObjectPieceToken);
            while (got < want) {
                const unsigned int n =
                    m_pObjectPieceReader->ReadData(m_vProvenObject.data() + got, static_cast<unsigned int>(want - got));
                if (n == 0 || n >= 0xFFFFFFFEu) break;
                got += n;
            }
        }
        if (got != want) {
            why = "the container ends or cannot be read " + std::to_string(m_ullObjectPiecesLoaded + got) +
                  " bytes into the object proven before";
        } else if (PieceDigest(m_vProvenObject.data(), m_vProvenObject.size()) != m_vObjectPieceDigests[index]) {
            why = "the bytes at " + std::to_string(m_ullObjectPiecesLoaded) +
                  " of the object are not those proven before: the container changed while it was read";
        }
    }
    if (!why.empty()) {
        DMLOG(1, "%s", ObjectDamageText(why).c_str());
        MarkUnprovenCopyBad(m_ProvenPrimary.Id);
        CloseObjectPieceReader();
        m_vProvenObject.clear();
        m_nProvenObjectPos = 0;
        return false;
    }
    m_ullObjectPiecesLoaded += want;
    m_nProvenObjectPos = 0;
    if (m_ullObjectPiecesLoaded >= total) CloseObjectPieceReader();
    return true;
}

void DataMoverSingleInstancer::CloseObjectPieceReader() {
    if (!m_pObjectPieceReader) return;
    m_pObjectPieceReader->CloseDataFile();
    m_pObjectPieceReader->DeInit();
    m_pObjectPieceReader.reset();
}
