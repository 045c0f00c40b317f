/*
 * Proves that bytes read from a container are the object a link names, by checking their tag
 * framing and comparing a digest of the data with the link's signature. CSIObjectFraming strips
 * the start, end and data tag headers and hands only the data to a callback; SIWalkObjectData
 * drives it over a whole buffer, CSIStreamedObjectProof over pieces as they arrive. When the
 * expected digest does not match, CSIDigestCandidates looks for another that does, which points to
 * a wrong store record rather than a damaged object. CSIObjectCheckPool does this for plain object
 * data on worker threads and keeps the first failure until it is discarded.
 */
#include "DataMover2/SIObjectCheck.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "include/PipeLineTagHeader.h"
#include "platform/base/TlByteOrder.h"

namespace {

constexpr size_t kHdr = PIPE_LINE_TAG_HEADER_SIZE;

// Strong digests only: with a weak one two different objects could share a signature,
// and a check would pass the wrong one.
const char* const kStrongDigests[] = {"SHA256",   "SHA512",     "SHA512-256", "SHA384",
                                      "SHA3-256", "SHA3-512",   "BLAKE2b512", "BLAKE2s256"};

// Reads by byte offset, so the header may stand at any address in a buffer.
uint32_t TypeOf(const char* header) { return TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)); }

// A nonzero stored_size is what follows the header, whatever buf_size says: buf_size 65536 with
// stored_size 20000 gives 20000, with stored_size 0 it gives 65536.
uint32_t DataSizeOf(const char* header) {
    const uint32_t stored = TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
    return stored != 0 ? stored : TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
}

bool HasMagic(const char* header) { return std::memcmp(header, PIPE_LINE_TAG_MAGIC, 7) == 0 && header[7] == '\0'; }

}  // namespace

// The name must match a table entry exactly, case included. Null comes back for any other name,
// for a digest the OpenSSL in use does not offer, and for one too long for the signature field.
const EVP_MD* SIFindObjectDigest(const std::string& name) {
    for (const char* c : kStrongDigests) {
        if (name != c) continue;
        const EVP_MD* md = EVP_get_digestbyname(c);
        if (md != nullptr && EVP_MD_get_size(md) > 0 && static_cast<size_t>(EVP_MD_get_size(md)) <= SIDB_SIGNATURE_SIZE)
            return md;
        return nullptr;
    }
    return nullptr;
}

std::vector<std::string> SIObjectDigestNames() {
    std::vector<std::string> names;
    for (const char* c : kStrongDigests) {
        if (SIFindObjectDigest(c) != nullptr) names.push_back(c);
    }
    return names;
}

// A digest shorter than the signature field must be followed by zeros: SHA256 fills 32 bytes and
// the rest is tested below. Without that test a longer signature that merely begins with the same
// bytes would pass.
bool SIObjectDigestMatches(const EVP_MD* md, const char* data, size_t size, const unsigned char* signature) {
    unsigned char made[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(data, size, made, &len, md, nullptr) != 1 || len > SIDB_SIGNATURE_SIZE) return false;
    if (std::memcmp(made, signature, len) != 0) return false;
    for (size_t i = len; i < SIDB_SIGNATURE_SIZE; ++i)
        if (signature[i] != 0) return false;
    return true;
}

// Returns an empty string when the framing holds, otherwise the reason. `piece` may already have
// received data when a later tag turns out wrong, so what it gathered counts only after an empty
// result.
std::string SIWalkObjectData(const char* bytes, size_t size, const CPrimaryRecord& p,
                             const std::function<void(const char*, size_t)>& piece) {
    char why[200];
    const uint64_t want = SIStoredObjectBytes(p);
    // Must come first: the tests below read a header at each end of the buffer and rely on its
    // size being the object's.
    if (size != want) {
        std::snprintf(why, sizeof why, "%zu bytes where the object takes %llu", size,
                      static_cast<unsigned long long>(want));
        return why;
    }
    // The framing tags first: bytes that are not this object at all are named so, not by
    // the first tag of theirs that does not fit.
    if (!HasMagic(bytes) || TypeOf(bytes) != PL_DM_SI_START) return "no object start tag at the object's offset";
    const char* end = bytes + size - kHdr;
    if (!HasMagic(end) || TypeOf(end) != PL_DM_SI_END) return "no object end tag where the object ends";
    CSIObjectFraming framing(p, piece);
    framing.Feed(bytes, size);
    return framing.Finish();
}

