#pragma once
// The live browse cache of the file-system access library: extents of archive files that
// a live browse session has already brought to the media server. A restore of job kind
// 106 (live browse) does not read such an extent ahead again.
//
// The library exists only in processes that run live browse sessions, so GetInstance
// answers null until a host (here: a test) creates the process-wide cache with
// CreateInstance; DestroyInstance takes it away again. An extent belongs to one archive
// file of one backup domain and copy; an offset is in the cache when an extent of that
// archive file, domain and copy holds it. Its own lock makes the cache safe from any
// thread.
#include <cstdint>
#include <mutex>
#include <vector>

class CLiveBrowseCache {
public:
    // The process-wide cache, or null when none was created.
    static CLiveBrowseCache* GetInstance();
    // Creates the process-wide cache when there is none; returns it.
    static CLiveBrowseCache* CreateInstance();
    // Destroys the process-wide cache (a later GetInstance answers null).
    static void DestroyInstance();

    // Whether `offset` of archive file `archFileId` (backup domain `domainNumber`, copy
    // `copyId`) is in the cache. 0 with `inCache` set or cleared, or the error the cache
    // was told to answer (then `inCache` is false). `partial` is cleared: the cache keeps
    // whole extents.
    int IsExtentInCache(uint32_t archFileId, uint64_t offset, uint64_t domainNumber, int copyId, bool& inCache,
                        bool& partial);

    // ---- for tests
    // Keeps [offset, offset + length) of the archive file as cached.
    void AddExtent(uint32_t archFileId, uint64_t offset, uint64_t length, uint64_t domainNumber, int copyId);
    // Every later IsExtentInCache answers `error` (0: answer normally again).
    void SetLookupError(int error);
    // IsExtentInCache calls so far.
    unsigned GetLookups();
    // Forgets every extent, the error and the count.
    void Clear();

private:
    CLiveBrowseCache() = default;

    struct Extent {
        uint32_t archFileId;
        uint64_t offset;
        uint64_t length;
        uint64_t domainNumber;
        int copyId;
    };

    std::mutex m_mutex;
    std::vector<Extent> m_extents;
    int m_lookupError = 0;
    unsigned m_lookups = 0;
};
