#pragma once
// Objects of a deduplicated restore read and proven ahead of the mover.
//
// A restore hands no byte of an object to its host before the object is proven to be
// the one its link names (its data digested and compared with the link's signature). A
// digest of every object on the mover's own thread would cost more than the read itself,
// so while the mover hands out one object, this prefetcher reads the links that follow it
// in the chunk's metadata file on a thread of its own and reads each linked object whole
// from its container, and a few worker threads digest them. When the mover reaches a link
// it takes the object read ahead for it, already proven, and serves its bytes from
// memory; the bytes it serves are the bytes that were digested.
//
// The prefetcher is only a way to be faster: the mover compares the whole primary record
// of its own link with the one an object was read for, and anything the prefetcher could
// not do (a mount path it was not told, a container it could not open, an object whose
// digest did not match) reaches the mover as "not read ahead", and the mover reads and
// proves that object itself with its own error handling. A link that is not the next one
// read ahead (a seek, another archive file's link) stops the prefetcher; the mover starts
// it again behind the next object it reads itself.
//
// An exception on the reading thread or a worker (an impersonation that fails, memory
// that runs out) ends the run and is kept: the mover's next Take finds no object and
// Failed gives the failure, which fails the read. The run holds the user tokens of the
// media object it reads through (AddPlace, SStart): the mover stops it and makes it
// forget them (ForgetPlaces) before that media object goes.
//
// Memory: the buffers the prefetcher holds (objects queued, read, proven and not yet
// taken, and buffers kept for the next objects) never take more than kMaxBytes, counted
// as the allocator hands them out, nor more than kMaxObjects objects; kept buffers give
// way to the objects first. (The object the mover serves is the mover's.)
//
// Threads: Start, Take, Stop, Failed, AddPlace and ForgetPlaces are called on the
// mover's thread; the reading thread and the workers touch only the prefetcher's own
// queue (under its lock), their own readers and the entries they hold.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/FSInitParams.h"
#include "platform/sidb/SIDBRecords.h"

typedef struct evp_md_st EVP_MD;
struct _TlLogDef;

