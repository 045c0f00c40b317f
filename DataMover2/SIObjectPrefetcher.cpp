#include "DataMover2/SIObjectPrefetcher.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cstring>

#include "DataMover2/LinkReader.h"
#include "DataMover2/LookAheadOffset.h"
#include "DataMover2/SIObjectCheck.h"
#include "MediaFileSystem/SIFile.h"
#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlByteOrder.h"
#include "platform/base/TlException.h"

namespace {

constexpr uint32_t kPrimaryFlagContainer = 0x40;
constexpr uint64_t kReadPiece = 65536;

constexpr size_t kHugePage = 2u << 20;

}  // namespace

void* ObjectBytesAllocate(size_t n) {
    if (n < (1u << 20)) {
        void* p = std::malloc(n != 0 ? n : 1);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    const size_t rounded = (n + kHugePage - 1) / kHugePage * kHugePage;
    void* p = nullptr;
    if (posix_memalign(&p, kHugePage, rounded) != 0 || p == nullptr) throw std::bad_alloc();
    // Only advice: without huge pages the buffer works all the same.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void ObjectBytesFree(void* p) noexcept { std::free(p); }

uint64_t CSIObjectPrefetcher::Footprint(size_t capacity) {
    if (capacity < (1u << 20)) return capacity;
    return (static_cast<uint64_t>(capacity) + kHugePage - 1) / kHugePage * kHugePage;
}

CSIObjectPrefetcher::CSIObjectPrefetcher(_TlLogDef* log, unsigned workers) : m_pLog(log) {
    // Half the cores at most 4: enough to digest what one thread reads, and the rest for
    // the reading thread, the mover and its host.
    if (workers == 0) workers = std::min(4u, std::max(1u, std::thread::hardware_concurrency() / 2));
    for (unsigned i = 0; i < workers; ++i) m_workers.emplace_back([this] { Digest(); });
}

CSIObjectPrefetcher::~CSIObjectPrefetcher() {
    Stop();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_quit = true;
    }
    NotifyAll();
    for (std::thread& t : m_workers) t.join();
}

void CSIObjectPrefetcher::NotifyAll() {
    m_ready.notify_all();
    m_room.notify_all();
    m_work.notify_all();
}

void CSIObjectPrefetcher::AddPlace(uint32_t mountPathId, uint32_t volumeId, const SPlace& place) {
    std::lock_guard<std::mutex> g(m_lock);
    m_places.emplace(std::make_pair(mountPathId, volumeId), place);
}

void CSIObjectPrefetcher::ForgetPlaces() {
    Stop();
    std::lock_guard<std::mutex> g(m_lock);
    m_places.clear();
}

bool CSIObjectPrefetcher::Failed(std::string& why, int& error) const {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failed) {
        why = m_failure;
        error = m_failureError;
    }
    return m_failed;
}

uint64_t CSIObjectPrefetcher::HeldBytes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_heldBytes;
}

uint64_t CSIObjectPrefetcher::PeakHeldBytes() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_peakHeldBytes;
}

size_t CSIObjectPrefetcher::Places() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_places.size();
}

void CSIObjectPrefetcher::Charge(uint64_t bytes) {
    m_heldBytes += bytes;
    m_peakHeldBytes = std::max(m_peakHeldBytes, m_heldBytes);
}

void CSIObjectPrefetcher::Start(const SStart& start) {
    Stop();
    uint64_t run;
    {
        std::lock_guard<std::mutex> g(m_lock);
        run = ++m_run;
        m_running = true;
        m_runEnded = false;
        m_failed = false;
        m_failure.clear();
        ++m_runs;
    }
    m_reader = std::thread([this, start, run] { ReadLinks(start, run); });
}

void CSIObjectPrefetcher::Stop() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_run;
        m_running = false;
        m_toDigest.clear();
    }
    NotifyAll();
    if (m_reader.joinable()) m_reader.join();
    // A worker still proving an object of the run holds its buffer: its bytes are let go
    // with the others, not after them.
    std::unique_lock<std::mutex> g(m_lock);
    m_ready.wait(g, [&] { return m_digesting == 0; });
    DropEntries();
}

void CSIObjectPrefetcher::DropEntries() {
    // No thread holds an entry now: the reading thread has ended and no worker proves one.
    for (auto& e : m_entries) {
        m_heldBytes -= std::min(m_heldBytes, e->charged);
        e->charged = 0;
        KeepBuffer(e->bytes);
    }
    m_entries.clear();
    m_toDigest.clear();
}