// ---------------------------------------------------------------------------------

CSIObjectFraming::CSIObjectFraming(const CPrimaryRecord& p, Piece piece)
    : m_total(SIStoredObjectBytes(p)), m_wantTags(p.TagHdrs), m_wantData(p.Size), m_piece(std::move(piece)) {}

// The format must take exactly one unsigned long long. Returning false lets Feed report and leave
// in one statement.
bool CSIObjectFraming::Fail(const char* format, unsigned long long at) {
    char why[200];
    std::snprintf(why, sizeof why, format, at);
    m_why = why;
    return false;
}

// Takes pieces of any length: a header split between calls is collected in m_header, and data is
// passed on as it comes. An object with one tag of 1000 bytes takes 1288: start tag at 0, data tag
// at 96, data from 192, end tag at 1192. After the first failure nothing more is consumed.
bool CSIObjectFraming::Feed(const char* bytes, size_t n) {
    while (n > 0 && m_why.empty()) {
        if (m_at >= m_total) return Fail("more bytes than the object's %llu", static_cast<unsigned long long>(m_total));
        if (m_dataLeft > 0) {
            // The minimum is taken in 64 bits, so that a large m_dataLeft is not cut before the
            // comparison.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, m_dataLeft));
            if (m_piece) m_piece(bytes, take);
            m_dataLeft -= take;
            m_dataBytes += take;
            m_at += take;
            bytes += take;
            n -= take;
            continue;
        }
        // A tag header begins here: the start tag, the end tag where the size puts it,
        // or one of the object's tags, which must end before the end tag.
        const uint64_t headerAt = m_at - m_headerHave;
        // Tested on the first byte of a header only. In a 1288-byte object the end tag stands at
        // 1192, so a header at 1100 has just 92 bytes before it and cannot be a whole tag.
        if (m_headerHave == 0 && headerAt != 0 && headerAt != m_total - kHdr && m_total - kHdr - headerAt < kHdr)
            return Fail("no tag header at byte %llu of the object", static_cast<unsigned long long>(headerAt));
        const size_t take = std::min(n, kHdr - m_headerHave);
        std::memcpy(m_header + m_headerHave, bytes, take);
        m_headerHave += take;
        m_at += take;
        bytes += take;
        n -= take;
        if (m_headerHave < kHdr) continue;
        // Reset before the header is judged, so that the next header's position is worked out from
        // m_at alone.
        m_headerHave = 0;
        if (headerAt == 0) {
            if (!HasMagic(m_header) || TypeOf(m_header) != PL_DM_SI_START)
                m_why = "no object start tag at the object's offset";
            continue;
        }
        // The position decides which header is the end tag, not its type; an end tag anywhere
        // earlier is treated as a data tag.
        if (headerAt == m_total - kHdr) {
            if (!HasMagic(m_header) || TypeOf(m_header) != PL_DM_SI_END)
                m_why = "no object end tag where the object ends";
            continue;
        }
        if (!HasMagic(m_header))
            return Fail("no tag header at byte %llu of the object", static_cast<unsigned long long>(headerAt));
        const uint32_t dataSize = DataSizeOf(m_header);
        // Written as a subtraction so that no sum can overflow. For the tag at 96 of a 1288-byte
        // object m_at is 192, which leaves 1000 bytes: a size of 1000 passes and 1001 fails.
        if (dataSize > m_total - kHdr - m_at)
            return Fail("the tag at byte %llu of the object runs past its end", static_cast<unsigned long long>(headerAt));
        // A tag without data is still reported, with length 0 and a pointer just past the header
        // buffer that must not be read.
        if (dataSize == 0 && m_piece) m_piece(m_header + kHdr, 0);
        m_dataLeft = dataSize;
        ++m_tags;
    }
    return m_why.empty();
}