// Memory for the bytes of objects read whole. A buffer of a megabyte or more is asked of
// the system in huge pages where it grants them, and growth leaves the new bytes as they
// are: a fresh buffer of small pages costs a page fault for every 4 KiB, more than reading
// the object into it, and clearing it first costs as much again.
void* ObjectBytesAllocate(size_t bytes);
void ObjectBytesFree(void* p) noexcept;
template <typename T>
struct SObjectBytesAllocator {
    using value_type = T;
    SObjectBytesAllocator() = default;
    template <typename U>
    SObjectBytesAllocator(const SObjectBytesAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(ObjectBytesAllocate(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { ObjectBytesFree(p); }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <typename U>
    bool operator==(const SObjectBytesAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const SObjectBytesAllocator<U>&) const noexcept {
        return false;
    }
};
using CObjectBytes = std::vector<char, SObjectBytesAllocator<char>>;

class CSIObjectPrefetcher {
public:
    // Where the objects of one mount path and volume are read: the file-system parameters
    // of the deduplicated store's root there and the user to read as.
    struct SPlace {
        CFSInitParams params;
        uint64_t token = 0;
    };
    // What to read: the metadata file, its chunk header size and the position of the tag
    // header behind the link the mover stands at; the archive file whose links are read
    // (0: every archive file's); the store and its digest.
    struct SStart {
        CFSInitParams metadataParams;
        std::string metadataPath;
        uint64_t metadataToken = 0;  // the user the metadata file is read as
        // The file the mover reads (device and inode): the prefetcher's own opening of
        // the path must find it, or it reads nothing ahead.
        bool metadataKnown = false;
        uint64_t metadataDevice = 0;
        uint64_t metadataInode = 0;
        uint32_t chunkHeaderSize = 0;
        uint64_t metadataOffset = 0;
        uint32_t archFileId = 0;
        uint32_t engineId = 0;
        const EVP_MD* md = nullptr;
    };

    // The most objects and bytes read ahead at a time, kept buffers included.
    static constexpr size_t kMaxObjects = 16;
    static constexpr uint64_t kMaxBytes = 24ull << 20;
    // The bytes a buffer of `capacity` takes from the allocator (ObjectBytesAllocate).
    static uint64_t Footprint(size_t capacity);

    // `workers` (the digest threads) 0: half the cores, at most 4.
    explicit CSIObjectPrefetcher(_TlLogDef* log, unsigned workers = 0);
    // Stops the reading thread and the workers.
    ~CSIObjectPrefetcher();
    CSIObjectPrefetcher(const CSIObjectPrefetcher&) = delete;
    CSIObjectPrefetcher& operator=(const CSIObjectPrefetcher&) = delete;

    // The store root of `mountPathId` and `volumeId`, learnt by the mover as it opened an
    // object there. Objects elsewhere are not read ahead.
    void AddPlace(uint32_t mountPathId, uint32_t volumeId, const SPlace& place);
    // Stops a run and forgets every place: their tokens belong to a media object that
    // goes.
    void ForgetPlaces();
    // Starts reading ahead (stopping a run that is going on).
    void Start(const SStart& start);
    // Ends the run and forgets what it read.
    void Stop();
    bool Running() const { return m_running; }
    // The object of the next link read ahead, when that link's primary record is
    // `primary` (every byte of it) and its object was read whole and proven: its bytes as
    // the container holds them go to `bytes` (whose buffer the prefetcher takes back). A
    // link that is not the next one stops the run. Waits while the next object is read or
    // digested.
    bool Take(const CPrimaryRecord& primary, CObjectBytes& bytes);
    // True when the run ended on an exception of its threads: the text and the error
    // number that fail the read.
    bool Failed(std::string& why, int& error) const;

    // Objects taken proven, objects the mover had to read itself although the run read
    // them, and runs started (for tests and logs).
    uint64_t Taken() const { return m_taken; }
    uint64_t Missed() const { return m_missed; }
    uint64_t Runs() const { return m_runs; }
    // The bytes the prefetcher holds now and at most since it was made, and the places it
    // knows (for tests).
    uint64_t HeldBytes() const;
    uint64_t PeakHeldBytes() const;
    size_t Places() const;

private:
    enum class EState { kReading, kDigesting, kProven, kNotRead };
    struct SEntry {
        CPrimaryRecord primary;
        const EVP_MD* md = nullptr;
        CObjectBytes bytes;
        uint64_t charged = 0;  // of m_heldBytes, for its buffer
        EState state = EState::kReading;
    };

    // The reading thread: the links after the mover's position, queued in order; an
    // exception ends the run (Fail).
    void ReadLinks(SStart start, uint64_t run);
    void ReadLinksOfRun(const SStart& start, uint64_t run);
    void Fail(uint64_t run, int error, const std::string& why);
    // Under the lock: the bytes more that a buffer for an object of `need` bytes takes.
    uint64_t ExtraFor(uint64_t need) const;
    void Charge(uint64_t bytes);
    // A worker: proves an object read (its framing and its digest).
    void Digest();
    // Under the lock: the buffer of an earlier entry, or none (an empty one); the
    // bytes an object of `need` bytes takes in it are charged to `entry`.
    CObjectBytes TakeBuffer(uint64_t need, SEntry& entry);
    // Under the lock: the buffer of `bytes` (no longer charged) kept for a later entry
    // when it is not too large and there is room for it, else freed.
    void KeepBuffer(CObjectBytes& bytes);
    static constexpr size_t kKeptBufferBytes = 4u << 20;
    void DropEntries();
    void NotifyAll();

    _TlLogDef* m_pLog;
    mutable std::mutex m_lock;
    // Each waiter has its own condition, so that a change wakes only who waits for it: the
    // mover (the next entry done, a run ended or stopped), the reading thread (room made,
    // a run stopped) and the workers (an entry to prove, the end).
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::condition_variable m_work;
    std::deque<std::shared_ptr<SEntry>> m_entries;  // in link order, the mover's next at the front
    std::deque<std::shared_ptr<SEntry>> m_toDigest;
    std::vector<CObjectBytes> m_freeBuffers;
    std::map<std::pair<uint32_t, uint32_t>, SPlace> m_places;
    uint64_t m_heldBytes = 0;   // footprints of the buffers of m_entries and m_freeBuffers
    uint64_t m_peakHeldBytes = 0;
    unsigned m_digesting = 0;   // workers proving an entry now
    bool m_failed = false;
    int m_failureError = 0;
    std::string m_failure;
    uint64_t m_run = 0;        // the run the reading thread serves; a stopped run's thread ends
    bool m_running = false;    // a run was started and not stopped
    bool m_runEnded = false;   // the reading thread of this run read its last link
    bool m_quit = false;
    std::thread m_reader;
    std::vector<std::thread> m_workers;
    uint64_t m_taken = 0;
    uint64_t m_missed = 0;
    uint64_t m_runs = 0;
};
