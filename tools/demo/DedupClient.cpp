#include "tools/demo/DedupClient.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vh {
namespace demo {
namespace {

// Strong digests only: a weak one (MD5, SHA-1) would let two different objects share a
// signature, and the store would hand one back for the other.
const char* const kCandidates[] = {"SHA256", "SHA512", "SHA512-256", "SHA384", "SHA3-256", "SHA3-512",
                                   "BLAKE2b512", "BLAKE2s256"};

const EVP_MD* FindDigest(const std::string& name) {
    for (const char* c : kCandidates) {
        if (name == c) {
            const EVP_MD* md = EVP_get_digestbyname(c);
            if (md != nullptr && static_cast<size_t>(EVP_MD_get_size(md)) <= kSignatureBytes) return md;
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

bool IsSignatureDigest(const std::string& name) { return FindDigest(name) != nullptr; }

bool SignBytes(const std::string& name, const char* data, size_t size, unsigned char (&out)[kSignatureBytes]) {
    std::memset(out, 0, sizeof out);
    const EVP_MD* md = FindDigest(name);
    if (md == nullptr) return false;
    unsigned int len = 0;
    return EVP_Digest(data, size, out, &len, md, nullptr) == 1 && len <= kSignatureBytes;
}

std::vector<DigestTiming> MeasureDigests(size_t bytes) {
    std::vector<char> buf(std::max<size_t>(bytes, 1));
    uint32_t x = 0x9e3779b9u;
    for (char& c : buf) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    std::vector<DigestTiming> out;
    for (const char* c : kCandidates) {
        if (FindDigest(c) == nullptr) continue;
        unsigned char sig[kSignatureBytes];
        SignBytes(c, buf.data(), 4096, sig);  // warm the code path
        const auto t0 = std::chrono::steady_clock::now();
        if (!SignBytes(c, buf.data(), buf.size(), sig)) continue;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        DigestTiming t;
        t.name = c;
        t.mbPerSecond = s > 0 ? static_cast<double>(buf.size()) / 1e6 / s : 0;
        out.push_back(t);
    }
    std::sort(out.begin(), out.end(),
              [](const DigestTiming& a, const DigestTiming& b) { return a.mbPerSecond > b.mbPerSecond; });
    return out;
}

namespace {

// The cores this process may run on (a host started under a CPU mask, a container's
// share): signing threads beyond them only take turns. The machine's count when the
// mask cannot be read.
unsigned UsableCores() {
    const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
    for (size_t cpus = std::max<size_t>(machine, CPU_SETSIZE); cpus <= 65536; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int err = errno;
        CPU_FREE(set);
        if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : machine;
        if (err != EINVAL) break;  // EINVAL: the kernel's mask is wider than the set
    }
    return machine;
}

}  // namespace

HashPool::HashPool(std::string digest, unsigned threads) : m_digest(std::move(digest)) {
    if (threads == 0) threads = UsableCores();
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

HashPool::~HashPool() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void HashPool::Submit(const std::shared_ptr<SignedObject>& obj) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        obj->done = false;
        m_queue.push_back(obj);
    }
    m_work.notify_one();
}

void HashPool::Wait(const std::shared_ptr<SignedObject>& obj) {
    std::unique_lock<std::mutex> g(m_lock);
    m_done.wait(g, [&] { return obj->done; });
}

// The reading thread of a backup sets its pace: a hashing thread reads the bytes it
// signs, so that the copy out of the page cache is spread over the pool's cores.
void HashPool::ReadObject(SignedObject& obj) {
    char* const data = obj.bytes.data();
    const size_t want = obj.bytes.size();
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(obj.readFd, data + got, want - got, static_cast<off_t>(obj.readOffset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            obj.readErrno = errno;
            break;
        }
        if (n == 0) break;  // the file ends early: the rest goes as zeros
        got += static_cast<size_t>(n);
    }
    obj.readGot = got;
    if (got < want) std::memset(data + got, 0, want - got);
}

void HashPool::Run() {
    for (;;) {
        std::shared_ptr<SignedObject> obj;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_work.wait(g, [&] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;  // stopping, nothing left
            obj = std::move(m_queue.front());
            m_queue.pop_front();
        }
        if (obj->readFd >= 0) ReadObject(*obj);
        unsigned char sig[kSignatureBytes];
        const bool ok = obj->readErrno == 0 && SignBytes(m_digest, obj->bytes.data(), obj->bytes.size(), sig);
        {
            std::lock_guard<std::mutex> g(m_lock);
            std::memcpy(obj->signature, sig, sizeof sig);
            obj->ok = ok;
            obj->done = true;
            obj->readKeep.reset();
            // Let go under the lock: once Wait returns, the stream holds the only
            // reference and may fill the object's buffer again.
            obj.reset();
        }
        m_done.notify_all();
    }
}

}  // namespace demo
}  // namespace vh