// An earlier failure takes precedence, then a missing tail, then the counts.
std::string CSIObjectFraming::Finish() {
    if (!m_why.empty()) return m_why;
    char why[200];
    if (m_at != m_total) {
        std::snprintf(why, sizeof why, "%llu bytes where the object takes %llu", static_cast<unsigned long long>(m_at),
                      static_cast<unsigned long long>(m_total));
        return why;
    }
    // The right total does not prove the right layout: one tag of 1000 bytes and two tags of 904
    // together both take 1288 bytes with the framing.
    if (m_tags != m_wantTags || m_dataBytes != m_wantData) {
        std::snprintf(why, sizeof why, "%llu tags and %llu data bytes where the link names %u and %llu",
                      static_cast<unsigned long long>(m_tags), static_cast<unsigned long long>(m_dataBytes), m_wantTags,
                      static_cast<unsigned long long>(m_wantData));
        return why;
    }
    return std::string();
}

std::string SIObjectDataFromContainer(const char* bytes, size_t size, const CPrimaryRecord& p,
                                      std::vector<char>& data) {
    data.clear();
    // Room is reserved only when the buffer has the object's size, so a wrong record cannot cause
    // a large allocation for data that is not there.
    if (size == SIStoredObjectBytes(p)) data.reserve(static_cast<size_t>(p.Size));
    return SIWalkObjectData(bytes, size, p,
                            [&data](const char* piece, size_t n) { data.insert(data.end(), piece, piece + n); });
}

// Returns 0 when the data matches, -1 with `why` set when the framing is wrong, and 1 with `why`
// empty when the digest differs or could not be computed.
int SIProveObjectBytes(const EVP_MD* md, const char* bytes, size_t size, const CPrimaryRecord& p, std::string& why) {
    why.clear();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool digestOk = ctx != nullptr && md != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    // The walk runs even if the digest could not be set up, so a framing fault is reported in any
    // case.
    why = SIWalkObjectData(bytes, size, p, [&](const char* piece, size_t n) {
        if (digestOk && n != 0) digestOk = EVP_DigestUpdate(ctx, piece, n) == 1;
    });
    unsigned char made[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    if (why.empty() && digestOk) digestOk = EVP_DigestFinal_ex(ctx, made, &len) == 1 && len <= SIDB_SIGNATURE_SIZE;
    EVP_MD_CTX_free(ctx);
    if (!why.empty()) return -1;
    if (!digestOk || std::memcmp(made, p.Signature, len) != 0) return 1;
    for (size_t i = len; i < SIDB_SIGNATURE_SIZE; ++i)
        if (p.Signature[i] != 0) return 1;
    return 0;
}

// The framing callback holds `this`, so the object must stay at one address while it is fed.
CSIStreamedObjectProof::CSIStreamedObjectProof(const EVP_MD* md, const CPrimaryRecord& p)
    : m_primary(p), m_ctx(EVP_MD_CTX_new()), m_framing(p, [this](const char* piece, size_t n) {
          if (m_digestOk && n != 0) m_digestOk = EVP_DigestUpdate(m_ctx, piece, n) == 1;
      }) {
    m_digestOk = m_ctx != nullptr && md != nullptr && EVP_DigestInit_ex(m_ctx, md, nullptr) == 1;
}

CSIStreamedObjectProof::~CSIStreamedObjectProof() { EVP_MD_CTX_free(m_ctx); }

// Same results as SIProveObjectBytes, but for one call only: the digest is finalised here, and a
// second call returns 1 even for a good object.
int CSIStreamedObjectProof::Finish(std::string& why) {
    why = m_framing.Finish();
    if (!why.empty()) return -1;
    unsigned char made[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    if (!m_digestOk || EVP_DigestFinal_ex(m_ctx, made, &len) != 1 || len > SIDB_SIGNATURE_SIZE) return 1;
    m_digestOk = false;  // finished: no further update
    if (std::memcmp(made, m_primary.Signature, len) != 0) return 1;
    for (size_t i = len; i < SIDB_SIGNATURE_SIZE; ++i)
        if (m_primary.Signature[i] != 0) return 1;
    return 0;
}

// Starts one running digest for each candidate, so that a single pass over the data feeds them
// all. `except` is the digest already tried, and may be null.
CSIDigestCandidates::CSIDigestCandidates(const EVP_MD* except) {
    // The weak digests only name what made a signature; nothing is proven with them.
    static const char* const kWeak[] = {"SHA224", "SHA1", "MD5"};
    auto add = [&](const char* name) {
        const EVP_MD* md = EVP_get_digestbyname(name);
        if (md == nullptr || md == except || EVP_MD_get_size(md) <= 0 ||
            static_cast<size_t>(EVP_MD_get_size(md)) > SIDB_SIGNATURE_SIZE)
            return;
        // OpenSSL can represent one algorithm by different EVP_MD objects, so the types are
        // compared as well as the pointers.
        if (except != nullptr && EVP_MD_get_type(md) == EVP_MD_get_type(except)) return;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1)
            m_ctx.emplace_back(name, ctx);
        else
            EVP_MD_CTX_free(ctx);
    };
    for (const char* c : kStrongDigests) add(c);
    for (const char* c : kWeak) add(c);
}

CSIDigestCandidates::~CSIDigestCandidates() {
    for (auto& c : m_ctx) EVP_MD_CTX_free(c.second);
}

void CSIDigestCandidates::Update(const char* data, size_t n) {
    if (n == 0) return;
    for (auto& c : m_ctx) (void)EVP_DigestUpdate(c.second, data, n);
}

// Finalises the contexts as it goes, so it can be called once per set of candidates. Strong
// digests are tried before weak ones, and an empty string means that none made the signature.
std::string CSIDigestCandidates::Match(const unsigned char* signature) {
    for (auto& c : m_ctx) {
        unsigned char made[EVP_MAX_MD_SIZE] = {};
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(c.second, made, &len) != 1 || len > SIDB_SIGNATURE_SIZE) continue;
        bool same = std::memcmp(made, signature, len) == 0;
        for (size_t i = len; same && i < SIDB_SIGNATURE_SIZE; ++i) same = signature[i] == 0;
        if (same) return c.first;
    }
    return std::string();
}

