#pragma once
// Deduplicated objects held against the links that name them.
//
// A link names its object by place (chunk, container, offset) and by signature: the
// digest of the object's data bytes (the data of its tags, their headers left out), made
// by the client with the digest its store signs with. Bytes that are well formed but are
// not that object (two objects swapped in place, a container replaced by another of the
// store, another site's volume folder) pass every check of form; only the signature
// tells them apart. So every object read through a link is digested again and compared
// with the link's signature.
//
// The digest is the costly part, so it runs on a small pool of threads while the reader
// goes on with the next objects: a reader hands each whole object to the pool
// (CSIObjectCheckPool::Submit), asks for failures as it goes (Failed) and waits for all
// of them (Drain) before it reports an end of data, so that no read ends in success while
// the check of one of its objects is outstanding or failed.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "platform/sidb/SIDBRecords.h"

typedef struct evp_md_st EVP_MD;

// The name a store record gives for a store whose signatures are not digests of the data.
constexpr const char* kSIStoreDigestNone = "none";

// The strong digest of that name (the crypto library's name: "SHA256", "SHA512", ...);
// null for a name this build does not check with (weak digests among them).
const EVP_MD* SIFindObjectDigest(const std::string& name);

// The names of the strong digests this build checks objects with, in the order a reader
// offers them.
std::vector<std::string> SIObjectDigestNames();

// True when `size` bytes at `data` digest to `signature` (the 64-byte field of a
// primary record: the digest, then zeros).
bool SIObjectDigestMatches(const EVP_MD* md, const char* data, size_t size, const unsigned char* signature);

// The bytes an object takes in its container: its tags with their data and the start and
// end tags around them.
inline uint64_t SIStoredObjectBytes(const CPrimaryRecord& p) {
    return p.Size + static_cast<uint64_t>(PIPE_LINE_TAG_HEADER_SIZE) * p.TagHdrs + 2ull * PIPE_LINE_TAG_HEADER_SIZE;
}

// The most bytes of one object that a reader takes whole into memory (to prove it before
// any of it is handed out, or to read it ahead): 2 MiB of data in 65,536 tags with their
// headers and the two framing tags. An object in more tags is read tag by tag.
constexpr uint64_t kSIObjectWholeMaxBytes = 0x200000ull + PIPE_LINE_TAG_HEADER_SIZE * (0x10000ull + 2);

// The data bytes of one object out of its bytes as its container holds them (start tag,
// its tags with their data, end tag): "" with `data` filled when the framing holds (the
// start and end tags, tag headers that chain to the end, `TagHdrs` tags and `Size` data
// bytes as the primary says), else why not.
std::string SIObjectDataFromContainer(const char* bytes, size_t size, const CPrimaryRecord& primary,
                                      std::vector<char>& data);

// Walks the framing of an object's bytes as its container holds them, handing each tag's
// data to `piece` in order: "" when the framing holds (as SIObjectDataFromContainer
// checks it), else why not.
std::string SIWalkObjectData(const char* bytes, size_t size, const CPrimaryRecord& primary,
                             const std::function<void(const char*, size_t)>& piece);

// Proves an object's bytes as its container holds them against the primary record that
// names it: 0 when the framing holds and the data digests (`md`) to its signature, 1 when
// the framing holds but the digest differs (or cannot be made), -1 with `why` when the
// framing does not hold.
int SIProveObjectBytes(const EVP_MD* md, const char* bytes, size_t size, const CPrimaryRecord& primary,
                       std::string& why);

// One object to check: its data bytes as read, the signature of the link, and the words
// that name it in a failure.
struct SIObjectCheckJob {
    std::vector<char> data;
    unsigned char signature[SIDB_SIGNATURE_SIZE] = {};
    const EVP_MD* md = nullptr;
    std::string digestName;
    std::string what;  // "<file> of chunk N (primary P, container C, offset O)"
    uint64_t primaryId = 0;
    bool ok = false;   // set by the pool
};

// The text of a failed check of `job`.
std::string SIObjectCheckFailureText(const SIObjectCheckJob& job);

class CSIObjectCheckPool {
public:
    // `threads` 0: one per core, at most 8. At most twice the threads' number of objects
    // wait or run at a time: Submit waits for room.
    explicit CSIObjectCheckPool(unsigned threads = 0);
    ~CSIObjectCheckPool();
    CSIObjectCheckPool(const CSIObjectCheckPool&) = delete;
    CSIObjectCheckPool& operator=(const CSIObjectCheckPool&) = delete;

    // A job whose buffer comes from an earlier job when one is free (emptied).
    std::unique_ptr<SIObjectCheckJob> NewJob();
    void Submit(std::unique_ptr<SIObjectCheckJob> job);
    // True with the first failure's text and primary id when a finished check failed;
    // no wait.
    bool Failed(std::string& text, uint64_t& primaryId);
    // Waits for every check submitted; false with the first failure's text and primary id
    // when one failed.
    bool Drain(std::string& text, uint64_t& primaryId);
    // Waits for every check and forgets their results (a reader that starts over).
    void Discard();
    unsigned Threads() const { return static_cast<unsigned>(m_threads.size()); }

private:
    void Run();

    std::mutex m_lock;
    std::condition_variable m_work;  // a job queued, or the pool ends
    std::condition_variable m_done;  // a job finished
    std::deque<std::unique_ptr<SIObjectCheckJob>> m_queue;
    std::vector<std::unique_ptr<SIObjectCheckJob>> m_free;
    size_t m_inFlight = 0;
    size_t m_limit = 0;
    bool m_stop = false;
    bool m_failed = false;
    std::string m_failure;
    uint64_t m_failedPrimary = 0;
    std::vector<std::thread> m_threads;
};