void CSIObjectPrefetcher::KeepBuffer(CObjectBytes& bytes) {
    // Buffers of objects in very many small tags are not kept: most objects take far less.
    // A kept buffer keeps its length, so that the next object of about its size is read
    // into it without clearing it first; it counts against the bound like an object.
    const uint64_t footprint = Footprint(bytes.capacity());
    if (footprint != 0 && m_freeBuffers.size() < kMaxObjects && bytes.capacity() <= kKeptBufferBytes &&
        m_heldBytes + footprint <= kMaxBytes) {
        m_freeBuffers.push_back(std::move(bytes));
        Charge(footprint);
    } else {
        CObjectBytes().swap(bytes);
    }
}

uint64_t CSIObjectPrefetcher::ExtraFor(uint64_t need) const {
    const uint64_t wanted = Footprint(static_cast<size_t>(need));
    if (m_freeBuffers.empty()) return wanted;
    const uint64_t kept = Footprint(m_freeBuffers.back().capacity());
    return wanted > kept ? wanted - kept : 0;
}

CObjectBytes CSIObjectPrefetcher::TakeBuffer(uint64_t need, SEntry& entry) {
    CObjectBytes b;
    if (!m_freeBuffers.empty()) {
        b = std::move(m_freeBuffers.back());
        m_freeBuffers.pop_back();
        m_heldBytes -= std::min<uint64_t>(m_heldBytes, Footprint(b.capacity()));
    }
    // A kept buffer too small for the object is let go for one of the object's size.
    entry.charged = Footprint(static_cast<size_t>(std::max<uint64_t>(b.capacity(), need)));
    Charge(entry.charged);
    return b;
}

bool CSIObjectPrefetcher::Take(const CPrimaryRecord& primary, CObjectBytes& bytes) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_running) return false;
    m_ready.wait(g, [&] {
        if (!m_entries.empty())
            return m_entries.front()->state == EState::kProven || m_entries.front()->state == EState::kNotRead;
        return m_runEnded || !m_running;
    });
    if (m_entries.empty()) {
        // The run read every link it could before the mover asked for this one: it is
        // over, and the mover may start another.
        ++m_missed;
        m_running = false;
        return false;
    }
    std::shared_ptr<SEntry> e = m_entries.front();
    if (std::memcmp(&e->primary, &primary, sizeof primary) != 0) {
        // The mover went elsewhere (a seek, a link the run passed over): nothing read
        // ahead of this place is of use.
        ++m_missed;
        g.unlock();
        Stop();
        return false;
    }
    m_entries.pop_front();
    m_heldBytes -= std::min(m_heldBytes, e->charged);
    e->charged = 0;
    const bool proven = e->state == EState::kProven;
    if (proven) {
        bytes.swap(e->bytes);
        ++m_taken;
    } else {
        ++m_missed;
    }
    KeepBuffer(e->bytes);
    g.unlock();
    m_room.notify_one();
    return proven;
}

void CSIObjectPrefetcher::ReadLinks(SStart s, uint64_t run) {
    // Nothing thrown here may reach the thread's end: it would end the process.
    try {
        ReadLinksOfRun(s, run);
    } catch (const std::bad_alloc&) {
        Fail(run, 104, "there is not memory enough to read the objects ahead");
    } catch (const TlException& e) {
        Fail(run, 751, std::string("the objects cannot be read ahead: ") + e.getMessage());
    } catch (const std::exception& e) {
        Fail(run, 751, std::string("the objects cannot be read ahead: ") + e.what());
    } catch (...) {
        Fail(run, 751, "the objects cannot be read ahead: an unknown failure");
    }
}

void CSIObjectPrefetcher::Fail(uint64_t run, int error, const std::string& why) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_quit || m_run != run) return;
        m_failed = true;
        m_failureError = error;
        m_failure = "**ERROR** " + why;
        m_runEnded = true;
        // The object being read when it failed is read by no one.
        for (auto& e : m_entries)
            if (e->state == EState::kReading) e->state = EState::kNotRead;
    }
    m_ready.notify_all();
}

