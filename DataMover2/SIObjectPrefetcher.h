#pragma once
// Objects of a deduplicated restore read and proven ahead of the mover.
//
// A restore hands no byte of an object to its host before the object is proven to be
// the one its link names (its data digested and compared with the link's signature). A
// digest of every object on the mover's own thread would cost more than the read itself,
// so while the mover hands out one object, this prefetcher reads the links that follow it
// in the chunk's metadata file on a thread of its own, reads each linked object whole from
// its container and has it digested on a few more threads. When the mover reaches a link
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
// Threads: Start, Take, Stop and AddPlace are called on the mover's thread; the reading
// thread and the digest threads touch only the prefetcher's own queue (under its lock),
// their own readers and the entries they hold.
#include <condition_variable>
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
        uint32_t chunkHeaderSize = 0;
        uint64_t metadataOffset = 0;
        uint32_t archFileId = 0;
        uint32_t engineId = 0;
        const EVP_MD* md = nullptr;
    };

    // The most objects and bytes read ahead at a time.
    static constexpr size_t kMaxObjects = 32;
    static constexpr uint64_t kMaxBytes = 48ull << 20;

    // `digestThreads` 0: one per core, at most 8.
    explicit CSIObjectPrefetcher(_TlLogDef* log, unsigned digestThreads = 0);
    // Stops the reading thread and the digest threads.
    ~CSIObjectPrefetcher();
    CSIObjectPrefetcher(const CSIObjectPrefetcher&) = delete;
    CSIObjectPrefetcher& operator=(const CSIObjectPrefetcher&) = delete;

    // The store root of `mountPathId` and `volumeId`, learnt by the mover as it opened an
    // object there. Objects elsewhere are not read ahead.
    void AddPlace(uint32_t mountPathId, uint32_t volumeId, const SPlace& place);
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
    bool Take(const CPrimaryRecord& primary, std::vector<char>& bytes);

    // Objects taken proven, objects the mover had to read itself although the run read
    // them, and runs started (for tests and logs).
    uint64_t Taken() const { return m_taken; }
    uint64_t Missed() const { return m_missed; }
    uint64_t Runs() const { return m_runs; }

private:
    enum class EState { kReading, kDigesting, kProven, kNotRead };
    struct SEntry {
        CPrimaryRecord primary;
        std::vector<char> bytes;
        EState state = EState::kReading;
    };

    void ReadLinks(SStart start, uint64_t run);
    void Digest();
    // Under the lock: an emptied buffer of an earlier entry, or a new one.
    std::vector<char> TakeBuffer();
    // Under the lock: `bytes` emptied, its buffer kept for a later entry when it is not
    // too large.
    void KeepBuffer(std::vector<char>& bytes);
    static constexpr size_t kKeptBufferBytes = 4u << 20;
    void DropEntries();

    _TlLogDef* m_pLog;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;  // an entry queued or done, room made, a run ended or stopped
    std::deque<std::shared_ptr<SEntry>> m_entries;  // in link order, the mover's next at the front
    std::deque<std::shared_ptr<SEntry>> m_toDigest;
    std::vector<std::vector<char>> m_freeBuffers;
    std::map<std::pair<uint32_t, uint32_t>, SPlace> m_places;
    const EVP_MD* m_md = nullptr;
    uint64_t m_queuedBytes = 0;
    uint64_t m_run = 0;        // the run the reading thread serves; a stopped run's thread ends
    bool m_running = false;    // a run was started and not stopped
    bool m_runEnded = false;   // the reading thread of this run read its last link
    bool m_quit = false;
    std::thread m_reader;
    std::vector<std::thread> m_digesters;
    uint64_t m_taken = 0;
    uint64_t m_missed = 0;
    uint64_t m_runs = 0;
};
