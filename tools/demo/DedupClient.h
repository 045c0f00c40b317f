#pragma once
// The client side of a deduplicated backup: the demo host cuts each file into objects
// and signs every object itself, so that the data mover only looks the signatures up.
//
// Signing is the costly part of a deduplicated backup, so it runs on every core: a pool
// of hashing threads works ahead of the mover on the objects the streams have read, and
// each stream takes its objects back in order. The signature is a strong digest of the
// object's data bytes alone (neither its tag headers nor its place in the stream), so
// that the same bytes sign alike in every file and every backup. Which digest is used
// is chosen once per site, by measuring the strong digests the crypto library offers on
// this processor, and kept with the site: a later backup must sign as the first did, or
// it would find nothing to share.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vh {
namespace demo {

// Bytes of the signature field of a pipeline signature tag: a shorter digest is padded
// with zeros.
constexpr size_t kSignatureBytes = 64;

struct DigestTiming {
    std::string name;     // the crypto library's name of the digest
    double mbPerSecond = 0;
};

// The strong digests the crypto library offers here, each timed on one core over
// `bytes` bytes, fastest first. Digests the library lacks are left out.
std::vector<DigestTiming> MeasureDigests(size_t bytes = 32u << 20);

// True when `name` is a digest this build accepts for signatures (a strong one the
// crypto library offers).
bool IsSignatureDigest(const std::string& name);

// Signs `size` bytes at `data` with the digest `name`: the digest, padded with zeros to
// kSignatureBytes. False when the digest is unknown or fails.
bool SignBytes(const std::string& name, const char* data, size_t size, unsigned char (&out)[kSignatureBytes]);

// One object of a stream: its bytes, and its signature once a hashing thread made it.
// Leaves the bytes of a resized buffer as they are: an object's buffer is filled by a
// read at once, and clearing a megabyte before each read cost the backup's reading
// thread as much as the read's own copy.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct SignedObject {
    std::vector<char, UninitializedAllocator<char>> bytes;
    // An object the hashing thread reads itself: bytes.size() bytes of `readFd` from
    // `readOffset`, zeros past the file's end; `readKeep` keeps the file open until then.
    // -1: the bytes are there already.
    int readFd = -1;
    uint64_t readOffset = 0;
    std::shared_ptr<const void> readKeep;
    size_t readGot = 0;  // bytes the read found before the file's end
    int readErrno = 0;   // the read's error; the object is then not signed
    unsigned char signature[kSignatureBytes] = {};
    bool ok = false;  // the digest was made
    // Set by the pool when the signature is there (ok or not).
    bool done = false;
};

// A fixed pool of hashing threads. Objects are handed in with Submit and waited for
// with Wait, in any order; each is signed exactly once.
class HashPool {
public:
    // `threads` 0: one a core the process may run on.
    HashPool(std::string digest, unsigned threads = 0);
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    const std::string& digest() const { return m_digest; }
    unsigned threads() const { return static_cast<unsigned>(m_threads.size()); }

    void Submit(const std::shared_ptr<SignedObject>& obj);
    // Until `obj` is signed; its `ok` says whether the digest was made.
    void Wait(const std::shared_ptr<SignedObject>& obj);

private:
    void Run();
    static void ReadObject(SignedObject& obj);

    const std::string m_digest;
    std::mutex m_lock;
    std::condition_variable m_work;   // a job queued, or the pool ends
    std::condition_variable m_done;   // an object was signed
    std::deque<std::shared_ptr<SignedObject>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace demo
}  // namespace vh
