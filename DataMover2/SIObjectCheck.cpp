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

uint32_t TypeOf(const char* header) { return TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_type)); }

uint32_t DataSizeOf(const char* header) {
    const uint32_t stored = TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, stored_size));
    return stored != 0 ? stored : TlLoadBE32(header + offsetof(_PIPE_LINE_TAG_HEADER, buf_size));
}

bool HasMagic(const char* header) { return std::memcmp(header, PIPE_LINE_TAG_MAGIC, 7) == 0 && header[7] == '\0'; }

}  // namespace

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

bool SIObjectDigestMatches(const EVP_MD* md, const char* data, size_t size, const unsigned char* signature) {
    unsigned char made[EVP_MAX_MD_SIZE] = {};
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(data, size, made, &len, md, nullptr) != 1 || len > SIDB_SIGNATURE_SIZE) return false;
    if (std::memcmp(made, signature, len) != 0) return false;
    for (size_t i = len; i < SIDB_SIGNATURE_SIZE; ++i)
        if (signature[i] != 0) return false;
    return true;
}

std::string SIWalkObjectData(const char* bytes, size_t size, const CPrimaryRecord& p,
                             const std::function<void(const char*, size_t)>& piece) {
    char why[200];
    const uint64_t want = SIStoredObjectBytes(p);
    if (size != want) {
        std::snprintf(why, sizeof why, "%zu bytes where the object takes %llu", size,
                      static_cast<unsigned long long>(want));
        return why;
    }
    if (!HasMagic(bytes) || TypeOf(bytes) != PL_DM_SI_START) return "no object start tag at the object's offset";
    const char* end = bytes + size - kHdr;
    if (!HasMagic(end) || TypeOf(end) != PL_DM_SI_END) return "no object end tag where the object ends";
    size_t at = kHdr;
    uint32_t tags = 0;
    uint64_t dataBytes = 0;
    while (at < size - kHdr) {
        if (size - kHdr - at < kHdr || !HasMagic(bytes + at)) {
            std::snprintf(why, sizeof why, "no tag header at byte %zu of the object", at);
            return why;
        }
        const uint32_t n = DataSizeOf(bytes + at);
        if (n > size - kHdr - at - kHdr) {
            std::snprintf(why, sizeof why, "the tag at byte %zu of the object runs past its end", at);
            return why;
        }
        piece(bytes + at + kHdr, n);
        dataBytes += n;
        at += kHdr + n;
        ++tags;
    }
    if (tags != p.TagHdrs || dataBytes != p.Size) {
        std::snprintf(why, sizeof why, "%u tags and %llu data bytes where the link names %u and %llu", tags,
                      static_cast<unsigned long long>(dataBytes), p.TagHdrs, static_cast<unsigned long long>(p.Size));
        return why;
    }
    return std::string();
}

std::string SIObjectDataFromContainer(const char* bytes, size_t size, const CPrimaryRecord& p,
                                      std::vector<char>& data) {
    data.clear();
    if (size == SIStoredObjectBytes(p)) data.reserve(static_cast<size_t>(p.Size));
    return SIWalkObjectData(bytes, size, p,
                            [&data](const char* piece, size_t n) { data.insert(data.end(), piece, piece + n); });
}

int SIProveObjectBytes(const EVP_MD* md, const char* bytes, size_t size, const CPrimaryRecord& p, std::string& why) {
    why.clear();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool digestOk = ctx != nullptr && md != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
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

std::string SIObjectCheckFailureText(const SIObjectCheckJob& job) {
    return "**ERROR** " + job.what + ": the data read there does not match the signature (" + job.digestName +
           ") of the link that names it; the file is damaged or holds another object";
}

// ---------------------------------------------------------------------------------

CSIObjectCheckPool::CSIObjectCheckPool(unsigned threads) {
    if (threads == 0) threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    m_limit = 2 * static_cast<size_t>(threads);
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

CSIObjectCheckPool::~CSIObjectCheckPool() {
    {
        std::lock_guard<std::mutex> g(m_lock);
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
    keep.swap(job->data);
    keep.clear();
    *job = SIObjectCheckJob();
    job->data.swap(keep);
    return job;
}

void CSIObjectCheckPool::Submit(std::unique_ptr<SIObjectCheckJob> job) {
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_done.wait(g, [&] { return m_inFlight < m_limit; });
        ++m_inFlight;
        m_queue.push_back(std::move(job));
    }
    m_work.notify_one();
}

bool CSIObjectCheckPool::Failed(std::string& text, uint64_t& primaryId) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failed) {
        text = m_failure;
        primaryId = m_failedPrimary;
    }
    return m_failed;
}

bool CSIObjectCheckPool::Drain(std::string& text, uint64_t& primaryId) {
    std::unique_lock<std::mutex> g(m_lock);
    m_done.wait(g, [&] { return m_inFlight == 0; });
    if (m_failed) {
        text = m_failure;
        primaryId = m_failedPrimary;
    }
    return !m_failed;
}

void CSIObjectCheckPool::Discard() {
    std::unique_lock<std::mutex> g(m_lock);
    m_done.wait(g, [&] { return m_inFlight == 0; });
    m_failed = false;
    m_failure.clear();
}

void CSIObjectCheckPool::Run() {
    for (;;) {
        std::unique_ptr<SIObjectCheckJob> job;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_work.wait(g, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;  // stopping, nothing left
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job->ok = SIObjectDigestMatches(job->md, job->data.data(), job->data.size(), job->signature);
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!job->ok && !m_failed) {
                m_failed = true;
                m_failure = SIObjectCheckFailureText(*job);
                m_failedPrimary = job->primaryId;
            }
            --m_inFlight;
            // A few buffers are kept for the next objects; more would only hold memory.
            if (m_free.size() < m_limit) m_free.push_back(std::move(job));
        }
        m_done.notify_all();
    }
}
