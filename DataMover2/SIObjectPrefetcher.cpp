#include "DataMover2/SIObjectPrefetcher.h"

#include <algorithm>
#include <cstring>

#include "DataMover2/LinkReader.h"
#include "DataMover2/LookAheadOffset.h"
#include "DataMover2/SIObjectCheck.h"
#include "MediaFileSystem/SIFile.h"
#include "include/PipeLineTagHeader.h"
#include "include/SIDB/SILinkHdr.h"
#include "platform/base/LoggedOnUser.h"
#include "platform/base/TlByteOrder.h"

namespace {

constexpr uint32_t kPrimaryFlagContainer = 0x40;
// The most bytes of one object read ahead: 2 MiB of data in 65536 tags with their
// headers and the two framing tags. An object in more tags is read by the mover.
constexpr uint64_t kMaxObjectBytes = 0x200000ull + PIPE_LINE_TAG_HEADER_SIZE * (0x10000ull + 2);

}  // namespace

CSIObjectPrefetcher::CSIObjectPrefetcher(_TlLogDef* log, unsigned digestThreads) : m_pLog(log) {
    if (digestThreads == 0) digestThreads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < digestThreads; ++i) m_digesters.emplace_back([this] { Digest(); });
}

CSIObjectPrefetcher::~CSIObjectPrefetcher() {
    Stop();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_quit = true;
    }
    m_changed.notify_all();
    for (std::thread& t : m_digesters) t.join();
}

void CSIObjectPrefetcher::AddPlace(uint32_t mountPathId, uint32_t volumeId, const SPlace& place) {
    std::lock_guard<std::mutex> g(m_lock);
    m_places[std::make_pair(mountPathId, volumeId)] = place;
}

void CSIObjectPrefetcher::Start(const SStart& start) {
    Stop();
    uint64_t run;
    {
        std::lock_guard<std::mutex> g(m_lock);
        run = ++m_run;
        m_md = start.md;
        m_running = true;
        m_runEnded = false;
        ++m_runs;
    }
    m_reader = std::thread([this, start, run] { ReadLinks(start, run); });
}

void CSIObjectPrefetcher::Stop() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_run;
        m_running = false;
    }
    m_changed.notify_all();
    if (m_reader.joinable()) m_reader.join();
    std::lock_guard<std::mutex> g(m_lock);
    DropEntries();
}

void CSIObjectPrefetcher::DropEntries() {
    // Entries still being digested are held by their digest thread too; their buffers
    // are simply freed when it lets go of them.
    for (auto& e : m_entries)
        if (e->state == EState::kProven || e->state == EState::kNotRead) KeepBuffer(e->bytes);
    m_entries.clear();
    m_toDigest.clear();
    m_queuedBytes = 0;
}

void CSIObjectPrefetcher::KeepBuffer(std::vector<char>& bytes) {
    // Buffers of objects in very many small tags are not kept: most objects take far less.
    bytes.clear();
    if (m_freeBuffers.size() < kMaxObjects && bytes.capacity() <= kKeptBufferBytes)
        m_freeBuffers.push_back(std::move(bytes));
    else
        std::vector<char>().swap(bytes);
}

std::vector<char> CSIObjectPrefetcher::TakeBuffer() {
    if (m_freeBuffers.empty()) return std::vector<char>();
    std::vector<char> b = std::move(m_freeBuffers.back());
    m_freeBuffers.pop_back();
    return b;
}

bool CSIObjectPrefetcher::Take(const CPrimaryRecord& primary, std::vector<char>& bytes) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_running) return false;
    m_changed.wait(g, [&] {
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
    m_queuedBytes -= std::min<uint64_t>(m_queuedBytes, SIStoredObjectBytes(e->primary));
    const bool proven = e->state == EState::kProven;
    if (proven) {
        bytes.swap(e->bytes);
        ++m_taken;
    } else {
        ++m_missed;
    }
    KeepBuffer(e->bytes);
    g.unlock();
    m_changed.notify_all();
    return proven;
}

void CSIObjectPrefetcher::ReadLinks(SStart s, uint64_t run) {
    auto stale = [&] { return m_quit || m_run != run; };
    CLinkReader links(s.metadataParams, nullptr, false);
    links.SetChunkHeaderSize(s.chunkHeaderSize);
    bool ok;
    {
        CImpersonator asUser(s.metadataToken);
        ok = links.Open(s.metadataPath, 0, ~0ull) == 0;
    }
    if (ok) ok = links.Seek(SLookAheadOffset(s.metadataOffset, 1, SLookAheadOffset::kUnset)) == 0;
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
        auto entry = std::make_shared<SEntry>();
        entry->primary = p;
        SPlace place;
        bool readable = link.Version == SI_LINK_VERSION && link.EngineId == s.engineId &&
                        (p.Flags & kPrimaryFlagContainer) != 0 && p.Object != 0 && need <= kMaxObjectBytes;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_changed.wait(g, [&] {
                return stale() || m_entries.empty() ||
                       (m_entries.size() < kMaxObjects && m_queuedBytes + need <= kMaxBytes);
            });
            if (stale()) return;
            auto known = m_places.find(std::make_pair(p.MountPathId, p.Vol));
            if (known == m_places.end()) {
                readable = false;
            } else {
                place = known->second;
            }
            if (readable) entry->bytes = TakeBuffer();
            m_entries.push_back(entry);
            m_queuedBytes += readable ? need : 0;
        }
        if (readable) {
            entry->bytes.resize(static_cast<size_t>(need));
            CImpersonator asUser(place.token);
            readable = container.Init(&place.params, p.ChunkId, p.Vol, false) == 0 &&
                       container.OpenDataFileAndSeek(p.Object, static_cast<unsigned int>(p.ObjectOffset >> 32),
                                                     p.ObjectOffset & 0xFFFFFFFFull, 0) == 0 &&
                       container.ReadData(entry->bytes.data(), static_cast<unsigned int>(need)) == need;
        }
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (readable) {
                entry->state = EState::kDigesting;
                m_toDigest.push_back(entry);
            } else {
                entry->state = EState::kNotRead;
            }
        }
        m_changed.notify_all();
    }
    container.CloseDataFile();
    container.DeInit();
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!stale()) m_runEnded = true;
    }
    m_changed.notify_all();
}

void CSIObjectPrefetcher::Digest() {
    for (;;) {
        std::shared_ptr<SEntry> e;
        const EVP_MD* md;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_changed.wait(g, [&] { return m_quit || !m_toDigest.empty(); });
            if (m_toDigest.empty()) return;
            e = m_toDigest.front();
            m_toDigest.pop_front();
            md = m_md;
        }
        std::string why;
        const bool proven = SIProveObjectBytes(md, e->bytes.data(), e->bytes.size(), e->primary, why) == 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            e->state = proven ? EState::kProven : EState::kNotRead;
        }
        m_changed.notify_all();
    }
}
