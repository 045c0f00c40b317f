/*
 * Answers whether an offset of an archive file lies in a cached extent, from a plain list searched
 * under the cache's mutex. The instance pointer is atomic, so finding the cache takes no lock,
 * while creating and destroying it are serialised by a separate mutex.
 */
#include "platform/fs/LiveBrowseCache.h"

#include <atomic>

namespace {

// The process-wide cache. Created and destroyed by hosts between sessions; read by
// movers on any thread, hence atomic.
std::atomic<CLiveBrowseCache*> g_instance{nullptr};
std::mutex g_instanceMutex;

}  // namespace

CLiveBrowseCache* CLiveBrowseCache::GetInstance() { return g_instance.load(std::memory_order_acquire); }

CLiveBrowseCache* CLiveBrowseCache::CreateInstance() {
    std::lock_guard<std::mutex> g(g_instanceMutex);
    // Read again under the mutex, so two concurrent creators end up with the same cache.
    CLiveBrowseCache* cache = g_instance.load(std::memory_order_acquire);
    if (cache == nullptr) {
        cache = new CLiveBrowseCache();
        g_instance.store(cache, std::memory_order_release);
    }
    return cache;
}

void CLiveBrowseCache::DestroyInstance() {
    std::lock_guard<std::mutex> g(g_instanceMutex);
    // The pointer is cleared before the delete, so later GetInstance calls get null. Pointers
    // fetched earlier must no longer be in use.
    delete g_instance.exchange(nullptr, std::memory_order_acq_rel);
}

int CLiveBrowseCache::IsExtentInCache(uint32_t archFileId, uint64_t offset, uint64_t domainNumber, int copyId,
                                      bool& inCache, bool& partial) {
    inCache = false;
    partial = false;
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_lookups;
    // A set error is returned with both flags false, and the lookup still counts.
    if (m_lookupError != 0) return m_lookupError;
    for (const Extent& e : m_extents) {
        // An extent at 100 of length 50 covers 100 to 149: for 150 the difference is 50, not below
        // 50. Testing `offset >= e.offset` first keeps the unsigned subtraction from wrapping, and
        // comparing the difference avoids an overflowing end offset.
        if (e.archFileId == archFileId && e.domainNumber == domainNumber && e.copyId == copyId && offset >= e.offset &&
            offset - e.offset < e.length) {
            inCache = true;
            break;
        }
    }
    return 0;
}

void CLiveBrowseCache::AddExtent(uint32_t archFileId, uint64_t offset, uint64_t length, uint64_t domainNumber,
                                 int copyId) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_extents.push_back(Extent{archFileId, offset, length, domainNumber, copyId});
}

void CLiveBrowseCache::SetLookupError(int error) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_lookupError = error;
}

unsigned CLiveBrowseCache::GetLookups() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lookups;
}

void CLiveBrowseCache::Clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_extents.clear();
    m_lookupError = 0;
    m_lookups = 0;
}