void CSIObjectPrefetcher::ReadLinksOfRun(const SStart& s, uint64_t run) {
    auto stale = [&] { return m_quit || m_run != run; };
    CLinkReader links(s.metadataParams, nullptr, false);
    links.SetChunkHeaderSize(s.chunkHeaderSize);
    if (s.metadataKnown) links.RequireFile(s.metadataDevice, s.metadataInode);
    bool ok;
    {
        CImpersonator asUser(s.metadataToken);
        ok = links.Open(s.metadataPath, 0, ~0ull) == 0;
    }
    if (ok) ok = links.Seek(SLookAheadOffset(s.metadataOffset, 1, SLookAheadOffset::kUnset)) == 0;
    // One thread reads the objects, in link order: the containers are read front to
    // back as the backup wrote them, which the storage serves best; readers of their own
    // for the workers would read one container at several places at once.
    CSIFile container(m_pLog);
    while (ok) {
        SILinkHdr* stored = nullptr;
        if (links.GetNextLink(stored) != 0 || stored == nullptr) break;
        const uint32_t archFile = TlLoadBE32(reinterpret_cast<const char*>(links.GetTagHdr()) +
                                             offsetof(_PIPE_LINE_TAG_HEADER, afile_id));
        // Another archive file's link of a multiplexed chunk: the restore passes it over.
        if (s.archFileId != 0 && archFile != 0 && archFile != s.archFileId) continue;
        SILinkHdr link;
        std::memcpy(&link, stored, sizeof link);
        ConvertByteOrder(&link);
        const CPrimaryRecord& p = link.Primary;
        const uint64_t need = SIStoredObjectBytes(p);
        SPlace place;
        auto entry = std::make_shared<SEntry>();
        entry->primary = p;
        entry->md = s.md;
        bool readable = link.Version == SI_LINK_VERSION && link.EngineId == s.engineId &&
                        (p.Flags & kPrimaryFlagContainer) != 0 && p.Object != 0 && need <= kSIObjectWholeMaxBytes;
        {
            std::unique_lock<std::mutex> g(m_lock);
            auto known = m_places.find(std::make_pair(p.MountPathId, p.Vol));
            if (known == m_places.end()) readable = false;
            const uint64_t charge = readable ? need : 0;
            m_room.wait(g, [&] {
                if (stale()) return true;
                if (m_entries.size() >= kMaxObjects) return false;
                // Kept buffers give way to the objects.
                while (m_heldBytes + (charge != 0 ? ExtraFor(charge) : 0) > kMaxBytes && !m_freeBuffers.empty()) {
                    m_heldBytes -= std::min<uint64_t>(m_heldBytes, Footprint(m_freeBuffers.back().capacity()));
                    m_freeBuffers.pop_back();
                }
                return m_entries.empty() || m_heldBytes + (charge != 0 ? ExtraFor(charge) : 0) <= kMaxBytes;
            });
            if (stale()) return;
            m_entries.push_back(entry);
            if (readable) {
                place = known->second;
                entry->bytes = TakeBuffer(need, *entry);
            }
        }
        if (readable) {
            // A kept buffer keeps its length: only what an object needs beyond it is
            // cleared first. One too small is replaced by one of exactly the object's
            // size, as it was charged.
            if (entry->bytes.capacity() < need) {
                CObjectBytes().swap(entry->bytes);
                entry->bytes.reserve(static_cast<size_t>(need));
            }
            entry->bytes.resize(static_cast<size_t>(need));
            CImpersonator asUser(place.token);
            readable = container.Init(&place.params, p.ChunkId, p.Vol, false) == 0 &&
                       container.OpenDataFileAndSeek(p.Object, static_cast<unsigned int>(p.ObjectOffset >> 32),
                                                     p.ObjectOffset & 0xFFFFFFFFull, 0) == 0;
            // In pieces of one tag at most, as the mover reads a container: the reads keep
            // within the container reader's buffer and the file is read straight on.
            for (uint64_t at = 0; readable && at < need; at += kReadPiece) {
                const unsigned int piece = static_cast<unsigned int>(std::min<uint64_t>(need - at, kReadPiece));
                readable = container.ReadData(entry->bytes.data() + at, piece) == piece;
            }
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (stale()) return;
            if (readable) {
                entry->state = EState::kDigesting;
                m_toDigest.push_back(entry);
            } else {
                entry->state = EState::kNotRead;
            }
        }
        if (readable)
            m_work.notify_one();
        else
            m_ready.notify_one();
    }
    container.CloseDataFile();
    container.DeInit();
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!stale()) m_runEnded = true;
    }
    m_ready.notify_all();
}

void CSIObjectPrefetcher::Digest() {
    for (;;) {
        std::shared_ptr<SEntry> e;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_work.wait(g, [&] { return m_quit || !m_toDigest.empty(); });
            if (m_toDigest.empty()) return;
            e = m_toDigest.front();
            m_toDigest.pop_front();
            ++m_digesting;
        }
        bool proven = false;
        try {
            std::string why;
            proven = SIProveObjectBytes(e->md, e->bytes.data(), e->bytes.size(), e->primary, why) == 0;
        } catch (...) {
            // Not proven here: the mover reads and proves the object itself.
            proven = false;
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            e->state = proven ? EState::kProven : EState::kNotRead;
            --m_digesting;
        }
        // The mover waits for the entry, or a Stop for the workers to let go.
        m_ready.notify_all();
    }
}