std::string SIDigestThatSigned(const char* data, size_t size, const unsigned char* signature, const EVP_MD* except) {
    CSIDigestCandidates candidates(except);
    candidates.Update(data, size);
    return candidates.Match(signature);
}

std::string SIDigestThatSignedObject(const char* bytes, size_t size, const CPrimaryRecord& p, const EVP_MD* except) {
    CSIDigestCandidates candidates(except);
    const std::string why =
        SIWalkObjectData(bytes, size, p, [&](const char* piece, size_t n) { candidates.Update(piece, n); });
    // With broken framing the candidates saw only part of the data, so no match is looked for.
    return why.empty() ? candidates.Match(p.Signature) : std::string();
}

std::string SIStoreDigestRecordText(const std::string& what, const std::string& recorded, const std::string& signedWith) {
    return "**ERROR** " + what + ": the data read there does not match the signature (" + recorded +
           ") of the link that names it, but its " + signedWith + " digest does: the store is recorded as signing "
           "with " + recorded + ", not with the digest its objects were signed with, so none of them can be proven; "
           "the object is not marked bad";
}

std::string SIObjectCheckFailureText(const SIObjectCheckJob& job) {
    return "**ERROR** " + job.what + ": the data read there does not match the signature (" + job.digestName +
           ") of the link that names it; the file is damaged or holds another object";
}

// ---------------------------------------------------------------------------------

CSIObjectCheckPool::CSIObjectCheckPool(unsigned threads) {
    // hardware_concurrency may return 0 when the count is unknown; the default is therefore held
    // between 1 and 8.
    if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    // Set before the threads start, since Run reads it. With 4 threads up to 8 jobs may be queued
    // or running at once.
    m_limit = 2 * static_cast<size_t>(threads);
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

CSIObjectCheckPool::~CSIObjectCheckPool() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Changed under the lock, so that a worker about to wait cannot miss both the flag and the
        // wake-up. Workers finish the queued jobs before they leave.
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
}

