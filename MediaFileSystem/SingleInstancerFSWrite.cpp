// SingleInstancer_FS: the block-aligned write caches in front of the current container
// and the chunk metadata file, their flushes and the file offsets.
//
// The caches themselves (made once per object) and their write-out entry stand here; the
// cached writes, the flushes and the offset accessors are not offered on this media yet.
#include "MediaFileSystem/SingleInstancerFS.h"

#include <cstdlib>
#include <cstring>

#include "platform/fs/FSInterface.h"

namespace {

// A cache buffer is one heap block: the guard word, the cache, the guard word.
char* NewCacheBuffer(unsigned int cacheSize) {
    char* block = static_cast<char*>(std::malloc(static_cast<size_t>(cacheSize) + 16));
    if (block == nullptr) return nullptr;
    const unsigned long long guard = SIFS_CACHE_GUARD;
    std::memcpy(block, &guard, 8);
    std::memcpy(block + 8 + cacheSize, &guard, 8);
    return block + 8;
}

}  // namespace

void SingleInstancer_FS::FreeCacheBuffers() {
    if (m_pDataCacheBuf != nullptr) std::free(m_pDataCacheBuf - 8);
    if (m_pMetaCacheBuf != nullptr) std::free(m_pMetaCacheBuf - 8);
    m_pDataCacheBuf = m_pDataCachePos = nullptr;
    m_pMetaCacheBuf = m_pMetaCachePos = nullptr;
    m_uDataCacheFree = m_uMetaCacheFree = 0;
}

int SingleInstancer_FS::SetBufferedWriteCache(unsigned int sizeKB) {
    if (m_uCacheSize != 0) return 0;
    if (m_ulVolBlockSize == 0 || sizeKB == 0) return -1;
    if (m_uWriteBlockSize < SIFS_MIN_WRITE_BLOCK) m_uWriteBlockSize = SIFS_MIN_WRITE_BLOCK;
    const unsigned int writeBlockKB = m_uWriteBlockSize / 1024;
    unsigned int kb = sizeKB;
    if (kb > writeBlockKB) {
        if (kb > 1048576U) kb = 1048576U;
    } else {
        // At least one write block and 64 KiB, so a block can go out while the tail stays.
        kb = writeBlockKB + 64;
    }
    TLlog(m_pLogDef, 1, "Setting SIFS cache size to [%u] KB, VolBlkSize is [%u] KB, WriteBlkSize is [%u] KB, AllowIncrChunk [%d]",
          kb, static_cast<unsigned int>(m_ulVolBlockSize / 1024), writeBlockKB, m_bAllowIncrChunk ? 1 : 0);
    const unsigned int cacheSize = kb * 1024U;
    m_pMetaCacheBuf = NewCacheBuffer(cacheSize);
    m_pDataCacheBuf = m_pMetaCacheBuf != nullptr ? NewCacheBuffer(cacheSize) : nullptr;
    m_ullTotalBytesWritten = 0;
    if (m_pMetaCacheBuf == nullptr || m_pDataCacheBuf == nullptr) {
        TLlog(m_pLogDef, 1, "Cache Buffer Allocation failed.");
        FreeCacheBuffers();
        return -1;
    }
    m_uCacheSize = cacheSize;
    m_pDataCachePos = m_pDataCacheBuf;
    m_pMetaCachePos = m_pMetaCacheBuf;
    m_uDataCacheFree = m_uMetaCacheFree = cacheSize;
    return 0;
}

int SingleInstancer_FS::WriteCacheBuffersToFile(int modeMask, bool final) {
    int rc = 0;
    if ((modeMask & 1) != 0 && m_pDataCacheBuf != nullptr && m_uDataCacheFree < m_uCacheSize && m_pFdDataFile != nullptr &&
        m_pFdDataFile->IsValid()) {
        if (WriteToFileInternal(1, m_pDataCacheBuf, static_cast<long>(m_uCacheSize - m_uDataCacheFree), final) != 0) rc = -1;
    }
    if ((modeMask & 2) != 0 && m_pMetaCacheBuf != nullptr && m_uMetaCacheFree < m_uCacheSize &&
        m_pFdMetaDataFile != nullptr && m_pFdMetaDataFile->IsValid()) {
        if (WriteToFileInternal(2, m_pMetaCacheBuf, static_cast<long>(m_uCacheSize - m_uMetaCacheFree), final) != 0) rc = -1;
    }
    return rc;
}

int SingleInstancer_FS::GrowFileIfNecessary(int, unsigned long long, long) { return 0; }

long SingleInstancer_FS::WriteToMedia(const char* data, long size, int* endOfMedia) {
    return WriteToMetaData(data, size, endOfMedia);
}

int SingleInstancer_FS::WriteToDataFile(const char*, long, int*) { return NotAvailable("SingleInstancer_FS::WriteToDataFile"); }

int SingleInstancer_FS::WriteToMetaData(const char*, long, int*) { return NotAvailable("SingleInstancer_FS::WriteToMetaData"); }

int SingleInstancer_FS::WriteToFile(int, const char*, long, int*) { return NotAvailable("SingleInstancer_FS::WriteToFile"); }

int SingleInstancer_FS::WriteToCache(int, const char*, long) { return NotAvailable("SingleInstancer_FS::WriteToCache"); }

int SingleInstancer_FS::WriteToFileInternal(int, char*, long, bool) {
    return NotAvailable("SingleInstancer_FS::WriteToFileInternal");
}

int SingleInstancer_FS::FlushMetaDataFile() { return NotAvailable("SingleInstancer_FS::FlushMetaDataFile"); }

int SingleInstancer_FS::FlushDataFile() { return NotAvailable("SingleInstancer_FS::FlushDataFile"); }

long long SingleInstancer_FS::GetFileOffset(int) { return NotAvailable("SingleInstancer_FS::GetFileOffset"); }

int SingleInstancer_FS::SetFileOffset(int, unsigned long long) { return NotAvailable("SingleInstancer_FS::SetFileOffset"); }

long long SingleInstancer_FS::GetMetaDataFileOffset() { return GetFileOffset(2); }

int SingleInstancer_FS::SetMetaDataFileOffset(unsigned long long offset) { return SetFileOffset(2, offset); }

int SingleInstancer_FS::SetDataFileOffset(unsigned long long offset) { return SetFileOffset(1, offset); }

unsigned long long SingleInstancer_FS::GetMetaDataFileSize() {
    NotAvailable("SingleInstancer_FS::GetMetaDataFileSize");
    return 0;
}

void SingleInstancer_FS::diskMarkFull(unsigned int) { NotAvailable("SingleInstancer_FS::diskMarkFull"); }
