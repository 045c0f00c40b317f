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
#include <utility>
#include <vector>

#include "include/PipeLineTagHeader.h"
#include "platform/sidb/SIDBRecords.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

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
// headers and the two framing tags. An object in more tags is read tag by tag, and proven
// as its bytes stream by (CSIStreamedObjectProof): a backup writes objects of any number
// of tags.
constexpr uint64_t kSIObjectWholeMaxBytes = 0x200000ull + PIPE_LINE_TAG_HEADER_SIZE * (0x10000ull + 2);

// The framing of an object's bytes as its container holds them, walked as they come in
// pieces of any size: each tag's data goes to `piece` in order, and no more than the
// current tag header is held. Checks what SIWalkObjectData checks, in the order the
// bytes come.
class CSIObjectFraming {
public:
    using Piece = std::function<void(const char*, size_t)>;
    CSIObjectFraming(const CPrimaryRecord& primary, Piece piece);
    // The next `n` bytes of the object: false once the framing failed (Why() says why).
    bool Feed(const char* bytes, size_t n);
    // After the last byte: "" when the framing held and every byte the primary names came,
    // else why not.
    std::string Finish();
    const std::string& Why() const { return m_why; }
    // The bytes the object takes in its container.
    uint64_t Total() const { return m_total; }

private:
    bool Fail(const char* format, unsigned long long at);

    uint64_t m_total;
    uint32_t m_wantTags;
    uint64_t m_wantData;
    Piece m_piece;
    uint64_t m_at = 0;         // bytes taken
    char m_header[PIPE_LINE_TAG_HEADER_SIZE];
    size_t m_headerHave = 0;
    uint64_t m_dataLeft = 0;   // data bytes of the current tag still to come
    uint64_t m_tags = 0;
    uint64_t m_dataBytes = 0;
    std::string m_why;
};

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

// An object proven as its bytes stream by: its framing walked and its data digested
// with `md`, never more than one tag header held. For objects too large to be read
// whole.
class CSIStreamedObjectProof {
public:
    // `primary` gives the framing and the signature.
    CSIStreamedObjectProof(const EVP_MD* md, const CPrimaryRecord& primary);
    ~CSIStreamedObjectProof();
    CSIStreamedObjectProof(const CSIStreamedObjectProof&) = delete;
    CSIStreamedObjectProof& operator=(const CSIStreamedObjectProof&) = delete;
    // False once the framing failed: the rest need not be read.
    bool Feed(const char* bytes, size_t n) { return m_framing.Feed(bytes, n); }
    // As SIProveObjectBytes: 0 proven, 1 the framing holds but the digest differs, -1 with
    // `why` when the framing does not hold.
    int Finish(std::string& why);

private:
    CPrimaryRecord m_primary;
    EVP_MD_CTX* m_ctx = nullptr;
    bool m_digestOk = false;
    CSIObjectFraming m_framing;
};

// A store's record can name another digest than the one its objects were signed with;
// then every proof fails although the objects are good. The name of the digest (among
// the strong ones and the weak ones a client may sign with) other than `except` whose
// digest of the data is the signature, "" when none is: a failed proof blames the
// object only when no other digest explains its signature.
std::string SIDigestThatSigned(const char* data, size_t size, const unsigned char* signature, const EVP_MD* except);
// The same over an object's bytes as its container holds them (framing as
// SIWalkObjectData checks it; "" when it does not hold).
std::string SIDigestThatSignedObject(const char* bytes, size_t size, const CPrimaryRecord& primary,
                                     const EVP_MD* except);

// The digests of one object's data with every digest SIDigestThatSigned knows, made as
// the data streams by.
class CSIDigestCandidates {
public:
    explicit CSIDigestCandidates(const EVP_MD* except);
    ~CSIDigestCandidates();
    CSIDigestCandidates(const CSIDigestCandidates&) = delete;
    CSIDigestCandidates& operator=(const CSIDigestCandidates&) = delete;
    void Update(const char* data, size_t n);
    // The name of the digest that made `signature`, "" when none did.
    std::string Match(const unsigned char* signature);

private:
    std::vector<std::pair<const char*, EVP_MD_CTX*>> m_ctx;
};

// The text of a failed proof whose signature another digest than the store's explains:
// the store's record is wrong, not the object.
std::string SIStoreDigestRecordText(const std::string& what, const std::string& recorded, const std::string& signedWith);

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
    std::string signedWith;  // set by the pool when another digest made the signature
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
    // no wait. The primary id is 0 when another digest than the store's made the
    // signature (the store's record is wrong, not the object); `recordWrong` says so.
    bool Failed(std::string& text, uint64_t& primaryId, bool* recordWrong = nullptr);
    // Waits for every check submitted; false with the first failure's text and primary id
    // (as Failed gives them) when one failed.
    bool Drain(std::string& text, uint64_t& primaryId, bool* recordWrong = nullptr);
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
    bool m_failedByRecord = false;
    std::vector<std::thread> m_threads;
};