std::unique_ptr<SIObjectCheckJob> CSIObjectCheckPool::NewJob() {
    std::unique_ptr<SIObjectCheckJob> job;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_free.empty()) {
            job = std::move(m_free.back());
            m_free.pop_back();
        }
    }
    if (!job) return std::unique_ptr<SIObjectCheckJob>(new SIObjectCheckJob);
    std::vector<char> keep;
    // The data buffer is set aside while the other fields are reset, which keeps its allocated
    // capacity for the next object.
    keep.swap(job->data);
    keep.clear();
    *job = SIObjectCheckJob();
    job->data.swap(keep);
    return job;
}

// Takes over the job and blocks while the pool is at its limit, which bounds the memory held by
// waiting objects. Failures come out later, through Failed or Drain.
void CSIObjectCheckPool::Submit(std::unique_ptr<SIObjectCheckJob> job) {
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_done.wait(g, [&] { return m_inFlight < m_limit; });
        ++m_inFlight;
        m_queue.push_back(std::move(job));
    }
    m_work.notify_one();
}

// Reports what has failed so far without waiting for running jobs. True means a failure, the
// reverse of Drain; the outputs are written only then.
bool CSIObjectCheckPool::Failed(std::string& text, uint64_t& primaryId, bool* recordWrong) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failed) {
        text = m_failure;
        primaryId = m_failedPrimary;
        if (recordWrong != nullptr) *recordWrong = m_failedByRecord;
    }
    return m_failed;
}

// Waits until every submitted job is checked and returns true if none failed. The failure stays
// recorded until Discard.
bool CSIObjectCheckPool::Drain(std::string& text, uint64_t& primaryId, bool* recordWrong) {
    std::unique_lock<std::mutex> g(m_lock);
    m_done.wait(g, [&] { return m_inFlight == 0; });
    if (m_failed) {
        text = m_failure;
        primaryId = m_failedPrimary;
        if (recordWrong != nullptr) *recordWrong = m_failedByRecord;
    }
    return !m_failed;
}

void CSIObjectCheckPool::Discard() {
    std::unique_lock<std::mutex> g(m_lock);
    // Waits for running jobs first, since one that failed after the reset would leave its failure
    // to the next use of the pool.
    m_done.wait(g, [&] { return m_inFlight == 0; });
    m_failed = false;
    m_failedByRecord = false;
    m_failure.clear();
}

void CSIObjectCheckPool::Run() {
    for (;;) {
        std::unique_ptr<SIObjectCheckJob> job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_work.wait(g, [&] { return m_stop || !m_queue.empty(); });
            // An empty queue here can only mean that the pool is stopping, because the wait ends
            // for a job or for the stop flag.
            if (m_queue.empty()) return;  // stopping, nothing left
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Hashing runs outside the lock, so that workers check jobs in parallel and Submit is not
        // held up.
        job->ok = SIObjectDigestMatches(job->md, job->data.data(), job->data.size(), job->signature);
        // Only a mismatch pays for this further pass with the other digests.
        if (!job->ok) job->signedWith = SIDigestThatSigned(job->data.data(), job->data.size(), job->signature, job->md);
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The first failure to get here is kept; later ones do not replace its text or id.
            if (!job->ok && !m_failed) {
                m_failed = true;
                m_failedByRecord = !job->signedWith.empty();
                m_failure = m_failedByRecord ? SIStoreDigestRecordText(job->what, job->digestName, job->signedWith)
                                             : SIObjectCheckFailureText(*job);
                // When another digest matches, the store record is at fault, so id 0 is given and
                // no object is singled out.
                m_failedPrimary = m_failedByRecord ? 0 : job->primaryId;
            }
            // Lowered under the same lock that recorded the failure, so Drain cannot see zero jobs
            // and miss it.
            --m_inFlight;
            // A few buffers are kept for the next objects; more would only hold memory.
            if (m_free.size() < m_limit) m_free.push_back(std::move(job));
        }
        // Submit and Drain wait on the same condition for different things, so waking a single
        // waiter could reach one that cannot go on yet.
        m_done.notify_all();
    }
}
